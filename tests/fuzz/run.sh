#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a short fixed time, starting
# from the seed corpus in tests/fuzz/corpus/<target>. Fails when a target
# finds a crash, a sanitizer report or a broken property.
#
#   tests/fuzz/run.sh [SECONDS-PER-TARGET] [TARGET...]
#
# Default: 20 seconds for each of body base64 host state json request snmp
# portstatus dns journal.
# Environment:
#   FUZZ_BUILD   build folder (default build/fuzz in the repo)
#   FUZZ_WORK    folder for the growing corpora and any crash inputs
#                (default: a new temporary folder, removed afterwards unless
#                something was found); set it to keep corpora between runs
#   FUZZ_JOBS    parallel fuzzing processes per target (default 1)
#   FUZZ_SEED    libFuzzer's seed (default: 1 when CI is set, else random)
#
# fuzz_request runs the real bridge in the fuzzer process and may be asked
# to print to private addresses: it is started only inside a network
# namespace made here with nothing but lo up, and it refuses to run anywhere
# else. Needs root for that (ip netns).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
secs=${1:-20}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
((${#targets[@]})) || targets=(body base64 host state json request snmp portstatus dns journal)
build=${FUZZ_BUILD:-$repo/build/fuzz}
jobs=${FUZZ_JOBS:-1}

[[ $secs =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS-PER-TARGET] [TARGET...]" >&2; exit 2; }

keep_work=0
if [[ -n ${FUZZ_WORK:-} ]]; then
  work=$FUZZ_WORK
  keep_work=1
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/dorvel-fuzz.XXXXXX)
fi
ns=dorvel-fuzz-$$
cleanup() {
  ip netns del "$ns" 2>/dev/null
  ((keep_work)) || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== building the fuzz targets in $build"
if [[ ! -f $build/CMakeCache.txt ]]; then
  CXX=clang++ cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDORVEL_FUZZ=ON -DDORVEL_TESTS=OFF >/dev/null || exit 1
fi
cmake --build "$build" -j2 --target fuzz_targets >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log"
  exit 1
}

failed=()
for t in "${targets[@]}"; do
  bin=$build/tests/fuzz/fuzz_$t
  [[ -x $bin ]] || { echo "no fuzz target $t" >&2; failed+=("$t"); continue; }
  mkdir -p "$work/corpus/$t"
  args=(-max_total_time="$secs" -timeout=30 -print_final_stats=1
        -artifact_prefix="$work/crash-$t-" "$work/corpus/$t" "$here/corpus/$t")
  # In CI the runs start from a fixed seed, so that a run there repeats the
  # same search (FUZZ_SEED overrides it; by hand each run explores anew).
  seed=${FUZZ_SEED:-${CI:+1}}
  [[ -n $seed ]] && args=(-seed="$seed" "${args[@]}")
  case $t in
    body) args=(-max_len=16384 -dict="$here/body.dict" "${args[@]}") ;;
    request) args=(-max_len=8192 -dict="$here/request.dict" "${args[@]}") ;;
    *) args=(-max_len=4096 "${args[@]}") ;;
  esac
  ((jobs > 1)) && args=(-jobs="$jobs" -workers="$jobs" "${args[@]}")
  run=("$bin" "${args[@]}")
  if [[ $t == request ]]; then
    ip netns add "$ns" && ip -n "$ns" link set lo up || { echo "cannot make the namespace" >&2; exit 1; }
    run=(ip netns exec "$ns" env DORVEL_FUZZ_DATA="$work/data" "${run[@]}")
  fi
  echo "== fuzz_$t for ${secs}s"
  # The bridge logs every request to standard error; keep its lines out of
  # the summary.
  "${run[@]}" >"$work/$t.log" 2>&1
  rc=$?
  [[ $t == request ]] && ip netns del "$ns"
  grep -aE '^(Done|stat::number_of_executed_units|stat::peak_rss_mb|stat::new_units_added)' "$work/$t.log" |
    sed 's/^/   /'
  if ((rc != 0)) || compgen -G "$work/crash-$t-*" >/dev/null; then
    echo "FAIL - fuzz_$t (exit $rc)"
    grep -aE -A12 'PROPERTY BROKEN|ERROR: |runtime error|SUMMARY' "$work/$t.log" | grep -avE '^[0-9]{4}/[0-9]{2}/' | head -40
    ls "$work"/crash-"$t"-* 2>/dev/null | sed 's/^/   input kept: /'
    failed+=("$t")
    keep_work=1
  else
    echo "ok   - fuzz_$t"
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]} (inputs and logs in $work)"
  exit 1
fi
echo "all fuzz targets ran ${secs}s without a finding"
