# shellcheck shell=bash
# A CUPS daemon of the test's own (source it): its own configuration and
# spool folders, listening only on a unix socket, with file: devices allowed
# (so that a test can show such a queue is never used), nothing browsed or
# shared. Used by test_installed.sh and the Wine test of installed printers.
#
#   cups_start DIR RUN...   start cupsd with its folders under DIR, through
#                           RUN (for example "ip netns exec NS"); sets
#                           CUPS_SOCK and CUPSD_PID; false when it did not
#                           start within 10 s
#   cups_queue NAME DEVICE  an enabled queue (raw: no driver) for DEVICE
#   cups_run COMMAND...     a CUPS tool talking to this daemon

CUPS_RUN=()
cups_start() {
  local dir=$1 i
  shift
  CUPS_RUN=("$@")
  # The backend runs as the daemon's user lp, which must reach the spool files.
  chmod 0755 "$dir"
  mkdir -p "$dir"/{etc,spool,cache,state,tmp,log}
  CUPS_SOCK=$dir/cups.sock
  cat >"$dir/cups-files.conf" <<CONF
ServerRoot $dir/etc
RequestRoot $dir/spool
CacheDir $dir/cache
StateDir $dir/state
TempDir $dir/tmp
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
FileDevice Yes
User lp
Group lp
SystemGroup root
CONF
  cat >"$dir/cupsd.conf" <<CONF
Listen $CUPS_SOCK
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
LogLevel info
PreserveJobFiles No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  "${CUPS_RUN[@]}" /usr/sbin/cupsd -f -c "$dir/cupsd.conf" -s "$dir/cups-files.conf" >"$dir/log/cupsd.out" 2>&1 &
  CUPSD_PID=$!
  for ((i = 0; i < 200; i++)); do
    [[ -S $CUPS_SOCK ]] && cups_run /usr/bin/lpstat -r >/dev/null 2>&1 && return 0
    kill -0 "$CUPSD_PID" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/log/cupsd.out" "$dir/log/error_log" 2>/dev/null >&2
  return 1
}
cups_run() { "${CUPS_RUN[@]}" env CUPS_SERVER="$CUPS_SOCK" "$@"; }
cups_queue() { # name device
  cups_run /usr/sbin/lpadmin -p "$1" -E -v "$2"
}
cups_stop() { # ends the daemon cups_start started
  [[ -n ${CUPSD_PID:-} ]] || return 0
  kill -TERM "$CUPSD_PID" 2>/dev/null
  wait "$CUPSD_PID" 2>/dev/null
  CUPSD_PID=
}
