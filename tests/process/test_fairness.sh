#!/usr/bin/env bash
# Callers that hog the bridge never starve a small one, each on a helper of
# its own: chunked uploads that trickle, bodies announced and never sent, and
# thousands of clients that reconnect as fast as they can (the helper then
# holds at most 512 connections and still answers a new /hello); and 800
# prints to an address that never answers leave the helper at its cap of 512
# connections.
# fairness.py makes the load and measures; the figures are printed.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
proc_begin fairness
ulimit -n 8192

for scenario in chunked announced churn blackhole; do
  ns_new NS
  if [[ $scenario == blackhole ]]; then
    # A network of the test's own whose packets go nowhere: a veth pair whose
    # other end has no address, and a neighbour entry for 10.88.0.9 with a
    # hardware address nobody has.
    ip -n "$NS" link add hole0 type veth peer name hole1
    ip -n "$NS" addr add 10.88.0.1/24 dev hole0
    ip -n "$NS" link set hole0 up
    ip -n "$NS" link set hole1 up
    ip -n "$NS" neigh replace 10.88.0.9 lladdr 02:00:00:00:88:09 dev hole0 nud permanent
  fi
  helper_start HPID "$NS" "$WORK/$scenario"
  out=$(in_ns "$NS" timeout 60 "$PY" "$HERE/fairness.py" "$scenario" "$HPID")
  rc=$?
  echo "     $out"
  check "$scenario: the small caller is served beside the hogs" test "$rc" = 0
  check "$scenario: the helper still runs" kill -0 "$HPID"
done
proc_end
