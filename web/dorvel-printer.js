// dorvel-printer.js: talks to the Dorvel printer helper, the small program on
// the user's computer that passes print jobs from a web page to network
// printers (raw TCP port 9100). The helper answers on http://127.0.0.1:9109.
// An ES module with no dependencies: import it as "@dorvel/printer-helper"
// (npm install), or copy it (with dorvel-printer.d.ts) into the web app.
//
//   import { createClient, explain } from "@dorvel/printer-helper";
//
//   const client = createClient({ downloadURL: "https://example.com/helper" });
//   button.onclick = async () => {
//     await client.connect();                          // from a click: the browser may ask the user first
//     const list = await client.printers({ search: "if-none" });
//     const host = client.defaultPrinter("receipt") ??
//       list.find((p) => /TM-T20/.test(p.name ?? ""))?.host;  // never simply the first address
//     if (!host) return;                               // let the user pick one from the list
//     client.rememberPrinter(host, { role: "receipt" });
//     await client.send(host, "Total: 5 €\n", { encoding: "cp858" });
//   };
//
// Every call rejects with a DorvelError when it did not work; its `kind` says
// why (KINDS below) and explain() says it in one sentence for the user.
// Nothing else is thrown, except a TypeError or RangeError for arguments that
// cannot be sent at all, and the caller's own AbortError.
//
// Every job that send() hands to the helper carries a job id (a random UUID
// unless the caller gives one). When no answer comes back after the job went
// to the helper, send() rejects with kind "outcome-unknown": the job may have
// printed. Sending it again with the same id never prints it twice; the
// helper answers the first attempt's result instead:
//
//   try {
//     await client.send(host, data);
//   } catch (e) {
//     if (e.kind !== "outcome-unknown") throw e;
//     await client.send(host, data, { jobId: e.jobId });
//   }
//
// A retry that arrives while the first attempt still prints is not printed
// either: send() follows the first attempt to its end and answers its
// outcome. client.job(id) asks for a job's state, and client.on("printer" |
// "job" | "search" | "helper" | "permission", listener) hears the helper's
// events without polling (both need helper 1.2.0, LIVE_HELPER_VERSION).
//
// The first edition's functions (configure, hello, find, printers, status,
// probe, send) stay, with their option names, over a default client.

// This module's own version (semantic versioning); the package has the same.
// It is not the helper's version: see MIN_HELPER_VERSION.
export const VERSION = "2.1.0";

// The oldest helper this module works with. Every job carries a job id, and
// 1.1.0 is the first helper whose version says that it keeps them (builds
// before it all said 1.0.1, and some of those had no job ids): hello() and
// connect() reject an older helper with kind "outdated", whatever the
// client's minVersion.
export const MIN_HELPER_VERSION = "1.1.0";

// The oldest helper with job states (/job) and events (/events): client.job()
// and client.on()'s printer, job and search events reject an older one with
// kind "outdated". The other calls work with MIN_HELPER_VERSION.
export const LIVE_HELPER_VERSION = "1.2.0";

export const DEFAULT_HELPER_URL = "http://127.0.0.1:9109";

// The helper reads at most 16 MiB of request body.
export const MAX_BODY_BYTES = 16 * 1024 * 1024;

// Why a call failed.
export const KINDS = /*#__PURE__*/ Object.freeze({
  NOT_RUNNING: "not-running",       // nothing answers on 127.0.0.1:9109
  BLOCKED: "blocked",               // the helper runs, but the browser did not let the page read its answer
  PERMISSION_PENDING: "permission-pending", // hello/connect: the user has not answered the browser's permission prompt
  REFUSED_ORIGIN: "refused-origin", // the helper does not admit this page's origin (or, for an http page not on this computer, never will)
  CSP_BLOCKED: "csp-blocked",       // the page's Content-Security-Policy does not let it connect to the helper
  OUTDATED: "outdated",             // hello/connect: the helper is older than the page's minVersion
  TIMEOUT: "timeout",               // the helper took longer than the call's time limit (all calls but send)
  OUTCOME_UNKNOWN: "outcome-unknown", // send: the job may have printed, and how it ended is not known (see error.reason)
  PRINTER: "printer",               // the helper answered with a failure; see error.reason
  BAD_JOB_ID: "bad-job-id",         // send: the job id is not 1 to 64 characters from A-Z a-z 0-9 . _ : -
  JOB_ID_REUSED: "job-id-reused",   // send: the job id belongs to another job (another printer or other data)
  NO_STATUS: "no-status",           // status: the printer did not answer the status request in time; it may still print
  UNMAPPABLE: "unmappable-character", // send, encodeText: the code page lacks a character of the text; nothing was sent
  UNEXPECTED: "unexpected",         // something answered, but not as the Dorvel helper does
});

// Marks a DorvelError of any copy of this module (a page may load two: its
// own and a library's), so that isDorvelError() knows them all.
const BRAND = /*#__PURE__*/ Symbol.for("dorvel-printer.error");

export class DorvelError extends Error {
  constructor(kind, message, details = {}) {
    super(message, details.cause !== undefined ? { cause: details.cause } : undefined);
    Object.defineProperty(this, BRAND, { value: true });
    this.name = "DorvelError";
    this.kind = kind;
    // For kind "printer": the helper's reason text ("timeout", "refused", ...)
    // and its whole answer.
    this.reason = details.reason ?? null;
    this.result = details.result ?? null;
    this.status = details.status ?? null;
    // For send: the job's id, to send the same job again without printing it
    // twice. null for the other calls.
    this.jobId = details.jobId ?? null;
    // The bridge call that failed ("/status", "/send", ...), or null when the
    // module refused the call before sending it.
    this.call = details.call ?? null;
    // For kind "outdated": the helper's version and the one the page needs.
    this.version = details.version ?? null;
    this.minVersion = details.minVersion ?? null;
    // Where the user gets the helper (kinds "not-running" and "outdated"),
    // as the client was configured.
    this.downloadURL = details.downloadURL ?? null;
    // For kind "refused-origin": the page's origin that the helper does not
    // admit.
    this.origin = details.origin ?? null;
    // For kind "unmappable-character": the character, its position in its
    // string (in UTF-16 code units, as String.prototype.indexOf counts) and
    // the code page.
    this.character = details.character ?? null;
    this.position = details.position ?? null;
    this.encoding = details.encoding ?? null;
    // For kind "csp-blocked": the helper's address the policy must allow.
    this.helperURL = details.helperURL ?? null;
    // For send: true when the helper tells that nothing of the job reached
    // the printer (helper 1.2.0 forgets the id of such a job), so it did not
    // print; false when that is not known.
    this.notSent = details.notSent === true;
  }
}

// Is this a DorvelError, from this copy of the module or from another one?
// (instanceof knows only its own copy's class.)
export function isDorvelError(value) {
  return value !== null && typeof value === "object" && value[BRAND] === true;
}

// --- Job ids -------------------------------------------------------------------

// What the helper takes as a job id.
const JOB_ID = /^[A-Za-z0-9._:-]{1,64}$/;

// The events of client.on(): the helper's own (from its event stream), the
// helper coming and going, the browser's permission, and the failures of
// listening ("error").
const STREAM_EVENTS = ["printer", "job", "search"];
const EVENT_NAMES = ["printer", "job", "search", "helper", "permission", "error"];

// A printer's role for rememberPrinter() and defaultPrinter(): "receipt",
// "label", or a name of the page's own ("kitchen", "bar-2").
const ROLE = /^[A-Za-z0-9._-]{1,64}$/;

// A new job id: a random (version 4) UUID. crypto.randomUUID() exists only
// on secure pages and in recent browsers; elsewhere the same form is made
// from crypto.getRandomValues().
export function newJobId() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40; // version 4
  b[8] = (b[8] & 0x3f) | 0x80; // variant 10xx
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// --- Versions ------------------------------------------------------------------

// -1, 0 or 1 as version a is below, equal to or above b. Dotted numbers are
// compared part by part as numbers ("1.0.10" is above "1.0.9"); a missing
// part counts as 0, and anything after the digits of a part is ignored.
export function compareVersions(a, b) {
  const parts = (v) => String(v ?? "").split(".").map((p) => parseInt(p, 10) || 0);
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d) return d < 0 ? -1 : 1;
  }
  return 0;
}

// --- Text encodings ------------------------------------------------------------

// The upper halves (bytes 0x80 to 0xFF) of the single-byte code pages that
// receipt printers use. The lower half is ASCII in all of them, so printer
// commands (ESC, GS, ...) pass through unchanged. CP858 is CP850 with the
// euro sign in place of the dotless i at 0xD5; CP1252 is Latin-1 from 0xA0.
const CP437_HIGH =
  "\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC\u00C4\u00C5" +
  "\u00C9\u00E6\u00C6\u00F4\u00F6\u00F2\u00FB\u00F9\u00FF\u00D6\u00DC\u00A2\u00A3\u00A5\u20A7\u0192" +
  "\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1\u00AA\u00BA\u00BF\u2310\u00AC\u00BD\u00BC\u00A1\u00AB\u00BB" +
  "\u2591\u2592\u2593\u2502\u2524\u2561\u2562\u2556\u2555\u2563\u2551\u2557\u255D\u255C\u255B\u2510" +
  "\u2514\u2534\u252C\u251C\u2500\u253C\u255E\u255F\u255A\u2554\u2569\u2566\u2560\u2550\u256C\u2567" +
  "\u2568\u2564\u2565\u2559\u2558\u2552\u2553\u256B\u256A\u2518\u250C\u2588\u2584\u258C\u2590\u2580" +
  "\u03B1\u00DF\u0393\u03C0\u03A3\u03C3\u00B5\u03C4\u03A6\u0398\u03A9\u03B4\u221E\u03C6\u03B5\u2229" +
  "\u2261\u00B1\u2265\u2264\u2320\u2321\u00F7\u2248\u00B0\u2219\u00B7\u221A\u207F\u00B2\u25A0\u00A0";
