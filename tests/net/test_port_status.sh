#!/usr/bin/env bash
# /status with "ask": the printer's own status from its print port. Each
# emulated printer (portprinter.py) plays a receipt or label printer behind a
# pseudo-terminal, with Debian's p910nd in two-way mode (-b) in front of it
# on port 9100, so the requests and answers go through a real raw print
# daemon as they would to a USB printer shared on the network:
#   ESC/POS: healthy, roll gone; ZPL: healthy, paper out with the head up;
#   one that never answers (ESC/POS: "no status"; ZPL: the silence status);
#   one of each language that leaves bytes that are no answer, and a cut ~HS
#   string that says paper out, in the line for the next connection;
#   an address that refuses and one with no host at all.
# Checked: the exact answers; the exact bytes each printer received; that a
# /status without "ask", or with a language the helper does not know, sends
# nothing to port 9100; that an ask waits its turn behind a job with a job id
# to the same printer (one still waiting when its limit passes is answered
# "timeout" and never connects).
# Usage: test_port_status.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin portstat --empty
# One block to search (see test_status.sh: the neighbour table is shared).
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_B/16" dev lan1

OK_ESCPOS=192.168.77.20
NOROLL=192.168.77.22
OK_ZPL=192.168.77.23
ZPL_OUT=192.168.77.24
SILENT_PORT=192.168.77.25
STALE_ESCPOS=192.168.77.1
STALE_ZPL=192.168.77.254
HOLDING=192.168.77.21

source "$HERE/portprinter.sh"
port_printer() { start_port_printer "$OL_LAN" "$OL_DIR" "$@" || exit 1; }
port_printer escpos-ok $OK_ESCPOS
port_printer escpos-noroll $NOROLL
port_printer zpl-ok $OK_ZPL
port_printer zpl-out $ZPL_OUT
port_printer silent $SILENT_PORT
port_printer stale-escpos $STALE_ESCPOS
port_printer stale-zpl $STALE_ZPL
"$LAN_SH" printer "$OL_ID" "hold@$HOLDING"

# What a printer received: its "got" lines' bytes, joined.
received() { sed -n 's/^got //p' "$OL_DIR/pp-$1.log" 2>/dev/null | paste -sd' '; }
ESCPOS_REQ="10 04 01 10 04 02 10 04 03 10 04 04"
ZPL_REQ="7e 48 53"

helper_start
# The first search connects to every printer (a bare connect): wait for it,
# so that nothing else reaches the printers while they are asked.
wait_searches 1

# ---- without "ask" nothing goes to the print port ----------------------------
post /status "{\"host\":\"$OK_ESCPOS\",\"timeoutMs\":500}"
reply_is "/status without ask asks over SNMP only: no agent, no status" '{"ok":false,"error":"no status"}'
for bad in '"pcl"' '""' '1' '["zpl"]'; do
  post /status "{\"host\":\"$OK_ZPL\",\"ask\":$bad}"
  reply_is "ask $bad is refused" '{"ok":false,"error":"ask must be escpos or zpl"}'
done
post /status "{\"host\":\"8.8.8.8\",\"ask\":\"zpl\"}"
reply_is "ask to a public address is refused" '{"ok":false,"error":"no printer address"}'
post /status "{\"host\":\"$OK_ESCPOS\",\"ask\":null}"
eq "nothing reached the ESC/POS printer's port" "$(received $OK_ESCPOS)" ""
eq "nothing reached the ZPL printer's port" "$(received $OK_ZPL)" ""

# ---- answers ---------------------------------------------------------------------
ask() { # language address [timeoutMs]
  post /status "{\"host\":\"$2\",\"ASK\":\"$1\",\"timeoutMs\":${3:-3000}}"
}
ask escpos $OK_ESCPOS
reply_is "ESC/POS, healthy" '{"ok":true,"state":"idle"}'
eq "the ESC/POS printer got DLE EOT 1 to 4, once" "$(received $OK_ESCPOS)" "$ESCPOS_REQ"
ask ESCPOS $NOROLL
reply_is "ESC/POS, roll gone" '{"ok":true,"state":"down","problems":["offline","no paper"]}'
ask zpl $OK_ZPL
reply_is "ZPL, healthy" '{"ok":true,"state":"idle"}'
eq "the ZPL printer got ~HS, once" "$(received $OK_ZPL)" "$ZPL_REQ"
ask Zpl $ZPL_OUT
reply_is "ZPL, paper out and head up" '{"ok":true,"state":"down","problems":["no paper","head open"]}'
check "answers come without waiting for the limit" lt "$SECS" 2

