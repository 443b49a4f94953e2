#!/usr/bin/env bash
# Install, reinstall over a running copy, and uninstall, as a person would do
# them, with the real executable under Wine and Xvfb. The uninstalls start
# from a download folder holding a planted ping.bat, which must not run; one
# uninstall meets a file held open in the install folder and must say what
# is left instead of that the helper is removed, and the uninstall after it
# (started from inside the install folder) finishes the job.
#
#   test_install_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# Everything Windows runs inside a network namespace of this script's own
# (the prefix's wineserver is started there, so every socket the helper makes
# lives there), with a Wine prefix kept in build/wine-install and an X server
# on a display of its own (winelib.sh). HOME is a temporary folder and
# winemenubuilder is off, so Wine writes nothing into the real home folder.
# Wine has no PowerShell: a stand-in powershell.exe, built by install_begin,
# comes first on the PATH and records the arguments it gets. Message boxes
# are read (box_text.exe) and closed by sending Return to them (there is no
# window manager, so they cannot be activated). Exits 77 when Wine cannot
# run here.
set -euo pipefail

WINE_NAME=install WINE_NS=dorvel-wi- WINE_TOOLS="xdotool import x86_64-w64-mingw32-g++-posix"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
wine_up
install_begin

# Runs a set-up run of the program (run_start), reads the text of every
# message box it shows into texts (one line each) and closes it (Return to
# each visible window with the caption) until the run ends. Sets boxes to the
# number of boxes closed and status to its exit status.
setup_run() {  # setup_run NAME WINDOWS-EXE [ARGS...]
  local name=$1
  run_start "$@"
  boxes=0
  texts=
  local shot=0 seen=()
  for _ in $(seq 240); do
    kill -0 "$RUN_PID" 2>/dev/null || break
    local w
    for w in $(message_boxes); do
      if ((shot == 0)); then
        import -window root "$WORK/$name-message.png" 2>/dev/null || true
        shot=1
      fi
      if [[ " ${seen[*]} " != *" $w "* ]]; then
        seen+=("$w")
        boxes=$((boxes + 1))
        texts+=$(box_text)$'\n'
      fi
      xdotool key --window "$w" Return 2>/dev/null || true
    done
    sleep 0.5
  done
  run_end "$name" 120
  printf '%s' "$texts" >"$WORK/$name.boxes"
}
removed_text="Dorvel printer helper is removed from this laptop."

# What a person needs to see when the copies are not as expected.
show_copies() {
  ps -o pid,ppid,lstart,args -p "$(ours | paste -sd, -)" || true
  cat "$LOG" 2>/dev/null || true
}

# ---- 1. install from a download folder -------------------------------------
downloads_w="$PROFILE_W\\Downloads"
downloads_u=$(unix_path "$downloads_w")
mkdir -p "$downloads_u"
cp "$EXE" "$downloads_u/Dorvel-Printer-Helper.exe"
say "install from $downloads_w"
setup_run install1 "$downloads_w\\Dorvel-Printer-Helper.exe"
check "the install run ended with status 0 (got $status)" test "$status" -eq 0
check "the install-finished message was shown and closed (boxes: $boxes)" test "$boxes" -eq 1
check "the installed copy answers /hello" wait_hello
check "the installed file is the downloaded one" cmp -s "$EXE" "$INSTALLED"

expect_entries

script="\$s = (New-Object -ComObject WScript.Shell).CreateShortcut('$LINK_W'); \$s.TargetPath = '$INSTALLED_W'; \$s.WorkingDirectory = '$INSTALL_W'; \$s.Save()"
if [[ -f $ARGS_FILE ]]; then
  mapfile -t got < <(tr -d '\r' <"$ARGS_FILE")
  want=(-NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "$script")
  check "PowerShell got six arguments (got $((${#got[@]} - 1)))" test "$((${#got[@]} - 1))" -eq 6
  for i in "${!want[@]}"; do
    if [[ ${got[$((i + 1))]:-} == "${want[$i]}" ]]; then printf 'ok: argument %d\n' $((i + 1))
    else fail "argument $((i + 1)): got '${got[$((i + 1))]:-}', want '${want[$i]}'"; fi
  done
  check "the script travels in double quotes as the last argument" \
    test "${got[0]}" == "cmdline:\"C:\\stand in\\powershell.exe\" -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command \"$script\""
