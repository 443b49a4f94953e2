#!/usr/bin/env bash
# Silent installs as a management tool rolls them out to many laptops, with
# the real executable under Wine and Xvfb, one row of the table per case:
# the exit status, the windows on screen, the lines the run adds to
# helper.log, and what is installed and running afterwards.
#
#   clean        a first install: 0, and the started copy answers /hello
#   update       over an older version: 0, "updating A to B", the new file
#                in place and a new copy running, nothing left beside it
#   same         the installed version again: 0, the running copy not
#                restarted, its file and the user's "start with the laptop"
#                choice (off) kept
#   older        over a newer version: 5, "a newer version X is installed",
#                nothing changed
#   held         an update while another program reads the installed file:
#                1, the installed file unchanged, and the old copy running
#                again (the log says so)
#   port         another program listens on 127.0.0.1:9109: 4, and the
#                started copy shows no box (a screenshot is kept)
#   two          two installs at once over nothing: both 0, one copy runs
#   help         --help --quiet: 0, the usage in the log, no box
#   jobok        an install started in a job object that lets processes
#                break away, as a deployment tool waits for it: 0, and the
#                job is empty once the install has ended (the helper runs
#                outside it)
#   jobforbid    the same in a job that forbids breaking away: 0, and the
#                helper runs all the same
#   unheld       --uninstall --quiet from the installed program while
#                another program reads the installed file: 1, the
#                installed-apps entry and the file kept
#   uninstall    the same once the reader has let go: 0, and at that moment
#                every entry, the install folder and the installed file are
#                gone; the copy the uninstall ran from goes a moment later
#
# One build stands in for older and newer versions: the installed-apps
# entry's DisplayVersion, which the install reads, is set by the test.
#
#   test_rollout_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# As the other Wine tests (winelib.sh): a network namespace of this script's
# own with the prefix's wineserver inside, a prefix in build/wine-rollout, an
# X server on a display of its own. Exits 77 when Wine cannot run here.
set -euo pipefail

WINE_NAME=rollout WINE_NS=dorvel-wr- WINE_TOOLS="xdotool import socat x86_64-w64-mingw32-g++-posix"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
wine_up
install_begin
standins_build job_waiter

downloads_w="$PROFILE_W\\Downloads"
downloads_u=$(unix_path "$downloads_w")
mkdir -p "$downloads_u/newer"
cp "$EXE" "$downloads_u/Dorvel-Printer-Helper.exe"
# A different file of the same build, so that a replacement can be seen:
# data appended after the image does not change what runs.
cp "$EXE" "$downloads_u/newer/Dorvel-Printer-Helper.exe"
printf 'newer copy %s\n' "$$" >>"$downloads_u/newer/Dorvel-Printer-Helper.exe"
DL="$downloads_w\\Dorvel-Printer-Helper.exe"
NEWER="$downloads_w\\newer\\Dorvel-Printer-Helper.exe"
RUN_DIR=$downloads_u

one_copy_runs() {  # one_copy_runs ROW: exactly one installed copy; PIDS its id
    PIDS=$(installed_pids)
    check "$1: one installed copy runs (pids: $(echo $PIDS))" test "$(wc -w <<<"$PIDS")" -eq 1
}
stop_helper() {  # the running copy quits, and is waited for
    local p pids
    pids=$(installed_pids)
    [[ -z $pids ]] || call POST /quit '{}' >/dev/null || true
    for p in $pids; do
        for _ in $(seq 60); do [[ -d /proc/$p ]] || break; sleep 0.5; done
    done
}
nothing_beside() {
    check "$1: no .new or .old file is left in the install folder" \
        test -z "$(find "$INSTALL" -name '*.new' -o -name '*.old')"
}

# ---- what each row does before and after its run ------------------------------
before_clean() { :; }
after_clean() {
    check "clean: the log says it is installed" grep -qE '[0-9] installed$' <<<"$NEW_LOG"
    check "clean: the installed copy answers /hello" wait_hello
    check "clean: the installed file is the downloaded one" cmp -s "$EXE" "$INSTALLED"
    expect_entries
    one_copy_runs clean
}

before_update() { set_installed_version 0.0.1; OLD_PIDS=$(installed_pids); }
after_update() {
    check "update: the installed file was replaced" cmp -s "$downloads_u/newer/Dorvel-Printer-Helper.exe" "$INSTALLED"
    check "update: the new copy answers /hello" wait_hello
    one_copy_runs update
    check "update: the old copy ($OLD_PIDS) was stopped" test "$PIDS" != "$OLD_PIDS"
    expect_reg "$APPS_KEY" DisplayVersion REG_SZ "1.2.0"
    nothing_beside update
}

before_same() {
    OLD_PIDS=$(installed_pids)
    # The user turned "Start with this laptop" off.
    in_ns wine reg delete "$RUN_KEY" /v DorvelPrinterHelper /f >/dev/null 2>&1
}
after_same() {
    one_copy_runs same
    check "same: the running copy was not restarted ($OLD_PIDS, now $PIDS)" test "$PIDS" == "$OLD_PIDS"
    check "same: the installed file was kept" cmp -s "$downloads_u/newer/Dorvel-Printer-Helper.exe" "$INSTALLED"
    check "same: the user's choice not to start with the laptop was kept" \
        test -z "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
}

