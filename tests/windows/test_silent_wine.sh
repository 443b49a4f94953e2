#!/usr/bin/env bash
# Silent set-up runs, as a deployment script or a management tool starts
# them, with the real executable under Wine and Xvfb:
#
#   --install --quiet    from a download folder: installs like a first start
#                        (Run value, installed-apps entry, shortcut, install
#                        folder), starts the installed copy, shows no window
#                        and ends with status 0; again over a running older
#                        copy it updates it
#   --uninstall --quiet  removes all of it, shows no window, status 0
#   a silent install that cannot make its install folder (a file is in its
#   place) ends with a non-zero status and one log line saying why
#   --help               shows the arguments in a message box, status 0
#   an unknown argument  with --quiet: refused with status 2, one log line and
#                        no box; without it: a plain start (installs from a
#                        download folder, says "already on" beside a running
#                        copy, runs as the installed copy), status 0
#
#   test_silent_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# As in test_install_wine.sh (winelib.sh): a network namespace of this script's own with
# the prefix's wineserver inside, a Wine prefix kept in build/wine-silent, an
# X server on a display of its own, a temporary HOME, winemenubuilder off,
# and the stand-in PowerShell first on the PATH. Exits 77 when Wine cannot
# run here.
set -euo pipefail

WINE_NAME=silent WINE_NS=dorvel-ws- WINE_TOOLS="xdotool import x86_64-w64-mingw32-g++-posix"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"
wine_up
install_begin

installed_entries() {  # what a normal install leaves, as test_install_wine.sh checks it
  expect_entries
  check "the shortcut was written" test -f "$LINK"
  check "PowerShell was started for the shortcut" test -f "$ARGS_FILE"
}

# ---- 1. a silent install from a download folder ----------------------------
baseline=$(windows_now)
downloads_w="$PROFILE_W\\Downloads"
downloads_u=$(unix_path "$downloads_w")
mkdir -p "$downloads_u"
cp "$EXE" "$downloads_u/Dorvel-Printer-Helper.exe"
RUN_DIR=$downloads_u
say "--install --quiet from $downloads_w"
silent_run install "$downloads_w\\Dorvel-Printer-Helper.exe" --install --quiet
check "the silent install ended with status 0 (got $status)" test "$status" -eq 0
no_new_window install
check "the installed copy answers /hello" wait_hello
check "the installed file is the downloaded one" cmp -s "$EXE" "$INSTALLED"
installed_entries
check "the log records a silent install" grep -qF "installing silently from $downloads_w\\Dorvel-Printer-Helper.exe" "$LOG"
check "the log says it is installed" grep -qE '[0-9] installed$' "$LOG"
sleep 1
late=$(windows_now | while read -r w _; do grep -q "^$w\b" <<<"$baseline" || echo "$w"; done)
check "no window came up after the installed copy started either (${late//$'\n'/ })" test -z "$late"

# ---- 2. a silent update over the running copy ------------------------------
old_pids=$(installed_pids)
check "one installed copy runs (pids: $(echo $old_pids))" test "$(wc -w <<<"$old_pids")" -eq 1
other_u="$downloads_u/newer"
mkdir -p "$other_u"
cp "$EXE" "$other_u/Dorvel-Printer-Helper.exe"
printf 'newer copy %s\n' "$$" >>"$other_u/Dorvel-Printer-Helper.exe"
rm -f "$ARGS_FILE"
# The same build stands in for a newer one: the entry says an older one is
# installed.
set_installed_version 0.0.1
say "--install --quiet again while the installed copy runs"
silent_run update "$downloads_w\\newer\\Dorvel-Printer-Helper.exe" --quiet --install
check "the silent update ended with status 0 (got $status)" test "$status" -eq 0
no_new_window update
check "the installed file was replaced" cmp -s "$other_u/Dorvel-Printer-Helper.exe" "$INSTALLED"
check "the new copy answers /hello" wait_hello
# It answers no more before its process has quite ended.
for p in $old_pids; do
  for _ in $(seq 20); do [[ -d /proc/$p ]] || break; sleep 0.5; done
  check "the old copy ($p) was stopped" test ! -d "/proc/$p"
done
new_pids=$(installed_pids)
check "one new installed copy runs (pids: $(echo $new_pids))" test "$(wc -w <<<"$new_pids")" -eq 1
installed_entries

# ---- 3. a silent uninstall ---------------------------------------------------
say "--uninstall --quiet"
silent_run uninstall "$INSTALLED_W" --uninstall --quiet
check "the silent uninstall ended with status 0 (got $status)" test "$status" -eq 0
no_new_window uninstall
wait_gone "$INSTALL" "$DATA"
expect_removed
check "no installed copy runs" test -z "$(installed_pids)"

