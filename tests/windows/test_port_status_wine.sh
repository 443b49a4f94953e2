#!/usr/bin/env bash
# /status with "ask" from the real Windows helper under Wine, on the
# simulated office network of tests/net/office-lan.sh: the helper and its
# wineserver in the laptop namespace; in the LAN namespace, emulated
# printers on pseudo-terminals (tests/net/portprinter.py) behind Debian's
# p910nd in two-way mode. Checks the exact answers of an ESC/POS printer
# whose roll is gone, a ZPL printer with paper out and the head up, one that
# leaves stale bytes in the line for the next connection (asked twice), a
# silent one in both languages, and that a /status without "ask" sends
# nothing to the print port; then /quit.
#
#   test_port_status_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# Exits 77 when Wine cannot run here.
set -euo pipefail

WINE_NAME=portstat WINE_TOOLS="python3 /usr/sbin/p910nd"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
NET_DIR=$(cd "$HERE/../net" && pwd)
LAN_SH=$NET_DIR/office-lan.sh
source "$NET_DIR/portprinter.sh"
ID=wps$$

"$LAN_SH" up "$ID" --empty --owner $$ >"$WORK/lan.out" 2>&1 || { cat "$WORK/lan.out" >&2; die "could not build the office network"; }
at_exit "$LAN_SH" down "$ID"
eval "$("$LAN_SH" env "$ID")"
NS=$OL_LAPTOP
# One block to search (the neighbour table is shared by all namespaces).
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_B/16" dev lan1

NOROLL=192.168.77.22
ZPL_OUT=192.168.77.24
SILENT_PORT=192.168.77.25
STALE=192.168.77.1
start_port_printer "$OL_LAN" "$OL_DIR" escpos-noroll $NOROLL || die "no ESC/POS printer"
start_port_printer "$OL_LAN" "$OL_DIR" zpl-out $ZPL_OUT || die "no ZPL printer"
start_port_printer "$OL_LAN" "$OL_DIR" silent $SILENT_PORT || die "no silent printer"
start_port_printer "$OL_LAN" "$OL_DIR" stale-escpos $STALE || die "no stale printer"
received() { sed -n 's/^got //p' "$OL_DIR/pp-$1.log" 2>/dev/null | paste -sd' '; }
stale_lines() { grep -c '^stale$' "$OL_DIR/pp-$1.log" 2>/dev/null || true; }

wine_up
install_begin
installed_copy
ns_bg HELPER_PID "$WORK/helper.out" wine "$INSTALLED_W"
wait_hello "$HELPER_PID" || true
expect "/hello" "$GOT" '{"helper":"dorvel","ok":true,"os":"windows","version":"1.2.0"}'
# The start-up search connects to every printer: wait for it to end.
for _ in $(seq 300); do
    grep -q ' looked for printers: ' "$LOG" 2>/dev/null && break
    sleep 0.1
done
check "the start-up search ended" grep -q ' looked for printers: ' "$LOG"

expect "/status without ask" "$(call POST /status "{\"host\":\"$NOROLL\",\"timeoutMs\":500}")" \
    '{"ok":false,"error":"no status"}'
expect "ask in another language" "$(call POST /status "{\"host\":\"$NOROLL\",\"ask\":\"pcl\"}")" \
    '{"ok":false,"error":"ask must be escpos or zpl"}'
expect "nothing reached the print port" "$(received $NOROLL)" ""

expect "ESC/POS, roll gone" "$(call POST /status "{\"host\":\"$NOROLL\",\"ask\":\"escpos\",\"timeoutMs\":3000}")" \
    '{"ok":true,"state":"down","problems":["offline","no paper"]}'
expect "the printer got DLE EOT 1 to 4" "$(received $NOROLL)" "10 04 01 10 04 02 10 04 03 10 04 04"
expect "ZPL, paper out and head up" "$(call POST /status "{\"host\":\"$ZPL_OUT\",\"ask\":\"zpl\",\"timeoutMs\":3000}")" \
    '{"ok":true,"state":"down","problems":["no paper","head open"]}'
expect "ESC/POS, silent" "$(call POST /status "{\"host\":\"$SILENT_PORT\",\"ask\":\"escpos\",\"timeoutMs\":800}")" \
    '{"ok":false,"error":"no status"}'
expect "ZPL, silent" "$(call POST /status "{\"host\":\"$SILENT_PORT\",\"ask\":\"zpl\",\"timeoutMs\":800}")" \
    '{"ok":true,"state":"unknown","problems":["no answer"]}'

expect "stale printer, first ask" "$(call POST /status "{\"host\":\"$STALE\",\"ask\":\"escpos\",\"timeoutMs\":3000}")" \
    '{"ok":true,"state":"idle"}'
for _ in $(seq 100); do (($(stale_lines $STALE) >= 1)) && break; sleep 0.05; done
check "the printer left stale bytes in the line" test "$(stale_lines $STALE)" -ge 1
expect "stale printer, second ask: the stale bytes are dropped" \
    "$(call POST /status "{\"host\":\"$STALE\",\"ask\":\"escpos\",\"timeoutMs\":3000}")" '{"ok":true,"state":"idle"}'

helper_quit
wine_end