before_older() { set_installed_version 99.0.0; OLD_PIDS=$(installed_pids); }
after_older() {
    check "older: the installed file was kept" cmp -s "$downloads_u/newer/Dorvel-Printer-Helper.exe" "$INSTALLED"
    one_copy_runs older
    check "older: the running copy was not restarted" test "$PIDS" == "$OLD_PIDS"
    expect_reg "$APPS_KEY" DisplayVersion REG_SZ "99.0.0"
}

before_held() {
    set_installed_version 0.0.1
    OLD_PIDS=$(installed_pids)
    RELEASE_U="$WORK/release-held"
    hold_installed held
}
hold_installed() {  # hold_installed ROW: file_holder reads the installed file until RELEASE_U appears
    RELEASE_U="$WORK/release-$1"
    rm -f "$RELEASE_U" "$WORK/holder.out"
    ns_bg HOLDER_PID "$WORK/holder.out" wine 'C:\stand in\file_holder.exe' "$INSTALLED_W" \
        "$(in_ns winepath -w "$RELEASE_U" | tr -d '\r')" read
    for _ in $(seq 100); do
        grep -q held "$WORK/holder.out" 2>/dev/null && break
        sleep 0.2
    done
    check "$1: another program reads $INSTALLED_W" grep -q held "$WORK/holder.out"
}
after_held() {
    check "held: the installed file is the old one" cmp -s "$downloads_u/newer/Dorvel-Printer-Helper.exe" "$INSTALLED"
    check "held: the old copy answers /hello again" wait_hello
    nothing_beside held
    # (The holder's command line names the installed file: it goes first.)
    touch "$RELEASE_U"
    wait_end "$HOLDER_PID" 30 || true
    one_copy_runs held
    check "held: it is a copy started again ($OLD_PIDS before, $PIDS now)" test "$PIDS" != "$OLD_PIDS"
    set_installed_version 1.2.0
}

before_port() {
    stop_helper
    check "port: the helper has quit" test -z "$(hello)"
    # A program that takes connections on the port and never answers.
    ns_bg LISTENER_PID "$WORK/listener.out" socat -u TCP-LISTEN:9109,bind=127.0.0.1,fork,reuseaddr OPEN:/dev/null
    for _ in $(seq 50); do
        in_ns bash -c 'exec 3<>/dev/tcp/127.0.0.1/9109' 2>/dev/null && break
        sleep 0.1
    done
}
after_port() {
    # The copy the install started gives up on the port by itself; no box
    # may come up meanwhile or after.
    local p
    for p in $(ours); do
        for _ in $(seq 60); do [[ -d /proc/$p ]] || break; sleep 0.5; done
    done
    check "port: the started copy has ended" test -z "$(ours)"
    import -display "$DISPLAY" -window root "$WORK/port.png" 2>/dev/null || true
    check "port: no message box on screen" test -z "$(message_boxes)"
    check "port: the started copy logged the port" grep -qF "port 9109 taken" <<<"$NEW_LOG"
    kill "$LISTENER_PID" 2>/dev/null || true
    wait_end "$LISTENER_PID" 10 || true
}

before_two() {
    stop_helper
    in_ns wine reg delete "$RUN_KEY" /v DorvelPrinterHelper /f >/dev/null 2>&1 || true
    in_ns wine reg delete "$APPS_KEY" /f >/dev/null 2>&1 || true
    rm -rf "$INSTALL" "$DATA"
}
# Two installs started together; status is the first's, status2 the second's.
run_two() {
    local first
    run_start two-a "$DL" --install --quiet
    first=$RUN_PID
    run_start two-b "$DL" --install --quiet
    status=0 status2=0
    wait_end "$first" 90 || status=$?
    wait_end "$RUN_PID" 90 || status2=$?
    message_boxes >"$WORK/two.windows"
}
after_two() {
    check "two: the second install ended with status 0 too (got $status2)" test "$status2" -eq 0
    check "two: the helper answers /hello" wait_hello
    one_copy_runs two
    check "two: the installed file is the downloaded one" cmp -s "$EXE" "$INSTALLED"
    expect_entries
    check "two: one of them found the other's install" grep -qF "version 1.2.0 is installed already" <<<"$NEW_LOG"
    check "two: no failure in the log" test -z "$(grep -F 'failed' <<<"$NEW_LOG")"
}

before_help() { :; }
after_help() {
    for word in --install --uninstall --quiet "Exit status"; do
        check "help: the log's usage names $word" grep -qF -- "$word" <<<"$NEW_LOG"
    done
}

