#!/usr/bin/env python3
"""Callers that hog the bridge, and a small legitimate caller beside them.
Run in the helper's namespace. Prints key=value figures on one line and exits
1 when the small caller was not served in time.

Usage: fairness.py SCENARIO HELPER-PID
  chunked    66 chunked uploads each send a little over 1 MiB, then trickle
             (nothing more); then a 40-byte /send must be answered.
  announced  5 connections announce 16 MiB bodies and send nothing, one more
             each second; a 40-byte /send after each must be answered.
  churn      2,000 clients connect, send nothing and reconnect as soon as the
             helper closes them, for 8 s; meanwhile a /hello every 0.3 s must
             be answered, and the helper never holds more than 512 of them.
  blackhole  800 clients each send a /send to 10.88.0.9, an address whose
             packets go nowhere (the test sets that up), and wait: the helper
             holds at most 512 of their connections (the rest wait in the
             system's queue).
"""

import os
import resource
import subprocess
import selectors
import socket
import sys
import time

scenario, pid = sys.argv[1], int(sys.argv[2])
ADDR = ("127.0.0.1", 9109)
SMALL = b'{"host":"127.0.0.1","base64":"QQ=="}'
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def small_send(limit=3.0):
    """Seconds until a small /send is answered, or None."""
    t0 = time.monotonic()
    try:
        with socket.create_connection(ADDR, timeout=limit) as s:
            s.sendall(b"POST /send HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nConnection: close\r\n"
                      b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(SMALL) + SMALL)
            data = b""
            while chunk := s.recv(4096):
                data += chunk
    except OSError:
        return None
    return time.monotonic() - t0 if data.startswith(b"HTTP/1.1 200") else None


def hello(limit=5.0):
    t0 = time.monotonic()
    try:
        with socket.create_connection(ADDR, timeout=limit) as s:
            s.sendall(b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
    except OSError:
        return None
    return time.monotonic() - t0 if b'"helper":"dorvel"' in data else None


def helper_sockets():
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def served_lines(owner=False):
    """ss's lines for the helper's side of established connections to 9109;
    with owner, only those the helper has accepted (with their process)."""
    args = ["ss", "-Htnp" if owner else "-Htn", "state", "established", "( sport = :9109 )"]
    lines = [l for l in subprocess.run(args, capture_output=True, text=True).stdout.splitlines() if l.strip()]
    return [l for l in lines if f"pid={pid}," in l] if owner else lines


def settle(limit=10.0):
    """Waits until the helper has read what it is going to read: the bytes
    waiting in its sockets stay the same for half a second."""
    end = time.monotonic() + limit
    last, since = None, time.monotonic()
    while time.monotonic() < end:
        waiting = sum(int(line.split()[0]) for line in served_lines())
        if waiting != last:
            last, since = waiting, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            return
        time.sleep(0.05)


problems = []
held = []

if scenario == "chunked":
    piece = b"A" * 65536
    head = b"POST /send HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nTransfer-Encoding: chunked\r\n\r\n"
    for i in range(66):
        s = socket.create_connection(ADDR, timeout=10)
        s.setblocking(False)
        held.append(s)
        lead = b'{"host":"127.0.0.1","base64":"'
        data = head + b"%x\r\n" % len(lead) + lead + b"\r\n"
        for _ in range(18):  # a little over 1 MiB of the base64 text
            data += b"%x\r\n" % len(piece) + piece + b"\r\n"
        try:
            s.send(data)  # as much as fits; the rest never comes
        except OSError:
            pass
    settle()
    t = small_send()
    print(f"scenario=chunked uploads=66 small_send_s={t if t is None else round(t, 2)}")
    if t is None or t > 2.0:
        problems.append(f"the small /send behind 66 trickling uploads took {t}")

elif scenario == "announced":
    times = []
    for i in range(5):
        s = socket.create_connection(ADDR, timeout=10)
        s.sendall(b"POST /send HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 16777216\r\n\r\n")
        held.append(s)
        settle()
        t = small_send()
        times.append(t)
        time.sleep(1)
    print("scenario=announced " + " ".join(f"after{i + 1}={t if t is None else round(t, 2)}" for i, t in enumerate(times)))
    if any(t is None or t > 2.0 for t in times):
        problems.append(f"a small /send behind announced bodies took {times}")

elif scenario == "churn":
    sel = selectors.DefaultSelector()
    clients = 2000
    reconnects = 0

    def connect():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(ADDR)
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        sel.register(s, selectors.EVENT_READ)

    for _ in range(clients):
        connect()
    hellos, most = [], 0
    end = time.monotonic() + 8
    next_hello = time.monotonic()
    while time.monotonic() < end:
        for key, _ in sel.select(0.05):
            s = key.fileobj
            try:
                gone = s.recv(1024) == b""
            except BlockingIOError:
                gone = False
            except OSError:
                gone = True
            if gone:
                sel.unregister(s)
                s.close()
                reconnects += 1
                connect()
        most = max(most, helper_sockets())
        if time.monotonic() >= next_hello:
            hellos.append(hello())
            next_hello = time.monotonic() + 0.3
    answered = [t for t in hellos if t is not None]
    print(f"scenario=churn clients={clients} reconnects={reconnects} most_helper_sockets={most} "
          f"hello={len(answered)}/{len(hellos)} slowest_hello_s={max(answered, default=0):.2f}")
    # The listener and a few descriptors of its own besides the connections.
    if most > 512 + 4:
        problems.append(f"the helper held {most} sockets (cap 512)")
    if len(answered) != len(hellos):
        problems.append(f"only {len(answered)} of {len(hellos)} /hello were answered")
    sel.close()

elif scenario == "blackhole":
    body = b'{"host":"10.88.0.9","base64":"QQ==","timeoutMs":30000}'
    request = (b"POST /send HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nContent-Type: application/json\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body) + body)
    for _ in range(800):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(ADDR)
        except BlockingIOError:
            pass
        held.append(s)
    # Each sends its request as soon as its connection is made.
    unsent = set(held)
    end = time.monotonic() + 10
    while unsent and time.monotonic() < end:
        for s in list(unsent):
            try:
                s.send(request)
                unsent.discard(s)
            except (BlockingIOError, OSError):
                pass
        time.sleep(0.01)
    most = 0
    end = time.monotonic() + 3
    while time.monotonic() < end:
        # Connections the helper has accepted (those still in the system's
        # queue have no process yet).
        most = max(most, len(served_lines(owner=True)))
        time.sleep(0.1)
    print(f"scenario=blackhole clients=800 sent={800 - len(unsent)} most_served_connections={most}")
    # At the cap: 512, and one accepted and held unread while nothing is idle.
    if most > 513:
        problems.append(f"the helper served {most} connections at once (cap 512)")

else:
    sys.exit(f"unknown scenario {scenario}")

for s in held:
    s.close()
for p in problems:
    print("PROBLEM: " + p)
sys.exit(1 if problems else 0)
