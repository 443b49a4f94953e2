#!/usr/bin/env bash
# The bridge's answers over real HTTP: the exact bytes of /hello and of the
# not-found answer, who is admitted by Host and Origin, the preflight, the
# plain refusal with its log line, and several requests on one connection.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
proc_begin answers
WEB_ORIGIN=$(web_app_origin)
ns_new NS
APP=$WORK/app
helper_start HPID "$NS" "$APP"

HELLO=$'{"helper":"dorvel","ok":true,"os":"linux","version":"1.2.0"}\n'
REFUSAL=$'not allowed\n'
CORS_NAMES='access-control-allow-origin vary access-control-allow-methods access-control-allow-headers access-control-max-age access-control-allow-private-network'

# The cross-origin header names of answer N, lower case, in order.
cors_names() {
  local n out=()
  while IFS= read -r n; do
    n=${n,,}
    [[ $n == access-control-* || $n == vary ]] && out+=("$n")
  done < <(header_names "$1" "$2")
  echo "${out[*]}"
}

# ---- requests of the tables, sent in one go --------------------------------------

mkreq hello 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' 'User-Agent: process-test'
queue hello hello
BODY='{"host":"192.168.1.20","port":9100,"timeoutMs":5}'
mkreq hello-post 'POST /hello HTTP/1.1' 'Host: localhost:9109' 'Content-Type: application/json' \
  "Content-Length: ${#BODY}"
BODY=
queue hello-post hello-post

# Not found: the target, and the error text of the answer.
NF_CASES=(
  '/nope?x=1|no call /nope'
  '/a%3Cb%3E%26c|no call /a\u003cb\u003e\u0026c'
  '/Hello|no call /Hello'
  '/hello/|no call /hello/'
  '/hello%2F|no call /hello/'
  '/HELLO?x=/hello|no call /HELLO'
  '/%E2%80%A8|no call /\u2028'
  '/find/|no call /find/'
)
for i in "${!NF_CASES[@]}"; do
  mkreq nf$i "GET ${NF_CASES[$i]%%|*} HTTP/1.1" 'Host: 127.0.0.1:9109'
  queue nf$i nf$i
done
mkreq nf-lt 'GET /a<b HTTP/1.1' 'Host: 127.0.0.1:9109'
queue nf-lt nf-lt
BODY='{"port":9100}' mkreq nf-post 'POST /nope HTTP/1.1' 'Host: 127.0.0.1:9109' 'Content-Length: 13'
queue nf-post nf-post

