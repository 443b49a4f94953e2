# shellcheck shell=bash disable=SC2034  # (variables for the sourcing script)
# Shared by the scripts in this folder that run the real Windows executable
# under Wine. Sourced with the script's arguments (PATH/TO/the .exe), it
# starts the run; the script then calls what it needs of the rest. A run gets:
#
#   - a skip (exit 77) when Wine cannot run here: not root, a tool missing,
#     no namespace, no wineserver, no prefix, no X server;
#   - the Wine prefix build/wine-NAME for itself (flock on build/wine-NAME.lock:
#     a second run would kill this one's wineserver, or its programs would join
#     the server in the other run's namespace);
#   - the work folder build/wine-NAME-work, emptied at the start and kept
#     afterwards with the run's logs and screenshots, holding one snapshot of
#     the executable (EXE), so that a rebuild meanwhile cannot mix two versions;
#   - a temporary HOME with its XDG folders, WINEPREFIX, WINEDEBUG=-all and
#     winemenubuilder off, all exported: Wine writes nothing into the real
#     home folder;
#   - from wine_up: a network namespace NS of its own with the prefix's
#     wineserver inside (Wine makes its sockets in the server, so every
#     socket of the helper lives in the namespace), and Xvfb on a display of
#     its own (DISPLAY);
#   - on every way out: the processes it started ended, the wineserver
#     stopped, the namespaces removed, the temporary home deleted.
#
# The sourcing script sets first
#
#   WINE_NAME    the prefix's name (build/wine-$WINE_NAME)
#   WINE_NS      how its namespace's name starts (the process id follows);
#                unset when the script makes the namespace itself and sets NS
#   WINE_TOOLS   commands it needs beyond wine, wineserver, Xvfb, curl and ip
#   WINE_SCREEN  the X screen, when not 1024x768x24
#
# and then calls
#
#   wine_up          the namespace, the display, the wineserver and the
#                    prefix; the paths of the helper's folders in it
#   installed_copy   the helper as the installed copy, so that a start is a
#                    normal run
#   install_begin    (instead) a clean profile and the stand-ins for runs
#                    that install and uninstall
#
# Checks: check/fail count failures and wine_end reports them (exit 1);
# die and expect stop the run at once. SHOW names a file whose end is shown
# when a run fails.

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
FAILURES=0
PASSED=0
BG_PIDS=()
NETNS=()
AT_EXIT=()
XVFB_PID=
WINE_SERVER=
HOME_TMP=
SHOW=
NS=
# The system's python3 where there is one.
PY=/usr/bin/python3
[[ -x $PY ]] || PY=$(command -v python3 || echo python3)

say() { printf '== %s\n' "$*"; }
skip() { echo "SKIP: $*"; exit 77; }
fail() {  # fail MESSAGE: one failed check; the run goes on
    printf 'FAIL: %s\n' "$*"
    FAILURES=$((FAILURES + 1))
}
check() {  # check DESCRIPTION COMMAND...: ok or FAIL; PASSED is 1 or 0
    local what=$1
    shift
    if "$@"; then
        printf 'ok: %s\n' "$what"
        PASSED=1
    else
        fail "$what"
        PASSED=0
    fi
}
show() {
    if [[ -n $SHOW && -s $SHOW ]]; then
        echo "--- $SHOW"
        tail -n 40 "$SHOW"
    fi
}
die() {  # die MESSAGE: a failure after which the run cannot go on
    echo "FAIL: $*" >&2
    show >&2
    exit 1
}
expect() {  # expect WHAT GOT WANTED: ok, or die
    [[ $2 == "$3" ]] || die "$1: got [$2], wanted [$3]"
    echo "ok: $1"
}
# shellcheck disable=SC2120
wine_end() {  # wine_end [LAST-LINE]: exit 1 if a check failed
    if ((FAILURES)); then
        echo "$FAILURES check(s) failed; logs in $WORK"
        show
        exit 1
    fi
    echo "${1:-PASS}"
}

