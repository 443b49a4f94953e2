#!/usr/bin/env bash
# /status with "printer" and "ask": the installed printer itself answers on
# its port. A CUPS daemon of this test's own has raw queues on serial ports
# (serial:/dev/pts/N) in front of the emulated printers of portprinter.py,
# and a socket:// queue to one behind p910nd -b. Checked: the exact answers
# (healthy, roll gone, ZPL paper out and head up, silence in both languages,
# stale bytes left in the port); the exact bytes each printer received; that
# a print through the serial queue arrives and the ask afterwards still
# answers; that a queue with a job in hand answers "printer busy" and sends
# nothing; that ports that cannot be asked (usb:, ipp:, a serial: device
# that is no terminal) and unknown names give their errors.
# Usage: test_installed_ask.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"
for tool in /usr/sbin/cupsd /usr/sbin/lpadmin /usr/lib/cups/backend/serial /usr/lib/cups/backend/socket; do
  [[ -x $tool ]] || { echo "SKIP: $tool missing (scripts/setup.sh installs it)"; exit 77; }
done

net_begin instask --empty
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_B/16" dev lan1
source "$HERE/cupslib.sh"
source "$HERE/portprinter.sh"

CUPS=$(mktemp -d /tmp/dorvel-cups.XXXXXX)
trap 'rc=$?; cups_stop; rm -rf "$CUPS"; (exit $rc); net_cleanup' EXIT
cups_start "$CUPS" ip netns exec "$OL_LAPTOP" || { echo "cupsd did not start"; exit 1; }

# An emulated printer on a pseudo-terminal alone (no print daemon), in the
# LAN namespace, whose teardown ends it; sets PTY to its port's path.
pty_printer() { # kind name
  local i
  ip netns exec "$OL_LAN" python3 "$HERE/portprinter.py" "$1" "$OL_DIR/pp-$2.log" "$OL_DIR/pp-$2.ready" \
    </dev/null >"$OL_DIR/pp-$2.out" 2>&1 &
  for ((i = 0; i < 200; i++)); do
    [[ -s $OL_DIR/pp-$2.ready ]] && break
    sleep 0.05
  done
  PTY=$(cat "$OL_DIR/pp-$2.ready" 2>/dev/null)
  [[ -c $PTY ]] || { cat "$OL_DIR/pp-$2.out" >&2; echo "printer $1 did not start" >&2; exit 1; }
}
# A port that takes nothing: a pseudo-terminal whose printer side never
# reads, so that a job to it stays in CUPS's hands.
stuck_port() {
  local i
  ip netns exec "$OL_LAN" python3 -c 'import os, sys, time, tty
m, s = os.openpty(); tty.setraw(s)
open(sys.argv[1] + ".tmp", "w").write(os.ttyname(s)); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True: time.sleep(60)' "$OL_DIR/stuck.ready" </dev/null >/dev/null 2>&1 &
  for ((i = 0; i < 200; i++)); do [[ -s $OL_DIR/stuck.ready ]] && break; sleep 0.05; done
  PTY=$(cat "$OL_DIR/stuck.ready" 2>/dev/null)
  [[ -c $PTY ]] || { echo "the stuck port did not start" >&2; exit 1; }
}
# True once the command is, within the seconds given.
within() { # seconds command...
  local i n=$(($1 * 20))
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}
queue() { # name device
  cups_queue "$1" "$2" 2>>"$CUPS/log/lpadmin.err" || { echo "lpadmin $1 failed"; cat "$CUPS/log/lpadmin.err"; exit 1; }
}

NET_PRINTER=192.168.77.20
for kind_name in "escpos-ok ok" "escpos-noroll noroll" "zpl-out zplout" "silent silent" "stale-escpos stale"; do
  read -r kind name <<<"$kind_name"
  pty_printer "$kind" "$name"
  queue "$name" "serial:$PTY?baud=9600"
done
stuck_port
queue stuck "serial:$PTY"
start_port_printer "$OL_LAN" "$OL_DIR" escpos-ok $NET_PRINTER || exit 1
queue net "socket://$NET_PRINTER:9100"
queue usb "usb://EPSON/TM-T20III?serial=X1"
queue nulldev "serial:/dev/null"
queue ipp "ipp://192.168.77.30/ipp/print"

received() { sed -n 's/^got //p' "$OL_DIR/pp-$1.log" 2>/dev/null | paste -sd' '; }
ESCPOS_REQ="10 04 01 10 04 02 10 04 03 10 04 04"
ZPL_REQ="7e 48 53"

