#!/usr/bin/env bash
# Job ids and the printers' lines on the simulated office network. A /send
# repeated with its "jobId" (in a row, at once, while the first still prints)
# reaches the printer once; once the first has ended the repeat gets its
# answer, while it waits or prints "still printing"; the id with another
# printer or other data is refused; a first try that never reached the
# printer is forgotten, so its retry prints; bad ids print nothing. Jobs with
# ids to one printer go out one at a time in the order their requests were
# complete, each with its own time-out from its turn; one still waiting when
# its time-out has passed answers "timeout" and sends nothing, and one whose
# caller has gone sends nothing. Jobs without an id are not ordered: each has
# a connection of its own. Jobs to two printers overlap; /probe does not wait
# in a printer's line.
# Usage: test_jobs.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin jobs
helper_start
# The start-up search connects to every printer, and the single-connection
# printer turns away a job that comes while it serves another connection:
# let the search end first.
wait_searches 1 || net_end

N=0
# A job body with a "jobId" member (MEMBER is its JSON text, e.g.
# '"jobId":"a-1"') in front of make_job's members; the same NAME gives the
# same bytes. Sets JOB_BODY and JOB_SHA.
id_job() { # name bytes host member [timeoutMs]
  make_job "$1" "$2" "$3" "${5:-}"
  N=$((N + 1))
  local body=$OL_DIR/id-$N.json
  { printf '{%s,' "$4"; tail -c +2 "$JOB_BODY"; } >"$body"
  JOB_BODY=$body
}

# How many connections the printer at address recorded with these bytes.
got() { # sha bytes address
  local n
  n=$(grep -c "^$1 $2 " "$OL_JOBS/$3.log" 2>/dev/null)
  echo "${n:-0}"
}

count() { # extended regular expression: matching lines of helper.log
  local n
  n=$(grep -cE -- "$1" "$DATA/helper.log" 2>/dev/null)
  echo "${n:-0}"
}
PRINTS_SEEN=0
REPEATS_SEEN=0
# helper.log gained exactly this many print lines (a printer's outcome) and
# "repeat of job" lines since the last call.
new_lines() { # description prints repeats
  local p r
  p=$(count 'print [0-9]+ bytes to [^ ]+: (true|false)')
  r=$(count 'print [0-9]+ bytes to [^ ]+: repeat of job ')
  eq "$1: print lines, repeat lines" "$((p - PRINTS_SEEN)) $((r - REPEATS_SEEN))" "$2 $3"
  PRINTS_SEEN=$p
  REPEATS_SEEN=$r
}

new_lines "before the first job" 0 0

# --- The same job twice in a row -------------------------------------------
id_job a 3000 "$OL_SINK" '"jobId":"order-1"'
first=$JOB_BODY
sha_a=$JOB_SHA
post /send "@$first"
reply_is "a /send with job id order-1 answers ok" '{"ok":true}'
post /send "@$first"
reply_is "the same /send again answers the first's result" '{"ok":true}'
# The member name in other letters, and the ::ffff: form of the address: the
# same job at the same printer.
id_job a 3000 "::ffff:$OL_SINK" '"JOBID":"order-1"'
post /send "@$JOB_BODY"
reply_is "the same job as JOBID to ::ffff:$OL_SINK answers the first's result" '{"ok":true}'
eq "$OL_SINK received the job once" "$(got "$sha_a" 3000 "$OL_SINK")" 1
new_lines "one print and two repeats" 1 2
check "the repeat is logged with the host as given" \
  log_line "print 3000 bytes to ::ffff:$OL_SINK: repeat of job order-1"

# --- The id with another printer or other data ------------------------------
id_job a 3000 "$OL_SINK_B" '"jobId":"order-1"'
post /send "@$JOB_BODY"
reply_is "order-1 to another printer answers that the id is taken" \
  '{"ok":false,"error":"job id used for another job"}'
id_job b 3000 "$OL_SINK" '"jobId":"order-1"'
sha_b=$JOB_SHA
post /send "@$JOB_BODY"
reply_is "order-1 with other data answers that the id is taken" \
  '{"ok":false,"error":"job id used for another job"}'
eq "the other printer received nothing" "$(got "$sha_a" 3000 "$OL_SINK_B")" 0
eq "the other data was not printed" "$(got "$sha_b" 3000 "$OL_SINK")" 0
new_lines "an id used for another job" 0 0

