#!/usr/bin/env bash
# The real Windows helper under Wine, as the installed copy, inside network
# namespaces of its own: a "laptop" namespace where the helper runs and a
# "lan" namespace with one raw printer (socat on 10.231.0.7:9100), joined by
# a veth pair. Checks /hello, /probe, /find (which reads the interface list
# through the Windows layer), a second start's message box, /quit with exit
# status 0, the data folder's
# files, and that DLLs planted beside the executable are not loaded.
#
# Usage: test_hello_wine.sh path/to/Dorvel-Printer-Helper.exe
set -euo pipefail

EXE=$(readlink -f "$1")
BUILD=$(dirname "$EXE")
PREFIX=$(dirname "$BUILD")/wine-tray-hello
export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# One run at a time per Wine prefix: a second run would kill this one's
# wineserver, or its programs would join a server in the other run's
# namespace.
mkdir -p "$PREFIX"
exec 9>"$PREFIX.lock"
flock -w 900 9 || { echo "FAIL: another run kept $PREFIX for 15 minutes" >&2; exit 1; }

ID=$$
NS=dvth$ID      # the laptop
LAN=dvtl$ID     # the office network with its printer
WORK=$(mktemp -d /tmp/dorvel-hello.XXXXXX)
# Wine keeps to the test's own folders: a home of its own, and no menu
# entries or file associations written for the desktop.
export HOME=$WORK/home XDG_CONFIG_HOME=$WORK/home/.config XDG_DATA_HOME=$WORK/home/.local/share
export XDG_CACHE_HOME=$WORK/home/.cache
mkdir -p "$HOME"
export WINEDLLOVERRIDES="winemenubuilder.exe=d;$WINEDLLOVERRIDES"
HELPER_PID=
SECOND_PID=
XVFB_PID=
PRINTER_PID=

fail() { echo "FAIL: $*" >&2; echo "--- helper output" >&2; cat "$WORK/helper.out" >&2 2>/dev/null || true; exit 1; }

cleanup() {
    set +e
    [ -n "$HELPER_PID" ] && kill "$HELPER_PID" 2>/dev/null
    [ -n "$SECOND_PID" ] && kill "$SECOND_PID" 2>/dev/null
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
call() {  # call METHOD PATH [BODY]: the body of the answer
    local method=$1 path=$2 body=${3-}
    if [ -n "$body" ]; then
        in_ns curl -s --max-time 20 -X "$method" -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:9109$path"
    else
        in_ns curl -s --max-time 20 -X "$method" "http://127.0.0.1:9109$path"
    fi
}
expect_answer() {  # expect_answer WHAT GOT WANTED
    [ "$2" == "$3" ] || fail "$1: got [$2], wanted [$3]"
    echo "ok: $1"
}

# ---- namespaces -------------------------------------------------------------
ip netns add "$NS"
ip netns add "$LAN"
ip -n "$NS" link set lo up
ip -n "$LAN" link set lo up
ip -n "$NS" link add lan0 type veth peer name lan0 netns "$LAN"
ip -n "$NS" addr add 10.231.0.1/24 dev lan0
ip -n "$LAN" addr add 10.231.0.7/24 dev lan0
ip -n "$NS" link set lan0 up
ip -n "$LAN" link set lan0 up

ip netns exec "$LAN" socat -u TCP-LISTEN:9100,bind=10.231.0.7,fork,reuseaddr \
    "OPEN:$WORK/printed,creat,append" &
PRINTER_PID=$!

# A display of our own: the tray's window and icon need one, as on Windows.
for n in $(seq $((100 + ID % 300)) 499); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] || { DISPLAY_NUM=$n; break; }
done
Xvfb ":$DISPLAY_NUM" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done

# ---- Wine, inside the laptop namespace ----------------------------------------
# Wine makes its sockets in the wineserver process: the server must live in
# the namespace, and no server of this prefix may be running elsewhere.
wineserver -k 2>/dev/null || true
mkdir -p "$PREFIX"
in_ns env WINEPREFIX="$PREFIX" wineserver -p
if [ ! -f "$PREFIX/system.reg" ]; then
    in_ns env WINEPREFIX="$PREFIX" wineboot -i >/dev/null 2>&1
fi
USERDIR="$PREFIX/drive_c/users/$(id -un)"
DATA="$USERDIR/AppData/Roaming/Dorvel Printer Helper"
INSTALL="$USERDIR/AppData/Local/Programs/Dorvel Printer Helper"
rm -rf "$DATA" "$INSTALL"
mkdir -p "$INSTALL"
# The installed copy, so the start is a normal run and not an install.
cp "$EXE" "$INSTALL/Dorvel Printer Helper.exe"
WINEXE="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\Dorvel Printer Helper\\Dorvel Printer Helper.exe"

