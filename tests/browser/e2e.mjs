// Drives Debian's chromium (headless, through playwright-core) against the
// demo page and the real helper. test_browser.sh runs it inside the laptop
// namespace of a simulated office network, so 127.0.0.1:9109 is that
// namespace's helper and the printers are the emulated ones.
//
//   node e2e.mjs PHASE      PHASE: allowed | jobs | refused | public | stopped
//
// Settings come from the environment (see test_browser.sh). Prints one
// "ok   - ..." or "FAIL - ..." line per check and exits 1 if any failed. Jobs
// that the printers must have received are appended to $E2E_WORK/expect as
// "ADDRESS SHA256 BYTES NAME"; the shell script checks them against the
// printers' own records. The jobs phase reads those records itself
// ($E2E_JOBS/ADDRESS.log, one line per connection) and helper.log ($E2E_LOG).
// The allowed phase saves a screenshot of the demo, connected and with the
// printers found, as $E2E_WORK/demo.png.
import { chromium } from "playwright-core";
import { FLAGS } from "./chromium.mjs";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

const env = (name, fallback) => {
  const v = process.env[name] ?? fallback;
  if (v === undefined) throw new Error(`${name} is not set`);
  return v;
};
const phase = process.argv[2];
const executablePath = env("CHROMIUM", "/usr/bin/chromium");
const work = env("E2E_WORK");
const allowed = env("E2E_ALLOWED", "http://localhost:5173");
const refused = env("E2E_REFUSED", "http://127.0.0.2:8080");
const helperURL = "http://127.0.0.1:9109";

// The six cross-origin headers of an admitted answer, for an origin.
const corsHeaders = (origin) => ({
  "access-control-allow-origin": origin,
  vary: "Origin",
  "access-control-allow-methods": "GET, POST, OPTIONS",
  "access-control-allow-headers": "content-type",
  "access-control-max-age": "600",
  "access-control-allow-private-network": "true",
});

let fails = 0;
function check(what, ok, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} - ${what}`);
  if (!ok) {
    fails++;
    if (detail) console.log(`       ${detail}`);
  }
}
function eq(what, got, want) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  check(what, g === w, `got:  ${g}\n       want: ${w}`);
}
function expectJob(host, bytes, name) {
  const sha = crypto.createHash("sha256").update(bytes).digest("hex");
  fs.appendFileSync(path.join(work, "expect"), `${host} ${sha} ${bytes.length} ${name}\n`);
}
const sha256 = (data) => crypto.createHash("sha256").update(data).digest("hex");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What /status and /printers may say of a printer.
const STATES = ["idle", "printing", "warmup", "other", "unknown", "down"];
const PROBLEMS = ["low paper", "no paper", "low toner", "no toner", "door open", "jammed", "offline",
  "service requested", "input tray missing", "output tray missing", "marker supply missing",
  "output near full", "output full", "input tray empty", "overdue maintenance"];
// A printers() entry: its host, then name, state and problems only when known.
const wellFormed = (p) => p !== null && typeof p === "object" && typeof p.host === "string" &&
  Object.keys(p).every((k) => ["host", "name", "state", "problems"].includes(k)) &&
  (p.name === undefined || (typeof p.name === "string" && p.name !== "")) &&
  (p.state === undefined || STATES.includes(p.state)) &&
  (p.problems === undefined || (Array.isArray(p.problems) && p.problems.length > 0 &&
    p.problems.every((x) => PROBLEMS.includes(x))));

// The form of the job ids that send() makes.
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// A printer's record: one [sha256, bytes, how it ended, connect time] per
// connection it has seen.
function records(host) {
  let text = "";
  try {
    text = fs.readFileSync(path.join(env("E2E_JOBS"), `${host}.log`), "utf8");
  } catch {
    // no connection yet
  }
  return text.split("\n").filter(Boolean).map((line) => line.split(" "));
}
const recordsOf = (host, sha) => records(host).filter((r) => r[0] === sha);

// Waits (at most ms) until the printer has recorded n connections with these
// bytes; gives the number it has.
async function waitRecords(host, sha, n, ms) {
  const end = Date.now() + ms;
  while (recordsOf(host, sha).length < n && Date.now() < end) await sleep(50);
  return recordsOf(host, sha).length;
}

// How many lines of helper.log hold the text.
function logCount(text) {
  return fs.readFileSync(env("E2E_LOG"), "utf8").split("\n").filter((l) => l.includes(text)).length;
}

async function launch(extra = []) {
  const profile = fs.mkdtempSync(path.join(work, "profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath, headless: true, args: [...FLAGS, ...extra], timeout: 60000,
    viewport: { width: 1000, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(30000);
  // Every exchange with the helper, preflights included, as the browser saw it.
  const seen = [];
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const requests = new Map();
  cdp.on("Network.requestWillBeSent", (e) => requests.set(e.requestId, e.request));
  cdp.on("Network.responseReceived", (e) => {
    if (!e.response.url.startsWith(helperURL)) return;
    const headers = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    const request = requests.get(e.requestId);
    seen.push({ type: e.type, url: e.response.url, status: e.response.status, headers, method: request?.method, requestHeaders: request?.headers });
  });
  page.on("console", (m) => { if (process.env.E2E_VERBOSE) console.log(`     console: ${m.text()}`); });
  return { context, page, seen, cdp };
}

// Waits until a status line of the demo page has settled, and reads it.
async function settled(page, id, timeout = 30000) {
  await page.waitForFunction((id) => {
    const s = document.getElementById(id).dataset.state;
    return s && s !== "busy";
  }, id, { timeout });
  return page.evaluate((id) => {
    const e = document.getElementById(id);
    return { state: e.dataset.state, kind: e.dataset.kind || "", text: e.textContent };
  }, id);
}

// Clicks a button of the demo page and gives the status line it settles.
async function act(page, button, status, timeout) {
  await page.evaluate((id) => { document.getElementById(id).dataset.state = ""; }, status);
  await page.click(`#${button}`);
  return settled(page, status, timeout);
}

// Clicks "Connect to the printer helper" and gives the helper's status line.
// Once connected, the page lists the printers the helper knows: waits for
// that too.
async function connect(page) {
  const s = await act(page, "connect", "helper-status");
  if (s.state === "ok") await settled(page, "find-status", 90000);
  return s;
}

