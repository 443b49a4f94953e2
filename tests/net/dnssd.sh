# shellcheck shell=bash
# The DNS-SD responder of the simulated office network (source it after
# office-lan.sh's env): Debian's avahi-daemon in the printers' namespace
# ($OL_LAN), with a D-Bus daemon of its own and its own configuration,
# services, static hosts and runtime folders (a private mount namespace), so
# nothing of the machine's own avahi or bus is used. It publishes
#   - p910nd's service ($OL_P910ND, no SNMP agent) as _pdl-datastream._tcp
#     "Back Office Receipt", TXT ty=Dorvel TR-80 and product=(Dorvel TR-80),
#   - the printer without an SNMP agent ($OL_SNMP_NONE) as _printer._tcp
#     "Plain <U+202E>Label" with no TXT data (avahi sends the empty TXT
#     record the RFC asks for),
#   - the SNMP receipt printer ($OL_SNMP_RECEIPT) as _ipp._tcp "Counter iPP",
#     TXT product=(TM-T20III Receipt) and usb_MDL=TM-T20III.
# The processes run in $OL_LAN, so office-lan.sh's "down" ends them.
#
#   avahi_up DIR   start both in DIR (made); true once the three services are
#                  published (10 s at most), else false with avahi's output
#                  on stderr
#   DNSSD_P910ND, DNSSD_PLAIN, DNSSD_COUNTER
#                  what /printers says of each once the names are known

avahi_up() {
  local AV=$1 i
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
  [[ -S $AV/bus/socket ]] || { cat "$AV/dbus.out" >&2; return 1; }
  ip netns exec "$OL_LAN" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$AV/bus/socket" \
    unshare -m --propagation private sh -c '
      mount --bind "$1/etc" /etc/avahi && mount -t tmpfs fixture /run && mkdir /run/avahi-daemon &&
      exec avahi-daemon --no-drop-root --no-chroot --no-proc-title --no-rlimits -f "$1/etc/avahi-daemon.conf"' \
    sh "$AV" </dev/null >"$AV/avahi.out" 2>&1 &
  for ((i = 0; i < 200; i++)); do
    (($(grep -c 'successfully established' "$AV/avahi.out") >= 3)) && return 0
    sleep 0.05
  done
  cat "$AV/avahi.out" >&2
  return 1
}

DNSSD_P910ND="{\"host\":\"$OL_P910ND\",\"name\":\"Back Office Receipt\",\"model\":\"Dorvel TR-80\"}"
DNSSD_PLAIN="{\"host\":\"$OL_SNMP_NONE\",\"name\":\"Plain Label\"}"
DNSSD_COUNTER="{\"host\":\"$OL_SNMP_RECEIPT\",\"name\":\"EPSON TM-T20III\",\"state\":\"idle\",\"model\":\"TM-T20III Receipt\"}"
