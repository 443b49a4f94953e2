#!/usr/bin/env bash
# Silent set-up runs, as a deployment script or a management tool starts
# them, with the real executable under Wine and Xvfb:
#
#   --install --quiet    from a download folder: installs like a first start
#                        (Run value, installed-apps entry, shortcut, install
#                        folder), starts the installed copy, shows no window
#                        and ends with status 0; again over a running copy it
#                        updates it
#   --uninstall --quiet  removes all of it, shows no window, status 0
#   a silent install that cannot make its install folder (a file is in its
#   place) ends with a non-zero status and one log line saying why
#   --help               shows the arguments in a message box, status 0; an
#                        unknown argument is refused (with --quiet: no box)
#
#   test_silent_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# As in test_install_wine.sh: a network namespace of this script's own with
# the prefix's wineserver inside, a Wine prefix kept in build/wine-silent, an
# X server on a display of its own, a temporary HOME, winemenubuilder off,
# and the stand-in PowerShell first on the PATH. Exits 77 when Wine cannot
# run here.
set -euo pipefail

exe=${1:?usage: test_silent_wine.sh Dorvel-Printer-Helper.exe}
exe=$(readlink -f "$exe")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
prefix=$repo/build/wine-silent
work=$repo/build/wine-silent-work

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

ns=dorvel-ws-$$
xvfb_pid=
ns_made=
bg_pids=()
failures=0
home=$(mktemp -d /tmp/dorvel-silent-home.XXXXXX)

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


# Visible top-level windows other than Wine's system tray (which an
# installed copy shows, there being no tray on this display), one
# "ID NAME" line each.
windows_now() {
  local w name
  for w in $(DISPLAY=$display xdotool search --onlyvisible --name '.*' 2>/dev/null); do
    name=$(DISPLAY=$display xdotool getwindowname "$w" 2>/dev/null || true)
    [[ $name == 'Wine System Tray' ]] && continue
    echo "$w $name"
  done
  return 0
}

# Runs the program in the background from the Linux folder run_dir and
# watches the display until it ends. Every visible window that was not there
# before the run is recorded in new_windows; message boxes of the helper are
# read into texts and closed with Return. Sets status to the exit status.
run_dir=$work
silent_run() {  # silent_run NAME WINDOWS-EXE [ARGS...]
  local name=$1
  shift
  local before
  before=$(windows_now)
  (cd "$run_dir" && exec "${wine_env[@]}" wine "$@") >"$work/$name.log" 2>&1 &
  local pid=$!
  bg_pids+=("$pid")
  new_windows=
  texts=
  local seen=() line w
  for _ in $(seq 240); do
    local ended=0
    kill -0 "$pid" 2>/dev/null || ended=1
    while read -r line; do
      [[ -n $line ]] || continue
      w=${line%% *}
      grep -q "^$w\b" <<<"$before" && continue
      if [[ " ${seen[*]} " != *" $w "* ]]; then
        seen+=("$w")
        new_windows+="$line"$'\n'
        if [[ $line == "$w Dorvel printer helper" ]]; then
          texts+=$(wenv wine 'C:\stand in\box_text.exe' 2>/dev/null | tr -d '\r')$'\n'
        fi
      fi
      if [[ $line == "$w Dorvel printer helper" ]]; then
        DISPLAY=$display xdotool key --window "$w" Return 2>/dev/null || true
      fi
    done < <(windows_now)
    ((ended)) && break
    sleep 0.3
  done
  if kill -0 "$pid" 2>/dev/null; then
    fail "$name: still running after 72 s"
    kill "$pid" 2>/dev/null
  fi
  status=0
  wait "$pid" || status=$?
  printf '%s' "$new_windows" >"$work/$name.windows"
}

