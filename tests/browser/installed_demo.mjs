// Drives Debian's chromium (headless, through playwright-core) against the
// demo page and the real helper, for a printer installed in the computer
// beside a network printer known by its DNS-SD name. test_installed_demo.sh
// runs it in the laptop namespace of a simulated office network and checks
// what the printers received.
//
//   node installed_demo.mjs
//
// Settings come from the environment (see test_installed_demo.sh). Prints one
// "ok   - ..." or "FAIL - ..." line per check and exits 1 if any failed. Every
// job the page sent is appended to $DEMO_WORK/expect as "WHERE SHA256 BYTES
// NAME" (WHERE: the queue's name or the printer's address), its bytes kept
// as $DEMO_WORK/job-SHA256.bin. A screenshot of the whole page after
// printing: $DEMO_WORK/demo-installed.png.
import { chromium } from "playwright-core";
import { FLAGS } from "./chromium.mjs";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";

const env = (name) => {
  const v = process.env[name];
  if (v === undefined) throw new Error(`${name} is not set`);
  return v;
};
const work = env("DEMO_WORK");
const pageURL = env("DEMO_PAGE");
const queue = env("DEMO_QUEUE");
const network = env("DEMO_NETWORK");
const paused = env("DEMO_PAUSED");
const file = fs.readFileSync(env("DEMO_FILE"));

let fails = 0;
function eq(what, got, want) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  console.log(`${g === w ? "ok  " : "FAIL"} - ${what}`);
  if (g !== w) {
    fails++;
    console.log(`       got:  ${g}\n       want: ${w}`);
  }
}
function expectJob(where, bytes, name) {
  const sha = crypto.createHash("sha256").update(bytes).digest("hex");
  fs.writeFileSync(path.join(work, `job-${sha}.bin`), bytes);
  fs.appendFileSync(path.join(work, "expect"), `${where} ${sha} ${bytes.length} ${name}\n`);
}

// A job shown "as it will be sent" back in bytes (the demo's asSent turned
// round): \\ is a backslash, \xHH a byte, a line break only follows \x0A.
function unpreview(text) {
  const out = [];
  for (let i = 0; i < text.length;) {
    if (text[i] === "\n") i++;
    else if (text.startsWith("\\\\", i)) { out.push(0x5c); i += 2; }
    else if (/^\\x[0-9A-F]{2}/.test(text.slice(i, i + 4))) { out.push(parseInt(text.slice(i + 2, i + 4), 16)); i += 4; }
    else { out.push(text.charCodeAt(i)); i++; }
  }
  return Buffer.from(out);
}

// Waits until a status line has settled (not busy, not cleared) and gives it.
async function settled(page, id, timeout = 60000) {
  await page.waitForFunction((id) => {
    const s = document.getElementById(id).dataset.state;
    return s && s !== "busy";
  }, id, { timeout });
  return page.evaluate((id) => {
    const e = document.getElementById(id);
    return { state: e.dataset.state, text: e.textContent };
  }, id);
}
async function act(page, button, status) {
  await page.evaluate((id) => { document.getElementById(id).dataset.state = ""; }, status);
  await page.click(`#${button}`);
  return settled(page, status);
}
async function connect(page) {
  await page.goto(pageURL);
  await page.waitForFunction(() => document.getElementById("receipt-preview").dataset.bytes);
  const s = await act(page, "connect", "helper-status");
  eq("the page connects to the helper", s.state, "ok");
  return settled(page, "find-status", 90000);
}
// The lines of a printer list: what each button picks, whether it is
// pressed, and the words its description holds.
const lines = (page, list, key) => page.$$eval(`#${list} li`, (items, key) => items.map((li) => {
  const b = li.querySelector("button");
  return { [key]: b.dataset[key], pressed: b.getAttribute("aria-pressed"),
    about: document.getElementById(b.getAttribute("aria-describedby"))?.textContent ?? null };
}), key);

// Prints the receipt and the picked file at the printer picked; records both.
async function printBoth(page, where, label) {
  const receipt = unpreview(await page.textContent("#receipt-preview"));
  const r = await act(page, "print-receipt", "job-status");
  eq(`the receipt is printed at ${label}`, r, { state: "ok", text: `Printed the receipt (${receipt.length.toLocaleString("en")} bytes) at ${label}.` });
  if (r.state === "ok") expectJob(where, receipt, "receipt");
  await page.setInputFiles("#file", env("DEMO_FILE"));
  const f = await act(page, "print-file", "print-status");
  eq(`the file with every byte value is printed at ${label}`, f,
    { state: "ok", text: `Printed the file ${path.basename(env("DEMO_FILE"))} (${file.length.toLocaleString("en")} bytes) at ${label}.` });
  if (f.state === "ok") expectJob(where, file, "file");
}

