#!/usr/bin/env python3
"""Emulated raw port-9100 printers for the simulated office network.

Usage: printers.py --jobs DIR [--ready FILE] [--keep] KIND@ADDRESS ... [fifo@PATH=NAME ...]

Each KIND@ADDRESS listens on ADDRESS:9100. Every connection is recorded as one
line appended to DIR/ADDRESS.log once it ends:

    <sha256 of the bytes read> <byte count> <how it ended> <time of connect>

so a test can check exactly what a printer received (a bare connect, as a scan
or a probe makes, is recorded with 0 bytes; the time is Unix time in seconds). With --keep, every job that
brought bytes is also kept whole as DIR/ADDRESS/job-N.prn. Kinds:

  sink    reads the job until the sender half-closes, records it, closes.
  hold    reads until the sender half-closes, records, then keeps the
          connection open (the sender's drain wait runs out) for up to 30 s.
  status  sends status bytes on connect and after every chunk it reads,
          records at end of data, closes.
  reset   reads about 64 KiB, then closes with SO_LINGER 0 (a TCP reset)
          while the sender is still writing.
  slow    small receive buffer, reads 256 bytes every 20 ms (about 12 KiB/s),
          so a large job runs into the sender's write deadline.
  single  one connection at a time, as many raw-port printers do: small
          receive buffer, reads the job at about 2 MiB/s until the sender
          half-closes, records it with the time it ended as a fifth field,
          closes. A connection that comes while a job is being read is reset
          at once (SO_LINGER 0) and recorded as "busy" with no bytes, so a
          second job sent before the first has ended never prints.
  unacked one byte, then a reset, before its TCP acknowledged anything: a
          printer whose stack never got to acknowledge the job. A TCP of its
          own on a packet socket (the address must not be one of the
          namespace's own, so that the kernel stays out of it): it answers
          ARP and the handshake, keeps the first byte of the job, and when
          the sender half-closes it answers with a reset, acknowledging no
          data. Records the byte with "reset-unacked".

fifo@PATH=NAME makes PATH a named pipe and records each writer's data (from
open to close) to DIR/NAME.log in the same form. p910nd opens its "device" once
per connection, so pointing its -f at the pipe gives one record per job.

Standard library only. Ends on SIGTERM or SIGINT.
"""

import asyncio
import hashlib
import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

PORT = 9100
STATUS = b"\x10\x04\x01PRINTER READY\r\n"
SINGLE_RATE = 2 * 1024 * 1024  # bytes a second


class Recorder:
    """The record of one printer address; with keep_dir, each job that brought
    bytes is also kept whole as keep_dir/ADDRESS/job-N.prn."""

    def __init__(self, jobs, name, keep):
        self.path = os.path.join(jobs, name + ".log")
        self.keep_dir = os.path.join(jobs, name) if keep else None
        self.count = 0
        self.lock = threading.Lock()
        open(self.path, "a").close()

    def job(self):
        return Job(self)

    def write(self, digest, count, how, started, ended=None):
        line = f"{digest} {count} {how} {started:.6f}"
        line += "\n" if ended is None else f" {ended:.6f}\n"
        with self.lock:
            with open(self.path, "a", encoding="ascii") as f:
                f.write(line)


class Job:
    """The bytes of one connection: hashed and counted as they arrive."""

    def __init__(self, rec):
        self.rec = rec
        self.started = time.time()
        self.h = hashlib.sha256()
        self.n = 0
        self.file = None

    def update(self, chunk):
        self.h.update(chunk)
        self.n += len(chunk)
        if self.rec.keep_dir:
            if self.file is None:
                with self.rec.lock:
                    self.rec.count += 1
                    number = self.rec.count
                os.makedirs(self.rec.keep_dir, exist_ok=True)
                self.file = open(os.path.join(self.rec.keep_dir, f"job-{number}.prn"), "wb")
            self.file.write(chunk)

    def done(self, how, ended=None):
        if self.file:
            self.file.close()
            self.file = None
        self.rec.write(self.h.hexdigest(), self.n, how, self.started, ended)


async def read_all(reader, job, limit=None):
    """Reads until end of stream (or until limit bytes)."""
    while limit is None or job.n < limit:
        chunk = await reader.read(65536 if limit is None else min(65536, limit - job.n))
        if not chunk:
            break
        job.update(chunk)


