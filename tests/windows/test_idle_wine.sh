#!/usr/bin/env bash
# Idle connections against the real Windows helper under Wine. With 1,000
# connections open that never send a byte, the helper's process keeps a
# bounded number of threads (at most 64) and a new GET /hello is answered
# within 2 s; once those connections have closed, /hello still answers
# (within 10 s).
#
#   test_idle_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# Everything runs in a network namespace of this script's own with only lo:
# the X server, the prefix's wineserver (Wine makes its sockets there, so
# every socket of the helper lives in the namespace) and the helper, as the
# installed copy in a Wine prefix kept in build/wine-idle. HOME is a
# temporary folder and winemenubuilder is off, so Wine writes nothing into
# the real home folder. Exits 77 when Wine cannot run here.
set -euo pipefail

WINE_NAME=idle WINE_NS=dvti WINE_TOOLS=python3
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
IDLE=1000
MAX_THREADS=64

wine_up
installed_copy
HELLO='{"helper":"dorvel","ok":true,"os":"windows","version":"1.2.0"}'

ns_bg HELPER_PID "$WORK/helper.out" wine "$INSTALLED_W"
SHOW=$WORK/helper.out
wait_hello "$HELPER_PID" || true
[[ $GOT == "$HELLO" ]] || die "/hello answered [$GOT]"
# The helper's Wine process: the one in the namespace whose command line is
# the executable's Windows path ("wine" execs the loader, so normally the
# process started above).
WINE_PID=
for pid in $(ip netns pids "$NS"); do
    [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == *'\Dorvel Printer Helper.exe'* ]] && WINE_PID=$pid
done
[[ -n $WINE_PID ]] || die "no Wine process running the helper in $NS"
echo "ok: the helper answers /hello (process $WINE_PID, $(ls "/proc/$WINE_PID/task" | wc -l) threads)"

# ---- 1,000 idle connections ----------------------------------------------------------
# The client opens them all, waits until the helper has had time to take
# them, counts the helper's threads throughout (every 50 ms), times a new
# /hello, then closes them and asks once more.
cat >"$WORK/idle.py" <<'EOF'
import errno, os, resource, selectors, socket, sys, threading, time

pid, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < count + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(count + 64, hard), hard))

peak = [0]
done = threading.Event()
def sample():
    while not done.wait(0.05):
        try:
            peak[0] = max(peak[0], len(os.listdir(f"/proc/{pid}/task")))
        except OSError:
            pass
threading.Thread(target=sample, daemon=True).start()

def hello(limit):
    t0 = time.monotonic()
    s = socket.socket()
    got = b""
    try:
        s.settimeout(limit)
        s.connect(("127.0.0.1", 9109))
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nConnection: close\r\n\r\n")
        while time.monotonic() - t0 < limit:
            s.settimeout(max(0.01, limit - (time.monotonic() - t0)))
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
            if got.startswith(b"HTTP/1.1 200") and got.endswith(b'"version":"1.2.0"}\n'):
                return f"ok {time.monotonic() - t0:.3f}"
    except OSError as e:
        got = got or str(e).encode()
    finally:
        s.close()
    return f"fail {time.monotonic() - t0:.3f} {got[:80]!r}"

sel = selectors.DefaultSelector()
made, pending = [], {}
for _ in range(count):
    s = socket.socket()
    s.setblocking(False)
    rc = s.connect_ex(("127.0.0.1", 9109))
    if rc == 0:
        made.append(s)
    elif rc == errno.EINPROGRESS:
        pending[s.fileno()] = s
        sel.register(s, selectors.EVENT_WRITE)
    else:
        s.close()
until = time.monotonic() + 30
while pending and time.monotonic() < until:
    for key, _ in sel.select(timeout=0.5):
        s = key.fileobj
        sel.unregister(s)
        del pending[s.fileno()]
        (made.append(s) if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 else s.close())
print(f"connected {len(made)}", flush=True)
time.sleep(3)
print(f"hello_open {hello(2)}")
print(f"threads_max {peak[0]}", flush=True)
for s in made:
    s.close()
time.sleep(1)
print(f"hello_after {hello(10)}")
done.set()
EOF
timeout 120 ip netns exec "$NS" "$PY" "$WORK/idle.py" "$WINE_PID" "$IDLE" >"$WORK/idle.out" 2>&1 ||
    { cat "$WORK/idle.out" >&2; die "the idle-connection client failed"; }
cat "$WORK/idle.out"
val() { sed -n "s/^$1 //p" "$WORK/idle.out"; }
connected=$(val connected)
threads=$(val threads_max)
open=$(val hello_open)
after=$(val hello_after)
threads_bounded() { [[ $threads =~ ^[0-9]+$ ]] && ((threads > 0 && threads <= MAX_THREADS)); }
check "all $IDLE idle connections were made ($connected)" test "$connected" == "$IDLE"
check "at most $MAX_THREADS threads in the helper's process with them open ($threads)" threads_bounded
check "a new /hello answered within 2 s while they are open ($open)" test "${open%% *}" == ok
check "/hello answered after they closed ($after)" test "${after%% *}" == ok
kill -0 "$WINE_PID" 2>/dev/null || die "the helper ended"
wine_end