# ---- planted DLLs -----------------------------------------------------------
# The executable's own imports must all be KnownDLLs, which Windows always
# takes from System32 (a planted iphlpapi.dll, say, would otherwise load
# before any of our code runs).
KNOWN="advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32"
KNOWN=$(echo $KNOWN)
OBJDUMP=$(command -v x86_64-w64-mingw32-objdump || true)
if [ -n "$OBJDUMP" ]; then
    for dll in $("$OBJDUMP" -p "$EXE" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'); do
        [[ " $KNOWN " == *" ${dll%.dll} "* ]] || fail "the executable imports $dll, which is not a KnownDLL"
    done
    echo "ok: the executable imports KnownDLLs only"
fi

# DLLs named like system ones that programs load on demand, each of which
# leaves a marker file beside itself when it is loaded. (Under Wine the
# helper's run asks for few of these by name, so this mostly guards against
# a later change; platform_test's WindowsDlls case checks the search
# restriction itself.)
PLANTED="version iphlpapi uxtheme dwmapi mswsock dnsapi winmm userenv cryptbase winhttp"
CC=$(command -v x86_64-w64-mingw32-gcc-posix || command -v x86_64-w64-mingw32-gcc || true)
CHECKED=
markers() { (cd "$INSTALL" && ls -- *.dll.loaded 2>/dev/null | sed 's/\.dll\.loaded$//' | sort | tr '\n' ' '); }
if [ -n "$CC" ]; then
    cat >"$WORK/plant.c" <<'EOF'
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID unused) {
    (void)unused;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 16];
        DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            lstrcatW(path, L".loaded");
            HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
            if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
        }
    }
    return TRUE;
}
EOF
    # Imports what the helper imports and does nothing: whatever it loads,
    # Wine's own DLLs pulled in before any program code could run.
    cat >"$WORK/bare.c" <<'EOF'
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
int main(int argc, char** argv) {
    (void)argv;
    if (argc > 99) { Shell_NotifyIconW(NIM_DELETE, NULL); WSACleanup(); RegCloseKey(NULL); MessageBeep(0); }
    return 0;
}
EOF
    # Loads each DLL named on its command line the ordinary way, in which
    # the program's own folder comes first.
    cat >"$WORK/loadall.c" <<'EOF'
