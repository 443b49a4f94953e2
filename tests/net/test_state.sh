#!/usr/bin/env bash
# The printer list and state.json on a LAN that starts with no printers: an
# empty search, printers added by printing (one entry whatever spelling of
# the address was used), and the list that a later search stores, which
# keeps a printer learned by printing outside the blocks it searched.
# Usage: test_state.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin state --empty
helper_start

wait_searches 1
check "the start-up search found nothing" log_line 'looked for printers: []'
post /find '{"timeoutMs":400}'
reply_is "/find on a LAN without printers answers ok and no list" '{"ok":true}'
file_is "state.json after a search that found nothing" "$DATA/state.json" '{"printers":null}'

# Printing to a new printer adds it, in numeric order, and saves at once.
while read -r host want; do
  "$LAN_SH" printer "$OL_ID" "sink@$host" </dev/null
  post /send "{\"host\":\"$host\",\"base64\":\"QQ==\"}"
  reply_is "/send to the new printer $host answers ok" '{"ok":true}'
  file_is "state.json after the first print to $host" "$DATA/state.json" "$want"
done <<EOF
$OL_SINK {"printers":["$OL_SINK"]}
$OL_SINK_B {"printers":["$OL_SINK_B","$OL_SINK"]}
$OL_SINK_HIGH {"printers":["$OL_SINK_B","$OL_SINK","$OL_SINK_HIGH"]}
EOF

# A failed print and a repeated print leave the list as it is.
post /send "{\"host\":\"$OL_REFUSED\",\"base64\":\"QQ==\"}"
reply_is "/send to an address where nothing listens answers refused" '{"ok":false,"error":"refused"}'
post /send "{\"host\":\"$OL_SINK\",\"base64\":\"QQ==\"}"
reply_is "a second /send to a known printer answers ok" '{"ok":true}'
file_is "state.json is unchanged by them" "$DATA/state.json" \
  "{\"printers\":[\"$OL_SINK_B\",\"$OL_SINK\",\"$OL_SINK_HIGH\"]}"

# One printer under other spellings of its address ($OL_SINK_B is
# 10.77.5.100, 0a4d:0564 in hexadecimal) is still one printer.
for spelling in "::ffff:$OL_SINK_B" "::FFFF:a4d:564" "0:0:0:0:0:ffff:a4d:564"; do
  post /send "{\"host\":\"$spelling\",\"base64\":\"QQ==\"}"
  reply_is "/send to $spelling answers ok" '{"ok":true}'
done
check "the printer got the three jobs sent under other spellings" eventually test "$(records "$OL_SINK_B")" -eq 4
post /printers '{}'
reply_is "/printers lists each printer once" \
  "{\"ok\":true,\"printers\":[{\"host\":\"$OL_SINK_B\"},{\"host\":\"$OL_SINK\"},{\"host\":\"$OL_SINK_HIGH\"}]}"
file_is "state.json lists each printer once" "$DATA/state.json" \
  "{\"printers\":[\"$OL_SINK_B\",\"$OL_SINK\",\"$OL_SINK_HIGH\"]}"

# A search replaces the list in the blocks it searched: stop one printer,
# add one at the block's start. A printer learned by printing outside them
# (10.77.6.7: on the laptop's 10.77/16 link, outside the 10.77.5 block a
# search tries) stays.
ROUTED=10.77.6.7
"$LAN_SH" printer "$OL_ID" "sink@$OL_SINK_LOW"
pid=$(cat "$OL_DIR/pids/extra3.pid")
kill -TERM "$pid"
while [[ -e /proc/$pid ]] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; do sleep 0.05; done
"$LAN_SH" printer "$OL_ID" "sink@$ROUTED"
post /send "{\"host\":\"$ROUTED\",\"base64\":\"QQ==\"}"
reply_is "/send to $ROUTED, outside the blocks a search tries, answers ok" '{"ok":true}'
post /find '{"timeoutMs":400}'
want=$(json_list "$OL_SINK_LOW" "$OL_SINK_B" "$OL_SINK")
reply_is "/find answers the printers that answer now" "{\"ok\":true,\"found\":$want}"
file_is "state.json holds the list of that search and the printer outside its blocks" "$DATA/state.json" \
  "{\"printers\":$(json_list "$OL_SINK_LOW" "$OL_SINK_B" "$ROUTED" "$OL_SINK")}"
check "the search never tried $ROUTED" test "$(records "$ROUTED")" -eq 1

helper_quit
net_end
