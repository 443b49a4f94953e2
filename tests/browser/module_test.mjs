// The module's own logic in Node, against a stand-in helper on loopback:
// code pages, the client's line of jobs per printer, the permission flow,
// the version check, the remembered printer, print data in parts, and when
// printers() searches. What only a browser decides (cross-origin answers,
// the real permission) is left to the Chromium tests.
//
//   node --test module_test.mjs     (CODEPAGES=file: Python's decode tables)
import test from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import fs from "node:fs";
import * as m from "../../web/dorvel-printer.js";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A stand-in helper: answers as the bridge does, and records every request.
// handlers[path](body, res) may answer later, or never.
async function standIn(handlers, port = 0) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      const entry = { path: req.url, body: body ? JSON.parse(body) : null, at: Date.now(), done: null };
      seen.push(entry);
      const answer = (obj) => {
        entry.done = Date.now();
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(obj) + "\n");
      };
      const h = handlers[req.url];
      if (h) h(entry.body, answer, res);
      else answer({ ok: false, error: "no handler" });
    });
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url, seen,
    close: () => { server.closeAllConnections(); return new Promise((resolve) => server.close(resolve)); },
  };
}

// The page the module believes it runs on, and the browser's permission.
function page(origin, state) {
  const u = new URL(origin);
  globalThis.location = { origin: u.origin, hostname: u.hostname };
  Object.defineProperty(globalThis, "navigator", {
    configurable: true,
    value: state === null ? {} : { permissions: { query: async ({ name }) => {
      if (name !== "loopback-network") throw new TypeError("unknown permission");
      return { state: typeof state === "function" ? state() : state };
    } } },
  });
}

test("code pages: every character of each table encodes to its byte; others are an error, or the replacement asked for", () => {
  const tables = JSON.parse(fs.readFileSync(process.env.CODEPAGES, "utf8"));
  for (const [name, chars] of Object.entries(tables)) {
    for (const [byte, ch] of Object.entries(chars)) {
      assert.deepEqual([...m.encodeText(ch, name)], [Number(byte)], `${name} ${ch} -> ${byte}`);
    }
  }
  // encoding, text, replacement, bytes or [character, position] of the error
  const cases = [
    ["cp858", "Total: 5 €\x1b@", undefined, [0x54, 0x6f, 0x74, 0x61, 0x6c, 0x3a, 0x20, 0x35, 0x20, 0xd5, 0x1b, 0x40]],
    ["cp437", "Total: 12,50 €", undefined, ["€", 13]],
    ["cp437", "Total: 12,50 €", "?", [0x54, 0x6f, 0x74, 0x61, 0x6c, 0x3a, 0x20, 0x31, 0x32, 0x2c, 0x35, 0x30, 0x20, 0x3f]],
    ["CP850", "€ı", undefined, ["€", 0]],
    ["CP850", "€ı", "ü", [0x81, 0xd5]],
    ["ibm437", "Grüße ✓", undefined, ["✓", 6]],
    ["ibm437", "Grüße ✓", "*", [0x47, 0x72, 0x81, 0xe1, 0x65, 0x20, 0x2a]],
    ["windows-1252", "€“😀”", undefined, ["😀", 2]],
    ["windows-1252", "€“😀”x😀", "?", [0x80, 0x93, 0x3f, 0x94, 0x78, 0x3f]],
    ["windows-1252", "ü €\u0081", undefined, ["\u0081", 3]],
    ["utf-8", "€", undefined, [0xe2, 0x82, 0xac]],
  ];
  for (const [enc, text, unmappable, want] of cases) {
    let got;
    try {
      got = [...m.encodeText(text, enc, { unmappable })];
    } catch (e) {
      assert.ok(m.isDorvelError(e), `${enc} ${text}: ${e}`);
      assert.equal(e.kind, "unmappable-character");
      assert.match(e.message, new RegExp(`^${e.encoding} has no .*\\(U\\+[0-9A-F]{4,5}\\): it is at position ${e.position} of the text;`));
      got = [e.character, e.position];
    }
    assert.deepEqual(got, want, `${enc} ${text} ${unmappable}`);
  }
  const err = (() => { try { m.encodeText("Total: 12,50 €", "cp437"); } catch (e) { return e; } })();
  assert.equal(m.explain(err), 'Nothing was printed: the text holds "€" (U+20AC) at position 13, which the printer\'s code page cp437 does not have.');
  assert.throws(() => m.encodeText("x", "latin-9"), RangeError);
  // The replacement is one character the code page has.
  for (const bad of ["€", "??", "", 63]) assert.throws(() => m.encodeText("x", "cp437", { unmappable: bad }), RangeError, String(bad));
});

test("a send with a character its code page lacks sends nothing, unless a replacement is asked for", async () => {
  page("http://localhost:5173", "prompt");
  const h = await standIn({ "/send": (_, answer) => answer({ ok: true }) });
  try {
    const client = m.createClient({ helperURL: h.url });
    const e = await client.send("10.0.0.1", ["\x1b@", "Total: 12,50 €\n"], { encoding: "cp437" }).catch((x) => x);
    assert.deepEqual([e.kind, e.character, e.position, e.encoding], ["unmappable-character", "€", 13, "cp437"]);
    assert.match(e.message, / of the text in data\[1\]; nothing was sent/);
    m.configure({ helperURL: h.url });
    assert.equal((await m.send("10.0.0.1", "€", { encoding: "cp437" }).catch((x) => x)).kind, "unmappable-character");
    assert.equal(h.seen.length, 0, "a job with an unmappable character went out");
    await client.send("10.0.0.1", "12,50 €", { encoding: "cp437", unmappable: "?" });
    await m.send("10.0.0.1", "€", { encoding: "cp437", unmappable: "?" });
    assert.deepEqual(h.seen.map((x) => atob(x.body.base64)), ["12,50 ?", "?"]);
  } finally {
    m.configure({ helperURL: m.DEFAULT_HELPER_URL });
    await h.close();
  }
});