# --- A failure after the printer was reached is remembered too ---------------
id_job reset 1048576 "$OL_RESET" '"jobId":"order-2"'
before=$(records "$OL_RESET")
post /send "@$JOB_BODY"
cp "$REPLY" "$OL_DIR/reset-first.reply"
err=$(sed -n 's/^{"ok":false,"error":"\(.*\)"}$/\1/p' "$REPLY")
check "the resetting printer's job fails with the system's words ($BODY)" \
  test -n "$err" -a "$err" != refused -a "$err" != timeout
post /send "@$JOB_BODY"
check "its repeat answers the same failure ($BODY)" cmp -s "$REPLY" "$OL_DIR/reset-first.reply"
eq "the resetting printer saw one connection" "$(($(records "$OL_RESET") - before))" 1
new_lines "a failed job and its repeat" 1 1

# --- Twice at once -----------------------------------------------------------
# The printer keeps the connection open, so the first takes the 2 s drain
# wait and the second comes while it waits its turn or prints: it answers
# "still printing" at once.
id_job c 3000 "$OL_HOLD" '"jobId":"order-3"'
post_bg c1 "@$JOB_BODY"
post_bg c2 "@$JOB_BODY"
answers=()
for n in c1 c2; do
  post_wait "$n"
  answers+=("$STATUS $BODY")
done
eq "of two /send at once with job id order-3, one prints and one answers still printing" \
  "$(printf '%s\n' "${answers[@]}" | sort | paste -sd'|')" \
  '200 {"ok":false,"error":"still printing"}|200 {"ok":true}'
eq "the printer received the job once" "$(got "$JOB_SHA" 3000 "$OL_HOLD")" 1
new_lines "two at once" 1 1

# --- A repeat while the first prints answers at once; after it, its result -----
id_job d 3000 "$OL_HOLD" '"jobId":"order-4"'
post_bg d1 "@$JOB_BODY"
# The record is written once the helper has written the whole job; its
# drain wait (2.1 s) has just begun.
check "the first job reached the printer" has_record "$OL_HOLD" "$JOB_SHA" 3000 10
post /send "@$JOB_BODY"
reply_is "a repeat while the first prints answers still printing" '{"ok":false,"error":"still printing"}'
check "at once (${SECS}s)" lt "$SECS" 1
check "the first was still printing then" bash -c "! [[ -s $OL_DIR/bg-d1.meta ]]"
post_wait d1
reply_is "the first then answers ok" '{"ok":true}'
post /send "@$JOB_BODY"
reply_is "a repeat after it ended answers its result" '{"ok":true}'
eq "the printer received the job once" "$(got "$JOB_SHA" 3000 "$OL_HOLD")" 1
new_lines "a repeat while printing and one after" 1 2

# --- A first try that never reached the printer is forgotten -----------------
# Refused: the retry is tried again (a second refusal, with a print line of
# its own), and once the address takes jobs it prints.
id_job f 2000 "$OL_REFUSED" '"jobId":"order-6"'
for try in 1 2; do
  post /send "@$JOB_BODY"
  reply_is "try $try of order-6 to $OL_REFUSED answers refused" '{"ok":false,"error":"refused"}'
done
new_lines "two refused tries" 2 0
"$LAN_SH" printer "$NET_ID" "sink@$OL_REFUSED" || { echo "could not start a printer at $OL_REFUSED"; exit 1; }
post /send "@$JOB_BODY"
reply_is "once $OL_REFUSED takes jobs, order-6 prints" '{"ok":true}'
post /send "@$JOB_BODY"
reply_is "and its repeat answers ok" '{"ok":true}'
eq "$OL_REFUSED received the job once" "$(got "$JOB_SHA" 2000 "$OL_REFUSED")" 1
new_lines "a print after the refusals, and a repeat" 1 1

# Connect time-out: the retry is tried again too. (A clean neighbour table,
# so that the silent host is timed out rather than found unreachable.)
id_job g 100 "$OL_SILENT" '"jobId":"order-7"' 500
for try in 1 2; do
  ip -n "$OL_LAPTOP" neigh flush all
  post /send "@$JOB_BODY"
  reply_is "try $try of order-7 to $OL_SILENT answers timeout" '{"ok":false,"error":"timeout"}'