wine_begin() {  # wine_begin PATH/TO/Dorvel-Printer-Helper.exe
    local given=${1:?usage: ${0##*/} PATH/TO/Dorvel-Printer-Helper.exe} tool
    : "${WINE_NAME:?set WINE_NAME before sourcing winelib.sh}"
    [[ -f $given ]] || die "no executable at $given"
    ((EUID == 0)) || skip "needs root for a network namespace"
    # shellcheck disable=SC2086
    for tool in wine wineserver Xvfb curl ip ${WINE_TOOLS:-}; do
        command -v "$tool" >/dev/null || skip "no $tool"
    done
    PREFIX=$REPO/build/wine-$WINE_NAME
    WORK=$PREFIX-work
    mkdir -p "$PREFIX"
    # One run at a time on this prefix.
    exec 9>"$PREFIX.lock"
    flock -w 600 9 || die "another run kept $PREFIX for 10 minutes"
    trap wine_cleanup EXIT
    trap 'exit 130' INT TERM
    rm -rf "$WORK"
    mkdir -p "$WORK"
    cp "$given" "$WORK/helper.exe"  # the snapshot
    EXE=$WORK/helper.exe
    NS=${WINE_NS:+$WINE_NS$$}
    HOME_TMP=$(mktemp -d "/tmp/dorvel-$WINE_NAME-home.XXXXXX")
    export HOME=$HOME_TMP XDG_CONFIG_HOME=$HOME_TMP/.config XDG_DATA_HOME=$HOME_TMP/.local/share
    export XDG_CACHE_HOME=$HOME_TMP/.cache
    export WINEPREFIX=$PREFIX WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
}

wine_cleanup() {
    set +e
    local p ns cmd jobs
    # Only processes that are still this shell's jobs: an id that was waited
    # for may belong to someone else by now.
    jobs=" $(jobs -p | tr '\n' ' ') "
    for p in "${BG_PIDS[@]}"; do
        [[ $jobs == *" $p "* ]] && kill "$p" 2>/dev/null
    done
    [[ -n $WINE_SERVER ]] && timeout 30 ip netns exec "$NS" wineserver -k >/dev/null 2>&1
    # Xvfb ends by itself on TERM and removes its lock file (not so on KILL).
    if [[ -n $XVFB_PID ]]; then
        kill "$XVFB_PID" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$XVFB_PID" 2>/dev/null || break; sleep 0.1; done
    fi
    for cmd in "${AT_EXIT[@]}"; do eval "$cmd"; done
    for ns in "${NETNS[@]}"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
    done
    [[ -n $HOME_TMP ]] && rm -rf "$HOME_TMP"
}
at_exit() { AT_EXIT+=("$(printf '%q ' "$@")"); }  # at_exit COMMAND...: run by the clean-up

netns_add() {  # netns_add NAME: a namespace with lo up, removed at the end
    ip netns add "$1" || skip "cannot make a network namespace"
    NETNS+=("$1")
    ip -n "$1" link set lo up
}
in_ns() { ip netns exec "$NS" "$@"; }
# ns_bg VAR OUT COMMAND...: COMMAND in NS in the background, its output in
# OUT; VAR gets its process id (the program's own: ip execs it).
ns_bg() {
    local var=$1 out=$2
    shift 2
    ip netns exec "$NS" "$@" >"$out" 2>&1 &
    BG_PIDS+=("$!")
    printf -v "$var" '%s' "$!"
}

# printer_lan NAME OUT: a second namespace NAME joined to NS by a veth pair
# (NS has 10.231.0.1/24 on lan0, NAME 10.231.0.7/24) with a raw printer on
# 10.231.0.7:9100 that appends what it gets to OUT.
printer_lan() {
    netns_add "$1"
    ip -n "$NS" link add lan0 type veth peer name lan0 netns "$1"
    ip -n "$NS" addr add 10.231.0.1/24 dev lan0
    ip -n "$1" addr add 10.231.0.7/24 dev lan0
    ip -n "$NS" link set lan0 up
    ip -n "$1" link set lan0 up
    ip netns exec "$1" socat -u TCP-LISTEN:9100,bind=10.231.0.7,fork,reuseaddr "OPEN:$2,creat,append" &
    BG_PIDS+=("$!")
}

wine_up() {
    [[ -z ${WINE_NS:-} ]] || netns_add "$NS"
    wine_display
    wine_server
}

# A free display number (no socket, no lock file), and Xvfb on it in NS.
wine_display() {
    local n free=
    for n in $(seq $((100 + $$ % 300)) 499); do
        [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { free=$n; break; }
    done
    [[ -n $free ]] || die "no free X display"
    export DISPLAY=:$free
    ip netns exec "$NS" Xvfb "$DISPLAY" -screen 0 "${WINE_SCREEN:-1024x768x24}" -nolisten tcp \
        >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$free ]] && break; sleep 0.1; done
    [[ -e /tmp/.X11-unix/X$free ]] || skip "Xvfb did not start"
}

# The prefix's wineserver in NS; the prefix, made when missing; where the
# helper lives in it (the *_W names are Windows paths, the others Linux ones).
wine_server() {
    local link user
    say "namespace $NS, display $DISPLAY, prefix $PREFIX"
    # A wineserver of this prefix that runs outside the namespace would give
    # the helper the machine's own loopback: end it first.
    if wineserver -k >/dev/null 2>&1; then sleep 1; fi
    WINE_SERVER=1
    in_ns wineserver -p || skip "wineserver does not start"
    if [[ ! -f $PREFIX/system.reg ]]; then
        say "creating the Wine prefix"
        # (The registry files are written when the server ends; the folders
        # are there as soon as wineboot is done.)
        timeout 600 ip netns exec "$NS" wineboot -i >"$WORK/wineboot.log" 2>&1 || true
        [[ -d $PREFIX/drive_c/windows/system32 ]] ||
            { tail -n 5 "$WORK/wineboot.log" >&2; skip "Wine could not make its prefix"; }
    fi
    # Wine links the profile's Desktop, Downloads and the like to folders of
    # HOME; with HOME gone after each run, they become folders of the prefix.
    for link in "$PREFIX"/drive_c/users/*/*; do
        if [[ -L $link ]]; then rm -f "$link" && mkdir -p "$link"; fi
    done
    user=$(id -un)
    PROFILE_W="C:\\users\\$user"
    [[ -d $(unix_path "$PROFILE_W") ]] || die "the prefix has no profile folder $PROFILE_W"
    INSTALL_W="$PROFILE_W\\AppData\\Local\\Programs\\Dorvel Printer Helper"
    INSTALLED_W="$INSTALL_W\\Dorvel Printer Helper.exe"
    DATA_W="$PROFILE_W\\AppData\\Roaming\\Dorvel Printer Helper"
    LINK_W="$PROFILE_W\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Dorvel printer helper.lnk"
    INSTALL=$(unix_path "$INSTALL_W")
    INSTALLED=$(unix_path "$INSTALLED_W")
    DATA=$(unix_path "$DATA_W")
    LINK=$(unix_path "$LINK_W")
    LOG=$DATA/helper.log
    STANDIN_U="$PREFIX/drive_c/stand in"
}
unix_path() {  # unix_path 'C:\...': the path of that file of the prefix's drive C
    local rest=${1:3}
    echo "$PREFIX/drive_c/${rest//\\//}"
}

# The helper as the installed copy, so that a start is a normal run and not
# an install; no data folder yet.
installed_copy() {
    rm -rf "$DATA" "$INSTALL"
    mkdir -p "$INSTALL"
    cp "$EXE" "$INSTALLED"
}

# standins_build SOURCE[:NAME]...: standin/SOURCE.cpp built as
# 'C:\stand in\NAME.exe' (NAME is SOURCE when not given).
standins_build() {
    local tool
    mkdir -p "$STANDIN_U"
    for tool in "$@"; do
        x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -DUNICODE -D_UNICODE -static \
            "$HERE/standin/${tool%%:*}.cpp" -o "$STANDIN_U/${tool##*:}.exe" -lshell32 -luser32 -lws2_32
    done
}
# The helper's visible message boxes (window ids), and their texts, one line
# each (read by the stand-in box_text.exe).
message_boxes() { xdotool search --onlyvisible --name '^Dorvel printer helper$' 2>/dev/null || true; }
box_text() { in_ns wine 'C:\stand in\box_text.exe' 2>/dev/null | tr -d '\r'; }

# ---- talking to the helper --------------------------------------------------
hello() {  # the body of GET /hello, or nothing after 2 s
    in_ns curl -s --noproxy '*' --max-time 2 http://127.0.0.1:9109/hello 2>/dev/null || true
}
# wait_hello [PID]: true once /hello answers as the helper does, within 60 s;
# GOT is the last answer. With PID: die if that process ends before.
wait_hello() {
    GOT=
    for _ in $(seq 120); do
        GOT=$(hello)
        [[ $GOT == *'"helper":"dorvel"'* ]] && return 0
        [[ -z ${1:-} ]] || kill -0 "$1" 2>/dev/null || die "the helper ended before it answered"
        sleep 0.5
    done
    return 1
}
call() {  # call METHOD PATH [BODY]: the body of the answer
    if [[ -n ${3-} ]]; then
        in_ns curl -s --noproxy '*' --max-time 40 -X "$1" -H 'Content-Type: application/json' -d "$3" \
            "http://127.0.0.1:9109$2"
    else
        in_ns curl -s --noproxy '*' --max-time 40 -X "$1" "http://127.0.0.1:9109$2"
    fi
}
# ended_within PID SECONDS: true once the process has ended, false when it
# still runs after SECONDS.
ended_within() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null
}
# wait_end PID SECONDS: the process's exit status once it has ended; 124
# when it still runs after SECONDS.
wait_end() {
    ended_within "$1" "$2" || return 124
    local rc=0
    wait "$1" || rc=$?
    return "$rc"
}
# helper_quit: POST /quit is answered, and the helper (HELPER_PID) ends within
# 15 s with status 0; or die.
helper_quit() {
    local status=0
    expect "/quit" "$(call POST /quit '{}')" '{"ok":true}'
    ended_within "$HELPER_PID" 15 || die "the helper still runs 15 s after /quit"
    wait "$HELPER_PID" || status=$?
    [[ $status == 0 ]] || die "exit status $status after /quit"
    echo "ok: exit status 0 after /quit"
}
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# ---- installs and uninstalls ------------------------------------------------
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
APPS_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\DorvelPrinterHelper'

# A clean profile (no entries, no folders from an earlier run) and the
# stand-ins, the stand-in PowerShell first on the PATH: Wine has none, and
# the stand-in records the arguments it gets in ARGS_FILE.
install_begin() {
    say "install folder $INSTALL_W"
    in_ns wine reg delete "$RUN_KEY" /v DorvelPrinterHelper /f >/dev/null 2>&1 || true
    in_ns wine reg delete "$APPS_KEY" /f >/dev/null 2>&1 || true
    rm -rf "$INSTALL" "$DATA" "$LINK"
    mkdir -p "$(dirname "$LINK")"
    standins_build powershell_standin:powershell box_text file_holder
    export WINEPATH='C:\stand in'
    ARGS_FILE=$STANDIN_U/powershell-args.txt
    rm -f "$ARGS_FILE"
}
# run_start NAME WINDOWS-EXE [ARGS...]: the program under Wine in NS, in the
# background, started from the Linux folder RUN_DIR (Wine makes it the
# program's current folder), its output in NAME.log; RUN_PID is its id.
RUN_DIR=
run_start() {
    local name=$1
    shift
    (cd "${RUN_DIR:-$WORK}" && exec ip netns exec "$NS" wine "$@") >"$WORK/$name.log" 2>&1 &
    RUN_PID=$!
    BG_PIDS+=("$RUN_PID")
}
# run_end NAME SECONDS: status is the exit status of the run RUN_PID; one
# still going (after SECONDS) is a failure, and is ended.
run_end() {
    if kill -0 "$RUN_PID" 2>/dev/null; then
        fail "$1: still running after $2 s"
        kill "$RUN_PID" 2>/dev/null
    fi
    status=0
    wait "$RUN_PID" || status=$?
}
reg_value() {  # reg_value KEY NAME -> "TYPE<TAB>DATA"
    in_ns wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        awk -v n="$2" '$1 == n { t = $2; sub("^[ ]*[^ ]+[ ]+[^ ]+[ ]+", ""); print t "\t" $0 }'
}
expect_reg() {  # expect_reg KEY NAME TYPE DATA
    local got
    got=$(reg_value "$1" "$2" || true)
    if [[ $got == "$3"$'\t'"$4" ]]; then printf 'ok: %s = %s\n' "$2" "$4"; else fail "$2: got '$got', want '$3 $4'"; fi
}
# The entries of an install of the copy at INSTALLED.
expect_entries() {
    expect_reg "$RUN_KEY" DorvelPrinterHelper REG_SZ "\"$INSTALLED_W\""
    expect_reg "$APPS_KEY" DisplayName REG_SZ "Dorvel printer helper"
    expect_reg "$APPS_KEY" DisplayVersion REG_SZ "1.2.0"
    expect_reg "$APPS_KEY" Publisher REG_SZ "Pelvar"
    expect_reg "$APPS_KEY" DisplayIcon REG_SZ "$INSTALLED_W"
    expect_reg "$APPS_KEY" InstallLocation REG_SZ "$INSTALL_W"
    expect_reg "$APPS_KEY" UninstallString REG_SZ "\"$INSTALLED_W\" --uninstall"
    expect_reg "$APPS_KEY" QuietUninstallString REG_SZ "\"$INSTALLED_W\" --uninstall --quiet"
    expect_reg "$APPS_KEY" NoModify REG_DWORD 0x1
    expect_reg "$APPS_KEY" NoRepair REG_DWORD 0x1
    local size_kib=$(($(stat -c %s "$INSTALLED") / 1024))
    expect_reg "$APPS_KEY" EstimatedSize REG_DWORD "$(printf '0x%x' "$size_kib")"
}
apps_key_gone() {
    if in_ns wine reg query "$APPS_KEY" >/dev/null 2>&1; then fail "the installed-apps key still exists"
    else echo "ok: the installed-apps key does not exist"; fi
}
# What a finished uninstall leaves: nothing.
expect_removed() {
    check "the install folder is gone" test ! -e "$INSTALL"
    check "the data folder is gone" test ! -e "$DATA"
    check "the shortcut is gone" test ! -e "$LINK"
    check "the autostart value is gone" test -z "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
    apps_key_gone
    check "no helper answers any more" test -z "$(hello)"
}
wait_gone() {  # wait_gone PATH...: the clean-up removes folders a moment after the run
    local p any
    for _ in $(seq 40); do
        any=0
        for p in "$@"; do [[ -e $p ]] && any=1; done
        ((any)) || return 0
        sleep 0.5
    done
    return 0
}
# Linux process ids of installed copies running in NS (other tests on the
# machine may run copies of their own), matched by their Windows path.
ours() {
    local p
    for p in $(pgrep -f 'Dorvel Printer Helper\.exe'); do
        [[ $(ip netns identify "$p" 2>/dev/null) == "$NS" ]] && echo "$p"
    done
    return 0
}
# A process that Wine starts from the helper carries the helper's command
# line for a moment between fork and exec: only ids seen in two samples a
# second apart count.
installed_pids() {
    local first second p
    first=$(ours)
    sleep 1
    second=$(ours)
    for p in $first; do
        [[ " "$(echo $second)" " == *" $p "* ]] && echo "$p"
    done
    return 0
}

# ---- silent runs ------------------------------------------------------------
# Visible top-level windows other than Wine's system tray (which an
# installed copy shows, there being no tray on this display), one
# "ID NAME" line each.
windows_now() {
    local w name
    for w in $(xdotool search --onlyvisible --name '.*' 2>/dev/null); do
        name=$(xdotool getwindowname "$w" 2>/dev/null || true)
        [[ $name == 'Wine System Tray' ]] && continue
        echo "$w $name"
    done
    return 0
}

# Runs the program (run_start) and watches the display until it ends. Every
# visible window that was not there before the run is recorded in
# new_windows; message boxes of the helper are read into texts and closed
# with Return. Sets status to the exit status.
silent_run() {  # silent_run NAME WINDOWS-EXE [ARGS...]
    local name=$1 before
    before=$(windows_now)
    run_start "$@"
    new_windows=
    texts=
    local seen=() line w
    for _ in $(seq 240); do
        local ended=0
        kill -0 "$RUN_PID" 2>/dev/null || ended=1
        while read -r line; do
            [[ -n $line ]] || continue
            w=${line%% *}
            grep -q "^$w\b" <<<"$before" && continue
            if [[ " ${seen[*]} " != *" $w "* ]]; then
                seen+=("$w")
                new_windows+="$line"$'\n'
                if [[ $line == "$w Dorvel printer helper" ]]; then
                    texts+=$(box_text)$'\n'
                fi
            fi
            if [[ $line == "$w Dorvel printer helper" ]]; then
                xdotool key --window "$w" Return 2>/dev/null || true
            fi
        done < <(windows_now)
        ((ended)) && break
        sleep 0.3
    done
    run_end "$name" 72
    printf '%s' "$new_windows" >"$WORK/$name.windows"
}

no_new_window() {  # no_new_window NAME
    check "$1 showed no window (new: $(tr '\n' ';' <"$WORK/$1.windows"))" test ! -s "$WORK/$1.windows"
}
# set_installed_version V: the installed-apps entry says version V is
# installed (one build stands in for an older or a newer one).
set_installed_version() {
    in_ns wine reg add "$APPS_KEY" /v DisplayVersion /t REG_SZ /d "$1" /f >/dev/null 2>&1
}

wine_begin "$@"
