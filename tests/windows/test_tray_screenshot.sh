#!/usr/bin/env bash
# The tray under Wine on a virtual display: the installed helper runs in
# network namespaces of its own with one raw printer on the "lan" side, the
# ring is found in Wine's notification area, a left click opens the menu, a
# screenshot of it is kept in build/screenshots/tray-menu.png, and a right
# click then "Quit" in the menu end the helper with status 0.
#
# While the menu is open, a print fails: the open menu's line about the last
# print changes to say so, without the menu being opened again.
#
# Wine has no taskbar here: without a window manager it shows its
# notification area as a small window of its own ("Wine System Tray").
# If that window never appears, the test says so and is skipped (77): the
# menu is not faked. HOME is a temporary folder and winemenubuilder is off,
# so Wine writes nothing into the real home folder. Exits 77 when Wine
# cannot run here.
#
# Usage: test_tray_screenshot.sh path/to/Dorvel-Printer-Helper.exe
set -euo pipefail

EXE=$(readlink -f "$1")
BUILD=$(dirname "$EXE")
ROOT=$(dirname "$BUILD")
PREFIX=$ROOT/wine-tray-screenshot
SHOTS=$ROOT/screenshots

skip() { echo "SKIP: $*"; exit 77; }
((EUID == 0)) || skip "needs root for a network namespace"
for tool in wine wineserver Xvfb xdotool import convert compare curl socat; do
    command -v "$tool" >/dev/null || skip "no $tool"
done

# One run at a time per Wine prefix: a second run would kill this one's
# wineserver, or its programs would join a server in the other run's
# namespace.
mkdir -p "$PREFIX"
exec 9>"$PREFIX.lock"
flock -w 900 9 || { echo "FAIL: another run kept $PREFIX for 15 minutes" >&2; exit 1; }

ID=$$
NS=dvts$ID
LAN=dvtp$ID
WORK=$(mktemp -d /tmp/dorvel-tray.XXXXXX)
mkdir -p "$WORK/home"
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
export XDG_CACHE_HOME=$WORK/home/.cache
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
HELPER_PID=
XVFB_PID=
PRINTER_PID=

fail() {
    echo "FAIL: $*" >&2
    echo "--- helper output" >&2
    cat "$WORK/helper.out" >&2 2>/dev/null || true
    exit 1
}