else
  fail "the stand-in PowerShell was not started"
fi
check "the shortcut was written" test -f "$LINK"

# ---- 2. install again from elsewhere while the installed copy runs --------
old_pids=$(installed_pids)
check "one installed copy runs (pids: $(echo $old_pids))" test "$(wc -w <<<"$old_pids")" -eq 1
((PASSED)) || show_copies
other_w="C:\\users\\Public\\other place & more"
other_u=$(unix_path "$other_w")
mkdir -p "$other_u"
# A different file, so that the replacement can be seen: data appended after
# the image does not change what runs.
cp "$EXE" "$other_u/Dorvel-Printer-Helper.exe"
printf 'second copy %s\n' "$$" >>"$other_u/Dorvel-Printer-Helper.exe"
rm -f "$ARGS_FILE"
# The entry says an older version is installed, so that this build updates it.
set_installed_version 0.0.1
say "install again from $other_w"
setup_run install2 "$other_w\\Dorvel-Printer-Helper.exe"
check "the second install run ended with status 0 (got $status)" test "$status" -eq 0
check "the install-finished message was shown again (boxes: $boxes)" test "$boxes" -eq 1
check "the installed file was replaced" cmp -s "$other_u/Dorvel-Printer-Helper.exe" "$INSTALLED"
check "the new copy answers /hello" wait_hello
new_pids=$(installed_pids)
for p in $old_pids; do
  check "the old copy ($p) was stopped" test ! -d "/proc/$p"
done
check "one new installed copy runs (pids: $(echo $new_pids))" test "$(wc -w <<<"$new_pids")" -eq 1
check "the log records the second install" grep -qF "installing from $other_w\\Dorvel-Printer-Helper.exe" "$LOG"
check "the old copy quit on request" grep -qE '[0-9] quit$' "$LOG"
check "PowerShell was started again" test -f "$ARGS_FILE"

# ---- 3. uninstall, started from the download folder ------------------------
# The folder it is started from holds scripts named like the program the
# clean-up waits with; cmd would run them before PING.EXE if it looked for
# "ping" by name there. Each leaves a marker when it runs.
marker_u="$downloads_u/planted-ran.txt"
for name in ping.bat ping.cmd PING.BAT; do
  printf '@echo planted %%~nx0 >> "%s\\planted-ran.txt"\r\n' "$downloads_w" >"$downloads_u/$name"
done
rm -f "$marker_u"
say "uninstall from $downloads_w"
RUN_DIR=$downloads_u
setup_run uninstall "$INSTALLED_W" --uninstall
check "the uninstall run ended with status 0 (got $status)" test "$status" -eq 0
check "the removed message was shown and closed (boxes: $boxes)" test "$boxes" -eq 1
check "it said the helper is removed (said: ${texts%$'\n'})" test "$texts" == "$removed_text"$'\n'
# The clean-up waits about two seconds before it removes the folders.
wait_gone "$INSTALL" "$DATA"
expect_removed
left=$(installed_pids)
check "no installed copy runs (pids: $(echo $left))" test -z "$left"
((PASSED)) || show_copies
check "no planted ping script ran ($(cat "$marker_u" 2>/dev/null | tr -d '\r' | paste -sd, -))" test ! -e "$marker_u"

