#!/usr/bin/env bash
# The log file helper.log in the data folder: created at the first start with
# the start line first, kept at exactly 512 KiB and deleted above that when a
# helper starts, shared by every process of the program, one whole line per
# message in local time.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
proc_begin log
START_LINE="Dorvel printer helper 1.2.0 starting: [$HELPER]"
LINE_RE='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]'
LIMIT=524288

# A file of the given size made of recognisable lines.
old_log() { # appdata size
  mkdir -p "$1/Dorvel Printer Helper"
  "$PY" - "$(log_of "$1")" "$2" <<'PY'
import sys
line = b"2000/01/01 00:00:00 an old line from an earlier run ..............................\n"
size = int(sys.argv[2])
data = (line * (size // len(line) + 1))[:size - 1] + b"\n"
open(sys.argv[1], "wb").write(data)
PY
}

# True when every line of the file has the date, the time and a message.
all_lines_formed() { ! grep -vqE "$LINE_RE" "$1"; }

ns_new NS_NEW
ns_new NS_KEEP
ns_new NS_DROP
ns_new NS_TEMP
ns_new NS_NODIR

# ---- starts ------------------------------------------------------------------------

# No data folder yet, in a time zone far from the machine's: 14 hours east of UTC.
t_before=$(TZ=XYZ-14 date '+%Y/%m/%d %H:%M:%S')
HELPER_ENV=(TZ=XYZ-14)
helper_start NEW_PID "$NS_NEW" "$WORK/new/roaming"
HELPER_ENV=()
t_after=$(TZ=XYZ-14 date '+%Y/%m/%d %H:%M:%S')

old_log "$WORK/keep" $LIMIT
cp "$(log_of "$WORK/keep")" "$WORK/keep.old"
helper_start KEEP_PID "$NS_KEEP" "$WORK/keep"

old_log "$WORK/drop" $((LIMIT + 1))
helper_start DROP_PID "$NS_DROP" "$WORK/drop"

# An empty AppData: the data folder is made in the user's state folder
# ($XDG_STATE_HOME here), not in the temporary folder.
mkdir -p "$WORK/tmp" "$WORK/home"
HELPER_ENV=(AppData= TMPDIR="$WORK/tmp" HOME="$WORK/home" XDG_STATE_HOME="$WORK/state")
helper_start TEMP_PID "$NS_TEMP" "$WORK/temp-unused"
HELPER_ENV=()

# A data folder that cannot be made (its parent is a file): the helper runs
# and logs to standard error alone.
: >"$WORK/a-file"
bg NODIR_PID ip netns exec "$NS_NODIR" env AppData="$WORK/a-file/roaming" "$HELPER" </dev/null 2>"$WORK/nodir.err"
for ((i = 0; i < 200; i++)); do
  hello_ok "$NS_NODIR" && break
  sleep 0.05
done

# ---- the first start ----------------------------------------------------------------

NEW_LOG=$(log_of "$WORK/new/roaming")
check "first start: the log file is created" test -f "$NEW_LOG"
eq "first start: the first line is the start line" "$(log_messages "$WORK/new/roaming" | head -n 1)" "$START_LINE"
eq "first start: then the listening line" "$(log_messages "$WORK/new/roaming" | sed -n 2p)" "listening on 127.0.0.1:9109"
check "first start: every line has the date, the time and a message" all_lines_formed "$NEW_LOG"
first=$(head -c 19 "$NEW_LOG")
check "first start: the time is local time ($first, between $t_before and $t_after)" \
  bash -c '[[ ! $1 < $2 && ! $1 > $3 ]]' - "$first" "$t_before" "$t_after"
check "first start: lines end with a line feed only" bash -c '! grep -q $'"'"'\r'"'"' "$1"' - "$NEW_LOG"
eq "first start: file mode 0644" "$(stat -c %a "$NEW_LOG")" 644
eq "first start: data folder mode 0755" "$(stat -c %a "$(dirname "$NEW_LOG")")" 755
check "first start: the lines go to standard error as well" \
  grep -qF "$START_LINE" "$WORK/new/roaming.err"

# ---- the size limit -------------------------------------------------------------------

KEEP_LOG=$(log_of "$WORK/keep")
check "a log of exactly 512 KiB is kept: its old content comes first" \
  cmp -s -n $LIMIT "$KEEP_LOG" "$WORK/keep.old"
eq "a log of exactly 512 KiB: the new start line follows the old lines" \
  "$(tail -c +$((LIMIT + 1)) "$KEEP_LOG" | head -n 1 | cut -c21-)" "$START_LINE"

DROP_LOG=$(log_of "$WORK/drop")
eq "a log one byte over 512 KiB is deleted: the file starts with the start line" \
  "$(log_messages "$WORK/drop" | head -n 1)" "$START_LINE"
eq "a log one byte over 512 KiB: nothing of it survives" "$(grep -c 'an old line' "$DROP_LOG")" 0
check "a log one byte over 512 KiB: the new file is small" test "$(stat -c %s "$DROP_LOG")" -lt 4096
eq "a log one byte over 512 KiB: no copy is left in the data folder" \
  "$(ls "$WORK/drop/Dorvel Printer Helper" | grep -v '^state.json' | xargs)" helper.log

# ---- other data folders ----------------------------------------------------------------

eq "an empty AppData: the log is in \$XDG_STATE_HOME" \
  "$(log_messages "$WORK/state" | head -n 1)" "$START_LINE"
eq "an empty AppData: its data folder has mode 0700" "$(stat -c %a "$WORK/state/Dorvel Printer Helper")" 700
eq "an empty AppData: nothing is in the temporary folder" "$(ls -A "$WORK/tmp")" ""
check "an unusable data folder: the helper still answers" hello_ok "$NS_NODIR"
check "an unusable data folder: the lines go to standard error" grep -qF "$START_LINE" "$WORK/nodir.err"

# ---- one whole line per message, also under many tasks -----------------------------------

# The refusal lines are limited: a burst of 60, then ten a second; the rest
# are counted in "refused N more requests", which may come a second later.
BURST=60
started=$(now)
in_ns "$NS_NEW" "$PY" "$TOOL" refusals 200
took=$(since "$started")
refusal_lines=$(grep -c 'refused GET /hello from "http://evil-' "$NEW_LOG")
eq "200 refusals at once: no origin logged more than once" \
  "$(grep -oE 'evil-[0-9]+\.example' "$NEW_LOG" | sort | uniq -d | wc -l)" 0
# The bucket wins back a line each tenth of a second the burst took.
most=$(awk -v t="$took" -v b=$BURST 'BEGIN { printf "%d", b + int(10 * t) }')
check "200 refusals at once: at most the burst of refusal lines ($refusal_lines in $took s, at most $most)" \
  test "$refusal_lines" -le "$most"
check "200 refusals at once: the burst is written ($refusal_lines lines)" test "$refusal_lines" -ge $BURST
# Written and counted: the last count comes at the helper's next tick.
for ((i = 0; i < 25; i++)); do
  refusal_lines=$(grep -c 'refused GET /hello from "http://evil-' "$NEW_LOG")
  counted=$(sed -nE 's/^[0-9/]{10} [0-9:]{8} refused ([0-9]+) more requests$/\1/p' "$NEW_LOG" |
    awk '{ s += $1 } END { print s + 0 }')
  ((refusal_lines + counted >= 200)) && break
  sleep 0.1
done
check "200 refusals at once: some are counted in \"refused N more requests\"" test "$counted" -gt 0
eq "200 refusals at once: refusal lines and counted refusals ($refusal_lines + $counted)" \
  "$((refusal_lines + counted))" 200
check "200 refusals at once: every line whole" all_lines_formed "$NEW_LOG"
# A tenth of a second after the last refusal line the bucket has a line again.
sleep 0.2

# ---- a second process appends to the same file ----------------------------------------

# Beside a helper whose log is small.
before=$(stat -c %s "$NEW_LOG")
cp "$NEW_LOG" "$WORK/new.before"
ip netns exec "$NS_NEW" env AppData="$WORK/new/roaming" "$HELPER" </dev/null >/dev/null 2>&1
check "second start: the running helper's lines are all still there" cmp -s -n "$before" "$NEW_LOG" "$WORK/new.before"
eq "second start: its start line and its port line are appended" \
  "$(tail -c +$((before + 1)) "$NEW_LOG" | cut -c21- | grep -E '^(Dorvel|port)' | sed -E 's/taken: .*/taken:/')" \
  "$START_LINE"$'\n'"port 9109 taken:"
in_ns "$NS_NEW" curl -s --noproxy '*' -m 2 -o /dev/null -H 'Origin: http://after-second.example' http://127.0.0.1:9109/hello
check "second start: the running helper goes on writing to the same file" \
  grep -qF 'from "http://after-second.example"' "$NEW_LOG"

# Beside a helper whose log has grown past 512 KiB since it started: the file
# is open in the running helper, so it stays, and both go on writing to it.
check "the kept log is now over 512 KiB" test "$(stat -c %s "$KEEP_LOG")" -gt $LIMIT
ip netns exec "$NS_KEEP" env AppData="$WORK/keep" "$HELPER" </dev/null >/dev/null 2>&1
in_ns "$NS_KEEP" curl -s --noproxy '*' -m 2 -o /dev/null -H 'Origin: http://after-second.example' http://127.0.0.1:9109/hello
check "second start beside a helper with a large open log: the old lines stay" \
  cmp -s -n $LIMIT "$KEEP_LOG" "$WORK/keep.old"
eq "second start beside a helper with a large open log: both start lines are in the file" \
  "$(log_count "$WORK/keep" "$START_LINE")" 2
check "second start beside a helper with a large open log: the running helper's next line reaches the file" \
  grep -qF 'from "http://after-second.example"' "$KEEP_LOG"

# ---- quitting ----------------------------------------------------------------------------

kill -TERM "$DROP_PID"
wait_exit "$DROP_PID" 5
eq "after quitting the last line is quit" "$(log_messages "$WORK/drop" | tail -n 1)" quit
check "after quitting every line is whole" all_lines_formed "$DROP_LOG"
proc_end
