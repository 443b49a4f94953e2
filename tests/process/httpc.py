#!/usr/bin/env python3
"""Raw HTTP clients and port holders for the helper's process tests.

Every command works on 127.0.0.1 of the network namespace it runs in.

  raw OUT REQ...        send each request file on one connection, each after
                        the answer to the one before; writes OUT.N.head (the
                        status line and headers, LF line ends), OUT.N.body and
                        OUT.raw (every byte received), and prints one word:
                        "closed" when the helper closed the connection, "open"
                        when it was still open at the end, "none" when no answer
                        came.  Options: --wait S (per answer, default 5),
                        --linger S (how long to wait for a close after the last
                        answer, default 0.5), --body FILE (sent after the last
                        request file while the answer is read at the same time),
                        --port N.
  batch FILE            like raw, one connection for each line "LINGER OUT REQ...",
                        one after another; each answer's word goes to OUT.conn.
  slow HEADER_BYTES     send a request header one byte per --every seconds and
                        print "dropped AFTER_S got=BYTES" when the connection is
                        closed, or "alive AFTER_S" after --max seconds.
  quitwatch PID         POST /quit (with --header lines), then watch the process
                        PID: prints its status and body, whether it still ran
                        right after the answer, and how long it took to end.
  refusals N            N requests at once, each with an Origin of its own that
                        is refused (http://evil-I.example).
  bind                  try to bind 127.0.0.1:9109 with SO_REUSEADDR (and
                        SO_REUSEPORT with --reuseport); prints "bound" or the error.
  hold MODE             hold 127.0.0.1:9109 as another program would: "silent"
                        accepts and never answers, "json" answers every request
                        with a JSON body given by --answer.  Prints "ready" once
                        it listens and runs until killed.
  load N                open N connections at once; half send a whole GET /hello
                        and read the answer, the other half send their header one
                        byte per second for --slow seconds; then all are closed.
                        Prints counts as key=value.
"""
import argparse
import errno
import os
import resource
import select
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
PORT = 9109


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.eof = False
        self.raw = b""

    def fill(self, deadline):
        """Reads what is there; False when nothing came before the deadline."""
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        r, _, _ = select.select([self.sock], [], [], left)
        if not r:
            return False
        try:
            data = self.sock.recv(1 << 20)
        except (ConnectionResetError, OSError):
            data = b""
        if not data:
            self.eof = True
        self.buf += data
        self.raw += data
        return True

    def take(self, n, deadline):
        while len(self.buf) < n:
            if self.eof or not self.fill(deadline):
                break
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def line(self, deadline):
        while b"\r\n" not in self.buf:
            if self.eof or not self.fill(deadline):
                return None
        i = self.buf.index(b"\r\n")
        out, self.buf = self.buf[:i], self.buf[i + 2:]
        return out

    def response(self, deadline, head_only=False):
        """One answer: (head text, body bytes), or None when none came.
        Interim 1xx answers are kept in the head text before the final one."""
        heads = []
        while True:
            while b"\r\n\r\n" not in self.buf:
                if self.eof or not self.fill(deadline):
                    return None if not heads else ("\n".join(heads), b"")
            i = self.buf.index(b"\r\n\r\n")
            head = self.buf[:i].decode("latin-1")
            self.buf = self.buf[i + 4:]
            lines = head.split("\r\n")
            heads.append("\n".join(lines) + "\n")
            try:
                status = int(lines[0].split()[1])
            except (IndexError, ValueError):
                return ("\n".join(heads), b"")
            if 100 <= status < 200:
                continue
            break
        fields = {}
        for l in lines[1:]:
            k, _, v = l.partition(":")
            fields.setdefault(k.strip().lower(), []).append(v.strip())
        text = "".join(heads)
        if head_only or status in (204, 304):
            return text, b""
        if "chunked" in ",".join(fields.get("transfer-encoding", [])).lower():
            body = b""
            while True:
                size_line = self.line(deadline)
                if size_line is None:
                    return text, body
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    while True:
                        trailer = self.line(deadline)
                        if not trailer:
                            return text, body
                body += self.take(size, deadline)
                self.line(deadline)
        if "content-length" in fields:
            return text, self.take(int(fields["content-length"][0]), deadline)
        body = b""
        while not self.eof and self.fill(deadline):
            body += self.buf
            self.buf = b""
        body += self.buf
        self.buf = b""
        return text, body

    def closed_within(self, seconds):
        deadline = time.monotonic() + seconds
        while not self.eof:
            if not self.fill(deadline):
                return False
        return True


