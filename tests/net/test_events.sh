#!/usr/bin/env bash
# /events on the simulated office network: a listener hears a remembered
# printer's status change (the SNMP receipt printer's agent starts to say
# "no paper") within the polling period, a search started and ended with its
# count, and the states of its own origin's jobs with ids (a listener of
# another origin hears none); the fifth listener of one origin is refused
# and a closed listener makes room again; a listener that never reads is
# dropped while events flow and the helper's memory stays bounded; a quit
# closes the streams.
# Usage: test_events.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin events
# One block to search (see test_status.sh: the neighbour table is shared).
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_B/16" dev lan1
# shellcheck disable=SC2034 # read by helper_start
HELPER_ENV=(CUPS_SERVER="$OL_DIR/no-cups.sock")
helper_start
CLIENT=$HERE/events_client.py
EV=$OL_DIR/events
mkdir -p "$EV"
declare -A LISTENER

listen() { # name origin [query]
  # (not in_laptop: the pid is then the client's own, to end it by)
  ip netns exec "$OL_LAPTOP" python3 "$CLIENT" listen "$EV/$1" --origin "$2" ${3:+--query "$3"} </dev/null 2>"$EV/$1.err" &
  LISTENER[$1]=$!
  wait_match "$1" '^type ' 10
}

# True once the listener's file has the line (wait_line) or a line that
# matches the pattern (wait_match, grep -E), within the given seconds.
wait_grep() { # grep-options name text seconds
  local i
  for ((i = 0; i < $4 * 20; i++)); do
    grep -q "$1" -- "$3" "$EV/$2" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
wait_line() { wait_grep -xF "$@"; }
wait_match() { wait_grep -E "$@"; }

# The listener's events of one kind, one per line.
events_of() { grep "^$2 " "$EV/$1" | cut -d' ' -f2-; }

send_from() { # origin body
  REPLY=$OL_DIR/reply
  in_laptop curl -sS --noproxy '*' -m 30 -o "$REPLY" -H "Origin: $1" -H 'Content-Type: application/json' \
    --data-binary "$2" http://127.0.0.1:9109/send </dev/null
  BODY=$(cat "$REPLY")
}

wait_searches 1 || net_end
# The start-up search's status round (2 s a printer) has told the helper
# what the receipt printer says.
RECEIPT_IDLE="{\"host\":\"$OL_SNMP_RECEIPT\",\"source\":\"snmp\",\"ok\":true,\"name\":\"EPSON TM-T20III\",\"state\":\"idle\"}"
RECEIPT_NO_PAPER="{\"host\":\"$OL_SNMP_RECEIPT\",\"source\":\"snmp\",\"ok\":true,\"name\":\"EPSON TM-T20III\",\"state\":\"idle\",\"problems\":[\"no paper\"]}"
for ((i = 0; i < 100; i++)); do
  in_laptop curl -s --noproxy '*' -m 5 http://127.0.0.1:9109/printers </dev/null | grep -qF 'EPSON TM-T20III' && break
  sleep 0.1
done

# ---- a printer's status change ---------------------------------------------------
listen a http://a.localhost
listen b http://b.localhost
eq "the stream's answer is 200" "$(grep '^status ' "$EV/a")" "status 200"
eq "its type is text/event-stream" "$(grep '^type ' "$EV/a")" "type text/event-stream"
check "a new listener hears the remembered printers' known status at once" wait_line a "printer $RECEIPT_IDLE" 5

# The receipt printer's agent now reports "no paper" (hrPrinterDetectedErrorState 0x40).
# snmpd reads its overrides once: the agent the fixture started is ended
# and started again, as office-lan.sh starts it, under the same pid file.
sed -i 's/^\(override 1.3.6.1.2.1.25.3.5.1.2.1 octet_str\) 0x0000$/\1 0x4000/' "$OL_DIR/snmp/receipt.conf"
agent=$(cat "$OL_DIR/pids/snmpd-receipt.pid")
kill "$agent"
wait_gone "$agent" 5 || echo "     note: the receipt printer's agent did not end"
ip netns exec "$OL_LAN" env MIBS= SNMP_PERSISTENT_DIR="$OL_DIR/snmp/receipt" \
  /usr/sbin/snmpd -f -Lo -C -I -smux -c "$OL_DIR/snmp/receipt.conf" </dev/null >>"$OL_DIR/snmpd-receipt.out" 2>&1 &
echo $! >"$OL_DIR/pids/snmpd-receipt.pid"
for ((i = 0; i < 50; i++)); do
  post /status "{\"host\":\"$OL_SNMP_RECEIPT\"}"
  [[ $BODY == *'no paper'* ]] && break
  sleep 0.1
done
check "(the agent answers no paper now)" grep -qF '"problems":["no paper"]' "$REPLY"
t0=$(date +%s.%N)
check "within its polling period (30 s) the listener hears the printer's change" \
  wait_line a "printer $RECEIPT_NO_PAPER" 33
echo "     heard after $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
eq "the listener was told of the receipt printer twice: idle, then no paper" \
  "$(events_of a printer | grep -cF "\"host\":\"$OL_SNMP_RECEIPT\"")" 2

