#!/usr/bin/env python3
"""Kills the helper with SIGKILL at random moments while it saves its printer
list, again and again, and checks that state.json always holds one whole
save. Run inside a network namespace of its own (test_kill_save.sh makes it)
in which 10.88.0.0/16 is routed to lo, so that every address of it is local.

Usage: killsave.py HELPER APPDATA SAVES SEED

A sink on 0.0.0.0:9100 takes every job. The driver prints to new hosts
10.88.x.y one after the other: each success grows the list by one and makes
the helper save it, so the n-th save holds exactly the first n hosts in
address order. The helper saves on a writer thread of its own, after it
has answered, so a kill can come between an answer and its save: after each
kill, state.json must hold one whole save no older than the last life's and
no newer than the acknowledged prints and the one in flight. The next life
goes on from what the file holds. Meanwhile a reader checks every content it
sees in the file while the helper runs.
"""

import http.client
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

helper, appdata, target, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = os.path.join(appdata, "Dorvel Printer Helper")
state_path = os.path.join(data, "state.json")
rnd = random.Random(seed)
problems = []


def host(i):
    return f"10.88.{i // 250}.{i % 250 + 1}"


def key(h):
    return tuple(int(x) for x in h.split("."))


def content(n):
    hosts = sorted((host(i) for i in range(n)), key=key)
    return json.dumps({"printers": hosts or None}, separators=(",", ":"))


def whole_save(text):
    """The number of hosts of the whole save the text is, or None."""
    try:
        value = json.loads(text)
    except ValueError:
        return None
    if not isinstance(value, dict) or list(value) != ["printers"]:
        return None
    hosts = value["printers"] or []
    return len(hosts) if text == content(len(hosts)) else None


# The sink: reads each connection to its end and closes.
def sink():
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", 9100))
    srv.listen(256)

    def serve(c):
        with c:
            while c.recv(65536):
                pass

    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


threading.Thread(target=sink, daemon=True).start()

reads = 0


def reader(stop):
    global reads
    while not stop.is_set():
        try:
            with open(state_path) as f:
                text = f.read()
        except FileNotFoundError:
            continue
        reads += 1
        if whole_save(text) is None:
            problems.append(f"a reader saw state.json holding {text[:120]!r}")
            return


def hello():
    try:
        c = http.client.HTTPConnection("127.0.0.1", 9109, timeout=1)
        c.request("GET", "/hello")
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


saved = 0  # hosts in the last whole save
lives = 0
kills_before_answer = 0
kills_in_flight = 0  # kills while a print was under way
in_flight_saved = 0  # of those, how many had saved the new list already
start = time.monotonic()
log = open(os.path.join(appdata, "helper.err"), "ab")
while saved < target and not problems and time.monotonic() - start < 240:
    lives += 1
    proc = subprocess.Popen([helper], env={**os.environ, "AppData": appdata},
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    born = time.monotonic()
    # Kill at a random moment within its first 0.6 s: sometimes while it
    # starts and loads the list, mostly while it prints and saves. Always
    # well before the search it starts after 3 s, which would replace the list.
    kill_at = born + rnd.uniform(0.0, 0.6)
    stop = threading.Event()
    rd = threading.Thread(target=reader, args=(stop,))
    rd.start()
    acked = saved
    in_flight = None
    conn = None
    killed = threading.Event()

    def killer():
        time.sleep(max(0.0, kill_at - time.monotonic()))
        killed.set()
        proc.send_signal(signal.SIGKILL)

    kt = threading.Thread(target=killer)
    kt.start()
    while not killed.is_set():
        if conn is None:
            if not hello():
                time.sleep(0.005)
                continue
            conn = http.client.HTTPConnection("127.0.0.1", 9109, timeout=5)
        in_flight = acked
        body = json.dumps({"host": host(acked), "base64": "QQ=="})
        try:
            conn.request("POST", "/send", body=body)
            answer = conn.getresponse().read()
        except (OSError, http.client.HTTPException) as e:
            if not killed.wait(1):
                problems.append(f"life {lives}: /send failed while the helper ran: {e}")
            break
        if answer != b'{"ok":true}\n':
            problems.append(f"life {lives}: /send to {host(acked)} answered {answer!r}")
            break
        acked += 1
        in_flight = None
    kt.join()
    proc.wait()
    stop.set()
    rd.join()
    if conn:
        conn.close()
    if acked == saved:
        kills_before_answer += 1
    try:
        with open(state_path) as f:
            text = f.read()
    except FileNotFoundError:
        text = None
    n = whole_save(text) if text is not None else (0 if saved == 0 else None)
    allowed = set(range(saved, acked + 1)) | ({acked + 1} if in_flight is not None else set())
    if n is None or n not in allowed:
        problems.append(f"life {lives}: after the kill state.json holds {(text or '(no file)')[:120]!r}; "
                        f"expected the save of {sorted(allowed)} hosts")
        break
    if in_flight is not None:
        kills_in_flight += 1
        in_flight_saved += n == acked + 1
    saved = n

with open(os.path.join(appdata, "helper.err"), "rb") as f:
    if b"looked for printers" in f.read():
        problems.append("a helper lived long enough to search; the kill schedule is too slow for this machine")

leftovers = [f for f in os.listdir(data) if f.startswith("state.json") and f != "state.json"]
print(f"killsave: {lives} helpers killed with SIGKILL, {kills_before_answer} of them before a first print, "
      f"{saved} saves checked, {reads} contents read while running; {kills_in_flight} kills "
      f"while a print was under way ({in_flight_saved} after its save, the others before); "
      f"{len(leftovers)} temporary state files left by the kills")
for p in problems:
    print("PROBLEM:", p)
sys.exit(1 if problems or saved < target else 0)
