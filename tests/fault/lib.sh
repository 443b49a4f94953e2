# Shared start of the fault tests: a network namespace with lo up and a work
# folder of the test's own, both removed on every way out (helper processes
# in the namespace are killed first).
# Usage: . lib.sh; fault_begin NAME  →  sets ns and dir
fault_begin() {
  ns=dorvel-$1-$$
  dir=$(mktemp -d "/tmp/dorvel-$1.XXXXXX")
  trap fault_cleanup EXIT
  trap 'exit 130' INT TERM
  ip netns add "$ns" || exit 1
  ip -n "$ns" link set lo up
}

fault_cleanup() {
  local rc=$? p
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  ((rc == 0)) || tail -n 20 "$dir/helper.err" 2>/dev/null
  rm -rf "$dir"
  exit "$rc"
}
