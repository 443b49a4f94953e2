#!/usr/bin/env bash
# Printers installed in the system, through a CUPS daemon of this test's own
# (its own configuration folder, listening only on a unix socket, inside the
# laptop namespace): a raw queue whose socket backend points at p910nd gets
# the bytes of a /send with "printer" unchanged; a paused queue and an
# unknown name give their errors and send nothing; a queue with a file
# device is neither listed nor printed to; "host" and "printer" together are
# refused.
# Usage: test_installed.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"
cupsd=/usr/sbin/cupsd
for tool in "$cupsd" /usr/sbin/lpadmin /usr/sbin/cupsdisable /usr/lib/cups/backend/socket; do
  [[ -x $tool ]] || { echo "SKIP: $tool missing (scripts/setup.sh installs it)"; exit 77; }
done

net_begin installed

source "$(dirname "$0")/cupslib.sh"
PY3=/usr/bin/python3
SILENT_PID=

# --- The test's CUPS daemon, in the laptop namespace ---------------------------
CUPS=$(mktemp -d /tmp/dorvel-cups.XXXXXX)
trap 'rc=$?; cups_stop; [[ -n $SILENT_PID ]] && kill "$SILENT_PID" 2>/dev/null; rm -rf "$CUPS"; (exit $rc); net_cleanup' EXIT
cups_start "$CUPS" ip netns exec "$OL_LAPTOP" || { echo "cupsd did not start"; exit 1; }
# Queues: name device
while read -r name device; do
  cups_queue "$name" "$device" 2>>"$CUPS/log/lpadmin.err" ||
    { echo "lpadmin $name failed"; cat "$CUPS/log/lpadmin.err"; exit 1; }
done <<QUEUES
receipt socket://$OL_P910ND:9100
stopped socket://$OL_P910ND:9100
tofile file://$CUPS/tmp/out.prn
QUEUES
cups_run /usr/sbin/lpadmin -d receipt
cups_run /usr/sbin/cupsdisable stopped

HELPER_ENV=(CUPS_SERVER="$CUPS_SOCK")
helper_start

# --- /printers lists the device queues, not the file one --------------------
# Only when asked: the plain answer is the remembered printers alone.
post /printers ''
check "plain /printers has no installed member" bash -c '! grep -q "\"installed\"" "$1"' _ "$REPLY"
post /printers '{"installed":true}'
eq "/printers answers 200" "$STATUS" 200
installed=$(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["installed"], separators=(",", ":")))' "$REPLY" 2>&1)
eq "installed lists the two device queues with default, state and problems" "$installed" \
  '[{"name":"receipt","default":true,"state":"idle","problems":[]},{"name":"stopped","default":false,"state":"paused","problems":["paused"]}]'
check "the rest of /printers is as before" grep -q '^{"ok":true,"printers":\[' "$REPLY"

# --- /status ---------------------------------------------------------------------
# printer expected-reply
while read -r printer want; do
  post /status "{\"printer\":\"$printer\"}"
  reply_is "/status of printer $printer answers $want" "$want"
done <<CASES
receipt {"ok":true,"name":"receipt","state":"idle"}
stopped {"ok":true,"name":"stopped","state":"paused","problems":["paused"]}
tofile {"ok":false,"error":"no such printer"}
nosuch {"ok":false,"error":"no such printer"}
CASES

# --- /send: the bytes arrive unchanged at p910nd ------------------------------------
bin=$OL_DIR/receipt.bin
head -c 4096 /dev/urandom >"$bin"
sha=$(sha256sum "$bin" | cut -d' ' -f1)
body() { # printer [jobId] [extra members]
  printf '{"printer":"%s","base64":"%s"%s%s}' "$1" "$(base64 -w0 "$bin")" "${2:+,\"jobId\":\"$2\"}" "${3:-}"
}
before=$(records "$OL_P910ND")
post /send "$(body receipt)"
reply_is "/send to printer receipt answers ok" '{"ok":true}'
check "p910nd received exactly the 4096 bytes" has_record "$OL_P910ND" "$sha" 4096 20
check "the print line names the printer" log_line "print 4096 bytes to printer receipt: true "

