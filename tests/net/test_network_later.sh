#!/usr/bin/env bash
# A start before the laptop is on its network, as at log-on: the searches
# that find no private network keep the remembered printers and state.json
# as they are, and once a private network comes up the helper searches by
# itself, once.
# Usage: test_network_later.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin later

# No private address on any interface that is up (wifi0 is down; wan0 is
# public). The laptop's own printer at $OL_LAPTOP_A stays reachable from the
# laptop through an address on lo, which is no network to search.
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_A/24" dev lan0
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_B/16" dev lan1
ip -n "$OL_LAPTOP" addr add "$OL_LAPTOP_A/32" dev lo

# Printers remembered from an earlier day, in a form the helper never writes.
remembered=$'{"printers": ["192.168.1.50", "10.0.0.7"]}\n'
mkdir -p "$OL_DIR/appdata/Dorvel Printer Helper"
printf '%s' "$remembered" >"$OL_DIR/appdata/Dorvel Printer Helper/state.json"

helper_start
wait_searches 1 || net_end
check "the start-up search without a network is logged with no printers" log_line 'looked for printers: []'
file_is "the start-up search without a network leaves state.json as it was, byte for byte" \
  "$DATA/state.json" "$remembered"
post /find '{"timeoutMs":400}'
reply_is "/find without a network answers ok and no list" '{"ok":true}'
file_is "so does /find" "$DATA/state.json" "$remembered"
connections=0
for host in $OL_PRINTERS $OL_OUTSIDE; do connections=$((connections + $(records "$host"))); done
eq "no printer was tried" "$connections" 0

# The list in memory is the remembered one too: a print to a new printer adds
# to it.
post /send "{\"host\":\"$OL_LAPTOP_A\",\"base64\":\"QQ==\"}"
reply_is "/send to the laptop's own printer answers ok" '{"ok":true}'
file_is "the print adds its printer to the remembered ones" "$DATA/state.json" \
  "{\"printers\":$(json_list 10.0.0.7 192.168.1.50 "$OL_LAPTOP_A")}"

# Nothing happens by itself while there is no private network.
sleep 5
eq "no search by itself while there is no private network" "$(searches)" 2

# The network comes up: one search by itself, within a few seconds.
ip -n "$OL_LAPTOP" addr add "$OL_LAPTOP_B/16" dev lan1
found="$OL_SINK_LOW $OL_P910ND $OL_SINK_B $OL_LAST_HOST"
# The search tried the 10.77.5 block only: the remembered printers outside it
# stay beside what it found.
want="{\"printers\":$(json_list 10.0.0.7 $found 192.168.1.50 "$OL_LAPTOP_A")}"
for ((i = 0; i < 200; i++)); do
  (($(searches) >= 3)) && [[ $(cat "$DATA/state.json") == "$want" ]] && break
  sleep 0.1
done
check "a private network came up: the helper looked for printers by itself" \
  log_line "a private network is up: looking for printers again"
check "that search found the printers of the new network" log_line "looked for printers: [$found]"
file_is "state.json holds that search's list and the printers outside its block" "$DATA/state.json" "$want"
sleep 3
eq "one search by itself, then none" "$(searches)" 3

helper_quit
net_end
