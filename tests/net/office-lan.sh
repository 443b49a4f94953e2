#!/usr/bin/env bash
# office-lan.sh: a small simulated office network made of two Linux network
# namespaces joined by veth pairs, for running the helper against emulated
# printers without owning one. Needs root, iproute2, python3 and p910nd.
#
#   office-lan.sh up ID [--empty] [--keep-jobs] [--owner PID]
#       Build fixture ID (letters, digits, "-" and "_"; at most 24). --empty
#       builds the namespaces and addresses but starts no printers (add them
#       with "printer"). --keep-jobs keeps every job's bytes as
#       $OL_JOBS/ADDRESS/job-N.prn. --owner PID ties the fixture to that
#       process (give your script's $$): once it has ended, "sweep" (which
#       every "up" runs first) removes the fixture, so a run that was killed
#       before its trap ran leaves nothing behind for long. Without --owner a
#       fixture stays until "down". An older fixture with the same ID is
#       removed first.
#   office-lan.sh env ID
#       Print shell assignments describing the fixture; use with eval.
#   office-lan.sh printer ID KIND@ADDRESS...
#       Start more emulated printers in the LAN namespace (kinds as in
#       printers.py: sink hold status reset slow single); waits until they listen.
#   office-lan.sh down ID
#       Stop every process of the fixture (and anything else still running in
#       its namespaces), delete the namespaces and the fixture folder. Safe to
#       run twice or on a half-built fixture. Callers: trap '... down ID' EXIT.
#   office-lan.sh sweep
#       "down" for every fixture whose --owner process has ended.
#
# The namespaces (names from "env": OL_LAPTOP and OL_LAN):
#
#   laptop  lo up; the helper runs here.
#           lan0  192.168.77.10/24  veth to the LAN
#           lan1  10.77.5.20/16     veth to the LAN; a /16 so that .0, .255 and
#                                   other /24 blocks of it are ordinary hosts
#           wifi0 172.20.9.5/24     DOWN; a route sends its block over lan0,
#                                   so a scan of it would reach 172.20.9.7
#           wan0  198.51.100.7/24   up, public, no IPv6; what is sent to this
#                                   block goes nowhere (see its tx counter)
#           listeners (sink) on its own addresses 192.168.77.10 and 10.77.5.20
#   lan     lo up; the other ends of lan0/lan1 with the printers' addresses:
#           192.168.77.20  sink      reads to end of data, closes
#           192.168.77.21  hold      reads, keeps the connection open
#           192.168.77.22  status    answers status bytes while reading
#           192.168.77.23  reset     resets the connection mid-job
#           192.168.77.24  slow      reads about 12 KiB/s
#           192.168.77.25  single    one connection at a time, reads about 2 MiB/s
#           192.168.77.254 sink      last host of the block
#           192.168.77.30  address, nothing listens (refused)
#           192.168.77.1   sink      first host a scan tries
#           10.77.5.254    sink      last host a scan tries
#           192.168.77.99  no host at all (connect times out)
#           10.77.5.1      sink      first host of the block
#           10.77.5.9      p910nd    Debian's raw print daemon
#           10.77.5.100    sink
#           10.77.5.0, 10.77.5.255, 10.77.6.7, 172.20.9.7: sinks that a scan
#           must never touch (outside the /24 rule or on the down interface)
#
#   Printers that also answer SNMP (UDP 161, community "public"), each a sink
#   on port 9100 with an agent of its own (Net-SNMP's snmpd, listening on that
#   address only, inside the lan namespace):
#           192.168.77.60  receipt   v1 and v2c; "EPSON TM-T20III", idle
#                                    (hrPrinterStatus 3, hrDeviceStatus 2), error
#                                    state 00 00
#           192.168.77.61  label     "Zebra ZD421", hrPrinterStatus 1 (other),
#                                    hrDeviceStatus 3, error state 48 (no
#                                    paper, door open)
#           192.168.77.62  v1 only   v2c requests go unanswered; "Brother
#                                    QL-820NWB", printing (4), error state 80 02
#                                    (low paper, overdue maintenance); no
#                                    hrDeviceDescr.1 and no hrDeviceStatus.1, so
#                                    a v1 Get of them answers noSuchName
#           192.168.77.63  no agent  port 9100 only
#           192.168.77.64  partial   no prtGeneralPrinterName.1 and no error
#                                    state; hrDeviceDescr.1 " HP LaserJet Pro
#                                    M404dn" + CR LF, sysDescr "HP ETHERNET
#                                    MULTI-ENVIRONMENT", warmup (5)
#   Each agent's configuration is $OL_DIR/snmp/NAME.conf, its output
#   $OL_DIR/snmpd-NAME.out.
#
# Every printer appends one line per connection to $OL_JOBS/ADDRESS.log:
# "<sha256> <byte count> <how it ended> <Unix time of connect>" (a bare
# connect records 0 bytes).
# p910nd writes into a named pipe that printers.py reads, so its jobs are
# recorded the same way in $OL_JOBS/10.77.5.9.log.
#
# Nothing here has a link to the machine's own namespace: traffic to any
# address stays inside the two namespaces.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${OFFICE_LAN_ROOT:-/tmp}
python=/usr/bin/python3
[[ -x $python ]] || python=$(command -v python3)
snmpd=/usr/sbin/snmpd

