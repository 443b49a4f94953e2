#!/usr/bin/env bash
# The real Windows helper under Wine, as the installed copy, inside network
# namespaces of its own: a "laptop" namespace where the helper runs and a
# "lan" namespace with one raw printer (socat on 10.231.0.7:9100), joined by
# a veth pair. Checks /hello, /probe, /find (which reads the interface list
# through the Windows layer), a second start's message box, /quit with exit
# status 0, the data folder's files, and that DLLs planted beside the
# executable are not loaded. The set-up is winelib.sh's, with the prefix
# build/wine-tray-hello. Exits 77 when Wine cannot run here.
#
# Usage: test_hello_wine.sh path/to/Dorvel-Printer-Helper.exe
set -euo pipefail

WINE_NAME=tray-hello WINE_NS=dvth WINE_TOOLS="socat xdotool"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"

# The laptop, with a display of its own (the tray's window and icon need one,
# as on Windows), and the office network with its printer.
wine_up
printer_lan "dvtl$$" "$WORK/printed"
installed_copy
SHOW=$WORK/helper.out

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
        [[ " $KNOWN " == *" ${dll%.dll} "* ]] || die "the executable imports $dll, which is not a KnownDLL"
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
    for name in $PLANTED; do WINEDLLOVERRIDES+=";$name=n,b"; done

    in_ns wine "$INSTALL_W\\bare.exe" >/dev/null 2>&1 || true
    AT_START=$(markers)
    rm -f "$INSTALL"/*.loaded
    # shellcheck disable=SC2086
    in_ns wine "$INSTALL_W\\loadall.exe" $PLANTED >/dev/null 2>&1 || true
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
ns_bg HELPER_PID "$WORK/helper.out" wine "$INSTALLED_W"
wait_hello "$HELPER_PID" || true
expect "/hello" "$GOT" '{"helper":"dorvel","ok":true,"os":"windows","version":"1.2.0"}'
# The answer ends with exactly one line feed.
expect "/hello's last two bytes" "$(call GET /hello | tail -c 2 | od -An -tx1 | tr -d ' ')" "7d0a"

expect "/probe of the laptop's own address, nothing listening" \
    "$(call POST /probe '{"host":"10.231.0.1","timeoutMs":2000}')" '{"ok":false,"error":"refused"}'
expect "/probe of a public address" \
    "$(call POST /probe '{"host":"8.8.8.8"}')" '{"ok":false,"error":"no printer address"}'
expect "/probe of the printer" \
    "$(call POST /probe '{"host":"10.231.0.7","timeoutMs":2000}')" '{"ok":true}'
# The search goes through the Windows interface list: it has to find the
# laptop's 10.231.0.1/24 on lan0 (and skip the loopback) to try the printer.
expect "/find" "$(call POST /find '{"timeoutMs":300}')" '{"ok":true,"found":["10.231.0.7"]}'
expect "/send" "$(call POST /send '{"host":"10.231.0.7","base64":"SGVsbG8K"}')" '{"ok":true}'
for _ in $(seq 50); do [ -s "$WORK/printed" ] && break; sleep 0.1; done
expect "bytes at the printer" "$(cat "$WORK/printed")" "Hello"

# A second start while the helper runs: it tells the user in a message box
# captioned with the helper's name, and ends with status 0 once the user has
# closed the box; the running helper is untouched.
ns_bg SECOND_PID "$WORK/second.out" wine "$INSTALLED_W"
box=
for _ in $(seq 150); do
    box=$(message_boxes | head -n 1)
    [ -n "$box" ] && break
    sleep 0.2
done
[ -n "$box" ] || die "the second start showed no message box captioned 'Dorvel printer helper'"
kill -0 "$SECOND_PID" 2>/dev/null || die "the second start ended before its message box was closed"
# No window manager: the key goes to the box's window directly.
xdotool key --window "$box" Return
ended_within "$SECOND_PID" 10 || die "the second start still runs after its message box was closed"
status=0
wait "$SECOND_PID" || status=$?
[ "$status" -eq 0 ] || die "the second start ended with status $status"
grep -q "port 9109 taken: " "$DATA/helper.log" || die "the second start did not log the taken port"
expect "/hello after a second start" "$(call GET /hello)" \
    '{"helper":"dorvel","ok":true,"os":"windows","version":"1.2.0"}'
echo "ok: a second start told the user and ended with status 0"

helper_quit

# ---- the data folder ----------------------------------------------------------
[ -f "$DATA/state.json" ] || die "no state.json in $DATA"
expect "state.json" "$(cat "$DATA/state.json")" '{"printers":["10.231.0.7"]}'
[ -f "$DATA/helper.log" ] || die "no helper.log in $DATA"
grep -q "^[0-9/]* [0-9:]* Dorvel printer helper 1.2.0 starting: \[" "$DATA/helper.log" ||
    die "no start line in helper.log"
last=$(tail -n 1 "$DATA/helper.log")
[[ "$last" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ quit$ ]] ||
    die "the last log line is [$last], not quit"
echo "ok: state.json and helper.log in the data folder"

if [ -n "$CHECKED" ]; then
    loaded=$(markers)
    for name in $CHECKED; do
        [[ " $loaded " == *" $name "* ]] && die "the helper loaded the planted $name.dll"
    done
    echo "ok: the helper loaded none of the planted [$CHECKED ]"
fi
wine_end
