#!/usr/bin/env python3
"""2,000 concurrent connections to the helper: half send their request
header one byte per second, half make one /hello call and then keep the
connection open doing nothing. Checks that the helper answers everyone it
should, drops the slow senders at its header time-out, answers a fresh
/hello within one second once the connections are gone, and that its memory
comes back near its idle figure. Run in the helper's namespace.

Usage: slowclients.py HELPER-PID [CONNECTIONS] [HOLD-SECONDS]
"""

import resource
import selectors
import socket
import sys
import time

pid = int(sys.argv[1])
total = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
hold = float(sys.argv[3]) if len(sys.argv) > 3 else 14
REQUEST = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:9109\r\n\r\n"
problems = []

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, total + 256)), hard))


def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def hello_time():
    """Seconds for a fresh /hello, or None when it did not answer in 5 s."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", 9109), timeout=5) as s:
            s.sendall(REQUEST.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"))
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        if not data.startswith(b"HTTP/1.1 200") or b'"helper":"dorvel"' not in data:
            return None
    except OSError:
        return None
    return time.monotonic() - t0


for _ in range(3):
    hello_time()
idle_rss, idle_threads = status("VmRSS"), status("Threads")

slow, quiet = [], []
start = time.monotonic()
for i in range(total):
    try:
        s = socket.create_connection(("127.0.0.1", 9109), timeout=10)
    except OSError as e:
        problems.append(f"connection {i} could not be made: {e}")
        break
    if i % 2 == 0:
        slow.append(s)
    else:
        s.sendall(REQUEST)
        quiet.append(s)
opened = time.monotonic() - start

# The quiet half: each gets its /hello answer, then stays open.
answered = 0
pending = {s: b"" for s in quiet}
sel = selectors.DefaultSelector()
for s in quiet:
    sel.register(s, selectors.EVENT_READ)
deadline = time.monotonic() + 30
while pending and time.monotonic() < deadline:
    for key, _ in sel.select(0.5):
        s = key.fileobj
        try:
            chunk = s.recv(4096)
        except OSError:
            chunk = b""
        pending[s] += chunk
        if pending[s].endswith(b"}\n") or not chunk:
            if pending[s].startswith(b"HTTP/1.1 200") and b'"helper":"dorvel"' in pending[s]:
                answered += 1
            del pending[s]
            sel.unregister(s)
sel.close()
if answered != len(quiet):
    problems.append(f"only {answered} of {len(quiet)} /hello calls were answered")

# The slow half: one byte a second, until the helper drops them.
for s in slow:
    s.setblocking(False)
closed_at = {}
sent = {s: 0 for s in slow}
peak_rss = peak_threads = 0
during = []
t0 = time.monotonic()
while time.monotonic() - t0 < hold:
    for s in slow:
        if s in closed_at:
            continue
        try:
            if s.recv(4096) == b"":
                closed_at[s] = time.monotonic() - t0
                continue
        except BlockingIOError:
            pass
        except OSError:
            closed_at[s] = time.monotonic() - t0
            continue
        if sent[s] < len(REQUEST) - 1:  # never the last byte
            try:
                s.send(REQUEST[sent[s]:sent[s] + 1])
                sent[s] += 1
            except OSError:
                closed_at[s] = time.monotonic() - t0
    peak_rss = max(peak_rss, status("VmRSS"))
    peak_threads = max(peak_threads, status("Threads"))
    took = hello_time()
    during.append(took)
    time.sleep(max(0.0, 1.0 - (time.monotonic() - t0) % 1.0))

dropped = len(closed_at)
if dropped != len(slow):
    problems.append(f"{len(slow) - dropped} of {len(slow)} slow senders were still open after {hold:.0f}s")
elif max(closed_at.values()) > 13:
    problems.append(f"a slow sender was dropped only after {max(closed_at.values()):.1f}s")

for s in slow + quiet:
    s.close()
time.sleep(0.2)
after_close = hello_time()
if after_close is None or after_close > 1.0:
    problems.append(f"/hello after the connections were gone took {after_close}")

# Let the connection tasks end, then compare the memory with the idle figure.
for _ in range(50):
    if status("Threads") <= idle_threads + 2:
        break
    time.sleep(0.1)
settled_rss, settled_threads = status("VmRSS"), status("Threads")

ok_during = [t for t in during if t is not None]
print(f"slowclients: {len(slow) + len(quiet)} connections opened in {opened:.1f}s; "
      f"{answered} quick /hello answered; {dropped} slow senders dropped, "
      f"after {min(closed_at.values(), default=0):.1f}-{max(closed_at.values(), default=0):.1f}s")
print(f"  fresh /hello during the load: {len(ok_during)}/{len(during)} answered, slowest "
      f"{max(ok_during, default=0) * 1000:.0f} ms; after: {(after_close or 0) * 1000:.0f} ms")
print(f"  memory (VmRSS): idle {idle_rss} KiB, peak {peak_rss} KiB, after {settled_rss} KiB; "
      f"threads: idle {idle_threads}, peak {peak_threads}, after {settled_threads}")
if None in during:
    problems.append("a fresh /hello went unanswered during the load")
if settled_threads > idle_threads + 2:
    problems.append(f"{settled_threads - idle_threads} connection tasks are still there")
# Near the idle figure: what the allocator keeps for reuse is allowed, the
# per-connection memory of 2,000 connections is not.
if settled_rss > idle_rss + max(16 * 1024, idle_rss // 2):
    problems.append(f"memory stays at {settled_rss} KiB after the load, idle was {idle_rss} KiB")
for p in problems:
    print("  PROBLEM:", p)
sys.exit(1 if problems else 0)