// The buttons that need the helper, and whether each is marked unavailable
// with a visible note that says so as its description.
const GATED = ["find", "probe", "check", "print-text", "print-file", "print-receipt", "print-label"];
function gates(page) {
  return page.evaluate((ids) => ids.map((id) => {
    const b = document.getElementById(id);
    const notes = (b.getAttribute("aria-describedby") ?? "").split(" ").map((n) => document.getElementById(n))
      .filter((n) => n && n.checkVisibility() && n.textContent === "Connect to the printer helper first.");
    return [id, b.getAttribute("aria-disabled") === "true" && !b.disabled, notes.length === 1];
  }), GATED);
}

// A job shown "as it will be sent" back in bytes: \\ is a backslash, \xHH
// a byte, a line break only follows \x0A for reading.
function unpreview(text) {
  const out = [];
  for (let i = 0; i < text.length;) {
    if (text[i] === "\n") {
      i++;
    } else if (text.startsWith("\\\\", i)) {
      out.push(0x5c);
      i += 2;
    } else if (/^\\x[0-9A-F]{2}/.test(text.slice(i, i + 4))) {
      out.push(parseInt(text.slice(i + 2, i + 4), 16));
      i += 4;
    } else {
      const c = text.charCodeAt(i);
      if (c < 0x20 || c > 0x7e) throw new Error(`the preview shows ${JSON.stringify(text[i])} at ${i}`);
      out.push(c);
      i++;
    }
  }
  return Buffer.from(out);
}

// A preview of the page in bytes, with the size the page gives for it.
async function previewed(page, name) {
  await page.waitForFunction((name) => document.getElementById(`${name}-preview`).dataset.bytes, name);
  const [text, size, note] = await page.evaluate((name) => [
    document.getElementById(`${name}-preview`).textContent,
    Number(document.getElementById(`${name}-preview`).dataset.bytes),
    document.getElementById(`${name}-size`).textContent,
  ], name);
  return { bytes: unpreview(text), size, note };
}

// The browser's own accessibility tree: each node that is not ignored with
// its role, name, the text below it, and its live, focused properties.
async function axNodes(cdp) {
  await cdp.send("Accessibility.enable");
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const prop = (n, name) => n.properties?.find((p) => p.name === name)?.value?.value;
  const text = (n) => n.role?.value === "StaticText" ? n.name?.value ?? ""
    : (n.childIds ?? []).map((id) => (byId.has(id) ? text(byId.get(id)) : "")).join("");
  return nodes.filter((n) => !n.ignored).map((n) => ({
    role: n.role?.value, name: n.name?.value ?? "", text: text(n), live: prop(n, "live") ?? null,
    focused: prop(n, "focused") === true,
  }));
}

// Runs the module's calls in the page and reports how each ended.
async function inPage(page, calls) {
  return page.evaluate(async (calls) => {
    const m = await import("./dorvel-printer.js");
    const out = [];
    for (const [name, ...args] of calls) {
      try {
        const value = await m[name](...args);
        out.push({ ok: true, value });
      } catch (e) {
        out.push({ ok: false, name: e.name, kind: e.kind ?? null, reason: e.reason ?? null, jobId: e.jobId ?? null,
          message: e.message, explain: m.explain(e) });
      }
    }
    return out;
  }, calls);
}

const explainText = {
  "not-running": "The Dorvel printer helper is not running on this computer: start it (or install it) and try again.",
  "refused-origin": `The printer helper does not accept calls from ${new URL(refused).origin}; open the app from its usual address.`,
  blocked: "The browser blocked the call to the printer helper: allow this site to reach apps on this device (local network access) and try again.",
  "outcome-unknown": "The print job went to the printer helper, but no answer came back, so it may have printed. " +
    "Sending it again with the same job id never prints it twice.",
  "job-id-reused": "Nothing was printed: the page gave this print job the id of another job (for another printer or " +
    "other data); each job needs an id of its own.",
  "bad-job-id": "Nothing was printed: the page gave the print job an id that the printer helper does not take " +
    "(1 to 64 characters from A-Z a-z 0-9 . _ : -).",
  "no-status": "The printer did not answer a status request, so its state is not known; it may still print " +
    "(some printers do not tell their state over the network).",
};