# ---- silence -----------------------------------------------------------------------
ask escpos $SILENT_PORT 1000
reply_is "ESC/POS, silent: no status" '{"ok":false,"error":"no status"}'
check "silence is told once the limit has passed" ge "$SECS" 0.9
ask zpl $SILENT_PORT 1000
reply_is "ZPL, silent: the silence status" '{"ok":true,"state":"unknown","problems":["no answer"]}'
eq "the silent printer got both requests" "$(received $SILENT_PORT)" "$ESCPOS_REQ $ZPL_REQ"
ask escpos "$OL_REFUSED" 1000
reply_is "nothing on port 9100: refused" '{"ok":false,"error":"refused"}'
ask zpl "$OL_SILENT" 500
reply_is "no host at all: timeout" '{"ok":false,"error":"timeout"}'

# ---- stale bytes from an earlier connection --------------------------------------
stale_lines() { grep -c '^stale$' "$OL_DIR/pp-$1.log" 2>/dev/null; }
wait_stale() { # address count
  local i
  for ((i = 0; i < 100; i++)); do
    (($(stale_lines "$1") >= $2)) && return 0
    sleep 0.05
  done
  return 1
}
# What a plain connection reads from the printer within half a second.
raw_read() { # address
  in_laptop python3 - "$1" <<'PY'
import socket, sys, time
s = socket.create_connection((sys.argv[1], 9100), timeout=2)
s.settimeout(0.1)
got, end = b"", time.time() + 0.5
while time.time() < end:
    try:
        d = s.recv(256)
    except socket.timeout:
        continue
    if not d:
        break
    got += d
print(got.hex(" "))
PY
}
for lang_addr in "escpos $STALE_ESCPOS" "zpl $STALE_ZPL"; do
  read -r lang addr <<<"$lang_addr"
  ask "$lang" "$addr"
  reply_is "$lang, stale printer, first ask" '{"ok":true,"state":"idle"}'
  check "$lang: the printer left stale bytes" wait_stale "$addr" 1
  # The fixture itself: a plain connection gets them from p910nd.
  stale=$(raw_read "$addr")
  check "$lang: p910nd hands the stale bytes to the next connection ($stale)" test -n "$stale"
  ask "$lang" "$addr"
  reply_is "$lang, stale printer, second ask" '{"ok":true,"state":"idle"}'
  check "$lang: stale bytes again" wait_stale "$addr" 2
  ask "$lang" "$addr"
  reply_is "$lang, stale bytes before the answers are skipped" '{"ok":true,"state":"idle"}'
done

# ---- the printer's line -------------------------------------------------------------
before=$(records $HOLDING)
head -c 2000 /dev/urandom >"$OL_DIR/job.bin"
post_bg job "{\"host\":\"$HOLDING\",\"jobId\":\"line-1\",\"timeoutMs\":3000,\"base64\":\"$(base64 -w0 "$OL_DIR/job.bin")\"}"
# The printer has the whole job; the helper waits about 2 s more for it
# to finish reading (it never closes).
check "the job reached the printer" has_record $HOLDING "$(sha256sum "$OL_DIR/job.bin" | cut -d' ' -f1)" 2000 5
ask escpos $HOLDING 500
reply_is "an ask behind a job that holds the printer: timeout" '{"ok":false,"error":"timeout"}'
post_wait job
reply_is "the job before it printed" '{"ok":true}'
check "the ask never connected" test "$(records $HOLDING)" -eq $((before + 1))
ask escpos $OK_ESCPOS
reply_is "asks go on after it" '{"ok":true,"state":"idle"}'

helper_quit
net_end
