// Types of dorvel-printer.js, the module that lets a web page print through
// the Dorvel printer helper (http://127.0.0.1:9109 on the user's computer).
// Written by hand beside the module; tests compile a typed example against it.

/** This module's own version (semantic versioning), the package's version; not the helper's. */
export const VERSION: string;
/** The oldest helper version this module works with ("1.1.0"); hello() and connect() reject older ones as "outdated". */
export const MIN_HELPER_VERSION: string;
/** The oldest helper with job states and events ("1.2.0"): job() and the helper's events reject older ones as "outdated" (kit 2.1.0). */
export const LIVE_HELPER_VERSION: string;
/** Where the helper answers: "http://127.0.0.1:9109". */
export const DEFAULT_HELPER_URL: string;
/** The most request body the helper reads: 16 MiB. */
export const MAX_BODY_BYTES: number;

/** Why a call failed: DorvelError.kind. */
export type ErrorKind =
  | "not-running"
  | "blocked"
  | "permission-pending"
  | "refused-origin"
  | "csp-blocked"
  | "outdated"
  | "timeout"
  | "outcome-unknown"
  | "printer"
  | "bad-job-id"
  | "job-id-reused"
  | "no-status"
  | "unmappable-character"
  | "unexpected";

export const KINDS: Readonly<{
  NOT_RUNNING: "not-running";
  BLOCKED: "blocked";
  PERMISSION_PENDING: "permission-pending";
  REFUSED_ORIGIN: "refused-origin";
  CSP_BLOCKED: "csp-blocked";
  OUTDATED: "outdated";
  TIMEOUT: "timeout";
  OUTCOME_UNKNOWN: "outcome-unknown";
  PRINTER: "printer";
  BAD_JOB_ID: "bad-job-id";
  JOB_ID_REUSED: "job-id-reused";
  NO_STATUS: "no-status";
  UNMAPPABLE: "unmappable-character";
  UNEXPECTED: "unexpected";
}>;

/** The helper's answer to a call that failed at the printer ("ok": false). */
export interface HelperResult {
  ok: boolean;
  error?: string;
  found?: string[];
}

export class DorvelError extends Error {
  constructor(kind: ErrorKind, message: string, details?: {
    reason?: string | null | undefined;
    result?: HelperResult | null | undefined;
    status?: number | null | undefined;
    jobId?: string | null | undefined;
    call?: string | null | undefined;
    version?: string | null | undefined;
    minVersion?: string | null | undefined;
    downloadURL?: string | null | undefined;
    origin?: string | null | undefined;
    character?: string | null | undefined;
    position?: number | null | undefined;
    encoding?: EncodingName | null | undefined;
    helperURL?: string | null | undefined;
    notSent?: boolean | undefined;
    cause?: unknown;
  });
  readonly name: "DorvelError";
  kind: ErrorKind;
  /** kind "printer" and the like: the helper's reason text ("timeout", "refused", ...). */
  reason: string | null;
  /** The helper's whole answer, when it answered. */
  result: HelperResult | null;
  /** The HTTP status of the answer, when the page could read one. */
  status: number | null;
  /** send(): the job's id, to send it again without printing it twice; also job(). */
  jobId: string | null;
  /** The bridge call that failed ("/send", ...), or null when the module refused the call itself. */
  call: string | null;
  /** kind "outdated": the helper's version and the version the page needs. */
  version: string | null;
  minVersion: string | null;
  /** kinds "not-running" and "outdated": where the helper can be downloaded, as the client was told. */
  downloadURL: string | null;
  /** kind "refused-origin": the page's origin that the helper does not admit. */
  origin: string | null;
  /** kind "unmappable-character": the character, its position in its string (UTF-16 code units) and the code page. */
  character: string | null;
  position: number | null;
  encoding: EncodingName | null;
  /** kind "csp-blocked": the helper's address that the page's connect-src must allow. */
  helperURL: string | null;
  /** send(): true when the helper told that nothing of the job reached the printer (helper 1.2.0), so it did not print. */
  notSent: boolean;
}