// --- The demo page from an admitted origin ------------------------------------
async function allowedPhase() {
  const printers = env("E2E_PRINTERS").split(/\s+/).filter(Boolean);
  const sink = env("E2E_SINK");
  const p910nd = env("E2E_P910ND");
  const hold = env("E2E_HOLD");
  const refusedHost = env("E2E_REFUSED_HOST");
  const file = env("E2E_FILE");
  const { context, page, seen, cdp } = await launch();
  const hosts = () => page.$$eval("#printers button", (bs) => bs.map((b) => b.dataset.host));

  // Nothing is asked of the helper before the click on "Connect".
  await page.goto(`${allowed}/demo.html`);
  await previewed(page, "receipt");
  eq("on load the page asks the helper nothing", seen.length, 0);
  eq("until it has answered, the buttons that need it are marked unavailable, described by a visible note",
    await gates(page), GATED.map((id) => [id, true, true]));
  let s = await connect(page);
  check(`"Connect" says the helper answers, with its version (${s.text})`,
    s.state === "ok" && /^The printer helper answers: version 1\.2\.0 \(\w+\)\.$/.test(s.text));
  eq("then they act, and the notes are gone", await gates(page), GATED.map((id) => [id, false, false]));
  eq("the page lists the printers the helper knows from its start-up search",
    [await page.textContent("#find-status"), await hosts()],
    [`The printer helper knows ${printers.length} printers. Pick one below.`, printers]);

  // "Find printers" by keyboard: the button keeps the focus while the search
  // runs and after, and the outcome is announced in a live region.
  await page.focus("#find");
  await page.keyboard.press("Enter");
  const during = await page.evaluate(() => {
    const b = document.getElementById("find");
    return [document.getElementById("find-status").dataset.state, b.getAttribute("aria-disabled"), b.disabled];
  });
  eq("Enter on \"Find printers\" starts the search with the button marked aria-disabled, not disabled",
    during, ["busy", "true", false]);
  s = await settled(page, "find-status", 90000);
  const announced = `Found ${printers.length} printers. Pick one below.`;
  eq("the search reports the emulated printers in words", s, { state: "ok", kind: "", text: announced });
  eq("the focus is still on the button", await page.evaluate(() => document.activeElement.id), "find");
  const ax = await axNodes(cdp);
  check("the accessibility tree has a polite status region with those words, and the focus on that button",
    ax.some((n) => n.role === "status" && n.live === "polite" && n.text === announced) &&
      ax.some((n) => n.role === "button" && n.name === "Find printers" && n.focused),
    JSON.stringify(ax.filter((n) => n.role === "status" || n.focused).map((n) => ({ ...n, text: n.text.slice(0, 80) }))));
  eq("the page lists exactly the emulated printers, in address order", await hosts(), printers);
  await knownPrinters(page, printers);
  await page.screenshot({ path: path.join(work, "demo.png"), fullPage: true });
  await printerStatus(page, p910nd);

  // Probes: the first by picking it from the list, the others typed in.
  await page.click(`#printers button[data-host="${sink}"]`);
  eq("picking a printer fills in its address", await page.inputValue("#host"), sink);
  s = await act(page, "probe", "probe-status");
  eq(`probing ${sink} says it accepts jobs`, s, { state: "ok", kind: "", text: `${sink} accepts print jobs.` });
  for (const [host, words] of [
    [refusedHost, "the printer refused the connection (nothing takes print jobs on port 9100 there)"],
    ["8.8.8.8", "that is not a printer address on a local network (give an address like 192.168.1.20)"],
  ]) {
    await page.fill("#host", host);
    s = await act(page, "probe", "probe-status");
    eq(`probing ${host} says why it cannot print`, s,
      { state: "error", kind: "printer", text: `${host} cannot take print jobs: ${words}.` });
  }

  // A text with characters outside ASCII: it must arrive as its UTF-8 bytes.
  const text = "Dorvel e2e test: Grüße, 5 € ✓ 日本\nsecond line\n";
  const textBytes = Buffer.from(text, "utf8");
  await page.click(`#printers button[data-host="${sink}"]`);
  await page.fill("#text", text);
  s = await act(page, "print-text", "print-status");
  eq("printing the text says it printed, with its UTF-8 size", s,
    { state: "ok", kind: "", text: `Printed the text (${textBytes.length} bytes) at ${sink}.` });
  expectJob(sink, textBytes, "demo text");

  // The same in code page 858: "€" is the byte 0xD5 there, ASCII stays ASCII.
  const euro = "Dorvel e2e test: 5 € in CP858\n";
  const euroBytes = Buffer.from(euro.replace("€", "\xD5"), "latin1");
  await page.fill("#text", euro);
  await page.selectOption("#encoding", "cp858");
  s = await act(page, "print-text", "print-status");
  eq("printing it with CP858 chosen says it printed, with its CP858 size", s,
    { state: "ok", kind: "", text: `Printed the text (${euroBytes.length} bytes) at ${sink}.` });
  expectJob(sink, euroBytes, "demo text in CP858");
  await page.selectOption("#encoding", "utf-8");

  // A picked file, to Debian's p910nd.
  const fileBytes = fs.readFileSync(file);
  await page.fill("#host", p910nd);
  await page.setInputFiles("#file", file);
  s = await act(page, "print-file", "print-status");
  eq("printing the picked file says it printed", s, {
    state: "ok", kind: "",
    text: `Printed the file ${path.basename(file)} (${fileBytes.length.toLocaleString("en")} bytes) at ${p910nd}.`,
  });
  expectJob(p910nd, fileBytes, "demo file");

  // The receipt, made in the page with the ESC/POS encoder, to p910nd, and
  // the label, in ZPL, to the sink: the bytes the page shows are the bytes
  // the printers receive.
  const find = (bytes, hex) => bytes.indexOf(Buffer.from(hex, "hex"));
  const receipt = await previewed(page, "receipt");
  const rb = receipt.bytes;
  const cut = rb.lastIndexOf(Buffer.from("1d5600", "hex"));
  for (const [what, ok] of [
    [`is ${rb.length} bytes, as the page says`,
      receipt.size === rb.length && receipt.note === `${rb.length} bytes, as shown above.`],
    ["starts with ESC @ (initialize)", find(rb, "1b40") === 0],
    ["selects code page 858 (ESC t 19) before its first \"€\" (0xD5)", find(rb, "1b7413") >= 0 &&
      rb.indexOf(0xd5) > find(rb, "1b7413")],
    ["has a rule of 42 columns", find(rb, "c4".repeat(42) + "0a") >= 0 && find(rb, "c4".repeat(43)) < 0],
    ["ends with a cut (GS V 0)", cut > 0 && rb.subarray(cut + 3).every((b) => b === 0x0a)],
  ]) check(`the receipt as the page shows it ${what}`, ok, rb.toString("hex").slice(0, 120));
  await page.fill("#host", p910nd);
  s = await act(page, "print-receipt", "job-status");
  eq("printing the receipt says it printed", s,
    { state: "ok", kind: "", text: `Printed the receipt (${rb.length} bytes) at ${p910nd}.` });
  expectJob(p910nd, rb, "demo receipt");

  const label = await previewed(page, "label");
  const lb = label.bytes;
  const zpl = lb.toString("utf8");
  check(`the label as the page shows it is ZPL from ^XA to ^XZ with a text field and a Code 128 barcode, ` +
    `"€" in UTF-8 (${lb.length} bytes, as the page says)`,
    zpl.startsWith("^XA\n") && zpl.endsWith("^XZ\n") && /\^FD[^^]+\^FS/.test(zpl) && /\^BC[^]*\^FD\d+\^FS/.test(zpl) &&
      find(lb, "e282ac") > 0 && label.size === lb.length && label.note === `${lb.length} bytes, as shown above.`, zpl);
  await page.fill("#host", sink);
  s = await act(page, "print-label", "job-status");
  eq("printing the label says it printed", s,
    { state: "ok", kind: "", text: `Printed the label (${lb.length} bytes) at ${sink}.` });
  expectJob(sink, lb, "demo label");

  // Nothing chosen: the page says what is missing and sends nothing.
  await page.fill("#host", "");
  s = await act(page, "print-text", "print-status");
  eq("printing with no address asks for one", s,
    { state: "error", kind: "input", text: "Pick a printer or type its address first." });

  // The largest job the helper's body limit allows, built in the page.
  const big = await page.evaluate(async (host) => {
    const m = await import("./dorvel-printer.js");
    const n = m.maxJobBytes(host);
    const bytes = new Uint8Array(n);
    let x = 2463534242;
    for (let i = 0; i < n; i++) {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      bytes[i] = x & 255;
    }
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    const sha = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
    const t0 = performance.now();
    let answer;
    try {
      answer = await m.send(host, bytes);
    } catch (e) {
      answer = { kind: e.kind, message: e.message };
    }
    const ms = Math.round(performance.now() - t0);
    let over;
    try {
      await m.send(host, new Uint8Array(n + 1));
      over = "sent";
    } catch (e) {
      over = e.name;
    }
    return { n, sha, answer, ms, over };
  }, sink);
  check(`a job of ${big.n} bytes (the most the body limit allows) is printed, under a job id of its own`,
    big.answer.ok === true && UUID4.test(big.answer.jobId), JSON.stringify(big.answer));
  console.log(`     the ${big.n}-byte job took ${big.ms} ms from the page`);
  check("that is within 128 bytes of 12 MiB, whose base64 alone is 16 MiB (with room for the longest job id)",
    big.n < 12 * 1024 * 1024 && big.n >= 12 * 1024 * 1024 - 128);
  eq("one byte more is refused in the page with a RangeError", big.over, "RangeError");
  fs.appendFileSync(path.join(work, "expect"), `${sink} ${big.sha} ${big.n} largest job\n`);

  // The chunked base64 against node's own, across the chunk boundaries.
  const lengths = [0, 1, 2, 3, 4, 24575, 24576, 24577, 49152, 49153, 100000];
  const samples = lengths.map((n) => crypto.randomBytes(n));
  const pieces = await page.evaluate(async (arrays) => {
    const m = await import("./dorvel-printer.js");
    return arrays.map((a) => m.base64Pieces(Uint8Array.from(a)));
  }, samples.map((b) => Array.from(b)));
  lengths.forEach((n, i) => {
    const p = pieces[i];
    const tidy = p.length === Math.ceil(n / 24576) && p.slice(0, -1).every((x) => !x.includes("="));
    check(`base64 of ${n} bytes matches node's and is cut in ${p.length} piece(s) with padding only at the end`,
      p.join("") === samples[i].toString("base64") && tidy);
  });

  // Time limits: the page's own limit, and the caller's abort. A probe of
  // the address where nothing answers waits for the helper's 8 s connect
  // limit; a job to the printer that keeps connections open is answered
  // after the helper's 2 s drain wait.
  const limits = await page.evaluate(async ([hold, silent]) => {
    const m = await import("./dorvel-printer.js");
    const how = (e) => ({ name: e.name, kind: e.kind ?? null, jobId: e.jobId ?? null });
    const out = {};
    try {
      await m.send(hold, "held", { requestTimeoutMs: 400 });
      out.send = "printed";
    } catch (e) {
      out.send = how(e);
    }
    try {
      await m.probe(silent, { requestTimeoutMs: 400 });
      out.probe = "answered";
    } catch (e) {
      out.probe = how(e);
    }
    const c = new AbortController();
    setTimeout(() => c.abort(), 100);
    try {
      await m.probe(silent, { signal: c.signal });
      out.abort = "answered";
    } catch (e) {
      out.abort = how(e);
    }
    const early = new AbortController();
    early.abort();
    try {
      await m.send(hold, "this job was aborted before it was sent\n", { signal: early.signal });
      out.early = "printed";
    } catch (e) {
      out.early = how(e);
    }
    return out;
  }, [hold, env("E2E_SILENT")]);
  check("a send that outlasts requestTimeoutMs fails with kind outcome-unknown and its job id",
    limits.send.kind === "outcome-unknown" && UUID4.test(limits.send.jobId), JSON.stringify(limits.send));
  eq("a probe that outlasts requestTimeoutMs fails with kind timeout", limits.probe,
    { name: "DorvelError", kind: "timeout", jobId: null });
  eq("a probe the caller aborts rejects with the caller's AbortError", limits.abort,
    { name: "AbortError", kind: null, jobId: null });
  eq("a send whose signal has ended before it goes out rejects with the caller's AbortError", limits.early,
    { name: "AbortError", kind: null, jobId: null });

  // What the browser saw: every preflight and every answer of the helper
  // carries the six cross-origin headers for this page's origin.
  const preflights = seen.filter((x) => x.type === "Preflight");
  const paths = [...new Set(preflights.map((x) => new URL(x.url).pathname))].sort();
  eq("the browser sent preflights for the calls it made", paths,
    ["/find", "/hello", "/printers", "/probe", "/send", "/status"]);
  const want = corsHeaders(allowed);
  const bad = seen.filter((x) => {
    const h = Object.fromEntries(Object.keys(want).map((k) => [k, x.headers[k]]));
    return JSON.stringify(h) !== JSON.stringify(want) || "access-control-allow-credentials" in x.headers;
  });
  check(`all ${seen.length} answers (${preflights.length} preflights) carry the six cross-origin headers and no credentials header`,
    seen.length > 0 && bad.length === 0, JSON.stringify(bad[0] ?? {}));
  check("every preflight was answered 204", preflights.every((x) => x.status === 204));

  // A second visit (the same profile) without the ESC/POS encoder: the rest
  // of the page works, and the printer picked last time is chosen again.
  const bare = await context.newPage();
  await bare.route("**/receipt-printer-encoder.esm.js", (route) => route.fulfill({ status: 404, body: "" }));
  await bare.goto(`${allowed}/demo.html`);
  await bare.waitForFunction(() => document.getElementById("receipt-size").dataset.state === "error");
  s = await connect(bare);
  eq("without the encoder the page says how to install it, keeps \"Print the receipt\" unavailable and " +
    "described by that, and the rest works", [
    await bare.textContent("#receipt-size"),
    await bare.$eval("#print-receipt", (b) => [b.getAttribute("aria-disabled"), b.getAttribute("aria-describedby")]),
    await bare.$eval("#print-label", (b) => b.getAttribute("aria-disabled")),
    s.state,
  ], [
    "The receipt needs the ESC/POS encoder, which is not installed here: run npm ci in the web folder and reload the page.",
    ["true", "receipt-size"], null, "ok",
  ]);
  const picked = await bare.textContent("#find-status");
  eq(`the printer picked on the first visit is chosen again (${picked})`,
    [await bare.inputValue("#host"), picked.endsWith(` printers. ${sink} is the one picked last time.`)], [sink, true]);
  await bare.close();

  // A page that needs a newer helper than this one.
  const download = "https://downloads.example.invalid/dorvel-helper";
  const old = await context.newPage();
  await old.goto(`${allowed}/demo.html?minVersion=99.0.0&download=${encodeURIComponent(download)}`);
  s = await connect(old);
  eq("with ?minVersion=99.0.0 \"Connect\" says the helper is outdated, and where the new one is", s, {
    state: "error", kind: "outdated",
    text: `The printer helper on this computer is version 1.2.0, but this page needs version 99.0.0 or later: install the new version from ${download}.`,
  });
  eq("it shows the link to the download", await old.$eval("#download", (a) => [a.checkVisibility(), a.href]), [true, download]);
  eq("and the buttons that need the helper stay unavailable", await gates(old), GATED.map((id) => [id, true, true]));
  await context.close();
}

