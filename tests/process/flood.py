#!/usr/bin/env python3
"""Refused requests as fast as a few clients can send them, for the log tests.

Works on 127.0.0.1:9109 of the network namespace it runs in.

  flood SECONDS MAX CLIENTS PATH_BYTES
        CLIENTS threads, each on keep-alive connections, send GET requests
        with a path of PATH_BYTES bytes and "Origin: http://evil.example"
        until SECONDS have passed or MAX requests were sent in all; a
        connection the helper closes is replaced.  Prints
        "sent=N refused=N other=N connections=N seconds=S".
"""
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
PORT = 9109


def read_answer(sock, buf):
    """Reads one answer without a body beyond Content-Length; gives
    (status, rest of the buffer), or (None, b"") when the connection ended."""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            return None, b""
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            return None, b""
        rest += data
    return status, rest[length:]


def cmd_flood(seconds, limit, clients, path_bytes):
    path = "/" + "f" * (path_bytes - 1)
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:9109\r\n"
               "Origin: http://evil.example\r\n\r\n").encode()
    lock = threading.Lock()
    counts = {"sent": 0, "refused": 0, "other": 0, "connections": 0}
    start = time.monotonic()
    deadline = start + seconds

    def take():
        with lock:
            if counts["sent"] >= limit:
                return False
            counts["sent"] += 1
            return True

    def count(key):
        with lock:
            counts[key] += 1

    def client():
        sock = None
        buf = b""
        while time.monotonic() < deadline:
            if sock is None:
                try:
                    sock = socket.create_connection((HOST, PORT), timeout=5)
                except OSError:
                    time.sleep(0.05)
                    continue
                count("connections")
                buf = b""
            if not take():
                break
            try:
                sock.sendall(request)
                status, buf = read_answer(sock, buf)
            except (OSError, ValueError, IndexError):
                status = None
            if status == 403:
                count("refused")
                continue
            if status is not None:
                count("other")
                continue
            sock.close()
            sock = None
        if sock is not None:
            sock.close()

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 30)
    print(f"sent={counts['sent']} refused={counts['refused']} other={counts['other']} "
          f"connections={counts['connections']} seconds={time.monotonic() - start:.1f}")


def main():
    if len(sys.argv) != 6 or sys.argv[1] != "flood":
        sys.exit(__doc__)
    cmd_flood(float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))


if __name__ == "__main__":
    main()
