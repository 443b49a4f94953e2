// Drives Debian's chromium (headless, through playwright-core) against the
// packed and installed web package: a page imports it by its package name and
// asks what is on 127.0.0.1:9109. test_kit.sh runs it in a network namespace
// of its own, where only loopback exists.
//
//   node kit.mjs PHASE     PHASE: nothing | foreign | helper
//
// Settings come from the environment (see test_kit.sh). Prints one
// "ok   - ..." or "FAIL - ..." line per check and exits 1 if any failed.
import { chromium } from "playwright-core";
import fs from "node:fs";
import path from "node:path";
import { FLAGS } from "../chromium.mjs";

const phase = process.argv[2];
const page1 = process.env.KIT_PAGE;        // http://localhost:5173/kit.html
const page2 = process.env.KIT_REFUSED_PAGE; // the same page from an origin the helper refuses
const version = process.env.KIT_VERSION;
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

const profile = fs.mkdtempSync(path.join(process.env.KIT_WORK, "profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium", headless: true, args: FLAGS, timeout: 60000,
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(30000);
  await page.goto(page1);
  await page.waitForFunction(() => document.body.dataset.ready === "yes");

  if (phase === "nothing") {
    eq("the page imports the installed package by its name; its VERSION is the package's",
      await page.evaluate(() => window.kit.VERSION), version);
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
    eq("the helper's version is the package's, and connect() with it as minVersion works",
      r.ok ? [r.info.helper, r.info.version, r.info.permission] : r, ["dorvel", version, "not-needed"]);
    const old = await connect(page, { minVersion: "99.0.0", downloadURL: download });
    eq("with minVersion above the helper's, connect() says the helper is outdated, with the download", old, {
      ok: false, kind: "outdated", version,
      explain: `The printer helper on this computer is version ${version}, but this page needs version 99.0.0 or later: ` +
        `install the new version from ${download}.`,
    });
    await page.goto(page2);
    await page.waitForFunction(() => document.body.dataset.ready === "yes");
    const refused = await connect(page, {});
    eq(`from ${new URL(page2).origin}, which the helper does not admit, connect() says so`,
      [refused.kind, refused.explain],
      ["refused-origin", "The printer helper does not accept calls from this web address; open the app from its usual address."]);
  } else {
    throw new Error(`unknown phase ${phase}`);
  }
} catch (e) {
  eq(`${phase}: ran to the end`, String(e && e.stack ? e.stack : e).split("\n").slice(0, 4), []);
} finally {
  await context.close();
}
process.exit(fails ? 1 : 0);
