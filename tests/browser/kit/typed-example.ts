// A page's code written against the package's types; the kit test compiles
// it with tsc --noEmit (strict, exactOptionalPropertyTypes) after installing
// the packed package. The mistakes at the end are marked as expected errors:
// they keep the types from growing loose.
import {
  createClient, permissionState, encodeText, explain, DorvelError, KINDS, VERSION, MIN_HELPER_VERSION,
  hello, send, isDorvelError, problemText, stateText, type Client, type KnownPrinter, type PrinterStatus, type ErrorKind,
  type PermissionStateName, type SendResult, type ConnectResult, type SendOptions, type Encoding,
  type InstalledPrinter, type PrinterTarget, type PrinterProblem, type JobInfo, type JobState, type HelperEvent,
  LIVE_HELPER_VERSION,
} from "@dorvel/printer-helper";

const client: Client = createClient({
  minVersion: "1.0.1",
  downloadURL: "https://app.dorvel.example/download/helper",
  helloTimeoutMs: 3000,
  permissionTimeoutMs: 60000,
  searchWaitMs: 400,
  printerTimeoutMs: 8000,
});

export async function printReceipt(receipt: Uint8Array): Promise<string> {
  const state: PermissionStateName = await permissionState();
  try {
    const info: ConnectResult = await client.connect({ onPermissionPrompt: () => console.log("allow it", state) });
    const version: string = info.version;
    const list: KnownPrinter[] = await client.printers({ search: "if-none" });
    const host = client.defaultPrinter("receipt") ?? list.find((p) => p.name?.startsWith("EPSON"))?.host;
    if (!host) return `helper ${version}: no printer`;
    client.rememberPrinter(host, { role: "receipt" });
    client.rememberPrinter("192.168.1.40", { role: "kitchen" });
    client.rememberPrinter(null, { role: undefined });
    const st: PrinterStatus = await client.status(host, { printerTimeoutMs: 2000 });
    const problems: string[] = st.problems ?? [];
    const done: SendResult = await client.send(host, [receipt, "Total: 5 €\n", new Blob(["\x1dV\x00"])], {
      encoding: "cp858",
      requestTimeoutMs: 30000,
    });
    // Options passed on from the page's own, possibly undefined, settings.
    const passed: { encoding?: Encoding; timeout?: number } = {};
    const opts: SendOptions = { encoding: passed.encoding, requestTimeoutMs: passed.timeout, jobId: undefined, unmappable: "?" };
    await client.send(host, "12,50 €", opts);
    await client.printers({ search: undefined, signal: undefined });
    return `${done.jobId} ${problems.join(", ")} ${VERSION} ${MIN_HELPER_VERSION}`;
  } catch (e) {
    if (isDorvelError(e) && e.kind === "unmappable-character") return `${e.character} at ${e.position} in ${e.encoding}`;
    if (isDorvelError(e) && e.kind === "refused-origin") return `refused ${e.origin ?? ""}`;
    if (e instanceof DorvelError) {
      const kind: ErrorKind = e.kind;
      if (kind === KINDS.OUTCOME_UNKNOWN && e.jobId !== null) {
        await client.send("192.168.1.20", receipt, { jobId: e.jobId });
      }
      if (e.kind === "outdated") return `${e.version} < ${e.minVersion}: ${e.downloadURL}`;
      return explain(e);
    }
    throw e;
  }
}

export async function firstEdition(): Promise<void> {
  await hello({ requestTimeoutMs: 3000 });
  await send("192.168.1.20", encodeText("Grüße", "CP850", { unmappable: "?" }), { timeoutMs: 8000, encoding: undefined });
}

