#!/usr/bin/env python3
"""A printer on a serial line, as near to a USB receipt printer as a test
can get: a pseudo-terminal whose other end a CUPS queue's serial backend
writes to. Keeps every byte that arrives, in order, in OUT, and writes the
line's device path to READY once it reads.

    serialprinter.py READY OUT [SECONDS]

The line is raw (no newline or flow-control translation on either side); it
ends after SECONDS (600) at most.
"""
import os
import select
import sys
import time
import tty

ready, out = sys.argv[1], sys.argv[2]
life = float(sys.argv[3]) if len(sys.argv) > 3 else 600.0

master, slave = os.openpty()
tty.setraw(slave)
path = os.ttyname(slave)
os.chmod(path, 0o666)
end = time.monotonic() + life
with open(out, "wb", buffering=0) as sink:
    tmp = ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(path + "\n")
    os.rename(tmp, ready)
    # The slave end stays open here too, so that the master never reads EIO
    # between the backend's jobs.
    while time.monotonic() < end:
        r, _, _ = select.select([master], [], [], 0.5)
        if r:
            data = os.read(master, 65536)
            if data:
                sink.write(data)
