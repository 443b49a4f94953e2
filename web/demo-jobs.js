// The demo's two ready-made print jobs, and how a job looks as it will be
// sent: a receipt in ESC/POS, made with @point-of-sale/receipt-printer-encoder,
// and a label in ZPL, written by hand.
import { encodeText } from "./dorvel-printer.js";

// The receipt printer's line: 42 characters of font A on 80 mm paper.
export const RECEIPT_COLUMNS = 42;

// The page's import map resolves this name to web/node_modules, which
// "npm ci" in web/ fills. The module is loaded when the receipt is made, so
// that the rest of the page works without it.
const ENCODER = "@point-of-sale/receipt-printer-encoder";

// A receipt in ESC/POS: code page 858 (the one with "€"), a few lines, a cut.
// Rejects when the encoder cannot be loaded.
export async function buildReceipt() {
  const { default: ReceiptPrinterEncoder } = await import(ENCODER);
  const encoder = new ReceiptPrinterEncoder({
    language: "esc-pos", columns: RECEIPT_COLUMNS, newline: "\n", feedBeforeCut: 4,
  });
  const amounts = [{ width: 30 }, { width: 12, align: "right" }];
  return encoder
    .initialize()
    .codepage("cp858")
    .align("center")
    .bold(true).size(2, 2).line("Dorvel Café").size(1, 1).bold(false)
    .line("Demo receipt, printed from a web page")
    .newline()
    .align("left")
    .table(amounts, [
      ["2 x Espresso", "€ 5,00"],
      ["1 x Croissant", "€ 2,40"],
    ])
    .rule()
    .bold(true)
    .table(amounts, [["Total", "€ 7,40"]])
    .bold(false)
    .newline()
    .align("center")
    .line("Thank you!")
    .cut()
    .encode();
}

// A small label in ZPL: a title, a price and a Code 128 barcode. ^CI28 makes
// the printer read the field data as UTF-8, so the text goes as UTF-8 too.
export function buildLabel() {
  const zpl = [
    "^XA",
    "^CI28",
    "^PW600^LL320",
    "^FO40,30^A0N,40,40^FDDorvel demo label^FS",
    "^FO40,85^A0N,30,30^FDEspresso beans, 1 kg: € 12,90^FS",
    "^FO40,140^BY2^BCN,100,Y,N,N^FD4006381333931^FS",
    "^XZ",
  ].join("\n") + "\n";
  return encodeText(zpl, "utf-8");
}

// A job as it will be sent, in printable text: printable ASCII as it is, a
// backslash as "\\", every other byte as \xHH (\x1B is ESC), and a line break
// after each line feed (\x0A). The text maps back to the bytes exactly.
export function asSent(bytes) {
  let out = "";
  for (const b of bytes) {
    if (b === 0x5c) out += "\\\\";
    else if (b >= 0x20 && b < 0x7f) out += String.fromCharCode(b);
    else out += "\\x" + b.toString(16).toUpperCase().padStart(2, "0") + (b === 0x0a ? "\n" : "");
  }
  return out;
}