# ---- 4. a silent install that fails ----------------------------------------
# A file where the install folder should be: the folder cannot be made.
say "--install --quiet with a file in the install folder's place"
mkdir -p "$(dirname "$INSTALL")"
printf 'in the way\n' >"$INSTALL"
silent_run blocked "$downloads_w\\Dorvel-Printer-Helper.exe" --install --quiet
check "the failed silent install ended with a non-zero status (got $status)" test "$status" -ne 0
no_new_window blocked
check "helper.log says why in one line" grep -qE "[0-9] install failed: .*Dorvel Printer Helper: .+" "$LOG"
check "it says so once" test "$(grep -c 'install failed: ' "$LOG")" -eq 1
check "nothing was set to start with the laptop" test -z "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
check "no helper answers" test -z "$(hello)"
rm -f "$INSTALL"
rm -rf "$DATA"

# ---- 5. --help and unknown arguments ----------------------------------------
say "--help"
silent_run help "$downloads_w\\Dorvel-Printer-Helper.exe" --help
check "--help ended with status 0 (got $status)" test "$status" -eq 0
check "--help showed one message box ($(tr '\n' ';' <"$WORK/help.windows"))" \
  test "$(grep -c ' Dorvel printer helper$' "$WORK/help.windows")" -eq 1
for word in --install --uninstall --quiet --help; do
  check "the box names $word" grep -qF -- "$word" <<<"$texts"
done
check "--help installed nothing" test ! -e "$INSTALL"

say "an unknown argument with --quiet"
silent_run unknown-quiet "$downloads_w\\Dorvel-Printer-Helper.exe" --quiet --silent
check "it ended with status 2 (got $status)" test "$status" -eq 2
no_new_window unknown-quiet
check "helper.log names the argument" grep -qE '[0-9] unknown argument: --silent$' "$LOG"
check "it installed nothing" test ! -e "$INSTALL"
rm -rf "$DATA"

# Without --quiet an argument the program does not know is passed over: the
# run does what a start without arguments does, and ends with status 0.
# Each row: name, program, argument, what the start does ("runs", or the
# start of the one message it shows).
unknown_cases=(
  "from-download|$downloads_w\\Dorvel-Printer-Helper.exe|--Uninstall|Dorvel printer helper is on. "
  "beside-running|$INSTALLED_W|/uninstall|The printer helper is already on. "
  "installed-alone|$INSTALLED_W|somefile.txt|runs"
)
for row in "${unknown_cases[@]}"; do
  IFS='|' read -r name program word want <<<"$row"
  say "unknown argument $word ($name)"
  if [[ $want == runs ]]; then
    # The installed copy is the helper: it answers until it is asked to quit.
    RUN_DIR=$INSTALL
    run_start "$name" "$program" "$word"
    RUN_DIR=$downloads_u
    check "$name: the helper answers /hello" wait_hello "$RUN_PID"
    check "$name: no message box" test -z "$(message_boxes)"
    check "$name: /quit is answered" test "$(call POST /quit '{}')" == '{"ok":true}'
    status=0
    wait_end "$RUN_PID" 30 || status=$?
  else
    silent_run "$name" "$program" "$word"
    check "$name: one message box ($(tr '\n' ';' <"$WORK/$name.windows"))" \
      test "$(grep -c ' Dorvel printer helper$' "$WORK/$name.windows")" -eq 1
    check "$name: it said [$want...]" grep -qF -- "$want" <<<"$texts"
    check "$name: no usage text" test "${texts/--quiet/}" == "$texts"
  fi
  check "$name: status 0 (got $status)" test "$status" -eq 0
  check "$name: helper.log names the argument" grep -qF -- " unknown argument: $word" "$LOG"
  if [[ $name == from-download ]]; then
    check "$name: it installed the helper" cmp -s "$EXE" "$INSTALLED"
    check "$name: the installed copy answers /hello" wait_hello
  fi
  if [[ $name == beside-running ]]; then
    # The installed copy from the first row quits, so that the last row
    # finds the port free.
    pids=$(installed_pids)
    check "/quit to the running copy is answered" test "$(call POST /quit '{}')" == '{"ok":true}'
    for p in $pids; do
      for _ in $(seq 60); do [[ -d /proc/$p ]] || break; sleep 0.5; done
      check "the running copy ($p) ended" test ! -d "/proc/$p"
    done
  fi
done

wine_end "all checks passed"
