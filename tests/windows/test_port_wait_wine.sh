#!/usr/bin/env bash
# A start while port 9109 is still taken, as it is on Windows for a moment
# after a helper quit (exclusive use keeps the port until the connections its
# listener accepted are gone). The real Windows helper under Wine meets a
# stand-in holder of 127.0.0.1:9109 that is no helper:
#
#   1. the holder lets the port go after about 3 s: the helper started while
#      it held it waits, comes up and answers /hello, shows no message and
#      logs no "port 9109 taken";
#   2. a second start beside that running helper tells "already on" at once
#      (it does not wait), and logs "port 9109 taken" once;
#   3. the holder keeps the port: the helper gives up after about 10 s with
#      the "Something else ... is using port 9109" message, logs "port 9109
#      taken" once, and ends with status 0 when the message is closed.
#
#   test_port_wait_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# Everything runs in a network namespace of this script's own with only lo:
# the X server, the prefix's wineserver (so every socket of the helper lives
# in the namespace), the holder and the helper, as the installed copy in a
# Wine prefix kept in build/wine-port. HOME is a temporary folder and
# winemenubuilder is off, so Wine writes nothing into the real home folder.
# Exits 77 when Wine cannot run here.
set -euo pipefail

EXE=$(readlink -f "${1:?usage: test_port_wait_wine.sh Dorvel-Printer-Helper.exe}")
[[ -f $EXE ]] || { echo "FAIL: no executable at $1" >&2; exit 1; }
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=$(dirname "$EXE")
PREFIX=$(dirname "$BUILD")/wine-port

skip() { echo "SKIP: $*"; exit 77; }
((EUID == 0)) || skip "needs root for a network namespace"
for tool in wine wineserver Xvfb xdotool curl python3 x86_64-w64-mingw32-g++-posix; do
    command -v "$tool" >/dev/null || skip "no $tool"
done
PY=/usr/bin/python3
[[ -x $PY ]] || PY=$(command -v python3)

# One run at a time per Wine prefix: a second run would kill this one's
# wineserver, or its programs would join a server in the other namespace.
mkdir -p "$PREFIX"
exec 9>"$PREFIX.lock"
flock -w 900 9 || { echo "FAIL: another run kept $PREFIX for 15 minutes" >&2; exit 1; }

NS=dvtw$$
WORK=$(mktemp -d /tmp/dorvel-port.XXXXXX)
mkdir -p "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
export XDG_CACHE_HOME=$WORK/home/.cache
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
PIDS=()
XVFB_PID=
NS_MADE=

fail() {
    echo "FAIL: $*" >&2
    echo "--- helper.log" >&2
    tail -n 20 "$LOG" >&2 2>/dev/null || true
    exit 1
}

