#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test:
#   1. unit tests, native, with AddressSanitizer and UndefinedBehaviorSanitizer
#   2. tests that start the real helper in network namespaces of their own
#      (bridge, simulated office network, load and faults, Chromium)
#   3. concurrency tests under ThreadSanitizer and short fuzzing runs
#   4. the Windows executable and the Windows layer under Wine
# Needs root (network namespaces). Prints "N passed, M failed" at the end.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
[[ $(id -u) == 0 ]] || { echo "test.sh: needs root for network namespaces" >&2; exit 1; }
bash scripts/setup.sh || { echo "test.sh: set-up failed" >&2; exit 1; }

passed=0
failed=0
failures=()
log_dir=$repo/build/test-logs
mkdir -p "$log_dir"

# Runs one stage; counts the tests from ctest's summary when it has one.
stage() {
  local name=$1
  shift
  echo "=== $name"
  local out=$log_dir/$name.log
  "$@" 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -1)
  if [[ -n $summary ]]; then
    local total fail
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
    fail=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
    ((fail > 0 || rc != 0)) && failures+=("$name")
    ((fail == 0 && rc != 0)) && failed=$((failed + 1))
  elif ((rc == 0)); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
}

configure_build() {  # preset [target...]
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null && cmake --build "build/$preset" -j2 "$@"
}

# 1. Unit tests with sanitizers.
stage build-linux-asan configure_build linux-asan
stage unit ctest --test-dir build/linux-asan -L unit --output-on-failure -j2

# 2. The real helper (optimised build) in namespaces of its own.
stage build-linux configure_build linux --target helper
stage process ctest --test-dir build/linux -L process --output-on-failure -j3 --timeout 900

# 3. ThreadSanitizer and fuzzing.
stage tsan bash tests/fuzz/tsan.sh
stage fuzz bash tests/fuzz/run.sh

# 4. Windows.
stage build-windows configure_build windows
stage windows ctest --test-dir build/windows -L windows --output-on-failure --timeout 900

echo
if ((${#failures[@]})); then echo "failed stages: ${failures[*]}"; fi
echo "$passed passed, $failed failed"
((failed == 0))
