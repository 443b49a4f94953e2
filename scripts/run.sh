#!/usr/bin/env bash
# Runs the native helper on a simulated office network, so that you can find
# printers and print with curl (or a web page in a browser on this machine)
# without owning a printer. Needs root (network namespaces).
#
# The helper runs inside the "laptop" namespace of tests/net/office-lan.sh
# (fixture "demo"), next to a LAN of emulated printers, Debian's p910nd, and
# Net-SNMP agents that give some of the printers a name and a state.
# This machine's 127.0.0.1:9109 is forwarded to the helper's 127.0.0.1:9109
# in that namespace. The helper's printer search only ever sees the
# namespace's own addresses. Ctrl-C (or POST /quit) stops it all and takes
# the network down again.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lan=$repo/tests/net/office-lan.sh
id=demo

[[ $(id -u) == 0 ]] || { echo "run.sh: needs root for network namespaces" >&2; exit 1; }

bash "$repo/scripts/setup.sh" ||
  echo "run.sh: scripts/setup.sh failed; going on with what is installed" >&2
for tool in cmake ninja ip python3 socat curl /usr/sbin/p910nd /usr/sbin/snmpd; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
cd "$repo"
[[ -f build/linux/build.ninja ]] || cmake --preset linux >/dev/null
cmake --build build/linux -j2 --target helper
helper=$repo/build/linux/dorvel-printer-helper

if ss -Hltn 'sport = :9109' | grep -q .; then
  echo "run.sh: port 9109 on this machine is taken already (another helper or run.sh?)" >&2
  exit 1
fi

forward_pid=
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [[ -n $forward_pid ]] && kill -TERM "$forward_pid" 2>/dev/null
  "$lan" down "$id" || true
  echo "run.sh: office network taken down"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$lan" up "$id" --keep-jobs --owner $$
eval "$("$lan" env "$id")"
appdata=$OL_DIR/appdata
mkdir -p "$appdata"

# One socat per connection, entering the laptop namespace to reach the helper.
socat TCP-LISTEN:9109,bind=127.0.0.1,fork,reuseaddr \
  EXEC:"ip netns exec $OL_LAPTOP socat STDIO TCP\:127.0.0.1\:9109" </dev/null &
forward_pid=$!

cat <<EOF

Dorvel printer helper on a simulated office network
  laptop namespace: $OL_LAPTOP ($OL_LAPTOP_A, $OL_LAPTOP_B; $OL_DOWN_ADDR is down)
  printers:         $OL_PRINTERS
                    $OL_SINK reads and closes, $OL_HOLD keeps the connection open,
                    $OL_STATUS answers status bytes, $OL_RESET resets mid-job,
                    $OL_SLOW reads very slowly, $OL_P910ND is Debian's p910nd,
                    the others read and close
  with SNMP:        $OL_SNMP_RECEIPT "EPSON TM-T20III" (idle), $OL_SNMP_LABEL "Zebra ZD421"
                    (no paper, door open), $OL_SNMP_V1 answers SNMPv1 only,
                    $OL_SNMP_PARTIAL lacks some objects, $OL_SNMP_NONE has no agent
  no printer:       $OL_REFUSED (refuses), $OL_SILENT (nobody there)

Try this from another terminal:
  curl -s http://127.0.0.1:9109/hello
  curl -s -X POST -d '{"timeoutMs":400}' http://127.0.0.1:9109/find
  curl -s -X POST -d '{"host":"$OL_SINK"}' http://127.0.0.1:9109/probe
  curl -s -X POST -d '{"host":"$OL_SINK","base64":"'\$(printf 'Hello, printer\\n' | base64 -w0)'"}' http://127.0.0.1:9109/send
  curl -s -X POST -d '{"host":"$OL_P910ND","base64":"SGVsbG8gcDkxMG5kCg=="}' http://127.0.0.1:9109/send
  curl -s -X POST -d '{"host":"$OL_SILENT","base64":"QQ==","timeoutMs":1}' http://127.0.0.1:9109/send
  curl -s -X POST -d '{"host":"$OL_SNMP_RECEIPT"}' http://127.0.0.1:9109/status
  curl -s -X POST -d '{"host":"$OL_SNMP_LABEL","timeoutMs":2000}' http://127.0.0.1:9109/status
  curl -s http://127.0.0.1:9109/printers
  curl -s -X POST http://127.0.0.1:9109/quit

Printed jobs land in $OL_JOBS/ADDRESS/job-N.prn, and every connection
a printer saw is a line "sha256 bytes how-it-ended time" in $OL_JOBS/ADDRESS.log.
The helper keeps state.json and helper.log in "$appdata/Dorvel Printer Helper".
Its log follows here. Ctrl-C stops everything.

EOF

# The shell waits for the helper, so that Ctrl-C or a TERM to this script
# runs the clean-up at once; taking the network down stops the helper too.
ip netns exec "$OL_LAPTOP" env AppData="$appdata" "$helper" </dev/null &
set +e
wait $!
echo "run.sh: the helper ended with status $?"
