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
# on a display of its own. HOME is a temporary folder and winemenubuilder is
# off, so Wine writes nothing into the real home folder. Wine has no
# PowerShell: a stand-in powershell.exe, built here, comes first on the PATH
# and records the arguments it gets. Message boxes are read (box_text.exe)
# and closed by sending Return to them (there is no window manager, so they
# cannot be activated). Exits 77 when Wine cannot run here.
set -euo pipefail

exe=${1:?usage: test_install_wine.sh Dorvel-Printer-Helper.exe}
exe=$(readlink -f "$exe")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
prefix=$repo/build/wine-install
work=$repo/build/wine-install-work

skip() { echo "SKIP: $*"; exit 77; }
((EUID == 0)) || skip "needs root for a network namespace"
for tool in wine wineserver Xvfb xdotool import curl x86_64-w64-mingw32-g++-posix; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
# One run at a time on this prefix: a second run would kill this one's
# wineserver and empty its folders.
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock -w 600 9 || { echo "FAIL: another run kept $prefix for 10 minutes"; exit 1; }
mkdir -p "$work"
rm -f "$work"/*.png "$work"/*.log
# One snapshot of the executable for the whole run, so that a rebuild in the
# meantime cannot mix two versions.
cp "$exe" "$work/helper.exe"
exe=$work/helper.exe

ns=dorvel-wi-$$
xvfb_pid=
ns_made=
bg_pids=()
failures=0
home=$(mktemp -d /tmp/dorvel-install-home.XXXXXX)

say() { printf '== %s\n' "$*"; }
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    printf 'ok: %s\n' "$what"
    passed=1
  else
    fail "$what"
    passed=0
  fi
}

# Free display number: no socket and no lock file.
display=
for n in $(seq 140 199); do
  if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
    display=:$n
    break
  fi
done
[[ -n $display ]] || { echo "no free X display"; exit 1; }

# Commands in the namespace; for Wine with this prefix and display. Used as
# words rather than functions, so that a job started with & is the program
# itself and $! its process id.
inns=(ip netns exec "$ns")
wine_env=("${inns[@]}" env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  XDG_CACHE_HOME="$home/.cache" WINEPREFIX="$prefix" WINEDEBUG=-all
  WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml=" DISPLAY="$display" WINEPATH='C:\stand in')
inns() { "${inns[@]}" "$@"; }
wenv() { "${wine_env[@]}" "$@"; }

teardown() {
  set +e
  [[ -n $ns_made ]] && wenv wineserver -k >/dev/null 2>&1
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null; done
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  if [[ -n $ns_made ]]; then
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  fi
  rm -rf "$home"
}
trap teardown EXIT

say "namespace $ns, display $display, prefix $prefix"
ip netns add "$ns" || skip "cannot make a network namespace"
ns_made=1
ip -n "$ns" link set lo up

"${inns[@]}" Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
  [[ -e /tmp/.X11-unix/X${display#:} ]] && break
  sleep 0.1
done

mkdir -p "$prefix"
# A wineserver of this prefix that runs outside the namespace would give the
# helper the machine's own loopback: end it first.
if WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1; then sleep 1; fi
wenv wineserver -p || skip "wineserver does not start"
if [[ ! -f $prefix/system.reg ]]; then
  say "creating the Wine prefix"
  timeout 600 "${wine_env[@]}" wineboot -i >"$work/wineboot.log" 2>&1 || true
  [[ -d $prefix/drive_c/windows/system32 ]] || skip "Wine could not make its prefix"
fi
# Wine links the profile's Desktop, Downloads and the like to folders of
# HOME; with HOME gone after each run, they become folders of the prefix.
for link in "$prefix"/drive_c/users/*/*; do
  if [[ -L $link ]]; then rm -f "$link" && mkdir -p "$link"; fi
done

# Windows paths of this prefix's user, and their Linux twins.
winvar() { wenv wine cmd.exe /c "echo %$1%" 2>/dev/null | tr -d '\r' | tail -n 1; }
unixpath() { wenv winepath -u "$1" 2>/dev/null | tr -d '\r'; }
local_w=$(winvar LOCALAPPDATA)
roaming_w=$(winvar APPDATA)
profile_w=$(winvar USERPROFILE)
[[ $local_w == *:\\* && $roaming_w == *:\\* ]] || { echo "cannot read the profile folders: '$local_w' '$roaming_w'"; exit 1; }
install_w="$local_w\\Programs\\Dorvel Printer Helper"
installed_w="$install_w\\Dorvel Printer Helper.exe"
data_w="$roaming_w\\Dorvel Printer Helper"
link_w="$roaming_w\\Microsoft\\Windows\\Start Menu\\Programs\\Dorvel printer helper.lnk"
install_u=$(unixpath "$install_w")
installed_u=$(unixpath "$installed_w")
data_u=$(unixpath "$data_w")
link_u=$(unixpath "$link_w")
say "install folder $install_w"

