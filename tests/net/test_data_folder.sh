#!/usr/bin/env bash
# The Linux build's data folder without AppData: in $XDG_STATE_HOME, else in
# ~/.local/state, made 0700, never in the temporary folder; and symbolic
# links planted in place of helper.log and state.json are not followed.
# Usage: test_data_folder.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

net_begin datafolder --empty
"$LAN_SH" printer "$OL_ID" "sink@$OL_SINK" </dev/null
scratch=$OL_DIR/scratch
mkdir -p "$scratch/home" "$scratch/tmp"
START_LINE="Dorvel printer helper 1.2.0 starting: [$HELPER]"
list="{\"printers\":[\"$OL_SINK\"]}"

mode() { stat -c %a "$1" 2>/dev/null || echo missing; }
first_message() { head -n 1 "$1" 2>/dev/null | cut -c21-; }

# Waits until the start-up search has saved its list.
wait_saved() { # file
  local i
  for ((i = 0; i < 100; i++)); do
    [[ $(cat "$1" 2>/dev/null) == "$list" ]] && return 0
    sleep 0.1
  done
  return 1
}

# Starts the helper without AppData and checks its data folder: the log and
# the saved list are there, the folders were made 0700, and nothing went to
# the temporary folder. The caller quits the helper.
data_folder_is() { # label where-in-words data-folder folders-made...
  local label=$1 where=$2 folder=$3 d
  shift 3
  helper_start
  DATA=$folder
  eq "$label: the log is in $where/Dorvel Printer Helper" "$(first_message "$DATA/helper.log")" "$START_LINE"
  check "$label: the search's list is saved there" wait_saved "$DATA/state.json"
  for d in "$@" "$DATA"; do
    eq "$label: ${d#"$scratch"/} was made with mode 0700" "$(mode "$d")" 700
  done
  eq "$label: nothing in the temporary folder" "$(ls -A "$scratch/tmp")" ""
}

# ---- $XDG_STATE_HOME ----------------------------------------------------------

xdg=$scratch/xdg/state
HELPER_ENV=(AppData= TMPDIR="$scratch/tmp" HOME="$scratch/home" XDG_STATE_HOME="$xdg")
data_folder_is "XDG_STATE_HOME" "\$XDG_STATE_HOME" "$xdg/Dorvel Printer Helper" "$scratch/xdg" "$xdg"
eq "XDG_STATE_HOME: nothing in the home folder" "$(ls -A "$scratch/home")" ""
helper_quit

# ---- ~/.local/state -------------------------------------------------------------

HELPER_ENV=(AppData= TMPDIR="$scratch/tmp" HOME="$scratch/home" XDG_STATE_HOME=)
data_folder_is "no XDG_STATE_HOME" "~/.local/state" "$scratch/home/.local/state/Dorvel Printer Helper" \
  "$scratch/home/.local" "$scratch/home/.local/state"
helper_quit

# ---- links in the data folder -------------------------------------------------------

# Another file each link points at; neither may change. The state file's
# target holds a printer that the helper must not take into its list.
printf 'another file\n' >"$scratch/other.log"
printf '{"printers":["10.1.2.3"]}' >"$scratch/other.json"
cp "$scratch/other.log" "$scratch/other.log.before"
cp "$scratch/other.json" "$scratch/other.json.before"
rm -f "$DATA/helper.log" "$DATA/state.json"
ln -s "$scratch/other.log" "$DATA/helper.log"
ln -s "$scratch/other.json" "$DATA/state.json"
helper_start
DATA="$scratch/home/.local/state/Dorvel Printer Helper"
# Printed before the start-up search: the list is what was loaded plus this.
post /send "{\"host\":\"$OL_SINK\",\"base64\":\"QQ==\"}"
reply_is "links: /send answers ok" '{"ok":true}'
check "links: state.json is now a file of its own" test -f "$DATA/state.json" -a ! -L "$DATA/state.json"
file_is "links: it holds the printed printer alone (the link's target was not read)" "$DATA/state.json" "$list"
check "links: the state file's link target is unchanged" cmp -s "$scratch/other.json" "$scratch/other.json.before"
check "links: helper.log is still the link" test -L "$DATA/helper.log"
check "links: the log's link target is unchanged" cmp -s "$scratch/other.log" "$scratch/other.log.before"
check "links: the log lines go to standard error instead" grep -qF "$START_LINE" "$OL_DIR/helper.err"
eq "links: nothing else in the data folder" "$(ls -A "$DATA" | sort | xargs)" "helper.log state.json"
helper_quit
check "links: the log's link target is unchanged after quitting" \
  cmp -s "$scratch/other.log" "$scratch/other.log.before"

net_end
