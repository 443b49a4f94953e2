#!/usr/bin/env bash
# Printer names from DNS-SD on the simulated office network: Debian's
# avahi-daemon, with a D-Bus daemon of its own and its own configuration,
# services and runtime folders (a private mount namespace), runs in the
# printers' namespace and publishes
#   - p910nd's service (10.77.5.9, no SNMP agent) as _pdl-datastream._tcp
#     with a TXT record naming its model,
#   - the printer without an SNMP agent at 192.168.77.63 as _printer._tcp
#     with no TXT data, under a name holding a right-to-left override,
#   - the SNMP receipt printer (192.168.77.60) as _ipp._tcp under another
#     name, with a model.
# After the start-up search /printers shows the DNS-SD names of the printers
# without SNMP (cleaned), the SNMP name where both have one, and the models,
# and a second search keeps them.
# Usage: test_dnssd.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

for tool in avahi-daemon dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool (scripts/setup.sh installs it)"; exit 77; }
done

net_begin dnssd
AV=$OL_DIR/avahi
mkdir -p "$AV/etc/services" "$AV/bus"

cat >"$AV/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$AV/bus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF

cat >"$AV/etc/avahi-daemon.conf" <<'EOF'
[server]
host-name=printers-lan
use-ipv4=yes
use-ipv6=no
allow-interfaces=lap0,lap1
enable-dbus=yes
[publish]
publish-workstation=no
publish-hinfo=no
# The static hosts name printers at addresses of this namespace: its own
# address records would take those addresses first.
publish-addresses=no
[reflector]
[rlimits]
EOF

cat >"$AV/etc/hosts" <<EOF
$OL_P910ND p910nd.local
$OL_SNMP_NONE plain-label.local
$OL_SNMP_RECEIPT counter.local
EOF

service() { # file name type host [txt...]
  local file=$1 name=$2 type=$3 host=$4 t
  shift 4
  {
    echo '<?xml version="1.0" standalone="no"?>'
    echo '<!DOCTYPE service-group SYSTEM "avahi-service.dtd">'
    echo "<service-group><name>$name</name><service><type>$type</type><host-name>$host</host-name><port>9100</port>"
    for t in "$@"; do echo "<txt-record>$t</txt-record>"; done
    echo '</service></service-group>'
  } >"$AV/etc/services/$file.service"
}
service p910nd 'Back Office Receipt' _pdl-datastream._tcp p910nd.local txtvers=1 'ty=Dorvel TR-80' 'product=(Dorvel TR-80)'
service plain $'Plain \xe2\x80\xaeLabel' _printer._tcp plain-label.local
service counter 'Counter iPP' _ipp._tcp counter.local txtvers=1 'product=(TM-T20III Receipt)' 'usb_MDL=TM-T20III'

# The bus, then the daemon in a mount namespace of its own: /etc/avahi (its
# services and static hosts) and /run are the fixture's.
ip netns exec "$OL_LAN" dbus-daemon --config-file="$AV/dbus.conf" --nofork --nopidfile \
  </dev/null >"$AV/dbus.out" 2>&1 &
for ((i = 0; i < 100; i++)); do [[ -S $AV/bus/socket ]] && break; sleep 0.05; done
check "the fixture's D-Bus daemon listens" test -S "$AV/bus/socket"
ip netns exec "$OL_LAN" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$AV/bus/socket" \
  unshare -m --propagation private sh -c '
    mount --bind "$1/etc" /etc/avahi && mount -t tmpfs fixture /run && mkdir /run/avahi-daemon &&
    exec avahi-daemon --no-drop-root --no-chroot --no-proc-title --no-rlimits -f "$1/etc/avahi-daemon.conf"' \
  sh "$AV" </dev/null >"$AV/avahi.out" 2>&1 &
established() { (($(grep -c 'successfully established' "$AV/avahi.out") >= 3)); }
for ((i = 0; i < 200; i++)); do established && break; sleep 0.05; done
check "avahi-daemon published the three services" established || { cat "$AV/avahi.out"; net_end; }

# A GET with no body; sets STATUS and BODY.
get() { # path
  REPLY=$OL_DIR/reply
  : >"$REPLY"
  STATUS=$(in_laptop curl -sS --noproxy '*' -m 30 -o "$REPLY" -w '%{http_code}' "http://127.0.0.1:9109$1" </dev/null)
  BODY=$(cat "$REPLY")
}

P910ND_WANT="{\"host\":\"$OL_P910ND\",\"name\":\"Back Office Receipt\",\"model\":\"Dorvel TR-80\"}"
PLAIN_WANT="{\"host\":\"$OL_SNMP_NONE\",\"name\":\"Plain Label\"}"
COUNTER_WANT="{\"host\":\"$OL_SNMP_RECEIPT\",\"name\":\"EPSON TM-T20III\",\"state\":\"idle\",\"model\":\"TM-T20III Receipt\"}"
all_named() {
  get /printers
  [[ $BODY == *"$P910ND_WANT"* && $BODY == *"$PLAIN_WANT"* && $BODY == *"$COUNTER_WANT"* ]]
}

helper_start
wait_searches 1 || net_end
for ((i = 0; i < 100; i++)); do all_named && break; sleep 0.1; done
check "/printers names p910nd by DNS-SD, with its model" grep -qF "$P910ND_WANT" "$REPLY"
check "/printers names the printer without SNMP and without TXT data by DNS-SD, the override dropped" \
  grep -qF "$PLAIN_WANT" "$REPLY"
check "/printers keeps SNMP's name for a printer both name, with the DNS-SD model" grep -qF "$COUNTER_WANT" "$REPLY"
check "no other printer got a name from DNS-SD" \
  test "$(grep -o '"model"' "$REPLY" | wc -l)" -eq 2
[[ $FAILS == 0 ]] || echo "     /printers: $BODY"

# A second search asks again and keeps the names.
post /find '{}'
check "/find still answers the printers" grep -qF "\"$OL_P910ND\"" "$REPLY"
for ((i = 0; i < 50; i++)); do all_named && break; sleep 0.1; done
check "after /find the names are still there" all_named

helper_quit
net_end
