#!/usr/bin/env bash
# Requests that are malformed, ambiguous or too large: each gets an HTTP error
# answer, a refusal or a closed connection, and the helper keeps serving.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
proc_begin bad
ns_new NS
APP=$WORK/app
helper_start HPID "$NS" "$APP"

HELLO=$'{"helper":"dorvel","ok":true,"os":"linux","version":"1.2.0"}\n'
REFUSAL=$'not allowed\n'
NO_ADDRESS=$'{"ok":false,"error":"no printer address"}\n'

# ---- ambiguous framing and addressing --------------------------------------------

mkreq two-hosts 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' 'Host: 127.0.0.1:9109'
mkreq two-hosts-mixed 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' 'Host: evil.example'
mkreq abs-evil 'POST http://evil.example/hello HTTP/1.1' 'Host: 127.0.0.1:9109' 'Content-Length: 0'
mkreq abs-local 'GET http://127.0.0.1:9109/hello HTTP/1.1' 'Host: 127.0.0.1:9109'
mkreq abs-local-evil-host 'GET http://localhost:9109/hello?x=1 HTTP/1.1' 'Host: evil.example'
mkreq abs-userinfo 'GET http://evil@127.0.0.1:9109/hello HTTP/1.1' 'Host: 127.0.0.1:9109'
mkreq no-host-10 'GET /hello HTTP/1.0'
BODY='{}' mkreq cl-te 'POST /probe HTTP/1.1' 'Host: 127.0.0.1:9109' 'Content-Length: 2' \
  'Transfer-Encoding: chunked'
BODY='{}xx' mkreq two-cl 'POST /probe HTTP/1.1' 'Host: 127.0.0.1:9109' 'Content-Length: 2' 'Content-Length: 4'
BODY=$'zz\r\n{}\r\n0\r\n\r\n' mkreq bad-chunk 'POST /send HTTP/1.1' 'Host: 127.0.0.1:9109' \
  'Transfer-Encoding: chunked'
mkreq garbage 'GARBAGE' 'more garbage'
mkreq bad-version 'GET /hello HTTP/7.3' 'Host: 127.0.0.1:9109'
mkreq bad-escape 'GET /he%zzllo HTTP/1.1' 'Host: 127.0.0.1:9109'
# A header section over 16 KiB: one long field, and many short ones.
mkreq big-field 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' "X-Big: $(printf 'a%.0s' {1..20000})"
many=()
for ((i = 0; i < 1000; i++)); do many+=("X-Field-$i: value-$i"); done
mkreq many-fields 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' "${many[@]}"
# Just under the limit is still served.
mkreq near-limit 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' "X-Big: $(printf 'a%.0s' {1..15000})"
mkreq hello 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109'

for r in two-hosts two-hosts-mixed cl-te two-cl bad-chunk garbage big-field many-fields; do
  LINGER=3 queue $r $r
done
for r in abs-evil abs-local abs-local-evil-host abs-userinfo no-host-10 bad-version bad-escape near-limit; do
  queue $r $r
done

# ---- bodies that are too deep or too large ----------------------------------------

# A job whose fields come first, then a value nested a million levels deep:
# not one field may be taken (the host is private, so a taken job would be
# tried, and answered otherwise).
FIELDS='{"host":"192.168.1.20","port":9100,"base64":"AAAA","x":'
"$PY" -c "import sys; sys.stdout.write(sys.argv[1] + '[' * 1000000)" "$FIELDS" >"$WORK/deep-open.json"
"$PY" -c "import sys; sys.stdout.write(sys.argv[1] + '[' * 1000000 + ']' * 1000000 + '}')" "$FIELDS" >"$WORK/deep-closed.json"
"$PY" -c "import sys; sys.stdout.write('{\"a\":' * 1000000)" >"$WORK/deep-objects.json"
for name in deep-open deep-closed deep-objects; do
  BODY=$(<"$WORK/$name.json") mkreq $name 'POST /send HTTP/1.1' 'Host: 127.0.0.1:9109' \
    "Content-Length: $(stat -c %s "$WORK/$name.json")"
  queue $name $name hello
done

run_queue "$NS"

answer_is "two Host headers: 400" two-hosts 1 400 $'Bad Request\n'
eq "two Host headers: the connection is closed" "$(conn_of two-hosts)" closed
eq "two different Host headers: 400" "$(status_of two-hosts-mixed)" 400
answer_is "absolute form naming another host: refused" abs-evil 1 403 "$REFUSAL"
check "absolute form naming another host: the refusal names that host" \
  log_has "$APP" 'refused POST /hello from "" at "evil.example"'
