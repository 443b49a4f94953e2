# Shared by the scripts in this folder (source it). Each script starts the real
# helper in network namespaces of its own, which hold nothing but a loopback
# interface, so that every helper has 127.0.0.1:9109 to itself, and talks to
# it from inside that namespace.
#
#   proc_begin TOPIC          temp folder and clean-up on every way out
#   ns_new VAR                new namespace (loopback only); VAR gets its name
#   helper_start VAR NS DIR   start a helper with AppData=DIR (and the settings
#                             in HELPER_ENV), wait for /hello; VAR gets its pid;
#                             its stderr goes to DIR.err
#   bg VAR cmd...             run cmd in the background, killed at the end
#   wait_exit PID SECONDS     wait for a process of ours; sets EXIT_RC
#                             ("running" when it did not end in time)
#   mkreq NAME LINE...        request file $WORK/req/NAME: the lines joined with
#                             CR LF, an empty line, then $BODY when set
#   http NS OUT REQ...        send the requests on one connection (httpc.py raw);
#                             sets CONN (closed/open/none); answer N is in
#                             $WORK/ans/OUT.N.head and .N.body. LINGER=S
#                             waits up to S seconds for the helper to close the
#                             connection after the last answer; WAIT=S waits up
#                             to S seconds for each answer (5); SEND_BODY=FILE
#                             streams that file after the last request
#   queue OUT REQ... / run_queue NS
#                             the same for many connections in one go
#   check/eq/has/lacks/...    assertions; proc_end exits 1 if any failed
set -uo pipefail