test("isDorvelError knows the errors of another copy of the module; instanceof does not", async () => {
  const other = await import(new URL("../../web/dorvel-printer.js?copy=2", import.meta.url).href);
  assert.notEqual(other.DorvelError, m.DorvelError);
  const e = new other.DorvelError("timeout", "x");
  assert.equal(e instanceof m.DorvelError, false);
  assert.equal(m.isDorvelError(e), true);
  assert.equal(m.explain(e), "The printer helper did not answer in time; try again.");
  for (const v of [new Error("x"), { kind: "timeout" }, null, undefined, "timeout"]) assert.equal(m.isDorvelError(v), false);
});

test("a failed send says it may have printed in part only when bytes may have gone out; a failed probe did not answer", async () => {
  page("http://localhost:5173", "prompt");
  let reason = "";
  const h = await standIn({
    "/send": (_, answer) => answer({ ok: false, error: reason }),
    "/probe": (_, answer) => answer({ ok: false, error: reason }),
  });
  try {
    const client = m.createClient({ helperURL: h.url });
    const cases = [
      ["refused", false], ["no printer address", false], ["no such printer", false], ["quitting", false],
      ["No route to host", false], ["Host is unreachable", false], ["Network is unreachable", false],
      ["timeout", true], ["Connection reset by peer", true], ["Broken pipe", true],
    ];
    for (const [why, maybe] of cases) {
      reason = why;
      const e = await client.send("10.0.0.1", "x").catch((x) => x);
      assert.equal(e.kind, "printer");
      assert.equal(/may not have printed, or only in part/.test(e.message), maybe, `${why}: ${e.message}`);
      assert.equal(/only in part/.test(m.explain(e)), maybe, `${why}: ${m.explain(e)}`);
      assert.equal(m.explain(e).startsWith("Did not print: "), !maybe, `${why}: ${m.explain(e)}`);
      const p = await client.probe("10.0.0.1").catch((x) => x);
      assert.equal(m.explain(p), `The printer did not answer: ${m.reasonText(why)}.`);
    }
  } finally {
    await h.close();
  }
});

test("after a timeout a helper that keeps job states tells whether anything reached the printer", async () => {
  page("http://localhost:5173", "prompt");
  let version = "1.2.0";
  let state = "unknown";
  const h = await standIn({
    "/hello": (_, answer) => answer({ helper: "dorvel", ok: true, os: "linux", version }),
    "/send": (_, answer) => answer({ ok: false, error: "timeout" }),
    "/job": (_, answer) => answer(state === "failed" ? { ok: true, state, error: "timeout" } : { ok: true, state }),
  });
  try {
    // [helper version, what /job says, nothing sent?, /job asked?]
    const cases = [["1.2.0", "unknown", true, true], ["1.2.0", "failed", false, true], ["1.1.0", "unknown", false, false]];
    for (const [v, st, none, asked] of cases) {
      version = v;
      state = st;
      const client = m.createClient({ helperURL: h.url });
      await client.hello();
      const before = h.seen.filter((e) => e.path === "/job").length;
      const e = await client.send("10.0.0.1", "x").catch((x) => x);
      const what = `${v} ${st}: ${e.message}`;
      assert.equal(e.kind, "printer", what);
      assert.equal(e.notSent, none, what);
      assert.equal(m.explain(e).startsWith("Did not print: "), none, `${what} / ${m.explain(e)}`);
      assert.equal(/only in part/.test(e.message), !none, what);
      assert.equal(h.seen.filter((x) => x.path === "/job").length - before, asked ? 1 : 0, what);
    }
  } finally {
    await h.close();
  }
});

test("an answer the module does not understand from a helper older than it is outdated, from a current one unexpected", async () => {
  page("http://localhost:5173", "prompt");
  let version = "1.0.1";
  const h = await standIn({
    "/hello": (_, answer) => answer({ helper: "dorvel", ok: true, os: "windows", version }),
    "/printers": (_, answer, res) => { res.writeHead(404, { "Content-Type": "text/plain" }); res.end("no call /printers\n"); },
  });
  try {
    const download = "https://app.dorvel.example/download";
    for (const [v, kind] of [["1.0.1", "outdated"], ["1.2.0", "unexpected"]]) {
      version = v;
      const client = m.createClient({ helperURL: h.url, downloadURL: download });
      const e = await client.printers().catch((x) => x);
      assert.equal(e.kind, kind, `${v}: ${e.message}`);
      if (kind === "outdated") {
        assert.deepEqual([e.version, e.minVersion, e.downloadURL, e.call], [v, m.MIN_HELPER_VERSION, download, "/printers"]);
      }
    }
  } finally {
    await h.close();
  }
});

test("versions compare part by part as numbers", () => {
  const cases = [["1.0.10", "1.0.9", 1], ["1.0", "1.0.0", 0], ["0.9.9", "1.0.0", -1], ["2", "10", -1], [undefined, "1", -1]];
  for (const [a, b, want] of cases) assert.equal(m.compareVersions(a, b), want, `${a} vs ${b}`);
});

