#!/usr/bin/env bash
# 2,000 concurrent connections, half of them sending their headers one byte
# per second (slowclients.py): the helper does not crash, drops the slow
# senders at its header time-out, answers /hello within one second once they
# are gone, and its memory returns near its idle figure.
# Runs in a network namespace of its own with only lo.
# Usage: test_slow_clients.sh HELPER-BINARY [CONNECTIONS]
set -uo pipefail
HELPER=${1:?give the helper binary as the first argument}
[[ -x $HELPER ]] || { echo "no helper binary at $HELPER" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fault_begin slow
# Room for 2,000 connections and their tasks.
ulimit -n 8192
ip netns exec "$ns" env AppData="$dir" "$HELPER" </dev/null >/dev/null 2>"$dir/helper.err" &
pid=$!
for ((i = 0; i < 100; i++)); do
  ip netns exec "$ns" curl -s --noproxy '*' -m 2 -o /dev/null http://127.0.0.1:9109/hello && break
  sleep 0.05
done
# The start-up search (nothing to find here) first, for a settled idle figure.
for ((i = 0; i < 100; i++)); do grep -q 'looked for printers' "$dir/helper.err" && break; sleep 0.1; done

fails=0
ip netns exec "$ns" timeout 180 python3 "$here/slowclients.py" "$pid" "${2:-2000}" || fails=1
if kill -0 "$pid" 2>/dev/null; then
  echo "ok   - the helper is still running"
else
  echo "FAIL - the helper has ended"
  fails=1
fi
ip netns exec "$ns" curl -s --noproxy '*' -m 5 -o /dev/null -X POST http://127.0.0.1:9109/quit
wait "$pid"
rc=$?
if ((rc == 0)); then echo "ok   - the helper ends with status 0 after /quit"; else echo "FAIL - exit status $rc"; fails=1; fi
if ((fails)); then
  echo "FAIL - 2,000 connections with slow senders"
  exit 1
fi
echo "ok   - 2,000 connections with slow senders: answered, dropped in time, memory back near idle"
