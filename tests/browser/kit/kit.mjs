// Drives Debian's chromium (headless, through playwright-core) against the
// packed and installed web package: a page imports it by its package name and
// asks what is on 127.0.0.1:9109. test_kit.sh runs it in a network namespace
// of its own, where only loopback exists.
//
//   node kit.mjs PHASE     PHASE: nothing | foreign | helper | live
//
// In the helper phase, the pages a support desk hears of: one whose
// Content-Security-Policy leaves the helper out, an https dev server on
// localhost, a staging origin, and an http page on another computer (the
// last two are names that the browser's resolver maps to 127.0.0.2).
//
// In the live phase the script starts the helper itself (inside the same
// namespace), kills it with SIGKILL and starts it again, and the page
// prints to a slow printer of the namespace (tests/net/printers.py): a retry
// while the first attempt prints ("still printing", followed to "printed",
// printed once), a retry after the helper was killed mid-job
// ("outcome-unknown", nothing printed), the job's events, and the helper
// coming and going as on("helper") tells it.
//
// Settings come from the environment (see test_kit.sh). Prints one
// "ok   - ..." or "FAIL - ..." line per check and exits 1 if any failed.
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";
import { FLAGS } from "../chromium.mjs";
import { spawn } from "node:child_process";
import crypto from "node:crypto";

const phase = process.argv[2];
const page1 = process.env.KIT_PAGE;        // http://localhost:5173/kit.html
const page2 = process.env.KIT_REFUSED_PAGE; // the same page from an origin the helper refuses
const version = process.env.KIT_VERSION;       // the helper's
const kitVersion = process.env.KIT_PACKAGE_VERSION;
const cspPage = process.env.KIT_CSP_PAGE;      // served with "Content-Security-Policy: connect-src 'self'"
const httpsLocalPage = process.env.KIT_HTTPS_LOCAL_PAGE;
const stagingPage = process.env.KIT_STAGING_PAGE;
const remoteHttpPage = process.env.KIT_REMOTE_HTTP_PAGE;
const appOrigin = "https://app.dorvel.example";
const download = "https://app.dorvel.example/download/helper";

let fails = 0;
// Compares as JSON with the members of objects in one order.
const sorted = (v) => JSON.stringify(v, (k, x) =>
  x && typeof x === "object" && !Array.isArray(x) ? Object.fromEntries(Object.entries(x).sort()) : x);
function eq(what, got, want) {
  const g = sorted(got);
  const w = sorted(want);
  console.log(`${g === w ? "ok  " : "FAIL"} - ${what}`);
  if (g !== w) {
    fails++;
    console.log(`       got:  ${g}\n       want: ${w}`);
  }
}

// Runs a client's connect() in a page, with the client's options; gives how
// it ended and explain()'s sentence.
async function connect(page, options) {
  return page.evaluate(async (options) => {
    const { kit } = window;
    try {
      const info = await kit.createClient(options).connect();
      return { ok: true, info };
    } catch (e) {
      return { ok: false, kind: e.kind ?? e.name, explain: kit.explain(e), version: e.version ?? null };
    }
  }, options);
}

