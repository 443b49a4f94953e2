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
#      taken" once, and ends with status 0 when the message is closed;
#   4. an update (--install --quiet) of a stand-in helper in the installed
#      program's place that, asked to quit, stops listening at once and ends
#      12 s later: the update waits for its process to end (not for a fixed
#      5 s of /hello), then copies the helper and starts it.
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

WINE_NAME=port WINE_NS=dvtw WINE_TOOLS="xdotool python3 x86_64-w64-mingw32-g++-posix"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"

wine_up
installed_copy
standins_build box_text quitting_helper
SHOW=$LOG
HELLO='{"helper":"dorvel","ok":true,"os":"windows","version":"1.2.0"}'
taken_lines() { grep -c ' port 9109 taken: ' "$LOG" 2>/dev/null || true; }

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
    ns_bg HOLDER_PID "$2" "$PY" "$WORK/hold.py" "$1" "$2.go"
    for _ in $(seq 50); do grep -q holding "$2" 2>/dev/null && return 0; sleep 0.1; done
    die "the stand-in holder did not take the port: $(cat "$2")"
}

# Waits for the helper's start line number N in the log: it is written just
# before the helper tries the port.
started_line() {  # started_line N
    for _ in $(seq 300); do
        [[ $(grep -c ' Dorvel printer helper 1.2.0 starting: ' "$LOG" 2>/dev/null || true) -ge $1 ]] && return 0
        sleep 0.1
    done
    die "no start line number $1 in the log"
}

# ---- 1. the port comes free while the helper waits ---------------------------
start_holder 3 "$WORK/hold1.out"
[[ -z $(hello) ]] || die "something answers /hello beside the holder"
ns_bg HELPER_PID "$WORK/helper.out" wine "$INSTALLED_W"
started_line 1
# The holder keeps the port 3 s more from now: the helper's first try fails.
started=$(now)
touch "$WORK/hold1.out.go"
got=
shown=
for _ in $(seq 100); do
    [[ -n $(message_boxes) ]] && shown="$(box_text)"
    [[ -n $shown ]] && break
    got=$(hello)
    [[ -n $got ]] && break
    kill -0 "$HELPER_PID" 2>/dev/null || die "the helper ended before it answered"
    sleep 0.25
done
took=$(since "$started")
[[ -z $shown ]] || die "the helper showed a message while it waited for the port: $shown"
grep -q released "$WORK/hold1.out" || die "the holder has not let the port go, yet /hello answered [$got]"
[[ $got == "$HELLO" ]] || die "/hello answered [$got] (${took}s after the start)"
awk -v t="$took" 'BEGIN { exit !(t >= 2.5) }' || die "/hello answered ${took}s after the start, before the port was free"
echo "ok: the helper came up once the holder let the port go, and answers /hello (${took}s after it started)"
[[ -z $(message_boxes) ]] || die "a message box is shown: $(box_text)"
echo "ok: no message was shown"
[[ $(taken_lines) == 0 ]] || die "the helper that came up logged the port as taken"
[[ $(grep -c ' listening on 127.0.0.1:9109$' "$LOG") == 1 ]] || die "no single listening line in the log"
echo "ok: the log has its listening line and no \"port 9109 taken\""

# ---- 2. beside a running helper, no waiting ------------------------------------
started=$(now)
ns_bg SECOND_PID "$WORK/second.out" wine "$INSTALLED_W"
text=
for _ in $(seq 40); do
    [[ -n $(message_boxes) ]] && { text=$(box_text); [[ -n $text ]] && break; }
    sleep 0.25
done
took=$(since "$started")
[[ $text == "The printer helper is already on. Look for the ring by the clock." ]] ||
    die "the second start said [$text] (${took}s after its start)"
awk -v t="$took" 'BEGIN { exit !(t < 8) }' || die "the second start waited ${took}s before it told the user"
echo "ok: a second start beside the helper said it is already on (${took}s after its start)"
for w in $(message_boxes); do xdotool key --window "$w" Return; done
status=0
wait_end "$SECOND_PID" 10 || status=$?
[[ $status == 0 ]] || die "the second start ended with status $status"
[[ $(taken_lines) == 1 ]] || die "the second start logged \"port 9109 taken\" $(taken_lines) times"
echo "ok: it logged \"port 9109 taken\" once and ended with status 0"