const CP850_HIGH =
  "\u00C7\u00FC\u00E9\u00E2\u00E4\u00E0\u00E5\u00E7\u00EA\u00EB\u00E8\u00EF\u00EE\u00EC\u00C4\u00C5" +
  "\u00C9\u00E6\u00C6\u00F4\u00F6\u00F2\u00FB\u00F9\u00FF\u00D6\u00DC\u00F8\u00A3\u00D8\u00D7\u0192" +
  "\u00E1\u00ED\u00F3\u00FA\u00F1\u00D1\u00AA\u00BA\u00BF\u00AE\u00AC\u00BD\u00BC\u00A1\u00AB\u00BB" +
  "\u2591\u2592\u2593\u2502\u2524\u00C1\u00C2\u00C0\u00A9\u2563\u2551\u2557\u255D\u00A2\u00A5\u2510" +
  "\u2514\u2534\u252C\u251C\u2500\u253C\u00E3\u00C3\u255A\u2554\u2569\u2566\u2560\u2550\u256C\u00A4" +
  "\u00F0\u00D0\u00CA\u00CB\u00C8\u0131\u00CD\u00CE\u00CF\u2518\u250C\u2588\u2584\u00A6\u00CC\u2580" +
  "\u00D3\u00DF\u00D4\u00D2\u00F5\u00D5\u00B5\u00FE\u00DE\u00DA\u00DB\u00D9\u00FD\u00DD\u00AF\u00B4" +
  "\u00AD\u00B1\u2017\u00BE\u00B6\u00A7\u00F7\u00B8\u00B0\u00A8\u00B7\u00B9\u00B3\u00B2\u25A0\u00A0";

const CP858_HIGH = /*#__PURE__*/ (() => CP850_HIGH.slice(0, 0x55) + "\u20AC" + CP850_HIGH.slice(0x56))();
// 0x80 to 0x9F of CP1252; U+FFFD marks its five unused bytes.
const CP1252_HIGH = /*#__PURE__*/ (() =>
  "\u20AC\uFFFD\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152\uFFFD\u017D\uFFFD" +
  "\uFFFD\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A\u0153\uFFFD\u017E\u0178" +
  Array.from({ length: 96 }, (_, i) => String.fromCharCode(0xa0 + i)).join(""))();

const CODE_PAGES = { cp437: CP437_HIGH, cp850: CP850_HIGH, cp858: CP858_HIGH, cp1252: CP1252_HIGH };
const ALIASES = {
  "utf-8": "utf-8", utf8: "utf-8",
  cp437: "cp437", ibm437: "cp437",
  cp850: "cp850", ibm850: "cp850",
  cp858: "cp858", ibm858: "cp858",
  cp1252: "cp1252", "windows-1252": "cp1252",
};

// The encodings send() knows, by their main names.
export const ENCODINGS = /*#__PURE__*/ Object.freeze(["utf-8", "cp437", "cp850", "cp858", "cp1252"]);

// Each code page's character -> byte map, made on first use.
const byteMaps = new Map();

function byteMap(name) {
  let map = byteMaps.get(name);
  if (!map) {
    map = new Map();
    const high = CODE_PAGES[name];
    for (let i = 0; i < 128; i++) if (high[i] !== "\uFFFD") map.set(high.charCodeAt(i), 0x80 + i);
    byteMaps.set(name, map);
  }
  return map;
}

function encodingName(encoding) {
  const name = ALIASES[String(encoding ?? "utf-8").trim().toLowerCase()];
  if (!name) throw new RangeError(`unknown encoding ${JSON.stringify(String(encoding))}; use one of ${ENCODINGS.join(", ")}`);
  return name;
}

// A character as the error names it: "€" (U+20AC).
function characterName(ch) {
  const c = ch.codePointAt(0);
  const shown = c < 0x20 || (c >= 0x7f && c < 0xa0) ? "" : `"${ch}" `;
  return `${shown}(U+${c.toString(16).toUpperCase().padStart(4, "0")})`;
}

// A text as bytes in an encoding ("utf-8" by default). In a single-byte code
// page, a character the page lacks is an error of kind
// "unmappable-character" naming it and its position, unless `unmappable`
// gives one character of the page to put in its place (one per character; a
// character outside the BMP is one character). `where`, for send(): which
// part of the job the text is.
export function encodeText(text, encoding = "utf-8", { unmappable, where = "" } = {}) {
  const name = encodingName(encoding);
  text = String(text);
  const map = name === "utf-8" ? null : byteMap(name);
  let replacement = null;
  if (unmappable !== undefined && unmappable !== null) {
    const chars = typeof unmappable === "string" ? [...unmappable] : [];
    const c = chars.length === 1 ? chars[0].codePointAt(0) : -1;
    if (c < 0 || (map && c >= 0x80 && !map.has(c))) {
      throw new RangeError(`unmappable must be one character of ${name}, not ${JSON.stringify(String(unmappable))}`);
    }
    replacement = map ? (c < 0x80 ? c : map.get(c)) : null;
  }
  if (!map) return new TextEncoder().encode(text);
  const out = new Uint8Array(text.length);
  let n = 0;
  let at = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0);
    const b = c < 0x80 ? c : map.get(c);
    if (b !== undefined) out[n++] = b;
    else if (replacement !== null) out[n++] = replacement;
    else {
      throw new DorvelError(KINDS.UNMAPPABLE,
        `${name} has no ${characterName(ch)}: it is at position ${at} of the text${where}; nothing was sent ` +
        "(give unmappable: \"?\" to print a replacement instead)",
        { character: ch, position: at, encoding: name });
    }
    at += ch.length;
  }
  return out.subarray(0, n);
}

// --- Pages and origins -----------------------------------------------------------

// The origins the helper admits: its production https origin, and http pages
// on localhost, 127.0.0.1 or NAME.localhost with any port.
const LOCAL_ORIGIN = /^http:\/\/(localhost|127\.0\.0\.1|[a-z0-9-]+\.localhost)(:\d+)?$/;

// Only used to tell "refused-origin" from "blocked" and "unexpected" when a
// call fails; see configure() and createClient().
const settings = {
  helperURL: DEFAULT_HELPER_URL,
  appOrigin: null,
};

// true: admitted; false: refused; null: cannot tell (an https origin while
// the production origin has not been configured).
export function originAdmitted(origin, appOrigin = settings.appOrigin) {
  if (typeof origin !== "string" || origin === "") return null;
  if (LOCAL_ORIGIN.test(origin)) return true;
  if (appOrigin) return origin === appOrigin;
  return origin.startsWith("https://") ? null : false;
}

function pageOrigin() {
  try {
    return globalThis.location ? globalThis.location.origin : "";
  } catch {
    return "";
  }
}

// Is the page itself served from this computer? Browsers never ask for the
// local network permission there.
function pageIsLocal() {
  let host = "";
  try {
    host = globalThis.location ? globalThis.location.hostname : "";
  } catch {
    return false;
  }
  return hostIsLocal(host);
}

function hostIsLocal(host) {
  return host === "localhost" || host.endsWith(".localhost") || /^127\.\d+\.\d+\.\d+$/.test(host) ||
    host === "[::1]" || host === "::1";
}

// An http origin on another computer ("http://shop.example:8080").
function plainHttpOrigin(origin) {
  try {
    const u = new URL(origin);
    return u.protocol === "http:" && !hostIsLocal(u.hostname);
  } catch {
    return false;
  }
}

// An http page served from another computer: the helper never admits it,
// and browsers let no such page reach this computer's programs anyway.
function pageIsPlainHttp() {
  try {
    return Boolean(globalThis.location) && globalThis.location.protocol === "http:" && !pageIsLocal();
  } catch {
    return false;
  }
}

// --- The page's Content-Security-Policy -------------------------------------------

// The helper URLs that the page's Content-Security-Policy kept the page from
// connecting to, as the browser reported them (securitypolicyviolation). The
// listener is added at the first call, not when the module loads.
const cspBlocked = new Set();
let cspWatched = false;

function watchCsp() {
  if (cspWatched) return;
  cspWatched = true;
  const target = globalThis.document ?? globalThis;
  if (typeof target.addEventListener !== "function") return;
  target.addEventListener("securitypolicyviolation", (e) => {
    try {
      cspBlocked.add(new URL(e.blockedURI).origin);
    } catch {
      // "inline", "eval" and the like: not a connection
    }
  });
}

// Did the page's policy block a connection to the helper? The browser queues
// the event as a task of its own, so one turn is given to it first.
async function cspBlocks(helperURL) {
  await new Promise((resolve) => setTimeout(resolve, 0));
  try {
    return cspBlocked.has(new URL(helperURL).origin);
  } catch {
    return false;
  }
}

// --- The browser's permission ------------------------------------------------------

// The browser's own state of its local network permission for this page, or
// null where it has no such permission. Chrome and Edge call the permission
// for loopback addresses "loopback-network" (earlier "local-network-access").
async function browserPermission() {
  const status = await permissionStatus();
  return status === null ? null : status.state;
}

