// dorvel-printer.js: talks to the Dorvel printer helper, the small program on
// the user's computer that passes print jobs from a web page to network
// printers (raw TCP port 9100). The helper answers on http://127.0.0.1:9109.
//
//   import { hello, find, printers, status, probe, send, DorvelError, explain } from "./dorvel-printer.js";
//
//   const info = await hello();              // { helper: "dorvel", ok: true, os, version }
//   const found = await find();              // ["192.168.1.20", ...] ([] when none)
//   const known = await printers();          // [{ host, name?, state?, problems? }, ...], no search
//   const st = await status("192.168.1.20"); // { name?, state?, problems? }, asked over SNMP
//   await probe("192.168.1.20");             // resolves { ok: true } when it accepts a connection
//   await send("192.168.1.20", "text\r\n");  // a string (sent as UTF-8) or a Uint8Array
//
// Every call rejects with a DorvelError when it did not work; its `kind` says
// why (see KINDS below and explain()). Nothing else is thrown, except a
// TypeError or RangeError for arguments that cannot be sent at all.
//
// Every job that send() hands to the helper carries a job id (a random UUID
// unless the caller gives one). When no answer comes back after the job went
// to the helper, send() rejects with kind "outcome-unknown": the job may have
// printed. Sending it again with the same id never prints it twice; the
// helper answers the first attempt's result instead:
//
//   try {
//     await send(host, data);
//   } catch (e) {
//     if (e.kind !== "outcome-unknown") throw e;
//     await send(host, data, { jobId: e.jobId });
//   }

export const DEFAULT_HELPER_URL = "http://127.0.0.1:9109";

// The helper reads at most 16 MiB of request body.
export const MAX_BODY_BYTES = 16 * 1024 * 1024;

const settings = {
  helperURL: DEFAULT_HELPER_URL,
  // The production web app's https origin, as the helper was built with. Only
  // used to tell "refused-origin" from "blocked" when a call fails.
  appOrigin: null,
};

// Changes where the helper is looked for, and which https origin the helper
// admits (its build setting). Returns the settings now in force.
export function configure(options = {}) {
  if (options.helperURL !== undefined) settings.helperURL = String(options.helperURL).replace(/\/+$/, "");
  if (options.appOrigin !== undefined) settings.appOrigin = options.appOrigin || null;
  return { ...settings };
}

// Why a call failed.
export const KINDS = Object.freeze({
  NOT_RUNNING: "not-running",       // nothing answers on 127.0.0.1:9109
  BLOCKED: "blocked",               // the helper runs, but the browser did not let the page read its answer
  REFUSED_ORIGIN: "refused-origin", // the helper runs and does not admit this page's origin
  TIMEOUT: "timeout",               // the helper took longer than the call's time limit (all calls but send)
  OUTCOME_UNKNOWN: "outcome-unknown", // send: the job went to the helper, no answer came back; it may have printed
  PRINTER: "printer",               // the helper answered with a failure; see error.reason
  BAD_JOB_ID: "bad-job-id",         // send: the job id is not 1 to 64 characters from A-Z a-z 0-9 . _ : -
  JOB_ID_REUSED: "job-id-reused",   // send: the job id belongs to another job (another printer or other data)
  NO_STATUS: "no-status",           // status: the printer did not answer the status request in time; it may still print
  UNEXPECTED: "unexpected",         // something answered, but not as the Dorvel helper does
});

export class DorvelError extends Error {
  constructor(kind, message, details = {}) {
    super(message, details.cause !== undefined ? { cause: details.cause } : undefined);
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
  }
}

// --- Job ids -------------------------------------------------------------------

// What the helper takes as a job id.
const JOB_ID = /^[A-Za-z0-9._:-]{1,64}$/;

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

// The origins the helper admits: its production https origin, and http pages
// on localhost, 127.0.0.1 or NAME.localhost with any port.
const LOCAL_ORIGIN = /^http:\/\/(localhost|127\.0\.0\.1|[a-z0-9-]+\.localhost)(:\d+)?$/;

