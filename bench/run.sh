#!/usr/bin/env bash
# Benchmarks of the helper against the tools people would use instead, all
# measured in one run on this machine, written as a table to
# docs/performance.md (or to $BENCH_OUT) with the exact commands.
#
#   bench/run.sh HELPER-BINARY [WINDOWS-EXE]
#
# Needs root (network namespaces). Installs what it needs from Debian when it
# is missing. Everything that touches an address other than 127.0.0.1 runs
# inside the simulated office network (tests/net/office-lan.sh) that this
# script builds and takes down again; the start-up clock runs in a namespace
# of its own with only lo.
#
# Not part of the tests' pass/fail: it prints figures, it asserts nothing
# about speed. It does fail when an answer is wrong (a search that misses a
# printer, a job that arrives changed), because then the figures mean nothing.
#
# Knobs (environment): BENCH_OUT (the report file), BENCH_FIND_RUNS (5),
# BENCH_SEND_RUNS (5; 1 KiB jobs run twice as often), BENCH_WRK_SECS (5),
# BENCH_START_RUNS (20), BENCH_BUILT_FROM (what the report says the helper
# was built from; by default the work tree's commit and its changed files).
set -euo pipefail

HELPER=${1:?usage: bench/run.sh HELPER-BINARY [WINDOWS-EXE]}
WINEXE=${2:-}
HELPER=$(realpath "$HELPER")
[[ -x $HELPER ]] || { echo "no helper binary at $HELPER" >&2; exit 1; }
[[ -z $WINEXE || -f $WINEXE ]] || { echo "no Windows executable at $WINEXE" >&2; exit 1; }
((EUID == 0)) || { echo "bench/run.sh needs root (network namespaces)" >&2; exit 1; }

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
LAN_SH=$REPO/tests/net/office-lan.sh
OUT=${BENCH_OUT:-$REPO/docs/performance.md}
FIND_RUNS=${BENCH_FIND_RUNS:-5}
SEND_RUNS=${BENCH_SEND_RUNS:-5}
WRK_SECS=${BENCH_WRK_SECS:-5}
START_RUNS=${BENCH_START_RUNS:-20}
FIND_TIMEOUT_MS=400
WORKERS=64
# The largest job whose request fits the bridge's 16 MiB body limit: 12 MiB
# less 48 bytes, so that its base64 text (4/3 of it) plus the JSON around it
# stays under 16 MiB.
BIG=12582864

say() { printf '%s\n' "$*" >&2; }

# ---- packages ------------------------------------------------------------------

need=(nmap wrk nginx-light socat time curl iproute2 p910nd python3 gcc procps strace)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nginx-light or the full nginx both do.
if [[ " ${missing[*]-} " == *" nginx-light "* ]] && command -v nginx >/dev/null; then
  missing=("${missing[@]/nginx-light/}")
