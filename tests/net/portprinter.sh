# shellcheck shell=bash
# Source it: start_port_printer starts an emulated printer of portprinter.py on a
# pseudo-terminal, and Debian's p910nd in two-way mode (-b) in front of it on
# ADDRESS:9100, both in the namespace NS (the office network's LAN, whose
# "down" ends them). Its log is DIR/pp-ADDRESS.log.
PORTPRINTER_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

start_port_printer() { # ns dir kind address
  local ns=$1 dir=$2 kind=$3 addr=$4 i
  ip netns exec "$ns" python3 "$PORTPRINTER_DIR/portprinter.py" "$kind" "$dir/pp-$addr.log" "$dir/pp-$addr.ready" \
    </dev/null >"$dir/pp-$addr.out" 2>&1 &
  for ((i = 0; i < 200; i++)); do
    [[ -s $dir/pp-$addr.ready ]] && break
    sleep 0.05
  done
  [[ -s $dir/pp-$addr.ready ]] || { cat "$dir/pp-$addr.out" >&2; echo "printer $kind did not start" >&2; return 1; }
  # p910nd takes a lock in /run/lock/p910nd: a private one for each copy.
  ip netns exec "$ns" unshare -m --propagation private \
    sh -c 'mount -t tmpfs -o size=64k,mode=0755 tmpfs /run/lock && mkdir /run/lock/p910nd &&
           exec /usr/sbin/p910nd -b -d -f "$1" -i "$2" 0' p910nd "$(cat "$dir/pp-$addr.ready")" "$addr" \
    </dev/null >"$dir/p910nd-$addr.out" 2>&1 &
  for ((i = 0; i < 200; i++)); do
    ip netns exec "$ns" ss -Hltn "sport = :9100" | grep -q " $addr:9100 " && return 0
    sleep 0.05
  done
  cat "$dir/p910nd-$addr.out" >&2
  echo "p910nd did not start on $addr" >&2
  return 1
}
