#!/usr/bin/env bash
# 10,000 /send requests from 64 concurrent clients against emulated printers
# that take the job, refuse, reset mid-job, stay silent or keep the
# connection open. The helper must not crash, every answer must be a
# well-formed result with the outcome that printer calls for, every print
# line in helper.log (and on standard error) must be whole and match one
# request, the printers must have received what was answered as printed, and
# the printer list must agree with state.json at the end.
# Usage: test_send_load.sh HELPER-BINARY [REQUESTS] [CLIENTS]
FAULT_DIR=$(cd "$(dirname "$0")" && pwd)
source "$FAULT_DIR/../net/lib.sh"
REQUESTS=${2:-10000}
CLIENTS=${3:-64}

net_begin load
helper_start
# The search 3 s after start replaces the list; let it finish first so that
# the list is known before the load starts.
wait_searches 1 || net_end
scan=$(sed -n 's/.*looked for printers: \[\(.*\)\]$/\1/p' "$DATA/helper.log" | tail -n1)
echo "     the start-up search found: $scan"

# Eight more printers that take jobs, unknown to the list so far: each
# success to one of them grows the list and saves it.
extras=()
for i in 40 41 42 43 44 45 46 47; do
  ip -n "$OL_LAN" addr add "192.168.77.$i/24" dev lap0
  extras+=("sink@192.168.77.$i")
done
"$LAN_SH" printer "$NET_ID" "${extras[@]}" || { echo "could not start the extra printers"; exit 1; }

# Jobs to one printer go out one at a time, so a printer that holds every
# connection for its 2 s drain wait, or a silent one that costs each job its
# 500 ms connect limit, takes only a handful of the jobs: a few hundred of
# them in one printer's line would take longer than the whole run.
targets=()
for h in "$OL_SINK" "$OL_SINK_HIGH" "$OL_SINK_LOW" "$OL_SINK_B"; do targets+=("ok=$h:1-4096:0:60"); done
for i in 40 41 42 43 44 45 46 47; do targets+=("ok=192.168.77.$i:1-4096:0:40"); done
targets+=(
  "ok=$OL_STATUS:1-8192:0:80"
  "ok=$OL_HOLD:1-2048:0:1"
  "reset=$OL_RESET:150000-200000:0:40"
  "refused=$OL_REFUSED:1-512:0:140"
  "silent=$OL_SILENT:1-512:1:1"
)
t0=$(date +%s)
in_laptop timeout 400 python3 "$FAULT_DIR/sendload.py" --count "$REQUESTS" --clients "$CLIENTS" \
  --out "$OL_DIR/answers" "${targets[@]}"
rc=$?
echo "     the load took $(($(date +%s) - t0))s"
check "every one of the $REQUESTS answers is a well-formed result with the expected outcome" test "$rc" = 0
check "the helper is still running" kill -0 "$HELPER_PID"
post /hello ''
check "/hello still answers" test "$STATUS" = 200

# Every log line is whole: a date, a time and a message; and the print lines
# are exactly the requests that were answered, one line each.
python3 - "$DATA/helper.log" "$OL_DIR/helper.err" "$OL_DIR/answers" "$OL_JOBS" "$OL_RESET" <<'EOF'
import collections, os, re, sys
log, err, answers, jobs, reset = sys.argv[1:6]
line_re = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S")
print_re = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d print (\d+) bytes to (\S+): (true|false) (.*)$")
want = collections.Counter(l.rstrip(" \n") for l in open(answers))
bad = 0
for name in (log, err):
    got = collections.Counter()
    broken = []
    for l in open(name, encoding="utf-8", errors="replace"):
        if not line_re.match(l) or not l.endswith("\n"):
            broken.append(l)
            continue
        m = print_re.match(l.rstrip("\n"))
        if m:
            got[f"{m[2]} {m[1]} {m[3]} {m[4]}".rstrip(" ")] += 1
        elif " print " in l:
            broken.append(l)
    what = os.path.basename(name)
    if broken:
        bad += 1
        print(f"FAIL - {what}: {len(broken)} broken line(s), first: {broken[0]!r}")
    else:
        print(f"ok   - {what}: every line is whole")
    if got != want:
        bad += 1
        print(f"FAIL - {what}: the print lines differ from the answers "
              f"(missing {sum((want - got).values())}, extra {sum((got - want).values())}); "
              f"e.g. {list((want - got) or (got - want))[:3]}")
    else:
        print(f"ok   - {what}: {sum(got.values())} print lines, one for each answer, with its host, size and outcome")
# Each printer that took jobs recorded one non-empty connection per job
# answered as printed (bare connections from the search record 0 bytes).
sent = collections.Counter(l.split()[0] for l in open(answers) if l.split()[2] == "true")
missing = 0
for host, n in sorted(sent.items()):
    path = os.path.join(jobs, host + ".log")
    recs = [l.split() for l in open(path)] if os.path.exists(path) else []
    full = sum(1 for r in recs if r[1] != "0")
    if host == reset:
        continue  # it records a job its own way, whether the write ended well or not
    if full != n:
        missing += 1
        print(f"FAIL - {host} recorded {full} jobs, {n} were answered as printed")
if not missing:
    print("ok   - each printer recorded one job for every job answered as printed to it")
sys.exit(1 if bad or missing else 0)
EOF
check "log lines and printer records agree with the answers" test $? = 0

# The list: the search's result and every host printed to, in address order,
# and state.json holds exactly that.
expect_list() { # extra hosts...
  python3 - "$OL_DIR/answers" "$scan" "$@" <<'EOF'
import json, sys
answers, scan, *more = sys.argv[1:]
hosts = set(scan.split()) | set(more)
hosts |= {l.split()[0] for l in open(answers) if l.split()[2] == "true"}
key = lambda h: tuple(int(x) for x in h.split("."))
print(json.dumps({"printers": sorted(hosts, key=key)}, separators=(",", ":")))
EOF
}
file_is "state.json holds the search's printers and every host printed to, in order" \
  "$DATA/state.json" "$(expect_list)"

# What the helper holds in memory is what it saved: one more new printer, and
# the file must be the list above with that host added in its place.
ip -n "$OL_LAN" addr add 192.168.77.50/24 dev lap0
"$LAN_SH" printer "$NET_ID" sink@192.168.77.50 >/dev/null
post /send '{"host":"192.168.77.50","base64":"QQ=="}'
reply_is "a print to one more new printer answers ok" '{"ok":true}'
file_is "the list saved after it is the same list with 192.168.77.50 added" \
  "$DATA/state.json" "$(expect_list 192.168.77.50)"
check "no temporary state file is left in the data folder" \
  test -z "$(find "$DATA" -name 'state.json?*' -print -quit)"

# HELPER_PID is the shell that started the helper; the helper is its child.
hp=$(pgrep -P "$HELPER_PID" | head -n1)
[[ -n $hp ]] && echo "     helper memory after the load: $(grep -E 'VmHWM|VmRSS' /proc/"$hp"/status | tr -s ' \t' ' ' | tr '\n' ' ')"
helper_quit
net_end
