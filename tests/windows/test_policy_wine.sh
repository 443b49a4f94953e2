#!/usr/bin/env bash
# Office policies (HKLM\SOFTWARE\Policies\Dorvel\Printer Helper) read and
# obeyed by the real Windows helper under Wine. The helper runs as the
# installed copy in a namespace of its own joined to a "lan" namespace with
# one raw printer (10.231.0.7:9100) and a UDP listener on that printer's SNMP
# port (161) that records every datagram. One start of the helper a row:
#
#   no key         no policy line in the log; the search at start runs and
#                  the printer found is asked over SNMP; an origin outside
#                  the built-in ones is refused; the user's Run value stays;
#   every value    AllowedOrigins (the subkey, as Group Policy writes it)
#                  with one good and three bad origins: the good one gets the
#                  admitting preflight and GET answers, the bad ones a line
#                  each, another origin the refusal; SearchAtStart 0: no
#                  search until /find, which still runs; StatusQueries 0:
#                  /status answers "no status" at once and nothing reaches
#                  UDP 161, also after /find; StartWithLaptop 1: the Run
#                  value is written;
#   other forms    AllowedOrigins as one REG_MULTI_SZ; SearchAtStart of the
#                  wrong type and StatusQueries 2, each ignored with its line
#                  (the search at start and its SNMP round happen);
#                  StartWithLaptop 0: the Run value is removed;
#   search ranges  SearchRanges (the subkey and a REG_MULTI_SZ) with
#                  10.231.4.0/22, a public and a misaligned block: the two
#                  bad ones get a line each, and the search at start finds
#                  the printer 10.231.5.9 that the LAN namespace answers for
#                  behind a route (without the key the search never finds it);
#   .reg example   packaging/policies/dorvel-printer-helper.reg imported:
#                  the helper reads every value of it.
#
# First the ADMX and ADML templates are checked (policy_templates.py).
#
# The menu's greyed item is checked by the unit test (policy_test.cpp).
#
#   test_policy_wine.sh PATH/TO/Dorvel-Printer-Helper.exe
#
# Prefix build/wine-policy; exits 77 when Wine cannot run here.
set -euo pipefail

WINE_NAME=policy WINE_NS=dvpo WINE_TOOLS="socat"
source "$(dirname "${BASH_SOURCE[0]}")/winelib.sh"

LAN=dvpl$$
PRINTER=10.231.0.7
FAR=10.231.5.9  # in 10.231.4.0/22, routed through $PRINTER's namespace
POLICY_KEY='HKLM\SOFTWARE\Policies\Dorvel\Printer Helper'
HELLO='{"helper":"dorvel","ok":true,"os":"windows","version":"1.2.0"}'

POLICIES=$REPO/packaging/policies
"$PY" "$HERE/policy_templates.py" "$POLICIES/DorvelPrinterHelper.admx" "$POLICIES/en-US/DorvelPrinterHelper.adml" ||
    die "the ADMX and ADML templates"
echo "ok: the ADMX and ADML templates"

wine_up
printer_lan "$LAN" "$WORK/printed"
SNMP=$WORK/snmp.bin
: >"$SNMP"
ip netns exec "$LAN" socat -u "UDP-RECV:161,bind=$PRINTER" "OPEN:$SNMP,creat,append" &
BG_PIDS+=("$!")
for _ in $(seq 50); do
    [[ -n $(ip netns exec "$LAN" ss -Hlun 'sport = :161') ]] && break
    sleep 0.1
done
[[ -n $(ip netns exec "$LAN" ss -Hlun 'sport = :161') ]] || die "the SNMP listener did not start"
ip -n "$LAN" addr add "$FAR/32" dev lan0
ip -n "$NS" route add 10.231.4.0/22 via "$PRINTER"
ip netns exec "$LAN" socat -u "TCP-LISTEN:9100,bind=$FAR,fork,reuseaddr" "OPEN:$WORK/printed-far,creat,append" &
BG_PIDS+=("$!")
for _ in $(seq 50); do
    [[ -n $(ip netns exec "$LAN" ss -Hltn "src $FAR" 'sport = :9100') ]] && break
    sleep 0.1
done
[[ -n $(ip netns exec "$LAN" ss -Hltn "src $FAR" 'sport = :9100') ]] || die "the printer at $FAR did not start"
installed_copy
SHOW=$LOG