// The browser's PermissionStatus of that permission (whose "change" event
// tells when the user or a policy changes it), or null.
async function permissionStatus() {
  if (!globalThis.navigator || !navigator.permissions || typeof navigator.permissions.query !== "function") return null;
  for (const name of ["loopback-network", "local-network-access", "local-network"]) {
    try {
      const status = await navigator.permissions.query({ name });
      if (status && typeof status.state === "string") return status;
    } catch {
      // not a permission this browser knows
    }
  }
  return null;
}

// The browser's state as permissionState() names it.
function permissionName(state) {
  return state === "prompt" && pageIsLocal() ? "not-needed" : state;
}

// Whether this page may reach the helper: "granted", "denied", "prompt" (the
// browser will ask the user at the first call), "not-needed" (the page is
// served from this computer, where no prompt ever comes, although browsers
// report "prompt" there) or "unsupported" (the browser has no such
// permission).
export async function permissionState() {
  const state = await browserPermission();
  if (state === null) return "unsupported";
  return permissionName(state);
}

// --- Words for the user ----------------------------------------------------------------

// The helper's answer to a job it was sending when it stopped (a crash, an
// update); a copy started later answers it to a repeat of the job's id.
const STOPPED = "outcome unknown: the helper stopped while sending this job";

// Printer failure reasons in words.
const REASONS = {
  timeout: "the printer did not answer in time",
  "bad job id": "the job id is not 1 to 64 characters from A-Z a-z 0-9 . _ : -",
  "job id used for another job": "the job id was already used for another job (another printer or other data)",
  refused: "the printer refused the connection (nothing takes print jobs on port 9100 there)",
  "no printer address": "that is not a printer address on a local network (give an address like 192.168.1.20)",
  "nothing to print": "there was nothing to print",
  "only printer port 9100": "only printer port 9100 can be used",
  "no status": "the printer did not answer a status request",
  quitting: "the printer helper was quitting (try again once it runs)",
  // printers installed in the system (kit 2.0.0)
  "no such printer": "no printer of that name is installed on this computer (printers that write to a file do not count)",
  "printer paused": "the printer is paused in this computer's print queue",
  "bad printer name": "that is not a printer name (1 to 256 printable characters)",
  "give host or printer, not both": "the page named both a printer address and an installed printer",
  "spooler busy": "this computer's print system has too many jobs waiting",
  "the print spooler is not available": "this computer's print system is not running",
  "ask must be escpos or zpl": "a printer's status can be asked for in ESC/POS or ZPL only",
  // helper 1.2.0
  "still printing": "the job's first attempt is still printing or waiting for the printer",
  "outcome unknown: the helper stopped while sending this job": "the printer helper stopped while it was sending this job",
  "too many listeners": "the printer helper already has as many event listeners as it allows (other tabs of the app hold them)",
  "not printed": "the job's first attempt ended before any of it reached the printer",
};

// A printer failure reason from the helper, in words.
export function reasonText(reason) {
  return REASONS[reason] || reason || "unknown reason";
}

// Failures of send after which certainly nothing reached the printer. After
// the others ("timeout", a connection reset, ...) part of the job may have.
const NOTHING_SENT = new Set(["refused", "no printer address", "nothing to print", "only printer port 9100", "quitting",
  "no such printer", "printer paused", "bad printer name", "give host or printer, not both", "spooler busy",
  "the print spooler is not available", "bad job id", "job id used for another job", "closed", "not printed"]);

// A send's failure reason after which no byte can have gone to the printer:
// the helper's own refusals, and the system's words for a connection that
// was never made (no route to the address, nothing there).
function nothingSent(reason) {
  return NOTHING_SENT.has(reason) || /unreachable|no route|refused/i.test(String(reason ?? ""));
}

// A one-line explanation of a failure, for the person using the page.
export function explain(error) {
  if (!isDorvelError(error)) return String(error && error.message ? error.message : error);
  switch (error.kind) {
    case KINDS.NOT_RUNNING:
      if (error.downloadURL) {
        return "The Dorvel printer helper is not running on this computer: start it, or install it from " +
          `${error.downloadURL}, and try again.`;
      }
      return "The Dorvel printer helper is not running on this computer: start it (or install it) and try again.";
    case KINDS.BLOCKED:
      return "The browser blocked the call to the printer helper: allow this site to reach apps on this device (local network access) and try again.";
    case KINDS.PERMISSION_PENDING:
      return "The browser is asking whether this site may reach apps on this device: choose Allow to use the printer helper.";
    case KINDS.REFUSED_ORIGIN:
      if (plainHttpOrigin(error.origin)) {
        return `The printer helper does not accept calls from ${error.origin}, a page served over plain http from ` +
          "another computer: serve the page over https (or open the app from its usual address).";
      }
      return `The printer helper does not accept calls from ${error.origin || "this web address"}; ` +
        "open the app from its usual address.";
    case KINDS.CSP_BLOCKED:
      return "This page's Content-Security-Policy does not let it connect to the printer helper: the site must " +
        `add ${error.helperURL || DEFAULT_HELPER_URL} to the policy's connect-src.`;
    case KINDS.OUTDATED:
      return `The printer helper on this computer is version ${error.version || "unknown"}, but this page needs ` +
        `version ${error.minVersion} or later: install the new version` +
        (error.downloadURL ? ` from ${error.downloadURL}.` : ".");
    case KINDS.TIMEOUT:
      return "The printer helper did not answer in time; try again.";
    case KINDS.OUTCOME_UNKNOWN:
      if (error.reason === STOPPED) {
        return "The printer helper stopped while it was sending this job, so it may have printed, in part or in " +
          "full: look at the printer, and print it again as a new job only if it did not print.";
      }
      if (error.reason === "still printing") {
        return "The print job is still printing or waiting for the printer; it was not sent twice. Sending it " +
          "again with the same job id never prints it twice, and tells how it ended.";
      }
      return "The print job went to the printer helper, but no answer came back, so it may have printed. " +
        "Sending it again with the same job id never prints it twice.";
    case KINDS.BAD_JOB_ID:
      return "Nothing was printed: the page gave the print job an id that the printer helper does not take " +
        "(1 to 64 characters from A-Z a-z 0-9 . _ : -).";
    case KINDS.JOB_ID_REUSED:
      return "Nothing was printed: the page gave this print job the id of another job (for another printer or " +
        "other data); each job needs an id of its own.";
    case KINDS.UNMAPPABLE:
      return `Nothing was printed: the text holds ${error.character ? characterName(error.character) : "a character"}` +
        (error.position !== null ? ` at position ${error.position}` : "") +
        `, which the printer's code page${error.encoding ? ` ${error.encoding}` : ""} does not have.`;
    case KINDS.NO_STATUS:
      return "The printer did not answer a status request, so its state is not known; it may still print " +
        "(some printers do not tell their state over the network).";
    case KINDS.PRINTER:
      if (error.call === "/status") return "Could not ask for the printer's status: " + reasonText(error.reason) + ".";
      if (error.call === "/probe") return "The printer did not answer: " + reasonText(error.reason) + ".";
      if (error.call === "/job") return "Could not ask for the print job's state: " + reasonText(error.reason) + ".";
      if (error.call === "/events") return "Could not listen to the printer helper's events: " + reasonText(error.reason) + ".";
      if (error.notSent) return "Did not print: " + reasonText(error.reason) + "; nothing of the job reached the printer.";
      if (error.jobId !== null && error.reason === "timeout") {
        // An older helper answers a repeat of a job that is still printing
        // with "timeout" too: printing it under a new id could print it twice.
        return "The job may not have printed, or only in part, or may still be printing: the printer did not " +
          "answer in time. Sending it again with the same job id tells how it ended and never prints it twice; " +
          "do not print it as a new job before someone has looked at the printer.";
      }
      if (error.jobId !== null && !nothingSent(error.reason)) {
        return "The job may not have printed, or only in part: " + reasonText(error.reason) + ".";
      }
      return "Did not print: " + reasonText(error.reason) + ".";
    default:
      return "Something other than the Dorvel printer helper answers on this computer's port 9109.";
  }
}

// A printer's state in words, as in "The printer is ready to print".
const STATES = {
  idle: "ready to print",
  printing: "printing",
  warmup: "warming up",
  other: "in some other state",
  unknown: "in an unknown state",
  down: "down: it cannot print",
  paused: "paused in this computer's print queue",
};

/**
 * A printer's state in words ("ready to print", "warming up", ...).
 * @param {PrinterState | string} state
 * @returns {string}
 */
export function stateText(state) {
  return STATES[state] || (state ? `in the state "${state}"` : "in an unknown state");
}

// A printer's problem in words, as in "Problems: the roll is out".
const PROBLEMS = {
  "low paper": "the paper is running low",
  "no paper": "the paper is out",
  "low toner": "the toner is running low",
  "no toner": "the toner is out",
  "door open": "a door or cover is open",
  jammed: "the paper is jammed",
  offline: "it is offline",
  "service requested": "it needs attention",
  "input tray missing": "an input tray is missing",
  "output tray missing": "an output tray is missing",
  "marker supply missing": "its ink or toner is missing",
  "output near full": "the output tray is almost full",
  "output full": "the output tray is full",
  "input tray empty": "an input tray is empty",
  "overdue maintenance": "its maintenance is overdue",
  paused: "it is paused",
  error: "it reports an error",
  "head open": "the print head is open",
  "ribbon out": "the ribbon is out",
  "drawer open": "the cash drawer is open",
  "no answer": "it gave no answer to the status request",
  "not accepting jobs": "its print queue does not accept jobs",
};

/**
 * A printer's problem in words ("the paper is out", ...).
 * @param {PrinterProblem | string} problem
 * @returns {string}
 */
