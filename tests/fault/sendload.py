#!/usr/bin/env python3
"""Sends many /send requests to the helper from many concurrent clients and
checks every answer. Run inside the namespace where the helper listens.

Usage: sendload.py --count N --clients C --out FILE KIND=HOST:BYTES:TIMEOUTMS:WEIGHT ...

Each request picks a target by weight (seeded, so runs repeat) and sends a
job of random bytes (BYTES is "lo-hi" or one number). KIND says what answer
is expected:

  ok       {"ok":true}
  refused  {"ok":false,"error":"refused"}
  silent   {"ok":false,"error":"timeout"}, or "No route to host" once the
           kernel has given up finding the address on the link
  reset    {"ok":true}, or ok false with an error that is neither a time-out
           nor a refusal (the printer resets while the job is written)

Every answer must be status 200, Content-Type application/json, one compact
JSON object and one line feed, members among ok, error, found in that order.
Writes one line per request to FILE: "<host> <bytes> <true|false> <error>"
and prints a summary; exits 1 when any answer was wrong.
"""

import base64
import collections
import http.client
import json
import os
import random
import sys
import threading
import time


def parse_args(argv):
    count, clients, out, targets = 1000, 16, None, []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--count":
            count = int(argv[i + 1]); i += 2
        elif a == "--clients":
            clients = int(argv[i + 1]); i += 2
        elif a == "--out":
            out = argv[i + 1]; i += 2
        else:
            kind, _, target = a.partition("=")
            host, size, timeout, weight = target.split(":")
            lo, _, hi = size.partition("-")
            targets.append((kind, host, int(lo), int(hi or lo), int(timeout), int(weight)))
            i += 1
    return count, clients, out, targets


def well_formed(status, ctype, raw):
    """The reply as a dict, or a text saying what is wrong with it."""
    if status != 200:
        return f"status {status}"
    if ctype != "application/json":
        return f"content type {ctype!r}"
    if not raw.endswith(b"\n") or raw.count(b"\n") != 1:
        return "not one line ending in a line feed"
    try:
        value = json.loads(raw)
    except ValueError as e:
        return f"not JSON: {e}"
    if not isinstance(value, dict):
        return "not an object"
    keys = list(value)
    order = [k for k in ("ok", "error", "found") if k in value]
    if keys != order:
        return f"members {keys}"
    if not isinstance(value["ok"], bool):
        return "ok is not a flag"
    if "error" in value and (not isinstance(value["error"], str) or not value["error"]):
        return "error is not a text"
    compact = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
    if b"\\" not in raw and raw[:-1] != compact:
        return "not compact"
    return value


def expected(kind, value):
    if kind == "ok":
        return value == {"ok": True}
    if kind == "refused":
        return value == {"ok": False, "error": "refused"}
    if kind == "silent":
        return value in ({"ok": False, "error": "timeout"}, {"ok": False, "error": "No route to host"})
    if kind == "reset":
        return value == {"ok": True} or (
            value.get("ok") is False and value.get("error") not in (None, "timeout", "refused"))
    return False


def main(argv):
    count, clients, out, targets = parse_args(argv)
    rnd = random.Random(9109)
    weights = [t[5] for t in targets]
    plan = []
    for n in range(count):
        t = rnd.choices(targets, weights)[0]
        plan.append((n, t, rnd.randint(t[2], t[3])))
    # A few payloads per size are enough; the bytes still differ by size.
    payloads = {}

    def payload(size):
        if size not in payloads:
            payloads[size] = os.urandom(size)
        return payloads[size]

    for _, _, size in plan:
        payload(size)

    lock = threading.Lock()
    queue = collections.deque(plan)
    records = []
    problems = []
    per_kind = collections.Counter()
    slowest = collections.defaultdict(float)

    def client():
        conn = None
        while True:
            with lock:
                if not queue:
                    break
                n, (kind, host, _, _, timeout, _), size = queue.popleft()
            data = payload(size)
            body = json.dumps({"host": host, "base64": base64.b64encode(data).decode(), "timeoutMs": timeout})
            t0 = time.monotonic()
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", 9109, timeout=60)
                conn.request("POST", "/send", body=body, headers={"Content-Type": "application/json"})
                res = conn.getresponse()
                raw = res.read()
                status, ctype = res.status, res.getheader("Content-Type")
                if res.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                with lock:
                    problems.append(f"request {n} to {host}: {type(e).__name__}: {e}")
                if conn:
                    conn.close()
                conn = None
                continue
            took = time.monotonic() - t0
            value = well_formed(status, ctype, raw)
            with lock:
                slowest[kind] = max(slowest[kind], took)
                if isinstance(value, str):
                    problems.append(f"request {n} to {host}: malformed answer ({value}): {raw[:200]!r}")
                    continue
                if not expected(kind, value):
                    problems.append(f"request {n} to {host} ({kind}): unexpected answer {raw!r}")
                per_kind[(kind, value["ok"])] += 1
                records.append(f"{host} {size} {'true' if value['ok'] else 'false'} {value.get('error', '')}")
        if conn:
            conn.close()

    start = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    secs = time.monotonic() - start

    if out:
        with open(out, "w") as f:
            f.write("".join(r + "\n" for r in records))
    print(f"sendload: {len(records)} answers from {count} requests, {clients} clients, {secs:.1f}s "
          f"({len(records) / secs:.0f} per second)")
    for (kind, ok), n in sorted(per_kind.items()):
        print(f"  {kind:8} ok={str(ok).lower():5} {n:6}   slowest answer {slowest[kind]:.2f}s")
    for p in problems[:20]:
        print("  PROBLEM:", p)
    if len(problems) > 20:
        print(f"  ... {len(problems) - 20} more problems")
    return 1 if problems or len(records) != count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