const profile = fs.mkdtempSync(path.join(work, "profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args: FLAGS, timeout: 60000,
  viewport: { width: 1000, height: 800 },
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(30000);
  let found = await connect(page);
  const installedLabel = `the installed printer ${queue}`;
  eq("the page says what it knows: the network printers and the one installed in this computer",
    [found.state, /^The printer helper knows \d+ printers\. Pick one below\. 2 printers are installed in this computer\.$/.test(found.text)],
    ["ok", true]);
  eq("the installed printers are listed with their states, the default one as such",
    (await lines(page, "installed", "printer")).sort((a, b) => a.printer.localeCompare(b.printer)), [
      { printer: queue, pressed: "false", about: "the computer's default printer; ready to print; no problems reported" },
      { printer: paused, pressed: "false", about: "paused in this computer's print queue; problems: paused" },
    ]);

  // The kit itself, against the real helper: the paused queue's words, and
  // a status asked on the print port of a printer that never answers.
  const kit = await page.evaluate(async ([paused, network]) => {
    const m = await import("./dorvel-printer.js");
    const client = m.createClient();
    const failed = (e) => ({ kind: e.kind, reason: e.reason, explain: m.explain(e) });
    return {
      status: await client.status({ printer: paused }),
      send: await client.send({ printer: paused }, "x").then(() => "printed", failed),
      ask: await client.status(network, { ask: "zpl", printerTimeoutMs: 600 }).then((s) => ({ ...s, words: s.problems.map(m.problemText) }), failed),
    };
  }, [paused, network]);
  eq("the kit: the paused queue's status, a job refused with its words, and a silent ZPL ask", kit, {
    status: { name: paused, state: "paused", problems: ["paused"] },
    send: { kind: "printer", reason: "printer paused", explain: "Did not print: the printer is paused in this computer's print queue." },
    ask: { state: "unknown", problems: ["no answer"], words: ["it gave no answer to the status request"] },
  });
  eq("p910nd, which has no SNMP agent, is listed by the name and model it announces over DNS-SD",
    (await lines(page, "printers", "host")).filter((l) => l.host === network).map((l) => l.about),
    ["Back Office Receipt; model Dorvel TR-80; no problems reported"]);

  // The installed printer: picked, its status, two jobs.
  await page.click(`#installed button[data-printer="${queue}"]`);
  eq("picking it marks it and says where the jobs go",
    [await page.getAttribute(`#installed button[data-printer="${queue}"]`, "aria-pressed"), await page.textContent("#target"),
      await page.inputValue("#host")],
    ["true", `Printing to ${installedLabel}, through this computer's print queue.`, ""]);
  eq("its status comes from the print queue", await act(page, "check", "check-status"),
    { state: "ok", text: `The installed printer ${queue} is ready to print. It reports no problems.` });
  eq("it takes print jobs", await act(page, "probe", "probe-status"),
    { state: "ok", text: `The installed printer ${queue} accepts print jobs.` });
  eq("its line shows the status asked for, still as the default",
    (await lines(page, "installed", "printer")).filter((l) => l.printer === queue).map((l) => l.about),
    ["the computer's default printer; ready to print; no problems reported"]);
  await printBoth(page, queue, installedLabel);

  // Two jobs given at once to one client reach the installed printer in the
  // order of the calls; sent again under its id, the first prints nothing
  // more and answers as before.
  const jobs = [crypto.randomBytes(6000), crypto.randomBytes(7000)];
  const line = await page.evaluate(async ([queue, a, b]) => {
    const m = await import("./dorvel-printer.js");
    const client = m.createClient();
    const to = { printer: queue };
    const sent = await Promise.all([client.send(to, new Uint8Array(a), { jobId: "line-a" }),
      client.send(to, new Uint8Array(b), { jobId: "line-b" })]);
    const again = await client.send(to, new Uint8Array(a), { jobId: "line-a" });
    return [...sent, again].map((r) => r.jobId);
  }, [queue, [...jobs[0]], [...jobs[1]]]);
  eq("two jobs at once to the installed printer, and the first again under its id, all resolve",
    line, ["line-a", "line-b", "line-a"]);
  expectJob(queue, jobs[0], "first of two jobs at once");
  expectJob(queue, jobs[1], "second of two jobs at once");

  // The network printer known by its DNS-SD name: picking it leaves the
  // installed one.
  await page.click(`#printers button[data-host="${network}"]`);
  eq("picking the network printer puts its address in the field and unmarks the installed one",
    [await page.inputValue("#host"), await page.getAttribute(`#installed button[data-printer="${queue}"]`, "aria-pressed"),
      await page.isVisible("#target")],
    [network, "false", false]);
  eq("an address is kept as itself, as always",
    await page.evaluate(() => localStorage.getItem("dorvel-printer:default")), network);
  await printBoth(page, network, network);
  await page.screenshot({ path: path.join(work, "demo-installed.png"), fullPage: true });

  // Picked again, the installed printer is the one the next visit finds.
  await page.click(`#installed button[data-printer="${queue}"]`);
  eq("the pick is kept for this site as the installed printer's name",
    await page.evaluate(() => localStorage.getItem("dorvel-printer:default")), JSON.stringify({ printer: queue }));
  found = await connect(page);
  eq("on the next visit the installed printer is the one picked",
    [found.text.includes(`The installed printer ${queue} is the one picked last time.`),
      await page.getAttribute(`#installed button[data-printer="${queue}"]`, "aria-pressed"), await page.inputValue("#host")],
    [true, "true", ""]);
} catch (e) {
  eq("ran to the end", String(e && e.stack ? e.stack : e).split("\n").slice(0, 4), []);
} finally {
  await context.close();
}
process.exit(fails ? 1 : 0);