export function problemText(problem) {
  return PROBLEMS[problem] || (problem ? `"${problem}"` : "an unknown problem");
}

// --- Printer status ------------------------------------------------------------

/**
 * What a printer says it is doing, as the helper names it: "idle" (ready),
 * "printing", "warmup", "other" (a state of its own), "unknown" (it does not
 * know itself) or "down" (it cannot print); a printer installed in the
 * system also "paused" (its queue is paused).
 * @typedef {"idle" | "printing" | "warmup" | "other" | "unknown" | "down" | "paused"} PrinterState
 */

/**
 * A problem a printer reports.
 * @typedef {"low paper" | "no paper" | "low toner" | "no toner" | "door open" | "jammed" | "offline" |
 *   "service requested" | "input tray missing" | "output tray missing" | "marker supply missing" |
 *   "output near full" | "output full" | "input tray empty" | "overdue maintenance" | "paused" | "error" |
 *   "head open" | "ribbon out" | "drawer open" | "no answer" | "not accepting jobs"} PrinterProblem
 */

/**
 * What a printer told of itself over SNMP. Each member is there only when
 * the printer told it: `problems` only when it reports at least one.
 * @typedef {Object} PrinterStatus
 * @property {string} [name] the printer's own name or model, e.g. "EPSON TM-T20III"
 * @property {PrinterState} [state]
 * @property {PrinterProblem[]} [problems] in the helper's order
 */

/**
 * A printer the helper remembers (found by a search, or printed to), with
 * what it last learnt of it. Only `host` is always there; name, state and
 * problems as in PrinterStatus, from the printer's last answer.
 * @typedef {Object} KnownPrinter
 * @property {string} host the printer's address, e.g. "192.168.1.20"
 * @property {string} [name]
 * @property {PrinterState} [state]
 * @property {PrinterProblem[]} [problems]
 * @property {string} [model] the model it announces over DNS-SD (since 1.1.0)
 */

/**
 * A printer installed in the system (a USB receipt printer, a shared
 * printer, ...), as printers({ installed: true }) lists it after the network
 * ones. The entry itself can be given to send(), status(), probe() and
 * rememberPrinter().
 * @typedef {Object} InstalledPrinter
 * @property {string} printer its name in the system's print queues
 * @property {string} name the same name, for lists that show `name`
 * @property {boolean} default whether it is the system's default printer
 * @property {PrinterState} [state]
 * @property {PrinterProblem[]} [problems]
 */

// Where a call goes: a network printer's address (a string, as always, or
// { host }), or a printer installed in the system ({ printer: "NAME" }).
// null for anything else, which the calls treat as they always did.
function targetOf(where) {
  if (where === null || typeof where !== "object") return null;
  const printer = typeof where.printer === "string";
  const host = typeof where.host === "string";
  if (printer && host) throw new TypeError("give a printer's address (host) or an installed printer's name (printer), not both");
  if (printer) return { member: "printer", value: where.printer, key: "\nprinter " + where.printer, label: `printer "${where.printer}"` };
  if (host) return { member: "host", value: where.host, key: where.host.trim(), label: where.host };
  return null;
}

// The member of a request body that names the printer, and the printer in
// messages and as the key of its line of jobs.
function addressOf(where) {
  const t = targetOf(where);
  if (t) return t;
  return { member: "host", value: String(where), key: String(where).trim(), label: where };
}

// An installed printer as /printers lists it, or null when it is not one.
function installedOf(p) {
  if (p === null || typeof p !== "object" || typeof p.name !== "string" || p.name === "") return null;
  return { printer: p.name, ...statusOf(p), name: p.name, default: p.default === true };
}

// The members of a status that the helper gave, with the types they must
// have; anything else is left out.
function statusOf(answer) {
  const s = {};
  if (typeof answer.name === "string" && answer.name !== "") s.name = answer.name;
  if (typeof answer.state === "string" && answer.state !== "") s.state = answer.state;
  if (Array.isArray(answer.problems)) {
    const problems = answer.problems.filter((p) => typeof p === "string" && p !== "");
    if (problems.length) s.problems = problems;
  }
  return s;
}

// The model a printer announces over DNS-SD, when /printers gave one.
function modelOf(p) {
  return typeof p.model === "string" && p.model !== "" ? { model: p.model } : {};
}

// --- Print data --------------------------------------------------------------------

// Standard base64 of the bytes, as a list of pieces that join to the whole
// text. Each piece encodes 3 * 8192 bytes, a multiple of three, so only the
// last one can end in "=" and the pieces can simply be put one after another;
// String.fromCharCode gets at most 24,576 arguments at a time.
export function base64Pieces(bytes) {
  const step = 3 * 8192;
  const pieces = [];
  for (let i = 0; i < bytes.length; i += step) {
    pieces.push(btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + step))));
  }
  return pieces;
}

const PARTS = "a string, a Uint8Array (or another typed array or an ArrayBuffer), a Blob, or an array of these";

async function partBytes(part, encoding, unmappable, where) {
  if (typeof part === "string") return encodeText(part, encoding, { unmappable, where });
  if (part instanceof Uint8Array) return part;
  if (part instanceof ArrayBuffer) return new Uint8Array(part);
  if (ArrayBuffer.isView(part)) return new Uint8Array(part.buffer, part.byteOffset, part.byteLength);
  if (typeof Blob !== "undefined" && part instanceof Blob) return new Uint8Array(await part.arrayBuffer());
  throw new TypeError(`print data must be ${PARTS}`);
}

// The job's bytes: one part, or the parts one after another.
async function toBytes(data, encoding, unmappable) {
  encodingName(encoding); // an unknown encoding is refused even for bytes
  if (!Array.isArray(data)) return partBytes(data, encoding, unmappable, "");
  const parts = [];
  for (const [i, part] of data.entries()) {
    if (Array.isArray(part)) throw new TypeError(`print data must be ${PARTS}; arrays do not nest`);
    parts.push(await partBytes(part, encoding, unmappable, ` in data[${i}]`));
  }
  if (parts.length === 1) return parts[0];
  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    all.set(p, at);
    at += p.length;
  }
  return all;
}

// The largest job, in bytes, that fits the helper's body limit for this host
// (with room for "timeoutMs" and the longest job id).
export function maxJobBytes(host) {
  const t = addressOf(host);
  const frame = JSON.stringify({ [t.member]: t.value, base64: "", jobId: "" }).length + 64 + 24;
  return Math.floor((MAX_BODY_BYTES - frame) / 4) * 3;
}

// --- Requests ----------------------------------------------------------------

// Time limits of the helper itself (whole milliseconds).
function printLimit(t) {
  t = Math.trunc(Number(t) || 0);
  if (t < 1) t = 8000;
  if (t < 500) t = 500;
  if (t > 30000) t = 30000;
  return t;
}