# Admission by Host, with an admitted Origin and without one: the Host decides
# alone. "-" is a request without a Host header.
HOSTS=(
  'admit 127.0.0.1:9109' 'admit localhost:9109' 'admit 127.0.0.1:1' 'admit localhost:65535'
  'refuse localhost' 'refuse 127.0.0.1' 'refuse 127.0.0.1:' 'refuse LOCALHOST:9109'
  'refuse Localhost:9109' 'refuse [::1]:9109' 'refuse 192.168.1.5:9109' 'refuse 127.0.0.2:9109'
  'refuse 127.0.0.1:9109x' 'refuse 127.0.0.1:91a9' 'refuse localhost.:9109'
  'refuse 127.0.0.1.evil.example:9109' 'refuse evil.example' 'refuse -'
)
HOST_CASES=()
for origin in '' 'http://localhost:3000'; do
  for row in "${HOSTS[@]}"; do
    read -r verdict host <<<"$row"
    [[ $host == '-' ]] && host=
    i=${#HOST_CASES[@]}
    HOST_CASES+=("$verdict|$host|$origin")
    lines=('GET /hello HTTP/1.1')
    [[ -n $host ]] && lines+=("Host: $host")
    [[ -n $origin ]] && lines+=("Origin: $origin")
    mkreq adm$i "${lines[@]}"
    queue adm$i adm$i
  done
done

# Admission by Origin; WEBAPP is the web app's origin of this build.
ORIGIN_CASES=(
  'admit http://localhost' 'admit http://localhost:3000' 'admit http://127.0.0.1:8080'
  'admit http://shop-2.localhost:5173' 'admit http://9.localhost' 'admit WEBAPP'
  'refuse https://localhost:3000' 'refuse http://a.b.localhost' 'refuse http://Localhost:3000'
  'refuse http://192.168.1.9:8080' 'refuse null' 'refuse WEBAPP:443' 'refuse WEBAPP/'
  'refuse http://localhost:' 'refuse http://localhost/' 'refuse http://.localhost'
  'refuse http://shop_2.localhost' 'refuse http://localhost.evil.example'
  'refuse http://evil.example' 'refuse http://localhost:3000/app'
)
for i in "${!ORIGIN_CASES[@]}"; do
  ORIGIN_CASES[$i]=${ORIGIN_CASES[$i]//WEBAPP/$WEB_ORIGIN}
  mkreq org$i 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' "Origin: ${ORIGIN_CASES[$i]#* }"
  queue org$i org$i
done

# The first of several Origin headers counts; an empty Origin is no Origin.
mkreq org-2a 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin: http://localhost:3000' 'Origin: http://evil.example'
mkreq org-2b 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin: http://evil2.example' 'Origin: http://localhost:3000'
mkreq org-empty 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin:'
# The not-found answer and a refusal by a call keep the cross-origin headers.
mkreq org-nf 'GET /nope HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin: http://localhost:3000'
mkreq org-find 'GET /find HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin: http://localhost:3000'
for r in org-2a org-2b org-empty org-nf org-find; do queue $r $r; done

# Preflights; the first is followed by a GET on the same connection.
mkreq pre 'OPTIONS /send HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin: http://localhost:3000' \
  'Access-Control-Request-Method: POST' 'Access-Control-Request-Headers: content-type' \
  'Access-Control-Request-Private-Network: true'
queue pre pre hello
mkreq pre-any 'OPTIONS /nope?x=1 HTTP/1.1' 'Host: localhost:9109'
mkreq pre-quit 'OPTIONS /quit HTTP/1.1' 'Host: 127.0.0.1:9109'
mkreq pre-bad 'OPTIONS /send HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin: http://evil.example' \
  'Access-Control-Request-Method: POST'
for r in pre-any pre-quit pre-bad; do queue $r $r; done

# Several requests on one connection.
BODY='{}' mkreq ka-post 'POST /probe HTTP/1.1' 'Host: 127.0.0.1:9109' 'Content-Length: 2'
mkreq ka-nf 'GET /nope HTTP/1.1' 'Host: 127.0.0.1:9109'
queue ka hello ka-post ka-nf hello
mkreq head 'HEAD /hello HTTP/1.1' 'Host: 127.0.0.1:9109'
queue ka-head head hello
mkreq close 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' 'Connection: close'
mkreq old 'GET /hello HTTP/1.0' 'Host: 127.0.0.1:9109'
LINGER=3 queue close close
LINGER=3 queue old old

run_queue "$NS"

# ---- /hello ----------------------------------------------------------------------

answer_is "GET /hello: 200 and the four members in order with a line feed" hello 1 200 "$HELLO"
eq "GET /hello: Content-Type" "$(header_of hello 1 content-type)" "application/json"
eq "GET /hello: Content-Length counts the body" "$(header_of hello 1 content-length)" "${#HELLO}"
eq "GET /hello from a local program: no cross-origin header" "$(cors_names hello 1)" ""
eq "GET /hello: the connection stays open" "$(conn_of hello)" open
answer_is "POST /hello with a body gives the same answer" hello-post 1 200 "$HELLO"
eq "POST /hello: Content-Type" "$(header_of hello-post 1 content-type)" "application/json"

# ---- not found ---------------------------------------------------------------------

for i in "${!NF_CASES[@]}"; do
  target=${NF_CASES[$i]%%|*} error=${NF_CASES[$i]#*|}
  answer_is "GET $target: 404 and the path in the error" nf$i 1 404 "{\"ok\":false,\"error\":\"$error\"}"$'\n'
  eq "GET $target: Content-Type" "$(header_of nf$i 1 content-type)" "application/json"
done
case $(status_of nf-lt) in
  404) answer_is "GET /a<b (raw less-than): the path shows it as \\u003c" nf-lt 1 404 \
    $'{"ok":false,"error":"no call /a\\u003cb"}\n' ;;
  400) pass "GET /a<b (raw less-than): refused as bad HTTP by the server" ;;
  *) fail "GET /a<b (raw less-than): status $(status_of nf-lt)" ;;
