#!/usr/bin/env bash
# A page of a refused origin can neither flood the log nor forge its text:
# refusal lines are limited to a burst of 60 and then ten a second, the rest
# are counted in one line "refused N more requests", a caller's text is cut
# after 200 characters or 256 bytes of escaped text, and characters that cannot be seen or could break or
# reorder the line are escaped.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
proc_begin flood
ns_new NS
APP=$WORK/app
helper_start HPID "$NS" "$APP"
LOG=$(log_of "$APP")
LINE_RE='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]'
REFUSAL=$'not allowed\n'
FLOOD_SECONDS=5
BURST=60
PATH_BYTES=15000

# ---- a path that tries to hide or reorder text ------------------------------------

# U+202E, U+2028, U+0085, U+200B and a byte that is no UTF-8: raw on the
# request line, and percent-encoded (which the helper decodes), where a line
# feed that tries to start a log line of its own comes along.
RAW_PATH=$'/a\xe2\x80\xae-b\xe2\x80\xa8-c\xc2\x85-d\xe2\x80\x8b-e\xff-f'
ENC_PATH='/a%E2%80%AE-b%E2%80%A8-c%C2%85-d%E2%80%8B-e%FF-f%0A2001/01/01%2000:00:00%20quit'
WANT_PATH='/a\u202e-b\u2028-c\u0085-d\u200b-e\xff-f'
mkreq raw "GET $RAW_PATH HTTP/1.1" 'Host: 127.0.0.1:9109' 'Origin: http://evil-raw.example'
mkreq enc "GET $ENC_PATH HTTP/1.1" 'Host: 127.0.0.1:9109' 'Origin: http://evil-enc.example'
http "$NS" raw raw
http "$NS" enc enc
answer_is "a raw hostile path from a refused origin: refused" raw 1 403 "$REFUSAL"
answer_is "a percent-encoded hostile path from a refused origin: refused" enc 1 403 "$REFUSAL"
eq "the raw hostile path is escaped in its refusal line" \
  "$(log_messages "$APP" | grep -F 'evil-raw.example')" \
  "refused GET $WANT_PATH from \"http://evil-raw.example\" at \"127.0.0.1:9109\""
eq "the percent-encoded hostile path is escaped in its refusal line" \
  "$(log_messages "$APP" | grep -F 'evil-enc.example')" \
  "refused GET $WANT_PATH\\n2001/01/01 00:00:00 quit from \"http://evil-enc.example\" at \"127.0.0.1:9109\""
for ch in $'\xe2\x80\xae' $'\xe2\x80\xa8' $'\xc2\x85' $'\xe2\x80\x8b' $'\xff'; do
  eq "no raw $(printf %s "$ch" | od -An -tx1 | tr -d ' ') in the log" "$(LC_ALL=C grep -cF -- "$ch" "$LOG")" 0
done
check "no log line starts with the forged text" bash -c "! grep -q '^2001/01/01' \"\$1\"" - "$LOG"

# A path of 210 characters that each take four bytes escaped: cut before the
# escaped text passes 256 bytes ("/" and 63 escapes), not after 200 of them.
LONG_PATH=/$(printf '\xff%.0s' {1..209})
mkreq long "GET $LONG_PATH HTTP/1.1" 'Host: 127.0.0.1:9109' 'Origin: http://evil-long.example'
http "$NS" long long
answer_is "a path of 210 escaped characters from a refused origin: refused" long 1 403 "$REFUSAL"
for ((i = 0; i < 50; i++)); do grep -qF 'evil-long.example' "$LOG" && break; sleep 0.05; done
eq "a path of 210 escaped characters is cut at 256 bytes of escapes" \
  "$(log_messages "$APP" | grep -F 'evil-long.example')" \
  "refused GET /$(printf '\\xff%.0s' {1..63})… from \"http://evil-long.example\" at \"127.0.0.1:9109\""

# ---- a flood ---------------------------------------------------------------------------

# Several clients on keep-alive connections send refused requests with
# paths of 15 KB for FLOOD_SECONDS (and at most 200000 requests).
sleep 1.1 # the bucket has won back the lines of the two refusals above
before=$(stat -c %s "$LOG")
lines_before=$(wc -l <"$LOG")
started=$(now)
result=$(timeout 90 ip netns exec "$NS" "$PY" "$HERE/flood.py" flood $FLOOD_SECONDS 200000 4 $PATH_BYTES </dev/null)
took=$(since "$started")
echo "       flood: $result"
sent=$(sed -nE 's/.*sent=([0-9]+).*/\1/p' <<<"$result")
refused=$(sed -nE 's/.*refused=([0-9]+).*/\1/p' <<<"$result")
check "the flood ran: at least 500 requests refused (got ${refused:-none})" test "${refused:-0}" -ge 500
eq "the flood: every request was refused" "$(sed -nE 's/.*other=([0-9]+).*/\1/p' <<<"$result")" 0
check "the helper still answers /hello after the flood" hello_ok "$NS" 2

# The count of the flood's last refusals comes by itself at the next tick.
for ((i = 0; i < 30; i++)); do
  [[ $(tail -n 1 "$LOG") == *" more requests" ]] && break
  sleep 0.1
done
grew=$(($(stat -c %s "$LOG") - before))
check "the log grew by well under 1 MiB ($grew bytes for $refused refusals)" test "$grew" -lt 262144
flood_lines=$(tail -n +$((lines_before + 1)) "$LOG" | grep -cF 'from "http://evil.example"')
# Every flood line was written while flood.py ran, which took $took seconds.
limit=$(awk -v t="$took" -v b=$BURST 'BEGIN { printf "%d", b + int(10 * t) }')
check "at most the burst and ten refusal lines a second ($flood_lines lines in $took s, at most $limit)" \
  test "$flood_lines" -le "$limit"
check "the flood's first refusals are written: the whole burst ($flood_lines lines)" \
  test "$flood_lines" -ge $BURST
check "a line counts the refusals that were not written" \
  grep -qE '^[0-9/]{10} [0-9:]{8} refused [0-9]+ more requests$' "$LOG"
counted=$(tail -n +$((lines_before + 1)) "$LOG" |
  sed -nE 's/^[0-9/]{10} [0-9:]{8} refused ([0-9]+) more requests$/\1/p' | awk '{ s += $1 } END { print s + 0 }')
# The helper may have refused a request whose answer the client no longer read.
check "every refusal is written or counted: $flood_lines + $counted between $refused and $sent" \
  test $((flood_lines + counted)) -ge "${refused:-1}" -a $((flood_lines + counted)) -le "${sent:-0}"
eq "a flood line shows the path cut after 200 characters" \
  "$(tail -n +$((lines_before + 1)) "$LOG" | grep -F 'from "http://evil.example"' | head -n 1 | cut -c21-)" \
  "refused GET /$(printf 'f%.0s' {1..199})… from \"http://evil.example\" at \"127.0.0.1:9109\""
check "every line has the date, the time and a message" bash -c '! grep -vqE "$1" "$2"' - "$LINE_RE" "$LOG"

# A refusal a moment later is written again.
sleep 1.1
mkreq after 'GET /after HTTP/1.1' 'Host: 127.0.0.1:9109' 'Origin: http://evil.example'
http "$NS" after after
answer_is "a refusal after the flood: refused" after 1 403 "$REFUSAL"
eq "a refusal after the flood is written" \
  "$(log_messages "$APP" | tail -n 1)" 'refused GET /after from "http://evil.example" at "127.0.0.1:9109"'
check "the helper still runs" kill -0 "$HPID"
proc_end
