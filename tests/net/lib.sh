# shellcheck shell=bash
# Shared by the tests in this folder (source it). Each test runs the real
# helper inside the laptop namespace of a simulated office network of its own
# (office-lan.sh) and talks to it with curl from inside that namespace.
#
#   net_begin NAME [--empty]  build a fixture with a unique id; tears it down
#                             (and the helper) on every way out
#   helper_start              start the helper with a fresh AppData folder (and
#                             the NAME=VALUE settings in HELPER_ENV after it)
#   helper_quit               POST /quit and check that it ends with status 0
#   post PATH DATA            POST DATA (JSON text or @file); sets STATUS, SECS,
#                             BODY (reply without its final line feed), REPLY (file)
#   post_bg NAME DATA / post_wait NAME
#                             a /send in the background, and its answer as post gives it
#   make_job NAME BYTES HOST [TIMEOUTMS]
#                             random job; sets JOB_SHA, JOB_BODY (the request file)
#   wait_searches N           wait until helper.log holds N search lines
#   check/eq/reply_is/...     assertions; net_end exits 1 if any failed
set -uo pipefail

HELPER=${1:?give the helper binary as the first argument}
[[ -x $HELPER ]] || { echo "no helper binary at $HELPER" >&2; exit 1; }
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
LAN_SH=$HERE/office-lan.sh
FAILS=0
HELPER_PID=
HELPER_ENV=()
EMPTY_SHA=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855

net_begin() { # name [--empty]
  local name=$1
  shift
  NET_ID=$name-$$
  trap net_cleanup EXIT
  trap 'exit 130' INT TERM
  "$LAN_SH" up "$NET_ID" --owner $$ "$@" || { echo "could not build the office network" >&2; exit 1; }
  eval "$("$LAN_SH" env "$NET_ID")"
}

net_cleanup() {
  local rc=$?
  if [[ -n $HELPER_PID ]] && kill -0 "$HELPER_PID" 2>/dev/null; then
    kill -TERM "$HELPER_PID" 2>/dev/null
    wait "$HELPER_PID" 2>/dev/null
  fi
  if ((rc != 0 || FAILS != 0)) && [[ -n ${DATA:-} && -f $DATA/helper.log ]]; then
    echo "--- helper.log"
    tail -n 40 "$DATA/helper.log"
  fi
  [[ -n ${NET_ID:-} ]] && "$LAN_SH" down "$NET_ID"
  exit "$rc"
}

check() { # description command...
  local what=$1
  shift
  if "$@"; then
    echo "ok   - $what"
  else
    echo "FAIL - $what"
    FAILS=$((FAILS + 1))
  fi
}

eq() { # description got want
  if [[ $2 == "$3" ]]; then
    echo "ok   - $1"
  else
    echo "FAIL - $1"
    echo "       got:  $2"
    echo "       want: $3"
    FAILS=$((FAILS + 1))
  fi
}

# True when the number a is below b (decimals allowed).
lt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

