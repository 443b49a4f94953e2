#!/usr/bin/env python3
"""Many large request bodies at once: COUNT connections to 127.0.0.1:PORT,
each sending POST /send with a body of exactly SIZE bytes, all at the same
time; prints how many were answered, with what, and when.

    bodies.py [--port 9109] [--count 256] [--size 16777216] [--deadline 600]

The body is JSON that prints nothing: {"base64":"..."} with random print
data and no "host", which the helper answers with
{"ok":false,"error":"no printer address"} once it has read it. The request
is the same bytes for every connection (one copy in memory). All COUNT
connections are made first; the clock starts when the first byte of the
first request goes out. Each connection sends "Connection: close" and is
done when its answer is in (or the helper closed it).

Output, one "key value" line each:

    connected N     connections made
    sent N          requests whose whole body went out
    answered N      requests with a complete HTTP answer
    right N         answers with status 200 and the body above
    wall S          seconds from the first byte sent to the last answer
    first S         seconds to the first answer
    median S        seconds to the median answer
    answer TEXT     each distinct answer (status and body) with its count
    failed TEXT     each distinct way a connection ended without an answer

Standard library only; bounded by --deadline seconds overall.
"""

import argparse
import base64
import errno
import os
import resource
import selectors
import socket
import sys
import time

WANT = b'{"ok":false,"error":"no printer address"}\n'
# At most this much per connection per turn, so that every connection's
# request moves along at the same pace.
PIECE = 256 * 1024


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        new = want if hard == resource.RLIM_INFINITY else min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))


def make_request(port, size):
    frame = len(b'{"base64":""}')
    text = (size - frame) // 4 * 4
    data = base64.b64encode(os.urandom(text // 4 * 3))
    # Spaces inside the object make up the difference, so the body is SIZE
    # bytes exactly and the base64 stays whole quartets.
    body = b"{" + b" " * (size - frame - text) + b'"base64":"' + data + b'"}'
    assert len(body) == size
    head = (
        f"POST /send HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {size}\r\nConnection: close\r\n\r\n"
    ).encode()
    return head + body


def parse_answer(buf):
    """(complete, status, body) of the answer read so far."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False, None, None
    lines = buf[:end].split(b"\r\n")
    try:
        status = int(lines[0].split()[1])
    except (IndexError, ValueError):
        return True, 0, buf[:200]
    length = None
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            try:
                length = int(v.strip())
            except ValueError:
                pass
    body = buf[end + 4:]
    if length is None or len(body) < length:
        return False, status, body
    return True, status, body[:length]


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.off = 0
        self.writing = True
        self.got = b""
        self.done = False
        self.when = None
        self.answer = None
        self.failure = None
        self.failed_at = None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=9109)
    ap.add_argument("--count", type=int, default=256)
    ap.add_argument("--size", type=int, default=16 * 1024 * 1024)
    ap.add_argument("--deadline", type=float, default=600)
    a = ap.parse_args()
    raise_nofile(a.count + 64)
    stop_at = time.monotonic() + a.deadline

    req = memoryview(make_request(a.port, a.size))
    sel = selectors.DefaultSelector()
    conns = []
    # Connect everything first.
    pending = {}
    for _ in range(a.count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", a.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            continue
        pending[s.fileno()] = s
        sel.register(s, selectors.EVENT_WRITE)
    connected = []
    connect_by = min(stop_at, time.monotonic() + 60)
    while pending and time.monotonic() < connect_by:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            sel.unregister(s)
            del pending[s.fileno()]
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected.append(s)
            else:
                s.close()
    for s in pending.values():
        sel.unregister(s)
        s.close()

    for s in connected:
        c = Conn(s)
        conns.append(c)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    t0 = time.monotonic()
    left = len(conns)
    total = len(req)
    while left and time.monotonic() < stop_at:
        for key, ev in sel.select(timeout=1):
            c = key.data
            if ev & selectors.EVENT_WRITE and c.writing:
                try:
                    c.off += c.sock.send(req[c.off:c.off + PIECE])
                except BlockingIOError:
                    pass
                except OSError as e:
                    # The helper may answer and close before it has read
                    # everything; the answer can still be read.
                    c.writing = False
                    c.failure = "send:" + (errno.errorcode.get(e.errno, str(e.errno)))
                    c.failed_at = time.monotonic() - t0
                if c.off >= total:
                    c.writing = False
                if not c.writing:
                    sel.modify(c.sock, selectors.EVENT_READ, c)
            if ev & selectors.EVENT_READ:
                try:
                    chunk = c.sock.recv(65536)
                except BlockingIOError:
                    continue
                except OSError as e:
                    chunk = None
                    c.failure = "recv:" + (errno.errorcode.get(e.errno, str(e.errno)))
                if chunk:
                    c.got += chunk
                    complete, status, body = parse_answer(c.got)
                    if not complete:
                        continue
                    c.answer = (status, body)
                elif chunk == b"" and c.failure is None:
                    complete, status, body = parse_answer(c.got)
                    if complete:
                        c.answer = (status, body)
                    else:
                        c.failure = "closed without an answer" if not c.got else "answer cut short"
                c.done = True
                c.when = time.monotonic() - t0
                sel.unregister(c.sock)
                c.sock.close()
                left -= 1
    for c in conns:
        if not c.done:
            c.failure = "no answer within the deadline"
            sel.unregister(c.sock)
            c.sock.close()

    answered = [c for c in conns if c.answer is not None]
    times = sorted(c.when for c in answered)
    print(f"connected {len(conns)}")
    print(f"sent {sum(1 for c in conns if c.off >= total)}")
    print(f"answered {len(answered)}")
    print(f"right {sum(1 for c in answered if c.answer == (200, WANT))}")
    print(f"wall {times[-1]:.3f}" if times else "wall -")
    print(f"first {times[0]:.3f}" if times else "first -")
    print(f"median {times[len(times) // 2]:.3f}" if times else "median -")
    kinds = {}
    for c in answered:
        k = f"{c.answer[0]} {c.answer[1].decode('utf-8', 'replace').strip()}"
        kinds[k] = kinds.get(k, 0) + 1
    for k, n in sorted(kinds.items()):
        print(f"answer {n}x {k}")
    fails = {}
    for c in conns:
        if c.answer is None:
            at = c.failed_at if c.failed_at is not None else c.when
            f = fails.setdefault(c.failure, [])
            if at is not None:
                f.append(at)
            else:
                f.append(None)
    for k, ats in sorted(fails.items()):
        known = sorted(t for t in ats if t is not None)
        span = f" (after {known[0]:.1f}-{known[-1]:.1f} s)" if known else ""
        print(f"failed {len(ats)}x {k}{span}")
    missing = a.count - len(conns)
    if missing:
        print(f"failed {missing}x could not connect")
    return 0


if __name__ == "__main__":
    sys.exit(main())
