// The demo page: uses dorvel-printer.js the way the web app does and says
// what happened after every step.
import {
  createClient, encodeText, explain, reasonText, stateText, DorvelError, KINDS,
} from "./dorvel-printer.js";
import { asSent, buildLabel, buildReceipt } from "./demo-jobs.js";

// Where users get the helper; the web app names its own download page.
const DOWNLOAD_URL = "https://app.dorvel.example/download/helper";

// ?minVersion=1.2.0 and ?download=URL change the two, to try the page's
// answers to an older helper.
const params = new URLSearchParams(location.search);
const client = createClient({
  minVersion: params.get("minVersion") || "1.0.0",
  downloadURL: params.get("download") || DOWNLOAD_URL,
});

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

function plural(n, one, many) {
  return `${n.toLocaleString("en")} ${n === 1 ? one : many}`;
}

// --- Buttons -------------------------------------------------------------------
// A button whose action runs, or that cannot act yet, is marked
// aria-disabled and ignores clicks. It is never disabled outright, so it
// keeps the keyboard focus, and a screen reader still finds it and reads
// why (aria-describedby).

// Each action's button, and the note that says why it cannot act before
// the helper has answered.
const ACTIONS = {
  connect: null,
  find: "need-helper-printers",
  probe: "need-helper-printers",
  check: "need-helper-printers",
  "print-text": "need-helper-print",
  "print-file": "need-helper-print",
  "print-receipt": "need-helper-jobs",
  "print-label": "need-helper-jobs",
};
const HINTS = ["need-helper-printers", "need-helper-print", "need-helper-jobs"];

let connected = false; // the helper answered the last connect
const running = new Set(); // ids of the buttons whose action runs
let receipt = null; // the receipt's bytes, once made
const label = buildLabel();

function render() {
  for (const [id, hint] of Object.entries(ACTIONS)) {
    const button = $(id);
    const why = [];
    if (hint && !connected) why.push(hint);
    if (id === "print-receipt") why.push("receipt-size");
    const off = running.has(id) || why.includes(hint) || (id === "print-receipt" && !receipt);
    if (off) button.setAttribute("aria-disabled", "true");
    else button.removeAttribute("aria-disabled");
    if (why.length) button.setAttribute("aria-describedby", why.join(" "));
    else button.removeAttribute("aria-describedby");
  }
  for (const id of HINTS) $(id).hidden = connected;
}

// Runs a button's action, unless it runs already or cannot act.
async function busy(id, action) {
  if ($(id).getAttribute("aria-disabled") === "true") return;
  running.add(id);
  render();
  try {
    await action();
  } finally {
    running.delete(id);
    render();
  }
}

// --- 1. Connect --------------------------------------------------------------

async function connectHelper() {
  const status = $("helper-status");
  $("download-line").hidden = true;
  show(status, "busy", "Connecting to the printer helper…");
  try {
    const info = await client.connect({
      onPermissionPrompt: () => show(status, "busy",
        "Your browser is asking whether this page may reach apps on this device: choose Allow."),
    });
    connected = true;
    render();
    show(status, "ok", `The printer helper answers: version ${info.version} (${info.os}).`);
  } catch (error) {
    connected = false;
    render();
    showError(status, error);
    const kind = error instanceof DorvelError ? error.kind : "";
    if (kind === KINDS.NOT_RUNNING || kind === KINDS.OUTDATED) {
      $("download").href = error.downloadURL || client.options.downloadURL;
      $("download-line").hidden = false;
    }
    return;
  }
  await busy("find", listKnown);
}

// --- 2. Printers -------------------------------------------------------------

// The printer installed in this computer that the user picked, by its
// name, or null: then the address in the field is the printer.
let installedPick = null;

// Puts a printer's address in the field; a printer the user picks is
// remembered for this site, for the next visit.
function choose(host, remember) {
  installedPick = null;
  $("host").value = host;
  mark(host);
  markInstalled();
  if (remember) client.rememberPrinter(host);
}

// Picks a printer installed in this computer instead of an address.
function chooseInstalled(name, remember) {
  installedPick = name;
  $("host").value = "";
  mark("");
  markInstalled();
  if (remember) client.rememberPrinter({ printer: name });
}

function markInstalled() {
  for (const b of $("installed").querySelectorAll("button")) {
    b.setAttribute("aria-pressed", String(b.dataset.printer === installedPick));
  }
  // Only an installed printer needs saying: an address is in its field.
  $("target").hidden = installedPick === null;
  $("target").textContent = installedPick !== null
    ? `Printing to the installed printer ${installedPick}, through this computer's print queue.` : "";
}

function mark(host) {
  for (const b of $("printers").querySelectorAll("button")) {
    b.setAttribute("aria-pressed", String(b.dataset.host === host));
  }
}