def connect(port, timeout=5):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def raw_one(port, out, requests, wait=5.0, linger=0.0, body=None):
    try:
        sock = connect(port)
    except OSError as e:
        return f"connect-error {e.errno}"
    c = Conn(sock)
    got_any = False
    for n, path in enumerate(requests, 1):
        with open(path, "rb") as f:
            req = f.read()
        last = n == len(requests)
        if last and body:
            # Send the body while the answer is read: the helper may answer
            # and close before it has taken all of it.
            def send_all(first=req):
                try:
                    sock.sendall(first)
                    with open(body, "rb") as f:
                        while True:
                            chunk = f.read(1 << 16)
                            if not chunk:
                                break
                            sock.sendall(chunk)
                except OSError:
                    pass
            threading.Thread(target=send_all, daemon=True).start()
        else:
            try:
                sock.sendall(req)
            except OSError:
                break
        head_only = req.split(b" ", 1)[0] == b"HEAD"
        r = c.response(time.monotonic() + wait, head_only)
        if r is None:
            break
        got_any = True
        with open(f"{out}.{n}.head", "w", encoding="latin-1") as f:
            f.write(r[0])
        with open(f"{out}.{n}.body", "wb") as f:
            f.write(r[1])
    closed = c.closed_within(linger)
    with open(f"{out}.raw", "wb") as f:
        f.write(c.raw)
    sock.close()
    word = "none" if not got_any else "closed" if closed else "open"
    with open(f"{out}.conn", "w") as f:
        f.write(word + "\n")
    return word


def cmd_raw(a):
    print(raw_one(a.port, a.out, a.requests, a.wait, a.linger, a.body))


def cmd_batch(a):
    """One connection for each line of the file: LINGER OUT REQ..."""
    with open(a.file) as f:
        jobs = [l.split() for l in f if l.strip()]
    for job in jobs:
        t0 = time.monotonic()
        word = raw_one(a.port, job[1], job[2:], a.wait, float(job[0]))
        print(f"{os.path.basename(job[1])} {word} {time.monotonic() - t0:.2f}s", file=sys.stderr)


def cmd_slow(a):
    sock = connect(a.port)
    sock.settimeout(None)
    data = a.header.encode("latin-1").decode("unicode_escape").encode("latin-1")
    t0 = time.monotonic()
    got = b""
    i = 0
    while time.monotonic() - t0 < a.max:
        if i < len(data):
            try:
                sock.send(data[i:i + 1])
            except OSError:
                break
            i += 1
        r, _, _ = select.select([sock], [], [], a.every)
        if r:
            try:
                d = sock.recv(65536)
            except OSError:
                d = b""
            if not d:
                print(f"dropped {time.monotonic() - t0:.2f} got={len(got)}")
                return
            got += d
    print(f"alive {time.monotonic() - t0:.2f} got={len(got)}")


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def cmd_quitwatch(a):
    """POST /quit, then watch the helper's process end."""
    sock = connect(a.port)
    extra = "".join(f"{h}\r\n" for h in a.header)
    sock.sendall(f"POST /quit HTTP/1.1\r\nHost: 127.0.0.1:9109\r\n{extra}"
                 "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}".encode())
    c = Conn(sock)
    r = c.response(time.monotonic() + 5)
    alive = not process_gone(a.pid)
    t0 = time.monotonic()
    while not process_gone(a.pid) and time.monotonic() - t0 < 10:
        time.sleep(0.005)
    gone = time.monotonic() - t0
    status = r[0].split("\n")[0].split(" ")[1] if r else "none"
    body = r[1].decode("latin-1") if r else ""
    print(f"status={status} body={body!r} alive_after_answer={int(alive)} "
          f"gone_after={gone:.3f} gone={int(process_gone(a.pid))}")