// The live phase: the helper started and killed by this script.
async function live(page) {
  const printer = process.env.KIT_PRINTER;          // a slow printer's address in the namespace
  const jobsLog = path.join(process.env.KIT_JOBS, `${printer}.log`);
  const STOPPED = "outcome unknown: the helper stopped while sending this job";
  let helper = null;
  const start = () => {
    const log = fs.openSync(path.join(process.env.KIT_WORK, "helper-live.log"), "a");
    helper = spawn(process.env.KIT_HELPER, [], { env: { ...process.env, AppData: process.env.KIT_APPDATA }, stdio: ["ignore", log, log] });
  };
  // The printer's records: [sha256, bytes] of each connection that has ended.
  const records = () => (fs.existsSync(jobsLog) ? fs.readFileSync(jobsLog, "utf8") : "").split("\n").filter(Boolean)
    .map((line) => line.split(" ")).map(([sha, n]) => [sha, Number(n)]);
  const sha = (text) => crypto.createHash("sha256").update(text, "latin1").digest("hex");
  // The answers of the helper that the page's kit reads itself and does not show.
  const sendAnswers = [];
  page.on("response", async (r) => {
    if (r.url().endsWith("/send")) sendAnswers.push(await r.text().catch(() => ""));
  });
  const wait = (what, fn, arg, timeout = 40000) => page.waitForFunction(fn, arg, { timeout })
    .catch(async () => {
      const state = await page.evaluate(async () => ({ seen: window.seen,
        first: await Promise.race([window.first, "pending"]), second: await Promise.race([window.second, "pending"]) }));
      throw new Error(`waited in vain for ${what}: ${JSON.stringify(state)}`);
    });

  try {
    // The page listens for the helper before it runs: "down", then "up" once it starts.
    await page.evaluate(() => {
      const { kit } = window;
      window.client = kit.createClient({});
      window.seen = { helper: [], job: [] };
      window.client.on("helper", (e) => window.seen.helper.push(e));
    });
    await wait("the helper down", () => window.seen.helper.length === 1);
    start();
    await wait("the helper up", () => window.seen.helper.length === 2);
    eq("on(\"helper\") says down, then up with the helper's version once it starts",
      await page.evaluate(() => window.seen.helper), [{ state: "down" }, { state: "up", version }]);

    // A retry (another client: another tab) while the first attempt prints.
    // Jobs of 96 KiB take the slow printer about 8 s.
    const one = `live-1 ${Date.now()} `.padEnd(96 * 1024, "x");
    const streaming = page.waitForResponse((r) => r.url().endsWith("/events") && r.status() === 200);
    await page.evaluate(() => window.client.on("job", (e) => window.seen.job.push({ ...e, at: Date.now() })));
    await streaming;
    await page.evaluate(([host, data]) => {
      window.sentAt = Date.now();
      window.first = window.client.send(host, data, { jobId: "live-1", printerTimeoutMs: 30000 })
        .then(() => "printed", (e) => e.kind);
    }, [printer, one]);
    await wait("job live-1 printing", () => window.seen.job.some((e) => e.jobId === "live-1" && e.state === "printing"));
    const retry = await page.evaluate(async ([host, data]) => {
      const { kit } = window;
      const other = kit.createClient({});
      const r = await other.send(host, data, { jobId: "live-1", followMs: 30000, printerTimeoutMs: 30000 }).then((x) => x, (e) => ({ kind: e.kind, reason: e.reason }));
      return { retry: r, first: await window.first, job: await other.job("live-1") };
    }, [printer, one]);
    eq("a retry while the first attempt prints: the helper answers \"still printing\" at once",
      sendAnswers.filter((a) => /still printing/.test(a)).length, 1);
    eq("and the retry, following the first attempt, resolves as it did; job() says printed",
      retry, { retry: { ok: true, jobId: "live-1" }, first: "printed", job: { jobId: "live-1", state: "printed" } });
    // The printer records a connection when it ends, after the helper's answer.
    const recorded = async (cond) => {
      for (let i = 0; i < 400 && !cond(); i++) await new Promise((resolve) => setTimeout(resolve, 50));
    };
    await recorded(() => records().some(([h]) => h === sha(one)));
    eq("on(\"job\") heard the job's states", await page.evaluate(() =>
      window.seen.job.filter((e) => e.jobId === "live-1").map((e) => e.state)), ["waiting", "printing", "printed"]);
    console.log(`#   job live-1's events, ms after the send: ${await page.evaluate(() =>
      window.seen.job.filter((e) => e.jobId === "live-1").map((e) => `${e.state} ${e.at - window.sentAt}`).join(", "))}`);

    // The helper killed with SIGKILL while it sends a job, and started again.
    const two = `live-2 ${Date.now()} `.padEnd(96 * 1024, "y");
    await page.evaluate(([host, data]) => {
      window.second = window.client.send(host, data, { jobId: "live-2", printerTimeoutMs: 30000 }).then(() => "printed", (e) => e.kind);
    }, [printer, two]);
    await wait("job live-2 printing", () => window.seen.job.some((e) => e.jobId === "live-2" && e.state === "printing"));
    const killed = new Promise((resolve) => helper.once("exit", resolve));
    helper.kill("SIGKILL");
    await killed;
    await wait("the helper down after SIGKILL", () => window.seen.helper.length === 3);
    const firstTry = await page.evaluate(() => window.second);
    // The printer records the killed connection once it has read what the
    // system still held of it (part of the job, or all of it).
    const killedJob = () => records().filter(([h, n]) => n > 0 && h !== sha(one));
    await recorded(() => killedJob().length > 0);
    const before = records().length;
    start();
    await wait("the helper up again", () => window.seen.helper.length === 4);
    eq("on(\"helper\") saw it go and come back", await page.evaluate(() => window.seen.helper.slice(2)),
      [{ state: "down" }, { state: "up", version }]);
    const again = await page.evaluate(async ([host, data]) => {
      const { kit } = window;
      const r = await window.client.send(host, data, { jobId: "live-2", printerTimeoutMs: 30000 }).then(() => null, (e) => e);
      return { kind: r && r.kind, reason: r && r.reason, explain: kit.explain(r), job: await window.client.job("live-2") };
    }, [printer, two]);
    eq(`the retry after the restart (the first attempt ended ${firstTry}): outcome-unknown, look at the printer`, again, {
      kind: "outcome-unknown", reason: STOPPED,
      explain: "The printer helper stopped while it was sending this job, so it may have printed, in part or in full: " +
        "look at the printer, and print it again as a new job only if it did not print.",
      job: { jobId: "live-2", state: "failed", error: STOPPED },
    });
    console.log(`#   the killed attempt reached the printer with ${killedJob().map(([, n]) => n).join(", ")} of ${two.length} bytes`);
    eq("the killed attempt reached the printer once; the retry sent nothing more",
      [killedJob().length, records().slice(before).filter(([, n]) => n > 0).length], [1, 0]);
    eq("the printer got the first job exactly once", records().filter(([h]) => h === sha(one)).length, 1);
  } finally {
    if (helper && helper.exitCode === null) {
      const ended = new Promise((resolve) => helper.once("exit", resolve));
      helper.kill("SIGTERM");
      await ended;
    }
  }
}