die() { echo "office-lan: $*" >&2; exit 1; }

check_id() {
  [[ $1 =~ ^[A-Za-z0-9_-]{1,24}$ ]] || die "bad fixture id '$1'"
}

names() {
  id=$1
  dir=$root/office-lan.$id
  lap=olan-$id-laptop
  lan=olan-$id-lan
}

# Addresses (the same in every fixture: each lives in its own namespaces).
LAPTOP_A=192.168.77.10
LAPTOP_B=10.77.5.20
DOWN_ADDR=172.20.9.5
PUBLIC_ADDR=198.51.100.7
SINK=192.168.77.20
HOLD=192.168.77.21
STATUS=192.168.77.22
RESET=192.168.77.23
SLOW=192.168.77.24
SINGLE=192.168.77.25
SINK_HIGH=192.168.77.254
REFUSED=192.168.77.30
SILENT=192.168.77.99
FIRST_HOST=192.168.77.1
LAST_HOST=10.77.5.254
SINK_LOW=10.77.5.1
P910ND=10.77.5.9
SINK_B=10.77.5.100
OUTSIDE="10.77.5.0 10.77.5.255 10.77.6.7 172.20.9.7"
# Every host that accepts connections in a full fixture, in numeric order.
PRINTERS="$SINK_LOW $P910ND $SINK_B $LAST_HOST $FIRST_HOST $SINK $HOLD $STATUS $RESET $SLOW $SINGLE $SINK_HIGH"
# The printers with SNMP agents (and the one without), all sinks on 9100.
SNMP_RECEIPT=192.168.77.60
SNMP_LABEL=192.168.77.61
SNMP_V1=192.168.77.62
SNMP_NONE=192.168.77.63
SNMP_PARTIAL=192.168.77.64
SNMP_PRINTERS="$SNMP_RECEIPT $SNMP_LABEL $SNMP_V1 $SNMP_NONE $SNMP_PARTIAL"
# They accept connections too: PRINTERS again, in numeric order.
# shellcheck disable=SC2086 # lists of words
PRINTERS=$(printf '%s\n' $PRINTERS $SNMP_PRINTERS | sort -u -t. -k1,1n -k2,2n -k3,3n -k4,4n | paste -sd' ')
keep=()

start_bg() { # pidname logname command...: start in the background, remember the pid
  local pidname=$1 logname=$2
  shift 2
  "$@" </dev/null >"$dir/$logname" 2>&1 &
  echo $! >"$dir/pids/$pidname.pid"
}

wait_file() { # path seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    [[ -s $1 ]] && return 0
    sleep 0.05
  done
  return 1
}

wait_listen() { # namespace address seconds
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    ip netns exec "$1" ss -Hltn "sport = :9100" | grep -q " $2:9100 " && return 0
    sleep 0.05
  done
  return 1
}

start_printers() { # namespace name kind@address...
  local ns=$1 name=$2
  shift 2
  rm -f "$dir/$name.ready"
  start_bg "$name" "$name.out" ip netns exec "$ns" "$python" "$here/printers.py" \
    --jobs "$dir/jobs" --ready "$dir/$name.ready" ${keep[@]+"${keep[@]}"} "$@"
  wait_file "$dir/$name.ready" 10 || { cat "$dir/$name.out" >&2; die "printers $name did not start"; }
}

