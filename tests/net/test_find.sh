#!/usr/bin/env bash
# /find on the simulated office network: exactly the hosts that accept a
# connection on port 9100, in numeric order, from the /24 blocks around the
# laptop's own private addresses only, and a search of two blocks full of
# silent hosts runs its attempts in parallel, and searches never overlap. The
# list lands in state.json.
# Usage: test_find.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin find
helper_start
# shellcheck disable=SC2086 # a list of words
want=$(json_list $OL_PRINTERS)

# The start-up search begins 3 s after start and takes a few periods of
# 400 ms. A /find made while it runs waits for it, then runs a search of its
# own: the first host of the first block ($OL_FIRST_HOST) and the last host of
# the last block ($OL_LAST_HOST) see the two searches one after the other.
sleep "$(awk -v s="$(since_start)" 'BEGIN { d = 3.6 - s; print (d > 0 ? d : 0) }')"
eq "no search had finished when /find was sent" "$(searches)" 0
post /find '{"timeoutMs":400}'
reply_is "/find during the start-up search answers every printer in numeric order" \
  "{\"ok\":true,\"found\":$want}"
eq "when /find answered, two searches had finished" "$(searches)" 2
eq "the /find's search began after the start-up search had tried its last host" \
  "$(connect_order "$OL_FIRST_HOST" "$OL_LAST_HOST")" \
  "$OL_FIRST_HOST $OL_LAST_HOST $OL_FIRST_HOST $OL_LAST_HOST"

tx_before=$(in_laptop cat /sys/class/net/wan0/statistics/tx_packets)

# timeoutMs: 400 is the default; 100 is the shortest the bridge allows and
# still reaches every printer on this LAN.
for timeout in 400 100; do
  post /find "{\"timeoutMs\":$timeout}"
  reply_is "/find (timeoutMs $timeout) answers every printer in numeric order" "{\"ok\":true,\"found\":$want}"
  echo "     a search of two /24 blocks with silent hosts at timeoutMs $timeout took ${SECS}s"
  # 64 attempts at a time: about 4 time-out periods per block, 8 for both. A
  # scan one host at a time would need some 500 periods; 3 x 8 periods plus
  # 3 s for a busy machine catches that without asserting speed.
  bound=$(awk -v t="$timeout" 'BEGIN { print 3 * 8 * t / 1000 + 3 }')
  check "the search ran its attempts in parallel (${SECS}s < ${bound}s)" lt "$SECS" "$bound"
done

file_is "state.json holds the sorted list, compact, with no final newline" \
  "$DATA/state.json" "{\"printers\":$want}"
check "the search is logged with the list" log_line "looked for printers: [$OL_PRINTERS]"

# Each printer saw bare connections (nothing written) and no job.
for host in $OL_PRINTERS; do
  check "$host was only connected to, never sent data" \
    bash -c "test -s '$OL_JOBS/$host.log' && ! grep -v '^$EMPTY_SHA 0 ' '$OL_JOBS/$host.log'"
done

# Listeners that must never be tried: the laptop's own addresses, hosts .0 and
# .255 and another /24 of the laptop's /16 network, and the block of the
# interface that is down.
for host in $OL_LAPTOP_A $OL_LAPTOP_B $OL_OUTSIDE; do
  eq "no connection was made to $host" "$(records "$host")" 0
done

# The public block: nothing at all went out of its interface.
tx_after=$(in_laptop cat /sys/class/net/wan0/statistics/tx_packets)
eq "no packet was sent to the public block" "$tx_after" "$tx_before"
eq "no packet was sent to the public block, also by the start-up search" "$tx_after" 0

helper_quit
net_end
