#!/usr/bin/env python3
"""Attacks on the bridge's bounds, for test_bounds.sh. Each command works on
127.0.0.1:9109 of the network namespace it runs in, watches the helper's
process PID while it runs (VmRSS and Threads from /proc at 20 Hz, in a
process of its own so that the attack's own work does not delay it), and
prints one line of figures as key=value; the script decides what passes.

  endless PID ext|trailer   on one connection, a chunked POST /send that is
                            answered (it shows the connection is admitted),
                            then one whose chunk-size line ("1;a=b;a=b;...")
                            or trailer section ("0", then "X-A: b" lines)
                            never ends, sent as fast as the helper takes it
                            for --seconds or --mib, whichever comes first.
                            outcome= says how the helper ended it: "answer-N"
                            (status N; "answer-200-empty" for the answer to
                            an empty job), "closed", "reset", or "open" when
                            it was still taking bytes at the end.
  bodies PID base64|host    --count connections at once, each a POST /send
                            with a body of exactly 16 MiB that is valid JSON
                            without a printer address (the 16 MiB is the
                            "base64" text, or the "host" text); the answer
                            must be {"ok":false,"error":"no printer address"}.
                            Meanwhile a fresh GET /hello every 250 ms.
  idle PID N                N connections that send nothing, held open; then
                            a fresh GET /hello while they are all still open.

Figures common to all: peak_rss_kib (the largest of the sampled VmRSS and
VmHWM, the process's own high-water mark), peak_threads, alive (1 when the
process still ran at the end).
"""
import argparse
import errno
import json
import os
import resource
import select
import selectors
import socket
import threading
import time

HOST = "127.0.0.1"
PORT = 9109
MIB = 1024 * 1024
NO_ADDRESS = b'{"ok":false,"error":"no printer address"}\n'
HELLO = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nConnection: close\r\n\r\n"


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def proc_status(pid):
    """VmRSS, VmHWM and Threads of the process (KiB, KiB, count), or None
    when it has ended (gone, or a zombie not yet reaped)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    out = {}
    for line in text.splitlines():
        k, _, v = line.partition(":")
        if k == "State" and v.split()[0] in ("Z", "X"):
            return None
        if k in ("VmRSS", "VmHWM", "Threads"):
            out[k] = int(v.split()[0])
    if "VmRSS" not in out:
        return None
    return out


def parse_answer(buf):
    """(status, body) once buf holds a whole answer with a Content-Length,
    else None."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = buf[:end].decode("latin-1").split("\r\n")
    try:
        status = int(lines[0].split()[1])
    except (IndexError, ValueError):
        return (0, buf[end + 4:])
    length = 0
    for l in lines[1:]:
        k, _, v = l.partition(":")
        if k.strip().lower() == "content-length":
            try:
                length = int(v.strip())
            except ValueError:
                return (status, buf[end + 4:])
    if len(buf) - end - 4 < length:
        return None
    return (status, buf[end + 4:end + 4 + length])


def hello_once(limit):
    """Seconds a fresh GET /hello took, and whether the hello answer came
    (False when it did not within limit seconds)."""
    t0 = time.monotonic()
    deadline = t0 + limit
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.settimeout(limit)
            s.connect((HOST, PORT))
            s.sendall(HELLO)
            buf = b""
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return time.monotonic() - t0, False
                s.settimeout(left)
                d = s.recv(65536)
                buf += d
                a = parse_answer(buf)
                if a is not None:
                    return time.monotonic() - t0, a[0] == 200 and b'"helper":"dorvel"' in a[1]
                if not d:
                    return time.monotonic() - t0, False
        finally:
            s.close()
    except OSError:
        return time.monotonic() - t0, False


