#!/usr/bin/env bash
# The demo page prints to a printer installed in the computer and to a
# network printer known only by the name it announces over DNS-SD, and the
# bytes arrive unchanged at each. Everything runs in the laptop namespace of
# a simulated office network (tests/net), as test_browser.sh does:
#   - a CUPS daemon of the test's own (tests/net/cupslib.sh) with a raw queue
#     whose device is a serial line, serial:/dev/pts/N: a pseudo-terminal
#     whose other end (serialprinter.py) keeps every byte it receives, the
#     nearest thing to a USB receipt printer a test has;
#   - avahi with its own D-Bus in the printers' namespace (tests/net/dnssd.sh)
#     announcing Debian's p910nd, which has no SNMP agent, as "Back Office
#     Receipt", model "Dorvel TR-80".
# The page (installed_demo.mjs) lists the installed printer with its state
# beside the network printers with their DNS-SD names and models, prints its
# receipt and a file holding every byte value to each, checks the status of
# the installed printer, and finds the installed printer picked again on the
# next visit. Two jobs given at once through one client reach the serial
# line in the order of the calls, and one sent again under its job id
# prints nothing more. A second queue, paused, is listed as such, and the kit's
# status() and send() to it give the print queue's words; the kit's
# status() with ask: "zpl" of p910nd (which never answers) says so. A screenshot of the page after printing:
# $DEMO_INSTALLED_SCREENSHOT, or build/screenshots/demo-installed.png in the
# source tree.
#
# Usage: test_installed_demo.sh HELPER-BINARY
BROWSER_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WEB_DIR=$(cd "$BROWSER_DIR/../../web" && pwd)
REPO=$(cd "$BROWSER_DIR/../.." && pwd)
source "$BROWSER_DIR/../net/lib.sh"
source "$BROWSER_DIR/tools.sh"
for tool in /usr/sbin/cupsd /usr/sbin/lpadmin /usr/lib/cups/backend/serial avahi-daemon dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing (scripts/setup.sh installs it)"; exit 77; }
done
SCREENSHOT=${DEMO_INSTALLED_SCREENSHOT:-$REPO/build/screenshots/demo-installed.png}
ALLOWED=http://localhost:5173
QUEUE=Counter_USB_Receipt

browser_tools
npm_ci "$BROWSER_DIR"
npm_ci "$WEB_DIR"

net_begin installed-demo
source "$HERE/cupslib.sh"
source "$HERE/dnssd.sh"
WORK=$OL_DIR/demo
mkdir -p "$WORK"
CUPS=$OL_DIR/cups
mkdir -p "$CUPS"
trap 'rc=$?; cups_stop; (exit $rc); net_cleanup' EXIT

check "avahi-daemon with its own bus published the printers' services" avahi_up "$OL_DIR/avahi" || net_end

# --- The serial printer and its CUPS queue ------------------------------------
SERIAL_OUT=$WORK/serial.out
in_laptop python3 "$BROWSER_DIR/serialprinter.py" "$WORK/serial.ready" "$SERIAL_OUT" </dev/null \
  >"$WORK/serial.log" 2>&1 &
for ((i = 0; i < 100; i++)); do [[ -s $WORK/serial.ready ]] && break; sleep 0.05; done
TTY=$(cat "$WORK/serial.ready" 2>/dev/null)
check "the serial printer's line is there ($TTY)" test -c "$TTY" || net_end
cups_start "$CUPS" ip netns exec "$OL_LAPTOP" || { echo "FAIL - cupsd did not start"; exit 1; }
check "a raw CUPS queue prints to the serial line" cups_queue "$QUEUE" "serial:$TTY?baud=115200" || net_end
cups_run /usr/sbin/lpadmin -d "$QUEUE"
# A second installed printer, paused: listed with its state, printed to never.
PAUSED=Kitchen_Label
check "a paused queue beside it" cups_queue "$PAUSED" "serial:$TTY?baud=9600" || net_end
cups_run /usr/sbin/cupsdisable "$PAUSED"

