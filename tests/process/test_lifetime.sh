#!/usr/bin/env bash
# The helper's life as a process: /quit from a local program ends it with
# status 0 and "quit" as the last log line, /quit from anyone else does not;
# the listener is exclusive; a second start tells the user that the helper is
# already on; another program on port 9109 gets the other message.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
proc_begin life

ALREADY_ON='The printer helper is already on. Look for the ring by the clock.'
SOMETHING_ELSE="Something else on this laptop is using port 9109, so the printer helper can't start. Restart the laptop and try again."
REFUSAL=$'not allowed\n'
START_LINE="Dorvel printer helper 1.2.0 starting: [$HELPER]"

ns_new NS_QUIT
ns_new NS_QUIT_EMPTY
ns_new NS_MAIN
ns_new NS_WEB
ns_new NS_JSON
ns_new NS_SILENT

# ---- other programs on port 9109 (run in the background while the rest goes on)

# A web server that answers something else: a 404 page for /hello.
bg WEB_PID ip netns exec "$NS_WEB" "$PY" -m http.server --bind 127.0.0.1 9109 >/dev/null 2>&1
# One that answers JSON with the identity in the wrong letter case.
bg JSON_PID ip netns exec "$NS_JSON" "$PY" "$TOOL" hold json \
  --answer '{"helper":"Dorvel","ok":true,"os":"linux","version":"1.0.1"}' >"$WORK/json.ready"
# One that accepts connections and never answers.
bg SILENT_PID ip netns exec "$NS_SILENT" "$PY" "$TOOL" hold silent >"$WORK/silent.ready"