wait_udp() { # namespace address port seconds
  local i
  for ((i = 0; i < $4 * 20; i++)); do
    ip netns exec "$1" ss -Hlun "sport = :$3" | grep -q " $2:$3 " && return 0
    sleep 0.05
  done
  return 1
}

# The agents' configurations. One agent per printer: an agent answers the
# same objects on every address it listens on. "override" serves an object
# with a fixed value (octet_str values in quotes are the text, 0x... the
# bytes); the objects not named here are snmpd's own, and the printer ones
# (Printer-MIB, hrDeviceDescr.1, hrPrinterTable) it does not have.
snmp_confs() {
  mkdir -p "$dir/snmp"
  cat >"$dir/snmp/receipt.conf" <<EOF
agentAddress udp:$SNMP_RECEIPT:161
rocommunity public default
sysDescr EPSON Built-in 11b/g/n Print Server
sysName EPSON-TM-T20III
override 1.3.6.1.2.1.43.5.1.1.16.1 octet_str "EPSON TM-T20III"
override 1.3.6.1.2.1.25.3.2.1.3.1 octet_str "EPSON TM-T20III Receipt"
override 1.3.6.1.2.1.25.3.2.1.5.1 integer 2
override 1.3.6.1.2.1.25.3.5.1.1.1 integer 3
override 1.3.6.1.2.1.25.3.5.1.2.1 octet_str 0x0000
EOF
  cat >"$dir/snmp/label.conf" <<EOF
agentAddress udp:$SNMP_LABEL:161
rocommunity public default
sysDescr Zebra Technologies ZTC ZD421-203dpi ZPL
sysName ZD421
override 1.3.6.1.2.1.43.5.1.1.16.1 octet_str "Zebra ZD421"
override 1.3.6.1.2.1.25.3.2.1.3.1 octet_str "ZD421-203dpi"
override 1.3.6.1.2.1.25.3.2.1.5.1 integer 3
override 1.3.6.1.2.1.25.3.5.1.1.1 integer 1
override 1.3.6.1.2.1.25.3.5.1.2.1 octet_str "H"
EOF
  # SNMPv1 only: "public" maps to a group that has access with the v1
  # security model alone, and a v2c request with it is dropped unanswered.
  cat >"$dir/snmp/v1.conf" <<EOF
agentAddress udp:$SNMP_V1:161
com2sec v1user default public
group v1only v1 v1user
view all included .1
access v1only "" v1 noauth exact all none none
sysDescr Brother NC-18002w, Firmware Ver.1.05
sysName BRN-QL820NWB
override 1.3.6.1.2.1.43.5.1.1.16.1 octet_str "Brother QL-820NWB"
override 1.3.6.1.2.1.25.3.5.1.1.1 integer 4
override 1.3.6.1.2.1.25.3.5.1.2.1 octet_str 0x8002
EOF
  # hrDeviceDescr.1 is " HP LaserJet Pro M404dn" followed by CR LF.
  cat >"$dir/snmp/partial.conf" <<EOF
agentAddress udp:$SNMP_PARTIAL:161
rocommunity public default
sysDescr HP ETHERNET MULTI-ENVIRONMENT
sysName NPI8A2B3C
override 1.3.6.1.2.1.25.3.2.1.3.1 octet_str 0x204850204c617365724a65742050726f204d343034646e0d0a
override 1.3.6.1.2.1.25.3.2.1.5.1 integer 2
override 1.3.6.1.2.1.25.3.5.1.1.1 integer 5
EOF
}