#include <windows.h>
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) LoadLibraryA(argv[i]);
    return 0;
}
EOF
    "$CC" -shared -O1 -o "$WORK/plant.dll" "$WORK/plant.c"
    "$CC" -O1 -o "$INSTALL/bare.exe" "$WORK/bare.c" -lws2_32 -lshell32 -luser32 -ladvapi32
    "$CC" -O1 -o "$INSTALL/loadall.exe" "$WORK/loadall.c"
    for name in $PLANTED; do cp "$WORK/plant.dll" "$INSTALL/$name.dll"; done
    # Wine prefers its own built-in copy of a system DLL wherever a file of
    # that name is found; Windows takes the first file on the search path.
    # "native, then built-in" for these names makes Wine search like Windows.
    overrides="winemenubuilder.exe=d;mscoree,mshtml="
    for name in $PLANTED; do overrides="$overrides;$name=n,b"; done
    export WINEDLLOVERRIDES="$overrides"
    WININSTALL="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\Dorvel Printer Helper"

    in_ns env WINEDLLOVERRIDES="$WINEDLLOVERRIDES" wine "$WININSTALL\\bare.exe" >/dev/null 2>&1 || true
    AT_START=$(markers)
    rm -f "$INSTALL"/*.loaded
    # shellcheck disable=SC2086
    in_ns env WINEDLLOVERRIDES="$WINEDLLOVERRIDES" wine "$WININSTALL\\loadall.exe" $PLANTED >/dev/null 2>&1 || true
    ON_DEMAND=$(markers)
    rm -f "$INSTALL"/*.loaded "$INSTALL/bare.exe" "$INSTALL/loadall.exe"
    if [ -n "$AT_START" ]; then
        echo "note: Wine's own start-up loads the planted [$AT_START] into any program" \
            "(on Windows that chain stays within the KnownDLLs); not checked"
    fi
    for name in $ON_DEMAND; do
        [[ " $AT_START " == *" $name "* ]] || CHECKED="$CHECKED $name"
    done
    if [ -n "$CHECKED" ]; then
        echo "ok: control: a program loading DLLs the ordinary way gets the planted [$CHECKED ]"
    else
        echo "note: Wine loaded no planted DLL even for the control; planted-DLL check skipped"
    fi
else
    echo "note: no mingw-w64 compiler; planted-DLL check skipped"
fi

# ---- the helper ---------------------------------------------------------------
in_ns env WINEPREFIX="$PREFIX" WINEDLLOVERRIDES="$WINEDLLOVERRIDES" wine "$WINEXE" >"$WORK/helper.out" 2>&1 &
HELPER_PID=$!

hello=
for _ in $(seq 120); do
    hello=$(call GET /hello || true)
    [ -n "$hello" ] && break
    kill -0 "$HELPER_PID" 2>/dev/null || fail "the helper ended before it answered"
    sleep 0.5
done
expect_answer "/hello" "$hello" '{"helper":"dorvel","ok":true,"os":"windows","version":"1.0.1"}'
# The answer ends with exactly one line feed.
expect_answer "/hello's last two bytes" "$(call GET /hello | tail -c 2 | od -An -tx1 | tr -d ' ')" "7d0a"

expect_answer "/probe of the laptop's own address, nothing listening" \
    "$(call POST /probe '{"host":"10.231.0.1","timeoutMs":2000}')" '{"ok":false,"error":"refused"}'
expect_answer "/probe of a public address" \
    "$(call POST /probe '{"host":"8.8.8.8"}')" '{"ok":false,"error":"no printer address"}'
expect_answer "/probe of the printer" \
    "$(call POST /probe '{"host":"10.231.0.7","timeoutMs":2000}')" '{"ok":true}'
# The search goes through the Windows interface list: it has to find the
# laptop's 10.231.0.1/24 on lan0 (and skip the loopback) to try the printer.
expect_answer "/find" "$(call POST /find '{"timeoutMs":300}')" '{"ok":true,"found":["10.231.0.7"]}'
expect_answer "/send" "$(call POST /send '{"host":"10.231.0.7","base64":"SGVsbG8K"}')" '{"ok":true}'
for _ in $(seq 50); do [ -s "$WORK/printed" ] && break; sleep 0.1; done
expect_answer "bytes at the printer" "$(cat "$WORK/printed")" "Hello"

# A second start while the helper runs: it tells the user in a message box
# captioned with the helper's name, and ends with status 0 once the user has
# closed the box; the running helper is untouched.
in_ns env WINEPREFIX="$PREFIX" WINEDLLOVERRIDES="$WINEDLLOVERRIDES" wine "$WINEXE" >"$WORK/second.out" 2>&1 &
SECOND_PID=$!
box=
for _ in $(seq 150); do
    box=$(xdotool search --onlyvisible --name '^Dorvel printer helper$' 2>/dev/null | head -n 1 || true)
    [ -n "$box" ] && break
    sleep 0.2
done
[ -n "$box" ] || fail "the second start showed no message box captioned 'Dorvel printer helper'"
kill -0 "$SECOND_PID" 2>/dev/null || fail "the second start ended before its message box was closed"
# No window manager: the key goes to the box's window directly.
xdotool key --window "$box" Return
for _ in $(seq 100); do kill -0 "$SECOND_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$SECOND_PID" 2>/dev/null && fail "the second start still runs after its message box was closed"
set +e
wait "$SECOND_PID"
status=$?
set -e
[ "$status" -eq 0 ] || fail "the second start ended with status $status"
grep -q "port 9109 taken: " "$DATA/helper.log" || fail "the second start did not log the taken port"
expect_answer "/hello after a second start" "$(call GET /hello)" \
    '{"helper":"dorvel","ok":true,"os":"windows","version":"1.0.1"}'
echo "ok: a second start told the user and ended with status 0"

expect_answer "/quit" "$(call POST /quit)" '{"ok":true}'
for _ in $(seq 150); do kill -0 "$HELPER_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$HELPER_PID" 2>/dev/null && fail "the helper still runs 15 s after /quit"
set +e
wait "$HELPER_PID"
status=$?
set -e
HELPER_PID=
[ "$status" -eq 0 ] || fail "exit status $status after /quit"
echo "ok: exit status 0 after /quit"

# ---- the data folder ----------------------------------------------------------
[ -f "$DATA/state.json" ] || fail "no state.json in $DATA"
expect_answer "state.json" "$(cat "$DATA/state.json")" '{"printers":["10.231.0.7"]}'
[ -f "$DATA/helper.log" ] || fail "no helper.log in $DATA"
grep -q "^[0-9/]* [0-9:]* Dorvel printer helper 1.0.1 starting: \[" "$DATA/helper.log" ||
    fail "no start line in helper.log"
last=$(tail -n 1 "$DATA/helper.log")
[[ "$last" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ quit$ ]] ||
    fail "the last log line is [$last], not quit"
echo "ok: state.json and helper.log in the data folder"

if [ -n "$CHECKED" ]; then
    loaded=$(markers)
    for name in $CHECKED; do
        [[ " $loaded " == *" $name "* ]] && fail "the helper loaded the planted $name.dll"
    done
    echo "ok: the helper loaded none of the planted [$CHECKED ]"
fi
echo "PASS"
