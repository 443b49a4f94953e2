#!/usr/bin/env bash
# /send and /probe against the emulated printers and p910nd: the bytes that
# arrive (by sha256 at the printer), when the answer comes, the failure
# results, and the print line and printer list that a job leaves behind.
# Usage: test_send.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin send
helper_start

# --- Jobs that must arrive whole ------------------------------------------
# name bytes printer: a 12 MiB job whose request body stays just under the
# 16 MiB body limit (12 MiB - 60 bytes gives 16,777,136 base64 characters).
big=$((12 * 1024 * 1024 - 60))
while read -r name bytes host; do
  make_job "$name" "$bytes" "$host"
  post /send "@$JOB_BODY"
  reply_is "/send $name ($bytes bytes) to $host answers ok" '{"ok":true}'
  check "$host received exactly the $bytes bytes of $name" has_record "$host" "$JOB_SHA" "$bytes" 10
  check "the print line for $name is in helper.log" log_line "print $bytes bytes to $host: true "
  echo "     $name to $host took ${SECS}s"
  case $host in
    "$OL_SINK" | "$OL_P910ND") [[ $name == big ]] || check "$name: answered soon after the printer closed (${SECS}s, drain wait is 2 s)" lt "$SECS" 1.5 ;;
  esac
done <<EOF
kb3 3000 $OL_SINK
kb3 3000 $OL_P910ND
kb3 3000 $OL_STATUS
big $big $OL_SINK
big $big $OL_P910ND
big $big $OL_STATUS
EOF
check "the 12 MiB request body is under 16 MiB" lt "$(stat -c %s "$OL_DIR/big-$OL_SINK.json")" $((16 * 1024 * 1024))

# The single byte "A" from the text QQ==.
post /send "{\"host\":\"$OL_SINK\",\"base64\":\"QQ==\"}"
reply_is "/send QQ== answers ok" '{"ok":true}'
check "the printer received the single byte 0x41" \
  has_record "$OL_SINK" "$(printf A | sha256sum | cut -d' ' -f1)" 1
check "the print line with 1 byte ends with true and a space" log_line "print 1 bytes to $OL_SINK: true "
check "a 1-byte job is answered well within the 2 s drain wait (${SECS}s)" lt "$SECS" 1.5
check "$OL_SINK is in state.json after printing" eventually grep -qF "\"$OL_SINK\"" "$DATA/state.json"

# --- A printer that keeps the connection open: ok after the drain wait -----
make_job kb3 3000 "$OL_HOLD"
post /send "@$JOB_BODY"
reply_is "/send to the printer that keeps the connection open answers ok" '{"ok":true}'
check "it received the whole job" has_record "$OL_HOLD" "$JOB_SHA" 3000
# 3000 bytes: 2 s + 100 ms of drain wait, counted from the end of the write.
check "the answer came after the drain wait of 2.1 s (${SECS}s)" ge "$SECS" 2.1
check "and not long after it (${SECS}s)" lt "$SECS" 6
check "the print line for it ends with true" log_line "print 3000 bytes to $OL_HOLD: true "

# --- Failures come back as results ----------------------------------------
# host bytes timeoutMs expected-reply
while read -r host bytes timeout want; do
  make_job "fail$bytes" "$bytes" "$host" "$timeout"
  post /send "@$JOB_BODY"
  reply_is "/send $bytes bytes to $host (timeoutMs $timeout) answers $want" "$want"
  err=$(sed -n 's/.*"error":"\(.*\)"}$/\1/p' <<<"$want")
  check "the print line for $host ends with false $err" log_line "print $bytes bytes to $host: false $err"
  echo "     $host took ${SECS}s"
  case $host in
    "$OL_SILENT") check "the silent host took the 500 ms minimum time-out (${SECS}s)" ge "$SECS" 0.5 ;;
    "$OL_SLOW") check "the slow printer hit the 1 s write deadline (${SECS}s)" ge "$SECS" 1.0 ;;
  esac
done <<EOF
$OL_SILENT 1 1 {"ok":false,"error":"timeout"}
$OL_REFUSED 1 0 {"ok":false,"error":"refused"}
$OL_SLOW 8388608 1000 {"ok":false,"error":"timeout"}
EOF

# A printer that resets the connection mid-job: the write fails with the
# system's own words for it.
make_job reset 8388608 "$OL_RESET"
post /send "@$JOB_BODY"
err=$(sed -n 's/^{"ok":false,"error":"\(.*\)"}$/\1/p' "$REPLY")
check "/send to the resetting printer answers ok false with an error ($BODY)" test -n "$err"
check "the reset is neither a time-out nor a refusal ($err)" test "$err" != timeout -a "$err" != refused
check "the printer reset the connection after reading part of the job" has_record "$OL_RESET" '[0-9a-f]*' 65536 5
check "the print line for the reset ends with false and the error" log_line "print 8388608 bytes to $OL_RESET: false $err"

# Failed prints never add a printer to the list.
for host in "$OL_SILENT" "$OL_REFUSED"; do
  check "$host is not in state.json" bash -c "! grep -qF '\"$host\"' '$DATA/state.json'"
done

# --- /probe: a connection and nothing else --------------------------------
# Let the start-up search finish so that its connections do not mix in.
wait_searches 1
# The search's unanswered neighbour lookups leave the silent host marked
# unreachable for a while, and a connection to it would then fail at once
# with "No route to host" instead of running into its time-out: start the
# probes from a clean neighbour table.
ip -n "$OL_LAPTOP" neigh flush all
lines_before=$(print_lines)
sink_before=$(records "$OL_SINK")
while read -r host timeout want; do
  post /probe "{\"host\":\"$host\",\"timeoutMs\":$timeout}"
  reply_is "/probe $host answers $want" "$want"
done <<EOF
$OL_SINK 0 {"ok":true}
$OL_P910ND 0 {"ok":true}
$OL_REFUSED 0 {"ok":false,"error":"refused"}
$OL_SILENT 1 {"ok":false,"error":"timeout"}
EOF
check "the probed printer recorded one more connection with no bytes" \
  test "$(records "$OL_SINK")" = $((sink_before + 1)) -a "$(tail -n1 "$OL_JOBS/$OL_SINK.log" | cut -d' ' -f1-2)" = "$EMPTY_SHA 0"
eq "probes write no print line" "$(print_lines)" "$lines_before"

helper_quit
net_end