[[ $(call POST /quit '{}') == '{"ok":true}' ]] || die "/quit was not answered"
status=0
wait_end "$HELPER_PID" 15 || status=$?
[[ $status == 0 ]] || die "the helper ended with status $status after /quit"

# ---- 3. the port stays taken -------------------------------------------------------
start_holder 60 "$WORK/hold3.out"
touch "$WORK/hold3.out.go"
ns_bg THIRD_PID "$WORK/third.out" wine "$INSTALLED_W"
started_line 3
started=$(now)
text=
for _ in $(seq 120); do
    if [[ -n $(message_boxes) ]]; then
        text=$(box_text)
        [[ -n $text ]] && break
    fi
    kill -0 "$THIRD_PID" 2>/dev/null || die "the helper ended without a message"
    sleep 0.25
done
took=$(since "$started")
[[ $text == "Something else on this laptop is using port 9109, so the printer helper can't start. Restart the laptop and try again." ]] ||
    die "beside the holder the helper said [$text] (${took}s after its start)"
awk -v t="$took" 'BEGIN { exit !(t >= 9 && t < 20) }' ||
    die "the message came ${took}s after the start, not after about 10 s of trying"
echo "ok: with the port kept, the helper said something else uses it after ${took}s"
[[ -z $(hello) ]] || die "something answers /hello"
for w in $(message_boxes); do xdotool key --window "$w" Return; done
status=0
wait_end "$THIRD_PID" 10 || status=$?
[[ $status == 0 ]] || die "the helper ended with status $status after its message was closed"
[[ $(taken_lines) == 2 ]] || die "\"port 9109 taken\" is in the log $(taken_lines) times, not once more"
echo "ok: it logged \"port 9109 taken\" once and ended with status 0"

# ---- 4. an update waits for a quitting helper to end --------------------------
# In the installed program's place, a stand-in helper that, asked to quit,
# closes its listener at once and ends 12 s later (as a helper does that
# finishes the jobs it is printing). Wine names no owner of the port, so the
# update finds it as a copy of the installed program. A copy of the helper
# elsewhere updates it with --install --quiet.
kill "$HOLDER_PID" 2>/dev/null
ended_within "$HOLDER_PID" 10 || die "the holder of case 3 still runs"
cp "$INSTALLED" "$WORK/helper-real.exe"
cp "$STANDIN_U/quitting_helper.exe" "$INSTALLED"
ns_bg QUITTING_PID "$WORK/quitting.out" wine "$INSTALLED_W" 12
# It answers as an older helper (1.0.1) does.
STANDIN_HELLO='{"helper":"dorvel","ok":true,"os":"windows","version":"1.0.1"}'
for _ in $(seq 100); do [[ $(hello) == "$STANDIN_HELLO" ]] && break; sleep 0.2; done
[[ $(hello) == "$STANDIN_HELLO" ]] || die "the stand-in helper does not answer /hello: $(cat "$WORK/quitting.out")"
update_w="$PROFILE_W\\Downloads\\update"
update_u=$(unix_path "$update_w")
mkdir -p "$update_u"
cp "$WORK/helper-real.exe" "$update_u/Dorvel-Printer-Helper.exe"
# An older version is installed, so that the run updates (the same version
# again would leave the running copy alone).
set_installed_version 0.0.1
ns_bg UPDATE_PID "$WORK/update.out" wine "$update_w\\Dorvel-Printer-Helper.exe" --install --quiet
status=0
wait_end "$UPDATE_PID" 90 || status=$?
# The moment the update ended: the stand-in must have ended before.
standin_gone=0
kill -0 "$QUITTING_PID" 2>/dev/null || standin_gone=1
check "the update ended with status 0 (got $status)" test "$status" -eq 0
check "the stand-in was asked to quit" grep -q quitting "$WORK/quitting.out"
check "the update ended only after the quitting stand-in had ended" test "$standin_gone" -eq 1
check "the log names the process it waited for" grep -qE 'asked the helper \(process [0-9]+\) to quit' "$LOG"
check "the helper replaced the stand-in" cmp -s "$WORK/helper-real.exe" "$INSTALLED"
check "the started copy answers /hello" wait_hello
[[ $(call POST /quit '{}') == '{"ok":true}' ]] || fail "/quit to the started copy was not answered"
for p in $(ours); do
  ended_within "$p" 30 || fail "the started copy ($p) still runs 30 s after /quit"
done
wine_end
