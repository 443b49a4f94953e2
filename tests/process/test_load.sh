#!/usr/bin/env bash
# Slow and many callers: a header that does not arrive within 10 seconds loses
# its connection without an answer, and 400 connections at once (within the
# helper's cap of 512 open connections; test_bounds.sh goes past it), half of
# them trickling their header, neither crash the helper nor keep the others
# from their answers. The two parts run side by side, each with a helper of
# its own.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
proc_begin load
ns_new NS_SLOW
ns_new NS_LOAD
helper_start SLOW_PID "$NS_SLOW" "$WORK/slow"
helper_start LOAD_PID "$NS_LOAD" "$WORK/load"

# ---- a slow header sender ------------------------------------------------------------

# One byte every half second: the header is not complete after 10 seconds.
bg SLOW1 sh -c 'ip netns exec "$1" "$2" "$3" slow --every 0.5 --max 16 \
  "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" >"$4"' \
  - "$NS_SLOW" "$PY" "$TOOL" "$WORK/slow1.result"
# A connection that sends nothing at all.
bg SLOW2 sh -c 'ip netns exec "$1" "$2" "$3" slow --every 0.5 --max 16 "" >"$4"' \
  - "$NS_SLOW" "$PY" "$TOOL" "$WORK/slow2.result"

# ---- 400 connections at once ----------------------------------------------------------

load=$(in_ns "$NS_LOAD" "$PY" "$TOOL" load 400 --slow 4)
echo "       load: $load"
val() { sed -nE "s/.*\\b$1=([0-9.]+).*/\\1/p" <<<"$load"; }
check "load: the helper still runs" kill -0 "$LOAD_PID"
t0=$(now)
in_ns "$NS_LOAD" curl -s --noproxy '*' -m 1 -o "$WORK/after-load" http://127.0.0.1:9109/hello
secs=$(since "$t0")
check "load: /hello answers within a second once the connections are gone (${secs}s)" \
  cmp -s "$WORK/after-load" <(printf '%s\n' '{"helper":"dorvel","ok":true,"os":"linux","version":"1.2.0"}')
eq "load: every connection was taken" "$(val connected)" 400
eq "load: every fast caller got the hello answer" "$(val answered)" "$(val fast)"
if [[ $load == *slow_dropped_early=na* ]]; then
  echo "       (the slow callers' 10 seconds were over before they could be looked at: not checked)"
else
  eq "load: no slow caller was dropped before its 10 seconds" "$(val slow_dropped_early)" 0
fi
eq "load: the bridge never stopped" "$(log_count "$WORK/load" 'server stopped')" 0
eq "load: no connection failed with an error of its own" "$(log_count "$WORK/load" 'connection: ')" 0

# ---- the slow senders' outcome ----------------------------------------------------------

wait_exit "$SLOW1" 20
wait_exit "$SLOW2" 20
for n in 1 2; do
  read -r word secs got <"$WORK/slow$n.result"
  what=$([[ $n == 1 ]] && echo "a header sent one byte every half second" || echo "a connection that sends nothing")
  eq "$what: dropped" "$word" dropped
  eq "$what: without an answer" "$got" got=0
  check "$what: after about 10 seconds, not before (${secs}s)" lt 9.5 "$secs"
  check "$what: ... and not much later (${secs}s)" lt "$secs" 14
done
check "slow senders: the helper still answers" hello_ok "$NS_SLOW"
proc_end
