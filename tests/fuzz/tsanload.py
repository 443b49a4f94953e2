#!/usr/bin/env python3
"""Concurrent load on a helper for the ThreadSanitizer run: /hello, /send and
/probe to a printer and to a refusing address, large jobs with job ids (whose
digests are made off the loop), each sent twice, and /find searches that
queue on the search lock, all at once from many threads for a fixed time. Run in
the helper's namespace.

Usage: tsanload.py SECONDS PRINTER REFUSING

Prints what it did; exits 1 when any call failed or answered unexpectedly.
"""

import base64
import http.client
import json
import sys
import threading
import time
from collections import Counter

secs, printer, refusing = float(sys.argv[1]), sys.argv[2], sys.argv[3]
lock = threading.Lock()
done = Counter()
problems = []
stop = time.monotonic() + secs
LARGE = base64.b64encode(bytes(range(256)) * 1200).decode()


def call(conn, path, body, want):
    conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    res = conn.getresponse()
    raw = res.read()
    ok = res.status == 200 and want(json.loads(raw))
    with lock:
        done[path] += 1
        if not ok:
            problems.append(f"{path} {body} -> {res.status} {raw[:200]!r}")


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
                # Above the size whose digest is made on the loop itself.
                job = {"host": printer, "base64": LARGE, "jobId": f"tsan-{n}-{i}"}
                for _ in range(2):
                    call(conn, "/send", job, lambda v: v == {"ok": True})
            elif kind == "probe":
                call(conn, "/probe", {"host": printer}, lambda v: v == {"ok": True})
            elif kind == "find":
                call(conn, "/find", {"timeoutMs": 100}, lambda v: v.get("ok") is True and printer in v.get("found", []))
    except (OSError, http.client.HTTPException, ValueError) as e:
        with lock:
            problems.append(f"{kind} worker {n}: {type(e).__name__}: {e}")
    finally:
        conn.close()


threads = [threading.Thread(target=worker, args=(k, n))
           for k, count in (("hello", 6), ("send", 6), ("sendid", 2), ("probe", 2), ("find", 3)) for n in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("tsanload: " + ", ".join(f"{n} {p}" for p, n in sorted(done.items())))
for p in problems[:10]:
    print("  PROBLEM:", p)
sys.exit(1 if problems or not done["/find"] else 0)
