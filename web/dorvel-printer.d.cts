// Types of dorvel-printer.js for TypeScript projects that are CommonJS
// modules ("module": "node16" or "nodenext" without "type": "module"), where
// require() of the ES module works (Node 20.19 and 22.12 on, and bundlers).
// The types themselves are those of dorvel-printer.d.ts; this file only
// names the module's values once more (the kit test checks the list against
// the module).
export type * from "./dorvel-printer.js" with { "resolution-mode": "import" };
type Kit = typeof import("./dorvel-printer.js", { with: { "resolution-mode": "import" } });

export declare const VERSION: Kit["VERSION"];
export declare const MIN_HELPER_VERSION: Kit["MIN_HELPER_VERSION"];
export declare const LIVE_HELPER_VERSION: Kit["LIVE_HELPER_VERSION"];
export declare const DEFAULT_HELPER_URL: Kit["DEFAULT_HELPER_URL"];
export declare const MAX_BODY_BYTES: Kit["MAX_BODY_BYTES"];
export declare const KINDS: Kit["KINDS"];
export declare const ENCODINGS: Kit["ENCODINGS"];
export declare const DorvelError: Kit["DorvelError"];
export declare const isDorvelError: Kit["isDorvelError"];
export declare const createClient: Kit["createClient"];
export declare const permissionState: Kit["permissionState"];
export declare const encodeText: Kit["encodeText"];
export declare const explain: Kit["explain"];
export declare const reasonText: Kit["reasonText"];
export declare const stateText: Kit["stateText"];
export declare const problemText: Kit["problemText"];
export declare const newJobId: Kit["newJobId"];
export declare const originAdmitted: Kit["originAdmitted"];
export declare const compareVersions: Kit["compareVersions"];
export declare const base64Pieces: Kit["base64Pieces"];
export declare const maxJobBytes: Kit["maxJobBytes"];
export declare const configure: Kit["configure"];
export declare const hello: Kit["hello"];
export declare const find: Kit["find"];
export declare const printers: Kit["printers"];
export declare const status: Kit["status"];
export declare const probe: Kit["probe"];
export declare const send: Kit["send"];
export declare const rememberPrinter: Kit["rememberPrinter"];
export declare const defaultPrinter: Kit["defaultPrinter"];
