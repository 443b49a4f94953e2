#!/usr/bin/env bash
# A real browser as the bridge's client: Debian's chromium, driven headless by
# playwright-core (e2e.mjs), opens the demo page and uses the helper the way
# the web app does. The helper, two static web servers and the browser all run
# in the laptop namespace of a simulated office network (tests/net), so the
# page talks to that namespace's 127.0.0.1:9109 and prints on the emulated
# printers.
#
#   - the demo asks the helper nothing until "Connect to the printer helper"
#     is clicked; until the helper answers, the buttons that need it are
#     aria-disabled and described by a visible note; with ?minVersion=99.0.0
#     it says the helper is outdated and links to the download;
#   - from http://localhost:5173 (admitted) the page finds the printers (by
#     keyboard: the focus stays on the button, the outcome is in a polite
#     status region of the browser's accessibility tree), probes, and prints
#     a text in UTF-8 and in CP858 ("€" as 0xD5), a picked file, the receipt
#     it makes with the ESC/POS encoder, its ZPL label and the largest job;
#     each printer receives the bytes exactly (its own record of the job's
#     sha256), and the receipt and label are the bytes the page shows as
#     they will be sent; without the encoder the rest of the page works;
#     the printer picked is chosen again on the next visit;
#   - a screenshot of the demo after connecting and finding printers:
#     $DEMO_SCREENSHOT, or demo.png beside the helper binary;
#   - printer status: printers() after the search lists exactly the printers
#     found, and the demo shows a line for each; status() of a printer with no
#     SNMP agent says "no-status" after its time limit and sends nothing to
#     its print port, and of a public address "no printer address"; the
#     demo's "Check status" says so too;
#   - job ids: every send has one (a fresh UUID unless the page gives one); a
#     send aborted or timed out after it went to the helper says the job may
#     have printed ("outcome-unknown") and carries its id, and sent again with
#     that id it prints nothing more and resolves with the first's result; an
#     id used for another job, or one the helper does not take, prints
#     nothing; the demo page sends an unsure job again under its id; two jobs
#     for one printer go out one after the other; two jobs given to one
#     client reach the printer in the order of the calls;
#   - from http://127.0.0.2:8080 (not admitted) no answer can be read, nothing
#     is printed, and the helper logs the refusals;
#   - a preflight with Access-Control-Request-Private-Network gets the six
#     cross-origin headers (the browser's own preflights, and curl's);
#   - a page whose local network access the browser denies is told "blocked";
#   - after /quit the page and the module report that the helper is not running.
#
# Usage: test_browser.sh HELPER-BINARY
BROWSER_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WEB_DIR=$(cd "$BROWSER_DIR/../../web" && pwd)
source "$BROWSER_DIR/../net/lib.sh"

source "$BROWSER_DIR/tools.sh"
ALLOWED=http://localhost:5173
REFUSED_ORIGIN=http://127.0.0.2:8080
SCREENSHOT=${DEMO_SCREENSHOT:-$(dirname "$HELPER")/demo.png}

# --- Tools: chromium and node from Debian, npm packages from the lock files ---
# playwright-core drives the browser; web/ holds the demo's ESC/POS encoder.
browser_tools
npm_ci "$BROWSER_DIR"
npm_ci "$WEB_DIR"

# --- The office network, the helper and the web servers ---------------------
net_begin browser
helper_start

serve_web() { # address port
  in_laptop python3 -m http.server --bind "$1" "$2" -d "$WEB_DIR" </dev/null >"$OL_DIR/web-$2.log" 2>&1 &
  local i
  for ((i = 0; i < 100; i++)); do
    in_laptop curl -sf --noproxy '*' -m 2 -o /dev/null "http://$1:$2/demo.html" </dev/null && return 0
    sleep 0.1
  done
  echo "the web server on $1:$2 did not start" >&2
  exit 1
}
serve_web 127.0.0.1 5173
serve_web 127.0.0.2 8080

WORK=$OL_DIR/e2e
mkdir -p "$WORK"
: >"$WORK/expect"
# The file the page picks: every byte value, then random bytes.
PICK=$WORK/pick.bin
{
  for ((b = 0; b < 256; b++)); do printf "\\$(printf %03o $b)"; done
  head -c 300000 /dev/urandom
} >"$PICK"

browser() { # phase: runs e2e.mjs in the laptop namespace, counts its failures
  local out=$WORK/$1.out rc
  in_laptop env CHROMIUM="$CHROMIUM" E2E_WORK="$WORK" E2E_ALLOWED=$ALLOWED E2E_REFUSED=$REFUSED_ORIGIN \
    E2E_PRINTERS="$OL_PRINTERS" E2E_SINK="$OL_SINK" E2E_P910ND="$OL_P910ND" E2E_HOLD="$OL_HOLD" \
    E2E_REFUSED_HOST="$OL_REFUSED" E2E_SILENT="$OL_SILENT" E2E_FILE="$PICK" HOME="$WORK" \
    E2E_RESET="$OL_RESET" E2E_JOBS="$OL_JOBS" E2E_LOG="$DATA/helper.log" \
    timeout 240 node "$BROWSER_DIR/e2e.mjs" "$1" </dev/null >"$out" 2>&1
  rc=$?
  cat "$out"
  FAILS=$((FAILS + $(grep -c '^FAIL' "$out")))
  if ((rc != 0)) && ! grep -q '^FAIL' "$out"; then
    echo "FAIL - the $1 run of the browser ended with status $rc"
    FAILS=$((FAILS + 1))
  fi
}

