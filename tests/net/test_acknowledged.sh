#!/usr/bin/env bash
# A job counts as printed only when the printer's TCP acknowledged all of it:
# a printer that keeps one byte of a 38-byte job and resets the connection
# before acknowledging anything gets a failure with the system's text for the
# reset; a printer that reads the whole job and then resets (SO_LINGER 0)
# has it, and the answer is ok.
# Usage: test_acknowledged.sh HELPER-BINARY
source "$(dirname "$0")/lib.sh"

UNACKED=192.168.77.26  # not an address of the LAN namespace: the emulator's own TCP
net_begin acked
"$LAN_SH" printer "$NET_ID" "unacked@$UNACKED" || { echo "could not start the unacked printer" >&2; exit 1; }
helper_start

make_job receipt 38 "$UNACKED"
post /send "@$JOB_BODY"
reply_is "/send of 38 bytes to the printer that reset before acknowledging answers the reset" \
  '{"ok":false,"error":"Connection reset by peer"}'
check "that printer kept only the first byte" \
  has_record "$UNACKED" "$(head -c 1 "$OL_DIR/receipt.bin" | sha256sum | cut -d' ' -f1)" 1 5
check "its print line ends with false and the reset" \
  log_line "print 38 bytes to $UNACKED: false Connection reset by peer"

# The same 38 bytes to printers that read everything: one closes normally,
# one resets after reading to the end of the job.
while read -r host how; do
  make_job receipt 38 "$host"
  post /send "@$JOB_BODY"
  reply_is "/send of 38 bytes to the printer that $how answers ok" '{"ok":true}'
  check "$host received the 38 bytes" has_record "$host" "$JOB_SHA" 38 5
  check "its print line ends with true" log_line "print 38 bytes to $host: true "
done <<EOF2
$OL_RESET reads it all, then resets
$OL_SINK reads it all, then closes
EOF2

helper_quit
net_end
