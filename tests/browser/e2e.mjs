// Drives Debian's chromium (headless, through playwright-core) against the
// demo page and the real helper. test_browser.sh runs it inside the laptop
// namespace of a simulated office network, so 127.0.0.1:9109 is that
// namespace's helper and the printers are the emulated ones.
//
//   node e2e.mjs PHASE      PHASE: allowed | refused | public | stopped
//
// Settings come from the environment (see test_browser.sh). Prints one
// "ok   - ..." or "FAIL - ..." line per check and exits 1 if any failed. Jobs
// that the printers must have received are appended to $E2E_WORK/expect as
// "ADDRESS SHA256 BYTES NAME"; the shell script checks them against the
// printers' own records.
import { chromium } from "playwright-core";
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

// Flags that keep the browser from reaching out on its own. The resolver rule
// answers every name but the local ones with "not found", so no DNS query
// ever leaves the browser.
const FLAGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--no-default-browser-check", "--disable-default-apps", "--metrics-recording-only",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1, EXCLUDE 127.0.0.2",
];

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

async function launch(extra = []) {
  const profile = fs.mkdtempSync(path.join(work, "profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath, headless: true, args: [...FLAGS, ...extra], timeout: 60000,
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
  return { context, page, seen };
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
        out.push({ ok: false, name: e.name, kind: e.kind ?? null, reason: e.reason ?? null, message: e.message, explain: m.explain(e) });
      }
    }
    return out;
  }, calls);
}

const explainText = {
  "not-running": "The Dorvel printer helper is not running on this computer: start it (or install it) and try again.",
  "refused-origin": "The printer helper does not accept calls from this web address; open the app from its usual address.",
  blocked: "The browser blocked the call to the printer helper: allow this site to reach apps on this device (local network access) and try again.",
};

// --- The demo page from an admitted origin ------------------------------------
async function allowedPhase() {
  const printers = env("E2E_PRINTERS").split(/\s+/).filter(Boolean);
  const sink = env("E2E_SINK");
  const p910nd = env("E2E_P910ND");
  const hold = env("E2E_HOLD");
  const refusedHost = env("E2E_REFUSED_HOST");
  const file = env("E2E_FILE");
  const { context, page, seen } = await launch();

  await page.goto(`${allowed}/demo.html`);
  let s = await settled(page, "helper-status");
  check(`the demo page says the helper answers, with its version (${s.text})`,
    s.state === "ok" && /^The printer helper answers: version 1\.0\.1 \(\w+\)\.$/.test(s.text));

  s = await act(page, "find", "find-status", 90000);
  eq("the search reports the emulated printers in words", s, {
    state: "ok", kind: "", text: `Found ${printers.length} printers. Pick one below.`,
  });
  const listed = await page.$$eval("#printers button", (bs) => bs.map((b) => b.dataset.host));
  eq("the page lists exactly the emulated printers, in address order", listed, printers);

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
  eq(`a job of ${big.n} bytes (the most the body limit allows) is printed`, big.answer, { ok: true });
  console.log(`     the ${big.n}-byte job took ${big.ms} ms from the page`);
  check("that is within 64 bytes of 12 MiB, whose base64 alone is 16 MiB", big.n < 12 * 1024 * 1024 && big.n >= 12 * 1024 * 1024 - 64);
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

  // Time limits: the page's own limit, and the caller's abort.
  const limits = await page.evaluate(async ([hold]) => {
    const m = await import("./dorvel-printer.js");
    const out = {};
    try {
      await m.send(hold, "held", { requestTimeoutMs: 400 });
      out.limit = "printed";
    } catch (e) {
      out.limit = e.kind;
    }
    const c = new AbortController();
    setTimeout(() => c.abort(), 100);
    try {
      await m.send(hold, "aborted", { signal: c.signal });
      out.abort = "printed";
    } catch (e) {
      out.abort = e.name;
    }
    return out;
  }, [hold]);
  eq("a call that outlasts requestTimeoutMs fails with kind timeout", limits.limit, "timeout");
  eq("a call the caller aborts rejects with the caller's AbortError", limits.abort, "AbortError");

  // What the browser saw: every preflight and every answer of the helper
  // carries the six cross-origin headers for this page's origin.
  const preflights = seen.filter((x) => x.type === "Preflight");
  const paths = [...new Set(preflights.map((x) => new URL(x.url).pathname))].sort();
  eq("the browser sent preflights for the calls it made", paths, ["/find", "/hello", "/probe", "/send"]);
  const want = corsHeaders(allowed);
  const bad = seen.filter((x) => {
    const h = Object.fromEntries(Object.keys(want).map((k) => [k, x.headers[k]]));
    return JSON.stringify(h) !== JSON.stringify(want) || "access-control-allow-credentials" in x.headers;
  });
  check(`all ${seen.length} answers (${preflights.length} preflights) carry the six cross-origin headers and no credentials header`,
    seen.length > 0 && bad.length === 0, JSON.stringify(bad[0] ?? {}));
  check("every preflight was answered 204", preflights.every((x) => x.status === 204));
  await context.close();
}

// --- A page from an origin the helper does not admit ----------------------------
async function refusedPhase() {
  const sink = env("E2E_SINK");
  const { context, page, seen } = await launch();
  await page.goto(`${refused}/demo.html`);
  const s = await settled(page, "helper-status");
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

  const calls = await inPage(page, [["find"], ["probe", sink], ["send", sink, "this must never print\n"]]);
  eq("find, probe and send from the refused page all fail with kind refused-origin",
    calls.map((c) => c.kind), ["refused-origin", "refused-origin", "refused-origin"]);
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
  const s = await settled(page, "helper-status");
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
  const s = await settled(page, "helper-status");
  eq("the demo page says the helper is not running", s,
    { state: "error", kind: "not-running", text: explainText["not-running"] });
  const calls = await inPage(page, [["hello"], ["find"], ["send", sink, "x"]]);
  eq("hello, find and send fail with kind not-running", calls.map((c) => c.kind),
    ["not-running", "not-running", "not-running"]);
  check(`and say so at once (${Date.now() - t0} ms)`, Date.now() - t0 < 10000);
  await context.close();
}

const phases = { allowed: allowedPhase, refused: refusedPhase, public: publicPhase, stopped: stoppedPhase };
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
