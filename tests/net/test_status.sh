#!/usr/bin/env bash
# /status and /printers on the simulated office network, whose printers at
# $OL_SNMP_PRINTERS have SNMP agents (Net-SNMP's snmpd, see office-lan.sh):
# the exact answers for a printer with a name and no problems, one with
# problems, one that answers SNMPv1 only and lacks two objects, one that
# lacks its name and error state, and one with no agent at all, which
# answers "no status" once its time limit has passed; the datagrams each
# agent received; the port and address checks before anything is sent;
# nothing sent to any printer's port 9100 by a status request; and the
# names, states and problems that /printers shows after a search.
#
# The Linux build's tray is headless and shows its lines nowhere outside the
# process; the lines' text ("NAME at ADDRESS: problem, ...") is checked by
# the unit tests.
# Usage: test_status.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin status
# One block to search, the printers' 192.168.77.0/24: a search tries every
# address of its blocks, and each address it tries takes an entry of the
# kernel's neighbour table, which all namespaces share (1,024 entries by
# default); tests that search at the same time can fill it, and a search then
# misses printers.
ip -n "$OL_LAPTOP" addr del "$OL_LAPTOP_B/16" dev lan1
BLOCK=${OL_LAPTOP_A%.*}
PRINTERS=
for h in $OL_PRINTERS; do [[ ${h%.*} == "$BLOCK" ]] && PRINTERS+=${PRINTERS:+ }$h; done
# No print system to ask: no installed printers.
HELPER_ENV=(CUPS_SERVER="$OL_DIR/no-cups.sock")
helper_start