test("one client sends one printer's jobs one after another, in call order", async () => {
  page("http://localhost:5173", "prompt");
  const h = await standIn({
    "/send": (body, answer) => setTimeout(() => answer({ ok: true }), body.host === "10.0.0.1" ? 300 : 10),
  });
  try {
    const client = m.createClient({ helperURL: h.url });
    const early = new AbortController();
    const jobs = [
      client.send("10.0.0.1", "first"),
      client.send("10.0.0.1", "second"),
      client.send("10.0.0.1", "third, aborted while it waits", { signal: early.signal }),
      client.send("10.0.0.2", "another printer"),
      client.send("10.0.0.1", "fourth"),
    ];
    early.abort();
    const results = await Promise.allSettled(jobs);
    assert.deepEqual(results.map((r) => r.status), ["fulfilled", "fulfilled", "rejected", "fulfilled", "fulfilled"]);
    assert.equal(results[2].reason.name, "AbortError");
    const to1 = h.seen.filter((e) => e.body.host === "10.0.0.1");
    assert.deepEqual(to1.map((e) => atob(e.body.base64)), ["first", "second", "fourth"]);
    for (let i = 1; i < to1.length; i++) assert.ok(to1[i].at >= to1[i - 1].done, "a job went out before the one before it ended");
    const other = h.seen.find((e) => e.body.host === "10.0.0.2");
    assert.ok(other.at < to1[0].done, "another printer's job waited for this printer's line");
    // The first edition's send() keeps no line of its own (the helper keeps one).
    m.configure({ helperURL: h.url });
    const n = h.seen.length;
    const plain = [m.send("10.0.0.1", "a"), m.send("10.0.0.1", "b")];
    await sleep(100);
    assert.equal(h.seen.length, n + 2);
    await Promise.all(plain);
  } finally {
    m.configure({ helperURL: m.DEFAULT_HELPER_URL });
    await h.close();
  }
});

test("hello waits for the user's answer to the browser's prompt, and says when it is still pending", async () => {
  const h = await standIn({ "/hello": () => {} }); // never answers
  try {
    const cases = [
      // page, permission, what hello() rejects with, and whether the page is told of the prompt
      ["https://shop.example", "prompt", "permission-pending", 1],
      ["https://shop.example", "granted", "timeout", 0],
      ["http://localhost:5173", "prompt", "timeout", 0],
      ["https://shop.example", null, "timeout", 0],
    ];
    for (const [origin, state, kind, prompts] of cases) {
      page(origin, state);
      let told = 0;
      const client = m.createClient({ helperURL: h.url, helloTimeoutMs: 150, permissionTimeoutMs: 600 });
      const t0 = Date.now();
      const err = await client.connect({ onPermissionPrompt: () => told++ }).then(() => null, (e) => e);
      const ms = Date.now() - t0;
      assert.equal(err?.kind, kind, `${origin} ${state}`);
      assert.equal(told, prompts, `${origin} ${state}: prompt told`);
      assert.ok(kind === "permission-pending" ? ms >= 550 : ms < 550, `${origin} ${state}: ${ms} ms`);
    }
    // The user answers while the call waits: not pending any more.
    let state = "prompt";
    page("https://shop.example", () => state);
    setTimeout(() => { state = "granted"; }, 200);
    const client = m.createClient({ helperURL: h.url, permissionTimeoutMs: 400 });
    assert.equal((await client.hello().catch((e) => e)).kind, "timeout");
    page("http://localhost:5173", "prompt");
    assert.equal(await m.permissionState(), "not-needed");
    page("https://shop.example", null);
    assert.equal(await m.permissionState(), "unsupported");
  } finally {
    await h.close();
  }
});

test("hello and connect check the helper's version against minVersion and the module's own MIN_HELPER_VERSION", async () => {
  page("http://localhost:5173", "prompt");
  let version = "";
  const h = await standIn({ "/hello": (_, answer) => answer({ helper: "dorvel", ok: true, os: "linux", version }) });
  try {
    assert.equal(m.MIN_HELPER_VERSION, "1.1.0");
    assert.notEqual(m.VERSION, m.MIN_HELPER_VERSION);
    const download = "https://app.dorvel.example/download";
    // the helper's version, the page's minVersion, and the version the page then needs (null: none, it works)
    const cases = [
      ["1.1.0", undefined, null], ["1.1.0", "1.0.0", null], ["1.1.0", "1.1.0", null], ["1.2.0", "1.1.5", null],
      ["1.1.0", "1.1.1", "1.1.1"], ["1.1.0", "1.2", "1.2"],
      // builds before 1.1.0 all said 1.0.1, with or without job ids
      ["1.0.1", undefined, "1.1.0"], ["1.0.1", "1.0.1", "1.1.0"], ["1.0.1", "1.0.0", "1.1.0"],
    ];
    for (const [v, min, need] of cases) {
      version = v;
      const client = m.createClient({ helperURL: h.url, minVersion: min, downloadURL: download });
      for (const got of [await client.connect().catch((e) => e), await client.hello().catch((e) => e)]) {
        if (!need) {
          assert.deepEqual([got.helper, got.version], ["dorvel", v], `${v} ${min}`);
        } else {
          assert.deepEqual([got.kind, got.version, got.minVersion, got.downloadURL], ["outdated", v, need, download], `${v} ${min}`);
          assert.equal(m.explain(got), `The printer helper on this computer is version ${v}, but this page needs version ${need} ` +
            `or later: install the new version from ${download}.`);
        }
      }
    }
    // The first edition's hello() checks the module's own need too.
    version = "1.0.1";
    m.configure({ helperURL: h.url });
    assert.equal((await m.hello().catch((e) => e)).kind, "outdated");
  } finally {
    m.configure({ helperURL: m.DEFAULT_HELPER_URL });
    await h.close();
  }
});

