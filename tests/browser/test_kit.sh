#!/usr/bin/env bash
# The web package as a web developer gets it:
#   - its version is its own (VERSION is package.json's), MIN_HELPER_VERSION
#     is not above the helper's, and `npm pack` ships the module, its types,
#     README, CHANGELOG and LICENSE and nothing else; the README's links lead
#     to files in the package;
#   - the packed package installs into a scratch folder, and a typed example
#     compiles against it with tsc --noEmit (strict,
#     exactOptionalPropertyTypes; its deliberate mistakes must stay errors);
#     so does a CommonJS TypeScript project, which also runs it with require();
#   - esbuild bundles `import { VERSION }` from it into a few bytes;
#   - the module's own logic in Node (module_test.mjs): code pages against
#     Python's tables, the client's line of jobs per printer, the permission
#     flow, the version check, the remembered printer, print data in parts;
#   - in Chromium, a page importing the installed package by its name: with
#     nothing on 127.0.0.1:9109 "not-running", with a plain web server there
#     "unexpected", with the real helper and a minVersion above it
#     "outdated", from an origin the helper refuses "refused-origin"; with the
#     helper, the diagnoses of pages it cannot serve: a Content-Security-Policy
#     (a real header) "csp-blocked", an https page on localhost and a staging
#     origin "refused-origin" naming the origin, an http page on another
#     computer "serve the page over https"; text its code page lacks;
#   - live (helper 1.2.0): the page listens for the helper before it runs and
#     hears it come up; a retry while the first attempt prints to a slow
#     printer is answered "still printing" and ends "printed", the printer
#     getting the job once; on("job") hears its states; the helper killed
#     with SIGKILL mid-job and started again: the retry is outcome-unknown and
#     prints nothing.
# The browser part runs in a network namespace of its own with loopback only,
# so port 9109 is its own and the helper finds no network to search.
#
# Usage: test_kit.sh HELPER-BINARY
set -uo pipefail
HELPER=$(realpath "$1")
BROWSER_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$BROWSER_DIR/../.." && pwd)
source "$BROWSER_DIR/tools.sh"

FAILS=0
check() { # description command...
  local what=$1
  shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; FAILS=$((FAILS + 1)); fi
}
eq() { # description got want
  if [[ $2 == "$3" ]]; then echo "ok   - $1"; else
    echo "FAIL - $1"; echo "       got:  $2"; echo "       want: $3"; FAILS=$((FAILS + 1)); fi
}

browser_tools
npm_ci "$BROWSER_DIR"
npm_ci "$REPO/web"

