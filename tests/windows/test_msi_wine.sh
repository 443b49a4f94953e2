#!/usr/bin/env bash
# The machine-wide package (MSI) under Wine's msiexec, all silent (/qn),
# with the real executable, one step after the other:
#
#   1. a per-user install as a user makes it (--install --quiet), then quit
#   2. msiexec /i of an older package: the program in Program Files, the
#      machine's Run value and key, the shortcut for all users
#   3. the per-user copy's next start (its Run value's command): it removes
#      its own entries and program, keeps the data folder, starts the
#      machine-wide copy and ends; the machine-wide copy answers /hello
#   4. a start as the log-on starts it (the machine's Run command): the
#      Program Files copy answers and installs nothing for the user
#   5. a downloaded copy run with --install --quiet installs nothing either
#   6. msiexec /i of the current package: the older product is replaced by
#      the newer (one product left), whose program answers after a restart
#   7. msiexec /i of the older package again: refused, nothing changes
#   8. msiexec /x: everything the package installed is gone
#
# Both packages are made from the executable under test by
# cmake/make-msi.cmake, as the build makes its own; the newer one holds a
# copy with data appended after the image (what runs is the same), so that
# its file can be told from the older one's.
#
#   test_msi_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# As the other Wine tests (winelib.sh): a network namespace of this script's
# own with the prefix's wineserver inside, a prefix in build/wine-msi, an X
# server on a display of its own. Exits 77 when Wine or wixl cannot run here.
set -euo pipefail

WINE_NAME=msi WINE_NS=dorvel-wm- WINE_TOOLS="xdotool wixl msiinfo cmake x86_64-w64-mingw32-g++-posix"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
wine_up

# ---- the packages -----------------------------------------------------------
version=$(sed -nE 's/.*helperVersion = "([0-9.]+)".*/\1/p' "$REPO/src/common.hpp")
[[ -n $version ]] || die "no helperVersion in src/common.hpp"
old_version=0.9.0
cp "$EXE" "$WORK/new.exe"
printf 'newer package %s\n' "$$" >>"$WORK/new.exe"
make_msi() {  # make_msi EXE VERSION OUT
    cmake -DEXE="$1" -DVERSION="$2" -DOUT="$3" -P "$REPO/cmake/make-msi.cmake" >"$WORK/make-msi-$2.log" 2>&1 ||
        { cat "$WORK/make-msi-$2.log"; die "make-msi.cmake failed for version $2"; }
}
make_msi "$EXE" "$old_version" "$WORK/old.msi"
make_msi "$WORK/new.exe" "$version" "$WORK/new.msi"
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk '$1 == "ProductCode" { print $2 }'; }
OLD_CODE=$(product_code "$WORK/old.msi")
NEW_CODE=$(product_code "$WORK/new.msi")
check "the two versions are two products ($OLD_CODE, $NEW_CODE)" test -n "$OLD_CODE" -a "$OLD_CODE" != "$NEW_CODE"
OLD_MSI_W=$(in_ns winepath -w "$WORK/old.msi" | tr -d '\r')
NEW_MSI_W=$(in_ns winepath -w "$WORK/new.msi" | tr -d '\r')

# ---- what the package installs ----------------------------------------------
M_DIR_W='C:\Program Files\Dorvel Printer Helper'
M_EXE_W="$M_DIR_W\\Dorvel Printer Helper.exe"
M_EXE=$(unix_path "$M_EXE_W")
# The shortcut goes into msiexec's ProgramMenuFolder, which Windows makes the
# all-users Start menu for a per-machine package. Wine's msi makes it the
# user's own Start menu whatever ALLUSERS says (so there it is the per-user
# install's shortcut file too): the test reads the folder from msiexec's log.
M_LINK=
menu_link() {  # menu_link MSILOG: M_LINK from the folder msiexec used
    local folder
    folder=$(tr -d '\r' <"$1" | sed -n 's/^Property(S): ProgramMenuFolder = //p' | head -n 1)
    [[ -n $folder ]] || die "no ProgramMenuFolder in $1"
    M_LINK=$(unix_path "${folder}Dorvel printer helper.lnk")
}
M_RUN_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
M_KEY='HKLM\SOFTWARE\Dorvel\Printer Helper'
ARP='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
registered() { in_ns wine reg query "$ARP\\$1" >/dev/null 2>&1; }
key_absent() { ! in_ns wine reg query "$1" >/dev/null 2>&1; }