test("print data: a string in an encoding, bytes, a Blob and parts of them make one job", async () => {
  page("http://localhost:5173", "prompt");
  const h = await standIn({ "/send": (_, answer) => answer({ ok: true }) });
  try {
    const client = m.createClient({ helperURL: h.url });
    const bytes = (e) => [...Buffer.from(e.body.base64, "base64")];
    await client.send("10.0.0.1", ["5 €", new Uint8Array([0x1d, 0x56, 0x00]), new Blob(["ü"])], { encoding: "cp858" });
    assert.deepEqual(bytes(h.seen.at(-1)), [0x35, 0x20, 0xd5, 0x1d, 0x56, 0x00, 0xc3, 0xbc]);
    await client.send("10.0.0.1", new Uint16Array([0x4241]).buffer);
    assert.deepEqual(bytes(h.seen.at(-1)), [0x41, 0x42]);
    const n = h.seen.length;
    await assert.rejects(client.send("10.0.0.1", "x", { encoding: "ebcdic" }), RangeError);
    await assert.rejects(client.send("10.0.0.1", [["nested"]]), TypeError);
    await assert.rejects(client.send("10.0.0.1", 42), TypeError);
    assert.equal(h.seen.length, n, "a job the module refused went out");
  } finally {
    await h.close();
  }
});

test("printers() searches only when asked, or when the helper knows none", async () => {
  page("http://localhost:5173", "prompt");
  let list = [];
  const h = await standIn({
    "/printers": (_, answer) => answer({ ok: true, printers: list }),
    "/find": (body, answer) => { list = [{ host: "10.0.0.5", name: "EPSON TM-T20III" }]; answer({ ok: true, found: ["10.0.0.5"] }); },
  });
  try {
    const client = m.createClient({ helperURL: h.url, searchWaitMs: 250 });
    const calls = () => h.seen.map((e) => e.path);
    assert.deepEqual(await client.printers(), []);
    assert.deepEqual(calls(), ["/printers"]);
    const want = [{ host: "10.0.0.5", name: "EPSON TM-T20III" }];
    assert.deepEqual(await client.printers({ search: "if-none" }), want);
    assert.deepEqual(calls(), ["/printers", "/printers", "/find", "/printers"]);
    assert.deepEqual(h.seen[2].body, { timeoutMs: 250 });
    assert.deepEqual(await client.printers({ search: "if-none" }), want);
    assert.deepEqual(await client.printers({ search: "always" }), want);
    assert.deepEqual(calls().slice(4), ["/printers", "/find", "/printers"]);
    await assert.rejects(client.printers({ search: "sometimes" }), RangeError);
  } finally {
    await h.close();
  }
});

test("the remembered printer lives in the page's storage, or in memory when storage fails", () => {
  const kept = new Map();
  const storage = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, v), removeItem: (k) => kept.delete(k) };
  const a = m.createClient({ storage });
  assert.equal(a.defaultPrinter(), null);
  a.rememberPrinter(" 192.168.1.20 ");
  assert.equal(m.createClient({ storage }).defaultPrinter(), "192.168.1.20");
  assert.deepEqual([...kept], [["dorvel-printer:default", "192.168.1.20"]]);
  a.rememberPrinter(null);
  assert.equal(a.defaultPrinter(), null);
  const full = { getItem: () => null, setItem: () => { throw new Error("QuotaExceededError"); }, removeItem: () => {} };
  const b = m.createClient({ storage: full });
  b.rememberPrinter("10.0.0.7");
  assert.equal(b.defaultPrinter(), "10.0.0.7");
  assert.throws(() => b.rememberPrinter(42), TypeError);
  const c = m.createClient({ storage: null });
  c.rememberPrinter("10.0.0.8");
  assert.equal(c.defaultPrinter(), "10.0.0.8");
});