WORK=$(mktemp -d /tmp/dorvel-kit.XXXXXX)
NS=dorvel-kit-$$
PRINTER=10.77.0.9
PIDS=()
cleanup() {
  local p
  for p in ${PIDS[@]+"${PIDS[@]}"}; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# --- The package -------------------------------------------------------------
version=$(sed -nE 's/^project\([a-z_]+ VERSION ([0-9.]+).*/\1/p' "$REPO/CMakeLists.txt")
kit_version=$(node -p "require('$REPO/web/package.json').version")
module() { # expression over the module m
  node --input-type=module -e "import('$REPO/web/dorvel-printer.js').then((m) => console.log($1))"
}
eq "the module's VERSION is the package's" "$(module m.VERSION)" "$kit_version"
eq "MIN_HELPER_VERSION is not above the helper's version" \
  "$(module "/^\\d+\\.\\d+\\.\\d+$/.test(m.MIN_HELPER_VERSION) && m.compareVersions(m.MIN_HELPER_VERSION, '$version') <= 0")" true
eq "the CHANGELOG has the package's version" "$(grep -c "^## $kit_version\$" "$REPO/web/CHANGELOG.md")" 1
eq "dorvel-printer.d.cts names every value the module exports" \
  "$(sed -nE 's/^export declare const ([A-Za-z0-9_]+): .*/\1/p' "$REPO/web/dorvel-printer.d.cts" | sort | tr '\n' ' ')" \
  "$(module "Object.keys(m).join('\\n')" | sort | tr '\n' ' ')"

tarball=$(cd "$WORK" && npm pack "$REPO/web" --pack-destination "$WORK" --loglevel=error 2>/dev/null | tail -1)
packed=$(tar tzf "$WORK/$tarball" 2>/dev/null | sort | tr '\n' ' ')
eq "npm pack ships the module, its types, its README, CHANGELOG, LICENSE and package.json" "$packed" \
  "package/CHANGELOG.md package/LICENSE package/README.md package/dorvel-printer.d.cts package/dorvel-printer.d.ts package/dorvel-printer.js package/package.json "
# Every link of the README is absolute or names a file in the package.
broken=""
for link in $(grep -oE '\]\([^)]+\)' "$REPO/web/README.md" | sed -E 's/^\]\((.*)\)$/\1/'); do
  [[ $link =~ ^https?:// || $packed == *"package/${link%%#*} "* ]] || broken+="$link "
done
eq "the README's links lead to files in the package" "$broken" ""

SCRATCH=$WORK/app
mkdir -p "$SCRATCH"
cp "$BROWSER_DIR"/kit/{package.json,tsconfig.json,typed-example.ts,kit.html} "$SCRATCH/"
check "the packed package installs into a scratch folder" \
  bash -c "cd '$SCRATCH' && npm install --offline --no-audit --no-fund --loglevel=error '$WORK/$tarball' >/dev/null"
check "a typed example compiles against it with tsc --noEmit (strict, exactOptionalPropertyTypes)" \
  bash -c "cd '$SCRATCH' && '$REPO/web/node_modules/.bin/tsc' -p . "

# A CommonJS TypeScript project (kit/cjs): its import becomes require().
CJS=$WORK/cjs
mkdir -p "$CJS"
cp "$BROWSER_DIR"/kit/cjs/{package.json,tsconfig.json,app.ts} "$CJS/"
check "the packed package installs into a CommonJS TypeScript project" \
  bash -c "cd '$CJS' && npm install --offline --no-audit --no-fund --loglevel=error '$WORK/$tarball' >/dev/null"
check "which compiles with module node16 (import becomes require)" \
  bash -c "cd '$CJS' && '$REPO/web/node_modules/.bin/tsc' -p . "
eq "and runs in Node" "$(cd "$CJS" && node out/app.js 2>&1)" "$kit_version function csp-blocked unmappable-character 0"

# Bundled: an import of one export brings only that export.
echo 'import { VERSION } from "@dorvel/printer-helper"; console.log(VERSION);' >"$SCRATCH/one.mjs"
"$BROWSER_DIR/node_modules/.bin/esbuild" "$SCRATCH/one.mjs" --bundle --minify --format=esm --log-level=warning \
  --outfile="$WORK/one.js"
one=$(stat -c %s "$WORK/one.js" 2>/dev/null || echo 999999)
echo "#   esbuild, import { VERSION } alone: $one bytes (the whole module unbundled: $(stat -c %s "$REPO/web/dorvel-printer.js") bytes)"
check "an import of VERSION alone bundles with esbuild into less than 2 kB" test "$one" -lt 2048

# --- The module in Node ---------------------------------------------------------
python3 -c '
import json, sys
holes = {0x81, 0x8d, 0x8f, 0x90, 0x9d}
json.dump({cp: {b: bytes([b]).decode(cp) for b in range(128, 256) if not (cp == "cp1252" and b in holes)}
           for cp in ["cp437", "cp850", "cp858", "cp1252"]}, open(sys.argv[1], "w"))' "$WORK/codepages.json"
check "the module's own logic in Node" \
  env CODEPAGES="$WORK/codepages.json" node --test "$BROWSER_DIR/module_test.mjs"

# --- In Chromium ------------------------------------------------------------------
ip netns add "$NS" && ip -n "$NS" link set lo up || { echo "FAIL - could not make a network namespace"; exit 1; }
in_ns() { ip netns exec "$NS" "$@"; }

serve() { # address port folder [serve.py options: --csp POLICY, --cert FILE --key FILE]
  # ip execs the command, so $! is the server itself (a function would fork).
  ip netns exec "$NS" python3 "$BROWSER_DIR/kit/serve.py" "$@" </dev/null >>"$WORK/web.log" 2>&1 &
  PIDS+=($!)
  local i scheme=http
  [[ $* == *--cert* ]] && scheme=https
  for ((i = 0; i < 100; i++)); do
    in_ns curl -sk --noproxy '*' -m 2 -o /dev/null "$scheme://$1:$2/" </dev/null && return 0
    sleep 0.1
  done
  echo "FAIL - the web server on $1:$2 did not start"
  exit 1
}
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$WORK/tls.key" -out "$WORK/tls.crt" \
  -addext "subjectAltName=DNS:localhost,DNS:staging.dorvel.example" 2>/dev/null ||
  { echo "FAIL - could not make a certificate"; exit 1; }
TLS=(--cert "$WORK/tls.crt" --key "$WORK/tls.key")
serve 127.0.0.1 5173 "$SCRATCH"
serve 127.0.0.2 8080 "$SCRATCH"
serve 127.0.0.1 5174 "$SCRATCH" --csp "connect-src 'self'"
serve 127.0.0.1 5443 "$SCRATCH" "${TLS[@]}"
serve 127.0.0.2 8443 "$SCRATCH" "${TLS[@]}"

kit() { # phase
  local out=$WORK/$1.out
  in_ns env CHROMIUM="$CHROMIUM" KIT_WORK="$WORK" KIT_VERSION="$version" KIT_PACKAGE_VERSION="$kit_version" \
    KIT_PAGE=http://localhost:5173/kit.html KIT_REFUSED_PAGE=http://127.0.0.2:8080/kit.html HOME="$WORK" \
    KIT_CSP_PAGE=http://localhost:5174/kit.html KIT_HTTPS_LOCAL_PAGE=https://localhost:5443/kit.html \
    KIT_STAGING_PAGE=https://staging.dorvel.example:8443/kit.html KIT_REMOTE_HTTP_PAGE=http://shop.dorvel.example:8080/kit.html \
    KIT_HELPER="$HELPER" KIT_APPDATA="$WORK/appdata-live" KIT_PRINTER=$PRINTER KIT_JOBS="$WORK/jobs" \
    timeout 120 node "$BROWSER_DIR/kit/kit.mjs" "$1" </dev/null >"$out" 2>&1
  local rc=$?
  cat "$out"
  FAILS=$((FAILS + $(grep -c '^FAIL' "$out")))
  if ((rc != 0)) && ! grep -q '^FAIL' "$out"; then
    echo "FAIL - the $1 run of the browser ended with status $rc"
    FAILS=$((FAILS + 1))
  fi
}

echo "# nothing on port 9109"
kit nothing

echo "# a plain web server on port 9109"
mkdir -p "$WORK/foreign"
echo "not the helper" >"$WORK/foreign/index.html"
serve 127.0.0.1 9109 "$WORK/foreign"
kit foreign
kill "${PIDS[-1]}"
wait "${PIDS[-1]}" 2>/dev/null
unset 'PIDS[-1]'

echo "# the helper"
mkdir -p "$WORK/appdata"
ip netns exec "$NS" env AppData="$WORK/appdata" "$HELPER" </dev/null >"$WORK/helper-run.log" 2>&1 &
PIDS+=($!)
for ((i = 0; i < 200; i++)); do
  in_ns curl -s --noproxy '*' -m 2 -o /dev/null http://127.0.0.1:9109/hello </dev/null && break
  sleep 0.05
done
kit helper
kill "${PIDS[-1]}"
wait "${PIDS[-1]}" 2>/dev/null
unset 'PIDS[-1]'

echo "# live: the helper started, killed and started again by the page's test"
# A slow printer (about 12 KiB/s) on an address of this namespace's own.
ip -n "$NS" addr add "$PRINTER/32" dev lo
mkdir -p "$WORK/jobs" "$WORK/appdata-live"
ip netns exec "$NS" python3 "$REPO/tests/net/printers.py" --jobs "$WORK/jobs" --ready "$WORK/printers.ready" \
  "slow@$PRINTER" </dev/null >>"$WORK/printers.log" 2>&1 &
PIDS+=($!)
for ((i = 0; i < 100; i++)); do [[ -e $WORK/printers.ready ]] && break; sleep 0.05; done
check "the slow printer is ready" test -e "$WORK/printers.ready"
kit live

echo "$FAILS failed"
((FAILS == 0))