HELPER_ENV=(CUPS_SERVER="$CUPS_SOCK")
helper_start

ask() { # language printer [timeoutMs]
  post /status "{\"printer\":\"$2\",\"Ask\":\"$1\",\"timeoutMs\":${3:-3000}}"
}

# ---- answers from the serial ports ----------------------------------------------
ask escpos ok
reply_is "ESC/POS on a serial queue, healthy" '{"ok":true,"state":"idle"}'
eq "the printer got DLE EOT 1 to 4, once" "$(received ok)" "$ESCPOS_REQ"
ask escpos noroll
reply_is "ESC/POS on a serial queue, roll gone" '{"ok":true,"state":"down","problems":["offline","no paper"]}'
ask zpl zplout
reply_is "ZPL on a serial queue, paper out and head up" '{"ok":true,"state":"down","problems":["no paper","head open"]}'
check "answers come without waiting for the limit (${SECS}s)" lt "$SECS" 2
ask escpos silent 1000
reply_is "ESC/POS, silent: no status" '{"ok":false,"error":"no status"}'
check "told once the limit has passed (${SECS}s)" ge "$SECS" 0.9
ask zpl silent 1000
reply_is "ZPL, silent: the silence status" '{"ok":true,"state":"unknown","problems":["no answer"]}'
eq "the silent printer got both requests" "$(received silent)" "$ESCPOS_REQ $ZPL_REQ"

# Bytes the printer said after the last ask wait in the port: skipped.
ask escpos stale
reply_is "stale printer, first ask" '{"ok":true,"state":"idle"}'
check "the printer left bytes in its port" eventually grep -q '^stale$' "$OL_DIR/pp-stale.log"
ask escpos stale
reply_is "stale printer, the bytes before the answers are skipped" '{"ok":true,"state":"idle"}'

# ---- a socket:// queue: its address, on port 9100 -------------------------------
ask escpos net
reply_is "a socket queue's printer is asked at its address" '{"ok":true,"state":"idle"}'
eq "p910nd's printer got the request" "$(received $NET_PRINTER)" "$ESCPOS_REQ"

# ---- what cannot be asked ------------------------------------------------------------
# printer ask expected-reply
while read -r printer lang want; do
  ask "$lang" "$printer"
  reply_is "ask $lang of $printer answers $want" "$want"
done <<CASES
usb escpos {"ok":false,"error":"this printer's port cannot be asked"}
ipp zpl {"ok":false,"error":"this printer's port cannot be asked"}
nulldev zpl {"ok":false,"error":"the printer's port is no serial device"}
nosuch escpos {"ok":false,"error":"no such printer"}
ok pcl {"ok":false,"error":"ask must be escpos or zpl"}
CASES
post /status '{"printer":"ok","ask":null}'
reply_is "a null ask is the spooler's status" '{"ok":true,"name":"ok","state":"idle"}'
eq "none of these reached the healthy printer" "$(received ok)" "$ESCPOS_REQ"

# ---- a print through the serial queue, then an ask -----------------------------------
printf 'Receipt 1\n\x1b\x64\x03' >"$OL_DIR/job.bin"
post /send "{\"printer\":\"ok\",\"base64\":\"$(base64 -w0 "$OL_DIR/job.bin")\"}"
reply_is "a print to the serial queue is taken" '{"ok":true}'
JOB_HEX=$(od -An -tx1 "$OL_DIR/job.bin" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
arrived() { [[ $(received ok) == *"$JOB_HEX"* ]]; }
check "the print's bytes reached the printer through CUPS's serial backend" within 15 arrived
idle() { [[ -z $(cups_run /usr/bin/lpstat -o ok 2>/dev/null) ]]; }
check "CUPS ended the job" within 15 idle
ask escpos ok
reply_is "asked after the print, the printer answers" '{"ok":true,"state":"idle"}'
eq "the printer got the request, the print, the request" "$(received ok)" "$ESCPOS_REQ $JOB_HEX $ESCPOS_REQ"

# ---- a queue that still has a job: busy, nothing sent -----------------------------
head -c 200000 /dev/zero >"$OL_DIR/big.bin"
cups_run /usr/bin/lp -d stuck -o raw "$OL_DIR/big.bin" >/dev/null
printing() { cups_run /usr/bin/lpstat -p stuck 2>/dev/null | grep -q 'now printing'; }
check "the stuck queue is printing" within 15 printing
ask escpos stuck 1000
reply_is "a queue with a job in hand: printer busy" '{"ok":false,"error":"printer busy"}'
cups_run /usr/bin/cancel -a stuck 2>/dev/null

helper_quit
net_end