// What the helper knows of the printers after the demo's search: printers()
// lists exactly the printers found, and the demo shows a line for each with
// what the helper knows of it.
async function knownPrinters(page, printers) {
  // The helper asks the printers for their status after the search; the
  // demo asks for the list again once that is over. Wait for the two to
  // agree (at once when no printer answers SNMP).
  let known;
  let lines;
  const end = Date.now() + 8000;
  do {
    known = (await inPage(page, [["printers"]]))[0];
    lines = await page.$$eval("#printers li", (items) => items.map((li) => {
      const button = li.querySelector("button");
      const about = document.getElementById(button.getAttribute("aria-describedby"));
      return { host: button.dataset.host, about: about && li.contains(about) ? about.textContent : null };
    }));
    if (known.ok && lines.every((l, i) => l.about === lineText(known.value[i]))) break;
    await sleep(250);
  } while (Date.now() < end);
  check("printers() resolves", known.ok, JSON.stringify(known));
  const list = known.ok ? known.value : [];
  eq("printers() after find() lists exactly the printers found, in address order", list.map((p) => p.host), printers);
  check("each entry holds its host, then a name, state and problems of the helper's forms only when known",
    list.every(wellFormed), JSON.stringify(list));
  eq("the demo shows a line for each printer with what the helper knows of it (its button's description)",
    lines, list.map((p) => ({ host: p.host, about: lineText(p) })));
  console.log(`     first printer line: ${lines[0]?.host} ${lines[0]?.about}`);

  // The bridge call itself, as a page's plain GET sees it.
  const raw = await page.evaluate(async (url) => {
    const res = await fetch(url + "/printers");
    return { status: res.status, text: await res.text() };
  }, helperURL);
  const body = (() => { try { return JSON.parse(raw.text); } catch { return null; } })();
  check("GET /printers answers 200 with {\"ok\":true,\"printers\":[...]} and a line feed",
    raw.status === 200 && raw.text.startsWith('{"ok":true,"printers":[') && raw.text.endsWith("}\n") &&
      Array.isArray(body?.printers), raw.text.slice(0, 200));
  eq("and lists the same printers", (body?.printers ?? []).map((p) => p.host), printers);
}