def make_handler(kind, rec):
    busy = False  # single: a job is being read

    async def handle(reader, writer):
        nonlocal busy
        job = rec.job()
        how = "eof"
        if kind == "single":
            if busy:
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                job.done("busy", time.time())
                return
            busy = True
            try:
                while True:
                    chunk = await reader.read(65536)
                    if not chunk:
                        break
                    job.update(chunk)
                    await asyncio.sleep(len(chunk) / SINGLE_RATE)
            except (ConnectionError, OSError) as e:
                how = "error:" + type(e).__name__
            job.done(how, time.time())
            try:
                writer.close()
            except OSError:
                pass
            busy = False
            return
        try:
            if kind == "sink":
                await read_all(reader, job)
            elif kind == "hold":
                await read_all(reader, job)
                job.done("eof-held")
                # Keep our side open past the sender's drain wait; close after
                # 30 s so nothing lingers.
                await asyncio.sleep(30)
                writer.close()
                return
            elif kind == "status":
                writer.write(STATUS)
                while True:
                    chunk = await reader.read(65536)
                    if not chunk:
                        break
                    job.update(chunk)
                    writer.write(STATUS)
                    await writer.drain()
            elif kind == "reset":
                await read_all(reader, job, limit=64 * 1024)
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                job.done("reset")
                writer.transport.abort()
                return
            elif kind == "slow":
                while True:
                    chunk = await reader.read(256)
                    if not chunk:
                        break
                    job.update(chunk)
                    await asyncio.sleep(0.02)
        except (ConnectionError, OSError) as e:
            how = "error:" + type(e).__name__
        job.done(how)
        try:
            writer.close()
        except OSError:
            pass

    return handle


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def unacked_printer(addr, rec, ready):
    """The "unacked" kind: ARP, the handshake and a reset, on a packet socket
    bound to the interface that leads to addr. One thread; ends with the
    process."""
    route = subprocess.run(["ip", "-o", "route", "get", addr], capture_output=True, text=True, check=True).stdout
    ifname = route.split(" dev ")[1].split()[0]
    me = socket.inet_aton(addr)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
    sock.bind((ifname, 0))
    mac = sock.getsockname()[4]
    ready.set()
    conns = {}  # (peer ip, peer port) -> [our isn, job or None]

    def send_tcp(dst_mac, peer_ip, peer_port, seq, ack, flags):
        tcp = struct.pack("!HHIIBBHHH", PORT, peer_port, seq, ack, 5 << 4, flags, 65535, 0, 0)
        pseudo = me + peer_ip + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0, me, peer_ip)
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        sock.send(dst_mac + mac + b"\x08\x00" + ip + tcp)

    while True:
        frame, meta = sock.recvfrom(65536)
        if meta[2] == socket.PACKET_OUTGOING or len(frame) < 42:
            continue
        src_mac, kind = frame[6:12], frame[12:14]
        if kind == b"\x08\x06":  # ARP: answer a request for addr
            op, sender_mac, sender_ip, target_ip = struct.unpack("!6xH6s4s6x4s", frame[14:42])
            if op == 1 and target_ip == me:
                sock.send(src_mac + mac + b"\x08\x06" +
                          struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 2, mac, me, sender_mac, sender_ip))
            continue
        if kind != b"\x08\x00" or frame[23] != 6 or frame[30:34] != me:
            continue
        ihl = (frame[14] & 0x0F) * 4
        total = struct.unpack("!H", frame[16:18])[0]
        peer_ip = frame[26:30]
        tcp = frame[14 + ihl:14 + total]
        peer_port, port, seq, _ack, off = struct.unpack("!HHIIB", tcp[:13])
        flags = tcp[13]
        payload = tcp[(off >> 4) * 4:]
        if port != PORT:
            continue
        key = (peer_ip, peer_port)
        if flags & 0x02:  # SYN: a new connection
            isn = int.from_bytes(os.urandom(4), "big")
            conns[key] = [isn, None]
            send_tcp(src_mac, peer_ip, peer_port, isn, (seq + 1) & 0xFFFFFFFF, 0x12)
            continue
        conn = conns.get(key)
        if conn is None or flags & 0x04:
            conns.pop(key, None)
            continue
        if payload and conn[1] is None:
            conn[1] = rec.job()
            conn[1].update(payload[:1])
        if flags & 0x01:  # the sender half-closed: reset, acknowledging nothing
            send_tcp(src_mac, peer_ip, peer_port, (conn[0] + 1) & 0xFFFFFFFF, 0, 0x04)
            (conn[1] or rec.job()).done("reset-unacked")
            del conns[key]


def listening_socket(addr, kind):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if kind in ("slow", "reset"):
        # Set before listen so that accepted connections start with it and the
        # window stays small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    elif kind == "single":
        # A printer's small buffer: with a small send buffer on the other
        # side too, the sender's write lasts about as long as the reading.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.bind((addr, PORT))
    s.listen(128)
    s.setblocking(False)
    return s


def fifo_reader(path, rec):
    while True:
        with open(path, "rb", buffering=0) as f:  # waits for a writer
            job = rec.job()
            while True:
                chunk = f.read(65536)
                if not chunk:
                    break
                job.update(chunk)
        job.done("eof")


async def main(argv):
    jobs = None
    ready = None
    keep = False
    printer_list = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--jobs":
            jobs = argv[i + 1]
            i += 2
        elif a == "--keep":
            keep = True
            i += 1
        elif a == "--ready":
            ready = argv[i + 1]
            i += 2
        else:
            printer_list.append(a)
            i += 1
    if not jobs or not printer_list:
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(jobs, exist_ok=True)

    servers = []
    for entry in printer_list:
        kind, _, where = entry.partition("@")
        if kind == "fifo":
            path, _, name = where.partition("=")
            if not os.path.exists(path):
                os.mkfifo(path, 0o600)
            rec = Recorder(jobs, name, keep)
            threading.Thread(target=fifo_reader, args=(path, rec), daemon=True).start()
            continue
        if kind == "unacked":
            rec = Recorder(jobs, where, keep)
            up = threading.Event()
            threading.Thread(target=unacked_printer, args=(where, rec, up), daemon=True).start()
            if not up.wait(10):
                print(f"printers.py: no packet socket for {where}", file=sys.stderr)
                return 2
            continue
        if kind not in ("sink", "hold", "status", "reset", "slow", "single"):
            print(f"printers.py: unknown kind {kind!r}", file=sys.stderr)
            return 2
        rec = Recorder(jobs, where, keep)
        srv = await asyncio.start_server(make_handler(kind, rec), sock=listening_socket(where, kind))
        servers.append(srv)

    if ready:
        with open(ready, "w") as f:
            f.write(f"{os.getpid()}\n")

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    for srv in servers:
        srv.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main(sys.argv[1:])))
    except KeyboardInterrupt:
        sys.exit(0)
