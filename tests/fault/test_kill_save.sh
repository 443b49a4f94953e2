#!/usr/bin/env bash
# The helper killed with SIGKILL at random moments during 1,000 saves of its
# printer list: state.json always holds one whole save, the last one
# acknowledged or the one in flight, never a part or a mix (killsave.py).
# Runs in a network namespace of its own in which 10.88.0.0/16 is local, so
# that every print goes to a sink inside it.
# Usage: test_kill_save.sh HELPER-BINARY [SAVES]
set -uo pipefail
HELPER=${1:?give the helper binary as the first argument}
SAVES=${2:-1000}
[[ -x $HELPER ]] || { echo "no helper binary at $HELPER" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fault_begin kill
ip -n "$ns" route add local 10.88.0.0/16 dev lo
ip netns exec "$ns" timeout 300 python3 "$here/killsave.py" "$HELPER" "$dir" "$SAVES" "${KILL_SEED:-$$}"
rc=$?
if ((rc == 0)); then
  echo "ok   - state.json held one whole save after every kill ($SAVES saves)"
else
  echo "FAIL - state.json was not always one whole save (seed ${KILL_SEED:-$$}; KILL_SEED repeats it)"
fi
exit "$rc"