def cmd_refusals(a):
    """N requests at once, each refused for an Origin of its own."""
    def one(i):
        try:
            s = connect(a.port)
            s.sendall(f"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:9109\r\n"
                      f"Origin: http://evil-{i}.example\r\nConnection: close\r\n\r\n".encode())
            while s.recv(65536):
                pass
            s.close()
        except OSError:
            pass
    threads = [threading.Thread(target=one, args=(i,)) for i in range(a.n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def cmd_bind(a):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if a.reuseport:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind((HOST, a.port))
        s.listen(1)
        print("bound")
    except OSError as e:
        print(f"error {e.errno} {e.strerror}")


def cmd_hold(a):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind((HOST, a.port))
    srv.listen(64)
    print("ready", flush=True)
    held = []
    while True:
        conn, _ = srv.accept()
        if a.mode == "silent":
            held.append(conn)  # accepted, never answered, never closed
            continue
        conn.settimeout(2)
        try:
            data = b""
            while b"\r\n\r\n" not in data:
                d = conn.recv(4096)
                if not d:
                    break
                data += d
            body = a.answer.encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Connection: close\r\nContent-Length: " + str(len(body)).encode() +
                         b"\r\n\r\n" + body)
        except OSError:
            pass
        conn.close()


def cmd_load(a):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.n + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    hello = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nConnection: close\r\n\r\n"
    slow_header = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nX-Slow: " + b"a" * 64
    t0 = time.monotonic()
    conns = {}  # fd -> [socket, slow, state, data]
    refused = 0
    poll = select.poll()
    for i in range(a.n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((HOST, a.port))
        if err not in (0, errno.EINPROGRESS):
            refused += 1
            s.close()
            continue
        conns[s.fileno()] = [s, i % 2 == 1, "connecting", b""]
        poll.register(s, select.POLLOUT)
    # Wait until every connection is up (or failed).
    connecting = len(conns)
    while connecting and time.monotonic() - t0 < 20:
        for fd, ev in poll.poll(200):
            c = conns[fd]
            if c[2] != "connecting":
                continue
            connecting -= 1
            if c[0].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                refused += 1
                c[2] = "failed"
                poll.unregister(fd)
            else:
                c[2] = "up"
                poll.modify(fd, select.POLLIN)
    ready = [c for c in conns.values() if c[2] == "up"]
    fast = [c for c in ready if not c[1]]
    slow = [c for c in ready if c[1]]
    for c in fast:
        try:
            c[0].send(hello)
        except OSError:
            pass
    for c in slow:
        poll.unregister(c[0].fileno())
    open_fast = len(fast)
    answered = 0
    t1 = time.monotonic()
    step = 0
    # The slow ones send one byte a second; meanwhile the fast answers come in.
    # When their few seconds are over the slow ones are looked at (has the
    # helper closed any of them?) and closed.
    dropped_slow = None
    while True:
        elapsed = time.monotonic() - t1
        if dropped_slow is None and elapsed >= a.slow:
            # A slow one may only have been dropped when its header time is up,
            # counted from the helper's accept, at the latest from t0.
            late = time.monotonic() - t0 >= 9.5
            dropped_slow = 0
            for c in slow:
                try:
                    c[0].setblocking(False)
                    if c[0].recv(1) == b"":
                        dropped_slow += 1
                except BlockingIOError:
                    pass
                except OSError:
                    dropped_slow += 1
                c[0].close()
            if late:
                dropped_slow = "na"
        if dropped_slow is not None and (open_fast == 0 or elapsed >= a.slow + 10):
            break
        if step <= elapsed and step < a.slow and step < len(slow_header):
            for c in slow:
                try:
                    c[0].send(slow_header[step:step + 1])
                except OSError:
                    pass
            step += 1
        for fd, ev in poll.poll(50):
            c = conns[fd]
            try:
                d = c[0].recv(65536)
            except OSError:
                d = b""
            c[3] += d
            if not d or b"}\n" in c[3]:
                if c[3].startswith(b"HTTP/1.1 200") and b'"helper":"dorvel"' in c[3]:
                    answered += 1
                poll.unregister(fd)
                open_fast -= 1
    for c in conns.values():
        c[0].close()
    print(f"connected={len(ready)} refused={refused} connect_timeouts={connecting} "
          f"fast={len(fast)} answered={answered} slow={len(slow)} slow_dropped_early={dropped_slow} "
          f"seconds={time.monotonic() - t0:.1f}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=PORT)
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("raw")
    r.add_argument("out")
    r.add_argument("requests", nargs="+")
    r.add_argument("--wait", type=float, default=5)
    r.add_argument("--linger", type=float, default=0.5)
    r.add_argument("--body")
    bt = sub.add_parser("batch")
    bt.add_argument("file")
    bt.add_argument("--wait", type=float, default=5)
    s = sub.add_parser("slow")
    s.add_argument("header")
    s.add_argument("--every", type=float, default=1.0)
    s.add_argument("--max", type=float, default=15)
    q = sub.add_parser("quitwatch")
    q.add_argument("pid", type=int)
    q.add_argument("--header", action="append", default=[])
    rf = sub.add_parser("refusals")
    rf.add_argument("n", type=int)
    b = sub.add_parser("bind")
    b.add_argument("--reuseport", action="store_true")
    h = sub.add_parser("hold")
    h.add_argument("mode", choices=["silent", "json"])
    h.add_argument("--answer", default="{}")
    l = sub.add_parser("load")
    l.add_argument("n", type=int)
    l.add_argument("--slow", type=float, default=4)
    a = p.parse_args()
    {"raw": cmd_raw, "batch": cmd_batch, "quitwatch": cmd_quitwatch, "refusals": cmd_refusals, "slow": cmd_slow, "bind": cmd_bind, "hold": cmd_hold, "load": cmd_load}[a.cmd](a)


if __name__ == "__main__":
    main()