esac
answer_is "POST /nope: 404" nf-post 1 404 $'{"ok":false,"error":"no call /nope"}\n'

# ---- admission ---------------------------------------------------------------------

for i in "${!HOST_CASES[@]}"; do
  IFS='|' read -r verdict host origin <<<"${HOST_CASES[$i]}"
  what="Host \"$host\"${origin:+ with Origin $origin}"
  if [[ $verdict == admit ]]; then
    answer_is "$what is admitted" adm$i 1 200 "$HELLO"
    eq "$what: Access-Control-Allow-Origin" "$(header_of adm$i 1 access-control-allow-origin)" "$origin"
  else
    answer_is "$what is refused" adm$i 1 403 "$REFUSAL"
    eq "$what: refusal without cross-origin headers" "$(cors_names adm$i 1)" ""
    eq "$what: one refusal line in the log" \
      "$(log_count "$APP" "refused GET /hello from \"$origin\" at \"$host\"")" 1
  fi
done

for i in "${!ORIGIN_CASES[@]}"; do
  read -r verdict origin <<<"${ORIGIN_CASES[$i]}"
  if [[ $verdict == admit ]]; then
    answer_is "Origin $origin is admitted" org$i 1 200 "$HELLO"
    eq "Origin $origin: Access-Control-Allow-Origin is the Origin" \
      "$(header_of org$i 1 access-control-allow-origin)" "$origin"
    eq "Origin $origin: the six cross-origin headers in order" "$(cors_names org$i 1)" "$CORS_NAMES"
    eq "Origin $origin: Vary" "$(header_of org$i 1 vary)" Origin
    eq "Origin $origin: no credentials header" "$(header_of org$i 1 access-control-allow-credentials)" ""
  else
    answer_is "Origin $origin is refused" org$i 1 403 "$REFUSAL"
    eq "Origin $origin: refusal without cross-origin headers" "$(cors_names org$i 1)" ""
    eq "Origin $origin: one refusal line in the log" \
      "$(log_count "$APP" "refused GET /hello from \"$origin\" at \"127.0.0.1:9109\"")" 1
  fi
done

answer_is "two Origins, the first admitted: admitted" org-2a 1 200 "$HELLO"
eq "two Origins: Access-Control-Allow-Origin is the first" \
  "$(header_of org-2a 1 access-control-allow-origin)" http://localhost:3000
answer_is "two Origins, the first refused: refused" org-2b 1 403 "$REFUSAL"
answer_is "an empty Origin is admitted" org-empty 1 200 "$HELLO"
eq "an empty Origin: no cross-origin header" "$(cors_names org-empty 1)" ""
answer_is "not found from an admitted page" org-nf 1 404 $'{"ok":false,"error":"no call /nope"}\n'
eq "not found from an admitted page: cross-origin headers" "$(cors_names org-nf 1)" "$CORS_NAMES"
answer_is "GET /find from an admitted page: plain refusal" org-find 1 403 "$REFUSAL"
eq "GET /find from an admitted page: cross-origin headers stay" "$(cors_names org-find 1)" "$CORS_NAMES"
eq "GET /find: the plain refusal's Content-Type" "$(header_of org-find 1 content-type)" "text/plain; charset=utf-8"
eq "GET /find: X-Content-Type-Options" "$(header_of org-find 1 x-content-type-options)" nosniff
eq "a refusal by a call is not logged" "$(log_count "$APP" 'refused GET /find')" 0

# ---- preflight ---------------------------------------------------------------------------

answer_is "OPTIONS /send from http://localhost:3000: 204 and no body" pre 1 204 ""
eq "preflight: the six cross-origin headers in order" "$(cors_names pre 1)" "$CORS_NAMES"
eq "preflight: Access-Control-Allow-Origin" "$(header_of pre 1 access-control-allow-origin)" http://localhost:3000
eq "preflight: Vary" "$(header_of pre 1 vary)" Origin
eq "preflight: Access-Control-Allow-Methods" "$(header_of pre 1 access-control-allow-methods)" "GET, POST, OPTIONS"
eq "preflight: Access-Control-Allow-Headers" "$(header_of pre 1 access-control-allow-headers)" content-type
eq "preflight: Access-Control-Max-Age" "$(header_of pre 1 access-control-max-age)" 600
eq "preflight: Access-Control-Allow-Private-Network" \
  "$(header_of pre 1 access-control-allow-private-network)" true
