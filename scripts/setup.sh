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
)
# Node.js with npm for the browser test: the machine's own when it has one
# (npm may come bundled with it), else Debian's.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