cleanup() {
    set +e
    [ -n "$HELPER_PID" ] && kill "$HELPER_PID" 2>/dev/null
    wineserver -k 2>/dev/null
    [ -n "$PRINTER_PID" ] && kill "$PRINTER_PID" 2>/dev/null
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    for ns in "$NS" "$LAN"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

in_ns() { ip netns exec "$NS" "$@"; }
call() {
    in_ns curl -s --max-time 20 -X "$1" -H 'Content-Type: application/json' ${3:+-d "$3"} \
        "http://127.0.0.1:9109$2"
}
# The visible top-level windows, one "id x y width height" line each.
windows() {
    local w
    for w in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        echo "$WINDOW $X $Y $WIDTH $HEIGHT"
    done
}
# Waits for a visible window that was not in the list given; prints its line.
new_window() {
    local before=$1 line
    for _ in $(seq 50); do
        while read -r line; do
            [ -z "$line" ] && continue
            grep -q "^${line%% *} " <<<"$before" || { echo "$line"; return 0; }
        done < <(windows)
        sleep 0.1
    done
    return 1
}
# How many pixels of the region (WxH+X+Y) of the screenshot are the ring's
# blue (about red 47, green 95, blue 232).
blue_pixels() {
    # Lines read "x,y: (r,g,b)  #RRGGBB  name".
    convert "$1" -crop "$2" +repage -depth 8 txt:- |
        sed -n 's/^[0-9]*,[0-9]*: *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3/p' |
        awk '$1 < 110 && $2 < 150 && $3 > 180 { n++ } END { print n + 0 }'
}
stddev() { convert "$1" ${2:+-crop "$2" +repage} -format '%[fx:standard_deviation]' info:; }

# ---- namespaces, printer, display -----------------------------------------------
ip netns add "$NS"
ip netns add "$LAN"
ip -n "$NS" link set lo up
ip -n "$LAN" link set lo up
ip -n "$NS" link add lan0 type veth peer name lan0 netns "$LAN"
ip -n "$NS" addr add 10.231.0.1/24 dev lan0
ip -n "$LAN" addr add 10.231.0.7/24 dev lan0
ip -n "$NS" link set lan0 up
ip -n "$LAN" link set lan0 up
ip netns exec "$LAN" socat -u TCP-LISTEN:9100,bind=10.231.0.7,fork,reuseaddr /dev/null &
PRINTER_PID=$!

for n in $(seq $((100 + (ID + 150) % 300)) 499); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { DISPLAY_NUM=$n; break; }
done
Xvfb ":$DISPLAY_NUM" -screen 0 800x600x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done

# ---- the installed helper under Wine --------------------------------------------
wineserver -k 2>/dev/null || true
mkdir -p "$PREFIX"
in_ns env WINEPREFIX="$PREFIX" wineserver -p || skip "wineserver does not start"
if [ ! -f "$PREFIX/system.reg" ]; then
    timeout 600 ip netns exec "$NS" wineboot -i >"$WORK/wineboot.log" 2>&1 || true
    [ -d "$PREFIX/drive_c/windows/system32" ] || skip "Wine could not make its prefix"
fi
USERDIR="$PREFIX/drive_c/users/$(id -un)"
DATA="$USERDIR/AppData/Roaming/Dorvel Printer Helper"
INSTALL="$USERDIR/AppData/Local/Programs/Dorvel Printer Helper"
rm -rf "$DATA" "$INSTALL"
mkdir -p "$INSTALL"
cp "$EXE" "$INSTALL/Dorvel Printer Helper.exe"
in_ns env WINEPREFIX="$PREFIX" \
    wine "C:\\users\\$(id -un)\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe" \
    >"$WORK/helper.out" 2>&1 &
HELPER_PID=$!

for _ in $(seq 120); do
    [ -n "$(call GET /hello || true)" ] && break
    kill -0 "$HELPER_PID" 2>/dev/null || fail "the helper ended before it answered"
    sleep 0.5
done
# Give the menu something to show: one printer found and one print.
[ "$(call POST /find '{"timeoutMs":300}')" == '{"ok":true,"found":["10.231.0.7"]}' ] || fail "/find"
[ "$(call POST /send '{"host":"10.231.0.7","base64":"SGVsbG8K"}')" == '{"ok":true}' ] || fail "/send"
PRINTED_AT=$(date +%H:%M)
# The start-up search (3 s after start) may run after ours; the menu is
# drawn once both have ended, so that it shows a settled state.
for _ in $(seq 200); do
    [ "$(grep -c 'looked for printers: \[10.231.0.7\]' "$DATA/helper.log" 2>/dev/null)" -ge 2 ] && break
    sleep 0.1
done

# ---- the notification area --------------------------------------------------------
TRAY=
for _ in $(seq 100); do
    TRAY=$(xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -n 1 || true)
    [ -n "$TRAY" ] && break
    sleep 0.1
done
if [ -z "$TRAY" ]; then
    import -window root "$WORK/no-tray.png" 2>/dev/null || true
    echo "Wine showed no notification area window on this display (no 'Wine System Tray');" \
        "the tray menu could not be opened, so no screenshot of it was taken."
    exit 77
fi
eval "$(xdotool getwindowgeometry --shell "$TRAY")"
TX=$X TY=$Y TW=$WIDTH TH=$HEIGHT
mkdir -p "$SHOTS"
import -window root "$SHOTS/tray-icon.png"
ring=$(blue_pixels "$SHOTS/tray-icon.png" "${TH}x${TH}+${TX}+${TY}")
[ "$ring" -ge 20 ] || fail "the first icon of the notification area is not the blue ring ($ring blue pixels)"
echo "ok: the ring is in the notification area ($ring blue pixels)"

# The first icon's slot is as wide as the area is high.
ICON_X=$((TX + TH / 2))
ICON_Y=$((TY + TH / 2))

before=$(windows)
xdotool mousemove "$ICON_X" "$ICON_Y" click 1
menu=$(new_window "$before") || fail "a left click on the ring opened no menu"
read -r MENU MX MY MW MH <<<"$menu"
sleep 0.5
import -window root "$SHOTS/tray-menu.png"
echo "ok: left click opened a menu ${MW}x${MH} at $MX,$MY; screenshot $SHOTS/tray-menu.png"

[ -s "$SHOTS/tray-menu.png" ] || fail "no screenshot"
whole=$(stddev "$SHOTS/tray-menu.png")
inside=$(stddev "$SHOTS/tray-menu.png" "${MW}x${MH}+${MX}+${MY}")
awk -v a="$whole" -v b="$inside" 'BEGIN { exit !(a > 0.01 && b > 0.05) }' ||
    fail "the screenshot is blank (standard deviation $whole, in the menu $inside)"
echo "ok: the screenshot is not blank (standard deviation $whole, in the menu $inside)"
# Eight visible lines (title, status, one printer, the last print, four
# actions) and two separators make the menu clearly taller than the six
# lines of a helper that knows no printer.
[ "$MH" -ge 140 ] || fail "the menu is $MH pixels high: the printer and print lines are missing"

# ---- the open menu follows the state ---------------------------------------------
# A print to the laptop's own address, where nothing listens, fails while the
# menu stays open: its last line turns from "Printed at HH:MM" into "Didn't
# print at HH:MM: is the printer on?". (Windows also widens a displayed menu
# for a longer line; Wine keeps the width it had, so the line is cut here.)
[ "$(call POST /send '{"host":"10.231.0.1","base64":"SGVsbG8K","timeoutMs":2000}')" == \
    '{"ok":false,"error":"refused"}' ] || fail "/send to the laptop's own address was not refused"
grep -q "print 6 bytes to 10.231.0.1: false" "$DATA/helper.log" || fail "no line for the failed print in the log"
menu_of() { convert "$1" -crop "${MW}x${MH}+${MX}+${MY}" +repage "$2"; }
menu_of "$SHOTS/tray-menu.png" "$WORK/menu-before.png"
changed=
for _ in $(seq 30); do
    sleep 0.1
    windows | grep -q "^$MENU " || fail "the menu closed when the state changed"
    import -window root "$WORK/updated.png"
    menu_of "$WORK/updated.png" "$WORK/menu-updated.png"
    diff=$(compare -metric AE "$WORK/menu-updated.png" "$WORK/menu-before.png" null: 2>&1 || true)
    [ "${diff%% *}" != 0 ] && { changed=1; break; }
done
[ -n "$changed" ] || fail "the open menu did not change when the print failed"
sleep 0.5  # a redraw in progress settles
import -window root "$SHOTS/tray-menu-updated.png"
windows | grep -q "^$MENU ${MX} ${MY} " || fail "the menu was closed or moved instead of changed"
# The changed pixels lie in one line of the menu, below its first lines.
menu_of "$SHOTS/tray-menu-updated.png" "$WORK/menu-updated.png"
convert "$WORK/menu-before.png" "$WORK/menu-updated.png" -compose difference -composite -threshold 0 \
    "$WORK/changed.png"
read -r CW CH CX CY <<<"$(convert "$WORK/changed.png" -format '%@' info: | tr 'x+' '  ')"
echo "ok: the open menu changed when the print failed (changed: ${CW}x${CH} at $CX,$CY in the menu);" \
    "$SHOTS/tray-menu-updated.png"
[ "$CH" -le 20 ] || fail "more than one line of the open menu changed (${CH} rows)"
[ "$CY" -ge $((MH / 4)) ] || fail "the menu's first lines changed (from row $CY)"

# Escape closes it.
xdotool key Escape
for _ in $(seq 30); do windows | grep -q "^$MENU " || break; sleep 0.1; done
windows | grep -q "^$MENU " && fail "Escape did not close the menu"

# A right click opens it too; its last line is "Quit".
before=$(windows)
xdotool mousemove "$ICON_X" "$ICON_Y" click 3
menu=$(new_window "$before") || fail "a right click on the ring opened no menu"
read -r MENU MX MY MW MH <<<"$menu"
echo "ok: right click opened the menu"
sleep 0.3
xdotool mousemove $((MX + MW / 2)) $((MY + MH - 10)) click 1

for _ in $(seq 100); do kill -0 "$HELPER_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$HELPER_PID" 2>/dev/null && fail "the helper still runs 10 s after Quit was clicked"
set +e
wait "$HELPER_PID"
status=$?
set -e
HELPER_PID=
[ "$status" -eq 0 ] || fail "exit status $status after Quit"
last=$(tail -n 1 "$DATA/helper.log")
[[ "$last" =~ \ quit$ ]] || fail "the log's last line is [$last], not quit"
grep -q "print 6 bytes to 10.231.0.7: true" "$DATA/helper.log" || fail "no print line in the log"
echo "ok: Quit in the menu ended the helper with status 0 (printed at $PRINTED_AT)"

# The icon went with it.
import -window root "$WORK/after.png"
if xdotool search --onlyvisible --name '^Wine System Tray$' >/dev/null 2>&1; then
    ring=$(blue_pixels "$WORK/after.png" "${TH}x${TH}+${TX}+${TY}")
    [ "$ring" -lt 20 ] || fail "the ring is still in the notification area after Quit"
fi
echo "ok: the ring is gone"
echo "PASS"