// true: admitted; false: refused; null: cannot tell (an https origin while
// the production origin has not been configured).
export function originAdmitted(origin) {
  if (typeof origin !== "string" || origin === "") return null;
  if (LOCAL_ORIGIN.test(origin)) return true;
  if (settings.appOrigin) return origin === settings.appOrigin;
  return origin.startsWith("https://") ? null : false;
}

// Time limits of the helper itself (whole milliseconds).
function printLimit(t) {
  t = Math.trunc(Number(t) || 0);
  if (t < 1) t = 8000;
  if (t < 500) t = 500;
  if (t > 30000) t = 30000;
  return t;
}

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
};

// A printer failure reason from the helper, in words.
export function reasonText(reason) {
  return REASONS[reason] || reason || "unknown reason";
}

// Failures of send after which certainly nothing reached the printer. After
// the others ("timeout", a connection reset, ...) part of the job may have.
const NOTHING_SENT = new Set(["refused", "no printer address", "nothing to print", "only printer port 9100"]);

// A one-line explanation of a failure, for the person using the page.
export function explain(error) {
  if (!(error instanceof DorvelError)) return String(error && error.message ? error.message : error);
  switch (error.kind) {
    case KINDS.NOT_RUNNING:
      return "The Dorvel printer helper is not running on this computer: start it (or install it) and try again.";
    case KINDS.BLOCKED:
      return "The browser blocked the call to the printer helper: allow this site to reach apps on this device (local network access) and try again.";
    case KINDS.REFUSED_ORIGIN:
      return "The printer helper does not accept calls from this web address; open the app from its usual address.";
    case KINDS.TIMEOUT:
      return "The printer helper did not answer in time; try again.";
    case KINDS.OUTCOME_UNKNOWN:
      return "The print job went to the printer helper, but no answer came back, so it may have printed. " +
        "Sending it again with the same job id never prints it twice.";
    case KINDS.BAD_JOB_ID:
      return "Nothing was printed: the page gave the print job an id that the printer helper does not take " +
        "(1 to 64 characters from A-Z a-z 0-9 . _ : -).";
    case KINDS.JOB_ID_REUSED:
      return "Nothing was printed: the page gave this print job the id of another job (for another printer or " +
        "other data); each job needs an id of its own.";
    case KINDS.NO_STATUS:
      return "The printer did not answer a status request, so its state is not known; it may still print " +
        "(some printers do not tell their state over the network).";
    case KINDS.PRINTER:
      if (error.call === "/status") return "Could not ask for the printer's status: " + reasonText(error.reason) + ".";
      if (error.jobId !== null && !NOTHING_SENT.has(error.reason)) {
        return "The job may not have printed, or only in part: " + reasonText(error.reason) + ".";
      }
      return "Did not print: " + reasonText(error.reason) + ".";
    default:
      return "Something other than the Dorvel printer helper answers on this computer's port 9109.";
  }
}

// --- Requests ----------------------------------------------------------------

