#!/usr/bin/env bash
# Printers installed in the system, from the real Windows helper under Wine:
# Wine's spooler (winspool) lists the queues of the CUPS server it finds
# through libcups at run time, here a CUPS daemon of the test's own in the
# office network's laptop namespace (tests/net/cupslib.sh), whose raw queue's
# socket backend points at p910nd in the lan namespace. Checks:
#
#   - /printers lists the queue under installed, as the default printer;
#   - /send with "printer" goes through OpenPrinterW, StartDocPrinterW (RAW),
#     WritePrinter and EndDocPrinter, answers ok, and p910nd receives exactly
#     the bytes sent (Wine's spooler takes a job even when the printer is
#     off: the arrival is what counts);
#   - /status with "printer" answers the spooler's state; an unknown name
#     is "no such printer", host and printer together are refused;
#   - /status with "printer" and "ask" on Wine's printer (a CUPS: port, not
#     one the spooler reads from) answers at once that the port cannot be
#     asked, sends nothing to the printer, and a print afterwards arrives;
#   - a copy of that printer on COM1: (the prefix's COM1 is an emulated
#     printer's pseudo-terminal) is asked through the spooler's two-way path,
#     whose ReadPrinter Wine does not implement: a clear answer at once, no
#     job left behind, printing as before.
#
#   test_spooler_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# Exits 77 when Wine cannot run here.
set -euo pipefail

WINE_NAME=spooler WINE_TOOLS="python3 /usr/sbin/p910nd /usr/sbin/cupsd /usr/sbin/lpadmin"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
NET=$(cd "$HERE/../net" && pwd)
LAN_SH=$NET/office-lan.sh
source "$NET/cupslib.sh"
[[ -x /usr/lib/cups/backend/socket ]] || skip "no CUPS socket backend (scripts/setup.sh installs cups)"
ID=wsp$$

# ---- the office network and its CUPS daemon ---------------------------------------
"$LAN_SH" up "$ID" --owner $$ >"$WORK/lan.out" 2>&1 || { cat "$WORK/lan.out" >&2; die "could not build the office network"; }
at_exit "$LAN_SH" down "$ID"
eval "$("$LAN_SH" env "$ID")"
NS=$OL_LAPTOP
# (p910nd is on the laptop's lan1 block: that address stays.)
# The daemon's folders are outside the build tree: its backends run as the
# user lp, who must reach the spool files, and a clone's folders above the
# build tree may be closed to other users. Its logs are kept in the work
# folder.
CUPS=$(mktemp -d /tmp/dorvel-cups.XXXXXX)
cups_done() { cups_stop; rm -rf "$WORK/cups-log"; cp -r "$CUPS/log" "$WORK/cups-log" 2>/dev/null; rm -rf "$CUPS"; }
at_exit cups_done
cups_start "$CUPS" ip netns exec "$NS" || die "cupsd did not start"
cups_queue receipt "socket://$OL_P910ND:9100" || die "lpadmin receipt failed"
cups_run /usr/sbin/lpadmin -d receipt
# The work folder must be reachable for the daemon's user lp.
chmod o+x "$WORK" "$PREFIX-work" 2>/dev/null || true

# ---- the display, Wine and the helper ------------------------------------------------
wine_up
install_begin
installed_copy
SHOW=$LOG
export CUPS_SERVER=$CUPS_SOCK
ns_bg HELPER_PID "$WORK/helper.out" wine "$INSTALLED_W"
wait_hello "$HELPER_PID" || die "the helper did not answer"

# ---- /printers ----------------------------------------------------------------------------
installed=
for _ in $(seq 50); do
    installed=$(call POST /printers '{"installed":true}' | "$PY" -c 'import json,sys; print(json.dumps(json.load(sys.stdin).get("installed"), separators=(",", ":")))' 2>&1 || true)
    [[ $installed == *'"receipt"'* ]] && break
    sleep 0.2
done
say "installed: $installed"
check "/printers lists the CUPS queue as the default installed printer" \
    grep -q '{"name":"receipt","default":true,' <<<"$installed"

# ---- /send ------------------------------------------------------------------------------------
head -c 4096 /dev/urandom >"$WORK/receipt.bin"
sha=$(sha256sum "$WORK/receipt.bin" | cut -d' ' -f1)
body=$(printf '{"printer":"receipt","jobId":"wine-1","base64":"%s"}' "$(base64 -w0 "$WORK/receipt.bin")")
got=$(call POST /send "$body")
check "/send to printer receipt answers ok [$got]" test "$got" == '{"ok":true}'
arrived() { grep -q "^$sha 4096 " "$OL_JOBS/$OL_P910ND.log" 2>/dev/null; }
for _ in $(seq 300); do arrived && break; sleep 0.1; done
check "p910nd received exactly the 4096 bytes through Wine's spooler and CUPS" arrived
check "the log names the printer" grep -qF "print 4096 bytes to printer receipt: true " "$LOG"

got=$(call POST /status '{"printer":"receipt"}')
check "/status of printer receipt answers its state [$got]" grep -q '^{"ok":true,"name":"receipt","state":"' <<<"$got"
expect "/send to an unknown printer" "$(call POST /send '{"printer":"nosuch","base64":"QUJD"}')" \
    '{"ok":false,"error":"no such printer"}'
expect "/send with host and printer" "$(call POST /send "{\"printer\":\"receipt\",\"host\":\"$OL_P910ND\",\"base64\":\"QUJD\"}")" \
    '{"ok":false,"error":"give host or printer, not both"}'