msiexec() {  # msiexec NAME ARGS...: status is its exit status
    local name=$1
    shift
    status=0
    in_ns timeout 300 wine msiexec "$@" /qn /l*v "$(in_ns winepath -w "$WORK/$name.msilog" | tr -d '\r')" \
        >"$WORK/$name.out" 2>&1 || status=$?
}

# A clean machine and profile: no product of an earlier run, no per-user
# install, no helper running.
install_begin
msiexec clean-old /x "$OLD_MSI_W"
msiexec clean-new /x "$NEW_MSI_W"
rm -rf "$(unix_path "$M_DIR_W")"
in_ns wine reg delete "$M_KEY" /f >/dev/null 2>&1 || true
in_ns wine reg delete "$M_RUN_KEY" /v DorvelPrinterHelper /f >/dev/null 2>&1 || true

# Linux ids of helpers running the Program Files copy in NS.
machine_pids() {
    local p
    for p in $(installed_pids); do
        [[ $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) == *'Program Files'* ]] && echo "$p"
    done
    return 0
}
# quit_helper: the running helper quits and its processes end.
quit_helper() {
    local p pids
    pids=$(ours)
    [[ -z $(hello) ]] || call POST /quit '{}' >/dev/null || true
    for p in $pids; do
        for _ in $(seq 60); do [[ -d /proc/$p ]] || break; sleep 0.5; done
    done
    check "the helper has quit" test -z "$(hello)"
}
no_user_install() {  # no_user_install STEP: nothing of a per-user install
    check "$1: no per-user program folder" test ! -e "$INSTALL"
    check "$1: no per-user Run value" test -z "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
    check "$1: no per-user Apps entry" key_absent "$APPS_KEY"
    check "$1: no per-user shortcut" test ! -e "$LINK"
}
# The machine-wide copy answers /hello, and it is the only copy running.
machine_answers() {  # machine_answers STEP
    check "$1: a helper answers /hello" wait_hello
    local m all
    m=$(machine_pids)
    all=$(installed_pids)
    check "$1: one copy runs, the Program Files one (machine: $(echo $m); all: $(echo $all))" \
        test "$(wc -w <<<"$m")" -eq 1 -a "$m" == "$all"
}
log_from() { LOG_AT=$(stat -c %s "$LOG" 2>/dev/null || echo 0); }
new_log() { tail -c +$((LOG_AT + 1)) "$LOG" 2>/dev/null || true; }

downloads_w="$PROFILE_W\\Downloads"
downloads_u=$(unix_path "$downloads_w")
mkdir -p "$downloads_u"
cp "$EXE" "$downloads_u/Dorvel-Printer-Helper.exe"
DL="$downloads_w\\Dorvel-Printer-Helper.exe"
RUN_DIR=$downloads_u

# ---- 1. a per-user install ------------------------------------------------------
say "1. per-user install"
run_start user-install "$DL" --install --quiet
wait_end "$RUN_PID" 90 || die "the per-user install ended with $?"
check "1: the per-user copy answers /hello" wait_hello
check "1: the per-user Run value is there" test -n "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
check "1: the per-user program is there" test -f "$INSTALLED"
quit_helper

# ---- 2. the older package ---------------------------------------------------------
say "2. msiexec /i $old_version"
msiexec install-old /i "$OLD_MSI_W"
check "2: msiexec /i ended with 0 (got $status)" test "$status" -eq 0
menu_link "$WORK/install-old.msilog"
check "2: the program is in Program Files" cmp -s "$EXE" "$M_EXE"
expect_reg "$M_RUN_KEY" DorvelPrinterHelper REG_SZ "\"$M_EXE_W\""
expect_reg "$M_KEY" InstallDir REG_SZ "$M_DIR_W\\"
expect_reg "$M_KEY" Version REG_SZ "$old_version"
check "2: the shortcut for all users is there" test -f "$M_LINK"
check "2: the product $OLD_CODE is registered" registered "$OLD_CODE"
check "2: the package started no helper" test -z "$(hello)"

