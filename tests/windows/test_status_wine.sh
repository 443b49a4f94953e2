#!/usr/bin/env bash
# Printer status over SNMP from the real Windows helper under Wine, on the
# simulated office network of tests/net/office-lan.sh: the helper, its
# wineserver (so that every socket of the helper lives in the namespace) and
# an X server run in the network's laptop namespace, the printers and their
# SNMP agents (Net-SNMP's snmpd) in its lan namespace. Checks:
#
#   - /status of the receipt printer, the label printer with problems, the
#     printer that answers SNMPv1 only and the one that lacks some objects:
#     the exact answers, as the Linux build gives them;
#   - /status of the printer with no agent: "no status" after its time limit;
#   - /status with another port: "only printer port 9100", nothing asked;
#   - /printers after the start-up search: every printer found, in address
#     order, with the names, states and problems of the SNMP ones;
#   - /quit ends the helper with status 0.
#
#   test_status_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# The helper runs as the installed copy in a Wine prefix kept in
# build/wine-status. HOME is a temporary folder and winemenubuilder is off,
# so Wine writes nothing into the real home folder. Exits 77 when Wine
# cannot run here.
set -euo pipefail

EXE=$(readlink -f "${1:?usage: test_status_wine.sh Dorvel-Printer-Helper.exe}")
[[ -f $EXE ]] || { echo "FAIL: no executable at $1" >&2; exit 1; }
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAN_SH=$(cd "$HERE/../net" && pwd)/office-lan.sh
BUILD=$(dirname "$EXE")
PREFIX=$(dirname "$BUILD")/wine-status

skip() { echo "SKIP: $*"; exit 77; }
((EUID == 0)) || skip "needs root for network namespaces"
for tool in wine wineserver Xvfb curl ip python3 /usr/sbin/p910nd /usr/sbin/snmpd; do
    command -v "$tool" >/dev/null || skip "no $tool"
done

# One run at a time per Wine prefix: a second run would kill this one's
# wineserver, or its programs would join a server in the other namespace.
mkdir -p "$PREFIX"
exec 9>"$PREFIX.lock"
flock -w 900 9 || { echo "FAIL: another run kept $PREFIX for 15 minutes" >&2; exit 1; }

ID=wst$$
WORK=$(mktemp -d /tmp/dorvel-status.XXXXXX)
mkdir -p "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
export XDG_CACHE_HOME=$WORK/home/.cache
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
HELPER_PID=
XVFB_PID=
LAN_UP=
LOG=

fail() {
    echo "FAIL: $*" >&2
    echo "--- helper.log" >&2
    tail -n 20 "$LOG" >&2 2>/dev/null || true
    exit 1
}

