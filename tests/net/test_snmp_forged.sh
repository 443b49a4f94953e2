#!/usr/bin/env bash
# Forged SNMP answers on the simulated office network: a device in the LAN
# namespace (forger.py) watches the laptop's link, and when the helper asks
# the receipt printer for its status it floods the helper's query port with
# answers that claim to come from the printer's address and port 161: many
# with guessed request ids, and a few with the request's own id that come
# from another port or address or name other objects than those asked. The
# printer's agent is held stopped until the flood has been sent, so every
# forged answer arrives before the real one. /status still answers what the
# printer says, and only once the printer has answered; /printers and the
# log show nothing forged. The requests the helper sends come from ports
# and carry ids that follow no order.
# Usage: test_snmp_forged.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin snmpforged
# One block to search (see test_status.sh: the neighbour table is shared).
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_B/16" dev lan1
helper_start

REAL='"name":"EPSON TM-T20III","state":"idle"'
AGENT_PID=$(cat "$OL_DIR/pids/snmpd-receipt.pid")
FORGED=20000

agent_requests() { grep -c 'Connection from UDP' "$OL_DIR/snmpd-receipt.out"; }

get() { # path; sets STATUS and BODY
  local meta
  REPLY=$OL_DIR/reply
  : >"$REPLY"
  meta=$(in_laptop curl -sS --noproxy '*' -m 60 -o "$REPLY" -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:9109$1" </dev/null) || meta="000 0"
  STATUS=${meta%% *}
  BODY=$(cat "$REPLY")
}

# The laptop's UDP counters: datagrams handed to a socket, and those dropped
# for a full receive buffer.
udp_in() {
  ip netns exec "$OL_LAPTOP" awk '$1 == "Udp:" && $2 ~ /^[0-9]+$/ { print $2 + $6; exit }' /proc/net/snmp
}

has() { [[ $BODY == *"$1"* ]]; }
lacks() { [[ $BODY != *"$1"* ]]; }
not() { ! "$@"; }
running() { kill -0 "$1" 2>/dev/null; }

wait_for() { # seconds command...
  local i n=$(($1 * 20))
  shift
  for ((i = 0; i < n; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# --- The start-up search's status round ---------------------------------------
# It asks the receipt printer once; the forger starts after that, so that
# the first request it sees is the /status below.
wait_searches 1 || net_end
check "the start-up status round asked the receipt printer" wait_for 10 test "$(agent_requests)" -ge 1
printers_has_real() { get /printers; has "{\"host\":\"$OL_SNMP_RECEIPT\",$REAL}"; }
check "/printers shows the receipt printer as it answered" wait_for 10 printers_has_real
asked_before=$(agent_requests)

# --- The flood -------------------------------------------------------------------
kill -STOP "$AGENT_PID"
ip netns exec "$OL_LAN" /usr/bin/python3 "$HERE/forger.py" --iface lap0 --printer "$OL_SNMP_RECEIPT" \
  --other "$OL_SNMP_LABEL" --count "$FORGED" --seconds 40 \
  --ready "$OL_DIR/forger.ready" --done "$OL_DIR/forger.done" --seen "$OL_DIR/forger.seen" \
  </dev/null >"$OL_DIR/forger.out" 2>&1 &
FORGER_PID=$!
wait_for 10 test -s "$OL_DIR/forger.ready" || { cat "$OL_DIR/forger.out"; kill -CONT "$AGENT_PID"; echo "FAIL - the forger did not start"; exit 1; }
in_before=$(udp_in)

# /status with 4 s: a second each for v2c, v2c again, v1, v1 again.
in_laptop curl -sS --noproxy '*' -m 30 -o "$OL_DIR/status.reply" -w '%{http_code}' \
  -H 'Content-Type: application/json' --data-binary "{\"host\":\"$OL_SNMP_RECEIPT\",\"timeoutMs\":4000}" \
  http://127.0.0.1:9109/status </dev/null >"$OL_DIR/status.code" 2>/dev/null &
CURL_PID=$!
check "the forger saw the request and sent its flood" wait_for 15 test -s "$OL_DIR/forger.done"
read -r sent sent_near <"$OL_DIR/forger.done"
echo "     forged: $sent with guessed ids, $sent_near with the request's own id"
check "the flood was all sent ($sent of $FORGED)" test "${sent:-0}" -ge $((FORGED - 1))
check "the flood reached the laptop ($(($(udp_in) - in_before)) datagrams)" test $(($(udp_in) - in_before)) -ge 1000
check "no forged answer ended the query: /status is still waiting for the printer" running "$CURL_PID"
kill -CONT "$AGENT_PID"
wait "$CURL_PID"
eq "/status answers what the printer says" "$(cat "$OL_DIR/status.code") $(cat "$OL_DIR/status.reply")" \
  "200 {\"ok\":true,$REAL}"
check "the printer's agent answered it" test "$(agent_requests)" -gt "$asked_before"
get /printers
check "/printers shows the receipt printer as it answered" has "{\"host\":\"$OL_SNMP_RECEIPT\",$REAL}"
check "/printers shows nothing forged" lacks SPOOFED
check "helper.log shows nothing forged" not grep -q SPOOFED "$DATA/helper.log"

# --- Ports and ids --------------------------------------------------------------
# Three more queries, each seen by the forger.
for ((k = 0; k < 3; k++)); do
  post /status "{\"host\":\"$OL_SNMP_RECEIPT\"}"
  reply_is "/status of the receipt printer, again ($((k + 1)))" "{\"ok\":true,$REAL}"
done
wait_for 5 test "$(wc -l <"$OL_DIR/forger.seen")" -ge 4
mapfile -t seen <"$OL_DIR/forger.seen"
echo "     requests seen (port id): ${seen[*]}"
check "the forger saw at least 4 requests" test "${#seen[@]}" -ge 4
ports=$(printf '%s\n' "${seen[@]}" | cut -d' ' -f1 | sort -u | wc -l)
queries_ok=1
prev=
for line in "${seen[@]}"; do
  id=${line#* }
  ((id >= 1 && id <= 2147483647)) || queries_ok=0
  [[ -n $prev ]] && ((id - prev >= -1 && id - prev <= 1)) && queries_ok=0
  prev=$id
done
check "the requests came from more than one port ($ports)" test "$ports" -ge 2
check "every request id is positive, and none is next to the one before" test "$queries_ok" = 1

kill "$FORGER_PID" 2>/dev/null
wait "$FORGER_PID" 2>/dev/null
helper_quit
net_end
