// A CommonJS project's code (no "type": "module"): TypeScript turns the
// import into require(), and takes the package's types from its .d.cts.
import { createClient, encodeText, isDorvelError, VERSION, type Client, type ErrorKind } from "@dorvel/printer-helper";

const client: Client = createClient({ appOrigin: undefined });
const kind: ErrorKind = "csp-blocked";
export function mistake(): Uint8Array {
  // @ts-expect-error no such encoding
  return encodeText("x", "cp8588");
}
let unmappable = "";
try {
  encodeText("€", "cp437");
} catch (e) {
  if (isDorvelError(e)) unmappable = `${e.kind} ${e.position}`;
}
console.log(VERSION, typeof client.send, kind, unmappable);