class Watch:
    """A child process that samples the helper's VmRSS and Threads at 20 Hz
    and, with probe_every, makes a fresh /hello call at that interval (each
    waited for up to 5 s). Started before the attack's sockets exist."""

    def __init__(self, pid, probe_every=None):
        stop_r, stop_w = os.pipe()
        res_r, res_w = os.pipe()
        self.child = os.fork()
        if self.child == 0:
            os.close(stop_w)
            os.close(res_r)
            try:
                out = self._run(pid, stop_r, probe_every)
                with os.fdopen(res_w, "w") as f:
                    json.dump(out, f)
            finally:
                os._exit(0)
        os.close(stop_r)
        os.close(res_w)
        self.stop_w, self.res_r = stop_w, res_r

    @staticmethod
    def _run(pid, stop_r, probe_every):
        peak_rss = peak_threads = 0
        probes = []
        stopping = threading.Event()

        def prober():
            while not stopping.is_set():
                t0 = time.monotonic()
                took, ok = hello_once(5.0)
                probes.append([round(took, 3), ok])
                stopping.wait(max(0.0, probe_every - (time.monotonic() - t0)))

        t = None
        if probe_every:
            t = threading.Thread(target=prober, daemon=True)
            t.start()
        while True:
            st = proc_status(pid)
            if st:
                peak_rss = max(peak_rss, st["VmRSS"])
                peak_threads = max(peak_threads, st["Threads"])
            r, _, _ = select.select([stop_r], [], [], 0.05)
            if r:
                break
        stopping.set()
        if t:
            t.join(6)
        return {"peak_rss": peak_rss, "peak_threads": peak_threads, "probes": list(probes)}

    def stop(self):
        os.close(self.stop_w)
        data = b""
        while True:
            d = os.read(self.res_r, 65536)
            if not d:
                break
            data += d
        os.close(self.res_r)
        os.waitpid(self.child, 0)
        return json.loads(data or b"{}")


def figures(pid, watched):
    """The figures every command prints about the helper itself."""
    st = proc_status(pid)
    peak = max(watched.get("peak_rss", 0), st["VmHWM"] if st else 0)
    return {"alive": 1 if st else 0, "peak_rss_kib": peak,
            "peak_threads": watched.get("peak_threads", 0)}


def emit(fields):
    print(" ".join(f"{k}={v}" for k, v in fields.items()), flush=True)


# ---- a line or section that never ends ------------------------------------------------