fi
if ((${#missing[@]})) && [[ -n ${missing[*]// /} ]]; then
  say "bench: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2068 # words
  apt-get install -y -qq --no-install-recommends ${missing[@]} >/dev/null
fi

# ---- work folder, clean-up -------------------------------------------------------

W=$(mktemp -d /tmp/bench.XXXXXX)
ID=bench-$$
START_NS=bench-$$-start
HPID=
NGINX_PID=

cleanup() {
  local rc=$?
  set +e # take everything down, whatever fails on the way
  [[ -n $HPID ]] && kill -TERM "$HPID" 2>/dev/null && wait "$HPID" 2>/dev/null
  [[ -n $NGINX_PID ]] && kill -TERM "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  "$LAN_SH" down "$ID" >/dev/null 2>&1 || true
  if [[ -e /run/netns/$START_NS ]]; then
    local p
    for p in $(ip netns pids "$START_NS" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$START_NS" 2>/dev/null || true
  fi
  if ((rc != 0)); then
    say "bench: failed (status $rc); work folder kept: $W"
  else
    rm -rf "$W"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

gcc -O2 -Wall -o "$W/startclock" "$HERE/startclock.c"

# ---- small helpers -------------------------------------------------------------

now() { echo "$EPOCHREALTIME"; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.2f", a / b }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { tr ' ' '\n' | grep -v '^$' | sort -g | head -n1; }
maximum() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -n1; }
ms() { awk -v s="$1" 'BEGIN { printf "%.0f", s * 1000 }'; }
ms1() { awk -v s="$1" 'BEGIN { printf "%.1f", s * 1000 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
met() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN {
  ok = (op == "<=") ? v <= t : (op == ">=") ? v >= t : 0; print ok ? "yes" : "**no**" }'; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
TICK=$(getconf CLK_TCK)
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
# A command as one would type it: plain words as they are, others in single quotes.
shown() {
  local out='' a
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      out+=" $a"
    else
      out+=" '${a//\'/\'\\\'\'}'"
    fi
  done
  printf '%s' "${out# }"
}

# ---- the office network, the helper ----------------------------------------------

say "bench: building the office network $ID"
"$LAN_SH" up "$ID" --owner $$ >/dev/null
eval "$("$LAN_SH" env "$ID")"
L=$OL_LAPTOP
in_l() { ip netns exec "$L" "$@"; }
# One /24 only: the laptop keeps its lan0 address and drops the one on lan1
# (the other block), so /find searches exactly the block of $OL_LAPTOP_A.
ip -n "$L" addr flush dev lan1
PREFIX=${OL_LAPTOP_A%.*}
HOSTS=253 # .1 to .254 without the laptop's own address
WANT=$(for h in $OL_PRINTERS; do [[ ${h%.*} == "$PREFIX" ]] && echo "$h"; done | sort -t. -k4,4n | tr '\n' ' ')
WANT=${WANT% }
SILENT=$HOSTS
for h in $WANT; do SILENT=$((SILENT - 1)); done
[[ -n ${OL_REFUSED:-} && ${OL_REFUSED%.*} == "$PREFIX" ]] && SILENT=$((SILENT - 1))
PRINTER=$OL_SINK

APPDATA=$W/appdata
DATA="$APPDATA/Dorvel Printer Helper"
mkdir -p "$APPDATA"
LOAD_START=$(loadavg)
T_HELPER=$(now)
ip netns exec "$L" env AppData="$APPDATA" "$HELPER" </dev/null >"$W/helper.out" 2>"$W/helper.err" &
HPID=$!
for ((i = 0; i < 200; i++)); do
  in_l curl -s --noproxy '*' -m 2 -o /dev/null http://127.0.0.1:9109/hello && break
  kill -0 "$HPID" 2>/dev/null || { say "bench: the helper ended before it answered"; cat "$W/helper.err" >&2; exit 1; }
  sleep 0.05
done
[[ $(readlink "/proc/$HPID/exe") == "$HELPER" ]] || { say "bench: pid $HPID is not the helper"; exit 1; }
# The start-up search runs 3 s after start.
for ((i = 0; i < 300; i++)); do
  grep -q 'looked for printers: ' "$DATA/helper.log" 2>/dev/null && break
  sleep 0.1
done
grep -q 'looked for printers: ' "$DATA/helper.log" || { say "bench: no start-up search"; exit 1; }
sleep 0.5
IDLE_KB=$(status_kb "$HPID" VmRSS)
IDLE_THREADS=$(status_kb "$HPID" Threads)
say "bench: helper idle after its first search: ${IDLE_KB} kB"

# ---- 1. discovery -----------------------------------------------------------------

NMAP_FIXED=(nmap -sT -Pn -n -p9100 --max-retries 0
  --min-parallelism $WORKERS --max-parallelism $WORKERS
  --min-hostgroup 256 --max-hostgroup 256
  --initial-rtt-timeout ${FIND_TIMEOUT_MS}ms --min-rtt-timeout ${FIND_TIMEOUT_MS}ms
  --max-rtt-timeout ${FIND_TIMEOUT_MS}ms
  --exclude "$OL_LAPTOP_A" -oG - "$PREFIX.1-254")
# The same with nmap's own time-out rule: it starts at 400 ms and shrinks
# towards the round-trip times it measures (never below its 100 ms default).
NMAP_ADAPT=(nmap -sT -Pn -n -p9100 --max-retries 0
  --min-parallelism $WORKERS --max-parallelism $WORKERS
  --min-hostgroup 256 --max-hostgroup 256
  --initial-rtt-timeout ${FIND_TIMEOUT_MS}ms --max-rtt-timeout ${FIND_TIMEOUT_MS}ms
  --exclude "$OL_LAPTOP_A" -oG - "$PREFIX.1-254")
FIND_CMD=(curl -sS --noproxy '*' -m 60 -H 'Content-Type: application/json'
  --data "{\"timeoutMs\":$FIND_TIMEOUT_MS}" -o FILE -w '%{time_total}' http://127.0.0.1:9109/find)

want_json="{\"ok\":true,\"found\":[$(for h in $WANT; do printf '"%s",' "$h"; done | sed 's/,$//')]}"
nmap_open() { awk '/Ports: 9100\/open/ { print $2 }' "$1" | sort -t. -k4,4n | tr '\n' ' ' | sed 's/ $//'; }

# Unanswered neighbour lookups of one scan stay pending for about 3 s; a scan
# that starts before they fail would find its attempts queued behind them.
settle() { sleep 3.5; }

FIND_H=() FIND_HT=() FIND_N=() FIND_NT=() FIND_A=()
# nmap's own figure: "... scanned in 1.87 seconds" on its last line.
nmap_self() { sed -n 's/.* scanned in \([0-9.]*\) seconds.*/\1/p' "$1"; }
for ((r = 1; r <= FIND_RUNS; r++)); do
  settle
  t0=$(now)
  ht=$(in_l "${FIND_CMD[@]/FILE/$W/find.json}")
  t1=$(now)
  [[ $(cat "$W/find.json") == "$want_json" ]] || { say "bench: /find answered $(cat "$W/find.json"), want $want_json"; exit 1; }
  FIND_H+=("$(sub "$t1" "$t0")") FIND_HT+=("$ht")
  settle
  t0=$(now)
  in_l "${NMAP_FIXED[@]}" >"$W/nmap.txt" 2>"$W/nmap.err"
  t1=$(now)
  [[ $(nmap_open "$W/nmap.txt") == "$WANT" ]] || { say "bench: nmap found $(nmap_open "$W/nmap.txt"), want $WANT"; exit 1; }
  FIND_N+=("$(sub "$t1" "$t0")") FIND_NT+=("$(nmap_self "$W/nmap.txt")")
  say "bench: discovery run $r: helper ${FIND_H[-1]} s (request ${FIND_HT[-1]} s), nmap ${FIND_N[-1]} s (own ${FIND_NT[-1]} s)"
done
for ((r = 1; r <= 3; r++)); do
  settle
  t0=$(now)
  in_l "${NMAP_ADAPT[@]}" >"$W/nmap2.txt" 2>"$W/nmap2.err"
  t1=$(now)
  FIND_A+=("$(sub "$t1" "$t0")")
  NMAP_ADAPT_FOUND=$(nmap_open "$W/nmap2.txt")
done
FIND_HM=$(echo "${FIND_H[*]}" | median)
FIND_HTM=$(echo "${FIND_HT[*]}" | median)
FIND_NTM=$(echo "${FIND_NT[*]}" | median)
FIND_NM=$(echo "${FIND_N[*]}" | median)
FIND_AM=$(echo "${FIND_A[*]}" | median)
ROUNDS=$(((HOSTS + WORKERS - 1) / WORKERS))
IDEAL=$(awk -v r=$ROUNDS -v t=$FIND_TIMEOUT_MS 'BEGIN { printf "%.3f", r * t / 1000 }')

# ---- 2. printing -------------------------------------------------------------------

make_job() { # name bytes
  head -c "$2" /dev/urandom >"$W/$1.bin"
  { printf '{"host":"%s","base64":"' "$PRINTER"; base64 -w0 "$W/$1.bin"; printf '"}'; } >"$W/$1.json"
  sha256sum "$W/$1.bin" | cut -d' ' -f1 >"$W/$1.sha"
}
make_job small 1024
make_job mid 1048576
make_job big $BIG
BODY_BYTES=$(stat -c %s "$W/big.json")

PLOG=$OL_JOBS/$PRINTER.log
SEND_CMD=(curl -sS --noproxy '*' -m 120 -X POST -H 'Content-Type: application/json' -H 'Expect:'
  -T JOB.json http://127.0.0.1:9109/send)
SOCAT_CMD=(socat -t 15 STDIO "TCP:$PRINTER:9100")

printer_got() { # name: the printer's last record is this job, whole
  local last
  last=$(tail -n1 "$PLOG")
  [[ $last == "$(cat "$W/$1.sha") $(stat -c %s "$W/$1.bin") "* ]] ||
    { say "bench: the printer recorded '$last' for job $1"; exit 1; }
}
last_byte() { date -r "$PLOG" +%s.%N; } # the record is written when the job has been read

declare -A S_HW S_HP S_SW S_SP S_HC S_SC
PEAK_EXTRA=0 PEAK_IDLE=0 PEAK_HWM=0
for name in small mid big; do
  runs=$SEND_RUNS
  [[ $name == small ]] && runs=$((SEND_RUNS * 2))
  hw=() hp=() sw=() sp=() hc=() sc=()
  for ((r = 1; r <= runs; r++)); do
    cmd=("${SEND_CMD[@]/JOB.json/$W/$name.json}")
    if [[ $name == big ]]; then
      echo 5 >"/proc/$HPID/clear_refs" # start VmHWM again from the current VmRSS
      idle=$(status_kb "$HPID" VmRSS)
    fi
    c0=$(cpu_ticks "$HPID")
    t0=$(now)
    in_l "${cmd[@]}" >"$W/send.json"
    t1=$(now)
    c1=$(cpu_ticks "$HPID")
    [[ $(cat "$W/send.json") == '{"ok":true}' ]] || { say "bench: /send answered $(cat "$W/send.json")"; exit 1; }
    printer_got "$name"
    hw+=("$(sub "$t1" "$t0")") hp+=("$(sub "$(last_byte)" "$t0")")
    hc+=("$(awk -v c=$((c1 - c0)) -v t="$TICK" 'BEGIN { printf "%.0f", c * 1000 / t }')")
    if [[ $name == big ]]; then
      hwm=$(status_kb "$HPID" VmHWM)
      if ((hwm - idle > PEAK_EXTRA)); then PEAK_EXTRA=$((hwm - idle)) PEAK_IDLE=$idle PEAK_HWM=$hwm; fi
    fi
    t0=$(now)
    in_l /usr/bin/time -f '%U %S' -o "$W/socat.time" "${SOCAT_CMD[@]}" <"$W/$name.bin" >/dev/null
    t1=$(now)
    printer_got "$name"
    sw+=("$(sub "$t1" "$t0")") sp+=("$(sub "$(last_byte)" "$t0")")
    sc+=("$(awk '{ printf "%.0f", ($1 + $2) * 1000 }' "$W/socat.time")")
  done
  S_HW[$name]=$(echo "${hw[*]}" | median) S_HP[$name]=$(echo "${hp[*]}" | median)
  S_SW[$name]=$(echo "${sw[*]}" | median) S_SP[$name]=$(echo "${sp[*]}" | median)
  S_HC[$name]=$(echo "${hc[*]}" | median) S_SC[$name]=$(echo "${sc[*]}" | median)
  say "bench: /send $name: helper ${S_HP[$name]} s to last byte (cpu ${S_HC[$name]} ms), socat ${S_SP[$name]} s (cpu ${S_SC[$name]} ms)"
done
AFTER_SEND_KB=$(status_kb "$HPID" VmRSS)

# Where the time of a large job goes: the system calls of one more job.
SEND_RATIO=$(ratio "${S_HP[big]}" "${S_SP[big]}")
strace -c -f -p "$HPID" -o "$W/strace-send.txt" 2>/dev/null &
SPID=$!
sleep 0.5
in_l "${SEND_CMD[@]/JOB.json/$W/big.json}" >/dev/null
sleep 0.3
kill -INT "$SPID" 2>/dev/null || true
wait "$SPID" 2>/dev/null || true
PERF_SEND=
if command -v perf >/dev/null; then
  perf record -q -F 2000 -o "$W/perf-send.data" -p "$HPID" >/dev/null 2>&1 &
  PPID_=$!
  sleep 0.5
  in_l "${SEND_CMD[@]/JOB.json/$W/big.json}" >/dev/null
  sleep 0.3
  kill -INT "$PPID_" 2>/dev/null || true
  wait "$PPID_" 2>/dev/null || true
  PERF_SEND=$(perf report -i "$W/perf-send.data" --no-children --sort sym --stdio 2>/dev/null |
    grep -v '^#' | grep -v '^$' | head -n 12 | cut -c1-150 || true)
fi

# ---- 3. the bridge ------------------------------------------------------------------

HELLO=$(in_l curl -sS --noproxy '*' http://127.0.0.1:9109/hello)
mkdir -p "$W/nginx"
nginx_conf() { # file port
  cat >"$1" <<EOF
worker_processes auto;
pid $W/nginx/nginx-$2.pid;
error_log $W/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $W/nginx/body;
  proxy_temp_path $W/nginx/proxy;
  fastcgi_temp_path $W/nginx/fastcgi;
  uwsgi_temp_path $W/nginx/uwsgi;
  scgi_temp_path $W/nginx/scgi;
  server {
    listen 127.0.0.1:$2;
    location / {
      default_type application/json;
      return 200 '$HELLO\n';
    }
  }
}
EOF
}
nginx_conf "$W/nginx/nginx.conf" 9180
ip netns exec "$L" nginx -c "$W/nginx/nginx.conf" -g 'daemon off;' </dev/null >"$W/nginx/out" 2>&1 &
NGINX_PID=$!
for ((i = 0; i < 100; i++)); do
  in_l curl -s --noproxy '*' -m 1 -o "$W/nginx.body" http://127.0.0.1:9180/hello && break
  sleep 0.05
done
in_l curl -s --noproxy '*' -o "$W/helper.body" http://127.0.0.1:9109/hello
cmp -s "$W/nginx.body" "$W/helper.body" || { say "bench: nginx does not answer the hello bytes"; exit 1; }

wrk_run() { # conns port -> "rps p50 p90 p99 errors"
  local c=$1 t=$(($1 < 2 ? 1 : 2))
  in_l wrk -t"$t" -c"$c" -d"${WRK_SECS}s" --latency "http://127.0.0.1:$2/hello" >"$W/wrk.txt" 2>&1
  awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = $2 } /^ +90%/ { p90 = $2 } /^ +99%/ { p99 = $2 }
    /Socket errors/ { err = $0; sub(/.*Socket errors: /, "", err) }
    /Non-2xx/ { n2 = $NF }
    END { printf "%s %s %s %s %s\n", rps, p50, p90, p99, (err == "" && n2 == "") ? "none" : "errors:" err "/non-2xx:" n2 }
  ' "$W/wrk.txt"
}
declare -A WH WN
for c in 1 16 64; do
  WH[$c]=$(wrk_run "$c" 9109)
  WN[$c]=$(wrk_run "$c" 9180)
  say "bench: /hello c=$c: helper ${WH[$c]}; nginx ${WN[$c]}"
done
AFTER_WRK_KB=$(status_kb "$HPID" VmRSS)
NGINX_KB=0
for p in $NGINX_PID $(pgrep -P "$NGINX_PID" || true); do
  NGINX_KB=$((NGINX_KB + $(status_kb "$p" VmRSS)))
done
NGINX_PROCS=$((1 + $(pgrep -c -P "$NGINX_PID" || true)))
kill -TERM "$NGINX_PID"
wait "$NGINX_PID" 2>/dev/null || true
NGINX_PID=

kill -TERM "$HPID"
wait "$HPID" 2>/dev/null || true
HPID=
"$LAN_SH" down "$ID" >/dev/null 2>&1

# ---- 4. footprint: start-up -------------------------------------------------------------

ip netns add "$START_NS"
ip -n "$START_NS" link set lo up
mkdir -p "$W/start-appdata"
in_s() { ip netns exec "$START_NS" "$@"; }
nginx_conf "$W/nginx/start.conf" 9109
# One run of each in turn, so that all three see the same load.
: >"$W/start-h"
: >"$W/start-f"
: >"$W/start-n"
for ((r = 0; r < START_RUNS; r++)); do
  in_s env AppData="$W/start-appdata" "$W/startclock" 9109 1 -- "$HELPER" >>"$W/start-h"
  in_s "$W/startclock" 9109 1 -- "$W/startclock" --serve 9109 >>"$W/start-f"
  in_s "$W/startclock" 9109 1 -- nginx -c "$W/nginx/start.conf" -g 'daemon off;' >>"$W/start-n"
done
column_of() { cut -d' ' -f"$1" "$2" | tr '\n' ' '; }
START_H=$(column_of 1 "$W/start-h") START_F=$(column_of 1 "$W/start-f") START_N=$(column_of 1 "$W/start-n")
START_HM=$(echo "$START_H" | median)
START_FM=$(echo "$START_F" | median)
START_NM=$(echo "$START_N" | median)
START_HCPU=$(column_of 2 "$W/start-h" | median) START_HWAIT=$(column_of 3 "$W/start-h" | median)
START_FCPU=$(column_of 2 "$W/start-f" | median) START_FWAIT=$(column_of 3 "$W/start-f" | median)
say "bench: start to first /hello: helper $START_HM ms, minimal server $START_FM ms, nginx $START_NM ms"
LOAD_END=$(loadavg)

# ---- the report ---------------------------------------------------------------------------

WIN_SIZE=
[[ -n $WINEXE ]] && WIN_SIZE=$(stat -c %s "$WINEXE")

read -r h1 _ <<<"${WH[1]}"
read -r h16 _ <<<"${WH[16]}"
read -r h64 _ <<<"${WH[64]}"
read -r n1 _ <<<"${WN[1]}"
read -r n16 _ <<<"${WN[16]}"
read -r n64 _ <<<"${WN[64]}"

HELPER_SHA=$(sha256sum "$HELPER" | cut -c1-16)
COMMIT=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)
DIRTY=$(git -C "$REPO" status --porcelain -- src 2>/dev/null | wc -l)
SEND_CMD_TEXT=$(shown "${SEND_CMD[@]}")
FIND_CMD_TEXT=$(shown "${FIND_CMD[@]}")
NMAP_FIXED_TEXT=$(shown "${NMAP_FIXED[@]}")
SOCAT_TEXT=$(shown "${SOCAT_CMD[@]}")
big_mib=$(awk -v b=$BIG 'BEGIN { printf "%.2f", b / 1048576 }')
extra_ratio=$(awk -v e=$PEAK_EXTRA -v b=$BIG 'BEGIN { printf "%.2f", e * 1024 / b }')

{
  cat <<EOF
# Performance

Measured by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): every figure beside its reference, measured in the same run on the same machine.
Reproduce with \`sudo bench/run.sh build/linux/dorvel-printer-helper [build/windows/Dorvel-Printer-Helper.exe]\` (about five minutes; it installs nmap, wrk, nginx-light, socat and time from Debian when they are missing).
The run is not part of the tests' pass/fail: nothing here is asserted, except that every answer was right (each search found exactly the printers of the block, each job arrived whole at the printer, byte for byte).

Machine: $(nproc) CPUs shared with other work, Linux $(uname -r); load average $LOAD_START at the start and $LOAD_END at the end.
Times on a shared, busy machine wander; the tables give medians, and the reference always ran interleaved with the helper, so both saw the same load.
Helper: \`$HELPER\` (sha256 $HELPER_SHA…), built from ${BENCH_BUILT_FROM:-commit $COMMIT$( ((DIRTY)) && echo " with $DIRTY changed file(s) under src/ not yet committed")}.

## Summary

| Figure | Helper | Reference | Ratio | Aim | Met |
|---|---|---|---|---|---|
| Search of one /24 ($HOSTS hosts, $SILENT silent), 400 ms: the /find request, median of $FIND_RUNS | $(ms "$FIND_HTM") ms | ideal bound: $ROUNDS rounds x 400 ms = $(ms "$IDEAL") ms | $(ratio "$FIND_HTM" "$IDEAL") | <= 1.10 | $(met "$(ratio "$FIND_HTM" "$IDEAL")" "<=" 1.10) |
| Search of the same /24, whole client command (curl; nmap) | $(ms "$FIND_HM") ms | nmap connect scan, fixed 400 ms time-out, 64 in flight: $(ms "$FIND_NM") ms | $(ratio "$FIND_HM" "$FIND_NM") | <= 1.00 | $(met "$(ratio "$FIND_HM" "$FIND_NM")" "<=" 1.00) |
| /send of $big_mib MiB, request to the printer's last byte, median of $SEND_RUNS | $(ms "${S_HP[big]}") ms | socat, same bytes, same printer: $(ms "${S_SP[big]}") ms | $SEND_RATIO | <= 1.6 | $(met "$SEND_RATIO" "<=" 1.6) |
| Extra peak memory during the $big_mib MiB job (VmHWM - VmRSS before it) | $(mib $PEAK_EXTRA) MiB | the print data: $big_mib MiB | $extra_ratio | <= 2 | $(met "$extra_ratio" "<=" 2) |
| /hello, wrk, 16 keep-alive connections | $h16 req/s | nginx, same bytes: $n16 req/s | $(ratio "$h16" "$n16") | >= 0.5 | $(met "$(ratio "$h16" "$n16")" ">=" 0.5) |
| Idle memory (VmRSS after the first search) | $(mib "$IDLE_KB") MiB | aim: 4 MiB | $(ratio "$IDLE_KB" 4096) | <= 1 | $(met "$IDLE_KB" "<=" 4096) |
| Process start to first answered /hello, median of $START_RUNS | $(awk -v v="$START_HM" 'BEGIN { printf "%.1f", v }') ms | aim: 20 ms (a minimal C server, same clock: $(awk -v v="$START_FM" 'BEGIN { printf "%.1f", v }') ms) | $(ratio "$START_HM" 20) | <= 1 | $(met "$START_HM" "<=" 20) |
EOF
  if [[ -n $WIN_SIZE ]]; then
    echo "| Size of $(basename "$WINEXE") | $(awk -v b="$WIN_SIZE" 'BEGIN { printf "%.2f", b / 1048576 }') MiB ($WIN_SIZE bytes) | aim: 1.5 MiB | $(awk -v b="$WIN_SIZE" 'BEGIN { printf "%.2f", b / 1572864 }') | <= 1 | $(met "$WIN_SIZE" "<=" 1572864) |"
  else
    echo "| Size of the Windows executable | not measured (no executable given) | aim: 1.5 MiB | - | <= 1 | - |"
  fi
  cat <<EOF

## 1. Discovery

The helper runs in the laptop namespace of the simulated office network (\`tests/net/office-lan.sh\`); its address on lan1 is removed for the run, so it searches exactly one block, $PREFIX.0/24, where $(echo "$WANT" | wc -w) hosts accept connections on port 9100 ($WANT), ${OL_REFUSED:-one address} refuses, and the other $SILENT addresses have no host at all (their connection attempts run into the time-out).
Before each scan the script waits 3.5 s, so that the neighbour lookups left unanswered by the scan before have failed and every scan starts from the same state.
"Command" times are wall-clock times of the whole client command (\`ip netns exec\` and the start of curl or nmap included), so both sides pay for starting a process; "request" is curl's own \`time_total\` for the /find request; "own" is the time nmap reports for its scan.
The ideal bound is compared with the request time: that is what the search itself costs.

| Run | helper, /find request | helper, command | nmap, command | nmap, own |
|---|---|---|---|---|
EOF
  for ((r = 0; r < FIND_RUNS; r++)); do echo "| $((r + 1)) | $(ms "${FIND_HT[$r]}") ms | $(ms "${FIND_H[$r]}") ms | $(ms "${FIND_N[$r]}") ms | $(ms "${FIND_NT[$r]}") ms |"; done
  cat <<EOF
| median | $(ms "$FIND_HTM") ms | $(ms "$FIND_HM") ms | $(ms "$FIND_NM") ms | $(ms "$FIND_NTM") ms |

- Helper: \`ip netns exec LAPTOP $FIND_CMD_TEXT\` (FILE: where the answer goes; the script checks it)
- nmap ($(nmap --version | head -n1 | awk '{ print $3 }')): \`ip netns exec LAPTOP $NMAP_FIXED_TEXT\`.
  \`--min-rtt-timeout\`, \`--initial-rtt-timeout\` and \`--max-rtt-timeout\` all at 400 ms make nmap's per-attempt time-out a fixed 400 ms like the helper's; \`--max-retries 0\` makes one attempt per host; 64 in flight like the helper's 64 workers; one host group for the whole block. \`--host-timeout\` is not set: it bounds the time spent on one host in total, which with one attempt per host is already 400 ms.
- For comparison, nmap with its own adaptive time-out (the same command without \`--min-rtt-timeout\`, so the time-out shrinks from 400 ms towards the round-trip times it measured, not below 100 ms): median $(ms "$FIND_AM") ms over 3 runs ($(for v in "${FIND_A[@]}"; do printf '%s ' "$(ms "$v")"; done)ms), found: ${NMAP_ADAPT_FOUND:-none}.
  It is faster because it gives up on a silent host after about 100 ms once the printers have answered within a millisecond; on a real Wi-Fi network a printer that wakes from sleep can take several hundred milliseconds, which is why the helper keeps one fixed time-out that the web app chooses.

## 2. Printing

The printer is the "sink" emulated printer at $PRINTER (it reads to the end of the data, records the job's sha256 and size, and closes). The job is random bytes; the helper gets it as the request \`{"host":"$PRINTER","base64":"..."}\` ($BODY_BYTES bytes of body for the largest job, just under the 16 MiB body limit), socat gets the raw bytes.
"To the printer's last byte" is the time from starting the client to the moment the printer wrote its record of the whole job (the modification time of its record file); "to the answer" is until the client process ended (socat ends when the printer has closed its side, like the helper's answer).
CPU is the helper process's user and system time for the job (from /proc, 10 ms ticks), and socat's own.

| Job | helper to last byte | socat to last byte | ratio | helper to answer | socat to end | helper CPU | socat CPU |
|---|---|---|---|---|---|---|---|
EOF
  for name in small mid big; do
    case $name in small) label="1 KiB" ;; mid) label="1 MiB" ;; big) label="$big_mib MiB" ;; esac
    echo "| $label | $(ms1 "${S_HP[$name]}") ms | $(ms1 "${S_SP[$name]}") ms | $(ratio "${S_HP[$name]}" "${S_SP[$name]}") | $(ms1 "${S_HW[$name]}") ms | $(ms1 "${S_SW[$name]}") ms | $(awk -v v="${S_HC[$name]}" 'BEGIN { printf "%.0f", v }') ms | $(awk -v v="${S_SC[$name]}" 'BEGIN { printf "%.0f", v }') ms |"
  done
  cat <<EOF

- Helper: \`ip netns exec LAPTOP $SEND_CMD_TEXT\` (\`-T\` streams the request body from the file; \`Expect:\` keeps curl from waiting for "100 Continue", which browsers never ask for)
- socat ($(socat -V 2>/dev/null | awk '/socat version/ { print $3 }')): \`ip netns exec LAPTOP $SOCAT_TEXT < JOB.bin > /dev/null\` (sends the bytes, half-closes, waits for the printer to close)
- Memory: before each $big_mib MiB job the script writes 5 to /proc/PID/clear_refs (which starts VmHWM again from the current VmRSS) and reads VmRSS; after the job it reads VmHWM. Largest difference: $(mib $PEAK_EXTRA) MiB ($PEAK_IDLE kB before, $PEAK_HWM kB peak).
  VmRSS of the helper after all the print jobs: $(mib "$AFTER_SEND_KB") MiB (it was $(mib "$IDLE_KB") MiB before them).

System calls of the helper during one more $big_mib MiB job (\`strace -c -f -p PID\`):

\`\`\`
$(head -n 12 "$W/strace-send.txt" 2>/dev/null)
\`\`\`
EOF
  if [[ -n $PERF_SEND ]]; then
    cat <<EOF

Where the helper's CPU time goes during one more $big_mib MiB job (\`perf record -F 2000 -p PID\`, top symbols):

\`\`\`
$PERF_SEND
\`\`\`
EOF
  fi
  cat <<EOF

## 3. The bridge

\`wrk\` ($(wrk -v 2>&1 | head -n1 | awk '{ print $2 }')) in the laptop namespace against the helper on 127.0.0.1:9109 and, in the same namespace and run, nginx ($(nginx -v 2>&1 | sed 's/.*nginx\///')) on 127.0.0.1:9180 answering the same bytes ($(printf '%s' "$HELLO" | wc -c) bytes and a line feed) with \`return 200\`; nginx with \`worker_processes auto\` ($NGINX_PROCS processes), access log off. Each run lasts $WRK_SECS s, keep-alive connections, one wrk thread for 1 connection and two otherwise.

| Connections | helper req/s | nginx req/s | ratio | helper p50 / p90 / p99 | nginx p50 / p90 / p99 | errors (helper; nginx) |
|---|---|---|---|---|---|---|
EOF
  for c in 1 16 64; do
    read -r hr h50 h90 h99 herr <<<"${WH[$c]}"
    read -r nr n50 n90 n99 nerr <<<"${WN[$c]}"
    echo "| $c | $hr | $nr | $(ratio "$hr" "$nr") | $h50 / $h90 / $h99 | $n50 / $n90 / $n99 | $herr; $nerr |"
  done
  cat <<EOF

- \`ip netns exec LAPTOP wrk -t1 -c1 -d${WRK_SECS}s --latency http://127.0.0.1:9109/hello\` (and \`-t2 -c16\`, \`-t2 -c64\`; port 9180 for nginx)
- nginx: \`ip netns exec LAPTOP nginx -c CONF -g 'daemon off;'\` with \`location / { default_type application/json; return 200 '<hello answer>\n'; }\`

Memory while answering: the helper's VmRSS after the wrk runs was $(mib "$AFTER_WRK_KB") MiB; nginx's processes together $(mib "$NGINX_KB") MiB.

## 4. Footprint

- Idle memory: VmRSS of the native helper after its start-up search on the office network: $(mib "$IDLE_KB") MiB ($IDLE_KB kB, $IDLE_THREADS threads).
- Start-up: \`bench/startclock.c\` takes the monotonic clock, forks and execs the server, and tries \`GET /hello\` on 127.0.0.1 every 100 µs until an answer with status 200 is in; then it stops the server with SIGTERM. $START_RUNS runs each, taking turns, in a namespace with only lo:
  - helper: median $(awk -v v="$START_HM" 'BEGIN { printf "%.1f", v }') ms, min $(echo "$START_H" | minimum) ms, max $(echo "$START_H" | maximum) ms (\`ip netns exec NS env AppData=DIR startclock 9109 1 -- HELPER\`); by the moment of the answer its threads had used $(awk -v v="$START_HCPU" 'BEGIN { printf "%.1f", v }') ms of CPU and spent $(awk -v v="$START_HWAIT" 'BEGIN { printf "%.1f", v }') ms ready but waiting for a CPU (medians, from /proc/PID/task/*/schedstat, summed over the threads, so the two can add up to more than the elapsed time)
  - the floor of this clock, a minimal C server that answers on the port (\`startclock --serve\`, same clock): median $(awk -v v="$START_FM" 'BEGIN { printf "%.1f", v }') ms, min $(echo "$START_F" | minimum) ms, max $(echo "$START_F" | maximum) ms; CPU $(awk -v v="$START_FCPU" 'BEGIN { printf "%.1f", v }') ms, waiting $(awk -v v="$START_FWAIT" 'BEGIN { printf "%.1f", v }') ms
  - nginx, same clock, same answer: median $(awk -v v="$START_NM" 'BEGIN { printf "%.1f", v }') ms, min $(echo "$START_N" | minimum) ms, max $(echo "$START_N" | maximum) ms
  - all helper runs (ms): $START_H
EOF
  if [[ -n $WIN_SIZE ]]; then
    echo "- Windows executable: \`$WINEXE\`, $WIN_SIZE bytes ($(awk -v b="$WIN_SIZE" 'BEGIN { printf "%.2f", b / 1048576 }') MiB; aim 1.5 MiB = 1572864 bytes)."
  else
    echo "- Windows executable: not given to this run."
  fi
  if [[ -f $HERE/findings.md ]]; then
    echo
    cat "$HERE/findings.md"
  fi
} >"$OUT"
say "bench: wrote $OUT"