// The text of a printer's line in the demo for a printers() entry.
function lineText(p) {
  if (!p) return null;
  const problems = p.problems ?? [];
  const parts = [p.name, p.state && stateWords[p.state]].filter(Boolean);
  if (!parts.length && !problems.length) return "status not known";
  if (!problems.length) return [...parts, "no problems reported"].join("; ");
  return [...parts, "problems: " + problems.join(", ")].join("; ");
}
const stateWords = {
  idle: "ready to print", printing: "printing", warmup: "warming up", other: "in some other state",
  unknown: "in an unknown state", down: "down: it cannot print",
};

// status() of a printer that does not answer SNMP (Debian's p910nd), and of
// an address that is no printer's; the demo's "Check status".
async function printerStatus(page, quiet) {
  const limit = 800;
  const printed = records(quiet).length;
  const r = await page.evaluate(async ([quiet, limit]) => {
    const m = await import("./dorvel-printer.js");
    const timed = async (f) => {
      const t0 = performance.now();
      let out;
      try {
        out = { ok: true, value: await f() };
      } catch (e) {
        out = { ok: false, name: e.name, kind: e.kind ?? null, reason: e.reason ?? null, call: e.call ?? null,
          message: e.message, explain: m.explain(e) };
      }
      out.ms = Math.round(performance.now() - t0);
      return out;
    };
    return {
      quiet: await timed(() => m.status(quiet, { timeoutMs: limit })),
      outside: await timed(() => m.status("8.8.8.8", { timeoutMs: limit })),
      short: await timed(() => m.status(quiet, { timeoutMs: limit, requestTimeoutMs: 300 })),
    };
  }, [quiet, limit]);
  const { quiet: q, outside: o, short } = r;
  eq(`status() of ${quiet}, which has no SNMP agent, rejects with kind no-status and the helper's reason`,
    [q.name, q.kind, q.reason, q.call], ["DorvelError", "no-status", "no status", "/status"]);
  check(`after the helper's time limit of ${limit} ms, not much later (${q.ms} ms)`,
    q.ms >= limit - 50 && q.ms < limit + 1500, JSON.stringify(q));
  eq("its message names the printer and the limit",
    q.message, `${quiet} did not answer a status request within ${limit / 1000} s: no status`);
  eq("explain() says the printer did not answer a status request and may still print", q.explain, explainText["no-status"]);
  eq("status() of a public address rejects with kind printer and reason \"no printer address\"",
    [o.kind, o.reason, o.call], ["printer", "no printer address", "/status"]);
  check(`at once (${o.ms} ms)`, o.ms < 1000);
  eq("explain() says what could not be asked and why", o.explain,
    "Could not ask for the printer's status: that is not a printer address on a local network (give an address like 192.168.1.20).");
  eq("a status() that outlasts requestTimeoutMs fails with kind timeout", [short.name, short.kind],
    ["DorvelError", "timeout"]);

  // The demo's "Check status" for the printer chosen.
  await page.fill("#host", quiet);
  let s = await act(page, "check", "check-status", 20000);
  eq(`the demo's "Check status" of ${quiet} says it did not answer a status request`, s,
    { state: "error", kind: "no-status", text: explainText["no-status"] });
  eq("and its line says its status is not known",
    await page.textContent(`#printers .about[data-host="${quiet}"]`), "status not known");
  await page.fill("#host", "8.8.8.8");
  s = await act(page, "check", "check-status");
  eq(`"Check status" of 8.8.8.8 says why it cannot be asked`, s, {
    state: "error", kind: "printer",
    text: "Cannot ask 8.8.8.8 for its status: that is not a printer address on a local network (give an address like 192.168.1.20).",
  });
  await sleep(300);
  eq(`nothing went to ${quiet}'s print port`, records(quiet).length, printed);
}