start_agents() { # name@address...: one snmpd each in the lan namespace
  local one name addr
  for one in "$@"; do
    name=${one%@*} addr=${one#*@}
    mkdir -p "$dir/snmp/$name"
    # -C: only this configuration; -I -smux: no SMUX listener on TCP 199;
    # the persistent files go to the fixture's folder.
    start_bg "snmpd-$name" "snmpd-$name.out" ip netns exec "$lan" \
      env MIBS= SNMP_PERSISTENT_DIR="$dir/snmp/$name" \
      "$snmpd" -f -Lo -C -I -smux -c "$dir/snmp/$name.conf"
  done
  for one in "$@"; do
    name=${one%@*} addr=${one#*@}
    wait_udp "$lan" "$addr" 161 10 || { cat "$dir/snmpd-$name.out" >&2; die "snmpd $name did not start"; }
  done
}

cmd_up() {
  local empty=0 owner=''
  check_id "${1:-}"
  names "$1"
  shift
  while (($#)); do
    case $1 in
      --empty) empty=1 ;;
      --keep-jobs) keep=(--keep) ;;
      --owner) owner=$2; shift ;;
      *) die "unknown option $1" ;;
    esac
    shift
  done
  cmd_down "$id" 2>/dev/null || true
  mkdir -p "$dir/pids" "$dir/jobs"
  [[ -z $owner ]] || echo "$owner" >"$dir/owner"
  ((${#keep[@]})) && : >"$dir/keep-jobs"
  # A failure anywhere below ends the script; take the half-built fixture down.
  trap 'rc=$?; ((rc == 0)) || cmd_down "$id" >/dev/null 2>&1; exit $rc' EXIT

  ip netns add "$lap"
  ip netns add "$lan"
  ip -n "$lap" link set lo up
  ip -n "$lan" link set lo up

  # The veth pairs are created inside the namespaces, never in the machine's own.
  ip -n "$lap" link add lan0 type veth peer name lap0 netns "$lan"
  ip -n "$lap" link add lan1 type veth peer name lap1 netns "$lan"
  ip -n "$lap" addr add "$LAPTOP_A/24" dev lan0
  ip -n "$lap" addr add "$LAPTOP_B/16" dev lan1
  # wifi0 and wan0 are veth pairs whose other ends stay in the laptop with no
  # address, so whatever goes out of them goes nowhere. (Kernels without the
  # dummy driver, like this container's, have veth.) wan0 has no IPv6, so its
  # tx counter counts only what is sent to its public block.
  ip -n "$lap" link add wifi0 type veth peer name wifi0p
  ip -n "$lap" addr add "$DOWN_ADDR/24" dev wifi0
  ip -n "$lap" link add wan0 type veth peer name wan0p
  ip netns exec "$lap" sysctl -q -w net.ipv6.conf.wan0.disable_ipv6=1 net.ipv6.conf.wan0p.disable_ipv6=1
  ip -n "$lap" addr add "$PUBLIC_ADDR/24" dev wan0
  ip -n "$lap" link set lan0 up
  ip -n "$lap" link set lan1 up
  ip -n "$lap" link set wan0p up
  ip -n "$lap" link set wan0 up
  ip -n "$lap" link set wifi0p up
  ip -n "$lap" link set wifi0 down
  ip -n "$lap" route add 172.20.9.0/24 dev lan0

  local a
  for a in $SINK $HOLD $STATUS $RESET $SLOW $SINGLE $SINK_HIGH $REFUSED $FIRST_HOST; do
    ip -n "$lan" addr add "$a/24" dev lap0
  done
  ip -n "$lan" addr add 172.20.9.7/24 dev lap0
  for a in $SINK_LOW $P910ND $SINK_B $LAST_HOST 10.77.5.0 10.77.5.255 10.77.6.7; do
    ip -n "$lan" addr add "$a/16" dev lap1
  done
  ip -n "$lan" link set lap0 up
  ip -n "$lan" link set lap1 up
  for a in $SNMP_PRINTERS; do
    ip -n "$lan" addr add "$a/24" dev lap0
  done

  if ((!empty)); then
    local o outside=()
    for o in $OUTSIDE; do outside+=("sink@$o"); done
    start_printers "$lan" printers \
      "sink@$SINK" "hold@$HOLD" "status@$STATUS" "reset@$RESET" "slow@$SLOW" "single@$SINGLE" \
      "sink@$SINK_HIGH" "sink@$SINK_LOW" "sink@$SINK_B" "sink@$FIRST_HOST" "sink@$LAST_HOST" \
      "${outside[@]}" \
      "fifo@$dir/p910nd.fifo=$P910ND"
    start_printers "$lap" laptop "sink@$LAPTOP_A" "sink@$LAPTOP_B"
    # p910nd takes a lock in /var/lock/p910nd and waits while another copy
    # holds it; a private mount of that folder keeps fixtures independent.
    start_bg p910nd p910nd.out ip netns exec "$lan" unshare -m --propagation private \
      sh -c 'mount -t tmpfs -o size=64k,mode=0755 tmpfs /run/lock &&
             mkdir /run/lock/p910nd &&
             exec /usr/sbin/p910nd -d -f "$1" -i "$2" 0' p910nd "$dir/p910nd.fifo" "$P910ND"
    wait_listen "$lan" "$P910ND" 10 || { cat "$dir/p910nd.out" >&2; die "p910nd did not start"; }
    [[ -x $snmpd ]] || die "$snmpd is missing (scripts/setup.sh installs Debian's snmpd)"
    local snmp_sinks=()
    for a in $SNMP_PRINTERS; do snmp_sinks+=("sink@$a"); done
    start_printers "$lan" snmp-printers "${snmp_sinks[@]}"
    snmp_confs
    start_agents "receipt@$SNMP_RECEIPT" "label@$SNMP_LABEL" "v1@$SNMP_V1" "partial@$SNMP_PARTIAL"
  fi
  trap - EXIT
}

cmd_printer() {
  check_id "${1:-}"
  names "$1"
  shift
  [[ -d $dir/pids ]] || die "no fixture $id"
  (($#)) || die "printer: give KIND@ADDRESS"
  [[ -e $dir/keep-jobs ]] && keep=(--keep)
  local n=1
  while [[ -e $dir/pids/extra$n.pid ]]; do n=$((n + 1)); done
  start_printers "$lan" "extra$n" "$@"
}

cmd_env() {
  check_id "${1:-}"
  names "$1"
  [[ -d $dir ]] || die "no fixture $id"
  cat <<EOF
OL_ID=$id
OL_DIR=$dir
OL_JOBS=$dir/jobs
OL_LAPTOP=$lap
OL_LAN=$lan
OL_LAPTOP_A=$LAPTOP_A
OL_LAPTOP_B=$LAPTOP_B
OL_DOWN_ADDR=$DOWN_ADDR
OL_PUBLIC_ADDR=$PUBLIC_ADDR
OL_SINK=$SINK
OL_HOLD=$HOLD
OL_STATUS=$STATUS
OL_RESET=$RESET
OL_SLOW=$SLOW
OL_SINGLE=$SINGLE
OL_SINK_HIGH=$SINK_HIGH
OL_SINK_LOW=$SINK_LOW
OL_SINK_B=$SINK_B
OL_P910ND=$P910ND
OL_REFUSED=$REFUSED
OL_SILENT=$SILENT
OL_FIRST_HOST=$FIRST_HOST
OL_LAST_HOST=$LAST_HOST
OL_OUTSIDE="$OUTSIDE"
OL_PRINTERS="$PRINTERS"
OL_SNMP_RECEIPT=$SNMP_RECEIPT
OL_SNMP_LABEL=$SNMP_LABEL
OL_SNMP_V1=$SNMP_V1
OL_SNMP_NONE=$SNMP_NONE
OL_SNMP_PARTIAL=$SNMP_PARTIAL
OL_SNMP_PRINTERS="$SNMP_PRINTERS"
EOF
}

running() { # pid: true while the process exists and is not a zombie waiting to be reaped
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

cmd_down() {
  check_id "${1:-}"
  names "$1"
  # Every process of the fixture runs inside one of its namespaces (so does a
  # helper that the caller left behind): stop exactly those.
  local pids=() p ns i alive
  for ns in "$lap" "$lan"; do
    [[ -e /run/netns/$ns ]] || continue
    for p in $(ip netns pids "$ns" 2>/dev/null || true); do pids+=("$p"); done
  done
  if ((${#pids[@]})); then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for ((i = 0; i < 40; i++)); do
      alive=0
      for p in "${pids[@]}"; do running "$p" && alive=1; done
      ((alive)) || break
      sleep 0.05
    done
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  for ns in "$lap" "$lan"; do
    [[ -e /run/netns/$ns ]] && { ip netns del "$ns" 2>/dev/null || true; }
  done
  rm -rf "$dir"
}

cmd_sweep() {
  local d owner
  for d in "$root"/office-lan.*; do
    [[ -f $d/owner ]] || continue
    owner=$(cat "$d/owner")
    if [[ $owner =~ ^[0-9]+$ ]] && ! kill -0 "$owner" 2>/dev/null; then
      cmd_down "${d##*/office-lan.}" || true
    fi
  done
}

case ${1:-} in
  up) shift; cmd_sweep; cmd_up "$@" ;;
  down) shift; cmd_down "$@" ;;
  env) shift; cmd_env "$@" ;;
  printer) shift; cmd_printer "$@" ;;
  sweep) cmd_sweep ;;
  *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
