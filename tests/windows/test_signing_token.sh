#!/usr/bin/env bash
# Signing the Windows executable with a key on a PKCS#11 token: SoftHSM2
# holds throw-away keys in a token folder of this run (SOFTHSM2_CONF points
# to the run's own configuration), with certificates issued by a test CA.
# One build tree of its own goes through a table of builds; after each one
# the test checks the build's status, whether the signing step ran, and the
# signer of the executable as "osslsigncode verify" sees it against the
# test CA:
#
#   - the key and certificate on the token, by their PKCS#11 URIs;
#   - the same settings again: nothing is signed again;
#   - another certificate on the token: signed again by it;
#   - a renewed certificate put on the token under the same URI: a build
#     cannot see it, the target "sign-again" signs with it;
#   - a PKCS#12 file, then another certificate written over the same file:
#     signed again by the new one;
#   - a wrong PIN, and a CA the signature does not chain to: the build
#     fails and leaves no executable;
#   - a time-stamp from a stand-in time-stamping service that answers on
#     127.0.0.1 inside a network namespace made by this test (the build runs
#     in it; nothing leaves it), verified against the test CA.
#
# The PIN and the PKCS#12 password must be in no cache, build file or log.
#
#   test_signing_token.sh [ignored]
#
# Exits 77 when a tool is missing (osslsigncode, openssl, SoftHSM2,
# pkcs11-tool, OpenSSL's pkcs11 engine, the mingw-w64 tools); the time-stamp
# case alone is skipped, and says so, when network namespaces cannot be made.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
tree=$repo/build/windows-token
exe=$tree/Dorvel-Printer-Helper.exe
module=/usr/lib/softhsm/libsofthsm2.so

skip() { echo "SKIP: $*"; exit 77; }
for tool in osslsigncode openssl softhsm2-util pkcs11-tool cmake ninja python3 x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
[[ -r $module ]] || skip "no SoftHSM2 module at $module"
openssl engine pkcs11 >/dev/null 2>&1 || skip "OpenSSL has no pkcs11 engine (libengine-pkcs11-openssl)"

failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then printf 'ok: %s\n' "$what"; else fail "$what"; fi
}

mkdir -p "$repo/build"
exec 9>"$tree.lock"
flock -w 900 9 || { echo "FAIL: another run kept $tree for 15 minutes"; exit 1; }

keys=$(mktemp -d /tmp/dorvel-token.XXXXXX)
ns=
tsa_pid=
cleanup() {
  [[ -z $tsa_pid ]] || { kill "$tsa_pid" 2>/dev/null; wait "$tsa_pid" 2>/dev/null || true; }
  [[ -z $ns ]] || ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$keys"
}
trap cleanup EXIT
chmod 700 "$keys"
cd "$keys"

# ---- a test CA, certificates it issued, and a token holding their keys ----
run=$$
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Dorvel token test CA $run" \
  -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout ca.key -out ca.pem >/dev/null 2>&1
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Dorvel unrelated CA $run" \
  -addext "basicConstraints=critical,CA:true" -keyout other-ca.key -out other-ca.pem >/dev/null 2>&1
issue() {  # issue NAME EXTENDED-KEY-USAGE: NAME.key (PKCS#8) and NAME.pem, CN "Dorvel signer NAME RUN"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Dorvel signer $1 $run" \
    -keyout "$1.key" -out "$1.csr" >/dev/null 2>&1
  printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,%s\n' "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
    -extfile "$1.ext" -out "$1.pem" >/dev/null 2>&1
}
for n in a b c d; do issue "$n" codeSigning; done
# A renewed certificate for a's key (kept as a.csr), with the CN "Dorvel signer renewed RUN".
renew() {
  openssl x509 -req -in "$1.csr" -subj "/CN=Dorvel signer renewed $run" -CA ca.pem -CAkey ca.key \
    -CAcreateserial -days 2 -sha256 -extfile "$1.ext" -outform der -out "$1-renewed.der" >/dev/null 2>&1
  pkcs11-tool --module "$module" --token-label "$token" --login --pin "$pin" \
    --delete-object --type cert --label "$1" >/dev/null 2>&1
  pkcs11-tool --module "$module" --token-label "$token" --login --pin "$pin" \
    --write-object "$1-renewed.der" --type cert --id "$(ids "$1")" --label "$1" >/dev/null 2>&1
}

printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$keys" >softhsm2.conf
mkdir tokens
export SOFTHSM2_CONF=$keys/softhsm2.conf
pin=$(openssl rand -hex 8)
so_pin=$(openssl rand -hex 8)
printf '%s\n' "$pin" >pin.txt
printf 'wrong-%s\n' "$pin" >wrong-pin.txt
token="Dorvel test $run"
softhsm2-util --init-token --free --label "$token" --pin "$pin" --so-pin "$so_pin" >/dev/null
ids() { case $1 in a) echo 01 ;; b) echo 02 ;; esac; }
for n in a b; do
  id=$(ids "$n")
  softhsm2-util --import "$n.key" --token "$token" --label "$n" --id "$id" --pin "$pin" >/dev/null
  openssl x509 -in "$n.pem" -outform der -out "$n.der"
  pkcs11-tool --module "$module" --token-label "$token" --login --pin "$pin" \
    --write-object "$n.der" --type cert --id "$id" --label "$n" >/dev/null 2>&1
  rm -f "$n.key"
