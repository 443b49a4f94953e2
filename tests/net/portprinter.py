#!/usr/bin/env python3
"""A receipt or label printer behind a pseudo-terminal, for p910nd -b.

Usage: portprinter.py KIND LOG READY

Opens a pseudo-terminal in raw mode, writes the path of its printer side to
READY, and plays the printer on the other side until SIGTERM: whatever the
print daemon writes is the print data, and what the printer says goes back
to it. Every byte received is appended to LOG as hex, one line per read
("got 10 04 01"), and every answer as "said ..." lines, so a test can see
what reached the printer.

Kinds (the answers as the Epson and Zebra manuals describe them):
  escpos-ok      DLE EOT 1..4 -> 0x16, 0x12, 0x12, 0x12 (online, drawer
                 pin high, no error, paper present)
  escpos-noroll  the roll is gone: 0x1e (offline), 0x32 (stopped at paper
                 end), 0x12, 0x72 (roll end sensor)
  zpl-ok         ~HS -> the three strings of a healthy printer
  zpl-out        ~HS -> paper out (first string), head up (second string)
  silent         reads everything, answers nothing
  stale-escpos   escpos-ok, and after every answer, once the connection is
                 over, bytes that are no answer ("\\x00\\xffREADY\\r\\n") wait
                 in the line for the next connection ("stale" in LOG)
  stale-zpl      zpl-ok, and afterwards noise and a string cut off in the
                 middle that says paper out and pause
"""

import os
import signal
import sys
import termios
import threading
import time
import tty

STX, ETX = b"\x02", b"\x03"


def zpl(first, second):
    return STX + first + ETX + b"\r\n" + STX + second + ETX + b"\r\n" + STX + b"1234,0" + ETX + b"\r\n"


ESCPOS = {
    "escpos-ok": {1: 0x16, 2: 0x12, 3: 0x12, 4: 0x12},
    "escpos-noroll": {1: 0x1E, 2: 0x32, 3: 0x12, 4: 0x72},
    "stale-escpos": {1: 0x16, 2: 0x12, 3: 0x12, 4: 0x12},
}
ZPL = {
    "zpl-ok": zpl(b"030,0,0,1245,000,0,0,0,000,0,0,0", b"001,0,0,0,1,2,6,0,00000000,1,000"),
    "zpl-out": zpl(b"030,1,0,1245,000,0,0,0,000,0,0,0", b"001,0,1,0,1,2,6,0,00000000,1,000"),
    "stale-zpl": zpl(b"030,0,0,1245,000,0,0,0,000,0,0,0", b"001,0,0,0,1,2,6,0,00000000,1,000"),
}
STALE = {
    "stale-escpos": b"\x00\xffREADY\r\n",
    "stale-zpl": b"\x00\xffREADY\r\n" + STX + b"030,1,1,1245,0",
}


def main():
    kind, log_path, ready = sys.argv[1:4]
    if kind not in ESCPOS and kind not in ZPL and kind != "silent":
        sys.exit("unknown kind " + kind)
    master, slave = os.openpty()
    tty.setraw(slave, termios.TCSANOW)
    # The printer keeps its side open too, so that the daemon's closing the
    # device between connections never ends the line.
    path = os.ttyname(slave)
    log = open(log_path, "a", buffering=1)
    lock = threading.Lock()

    def note(text):
        with lock:
            log.write(text + "\n")

    def say(data):
        os.write(master, data)
        note("said " + data.hex(" "))

    def stale_later():
        # After the connection that asked is over: the daemon stops reading
        # the device when the caller has closed, and the bytes wait.
        time.sleep(0.5)
        os.write(master, STALE[kind])
        note("stale")

    tmp = ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(path + "\n")
    os.rename(tmp, ready)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    pending = b""
    while True:
        data = os.read(master, 4096)
        if not data:
            continue
        note("got " + data.hex(" "))
        if kind == "silent":
            continue
        pending = (pending + data)[-16:]
        answered = False
        if kind in ESCPOS:
            while True:
                i = pending.find(b"\x10\x04")
                if i < 0 or i + 2 >= len(pending):
                    break
                n = pending[i + 2]
                pending = pending[i + 3 :]
                if n in ESCPOS[kind]:
                    say(bytes([ESCPOS[kind][n]]))
                    answered = n == 4
        elif b"~HS" in pending:
            pending = pending[pending.index(b"~HS") + 3 :]
            say(ZPL[kind])
            answered = True
        if answered and kind in STALE:
            threading.Thread(target=stale_later, daemon=True).start()


main()
