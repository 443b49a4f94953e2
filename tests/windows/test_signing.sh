#!/usr/bin/env bash
# Signing the Windows executable at build time: a throw-away self-signed
# code-signing certificate (its password in a file), a build tree of its own
# configured with DORVEL_SIGN_PKCS12 and DORVEL_SIGN_PASSWORD_FILE (and the
# certificate itself as the one the build's verification trusts), and then:
# the signature verifies against that certificate (and not against the
# system's CAs), the version block and the manifest are still in the
# resources, the password is neither in the cache nor in the build log, and
# a wrong password fails the build and leaves no unsigned executable behind.
#
#   test_signing.sh [ignored]
#
# Exits 77 when osslsigncode, openssl or the mingw-w64 tools are missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
tree=$repo/build/windows-signed
objdump=x86_64-w64-mingw32-objdump
objcopy=x86_64-w64-mingw32-objcopy

skip() { echo "SKIP: $*"; exit 77; }
for tool in osslsigncode openssl cmake ninja x86_64-w64-mingw32-g++-posix "$objdump" "$objcopy"; do
  command -v "$tool" >/dev/null || skip "no $tool"
done

failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then printf 'ok: %s\n' "$what"; else fail "$what"; fi
}

# One run at a time on this build tree.
mkdir -p "$repo/build"
exec 9>"$tree.lock"
flock -w 900 9 || { echo "FAIL: another run kept $tree for 15 minutes"; exit 1; }

keys=$(mktemp -d /tmp/dorvel-signing.XXXXXX)
trap 'rm -rf "$keys"' EXIT
chmod 700 "$keys"

# ---- a throw-away certificate ---------------------------------------------
password=$(openssl rand -hex 24)
printf '%s\n' "$password" >"$keys/password.txt"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Dorvel signing test $$" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$keys/key.pem" -out "$keys/cert.pem" >/dev/null 2>&1
openssl pkcs12 -export -inkey "$keys/key.pem" -in "$keys/cert.pem" -out "$keys/cert.p12" \
  -passout "file:$keys/password.txt"
rm -f "$keys/key.pem"
printf 'wrong-%s\n' "$password" >"$keys/wrong.txt"

# ---- configure and build only the helper ----------------------------------
log=$repo/build/windows-signed-build.log
configure() {  # configure PASSWORD-FILE
  cmake -S "$repo" -B "$tree" -G Ninja --toolchain "$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DDORVEL_TESTS=OFF \
    -DDORVEL_SIGN_PKCS12="$keys/cert.p12" -DDORVEL_SIGN_PASSWORD_FILE="$1" \
    -DDORVEL_SIGN_TIMESTAMP_URL= -DDORVEL_SIGN_VERIFY_CAFILE="$keys/cert.pem"
}
: >"$log"
configure "$keys/password.txt" >>"$log" 2>&1 || { cat "$log"; echo "FAIL: configure"; exit 1; }
status=0
cmake --build "$tree" --target helper -j2 --verbose >>"$log" 2>&1 || status=$?
check "the signed build succeeded (status $status)" test "$status" -eq 0
exe=$tree/Dorvel-Printer-Helper.exe
[[ -f $exe ]] || { tail -n 30 "$log"; echo "FAIL: no executable"; exit 1; }
check "the build ran the signing step" grep -qF -- "-P $repo/cmake/sign.cmake" "$log"
check "no .signed file is left next to the executable" test ! -e "$exe.signed"

# ---- the signature ---------------------------------------------------------
out=$(osslsigncode verify -in "$exe" -CAfile "$keys/cert.pem" -ignore-cdp -ignore-timestamp 2>&1) && ok=1 || ok=0
printf '%s\n' "$out" >"$tree/verify.log"
check "osslsigncode verifies the signature against the test certificate" test "$ok" -eq 1
check "the signature is SHA-256" grep -qi "sha256" <<<"$out"
check "the signer is the test certificate" grep -qF "Dorvel signing test $$" <<<"$out"
other=$(osslsigncode verify -in "$exe" -CAfile /etc/ssl/certs/ca-certificates.crt -ignore-cdp 2>&1) && ok=1 || ok=0
check "the same signature does not verify against the system's CAs" test "$ok" -eq 0
sec=$("$objdump" -p "$exe" | awk '/Security Directory/ { print $3 }')
check "the PE security directory is filled (size ${sec:-none})" test -n "$sec" -a "${sec:-0}" != 00000000

# ---- the resources are still inside ---------------------------------------
pe=$("$objdump" -p "$exe")
# The resource table's first level: one entry per type, indented by three.
types=$(awk '/The .rsrc Resource Directory section/ { on = 1 } on && /^[0-9a-f]+   Entry: ID:/ { print $4 }' <<<"$pe" | tr -d ',')
check "a version block (type 16) is in the resources ($(echo $types))" grep -qx '0x000010' <<<"$types"
check "a manifest (type 24) is in the resources" grep -qx '0x000018' <<<"$types"
check "the icons (types 3 and 14) are in the resources" bash -c 'grep -qx 0x000003 <<<"$1" && grep -qx 0x00000e <<<"$1"' _ "$types"
"$objcopy" -O binary --only-section=.rsrc "$exe" "$tree/rsrc.bin"
# UTF-16 texts: each character followed by a zero byte.
utf16() { sed 's/./&\\x00/g' <<<"$1"; }
check "the version block holds VS_VERSION_INFO" grep -qaP "$(utf16 VS_VERSION_INFO)" "$tree/rsrc.bin"
check "the version block holds ProductVersion 1.2.0" \
  grep -qaP "$(utf16 ProductVersion)(\\x00)+$(utf16 1.2.0)" "$tree/rsrc.bin"
manifest_line=$(grep -m1 -o '<assemblyIdentity[^>]*' "$repo/resources/app.manifest" | head -c 40)
check "the manifest text is in the resources" grep -qaF "$manifest_line" "$tree/rsrc.bin"

# ---- the password stays out of the cache and the log ----------------------
check "the password is not in CMakeCache.txt" bash -c '! grep -qF "$1" "$2"' _ "$password" "$tree/CMakeCache.txt"
check "the password is not in the build log" bash -c '! grep -qF "$1" "$2"' _ "$password" "$log"
check "the password is not in build.ninja" bash -c '! grep -qF "$1" "$2"' _ "$password" "$tree/build.ninja"
check "the cache holds the password file's path" grep -qF "DORVEL_SIGN_PASSWORD_FILE:FILEPATH=$keys/password.txt" "$tree/CMakeCache.txt"

# ---- a wrong password fails the build, and leaves nothing unsigned --------
configure "$keys/wrong.txt" >>"$log" 2>&1
status=0
cmake --build "$tree" --target helper -j2 >"$tree/wrong.log" 2>&1 || status=$?
check "a wrong password fails the build (status $status)" test "$status" -ne 0
check "no unsigned executable is left after the failure" test ! -e "$exe"
check "the password is not in the failed build's log" bash -c '! grep -qF "$1" "$2"' _ "$password" "$tree/wrong.log"

# Back to the right password, so that the tree ends up signed.
configure "$keys/password.txt" >>"$log" 2>&1
cmake --build "$tree" --target helper -j2 >>"$log" 2>&1 || true
check "the next build with the right password signs again" \
  osslsigncode verify -in "$exe" -CAfile "$keys/cert.pem" -ignore-cdp -ignore-timestamp >/dev/null 2>&1

if ((failures)); then
  echo "$failures check(s) failed; logs in $tree and $log"
  exit 1
fi
echo "all checks passed"