answer_is "preflight: no stray body bytes before the next answer" pre 2 200 "$HELLO"
answer_is "OPTIONS without Origin to an unknown path: 204" pre-any 1 204 ""
eq "OPTIONS without Origin: no cross-origin header" "$(cors_names pre-any 1)" ""
answer_is "OPTIONS /quit: 204" pre-quit 1 204 ""
answer_is "OPTIONS from a refused origin: plain refusal" pre-bad 1 403 "$REFUSAL"
eq "OPTIONS from a refused origin: no cross-origin header" "$(cors_names pre-bad 1)" ""
check "OPTIONS from a refused origin: the refusal line with OPTIONS" \
  log_has "$APP" 'refused OPTIONS /send from "http://evil.example" at "127.0.0.1:9109"'

# ---- several requests on one connection ---------------------------------------------

answer_is "keep-alive: first answer" ka 1 200 "$HELLO"
answer_is "keep-alive: a POST with a body on the same connection" ka 2 200 $'{"ok":false,"error":"no printer address"}\n'
answer_is "keep-alive: a not-found answer on the same connection" ka 3 404 $'{"ok":false,"error":"no call /nope"}\n'
answer_is "keep-alive: a fourth request on the same connection" ka 4 200 "$HELLO"
eq "keep-alive: the connection stays open" "$(conn_of ka)" open
eq "HEAD /hello: 200" "$(status_of ka-head 1)" 200
answer_is "HEAD /hello sends no body: the next answer on the connection is intact" ka-head 2 200 "$HELLO"
answer_is "Connection: close: answered" close 1 200 "$HELLO"
eq "Connection: close: the helper closes the connection" "$(conn_of close)" closed
answer_is "HTTP/1.0: answered" old 1 200 "$HELLO"
eq "HTTP/1.0 without keep-alive: the connection is closed" "$(conn_of old)" closed

# ---- a hostile Origin is logged on one line ---------------------------------------------

before=$(wc -l <"$(log_of "$APP")")
# A quote, a backslash, a tab, U+2028, U+0085, a byte that is no UTF-8, and a
# folded header line that tries to start a log line of its own.
mkreq hostile 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' \
  $'Origin: http://e"\\\tx\xe2\x80\xa8\xc2\x85\xff\r\n 2001/01/01 00:00:00 quit'
http "$NS" hostile hostile
answer_is "a hostile Origin is refused" hostile 1 403 "$REFUSAL"
after=$(wc -l <"$(log_of "$APP")")
eq "a hostile Origin adds exactly one log line" "$((after - before))" 1
last=$(tail -n 1 "$(log_of "$APP")" | sed -E 's#^[0-9/]{10} [0-9:]{8} ##')
eq "a hostile Origin is escaped in the log" "$last" \
  'refused GET /hello from "http://e\"\\\tx\u2028\u0085\xff 2001/01/01 00:00:00 quit" at "127.0.0.1:9109"'
# A bare line feed inside the header section is no line break of the log either.
mkreq hostile2 'GET /hello HTTP/1.1' 'Host: 127.0.0.1:9109' $'Origin: http://x\n2001/01/01 00:00:00 quit'
http "$NS" hostile2 hostile2
after2=$(wc -l <"$(log_of "$APP")")
check "a bare line feed in Origin adds at most one log line" test $((after2 - after)) -le 1
check "no log line starts with the forged text" bash -c "! grep -q '^2001/01/01' \"\$1\"" - "$(log_of "$APP")"

# /hello and not-found answers are not logged.
eq "no log line mentions /hello except the refusals" \
  "$(log_messages "$APP" | grep -F '/hello' | grep -vc '^refused ')" 0
check "the helper still runs" kill -0 "$HPID"
proc_end