/** Whether the value is a DorvelError of this copy of the module or of another one (instanceof knows only its own). */
export function isDorvelError(value: unknown): value is DorvelError;

/** What /hello answers. */
export interface HelperInfo {
  helper: "dorvel";
  ok: true;
  os: string;
  version: string;
}

/**
 * The browser's permission for this page to reach the helper on this
 * computer (Chrome and Edge: "loopback-network", earlier
 * "local-network-access"): "not-needed" on a page served from this computer
 * itself (localhost, 127.x), where the browser never asks;
 * "unsupported" where the browser has no such permission.
 */
export type PermissionStateName = "granted" | "denied" | "prompt" | "not-needed" | "unsupported";

export function permissionState(): Promise<PermissionStateName>;

export interface ConnectResult extends HelperInfo {
  /** The permission state when the helper answered. */
  permission: PermissionStateName;
}

/** Text encodings send() knows, by all their names, in small or capital letters; UTF-8 by default. */
export type Encoding = EncodingAlias | Uppercase<EncodingAlias>;
type EncodingAlias =
  | "utf-8" | "utf8"
  | "cp437" | "ibm437"
  | "cp850" | "ibm850"
  | "cp858" | "ibm858"
  | "cp1252" | "windows-1252";

/** The encodings by their main names. */
export const ENCODINGS: readonly ["utf-8", "cp437", "cp850", "cp858", "cp1252"];
export type EncodingName = (typeof ENCODINGS)[number];

export interface EncodeOptions {
  /**
   * One character of the code page to print in place of each character it
   * lacks, e.g. "?". Without it, such a character is an error of kind
   * "unmappable-character" and nothing is printed.
   */
  unmappable?: string | undefined;
}

/**
 * A text as bytes in an encoding. A character a single-byte code page lacks
 * is a DorvelError of kind "unmappable-character" (naming it and its
 * position), unless options.unmappable gives a replacement; bytes below 0x80
 * are ASCII in every code page, so printer commands pass unchanged.
 */
export function encodeText(text: string, encoding?: Encoding | undefined, options?: EncodeOptions): Uint8Array;

/** One piece of a print job. */
export type PrintPart = string | Uint8Array | ArrayBuffer | ArrayBufferView | Blob;
/** A print job: one piece, or pieces sent one after another as one job. */
export type PrintData = PrintPart | readonly PrintPart[];

/** What a printer says it is doing; "paused" only for a printer installed in the system (kit 2.0.0). */
export type PrinterState = "idle" | "printing" | "warmup" | "other" | "unknown" | "down" | "paused";

/** A problem a printer reports. */
export type PrinterProblem =
  | "low paper" | "no paper" | "low toner" | "no toner" | "door open" | "jammed" | "offline"
  | "service requested" | "input tray missing" | "output tray missing" | "marker supply missing"
  | "output near full" | "output full" | "input tray empty" | "overdue maintenance"
  // From the print port (status with ask) and from the system's print queue (kit 2.0.0).
  | "paused" | "error" | "head open" | "ribbon out" | "drawer open" | "no answer" | "not accepting jobs";

/** What a printer told of itself; each member only when it told it. */
export interface PrinterStatus {
  name?: string;
  state?: PrinterState;
  problems?: PrinterProblem[];
}

/** A printer the helper remembers. */
export interface KnownPrinter extends PrinterStatus {
  host: string;
  /** The model it announces over DNS-SD (since 1.1.0). */
  model?: string;
}

/**
 * A printer installed in the system (USB, serial, shared, ...), as
 * printers({ installed: true }) lists it after the network printers (kit 2.0.0).
 * The entry itself can be given to send(), status(), probe() and
 * rememberPrinter().
 */
