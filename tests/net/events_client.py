#!/usr/bin/env python3
"""Event stream clients for test_events.sh (standard library only).

  events_client.py listen OUT [--origin O] [--query Q]
      GET /events and write what comes to OUT, one line each, flushed:
      "status CODE", "type CONTENT-TYPE", then "EVENT DATA" for every event
      (data lines joined by a space), "comment" for a comment, and "closed"
      once the helper closes the connection. A non-stream answer's body is
      written as "body TEXT".
  events_client.py stall OUT [--origin O]
      GET /events with a small receive buffer and read nothing: writes
      "connected" once the request is sent, then waits for the file OUT.go
      (at most 120 s), then reads whatever is there until the connection
      ends or stays quiet for 10 s, and writes "bytes N" and "closed" (the
      helper had closed it) or "open".
  events_client.py flood ORIGIN COUNT PREFIX HOST...
      COUNT /send requests with job ids PREFIX-N and a few bytes, from
      ORIGIN, over four kept-alive connections, spread over the HOSTs.
      Writes how many were answered "ok":true.
"""

import http.client
import os
import socket
import sys
import threading
import time

ADDR = ("127.0.0.1", 9109)


def request(path, origin):
    head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:9109\r\n"
    if origin:
        head += f"Origin: {origin}\r\n"
    return (head + "\r\n").encode()


def arg(args, name, default=""):
    return args[args.index(name) + 1] if name in args else default


def listen(out, args):
    origin = arg(args, "--origin")
    query = arg(args, "--query")
    path = "/events" + ("?" + query if query else "")
    f = open(out, "a", buffering=1)
    s = socket.create_connection(ADDR, timeout=120)
    s.sendall(request(path, origin))
    r = s.makefile("rb")
    status = r.readline().decode().split()
    f.write(f"status {status[1] if len(status) > 1 else '?'}\n")
    length = None
    while True:
        line = r.readline().decode().rstrip("\r\n")
        if not line:
            break
        k, _, v = line.partition(":")
        if k.lower() == "content-type":
            f.write(f"type {v.strip()}\n")
        if k.lower() == "content-length":
            length = int(v)
    if length is not None:
        f.write("body " + r.read(length).decode().rstrip("\n") + "\n")
        f.write("closed\n")
        return
    event, data = "message", []
    try:
        for raw in r:
            line = raw.decode().rstrip("\r\n")
            if line == "":
                if data:
                    f.write(f"{event} {' '.join(data)}\n")
                event, data = "message", []
            elif line.startswith(":"):
                f.write("comment\n")
            elif line.startswith("event:"):
                event = line[6:].strip()
            elif line.startswith("data:"):
                data.append(line[5:].lstrip(" "))
    except OSError:
        pass
    f.write("closed\n")


def stall(out, args):
    origin = arg(args, "--origin")
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.connect(ADDR)
    s.sendall(request("/events", origin))
    with open(out, "a") as f:
        f.write("connected\n")
    end = time.monotonic() + 120
    while not os.path.exists(out + ".go") and time.monotonic() < end:
        time.sleep(0.05)
    s.settimeout(10)
    n, closed = 0, False
    try:
        while True:
            b = s.recv(65536)
            if not b:
                closed = True
                break
            n += len(b)
    except socket.timeout:
        pass
    except OSError:
        closed = True
    with open(out, "a") as f:
        f.write(f"bytes {n}\n{'closed' if closed else 'open'}\n")


def flood(args):
    origin, count, prefix, hosts = args[0], int(args[1]), args[2], args[3:]
    ok = [0]
    lock = threading.Lock()

    def worker(k):
        c = http.client.HTTPConnection(*ADDR, timeout=30)
        for i in range(k, count, 4):
            body = '{"host":"%s","base64":"QUJD","jobId":"%s-%d"}' % (hosts[i % len(hosts)], prefix, i)
            c.request("POST", "/send", body, {"Origin": origin, "Content-Type": "application/json"})
            answer = c.getresponse().read()
            if b'"ok":true' in answer:
                with lock:
                    ok[0] += 1

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(ok[0])


def main():
    mode, rest = sys.argv[1], sys.argv[2:]
    if mode == "listen":
        listen(rest[0], rest[1:])
    elif mode == "stall":
        stall(rest[0], rest[1:])
    elif mode == "flood":
        flood(rest)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