// A positive number of milliseconds, or the fallback.
function millis(value, fallback) {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

// A signal that aborts after ms, or when the caller's own signal aborts.
function limit(ms, callerSignal) {
  const controller = new AbortController();
  const state = { timedOut: false };
  const timer = setTimeout(() => {
    state.timedOut = true;
    controller.abort(new DOMException("time limit", "TimeoutError"));
  }, ms);
  const onAbort = () => controller.abort(callerSignal.reason);
  if (callerSignal) {
    if (callerSignal.aborted) onAbort();
    else callerSignal.addEventListener("abort", onAbort, { once: true });
  }
  const done = () => {
    clearTimeout(timer);
    if (callerSignal) callerSignal.removeEventListener("abort", onAbort);
  };
  return { signal: controller.signal, state, done };
}

// The exchange with one helper; `where` is read at every call, so that
// configure() takes effect at once. where: { helperURL, appOrigin, downloadURL }.
function transport(where) {
  // Does anything answer on the helper's address at all? A no-cors request
  // gets an opaque answer when a server replies, whatever its cross-origin
  // headers, and fails only when nothing could be reached.
  async function answersAtAll() {
    const l = limit(3000);
    try {
      await fetch(where.helperURL + "/hello", { mode: "no-cors", cache: "no-store", signal: l.signal });
      return true;
    } catch {
      return false;
    } finally {
      l.done();
    }
  }

  // Turns a fetch() rejection into a DorvelError. From a page, a helper that
  // is not running, a call that the browser blocked, a refusal of the page's
  // origin (403 without cross-origin headers) and another program on the
  // port all arrive as the same TypeError. A second, opaque request tells
  // "nothing answers" from the rest; the browser's permission and the page's
  // own origin tell the rest apart as far as a page can. See docs/web.md.
  async function classify(err, path) {
    const origin = pageOrigin();
    if (pageIsPlainHttp()) {
      return new DorvelError(KINDS.REFUSED_ORIGIN,
        `${origin} is an http page on another computer, which the helper never admits and browsers do not let ` +
        `reach this computer: serve the page over https (${path} failed)`, { cause: err, origin });
    }
    const permission = await browserPermission();
    const answers = await answersAtAll();
    if (await cspBlocks(where.helperURL)) {
      return new DorvelError(KINDS.CSP_BLOCKED,
        `the page's Content-Security-Policy does not allow connections to ${where.helperURL} ` +
        `(its connect-src must name it), so ${path} was not sent`, { cause: err, helperURL: where.helperURL });
    }
    if (!answers) {
      if (permission === "denied") {
        return new DorvelError(KINDS.BLOCKED,
          `the browser's local network permission for ${origin} is denied, so ${path} could not reach the helper`, { cause: err });
      }
      return new DorvelError(KINDS.NOT_RUNNING,
        `nothing answers at ${where.helperURL}: the helper is not running or cannot be reached`,
        { cause: err, downloadURL: where.downloadURL });
    }
    if (permission === "denied") {
      return new DorvelError(KINDS.BLOCKED,
        `the browser's local network permission for ${origin} is denied, so it hid the answer to ${path}`, { cause: err });
    }
    const admitted = originAdmitted(origin, where.appOrigin);
    if (admitted === false) {
      return new DorvelError(KINDS.REFUSED_ORIGIN,
        `the helper does not admit calls from ${origin}, so the browser hid its answer to ${path}`, { cause: err, origin });
    }
    const notBlocked = pageIsLocal() || permission === "granted";
    if (admitted === true && notBlocked) {
      // The helper answers an admitted page with its cross-origin headers, so
      // what answers here is another program.
      return new DorvelError(KINDS.UNEXPECTED,
        `something answers at ${where.helperURL}, but not as the Dorvel helper does (no cross-origin answer to ${path})`,
        { cause: err });
    }
    if (admitted === null) {
      // An https page other than the production origin the client was given
      // (or none was given). The opaque request went through, so the
      // browser's local network checks, which stop every kind of request,
      // did not stop this one: what failed is the cross-origin answer. The
      // helper answers a page it does not admit with a bare 403, which the
      // browser hides as it hides another program's answer; the helper
      // admits only its own https origins, so it is named as the cause.
      return new DorvelError(KINDS.REFUSED_ORIGIN,
        `the helper (or another program on its port) did not let ${origin} read its answer to ${path}; ` +
        "the helper admits only the https origins it was built or set up for", { cause: err, origin });
    }
    return new DorvelError(KINDS.BLOCKED,
      `the helper runs, but the browser did not let ${origin || "this page"} read its answer to ${path} ` +
      "(cross-origin rules or local network permission)", { cause: err });
  }

  async function exchange(path, body, timeLimitMs, callerSignal, jobId) {
    watchCsp();
    const l = limit(timeLimitMs, callerSignal);
    // From the fetch() call on, the request can reach the helper, unless the
    // caller's signal had already ended it.
    const handedOver = !l.signal.aborted;
    let response;
    let text;
    try {
      response = await fetch(where.helperURL + path, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body,
        cache: "no-store",
        credentials: "omit",
        signal: l.signal,
      });
      text = await response.text();
    } catch (err) {
      const seconds = Math.round(timeLimitMs / 100) / 10;
      const aborted = callerSignal && callerSignal.aborted;
      if (jobId !== null && handedOver && (l.state.timedOut || aborted)) {
        const what = l.state.timedOut ? `no answer to ${path} came within ${seconds} s` : `the call to ${path} was aborted`;
        throw new DorvelError(KINDS.OUTCOME_UNKNOWN,
          `${what} after the job went to the helper, so it may have printed; ` +
          `sending it again with jobId "${jobId}" never prints it twice`, { cause: l.state.timedOut ? err : callerSignal.reason });
      }
      if (l.state.timedOut) {
        throw new DorvelError(KINDS.TIMEOUT, `the helper did not answer ${path} within ${seconds} s`, { cause: err });
      }
      if (aborted) throw err;
      throw await classify(err, path);
    } finally {
      l.done();
    }
    if (response.status === 403) {
      throw new DorvelError(KINDS.REFUSED_ORIGIN, `the helper refused ${path} from ${pageOrigin() || "this page"}`,
        { status: 403, origin: pageOrigin() || null });
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      value = null;
    }
    if (response.status !== 200 || value === null || typeof value !== "object" || typeof value.ok !== "boolean") {
      throw new DorvelError(KINDS.UNEXPECTED,
        `unexpected answer to ${path}: status ${response.status}, ${JSON.stringify(text.slice(0, 80))}`,
        { status: response.status });
    }
    return value;
  }

  // POSTs a JSON body and gives the helper's parsed answer. jobId: for a
  // print job, its id; every DorvelError then carries it, and a time-out or
  // an abort after the request went out is kind "outcome-unknown", since the
  // helper may have printed the job by then.
  return async function call(path, body, timeLimitMs, callerSignal, jobId = null) {
    try {
      return await exchange(path, body, timeLimitMs, callerSignal, jobId);
    } catch (err) {
      if (err instanceof DorvelError) {
        if (jobId !== null) err.jobId = jobId;
        err.call = path;
      }
      throw err;
    }
  };
}

function printerFailure(result, what, jobId = null, call = null, notSent = false) {
  const reason = typeof result.error === "string" ? result.error : "";
  const kind = reason === "bad job id" ? KINDS.BAD_JOB_ID
    : reason === "job id used for another job" ? KINDS.JOB_ID_REUSED
    : reason === "no status" ? KINDS.NO_STATUS
    : reason === STOPPED ? KINDS.OUTCOME_UNKNOWN
    : KINDS.PRINTER;
  return new DorvelError(kind, `${what}: ${reason || "failed"}`, { reason, result, status: 200, jobId, call, notSent });
}

// Waits for the promise (its outcome does not matter) or the signal's abort.
function turn(before, signal) {
  if (!signal) return before;
  signal.throwIfAborted();
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener("abort", onAbort, { once: true });
    before.then(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    });
  });
}

// Where rememberPrinter() keeps the printer when the page has no storage (a
// sandboxed frame, storage switched off): in memory, for this page's life.
function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  };
}

function pageStorage() {
  try {
    if (globalThis.localStorage) return globalThis.localStorage;
  } catch {
    // no storage for this page (a sandboxed frame, storage switched off)
  }
  return null;
}

// --- The client ----------------------------------------------------------------

/**
 * A client of the helper with its own settings, its own remembered printer
 * and its own line of jobs per printer. See dorvel-printer.d.ts for the
 * options and calls.
 * @param {import("./dorvel-printer.js").ClientOptions} [options]
 */
export function createClient(options = {}) {
  return makeClient(options, { ordered: true });
}