# ---- 3. the per-user copy's next start -------------------------------------------
say "3. the per-user copy starts as its Run value starts it"
log_from
run_start user-copy "$INSTALLED_W"
wait_end "$RUN_PID" 60 || fail "3: the per-user copy ended with $? (124: still running)"
NEW_LOG=$(new_log)
printf '%s' "$NEW_LOG" >"$WORK/user-copy.newlog"
SHOW=$WORK/user-copy.newlog
check "3: it logged that it removes its own install" \
    grep -qF "a machine-wide install is at $M_EXE_W: removing this user's own install" <<<"$NEW_LOG"
check "3: it logged that it is removed" grep -qF "removed this user's own install" <<<"$NEW_LOG"
wait_gone "$INSTALL"
no_user_install 3
check "3: the data folder stays, with the log" test -f "$LOG"
machine_answers 3
quit_helper

# ---- 4. a start at log-on -----------------------------------------------------------
say "4. the machine's Run command, as at log-on"
run_cmd=$(reg_value "$M_RUN_KEY" DorvelPrinterHelper | cut -f2)
run_exe=${run_cmd#\"}
run_exe=${run_exe%\"}
log_from
run_start logon "$run_exe"
LOGON_PID=$RUN_PID
machine_answers 4
NEW_LOG=$(new_log)
check "4: it logged no install" test -z "$(grep -E 'install|machine-wide' <<<"$NEW_LOG")"
no_user_install 4

# ---- 5. a downloaded copy with --install --quiet -------------------------------------
say "5. --install --quiet beside the machine-wide install"
log_from
silent_run user-again "$DL" --install --quiet
check "5: exit status 0 (got $status)" test "$status" -eq 0
no_new_window user-again
check "5: it logged that it installs nothing" \
    grep -qF "a machine-wide install is at $M_EXE_W: not installing for this user" <<<"$(new_log)"
no_user_install 5
machine_answers 5
call POST /quit '{}' >/dev/null || true
wait_end "$LOGON_PID" 30 || fail "5: the machine-wide copy did not end after /quit"

# ---- 6. the newer package -----------------------------------------------------------
say "6. msiexec /i $version over $old_version"
msiexec install-new /i "$NEW_MSI_W"
check "6: msiexec /i ended with 0 (got $status)" test "$status" -eq 0
menu_link "$WORK/install-new.msilog"
check "6: the newer program replaced the older" cmp -s "$WORK/new.exe" "$M_EXE"
check "6: the older product is gone" key_absent "$ARP\\$OLD_CODE"
check "6: the newer product is registered" registered "$NEW_CODE"
expect_reg "$ARP\\$NEW_CODE" DisplayVersion REG_SZ "$version"
expect_reg "$M_KEY" Version REG_SZ "$version"
expect_reg "$M_RUN_KEY" DorvelPrinterHelper REG_SZ "\"$M_EXE_W\""
check "6: the shortcut for all users is there" test -f "$M_LINK"
run_start logon2 "$run_exe"
machine_answers 6
check "6: the helper answers with version $version" grep -qF "\"version\":\"$version\"" <<<"$GOT"

# ---- 7. the older package again --------------------------------------------------------
say "7. msiexec /i $old_version over $version"
msiexec downgrade /i "$OLD_MSI_W"
check "7: msiexec /i of the older package failed (got $status)" test "$status" -ne 0
check "7: the newer program stays" cmp -s "$WORK/new.exe" "$M_EXE"
check "7: the older product was not registered" key_absent "$ARP\\$OLD_CODE"
quit_helper

# ---- 8. uninstall -----------------------------------------------------------------------
say "8. msiexec /x"
msiexec uninstall /x "$NEW_MSI_W"
check "8: msiexec /x ended with 0 (got $status)" test "$status" -eq 0
check "8: the program folder is gone" test ! -e "$(unix_path "$M_DIR_W")"
check "8: the shortcut for all users is gone" test ! -e "$M_LINK"
check "8: the machine's Run value is gone" test -z "$(reg_value "$M_RUN_KEY" DorvelPrinterHelper)"
check "8: the machine key is gone" key_absent "$M_KEY"
check "8: the product is no longer registered" key_absent "$ARP\\$NEW_CODE"

wine_end "all checks passed"