// --- Job ids: a job that may have printed, sent again ---------------------------
// Runs after the allowed phase, once the helper has finished its jobs. The
// printer at E2E_HOLD reads a job to its end, records it, and keeps the
// connection open, so the helper answers only after its 2 s drain wait: time
// in which the job is at the printer and the page has no answer yet.
async function jobsPhase() {
  const sink = env("E2E_SINK");
  const hold = env("E2E_HOLD");
  const run = `${process.pid}.${Date.now()}`; // makes this run's jobs unique
  const { context, page, seen } = await launch();
  await page.goto(`${allowed}/demo.html`);

  eq("the job that the caller's signal ended before it went out never reached the printer",
    recordsOf(hold, sha256("this job was aborted before it was sent\n")).length, 0);

  // A fresh send makes a fresh id: the same data twice prints twice.
  const fresh = `a job sent twice without a job id, ${run}\n`;
  let r = await inPage(page, [["send", sink, fresh], ["send", sink, fresh]]);
  check("two sends without a job id both print and resolve { ok: true, jobId }",
    r.every((x) => x.ok && x.value.ok === true && Object.keys(x.value).join() === "ok,jobId"), JSON.stringify(r));
  check(`each got a new random UUID (${r.map((x) => x.value?.jobId).join(", ")})`,
    r.every((x) => UUID4.test(x.value?.jobId)) && r[0].value.jobId !== r[1].value.jobId);
  eq("the printer received that job twice", await waitRecords(sink, sha256(fresh), 2, 5000), 2);

  // Where crypto.randomUUID() is missing, ids come from getRandomValues().
  const made = await page.evaluate(async () => {
    const m = await import("./dorvel-printer.js");
    const own = Object.getOwnPropertyDescriptor(Crypto.prototype, "randomUUID");
    Object.defineProperty(Crypto.prototype, "randomUUID", { value: undefined, configurable: true, writable: true });
    try {
      return Array.from({ length: 500 }, () => m.newJobId());
    } finally {
      Object.defineProperty(Crypto.prototype, "randomUUID", own);
    }
  });
  check("without crypto.randomUUID, newJobId() makes 500 distinct version 4 UUIDs from getRandomValues",
    made.every((x) => UUID4.test(x)) && new Set(made).size === 500, made.slice(0, 3).join(" "));

  // A send aborted after it went to the helper: the page aborts once the
  // printer has recorded the job, while the helper is in its drain wait.
  const held = `a job aborted after it went to the helper, ${run}\n`;
  const heldSha = sha256(held);
  await page.evaluate(async ([hold, held]) => {
    const m = await import("./dorvel-printer.js");
    const c = new AbortController();
    const outcome = m.send(hold, held, { signal: c.signal }).then(
      (value) => ({ ok: true, value }),
      (e) => ({ ok: false, name: e.name, kind: e.kind ?? null, jobId: e.jobId ?? null, message: e.message, explain: m.explain(e) }));
    window.heldJob = { abort: () => c.abort(), outcome };
  }, [hold, held]);
  eq("the job reached the printer", await waitRecords(hold, heldSha, 1, 20000), 1);
  const connections = records(hold).length;
  const aborted = await page.evaluate(() => {
    window.heldJob.abort();
    return window.heldJob.outcome;
  });
  eq("aborted after it went to the helper, send rejects with kind outcome-unknown", [aborted.name, aborted.kind],
    ["DorvelError", "outcome-unknown"]);
  const id = aborted.jobId;
  check(`the error carries the job's id (${id})`, UUID4.test(id));
  check("its message says the job may have printed and that the same id never prints it twice",
    aborted.message === "the call to /send was aborted after the job went to the helper, so it may have printed; " +
      `sending it again with jobId "${id}" never prints it twice`, aborted.message);
  eq("explain() says so to the person using the page", aborted.explain, explainText["outcome-unknown"]);

  // Sent again with its id: once while the first is still in the helper's
  // drain wait, and once after it has ended.
  const t0 = Date.now();
  r = await inPage(page, [["send", hold, held, { jobId: id }]]);
  const waited = Date.now() - t0;
  r.push(...(await inPage(page, [["send", hold, held, { jobId: id }]])));
  eq("sent again with the same job id, it resolves with the first's result", r[0], { ok: true, value: { ok: true, jobId: id } });
  console.log(`     the first retry waited ${waited} ms for the first attempt to end`);
  eq("and so does a second retry after the first has ended", r[1], { ok: true, value: { ok: true, jobId: id } });
  await sleep(500);
  eq("the printer's record count did not grow: it got the job once", records(hold).length, connections);
  eq("the helper logged both retries as repeats of the job",
    logCount(`print ${Buffer.byteLength(held)} bytes to ${hold}: repeat of job ${id}`), 2);

  // The page's own time limit after the job went out: the same answer.
  const timed = `a job that outlasts the page's time limit, ${run}\n`;
  r = await inPage(page, [["send", hold, timed, { requestTimeoutMs: 300 }]]);
  check("a send that outlasts requestTimeoutMs rejects with kind outcome-unknown and its job id",
    r[0].kind === "outcome-unknown" && UUID4.test(r[0].jobId) &&
      r[0].message === "no answer to /send came within 0.3 s after the job went to the helper, so it may have printed; " +
        `sending it again with jobId "${r[0].jobId}" never prints it twice`, JSON.stringify(r[0]));
  eq("that job reached the printer", await waitRecords(hold, sha256(timed), 1, 20000), 1);
  const timedId = r[0].jobId;
  r = await inPage(page, [["send", hold, timed, { jobId: timedId }]]);
  eq("sent again with its id, it resolves with the first's result", r[0], { ok: true, value: { ok: true, jobId: timedId } });
  await sleep(500);
  eq("and the printer got it once", recordsOf(hold, sha256(timed)).length, 1);

  // An id is for one job: another printer or other data is refused.
  const other = `another job under a used id, ${run}\n`;
  const sinkConnections = records(sink).length;
  const holdConnections = records(hold).length;
  r = await inPage(page, [
    ["send", sink, held, { jobId: id }],
    ["send", hold, other, { jobId: id }],
    ["send", sink, other, { jobId: id }],
  ]);
  eq("the same id for another printer, other data, or both: kind job-id-reused, with the helper's reason",
    r.map((x) => [x.kind, x.reason, x.jobId]), Array(3).fill(["job-id-reused", "job id used for another job", id]));
  eq("explain() says nothing was printed and why", r[0].explain, explainText["job-id-reused"]);
  await sleep(500);
  eq("neither printer saw a connection for them", [records(sink).length, records(hold).length], [sinkConnections, holdConnections]);

  // Ids the helper does not take: refused in the page, before sending.
  const longest = "Aa0._:-" + "z".repeat(57);
  const sends = () => seen.filter((x) => x.type !== "Preflight" && new URL(x.url).pathname === "/send").length;
  const sent = sends();
  r = await inPage(page, [
    ["send", sink, "bad id\n", { jobId: "has space" }],
    ["send", sink, "bad id\n", { jobId: longest + "z" }],
    ["send", sink, "bad id\n", { jobId: "" }],
    ["send", sink, "bad id\n", { jobId: 42 }],
  ]);
  eq("a job id with a space, of 65 characters, or empty: kind bad-job-id", r.slice(0, 3).map((x) => x.kind),
    ["bad-job-id", "bad-job-id", "bad-job-id"]);
  eq("explain() says the id is not one the helper takes", r[0].explain, explainText["bad-job-id"]);
  eq("a job id that is not a string: a TypeError", r[3].name, "TypeError");
  eq("none of them was sent", sends(), sent);
  const raw = await page.evaluate(async ([url, sink, longest]) => {
    const post = async (jobId) => {
      const res = await fetch(url + "/send", {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ host: sink, base64: "eAo=", jobId }),
      });
      return res.text();
    };
    return [await post("has space"), await post(longest + "z")];
  }, [helperURL, sink, longest]);
  eq("the helper itself answers such ids with the reason the module maps to bad-job-id", raw,
    ['{"ok":false,"error":"bad job id"}\n', '{"ok":false,"error":"bad job id"}\n']);
  const edge = `a job under a 64-character id, ${run}\n`;
  r = await inPage(page, [["send", sink, edge, { jobId: longest }], ["send", sink, edge, { jobId: longest }]]);
  eq("a 64-character id of every kind of character the helper takes prints, and its retry is answered the same",
    r, Array(2).fill({ ok: true, value: { ok: true, jobId: longest } }));
  await sleep(500);
  eq("that job was printed once", recordsOf(sink, sha256(edge)).length, 1);

  // Failures. One where nothing reached the printer is forgotten: the same id
  // tries the printer again. One after part of the job reached the printer is
  // remembered: the same id gets the same failure back, with no connection.
  const refusedHost = env("E2E_REFUSED_HOST");
  const nothing = `a job for an address where nothing takes print jobs, ${run}\n`;
  const refusedId = `refused.${run}`;
  const refusedLines = () => logCount(`print ${Buffer.byteLength(nothing)} bytes to ${refusedHost}: false refused`);
  r = await inPage(page, [["send", refusedHost, nothing, { jobId: refusedId }], ["send", refusedHost, nothing, { jobId: refusedId }]]);
  eq("a job whose printer refuses the connection fails with kind printer, twice under the same id",
    r.map((x) => [x.kind, x.reason, x.jobId]), Array(2).fill(["printer", "refused", refusedId]));
  eq("explain() says it did not print", r[0].explain,
    "Did not print: the printer refused the connection (nothing takes print jobs on port 9100 there).");
  eq("the helper tried the printer both times (a job that reached nothing is forgotten)",
    [refusedLines(), logCount(`repeat of job ${refusedId}`)], [2, 0]);

  const reset = env("E2E_RESET");
  const cut = `a job the printer resets part way, ${run}\n`.padEnd(1 << 20, "r");
  const resetId = `reset.${run}`;
  const resetConnections = records(reset).length;
  r = await inPage(page, [["send", reset, cut, { jobId: resetId }], ["send", reset, cut, { jobId: resetId }]]);
  check(`a job that the printer resets part way fails with kind printer and the system's words (${r[0].reason})`,
    r[0].kind === "printer" && !["", "timeout", "refused"].includes(r[0].reason ?? ""), JSON.stringify(r[0]));
  eq("explain() says it may have printed in part, and does not say to try again", r[0].explain,
    `The job may not have printed, or only in part: ${r[0].reason}.`);
  eq("sent again under its id, it gets the same failure back", [r[1].kind, r[1].reason, r[1].jobId], ["printer", r[0].reason, resetId]);
  await sleep(500);
  eq("and the printer saw one connection for the two", records(reset).length - resetConnections, 1);

  // One job at a time per printer: of two jobs sent together to the printer
  // that keeps connections open, the second connects once the first ended.
  const pair = [`first of two jobs sent together, ${run}\n`, `second of two jobs sent together, ${run}\n`];
  r = await page.evaluate(async ([hold, pair]) => {
    const m = await import("./dorvel-printer.js");
    return Promise.all(pair.map((data) => m.send(hold, data).then((v) => v.ok, (e) => e.message)));
  }, [hold, pair]);
  eq("two jobs sent together to one printer both print", r, [true, true]);
  const [a, b] = pair.map((data) => recordsOf(hold, sha256(data)));
  // (The two requests may reach the helper in either order.)
  const gap = a.length === 1 && b.length === 1 ? Math.abs(Number(b[0][3]) - Number(a[0][3])) : NaN;
  check(`the second connected after the first had ended (${gap.toFixed(2)} s later; the first took the 2 s drain wait)`,
    gap >= 1.9, JSON.stringify({ a, b }));

  // One client sends a printer's jobs in the order of the calls. The first
  // here is much the larger: sent side by side, it would reach the helper,
  // and the printer, after the second.
  const head = `first of two jobs queued in one client, ${run}\n`;
  const queued = [head.padEnd(3 << 20, "q"), `second of two jobs queued in one client, ${run}\n`];
  r = await page.evaluate(async ([sink, first, second]) => {
    const m = await import("./dorvel-printer.js");
    const client = m.createClient();
    const jobs = [client.send(sink, first.padEnd(3 << 20, "q")), client.send(sink, second)];
    return Promise.all(jobs.map((job) => job.then((v) => v.ok, (e) => e.message)));
  }, [sink, head, queued[1]]);
  eq("two jobs given to one client without waiting for the first both print", r, [true, true]);
  await waitRecords(sink, sha256(queued[1]), 1, 5000);
  const at = queued.map((data) => records(sink).findIndex((x) => x[0] === sha256(data)));
  check(`the printer got them in the order of the calls (its connections ${at.join(" and ")})`,
    at[0] >= 0 && at[1] > at[0]);
  await context.close();

  // The demo page: a job whose outcome is unknown goes again under its id
  // when the same text is printed at the same printer again. The page's
  // clock is driven past the job's time limit while the helper is still in
  // its drain wait.
  const demo = await launch();
  const p = demo.page;
  await p.clock.install();
  await p.goto(`${allowed}/demo.html`);
  let s = await connect(p);
  eq("the demo page (with a driven clock) connects to the helper", s.state, "ok");
  const text = `Dorvel e2e test: the demo's unsure job, ${run}\n`;
  const sha = sha256(text);
  await p.fill("#host", hold);
  await p.fill("#text", text);
  await p.evaluate(() => { document.getElementById("print-status").dataset.state = ""; });
  await p.click("#print-text");
  eq("the demo's job reached the printer", await waitRecords(hold, sha, 1, 20000), 1);
  await p.clock.fastForward(60000);
  s = await settled(p, "print-status");
  eq("past its time limit the demo says the job may have printed and how to send it again", s, {
    state: "error", kind: "outcome-unknown", text: `${explainText["outcome-unknown"]} Print the text again here to do that.`,
  });
  const logged = await p.textContent("#log li");
  const demoId = /jobId "([^"]+)"/.exec(logged)?.[1] ?? "";
  check(`its history line names the job id (${demoId})`, UUID4.test(demoId), logged);
  s = await act(p, "print-text", "print-status");
  eq("printing the same text again says it printed", s,
    { state: "ok", kind: "", text: `Printed the text (${Buffer.byteLength(text)} bytes) at ${hold}.` });
  await sleep(500);
  eq("the printer got it once", recordsOf(hold, sha).length, 1);
  eq("the helper answered it as a repeat of the first job", logCount(`to ${hold}: repeat of job ${demoId}`), 1);
  s = await act(p, "print-text", "print-status");
  eq("once printed, the same text printed again is a new job", [s.state, await waitRecords(hold, sha, 2, 20000)], ["ok", 2]);
  await demo.context.close();
}

