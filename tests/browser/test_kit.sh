#!/usr/bin/env bash
# The web package as a web developer gets it:
#   - its version is the helper's, and `npm pack` ships the module, its types
#     and its README and nothing else;
#   - the packed package installs into a scratch folder, and a typed example
#     compiles against it with tsc --noEmit (strict; its deliberate mistakes
#     must stay errors);
#   - the module's own logic in Node (module_test.mjs): code pages against
#     Python's tables, the client's line of jobs per printer, the permission
#     flow, the version check, the remembered printer, print data in parts;
#   - in Chromium, a page importing the installed package by its name: with
#     nothing on 127.0.0.1:9109 "not-running", with a plain web server there
#     "unexpected", with the real helper and a minVersion above it
#     "outdated", from an origin the helper refuses "refused-origin".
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
eq "the package's version is the helper's" "$(node -p "require('$REPO/web/package.json').version")" "$version"
eq "so is the module's VERSION" \
  "$(node --input-type=module -e "import('$REPO/web/dorvel-printer.js').then((m) => console.log(m.VERSION))")" "$version"

tarball=$(cd "$WORK" && npm pack "$REPO/web" --pack-destination "$WORK" --loglevel=error 2>/dev/null | tail -1)
eq "npm pack ships the module, its types, its README and package.json" \
  "$(tar tzf "$WORK/$tarball" 2>/dev/null | sort | tr '\n' ' ')" \
  "package/README.md package/dorvel-printer.d.ts package/dorvel-printer.js package/package.json "

SCRATCH=$WORK/app
mkdir -p "$SCRATCH"
cp "$BROWSER_DIR"/kit/{package.json,tsconfig.json,typed-example.ts,kit.html} "$SCRATCH/"
check "the packed package installs into a scratch folder" \
  bash -c "cd '$SCRATCH' && npm install --offline --no-audit --no-fund --loglevel=error '$WORK/$tarball' >/dev/null"
check "a typed example compiles against it with tsc --noEmit" \
  bash -c "cd '$SCRATCH' && '$REPO/web/node_modules/.bin/tsc' -p . "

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

serve() { # address port folder
  # ip execs the command, so $! is the server itself (a function would fork).
  ip netns exec "$NS" python3 -m http.server --bind "$1" "$2" -d "$3" </dev/null >>"$WORK/web.log" 2>&1 &
  PIDS+=($!)
  local i
  for ((i = 0; i < 100; i++)); do
    in_ns curl -s --noproxy '*' -m 2 -o /dev/null "http://$1:$2/" </dev/null && return 0
    sleep 0.1
  done
  echo "FAIL - the web server on $1:$2 did not start"
  exit 1
}
serve 127.0.0.1 5173 "$SCRATCH"
serve 127.0.0.2 8080 "$SCRATCH"

kit() { # phase
  local out=$WORK/$1.out
  in_ns env CHROMIUM="$CHROMIUM" KIT_WORK="$WORK" KIT_VERSION="$version" \
    KIT_PAGE=http://localhost:5173/kit.html KIT_REFUSED_PAGE=http://127.0.0.2:8080/kit.html HOME="$WORK" \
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

echo "$FAILS failed"
((FAILS == 0))