export interface InstalledPrinter extends PrinterStatus {
  /** Its name in the system's print queues. */
  printer: string;
  /** The same name. */
  name: string;
  /** Whether it is the system's default printer. */
  default: boolean;
}

/** A printer installed in the system, by its name (kit 2.0.0). */
export interface InstalledTarget {
  printer: string;
}

/**
 * Where a call goes: a network printer's address ("192.168.1.20", or
 * { host }), or a printer installed in the system ({ printer: "NAME" }, kit 2.0.0).
 */
export type PrinterTarget = string | { host: string } | InstalledTarget;

/** What status() may ask on the print port instead of over SNMP (kit 2.0.0). */
export type StatusLanguage = "escpos" | "zpl";

export interface SendResult {
  ok: true;
  jobId: string;
}

/** Options every call takes. */
export interface CallOptions {
  /** The page's own limit for the whole call, in ms. */
  requestTimeoutMs?: number | undefined;
  signal?: AbortSignal | undefined;
}

export interface ClientOptions {
  /** Where the helper answers; "http://127.0.0.1:9109". */
  helperURL?: string | undefined;
  /** The production web app's https origin, as the helper was built with; sharpens the error kinds. */
  appOrigin?: string | null | undefined;
  /** The lowest helper version the page works with, e.g. "1.0.1"; hello() and connect() reject older ones with kind "outdated". */
  minVersion?: string | null | undefined;
  /** Where users get the helper; carried by "not-running" and "outdated" errors and named by explain(). */
  downloadURL?: string | null | undefined;
  /** hello()'s limit when the browser is not asking the user for permission: 3000 ms. */
  helloTimeoutMs?: number | undefined;
  /** How long hello() waits while the browser asks the user for permission: 120000 ms; then "permission-pending". */
  permissionTimeoutMs?: number | undefined;
  /** find(): the helper's wait per address, 100 to 1500 ms (the helper's default, 400, when not given). */
  searchWaitMs?: number | undefined;
  /** probe(), status(), send(): the helper's connect and write limit (status: its wait for the answer), 500 to 30000 ms (8000). */
  printerTimeoutMs?: number | undefined;
  /**
   * The page's limit for a whole call, when the call's own option does not
   * give one; each call has a default of its own. Not for hello() and
   * connect(), whose limits are helloTimeoutMs and permissionTimeoutMs.
   */
  requestTimeoutMs?: number | undefined;
  /**
   * How long send() follows a job whose first attempt (under the same id) is
   * still printing, before it rejects with "outcome-unknown": 60000 ms (kit 2.1.0).
   */
  followMs?: number | undefined;
  /** The helper's events also from the printers' print port (/events?ask=1): false (kit 2.1.0). */
  askPrinters?: boolean | undefined;
  /** Where rememberPrinter() keeps the printer: localStorage (one per origin). null keeps it in memory only. */
  storage?: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null | undefined;
  /** The storage key: "dorvel-printer:default". */
  storageKey?: string | undefined;
}

export interface HelloOptions extends CallOptions {
  /** Called once, before the request, when the browser is going to ask the user for permission. */
  onPermissionPrompt?: (() => void) | undefined;
}

export interface FindOptions extends CallOptions {
  searchWaitMs?: number | undefined;
}

export interface PrintersOptions extends CallOptions {
  /**
   * "never" (the default): only what the helper knows; "if-none": search
   * when the helper knows no printer; "always": search first.
   */
  search?: "never" | "if-none" | "always" | undefined;
  searchWaitMs?: number | undefined;
}

export interface PrinterOptions extends CallOptions {
  printerTimeoutMs?: number | undefined;
}

export interface StatusOptions extends PrinterOptions {
  /**
   * Ask the printer itself on its print port, in its own language, instead
   * of over SNMP (kit 2.0.0). Only in the printer's language: a printer of
   * another language prints the request. For an installed printer the
   * helper answers from the system's print queue.
   */
  ask?: StatusLanguage;
}