// --- A page from an origin the helper does not admit ----------------------------
async function refusedPhase() {
  const sink = env("E2E_SINK");
  const { context, page, seen } = await launch();
  await page.goto(`${refused}/demo.html`);
  const s = await connect(page);
  eq("the demo page from a refused origin says so", s,
    { state: "error", kind: "refused-origin", text: explainText["refused-origin"] });

  const raw = await page.evaluate(async (url) => {
    const out = {};
    const attempt = async (name, init) => {
      try {
        const r = await fetch(url + "/hello", init);
        out[name] = { type: r.type, status: r.status, body: await r.text() };
      } catch (e) {
        out[name] = e.name;
      }
    };
    await attempt("post", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    await attempt("get", {});
    await attempt("opaque", { mode: "no-cors" });
    return out;
  }, helperURL);
  eq("a JSON POST from the refused page fails as a network error", raw.post, "TypeError");
  eq("a plain GET from the refused page fails as a network error", raw.get, "TypeError");
  eq("a no-cors request gets an opaque answer with nothing to read", raw.opaque, { type: "opaque", status: 0, body: "" });

  const calls = await inPage(page, [["find"], ["probe", sink], ["send", sink, "this must never print\n"],
    ["printers"], ["status", sink, { timeoutMs: 500 }]]);
  eq("find, probe, send, printers and status from the refused page all fail with kind refused-origin",
    calls.map((c) => c.kind), Array(5).fill("refused-origin"));
  check("none of them read an answer", calls.every((c) => !c.ok));

  const leaked = seen.filter((x) => "access-control-allow-origin" in x.headers);
  check(`no answer to the refused page carries cross-origin headers (${seen.length} seen)`, seen.length > 0 && leaked.length === 0);
  const preflights = seen.filter((x) => x.type === "Preflight");
  check("the refused preflights were answered 403", preflights.length > 0 && preflights.every((x) => x.status === 403));
  await context.close();
}

// --- An admitted page that the browser treats as a public one --------------------
// Chromium's address-space override makes http://localhost:5173 count as a
// public, insecure page: its loopback permission is denied without a prompt.
async function publicPhase() {
  const sink = env("E2E_SINK");
  const port = new URL(allowed).port;
  const { context, page } = await launch([`--ip-address-space-overrides=127.0.0.1:${port}=public`]);
  await page.goto(`${allowed}/demo.html`);
  const s = await connect(page);
  eq("a page whose local network access is denied is told the browser blocked it", s,
    { state: "error", kind: "blocked", text: explainText.blocked });
  const calls = await inPage(page, [["send", sink, "this must never print either\n"]]);
  eq("send from that page fails with kind blocked", calls[0].kind, "blocked");
  await context.close();
}

// --- The helper has been stopped -------------------------------------------------
async function stoppedPhase() {
  const sink = env("E2E_SINK");
  const { context, page } = await launch();
  const t0 = Date.now();
  await page.goto(`${allowed}/demo.html`);
  const s = await connect(page);
  const download = "https://app.dorvel.example/download/helper";
  eq("the demo page says the helper is not running, and where to get it", s, {
    state: "error", kind: "not-running",
    text: `The Dorvel printer helper is not running on this computer: start it, or install it from ${download}, and try again.`,
  });
  eq("it shows the link to the download", await page.$eval("#download", (a) => [a.checkVisibility(), a.href]),
    [true, download]);
  const calls = await inPage(page, [["hello"], ["find"], ["send", sink, "x"], ["printers"], ["status", sink]]);
  eq("hello, find, send, printers and status fail with kind not-running", calls.map((c) => c.kind),
    Array(5).fill("not-running"));
  check(`and say so at once (${Date.now() - t0} ms)`, Date.now() - t0 < 10000);
  await context.close();
}

const phases = { allowed: allowedPhase, jobs: jobsPhase, refused: refusedPhase, public: publicPhase, stopped: stoppedPhase };
if (!phases[phase]) {
  console.error(`usage: node e2e.mjs ${Object.keys(phases).join("|")}`);
  process.exit(2);
}
try {
  await phases[phase]();
} catch (e) {
  check(`${phase}: ran to the end`, false, String(e && e.stack ? e.stack : e).split("\n").slice(0, 6).join("\n       "));
}
process.exit(fails ? 1 : 0);