function pageOrigin() {
  try {
    return globalThis.location ? globalThis.location.origin : "";
  } catch {
    return "";
  }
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

// Does anything answer on the helper's address at all? A no-cors request
// gets an opaque answer when a server replies, whatever its cross-origin
// headers, and fails only when nothing could be reached.
async function answersAtAll() {
  const l = limit(3000);
  try {
    await fetch(settings.helperURL + "/hello", { mode: "no-cors", cache: "no-store", signal: l.signal });
    return true;
  } catch {
    return false;
  } finally {
    l.done();
  }
}

// The state of Chrome's local-network permission for this page, or null
// where the browser has no such permission.
async function networkPermission() {
  if (!globalThis.navigator || !navigator.permissions) return null;
  for (const name of ["loopback-network", "local-network-access", "local-network"]) {
    try {
      const status = await navigator.permissions.query({ name });
      return status.state;
    } catch {
      // not a permission this browser knows
    }
  }
  return null;
}

// Turns a fetch() rejection into a DorvelError. From a page, a helper that is
// not running, a call that the browser blocked, and a refusal of the page's
// origin (403 without cross-origin headers) all arrive as the same TypeError;
// a second, opaque request tells the first apart from the other two, and the
// page's own origin the last two. Neither test is certain; see docs/web.md.
async function classify(err, path) {
  const origin = pageOrigin();
  const reachable = await answersAtAll();
  if (!reachable) {
    if ((await networkPermission()) === "denied") {
      return new DorvelError(KINDS.BLOCKED,
        `the browser's local network permission for ${origin} is denied, so ${path} could not reach the helper`, { cause: err });
    }
    return new DorvelError(KINDS.NOT_RUNNING,
      `nothing answers at ${settings.helperURL}: the helper is not running or cannot be reached`, { cause: err });
  }
  if (originAdmitted(origin) === false) {
    return new DorvelError(KINDS.REFUSED_ORIGIN,
      `the helper does not admit calls from ${origin}, so the browser hid its answer to ${path}`, { cause: err });
  }
  return new DorvelError(KINDS.BLOCKED,
    `the helper runs, but the browser did not let ${origin || "this page"} read its answer to ${path} ` +
    "(cross-origin rules or local network permission)", { cause: err });
}

// POSTs a JSON body and gives the helper's parsed answer. jobId: for a print
// job, its id; every DorvelError then carries it, and a time-out or an abort
// after the request went out is kind "outcome-unknown", since the helper may
// have printed the job by then.
async function call(path, body, timeLimitMs, callerSignal, jobId = null) {
  try {
    return await exchange(path, body, timeLimitMs, callerSignal, jobId);
  } catch (err) {
    if (err instanceof DorvelError) {
      if (jobId !== null) err.jobId = jobId;
      err.call = path;
    }
    throw err;
  }
}

async function exchange(path, body, timeLimitMs, callerSignal, jobId) {
  const l = limit(timeLimitMs, callerSignal);
  // From the fetch() call on, the request can reach the helper, unless the
  // caller's signal had already ended it.
  const handedOver = !l.signal.aborted;
  let response;
  let text;
  try {
    response = await fetch(settings.helperURL + path, {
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
      { status: 403 });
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

function printerFailure(result, what, jobId = null, call = null) {
  const reason = typeof result.error === "string" ? result.error : "";
  const kind = reason === "bad job id" ? KINDS.BAD_JOB_ID
    : reason === "job id used for another job" ? KINDS.JOB_ID_REUSED
    : reason === "no status" ? KINDS.NO_STATUS
    : KINDS.PRINTER;
  return new DorvelError(kind, `${what}: ${reason || "failed"}`, { reason, result, status: 200, jobId, call });
}

// --- The calls -----------------------------------------------------------------

// Which helper answers: { helper: "dorvel", ok: true, os: "windows", version: "1.0.1" }.
export async function hello({ requestTimeoutMs = 3000, signal } = {}) {
  const answer = await call("/hello", "{}", requestTimeoutMs, signal);
  if (answer.helper !== "dorvel") {
    throw new DorvelError(KINDS.UNEXPECTED, "the program on port 9109 is not the Dorvel printer helper");
  }
  return answer;
}

// Searches the computer's local networks for printers; gives their addresses
// in address order ([] when there are none). timeoutMs is the time the helper
// waits for each address (100 to 1500 ms; default 400). A search can take a
// while: the helper tries 254 addresses per network and finishes any search
// already under way first.
export async function find({ timeoutMs = 0, requestTimeoutMs = 90000, signal } = {}) {
  const body = JSON.stringify(timeoutMs ? { timeoutMs: Math.trunc(timeoutMs) } : {});
  const result = await call("/find", body, requestTimeoutMs, signal);
  if (!result.ok) throw printerFailure(result, "search failed", null, "/find");
  return Array.isArray(result.found) ? result.found : [];
}

// Asks the helper to open (and at once close) a connection to the printer.
// Resolves { ok: true }; rejects with kind "printer" and the reason otherwise.
export async function probe(host, { timeoutMs = 0, requestTimeoutMs, signal } = {}) {
  const t = printLimit(timeoutMs);
  const job = { host: String(host) };
  if (timeoutMs) job.timeoutMs = Math.trunc(timeoutMs);
  const result = await call("/probe", JSON.stringify(job), requestTimeoutMs ?? t + 5000, signal);
  if (!result.ok) throw printerFailure(result, `${host} did not answer`, null, "/probe");
  return result;
}

// --- Printer status ------------------------------------------------------------

/**
 * What a printer says it is doing, as the helper names it: "idle" (ready),
 * "printing", "warmup", "other" (a state of its own), "unknown" (it does not
 * know itself) or "down" (it cannot print).
 * @typedef {"idle" | "printing" | "warmup" | "other" | "unknown" | "down"} PrinterState
 */

/**
 * A problem a printer reports.
 * @typedef {"low paper" | "no paper" | "low toner" | "no toner" | "door open" | "jammed" | "offline" |
 *   "service requested" | "input tray missing" | "output tray missing" | "marker supply missing" |
 *   "output near full" | "output full" | "input tray empty" | "overdue maintenance"} PrinterProblem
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
 */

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

/**
 * Asks the printer for its name, state and problems. The helper asks over
 * SNMP (UDP port 161, community "public") and sends nothing to the printer's
 * print port, so this never prints and never waits behind a job. The helper
 * keeps the answer for printers().
 *
 * Rejects with kind "no-status" when the printer gave no answer within
 * timeoutMs: it may not speak SNMP, or be off; it may still print (try
 * probe()). Rejects with kind "printer" and error.reason "no printer address"
 * for a host that is not a private IPv4 address.
 *
 * @param {string} host a printer's address on a private network, e.g. "192.168.1.20"
 * @param {Object} [options]
 * @param {number} [options.timeoutMs] how long the helper waits for the printer's answer (500 to 30000 ms; 8000)
 * @param {number} [options.requestTimeoutMs] the page's own limit for the whole call (timeoutMs + 5 s)
 * @param {AbortSignal} [options.signal]
 * @returns {Promise<PrinterStatus>}
 */
export async function status(host, { timeoutMs = 0, requestTimeoutMs, signal } = {}) {
  const t = printLimit(timeoutMs);
  const ask = { host: String(host) };
  if (timeoutMs) ask.timeoutMs = Math.trunc(timeoutMs);
  const result = await call("/status", JSON.stringify(ask), requestTimeoutMs ?? t + 5000, signal);
  if (!result.ok) {
    const what = result.error === "no status"
      ? `${host} did not answer a status request within ${t / 1000} s`
      : `could not ask ${host} for its status`;
    throw printerFailure(result, what, null, "/status");
  }
  return statusOf(result);
}

/**
 * The printers the helper remembers, in address order, with what it knows of
 * each: no search is made, and the answer comes at once. After every search
 * the helper asks each printer it found for its status (up to 2 s each), so
 * a printer's name and problems can appear a few seconds after find()
 * resolves; status() asks one printer at once.
 *
 * @param {Object} [options]
 * @param {number} [options.requestTimeoutMs] the page's own limit (5000 ms)
 * @param {AbortSignal} [options.signal]
 * @returns {Promise<KnownPrinter[]>} [] when the helper knows none
 */
export async function printers({ requestTimeoutMs = 5000, signal } = {}) {
  const result = await call("/printers", "{}", requestTimeoutMs, signal);
  if (!result.ok) throw printerFailure(result, "could not list the printers", null, "/printers");
  if (!Array.isArray(result.printers)) {
    throw new DorvelError(KINDS.UNEXPECTED, "unexpected answer to /printers: it holds no list of printers",
      { result, status: 200, call: "/printers" });
  }
  return result.printers
    .filter((p) => p !== null && typeof p === "object" && typeof p.host === "string")
    .map((p) => ({ host: p.host, ...statusOf(p) }));
}

// A printer's state in words, as in "The printer is ready to print".
const STATES = {
  idle: "ready to print",
  printing: "printing",
  warmup: "warming up",
  other: "in some other state",
  unknown: "in an unknown state",
  down: "down: it cannot print",
};

/**
 * A printer's state in words ("ready to print", "warming up", ...).
 * @param {PrinterState | string} state
 * @returns {string}
 */
export function stateText(state) {
  return STATES[state] || (state ? `in the state "${state}"` : "in an unknown state");
}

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

async function toBytes(data) {
  if (typeof data === "string") return new TextEncoder().encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (typeof Blob !== "undefined" && data instanceof Blob) return new Uint8Array(await data.arrayBuffer());
  throw new TypeError("print data must be a string, a Uint8Array, an ArrayBuffer or a Blob");
}

// The largest job, in bytes, that fits the helper's body limit for this host
// (with room for "timeoutMs" and the longest job id).
export function maxJobBytes(host) {
  const frame = JSON.stringify({ host: String(host), base64: "", jobId: "" }).length + 64 + 24;
  return Math.floor((MAX_BODY_BYTES - frame) / 4) * 3;
}

// Sends one print job: the bytes go to the printer's port 9100 unchanged. A
// string is sent as its UTF-8 bytes. Resolves { ok: true, jobId } once the
// printer has taken the job; rejects with kind "printer" and the reason
// otherwise, and with kind "outcome-unknown" when the job went to the helper
// but no answer came back (the time limit, or the caller's signal). Every
// DorvelError of send carries the job's id as error.jobId.
// timeoutMs: the helper's connect and write limit (500 to 30000 ms; default 8000).
// jobId: the id of a job sent before, to send it again without printing it
// twice (the helper remembers ids for 10 minutes); a new one by default.
// The helper sends a printer's jobs one at a time, so a job can wait for the
// ones before it.
export async function send(host, data, { timeoutMs = 0, requestTimeoutMs, signal, jobId } = {}) {
  if (jobId !== undefined && jobId !== null && typeof jobId !== "string") {
    throw new TypeError("a job id must be a string");
  }
  const id = jobId ?? newJobId();
  const bytes = await toBytes(data);
  if (bytes.length > maxJobBytes(host)) {
    throw new RangeError(`a print job can hold at most ${maxJobBytes(host)} bytes; this one has ${bytes.length}`);
  }
  if (!JOB_ID.test(id)) {
    throw new DorvelError(KINDS.BAD_JOB_ID,
      `did not print at ${host}: bad job id ${JSON.stringify(id.slice(0, 80))} (1 to 64 characters from A-Z a-z 0-9 . _ : -)`,
      { reason: "bad job id", jobId: id });
  }
  // Nothing has gone out yet: a signal that has already ended the call
  // rejects with its own reason.
  if (signal) signal.throwIfAborted();
  const head = JSON.stringify({ host: String(host), jobId: id }).slice(0, -1);
  const tail = timeoutMs ? `","timeoutMs":${Math.trunc(timeoutMs)}}` : '"}';
  // The body is built as a Blob of the pieces, so that the base64 text is
  // never joined into one more string of its own.
  const body = new Blob([head, ',"base64":"', ...base64Pieces(bytes), tail], { type: "application/json" });
  // connect + write + at most 10 s of waiting for the printer to finish reading,
  // and time to hand over the request itself.
  const t = printLimit(timeoutMs);
  const result = await call("/send", body, requestTimeoutMs ?? 2 * t + 10000 + 10000, signal, id);
  if (!result.ok) {
    const reason = typeof result.error === "string" ? result.error : "";
    const none = NOTHING_SENT.has(reason) || reason === "bad job id" || reason === "job id used for another job";
    throw printerFailure(result, none ? `did not print at ${host}` : `the job may not have printed, or only in part, at ${host}`, id, "/send");
  }
  return { ...result, jobId: id };
}