# Let the start-up search finish first: the page's own search then runs at once.
wait_searches 1

# --- An admitted page --------------------------------------------------------
echo "# the demo page from $ALLOWED"
browser allowed
check "the page's jobs were recorded for checking" test -s "$WORK/expect"
while read -r host sha bytes name; do
  check "$host received the $name byte for byte ($bytes bytes)" has_record "$host" "$sha" "$bytes" 10
  check "the helper logged the $name" log_has "print $bytes bytes to $host: true "
done <"$WORK/expect"
check "the helper logged no refusal for the admitted page" bash -c "! grep -q 'refused .* from \"$ALLOWED\"' '$DATA/helper.log'"

png_width() { # file: the width of a PNG image, from its header
  [[ $(od -An -tx1 -N8 "$1" 2>/dev/null | tr -d ' \n') == 89504e470d0a1a0a ]] || return 0
  echo $((16#$(od -An -tx1 -j16 -N4 "$1" | tr -d ' \n')))
}
eq "the demo's screenshot is a PNG 1000 pixels wide" "$(png_width "$WORK/demo.png")" 1000
if [[ -s $WORK/demo.png ]] && cp "$WORK/demo.png" "$SCREENSHOT"; then
  echo "# the demo's screenshot: $SCREENSHOT"
fi

# The time-limit checks left jobs at the printer that keeps connections open;
# the helper finishes them after its drain wait. Wait until no more print
# lines come, so that the counts below start from a quiet helper.
settle_prints() {
  local last=-1 now i
  for ((i = 0; i < 30; i++)); do
    now=$(print_lines)
    [[ $now == "$last" ]] && return 0
    last=$now
    sleep 2.5
  done
}
settle_prints

# --- Job ids -------------------------------------------------------------------
echo "# job ids from $ALLOWED"
browser jobs
settle_prints

# --- A refused page ----------------------------------------------------------
echo "# the demo page from $REFUSED_ORIGIN"
prints=$(print_lines)
sink_jobs=$(records "$OL_SINK")
searched=$(searches)
browser refused
for line in "OPTIONS /hello" "OPTIONS /find" "OPTIONS /probe" "OPTIONS /send" "OPTIONS /printers" \
  "OPTIONS /status" "GET /hello"; do
  check "the helper logged the refusal of $line from the page" \
    log_has "refused $line from \"$REFUSED_ORIGIN\" at \"127.0.0.1:9109\""
done
eq "nothing was printed for the refused page" "$(print_lines)" "$prints"
eq "the printer saw no connection from it" "$(records "$OL_SINK")" "$sink_jobs"
eq "no search ran for it" "$(searches)" "$searched"

# --- A page whose local network access is denied ------------------------------
echo "# $ALLOWED counted as a public page"
browser public
eq "nothing was printed for the blocked page" "$(print_lines)" "$prints"
eq "the printer saw no connection from it either" "$(records "$OL_SINK")" "$sink_jobs"

# --- The private-network preflight, from curl --------------------------------
echo "# preflights with Access-Control-Request-Private-Network"
preflight() { # origin path: prints the status line and the cross-origin headers, sorted
  in_laptop curl -sS --noproxy '*' -m 5 -o /dev/null -D - -X OPTIONS \
    -H "Origin: $1" -H 'Access-Control-Request-Method: POST' \
    -H 'Access-Control-Request-Headers: content-type' \
    -H 'Access-Control-Request-Private-Network: true' "http://127.0.0.1:9109$2" </dev/null |
    tr -d '\r' | awk 'NR == 1 { print $2 } tolower($0) ~ /^(access-control-|vary:)/' | sort
}
for origin in $ALLOWED http://127.0.0.1:8080 http://shop-2.localhost:5173; do
  for path in /send /find; do
    eq "the preflight of $path from $origin gets 204 and the six headers" "$(preflight "$origin" "$path")" \
      "$(printf '%s\n' 204 \
        "Access-Control-Allow-Headers: content-type" \
        "Access-Control-Allow-Methods: GET, POST, OPTIONS" \
        "Access-Control-Allow-Origin: $origin" \
        "Access-Control-Allow-Private-Network: true" \
        "Access-Control-Max-Age: 600" \
        "Vary: Origin" | sort)"
  done
done
eq "the same preflight from $REFUSED_ORIGIN gets 403 and no cross-origin header" \
  "$(preflight "$REFUSED_ORIGIN" /send)" 403

# --- The helper stopped --------------------------------------------------------
helper_quit
echo "# the demo page with the helper stopped"
browser stopped

net_end