done
# The URI's token attribute is percent-encoded (RFC 7512): the label's spaces.
uri_token=${token// /%20}
key_uri() { echo "pkcs11:token=$uri_token;object=$1;type=private"; }
cert_uri() { echo "pkcs11:token=$uri_token;object=$1;type=cert"; }

password=$(openssl rand -hex 24)
printf '%s\n' "$password" >password.txt
p12() {  # p12 NAME: NAME's certificate and key into signer.p12, the same path each time
  openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -out signer.p12 -passout "file:$keys/password.txt"
}

# ---- the table of builds ---------------------------------------------------
log=$repo/build/windows-token-build.log
: >"$log"
configure() {  # configure SETTING=VALUE...: every signing setting not given is empty
  local -A s=([PKCS12]= [PASSWORD_FILE]= [PKCS11_MODULE]= [PKCS11_KEY]= [PKCS11_CERT]= [PKCS11_ENGINE]=
              [CHAIN]= [TIMESTAMP_URL]= [VERIFY_CAFILE]="$keys/ca.pem" [VERIFY_TSA_CAFILE]=)
  local kv args=()
  for kv in "$@"; do s[${kv%%=*}]=${kv#*=}; done
  for kv in "${!s[@]}"; do args+=("-DDORVEL_SIGN_$kv=${s[$kv]}"); done
  cmake -S "$repo" -B "$tree" -G Ninja --toolchain "$repo/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DDORVEL_TESTS=OFF "${args[@]}"
}
signer() {  # the CN of the executable's signer, verified against the test CA; empty when it does not verify
  osslsigncode verify -in "$exe" -CAfile "$keys/ca.pem" -TSA-CAfile "$keys/ca.pem" -ignore-cdp >"$keys/verify.out" 2>&1 || return 0
  awk '/^Signer.s certificate:/ { on = 1 } on && /Subject:/ { print; exit }' "$keys/verify.out" |
    grep -o "Dorvel signer [a-z]* $run" || true
}
token_a=(PKCS11_MODULE=$module "PKCS11_KEY=$(key_uri a)" "PKCS11_CERT=$(cert_uri a)" PASSWORD_FILE=$keys/pin.txt)
token_b=(PKCS11_MODULE=$module "PKCS11_KEY=$(key_uri b)" "PKCS11_CERT=$(cert_uri b)" PASSWORD_FILE=$keys/pin.txt)

# Each row: name | before (a command run first, or -) | the target built | expected: "signed X",
# "kept X" (no signing step, the signer still X) or "fails STEP" (the build's message names the
# step that failed: "signing" or "verifying") | the settings, separated by spaces.
cases=(
  "key and certificate on the token|-|helper|signed a|${token_a[*]}"
  "the same settings again|-|helper|kept a|${token_a[*]}"
  "a renewed certificate on the token under the same URI: the build cannot see it|renew a|helper|kept a|${token_a[*]}"
  "the same, with the target sign-again|-|sign-again|signed renewed|${token_a[*]}"
  "another certificate on the token|-|helper|signed b|${token_b[*]}"
  "a PKCS#12 file|p12 c|helper|signed c|PKCS12=$keys/signer.p12 PASSWORD_FILE=$keys/password.txt"
  "another certificate written over the same PKCS#12 file|p12 d|helper|signed d|PKCS12=$keys/signer.p12 PASSWORD_FILE=$keys/password.txt"
  "a wrong PIN|-|helper|fails signing|${token_a[*]/#PASSWORD_FILE=*/PASSWORD_FILE=$keys/wrong-pin.txt}"
  "a CA the signature does not chain to|-|helper|fails verifying|${token_a[*]} VERIFY_CAFILE=$keys/other-ca.pem"
)
# A row's settings split on spaces: none holds one (the URIs percent-encode the token label's).
for row in "${cases[@]}"; do
  IFS='|' read -r name before target expect settings <<<"$row"
  echo "---- $name"
  [[ $before == - ]] || $before
  read -r -a kv <<<"$settings"
  configure "${kv[@]}" >>"$log" 2>&1 || { fail "$name: configure (see $log)"; continue; }
  status=0
  cmake --build "$tree" --target "$target" -j2 --verbose >"$tree/step.log" 2>&1 || status=$?
  cat "$tree/step.log" >>"$log"
  ran=0
  grep -qF -- "-P $repo/cmake/sign.cmake" "$tree/step.log" && ran=1
  case $expect in
    signed\ *)
      check "$name: the build succeeded (status $status)" test "$status" -eq 0
      check "$name: the signing step ran" test "$ran" -eq 1
      check "$name: signed by ${expect#signed } (got '$(signer)')" test "$(signer)" = "Dorvel signer ${expect#signed } $run"
      ;;
    kept\ *)
      check "$name: the build succeeded (status $status)" test "$status" -eq 0
      check "$name: the signing step did not run" test "$ran" -eq 0
      check "$name: still signed by ${expect#kept }" test "$(signer)" = "Dorvel signer ${expect#kept } $run"
      ;;
    fails\ *)
      check "$name: the build failed (status $status)" test "$status" -ne 0
      declare -A says=([signing]="signing failed" [verifying]="verifying the signature failed")
      check "$name: the build says ${expect#fails } failed" grep -q "${says[${expect#fails }]}" "$tree/step.log"
      check "$name: no executable is left" test ! -e "$exe"
      check "$name: no .signed file is left" test ! -e "$exe.signed"
      ;;
  esac
