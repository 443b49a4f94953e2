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
  command -v "$tool" >/dev/null || { echo "no $tool: scripts/setup.sh installs it" >&2; exit 1; }
done

net_begin dnssd
source "$HERE/dnssd.sh"
check "avahi-daemon with its own bus published the three services" avahi_up "$OL_DIR/avahi" || net_end

# A GET with no body; sets STATUS and BODY.
get() { # path
  REPLY=$OL_DIR/reply
  : >"$REPLY"
  STATUS=$(in_laptop curl -sS --noproxy '*' -m 30 -o "$REPLY" -w '%{http_code}' "http://127.0.0.1:9109$1" </dev/null)
  BODY=$(cat "$REPLY")
}

P910ND_WANT=$DNSSD_P910ND
PLAIN_WANT=$DNSSD_PLAIN
COUNTER_WANT=$DNSSD_COUNTER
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