async function open(page, url) {
  await page.goto(url);
  await page.waitForFunction(() => document.body.dataset.ready === "yes");
}

// The browser's resolver: the test's two names go to 127.0.0.2, every other
// name but the local ones is "not found".
const args = FLAGS.map((f) => f.startsWith("--host-resolver-rules=")
  ? f.replace("=", "=MAP staging.dorvel.example 127.0.0.2, MAP shop.dorvel.example 127.0.0.2, ")
  : f);

const profile = fs.mkdtempSync(path.join(process.env.KIT_WORK, "profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args, timeout: 60000,
  ignoreHTTPSErrors: true, // the test's own certificate
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(30000);
  await page.goto(page1);
  await page.waitForFunction(() => document.body.dataset.ready === "yes");

  if (phase === "nothing") {
    eq("the page imports the installed package by its name; its VERSION is the package's",
      await page.evaluate(() => window.kit.VERSION), kitVersion);
    eq("on a page from localhost, no permission is needed (the browser itself says \"prompt\")",
      await page.evaluate(() => window.kit.permissionState()), "not-needed");
    const r = await connect(page, { downloadURL: download });
    eq("with nothing on the port, connect() says the helper is not running and where to get it", r, {
      ok: false, kind: "not-running", version: null,
      explain: `The Dorvel printer helper is not running on this computer: start it, or install it from ${download}, and try again.`,
    });
  } else if (phase === "foreign") {
    const r = await connect(page, {});
    eq("with a plain web server on the port, connect() says another program answers there", r, {
      ok: false, kind: "unexpected", version: null,
      explain: "Something other than the Dorvel printer helper answers on this computer's port 9109.",
    });
    eq("and so does the first edition's hello()", await page.evaluate(() => window.kit.hello().catch((e) => e.kind)),
      "unexpected");
  } else if (phase === "helper") {
    const r = await connect(page, { minVersion: version });
    eq("connect() with the helper's version as minVersion works",
      r.ok ? [r.info.helper, r.info.version, r.info.permission] : r, ["dorvel", version, "not-needed"]);
    const old = await connect(page, { minVersion: "99.0.0", downloadURL: download });
    eq("with minVersion above the helper's, connect() says the helper is outdated, with the download", old, {
      ok: false, kind: "outdated", version,
      explain: `The printer helper on this computer is version ${version}, but this page needs version 99.0.0 or later: ` +
        `install the new version from ${download}.`,
    });
    // Text the code page lacks: an error before anything goes out; with a
    // replacement the job reaches the helper (which finds no such network).
    const text = await page.evaluate(async () => {
      const { kit } = window;
      const c = kit.createClient({});
      const how = (e) => [e.kind, e.character, e.position, kit.explain(e)];
      const plain = await c.send("10.255.255.1", "Total: 12,50 €", { encoding: "cp437" }).catch(how);
      const replaced = await c.send("10.255.255.1", "Total: 12,50 €", { encoding: "cp437", unmappable: "?" })
        .catch((e) => [e.kind, e.call]);
      return { plain, replaced };
    });
    eq("a send whose text holds a character its code page lacks is refused before it goes out, naming it", text.plain,
      ["unmappable-character", "€", 13,
        "Nothing was printed: the text holds \"€\" (U+20AC) at position 13, which the printer's code page cp437 does not have."]);
    eq("with unmappable: \"?\" the job goes to the helper", text.replaced, ["printer", "/send"]);
    // A send and a probe to an address no network here reaches: nothing went out.
    const none = await page.evaluate(async () => {
      const { kit } = window;
      const c = kit.createClient({ printerTimeoutMs: 1000 });
      const s = await c.send("10.255.255.1", "x").catch((e) => kit.explain(e));
      const p = await c.probe("10.255.255.1").catch((e) => kit.explain(e));
      return [s, p];
    });
    eq(`a send that reached no printer says it did not print; a probe that failed says the printer did not answer (${none.join(" / ")})`,
      [/^Did not print: /.test(none[0]) && !/in part/.test(none[0]), /^The printer did not answer: /.test(none[1])],
      [true, true]);

    await open(page, page2);
    const refused = await connect(page, {});
    eq(`from ${new URL(page2).origin}, which the helper does not admit, connect() says so`,
      [refused.kind, refused.explain],
      ["refused-origin", `The printer helper does not accept calls from ${new URL(page2).origin}; open the app from its usual address.`]);

    // A page whose Content-Security-Policy leaves the helper out.
    await open(page, cspPage);
    const csp = await connect(page, {});
    eq("a page whose Content-Security-Policy leaves the helper out: csp-blocked, with the line to add", [csp.kind, csp.explain],
      ["csp-blocked", "This page's Content-Security-Policy does not let it connect to the printer helper: the site must " +
        "add http://127.0.0.1:9109 to the policy's connect-src."]);

    // Origins the helper does not admit, with the client told the production
    // origin or not.
    const refusals = [
      [httpsLocalPage, {}, "an https dev server on localhost, no appOrigin"],
      [stagingPage, { appOrigin }, "a staging origin, appOrigin the production one"],
      [stagingPage, {}, "the staging origin, no appOrigin"],
    ];
    for (const [url, options, what] of refusals) {
      await open(page, url);
      const got = await connect(page, options);
      eq(`${what}: refused-origin naming ${new URL(url).origin}`, [got.kind, got.explain],
        ["refused-origin", `The printer helper does not accept calls from ${new URL(url).origin}; open the app from its usual address.`]);
    }
    await open(page, remoteHttpPage);
    const remote = await connect(page, {});
    eq("an http page on another computer: serve the page over https, no permission advice", [remote.kind, remote.explain],
      ["refused-origin", `The printer helper does not accept calls from ${new URL(remoteHttpPage).origin}, a page served over ` +
        "plain http from another computer: serve the page over https (or open the app from its usual address)."]);
  } else if (phase === "live") {
    await live(page);
  } else {
    throw new Error(`unknown phase ${phase}`);
  }
} catch (e) {
  eq(`${phase}: ran to the end`, String(e && e.stack ? e.stack : e).split("\n").slice(0, 4), []);
} finally {
  await context.close();
}
process.exit(fails ? 1 : 0);
