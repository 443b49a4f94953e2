#!/usr/bin/env bash
# Jobs with ids across the helper's life, per origin, and /job. A job's state
# by its id for each state (waiting, printing, printed, failed, unknown); a
# repeat while the first waits or prints answers "still printing" at once.
# Ids belong to their origin: another admitted origin neither reads nor
# claims the web app's ids, and a flood of 10,001 new ids from a development
# origin leaves the web app's and a plain caller's ids answered. The helper
# killed with SIGKILL while a slow printer reads a job, a torn record left at
# the journal's end, then a new copy on the same data folder: the retry of
# the interrupted job prints nothing and answers "outcome unknown", recorded
# outcomes are answered without printing.
# Usage: test_journal.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

APP=https://app.dorvel.example
DEV=http://shop.localhost:3000
FLOOD=http://flood.localhost:5173

net_begin journal
helper_start
wait_searches 1 || net_end

# post with an Origin header.
post_from() { # origin path data
  local meta
  REPLY=$OL_DIR/reply
  : >"$REPLY"
  meta=$(in_laptop curl -sS --noproxy '*' -m 60 -o "$REPLY" -w '%{http_code} %{time_total}' -H "Origin: $1" \
    -H 'Content-Type: application/json' --data-binary "$3" "http://127.0.0.1:9109$2" </dev/null) || meta="000 0"
  STATUS=${meta%% *}
  SECS=${meta#* }
}
job_is() { # description origin id json
  if [[ -n $2 ]]; then post_from "$2" /job "{\"jobId\":\"$3\"}"; else post /job "{\"jobId\":\"$3\"}"; fi
  reply_is "$1" "$4"
}
# A job body with an id (make_job's bytes for NAME, so the same NAME gives
# the same bytes).
id_job() { # name bytes host id [timeoutMs]
  make_job "$1" "$2" "$3" "${5:-}"
  local body=$OL_DIR/id-$1-$4.json
  { printf '{"jobId":"%s",' "$4"; tail -c +2 "$JOB_BODY"; } >"$body"
  JOB_BODY=$body
}
got() { # sha bytes address: connections that brought exactly these bytes
  local n
  n=$(grep -c "^$1 $2 " "$OL_JOBS/$3.log" 2>/dev/null)
  echo "${n:-0}"
}
jobs_on() { # address: connections that brought bytes (a search's connect brings none)
  awk '$2 > 0' "$OL_JOBS/$1.log" 2>/dev/null | wc -l
}
wait_jobs_on() { # address n seconds
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    (($(jobs_on "$1") >= $2)) && return 0
    sleep 0.05
  done
  return 1
}
state_becomes() { # id json [seconds]: /job answers json within the bound
  local i
  for ((i = 0; i < ${3:-10} * 20; i++)); do
    post /job "{\"jobId\":\"$1\"}"
    printf '%s\n' "$2" | cmp -s - "$REPLY" && return 0
    sleep 0.05
  done
  return 1
}

# --- /job for each state ----------------------------------------------------------
post /job '{"jobId":"never-sent"}'
reply_is "an id never sent is unknown" '{"ok":true,"state":"unknown"}'
while IFS='|' read -r body want; do
  post /job "$body"
  reply_is "/job $body answers $want" "$want"
done <<'EOF2'
{}|{"ok":false,"error":"bad job id"}
{"jobId":"a b"}|{"ok":false,"error":"bad job id"}
{"jobId":7}|{"ok":false,"error":"bad job id"}
{"JOBID":"never-sent"}|{"ok":true,"state":"unknown"}
EOF2

check "no journal in the data folder before a job with an id" test ! -e "$DATA/jobs.journal"
id_job plain 2000 "$OL_SINK" plain-1
plain_body=$JOB_BODY plain_sha=$JOB_SHA
post /send "@$plain_body"
reply_is "a job with an id prints" '{"ok":true}'
job_is "its state is printed" "" plain-1 '{"ok":true,"state":"printed"}'

id_job reset 1048576 "$OL_RESET" reset-1
reset_body=$JOB_BODY
post /send "@$reset_body"
reset_error=$(sed -n 's/^{"ok":false,"error":"\(.*\)"}$/\1/p' "$REPLY")
check "the resetting printer's job fails ($BODY)" test -n "$reset_error"
job_is "its state is failed with its error" "" reset-1 "{\"ok\":true,\"state\":\"failed\",\"error\":\"$reset_error\"}"

id_job refused 500 "$OL_REFUSED" refused-1
post /send "@$JOB_BODY"
reply_is "a job to an address that refuses fails" '{"ok":false,"error":"refused"}'
job_is "nothing reached a printer: its id is unknown (a retry prints)" "" refused-1 '{"ok":true,"state":"unknown"}'

# The holding printer keeps each connection about 2 s after the job: the
# first job prints, the second waits its turn.
id_job hold1 3000 "$OL_HOLD" hold-1 8000
hold1_body=$JOB_BODY hold1_sha=$JOB_SHA
post_bg hold1 "@$hold1_body"
check "the first job reached the printer" has_record "$OL_HOLD" "$hold1_sha" 3000 10
id_job hold2 3000 "$OL_HOLD" hold-2 8000
post_bg hold2 "@$JOB_BODY"
check "the first job is printing" state_becomes hold-1 '{"ok":true,"state":"printing"}'
check "the second is waiting" state_becomes hold-2 '{"ok":true,"state":"waiting"}'
post /send "@$hold1_body"
reply_is "a repeat of the first while it prints answers still printing" '{"ok":false,"error":"still printing"}'
check "at once (${SECS}s)" lt "$SECS" 1
check "the first still prints then" bash -c "! [[ -s $OL_DIR/bg-hold1.meta ]]"
post_wait hold1
reply_is "the first then answers ok" '{"ok":true}'
post_wait hold2
reply_is "the second answers ok" '{"ok":true}'
job_is "the first is printed" "" hold-1 '{"ok":true,"state":"printed"}'
eq "the holding printer got the first job once" "$(got "$hold1_sha" 3000 "$OL_HOLD")" 1

# --- Ids belong to their origin -------------------------------------------------------
id_job app 1500 "$OL_SINK" order-1001
app_body=$JOB_BODY app_sha=$JOB_SHA
post_from "$APP" /send "@$app_body"
reply_is "the web app's order-1001 prints" '{"ok":true}'
job_is "another origin cannot read it" "$DEV" order-1001 '{"ok":true,"state":"unknown"}'
job_is "nor can a caller without an origin" "" order-1001 '{"ok":true,"state":"unknown"}'
job_is "the web app reads it" "$APP" order-1001 '{"ok":true,"state":"printed"}'
job_is "the plain caller's plain-1 is not the web app's" "$APP" plain-1 '{"ok":true,"state":"unknown"}'
id_job devjob 1500 "$OL_SINK" order-1001
dev_sha=$JOB_SHA
post_from "$DEV" /send "@$JOB_BODY"
reply_is "another origin's order-1001 with other data is a job of its own" '{"ok":true}'
post_from "$APP" /send "@$app_body"
reply_is "the web app's retry still answers its own outcome" '{"ok":true}'
eq "the web app's job printed once" "$(got "$app_sha" 1500 "$OL_SINK")" 1
eq "the other origin's job printed once" "$(got "$dev_sha" 1500 "$OL_SINK")" 1

# A flood of new ids from one development origin, over four printers.
cat >"$OL_DIR/flood.py" <<'EOF2'
import http.client, json, sys, threading
origin, count, hosts = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
bad = []
def run(k, first=1):
    c = http.client.HTTPConnection("127.0.0.1", 9109, timeout=30)
    for i in range(k + first * len(hosts), count, len(hosts)):
        body = json.dumps({"jobId": "flood-%d" % i, "host": hosts[k], "base64": "eA=="})
        c.request("POST", "/send", body, {"Origin": origin, "Content-Type": "application/json"})
        answer = c.getresponse().read()
        if answer != b'{"ok":true}\n':
            bad.append((i, answer))
# The first of each printer's ids go first, in order; the rest at once.
c0 = http.client.HTTPConnection("127.0.0.1", 9109, timeout=30)
for k in range(len(hosts)):
    body = json.dumps({"jobId": "flood-%d" % k, "host": hosts[k], "base64": "eA=="})
    c0.request("POST", "/send", body, {"Origin": origin, "Content-Type": "application/json"})
    answer = c0.getresponse().read()
    if answer != b'{"ok":true}\n':
        bad.append((k, answer))
threads = [threading.Thread(target=run, args=(k,)) for k in range(len(hosts))]
for t in threads: t.start()
for t in threads: t.join()
print(len(bad), bad[:3])
EOF2
t0=$(date +%s.%N)
flood=$(in_laptop timeout 300 python3 "$OL_DIR/flood.py" "$FLOOD" 10001 "$OL_SINK" "$OL_SINK_B" "$OL_SINK_HIGH" "$OL_SINK_LOW")
echo "     10,001 ids sent in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
eq "every flood job printed" "$flood" "0 []"
job_is "the flood's first id was pushed out of its own pool (the development origins' pool)" "$FLOOD" flood-0 '{"ok":true,"state":"unknown"}'
job_is "its last is kept" "$FLOOD" flood-10000 '{"ok":true,"state":"printed"}'
job_is "the web app's id is still answered" "$APP" order-1001 '{"ok":true,"state":"printed"}'
job_is "the plain caller's too" "" plain-1 '{"ok":true,"state":"printed"}'
post_from "$APP" /send "@$app_body"
reply_is "the web app's retry answers ok" '{"ok":true}'
eq "and prints nothing" "$(got "$app_sha" 1500 "$OL_SINK")" 1

# --- SIGKILL while a slow printer reads a job -----------------------------------------
id_job slow 120000 "$OL_SLOW" slow-1 30000
slow_body=$JOB_BODY
slow_jobs=$(jobs_on "$OL_SLOW")
post_bg slow "@$slow_body"
check "the slow job is printing" state_becomes slow-1 '{"ok":true,"state":"printing"}'
# The helper itself, not ip netns exec in front of it.
helper_pid=
for p in $(ip netns pids "$OL_LAPTOP"); do
  [[ $(readlink "/proc/$p/exe") == "$(realpath "$HELPER")" ]] && helper_pid=$p
done
check "the helper's process is found" test -n "$helper_pid"
kill -KILL "$helper_pid"
check "the helper is gone" wait_gone "$helper_pid" 5
wait "$HELPER_PID" 2>/dev/null
HELPER_PID=
post_wait slow 2>/dev/null
journal="$DATA/jobs.journal"
check "the data folder holds the journal" test -s "$journal"
# A torn record at the end: the slow job's end, as if it had printed, cut
# before its line ended.
python3 - "$journal" <<'EOF2'
import sys, time, zlib
body = "E %d - slow-1 1 -" % (time.time() * 1000)
line = "%s %08x" % (body, zlib.crc32(body.encode()))
open(sys.argv[1], "a").write(line[:-2])
EOF2

check "the slow printer recorded the cut job" wait_jobs_on "$OL_SLOW" $((slow_jobs + 1)) 20
helper_start
post /send "@$slow_body"
reply_is "the retry after the restart answers outcome unknown" \
  '{"ok":false,"error":"outcome unknown: the helper stopped while sending this job"}'
job_is "its state is failed with that error" "" slow-1 \
  '{"ok":true,"state":"failed","error":"outcome unknown: the helper stopped while sending this job"}'
post /send "@$plain_body"
reply_is "a job printed before the restart answers ok" '{"ok":true}'
post /send "@$reset_body"
reply_is "a job failed before the restart answers its error" "{\"ok\":false,\"error\":\"$reset_error\"}"
post_from "$APP" /send "@$app_body"
reply_is "the web app's job answers ok" '{"ok":true}'
job_is "and is still the web app's alone" "$DEV" plain-1 '{"ok":true,"state":"unknown"}'
post_from "$FLOOD" /send "{\"jobId\":\"flood-9999\",\"host\":\"$OL_SINK_LOW\",\"base64\":\"eA==\"}"
reply_is "a flood id answers its outcome too" '{"ok":true}'
# (The killed helper's socket still hands the printer what the kernel held
# of the job: the cut job may be whole. The retry must add nothing.)
eq "the slow printer got nothing more" "$(jobs_on "$OL_SLOW")" $((slow_jobs + 1))
eq "the web app's job printed once in all" "$(got "$app_sha" 1500 "$OL_SINK")" 1
eq "the plain job printed once in all" "$(got "$plain_sha" 2000 "$OL_SINK")" 1
check "the repeats are logged as repeats" log_line "print 1 bytes to $OL_SINK_LOW: repeat of job flood-9999"
eq "and nothing else was printed since the restart (log lines)" \
  "$(awk '/ starting: / { n = 0 } / print [0-9]+ bytes to [^ ]+: (true|false)/ { n++ } END { print n + 0 }' "$DATA/helper.log")" 0
# A new job after the restart is written after the torn record was dropped.
id_job after 800 "$OL_SINK" after-1
post /send "@$JOB_BODY"
reply_is "a new job prints" '{"ok":true}'
check "the journal ends with a whole line" bash -c "[[ \$(tail -c 1 '$journal' | od -An -c | tr -d ' ') == '\\n' ]]"
helper_quit
net_end