HELPER_ENV=(CUPS_SERVER="$CUPS_SOCK")
helper_start
wait_searches 1 || net_end
# The page is opened once the start-up search has learnt the DNS-SD name.
named() { post /printers '' && grep -qF "$DNSSD_P910ND" "$REPLY"; }
for ((i = 0; i < 100; i++)); do named && break; sleep 0.1; done
check "the helper knows p910nd by its DNS-SD name and model" named

in_laptop python3 -m http.server --bind 127.0.0.1 5173 -d "$WEB_DIR" </dev/null >"$WORK/web.log" 2>&1 &
for ((i = 0; i < 100; i++)); do
  in_laptop curl -sf --noproxy '*' -m 2 -o /dev/null "$ALLOWED/demo.html" </dev/null && break
  sleep 0.1
done

# The file the page picks: every byte value, then random bytes.
PICK=$WORK/pick.bin
{
  for ((b = 0; b < 256; b++)); do printf "\\$(printf %03o $b)"; done
  head -c 20000 /dev/urandom
} >"$PICK"

# --- The demo page ------------------------------------------------------------------
: >"$WORK/expect"
in_laptop env CHROMIUM="$CHROMIUM" DEMO_WORK="$WORK" DEMO_PAGE="$ALLOWED/demo.html" DEMO_QUEUE="$QUEUE" \
  DEMO_PAUSED="$PAUSED" DEMO_NETWORK="$OL_P910ND" DEMO_FILE="$PICK" HOME="$WORK" \
  timeout 180 node "$BROWSER_DIR/installed_demo.mjs" </dev/null >"$WORK/page.out" 2>&1
rc=$?
cat "$WORK/page.out"
FAILS=$((FAILS + $(grep -c '^FAIL' "$WORK/page.out")))
if ((rc != 0)) && ! grep -q '^FAIL' "$WORK/page.out"; then
  echo "FAIL - the browser run ended with status $rc"
  FAILS=$((FAILS + 1))
fi

# --- What arrived ---------------------------------------------------------------
# The page's jobs, "WHERE SHA256 BYTES NAME" in the order sent: WHERE is the
# queue (its bytes arrive one job after another on the serial line) or an
# address (one connection per job in the printer's record).
check "the page recorded its jobs" test -s "$WORK/expect"
: >"$WORK/serial.want"
while read -r where sha bytes name; do
  if [[ $where == "$QUEUE" ]]; then
    head -c "$bytes" "$WORK/job-$sha.bin" >>"$WORK/serial.want"
  else
    check "$where received the $name byte for byte ($bytes bytes)" has_record "$where" "$sha" "$bytes" 20
    check "the helper logged the $name to $where" log_has "print $bytes bytes to $where: true "
  fi
done <"$WORK/expect"
while read -r where sha bytes name; do
  [[ $where == "$QUEUE" ]] && check "the helper logged the $name to the installed printer" \
    log_has "print $bytes bytes to printer $QUEUE: true "
done <"$WORK/expect"
want=$(stat -c %s "$WORK/serial.want")
serial_has() { (($(stat -c %s "$SERIAL_OUT") >= want)); }
for ((i = 0; i < 400; i++)); do serial_has && break; sleep 0.05; done
check "the serial line received the page's jobs for the installed printer, in order, byte for byte ($want bytes)" \
  cmp -s "$WORK/serial.want" "$SERIAL_OUT"
eq "the page sent its four jobs for the installed printer" "$(grep -c "^$QUEUE " "$WORK/expect")" 4
check "the job sent again under its id was a repeat" log_has "print 6000 bytes to printer $QUEUE: repeat of job line-a"
[[ -s $WORK/demo-installed.png ]] && mkdir -p "$(dirname "$SCREENSHOT")" && cp "$WORK/demo-installed.png" "$SCREENSHOT" &&
  echo "# the demo's screenshot: $SCREENSHOT"
check "a screenshot of the page was saved" test -s "$SCREENSHOT"

helper_quit
net_end
