#!/usr/bin/env bash
# Installs what building and testing the helper need, from Debian's packages.
# Quick when everything is there already.
set -euo pipefail
packages=(
  cmake ninja-build g++ ccache python3
  libboost1.81-dev libgtest-dev googletest
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 xvfb xdotool imagemagick
  iproute2 p910nd socat curl procps psmisc chromium clang libclang-rt-14-dev
  nmap wrk nginx-light time strace
  snmpd snmp
  # printers installed in the system: libcups to build with, and a CUPS
  # daemon, its socket backend (cups) and lpadmin for the tests
  cups-daemon cups cups-client libcups2-dev
  osslsigncode openssl
  # the machine-wide package (MSI) and reading it back in the tests
  wixl msitools
  # signing through PKCS#11: the software token and OpenSSL's pkcs11 engine
  # for the tests, and pkcs11-tool (opensc) to put certificates on the token
  softhsm2 libengine-pkcs11-openssl opensc
  # printer names over DNS-SD: the network test's responder and its own bus
  avahi-daemon avahi-utils dbus
)
# Node.js with npm for the browser test: the machine's own when it has one
# (npm may come bundled with it), else Debian's.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
# The system-wide agent that installing snmpd sets up: disabled, and stopped
# if it runs anyway (systemd or another policy may have started it).
system_snmpd_off() {
  local pid
  if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null; then
    systemctl disable --now snmpd.service >/dev/null 2>&1 || true
  fi
  if [[ -x /etc/init.d/snmpd ]]; then
    invoke-rc.d snmpd stop >/dev/null 2>&1 || /etc/init.d/snmpd stop >/dev/null 2>&1 || true
    update-rc.d snmpd disable >/dev/null 2>&1 || true
  fi
  # The init script's agent, by its pid file: only one in this namespace.
  pid=$(cat /run/snmpd.pid 2>/dev/null || true)
  if [[ $pid =~ ^[0-9]+$ && $(cat "/proc/$pid/comm" 2>/dev/null) == snmpd &&
        $(readlink "/proc/$pid/ns/net") == "$(readlink /proc/$$/ns/net)" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
  fi
  if ss -Hlun 'sport = :161' 2>/dev/null | grep -q .; then
    echo "setup: note: something listens on UDP port 161 in this machine's network; the tests do not use it" >&2
  fi
}
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Debian's snmpd starts a system-wide agent when it is installed. The tests
  # run agents of their own inside network namespaces and nothing may depend
  # on one in this machine's own network: keep it from starting while it is
  # installed (a policy-rc.d that says no, unless the machine has one).
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  # cups-daemon likewise: the tests run a CUPS daemon of their own.
  if [[ " ${missing[*]} " == *" snmpd "* || " ${missing[*]} " == *" cups-daemon "* ]] && [[ ! -e $policy ]]; then
    printf '#!/bin/sh\n# scripts/setup.sh: no service starts while it installs packages\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if ((own_policy)); then
    rm -f "$policy"
    trap - EXIT
  fi
  [[ " ${missing[*]} " != *" snmpd "* ]] || system_snmpd_off
fi