net_end() {
  if ((FAILS)); then
    echo "$FAILS check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

in_laptop() { ip netns exec "$OL_LAPTOP" "$@"; }

helper_start() {
  local appdata=$OL_DIR/appdata i
  mkdir -p "$appdata"
  DATA="$appdata/Dorvel Printer Helper"
  HELPER_T0=$(date +%s.%N)
  in_laptop env AppData="$appdata" ${HELPER_ENV[@]+"${HELPER_ENV[@]}"} "$HELPER" </dev/null >"$OL_DIR/helper.out" 2>"$OL_DIR/helper.err" &
  HELPER_PID=$!
  for ((i = 0; i < 200; i++)); do
    if in_laptop curl -s --noproxy '*' -m 2 -o /dev/null http://127.0.0.1:9109/hello </dev/null; then
      return 0
    fi
    kill -0 "$HELPER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "the helper did not start listening" >&2
  cat "$OL_DIR/helper.err" >&2
  exit 1
}

helper_quit() {
  local i rc
  post /quit ''
  reply_is "POST /quit is accepted" '{"ok":true}'
  for ((i = 0; i < 100; i++)); do
    kill -0 "$HELPER_PID" 2>/dev/null || break
    sleep 0.05
  done
  wait "$HELPER_PID"
  rc=$?
  HELPER_PID=
  eq "the helper ends with status 0 after /quit" "$rc" 0
}

# True once the process has ended (within the given seconds).
wait_gone() { # pid seconds
  local i st
  for ((i = 0; i < $2 * 20; i++)); do
    st=$(sed -E 's/.*\) //; s/ .*//' "/proc/$1/stat" 2>/dev/null)
    [[ -z $st || $st == Z || $st == X ]] && return 0
    sleep 0.05
  done
  return 1
}

# Seconds since the helper was started.
since_start() { awk -v a="$HELPER_T0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }'; }

post() { # path data
  local meta
  REPLY=$OL_DIR/reply
  : >"$REPLY"
  meta=$(in_laptop curl -sS --noproxy '*' -m 120 -o "$REPLY" -w '%{http_code} %{time_total}' \
    -H 'Content-Type: application/json' --data-binary "$2" "http://127.0.0.1:9109$1" </dev/null) ||
    meta="000 0"
  STATUS=${meta%% *}
  SECS=${meta#* }
  BODY=$(cat "$REPLY")
}

# The whole reply is exactly the JSON text and one line feed.
reply_is() { # description json
  if printf '%s\n' "$2" | cmp -s - "$REPLY" && [[ $STATUS == 200 ]]; then
    echo "ok   - $1"
  else
    echo "FAIL - $1"
    echo "       got:  $STATUS $(od -An -c "$REPLY" | tr -s ' ' | head -c 300)"
    echo "       want: 200 $2\\n"
    FAILS=$((FAILS + 1))
  fi
}

make_job() { # name bytes host [timeoutMs]
  local bin=$OL_DIR/$1.bin
  JOB_BODY=$OL_DIR/$1-$3.json
  [[ -f $bin ]] || head -c "$2" /dev/urandom >"$bin"
  JOB_SHA=$(sha256sum "$bin" | cut -d' ' -f1)
  {
    printf '{"host":"%s","base64":"' "$3"
    base64 -w0 "$bin"
    if [[ -n ${4:-} ]]; then printf '","timeoutMs":%s}' "$4"; else printf '"}'; fi
  } >"$JOB_BODY"
}

# True once the printer at address has recorded a connection with these bytes.
has_record() { # address sha bytes [seconds to wait]
  local i
  for ((i = 0; i <= ${4:-0} * 20; i++)); do
    grep -q "^$2 $3 " "$OL_JOBS/$1.log" 2>/dev/null && return 0
    ((${4:-0})) && sleep 0.05
  done
  return 1
}

# The addresses, once per connection they saw, in the order of connecting.
connect_order() { # address...
  local a
  for a in "$@"; do awk -v a="$a" '{ print $4, a }' "$OL_JOBS/$a.log"; done |
    sort -n | cut -d' ' -f2 | paste -sd' '
}

records() { # address: number of connections the printer has seen
  wc -l <"$OL_JOBS/$1.log" | tr -d ' '
}

searches() { # number of finished searches in helper.log
  local n
  n=$(grep -c 'looked for printers: ' "$DATA/helper.log" 2>/dev/null)
  echo "${n:-0}"
}

wait_searches() { # count [seconds]
  local i
  for ((i = 0; i < ${2:-60} * 10; i++)); do
    (($(searches) >= $1)) && return 0
    sleep 0.1
  done
  echo "FAIL - the helper did not finish $1 search(es) in time"
  FAILS=$((FAILS + 1))
  return 1
}

# The helper hands its log lines and saves to a writer thread: a line or a
# save can land a moment after the answer that followed it. These wait for
# it, a few seconds at most.
eventually() { # command...
  local i
  for ((i = 0; i < 50; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  "$@"
}

log_has() { eventually grep -qF -- "$1" "$DATA/helper.log"; }

# True when helper.log has a line whose message (after the date and time) is
# exactly the text.
log_line_now() {
  awk -v t="$1" '{ sub(/^[0-9]+\/[0-9]+\/[0-9]+ [0-9]+:[0-9]+:[0-9]+ /, "") } $0 == t { f = 1 } END { exit !f }' \
    "$DATA/helper.log"
}
log_line() { eventually log_line_now "$1"; }

wait_log_line() { # text seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    log_line "$1" && return 0
    sleep 0.05
  done
  return 1
}

# A /send in the background; post_wait NAME sets STATUS, SECS, REPLY and BODY
# as post does. answered NAME: its answer has come.
declare -A BG
post_bg() { # name data
  local out=$OL_DIR/bg-$1
  : >"$out.meta"
  in_laptop curl -sS --noproxy '*' -m 60 -o "$out.reply" -w '%{http_code} %{time_total}' \
    -H 'Content-Type: application/json' --data-binary "$2" http://127.0.0.1:9109/send \
    </dev/null >"$out.meta" 2>/dev/null &
  BG[$1]=$!
}
answered() { [[ -s $OL_DIR/bg-$1.meta ]]; }
post_wait() { # name
  local meta
  wait "${BG[$1]}"
  meta=$(cat "$OL_DIR/bg-$1.meta")
  [[ -n $meta ]] || meta="000 0"
  STATUS=${meta%% *}
  SECS=${meta#* }
  REPLY=$OL_DIR/bg-$1.reply
  BODY=$(cat "$REPLY")
}

print_lines() { grep -c 'print [0-9]* bytes to ' "$DATA/helper.log"; }

same_bytes() { printf '%s' "$2" | cmp -s - "$1"; } # file text

file_is() { # description file text (compared byte for byte; no newline added)
  if eventually same_bytes "$2" "$3"; then
    echo "ok   - $1"
  else
    echo "FAIL - $1"
    echo "       got:  $(cat "$2" 2>/dev/null || echo '(no file)')"
    echo "       want: $3"
    FAILS=$((FAILS + 1))
  fi
}

json_list() { # words -> ["a","b"]
  local out='' w
  for w in "$@"; do out+=${out:+,}\"$w\"; done
  echo "[$out]"
}