done
new_lines "two timed-out tries" 2 0

# --- Bad job ids ---------------------------------------------------------------
# Each prints nothing; the id is checked after port, address and data. (The
# members come last: of two members with one name, the last counts.)
make_job bad 100 "$OL_SINK"
sha_bad=$JOB_SHA
b64=$(base64 -w0 "$OL_DIR/bad.bin")
long=$(printf 'x%.0s' {1..65})
while IFS='|' read -r member want; do
  post /send "{\"host\":\"$OL_SINK\",\"base64\":\"$b64\",$member}"
  reply_is "/send with $member answers $want" "$want"
done <<EOF
"jobId":""|{"ok":false,"error":"bad job id"}
"jobId":"$long"|{"ok":false,"error":"bad job id"}
"jobId":"a b"|{"ok":false,"error":"bad job id"}
"jobId":"a/b"|{"ok":false,"error":"bad job id"}
"jobId":"caf\u00e9"|{"ok":false,"error":"bad job id"}
"jobId":42|{"ok":false,"error":"bad job id"}
"jobId":true|{"ok":false,"error":"bad job id"}
"jobId":{"id":"x"}|{"ok":false,"error":"bad job id"}
"jobId":["x"]|{"ok":false,"error":"bad job id"}
"jobId":"a b","port":9101|{"ok":false,"error":"only printer port 9100"}
"jobId":"a b","host":"printer"|{"ok":false,"error":"no printer address"}
"jobId":"a b","base64":""|{"ok":false,"error":"nothing to print"}
EOF
eq "no bad id printed" "$(got "$sha_bad" 100 "$OL_SINK")" 0
new_lines "bad ids" 0 0
# A null id is no id: each /send prints. 64 characters is a good id.
for try in 1 2; do
  post /send "{\"jobId\":null,\"host\":\"$OL_SINK\",\"base64\":\"$b64\"}"
  reply_is "try $try with a null jobId answers ok" '{"ok":true}'
done
eq "both prints with a null id reached the printer" "$(got "$sha_bad" 100 "$OL_SINK")" 2
id64=$(printf 'y%.0s' {1..64})
for try in 1 2; do
  post /send "{\"jobId\":\"$id64\",\"host\":\"$OL_SINK\",\"base64\":\"$b64\"}"
  reply_is "try $try with a 64-character jobId answers ok" '{"ok":true}'
done
eq "the 64-character id printed once" "$(got "$sha_bad" 100 "$OL_SINK")" 3
new_lines "null and 64-character ids" 3 1

# --- One job with an id at a time per printer, in the order the requests were complete ---
# Five 1 MiB jobs with ids to the printer that serves one connection at a
# time (about 0.5 s each), one of them to the ::ffff: form of its address. All five
# connections are opened and sent all but the last byte of their bodies;
# then the bodies are completed 0.1 s apart in the order 3 1 5 2 4. With
# small buffers on both sides each write lasts about as long as the reading;
# each job has a 5000 ms time-out, which bounds its wait in line (about 2 s
# for the last) and its write, whose deadline starts with its turn.
cat >"$OL_DIR/staged.py" <<'EOF'
import socket, sys, time
gap, order, bodies = float(sys.argv[1]), [int(i) - 1 for i in sys.argv[2].split(",")], sys.argv[3:]
socks = []
for path in bodies:
    body = open(path, "rb").read()
    s = socket.create_connection(("127.0.0.1", 9109), timeout=30)
    s.sendall(b"POST /send HTTP/1.1\r\nHost: 127.0.0.1:9109\r\nContent-Type: application/json\r\n"
              b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:-1])
    socks.append((s, body[-1:]))
for k, i in enumerate(order):
    if k:
        time.sleep(gap)
    socks[i][0].sendall(socks[i][1])