export interface InstalledPrintersOptions extends PrintersOptions {
  /** Also list the printers installed in the system, after the network ones (kit 2.0.0). */
  installed: true;
}

export interface SendOptions extends PrinterOptions {
  /** How strings are turned into bytes: "utf-8" (the default), "cp437", "cp850", "cp858", "cp1252". */
  encoding?: Encoding | undefined;
  /** The id of a job sent before, to send it again without printing it twice; a new UUID by default. */
  jobId?: string | undefined;
  /** One character of the code page printed in place of each character it lacks; without it such a text is an error. */
  unmappable?: string | undefined;
  /** How long to follow the first attempt when this is a repeat of a job still printing (kit 2.1.0); the client's followMs by default. */
  followMs?: number | undefined;
}

/** A job's state at the helper (kit 2.1.0, helper 1.2.0). "unknown": not sent by this origin in the last 10 minutes, or ended before any byte reached the printer. */
export type JobState = "waiting" | "printing" | "printed" | "failed" | "unknown";

/** What job() gives. */
export interface JobInfo {
  jobId: string;
  state: JobState;
  /** For "failed": the job's error ("refused", "timeout", "outcome unknown: the helper stopped while sending this job", ...). */
  error?: string;
}

export interface JobOptions extends CallOptions {
  /** Wait, at most this long, for the job to end (printed, failed or unknown); without it, the state now. */
  followMs?: number | undefined;
}

/** event "printer": a remembered printer's status changed (or, as a stream opens, the last one known). */
export interface PrinterEvent extends PrinterStatus {
  host: string;
  /** "snmp", or "port": asked on the print port (client option askPrinters). */
  source: "snmp" | "port";
  ok: boolean;
  /** With ok false: "no status" (the printer stopped answering). */
  error?: string;
}

/** event "search": a search of printers started or ended. */
export interface SearchEvent {
  state: "started" | "ended";
  /** With "ended": how many printers it found. */
  count?: number;
}

/** event "job": a job with an id, sent from this page's origin, changed state. */
export interface JobEvent {
  jobId: string;
  state: "waiting" | "printing" | "printed" | "failed";
  error?: string;
}

/** event "helper": the helper was found running (with its version), or went away. */
export type HelperEvent = { state: "up"; version: string } | { state: "down" };

/** event "permission": the browser's local network permission for this page changed. */
export interface PermissionEvent {
  state: PermissionStateName;
}

/** The events of client.on() and what each listener gets (kit 2.1.0). */
export interface ClientEvents {
  printer: PrinterEvent;
  job: JobEvent;
  search: SearchEvent;
  helper: HelperEvent;
  permission: PermissionEvent;
  /** Why listening does not work: "outdated", "refused-origin", "printer" with reason "too many listeners", ... */
  error: DorvelError;
}

/** A printer's role: "receipt", "label", or a name of the page's own (1 to 64 characters from A-Z a-z 0-9 . _ -). */
export type PrinterRole = "receipt" | "label" | (string & {});

export interface RememberOptions {
  /** The role the printer is remembered for; without it, the page's one printer (as before roles). */
  role?: PrinterRole | undefined;
}