# ---- searches ---------------------------------------------------------------------
post /find '{"timeoutMs":300}'
found=$(grep -o '"[0-9.]*"' "$REPLY" | wc -l)
check "a search's start reaches the listener" wait_line a 'search {"state":"started"}' 5
check "and its end with the count /find answered ($found)" wait_line a "search {\"state\":\"ended\",\"count\":$found}" 5
check "(the other listener hears the search too)" wait_match b '^search \{"state":"ended"' 5

# ---- jobs ---------------------------------------------------------------------------
send_from http://a.localhost "{\"host\":\"$OL_SINK\",\"base64\":\"SGVsbG8K\",\"jobId\":\"ev-1\"}"
eq "(a job with an id prints)" "$BODY" '{"ok":true}'
send_from http://a.localhost "{\"host\":\"$OL_REFUSED\",\"base64\":\"SGVsbG8K\",\"jobId\":\"ev-2\"}"
check "a job its printer refuses fails" grep -qF '"ok":false' "$REPLY"
check "the listener of the sending origin hears the failure" wait_match a '^job \{"jobId":"ev-2","state":"failed"' 5
eq "and every state of both jobs, in order" "$(events_of a job)" \
  '{"jobId":"ev-1","state":"waiting"}
{"jobId":"ev-1","state":"printing"}
{"jobId":"ev-1","state":"printed"}
{"jobId":"ev-2","state":"waiting"}
{"jobId":"ev-2","state":"printing"}
{"jobId":"ev-2","state":"failed","error":"refused"}'
send_from "" "{\"host\":\"$OL_SINK\",\"base64\":\"SGVsbG8K\",\"jobId\":\"ev-3\"}"
send_from http://a.localhost "{\"host\":\"$OL_SINK\",\"base64\":\"SGVsbG8K\"}"
post /find '{"timeoutMs":100}'
wait_match b '^search \{"state":"ended".*$' 5
ended() { grep -c '^search {"state":"ended"' "$EV/$1"; }
eq "(both listeners heard the second search's end)" "$(ended a) $(ended b)" "2 2"
eq "a listener of another origin hears none of the jobs" "$(events_of b job)" ""
eq "nor a job from no origin or without an id" "$(events_of a job | grep -vc 'ev-[12]')" 0

# ---- the print port, for a listener that opted in ------------------------------
# The status printer answers ESC/POS's requests with bytes of its own: a
# /status with "ask" reaches it, so the rounds ask it too, for ?ask=1 only.
post /status "{\"host\":\"$OL_STATUS\",\"ask\":\"escpos\",\"timeoutMs\":2000}"
port_answer=$BODY
check "(the status printer answers an ask)" grep -qF '"ok":true' "$REPLY"
listen p http://p.localhost ask=1
check "a listener with ?ask=1 hears the print port's answer within the polling period" \
  wait_line p "printer {\"host\":\"$OL_STATUS\",\"source\":\"port\",${port_answer#\{}" 33