def cmd_endless(a):
    head = (b"POST /send HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    job = b'{"base64":"QQ=="}'  # no printer address: answered, nothing printed
    whole = head + b"%x\r\n" % len(job) + job + b"\r\n0\r\n\r\n"
    if a.kind == "ext":
        start, unit = head + b"1;", b"a=b;"
    else:
        start, unit = head + b"%x\r\n" % len(job) + job + b"\r\n0\r\n", b"X-A: b\r\n"
    block = memoryview(unit * (MIB // len(unit)))

    watch = Watch(a.pid)
    out = {"kind": a.kind}
    s = socket.create_connection((HOST, PORT), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # First a whole request of the same kind on this connection: it is
    # answered, so the connection is admitted and its framing understood.
    s.sendall(whole)
    buf = b""
    deadline = time.monotonic() + 5
    first = None
    while first is None and time.monotonic() < deadline:
        try:
            d = s.recv(65536)
        except OSError:
            break
        if not d:
            break
        buf += d
        first = parse_answer(buf)
    out["first"] = f"{first[0]}" if first else "none"
    out["first_ok"] = 1 if first and first[0] == 200 and first[1] == NO_ADDRESS else 0

    s.setblocking(False)
    pending = memoryview(start)
    sent = 0
    got = b""
    outcome = "open"
    t0 = time.monotonic()
    limit = a.mib * MIB
    while time.monotonic() - t0 < a.seconds and sent < limit:
        r, w, _ = select.select([s], [s], [], 0.05)
        if r:
            try:
                d = s.recv(65536)
            except BlockingIOError:
                d = None
            except OSError:
                outcome = "reset"
                break
            if d == b"":
                outcome = "closed"
                break
            if d:
                got += d
                if b"\r\n\r\n" in got:
                    outcome = "answer"
                    break
        if w:
            try:
                n = s.send(pending if len(pending) else block)
            except BlockingIOError:
                n = 0
            except OSError:
                outcome = "reset"
                break
            if len(pending):
                pending = pending[n:]
            sent += n
    seconds = time.monotonic() - t0
    # What the helper said before it closed, if anything got through.
    if outcome != "open":
        end = time.monotonic() + 1
        while b"\r\n\r\n" not in got and time.monotonic() < end:
            r, _, _ = select.select([s], [], [], 0.05)
            if not r:
                continue
            try:
                d = s.recv(65536)
            except OSError:
                break
            if not d:
                break
            got += d
    status = None
    if b"\r\n\r\n" in got:
        try:
            status = int(got.split(b"\r\n", 1)[0].split()[1])
        except (IndexError, ValueError):
            status = 0
    if status is not None:
        # A 200 may only be the answer to an empty job, as for a body over
        # the limit.
        ans = parse_answer(got)
        empty = status == 200 and ans is not None and ans[1] == NO_ADDRESS
        outcome = "answer-200-empty" if empty else f"answer-{status}"
    s.close()
    time.sleep(0.1)
    watched = watch.stop()
    out.update(outcome=outcome, sent_kib=sent // 1024, seconds=f"{seconds:.2f}")
    out.update(figures(a.pid, watched))
    emit(out)


# ---- many large bodies at once --------------------------------------------------------


class Caller:
    def __init__(self, sock, request):
        self.sock = sock
        self.parts = [memoryview(p) for p in request]
        self.state = "connecting"  # sending, waiting, done
        self.buf = b""
        self.sent_whole = False
        self.result = None  # ok, other, dropped-sending, dropped-waiting
        self.answer = None
        self.sent_at = self.done_at = None


def cmd_bodies(a):
    size = 16 * MIB
    if a.field == "base64":
        prefix, fill = b'{"base64":"', b"A"
    else:
        prefix, fill = b'{"host":"', b"a"
    n = size - len(prefix) - 2
    n -= n % 4
    body = prefix + fill * n + b'"}'
    body += b" " * (size - len(body))  # white space after the object: still valid JSON
    assert len(body) == size
    head = (b"POST /send HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % size)

    watch = Watch(a.pid, probe_every=0.25)
    raise_nofile(a.count + 256)
    sel = selectors.DefaultSelector()
    callers = []
    t0 = time.monotonic()
    for _ in range(a.count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((HOST, PORT))
        c = Caller(s, [head, body])
        callers.append(c)
        if err not in (0, errno.EINPROGRESS):
            c.state, c.result = "done", "refused"
            s.close()
            continue
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, c)
    active = sum(1 for c in callers if c.state != "done")
    deadline = t0 + a.seconds
    stopped = 0
    next_look = 0.0

    def finish(c, result):
        nonlocal active
        c.state, c.result, c.done_at = "done", result, time.monotonic()
        sel.unregister(c.sock)
        c.sock.close()
        active -= 1

    while active and time.monotonic() < deadline:
        now = time.monotonic()
        if now >= next_look:
            next_look = now + 0.05
            st = proc_status(a.pid)
            if st is None:
                break  # the helper has ended: nothing more will be answered
            if st["VmRSS"] > a.rss_stop_mib * 1024:
                # Far past any bound: stop before the machine runs short.
                stopped = 1
                break
        for key, ev in sel.select(0.05):
            c = key.data
            if c.state == "done":
                continue
            if c.state == "connecting" and ev & selectors.EVENT_WRITE:
                if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                    finish(c, "refused")
                    continue
                c.state = "sending"
            if ev & selectors.EVENT_READ:
                try:
                    d = c.sock.recv(65536)
                except BlockingIOError:
                    d = None
                except OSError:
                    d = b""
                if d:
                    c.buf += d
                    ans = parse_answer(c.buf)
                    if ans is not None:
                        c.answer = ans
                        ok = ans[0] == 200 and ans[1] == NO_ADDRESS and c.sent_whole
                        finish(c, "ok" if ok else "other")
                        continue
                elif d == b"":
                    finish(c, "dropped-waiting" if c.sent_whole else "dropped-sending")
                    continue
            if c.state == "sending" and ev & selectors.EVENT_WRITE:
                try:
                    while c.parts:
                        k = c.sock.send(c.parts[0][:4 * MIB])
                        c.parts[0] = c.parts[0][k:]
                        if len(c.parts[0]):
                            break
                        c.parts.pop(0)
                except BlockingIOError:
                    pass
                except OSError:
                    finish(c, "dropped-sending")
                    continue
                if not c.parts:
                    c.state, c.sent_whole, c.sent_at = "waiting", True, time.monotonic()
                    sel.modify(c.sock, selectors.EVENT_READ, c)
    seconds = time.monotonic() - t0
    for c in callers:
        if c.state != "done":
            c.result = "unfinished"
            sel.unregister(c.sock)
            c.sock.close()
    sel.close()
    time.sleep(0.1)
    watched = watch.stop()

    count = lambda r: sum(1 for c in callers if c.result == r)
    others = [c.answer for c in callers if c.result == "other"]
    waits = [c.done_at - c.sent_at for c in callers if c.result == "ok"]
    probes = watched.get("probes", [])
    late = [p for p in probes if not p[1] or p[0] > a.probe_limit]
    out = {"field": a.field, "requests": a.count,
           "sent_whole": sum(1 for c in callers if c.sent_whole),
           "answered_ok": count("ok"), "other_answers": count("other"),
           "dropped_sending": count("dropped-sending"), "dropped_waiting": count("dropped-waiting"),
           "refused": count("refused"), "unfinished": count("unfinished"),
           "seconds": f"{seconds:.1f}", "stopped": stopped,
           "slowest_answer_s": f"{max(waits, default=0):.2f}",
           "probes": len(probes), "probes_late": len(late),
           "slowest_probe_ms": int(max((p[0] for p in probes), default=0) * 1000)}
    if others:
        st, b = others[0]
        out["other_example"] = f"{st}:{b[:60]!r}".replace(" ", "_")
    out.update(figures(a.pid, watched))
    emit(out)


# ---- many idle connections ------------------------------------------------------------


def cmd_idle(a):
    watch = Watch(a.pid)
    raise_nofile(a.n + 256)
    socks = []
    refused = 0
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    for _ in range(a.n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((HOST, PORT))
        if err not in (0, errno.EINPROGRESS):
            refused += 1
            s.close()
            continue
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE)
    connecting = len(socks)
    up = []
    while connecting and time.monotonic() - t0 < 15:
        for key, _ in sel.select(0.2):
            s = key.fileobj
            sel.unregister(s)
            connecting -= 1
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                refused += 1
                s.close()
            else:
                up.append(s)
    opened = time.monotonic() - t0
    # Held for a moment with nothing sent; the helper's threads are watched.
    time.sleep(a.hold)
    took, ok = hello_once(a.hello_limit)
    # How many of the idle ones the helper has closed meanwhile (a figure).
    closed = 0
    for s in up:
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    watched = watch.stop()
    out = {"wanted": a.n, "connected": len(up), "refused": refused, "pending": connecting,
           "opened_s": f"{opened:.1f}", "hello_ok": 1 if ok else 0,
           "hello_ms": int(took * 1000), "idle_closed_by_helper": closed}
    out.update(figures(a.pid, watched))
    for s in up:
        s.close()
    sel.close()
    emit(out)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("endless")
    e.add_argument("pid", type=int)
    e.add_argument("kind", choices=["ext", "trailer"])
    e.add_argument("--seconds", type=float, default=5)
    e.add_argument("--mib", type=int, default=512)
    b = sub.add_parser("bodies")
    b.add_argument("pid", type=int)
    b.add_argument("field", choices=["base64", "host"])
    b.add_argument("--count", type=int, default=256)
    b.add_argument("--seconds", type=float, default=70)
    b.add_argument("--probe-limit", type=float, default=1.0)
    b.add_argument("--rss-stop-mib", type=int, default=4096)
    i = sub.add_parser("idle")
    i.add_argument("pid", type=int)
    i.add_argument("n", type=int)
    i.add_argument("--hold", type=float, default=2)
    i.add_argument("--hello-limit", type=float, default=3)
    a = p.parse_args()
    {"endless": cmd_endless, "bodies": cmd_bodies, "idle": cmd_idle}[a.cmd](a)


if __name__ == "__main__":
    main()