for (s, _), path in zip(socks, bodies):
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    open(path + ".answer", "wb").write(answer.partition(b"\r\n\r\n")[2])
EOF
# Small send buffers in the laptop, so that the bytes in flight stay far below
# a job's size.
in_laptop sysctl -q -w net.ipv4.tcp_wmem="4096 16384 65536"
single_lines=$(records "$OL_SINGLE")
bodies=()
shas=()
for i in 1 2 3 4 5; do
  host=$OL_SINGLE
  ((i == 5)) && host=::ffff:$OL_SINGLE
  make_job "q$i" 1048576 "$host" 5000
  sed -i "s/^{/{\"jobId\":\"line-q$i\",/" "$JOB_BODY"
  bodies+=("$JOB_BODY")
  shas+=("$JOB_SHA")
done
in_laptop timeout 60 python3 "$OL_DIR/staged.py" 0.1 3,1,5,2,4 "${bodies[@]}"
for i in 1 2 3 4 5; do
  file_is "job q$i to the single printer answers ok" "${bodies[i - 1]}.answer" $'{"ok":true}\n'
done
tail -n +$((single_lines + 1)) "$OL_JOBS/$OL_SINGLE.log" | sort -k4,4n >"$OL_DIR/single.txt"
eq "the printer saw five connections, each a whole job read to its end" \
  "$(awk '{ print $2, $3 }' "$OL_DIR/single.txt" | paste -sd' ')" \
  "$(printf '1048576 eof %.0s' 1 2 3 4 5 | sed 's/ $//')"
eq "the jobs came in the order their requests were complete (3 1 5 2 4)" \
  "$(cut -d' ' -f1 "$OL_DIR/single.txt" | paste -sd' ')" \
  "${shas[2]} ${shas[0]} ${shas[4]} ${shas[1]} ${shas[3]}"
awk '{ printf "     read in %.3fs%s\n", $5 - $4, (NR > 1 ? sprintf(", %.3fs after the one before ended", $4 - end) : ""); end = $5 }' \
  "$OL_DIR/single.txt"
check "each began after the one before had ended" \
  awk 'NR > 1 && $4 < end { bad = 1 } { end = $5 } END { exit bad || NR != 5 }' "$OL_DIR/single.txt"
new_lines "five jobs in one printer's line" 5 0

# A large job with an id has its digest made while its body is read; a small
# job with an id, complete 2 ms later, still goes to the printer after it.
single_lines=$(records "$OL_SINGLE")
make_job "digested" 4194304 "$OL_SINGLE" 8000
sed -i 's/^{/{"jobId":"order-digested",/' "$JOB_BODY"
big_body=$JOB_BODY big_sha=$JOB_SHA
make_job "after" 1000 "$OL_SINGLE" 8000
sed -i 's/^{/{"jobId":"order-after",/' "$JOB_BODY"
in_laptop timeout 60 python3 "$OL_DIR/staged.py" 0.002 1,2 "$big_body" "$JOB_BODY"
file_is "the 4 MiB job with an id answers ok" "$big_body.answer" $'{"ok":true}\n'
file_is "the small job after it answers ok" "$JOB_BODY.answer" $'{"ok":true}\n'
eq "the printer got the job with the id first, then the one after it" \
  "$(tail -n +$((single_lines + 1)) "$OL_JOBS/$OL_SINGLE.log" | sort -k4,4n | cut -d' ' -f1 | paste -sd' ')" \
  "$big_sha $JOB_SHA"
new_lines "a large job with an id, then a small one" 2 0

# --- Jobs without an id are not ordered ----------------------------------------
# Three at once to the printer that keeps each connection open for the drain
# wait (about 2 s): each has its own connection, so all three are answered
# after about one drain wait, not three.
for i in 1 2 3; do
  make_job "plain$i" 3000 "$OL_HOLD" 1000
  post_bg "plain$i" "@$JOB_BODY"
done
slowest=0
for i in 1 2 3; do
  post_wait "plain$i"
  reply_is "plain job $i to $OL_HOLD answers ok" '{"ok":true}'
  slowest=$(awk -v a="$slowest" -v b="$SECS" 'BEGIN { print (b > a ? b : a) }')
done
check "the three plain jobs were answered together (slowest after ${slowest}s)" \
  awk -v t="$slowest" 'BEGIN { exit !(t < 3.5) }'
new_lines "three plain jobs at once" 3 0