# ---- 4. uninstall again, with nothing installed, from another copy --------
# "--uninstall" among other arguments still uninstalls; the copy that runs it
# stays where it is, and the message is shown all the same.
say "uninstall with nothing installed"
setup_run uninstall-again "$downloads_w\\Dorvel-Printer-Helper.exe" first --uninstall last
check "the second uninstall run ended with status 0 (got $status)" test "$status" -eq 0
check "the removed message was shown again (boxes: $boxes)" test "$boxes" -eq 1
check "it said the helper is removed again (said: ${texts%$'\n'})" test "$texts" == "$removed_text"$'\n'
# The run made the data folder again (its log); the clean-up removes it.
wait_gone "$DATA"
check "the copy that ran the uninstall is still there" cmp -s "$EXE" "$downloads_u/Dorvel-Printer-Helper.exe"
check "the download folder is still there" test -d "$downloads_u"
check "the install folder was not made again" test ! -e "$INSTALL"
check "the data folder is removed again" test ! -e "$DATA"
check "no entry came back" test -z "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
check "no planted ping script ran" test ! -e "$marker_u"

# ---- 5. an uninstall that cannot remove everything ---------------------------
# Another program holds a file in the install folder open. The uninstall
# says what is left instead of that the helper is removed, keeps the
# installed-apps entry and the program for another uninstall, and logs why.
# Once the file is let go, that other uninstall -- started from inside the
# install folder, whose removal its clean-up must not block -- finishes.
say "install again, then uninstall while a file in the install folder is held"
RUN_DIR=$downloads_u
setup_run install3 "$downloads_w\\Dorvel-Printer-Helper.exe"
check "the third install run ended with status 0 (got $status)" test "$status" -eq 0
check "the installed copy answers /hello again" wait_hello
held_u="$INSTALL/notes.txt"
release_u="$WORK/release-held"
rm -f "$release_u" "$WORK/holder.out"
holder_pid=
ns_bg holder_pid "$WORK/holder.out" wine 'C:\stand in\file_holder.exe' "$INSTALL_W\\notes.txt" \
  "$(in_ns winepath -w "$release_u" | tr -d '\r')"
for _ in $(seq 100); do
  grep -q held "$WORK/holder.out" 2>/dev/null && break
  sleep 0.2
done
check "another program holds $INSTALL_W\\notes.txt" grep -q held "$WORK/holder.out"

setup_run uninstall-held "$INSTALLED_W" --uninstall
partial_text="Dorvel printer helper isn't completely removed: some of its files are still there. Restart the laptop, then uninstall it again to finish."
check "the held uninstall run ended with status 0 (got $status)" test "$status" -eq 0
check "one message was shown (boxes: $boxes)" test "$boxes" -eq 1
check "it said what is left (said: ${texts%$'\n'})" test "$texts" == "$partial_text"$'\n'
check "it did not say the helper is removed" test "${texts/is removed from this laptop/}" == "$texts"
sleep 4  # a clean-up, had one been started, would have run by now
check "no helper answers" test -z "$(hello)"
check "the autostart value is gone" test -z "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
check "the shortcut is gone" test ! -e "$LINK"
expect_reg "$APPS_KEY" UninstallString REG_SZ "\"$INSTALLED_W\" --uninstall"
check "the installed program stays for another uninstall" cmp -s "$EXE" "$INSTALLED"
check "the held file is still there" test -e "$held_u"
check "the log says which file could not be removed" \
  grep -qF "uninstall: cannot remove $INSTALL_W\\notes.txt: " "$LOG"
check "the log says the uninstall is incomplete" grep -qF "uninstall incomplete: " "$LOG"
check "the data folder holds only the log" test "$(ls "$DATA")" == helper.log

touch "$release_u"
for _ in $(seq 50); do kill -0 "$holder_pid" 2>/dev/null || break; sleep 0.2; done
check "the other program let the file go" test ! -d "/proc/$holder_pid"
say "uninstall again, from inside the install folder"
RUN_DIR=$INSTALL
setup_run uninstall-after "$INSTALLED_W" --uninstall
RUN_DIR=
check "the last uninstall run ended with status 0 (got $status)" test "$status" -eq 0
check "it said the helper is removed (said: ${texts%$'\n'})" test "$texts" == "$removed_text"$'\n'
wait_gone "$INSTALL" "$DATA"
check "the install folder is gone, though the uninstall started in it" test ! -e "$INSTALL"
check "the data folder is gone" test ! -e "$DATA"
apps_key_gone
check "no planted ping script ran" test ! -e "$marker_u"

wine_end "all checks passed"
