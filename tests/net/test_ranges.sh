#!/usr/bin/env bash
# Search ranges from the settings file (settings.json in the data folder, the
# Linux stand-in for the office policy key): printers on a routed /22
# (192.168.80.0/22 behind the LAN's 192.168.77.1) are found only with the
# range set; bad, public and over-budget ranges are ignored with a line each;
# no address is tried twice where a range holds an own /24, and a range's
# first and last addresses are never tried; the printers a search found
# outside the laptop's own blocks stay listed after searches without the
# range; and nothing a caller sends chooses a range.
# Usage: test_ranges.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin ranges --empty

GATEWAY=$OL_FIRST_HOST # an address of the LAN namespace, on the laptop's lan0 block
FAR="192.168.80.255 192.168.81.0 192.168.81.50" # ordinary hosts of 192.168.80.0/22
NEVER="192.168.80.0 192.168.83.255 192.168.84.1" # the /22's first and last, and a block outside it
ip -n "$OL_LAPTOP" route add 192.168.80.0/22 via "$GATEWAY"
ip -n "$OL_LAPTOP" route add 192.168.84.0/24 via "$GATEWAY"
printers=("sink@$OL_SINK")
for a in $FAR $NEVER; do
  ip -n "$OL_LAN" addr add "$a/32" dev lap0
  printers+=("sink@$a")
done
"$LAN_SH" printer "$OL_ID" "${printers[@]}" </dev/null
settings() { mkdir -p "$DATA" && printf '%s' "$1" >"$DATA/settings.json"; }
DATA="$OL_DIR/appdata/Dorvel Printer Helper"

# ---- without a settings file: the own /24 blocks only, as always ----------------
helper_start
wait_searches 1
check "without ranges the start-up search finds the own block's printer only" \
  log_line "looked for printers: [$OL_SINK]"
check "no policy line without the file" test -z "$(grep -E 'polic|settings' "$DATA/helper.log")"
for a in $FAR $NEVER; do
  eq "without ranges $a was never tried" "$(records "$a")" 0
done
helper_quit

# ---- with ranges: a good one, one over the own /24, and bad ones ------------------
settings '{"searchRanges":["192.168.80.0/22","8.8.8.0/24","192.168.76.0/22","10.77.5.7/24","192.168.40.0/19","172.16.0.0/20"]}'
sink_before=$(records "$OL_SINK")
rm -f "$DATA/helper.log"
helper_start
wait_searches 1
while read -r line; do
  check "the line: $line" log_line "$line"
done <<'EOF'
policy searchRanges ignored: "8.8.8.0/24" is not private
policy searchRanges ignored: "10.77.5.7/24" does not start its block (10.77.5.0/24)
policy searchRanges ignored: "192.168.40.0/19" is wider than /20
policy searchRanges ignored: "172.16.0.0/20" goes past 4096 addresses in all
office policies: SearchRanges [192.168.80.0/22 192.168.76.0/22]
EOF
# shellcheck disable=SC2086 # lists of words
{
  check "the start-up search finds the printers of the routed /22 too" \
    log_line "looked for printers: [$OL_SINK $FAR]"
  eq "the own block's printer, inside a range too, was tried once" "$(records "$OL_SINK")" $((sink_before + 1))
  for a in $FAR; do eq "$a was tried once" "$(records "$a")" 1; done
  for a in $NEVER; do eq "$a (first, last or outside) was never tried" "$(records "$a")" 0; done
  post /find '{"timeoutMs":100}'
  reply_is "/find answers them" "{\"ok\":true,\"found\":$(json_list $OL_SINK $FAR)}"
  post /printers '{}'
  reply_is "/printers lists them" \
    "{\"ok\":true,\"printers\":[$(for a in $OL_SINK $FAR; do printf '{"host":"%s"},' "$a"; done | sed 's/,$//')]}"
  file_is "state.json holds them" "$DATA/state.json" "{\"printers\":$(json_list $OL_SINK $FAR)}"
}
helper_quit

# ---- the range gone again: what was found outside the own blocks stays ------------
rm -f "$DATA/settings.json" "$DATA/helper.log"
helper_start
wait_searches 1
check "the search without the range finds the own block's printer only" log_line "looked for printers: [$OL_SINK]"
# A caller naming ranges changes nothing: the bridge reads none.
post /find '{"timeoutMs":100,"searchRanges":["192.168.84.0/24"],"ranges":["192.168.84.0/24"]}'
reply_is "/find with ranges in its body searches as always" "{\"ok\":true,\"found\":[\"$OL_SINK\"]}"
eq "192.168.84.1 was never tried" "$(records 192.168.84.1)" 0
# shellcheck disable=SC2086
file_is "state.json still holds the printers found through the range" "$DATA/state.json" \
  "{\"printers\":$(json_list $OL_SINK $FAR)}"
post /printers '{}'
# shellcheck disable=SC2086
reply_is "/printers still lists them" \
  "{\"ok\":true,\"printers\":[$(for a in $OL_SINK $FAR; do printf '{"host":"%s"},' "$a"; done | sed 's/,$//')]}"
helper_quit
net_end
