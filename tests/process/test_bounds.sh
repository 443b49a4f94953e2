#!/usr/bin/env bash
# The bridge's bounds under attack, each attack on a helper of its own (so
# that VmHWM, the peak memory of the process's whole life, is that attack's):
#   - a chunk-size line whose extensions never end, and a trailer section
#     that never ends: the helper ends the connection instead of buffering it;
#   - 256 bodies of 16 MiB at once: the bodies in flight are bounded, every
#     one is still answered, and /hello stays quick meanwhile;
#   - 3,000 connections that send nothing, to a helper allowed 1,024
#     descriptors: it neither ends nor grows a thread per connection, and a
#     new caller is still served.
# After each the helper still runs, stayed within its memory and answers
# /hello. bounds.py makes the attacks and measures; the figures are printed.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
proc_begin bounds
# Room for this script's own connections (the helpers inherit it, but for
# the one given 1,024 on purpose), and no core file from a helper that an
# attack brings down.
ulimit -n 8192
ulimit -c 0
DRIVER=$HERE/bounds.py
MIB_K=1024 # KiB in a MiB

# helper_start, with the helper's open-file limit (soft and hard) set to N.
helper_start_nofile() { # var ns appdata n
  local var=$1 ns=$2 dir=$3 n=$4 pid i
  mkdir -p "$dir"
  DIRS+=("$dir")
  bg pid ip netns exec "$ns" prlimit --nofile="$n:$n" env AppData="$dir" "$HELPER" \
    </dev/null >"$dir.out" 2>"$dir.err"
  printf -v "$var" %s "$pid"
  for ((i = 0; i < 200; i++)); do
    hello_ok "$ns" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the helper in $ns did not answer /hello" >&2
  cat "$dir.err" >&2
  exit 1
}

# True while the process runs (a helper that has ended stays a zombie of
# this script until it is waited for, and kill -0 still finds it).
running() { # pid
  local st
  st=$(sed -E 's/.*\) //; s/ .*//' "/proc/$1/stat" 2>/dev/null)
  [[ -n $st && $st != Z && $st != X ]]
}

# The value of KEY in a line of key=value figures.
fig() { sed -nE "s/^(.* )?$2=([^ ]*).*$/\\2/p" <<<"$1"; }
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 <= b + 0) }'; }

ns_new NS_EXT
ns_new NS_TRAILER
ns_new NS_B64
ns_new NS_HOST
ns_new NS_IDLE
helper_start PID_EXT "$NS_EXT" "$WORK/ext"
helper_start PID_TRAILER "$NS_TRAILER" "$WORK/trailer"
helper_start PID_B64 "$NS_B64" "$WORK/base64"
helper_start PID_HOST "$NS_HOST" "$WORK/host"
helper_start_nofile PID_IDLE "$NS_IDLE" "$WORK/idle" 1024
# The start-up search (nothing to find here) first, so that its work is
# not counted against an attack.
for d in ext trailer base64 host idle; do
  for ((i = 0; i < 100; i++)); do
    log_has "$WORK/$d" 'looked for printers' && break
    sleep 0.1
  done
done

# ---- a chunk-size line, and a trailer section, that never end ----------------------

# Sent as fast as the helper takes them, for 5 seconds or 512 MiB. The
# helper's line and header bounds are a few hundred KiB: it must end the
# connection (an error answer, the answer to an empty job, or a close)
# long before, and stay under 64 MiB.
for kind in ext trailer; do
  case $kind in
    ext) ns=$NS_EXT pid=$PID_EXT what="a chunk extension that never ends" ;;
    trailer) ns=$NS_TRAILER pid=$PID_TRAILER what="a trailer section that never ends" ;;
  esac
  out=$(in_ns "$ns" timeout 30 "$PY" "$DRIVER" endless "$pid" $kind --seconds 5 --mib 512 2>"$WORK/$kind.log")
  echo "       $what: $out"
  [[ -s $WORK/$kind.log ]] && tail -n 3 "$WORK/$kind.log" | sed 's/^/       /'
  eq "$what: a whole request on that connection is answered first" "$(fig "$out" first_ok)" 1
  outcome=$(fig "$out" outcome)
  case $outcome in
    closed | reset | answer-200-empty | answer-4[0-9][0-9] | answer-5[0-9][0-9])
      [[ $outcome == answer-403 ]] && ok=no || ok=yes ;;
    *) ok=no ;;
  esac
  check "$what: the helper ends the connection ($outcome after $(fig "$out" sent_kib) KiB)" [ "$ok" = yes ]
  peak=$(fig "$out" peak_rss_kib)
  check "$what: peak memory under 64 MiB ($((${peak:-0} / MIB_K)) MiB)" lt "${peak:-0}" $((64 * MIB_K))
  check "$what: the helper still runs" running "$pid"
  check "$what: then /hello is answered" hello_ok "$ns" 2