test("an installed printer: { printer } in the bodies, its own line of jobs, and the calls' failures", async () => {
  page("http://localhost:5173", "prompt");
  const h = await standIn({
    "/send": (body, answer) => setTimeout(() => answer(body.printer === "gone" ? { ok: false, error: "no such printer" } : { ok: true }),
      body.printer === "10.0.0.1" ? 300 : 10),
    "/status": (body, answer) => answer(body.printer === "held" ? { ok: true, name: "held", state: "paused", problems: ["paused"] }
      : body.printer ? { ok: true, name: body.printer, state: "idle" } : { ok: true, state: "idle" }),
    "/probe": (_, answer) => answer({ ok: true }),
  });
  try {
    const client = m.createClient({ helperURL: h.url });
    // An installed printer named like an address has a line of its own.
    const jobs = [
      client.send({ printer: "10.0.0.1" }, "first"),
      client.send({ printer: "10.0.0.1" }, "second", { jobId: "shop-17", printerTimeoutMs: 2000 }),
      client.send("10.0.0.1", "network"),
      client.send({ host: "10.0.0.2" }, "network, given as { host }"),
    ];
    const sent = await Promise.all(jobs);
    assert.equal(sent[1].jobId, "shop-17");
    const bodies = h.seen.filter((e) => e.path === "/send").map((e) => e.body);
    const installed = bodies.filter((b) => "printer" in b);
    assert.deepEqual(installed.map((b) => [Object.keys(b).sort().join(","), atob(b.base64)]),
      [["base64,jobId,printer", "first"], ["base64,jobId,printer,timeoutMs", "second"]]);
    assert.deepEqual(bodies.filter((b) => "host" in b).map((b) => [b.host, atob(b.base64)]),
      [["10.0.0.1", "network"], ["10.0.0.2", "network, given as { host }"]]);
    const at = (text) => h.seen.find((e) => e.path === "/send" && atob(e.body.base64) === text);
    assert.ok(at("second").at >= at("first").done, "the installed printer's second job went out before its first ended");
    assert.ok(at("network").at < at("first").done, "the address waited in the installed printer's line");

    const gone = await client.send({ printer: "gone" }, "x").catch((e) => e);
    assert.deepEqual([gone.kind, gone.reason, gone.call], ["printer", "no such printer", "/send"]);
    assert.match(gone.message, /^did not print at printer "gone": no such printer$/);
    assert.equal(m.explain(gone), "Did not print: no printer of that name is installed on this computer " +
      "(printers that write to a file do not count).");

    // status: the printer member, and ask passed on as given.
    assert.deepEqual(await client.status({ printer: "receipt" }), { name: "receipt", state: "idle" });
    await client.status("10.0.0.3", { ask: "escpos", printerTimeoutMs: 1500 });
    const st = h.seen.filter((e) => e.path === "/status").map((e) => e.body);
    assert.deepEqual(st, [{ printer: "receipt" }, { host: "10.0.0.3", timeoutMs: 1500, ask: "escpos" }]);
    assert.throws(() => m.maxJobBytes({ printer: "x", host: "10.0.0.1" }), TypeError);

    // probe: the print queue is asked; a paused one takes no job.
    assert.deepEqual(await client.probe({ printer: "receipt" }), { ok: true });
    const held = await client.probe({ printer: "held" }).catch((e) => e);
    assert.deepEqual([held.kind, held.reason], ["printer", "printer paused"]);
    assert.ok(!h.seen.some((e) => e.path === "/probe"), "a probe of an installed printer went to /probe");
  } finally {
    await h.close();
  }
});

test("printers({ installed: true }) asks for them and lists them after the network printers", async () => {
  page("http://localhost:5173", "prompt");
  let answer = {
    ok: true, printers: [{ host: "10.0.0.5", name: "Back Office Receipt", model: "Dorvel TR-80" }],
    installed: [{ name: "receipt", default: true, state: "idle", problems: [] },
      { name: "label", default: false, state: "paused", problems: ["paused", "not accepting jobs"] }, { default: true }],
  };
  const h = await standIn({ "/printers": (_, reply) => reply(answer) });
  try {
    const client = m.createClient({ helperURL: h.url });
    assert.deepEqual(await client.printers({ installed: true }), [
      { host: "10.0.0.5", name: "Back Office Receipt", model: "Dorvel TR-80" },
      { printer: "receipt", name: "receipt", default: true, state: "idle" },
      { printer: "label", name: "label", default: false, state: "paused", problems: ["paused", "not accepting jobs"] },
    ]);
    assert.deepEqual(await client.printers(), [{ host: "10.0.0.5", name: "Back Office Receipt", model: "Dorvel TR-80" }]);
    assert.deepEqual(h.seen.map((e) => e.body), [{ installed: true }, {}]);
    // An older helper answers without the member: the network printers only.
    answer = { ok: true, printers: [] };
    assert.deepEqual(await client.printers({ installed: true }), []);
  } finally {
    await h.close();
  }
});

test("an installed printer is remembered beside the addresses, which stay stored as they were", () => {
  const kept = new Map();
  const storage = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, v), removeItem: (k) => kept.delete(k) };
  const a = m.createClient({ storage });
  const cases = [
    // remembered, stored, defaultPrinter(), defaultPrinter({ installed: true })
    [" 192.168.1.20 ", "192.168.1.20", "192.168.1.20", "192.168.1.20"],
    [{ host: "10.0.0.7" }, "10.0.0.7", "10.0.0.7", "10.0.0.7"],
    [{ printer: "EPSON TM-T20III Receipt" }, '{"printer":"EPSON TM-T20III Receipt"}', null, { printer: "EPSON TM-T20III Receipt" }],
    [{ printer: "{x}", name: "{x}", default: true, state: "idle" }, '{"printer":"{x}"}', null, { printer: "{x}" }],
    [null, undefined, null, null],
  ];
  for (const [given, stored, plain, any] of cases) {
    a.rememberPrinter(given);
    assert.equal(kept.get("dorvel-printer:default"), stored, JSON.stringify(given));
    const b = m.createClient({ storage });
    assert.equal(b.defaultPrinter(), plain, JSON.stringify(given));
    assert.deepEqual(b.defaultPrinter({ installed: true }), any, JSON.stringify(given));
  }
  assert.throws(() => a.rememberPrinter({ printer: "" }), TypeError);
  kept.set("dorvel-printer:default", "{not json");
  assert.equal(a.defaultPrinter({ installed: true }), null);
});