function makeClient(options, { ordered, where: shared = null }) {
  const o = {
    helperURL: String(options.helperURL ?? DEFAULT_HELPER_URL).replace(/\/+$/, ""),
    appOrigin: options.appOrigin || null,
    minVersion: options.minVersion ? String(options.minVersion) : null,
    downloadURL: options.downloadURL ? String(options.downloadURL) : null,
    helloTimeoutMs: millis(options.helloTimeoutMs, 3000),
    permissionTimeoutMs: millis(options.permissionTimeoutMs, 120000),
    searchWaitMs: millis(options.searchWaitMs, 0),
    printerTimeoutMs: millis(options.printerTimeoutMs, 0),
    requestTimeoutMs: millis(options.requestTimeoutMs, 0),
    storage: options.storage ?? null,
    storageKey: String(options.storageKey ?? "dorvel-printer:default"),
    followMs: millis(options.followMs, 60000),
    askPrinters: options.askPrinters === true,
  };
  // The first edition's functions share settings that configure() changes.
  const where = shared ?? o;
  const exchange = transport(where);
  const call = async (...args) => {
    try {
      return await exchange(...args);
    } catch (err) {
      if (isDorvelError(err) && err.kind === KINDS.NOT_RUNNING) helperVersion = null;
      throw await olderHelper(err, args[0], args[3]);
    }
  };
  // An answer the module does not understand, to a call other than /hello,
  // most often comes from a helper older than the module: /hello tells, and
  // the page hears "outdated" (with the download) instead of "unexpected".
  async function olderHelper(err, path, signal) {
    if (!isDorvelError(err) || err.kind !== KINDS.UNEXPECTED || path === "/hello") return err;
    let answer;
    try {
      answer = await exchange("/hello", "{}", o.helloTimeoutMs, signal);
    } catch {
      return err;
    }
    if (answer.helper !== "dorvel" || typeof answer.version !== "string") return err;
    helperVersion = answer.version;
    if (compareVersions(answer.version, MIN_HELPER_VERSION) >= 0) return err;
    const old = outdated(answer.version, MIN_HELPER_VERSION, "this page");
    old.call = path;
    old.cause = err;
    return old;
  }
  // The page's limit of a call: the call's own option, the client's, or the
  // call's default.
  const within = (given, fallback) => millis(given, o.requestTimeoutMs || fallback);
  // Where the remembered printer is kept: the given storage, the page's
  // localStorage, or memory when neither can be used. Found on first use.
  let store = null;
  const storage = () => store ?? (store = (options.storage === undefined ? pageStorage() : options.storage) ?? memoryStorage());
  // A printer's line of jobs: the promise that settles when the last job
  // given to it has ended.
  const lines = new Map();
  // The role keys this client has written, for a move to memory storage.
  const rolesSeen = new Set();

  // --- Job states and events (helper 1.2.0) -------------------------------------

  // The helper's version as its last /hello answer told it, for the calls
  // that need a later helper; forgotten when nothing answers.
  let helperVersion = null;

  // Which helper answers, without hello()'s version check: job() and the
  // watch of the helper judge the version themselves.
  async function whoAnswers(signal) {
    const asking = (await permissionState()) === "prompt";
    const answer = await call("/hello", "{}", asking ? o.permissionTimeoutMs : o.helloTimeoutMs, signal);
    if (answer.helper !== "dorvel") {
      throw new DorvelError(KINDS.UNEXPECTED, "the program on port 9109 is not the Dorvel printer helper", { call: "/hello" });
    }
    helperVersion = typeof answer.version === "string" ? answer.version : "";
    return answer;
  }

  // The helper version job() and the events need: LIVE_HELPER_VERSION, or
  // the page's minVersion when that is higher.
  const liveNeed = () => (o.minVersion && compareVersions(o.minVersion, LIVE_HELPER_VERSION) > 0 ? o.minVersion : LIVE_HELPER_VERSION);

  function outdated(version, need, what) {
    return new DorvelError(KINDS.OUTDATED, `the helper is version ${version || "unknown"}; ${what} needs ${need} or later`,
      { version: version || null, minVersion: need, downloadURL: o.downloadURL, call: "/hello" });
  }

  async function needLiveHelper(what, signal) {
    const need = liveNeed();
    // A version heard before that is too old is asked again: the user may
    // have installed the new helper since.
    if (helperVersion === null || compareVersions(helperVersion, need) < 0) await whoAnswers(signal);
    if (compareVersions(helperVersion, need) < 0) throw outdated(helperVersion, need, what);
  }

  const ENDED = ["printed", "failed", "unknown"];

  async function jobState(id, ms, signal) {
    const result = await call("/job", JSON.stringify({ jobId: id }), ms, signal);
    if (!result.ok) throw printerFailure(result, `could not ask for the state of job ${id}`, id, "/job");
    if (typeof result.state !== "string" || result.state === "") {
      throw new DorvelError(KINDS.UNEXPECTED, "unexpected answer to /job: it holds no state", { result, status: 200, call: "/job" });
    }
    const info = { jobId: id, state: result.state };
    if (typeof result.error === "string" && result.error !== "") info.error = result.error;
    return info;
  }

  // The listeners of the job events that follow() waits on.
  const jobWaiters = new Set();

  // The next job event of the id, or null when none came within ms.
  function jobEvent(id, ms, signal) {
    return new Promise((resolve, reject) => {
      const heard = (event) => { if (event.jobId === id) end(event); };
      const onAbort = () => { cleanUp(); reject(signal.reason); };
      const timer = setTimeout(() => end(null), Math.max(0, ms));
      function cleanUp() {
        clearTimeout(timer);
        jobWaiters.delete(heard);
        if (signal) signal.removeEventListener("abort", onAbort);
      }
      function end(value) {
        cleanUp();
        resolve(value);
      }
      if (signal && signal.aborted) return onAbort();
      jobWaiters.add(heard);
      if (signal) signal.addEventListener("abort", onAbort, { once: true });
    });
  }

  // Asks for the job's state until it has ended or ms have passed, and gives
  // the last one. With the client's event stream open, the job's events end
  // the wait at once (and /job is asked every 5 s in case one is missed);
  // without it, /job is asked after 0.25 s, then less and less often, at
  // least every 2 s.
  async function follow(id, ms, requestMs, signal) {
    const end = Date.now() + ms;
    let pause = 250;
    for (;;) {
      const info = await jobState(id, requestMs, signal);
      const left = end - Date.now();
      if (ENDED.includes(info.state) || left <= 0) return info;
      const event = await jobEvent(id, Math.min(left, watch.open ? 5000 : pause), signal);
      if (event && (event.state === "printed" || event.state === "failed")) {
        const ended = { jobId: id, state: event.state };
        if (typeof event.error === "string" && event.error !== "") ended.error = event.error;
        return ended;
      }
      pause = Math.min(2 * pause, 2000);
    }
  }

  async function job(id, { followMs, requestTimeoutMs, signal } = {}) {
    if (typeof id !== "string") throw new TypeError("a job id must be a string");
    if (!JOB_ID.test(id)) {
      throw new DorvelError(KINDS.BAD_JOB_ID,
        `bad job id ${JSON.stringify(id.slice(0, 80))} (1 to 64 characters from A-Z a-z 0-9 . _ : -)`, { reason: "bad job id", jobId: id });
    }
    const ms = within(requestTimeoutMs, 5000);
    await needLiveHelper("job()", signal);
    const wait = millis(followMs, 0);
    try {
      return wait ? await follow(id, wait, ms, signal) : await jobState(id, ms, signal);
    } catch (err) {
      if (isDorvelError(err) && err.kind === KINDS.UNEXPECTED && err.status === 404) {
        // Another helper answers now, one without /job.
        helperVersion = null;
        await needLiveHelper("job()", signal);
      }
      throw err;
    }
  }

  // A send answered "still printing" (its first attempt, under the same id,
  // waits for its turn or prints): the send ends as the first attempt does,
  // followed for at most followMs. Nothing is sent again.
  async function outcomeOf(id, where, { followMs, signal }) {
    const ms = millis(followMs, o.followMs);
    let info;
    try {
      info = await follow(id, ms, 5000, signal);
    } catch (err) {
      throw new DorvelError(KINDS.OUTCOME_UNKNOWN,
        `job ${id} was still printing at ${where.label}, and following it failed (${err && err.message}); ` +
        `sending it again with jobId "${id}" never prints it twice`, { reason: "still printing", jobId: id, call: "/send", cause: err });
    }
    if (info.state === "printed") return { ok: true, jobId: id };
    if (info.state === "failed") throw sendFailure({ ok: false, error: info.error ?? "" }, where, id);
    if (info.state === "unknown") {
      // Forgotten: it ended before any of it reached the printer.
      throw new DorvelError(KINDS.PRINTER,
        `did not print at ${where.label}: the first attempt of job ${id} ended before any of it reached the printer`,
        { reason: "not printed", jobId: id, call: "/send" });
    }
    throw new DorvelError(KINDS.OUTCOME_UNKNOWN,
      `job ${id} was still ${info.state} at ${where.label} after ${Math.round(ms / 100) / 10} s of following it; ` +
      `sending it again with jobId "${id}" never prints it twice`, { reason: "still printing", jobId: id, call: "/send" });
  }

  // The event stream and the watch of the helper. One EventSource per
  // client, open while it has listeners of printer, job or search events;
  // while none is open and someone listens for the helper, /hello is asked
  // after 1 s, then after twice as long each time, at most every 30 s (back
  // to 1 s when the helper came or went).
  const listeners = new Map();
  const watch = { on: false, gen: 0, busy: false, timer: null, stream: null, open: false, delay: 1000,
    up: null, version: null, trouble: null };
  let permissionWatch = null;

  const count = (names) => names.reduce((n, name) => n + (listeners.get(name)?.size ?? 0), 0);
  const wantsStream = () => count(STREAM_EVENTS) > 0;

  function emit(name, value) {
    if (name === "job") for (const heard of [...jobWaiters]) heard(value);
    for (const listener of [...(listeners.get(name) ?? [])]) {
      try {
        listener(value);
      } catch (err) {
        // A listener's own fault is the page's: reported, and the others still hear the event.
        if (typeof globalThis.reportError === "function") globalThis.reportError(err);
        else console.error(err);
      }
    }
  }

  function on(name, listener) {
    if (!EVENT_NAMES.includes(name)) {
      throw new TypeError(`there is no event ${JSON.stringify(String(name))}; listen to one of ${EVENT_NAMES.join(", ")}`);
    }
    if (typeof listener !== "function") throw new TypeError("a listener must be a function");
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    // Each on() is a listener of its own, even for the same function.
    const entry = (value) => listener(value);
    set.add(entry);
    update();
    let listening = true;
    return () => {
      if (!listening) return;
      listening = false;
      set.delete(entry);
      update();
    };
  }

  function update() {
    const needed = wantsStream() || count(["helper"]) > 0;
    if (needed && !watch.on) {
      watch.on = true;
      schedule(0);
    } else if (!needed && watch.on) {
      stopWatch();
    } else if (watch.on && watch.stream && !wantsStream()) {
      closeStream();
      schedule(0);
    } else if (watch.on && !watch.stream && wantsStream() && !watch.busy) {
      schedule(0);
    }
    updatePermissionWatch();
  }

  function schedule(ms) {
    clearTimeout(watch.timer);
    watch.timer = setTimeout(tick, ms);
  }

  function backoff() {
    const ms = watch.delay;
    watch.delay = Math.min(2 * ms, 30000);
    return ms;
  }

  function stopWatch() {
    watch.on = false;
    watch.gen++;
    clearTimeout(watch.timer);
    watch.timer = null;
    closeStream();
    Object.assign(watch, { delay: 1000, up: null, version: null, trouble: null });
  }

  function closeStream() {
    if (watch.stream) watch.stream.close();
    watch.stream = null;
    watch.open = false;
  }

  // The helper came (up: true, with its version) or went: told to the
  // "helper" listeners when it changed.
  function presence(up, version = null) {
    if (watch.up === up && watch.version === version) return;
    watch.up = up;
    watch.version = version;
    watch.delay = 1000;
    emit("helper", up ? { state: "up", version } : { state: "down" });
  }

  // A failure of the watch for the "error" listeners, once until it changes.
  function trouble(err) {
    const key = isDorvelError(err) ? `${err.kind} ${err.reason ?? ""} ${err.version ?? ""}` : String(err);
    if (watch.trouble === key) return;
    watch.trouble = key;
    emit("error", err);
  }

  async function tick() {
    watch.timer = null;
    if (!watch.on || watch.stream || watch.busy) return;
    const gen = watch.gen;
    watch.busy = true;
    let answer = null;
    let failure = null;
    try {
      answer = await whoAnswers();
    } catch (err) {
      failure = err;
    }
    watch.busy = false;
    if (gen !== watch.gen) {
      // stopped while asking (and maybe started again)
      if (watch.on && !watch.stream) schedule(0);
      return;
    }
    if (answer) {
      presence(true, helperVersion);
      if (wantsStream()) {
        const need = liveNeed();
        if (compareVersions(helperVersion, need) < 0) {
          trouble(outdated(helperVersion, need, "listening to the helper's events"));
        } else if (typeof globalThis.EventSource !== "function") {
          trouble(new DorvelError(KINDS.UNEXPECTED, "this browser has no EventSource: the helper's events cannot be heard",
            { call: "/events" }));
        } else {
          openStream();
          return;
        }
      }
    } else if (isDorvelError(failure) && failure.kind === KINDS.NOT_RUNNING) {
      presence(false);
    } else {
      trouble(failure);
    }
    schedule(backoff());
  }

  function openStream() {
    const stream = new globalThis.EventSource(where.helperURL + "/events" + (o.askPrinters ? "?ask=1" : ""));
    watch.stream = stream;
    watch.open = false;
    stream.addEventListener("open", () => {
      if (watch.stream !== stream) return;
      watch.open = true;
      watch.delay = 1000;
      watch.trouble = null;
    });
    for (const name of STREAM_EVENTS) {
      stream.addEventListener(name, (e) => {
        if (watch.stream !== stream) return;
        let data = null;
        try {
          data = JSON.parse(e.data);
        } catch {
          // not one of the helper's events
        }
        if (data !== null && typeof data === "object" && !Array.isArray(data)) emit(name, data);
      });
    }
    // The helper went away, dropped the stream, or did not open it: the
    // module closes it (EventSource would try again on its own) and asks
    // /hello whether the helper still runs.
    stream.addEventListener("error", async () => {
      if (watch.stream !== stream) return;
      const opened = watch.open;
      closeStream();
      if (opened) return schedule(0);
      const gen = watch.gen;
      const why = await refusal();
      if (gen !== watch.gen || !watch.on) return;
      if (why) trouble(new DorvelError(KINDS.PRINTER, `the helper did not open an event stream: ${why}`,
        { reason: why, result: { ok: false, error: why }, status: 200, call: "/events" }));
      if (!watch.stream && !watch.busy) schedule(backoff());
    });
  }

  // Why the helper did not open a stream: its answer to a plain GET of
  // /events ("too many listeners", "quitting"), or null. A stream that does
  // open is closed again at once.
  async function refusal() {
    const stop = new AbortController();
    const timer = setTimeout(() => stop.abort(), o.helloTimeoutMs);
    try {
      const response = await fetch(where.helperURL + "/events", { cache: "no-store", credentials: "omit", signal: stop.signal });
      if (!/^application\/json/i.test(response.headers.get("content-type") ?? "")) return null;
      const value = JSON.parse(await response.text());
      return value && value.ok === false && typeof value.error === "string" ? value.error : null;
    } catch {
      return null;
    } finally {
      clearTimeout(timer);
      stop.abort();
    }
  }

  // The browser's PermissionStatus, watched while "permission" has listeners.
  async function updatePermissionWatch() {
    const wanted = count(["permission"]) > 0;
    if (wanted && !permissionWatch) {
      const mine = (permissionWatch = { stop: null });
      const status = await permissionStatus();
      if (permissionWatch !== mine || !status || typeof status.addEventListener !== "function") return;
      const changed = () => emit("permission", { state: permissionName(status.state) });
      status.addEventListener("change", changed);
      mine.stop = () => status.removeEventListener("change", changed);
    } else if (!wanted && permissionWatch) {
      if (permissionWatch.stop) permissionWatch.stop();
      permissionWatch = null;
    }
  }

  async function hello({ requestTimeoutMs, signal, onPermissionPrompt } = {}) {
    const permission = await permissionState();
    // While the browser asks the user, the request waits for the answer: the
    // short limit would report a helper that does not answer.
    const asking = permission === "prompt";
    if (asking && typeof onPermissionPrompt === "function") onPermissionPrompt();
    const ms = millis(requestTimeoutMs, asking ? o.permissionTimeoutMs : o.helloTimeoutMs);
    let answer;
    try {
      answer = await call("/hello", "{}", ms, signal);
    } catch (err) {
      if (asking && err instanceof DorvelError && err.kind === KINDS.TIMEOUT && (await permissionState()) === "prompt") {
        throw new DorvelError(KINDS.PERMISSION_PENDING,
          `the browser is still asking the user whether ${pageOrigin() || "this page"} may reach the helper ` +
          `(no answer within ${Math.round(ms / 1000)} s)`, { cause: err, call: "/hello" });
      }
      throw err;
    }
    if (answer.helper !== "dorvel") {
      throw new DorvelError(KINDS.UNEXPECTED, "the program on port 9109 is not the Dorvel printer helper", { call: "/hello" });
    }
    helperVersion = typeof answer.version === "string" ? answer.version : "";
    // The page's minVersion, or this module's own need when that is higher.
    const need = o.minVersion && compareVersions(o.minVersion, MIN_HELPER_VERSION) > 0 ? o.minVersion : MIN_HELPER_VERSION;
    if (compareVersions(answer.version, need) < 0) {
      const version = typeof answer.version === "string" ? answer.version : null;
      throw new DorvelError(KINDS.OUTDATED,
        `the helper is version ${version ?? "unknown"}; this page needs ${need} or later`,
        { version, minVersion: need, downloadURL: o.downloadURL, call: "/hello" });
    }
    return answer;
  }

  async function connect(callOptions = {}) {
    const answer = await hello(callOptions);
    return { ...answer, permission: await permissionState() };
  }

  async function find({ searchWaitMs, requestTimeoutMs, signal } = {}) {
    const wait = Math.trunc(millis(searchWaitMs, o.searchWaitMs));
    const result = await call("/find", JSON.stringify(wait ? { timeoutMs: wait } : {}),
      within(requestTimeoutMs, 90000), signal);
    if (!result.ok) throw printerFailure(result, "search failed", null, "/find");
    return Array.isArray(result.found) ? result.found : [];
  }

  async function known(ms, signal, installed) {
    const result = await call("/printers", installed ? '{"installed":true}' : "{}", ms, signal);
    if (!result.ok) throw printerFailure(result, "could not list the printers", null, "/printers");
    if (!Array.isArray(result.printers)) {
      throw await olderHelper(new DorvelError(KINDS.UNEXPECTED, "unexpected answer to /printers: it holds no list of printers",
        { result, status: 200, call: "/printers" }), "/printers", signal);
    }
    const list = result.printers
      .filter((p) => p !== null && typeof p === "object" && typeof p.host === "string")
      .map((p) => ({ host: p.host, ...statusOf(p), ...modelOf(p) }));
    if (!installed) return list;
    // The printers installed in the system follow the network ones (an
    // older helper lists none).
    const more = Array.isArray(result.installed) ? result.installed.map(installedOf).filter(Boolean) : [];
    return list.concat(more);
  }

  async function printers({ search = "never", searchWaitMs, requestTimeoutMs, signal, installed = false } = {}) {
    if (!["never", "if-none", "always"].includes(search)) {
      throw new RangeError(`search must be "never", "if-none" or "always", not ${JSON.stringify(search)}`);
    }
    const end = Date.now() + within(requestTimeoutMs, search === "never" ? 5000 : 95000);
    const left = () => Math.max(1, end - Date.now());
    const withInstalled = installed === true;
    if (search === "never") return known(left(), signal, withInstalled);
    // The list comes at once (the installed printers within 2 s); only the
    // search takes long.
    const listing = () => known(Math.min(left(), 5000), signal, withInstalled);
    if (search === "if-none") {
      const list = await listing();
      if (list.length) return list;
    }
    await find({ searchWaitMs, requestTimeoutMs: left(), signal });
    return listing();
  }

  async function status(host, { printerTimeoutMs, requestTimeoutMs, signal, ask } = {}) {
    const given = millis(printerTimeoutMs, o.printerTimeoutMs);
    const t = printLimit(given);
    const where = addressOf(host);
    const body = { [where.member]: where.value };
    if (given) body.timeoutMs = Math.trunc(given);
    // Asking on the print port waits for the printer's turn first (up to
    // the limit), then asks within the limit.
    const asking = ask !== undefined && ask !== null;
    if (asking) body.ask = String(ask);
    const result = await call("/status", JSON.stringify(body), within(requestTimeoutMs, (asking ? 2 * t : t) + 5000), signal);
    if (!result.ok) {
      const what = result.error === "no status"
        ? `${where.label} did not answer a status request within ${t / 1000} s`
        : `could not ask ${where.label} for its status`;
      throw printerFailure(result, what, null, "/status");
    }
    return statusOf(result);
  }

  async function probe(host, { printerTimeoutMs, requestTimeoutMs, signal } = {}) {
    const given = millis(printerTimeoutMs, o.printerTimeoutMs);
    const where = addressOf(host);
    if (where.member === "printer") {
      // The system's print queue holds the device: the probe asks it
      // whether the printer is there (and not paused) instead.
      const st = await status(host, { printerTimeoutMs, requestTimeoutMs, signal });
      if (st.state === "paused") {
        throw printerFailure({ ok: false, error: "printer paused" }, `${where.label} is paused`, null, "/status");
      }
      return { ok: true };
    }
    const job = { host: where.value };
    if (given) job.timeoutMs = Math.trunc(given);
    const result = await call("/probe", JSON.stringify(job), within(requestTimeoutMs, printLimit(given) + 5000), signal);
    if (!result.ok) throw printerFailure(result, `${where.label} did not answer`, null, "/probe");
    return result;
  }

  async function sendNow(host, bytes, id, sendOptions) {
    const { printerTimeoutMs, requestTimeoutMs, signal } = sendOptions;
    // Nothing has gone out yet: a signal that has already ended the call
    // rejects with its own reason.
    if (signal) signal.throwIfAborted();
    const given = millis(printerTimeoutMs, o.printerTimeoutMs);
    const where = addressOf(host);
    const head = JSON.stringify({ [where.member]: where.value, jobId: id }).slice(0, -1);
    const tail = given ? `","timeoutMs":${Math.trunc(given)}}` : '"}';
    // The body is built as a Blob of the pieces, so that the base64 text is
    // never joined into one more string of its own.
    const body = new Blob([head, ',"base64":"', ...base64Pieces(bytes), tail], { type: "application/json" });
    // connect + write + at most 10 s of waiting for the printer to finish
    // reading, and time to hand over the request itself.
    const t = printLimit(given);
    const result = await call("/send", body, within(requestTimeoutMs, 2 * t + 10000 + 10000), signal, id);
    if (!result.ok && result.error === "still printing") return outcomeOf(id, where, sendOptions);
    if (!result.ok) throw sendFailure(result, where, id, await neverReached(result, id, signal));
    return { ...result, jobId: id };
  }

  // After a failure that may have sent part of the job ("timeout", a reset),
  // a helper that keeps job states (1.2.0) tells whether any of it reached
  // the printer: it forgets the id of a job that never did ("unknown"), so
  // that its retry prints.
  async function neverReached(result, id, signal) {
    const reason = typeof result.error === "string" ? result.error : "";
    if (nothingSent(reason) || reason === STOPPED || !helperVersion || compareVersions(helperVersion, LIVE_HELPER_VERSION) < 0) {
      return false;
    }
    try {
      return (await jobState(id, 3000, signal)).state === "unknown";
    } catch {
      return false;  // not known: the careful words stay
    }
  }

  function sendFailure(result, where, id, notSent = false) {
    const reason = typeof result.error === "string" ? result.error : "";
    const none = notSent || nothingSent(reason);
    return printerFailure(result, none ? `did not print at ${where.label}` : `the job may not have printed, or only in part, at ${where.label}`, id, "/send", notSent);
  }

  // The job's bytes and id, checked before anything goes out.
  async function prepare(host, data, { jobId, encoding, unmappable }) {
    if (jobId !== undefined && jobId !== null && typeof jobId !== "string") {
      throw new TypeError("a job id must be a string");
    }
    const id = jobId ?? newJobId();
    const bytes = await toBytes(data, encoding, unmappable);
    if (bytes.length > maxJobBytes(host)) {
      throw new RangeError(`a print job can hold at most ${maxJobBytes(host)} bytes; this one has ${bytes.length}`);
    }
    if (!JOB_ID.test(id)) {
      throw new DorvelError(KINDS.BAD_JOB_ID,
        `did not print at ${addressOf(host).label}: bad job id ${JSON.stringify(id.slice(0, 80))} (1 to 64 characters from A-Z a-z 0-9 . _ : -)`,
        { reason: "bad job id", jobId: id });
    }
    return { bytes, id };
  }

  async function send(host, data, sendOptions = {}) {
    if (!ordered) {
      const { bytes, id } = await prepare(host, data, sendOptions);
      return sendNow(host, bytes, id, sendOptions);
    }
    // The job takes its place in the printer's line at the call, and waits
    // for the jobs given before it; its own time limits start at its turn. A
    // job refused or aborted while it waits leaves the line at once, without
    // holding up the ones after it.
    const key = addressOf(host).key;
    const before = lines.get(key) ?? Promise.resolve();
    let ended;
    const mine = new Promise((resolve) => { ended = resolve; });
    const last = before.then(() => mine);
    lines.set(key, last);
    last.then(() => { if (lines.get(key) === last) lines.delete(key); });
    try {
      const [{ bytes, id }] = await Promise.all([prepare(host, data, sendOptions), turn(before, sendOptions.signal)]);
      return await sendNow(host, bytes, id, sendOptions);
    } finally {
      ended();
    }
  }

  // The storage key of a role's printer: the client's key without a role,
  // the key and ":" and the role's name with one ("dorvel-printer:default:label").
  function roleKey(role) {
    if (role === undefined || role === null) return o.storageKey;
    if (typeof role !== "string" || !ROLE.test(role)) {
      throw new TypeError(`a printer's role is 1 to 64 characters from A-Z a-z 0-9 . _ -, not ${JSON.stringify(String(role))}`);
    }
    return `${o.storageKey}:${role}`;
  }

  function rememberPrinter(host, { role } = {}) {
    // An installed printer is kept as {"printer":"NAME"}, which no address
    // can be; an address as itself, as always.
    const t = targetOf(host);
    if (!t && host !== null && host !== undefined && typeof host !== "string") {
      throw new TypeError("a printer's address must be a string");
    }
    if (t && t.member === "printer" && t.value === "") throw new TypeError("an installed printer's name must not be empty");
    const key = roleKey(role);
    const value = t && t.member === "printer" ? JSON.stringify({ printer: t.value }) : (t ? t.value : host ?? "").trim();
    try {
      if (value) storage().setItem(key, value);
      else storage().removeItem(key);
    } catch {
      // storage full or refused: keep it in memory for this page's life
      // (the printers of other roles kept so far come along)
      const kept = storage();
      store = memoryStorage();
      for (const k of [o.storageKey, ...rolesSeen].filter((k) => k !== key)) {
        try {
          const v = kept.getItem(k);
          if (v) store.setItem(k, v);
        } catch {
          // unreadable: lost
        }
      }
      if (value) store.setItem(key, value);
    }
    if (key !== o.storageKey) rolesSeen.add(key);
  }

  // The remembered printer (of a role, when given): an address, or with
  // { installed: true } also an installed printer as { printer: "NAME" }
  // (without it, null then). defaultPrinter({ installed: true }) is the
  // printer without a role.
  function defaultPrinter(role, { installed = false } = {}) {
    if (role !== null && typeof role === "object") {
      ({ installed = false } = role);
      role = undefined;
    }
    const key = roleKey(role);
    let value;
    try {
      value = storage().getItem(key) || null;
    } catch {
      return null;
    }
    if (value === null || !value.startsWith("{")) return value;
    let kept = null;
    try {
      kept = JSON.parse(value);
    } catch {
      return null;
    }
    if (installed !== true || kept === null || typeof kept.printer !== "string" || kept.printer === "") return null;
    return { printer: kept.printer };
  }

  return Object.freeze({
    options: Object.freeze({ ...o }),
    connect, hello, find, printers, status, probe, send, rememberPrinter, defaultPrinter, job, on,
  });
}