hello() { inns curl -s --max-time 2 -H 'Host: 127.0.0.1:9109' http://127.0.0.1:9109/hello 2>/dev/null; }
wait_hello() {
  for _ in $(seq 40); do
    [[ $(hello) == *'"dorvel"'* ]] && return 0
    sleep 0.5
  done
  return 1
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
ours() {
  local p
  for p in $(pgrep -f 'Dorvel Printer Helper\.exe'); do
    [[ $(ip netns identify "$p" 2>/dev/null) == "$ns" ]] && echo "$p"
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
reg_value() {  # reg_value KEY NAME -> "TYPE<TAB>DATA"
  wenv wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v n="$2" '$1 == n { t = $2; sub("^[ ]*[^ ]+[ ]+[^ ]+[ ]+", ""); print t "\t" $0 }'
}
expect_reg() {  # expect_reg KEY NAME TYPE DATA
  local got
  got=$(reg_value "$1" "$2" || true)
  if [[ $got == "$3"$'\t'"$4" ]]; then printf 'ok: %s = %s\n' "$2" "$4"; else fail "$2: got '$got', want '$3 $4'"; fi
}
no_new_window() {  # no_new_window NAME
  check "$1 showed no window (new: $(tr '\n' ';' <"$work/$1.windows"))" test ! -s "$work/$1.windows"
}
installed_entries() {  # what a normal install leaves, as test_install_wine.sh checks it
  expect_reg "$run_key" DorvelPrinterHelper REG_SZ "\"$installed_w\""
  expect_reg "$apps_key" DisplayName REG_SZ "Dorvel printer helper"
  expect_reg "$apps_key" DisplayVersion REG_SZ "1.0.1"
  expect_reg "$apps_key" Publisher REG_SZ "Pelvar"
  expect_reg "$apps_key" DisplayIcon REG_SZ "$installed_w"
  expect_reg "$apps_key" InstallLocation REG_SZ "$install_w"
  expect_reg "$apps_key" UninstallString REG_SZ "\"$installed_w\" --uninstall"
  expect_reg "$apps_key" NoModify REG_DWORD 0x1
  expect_reg "$apps_key" NoRepair REG_DWORD 0x1
  local size_kib=$(($(stat -c %s "$installed_u") / 1024))
  expect_reg "$apps_key" EstimatedSize REG_DWORD "$(printf '0x%x' "$size_kib")"
  check "the shortcut was written" test -f "$link_u"
  check "PowerShell was started for the shortcut" test -f "$standin_u/powershell-args.txt"
}
log_u=$data_u/helper.log

# ---- 1. a silent install from a download folder ----------------------------
baseline=$(windows_now)
downloads_w="$profile_w\\Downloads"
downloads_u=$(unixpath "$downloads_w")
mkdir -p "$downloads_u"
cp "$exe" "$downloads_u/Dorvel-Printer-Helper.exe"
run_dir=$downloads_u
say "--install --quiet from $downloads_w"
silent_run install "$downloads_w\\Dorvel-Printer-Helper.exe" --install --quiet
check "the silent install ended with status 0 (got $status)" test "$status" -eq 0
no_new_window install
check "the installed copy answers /hello" wait_hello
check "the installed file is the downloaded one" cmp -s "$exe" "$installed_u"
installed_entries
check "the log records a silent install" grep -qF "installing silently from $downloads_w\\Dorvel-Printer-Helper.exe" "$log_u"
check "the log says it is installed" grep -qE '[0-9] installed$' "$log_u"
sleep 1
late=$(windows_now | while read -r w _; do grep -q "^$w\b" <<<"$baseline" || echo "$w"; done)
check "no window came up after the installed copy started either (${late//$'\n'/ })" test -z "$late"

# ---- 2. a silent update over the running copy ------------------------------
old_pids=$(installed_pids)
check "one installed copy runs (pids: $(echo $old_pids))" test "$(wc -w <<<"$old_pids")" -eq 1
other_u="$downloads_u/newer"
mkdir -p "$other_u"
cp "$exe" "$other_u/Dorvel-Printer-Helper.exe"
printf 'newer copy %s\n' "$$" >>"$other_u/Dorvel-Printer-Helper.exe"
rm -f "$standin_u/powershell-args.txt"
say "--install --quiet again while the installed copy runs"
silent_run update "$downloads_w\\newer\\Dorvel-Printer-Helper.exe" --quiet --install
check "the silent update ended with status 0 (got $status)" test "$status" -eq 0
no_new_window update
check "the installed file was replaced" cmp -s "$other_u/Dorvel-Printer-Helper.exe" "$installed_u"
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
silent_run uninstall "$installed_w" --uninstall --quiet
check "the silent uninstall ended with status 0 (got $status)" test "$status" -eq 0
no_new_window uninstall
wait_gone "$install_u" "$data_u"
check "the install folder is gone" test ! -e "$install_u"
check "the data folder is gone" test ! -e "$data_u"
check "the shortcut is gone" test ! -e "$link_u"
check "the autostart value is gone" test -z "$(reg_value "$run_key" DorvelPrinterHelper)"
if wenv wine reg query "$apps_key" >/dev/null 2>&1; then fail "the installed-apps key still exists"
else echo "ok: the installed-apps key does not exist"; fi
check "no helper answers any more" test -z "$(hello)"
check "no installed copy runs" test -z "$(installed_pids)"

# ---- 4. a silent install that fails ----------------------------------------
# A file where the install folder should be: the folder cannot be made.
say "--install --quiet with a file in the install folder's place"
mkdir -p "$(dirname "$install_u")"
printf 'in the way\n' >"$install_u"
silent_run blocked "$downloads_w\\Dorvel-Printer-Helper.exe" --install --quiet
check "the failed silent install ended with a non-zero status (got $status)" test "$status" -ne 0
no_new_window blocked
check "helper.log says why in one line" grep -qE "[0-9] install failed: .*Dorvel Printer Helper: .+" "$log_u"
check "it says so once" test "$(grep -c 'install failed: ' "$log_u")" -eq 1
check "nothing was set to start with the laptop" test -z "$(reg_value "$run_key" DorvelPrinterHelper)"
check "no helper answers" test -z "$(hello)"
rm -f "$install_u"
rm -rf "$data_u"

# ---- 5. --help and unknown arguments ----------------------------------------
say "--help"
silent_run help "$downloads_w\\Dorvel-Printer-Helper.exe" --help
check "--help ended with status 0 (got $status)" test "$status" -eq 0
check "--help showed one message box ($(tr '\n' ';' <"$work/help.windows"))" \
  test "$(grep -c ' Dorvel printer helper$' "$work/help.windows")" -eq 1
for word in --install --uninstall --quiet --help; do
  check "the box names $word" grep -qF -- "$word" <<<"$texts"
done
check "--help installed nothing" test ! -e "$install_u"

say "an unknown argument"
silent_run unknown "$downloads_w\\Dorvel-Printer-Helper.exe" --instal
check "an unknown argument ended with a non-zero status (got $status)" test "$status" -ne 0
check "it showed the arguments in a box" grep -qF -- "Unknown argument: --instal" <<<"$texts"
check "it installed nothing" test ! -e "$install_u"

say "an unknown argument with --quiet"
silent_run unknown-quiet "$downloads_w\\Dorvel-Printer-Helper.exe" --quiet --silent
check "it ended with a non-zero status (got $status)" test "$status" -ne 0
no_new_window unknown-quiet
check "helper.log names the argument" grep -qE '[0-9] unknown argument: --silent$' "$log_u"
check "it installed nothing" test ! -e "$install_u"
rm -rf "$data_u"

if ((failures)); then
  echo "$failures check(s) failed; logs in $work"
  exit 1
fi
echo "all checks passed"