# An install in a job object (job_waiter.exe MODE ...): status is the
# installer's exit status, JOB_OUT what the waiter printed.
run_in_job() {  # run_in_job ROW MODE
    local out=$WORK/$1.job before
    : >"$out"
    before=$(windows_now)
    ns_bg WAITER_PID "$out" wine 'C:\stand in\job_waiter.exe' "$2" "$DL" --install --quiet
    for _ in $(seq 300); do
        grep -q '^exit ' "$out" && break
        sleep 0.3
    done
    windows_now | grep -vxF -f <(printf '%s\n' "$before") >"$WORK/$1.windows" || true
    status=$(sed -n 's/^exit \([0-9]*\).*/\1/p' "$out" | head -n 1)
    status=${status:-255}
}
before_jobok() { stop_helper; }
run_jobok() { run_in_job jobok ok; }
after_jobok() {
    wait_end "$WAITER_PID" 60 || true
    check "jobok: the job was empty once the install ended ($(tr '\r\n' '  ' <"$WORK/jobok.job"))" \
        grep -q '^job empty' "$WORK/jobok.job"
    check "jobok: the helper answers /hello" wait_hello
    one_copy_runs jobok
}
before_jobforbid() { stop_helper; }
run_jobforbid() { run_in_job jobforbid forbid; }
after_jobforbid() {
    check "jobforbid: the helper answers /hello" wait_hello
    one_copy_runs jobforbid
    # The waiter would wait for the helper, which stays in its job: its
    # part is done.
    kill "$WAITER_PID" 2>/dev/null || true
    wait_end "$WAITER_PID" 10 || true
}

before_unheld() { hold_installed unheld; }
after_unheld() {
    check "unheld: the installed file is still there" test -f "$INSTALLED"
    check "unheld: the installed-apps entry stays" in_ns wine reg query "$APPS_KEY" /v QuietUninstallString
    check "unheld: the log says the file could not be moved" grep -qF "cannot move $INSTALLED_W out of the install folder" <<<"$NEW_LOG"
    touch "$RELEASE_U"
    wait_end "$HOLDER_PID" 30 || true
}
before_uninstall() { :; }
after_uninstall() {
    # At once, not after a clean-up: the run's status says it is gone.
    check "uninstall: the installed file is gone" test ! -e "$INSTALLED"
    check "uninstall: the install folder is gone" test ! -e "$INSTALL"
    check "uninstall: the autostart value is gone" test -z "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
    check "uninstall: the shortcut is gone" test ! -e "$LINK"
    apps_key_gone
    check "uninstall: no helper answers" test -z "$(hello)"
    local copy_w
    copy_w=$(sed -n 's/.* uninstall: running from a copy in \(C:\\.*\\DorvelPrinterHelper-uninstall-[0-9a-f]*\)$/\1/p' <<<"$NEW_LOG")
    check "uninstall: it ran from a copy in a folder of the temporary folder ($copy_w)" test -n "$copy_w"
    [[ -n $copy_w ]] || return 0
    wait_gone "$DATA" "$(unix_path "$copy_w")"
    check "uninstall: the data folder goes a moment later" test ! -e "$DATA"
    check "uninstall: the copy's folder goes a moment later" test ! -e "$(unix_path "$copy_w")"
}

# ---- the table -----------------------------------------------------------------
# name | program | arguments | exit status | a line the run logs (fixed text)
rows=(
    "clean|$DL|--install --quiet|0|installing silently from $DL"
    "update|$NEWER|--install --quiet|0|updating 0.0.1 to 1.2.0"
    "same|$DL|--quiet --install|0|version 1.2.0 is installed already"
    "older|$DL|--install --quiet|5|install refused: a newer version 99.0.0 is installed"
    "held|$DL|--install --quiet|1|started the installed copy (version 0.0.1) again"
    "port|$DL|--install --quiet|4|did not answer /hello within 15 s"
    "two|$DL|--install --quiet|0|installing silently from $DL"
    "help|$DL|--help --quiet|0|usage: --quiet"
    "jobok|$DL|--install --quiet|0|version 1.2.0 is installed already"
    "jobforbid|$DL|--install --quiet|0|version 1.2.0 is installed already"
    "unheld|$INSTALLED_W|--uninstall --quiet|1|uninstall incomplete"
    "uninstall|$INSTALLED_W|--uninstall --quiet|0|uninstalled"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name program args want line <<<"$row"
    say "$name: $program $args"
    "before_$name"
    log_from=$(stat -c %s "$LOG" 2>/dev/null || echo 0)
    # shellcheck disable=SC2086  # (the arguments are words)
    if declare -F "run_$name" >/dev/null; then "run_$name"; else silent_run "$name" "$program" $args; fi
    NEW_LOG=$(tail -c +$((log_from + 1)) "$LOG" 2>/dev/null || true)
    printf '%s' "$NEW_LOG" >"$WORK/$name.newlog"
    SHOW=$WORK/$name.newlog
    check "$name: exit status $want (got $status)" test "$status" -eq "$want"
    no_new_window "$name"
    check "$name: the log says \"$line\"" grep -qF -- "$line" <<<"$NEW_LOG"
    "after_$name"
done

wine_end "all checks passed"