// --- The first edition's functions ---------------------------------------------
// A default client, without a line of jobs per printer (the helper keeps
// one), whose helper address and origin configure() changes.

let firstClient = null;
// Made at the first call of one of these functions, so that a page that
// imports only some other export does not carry the client.
const first = () => firstClient ?? (firstClient = makeClient({}, { ordered: false, where: settings }));

// Changes where the helper is looked for, and which https origin the helper
// admits (its build setting). Returns the settings now in force.
export function configure(options = {}) {
  if (options.helperURL !== undefined) settings.helperURL = String(options.helperURL).replace(/\/+$/, "");
  if (options.appOrigin !== undefined) settings.appOrigin = options.appOrigin || null;
  return { ...settings };
}

// Which helper answers: { helper: "dorvel", ok: true, os: "windows", version: "1.2.0" }.
export function hello({ requestTimeoutMs = 3000, signal } = {}) {
  return first().hello({ requestTimeoutMs, signal });
}

// Searches the computer's local networks for printers; gives their addresses
// in address order ([] when there are none). timeoutMs is the time the helper
// waits for each address (100 to 1500 ms; default 400).
export function find({ timeoutMs = 0, requestTimeoutMs = 90000, signal } = {}) {
  return first().find({ searchWaitMs: timeoutMs, requestTimeoutMs, signal });
}