# Start from a clean profile: no entries and no folders from an earlier run.
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
apps_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\DorvelPrinterHelper'
wenv wine reg delete "$run_key" /v DorvelPrinterHelper /f >/dev/null 2>&1 || true
wenv wine reg delete "$apps_key" /f >/dev/null 2>&1 || true
rm -rf "$install_u" "$data_u" "$link_u"
mkdir -p "$(dirname "$link_u")"

# The stand-in PowerShell, first on the PATH through WINEPATH.
standin_u="$prefix/drive_c/stand in"
mkdir -p "$standin_u"
for tool in powershell_standin:powershell box_text:box_text file_holder:file_holder; do
  x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -DUNICODE -D_UNICODE -static \
    "$here/standin/${tool%%:*}.cpp" -o "$standin_u/${tool##*:}.exe" -lshell32 -luser32
done
rm -f "$standin_u/powershell-args.txt"

# Runs a set-up run of the program in the background, from the Linux folder
# run_dir (Wine makes it the program's current folder), reads the text of
# every message box it shows into texts (one line each) and closes it
# (Return to each visible window with the caption) until the run ends. Sets
# boxes to the number of boxes closed and status to its exit status.
run_dir=$work
setup_run() {  # setup_run NAME WINDOWS-EXE [ARGS...]
  local name=$1
  shift
  (cd "$run_dir" && exec "${wine_env[@]}" wine "$@") >"$work/$name.log" 2>&1 &
  local pid=$!
  bg_pids+=("$pid")
  boxes=0
  texts=
  local shot=0 seen=()
  for _ in $(seq 240); do
    kill -0 "$pid" 2>/dev/null || break
    local w
    for w in $(DISPLAY=$display xdotool search --onlyvisible --name '^Dorvel printer helper$' 2>/dev/null); do
      if ((shot == 0)); then
        DISPLAY=$display import -window root "$work/$name-message.png" 2>/dev/null || true
        shot=1
      fi
      if [[ " ${seen[*]} " != *" $w "* ]]; then
        seen+=("$w")
        boxes=$((boxes + 1))
        texts+=$(wenv wine 'C:\stand in\box_text.exe' 2>/dev/null | tr -d '\r')$'\n'
      fi
      DISPLAY=$display xdotool key --window "$w" Return 2>/dev/null || true
    done
    sleep 0.5
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$name: still running after 120 s"
    kill "$pid" 2>/dev/null
  fi
  status=0
  wait "$pid" || status=$?
  printf '%s' "$texts" >"$work/$name.boxes"
}
removed_text="Dorvel printer helper is removed from this laptop."