cleanup() {
    set +e
    [[ -n $HELPER_PID ]] && kill "$HELPER_PID" 2>/dev/null
    [[ -n $LAN_UP ]] && ip netns exec "$OL_LAPTOP" wineserver -k 2>/dev/null
    [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null
    # Stops whatever still runs in the network's namespaces and deletes them.
    [[ -n $LAN_UP ]] && "$LAN_SH" down "$ID"
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the office network, the display -------------------------------------------
"$LAN_SH" up "$ID" --owner $$ >"$WORK/lan.out" 2>&1 || { cat "$WORK/lan.out" >&2; fail "could not build the office network"; }
LAN_UP=1
eval "$("$LAN_SH" env "$ID")"
# One block to search, the printers' 192.168.77.0/24: every address a search
# tries takes an entry of the kernel's neighbour table, which all namespaces
# share, and a search that finds it full misses printers.
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_B/16" dev lan1
PRINTERS=
for h in $OL_PRINTERS; do [[ ${h%.*} == "${OL_LAPTOP_A%.*}" ]] && PRINTERS+=${PRINTERS:+ }$h; done
in_ns() { ip netns exec "$OL_LAPTOP" "$@"; }
call() {  # call PATH [BODY]: the answer's body; a GET without a body
    if [[ $# -gt 1 ]]; then
        in_ns curl -s --noproxy '*' --max-time 40 -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:9109$1"
    else
        in_ns curl -s --noproxy '*' --max-time 40 "http://127.0.0.1:9109$1"
    fi
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
expect() {  # expect WHAT GOT WANTED
    [[ $2 == "$3" ]] || fail "$1: got [$2], wanted [$3]"
    echo "ok: $1"
}
agent_requests() { grep -c 'Connection from UDP' "$OL_DIR/snmpd-$1.out"; }

DISPLAY_NUM=
for n in $(seq $((100 + ($$ + 150) % 300)) 499); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { DISPLAY_NUM=$n; break; }
done
[[ -n $DISPLAY_NUM ]] || fail "no free X display"
in_ns Xvfb ":$DISPLAY_NUM" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$DISPLAY_NUM ]] && break; sleep 0.1; done
[[ -e /tmp/.X11-unix/X$DISPLAY_NUM ]] || skip "Xvfb did not start"

# ---- Wine, inside the laptop namespace ------------------------------------------
wineserver -k 2>/dev/null || true
in_ns wineserver -p || skip "wineserver does not start"
if [[ ! -f $PREFIX/system.reg ]]; then
    timeout 600 ip netns exec "$OL_LAPTOP" wineboot -i >"$WORK/wineboot.log" 2>&1 || true
    [[ -d $PREFIX/drive_c/windows/system32 ]] ||
        { tail -n 5 "$WORK/wineboot.log" >&2 2>/dev/null; skip "Wine could not make its prefix"; }
fi
USER_W=$(id -un)
USERDIR="$PREFIX/drive_c/users/$USER_W"
DATA="$USERDIR/AppData/Roaming/Dorvel Printer Helper"
INSTALL="$USERDIR/AppData/Local/Programs/Dorvel Printer Helper"
LOG=$DATA/helper.log
rm -rf "$DATA" "$INSTALL"
mkdir -p "$INSTALL"
# The installed copy, so the start is a normal run and not an install.
cp "$EXE" "$INSTALL/Dorvel Printer Helper.exe"
WINEXE="C:\\users\\$USER_W\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe"

# ---- the helper ----------------------------------------------------------------------
in_ns wine "$WINEXE" >"$WORK/helper.out" 2>&1 &
HELPER_PID=$!
hello=
for _ in $(seq 120); do
    hello=$(call /hello || true)
    [[ -n $hello ]] && break
    kill -0 "$HELPER_PID" 2>/dev/null || fail "the helper ended before it answered"
    sleep 0.5
done
expect "/hello" "$hello" '{"helper":"dorvel","ok":true,"os":"windows","version":"1.0.1"}'

RECEIPT='{"ok":true,"name":"EPSON TM-T20III","state":"idle"}'
LABEL='{"ok":true,"name":"Zebra ZD421","state":"other","problems":["no paper","door open"]}'
V1='{"ok":true,"name":"Brother QL-820NWB","state":"printing","problems":["low paper","overdue maintenance"]}'
PARTIAL='{"ok":true,"name":"HP LaserJet Pro M404dn","state":"warmup"}'

# ---- /printers after the start-up search ----------------------------------------------
# The search begins 3 s after the start; then the helper asks each printer it
# found for its status, 2 s at most each.
for _ in $(seq 300); do
    grep -q ' looked for printers: ' "$LOG" 2>/dev/null && break
    sleep 0.1
done
search=$(sed -n 's/.* looked for printers: \[\(.*\)\]$/\1/p' "$LOG" | head -n 1)
expect "the start-up search found every printer of the block" "$search" "$PRINTERS"
members() {  # the status members of a printer's /printers entry
    case $1 in
        "$OL_SNMP_RECEIPT") echo ',"name":"EPSON TM-T20III","state":"idle"' ;;
        "$OL_SNMP_LABEL") echo ',"name":"Zebra ZD421","state":"other","problems":["no paper","door open"]' ;;
        "$OL_SNMP_V1") echo ',"name":"Brother QL-820NWB","state":"printing","problems":["low paper","overdue maintenance"]' ;;
        "$OL_SNMP_PARTIAL") echo ',"name":"HP LaserJet Pro M404dn","state":"warmup"' ;;
    esac
}
want=
for h in $PRINTERS; do want+=${want:+,}"{\"host\":\"$h\"$(members "$h")}"; done
want="{\"ok\":true,\"printers\":[$want]}"
started=$(now)
got=
for _ in $(seq 100); do
    got=$(call /printers || true)
    [[ $got == "$want" ]] && break
    sleep 0.1