HELPER=${1:?give the helper binary as the first argument}
[[ -x $HELPER ]] || { echo "no helper binary at $HELPER" >&2; exit 1; }
[[ $HELPER == /* ]] || HELPER=$PWD/$HELPER
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOOL=$HERE/httpc.py
if [[ -x /usr/bin/python3 ]]; then PY=/usr/bin/python3; else PY=python3; fi
FAILS=0
NSES=()
PIDS=()
HELPER_ENV=()
DIRS=()
WORK=

# The web app's origin as this build was configured with it.
web_app_origin() {
  local dir=$(dirname "$HELPER") v
  if [[ -n ${DORVEL_WEB_APP_ORIGIN:-} ]]; then echo "$DORVEL_WEB_APP_ORIGIN"; return; fi
  while [[ $dir != / ]]; do
    if [[ -f $dir/CMakeCache.txt ]]; then
      v=$(sed -n 's/^DORVEL_WEB_APP_ORIGIN:[A-Z]*=//p' "$dir/CMakeCache.txt")
      [[ -n $v ]] && { echo "$v"; return; }
    fi
    dir=$(dirname "$dir")
  done
  echo "could not find the web app origin of $HELPER (set DORVEL_WEB_APP_ORIGIN)" >&2
  exit 1
}

proc_begin() { # topic
  TOPIC=$1
  WORK=$(mktemp -d "/tmp/dph-$TOPIC.XXXXXX")
  mkdir -p "$WORK/req" "$WORK/ans"
  trap proc_cleanup EXIT
  trap 'exit 130' INT TERM
}

proc_cleanup() {
  local rc=$? pid ns d i
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for ((i = 0; i < 40; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if ((rc != 0 || FAILS != 0)); then
    for d in "${DIRS[@]}"; do
      [[ -f "$d/Dorvel Printer Helper/helper.log" ]] || continue
      echo "--- last lines of $d/Dorvel Printer Helper/helper.log"
      tail -n 15 "$d/Dorvel Printer Helper/helper.log" | cut -c1-300
    done
  fi
  for ns in "${NSES[@]}"; do ip netns del "$ns" 2>/dev/null; done
  [[ -n $WORK && -d $WORK ]] && rm -rf "$WORK"
  exit "$rc"
}

ns_new() { # var
  local name="dph-$TOPIC-$$-${#NSES[@]}"
  ip netns add "$name" || { echo "could not make the namespace $name" >&2; exit 1; }
  NSES+=("$name")
  ip -n "$name" link set lo up || { echo "could not bring up lo in $name" >&2; exit 1; }
  printf -v "$1" %s "$name"
}

in_ns() { # ns cmd...
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

bg() { # var cmd...
  local var=$1
  shift
  "$@" &
  PIDS+=("$!")
  printf -v "$var" %s "$!"
}

# True when GET /hello answers 200 within the given seconds (default 1).
hello_ok() { # ns [seconds]
  [[ $(in_ns "$1" curl -s --noproxy '*' -m "${2:-1}" -o /dev/null -w '%{http_code}' \
    http://127.0.0.1:9109/hello </dev/null) == 200 ]]
}

helper_start() { # var ns appdata
  local var=$1 ns=$2 dir=$3 pid i
  mkdir -p "$dir"
  DIRS+=("$dir")
  bg pid ip netns exec "$ns" env AppData="$dir" "${HELPER_ENV[@]}" "$HELPER" </dev/null >"$dir.out" 2>"$dir.err"
  printf -v "$var" %s "$pid"
  for ((i = 0; i < 200; i++)); do
    hello_ok "$ns" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "the helper in $ns did not answer /hello" >&2
  cat "$dir.err" >&2
  exit 1
}

log_of() { echo "$1/Dorvel Printer Helper/helper.log"; } # appdata

wait_exit() { # pid seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$1" 2>/dev/null; then
    EXIT_RC=running
  else
    wait "$1"
    EXIT_RC=$?
  fi
}

mkreq() { # name line...
  local name=$1
  shift
  {
    printf '%s\r\n' "$@"
    printf '\r\n'
    [[ -n ${BODY:-} ]] && printf '%s' "$BODY"
  } >"$WORK/req/$name"
}

http() { # ns out req...
  local ns=$1 out=$2 r files=()
  shift 2
  for r in "$@"; do files+=("$WORK/req/$r"); done
  rm -f "$WORK/ans/$out".*
  CONN=$(in_ns "$ns" "$PY" "$TOOL" raw --linger "${LINGER:-0}" --wait "${WAIT:-5}" "$WORK/ans/$out" "${files[@]}" \
    ${SEND_BODY:+--body "$SEND_BODY"} </dev/null 2>"$WORK/ans/$out.err")
  [[ -n $CONN ]] || CONN="error: $(tail -n 3 "$WORK/ans/$out.err")"
}

# Many requests in one go, each on its own connection (one Python process
# instead of one per request): queue them, then run_queue; conn_of OUT gives
# what CONN would have been.
queue() { # out req...
  local out=$1 r line="${LINGER:-0} $WORK/ans/$1"
  shift
  for r in "$@"; do line+=" $WORK/req/$r"; done
  rm -f "$WORK/ans/$out".*
  echo "$line" >>"$WORK/queue"
}
run_queue() { # ns
  in_ns "$1" "$PY" "$TOOL" batch "$WORK/queue" </dev/null 2>"$WORK/queue.log" ||
    fail "the batch of requests did not run: $(tail -n 3 "$WORK/queue.log")"
  # Requests that took long are worth a look when something fails.
  awk '$3 + 0 > 2 { print "       slow request: " $0 }' "$WORK/queue.log"
  rm -f "$WORK/queue"
}
conn_of() { cat "$WORK/ans/$1.conn" 2>/dev/null || echo none; }

# The status of answer N of OUT (the final one when 1xx answers came first).
status_of() { # out [n]
  local f=$WORK/ans/$1.${2:-1}.head line st=none
  [[ -f $f ]] || { echo none; return; }
  while IFS= read -r line; do
    if [[ $line == HTTP/* ]]; then
      st=${line#* }
      st=${st%% *}
    fi
  done <"$f"
  echo "$st"
}

# The values of a header in answer N of OUT, one a line.
header_of() { # out n name
  local f=$WORK/ans/$1.$2.head line k v want=${3,,}
  [[ -f $f ]] || return 0
  while IFS= read -r line; do
    [[ $line == *:* && $line != HTTP/* ]] || continue
    k=${line%%:*}
    [[ ${k,,} == "$want" ]] || continue
    v=${line#*:}
    v=${v#"${v%%[![:space:]]*}"}
    v=${v%"${v##*[![:space:]]}"}
    echo "$v"
  done <"$f"
}

# The header names of answer N of OUT, in order, one a line.
header_names() { # out n
  local f=$WORK/ans/$1.$2.head line
  [[ -f $f ]] || return 0
  while IFS= read -r line; do
    [[ $line == *:* && $line != HTTP/* ]] && echo "${line%%:*}"
  done <"$f"
}

# ---- assertions -----------------------------------------------------------------

pass() { echo "ok   - $1"; }
fail() {
  echo "FAIL - $1"
  FAILS=$((FAILS + 1))
}

check() { # description command...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

eq() { # description got want
  if [[ $2 == "$3" ]]; then
    pass "$1"
  else
    fail "$1"
    echo "       got:  $(printf '%q' "$2" | head -c 600)"
    echo "       want: $(printf '%q' "$3" | head -c 600)"
  fi
}

# Answer N of OUT has the status and exactly the body bytes given.
answer_is() { # description out n status body
  local f=$WORK/ans/$2.$3.body got
  if [[ $(status_of "$2" "$3") == "$4" ]] && printf '%s' "$5" | cmp -s - "$f"; then
    pass "$1"
  else
    fail "$1"
    got=$(head -c 300 "$f" 2>/dev/null | od -An -c | tr -s ' \n' ' ')
    echo "       got:  $(status_of "$2" "$3") $got (connection $(conn_of "$2"))"
    echo "       want: $4 $(printf '%s' "$5" | od -An -c | tr -s ' \n' ' ')"
  fi
}

has_line() { grep -qxF -- "$2" "$1"; }        # file line: a whole line equals the text
log_has() { grep -qF -- "$2" "$(log_of "$1")"; } # appdata text
log_count() { grep -cF -- "$2" "$(log_of "$1")"; } # appdata text

# Text of every line of the log, without the date and time.
log_messages() { sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##' "$(log_of "$1")"; }

lt() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

proc_end() {
  if ((FAILS)); then
    echo "$FAILS check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
