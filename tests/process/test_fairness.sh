#!/usr/bin/env bash
# Callers that hog the bridge never starve a small one, each on a helper of
# its own: chunked uploads that trickle, bodies announced and never sent, and
# thousands of clients that reconnect as fast as they can (the helper then
# holds at most 512 connections and still answers a new /hello).
# fairness.py makes the load and measures; the figures are printed.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
proc_begin fairness
ulimit -n 8192

for scenario in chunked announced churn; do
  ns_new NS
  helper_start HPID "$NS" "$WORK/$scenario"
  out=$(in_ns "$NS" timeout 60 "$PY" "$HERE/fairness.py" "$scenario" "$HPID")
  rc=$?
  echo "     $out"
  check "$scenario: the small caller is served beside the hogs" test "$rc" = 0
  check "$scenario: the helper still runs" kill -0 "$HPID"
done
proc_end