// Printers installed in the system beside the network ones.
export async function printInstalled(c: Client, receipt: Uint8Array): Promise<string> {
  const all: (KnownPrinter | InstalledPrinter)[] = await c.printers({ search: "if-none", installed: true });
  const usb = all.find((p): p is InstalledPrinter => "printer" in p);
  const target: PrinterTarget = c.defaultPrinter({ installed: true }) ?? usb ?? "192.168.1.20";
  c.rememberPrinter(target);
  if (usb) c.rememberPrinter({ printer: usb.printer });
  const st = await c.status(target, { ask: "escpos", printerTimeoutMs: 2000 });
  const words: string = (st.problems ?? []).map((p: PrinterProblem) => problemText(p)).join("; ");
  await c.probe({ printer: "Receipt" });
  const done = await c.send({ printer: "Receipt" }, receipt, { jobId: "shop-17" });
  const plain: string | null = c.defaultPrinter();
  const network: KnownPrinter[] = await c.printers();
  return `${done.jobId} ${words} ${stateText(st.state)} ${plain} ${network.length} ${usb?.default}`;
}

// A job's state, and the helper's events (kit 2.1.0).
export async function live(c: Client, show: (text: string) => void): Promise<() => void> {
  const info: JobInfo = await c.job("order-1001", { followMs: 30000, requestTimeoutMs: undefined });
  const state: JobState = info.state;
  const stops = [
    c.on("printer", (p) => show(`${p.name ?? p.host}: ${(p.problems ?? []).map(problemText).join(", ")} ${p.source}`)),
    c.on("job", (j) => show(`${j.jobId} ${j.state} ${j.error ?? ""}`)),
    c.on("search", (s) => show(`${s.state} ${s.count ?? ""}`)),
    c.on("helper", (h: HelperEvent) => show(h.state === "up" ? `helper ${h.version}` : "helper gone")),
    c.on("permission", (p) => show(p.state)),
    c.on("error", (e) => show(`${e.kind} ${explain(e)}`)),
  ];
  await c.send("192.168.1.20", "x", { jobId: info.jobId, followMs: 10000 });
  show(`${state} ${info.error ?? ""} ${LIVE_HELPER_VERSION}`);
  return () => stops.forEach((stop) => stop());
}

export async function mistakes(c: Client): Promise<void> {
  // @ts-expect-error no such event
  c.on("printers", () => {});
  // @ts-expect-error a job event has no host
  c.on("job", (j) => j.host);
  // @ts-expect-error no such job state
  const js: JobState = "queued";
  // @ts-expect-error print data is bytes, text or a Blob, not a number
  await c.send("192.168.1.20", 42);
  // @ts-expect-error search is "never", "if-none" or "always"
  await c.printers({ search: true });
  // @ts-expect-error no such kind
  const k: ErrorKind = "offline";
  // @ts-expect-error status has no jobId
  const s: PrinterStatus = { name: "x", jobId: "y" };
  // @ts-expect-error status asks in ESC/POS or ZPL only
  await c.status("192.168.1.20", { ask: "pcl" });
  // @ts-expect-error an installed printer is named by "printer"
  await c.send({ name: "Receipt" }, "x");
  // @ts-expect-error without installed: true the list holds network printers only
  const onlyInstalled: InstalledPrinter[] = await c.printers();
  // @ts-expect-error defaultPrinter() without installed: true gives an address
  const remembered: { printer: string } | null = c.defaultPrinter();
  // @ts-expect-error no such encoding
  await c.send("192.168.1.20", "x", { encoding: "cp8588" });
  // @ts-expect-error nor in the first edition's send
  await send("192.168.1.20", "x", { encoding: "latin1" });
  // @ts-expect-error the replacement is a character, not a byte
  encodeText("x", "cp437", { unmappable: 0x3f });
  // @ts-expect-error a role is a name
  c.rememberPrinter("192.168.1.20", { role: 2 });
  // @ts-expect-error no such kind
  const k2: ErrorKind = "bad-input";
  // @ts-expect-error an answer's members are there or not, never undefined
  const st: PrinterStatus = { name: undefined };
  console.log(k, s, k2, st, onlyInstalled, remembered, js);
}