# ---- helpers --------------------------------------------------------------------
reg() { in_ns wine reg "$@" /reg:64 >/dev/null 2>&1; }
policy_clear() { reg delete "$POLICY_KEY" /f || true; }
policy_set() {  # policy_set [SUBKEY] NAME TYPE DATA
    local key=$POLICY_KEY
    if (($# == 4)); then key+="\\$1"; shift; fi
    reg add "$key" /v "$1" /t "$2" /d "$3" /f || die "could not write the policy value $1"
}
run_set() {  # run_set on|off: the user's own choice before the start
    if [[ $1 == on ]]; then
        reg add "$RUN_KEY" /v DorvelPrinterHelper /t REG_SZ /d "\"$INSTALLED_W\"" /f || die "could not write the Run value"
    else
        reg delete "$RUN_KEY" /v DorvelPrinterHelper /f || true
    fi
}
start_helper() {  # start_helper ROW
    rm -f "$LOG"
    : >"$SNMP"
    ns_bg HELPER_PID "$WORK/helper-$1.out" wine "$INSTALLED_W"
    wait_hello "$HELPER_PID" || true
    expect "$1: /hello" "$GOT" "$HELLO"
}
wait_log() {  # wait_log TEXT SECONDS: true once a line of the log holds TEXT
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        grep -qF -- "$1" "$LOG" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
has_line() { grep -qxE -- "[0-9/]{10} [0-9:]{8} $1" "$LOG"; }  # has_line REGEX: a whole message
# admission METHOD PATH ORIGIN: "STATUS ALLOW-ORIGIN PRIVATE-NETWORK" of the
# answer, "-" for a header that is not there.
admission() {
    in_ns curl -s --noproxy '*' --max-time 10 -o /dev/null -D - -X "$1" -H "Origin: $3" \
        -H 'Access-Control-Request-Method: POST' -H 'Access-Control-Request-Private-Network: true' \
        "http://127.0.0.1:9109$2" | tr -d '\r' | awk '
        NR == 1 { status = $2 }
        tolower($1) == "access-control-allow-origin:" { origin = $2 }
        tolower($1) == "access-control-allow-private-network:" { pna = $2 }
        END { print status, (origin == "" ? "-" : origin), (pna == "" ? "-" : pna) }'
}
snmp_seen() { [[ -s $SNMP ]]; }
wait_snmp() {  # wait_snmp SECONDS: true once a datagram reached the listener
    local i
    for ((i = 0; i < $1 * 10; i++)); do
        snmp_seen && return 0
        sleep 0.1
    done
    return 1
}

# ---- no key ---------------------------------------------------------------------
policy_clear
run_set on
start_helper "no key"
check "no key: the search at start found the printer" wait_log "looked for printers: [$PRINTER]" 30
check "no key: the printer found was asked over SNMP" wait_snmp 10
check "no key: no policy line in the log" test -z "$(grep -iE 'polic' "$LOG")"
expect "no key: a preflight from https://shop.example.com" "$(admission OPTIONS /send https://shop.example.com)" "403 - -"
check "no key: the user's Run value is still there" test -n "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
helper_quit

# ---- every value ------------------------------------------------------------------
policy_set AllowedOrigins 1 REG_SZ "https://shop.example.com"
policy_set AllowedOrigins 2 REG_SZ "http://bad.example"
policy_set AllowedOrigins 3 REG_SZ "https://shop.example.com/app"
policy_set AllowedOrigins 4 REG_SZ "garbage"
policy_set SearchAtStart REG_DWORD 0
policy_set StatusQueries REG_DWORD 0
policy_set StartWithLaptop REG_DWORD 1
run_set off
start_helper "every value"
check "every value: the Run value is written" \
    test "$(reg_value "$RUN_KEY" DorvelPrinterHelper)" == "REG_SZ"$'\t'"\"$INSTALLED_W\""
check "every value: the line for http://" \
    has_line 'policy AllowedOrigins\\2 ignored: "http://bad\.example" is not https'
check "every value: the line for a path" \
    has_line 'policy AllowedOrigins\\3 ignored: "https://shop\.example\.com/app" has a path'
check "every value: the line for garbage" has_line 'policy AllowedOrigins\\4 ignored: "garbage" is not https'
check "every value: the policies in force" has_line "office policies: AllowedOrigins \[https://shop\.example\.com\], SearchAtStart off, StatusQueries off, StartWithLaptop on"
expect "every value: a preflight from the listed origin" \
    "$(admission OPTIONS /send https://shop.example.com)" "204 https://shop.example.com true"
expect "every value: a GET /hello from the listed origin" \
    "$(admission GET /hello https://shop.example.com)" "200 https://shop.example.com true"
expect "every value: a preflight from an origin not listed" "$(admission OPTIONS /send https://other.example)" "403 - -"
expect "every value: a preflight from the ignored http origin" "$(admission OPTIONS /send http://bad.example)" "403 - -"
check "every value: the refusal is logged" \
    has_line 'refused OPTIONS /send from "https://other\.example" at "127\.0\.0\.1:9109"'
# The line stands where the search at start would have begun.
check "every value: the helper left the search at start out" wait_log "no search at start: office policy" 30
check "every value: no search ran" test -z "$(grep -F 'looked for printers' "$LOG")"
started=$(now)
expect "every value: /status" "$(call POST /status "{\"host\":\"$PRINTER\",\"timeoutMs\":3000}")" \
    '{"ok":false,"error":"no status"}'
took=$(since "$started")
check "every value: /status answered at once (${took}s), not after its 3 s" awk -v t="$took" 'BEGIN { exit !(t < 2) }'
expect "every value: /find still searches" "$(call POST /find '{"timeoutMs":300}')" "{\"ok\":true,\"found\":[\"$PRINTER\"]}"
# Status queries after a search are started on the helper's loop before it
# takes the next request: once /hello has answered, any datagram of theirs is
# on its way before this marker, and the listener writes in arrival order.
expect "every value: /hello after /find" "$(call GET /hello)" "$HELLO"
echo marker | in_ns socat -u - "UDP-SENDTO:$PRINTER:161"
for _ in $(seq 50); do grep -q marker "$SNMP" && break; sleep 0.1; done
expect "every value: all the SNMP port got was the marker" "$(tr -c '[:print:]\n' . <"$SNMP")" "marker"
helper_quit

# ---- other forms ------------------------------------------------------------------
policy_clear
reg add "$POLICY_KEY" /v AllowedOrigins /t REG_MULTI_SZ /d 'https://pos.example.com:8443\0https://a.example:443' /f ||
    die "could not write AllowedOrigins as REG_MULTI_SZ"
policy_set SearchAtStart REG_SZ 0
policy_set StatusQueries REG_DWORD 2
policy_set StartWithLaptop REG_DWORD 0
run_set on
start_helper "other forms"
check "other forms: the Run value is removed" test -z "$(reg_value "$RUN_KEY" DorvelPrinterHelper)"
check "other forms: the line for port 443" \
    has_line 'policy AllowedOrigins ignored: "https://a\.example:443" names the default port 443'
check "other forms: the line for the wrong type" has_line 'policy SearchAtStart ignored: not REG_DWORD'
check "other forms: the line for 2" has_line 'policy StatusQueries ignored: 2 is neither 0 nor 1'
check "other forms: the policies in force" \
    has_line "office policies: AllowedOrigins \[https://pos\.example\.com:8443\], StartWithLaptop off"
expect "other forms: a preflight from the listed origin" \
    "$(admission OPTIONS /send https://pos.example.com:8443)" "204 https://pos.example.com:8443 true"
expect "other forms: a preflight from the last run's origin" "$(admission OPTIONS /send https://shop.example.com)" "403 - -"
check "other forms: the search at start ran" wait_log "looked for printers: [$PRINTER]" 30
check "other forms: the printer found was asked over SNMP" wait_snmp 10
helper_quit

# ---- search ranges ------------------------------------------------------------------
policy_clear
reg add "$POLICY_KEY" /v SearchRanges /t REG_MULTI_SZ /d '192.168.1.7/24' /f ||
    die "could not write SearchRanges as REG_MULTI_SZ"
policy_set SearchRanges 1 REG_SZ "10.231.4.0/22"
policy_set SearchRanges 2 REG_SZ "8.8.8.0/24"
start_helper "search ranges"
check "search ranges: the line for a misaligned block" \
    has_line 'policy SearchRanges ignored: "192\.168\.1\.7/24" does not start its block \(192\.168\.1\.0/24\)'
check "search ranges: the line for a public block" \
    has_line 'policy SearchRanges\\2 ignored: "8\.8\.8\.0/24" is not private'
check "search ranges: the policies in force" has_line 'office policies: SearchRanges \[10\.231\.4\.0/22\]'
check "search ranges: the search at start found the printer behind the route too" \
    wait_log "looked for printers: [$PRINTER $FAR]" 60
helper_quit

# ---- the .reg example -------------------------------------------------------------
policy_clear
reg import "Z:${POLICIES//\//\\}\\dorvel-printer-helper.reg" || die "could not import the .reg example"
start_helper ".reg example"
check ".reg example: the policies in force" has_line "office policies: AllowedOrigins \[https://shop\.example\.com https://pos\.example\.com:8443\], SearchAtStart on, StatusQueries on, StartWithLaptop on, SearchRanges \[10\.20\.4\.0/22 192\.168\.8\.0/24\]"
check ".reg example: no value ignored" test -z "$(grep -F ' ignored: ' "$LOG")"
helper_quit
policy_clear
wine_end