// Asks the helper to open (and at once close) a connection to the printer.
export function probe(host, { timeoutMs = 0, requestTimeoutMs, signal } = {}) {
  return first().probe(host, { printerTimeoutMs: timeoutMs, requestTimeoutMs, signal });
}

/**
 * Asks the printer for its name, state and problems over SNMP; nothing goes
 * to its print port. Rejects with kind "no-status" when it gave no answer
 * within timeoutMs (500 to 30000 ms; 8000).
 * @returns {Promise<PrinterStatus>}
 */
export function status(host, { timeoutMs = 0, requestTimeoutMs, signal } = {}) {
  return first().status(host, { printerTimeoutMs: timeoutMs, requestTimeoutMs, signal });
}

/**
 * The printers the helper remembers, in address order, with what it knows of
 * each; no search is made.
 * @returns {Promise<KnownPrinter[]>}
 */
export function printers({ requestTimeoutMs = 5000, signal } = {}) {
  return first().printers({ search: "never", requestTimeoutMs, signal });
}

// Sends one print job: the bytes go to the printer's port 9100 unchanged.
// timeoutMs: the helper's connect and write limit (500 to 30000 ms; 8000).
export function send(host, data, { timeoutMs = 0, requestTimeoutMs, signal, jobId, encoding, unmappable } = {}) {
  return first().send(host, data, { printerTimeoutMs: timeoutMs, requestTimeoutMs, signal, jobId, encoding, unmappable });
}

// The printer the page remembers for its origin (localStorage), or null;
// with a role, the printer remembered for it.
export function defaultPrinter(role) {
  return first().defaultPrinter(role);
}

export function rememberPrinter(host, options) {
  first().rememberPrinter(host, options);
}