answer_is "absolute form naming 127.0.0.1:9109: answered" abs-local 1 200 "$HELLO"
answer_is "absolute form naming localhost:9109 wins over a foreign Host header" abs-local-evil-host 1 200 "$HELLO"
answer_is "absolute form with user info: refused" abs-userinfo 1 403 "$REFUSAL"
answer_is "HTTP/1.0 without Host: refused" no-host-10 1 403 "$REFUSAL"
check "HTTP/1.0 without Host: logged with an empty Host" log_has "$APP" 'refused GET /hello from "" at ""'
eq "Content-Length and Transfer-Encoding: 400" "$(status_of cl-te)" 400
eq "Content-Length and Transfer-Encoding: closed" "$(conn_of cl-te)" closed
eq "two different Content-Length values: 400" "$(status_of two-cl)" 400
eq "two different Content-Length values: closed" "$(conn_of two-cl)" closed
case $(status_of bad-chunk) in
  400) pass "a broken chunk size: 400" ;;
  200) answer_is "a broken chunk size: the job stays empty" bad-chunk 1 200 "$NO_ADDRESS" ;;
  *) fail "a broken chunk size: status $(status_of bad-chunk)" ;;
esac
eq "a broken chunk size: closed" "$(conn_of bad-chunk)" closed
eq "a garbage request line: 400" "$(status_of garbage)" 400
eq "a garbage request line: closed" "$(conn_of garbage)" closed
check "an unknown HTTP version: an answer or a refusal, no crash ($(status_of bad-version))" \
  grep -qE '^(200|400|505)$' <<<"$(status_of bad-version)"
eq "a broken percent escape: 400" "$(status_of bad-escape)" 400
for r in big-field many-fields; do
  st=$(status_of $r)
  check "$r: a header section over 16 KiB gets 431 or a closed connection (got $st, $(conn_of $r))" \
    bash -c '[[ $1 == 431 || ( $1 == none && $2 == none ) ]]' - "$st" "$(conn_of $r)"
  eq "$r: the connection is closed" "$(conn_of $r)" $([[ $st == none ]] && echo none || echo closed)
done
answer_is "a header section just under 16 KiB is served" near-limit 1 200 "$HELLO"
for name in deep-open deep-closed deep-objects; do
  answer_is "$name: a value nested a million levels deep leaves the job empty" $name 1 200 "$NO_ADDRESS"
  answer_is "$name: the connection goes on" $name 2 200 "$HELLO"
done
eq "no print was tried for the deep bodies" "$(log_count "$APP" 'print ')" 0

# A body over 16 MiB: the job stays empty, the answer comes, then the
# connection closes. Once with its length given, once chunked.
{
  printf '{"host":"192.168.1.20","port":9100,"base64":"'
  head -c $((17 * 1024 * 1024)) /dev/zero | tr '\0' 'A'
  printf '"}'
} >"$WORK/huge.json"
size=$(stat -c %s "$WORK/huge.json")
mkreq huge 'POST /send HTTP/1.1' 'Host: 127.0.0.1:9109' 'Content-Type: application/json' "Content-Length: $size"
LINGER=5 WAIT=60 SEND_BODY=$WORK/huge.json http "$NS" huge huge
answer_is "a body over 16 MiB (Content-Length): the job stays empty" huge 1 200 "$NO_ADDRESS"
eq "a body over 16 MiB (Content-Length): then the connection is closed" "$CONN" closed
"$PY" - "$WORK/huge.json" "$WORK/huge.chunked" <<'PY'
import sys
with open(sys.argv[1], "rb") as f, open(sys.argv[2], "wb") as out:
    while True:
        chunk = f.read(1 << 20)
        if not chunk:
            break
        out.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
    out.write(b"0\r\n\r\n")
PY
mkreq huge-chunked 'POST /send HTTP/1.1' 'Host: 127.0.0.1:9109' 'Transfer-Encoding: chunked'
LINGER=5 WAIT=60 SEND_BODY=$WORK/huge.chunked http "$NS" huge-chunked huge-chunked
answer_is "a body over 16 MiB (chunked): the job stays empty" huge-chunked 1 200 "$NO_ADDRESS"
eq "a body over 16 MiB (chunked): then the connection is closed" "$CONN" closed
eq "no print was tried for the large bodies" "$(log_count "$APP" 'print ')" 0
rm -f "$WORK/huge.json" "$WORK/huge.chunked"

# ---- Expect: 100-continue --------------------------------------------------------------

# Port 9101 is refused before anything else, so the answer shows that the 2 MiB
# body was read after the interim answer.
{
  printf '{"port":9101,"base64":"'
  head -c $((2 * 1024 * 1024)) /dev/zero | tr '\0' 'A'
  printf '"}'
} >"$WORK/two-mib.json"
in_ns "$NS" curl -sS -v --noproxy '*' -m 20 -H 'Expect: 100-continue' -H 'Content-Type: application/json' \
  --data-binary "@$WORK/two-mib.json" -o "$WORK/expect.body" http://127.0.0.1:9109/send 2>"$WORK/expect.trace"
check "Expect: 100-continue gets the interim answer" grep -q '^< HTTP/1.1 100 Continue' "$WORK/expect.trace"
check "Expect: 100-continue: the body is read and the job answered" \
  cmp -s "$WORK/expect.body" <(printf '%s\n' '{"ok":false,"error":"only printer port 9100"}')

# ---- still serving ---------------------------------------------------------------------

check "the helper still runs" kill -0 "$HPID"
check "the helper still answers /hello" hello_ok "$NS"
eq "the bridge never stopped" "$(log_count "$APP" 'server stopped')" 0
proc_end
