#!/usr/bin/env python3
"""A printer that takes every job: listens on 0.0.0.0:9100, reads each
connection to its end and appends "<address> <byte count>" to LOG. Writes
READY once it listens. Usage: sink.py LOG READY [ADDRESS]"""
import socket
import sys
import threading

log, ready = sys.argv[1], sys.argv[2]
lock = threading.Lock()
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((sys.argv[3] if len(sys.argv) > 3 else "0.0.0.0", 9100))
srv.listen(256)
open(ready, "w").close()


def serve(c):
    n = 0
    with c:
        addr = c.getsockname()[0]
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            n += len(chunk)
    with lock, open(log, "a") as f:
        f.write(f"{addr} {n}\n")


while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