test("the words for the states, problems and reasons of installed printers and print-port status", () => {
  assert.equal(m.stateText("paused"), "paused in this computer's print queue");
  const problems = ["paused", "error", "head open", "ribbon out", "drawer open", "no answer", "not accepting jobs", "no paper"];
  const words = problems.map((p) => m.problemText(p));
  assert.ok(words.every((w) => !w.startsWith('"')), `a problem without words: ${words}`);
  assert.equal(new Set(words).size, words.length);
  assert.equal(m.problemText("toner on fire"), '"toner on fire"');
  for (const r of ["no such printer", "printer paused", "bad printer name", "give host or printer, not both", "spooler busy",
    "ask must be escpos or zpl"]) {
    assert.notEqual(m.reasonText(r), r, r);
  }
  // A job the print queue refused printed nothing; a time-out may have printed.
  const failure = (reason) => new m.DorvelError("printer", "x", { reason, jobId: "j", call: "/send" });
  assert.match(m.explain(failure("printer paused")), /^Did not print: /);
  assert.match(m.explain(failure("timeout")), /^The job may not have printed/);
});

test("printers remembered for roles, each beside the one without a role", () => {
  const kept = new Map();
  const storage = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => kept.set(k, v), removeItem: (k) => kept.delete(k) };
  const a = m.createClient({ storage });
  a.rememberPrinter("192.168.1.20");
  a.rememberPrinter("192.168.1.30", { role: "receipt" });
  a.rememberPrinter("192.168.1.40", { role: "label" });
  a.rememberPrinter("192.168.1.50", { role: "kitchen-2" });
  const b = m.createClient({ storage });
  assert.deepEqual([b.defaultPrinter(), b.defaultPrinter("receipt"), b.defaultPrinter("label"), b.defaultPrinter("kitchen-2"),
    b.defaultPrinter("bar"), b.defaultPrinter(undefined)],
  ["192.168.1.20", "192.168.1.30", "192.168.1.40", "192.168.1.50", null, "192.168.1.20"]);
  assert.deepEqual([...kept.keys()].sort(), ["dorvel-printer:default", "dorvel-printer:default:kitchen-2",
    "dorvel-printer:default:label", "dorvel-printer:default:receipt"]);
  b.rememberPrinter(null, { role: "label" });
  assert.deepEqual([b.defaultPrinter("label"), b.defaultPrinter()], [null, "192.168.1.20"]);
  for (const role of ["", "a b", 7, "x".repeat(65)]) {
    assert.throws(() => b.rememberPrinter("10.0.0.1", { role }), TypeError, String(role));
    assert.throws(() => b.defaultPrinter(role), TypeError, String(role));
  }
  // Storage that fails keeps every role's printer in memory.
  let full = false;
  const flaky = { getItem: (k) => kept.get(k) ?? null, setItem: (k, v) => { if (full) throw new Error("full"); kept.set(k, v); },
    removeItem: (k) => kept.delete(k) };
  const c = m.createClient({ storage: flaky });
  c.rememberPrinter("10.0.0.9", { role: "label" });
  full = true;
  c.rememberPrinter("10.0.0.10", { role: "receipt" });
  kept.clear();
  assert.deepEqual([c.defaultPrinter("receipt"), c.defaultPrinter("label"), c.defaultPrinter()], ["10.0.0.10", "10.0.0.9", "192.168.1.20"]);
});

// --- Job states and events (helper 1.2.0) ---------------------------------------

// Waits until cond() holds, at most ms; false when it never did.
async function until(cond, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) return false;
    await sleep(10);
  }
  return true;
}

// EventSource as browsers have it, as far as the module uses it (Node 20 has
// none): events by name, "open", and "error" when the stream fails or ends.
class TestEventSource {
  static made = [];
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.handlers = [];
    TestEventSource.made.push(this);
    this.request = http.get(url, (res) => {
      if (res.statusCode !== 200 || !/^text\/event-stream/.test(res.headers["content-type"] ?? "")) {
        res.resume();
        return this.failed();
      }
      this.readyState = 1;
      this.dispatch("open", {});
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => {
        text += chunk;
        for (let i; (i = text.indexOf("\n\n")) >= 0; text = text.slice(i + 2)) {
          let name = "message";
          const data = [];
          for (const line of text.slice(0, i).split("\n")) {
            if (line.startsWith("event:")) name = line.slice(6).trim();
            else if (line.startsWith("data:")) data.push(line.slice(5).trimStart());
          }
          if (data.length) this.dispatch(name, { data: data.join("\n") });
        }
      });
      res.on("end", () => this.failed());
      res.on("error", () => this.failed());
    });
    this.request.on("error", () => this.failed());
  }
  addEventListener(name, f) { this.handlers.push([name, f]); }
  dispatch(name, event) { for (const [n, f] of this.handlers) if (n === name && this.readyState !== 2) f(event); }
  failed() { if (this.readyState !== 2) this.dispatch("error", {}); }
  close() {
    this.readyState = 2;
    this.request.destroy();
  }
}