cleanup() {
    set +e
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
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
hello() { in_ns curl -s --noproxy '*' --max-time 2 http://127.0.0.1:9109/hello || true; }
HELLO='{"helper":"dorvel","ok":true,"os":"windows","version":"1.0.1"}'
boxes() { xdotool search --onlyvisible --name '^Dorvel printer helper$' 2>/dev/null || true; }
box_text() { in_ns wine 'C:\dorvel-test\box_text.exe' 2>/dev/null | tr -d '\r'; }
taken_lines() { grep -c ' port 9109 taken: ' "$LOG" 2>/dev/null || true; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# ---- the namespace, the display ----------------------------------------------
ip netns add "$NS" || skip "cannot make a network namespace"
NS_MADE=1
ip -n "$NS" link set lo up

DISPLAY_NUM=
for n in $(seq $((100 + ($$ + 75) % 300)) 499); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { DISPLAY_NUM=$n; break; }
done
[[ -n $DISPLAY_NUM ]] || fail "no free X display"
in_ns Xvfb ":$DISPLAY_NUM" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$DISPLAY_NUM ]] && break; sleep 0.1; done
[[ -e /tmp/.X11-unix/X$DISPLAY_NUM ]] || skip "Xvfb did not start"

# ---- Wine, inside the namespace ------------------------------------------------
wineserver -k 2>/dev/null || true
in_ns wineserver -p || skip "wineserver does not start"
if [[ ! -f $PREFIX/system.reg ]]; then
    timeout 600 ip netns exec "$NS" wineboot -i >"$WORK/wineboot.log" 2>&1 || true
    [[ -d $PREFIX/drive_c/windows/system32 ]] ||
        { tail -n 5 "$WORK/wineboot.log" >&2 2>/dev/null; skip "Wine could not make its prefix"; }
fi
USER_W=$(id -un)
USERDIR="$PREFIX/drive_c/users/$USER_W"
DATA="$USERDIR/AppData/Roaming/Dorvel Printer Helper"
INSTALL="$USERDIR/AppData/Local/Programs/Dorvel Printer Helper"
LOG=$DATA/helper.log
rm -rf "$DATA" "$INSTALL"
mkdir -p "$INSTALL" "$PREFIX/drive_c/dorvel-test"
# The installed copy, so each start is a normal run and not an install.
cp "$EXE" "$INSTALL/Dorvel Printer Helper.exe"
WINEXE="C:\\users\\$USER_W\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe"
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -DUNICODE -D_UNICODE -static "$HERE/standin/box_text.cpp" \
    -o "$PREFIX/drive_c/dorvel-test/box_text.exe" -luser32

# The stand-in holder: binds 127.0.0.1:9109 as a program that is no helper
# (it takes each connection and closes it at once) and says "holding"; once
# the file TRIGGER exists it keeps the port SECONDS more, lets it go and says
# "released".
cat >"$WORK/hold.py" <<'EOF'
import os, socket, sys, time
hold, trigger = float(sys.argv[1]), sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 9109))
s.listen(16)
s.settimeout(0.05)
print("holding", flush=True)
until = None
give_up = time.monotonic() + 300
while time.monotonic() < give_up and (until is None or time.monotonic() < until):
    if until is None and os.path.exists(trigger):
        until = time.monotonic() + hold
    try:
        c, _ = s.accept()
        c.close()
    except socket.timeout:
        pass
s.close()
print("released", flush=True)
time.sleep(60)
EOF
start_holder() {  # start_holder SECONDS OUT (the trigger is OUT.go)
    rm -f "$2.go"
    in_ns "$PY" "$WORK/hold.py" "$1" "$2.go" >"$2" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 50); do grep -q holding "$2" 2>/dev/null && return 0; sleep 0.1; done
    fail "the stand-in holder did not take the port: $(cat "$2")"
}
# Waits until the process ends (at most SECONDS); gives its exit status.
wait_end() {  # wait_end PID SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$1" 2>/dev/null && return 124
    local rc=0
    wait "$1" || rc=$?
    return "$rc"
}

# Waits for the helper's start line number N in the log: it is written just
# before the helper tries the port.
started_line() {  # started_line N
    for _ in $(seq 300); do
        [[ $(grep -c ' Dorvel printer helper 1.0.1 starting: ' "$LOG" 2>/dev/null || true) -ge $1 ]] && return 0
        sleep 0.1
    done
    fail "no start line number $1 in the log"
}

# ---- 1. the port comes free while the helper waits ---------------------------
start_holder 3 "$WORK/hold1.out"
[[ -z $(hello) ]] || fail "something answers /hello beside the holder"
in_ns wine "$WINEXE" >"$WORK/helper.out" 2>&1 &
HELPER_PID=$!
PIDS+=("$HELPER_PID")
started_line 1
# The holder keeps the port 3 s more from now: the helper's first try fails.
started=$(now)
touch "$WORK/hold1.out.go"
got=
shown=
for _ in $(seq 100); do
    [[ -n $(boxes) ]] && shown="$(box_text)"
    [[ -n $shown ]] && break
    got=$(hello)
    [[ -n $got ]] && break
    kill -0 "$HELPER_PID" 2>/dev/null || fail "the helper ended before it answered"
    sleep 0.25