for ((i = 0; i < 200; i++)); do
  grep -q ready "$WORK/json.ready" && grep -q ready "$WORK/silent.ready" &&
    [[ $(in_ns "$NS_WEB" curl -s --noproxy '*' -m 1 -o /dev/null -w '%{http_code}' http://127.0.0.1:9109/hello) == 404 ]] &&
    break
  sleep 0.05
done
((i < 200)) || { echo "the stand-in programs did not start" >&2; exit 1; }

# A helper started beside each: it must tell and end with status 0.
other_start() { # name ns
  local t0
  mkdir -p "$WORK/$1"
  t0=$(now)
  ip netns exec "$2" env AppData="$WORK/$1" timeout 20 "$HELPER" </dev/null >"$WORK/$1.out" 2>"$WORK/$1.err"
  echo "$? $(since "$t0")" >"$WORK/$1.rc"
}
DIRS+=("$WORK/web" "$WORK/json" "$WORK/silent")
bg OTHER1 other_start web "$NS_WEB"
bg OTHER2 other_start json "$NS_JSON"
bg OTHER3 other_start silent "$NS_SILENT"

# ---- /quit from a local program ---------------------------------------------------

helper_start QUIT_PID "$NS_QUIT" "$WORK/quit"
helper_start QUIT_EMPTY_PID "$NS_QUIT_EMPTY" "$WORK/quit-empty"
helper_start MAIN_PID "$NS_MAIN" "$WORK/main"

watch=$(in_ns "$NS_QUIT" "$PY" "$TOOL" quitwatch "$QUIT_PID")
echo "       quit: $watch"
eq "POST /quit without Origin: 200 {\"ok\":true}" "${watch%% alive*}" "status=200 body='{\"ok\":true}\\n'"
check "POST /quit: the helper still runs right after the answer" grep -q 'alive_after_answer=1' <<<"$watch"
check "POST /quit: the helper ends" grep -q ' gone=1' <<<"$watch"
gone=$(sed -E 's/.*gone_after=([0-9.]+).*/\1/' <<<"$watch")
check "POST /quit: the helper ends soon after the answer (${gone}s)" lt "$gone" 5
wait_exit "$QUIT_PID" 5
eq "POST /quit: exit status 0" "$EXIT_RC" 0
eq "POST /quit: the last log line is quit" "$(log_messages "$WORK/quit" | tail -n 1)" quit
eq "POST /quit: the accepted /quit is not logged" "$(log_count "$WORK/quit" /quit)" 0

# An empty Origin header counts as none.
watch=$(in_ns "$NS_QUIT_EMPTY" "$PY" "$TOOL" quitwatch "$QUIT_EMPTY_PID" --header 'Origin:')
eq "POST /quit with an empty Origin: accepted" "${watch%% alive*}" "status=200 body='{\"ok\":true}\\n'"
wait_exit "$QUIT_EMPTY_PID" 5
eq "POST /quit with an empty Origin: exit status 0" "$EXIT_RC" 0
eq "POST /quit with an empty Origin: last log line quit" "$(log_messages "$WORK/quit-empty" | tail -n 1)" quit

# The port is free again at once: a new helper starts in the same place.
helper_start AGAIN_PID "$NS_QUIT" "$WORK/quit"
eq "a helper starts again right after /quit, appending to the same log" \
  "$(log_count "$WORK/quit" "$START_LINE")" 2

# ---- /quit from anyone else ----------------------------------------------------------

mkreq get-quit 'GET /quit HTTP/1.1' 'Host: 127.0.0.1:9109'
BODY='{}' mkreq post-quit-page 'POST /quit HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin: http://localhost:3000' \
  'Content-Type: application/json' 'Content-Length: 2'
BODY='{}' mkreq post-quit-evil 'POST /quit HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin: http://evil.example' \
  'Content-Length: 2'
BODY='{}' mkreq post-quit-host 'POST /quit HTTP/1.1' 'Host: 192.168.1.5:9109' 'Content-Length: 2'
mkreq delete-quit 'DELETE /quit HTTP/1.1' 'Host: 127.0.0.1:9109'
for r in get-quit post-quit-page post-quit-evil post-quit-host delete-quit; do queue $r $r; done
run_queue "$NS_MAIN"
answer_is "GET /quit: plain refusal" get-quit 1 403 "$REFUSAL"
answer_is "POST /quit from an admitted page: plain refusal" post-quit-page 1 403 "$REFUSAL"
eq "POST /quit from an admitted page: the cross-origin headers stay" \
  "$(header_of post-quit-page 1 access-control-allow-origin)" http://localhost:3000
answer_is "POST /quit from a refused origin: plain refusal" post-quit-evil 1 403 "$REFUSAL"
answer_is "POST /quit to a refused host: plain refusal" post-quit-host 1 403 "$REFUSAL"
answer_is "DELETE /quit: plain refusal" delete-quit 1 403 "$REFUSAL"
sleep 0.5
check "after the refused /quit calls the helper still runs" kill -0 "$MAIN_PID"
check "after the refused /quit calls the helper still answers" hello_ok "$NS_MAIN"
eq "refusals by /quit itself are not logged" \
  "$(log_count "$WORK/main" 'refused GET /quit')$(log_count "$WORK/main" 'from "http://localhost:3000"')" 00
check "a refused origin's /quit is logged as refused" \
  log_has "$WORK/main" 'refused POST /quit from "http://evil.example" at "127.0.0.1:9109"'

# ---- the listener is exclusive ------------------------------------------------------

eq "a second bind with SO_REUSEADDR beside the helper fails" \
  "$(in_ns "$NS_MAIN" "$PY" "$TOOL" bind)" "error 98 Address already in use"
eq "a second bind with SO_REUSEADDR and SO_REUSEPORT fails" \
  "$(in_ns "$NS_MAIN" "$PY" "$TOOL" bind --reuseport)" "error 98 Address already in use"
check "the helper still answers after the bind attempts" hello_ok "$NS_MAIN"

# ---- a second start beside a running helper -----------------------------------------

ip netns exec "$NS_MAIN" env AppData="$WORK/main" timeout 20 "$HELPER" </dev/null >"$WORK/second.out" 2>"$WORK/second.err"
rc=$?
eq "second start: exit status 0" "$rc" 0
eq "second start: tells that the helper is already on (standard error, last line)" \
  "$(tail -n 1 "$WORK/second.err")" "$ALREADY_ON"
eq "second start: says nothing else to the user" "$(grep -vcE '^[0-9]{4}/[0-9]{2}/[0-9]{2} ' "$WORK/second.err")" 1
check "second start: the first helper still runs" kill -0 "$MAIN_PID"
check "second start: the first helper still answers" hello_ok "$NS_MAIN"
eq "second start: two start lines in the shared log" "$(log_count "$WORK/main" "$START_LINE")" 2
after_second=$(log_messages "$WORK/main" | awk -v s="$START_LINE" '$0 == s { n++ } n == 2 && /^port / { print; exit }')
check "second start: \"port 9109 taken: <error>\" follows its start line ($after_second)" \
  grep -qE '^port 9109 taken: .+' <<<"$after_second"
eq "second start: one listening line (the first helper's)" "$(log_count "$WORK/main" 'listening on 127.0.0.1:9109')" 1

# ---- another program on port 9109 ---------------------------------------------------

for name in web json silent; do
  for ((i = 0; i < 300; i++)); do
    [[ -s $WORK/$name.rc ]] && break
    sleep 0.05
  done
  read -r rc secs <"$WORK/$name.rc" 2>/dev/null || { rc=none secs=0; }
  eq "beside another program ($name): exit status 0" "$rc" 0
  eq "beside another program ($name): the other message" "$(tail -n 1 "$WORK/$name.err")" "$SOMETHING_ELSE"
  check "beside another program ($name): the start line and the port line are logged" \
    grep -qE '^port 9109 taken: .+' <(log_messages "$WORK/$name")
  [[ $name == silent ]] &&
    check "beside a program that never answers: the message comes after the 2-second wait (${secs}s)" lt 1.8 "$secs"
  [[ $name == silent ]] &&
    check "beside a program that never answers: ... and not much later (${secs}s)" lt "$secs" 10
done
check "the other programs still run" kill -0 "$WEB_PID" "$JSON_PID" "$SILENT_PID"

# ---- the last helper ends ---------------------------------------------------------------

watch=$(in_ns "$NS_MAIN" "$PY" "$TOOL" quitwatch "$MAIN_PID")
wait_exit "$MAIN_PID" 5
eq "the running helper ends on /quit with status 0" "$EXIT_RC" 0
eq "its last log line is quit" "$(log_messages "$WORK/main" | tail -n 1)" quit
kill -TERM "$AGAIN_PID"
wait_exit "$AGAIN_PID" 5
eq "SIGTERM ends the helper with status 0" "$EXIT_RC" 0
eq "after SIGTERM the last log line is quit" "$(log_messages "$WORK/quit" | tail -n 1)" quit
proc_end