# ---- /status with ask ------------------------------------------------------------------
jobs_before=$(wc -l <"$OL_JOBS/$OL_P910ND.log")
for lang in escpos zpl; do
    t0=$(date +%s%N)
    got=$(call POST /status "{\"printer\":\"receipt\",\"ask\":\"$lang\",\"timeoutMs\":3000}")
    ms=$((($(date +%s%N) - t0) / 1000000))
    expect "/status with ask $lang on Wine's CUPS: port" "$got" \
        '{"ok":false,"error":"this printer'"'"'s port cannot be asked"}'
    check "answered well within the limit (${ms} ms)" test "$ms" -lt 2500
done
expect "/status with a language it does not know" "$(call POST /status '{"printer":"receipt","ask":"pcl"}')" \
    '{"ok":false,"error":"ask must be escpos or zpl"}'
# A print after the asks still goes through, and it is the only new job.
head -c 512 /dev/urandom >"$WORK/after.bin"
sha2=$(sha256sum "$WORK/after.bin" | cut -d' ' -f1)
got=$(call POST /send "$(printf '{"printer":"receipt","base64":"%s"}' "$(base64 -w0 "$WORK/after.bin")")")
check "/send after the asks answers ok [$got]" test "$got" == '{"ok":true}'
arrived2() { grep -q "^$sha2 512 " "$OL_JOBS/$OL_P910ND.log" 2>/dev/null; }
for _ in $(seq 300); do arrived2 && break; sleep 0.1; done
check "the print after the asks arrived" arrived2
check "the asks sent nothing to the printer" test "$(wc -l <"$OL_JOBS/$OL_P910ND.log")" -eq $((jobs_before + 1))

# ---- a printer on a serial port: the spooler's two-way path -----------------------
# "Serial receipt" is Wine's receipt printer copied onto port COM1:, which
# the prefix maps to the pseudo-terminal of an emulated ESC/POS printer (so
# that nothing reaches the machine's own serial port; Wine's spooler fails
# to print there anyway, before an ask as after it).
# Wine's ReadPrinter reads nothing: the ask runs OpenPrinterW,
# StartDocPrinterW, WritePrinter, ReadPrinter and EndDocPrinter and must say
# so at once, leave no job behind (a second ask is not "printer busy"), and
# leave printing as it was.
ip netns exec "$OL_LAN" "$PY" "$NET/portprinter.py" escpos-ok "$WORK/pp-com1.log" "$WORK/pp-com1.ready" \
    </dev/null >"$WORK/pp-com1.out" 2>&1 &
for _ in $(seq 100); do [[ -s $WORK/pp-com1.ready ]] && break; sleep 0.05; done
PTY=$(cat "$WORK/pp-com1.ready" 2>/dev/null || true)
[[ -c $PTY ]] || die "the emulated printer did not start"
ln -sfn "$PTY" "$PREFIX/dosdevices/com1"
key='HKLM\System\CurrentControlSet\Control\Print\Printers'
in_ns wine reg export "$key\receipt" 'C:\receipt.reg' /y >/dev/null 2>&1 || die "could not export Wine's receipt printer"
iconv -f UTF-16LE -t UTF-8 "$PREFIX/drive_c/receipt.reg" | tr -d '\r' |
    sed -e 's/\\Printers\\receipt\]/\\Printers\\Serial receipt]/' \
        -e 's/^"Name"=.*/"Name"="Serial receipt"/' -e 's/^"Port"=.*/"Port"="COM1:"/' \
        -e '/^"Default DevMode"/,/^"[^ ]/{/^"Default DevMode"/d; /^ /d}' |
    iconv -f UTF-8 -t UTF-16LE >"$PREFIX/drive_c/serial.reg"
in_ns wine reg import 'C:\serial.reg' >/dev/null 2>&1 || die "could not add the serial printer"
listed=
for _ in $(seq 50); do
    listed=$(call POST /printers '{"installed":true}')
    [[ $listed == *'"Serial receipt"'* ]] && break
    sleep 0.2
done
check "the serial printer is listed [$listed]" grep -q '"name":"Serial receipt"' <<<"$listed"
got=$(call POST /send '{"printer":"Serial receipt","base64":"QUJDCg=="}')
say "a print to it before any ask: $got (Wine's spooler may fail to print to this COM1:)"
before_ask=$got
for lang in escpos zpl; do
    t0=$(date +%s%N)
    got=$(call POST /status "{\"printer\":\"Serial receipt\",\"ask\":\"$lang\",\"timeoutMs\":3000}")
    ms=$((($(date +%s%N) - t0) / 1000000))
    check "ask $lang through Wine's spooler: the port does not answer [$got]" \
        grep -q '^{"ok":false,"error":"the printer.s port does not answer' <<<"$got"
    check "at once, not at the limit (${ms} ms)" test "$ms" -lt 2500
done
got=$(call POST /send '{"printer":"Serial receipt","base64":"QUJDCg=="}')
check "a print to it after the asks answers as before them [$got]" test "$got" == "$before_ask"
head -c 256 /dev/urandom >"$WORK/after2.bin"
sha3=$(sha256sum "$WORK/after2.bin" | cut -d' ' -f1)
got=$(call POST /send "$(printf '{"printer":"receipt","base64":"%s"}' "$(base64 -w0 "$WORK/after2.bin")")")
check "the CUPS printer still prints after them [$got]" test "$got" == '{"ok":true}'
arrived3() { grep -q "^$sha3 256 " "$OL_JOBS/$OL_P910ND.log" 2>/dev/null; }
for _ in $(seq 300); do arrived3 && break; sleep 0.1; done
check "and its bytes arrive" arrived3
say "the COM1 printer got: [$(sed -n 's/^got //p' "$WORK/pp-com1.log" | paste -sd' ')]"

helper_quit
wine_end