# With a job id: the document carries it, and a retry does not print again.
post /send "$(body receipt "shop-17")"
reply_is "/send with a job id answers ok" '{"ok":true}'
jobs_with() { # the count of jobs with sha's bytes reaches $1 within 20 s
  local i
  for ((i = 0; i < 400; i++)); do
    [[ $(grep -c "^$sha 4096 " "$OL_JOBS/$OL_P910ND.log") -ge $1 ]] && return 0
    sleep 0.05
  done
  return 1
}
check "p910nd received the job with the id" jobs_with 2
post /send "$(body receipt "shop-17")"
reply_is "its retry answers the first outcome" '{"ok":true}'
check "the retry is logged as a repeat" log_line "print 4096 bytes to printer receipt: repeat of job shop-17"
check "the CUPS job is named by the job id" eventually grep -q 'shop-17' "$CUPS/log/page_log"

# --- Errors: nothing is sent ------------------------------------------------------
# printer-json-value extra-members expected-reply
while IFS='|' read -r printer extra want; do
  post /send "$(printf '{"printer":%s,"base64":"QUJD"%s}' "$printer" "$extra")"
  reply_is "/send to printer $printer$extra answers $want" "$want"
done <<CASES
"stopped"||{"ok":false,"error":"printer paused"}
"nosuch"||{"ok":false,"error":"no such printer"}
"tofile"||{"ok":false,"error":"no such printer"}
"receipt"|,"host":"$OL_P910ND"|{"ok":false,"error":"give host or printer, not both"}
"a\u0007b"||{"ok":false,"error":"bad printer name"}
""||{"ok":false,"error":"bad printer name"}
7||{"ok":false,"error":"bad printer name"}
"$(printf 'x%.0s' {1..300})"||{"ok":false,"error":"bad printer name"}
CASES
post /status "{\"printer\":\"receipt\",\"host\":\"$OL_P910ND\"}"
reply_is "/status with host and printer is refused" '{"ok":false,"error":"give host or printer, not both"}'
check "the paused queue's refusal is logged" log_line "print 3 bytes to printer stopped: false printer paused"
eq "p910nd saw only the two jobs" "$(($(records "$OL_P910ND") - before))" 2
check "nothing was written to the file device" test ! -e "$CUPS/tmp/out.prn"

# A null printer counts as absent: the call is a plain network one.
post /send "{\"printer\":null,\"host\":\"$OL_P910ND\",\"base64\":\"QUJD\"}"
reply_is "a null printer leaves the network job as it was" '{"ok":true}'

helper_quit

# --- A print system that accepts and never answers ---------------------------------
# /status gives up after its timeoutMs, /printers after 2 s with none
# installed, and /quit still ends the helper at once.
"$PY3" -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(64)
held = []
while True:
    held.append(s.accept()[0])' "$CUPS/silent.sock" &
SILENT_PID=$!
for ((i = 0; i < 100; i++)); do [[ -S $CUPS/silent.sock ]] && break; sleep 0.05; done
HELPER_ENV=(CUPS_SERVER="$CUPS/silent.sock")
helper_start
post /status '{"printer":"receipt","timeoutMs":1000}'
reply_is "/status to a spooler that does not answer: timeout" '{"ok":false,"error":"timeout"}'
check "after about its 1 s (${SECS}s)" lt "$SECS" 2
post /send '{"printer":"receipt","base64":"QUJD","timeoutMs":1000,"jobId":"late-1"}'
reply_is "/send to a spooler that does not answer: timeout" '{"ok":false,"error":"timeout"}'
check "after about its 1 s (${SECS}s)" lt "$SECS" 2
post /send '{"printer":"receipt","base64":"QUJD","timeoutMs":1000,"jobId":"late-1"}'
reply_is "its retry answers the same without sending it again" '{"ok":false,"error":"timeout"}'
check "the timeout is logged once" test "$(grep -c 'print 3 bytes to printer receipt: false timeout' "$DATA/helper.log")" -eq 1
post /printers '{"Installed":true}'
check "/printers answers with no installed printers" grep -q ',"installed":\[\]}$' "$REPLY"
check "after about 2 s (${SECS}s)" lt "$SECS" 3
helper_quit
kill "$SILENT_PID" 2>/dev/null
wait "$SILENT_PID" 2>/dev/null
net_end