eq "the listeners without it hear nothing from the print port" "$(grep -c '"source":"port"' "$EV/a" "$EV/b")" \
  "$EV/a:0
$EV/b:0"
kill "${LISTENER[p]}"

# ---- the listener limit ---------------------------------------------------------
for n in 1 2 3 4; do listen "c$n" http://c.localhost; done
in_laptop python3 "$CLIENT" listen "$EV/c5" --origin http://c.localhost </dev/null
eq "the fifth listener of one origin gets an error answer" "$(grep -v '^type ' "$EV/c5")" \
  'status 200
body {"ok":false,"error":"too many listeners"}
closed'
kill "${LISTENER[c1]}"
wait "${LISTENER[c1]}" 2>/dev/null
ok=0
for ((i = 0; i < 40 && !ok; i++)); do
  rm -f "$EV/c6"
  in_laptop timeout 2 python3 "$CLIENT" listen "$EV/c6" --origin http://c.localhost </dev/null
  if grep -q '^type text/event-stream' "$EV/c6"; then ok=1; else sleep 0.05; fi
done
eq "once one of them has gone a new one is taken" "$ok" 1
for n in 2 3 4; do kill "${LISTENER[c$n]}"; done

# ---- a listener that never reads --------------------------------------------------
ip netns exec "$OL_LAPTOP" python3 "$CLIENT" stall "$EV/stall" --origin http://a.localhost </dev/null &
STALL=$!
wait_line stall connected 10
# (HELPER_PID is the subshell that started it)
HELPER_OWN=$(cat "/proc/$HELPER_PID/task/$HELPER_PID/children")
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/${HELPER_OWN%% *}/status"; }
rss0=$(rss)
# Each job with an id is three events (about 130 bytes each) for the two
# listeners of its origin. The jobs go in batches of 100, each once the
# reading listener has heard the one before, so that a reading listener
# on a busy machine is never the one that falls behind.
printed_a() { grep -c '^job {"jobId":"flood-.*"state":"printed"}' "$EV/a"; }
flooded=0
for batch in 1 2 3 4 5 6; do
  n=$(in_laptop python3 "$CLIENT" flood http://a.localhost 100 "flood-$batch-job-with-a-long-id-for-larger-events" \
    "$OL_SINK" "$OL_SINK_HIGH" "$OL_SNMP_NONE" "$OL_SNMP_LABEL" </dev/null)
  flooded=$((flooded + n))
  for ((i = 0; i < 200; i++)); do
    (($(printed_a) >= batch * 100)) && break
    sleep 0.05
  done
done
rss1=$(rss)
eq "(600 jobs printed while events flowed)" "$flooded" 600
check "the listener that never reads was dropped" log_has "events: a listener that does not read was dropped"
: >"$EV/stall.go"
wait "$STALL"
eq "its connection was closed by the helper" "$(tail -n 1 "$EV/stall")" closed
echo "     it had been sent $(sed -n 's/^bytes //p' "$EV/stall") bytes"
echo "     VmRSS ${rss0} kB before, ${rss1} kB after the flood"
# (A sanitizer build keeps freed memory in quarantine: its figure says
# nothing, and is only shown.)
if grep -qa __asan_init "$HELPER"; then
  echo "     (a sanitizer build: memory not checked)"
else
  check "the helper's memory stayed bounded (grew by less than 8 MiB)" lt "$((rss1 - rss0))" 8192
fi
eq "the reading listener heard every job's end" "$(printed_a)" 600

# ---- a quit closes the streams -----------------------------------------------------
helper_quit
check "a quit closes the streams" wait_line a closed 5
check "every one" wait_line b closed 5
net_end
