#!/usr/bin/env bash
# Benchmarks of the helper against the tools people would use instead, all
# measured in one run on this machine, written as a table to
# docs/performance.md (or to $BENCH_OUT) with the exact commands.
#
#   bench/run.sh HELPER-BINARY [WINDOWS-EXE]
#
# Needs root (network namespaces). Installs what it needs from Debian when it
# is missing (not Wine: the Windows figures are measured when Wine, Xvfb and
# the executable are there). Everything that touches an address other than
# 127.0.0.1 runs inside the simulated office network
# (tests/net/office-lan.sh) that this script builds and takes down again; the
# start-up clock and the Windows helper under Wine run in namespaces of their
# own with only lo.
#
# Sections: find (discovery against nmap), range (a search with a /22
# search range against nmap's scan of the same block), send (printing against socat, to
# a printer that reads as fast as the machine allows, and against the
# store-and-forward floor measured by an in-memory client), hello (the bridge
# against nginx), bodies (256 large request bodies at once), idle (3,000
# idle connections; with WINE-EXE also 1,000 and 3,000 under Wine), start
# (start-up time against a minimal server and nginx), spool (a 4 KiB receipt
# through /send with "printer" to a CUPS raw queue against lp -o raw of the
# same bytes, on an office network and a CUPS daemon of its own; appended to
# the report).
#
# Not part of the tests' pass/fail: it prints figures, it asserts nothing
# about speed. It does fail when an answer is wrong (a search that misses a
# printer, a job that arrives changed), because then the figures mean nothing.
#
# Knobs (environment): BENCH_ONLY (a comma-separated list of the sections to
# run, e.g. BENCH_ONLY=send,hello,bodies,idle; all by default; a run of some
# sections writes its report to build/performance-partial.md unless BENCH_OUT
# says otherwise, so that docs/performance.md always holds a whole run),
# BENCH_OUT (the report file), BENCH_FIND_RUNS (5), BENCH_SEND_RUNS (5; 1 KiB
# jobs run twice as often), BENCH_WRK_SECS (5), BENCH_START_RUNS (20),
# BENCH_BUILT_FROM (what the report says the helper was built from; by
# default the work tree's commit and its changed files).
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
SECTIONS="find send hello bodies idle range start spool"
ONLY=${BENCH_ONLY:-}
ONLY=${ONLY// /}
for s in ${ONLY//,/ }; do
  [[ " $SECTIONS " == *" $s "* ]] || { echo "BENCH_ONLY: no section '$s' (sections: $SECTIONS)" >&2; exit 1; }
done
runs() { [[ -z $ONLY || ,$ONLY, == *,$1,* ]]; } # runs SECTION: true when it is part of this run
if [[ -n $ONLY ]]; then
  OUT=${BENCH_OUT:-$REPO/build/performance-partial.md}
else
  OUT=${BENCH_OUT:-$REPO/docs/performance.md}
fi
mkdir -p "$(dirname "$OUT")"
NEED_LAN=0
for s in find send hello bodies idle range; do runs $s && NEED_LAN=1; done
PY=/usr/bin/python3
[[ -x $PY ]] || PY=$(command -v python3)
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

need=(nmap wrk nginx-light socat time curl iproute2 p910nd python3 gcc procps strace util-linux)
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
WINE_NS=bench-$$-wine
HPID=
NGINX_PID=
WINE_ENV=()

cleanup() {
  local rc=$?
  set +e # take everything down, whatever fails on the way
  [[ -n $HPID ]] && kill -TERM "$HPID" 2>/dev/null && wait "$HPID" 2>/dev/null
  [[ -n $NGINX_PID ]] && kill -TERM "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  "$LAN_SH" down "$ID" >/dev/null 2>&1 || true
  if [[ -e /run/netns/$WINE_NS ]]; then
    ((${#WINE_ENV[@]})) && timeout 20 "${WINE_ENV[@]}" wineserver -k >/dev/null 2>&1
  fi
  local ns p
  for ns in "$START_NS" "$WINE_NS"; do
    [[ -e /run/netns/$ns ]] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  if ((rc != 0)); then
    say "bench: failed (status $rc); work folder kept: $W"
  else
    rm -rf "$W"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

runs start && gcc -O2 -Wall -o "$W/startclock" "$HERE/startclock.c"
runs send && gcc -O2 -Wall -o "$W/fastsink" "$HERE/fastsink.c"
runs send && gcc -O2 -Wall -pthread -o "$W/sendclient" "$HERE/sendclient.c"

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
TIMEFORMAT='%3U %3S'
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

# nginx answering HELLO (the helper's /hello answer) on 127.0.0.1:PORT.
HELLO=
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

# ---- the office network, the helper ----------------------------------------------

IDLE_KB=
if ((NEED_LAN)); then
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

APPDATA=$W/appdata
DATA="$APPDATA/Dorvel Printer Helper"
mkdir -p "$APPDATA"
LOAD_START=$(loadavg)
# Room for the idle-connection figure's 3,000 connections and more: Windows
# sets no such limit on sockets.
NOFILE=$(ulimit -H -n)
[[ $NOFILE == unlimited || $NOFILE -gt 16384 ]] && NOFILE=16384
ip netns exec "$L" prlimit --nofile="$NOFILE:" env AppData="$APPDATA" "$HELPER" </dev/null >"$W/helper.out" 2>"$W/helper.err" &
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
fi
LOAD_START=${LOAD_START:-$(loadavg)}

# ---- 1. discovery -----------------------------------------------------------------

if runs find; then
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
fi

# ---- 2. printing -------------------------------------------------------------------

if runs send; then
# The printer: bench/fastsink.c on an address of its own in the LAN
# namespace, added only now so that the search above saw the office as it
# is. It reads in 1 MiB pieces and hashes the job only after the connection
# has closed, so that neither side waits for the printer (the emulated
# printers of the office network read and hash 64 KiB at a time in Python).
PRINTER=${PREFIX}.40
ip -n "$OL_LAN" addr add "$PRINTER/24" dev lap0
# The start-up search left the laptop a failed neighbour entry for it.
ip -n "$L" neigh flush to "$PRINTER"
PLOG=$W/fastsink.log
ip netns exec "$OL_LAN" "$W/fastsink" "$PRINTER" 9100 "$PLOG" "$W/fastsink.ready" </dev/null >"$W/fastsink.out" 2>&1 &
for ((i = 0; i < 100; i++)); do
  [[ -s $W/fastsink.ready ]] && break
  sleep 0.05
done
[[ -s $W/fastsink.ready ]] || { say "bench: the fast printer did not start"; cat "$W/fastsink.out" >&2; exit 1; }

make_job() { # name bytes
  head -c "$2" /dev/urandom >"$W/$1.bin"
  { printf '{"host":"%s","base64":"' "$PRINTER"; base64 -w0 "$W/$1.bin"; printf '"}'; } >"$W/$1.json"
  sha256sum "$W/$1.bin" | cut -d' ' -f1 >"$W/$1.sha"
}
make_job small 1024
make_job mid 1048576
make_job big $BIG
BODY_BYTES=$(stat -c %s "$W/big.json")

SEND_CMD=(curl -sS --noproxy '*' -m 120 -X POST -H 'Content-Type: application/json' -H 'Expect:'
  -T JOB.json http://127.0.0.1:9109/send)
SOCAT_CMD=(socat -t 15 STDIO "TCP:$PRINTER:9100")

# The printer writes one line per connection once it has hashed the job:
# "<sha256> <bytes> <how it ended> <connect time> <last byte time>".
SEEN=0
printer_got() { # name: the printer's next record is this job, whole; sets LAST_BYTE
  local i rec
  for ((i = 0; i < 200; i++)); do
    (($(wc -l <"$PLOG") > SEEN)) && break
    sleep 0.05
  done
  SEEN=$((SEEN + 1))
  rec=$(sed -n "${SEEN}p" "$PLOG")
  [[ $rec == "$(cat "$W/$1.sha") $(stat -c %s "$W/$1.bin") eof "* ]] ||
    { say "bench: the printer recorded '$rec' for job $1"; exit 1; }
  LAST_BYTE=${rec##* }
}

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
    hw+=("$(sub "$t1" "$t0")") hp+=("$(sub "$LAST_BYTE" "$t0")")
    hc+=("$(awk -v c=$((c1 - c0)) -v t="$TICK" 'BEGIN { printf "%.0f", c * 1000 / t }')")
    if [[ $name == big ]]; then
      hwm=$(status_kb "$HPID" VmHWM)
      if ((hwm - idle > PEAK_EXTRA)); then PEAK_EXTRA=$((hwm - idle)) PEAK_IDLE=$idle PEAK_HWM=$hwm; fi
    fi
    t0=$(now)
    # bash's own time keyword: user and system time to the millisecond
    # (ip netns exec becomes socat, so it is the one process).
    { time in_l "${SOCAT_CMD[@]}" <"$W/$name.bin" >/dev/null 2>"$W/socat.err"; } 2>"$W/socat.time"
    t1=$(now)
    printer_got "$name"
    sw+=("$(sub "$t1" "$t0")") sp+=("$(sub "$LAST_BYTE" "$t0")")
    sc+=("$(awk '{ printf "%.0f", ($1 + $2) * 1000 }' "$W/socat.time")")
  done
  S_HW[$name]=$(echo "${hw[*]}" | median) S_HP[$name]=$(echo "${hp[*]}" | median)
  S_SW[$name]=$(echo "${sw[*]}" | median) S_SP[$name]=$(echo "${sp[*]}" | median)
  S_HC[$name]=$(echo "${hc[*]}" | median) S_SC[$name]=$(echo "${sc[*]}" | median)
  say "bench: /send $name: helper ${S_HP[$name]} s to last byte (cpu ${S_HC[$name]} ms), socat ${S_SP[$name]} s (cpu ${S_SC[$name]} ms)"
done

# The store-and-forward floor of the large job. curl and socat spend a good
# part of the figures above starting up; bench/sendclient.c holds the whole
# request (or the raw job) in memory, connects first and times from its first
# byte sent with the monotonic clock. A helper that first takes in the whole
# request and then sends the job cannot beat the sum of (b) and (c):
#   (a) helper:    POST /send to the helper, until the whole answer is in
#   (b) hand-over: the same request bytes to a reader of the client's own on
#                  127.0.0.1 that drops them, until it has read the last byte
#   (c) raw:       the job's bytes straight to the printer, half-close, until
#                  the printer closes
# The three take turns, so they see the same load. The printer's record
# gives the time of its last byte for (a) and (c) as well (the client prints
# the wall-clock time of its first byte beside its own figure).
FL_HA=() FL_HP=() FL_HO=() FL_RC=() FL_RP=() FL_CONN=()
for ((r = 1; r <= SEND_RUNS; r++)); do
  out=$(in_l "$W/sendclient" helper 127.0.0.1 9109 "$W/big.json")
  read -r secs w0 _ <<<"$out"
  printer_got big
  FL_HA+=("$secs") FL_HP+=("$(sub "$LAST_BYTE" "$w0")")
  out=$(in_l "$W/sendclient" handover "$W/big.json")
  FL_HO+=("${out%% *}")
  out=$(in_l "$W/sendclient" raw "$PRINTER" 9100 "$W/big.bin")
  read -r secs w0 conn <<<"$out"
  printer_got big
  FL_RC+=("$secs") FL_RP+=("$(sub "$LAST_BYTE" "$w0")") FL_CONN+=("$conn")
  say "bench: floor run $r: helper ${FL_HA[-1]} s to answer (${FL_HP[-1]} s to last byte), hand-over ${FL_HO[-1]} s, raw ${FL_RC[-1]} s to close (${FL_RP[-1]} s to last byte)"
done
FL_HAM=$(echo "${FL_HA[*]}" | median) FL_HPM=$(echo "${FL_HP[*]}" | median)
FL_HOM=$(echo "${FL_HO[*]}" | median)
FL_RCM=$(echo "${FL_RC[*]}" | median) FL_RPM=$(echo "${FL_RP[*]}" | median)
FL_CONNM=$(echo "${FL_CONN[*]}" | median)
FLOOR=$(awk -v a="$FL_HOM" -v b="$FL_RCM" 'BEGIN { printf "%.6f", a + b }')
FLOOR_P=$(awk -v a="$FL_HOM" -v b="$FL_RPM" 'BEGIN { printf "%.6f", a + b }')
FLOOR_RATIO=$(ratio "$FL_HAM" "$FLOOR")
say "bench: /send of the large job from memory: $FL_HAM s against the floor $FLOOR s ($FL_HOM + $FL_RCM): $FLOOR_RATIO"
AFTER_SEND_KB=$(status_kb "$HPID" VmRSS)

# CPU per MiB of print data, helper and socat.
BIG_MIB=$(awk -v b=$BIG 'BEGIN { printf "%.4f", b / 1048576 }')
CPU_H=$(awk -v c="${S_HC[big]}" -v m="$BIG_MIB" 'BEGIN { printf "%.1f", c / m }')
CPU_S=$(awk -v c="${S_SC[big]}" -v m="$BIG_MIB" 'BEGIN { printf "%.1f", c / m }')

# Where the time of a large job goes: the system calls of one more job.
SEND_RATIO=$(ratio "${S_HP[big]}" "${S_SP[big]}")
strace -c -f -p "$HPID" -o "$W/strace-send.txt" 2>/dev/null &
SPID=$!
sleep 0.5
in_l "${SEND_CMD[@]/JOB.json/$W/big.json}" >/dev/null
printer_got big
sleep 0.3
kill -INT "$SPID" 2>/dev/null || true
wait "$SPID" 2>/dev/null || true
PERF_SEND=
if command -v perf >/dev/null; then
  # -N: nothing goes into perf's build-id cache in the home folder.
  perf record -q -N -F 2000 -o "$W/perf-send.data" -p "$HPID" >/dev/null 2>&1 &
  PPID_=$!
  sleep 0.5
  in_l "${SEND_CMD[@]/JOB.json/$W/big.json}" >/dev/null
  printer_got big
  sleep 0.3
  kill -INT "$PPID_" 2>/dev/null || true
  wait "$PPID_" 2>/dev/null || true
  PERF_SEND=$(perf report -i "$W/perf-send.data" --no-children --sort sym --stdio 2>/dev/null |
    grep -v '^#' | grep -v '^$' | head -n 12 | cut -c1-150 || true)
fi
fi

# ---- 3. the bridge ------------------------------------------------------------------

if runs hello; then
HELLO=$(in_l curl -sS --noproxy '*' http://127.0.0.1:9109/hello)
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
fi

# ---- 5. many connections: large bodies at once ----------------------------------------

BODIES=256
BODY_SIZE=$((16 * 1048576))
if runs bodies; then
  # Every body is admitted (Host 127.0.0.1:9109, no Origin) and is exactly
  # the 16 MiB limit; the JSON names no printer, so each is answered
  # {"ok":false,"error":"no printer address"} once it has been read.
  BODIES_CMD=("$PY" "$HERE/bodies.py" --port 9109 --count $BODIES --size $BODY_SIZE --deadline 600)
  B_BEFORE=$(status_kb "$HPID" VmRSS)
  echo 5 >"/proc/$HPID/clear_refs" # start VmHWM again from the current VmRSS
  c0=$(cpu_ticks "$HPID")
  timeout 900 ip netns exec "$L" "${BODIES_CMD[@]}" >"$W/bodies.txt"
  c1=$(cpu_ticks "$HPID")
  B_HWM=$(status_kb "$HPID" VmHWM)
  B_AFTER=$(status_kb "$HPID" VmRSS)
  B_CPU=$(awk -v c=$((c1 - c0)) -v t="$TICK" 'BEGIN { printf "%.0f", c * 1000 / t }')
  bval() { awk -v k="$1" '$1 == k { print $2 }' "$W/bodies.txt"; }
  B_ANSWERED=$(bval answered) B_RIGHT=$(bval right) B_SENT=$(bval sent) B_CONNECTED=$(bval connected)
  B_WALL=$(bval wall) B_FIRST=$(bval first) B_MEDIAN=$(bval median)
  B_KINDS=$(sed -n 's/^\(answer\|failed\) //p' "$W/bodies.txt")
  say "bench: $BODIES bodies of 16 MiB: $B_RIGHT of $BODIES answered right in $B_WALL s, VmHWM $B_HWM kB"
fi

# ---- 5. many connections: idle connections ------------------------------------------------

IDLE_N=3000
idle_run() { # OUTPUT COMMAND...: runs the client, at most 5 minutes, its output to OUTPUT
  local out=$1
  shift
  timeout 300 "$@" >"$out" 2>&1 || { say "bench: the idle-connection client failed:"; cat "$out" >&2; exit 1; }
}
ival() { awk -v k="$2" '$1 == k { $1 = ""; sub(/^ /, ""); print }' "$1"; }
# "ok 0.0042" -> "answered in 4.2 ms"; "fail 2.0010 no answer" -> "not answered (no answer, 2001 ms)"
hello_said() {
  local v=$1
  if [[ $v == ok\ * ]]; then
    echo "answered in $(ms1 "${v#ok }") ms"
  else
    v=${v#fail }
    echo "not answered (${v#* }, $(ms "${v%% *}") ms)"
  fi
}
hello_met() { [[ $1 == ok\ * ]] && awk -v s="${1#ok }" 'BEGIN { exit !(s <= 2) }'; }
IDLE_CMD=("$PY" "$HERE/idle.py" --port 9109 --count $IDLE_N --settle 2 --limit 2)
if runs idle; then
  idle_run "$W/idle-native.txt" ip netns exec "$L" "${IDLE_CMD[@]}" --pid "$HPID"
  say "bench: $IDLE_N idle connections: $(tr '\n' ' ' <"$W/idle-native.txt")"
fi

if ((NEED_LAN)); then
  kill -TERM "$HPID"
  wait "$HPID" 2>/dev/null || true
  HPID=
fi

# ---- 4b. a search with a /22 search range --------------------------------------------

# The block is the /22 that holds the laptop's own /24, 192.168.76.0/22 (an
# office on a /22 whose laptops were set up with a /24). Its other three
# /24s are routed through the LAN namespace's $OL_FIRST_HOST, which forwards
# nothing: their silent addresses run into the time-out like the own
# block's. A helper of its own starts with the range in its settings file.
if runs range; then
RBLOCK=192.168.76.0/22
R_FIRST=192.168.76.0 R_LAST=192.168.79.255
R_EXTRA="192.168.76.30 192.168.78.0 192.168.79.254"
ip -n "$L" route add "$RBLOCK" via "$OL_FIRST_HOST"
r_printers=()
for a in $R_EXTRA; do
  ip -n "$OL_LAN" addr add "$a/32" dev lap0
  r_printers+=("sink@$a")
done
"$LAN_SH" printer "$ID" "${r_printers[@]}" </dev/null >/dev/null
# shellcheck disable=SC2086 # lists of words
# The send section's fast printer, when that section ran, answers in the own
# /24 as well.
R_WANT=$(printf '%s\n' $WANT $R_EXTRA ${PRINTER:-} | sort -t. -k3,3n -k4,4n | tr '\n' ' ')
R_WANT=${R_WANT% }
# What both try: every address of the /22 but its first and last, the own
# address, and the own /24's .0 and .255 (which the helper's search of its
# own /24 leaves out).
R_EXCLUDE="$OL_LAPTOP_A,$R_FIRST,$R_LAST,$PREFIX.0,$PREFIX.255"
R_HOSTS=$((1024 - 5))
R_DATA=$W/appdata-range/Dorvel\ Printer\ Helper
mkdir -p "$R_DATA"
printf '{"searchRanges":["%s"]}' "$RBLOCK" >"$R_DATA/settings.json"
ip netns exec "$L" env AppData="$W/appdata-range" "$HELPER" </dev/null >"$W/helper-range.out" 2>"$W/helper-range.err" &
HPID=$!
for ((i = 0; i < 200; i++)); do
  in_l curl -s --noproxy '*' -m 2 -o /dev/null http://127.0.0.1:9109/hello && break
  kill -0 "$HPID" 2>/dev/null || { say "bench: the helper with a range ended before it answered"; exit 1; }
  sleep 0.05
done
for ((i = 0; i < 600; i++)); do
  grep -q 'looked for printers: ' "$R_DATA/helper.log" 2>/dev/null && break
  sleep 0.1
done
grep -qF "office policies: SearchRanges [$RBLOCK]" "$R_DATA/helper.log" ||
  { say "bench: the helper did not take the range"; exit 1; }
NMAP_RANGE=(nmap -sT -Pn -n -p9100 --max-retries 0
  --min-parallelism $WORKERS --max-parallelism $WORKERS
  --min-hostgroup 1024 --max-hostgroup 1024
  --initial-rtt-timeout ${FIND_TIMEOUT_MS}ms --min-rtt-timeout ${FIND_TIMEOUT_MS}ms
  --max-rtt-timeout ${FIND_TIMEOUT_MS}ms
  --exclude "$R_EXCLUDE" -oG - "$RBLOCK")
R_FIND_CMD=(curl -sS --noproxy '*' -m 60 -H 'Content-Type: application/json'
  --data "{\"timeoutMs\":$FIND_TIMEOUT_MS}" -o FILE -w '%{time_total}' http://127.0.0.1:9109/find)
r_want_json="{\"ok\":true,\"found\":[$(for h in $R_WANT; do printf '"%s",' "$h"; done | sed 's/,$//')]}"
r_open() { awk '/Ports: 9100\/open/ { print $2 }' "$1" | sort -t. -k3,3n -k4,4n | tr '\n' ' ' | sed 's/ $//'; }
R_H=() R_HT=() R_N=() R_NT=()
for ((r = 1; r <= FIND_RUNS; r++)); do
  sleep 3.5 # as settle() above
  t0=$(now)
  ht=$(in_l "${R_FIND_CMD[@]/FILE/$W/find-range.json}")
  t1=$(now)
  [[ $(cat "$W/find-range.json") == "$r_want_json" ]] ||
    { say "bench: /find with a range answered $(cat "$W/find-range.json"), want $r_want_json"; exit 1; }
  R_H+=("$(sub "$t1" "$t0")") R_HT+=("$ht")
  sleep 3.5
  t0=$(now)
  in_l "${NMAP_RANGE[@]}" >"$W/nmap-range.txt" 2>"$W/nmap-range.err"
  t1=$(now)
  [[ $(r_open "$W/nmap-range.txt") == "$R_WANT" ]] ||
    { say "bench: nmap found $(r_open "$W/nmap-range.txt") in $RBLOCK, want $R_WANT"; exit 1; }
  R_N+=("$(sub "$t1" "$t0")") R_NT+=("$(sed -n 's/.* scanned in \([0-9.]*\) seconds.*/\1/p' "$W/nmap-range.txt")")
  say "bench: range run $r: helper ${R_H[-1]} s (request ${R_HT[-1]} s), nmap ${R_N[-1]} s (own ${R_NT[-1]} s)"
done
R_HM=$(echo "${R_H[*]}" | median)
R_HTM=$(echo "${R_HT[*]}" | median)
R_NM=$(echo "${R_N[*]}" | median)
R_NTM=$(echo "${R_NT[*]}" | median)
R_ROUNDS=$(((R_HOSTS + WORKERS - 1) / WORKERS))
R_IDEAL=$(awk -v r=$R_ROUNDS -v t=$FIND_TIMEOUT_MS 'BEGIN { printf "%.3f", r * t / 1000 }')
kill -TERM "$HPID"
wait "$HPID" 2>/dev/null || true
HPID=
fi

if ((NEED_LAN)); then
  "$LAN_SH" down "$ID" >/dev/null 2>&1
fi

# ---- 5. many connections: idle connections under Wine --------------------------------------

# The Windows helper as the installed copy in a Wine prefix of the build
# tree, in a namespace with only lo where the prefix's wineserver runs (Wine
# makes the sockets there), with an X server of its own, a temporary HOME and
# winemenubuilder off, so that Wine writes nothing into the real home folder.
WINE_NOTE=
if runs idle && [[ -n $WINEXE ]]; then
  for tool in wine wineserver Xvfb; do
    command -v "$tool" >/dev/null || WINE_NOTE="not measured: no $tool on this machine"
  done
  WPREFIX=$REPO/build/wine-bench
  if [[ -z $WINE_NOTE ]]; then
    mkdir -p "$WPREFIX" "$W/winehome"
    exec 8>"$WPREFIX.lock"
    flock -w 300 8 || WINE_NOTE="not measured: another run kept $WPREFIX for 5 minutes"
  fi
  if [[ -z $WINE_NOTE ]]; then
    DISPLAY_NUM=
    for n in $(seq $((200 + $$ % 200)) 499); do
      [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { DISPLAY_NUM=$n; break; }
    done
    ip netns add "$WINE_NS"
    ip -n "$WINE_NS" link set lo up
    WINE_ENV=(ip netns exec "$WINE_NS" env HOME="$W/winehome" XDG_CONFIG_HOME="$W/winehome/.config"
      XDG_DATA_HOME="$W/winehome/.local/share" XDG_CACHE_HOME="$W/winehome/.cache"
      WINEPREFIX="$WPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
      DISPLAY=":$DISPLAY_NUM")
    ip netns exec "$WINE_NS" Xvfb ":$DISPLAY_NUM" -screen 0 1024x768x24 -nolisten tcp >"$W/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for ((i = 0; i < 50; i++)); do
      [[ -e /tmp/.X11-unix/X$DISPLAY_NUM ]] && break
      sleep 0.1
    done
    # A server of this prefix running elsewhere would give the helper the
    # machine's own loopback: end it first.
    HOME="$W/winehome" WINEPREFIX="$WPREFIX" wineserver -k >/dev/null 2>&1 || true
    "${WINE_ENV[@]}" wineserver -p
    if [[ ! -f $WPREFIX/system.reg ]]; then
      say "bench: creating the Wine prefix $WPREFIX"
      timeout 600 "${WINE_ENV[@]}" wineboot -i >"$W/wineboot.log" 2>&1 || true
      [[ -d $WPREFIX/drive_c/windows/system32 ]] || WINE_NOTE="not measured: Wine could not make its prefix"
    fi
  fi
  if [[ -z $WINE_NOTE ]]; then
    wuser=$(id -un)
    WDATA="$WPREFIX/drive_c/users/$wuser/AppData/Roaming/Dorvel Printer Helper"
    WINSTALL="$WPREFIX/drive_c/users/$wuser/AppData/Local/Programs/Dorvel Printer Helper"
    rm -rf "$WDATA" "$WINSTALL"
    mkdir -p "$WINSTALL"
    # The installed copy, so that the start is a normal run and not an install.
    cp "$WINEXE" "$WINSTALL/Dorvel Printer Helper.exe"
    "${WINE_ENV[@]}" wine "C:\\users\\$wuser\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe" \
      </dev/null >"$W/wine-helper.out" 2>&1 &
    WINE_START_PID=$!
    for ((i = 0; i < 120; i++)); do
      ip netns exec "$WINE_NS" curl -s --noproxy '*' -m 2 -o /dev/null http://127.0.0.1:9109/hello && break
      sleep 0.5
    done
    # The helper's Wine process (its command line is the executable's Windows
    # path) and the prefix's wineserver, which holds every socket.
    WPID='' WSPID=
    for p in $(ip netns pids "$WINE_NS"); do
      [[ $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) == *'\Dorvel Printer Helper.exe'* ]] && WPID=$p
      [[ $(cat "/proc/$p/comm" 2>/dev/null) == wineserver* ]] && WSPID=$p
    done
    if [[ -z $WPID || -z $WSPID ]]; then
      WINE_NOTE="not measured: the helper did not start under Wine"
    else
      W_IDLE_THREADS=$(ls "/proc/$WPID/task" | wc -l)
      for n in 1000 3000; do
        idle_run "$W/idle-wine-$n.txt" ip netns exec "$WINE_NS" "$PY" "$HERE/idle.py" --port 9109 --count $n \
          --settle 3 --limit 2 --pid "$WPID" --also "$WSPID"
        say "bench: $n idle connections under Wine: $(tr '\n' ' ' <"$W/idle-wine-$n.txt")"
        # Until the helper is back to its idle threads (bounded).
        for ((i = 0; i < 60; i++)); do
          (($(ls "/proc/$WPID/task" 2>/dev/null | wc -l) <= W_IDLE_THREADS + 2)) && break
          sleep 0.5
        done
      done
    fi
    ip netns exec "$WINE_NS" curl -s --noproxy '*' -m 5 -X POST -o /dev/null http://127.0.0.1:9109/quit || true
    for ((i = 0; i < 100; i++)); do
      [[ -n ${WPID:-} ]] && kill -0 "$WPID" 2>/dev/null || break
      sleep 0.2
    done
  fi
  if [[ -e /run/netns/$WINE_NS ]]; then
    timeout 20 "${WINE_ENV[@]}" wineserver -k >/dev/null 2>&1 || true
    for p in ${WINE_START_PID:-} ${XVFB_PID:-}; do
      kill -TERM "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    done
    for p in $(ip netns pids "$WINE_NS" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$WINE_NS" 2>/dev/null || true
  fi
  WINE_ENV=()
  [[ -n $WINE_NOTE ]] && say "bench: Windows helper under Wine: $WINE_NOTE"
fi

# ---- 4. footprint: start-up -------------------------------------------------------------

if runs start; then
ip netns add "$START_NS"
ip -n "$START_NS" link set lo up
mkdir -p "$W/start-appdata"
in_s() { ip netns exec "$START_NS" "$@"; }
if [[ -z $HELLO ]]; then
  # The helper's own answer, for nginx to give the same bytes.
  ip netns exec "$START_NS" env AppData="$W/start-appdata" "$HELPER" </dev/null >/dev/null 2>&1 &
  first=$!
  for ((i = 0; i < 100; i++)); do
    HELLO=$(in_s curl -s --noproxy '*' -m 1 http://127.0.0.1:9109/hello || true)
    [[ -n $HELLO ]] && break
    sleep 0.05
  done
  kill -TERM "$first"
  wait "$first" 2>/dev/null || true
fi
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
fi
LOAD_END=$(loadavg)

# ---- the report ---------------------------------------------------------------------------

WIN_SIZE=
[[ -n $WINEXE ]] && WIN_SIZE=$(stat -c %s "$WINEXE")
HELPER_SHA=$(sha256sum "$HELPER" | cut -c1-16)
COMMIT=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo unknown)
DIRTY=$(git -C "$REPO" status --porcelain -- src 2>/dev/null | wc -l)
f1() { awk -v v="$1" 'BEGIN { printf "%.1f", v }'; }
# yes when both figures met their aims
both() { [[ $1 == yes && $2 == yes ]] && echo yes || echo "**no**"; }
big_mib=$(awk -v b=$BIG 'BEGIN { printf "%.2f", b / 1048576 }')
if runs find; then
  FIND_CMD_TEXT=$(shown "${FIND_CMD[@]}")
  NMAP_FIXED_TEXT=$(shown "${NMAP_FIXED[@]}")
fi
if runs range; then
  R_FIND_CMD_TEXT=$(shown "${R_FIND_CMD[@]}")
  NMAP_RANGE_TEXT=$(shown "${NMAP_RANGE[@]}")
fi
if runs send; then
  SEND_CMD_TEXT=$(shown "${SEND_CMD[@]}")
  SOCAT_TEXT=$(shown "${SOCAT_CMD[@]}")
  extra_ratio=$(awk -v e=$PEAK_EXTRA -v b=$BIG 'BEGIN { printf "%.2f", e * 1024 / b }')
fi
if runs hello; then
  read -r h16 _ <<<"${WH[16]}"
  read -r h64 _ <<<"${WH[64]}"
  read -r n16 _ <<<"${WN[16]}"
  read -r n64 _ <<<"${WN[64]}"
fi
# One row of the idle-connection figures: label count file [wine]
idle_row() {
  local f=$3 wsv="-"
  [[ -n ${4:-} ]] && wsv="$(ival "$f" also_threads_max) / $(ival "$f" also_fds_max)"
  echo "| $1 | $2 | $(ival "$f" connected) | $(ival "$f" threads_before) | $(ival "$f" threads_max) | $(ival "$f" threads_after) | $(hello_said "$(ival "$f" hello_open)") | $(ival "$f" still_open) | $(hello_said "$(ival "$f" hello_after)") | $wsv |"
}
# The summary row of one idle-connection run: label file
idle_summary() {
  local f=$2 t
  t=$(ival "$f" threads_max)
  echo "| $1 | $t threads; a new /hello $(hello_said "$(ival "$f" hello_open)") | aim: 64 threads, /hello within 2 s | $(ratio "$t" 64) | <= 1 | $(both "$(met "$t" "<=" 64)" "$(hello_met "$(ival "$f" hello_open)" && echo yes)") |"
}

{
  cat <<EOF
# Performance

Measured by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): every figure beside its reference, measured in the same run on the same machine.
Reproduce with \`sudo bench/run.sh build/linux/dorvel-printer-helper [build/windows/Dorvel-Printer-Helper.exe]\` (about eight minutes; it installs nmap, wrk, nginx-light, socat and time from Debian when they are missing; the figures under Wine need Wine and Xvfb, as the Windows tests do). \`BENCH_ONLY=send,hello,bodies,idle\` (any of find, range, send, hello, bodies, idle, start) runs only those sections and writes its report to build/performance-partial.md.
The run is not part of the tests' pass/fail: nothing here is asserted, except that every answer was right (each search found exactly the printers of the block, each job arrived whole at the printer, byte for byte).
EOF
  [[ -n $ONLY ]] && printf '\nThis report is of the sections %s only (BENCH_ONLY).\n' "${ONLY//,/, }"
  cat <<EOF

Machine: $(nproc) CPUs shared with other work, Linux $(uname -r); load average $LOAD_START at the start and $LOAD_END at the end.
Times on a shared, busy machine wander; the tables give medians, and the reference always ran interleaved with the helper, so both saw the same load.
Helper: \`$HELPER\` (sha256 $HELPER_SHA…), built from ${BENCH_BUILT_FROM:-commit $COMMIT$( ((DIRTY)) && echo " with $DIRTY changed file(s) under src/ not yet committed")}.

## Summary

| Figure | Helper | Reference | Ratio | Aim | Met |
|---|---|---|---|---|---|
EOF
  if runs find; then
    cat <<EOF
| Search of one /24 ($HOSTS hosts, $SILENT silent), 400 ms: the /find request, median of $FIND_RUNS | $(ms "$FIND_HTM") ms | ideal bound: $ROUNDS rounds x 400 ms = $(ms "$IDEAL") ms | $(ratio "$FIND_HTM" "$IDEAL") | <= 1.10 | $(met "$(ratio "$FIND_HTM" "$IDEAL")" "<=" 1.10) |
| Search of the same /24, whole client command (curl; nmap) | $(ms "$FIND_HM") ms | nmap connect scan, fixed 400 ms time-out, 64 in flight: $(ms "$FIND_NM") ms | $(ratio "$FIND_HM" "$FIND_NM") | <= 1.00 | $(met "$(ratio "$FIND_HM" "$FIND_NM")" "<=" 1.00) |
EOF
  fi
  if runs range; then
    cat <<EOF
| Search with a /22 search range ($RBLOCK, $R_HOSTS addresses), 400 ms: the /find request, median of $FIND_RUNS | $(ms "$R_HTM") ms | ideal bound: $R_ROUNDS rounds x 400 ms = $(ms "$R_IDEAL") ms | $(ratio "$R_HTM" "$R_IDEAL") | <= 1.10 | $(met "$(ratio "$R_HTM" "$R_IDEAL")" "<=" 1.10) |
| Search with the /22 range, whole client command (curl; nmap) | $(ms "$R_HM") ms | nmap connect scan of the same addresses, fixed 400 ms time-out, 64 in flight: $(ms "$R_NM") ms | $(ratio "$R_HM" "$R_NM") | <= 1.00 | $(met "$(ratio "$R_HM" "$R_NM")" "<=" 1.00) |
EOF
  fi
  if runs send; then
    cat <<EOF
| /send of $big_mib MiB to a printer that reads as fast as the machine allows, request to the printer's last byte, median of $SEND_RUNS | $(ms "${S_HP[big]}") ms | socat, same bytes, same printer: $(ms "${S_SP[big]}") ms | $SEND_RATIO | <= 1.5 | $(met "$SEND_RATIO" "<=" 1.5) |
| /send of $big_mib MiB, in-memory client, against the store-and-forward floor (hand-over + raw send): request to the whole answer, median of $SEND_RUNS | $(ms1 "$FL_HAM") ms | floor: hand-over $(ms1 "$FL_HOM") ms + raw send $(ms1 "$FL_RCM") ms = $(ms1 "$FLOOR") ms | $FLOOR_RATIO | <= 1.2 | $(met "$FLOOR_RATIO" "<=" 1.2) |
| CPU per MiB of print data in that job (user + system), median of $SEND_RUNS | $CPU_H ms/MiB | socat: $CPU_S ms/MiB | $(ratio "$CPU_H" "$CPU_S") | - | - |
| Extra peak memory during the $big_mib MiB job (VmHWM - VmRSS before it) | $(mib $PEAK_EXTRA) MiB | the print data: $big_mib MiB | $extra_ratio | <= 2 | $(met "$extra_ratio" "<=" 2) |
EOF
  fi
  if runs hello; then
    cat <<EOF
| /hello, wrk, 16 keep-alive connections | $h16 req/s | nginx, same bytes: $n16 req/s | $(ratio "$h16" "$n16") | >= 0.9 | $(met "$(ratio "$h16" "$n16")" ">=" 0.9) |
| /hello, wrk, 64 keep-alive connections | $h64 req/s | nginx, same bytes: $n64 req/s | $(ratio "$h64" "$n64") | >= 0.9 | $(met "$(ratio "$h64" "$n64")" ">=" 0.9) |
EOF
  fi
  if runs bodies; then
    cat <<EOF
| Peak memory (VmHWM) with $BODIES admitted 16 MiB request bodies sent at once | $(mib "$B_HWM") MiB | aim: 160 MiB | $(ratio "$(mib "$B_HWM")" 160) | <= 1 | $(met "$(mib "$B_HWM")" "<=" 160) |
| The same $BODIES requests: answered right, and the time until the last answer | ${B_RIGHT:-0} of $BODIES in ${B_WALL:--} s | aim: all $BODIES | $(ratio "${B_RIGHT:-0}" $BODIES) | >= 1 | $(met "${B_RIGHT:-0}" ">=" $BODIES) |
EOF
  fi
  if runs idle; then
    idle_summary "Native helper with 3,000 idle connections open: most threads, and a new /hello" "$W/idle-native.txt"
    if [[ -z $WINEXE ]]; then
      echo "| Windows helper under Wine with 1,000 and 3,000 idle connections open | not measured (no executable given) | aim: 64 threads, /hello within 2 s | - | <= 1 | - |"
    elif [[ -n $WINE_NOTE ]]; then
      echo "| Windows helper under Wine with 1,000 and 3,000 idle connections open | $WINE_NOTE | aim: 64 threads, /hello within 2 s | - | <= 1 | - |"
    else
      idle_summary "Windows helper under Wine with 1,000 idle connections open: threads of its Wine process, and a new /hello" "$W/idle-wine-1000.txt"
      idle_summary "Windows helper under Wine with 3,000 idle connections open: threads of its Wine process, and a new /hello" "$W/idle-wine-3000.txt"
    fi
  fi
  if [[ -n $IDLE_KB ]]; then
    echo "| Idle memory (VmRSS after the first search) | $(mib "$IDLE_KB") MiB | aim: 4 MiB | $(ratio "$IDLE_KB" 4096) | <= 1 | $(met "$IDLE_KB" "<=" 4096) |"
  fi
  if runs start; then
    echo "| Process start to first answered /hello, median of $START_RUNS | $(f1 "$START_HM") ms | aim: 20 ms (a minimal C server, same clock: $(f1 "$START_FM") ms) | $(ratio "$START_HM" 20) | <= 1 | $(met "$START_HM" "<=" 20) |"
  fi
  if [[ -n $WIN_SIZE ]]; then
    echo "| Size of $(basename "$WINEXE") | $(awk -v b="$WIN_SIZE" 'BEGIN { printf "%.2f", b / 1048576 }') MiB ($WIN_SIZE bytes) | aim: 1.5 MiB | $(awk -v b="$WIN_SIZE" 'BEGIN { printf "%.2f", b / 1572864 }') | <= 1 | $(met "$WIN_SIZE" "<=" 1572864) |"
  else
    echo "| Size of the Windows executable | not measured (no executable given) | aim: 1.5 MiB | - | <= 1 | - |"
  fi

  if runs find; then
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
EOF
  fi

  if runs range; then
    cat <<EOF

## 1b. A search with a /22 search range

A helper of its own, started with \`{"searchRanges":["$RBLOCK"]}\` in its settings file, in the same laptop namespace, whose address on lan1 is removed as for section 1. The range holds the laptop's own /24, $PREFIX.0/24; its other three /24s are routed through the LAN namespace's $OL_FIRST_HOST, which forwards nothing, so that their silent addresses run into the time-out. $(echo "$R_WANT" | wc -w) hosts accept connections on port 9100 ($R_WANT), three of them outside the own /24.
Both sides try the same $R_HOSTS addresses: the /22 without its first and last address, the laptop's own address, and the own /24's .0 and .255 (the helper searches its own /24 first, .1 to .254, then the rest of the range). The script waits 3.5 s before each scan, as in section 1.

| Run | helper, /find request | helper, command | nmap, command | nmap, own |
|---|---|---|---|---|
EOF
    for ((r = 0; r < FIND_RUNS; r++)); do echo "| $((r + 1)) | $(ms "${R_HT[$r]}") ms | $(ms "${R_H[$r]}") ms | $(ms "${R_N[$r]}") ms | $(ms "${R_NT[$r]}") ms |"; done
    cat <<EOF
| median | $(ms "$R_HTM") ms | $(ms "$R_HM") ms | $(ms "$R_NM") ms | $(ms "$R_NTM") ms |

- Helper: \`ip netns exec LAPTOP $R_FIND_CMD_TEXT\` (FILE: where the answer goes; the script checks it)
- nmap: \`ip netns exec LAPTOP $NMAP_RANGE_TEXT\`, with the fixed 400 ms time-out and 64 in flight as in section 1, one host group for the whole block.
EOF
  fi

  if runs send; then
    cat <<EOF

## 2. Printing

The printer is \`bench/fastsink.c\` (compiled by the script) at $PRINTER in the LAN namespace of the office network, an address of its own added after the search: it takes one connection at a time, reads the job in 1 MiB pieces into memory until the sender half-closes, notes the time of the last byte, closes, and only then hashes the job and writes its record (sha256, size, time of the last byte), so that the printer is never the slow end. (The office network's "sink" printer reads 64 KiB at a time in Python and hashes as it reads, which slows both sides.)
The job is random bytes; the helper gets it as the request \`{"host":"$PRINTER","base64":"..."}\` ($BODY_BYTES bytes of body for the largest job, just under the 16 MiB body limit), socat gets the raw bytes.
"To the printer's last byte" is the time from starting the client to the moment the printer read the job's last byte (the time in its record, the same wall clock); "to the answer" is until the client process ended (socat ends when the printer has closed its side, like the helper's answer).
CPU is the helper process's user and system time for the job (from /proc/PID/stat, 10 ms ticks, all threads), and socat's own (bash's \`time\`, to the millisecond); per MiB, the $big_mib MiB job's median divided by $big_mib.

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
- Printer: \`ip netns exec LAN fastsink $PRINTER 9100 LOG READY\`
- CPU per MiB of print data for the $big_mib MiB job: helper $CPU_H ms/MiB, socat $CPU_S ms/MiB (the helper also reads the request over loopback and decodes its base64).
- Memory: before each $big_mib MiB job the script writes 5 to /proc/PID/clear_refs (which starts VmHWM again from the current VmRSS) and reads VmRSS; after the job it reads VmHWM. Largest difference: $(mib $PEAK_EXTRA) MiB ($PEAK_IDLE kB before, $PEAK_HWM kB peak).
  VmRSS of the helper after all the print jobs: $(mib "$AFTER_SEND_KB") MiB (it was $(mib "$IDLE_KB") MiB before them).

The store-and-forward floor. Much of a \`curl\` or \`socat\` figure above for a job this size is the client process starting, so the $big_mib MiB job is sent $SEND_RUNS times more from \`bench/sendclient.c\` (compiled by the script), which holds the whole request (header and JSON body) or the raw job in memory, connects first, and times with the monotonic clock from its first byte sent. A helper that takes in the whole request before it sends the job cannot do better than handing the request over loopback plus sending the raw job to the printer, so the floor is the sum of these two, each timed the same way. It leaves out the helper's own work on the request (parsing the JSON, decoding the base64), so whatever that costs shows in the ratio:

- helper: the request to the helper over one connection, until the whole answer (\`{"ok":true}\`) is in; the helper's connection to the printer is part of it
- hand-over: the same request bytes to a reader thread of the client's own on 127.0.0.1 (a port the system picks, in the laptop namespace) that reads 1 MiB at a time and drops the bytes, until it has read the last one
- raw send: the job's bytes straight to the printer, \`shutdown(SHUT_WR)\`, until the printer closes (connecting took $(ms1 "$FL_CONNM") ms, median, not counted)

The three take turns, so they see the same load. "To the printer's last byte" is from the printer's record as above, against the wall-clock time the client took at its first byte. The ratio is the helper's time to the answer over hand-over plus raw send to the printer's close.

| Run | helper to answer | helper to printer's last byte | hand-over | raw send to close | raw send to printer's last byte | floor (hand-over + raw to close) | ratio |
|---|---|---|---|---|---|---|---|
EOF
    for ((r = 0; r < SEND_RUNS; r++)); do
      fl=$(awk -v a="${FL_HO[$r]}" -v b="${FL_RC[$r]}" 'BEGIN { printf "%.6f", a + b }')
      echo "| $((r + 1)) | $(ms1 "${FL_HA[$r]}") ms | $(ms1 "${FL_HP[$r]}") ms | $(ms1 "${FL_HO[$r]}") ms | $(ms1 "${FL_RC[$r]}") ms | $(ms1 "${FL_RP[$r]}") ms | $(ms1 "$fl") ms | $(ratio "${FL_HA[$r]}" "$fl") |"
    done
    cat <<EOF
| median | $(ms1 "$FL_HAM") ms | $(ms1 "$FL_HPM") ms | $(ms1 "$FL_HOM") ms | $(ms1 "$FL_RCM") ms | $(ms1 "$FL_RPM") ms | $(ms1 "$FLOOR") ms | $FLOOR_RATIO |

- To the printer's last byte on both sides: helper $(ms1 "$FL_HPM") ms against hand-over plus raw send to the printer's last byte, $(ms1 "$FLOOR_P") ms: $(ratio "$FL_HPM" "$FLOOR_P").
- \`ip netns exec LAPTOP sendclient helper 127.0.0.1 9109 JOB.json\`, \`ip netns exec LAPTOP sendclient handover JOB.json\`, \`ip netns exec LAPTOP sendclient raw $PRINTER 9100 JOB.bin\` (each prints its seconds, the wall-clock time of its first byte and the seconds it took to connect)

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
  fi

  if runs hello; then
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
EOF
  fi

  if [[ -n $IDLE_KB ]] || runs start || [[ -n $WIN_SIZE ]]; then
    printf '\n## 4. Footprint\n\n'
  fi
  if [[ -n $IDLE_KB ]]; then
    echo "- Idle memory: VmRSS of the native helper after its start-up search on the office network: $(mib "$IDLE_KB") MiB ($IDLE_KB kB, $IDLE_THREADS threads)."
  fi
  if runs start; then
    cat <<EOF
- Start-up: \`bench/startclock.c\` takes the monotonic clock, forks and execs the server, and tries \`GET /hello\` on 127.0.0.1 every 100 µs until an answer with status 200 is in; then it stops the server with SIGTERM. $START_RUNS runs each, taking turns, in a namespace with only lo:
  - helper: median $(f1 "$START_HM") ms, min $(echo "$START_H" | minimum) ms, max $(echo "$START_H" | maximum) ms (\`ip netns exec NS env AppData=DIR startclock 9109 1 -- HELPER\`); by the moment of the answer its threads had used $(f1 "$START_HCPU") ms of CPU and spent $(f1 "$START_HWAIT") ms ready but waiting for a CPU (medians, from /proc/PID/task/*/schedstat, summed over the threads, so the two can add up to more than the elapsed time)
  - the floor of this clock, a minimal C server that answers on the port (\`startclock --serve\`, same clock): median $(f1 "$START_FM") ms, min $(echo "$START_F" | minimum) ms, max $(echo "$START_F" | maximum) ms; CPU $(f1 "$START_FCPU") ms, waiting $(f1 "$START_FWAIT") ms
  - nginx, same clock, same answer: median $(f1 "$START_NM") ms, min $(echo "$START_N" | minimum) ms, max $(echo "$START_N" | maximum) ms
  - all helper runs (ms): $START_H
EOF
  fi
  if [[ -n $WIN_SIZE ]]; then
    echo "- Windows executable: \`$WINEXE\`, $WIN_SIZE bytes ($(awk -v b="$WIN_SIZE" 'BEGIN { printf "%.2f", b / 1048576 }') MiB; aim 1.5 MiB = 1572864 bytes)."
  elif [[ -n $IDLE_KB ]] || runs start; then
    echo "- Windows executable: not given to this run."
  fi

  if runs bodies || runs idle; then
    printf '\n## 5. Many connections\n'
  fi
  if runs bodies; then
    cat <<EOF

### Large request bodies at once

$BODIES connections in the laptop namespace each send \`POST /send\` with \`Host: 127.0.0.1:9109\` (admitted) and \`Content-Length: $BODY_SIZE\` (the body limit), a JSON body of exactly that size: \`{"base64":"..."}\` with 12 MiB of random print data and no \`"host"\`, which the helper answers \`{"ok":false,"error":"no printer address"}\` once it has read the body.
\`bench/bodies.py\` (Python, standard library, one copy of the request in memory) makes all the connections first, then sends every request at once, at most 256 KiB per connection per turn so that they all move along together; the clock starts with the first byte sent. Before it the script writes 5 to /proc/PID/clear_refs (VmHWM starts again from the current VmRSS); after the last answer it reads VmHWM.

| Requests | connected | whole body sent | answered | right answer | first answer | median answer | last answer | VmRSS before | peak (VmHWM) | VmRSS after | helper CPU |
|---|---|---|---|---|---|---|---|---|---|---|---|
| $BODIES x 16 MiB | ${B_CONNECTED:--} | ${B_SENT:--} | ${B_ANSWERED:--} | ${B_RIGHT:--} | ${B_FIRST:--} s | ${B_MEDIAN:--} s | ${B_WALL:--} s | $(mib "$B_BEFORE") MiB | $(mib "$B_HWM") MiB | $(mib "$B_AFTER") MiB | $B_CPU ms |

- \`ip netns exec LAPTOP $(shown "${BODIES_CMD[@]/#$PY/python3}" | sed "s|$HERE/|bench/|")\`
- What came back: $(echo "$B_KINDS" | sed 's/$/;/' | tr '\n' ' ' | sed 's/; $//')
EOF
  fi
  if runs idle; then
    cat <<EOF

### Idle connections

\`bench/idle.py\` opens the connections to 127.0.0.1:9109 and sends nothing on them, waits 2 s (3 s under Wine) for the helper to take them all, then times \`GET /hello\` on a new connection (2 s allowed), counts the idle connections the helper has closed by then, closes them all and, a second later, asks /hello once more (10 s allowed).
The helper's threads are counted from /proc/PID/task every 50 ms; "most" is the highest count while the connections were being made and were open.
The native helper runs in the laptop namespace with its limit of open files raised to $NOFILE (\`prlimit --nofile\`), as Windows has no such limit on sockets.
EOF
    if [[ -n $WINEXE && -z $WINE_NOTE ]]; then
      cat <<EOF
Under Wine ($(wine --version 2>/dev/null)), the executable runs as the installed copy in the Wine prefix build/wine-bench, in a namespace of its own with only lo where the prefix's wineserver runs (Wine makes the sockets there), with Xvfb, a temporary HOME and winemenubuilder off; its threads are those of its Wine process (the process whose command line is the executable's path; Wine's own threads in it included: $W_IDLE_THREADS before the connections). The wineserver, a process of its own, holds every socket: its threads and open descriptors are given beside.
EOF
    fi
    cat <<EOF

| Helper | idle connections | made | threads before | most threads | threads after closing | new /hello while open | still open at the helper | /hello after closing | wineserver: threads / descriptors (most) |
|---|---|---|---|---|---|---|---|---|---|
EOF
    idle_row native $IDLE_N "$W/idle-native.txt"
    if [[ -n $WINEXE && -z $WINE_NOTE ]]; then
      idle_row "Windows, under Wine" 1000 "$W/idle-wine-1000.txt" wine
      idle_row "Windows, under Wine" 3000 "$W/idle-wine-3000.txt" wine
    elif [[ -n $WINEXE ]]; then
      echo "| Windows, under Wine | 1000, 3000 | $WINE_NOTE | | | | | | | |"
    fi
    cat <<EOF

- \`ip netns exec LAPTOP python3 bench/idle.py --port 9109 --count $IDLE_N --settle 2 --limit 2 --pid PID\`
EOF
    if [[ -n $WINEXE && -z $WINE_NOTE ]]; then
      echo "- \`ip netns exec NS python3 bench/idle.py --port 9109 --count 1000 --settle 3 --limit 2 --pid PID --also WINESERVER-PID\` (and \`--count 3000\`)"
    fi
  fi
  if [[ -f $HERE/findings.md ]]; then
    echo
    cat "$HERE/findings.md"
  fi
} >"$OUT"
say "bench: wrote $OUT"

# ---- 5. installed printers: /send with "printer" against lp -o raw -------------------

if runs spool; then
  if [[ ! -x /usr/sbin/cupsd || ! -x /usr/lib/cups/backend/socket || ! -x /usr/bin/lp ]]; then
    say "bench: spool: not measured (cups-daemon, cups and cups-client are needed: scripts/setup.sh)"
  else
    SP_ID=$ID-spool
    "$LAN_SH" up "$SP_ID" --owner $$ >"$W/spool-lan.out" 2>&1 || { say "bench: spool: no office network"; exit 1; }
    # The daemon's folders outside the work folder (0700): its backend runs
    # as the user lp, which must reach the spooled files.
    SP_CUPS=$(mktemp -d /tmp/bench-cups.XXXXXX)
    trap 'cups_stop 2>/dev/null; rm -rf "$SP_CUPS"; "$LAN_SH" down "$SP_ID" >/dev/null 2>&1; cleanup' EXIT
    SP_ENV=$("$LAN_SH" env "$SP_ID")
    SP_LAPTOP=$(sed -n 's/^OL_LAPTOP=//p' <<<"$SP_ENV") SP_P910ND=$(sed -n 's/^OL_P910ND=//p' <<<"$SP_ENV")
    SP_JOBS=$(sed -n 's/^OL_JOBS=//p' <<<"$SP_ENV")
    # shellcheck source=../tests/net/cupslib.sh
    source "$REPO/tests/net/cupslib.sh"
    cups_start "$SP_CUPS" ip netns exec "$SP_LAPTOP" || { say "bench: spool: cupsd did not start"; exit 1; }
    cups_queue receipt "socket://$SP_P910ND:9100" >/dev/null
    mkdir -p "$W/spool-appdata"
    ip netns exec "$SP_LAPTOP" env AppData="$W/spool-appdata" CUPS_SERVER="$CUPS_SOCK" "$HELPER" </dev/null >/dev/null 2>&1 &
    SP_HPID=$!
    for ((i = 0; i < 200; i++)); do
      ip netns exec "$SP_LAPTOP" curl -s --noproxy '*' -m 2 -o /dev/null http://127.0.0.1:9109/hello && break
      sleep 0.05
    done
    head -c 4096 /dev/urandom >"$W/receipt.bin"
    SP_SHA=$(sha256sum "$W/receipt.bin" | cut -d' ' -f1)
    { printf '{"printer":"receipt","base64":"'; base64 -w0 "$W/receipt.bin"; printf '"}'; } >"$W/receipt.json"
    SP_LOG=$SP_JOBS/$SP_P910ND.log
    # The printer records one line per connection; the helper's search (3 s
    # after its start) connects to it too, sending nothing. A job counts once
    # its whole bytes are recorded.
    SP_SEEN=0
    sp_arrived() {
      local i
      SP_SEEN=$((SP_SEEN + 1))
      for ((i = 0; i < 2000; i++)); do
        (($(grep -c "^$SP_SHA 4096 " "$SP_LOG" 2>/dev/null) >= SP_SEEN)) && return 0
        sleep 0.005
      done
      say "bench: spool: job $SP_SEEN did not arrive whole within 10 s"
      exit 1
    }
    SP_H=() SP_L=()
    for ((r = 1; r <= SEND_RUNS * 2; r++)); do
      t0=$(now)
      out=$(ip netns exec "$SP_LAPTOP" curl -sS --noproxy '*' -m 30 -H 'Content-Type: application/json' \
        --data-binary "@$W/receipt.json" http://127.0.0.1:9109/send)
      [[ $out == '{"ok":true}' ]] || { say "bench: spool: /send answered $out"; exit 1; }
      sp_arrived
      SP_H+=("$(sub "$(now)" "$t0")")
      t0=$(now)
      cups_run lp -d receipt -o raw "$W/receipt.bin" >/dev/null
      sp_arrived
      SP_L+=("$(sub "$(now)" "$t0")")
    done
    SP_HM=$(echo "${SP_H[*]}" | median) SP_LM=$(echo "${SP_L[*]}" | median)
    SP_RATIO=$(ratio "$SP_HM" "$SP_LM")
    say "bench: spool: 4 KiB receipt to p910nd's record: /send with printer $SP_HM s, lp -o raw $SP_LM s: $SP_RATIO"
    ip netns exec "$SP_LAPTOP" curl -s --noproxy '*' -m 5 -X POST -o /dev/null http://127.0.0.1:9109/quit || true
    wait "$SP_HPID" 2>/dev/null || true
    cups_stop
    cat >>"$OUT" <<EOF

## Installed printers: a receipt through the system's spooler

A 4 KiB receipt to a CUPS raw queue (a CUPS daemon of the run's own, its socket backend pointing at p910nd on an office network of the run's own), from the request to p910nd's record of the whole job (polled every 5 ms), median of $((SEND_RUNS * 2)) runs, the two ways taking turns:

| Way | median (s) | runs (s) |
|---|---|---|
| \`/send\` with \`"printer":"receipt"\` | $SP_HM | ${SP_H[*]} |
| \`lp -d receipt -o raw\` | $SP_LM | ${SP_L[*]} |
| ratio (aim: at most 1.2) | $SP_RATIO | |
EOF
  fi
fi
