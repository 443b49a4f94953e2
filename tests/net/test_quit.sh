#!/usr/bin/env bash
# Jobs to a switched-off printer never hold up a receipt to a working one, and
# a quit never cuts a job: /quit while a 4 MiB job is being written lets the
# printer get every byte, answers a job still waiting in that printer's line
# with "quitting" (nothing of it is sent), and the helper ends once the
# written job has finished, well within its 10 s bound.
# Usage: test_quit.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin quit
helper_start
wait_searches 1 || net_end

# Waits until the laptop has N TCP connections in the given state to the
# printer's port 9100.
wait_conns() { # state address n seconds
  local i
  for ((i = 0; i < $4 * 20; i++)); do
    (($(in_laptop ss -Htn state "$1" "dst $2:9100" | wc -l) >= $3)) && return 0
    sleep 0.05
  done
  return 1
}
with_id() { sed -i "s/^{/{\"jobId\":\"$1\",/" "$JOB_BODY"; }

# --- A switched-off printer ---------------------------------------------------
# An address whose frames go to a hardware address nobody has: connecting
# waits for the whole time-out, as with a printer that is off.
DEAD=192.168.77.98
ip -n "$OL_LAPTOP" neigh replace "$DEAD" lladdr 02:00:00:00:00:98 dev lan0 nud permanent
make_job dead 12000000 "$DEAD" 30000
for i in 1 2 3 4 5 6; do post_bg "dead$i" "@$JOB_BODY"; done
check "four 12 MB jobs to the switched-off printer are connecting (its room holds four)" \
  wait_conns syn-sent "$DEAD" 4 60
make_job receipt 11 "$OL_SINK"
post /send "@$JOB_BODY"
reply_is "an 11-byte receipt to a working printer beside them answers ok" '{"ok":true}'
check "and at once (${SECS}s)" lt "$SECS" 2
make_job label 12000000 "$OL_SINK"
post /send "@$JOB_BODY"
reply_is "so does a 12 MB label to the working printer" '{"ok":true}'
check "without waiting for the switched-off printer's jobs (${SECS}s)" lt "$SECS" 10
for i in 1 2 3 4 5 6; do kill "${BG[dead$i]}" 2>/dev/null; wait "${BG[dead$i]}" 2>/dev/null; done

# --- A quit while a job is written ---------------------------------------------
# The single-connection printer reads about 2 MiB a second: 4 MiB take 2 s.
make_job long 4194304 "$OL_SINGLE" 8000
with_id quit-1
long_sha=$JOB_SHA
make_job behind 1000 "$OL_SINGLE" 8000
with_id quit-2
behind_sha=$JOB_SHA
behind_body=$JOB_BODY
post_bg long "@$OL_DIR/long-$OL_SINGLE.json"
check "the 4 MiB job is being written" wait_conns established "$OL_SINGLE" 1 10
# The job behind it: sent whole (a mark once it is), then its answer awaited.
cat >"$OL_DIR/sendjob.py" <<'PY'
import socket, sys
body = open(sys.argv[1], "rb").read()
s = socket.create_connection(("127.0.0.1", 9109), timeout=30)
s.sendall(b"POST /send HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nContent-Type: application/json\r\n"
          b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
open(sys.argv[1] + ".sent", "w").close()
answer = b""
while chunk := s.recv(65536):
    answer += chunk
open(sys.argv[1] + ".answer", "wb").write(answer.partition(b"\r\n\r\n")[2])
PY
in_laptop timeout 60 python3 "$OL_DIR/sendjob.py" "$behind_body" &
behind_pid=$!
for ((i = 0; i < 200; i++)); do [[ -e $behind_body.sent ]] && break; sleep 0.05; done
check "the job behind it was sent" test -e "$behind_body.sent"
t0=$(date +%s.%N)
post /quit ''
reply_is "POST /quit answers ok at once" '{"ok":true}'
check "the helper ends within its 10 s drain bound" wait_gone "$HELPER_PID" 12
took=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
echo "     the helper ended ${took}s after /quit"
wait "$HELPER_PID"
rc=$?
eq "and with status 0" "$rc" 0
((rc == 0)) || grep -A28 "ERROR: AddressSanitizer" "$OL_DIR/helper.err"
HELPER_PID=
post_wait long
eq "the written job is answered ok" "$BODY" '{"ok":true}'
check "the printer got every byte of it" has_record "$OL_SINGLE" "$long_sha" 4194304 5
check "read to its end" grep -q "^$long_sha 4194304 eof " "$OL_JOBS/$OL_SINGLE.log"
wait "$behind_pid"
file_is "the job waiting behind it is answered quitting" "$behind_body.answer" $'{"ok":false,"error":"quitting"}\n'
check "and nothing of it reached the printer" bash -c "! grep -q '^$behind_sha ' '$OL_JOBS/$OL_SINGLE.log'"
check "the log says what the quit waited for" log_line "quitting: waited for 1 print jobs"
check "and that it ended" log_line "quit"
net_end