done

# ---- 256 bodies of 16 MiB at once --------------------------------------------------

# 4 GiB in all, each body valid JSON without a printer address, so that
# nothing is printed: once with the 16 MiB as print data, once as the host.
# The helper lets 64 MiB of bodies be in flight and makes the others wait
# for room; its peak is meant to stay near 160 MiB (the bodies in flight,
# the print data they decode to, the read buffers), asserted with some room
# for the allocator. Every body sent whole is answered, none dropped, and a
# fresh /hello every 250 ms is answered within a second throughout.
for field in base64 host; do
  case $field in
    base64) ns=$NS_B64 pid=$PID_B64 app=$WORK/base64 what="256 bodies of 16 MiB of print data" ;;
    host) ns=$NS_HOST pid=$PID_HOST app=$WORK/host what="256 bodies with a 16 MiB host" ;;
  esac
  t0=$(now)
  out=$(in_ns "$ns" timeout 100 "$PY" "$DRIVER" bodies "$pid" $field --count 256 --seconds 70 \
    2>"$WORK/$field.log")
  echo "       $what ($(since "$t0")s): $out"
  [[ -s $WORK/$field.log ]] && tail -n 3 "$WORK/$field.log" | sed 's/^/       /'
  [[ $(fig "$out" stopped) == 1 ]] &&
    echo "       (stopped early: the helper's memory went past $(fig "$out" peak_rss_kib) KiB)"
  eq "$what: all were sent whole" "$(fig "$out" sent_whole)" 256
  eq "$what: every one answered {\"ok\":false,\"error\":\"no printer address\"}" \
    "$(fig "$out" answered_ok)" 256
  peak=$(fig "$out" peak_rss_kib)
  check "$what: peak memory under 200 MiB ($((${peak:-0} / MIB_K)) MiB)" lt "${peak:-0}" $((200 * MIB_K))
  probes=$(fig "$out" probes)
  check "$what: /hello was asked meanwhile ($probes times)" lt 0 "${probes:-0}"
  eq "$what: each /hello answered within a second (slowest $(fig "$out" slowest_probe_ms) ms)" \
    "$(fig "$out" probes_late)" 0
  check "$what: the helper still runs" running "$pid"
  check "$what: then /hello is answered" hello_ok "$ns" 2
  eq "$what: no print was tried" "$(log_count "$app" 'print ')" 0
done

# ---- 3,000 idle connections, 1,024 descriptors ------------------------------------------

# At its connection cap, or out of descriptors, the helper closes the
# connection idle the longest, so a new caller is served at once (well
# inside the 10 s header time-out that would free them anyway).
out=$(in_ns "$NS_IDLE" timeout 60 "$PY" "$DRIVER" idle "$PID_IDLE" 3000 --hold 2 --hello-limit 3 \
  2>"$WORK/idle.log")
echo "       3,000 idle connections: $out"
[[ -s $WORK/idle.log ]] && tail -n 3 "$WORK/idle.log" | sed 's/^/       /'
eq "3,000 idle connections: all were made" "$(fig "$out" connected)" 3000
eq "3,000 idle connections: the helper still runs with them open" "$(fig "$out" alive)" 1
# Counted while the helper runs with them: a helper that has ended has no count.
threads=$(fig "$out" peak_threads)
if [[ $(fig "$out" alive) == 1 ]]; then
  check "3,000 idle connections: at most 64 threads ($threads)" le "${threads:-999}" 64
else
  fail "3,000 idle connections: at most 64 threads (not counted: the helper has ended)"
fi
eq "3,000 idle connections: a new /hello answered within 3 s while they are open ($(fig "$out" hello_ms) ms)" \
  "$(fig "$out" hello_ok)" 1
check "3,000 idle connections: the helper still runs" running "$PID_IDLE"
check "3,000 idle connections: then /hello is answered" hello_ok "$NS_IDLE" 2

for d in ext trailer base64 host idle; do
  eq "$d: the bridge never stopped" "$(log_count "$WORK/$d" 'server stopped')" 0
done
proc_end