done
took=$(since "$started")
[[ -z $shown ]] || fail "the helper showed a message while it waited for the port: $shown"
grep -q released "$WORK/hold1.out" || fail "the holder has not let the port go, yet /hello answered [$got]"
[[ $got == "$HELLO" ]] || fail "/hello answered [$got] (${took}s after the start)"
awk -v t="$took" 'BEGIN { exit !(t >= 2.5) }' || fail "/hello answered ${took}s after the start, before the port was free"
echo "ok: the helper came up once the holder let the port go, and answers /hello (${took}s after it started)"
[[ -z $(boxes) ]] || fail "a message box is shown: $(box_text)"
echo "ok: no message was shown"
[[ $(taken_lines) == 0 ]] || fail "the helper that came up logged the port as taken"
[[ $(grep -c ' listening on 127.0.0.1:9109$' "$LOG") == 1 ]] || fail "no single listening line in the log"
echo "ok: the log has its listening line and no \"port 9109 taken\""

# ---- 2. beside a running helper, no waiting ------------------------------------
started=$(now)
in_ns wine "$WINEXE" >"$WORK/second.out" 2>&1 &
SECOND_PID=$!
PIDS+=("$SECOND_PID")
text=
for _ in $(seq 40); do
    [[ -n $(boxes) ]] && { text=$(box_text); [[ -n $text ]] && break; }
    sleep 0.25
done
took=$(since "$started")
[[ $text == "The printer helper is already on. Look for the ring by the clock." ]] ||
    fail "the second start said [$text] (${took}s after its start)"
awk -v t="$took" 'BEGIN { exit !(t < 8) }' || fail "the second start waited ${took}s before it told the user"
echo "ok: a second start beside the helper said it is already on (${took}s after its start)"
for w in $(boxes); do xdotool key --window "$w" Return; done
status=0
wait_end "$SECOND_PID" 10 || status=$?
[[ $status == 0 ]] || fail "the second start ended with status $status"
[[ $(taken_lines) == 1 ]] || fail "the second start logged \"port 9109 taken\" $(taken_lines) times"
echo "ok: it logged \"port 9109 taken\" once and ended with status 0"

[[ $(in_ns curl -s --max-time 5 -X POST -d '{}' http://127.0.0.1:9109/quit) == '{"ok":true}' ]] ||
    fail "/quit was not answered"
status=0
wait_end "$HELPER_PID" 15 || status=$?
[[ $status == 0 ]] || fail "the helper ended with status $status after /quit"

# ---- 3. the port stays taken -------------------------------------------------------
start_holder 60 "$WORK/hold3.out"
touch "$WORK/hold3.out.go"
in_ns wine "$WINEXE" >"$WORK/third.out" 2>&1 &
THIRD_PID=$!
PIDS+=("$THIRD_PID")
started_line 3
started=$(now)
text=
for _ in $(seq 120); do
    if [[ -n $(boxes) ]]; then
        text=$(box_text)
        [[ -n $text ]] && break
    fi
    kill -0 "$THIRD_PID" 2>/dev/null || fail "the helper ended without a message"
    sleep 0.25
done
took=$(since "$started")
[[ $text == "Something else on this laptop is using port 9109, so the printer helper can't start. Restart the laptop and try again." ]] ||
    fail "beside the holder the helper said [$text] (${took}s after its start)"
awk -v t="$took" 'BEGIN { exit !(t >= 9 && t < 20) }' ||
    fail "the message came ${took}s after the start, not after about 10 s of trying"
echo "ok: with the port kept, the helper said something else uses it after ${took}s"
[[ -z $(hello) ]] || fail "something answers /hello"
for w in $(boxes); do xdotool key --window "$w" Return; done
status=0
wait_end "$THIRD_PID" 10 || status=$?
[[ $status == 0 ]] || fail "the helper ended with status $status after its message was closed"
[[ $(taken_lines) == 2 ]] || fail "\"port 9109 taken\" is in the log $(taken_lines) times, not once more"
echo "ok: it logged \"port 9109 taken\" once and ended with status 0"
echo "PASS"
