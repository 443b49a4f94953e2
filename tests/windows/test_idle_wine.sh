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

EXE=$(readlink -f "${1:?usage: test_idle_wine.sh Dorvel-Printer-Helper.exe}")
[[ -f $EXE ]] || { echo "FAIL: no executable at $1" >&2; exit 1; }
BUILD=$(dirname "$EXE")
PREFIX=$(dirname "$BUILD")/wine-idle
IDLE=1000
MAX_THREADS=64

skip() { echo "SKIP: $*"; exit 77; }
((EUID == 0)) || skip "needs root for a network namespace"
for tool in wine wineserver Xvfb curl python3; do
    command -v "$tool" >/dev/null || skip "no $tool"
done
PY=/usr/bin/python3
[[ -x $PY ]] || PY=$(command -v python3)

# One run at a time per Wine prefix: a second run would kill this one's
# wineserver, or its programs would join a server in the other namespace.
mkdir -p "$PREFIX"
exec 9>"$PREFIX.lock"
flock -w 900 9 || { echo "FAIL: another run kept $PREFIX for 15 minutes" >&2; exit 1; }

NS=dvti$$
WORK=$(mktemp -d /tmp/dorvel-idle.XXXXXX)
mkdir -p "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
export XDG_CACHE_HOME=$WORK/home/.cache
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
HELPER_PID=
XVFB_PID=
NS_MADE=

fail() {
    echo "FAIL: $*" >&2
    echo "--- helper output" >&2
    tail -n 20 "$WORK/helper.out" >&2 2>/dev/null || true
    exit 1
}

cleanup() {
    set +e
    [[ -n $HELPER_PID ]] && kill "$HELPER_PID" 2>/dev/null
    [[ -n $NS_MADE ]] && ip netns exec "$NS" wineserver -k 2>/dev/null
    [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null
    if [[ -n $NS_MADE ]]; then
        for pid in $(ip netns pids "$NS" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$NS" 2>/dev/null
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { ip netns exec "$NS" "$@"; }
hello() {  # the body of GET /hello, or nothing after LIMIT seconds
    in_ns curl -s --noproxy '*' --max-time "${1:-2}" -H 'Host: 127.0.0.1:9109' http://127.0.0.1:9109/hello || true
}
HELLO='{"helper":"dorvel","ok":true,"os":"windows","version":"1.0.1"}'

# ---- the namespace, the display ------------------------------------------------
ip netns add "$NS" || skip "cannot make a network namespace"
NS_MADE=1
ip -n "$NS" link set lo up

DISPLAY_NUM=
for n in $(seq $((100 + $$ % 300)) 499); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { DISPLAY_NUM=$n; break; }
done
[[ -n $DISPLAY_NUM ]] || fail "no free X display"
in_ns Xvfb ":$DISPLAY_NUM" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$DISPLAY_NUM ]] && break; sleep 0.1; done
[[ -e /tmp/.X11-unix/X$DISPLAY_NUM ]] || skip "Xvfb did not start"

# ---- Wine, inside the namespace ----------------------------------------------------
# A server of this prefix running elsewhere would give the helper the
# machine's own loopback: end it first.
wineserver -k 2>/dev/null || true
in_ns wineserver -p || skip "wineserver does not start"
if [[ ! -f $PREFIX/system.reg ]]; then
    # (The registry files are written when the server ends; the folders are
    # there as soon as wineboot is done.)
    timeout 600 ip netns exec "$NS" wineboot -i >"$WORK/wineboot.log" 2>&1 || true
    [[ -d $PREFIX/drive_c/windows/system32 ]] ||
        { tail -n 5 "$WORK/wineboot.log" >&2 2>/dev/null; skip "Wine could not make its prefix"; }
fi
USER_W=$(id -un)
USERDIR="$PREFIX/drive_c/users/$USER_W"
DATA="$USERDIR/AppData/Roaming/Dorvel Printer Helper"
INSTALL="$USERDIR/AppData/Local/Programs/Dorvel Printer Helper"
rm -rf "$DATA" "$INSTALL"
mkdir -p "$INSTALL"
# The installed copy, so the start is a normal run and not an install.
cp "$EXE" "$INSTALL/Dorvel Printer Helper.exe"
WINEXE="C:\\users\\$USER_W\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe"

ip netns exec "$NS" wine "$WINEXE" >"$WORK/helper.out" 2>&1 &
HELPER_PID=$!
got=
for _ in $(seq 120); do
    got=$(hello 2)
    [[ -n $got ]] && break
    kill -0 "$HELPER_PID" 2>/dev/null || fail "the helper ended before it answered"
    sleep 0.5
done
[[ $got == "$HELLO" ]] || fail "/hello answered [$got]"
# The helper's Wine process: the one in the namespace whose command line is
# the executable's Windows path ("wine" execs the loader, so normally the
# process started above).
WINE_PID=
for pid in $(ip netns pids "$NS"); do
    [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == *'\Dorvel Printer Helper.exe'* ]] && WINE_PID=$pid
done
[[ -n $WINE_PID ]] || fail "no Wine process running the helper in $NS"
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
            if got.startswith(b"HTTP/1.1 200") and got.endswith(b'"version":"1.0.1"}\n'):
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
    { cat "$WORK/idle.out" >&2; fail "the idle-connection client failed"; }
cat "$WORK/idle.out"
val() { sed -n "s/^$1 //p" "$WORK/idle.out"; }
failures=0
check() {  # check DESCRIPTION TRUE-OR-NOT
    if [[ $2 == 1 ]]; then echo "ok: $1"; else echo "FAIL: $1"; failures=$((failures + 1)); fi
}
connected=$(val connected)
threads=$(val threads_max)
open=$(val hello_open)
after=$(val hello_after)
check "all $IDLE idle connections were made ($connected)" "$( [[ $connected == "$IDLE" ]] && echo 1)"
check "at most $MAX_THREADS threads in the helper's process with them open ($threads)" \
    "$( [[ $threads =~ ^[0-9]+$ ]] && ((threads > 0 && threads <= MAX_THREADS)) && echo 1)"
check "a new /hello answered within 2 s while they are open ($open)" "$( [[ $open == ok\ * ]] && echo 1)"
check "/hello answered after they closed ($after)" "$( [[ $after == ok\ * ]] && echo 1)"
kill -0 "$WINE_PID" 2>/dev/null || fail "the helper ended"
((failures == 0)) || fail "$failures check(s) failed"
echo "PASS"
