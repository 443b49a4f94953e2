#!/usr/bin/env bash
# ThreadSanitizer runs: builds the linux-tsan preset, runs the concurrency
# unit tests (every test whose name holds "Concurrency"), then runs the real
# helper from that tree under concurrent /hello, /send, /probe, /status and
# /find load, with a printer in a second network namespace: once freely, once
# pinned to one CPU with a /quit in the middle of the load. Any
# ThreadSanitizer report fails the script.
#
#   tests/fuzz/tsan.sh [LOAD-SECONDS]        (default 20)
# Environment: TSAN_BUILD  build folder (default build/linux-tsan, the
#              preset's own)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
secs=${1:-20}
build=${TSAN_BUILD:-$repo/build/linux-tsan}
work=$(mktemp -d /tmp/dorvel-tsan.XXXXXX)
lap=dorvel-tsan-$$-laptop
lan=dorvel-tsan-$$-lan
FAILS=0

cleanup() {
  local rc=$? ns p
  for ns in "$lap" "$lan"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "FAIL - $*"; FAILS=$((FAILS + 1)); }

# Reports of every kind, into files, and the process carries on after one so
# that the whole run is seen.
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 history_size=4"

echo "== building the linux-tsan preset in $build"
cd "$repo" || exit 1
cmake --preset linux-tsan -B "$build" >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log"; exit 1; }
cmake --build "$build" -j2 --target unit_tests helper >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }

# --- The concurrency unit tests -------------------------------------------
echo "== concurrency unit tests under ThreadSanitizer"
tests=$("$build/tests/unit_tests" --gtest_list_tests --gtest_filter='*Concurrency*' | grep -c '^  ')
if ((tests == 0)); then
  fail "no unit test named *Concurrency* exists"
else
  TSAN_OPTIONS="$TSAN_OPTIONS log_path=$work/tsan-unit" \
    "$build/tests/unit_tests" --gtest_filter='*Concurrency*' >"$work/unit.out" 2>&1
  rc=$?
  grep -E '^\[  (PASSED|FAILED) ' "$work/unit.out" | sed 's/^/   /'
  if ((rc != 0)) || compgen -G "$work/tsan-unit.*" >/dev/null; then
    fail "the $tests concurrency tests (exit $rc)"
    cat "$work"/tsan-unit.* 2>/dev/null | head -60
    grep -E '^\[  FAILED|Failure' -A5 "$work/unit.out" | head -30
  else
    echo "ok   - $tests concurrency tests pass with no ThreadSanitizer report"
  fi
fi

# --- The real helper under load -------------------------------------------
echo "== the helper under ThreadSanitizer with ${secs}s of concurrent calls"
# laptop 10.66.1.10/24 --veth-- printers 10.66.1.20 (takes jobs) and
# 10.66.1.21 (nothing listens: refused). The search of 10.66.1.0/24 finds
# 10.66.1.20; the other addresses (10.66.1.22 among them) do not answer.
ip netns add "$lap" && ip netns add "$lan" || exit 1
ip -n "$lap" link set lo up
ip -n "$lan" link set lo up
ip -n "$lap" link add lan0 type veth peer name lap0 netns "$lan"
ip -n "$lap" addr add 10.66.1.10/24 dev lan0
ip -n "$lan" addr add 10.66.1.20/24 dev lap0
ip -n "$lan" addr add 10.66.1.21/24 dev lap0
ip -n "$lap" link set lan0 up
ip -n "$lan" link set lap0 up
ip netns exec "$lan" python3 "$here/../fault/sink.py" "$work/sink.log" "$work/sink.ready" 10.66.1.20 </dev/null >/dev/null 2>&1 &
disown  # ended by the clean-up, quietly
for ((i = 0; i < 100; i++)); do [[ -e $work/sink.ready ]] && break; sleep 0.05; done

# One run of the helper under the load: a name, the seconds of load, the
# command that starts it (a CPU set, or nothing), and tsanload's options.
run_helper() { # name seconds pin-command load-options...
  local name=$1 secs=$2 pin=$3 pid up i rc jobs
  shift 3
  mkdir -p "$work/appdata-$name"
  ip netns exec "$lap" env AppData="$work/appdata-$name" TSAN_OPTIONS="$TSAN_OPTIONS log_path=$work/tsan-$name" \
    $pin "$build/dorvel-printer-helper" </dev/null >/dev/null 2>"$work/helper-$name.err" &
  pid=$!
  up=0
  for ((i = 0; i < 200; i++)); do
    if ip netns exec "$lap" curl -s --noproxy '*' -m 2 -o /dev/null http://127.0.0.1:9109/hello; then up=1; break; fi
    sleep 0.1
  done
  if ((!up)); then
    fail "$name: the helper built with ThreadSanitizer did not start"
    tail -n 20 "$work/helper-$name.err"
    return
  fi
  ip netns exec "$lap" timeout $((secs + 120)) python3 "$here/tsanload.py" "$secs" 10.66.1.20 10.66.1.21 10.66.1.22 "$@" ||
    fail "$name: calls failed or answered wrongly under load"
  ip netns exec "$lap" curl -s --noproxy '*' -m 10 -o /dev/null -X POST http://127.0.0.1:9109/quit
  for ((i = 0; i < 300; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid"
  rc=$?
  jobs=$(grep -c ' [1-9][0-9]*$' "$work/sink.log" 2>/dev/null)
  echo "   $name: the printer has received ${jobs:-0} jobs so far"
  if ((rc != 0)) || compgen -G "$work/tsan-$name.*" >/dev/null; then
    fail "$name: the helper under load (exit $rc; 66 means ThreadSanitizer reports)"
    cat "$work"/tsan-$name.* 2>/dev/null | head -80
  else
    echo "ok   - $name: the helper served the load and quit with no ThreadSanitizer report"
  fi
}

run_helper load "$secs" ""
# Pinned to one CPU, the loop and the other threads interleave at every
# switch; the quit comes in the middle of the load.
run_helper pinned-quit "$((secs / 2 + 1))" "taskset -c 0" --quit

if ((FAILS)); then
  echo "$FAILS ThreadSanitizer check(s) failed"
  exit 1
fi
echo "all ThreadSanitizer checks passed"
