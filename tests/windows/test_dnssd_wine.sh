#!/usr/bin/env bash
# Printer names from DNS-SD from the real Windows helper under Wine (which
# lacks the Windows DNS-SD service: the helper asks over multicast DNS
# itself), on the simulated office network of tests/net/office-lan.sh with
# the avahi-daemon of tests/net/dnssd.sh in the printers' namespace: after
# the start-up search /printers shows the DNS-SD names of p910nd and of the
# printer without SNMP (its right-to-left override dropped), SNMP's name for
# the receipt printer that also announces itself, and the models; /quit ends
# the helper.
#
#   test_dnssd_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# The helper runs as the installed copy in a Wine prefix kept in
# build/wine-dnssd. Exits 77 when Wine cannot run here.
set -euo pipefail

WINE_NAME=dnssd WINE_TOOLS="python3 /usr/sbin/p910nd /usr/sbin/snmpd avahi-daemon dbus-daemon"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
NET_DIR=$(cd "$HERE/../net" && pwd)
LAN_SH=$NET_DIR/office-lan.sh
ID=wdn$$

# ---- the office network and its DNS-SD responder -----------------------------------
"$LAN_SH" up "$ID" --owner $$ >"$WORK/lan.out" 2>&1 || { cat "$WORK/lan.out" >&2; die "could not build the office network"; }
at_exit "$LAN_SH" down "$ID"
eval "$("$LAN_SH" env "$ID")"
NS=$OL_LAPTOP
source "$NET_DIR/dnssd.sh"
avahi_up "$OL_DIR/avahi" || die "avahi-daemon did not publish the services"

# ---- the display, Wine and the helper in the laptop namespace ----------------------
wine_up
install_begin
installed_copy
SHOW=$LOG
ns_bg HELPER_PID "$WORK/helper.out" wine "$INSTALLED_W"
wait_hello "$HELPER_PID" || true
expect "/hello" "$GOT" '{"helper":"dorvel","ok":true,"os":"windows","version":"1.2.0"}'

# ---- /printers after the start-up search --------------------------------------------
for _ in $(seq 300); do
    grep -q ' looked for printers: ' "$LOG" 2>/dev/null && break
    sleep 0.1
done
started=$(now)
got=
for _ in $(seq 100); do
    got=$(call GET /printers || true)
    [[ $got == *"$DNSSD_P910ND"* && $got == *"$DNSSD_PLAIN"* && $got == *"$DNSSD_COUNTER"* ]] && break
    sleep 0.1
done
echo "     /printers: $got ($(since "$started")s after the search)"
check "p910nd named by DNS-SD, with its model" grep -qF "$DNSSD_P910ND" <<<"$got"
check "the printer without SNMP or TXT data named by DNS-SD, cleaned" grep -qF "$DNSSD_PLAIN" <<<"$got"
check "SNMP's name kept for the receipt printer, with its DNS-SD model" grep -qF "$DNSSD_COUNTER" <<<"$got"

# ---- /quit -------------------------------------------------------------------------------
expect "/quit" "$(call POST /quit '{}')" '{"ok":true}'
for _ in $(seq 150); do
    [[ -z $(installed_pids) ]] && break
    sleep 0.1
done
check "the helper ended" test -z "$(installed_pids)"
wine_end
