#!/usr/bin/env python3
"""Idle connections: opens COUNT connections to 127.0.0.1:PORT that send
nothing, and counts the threads of the server process while they are open;
then asks for a new GET /hello, closes them all, and asks again.

    idle.py --pid PID [--also PID] [--port 9109] [--count 3000]
            [--settle 2] [--limit 2]

--pid is the process whose threads are counted (the entries of
/proc/PID/task, sampled every 50 ms from before the first connection to one
second after the last one closed). --also names one more process whose
threads and open descriptors are sampled the same way and reported
separately (under Wine: the wineserver, which holds every socket).
After the last connection is made the script waits --settle seconds, so the
server has taken them all, then times a GET /hello on a new connection,
with --limit seconds for the whole answer.

Output, one "key value" line each:

    threads_before N    threads before the first connection
    connected N         connections made (of COUNT)
    connect_secs S      time to make them
    threads_max N       most threads seen while connecting and open
    threads_open N      threads just before the /hello
    hello_open ok S | fail S WHY
    still_open N        idle connections the server had not closed by then
    threads_after N     threads one second after they were all closed
    hello_after ok S | fail S WHY   (limit 10 s)
    also_threads_max N, also_fds_max N   (with --also)

Standard library only; every wait is bounded.
"""

import argparse
import errno
import os
import resource
import select
import selectors
import socket
import sys
import threading
import time


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        new = want if hard == resource.RLIM_INFINITY else min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))


def count_dir(path):
    try:
        return len(os.listdir(path))
    except OSError:
        return -1


class Sampler(threading.Thread):
    def __init__(self, pid, also):
        super().__init__(daemon=True)
        self.pid = pid
        self.also = also
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.recording = False
        self.max = 0
        self.last = count_dir(f"/proc/{pid}/task")
        self.also_threads = 0
        self.also_fds = 0

    def run(self):
        n = 0
        while not self.stop.wait(0.05):
            t = count_dir(f"/proc/{self.pid}/task")
            with self.lock:
                self.last = t
                if self.recording:
                    self.max = max(self.max, t)
            if self.also and n % 10 == 0:
                self.also_threads = max(self.also_threads, count_dir(f"/proc/{self.also}/task"))
                self.also_fds = max(self.also_fds, count_dir(f"/proc/{self.also}/fd"))
            n += 1

    def record(self, on):
        with self.lock:
            self.recording = on

    def now(self):
        with self.lock:
            return self.last


def hello(port, limit):
    """('ok', secs) or ('fail', secs, why) for one GET /hello."""
    t0 = time.monotonic()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    got = b""
    try:
        s.settimeout(limit)
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        while time.monotonic() - t0 < limit:
            s.settimeout(max(0.01, limit - (time.monotonic() - t0)))
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
            if got.startswith(b"HTTP/1.1 200") and b'"helper":"dorvel"' in got and got.endswith(b"}\n"):
                return ("ok", time.monotonic() - t0)
        why = "closed" if got == b"" else "answer " + repr(got[:60])
    except socket.timeout:
        why = "no answer"
    except OSError as e:
        why = errno.errorcode.get(e.errno, str(e))
    finally:
        s.close()
    return ("fail", time.monotonic() - t0, why)


def show(r):
    return f"ok {r[1]:.4f}" if r[0] == "ok" else f"fail {r[1]:.4f} {r[2]}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--also", type=int, default=0)
    ap.add_argument("--port", type=int, default=9109)
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--settle", type=float, default=2)
    ap.add_argument("--limit", type=float, default=2)
    a = ap.parse_args()
    raise_nofile(a.count + 64)

    sampler = Sampler(a.pid, a.also)
    sampler.start()
    time.sleep(0.2)
    print(f"threads_before {sampler.now()}", flush=True)
    sampler.record(True)

    t0 = time.monotonic()
    sel = selectors.DefaultSelector()
    pending = {}
    made = []
    for _ in range(a.count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            rc = s.connect_ex(("127.0.0.1", a.port))
        except OSError:
            s.close()
            break
        if rc == 0:
            made.append(s)
        elif rc == errno.EINPROGRESS:
            pending[s.fileno()] = s
            sel.register(s, selectors.EVENT_WRITE)
        else:
            s.close()
    connect_by = time.monotonic() + 30
    while pending and time.monotonic() < connect_by:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            sel.unregister(s)
            del pending[s.fileno()]
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                made.append(s)
            else:
                s.close()
    for s in pending.values():
        sel.unregister(s)
        s.close()
    print(f"connected {len(made)}")
    print(f"connect_secs {time.monotonic() - t0:.3f}", flush=True)

    time.sleep(a.settle)
    threads_open = sampler.now()
    r = hello(a.port, a.limit)
    # Which of the idle connections the server has closed: readable with
    # nothing to read (end of stream) or an error.
    closed = 0
    by_fd = {s.fileno(): s for s in made}
    p = select.poll()
    for s in made:
        p.register(s, select.POLLIN)
    for fd, ev in p.poll(0):
        if ev & (select.POLLERR | select.POLLHUP):
            closed += 1
            continue
        try:
            if by_fd[fd].recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    sampler.record(False)
    print(f"threads_max {sampler.max}")
    print(f"threads_open {threads_open}")
    print(f"hello_open {show(r)}")
    print(f"still_open {len(made) - closed}", flush=True)

    for s in made:
        s.close()
    time.sleep(1)
    print(f"threads_after {sampler.now()}")
    print(f"hello_after {show(hello(a.port, 10))}")
    if a.also:
        print(f"also_threads_max {sampler.also_threads}")
        print(f"also_fds_max {sampler.also_fds}")
    sampler.stop.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
