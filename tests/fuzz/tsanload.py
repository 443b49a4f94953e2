#!/usr/bin/env python3
"""Concurrent load on a helper for the ThreadSanitizer run: /hello, /send and
/probe to a printer and to a refusing address, large jobs with job ids, each
sent twice, /find searches that queue behind each other, and calls on a new
connection each with "Connection: close" (/status to the printer, which has
no SNMP agent, and to an address where nobody answers, and /find), all at once
from many threads. With --quit, a /quit comes at 60 % of the time, in the
middle of the load: calls after it may fail, and the workers stop. Run in the
helper's namespace.

Usage: tsanload.py SECONDS PRINTER REFUSING SILENT [--quit]

Prints what it did; exits 1 when any call before the quit failed or answered
unexpectedly.
"""

import base64
import http.client
import json
import sys
import threading
import time
from collections import Counter

secs, printer, refusing, silent = float(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
quit_at = time.monotonic() + secs * 0.6 if "--quit" in sys.argv[5:] else None
lock = threading.Lock()
done = Counter()
problems = []
stop = time.monotonic() + secs
LARGE = base64.b64encode(bytes(range(256)) * 1200).decode()


def quitting():
    return quit_at is not None and time.monotonic() >= quit_at - 0.05


class Quit(Exception):
    pass


def call(conn, path, body, want, close=False):
    headers = {"Content-Type": "application/json"}
    if close:
        headers["Connection"] = "close"
    try:
        conn.request("POST", path, body=json.dumps(body), headers=headers)
        res = conn.getresponse()
        raw = res.read()
    except (OSError, http.client.HTTPException):
        if quitting():
            raise Quit()
        raise
    ok = res.status == 200 and want(json.loads(raw))
    with lock:
        done[path] += 1
        if not ok and not quitting():
            problems.append(f"{path} {body} -> {res.status} {raw[:200]!r}")
    if quitting():
        raise Quit()


def worker(kind, n):
    conn = http.client.HTTPConnection("127.0.0.1", 9109, timeout=60)
    i = 0
    try:
        while time.monotonic() < stop:
            i += 1
            if kind == "hello":
                call(conn, "/hello", {}, lambda v: v.get("helper") == "dorvel")
            elif kind == "send":
                call(conn, "/send", {"host": printer, "base64": "SGVsbG8sIHByaW50ZXIK"}, lambda v: v == {"ok": True})
                call(conn, "/send", {"host": refusing, "base64": "QQ=="},
                     lambda v: v == {"ok": False, "error": "refused"})
            elif kind == "sendid":
                # A large job: its digest is made as its body is decoded.
                job = {"host": printer, "base64": LARGE, "jobId": f"tsan-{n}-{i}"}
                for _ in range(2):
                    call(conn, "/send", job, lambda v: v == {"ok": True})
            elif kind == "probe":
                call(conn, "/probe", {"host": printer}, lambda v: v == {"ok": True})
            elif kind == "find":
                call(conn, "/find", {"timeoutMs": 100}, lambda v: v.get("ok") is True and printer in v.get("found", []))
            elif kind == "close":
                # A connection of its own for each call, closed after the
                # answer: the helper may answer and close before a status
                # query or a search has let go of the call.
                for path, body, want in (
                        ("/status", {"host": silent, "timeoutMs": 500}, lambda v: v == {"ok": False, "error": "no status"}),
                        ("/status", {"host": printer, "timeoutMs": 500}, lambda v: v == {"ok": False, "error": "no status"}),
                        ("/find", {"timeoutMs": 100}, lambda v: v.get("ok") is True)):
                    c = http.client.HTTPConnection("127.0.0.1", 9109, timeout=60)
                    try:
                        call(c, path, body, want, close=True)
                    finally:
                        c.close()
    except Quit:
        pass
    except (OSError, http.client.HTTPException, ValueError) as e:
        with lock:
            problems.append(f"{kind} worker {n}: {type(e).__name__}: {e}")
    finally:
        conn.close()


def quitter():
    time.sleep(max(0.0, quit_at - time.monotonic()))
    c = http.client.HTTPConnection("127.0.0.1", 9109, timeout=10)
    try:
        call(c, "/quit", {}, lambda v: v == {"ok": True})
    except (Quit, OSError, http.client.HTTPException):
        pass
    c.close()


threads = [threading.Thread(target=worker, args=(k, n))
           for k, count in (("hello", 6), ("send", 6), ("sendid", 2), ("probe", 2), ("find", 3), ("close", 4))
           for n in range(count)]
if quit_at is not None:
    threads.append(threading.Thread(target=quitter))
for t in threads:
    t.start()
for t in threads:
    t.join()
print("tsanload: " + ", ".join(f"{n} {p}" for p, n in sorted(done.items())))
for p in problems[:10]:
    print("  PROBLEM:", p)
sys.exit(1 if problems or not done["/find"] else 0)