// A stand-in helper of a version with /job, "still printing" and /events.
// jobs: id -> { state, error }; a /send of an id that waits or prints
// answers "still printing". streams: the open /events answers.
async function liveStandIn({ version = "1.2.0", tooMany = false, port = 0 } = {}) {
  const jobs = new Map();
  const streams = new Set();
  const h = await standIn({
    "/hello": (_, answer) => answer({ helper: "dorvel", ok: true, os: "linux", version }),
    "/send": (body, answer) => {
      const j = jobs.get(body.jobId);
      if (j && (j.state === "waiting" || j.state === "printing")) return answer({ ok: false, error: "still printing" });
      jobs.set(body.jobId, { state: "printed" });
      answer({ ok: true });
    },
    "/job": (body, answer) => {
      const j = jobs.get(body.jobId) ?? { state: "unknown" };
      answer({ ok: true, state: j.state, ...(j.error ? { error: j.error } : {}) });
    },
    "/events": (_, answer, res) => {
      if (tooMany) return answer({ ok: false, error: "too many listeners" });
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(": hello\n\n");
      streams.add(res);
      res.on("close", () => streams.delete(res));
    },
  }, port);
  const push = (name, data) => { for (const res of streams) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`); };
  // The job changes state: in the memory /job reads, and as an event.
  const set = (id, state, error) => {
    jobs.set(id, { state, error });
    if (state !== "unknown") push("job", { jobId: id, state, ...(error ? { error } : {}) });
  };
  return { ...h, version, jobs, streams, push, set };
}

const STOPPED = "outcome unknown: the helper stopped while sending this job";

test("a send answered \"still printing\" follows the first attempt to its end and ends as it did; nothing is sent again", async () => {
  page("http://localhost:5173", "prompt");
  globalThis.EventSource = TestEventSource;
  const h = await liveStandIn();
  try {
    // how the first attempt ends (null: it does not within followMs), with or
    // without the client's event stream, and how the repeat's send ends
    const cases = [
      ["printed", false, "resolved"],
      ["printed", true, "resolved"],
      [["failed", "Connection reset by peer"], false, "printer Connection reset by peer"],
      [["failed", "refused"], true, "printer refused"],
      [["failed", STOPPED], false, `outcome-unknown ${STOPPED}`],
      ["unknown", false, "printer not printed"],
      [null, false, "outcome-unknown still printing"],
    ];
    for (const [end, stream, want] of cases) {
      const id = `order-${h.seen.length}`;
      const client = m.createClient({ helperURL: h.url });
      const stop = stream ? client.on("job", () => {}) : null;
      if (stream) assert.ok(await until(() => h.streams.size === 1), "no event stream");
      h.set(id, "printing");
      const before = h.seen.length;
      const t0 = Date.now();
      const sent = client.send("10.0.0.1", "receipt", { jobId: id, followMs: 1500 })
        .then(() => "resolved", (e) => [e.kind, e.reason].join(" ") + (e.jobId === id ? "" : " without its id"));
      await sleep(300);
      if (end !== null) h.set(id, ...[end].flat());
      assert.equal(await sent, want, `${end} ${stream}`);
      const calls = h.seen.slice(before).map((e) => e.path);
      assert.deepEqual(calls.filter((p) => p === "/send"), ["/send"], `${end} ${stream}: sent again`);
      if (stream) {
        // the event ends the wait: /job was asked once, before it
        assert.deepEqual(calls.filter((p) => p === "/job").length, 1, `${end}: ${calls}`);
        assert.ok(Date.now() - t0 < 1200, `${end}: the event did not end the wait`);
      } else if (end === null) {
        assert.ok(Date.now() - t0 >= 1500, "gave up before followMs");
      }
      if (stop) stop();
    }
    const sent = await m.createClient({ helperURL: h.url }).send("10.0.0.1", "x", { jobId: "order-x", followMs: 1 });
    assert.deepEqual(sent, { ok: true, jobId: "order-x" }, "a new id prints");
  } finally {
    delete globalThis.EventSource;
    await h.close();
  }
});

test("job() gives a job's state, follows it when asked, and is outdated against a helper before 1.2.0", async () => {
  page("http://localhost:5173", "prompt");
  const h = await liveStandIn();
  const old = await liveStandIn({ version: "1.1.0" });
  try {
    const client = m.createClient({ helperURL: h.url });
    h.set("a.1", "failed", "refused");
    assert.deepEqual(await client.job("a.1"), { jobId: "a.1", state: "failed", error: "refused" });
    assert.deepEqual(await client.job("never-sent"), { jobId: "never-sent", state: "unknown" });
    h.set("a.2", "waiting");
    setTimeout(() => h.set("a.2", "printed"), 300);
    assert.deepEqual(await client.job("a.2", { followMs: 3000 }), { jobId: "a.2", state: "printed" });
    h.set("a.3", "printing");
    assert.deepEqual(await client.job("a.3", { followMs: 400 }), { jobId: "a.3", state: "printing" });
    const bad = await client.job("no spaces").catch((e) => e);
    assert.equal(bad.kind, "bad-job-id");
    await assert.rejects(client.job(5), TypeError);

    const stale = m.createClient({ helperURL: old.url, downloadURL: "https://app.dorvel.example/download" });
    const e = await stale.job("a.1").catch((x) => x);
    assert.deepEqual([e.kind, e.version, e.minVersion], ["outdated", "1.1.0", "1.2.0"]);
    assert.match(m.explain(e), /version 1\.1\.0, but this page needs version 1\.2\.0 or later: install .* from https/);
    const errors = [];
    stale.on("error", (x) => errors.push(x));
    const stop = stale.on("printer", () => {});
    assert.ok(await until(() => errors.length === 1));
    assert.deepEqual([errors[0].kind, errors[0].minVersion], ["outdated", "1.2.0"]);
    stop();
    assert.deepEqual(old.seen.filter((x) => x.path !== "/hello").map((x) => x.path), [], "an older helper was asked for more than /hello");
  } finally {
    await h.close();
    await old.close();
  }
});

test("on(): one event stream per client, opened at the first printer, job or search listener and closed after the last", async () => {
  page("http://localhost:5173", "prompt");
  globalThis.EventSource = TestEventSource;
  TestEventSource.made = [];
  const h = await liveStandIn();
  const full = await liveStandIn({ tooMany: true });
  try {
    const client = m.createClient({ helperURL: h.url });
    const heard = [];
    const listen = (name, tag) => client.on(name, (e) => heard.push([tag, name, e]));
    const stops = [listen("printer", 1), listen("job", 2), listen("job", 3), listen("search", 4)];
    assert.ok(await until(() => h.streams.size === 1));
    const printer = { host: "10.0.0.7", source: "snmp", ok: true, state: "idle", problems: ["no paper"] };
    h.push("printer", printer);
    h.push("job", { jobId: "j1", state: "printing" });
    h.push("search", { state: "ended", count: 3 });
    assert.ok(await until(() => heard.length === 4), JSON.stringify(heard));
    assert.deepEqual(heard.map(([tag, name]) => `${tag} ${name}`), ["1 printer", "2 job", "3 job", "4 search"]);
    assert.deepEqual(heard[0][2], printer);
    stops[1]();
    stops[1]();
    stops[0]();
    stops[3]();
    await sleep(100);
    assert.equal(h.streams.size, 1, "closed while a job listener is left");
    stops[2]();
    assert.ok(await until(() => h.streams.size === 0), "the stream stays open with no listener");
    assert.equal(TestEventSource.made.length, 1);
    // A helper listener alone opens no stream; a listener of a name the
    // helper has not is a mistake.
    const stop = client.on("helper", () => {});
    assert.ok(await until(() => h.seen.filter((x) => x.path === "/hello").length >= 2));
    assert.equal(TestEventSource.made.length, 1);
    stop();
    assert.throws(() => client.on("printers", () => {}), TypeError);
    assert.throws(() => client.on("job"), TypeError);

    // A helper that has too many listeners already says so.
    const errors = [];
    const other = m.createClient({ helperURL: full.url });
    other.on("error", (e) => errors.push(e));
    const off = other.on("job", () => {});
    assert.ok(await until(() => errors.length === 1));
    assert.deepEqual([errors[0].kind, errors[0].reason, errors[0].call], ["printer", "too many listeners", "/events"]);
    assert.match(m.explain(errors[0]), /^Could not listen to the printer helper's events: the printer helper already has as many/);
    off();
  } finally {
    delete globalThis.EventSource;
    await h.close();
    await full.close();
  }
});

test("on(\"helper\") tells when the helper goes away and when it comes (up with its version)", async () => {
  page("http://localhost:5173", "prompt");
  globalThis.EventSource = TestEventSource;
  let h = await liveStandIn();
  const port = new URL(h.url).port;
  try {
    // with only a helper listener (/hello backed off), and with a stream open
    for (const stream of [false, true]) {
      const client = m.createClient({ helperURL: h.url });
      const seen = [];
      const stops = [client.on("helper", (e) => seen.push(e))];
      if (stream) stops.push(client.on("printer", () => {}));
      assert.ok(await until(() => seen.length === 1));
      assert.deepEqual(seen[0], { state: "up", version: h.version });
      if (stream) assert.ok(await until(() => h.streams.size === 1));
      await h.close();
      assert.ok(await until(() => seen.length === 2, 4000), JSON.stringify(seen));
      assert.deepEqual(seen[1], { state: "down" });
      const version = `1.2.${stream ? 2 : 1}`;
      h = await liveStandIn({ version, port });
      assert.ok(await until(() => seen.length === 3, 4000), JSON.stringify(seen));
      assert.deepEqual(seen[2], { state: "up", version });
      if (stream) assert.ok(await until(() => h.streams.size === 1), "the stream did not open again");
      for (const stop of stops) stop();
    }
  } finally {
    delete globalThis.EventSource;
    await h.close();
  }
});

test("on(\"permission\") hears the browser's PermissionStatus change, until the last listener goes", async () => {
  const status = new EventTarget();
  status.state = "prompt";
  let listening = 0;
  const add = status.addEventListener.bind(status);
  const remove = status.removeEventListener.bind(status);
  status.addEventListener = (...a) => { listening++; add(...a); };
  status.removeEventListener = (...a) => { listening--; remove(...a); };
  globalThis.location = { origin: "https://shop.example", hostname: "shop.example" };
  Object.defineProperty(globalThis, "navigator", {
    configurable: true, value: { permissions: { query: async () => status } },
  });
  const client = m.createClient({});
  const seen = [];
  const stop = client.on("permission", (e) => seen.push(e.state));
  assert.ok(await until(() => listening === 1));
  status.state = "granted";
  status.dispatchEvent(new Event("change"));
  status.state = "denied";
  status.dispatchEvent(new Event("change"));
  assert.deepEqual(seen, ["granted", "denied"]);
  stop();
  assert.equal(listening, 0);
  status.dispatchEvent(new Event("change"));
  assert.equal(seen.length, 2);
});

test("explain() never has a job printed again under a new id while its first attempt may still print", () => {
  const e = (kind, reason, call = "/send") => new m.DorvelError(kind, "x", { reason, call, jobId: "order-1" });
  const cases = [
    [e("outcome-unknown", STOPPED), /stopped while it was sending this job.*look at the printer, and print it again as a new job only if it did not print\.$/],
    [e("outcome-unknown", "still printing"), /still printing .* same job id never prints it twice/],
    [e("outcome-unknown", null), /same job id never prints it twice\.$/],
    [e("printer", "timeout"), /may still be printing.*same job id tells how it ended and never prints it twice; do not print it as a new job before/],
    [e("printer", "not printed"), /^Did not print: the job's first attempt ended before any of it reached the printer\.$/],
  ];
  for (const [err, want] of cases) {
    const text = m.explain(err);
    assert.match(text, want);
    assert.ok(!/send it again, as a new job|print it again as a new job(?! only if it did not)/i.test(text), text);
  }
});