// What is known of a printer, in words: "EPSON TM-T20III; ready to print;
// problems: no paper, door open". The problems go in an element of their own.
function describe(element, info, lead = []) {
  const parts = [...lead];
  if (info && info.name) parts.push(info.name);
  // The model a printer announces over DNS-SD, when its name does not say it.
  if (info && info.model && info.model !== info.name) parts.push(`model ${info.model}`);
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
  button.addEventListener("click", () => choose(host, true));
  const about = document.createElement("span");
  about.className = "about";
  about.id = `printer-about-${n}`;
  about.dataset.host = host;
  describe(about, null);
  item.append(button, " ", about);
  return item;
}

function showList(hosts) {
  $("printers").replaceChildren(...hosts.map((host, n) => printerLine(host, n)));
  mark($("host").value.trim());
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

// What the print queue says of an installed printer: its name is on its
// button, so the words are its default mark, state and problems.
function describeInstalled(element, p) {
  element.dataset.default = String(Boolean(p.default));
  describe(element, { state: p.state, problems: p.problems }, p.default ? ["the computer's default printer"] : []);
}

// An installed printer's line, as a network printer's, picked by its name.
function installedLine(p, n) {
  const item = document.createElement("li");
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = p.printer;
  button.dataset.printer = p.printer;
  button.setAttribute("aria-pressed", "false");
  button.setAttribute("aria-describedby", `installed-about-${n}`);
  button.addEventListener("click", () => chooseInstalled(p.printer, true));
  const about = document.createElement("span");
  about.className = "about";
  about.id = `installed-about-${n}`;
  about.dataset.printer = p.printer;
  describeInstalled(about, p);
  item.append(button, " ", about);
  return item;
}

function showInstalled(list) {
  $("installed").replaceChildren(...list.map((p, n) => installedLine(p, n)));
  $("installed-none").hidden = list.length > 0;
  $("installed-none").textContent = "No printer installed in this computer that the helper can print to.";
  markInstalled();
}

function showInstalledStatus(name, info) {
  for (const about of $("installed").querySelectorAll(".about")) {
    if (about.dataset.printer === name) {
      describeInstalled(about, { default: about.dataset.default === "true", state: info.state, problems: info.problems });
    }
  }
}

// After connecting: the printers the helper knows, found first when it
// knows none, and the printer picked on an earlier visit.
async function listKnown() {
  const status = $("find-status");
  show(status, "busy", "Asking the printer helper which printers it knows…");
  try {
    // The network printers, then those installed in this computer; the
    // helper searches first only when it knows neither.
    const all = await client.printers({ search: "if-none", installed: true });
    const known = all.filter((p) => typeof p.host === "string");
    const installed = all.filter((p) => typeof p.printer === "string");
    const kept = client.defaultPrinter({ installed: true });
    // An installed printer picked last time counts while it is installed.
    const keptInstalled = kept !== null && typeof kept === "object" && installed.some((p) => p.printer === kept.printer);
    const remembered = typeof kept === "string" ? kept : keptInstalled ? `The installed printer ${kept.printer}` : null;
    if (typeof kept === "string") choose(kept, false);
    showList(known.map((p) => p.host));
    showKnown(known);
    showInstalled(installed);
    if (keptInstalled) chooseInstalled(kept.printer, false);
    const also = installed.length
      ? ` ${plural(installed.length, "printer is", "printers are")} installed in this computer.` : "";
    if (known.length) {
      show(status, "ok", `The printer helper knows ${plural(known.length, "printer", "printers")}. ` +
        (remembered ? `${remembered} is the one picked last time.` : "Pick one below.") + also);
    } else if (installed.length) {
      show(status, "ok", "No printers known on this computer's networks." + also + " " +
        (remembered ? `${remembered} is the one picked last time.` : "Pick one below."));
    } else {
      show(status, "ok", "No printers found on this computer's networks. Type a printer's address instead.");
    }
  } catch (error) {
    showError(status, error);
  }
}

// Asks the helper what it knows of its printers. Failing that, the lines stay
// as they are and the history says why.
async function refreshKnown() {
  try {
    showKnown(await client.printers());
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
  show(status, "busy", "Looking for printers on this computer's networks… this can take some seconds.");
  clearTimeout(refreshTimer);
  try {
    const wait = Math.min(1500, Math.max(100, Number($("find-timeout").value) || 400));
    const found = await client.find({ searchWaitMs: wait });
    showList(found);
    if (found.length) {
      await refreshKnown();
      refreshTimer = setTimeout(refreshKnown, 2000 * Math.ceil(found.length / 16) + 500);
      show(status, "ok", `Found ${plural(found.length, "printer", "printers")}. Pick one below.`, found.join(" "));
      if (!$("host").value.trim()) choose(found[0], false);
    } else {
      show(status, "ok", "No printers found on this computer's networks. Type a printer's address instead.");
    }
  } catch (error) {
    showError(status, error);
  }
}

function chosenHost(status) {
  if (installedPick !== null) return `the installed printer ${installedPick}`;
  const host = $("host").value.trim();
  if (!host) show(status, "error", "Pick a printer or type its address first.", "", "input");
  return host;
}

// A printer's words at the start of a sentence (an address starts with a digit).
const cap = (words) => words.charAt(0).toUpperCase() + words.slice(1);

// Where the kit's calls go: the address, or the installed printer picked.
function chosenTarget(host) {
  return installedPick !== null ? { printer: installedPick } : host;
}

async function probePrinter() {
  const status = $("probe-status");
  const host = chosenHost(status);
  if (!host) return;
  show(status, "busy", `Connecting to ${host}…`);
  try {
    await client.probe(chosenTarget(host));
    show(status, "ok", `${cap(host)} accepts print jobs.`);
  } catch (error) {
    if (error instanceof DorvelError && error.kind === KINDS.PRINTER) {
      showError(status, error, `${cap(host)} cannot take print jobs: ${reasonText(error.reason)}.`);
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
    const target = chosenTarget(host);
    const info = await client.status(target, { printerTimeoutMs: 2000 });
    if (typeof target === "string") showStatusOf(host, info);
    else showInstalledStatus(target.printer, info);
    const words = [];
    if (info.name && typeof target === "string") words.push(`${host} is ${info.name}`);
    if (info.state) words.push(`${words.length ? "it" : cap(host)} is ${stateText(info.state)}`);
    let text = words.length ? words.join("; ") + "." : `${cap(host)} answered, but told neither its name nor its state.`;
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

// --- 3 and 4. Print ------------------------------------------------------------

// The last job whose outcome is unknown: no answer came after it went to the
// helper, so it may have printed. Printing the same text (in the same
// encoding), file, receipt or label at the same printer again sends it under
// the same job id, which the helper never prints twice; it answers the first
// attempt's result.
let unsure = null; // { host, data, encoding, jobId }

async function print(status, data, what, size, encoding) {
  const host = chosenHost(status);
  if (!host) return;
  const same = unsure && unsure.host === host && unsure.data === data && unsure.encoding === encoding;
  const again = same ? unsure.jobId : undefined;
  show(status, "busy", again ? `Sending ${what} to ${host} again; it prints at most once…` : `Sending ${what} to ${host}…`);
  try {
    await client.send(chosenTarget(host), data, encoding ? { jobId: again, encoding } : { jobId: again });
    unsure = null;
    show(status, "ok", `Printed ${what} (${plural(size, "byte", "bytes")}) at ${host}.`);
  } catch (error) {
    if (error instanceof RangeError || error instanceof TypeError) {
      show(status, "error", `Cannot print ${what}: ${error.message}.`, "", "input");
    } else if (error instanceof DorvelError && error.kind === KINDS.OUTCOME_UNKNOWN) {
      unsure = { host, data, encoding, jobId: error.jobId };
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
  const status = $("print-status");
  const text = $("text").value;
  if (!text) {
    show(status, "error", "Type some text to print first.", "", "input");
    return Promise.resolve();
  }
  const encoding = $("encoding").value;
  return print(status, text, "the text", encodeText(text, encoding).length, encoding);
}

function printFile() {
  const file = $("file").files[0];
  if (!file) {
    show($("print-status"), "error", "Pick a file first.", "", "input");
    return Promise.resolve();
  }
  return print($("print-status"), file, `the file ${file.name}`, file.size);
}

const printReceipt = () => print($("job-status"), receipt, "the receipt", receipt.length);
const printLabel = () => print($("job-status"), label, "the label", label.length);

// Shows a job as it will be sent, with its size. The preview maps back to
// the bytes exactly; the browser test reads it, and data-bytes, to check
// what the printer receives.
function preview(name, bytes) {
  const pre = $(`${name}-preview`);
  pre.textContent = asSent(bytes);
  pre.dataset.bytes = String(bytes.length);
  $(`${name}-size`).textContent = `${plural(bytes.length, "byte", "bytes")}, as shown above.`;
}

async function makeReceipt() {
  try {
    receipt = await buildReceipt();
    preview("receipt", receipt);
  } catch (error) {
    const words = "The receipt needs the ESC/POS encoder, which is not installed here: " +
      "run npm ci in the web folder and reload the page.";
    $("receipt-preview").textContent = "";
    $("receipt-size").textContent = words;
    $("receipt-size").dataset.state = "error";
    note(words, error && error.message);
  }
  render();
}

// --- Wiring ------------------------------------------------------------------

const actions = {
  connect: connectHelper,
  find: findPrinters,
  probe: probePrinter,
  check: checkStatus,
  "print-text": printText,
  "print-file": printFile,
  "print-receipt": printReceipt,
  "print-label": printLabel,
};
for (const [id, action] of Object.entries(actions)) {
  $(id).addEventListener("click", () => busy(id, action));
}
$("host").addEventListener("input", () => {
  // A typed address replaces an installed printer picked before.
  if (installedPick !== null && $("host").value.trim()) {
    installedPick = null;
    markInstalled();
  }
  mark($("host").value.trim());
});

preview("label", label);
render();
makeReceipt();
// No call to the helper until the user clicks "Connect": the first call can
// make the browser ask the user for access to apps on this device, and a
// question on page load has no reason the user can see.