done
expect "/printers after the start-up search (complete $(since "$started")s after it)" "$got" "$want"
# The printers without an agent take the whole 2 s of the status round.
sleep 2.5

# ---- /status ----------------------------------------------------------------------------
before=$(agent_requests receipt)
started=$(now)
expect "/status of the receipt printer $OL_SNMP_RECEIPT" "$(call /status "{\"host\":\"$OL_SNMP_RECEIPT\"}")" "$RECEIPT"
took=$(since "$started")
awk -v t="$took" 'BEGIN { exit !(t < 2) }' || fail "the receipt printer's answer took ${took}s"
expect "its agent received one request" "$(agent_requests receipt)" $((before + 1))
expect "/status of the label printer $OL_SNMP_LABEL" "$(call /status "{\"host\":\"$OL_SNMP_LABEL\"}")" "$LABEL"
expect "/status of the partial printer $OL_SNMP_PARTIAL" "$(call /status "{\"host\":\"$OL_SNMP_PARTIAL\"}")" "$PARTIAL"

before=$(agent_requests v1)
started=$(now)
expect "/status of the v1-only printer $OL_SNMP_V1 (timeoutMs 2000)" \
    "$(call /status "{\"host\":\"$OL_SNMP_V1\",\"timeoutMs\":2000}")" "$V1"
took=$(since "$started")
awk -v t="$took" 'BEGIN { exit !(t < 2.5) }' || fail "the v1-only printer's answer took ${took}s"
expect "its agent received 5 datagrams (v2c twice, v1 three times), answered in ${took}s" \
    "$(agent_requests v1)" $((before + 5))

started=$(now)
expect "/status of $OL_SNMP_NONE, which has no agent (timeoutMs 1000)" \
    "$(call /status "{\"host\":\"$OL_SNMP_NONE\",\"timeoutMs\":1000}")" '{"ok":false,"error":"no status"}'
took=$(since "$started")
awk -v t="$took" 'BEGIN { exit !(t >= 0.95 && t < 2) }' || fail "\"no status\" came ${took}s after the request, not after about 1 s"
echo "ok: after ${took}s"

before=$(agent_requests receipt)
expect "/status with port 1" "$(call /status "{\"host\":\"$OL_SNMP_RECEIPT\",\"port\":1}")" \
    '{"ok":false,"error":"only printer port 9100"}'
expect "/status of a public address" "$(call /status '{"host":"8.8.8.8"}')" '{"ok":false,"error":"no printer address"}'
expect "the receipt agent received nothing for them" "$(agent_requests receipt)" "$before"

# ---- /quit -------------------------------------------------------------------------------
expect "/quit" "$(call /quit '{}')" '{"ok":true}'
for _ in $(seq 150); do kill -0 "$HELPER_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$HELPER_PID" 2>/dev/null && fail "the helper still runs 15 s after /quit"
status=0
wait "$HELPER_PID" || status=$?
HELPER_PID=
[[ $status == 0 ]] || fail "exit status $status after /quit"
echo "ok: exit status 0 after /quit"
echo "PASS"