export interface Client {
  /**
   * The options in force: the client's own defaults filled in; 0 for a limit
   * left to each call's default, null for storage left to the page's.
   */
  readonly options: Readonly<{ [K in Exclude<keyof ClientOptions, "storage">]-?: Exclude<ClientOptions[K], undefined> }> &
    { storage: Exclude<ClientOptions["storage"], undefined> };
  /** The first contact, meant to be called from a click: hello() with the permission flow and the version check. */
  connect(options?: HelloOptions): Promise<ConnectResult>;
  hello(options?: HelloOptions): Promise<HelperInfo>;
  find(options?: FindOptions): Promise<string[]>;
  printers(options: InstalledPrintersOptions): Promise<(KnownPrinter | InstalledPrinter)[]>;
  printers(options?: PrintersOptions & { installed?: false }): Promise<KnownPrinter[]>;
  status(host: PrinterTarget, options?: StatusOptions): Promise<PrinterStatus>;
  probe(host: PrinterTarget, options?: PrinterOptions): Promise<{ ok: true }>;
  /** Jobs sent through one client to one printer go out one after another, in the order of the calls. */
  send(host: PrinterTarget, data: PrintData, options?: SendOptions): Promise<SendResult>;
  /** Remembers the printer for this origin, or for a role of its own (null forgets it). */
  rememberPrinter(host: PrinterTarget | null, options?: RememberOptions): void;
  /** The remembered address (for the role, when one is given), or null (also when an installed printer is remembered). */
  defaultPrinter(role?: PrinterRole | undefined): string | null;
  /** The remembered printer: an address, an installed printer, or null (kit 2.0.0). */
  defaultPrinter(options: { installed: true }): string | InstalledTarget | null;
  defaultPrinter(role: PrinterRole | undefined, options: { installed: true }): string | InstalledTarget | null;
  /** A job's state by its id, as this page's origin sent it (kit 2.1.0; helper 1.2.0, else "outdated"). */
  job(jobId: string, options?: JobOptions): Promise<JobInfo>;
  /**
   * Listens to an event; gives the function that stops it (kit 2.1.0). printer, job and search come
   * from the helper's event stream (helper 1.2.0), which the client opens at the first such
   * listener and closes after the last.
   */
  on<K extends keyof ClientEvents>(name: K, listener: (event: ClientEvents[K]) => void): () => void;
}

export function createClient(options?: ClientOptions): Client;

// --- The first edition's functions, kept: a default client underneath. ---

export interface Settings {
  helperURL: string;
  appOrigin: string | null;
}
export function configure(options?: { helperURL?: string | undefined; appOrigin?: string | null | undefined }): Settings;
export function hello(options?: CallOptions): Promise<HelperInfo>;
export function find(options?: CallOptions & { timeoutMs?: number | undefined }): Promise<string[]>;
export function printers(options?: CallOptions): Promise<KnownPrinter[]>;
export function status(host: string, options?: CallOptions & { timeoutMs?: number | undefined }): Promise<PrinterStatus>;
export function probe(host: string, options?: CallOptions & { timeoutMs?: number | undefined }): Promise<{ ok: true }>;
export function send(
  host: string,
  data: PrintData,
  options?: CallOptions & {
    timeoutMs?: number | undefined; jobId?: string | undefined; encoding?: Encoding | undefined; unmappable?: string | undefined;
  },
): Promise<SendResult>;
export function rememberPrinter(host: string | null, options?: RememberOptions): void;
export function defaultPrinter(role?: PrinterRole | undefined): string | null;

/** One sentence for the person using the page. */
export function explain(error: unknown): string;
/** A printer failure reason from the helper, in words. */
export function reasonText(reason: string | null | undefined): string;
/** A printer's state in words ("ready to print", ...). */
export function stateText(state: PrinterState | string | null | undefined): string;
/** A printer's problem in words ("the paper is out", ...) (kit 2.0.0). */
export function problemText(problem: PrinterProblem | string | null | undefined): string;
/** A new job id: a random version 4 UUID. */
export function newJobId(): string;
/** true: the helper admits the origin; false: it refuses it; null: cannot tell. */
export function originAdmitted(origin: string, appOrigin?: string | null): boolean | null;
/** -1, 0 or 1 as version a is below, equal to or above b ("1.0.10" > "1.0.9"). */
export function compareVersions(a: string, b: string): number;
/** Standard base64 of the bytes, in pieces that join to the whole text. */
export function base64Pieces(bytes: Uint8Array): string[];
/** The largest job, in bytes, the helper takes for this host. */
export function maxJobBytes(host: PrinterTarget): number;
