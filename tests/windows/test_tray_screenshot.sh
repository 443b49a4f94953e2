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

WINE_NAME=tray-screenshot WINE_NS=dvts WINE_TOOLS="xdotool import convert compare socat" WINE_SCREEN=800x600x24
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
SHOTS=$REPO/build/screenshots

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

# ---- namespaces, printer, display, the installed helper under Wine ---------------
wine_up
printer_lan "dvtp$$" /dev/null
installed_copy
SHOW=$WORK/helper.out
ns_bg HELPER_PID "$WORK/helper.out" wine "$INSTALLED_W"
wait_hello "$HELPER_PID" || die "the helper did not answer /hello"
# Give the menu something to show: one printer found and one print.
[ "$(call POST /find '{"timeoutMs":300}')" == '{"ok":true,"found":["10.231.0.7"]}' ] || die "/find"
[ "$(call POST /send '{"host":"10.231.0.7","base64":"SGVsbG8K"}')" == '{"ok":true}' ] || die "/send"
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
[ "$ring" -ge 20 ] || die "the first icon of the notification area is not the blue ring ($ring blue pixels)"
echo "ok: the ring is in the notification area ($ring blue pixels)"

# The first icon's slot is as wide as the area is high.
ICON_X=$((TX + TH / 2))
ICON_Y=$((TY + TH / 2))

before=$(windows)
xdotool mousemove "$ICON_X" "$ICON_Y" click 1
menu=$(new_window "$before") || die "a left click on the ring opened no menu"
read -r MENU MX MY MW MH <<<"$menu"
sleep 0.5
import -window root "$SHOTS/tray-menu.png"
echo "ok: left click opened a menu ${MW}x${MH} at $MX,$MY; screenshot $SHOTS/tray-menu.png"

[ -s "$SHOTS/tray-menu.png" ] || die "no screenshot"
whole=$(stddev "$SHOTS/tray-menu.png")
inside=$(stddev "$SHOTS/tray-menu.png" "${MW}x${MH}+${MX}+${MY}")
awk -v a="$whole" -v b="$inside" 'BEGIN { exit !(a > 0.01 && b > 0.05) }' ||
    die "the screenshot is blank (standard deviation $whole, in the menu $inside)"
echo "ok: the screenshot is not blank (standard deviation $whole, in the menu $inside)"
# Eight visible lines (title, status, one printer, the last print, four
# actions) and two separators make the menu clearly taller than the six
# lines of a helper that knows no printer.
[ "$MH" -ge 140 ] || die "the menu is $MH pixels high: the printer and print lines are missing"

# ---- the open menu follows the state ---------------------------------------------
# A print to the laptop's own address, where nothing listens, fails while the
# menu stays open: its last line turns from "Printed at HH:MM" into "Didn't
# print at HH:MM: is the printer on?". (Windows also widens a displayed menu
# for a longer line; Wine keeps the width it had, so the line is cut here.)
[ "$(call POST /send '{"host":"10.231.0.1","base64":"SGVsbG8K","timeoutMs":2000}')" == \
    '{"ok":false,"error":"refused"}' ] || die "/send to the laptop's own address was not refused"
grep -q "print 6 bytes to 10.231.0.1: false" "$DATA/helper.log" || die "no line for the failed print in the log"
menu_of() { convert "$1" -crop "${MW}x${MH}+${MX}+${MY}" +repage "$2"; }
menu_of "$SHOTS/tray-menu.png" "$WORK/menu-before.png"
changed=
for _ in $(seq 30); do
    sleep 0.1
    windows | grep -q "^$MENU " || die "the menu closed when the state changed"
    import -window root "$WORK/updated.png"
    menu_of "$WORK/updated.png" "$WORK/menu-updated.png"
    diff=$(compare -metric AE "$WORK/menu-updated.png" "$WORK/menu-before.png" null: 2>&1 || true)
    [ "${diff%% *}" != 0 ] && { changed=1; break; }
done
[ -n "$changed" ] || die "the open menu did not change when the print failed"
sleep 0.5  # a redraw in progress settles
import -window root "$SHOTS/tray-menu-updated.png"
windows | grep -q "^$MENU ${MX} ${MY} " || die "the menu was closed or moved instead of changed"
# The changed pixels lie in one line of the menu, below its first lines.
menu_of "$SHOTS/tray-menu-updated.png" "$WORK/menu-updated.png"
convert "$WORK/menu-before.png" "$WORK/menu-updated.png" -compose difference -composite -threshold 0 \
    "$WORK/changed.png"
read -r CW CH CX CY <<<"$(convert "$WORK/changed.png" -format '%@' info: | tr 'x+' '  ')"
echo "ok: the open menu changed when the print failed (changed: ${CW}x${CH} at $CX,$CY in the menu);" \
    "$SHOTS/tray-menu-updated.png"
[ "$CH" -le 20 ] || die "more than one line of the open menu changed (${CH} rows)"
[ "$CY" -ge $((MH / 4)) ] || die "the menu's first lines changed (from row $CY)"

# Escape closes it.
xdotool key Escape
for _ in $(seq 30); do windows | grep -q "^$MENU " || break; sleep 0.1; done
windows | grep -q "^$MENU " && die "Escape did not close the menu"

# A right click opens it too; its last line is "Quit".
before=$(windows)
xdotool mousemove "$ICON_X" "$ICON_Y" click 3
menu=$(new_window "$before") || die "a right click on the ring opened no menu"
read -r MENU MX MY MW MH <<<"$menu"
echo "ok: right click opened the menu"
sleep 0.3
xdotool mousemove $((MX + MW / 2)) $((MY + MH - 10)) click 1

ended_within "$HELPER_PID" 10 || die "the helper still runs 10 s after Quit was clicked"
status=0
wait "$HELPER_PID" || status=$?
[ "$status" -eq 0 ] || die "exit status $status after Quit"
last=$(tail -n 1 "$DATA/helper.log")
[[ "$last" =~ \ quit$ ]] || die "the log's last line is [$last], not quit"
grep -q "print 6 bytes to 10.231.0.7: true" "$DATA/helper.log" || die "no print line in the log"
echo "ok: Quit in the menu ended the helper with status 0 (printed at $PRINTED_AT)"

# The icon went with it.
import -window root "$WORK/after.png"
if xdotool search --onlyvisible --name '^Wine System Tray$' >/dev/null 2>&1; then
    ring=$(blue_pixels "$WORK/after.png" "${TH}x${TH}+${TX}+${TY}")
    [ "$ring" -lt 20 ] || die "the ring is still in the notification area after Quit"
fi
echo "ok: the ring is gone"
wine_end
