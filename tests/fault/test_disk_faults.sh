#!/usr/bin/env bash
# A data folder the helper cannot write: read-only (with and without the
# folder already there) and a full disk (a 64 KiB tmpfs filled up). In each
# case the helper keeps answering, searching and printing, nothing crashes,
# state.json is left as it was, and the lines that cannot go to the file
# still reach standard error where the file could not even be opened. Once
# the disk has room again, the next save writes the whole list the helper
# kept in memory.
# Runs in a network namespace of its own in which 10.89.0.0/16 is local, so
# that every print goes to a sink inside it; the mounts live in a private
# mount namespace of the helper's own.
# Usage: test_disk_faults.sh HELPER-BINARY
set -uo pipefail
HELPER=${1:?give the helper binary as the first argument}
[[ -x $HELPER ]] || { echo "no helper binary at $HELPER" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
ns=dorvel-disk-$$
dir=$(mktemp -d /tmp/dorvel-disk.XXXXXX)
FAILS=0
PID=

cleanup() {
  local rc=$? p
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

check() { # description command...
  local what=$1
  shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; FAILS=$((FAILS + 1)); fi
}

in_ns() { ip netns exec "$ns" "$@"; }

call() { # path data: sets STATUS and BODY
  STATUS=$(in_ns curl -sS --noproxy '*' -m 30 -o "$dir/reply" -w '%{http_code}' \
    -H 'Content-Type: application/json' --data-binary "$2" "http://127.0.0.1:9109$1" </dev/null) || STATUS=000
  BODY=$(cat "$dir/reply" 2>/dev/null)
}

answers() { # description path data json
  call "$2" "$3"
  if [[ $STATUS == 200 && $BODY == "$4" ]]; then return 0; fi
  echo "       $2 $3 -> $STATUS $BODY" >&2
  return 1
}

ip netns add "$ns" || exit 1
ip -n "$ns" link set lo up
ip -n "$ns" route add local 10.89.0.0/16 dev lo
in_ns python3 "$here/sink.py" "$dir/sink.log" "$dir/sink.ready" </dev/null >/dev/null 2>&1 &
disown  # ended by the clean-up, quietly
for ((i = 0; i < 100; i++)); do [[ -e $dir/sink.ready ]] && break; sleep 0.05; done

# start_helper APPDATA SETUP: runs SETUP (sh, with $1 the AppData folder) in
# a private mount namespace, then the helper there.
start_helper() {
  local i
  : >"$dir/err"
  # Started directly (not through a function) so that $! is the helper itself.
  ip netns exec "$ns" unshare -m --propagation private sh -c "$2"' && exec env AppData="$1" "$2"' sh "$1" "$HELPER" \
    </dev/null >/dev/null 2>"$dir/err" &
  PID=$!
  local t0=$SECONDS
  for ((i = 0; i < 200; i++)); do
    if call /hello '' 2>/dev/null && [[ $STATUS == 200 ]]; then
      # Let the search the helper runs 3 s after start be over (in this
      # namespace there is no private network, so it keeps the list as it
      # is), so that it does not run in the middle of the checks. On a full disk its log line is
      # lost, so wait for the time rather than for the line.
      ((t0 + 5 > SECONDS)) && sleep $((t0 + 5 - SECONDS))
      return 0
    fi
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "FAIL - the helper did not start"
  cat "$dir/err"
  FAILS=$((FAILS + 1))
  return 1
}

quit_helper() {
  local rc
  call /quit ''
  wait "$PID"
  rc=$?
  check "$1: the helper ends with status 0 after /quit" test "$rc" = 0
  PID=
}

# The calls every case must go on answering. Hosts 10.89.BLOCK.1-20 are new
# printers: each print grows the list and asks for a save.
exercise() { # case block
  local name=$1 b=$2 i ok=1 sunk
  check "$name: /hello answers" answers hello /hello '' '{"helper":"dorvel","ok":true,"os":"linux","version":"1.2.0"}'
  check "$name: /find answers (nothing to find here)" answers find /find '{"timeoutMs":100}' '{"ok":true}'
  for ((i = 1; i <= 20; i++)); do
    answers send /send "{\"host\":\"10.89.$b.$i\",\"base64\":\"QUJD\"}" '{"ok":true}' || ok=0
  done
  check "$name: 20 prints to new printers all answer ok" test $ok = 1
  sunk=$(grep -c "^10\.89\.$b\.[0-9]* 3$" "$dir/sink.log")
  check "$name: the printers received all 20 jobs ($sunk)" test "$sunk" = 20
  check "$name: /probe answers" answers probe /probe "{\"host\":\"10.89.$b.1\"}" '{"ok":true}'
  check "$name: the helper is still running" kill -0 "$PID"
}

list_of() { # block count: the JSON list of 10.89.BLOCK.1-COUNT
  local i out=
  for ((i = 1; i <= $2; i++)); do out+=${out:+,}\"10.89.$1.$i\"; done
  printf '{"printers":[%s]}' "$out"
}

old_state='{"printers":["192.168.1.20"]}'

# --- A read-only data folder that holds the list and the log --------------
app=$dir/ro
data="$app/Dorvel Printer Helper"
mkdir -p "$data"
printf '%s' "$old_state" >"$data/state.json"
printf '2026/01/01 00:00:00 an old line\n' >"$data/helper.log"
cp "$data/helper.log" "$dir/log.before"
if start_helper "$app" 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"'; then
  exercise "read-only folder" 1
  check "read-only folder: state.json is unchanged" test "$(cat "$data/state.json")" = "$old_state"
  check "read-only folder: helper.log is unchanged" cmp -s "$data/helper.log" "$dir/log.before"
  check "read-only folder: no temporary file appeared" test "$(ls "$data" | wc -l)" = 2
  check "read-only folder: the print lines go to standard error" \
    test "$(grep -c 'print 3 bytes to 10\.89\.1\.[0-9]*: true $' "$dir/err")" = 20
  quit_helper "read-only folder"
fi

# --- A read-only place where the data folder does not exist yet ------------
app=$dir/ro-empty
mkdir -p "$app"
if start_helper "$app" 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"'; then
  exercise "no data folder" 2
  check "no data folder: none was made" test ! -e "$app/Dorvel Printer Helper"
  check "no data folder: the print lines go to standard error" \
    test "$(grep -c 'print 3 bytes to 10\.89\.2\.[0-9]*: true $' "$dir/err")" = 20
  quit_helper "no data folder"
fi

# --- A full disk: a 64 KiB tmpfs with the list, filled to the last page ----
app=$dir/full
mkdir -p "$app"
if start_helper "$app" 'mount -t tmpfs -o size=64k,mode=0755 tmpfs "$1" &&
    mkdir "$1/Dorvel Printer Helper" &&
    printf %s '"'$old_state'"' >"$1/Dorvel Printer Helper/state.json" &&
    { dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null; true; }'; then
  # The helper's mounts are seen through its own root.
  data="/proc/$PID/root$app/Dorvel Printer Helper"
  check "full disk: the disk is full" test "$(stat -f -c %a "/proc/$PID/root$app")" = 0
  exercise "full disk" 3
  check "full disk: state.json still holds the old list, whole" test "$(cat "$data/state.json")" = "$old_state"
  check "full disk: no temporary file is left" \
    test -z "$(find "$data" -name 'state.json?*' -print -quit)"
  # Room again: the next save writes everything the helper kept in memory
  # (the loaded list, which the search without a network kept, then 20
  # prints, then one more).
  rm -f "/proc/$PID/root$app/filler"
  check "full disk, room again: a print to one more printer answers ok" \
    answers send /send '{"host":"10.89.3.21","base64":"QUJD"}' '{"ok":true}'
  # The save comes from the helper's disk writer, a moment after the answer.
  want_state=$(list_of 3 21 | sed 's/]}$/,"192.168.1.20"]}/')
  for ((i = 0; i < 50; i++)); do
    [[ $(cat "$data/state.json") == "$want_state" ]] && break
    sleep 0.05
  done
  check "full disk, room again: state.json holds the whole list kept in memory" \
    test "$(cat "$data/state.json")" = "$want_state"
  check "full disk, room again: helper.log takes whole lines again" \
    grep -qE '^[0-9/]{10} [0-9:]{8} print 3 bytes to 10\.89\.3\.21: true $' "$data/helper.log"
  quit_helper "full disk"
fi

if ((FAILS)); then
  echo "$FAILS check(s) failed"
  echo "--- helper standard error (last lines)"
  tail -n 20 "$dir/err"
  exit 1
fi
echo "all checks passed"