# A GET with no body; sets STATUS, SECS, BODY and REPLY as post does.
get() { # path
  local meta
  REPLY=$OL_DIR/reply
  : >"$REPLY"
  meta=$(in_laptop curl -sS --noproxy '*' -m 60 -o "$REPLY" -w '%{http_code} %{time_total}' \
    "http://127.0.0.1:9109$1" </dev/null) || meta="000 0"
  STATUS=${meta%% *}
  SECS=${meta#* }
  BODY=$(cat "$REPLY")
}

# Requests an agent has received: snmpd logs a line for every datagram,
# answered or not.
agent_requests() { # agent name
  grep -c 'Connection from UDP' "$OL_DIR/snmpd-$1.out"
}

# Waits (at most 2 s) until the agent's count is n, then checks it.
agent_got() { # description agent count
  local i
  for ((i = 0; i < 40; i++)); do
    (($(agent_requests "$2") >= $3)) && break
    sleep 0.05
  done
  eq "$1" "$(agent_requests "$2")" "$3"
}

# Datagrams that reached the LAN namespace for a UDP port where nothing
# listens (the printers without an agent).
no_ports() {
  ip netns exec "$OL_LAN" awk '$1 == "Udp:" && $3 ~ /^[0-9]+$/ { print $3 }' /proc/net/snmp
}

# Every port-9100 listener's connection count, one line per address.
connections() {
  local f
  for f in "$OL_JOBS"/*.log; do echo "$(basename "$f" .log) $(wc -l <"$f")"; done
}

wan_tx() { in_laptop cat /sys/class/net/wan0/statistics/tx_packets; }

# What each SNMP printer says, as /status and /printers give it.
declare -A KNOWN=(
  [$OL_SNMP_RECEIPT]='"name":"EPSON TM-T20III","state":"idle"'
  [$OL_SNMP_LABEL]='"name":"Zebra ZD421","state":"other","problems":["no paper","door open"]'
  [$OL_SNMP_V1]='"name":"Brother QL-820NWB","state":"printing","problems":["low paper","overdue maintenance"]'
  [$OL_SNMP_PARTIAL]='"name":"HP LaserJet Pro M404dn","state":"warmup"'
)

printers_want() { # hosts...: the /printers answer for them
  local out='' h
  for h in "$@"; do
    out+=${out:+,}"{\"host\":\"$h\"${KNOWN[$h]:+,${KNOWN[$h]}}}"
  done
  echo "{\"ok\":true,\"printers\":[$out]}"
}

# Asks /printers until it answers want, at most 10 s; leaves the last answer.
printers_until() { # want
  local i
  for ((i = 0; i < 100; i++)); do
    get /printers
    [[ $STATUS == 200 && $BODY == "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}

# --- After the start-up search -------------------------------------------------
# The helper asks every printer it found for its status (2 s each); nothing
# else asks before this. (test_find checks that a search finds them all.)
wait_searches 1 || net_end
t0=$(date +%s.%N)
sleep 0.5  # the printers record a connection once it has closed
conn_search=$(connections)
found=$(sed -n 's/.* looked for printers: \[\(.*\)\]$/\1/p' "$DATA/helper.log" | head -n 1)
# A search that ran while the neighbour table was full misses printers; what
# follows holds for those it found.
[[ $found == "$PRINTERS" ]] || echo "     note: the start-up search found only [$found] (the neighbour table was full?)"
# shellcheck disable=SC2086 # a list of words
want=$(printers_want $found)
printers_until "$want"
reply_is "after the start-up search, GET /printers lists every printer found, in address order, with what the SNMP ones said" "$want"
echo "     complete $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')s after the search had ended"
post /printers ''
reply_is "POST /printers answers the same" "$want"
# Let the round end: the printers without an agent take their whole 2 s.
sleep 2.5
eq "the status round after the search sent nothing to any port 9100" "$(connections)" "$conn_search"
# One datagram each, and 5 to the v1-only agent: v2c twice, v1, and v1 again
# twice, each time without an object it lacks.
declare -A asked=()
while read -r a host n; do
  [[ " $found " == *" $host "* ]] || n=0
  agent_got "the status round sent the $a agent at $host $n datagram(s)" "$a" "$n"
  asked[$a]=$(agent_requests "$a")
done <<EOF
receipt $OL_SNMP_RECEIPT 1
label $OL_SNMP_LABEL 1
v1 $OL_SNMP_V1 5
partial $OL_SNMP_PARTIAL 1
EOF

# --- /status of each printer --------------------------------------------------
conn_before=$(connections)
tx_before=$(wan_tx)

while read -r name host; do
  post /status "{\"host\":\"$host\"}"
  reply_is "/status of the $name printer $host" "{\"ok\":true,${KNOWN[$host]}}"
  check "it answered at once (${SECS}s)" lt "$SECS" 1
  asked[$name]=$((asked[$name] + 1))
  agent_got "the $name agent received exactly one request for it" "$name" "${asked[$name]}"
done <<EOF
receipt $OL_SNMP_RECEIPT
label $OL_SNMP_LABEL
partial $OL_SNMP_PARTIAL
EOF

# v2c brings no answer from the v1-only printer: v2c, v2c again, then v1,
# which answers noSuchName for hrDeviceDescr.1 and then for hrDeviceStatus.1,
# each time asked again without that object. 2000 ms: 500 ms for each try.
post /status "{\"host\":\"$OL_SNMP_V1\",\"timeoutMs\":2000}"
reply_is "/status of the v1-only printer $OL_SNMP_V1" "{\"ok\":true,${KNOWN[$OL_SNMP_V1]}}"
check "it answered within its 2 s (${SECS}s)" lt "$SECS" 2
check "and only after the v2c tries had gone unanswered (${SECS}s)" ge "$SECS" 0.45
asked[v1]=$((asked[v1] + 5))
agent_got "the v1-only agent received 5 datagrams: v2c twice, v1 three times" v1 "${asked[v1]}"

# The same printer under other spellings of the same request.
post /status "{\"host\":\"::ffff:$OL_SNMP_RECEIPT\",\"timeoutMs\":3000}"
reply_is "/status of ::ffff:$OL_SNMP_RECEIPT" "{\"ok\":true,${KNOWN[$OL_SNMP_RECEIPT]}}"
post /status "{\"HOST\":\"$OL_SNMP_LABEL\",\"Port\":9100}"
reply_is "/status with \"port\":9100 and keys in other letter cases" "{\"ok\":true,${KNOWN[$OL_SNMP_LABEL]}}"
asked[receipt]=$((asked[receipt] + 1)) asked[label]=$((asked[label] + 1))
agent_got "the receipt agent received one request for it" receipt "${asked[receipt]}"
agent_got "the label agent received one request for it" label "${asked[label]}"

# --- No answer: "no status" when the time limit has passed ---------------------
# host timeoutMs least-seconds most-seconds datagrams (to a port with no
# listener; "-" where no host answers at all)
while read -r host timeout least most datagrams; do
  ports_before=$(no_ports)
  post /status "{\"host\":\"$host\",\"timeoutMs\":$timeout}"
  reply_is "/status of $host (timeoutMs $timeout) answers no status" '{"ok":false,"error":"no status"}'
  check "after its time limit (${SECS}s >= ${least}s)" ge "$SECS" "$least"
  check "and not much later (${SECS}s < ${most}s)" lt "$SECS" "$most"
  if [[ $datagrams != - ]]; then
    eq "$host received $datagrams datagrams on UDP 161: v2c twice, v1 twice" \
      "$(($(no_ports) - ports_before))" "$datagrams"
  fi
done <<EOF
$OL_SNMP_NONE 1000 0.95 1.5 4
$OL_SNMP_NONE 1 0.45 1.0 4
$OL_REFUSED 1000 0.95 1.5 4
$OL_SILENT 1000 0.95 1.5 -
EOF

# --- Checks before anything is sent ---------------------------------------------
while read -r body want; do
  post /status "$body"
  reply_is "/status $body answers $want" "$want"
  check "at once (${SECS}s)" lt "$SECS" 0.5
done <<EOF
{"host":"$OL_SNMP_RECEIPT","port":1} {"ok":false,"error":"only printer port 9100"}
{"host":"$OL_SNMP_LABEL","port":161} {"ok":false,"error":"only printer port 9100"}
{"host":"8.8.8.8","port":1} {"ok":false,"error":"only printer port 9100"}
{"host":"8.8.8.8"} {"ok":false,"error":"no printer address"}
{"host":"$OL_PUBLIC_ADDR","timeoutMs":1000} {"ok":false,"error":"no printer address"}
{"host":"printer.local"} {"ok":false,"error":"no printer address"}
{} {"ok":false,"error":"no printer address"}
EOF
get /status
reply_is "GET /status with no body answers no printer address" '{"ok":false,"error":"no printer address"}'
for a in receipt label v1 partial; do
  eq "the refused requests sent the $a agent nothing" "$(agent_requests "$a")" "${asked[$a]}"
done
eq "nothing was sent to the public block" "$(wan_tx)" "$tx_before"

eq "no /status call reached port 9100 of any printer" "$(connections)" "$conn_before"

# --- /printers after /find ---------------------------------------------------------
# The HP printer has run out of paper since: its agent now says so. The
# search's status round has to ask again to know.
pid=$(cat "$OL_DIR/pids/snmpd-partial.pid")
kill -TERM "$pid"
for ((i = 0; i < 100; i++)); do
  [[ -e /proc/$pid ]] || break
  grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null && break
  sleep 0.05
done
sed -e 's/^\(override 1.3.6.1.2.1.25.3.5.1.1.1 integer\) 5$/\1 3/' "$OL_DIR/snmp/partial.conf" >"$OL_DIR/snmp/partial2.conf"
echo 'override 1.3.6.1.2.1.25.3.5.1.2.1 octet_str 0x4000' >>"$OL_DIR/snmp/partial2.conf"
ip netns exec "$OL_LAN" env MIBS= SNMP_PERSISTENT_DIR="$OL_DIR/snmp/partial" \
  /usr/sbin/snmpd -f -Lo -C -I -smux -c "$OL_DIR/snmp/partial2.conf" </dev/null >"$OL_DIR/snmpd-partial2.out" 2>&1 &
for ((i = 0; i < 100; i++)); do
  ip netns exec "$OL_LAN" ss -Hlun 'sport = :161' | grep -q " $OL_SNMP_PARTIAL:161 " && break
  sleep 0.05
done
KNOWN[$OL_SNMP_PARTIAL]='"name":"HP LaserJet Pro M404dn","state":"idle","problems":["no paper"]'

# shellcheck disable=SC2086 # a list of words
want=$(json_list $PRINTERS)
# At most three searches, 3 s apart, for one that ran with room in the
# neighbour table (see above).
finds=0
while ((finds < 3)); do
  post /find '{"timeoutMs":400}'
  finds=$((finds + 1))
  [[ $BODY == "{\"ok\":true,\"found\":$want}" ]] && break
  echo "     note: /find answered $BODY"
  ((finds < 3)) && sleep 3
done
reply_is "/find answers every printer of the block, those with SNMP among them" "{\"ok\":true,\"found\":$want}"
t0=$(date +%s.%N)
found=$(sed -n 's/^{"ok":true,"found":\[\(.*\)\]}$/\1/p' "$REPLY" | tr -d '"' | tr ',' ' ')
# shellcheck disable=SC2086 # a list of words
want=$(printers_want $found)
printers_until "$want"
reply_is "after /find, /printers lists every printer found with what the SNMP ones say now" "$want"
echo "     complete $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')s after /find answered"
if ((finds == 1)); then
  agent_got "the new HP agent was asked once, by the search's status round" partial2 1
else
  check "the new HP agent was asked by the searches' status rounds, at most once each" \
    test "$(agent_requests partial2)" -ge 1 -a "$(agent_requests partial2)" -le "$finds"
fi

helper_quit
net_end