done

# ---- a time-stamp from a stand-in service in a namespace of this test -----
issue tsa timeStamping
cat >tsa.cnf <<EOF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = $keys
serial = \$dir/tsa.serial
crypto_device = builtin
signer_cert = \$dir/tsa.pem
signer_key = \$dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF
echo 01 >tsa.serial
cat >tsa.py <<'EOF'
# A stand-in RFC 3161 service: answers each POSTed query with "openssl ts -reply".
import http.server, os, subprocess, sys, tempfile
keys = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.NamedTemporaryFile(dir=keys) as q:
            q.write(query)
            q.flush()
            r = subprocess.run(["openssl", "ts", "-reply", "-config", keys + "/tsa.cnf", "-queryfile", q.name],
                               capture_output=True)
        with open(keys + "/tsa.requests", "a") as f:
            f.write("%d\n" % r.returncode)
        if r.returncode != 0:
            with open(keys + "/tsa.errors", "ab") as f:
                f.write(r.stderr)
        self.send_response(200 if r.returncode == 0 else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(r.stdout)))
        self.end_headers()
        self.wfile.write(r.stdout)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(keys + "/tsa.port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(keys + "/tsa.port.tmp", keys + "/tsa.port")
server.serve_forever()
EOF
ns=dorvel-tsa-$run
if ! ip netns add "$ns" 2>/dev/null; then
  ns=
  echo "SKIP (time-stamp case only): cannot make a network namespace; the time-stamp option is untested"
else
  ip -n "$ns" link set lo up
  ip netns exec "$ns" python3 tsa.py "$keys" &
  tsa_pid=$!
  for ((i = 0; i < 100; i++)); do
    [[ ! -e tsa.port ]] && kill -0 "$tsa_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -e tsa.port ]]; then
    fail "the stand-in time-stamping service did not start"
  else
    url=http://127.0.0.1:$(cat tsa.port)/tsa
    name="a time-stamp from $url"
    echo "---- $name"
    configure "${token_a[@]}" "TIMESTAMP_URL=$url" "VERIFY_TSA_CAFILE=$keys/ca.pem" >>"$log" 2>&1
    status=0
    ip netns exec "$ns" cmake --build "$tree" --target helper -j2 --verbose >"$tree/step.log" 2>&1 || status=$?
    cat "$tree/step.log" >>"$log"
    check "$name: the build succeeded (status $status)" test "$status" -eq 0
    check "$name: the service answered one query" test "$(cat tsa.requests 2>/dev/null)" = 0
    [[ ! -s tsa.errors ]] || { echo "the stand-in service's errors:"; cat tsa.errors; }
    check "$name: signed by the renewed certificate (got '$(signer)')" test "$(signer)" = "Dorvel signer renewed $run"
    check "$name: the signature carries a verified time-stamp" \
      grep -qi "Timestamp Server Signature verification: ok" "$keys/verify.out"
  fi
fi

# ---- settings that are refused, and secrets that stay out of files ---------
status=0
configure "${token_a[@]/#PKCS11_KEY=*/PKCS11_KEY=$(key_uri a)?pin-value=$pin}" >"$tree/refused.log" 2>&1 || status=$?
check "a key URI that carries a pin-value is refused at configure time" test "$status" -ne 0
check "the refusal names the reason" grep -qF "carries a pin-value" "$tree/refused.log"
configure "${token_a[@]}" >>"$log" 2>&1 || true
for secret in pin password; do
  for file in "$tree/CMakeCache.txt" "$tree/build.ninja" "$tree/signing-settings.cmake" "$log"; do
    check "the $secret is not in $(basename "$file")" bash -c '! grep -qF "$1" "$2"' _ "${!secret}" "$file"
  done
done

if ((failures)); then
  echo "$failures check(s) failed; logs in $tree and $log"
  exit 1
fi
echo "all checks passed"