hello() { inns curl -s --max-time 2 http://127.0.0.1:9109/hello 2>/dev/null; }
wait_hello() {
  for _ in $(seq 40); do
    [[ $(hello) == *'"dorvel"'* ]] && return 0
    sleep 0.5
  done
  return 1
}
# Linux process ids of installed copies running in this test's namespace
# (other tests on the machine may run copies of their own), matched by their
# Windows path. A process that Wine starts from the helper carries the
# helper's command line for a moment between fork and exec: only ids seen in
# two samples a second apart count.
ours() {
  local p
  for p in $(pgrep -f 'Dorvel Printer Helper\.exe'); do
    [[ $(ip netns identify "$p" 2>/dev/null) == "$ns" ]] && echo "$p"
  done
  return 0
}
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

# What a person needs to see when the copies are not as expected.
show_copies() {
  ps -o pid,ppid,lstart,args -p "$(ours | paste -sd, -)" || true
  cat "$data_u/helper.log" 2>/dev/null || true
}

reg_value() {  # reg_value KEY NAME -> "TYPE<TAB>DATA"
  wenv wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v n="$2" '$1 == n { t = $2; sub("^[ ]*[^ ]+[ ]+[^ ]+[ ]+", ""); print t "\t" $0 }'
}
expect_reg() {  # expect_reg KEY NAME TYPE DATA
  local got
  got=$(reg_value "$1" "$2" || true)
  if [[ $got == "$3"$'\t'"$4" ]]; then printf 'ok: %s = %s\n' "$2" "$4"; else fail "$2: got '$got', want '$3 $4'"; fi
}

# ---- 1. install from a download folder -------------------------------------
downloads_w="$profile_w\\Downloads"
downloads_u=$(unixpath "$downloads_w")
mkdir -p "$downloads_u"
cp "$exe" "$downloads_u/Dorvel-Printer-Helper.exe"
say "install from $downloads_w"
setup_run install1 "$downloads_w\\Dorvel-Printer-Helper.exe"
check "the install run ended with status 0 (got $status)" test "$status" -eq 0
check "the install-finished message was shown and closed (boxes: $boxes)" test "$boxes" -eq 1
check "the installed copy answers /hello" wait_hello
check "the installed file is the downloaded one" cmp -s "$exe" "$installed_u"

expect_reg "$run_key" DorvelPrinterHelper REG_SZ "\"$installed_w\""
expect_reg "$apps_key" DisplayName REG_SZ "Dorvel printer helper"
expect_reg "$apps_key" DisplayVersion REG_SZ "1.0.1"
expect_reg "$apps_key" Publisher REG_SZ "Pelvar"
expect_reg "$apps_key" DisplayIcon REG_SZ "$installed_w"
expect_reg "$apps_key" InstallLocation REG_SZ "$install_w"
expect_reg "$apps_key" UninstallString REG_SZ "\"$installed_w\" --uninstall"
expect_reg "$apps_key" NoModify REG_DWORD 0x1
expect_reg "$apps_key" NoRepair REG_DWORD 0x1
size_kib=$(($(stat -c %s "$installed_u") / 1024))
expect_reg "$apps_key" EstimatedSize REG_DWORD "$(printf '0x%x' "$size_kib")"

script="\$s = (New-Object -ComObject WScript.Shell).CreateShortcut('$link_w'); \$s.TargetPath = '$installed_w'; \$s.WorkingDirectory = '$install_w'; \$s.Save()"
args_file=$standin_u/powershell-args.txt
if [[ -f $args_file ]]; then
  mapfile -t got < <(tr -d '\r' <"$args_file")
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
check "the shortcut was written" test -f "$link_u"

# ---- 2. install again from elsewhere while the installed copy runs --------
old_pids=$(installed_pids)
check "one installed copy runs (pids: $(echo $old_pids))" test "$(wc -w <<<"$old_pids")" -eq 1
((passed)) || show_copies
other_w="C:\\users\\Public\\other place & more"
other_u=$(unixpath "$other_w")
mkdir -p "$other_u"
# A different file, so that the replacement can be seen: data appended after
# the image does not change what runs.
cp "$exe" "$other_u/Dorvel-Printer-Helper.exe"
printf 'second copy %s\n' "$$" >>"$other_u/Dorvel-Printer-Helper.exe"
rm -f "$args_file"
say "install again from $other_w"
setup_run install2 "$other_w\\Dorvel-Printer-Helper.exe"
check "the second install run ended with status 0 (got $status)" test "$status" -eq 0
check "the install-finished message was shown again (boxes: $boxes)" test "$boxes" -eq 1
check "the installed file was replaced" cmp -s "$other_u/Dorvel-Printer-Helper.exe" "$installed_u"
check "the new copy answers /hello" wait_hello
new_pids=$(installed_pids)
for p in $old_pids; do
  check "the old copy ($p) was stopped" test ! -d "/proc/$p"
done
check "one new installed copy runs (pids: $(echo $new_pids))" test "$(wc -w <<<"$new_pids")" -eq 1
check "the log records the second install" grep -qF "installing from $other_w\\Dorvel-Printer-Helper.exe" "$data_u/helper.log"
check "the old copy quit on request" grep -qE '[0-9] quit$' "$data_u/helper.log"
check "PowerShell was started again" test -f "$args_file"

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
run_dir=$downloads_u
setup_run uninstall "$installed_w" --uninstall
check "the uninstall run ended with status 0 (got $status)" test "$status" -eq 0
check "the removed message was shown and closed (boxes: $boxes)" test "$boxes" -eq 1
check "it said the helper is removed (said: ${texts%$'\n'})" test "$texts" == "$removed_text"$'\n'
# The clean-up waits about two seconds before it removes the folders.
for _ in $(seq 40); do
  [[ -e $install_u || -e $data_u ]] || break
  sleep 0.5
done
check "the install folder is gone" test ! -e "$install_u"
check "the data folder is gone" test ! -e "$data_u"
check "the shortcut is gone" test ! -e "$link_u"
check "the autostart value is gone" test -z "$(reg_value "$run_key" DorvelPrinterHelper)"
if wenv wine reg query "$apps_key" >/dev/null 2>&1; then fail "the installed-apps key still exists"
else echo "ok: the installed-apps key does not exist"; fi
check "no helper answers any more" test -z "$(hello)"
left=$(installed_pids)
check "no installed copy runs (pids: $(echo $left))" test -z "$left"
((passed)) || show_copies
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
for _ in $(seq 40); do
  [[ -e $data_u ]] || break
  sleep 0.5
done
check "the copy that ran the uninstall is still there" cmp -s "$exe" "$downloads_u/Dorvel-Printer-Helper.exe"
check "the download folder is still there" test -d "$downloads_u"
check "the install folder was not made again" test ! -e "$install_u"
check "the data folder is removed again" test ! -e "$data_u"
check "no entry came back" test -z "$(reg_value "$run_key" DorvelPrinterHelper)"
check "no planted ping script ran" test ! -e "$marker_u"

# ---- 5. an uninstall that cannot remove everything ---------------------------
# Another program holds a file in the install folder open. The uninstall
# says what is left instead of that the helper is removed, keeps the
# installed-apps entry and the program for another uninstall, and logs why.
# Once the file is let go, that other uninstall -- started from inside the
# install folder, whose removal its clean-up must not block -- finishes.
say "install again, then uninstall while a file in the install folder is held"
run_dir=$downloads_u
setup_run install3 "$downloads_w\\Dorvel-Printer-Helper.exe"
check "the third install run ended with status 0 (got $status)" test "$status" -eq 0
check "the installed copy answers /hello again" wait_hello
held_u="$install_u/notes.txt"
release_u="$work/release-held"
rm -f "$release_u" "$work/holder.out"
"${wine_env[@]}" wine 'C:\stand in\file_holder.exe' "$install_w\\notes.txt" "$(wenv winepath -w "$release_u" | tr -d '\r')" \
  >"$work/holder.out" 2>/dev/null &
holder_pid=$!
bg_pids+=("$holder_pid")
for _ in $(seq 100); do
  grep -q held "$work/holder.out" 2>/dev/null && break
  sleep 0.2
done
check "another program holds $install_w\\notes.txt" grep -q held "$work/holder.out"

setup_run uninstall-held "$installed_w" --uninstall
partial_text="Dorvel printer helper isn't completely removed: some of its files are still there. Restart the laptop, then uninstall it again to finish."
check "the held uninstall run ended with status 0 (got $status)" test "$status" -eq 0
check "one message was shown (boxes: $boxes)" test "$boxes" -eq 1
check "it said what is left (said: ${texts%$'\n'})" test "$texts" == "$partial_text"$'\n'
check "it did not say the helper is removed" test "${texts/is removed from this laptop/}" == "$texts"
sleep 4  # a clean-up, had one been started, would have run by now
check "no helper answers" test -z "$(hello)"
check "the autostart value is gone" test -z "$(reg_value "$run_key" DorvelPrinterHelper)"
check "the shortcut is gone" test ! -e "$link_u"
expect_reg "$apps_key" UninstallString REG_SZ "\"$installed_w\" --uninstall"
check "the installed program stays for another uninstall" cmp -s "$exe" "$installed_u"
check "the held file is still there" test -e "$held_u"
check "the log says which file could not be removed" \
  grep -qF "uninstall: cannot remove $install_w\\notes.txt: " "$data_u/helper.log"
check "the log says the uninstall is incomplete" grep -qF "uninstall incomplete: " "$data_u/helper.log"
check "the data folder holds only the log" test "$(ls "$data_u")" == helper.log

touch "$release_u"
for _ in $(seq 50); do kill -0 "$holder_pid" 2>/dev/null || break; sleep 0.2; done
check "the other program let the file go" test ! -d "/proc/$holder_pid"
say "uninstall again, from inside the install folder"
run_dir=$install_u
setup_run uninstall-after "$installed_w" --uninstall
run_dir=$work
check "the last uninstall run ended with status 0 (got $status)" test "$status" -eq 0
check "it said the helper is removed (said: ${texts%$'\n'})" test "$texts" == "$removed_text"$'\n'
for _ in $(seq 40); do
  [[ -e $install_u || -e $data_u ]] || break
  sleep 0.5
done
check "the install folder is gone, though the uninstall started in it" test ! -e "$install_u"
check "the data folder is gone" test ! -e "$data_u"
if wenv wine reg query "$apps_key" >/dev/null 2>&1; then fail "the installed-apps key still exists"
else echo "ok: the installed-apps key does not exist"; fi
check "no planted ping script ran" test ! -e "$marker_u"

if ((failures)); then
  echo "$failures check(s) failed; screenshots and logs in $work"
  exit 1
fi
echo "all checks passed"
