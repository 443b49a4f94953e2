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
#   - an update (--install --quiet from a download folder) while a 4 MiB job
#     prints: the job reaches the printer whole, the update ends with 0 and
#     the new copy answers;
#   - /quit ends the helper with status 0.
#
#   test_status_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# The helper runs as the installed copy in a Wine prefix kept in
# build/wine-status. HOME is a temporary folder and winemenubuilder is off,
# so Wine writes nothing into the real home folder. Exits 77 when Wine
# cannot run here.
set -euo pipefail

WINE_NAME=status WINE_TOOLS="python3 /usr/sbin/p910nd /usr/sbin/snmpd"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
LAN_SH=$(cd "$HERE/../net" && pwd)/office-lan.sh
ID=wst$$

# ---- the office network ----------------------------------------------------------
"$LAN_SH" up "$ID" --owner $$ >"$WORK/lan.out" 2>&1 || { cat "$WORK/lan.out" >&2; die "could not build the office network"; }
# Stops whatever still runs in the network's namespaces and deletes them.
at_exit "$LAN_SH" down "$ID"
eval "$("$LAN_SH" env "$ID")"
NS=$OL_LAPTOP
# One block to search, the printers' 192.168.77.0/24: every address a search
# tries takes an entry of the kernel's neighbour table, which all namespaces
# share, and a search that finds it full misses printers.
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_B/16" dev lan1
PRINTERS=
for h in $OL_PRINTERS; do [[ ${h%.*} == "${OL_LAPTOP_A%.*}" ]] && PRINTERS+=${PRINTERS:+ }$h; done
agent_requests() { grep -c 'Connection from UDP' "$OL_DIR/snmpd-$1.out"; }

# ---- the display, Wine and the helper in the laptop namespace ----------------------
wine_up
install_begin
installed_copy
SHOW=$LOG
# No print system to ask: no installed printers.
ns_bg HELPER_PID "$WORK/helper.out" env CUPS_SERVER="$WORK/no-cups.sock" wine "$INSTALLED_W"
wait_hello "$HELPER_PID" || true
expect "/hello" "$GOT" '{"helper":"dorvel","ok":true,"os":"windows","version":"1.2.0"}'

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
    got=$(call GET /printers || true)
    [[ $got == "$want" ]] && break
    sleep 0.1
done
expect "/printers after the start-up search (complete $(since "$started")s after it)" "$got" "$want"
# The printers without an agent take the whole 2 s of the status round.
sleep 2.5

# ---- /status ----------------------------------------------------------------------------
before=$(agent_requests receipt)
started=$(now)
expect "/status of the receipt printer $OL_SNMP_RECEIPT" "$(call POST /status "{\"host\":\"$OL_SNMP_RECEIPT\"}")" "$RECEIPT"
took=$(since "$started")
awk -v t="$took" 'BEGIN { exit !(t < 2) }' || die "the receipt printer's answer took ${took}s"
expect "its agent received one request" "$(agent_requests receipt)" $((before + 1))
expect "/status of the label printer $OL_SNMP_LABEL" "$(call POST /status "{\"host\":\"$OL_SNMP_LABEL\"}")" "$LABEL"
expect "/status of the partial printer $OL_SNMP_PARTIAL" "$(call POST /status "{\"host\":\"$OL_SNMP_PARTIAL\"}")" "$PARTIAL"

before=$(agent_requests v1)
started=$(now)
expect "/status of the v1-only printer $OL_SNMP_V1 (timeoutMs 2000)" \
    "$(call POST /status "{\"host\":\"$OL_SNMP_V1\",\"timeoutMs\":2000}")" "$V1"
took=$(since "$started")
awk -v t="$took" 'BEGIN { exit !(t < 2.5) }' || die "the v1-only printer's answer took ${took}s"
expect "its agent received 5 datagrams (v2c twice, v1 three times), answered in ${took}s" \
    "$(agent_requests v1)" $((before + 5))

started=$(now)
expect "/status of $OL_SNMP_NONE, which has no agent (timeoutMs 1000)" \
    "$(call POST /status "{\"host\":\"$OL_SNMP_NONE\",\"timeoutMs\":1000}")" '{"ok":false,"error":"no status"}'
took=$(since "$started")
awk -v t="$took" 'BEGIN { exit !(t >= 0.95 && t < 2) }' || die "\"no status\" came ${took}s after the request, not after about 1 s"
echo "ok: after ${took}s"

before=$(agent_requests receipt)
expect "/status with port 1" "$(call POST /status "{\"host\":\"$OL_SNMP_RECEIPT\",\"port\":1}")" \
    '{"ok":false,"error":"only printer port 9100"}'
expect "/status of a public address" "$(call POST /status '{"host":"8.8.8.8"}')" '{"ok":false,"error":"no printer address"}'
expect "the receipt agent received nothing for them" "$(agent_requests receipt)" "$before"

# ---- an update while a job prints ------------------------------------------------------------
# The single-connection printer reads about 2 MiB a second: 4 MiB take 2 s.
# The update asks the running copy to quit; the copy lets the job finish,
# the update waits for its process to end, then replaces and starts it.
head -c 4194304 /dev/urandom >"$WORK/long.bin"
long_sha=$(sha256sum "$WORK/long.bin" | cut -d' ' -f1)
{ printf '{"host":"%s","base64":"' "$OL_SINGLE"; base64 -w0 "$WORK/long.bin"; printf '","timeoutMs":15000}'; } >"$WORK/long.json"
in_ns curl -s --noproxy '*' --max-time 60 -o "$WORK/long.reply" -H 'Content-Type: application/json' \
    --data-binary "@$WORK/long.json" http://127.0.0.1:9109/send </dev/null &
long_pid=$!
BG_PIDS+=("$long_pid")
for _ in $(seq 200); do
    (($(in_ns ss -Htn state established "dst $OL_SINGLE:9100" | wc -l) > 0)) && break
    sleep 0.05
done
check "the 4 MiB job is being written" test "$(in_ns ss -Htn state established "dst $OL_SINGLE:9100" | wc -l)" -gt 0
downloads_w="$PROFILE_W\\Downloads"
downloads_u=$(unix_path "$downloads_w")
mkdir -p "$downloads_u"
cp "$EXE" "$downloads_u/Dorvel-Printer-Helper.exe"
printf 'newer copy %s\n' "$$" >>"$downloads_u/Dorvel-Printer-Helper.exe"
say "--install --quiet while the job prints"
RUN_DIR=$downloads_u run_start update "$downloads_w\\Dorvel-Printer-Helper.exe" --install --quiet
ended_within "$RUN_PID" 90 || true
run_end update 90
check "the update ended with status 0 (got $status)" test "$status" -eq 0
wait "$long_pid" || true
expect "the job's answer" "$(cat "$WORK/long.reply" 2>/dev/null)" '{"ok":true}'
check "the printer got the whole job, read to its end" grep -q "^$long_sha 4194304 eof " "$OL_JOBS/$OL_SINGLE.log"
check "the installed file is the new one" cmp -s "$downloads_u/Dorvel-Printer-Helper.exe" "$INSTALLED"
check "the old copy ended" ended_within "$HELPER_PID" 1
wait_hello || true
expect "the new copy answers /hello" "$GOT" '{"helper":"dorvel","ok":true,"os":"windows","version":"1.2.0"}'

# ---- /quit -------------------------------------------------------------------------------
expect "/quit of the new copy" "$(call POST /quit '{}')" '{"ok":true}'
for _ in $(seq 150); do
    [[ -z $(installed_pids) ]] && break
    sleep 0.1
done
check "the new copy ended" test -z "$(installed_pids)"
wine_end