# --- A job with an id waits its turn within its own time-out ---------------------
# Three jobs with ids and timeoutMs 1000 to the same printer, at once: the
# first prints (its drain takes about 2 s), the two behind it are still
# waiting when their 1 s has passed: "timeout", and nothing of them is sent.
shas=()
for i in 1 2 3; do
  id_job "late$i" 3000 "$OL_HOLD" "\"jobId\":\"late-$i\"" 1000
  shas+=("$JOB_SHA")
  post_bg "late$i" "@$JOB_BODY"
  # The first is printing before the others come.
  ((i == 1)) && { check "the first job reached the printer" has_record "$OL_HOLD" "$JOB_SHA" 3000 10; }
done
post_wait late1
reply_is "the first job with an id prints" '{"ok":true}'
for i in 2 3; do
  post_wait "late$i"
  reply_is "job $i, still waiting after its 1 s, answers timeout" '{"ok":false,"error":"timeout"}'
  check "and was answered within its bound (${SECS}s)" awk -v t="$SECS" 'BEGIN { exit !(t < 1.8) }'
  eq "nothing of job $i reached the printer" "$(got "${shas[i - 1]}" 3000 "$OL_HOLD")" 0
done
check "the late jobs are logged as not sent" log_line "print 3000 bytes to $OL_HOLD: not sent, timeout waiting for its turn"
new_lines "one print, two late jobs" 1 0

# A caller that closes its connection while its job waits: nothing printed.
id_job "held" 3000 "$OL_HOLD" '"jobId":"gone-1"' 8000
post_bg held "@$JOB_BODY"
check "the first job reached the printer" has_record "$OL_HOLD" "$JOB_SHA" 3000 10
id_job "gone" 3000 "$OL_HOLD" '"jobId":"gone-2"' 8000
gone_sha=$JOB_SHA
in_laptop timeout 0.5 curl -sS --noproxy '*' -o /dev/null -H 'Content-Type: application/json' \
  --data-binary "@$JOB_BODY" http://127.0.0.1:9109/send 2>/dev/null
post_wait held
reply_is "the job before it prints" '{"ok":true}'
check "the job whose caller left is logged as not sent" \
  wait_log_line "print 3000 bytes to $OL_HOLD: not sent, the caller closed its connection" 5
eq "nothing of it reached the printer" "$(got "$gone_sha" 3000 "$OL_HOLD")" 0
new_lines "a job whose caller left" 1 0

# --- Two printers at once ------------------------------------------------------
# A second single-connection printer: a job to each, sent at once, overlap.
OTHER=192.168.77.26
ip -n "$OL_LAN" addr add "$OTHER/24" dev lap0
"$LAN_SH" printer "$NET_ID" "single@$OTHER" || { echo "could not start a printer at $OTHER"; exit 1; }
make_job r1 1048576 "$OL_SINGLE"
body1=$JOB_BODY sha1=$JOB_SHA
make_job r2 1048576 "$OTHER"
body2=$JOB_BODY sha2=$JOB_SHA
in_laptop timeout 60 python3 "$OL_DIR/staged.py" 0 1,2 "$body1" "$body2"
file_is "the job to $OL_SINGLE answers ok" "$body1.answer" $'{"ok":true}\n'
file_is "the job to $OTHER answers ok" "$body2.answer" $'{"ok":true}\n'
r1=$(grep "^$sha1 1048576 eof " "$OL_JOBS/$OL_SINGLE.log")
r2=$(grep "^$sha2 1048576 eof " "$OL_JOBS/$OTHER.log")
check "both printers received their whole job" test -n "$r1" -a -n "$r2"
check "the two jobs were read at the same time" \
  awk -v a="$r1" -v b="$r2" 'BEGIN { split(a, x, " "); split(b, y, " "); exit !(x[4] < y[5] && y[4] < x[5]) }'

# --- /probe does not wait in a printer's line ------------------------------------
make_job h 3000 "$OL_HOLD"
post_bg h "@$JOB_BODY"
check "a job to $OL_HOLD reached the printer" has_record "$OL_HOLD" "$JOB_SHA" 3000 10
post /probe "{\"host\":\"$OL_HOLD\"}"
reply_is "/probe $OL_HOLD answers ok" '{"ok":true}'
check "it answered while the job to that printer still printed" bash -c "! [[ -s $OL_DIR/bg-h.meta ]]"
post_wait h
reply_is "the job then answers ok" '{"ok":true}'
new_lines "the last three prints" 3 0

helper_quit
net_end
