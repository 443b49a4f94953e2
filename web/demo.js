// The demo page: uses dorvel-printer.js the way the web app does and says
// what happened after every step.
import {
  hello, find, printers as knownPrinters, status as askStatus, probe, send,
  explain, reasonText, stateText, DorvelError, KINDS,
} from "./dorvel-printer.js";

const $ = (id) => document.getElementById(id);

function stamp() {
  return new Date().toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// Adds a line to the history below.
function note(words, detail = "") {
  const item = document.createElement("li");
  const time = document.createElement("time");
  time.textContent = stamp();
  item.append(time, words + (detail ? ` (${detail})` : ""));
  $("log").prepend(item);
}

// Shows an outcome in a status line and adds it to the history below.
function show(element, state, words, detail = "", kind = "") {
  element.dataset.state = state;
  element.dataset.kind = kind;
  element.textContent = words;
  if (state !== "busy") note(words, detail);
}

function showError(element, error, words) {
  const kind = error instanceof DorvelError ? error.kind : "error";
  show(element, "error", words ?? explain(error), error && error.message, kind);
}

// Runs an action with its button disabled.
async function busy(button, action) {
  button.disabled = true;
  try {
    await action();
  } finally {
    button.disabled = false;
  }
}

function plural(n, one, many) {
  return `${n.toLocaleString("en")} ${n === 1 ? one : many}`;
}

// --- 1. The helper ---------------------------------------------------------

async function checkHelper() {
  const status = $("helper-status");
  show(status, "busy", "Asking the printer helper…");
  try {
    const info = await hello();
    show(status, "ok", `The printer helper answers: version ${info.version} (${info.os}).`);
  } catch (error) {
    showError(status, error);
  }
}

// --- 2. Printers -------------------------------------------------------------

function choose(host) {
  $("host").value = host;
  mark(host);
}

function mark(host) {
  for (const b of $("printers").querySelectorAll("button")) {
    b.setAttribute("aria-pressed", String(b.dataset.host === host));
  }
}

// What is known of a printer, in words: "EPSON TM-T20III; ready to print;
// problems: no paper, door open". The problems go in an element of their own.
function describe(element, info) {
  const parts = [];
  if (info && info.name) parts.push(info.name);
  if (info && info.state) parts.push(stateText(info.state));
  const problems = info && info.problems ? info.problems : [];
  if (!parts.length && !problems.length) {
    element.replaceChildren("status not known");
    return;
  }
  if (!problems.length) parts.push("no problems reported");
  element.replaceChildren(parts.join("; "));
  if (problems.length) {
    const p = document.createElement("strong");
    p.className = "problems";
    p.textContent = "problems: " + problems.join(", ");
    element.append(parts.length ? "; " : "", p);
  }
}

// A printer's line: its address, as the button that picks it, and what the
// helper knows of it, which the button names as its description.
function printerLine(host, n) {
  const item = document.createElement("li");
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = host;
  button.dataset.host = host;
  button.setAttribute("aria-pressed", "false");
  button.setAttribute("aria-describedby", `printer-about-${n}`);
  button.addEventListener("click", () => choose(host));
  const about = document.createElement("span");
  about.className = "about";
  about.id = `printer-about-${n}`;
  about.dataset.host = host;
  describe(about, null);
  item.append(button, " ", about);
  return item;
}

// Updates the printers' lines in place (so that a focused button keeps its
// focus) with what the helper knows of them.
function showKnown(known) {
  const byHost = new Map(known.map((p) => [p.host, p]));
  for (const about of $("printers").querySelectorAll(".about")) {
    describe(about, byHost.get(about.dataset.host));
  }
}

function showStatusOf(host, info) {
  for (const about of $("printers").querySelectorAll(".about")) {
    if (about.dataset.host === host) describe(about, info);
  }
}

// Asks the helper what it knows of its printers. Failing that, the lines stay
// as they are and the history says why.
async function refreshKnown() {
  try {
    showKnown(await knownPrinters());
  } catch (error) {
    note("Could not get the printers' names and problems: " + explain(error), error && error.message);
  }
}

// After a search the helper asks every printer it found for its status,
// 16 at a time and up to 2 s each, so the lines are asked for once more
// when that should be over.
let refreshTimer = 0;

async function findPrinters() {
  const status = $("find-status");
  const list = $("printers");
  show(status, "busy", "Looking for printers on this computer's networks… this can take some seconds.");
  clearTimeout(refreshTimer);
  try {
    const found = await find({ timeoutMs: Number($("find-timeout").value) || 0 });
    list.replaceChildren(...found.map((host, n) => printerLine(host, n)));
    mark($("host").value.trim());
    if (found.length) {
      await refreshKnown();
      refreshTimer = setTimeout(refreshKnown, 2000 * Math.ceil(found.length / 16) + 500);
      show(status, "ok", `Found ${plural(found.length, "printer", "printers")}. Pick one below.`, found.join(" "));
      if (!$("host").value) choose(found[0]);
    } else {
      show(status, "ok", "No printers found on this computer's networks. Type a printer's address instead.");
    }
  } catch (error) {
    showError(status, error);
  }
}

function chosenHost(status) {
  const host = $("host").value.trim();
  if (!host) show(status, "error", "Pick a printer or type its address first.", "", "input");
  return host;
}

async function probePrinter() {
  const status = $("probe-status");
  const host = chosenHost(status);
  if (!host) return;
  show(status, "busy", `Connecting to ${host}…`);
  try {
    await probe(host);
    show(status, "ok", `${host} accepts print jobs.`);
  } catch (error) {
    if (error instanceof DorvelError && error.kind === KINDS.PRINTER) {
      showError(status, error, `${host} cannot take print jobs: ${reasonText(error.reason)}.`);
    } else {
      showError(status, error);
    }
  }
}

async function checkStatus() {
  const status = $("check-status");
  const host = chosenHost(status);
  if (!host) return;
  show(status, "busy", `Asking ${host} for its status…`);
  try {
    // A printer on the local network answers in milliseconds when it
    // answers at all; the helper gives the printers 2 s after a search, too.
    const info = await askStatus(host, { timeoutMs: 2000 });
    showStatusOf(host, info);
    const words = [];
    if (info.name) words.push(`${host} is ${info.name}`);
    if (info.state) words.push(`${words.length ? "it" : host} is ${stateText(info.state)}`);
    let text = words.length ? words.join("; ") + "." : `${host} answered, but told neither its name nor its state.`;
    text += info.problems ? ` Problems: ${info.problems.join(", ")}.` : " It reports no problems.";
    show(status, "ok", text);
  } catch (error) {
    if (error instanceof DorvelError && error.kind === KINDS.NO_STATUS) {
      // The helper forgets what it knew of a printer that no longer answers.
      showStatusOf(host, null);
      showError(status, error);
    } else if (error instanceof DorvelError && error.kind === KINDS.PRINTER) {
      showError(status, error, `Cannot ask ${host} for its status: ${reasonText(error.reason)}.`);
    } else {
      showError(status, error);
    }
  }
}

// --- 3. Print ----------------------------------------------------------------

// The last job whose outcome is unknown: no answer came after it went to the
// helper, so it may have printed. Printing the same text or file at the same
// printer again sends it under the same job id, which the helper never prints
// twice; it answers the first attempt's result.
let unsure = null; // { host, data, jobId }

async function print(data, what, size) {
  const status = $("print-status");
  const host = chosenHost(status);
  if (!host) return;
  const again = unsure && unsure.host === host && unsure.data === data ? unsure.jobId : undefined;
  show(status, "busy", again ? `Sending ${what} to ${host} again; it prints at most once…` : `Sending ${what} to ${host}…`);
  try {
    await send(host, data, { jobId: again });
    unsure = null;
    show(status, "ok", `Printed ${what} (${plural(size, "byte", "bytes")}) at ${host}.`);
  } catch (error) {
    if (error instanceof RangeError || error instanceof TypeError) {
      show(status, "error", `Cannot print ${what}: ${error.message}.`, "", "input");
    } else if (error instanceof DorvelError && error.kind === KINDS.OUTCOME_UNKNOWN) {
      unsure = { host, data, jobId: error.jobId };
      showError(status, error, `${explain(error)} Print ${what} again here to do that.`);
    } else {
      // The helper's answer (printed or not) settles the job; other failures
      // leave an unsure job as it was.
      if (error instanceof DorvelError && error.result) unsure = null;
      showError(status, error);
    }
  }
}

function printText() {
  const text = $("text").value;
  if (!text) {
    show($("print-status"), "error", "Type some text to print first.", "", "input");
    return Promise.resolve();
  }
  return print(text, "the text", new TextEncoder().encode(text).length);
}

function printFile() {
  const file = $("file").files[0];
  if (!file) {
    show($("print-status"), "error", "Pick a file first.", "", "input");
    return Promise.resolve();
  }
  return print(file, `the file ${file.name}`, file.size);
}

// --- Wiring ------------------------------------------------------------------

const wire = (id, action) => $(id).addEventListener("click", (e) => busy(e.currentTarget, action));
wire("helper-check", checkHelper);
wire("find", findPrinters);
wire("probe", probePrinter);
wire("check", checkStatus);
wire("print-text", printText);
wire("print-file", printFile);
$("host").addEventListener("input", () => mark($("host").value.trim()));

// Served from localhost, the page may ask at once. A page on the public web
// should wait for a click instead: its first call makes the browser ask the
// user for local network access, and a prompt on page load has no reason.
checkHelper();
