#!/usr/bin/env bash
# Crashes the master of two balancers under keepalived, in private network namespaces, and checks what a client sending through it loses.
#
# Options: deploy/failover.sh --help.
#
# Exit status: 0 when every mode that ran passed (the control passes when its checks
# fail); 1 when a check failed; 2 on a usage error or a missing server binary; 77 when this
# machine cannot run it (not root, a tool or a kernel feature missing). See deploy/README.md.
#
# Some functions run only through trap or wait_for:
# shellcheck disable=SC2317
set -euo pipefail
# shellcheck source=deploy/lib.sh
source "$(dirname "$0")/lib.sh"

readonly VIP=198.18.1.100    # the clients' address of the service
readonly GATEWAY=198.18.10.1 # the servers' default route
readonly CLIENT=198.18.1.2
readonly BEFORE=2         # seconds the client sends through the master before the crash
readonly AFTER=3          # and after the backup took over
readonly DEPARTURE_BOUND=150 # the server's keepalive gives a vanished client up by then

usage() {
    cat <<'EOF'
Usage: deploy/failover.sh [--server PATH] [--only nft|control|haproxy] [--wait-for-departure]
Crashes the master of two balancers under keepalived, in network namespaces of its own
(as root), while a client writes through it, and checks what reached the servers, mode by
mode:
  nft        nftables DNAT with conntrackd: the connection carries on, nothing lost
  control    the same without conntrackd: the checks of nft must fail
  haproxy    HAProxy in transparent mode: the client is reset and reconnects through
             the backup
Options:
  --server PATH         the server to run (default build/server, or $SERVER)
  --only MODE           run that mode alone
  --wait-for-departure  haproxy: also wait for the old connection's departure, which the
                        server's keepalive writes within 150 s of the crash
  -h, --help            this text
KEEP=1 keeps each mode's files and says where.
Exit status: 0 when every mode that ran passed (the control when its checks failed, as
they must), 1 when a check failed, 2 on a usage error or a missing server, 77 when this
machine cannot run it. See deploy/README.md.
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
server=${SERVER:-$repo/build/server}
inside=$repo/deploy/inside.sh
modes=(nft control haproxy)
# tests/partition_test.cpp, in the suite, already waits for keepalive to end a vanished
# client, with bounds on both sides; this wait, two minutes of doing nothing, is asked for.
wait_for_departure=
own_option() { # word
    [[ $1 == --wait-for-departure ]] || return 1
    wait_for_departure=yes
}
read_options "$@"

require_server "$server"
((EUID == 0)) || cannot_run "needs root (ip netns needs CAP_SYS_ADMIN, links, VRRP and nft rules CAP_NET_ADMIN)"
for tool in ip ss nft keepalived; do
    command -v "$tool" >/dev/null || cannot_run "'$tool' is not installed (Debian: iproute2, nftables, keepalived)"
done
if [[ " ${modes[*]} " == *" nft "* ]] && ! command -v conntrackd >/dev/null; then
    leave_out nft "'conntrackd' is not installed"
fi
if [[ " ${modes[*]} " == *" haproxy "* ]] && ! command -v haproxy >/dev/null; then
    leave_out haproxy "'haproxy' is not installed"
fi

base=$(mktemp -d "${TMPDIR:-/tmp}/failover.XXXXXX")
work=$base # each mode's files in a directory of its own: keepalived refuses a pid file a killed one left
clean_up_at_exit "$base"

# A switch namespace holds two bridges: the clients' LAN 198.18.1.0/24 (c1 .2, the
# balancers .11 and .12, the service's address .100) and the servers' LAN 198.18.10.0/24
# (s1 .21, s2 .22, the balancers .11 and .12, the servers' gateway .1). The balancers
# share a veth pair of their own, 198.18.30.0/24, for conntrackd.
build_topology() { # prefix
    local ns i
    p=$1
    for ns in sw c1 lb1 lb2 s1 s2; do
        setup "creating network namespace $p-$ns" ip netns add "$p-$ns"
        created+=("$p-$ns")
        ip -n "$p-$ns" link set lo up
    done
    for ns in lan srv; do
        setup "creating a bridge" ip -n "$p-sw" link add "$ns" type bridge
        ip -n "$p-sw" link set "$ns" up
    done
    plug c1 eth0 c1 lan "$CLIENT/24"
    for i in 1 2; do
        plug "lb$i" eth0 "lb${i}a" lan "198.18.1.1$i/24"
        plug "lb$i" eth1 "lb${i}b" srv "198.18.10.1$i/24"
        plug "s$i" eth0 "s$i" srv "198.18.10.2$i/24"
        ip -n "$p-s$i" route add default via "$GATEWAY"
    done
    setup "creating a veth pair" ip -n "$p-lb1" link add sync type veth peer name sync netns "$p-lb2"
    for i in 1 2; do
        ip -n "$p-lb$i" addr add "198.18.30.$i/24" dev sync
        ip -n "$p-lb$i" link set sync up
    done
    # A connect through a dead balancer gives up within seconds, not minutes.
    ns_sysctl "$p-c1" net.ipv4.tcp_syn_retries 2
}

# Without procps: the file under /proc/sys, opened inside the namespace, is the namespace's.
ns_sysctl() { # namespace key value
    # shellcheck disable=SC2016 # for the inner shell
    ip netns exec "$1" sh -c 'echo "$1" >"/proc/sys/$2"' sysctl "$3" "${2//.//}"
}

plug() { # namespace interface switch-port bridge address
    setup "creating a veth pair" ip -n "$p-sw" link add "$3" type veth peer name "$2" netns "$p-$1"
    ip -n "$p-sw" link set "$3" master "$4" up
    ip -n "$p-$1" addr add "$5" dev "$2"
    ip -n "$p-$1" link set "$2" up
}

# Each row of a server's output with the time it came out of the server, for the gaps.
stamp() {
    local row
    while IFS= read -r row; do printf '%s %s\n' "$EPOCHREALTIME" "$row"; done
}

start_servers() {
    local i out
    for i in 1 2; do
        exec {out}> >(stamp >"$work/s$i.stamped")
        started+=($!)
        stamper_pid[i]=$!
        ip netns exec "$p-s$i" "$server" 1>&"$out" 2>"$work/s$i.err" &
        started+=($!)
        server_pid[i]=$!
        exec {out}>&-
    done
    for i in 1 2; do
        wait_for 5 listening_in "$p-s$i" "src 0.0.0.0:$PORT" || fail "server s$i is not listening" "$work/s$i.err"
    done
}

# deploy/README.md's files for two balancers, as the namespaces need them: their
# addresses, the link between the balancers named sync, and, with two of each daemon on one
# machine, each daemon's own files in the mode's directory.
on_balancer() { # file [sed-expression...]
    local file=$1
    shift
    deployed "$file" "$VIP" 198.18.10.21 198.18.10.22 "s|\b10\.0\.0\.1/|$GATEWAY/|g" "$@"
}

# nftables DNAT as in balanced.sh, on both balancers. Loose pick-up off, and what conntrack
# finds invalid dropped: a backup that has no entry for a connection must neither send it
# to a server of its own choosing nor answer it with a reset, but wait for conntrackd.
balance_nft() { # i
    local ns=$p-lb$1
    ns_sysctl "$ns" net.ipv4.ip_forward 1
    setup "loading nftables DNAT (nf_tables, nft_nat, nft_numgen, nf_conntrack)" ip netns exec "$ns" nft -f - \
        <<<"$(on_balancer nftables/dnat.nft && on_balancer nftables/invalid.nft)"
    ns_sysctl "$ns" net.netfilter.nf_conntrack_tcp_loose 0
}

start_conntrackd() { # i
    local other=$((3 - $1)) conf=$work/lb$1.conntrackd.conf
    on_balancer conntrackd/conntrackd.conf \
        "s/IPv4_address 192\.168\.255\.1$/IPv4_address 198.18.30.$1/" \
        "s/IPv4_Destination_Address 192\.168\.255\.2$/IPv4_Destination_Address 198.18.30.$other/" \
        's|192\.168\.255\.0/24|198.18.30.0/24|' 's/Interface eth2/Interface sync/' \
        "s|^    Syslog on|    LogFile $work/lb$1.conntrackd.log\n    Syslog off|" \
        "s|LockFile .*|LockFile $work/lb$1.conntrackd.lock|" "s|Path /var/run/conntrackd.sock|Path $work/lb$1.conntrackd.ctl|" \
        >"$conf"
    ip netns exec "$p-lb$1" conntrackd -C "$conf" >"$work/lb$1.conntrackd.out" 2>&1 &
    started+=($!)
    wait_for 5 test -S "$work/lb$1.conntrackd.ctl" || fail "conntrackd on lb$1 did not start" "$work/lb$1.conntrackd.out"
    # keepalived runs the notify script on each change of state, here with the time of each
    # run and of its end in a log.
    on_balancer keepalived/conntrackd-notify "s|conntrackd -|conntrackd -C $conf -|g" >"$work/lb$1.ct-notify"
    cat >"$work/lb$1.notify" <<EOF
#!/bin/sh
echo "\$(date +%s.%N) \$3" >>$work/lb$1.notify.log
$work/lb$1.ct-notify "\$@" >>$work/lb$1.notify.log 2>&1
echo "\$(date +%s.%N) \$3 done" >>$work/lb$1.notify.log
EOF
    chmod 700 "$work/lb$1.notify" "$work/lb$1.ct-notify"
}

# HAProxy in transparent mode as in balanced.sh, on both balancers; the backup binds the
# service's address before it has it.
balance_haproxy() { # i
    local ns=$p-lb$1
    ns_sysctl "$ns" net.ipv4.ip_nonlocal_bind 1
    deliver_replies_to_proxy "$ns"
    { echo "$HAPROXY_HEADER" && on_balancer haproxy/balancer.cfg "$QUICK_CHECKS"; } >"$work/lb$1.haproxy.cfg"
    ip netns exec "$ns" haproxy -db -f "$work/lb$1.haproxy.cfg" >"$work/lb$1.haproxy.log" 2>&1 &
    started+=($!)
    wait_for 5 listening_in "$ns" "src $VIP:$PORT" || fail "haproxy on lb$1 is not listening" "$work/lb$1.haproxy.log"
    on_balancer keepalived/haproxy-listening >"$work/lb$1.alive"
    chmod 700 "$work/lb$1.alive"
}

# lb1 is the master (priority 150), lb2 the backup (100). Behind HAProxy, keepalived
# checks its listening socket, and runs no notify script.
start_keepalived() { # i mode
    local conf=$work/lb$1.keepalived.conf check=() notify=("s|/etc/keepalived/conntrackd-notify|$work/lb$1.notify|")
    [[ $1 == 1 ]] || check+=('s/priority 150/priority 100/')
    [[ $2 != haproxy ]] || check+=("s|\"/usr/sbin/nft list table ip balancer\"|\"$work/lb$1.alive\"|")
    [[ $2 == nft ]] || notify=('/^    notify /d')
    on_balancer keepalived/keepalived.conf "${check[@]}" "${notify[@]}" >"$conf"
    ip netns exec "$p-lb$1" keepalived -n -l -D -G -P -f "$conf" -p "$work/lb$1.keepalived.pid" \
        -r "$work/lb$1.vrrp.pid" -c "$work/lb$1.checkers.pid" >"$work/lb$1.keepalived.log" 2>&1 &
    started+=($!)
    keepalived_pid[$1]=$!
}

holds() { # i
    local addresses
    addresses=$(ip -n "$p-lb$1" -4 -o addr show)
    [[ $addresses == *" $VIP/"* && $addresses == *" $GATEWAY/"* ]]
}
holds_none() { # i
    local addresses
    addresses=$(ip -n "$p-lb$1" -4 -o addr show)
    [[ $addresses != *" $VIP/"* && $addresses != *" $GATEWAY/"* ]]
}
lb1_master() { holds 1 && holds_none 2; }

start_client() {
    rm -f "$work/stop"
    ip netns exec "$p-c1" "$BASH" "$inside" steady_client "$VIP" "$PORT" "$work/stop" \
        >"$work/client.log" 2>"$work/client.err" &
    started+=($!)
    client_pid=$!
}

# The master crashes: everything in it stops at once, so that keepalived cannot say
# goodbye, its links go down, and then its processes are killed.
crash() {
    local pids pid
    pids=$(ip netns pids "$p-lb1")
    [[ -n $pids ]] || fail "nothing runs in lb1 to crash" "$work/lb1.keepalived.log"
    # shellcheck disable=SC2086 # one pid a word
    kill -STOP $pids
    crashed_at=$EPOCHREALTIME
    for link in eth0 eth1 sync; do ip -n "$p-lb1" link set "$link" down; done
    # Reaped here, where bash's report of each killed job goes nowhere.
    {
        # shellcheck disable=SC2086
        kill -KILL $pids
        for pid in $pids; do
            [[ " ${started[*]} " != *" $pid "* ]] || stop "$pid"
        done
    } 2>/dev/null
}

# Every 10 ms: the time it took is given to the hundredth.
takeover() { wait_every 0.01 5 holds 2 && takeover_time=$(seconds_since "$crashed_at"); }

pieces() { # first last
    local i
    for ((i = $1; i <= $2; i++)); do printf '%d;' "$i"; done
}

# What arrived of the pieces first..last on one connection: missing, repeated, out of order.
account() { # text first last
    awk -v text="$1" -v first="$2" -v last="$3" 'BEGIN {
        n = split(text, got, ";"); prev = 0
        for (i = 1; i < n; i++) { seen[got[i]]++; if (got[i] + 0 < prev) disorder++; prev = got[i] + 0 }
        for (i = first; i <= last; i++) { if (!(i in seen)) lost++; else if (seen[i] > 1) dup += seen[i] - 1 }
        printf "%d lost, %d duplicated, %d out of order", lost, dup, disorder
    }'
}

longest_gap() { # endpoint
    awk -v t="${times[$1]:-}" 'BEGIN { n = split(t, a, " "); for (i = 2; i <= n; i++) if (a[i] - a[i - 1] > g) g = a[i] - a[i - 1]; printf "%.2f", g }'
}

# HAProxy's health checks come from a balancer's own address and carry no text.
health_check() { # endpoint
    [[ $mode == haproxy && ${sequence[$1]} =~ ^A?D?$ && ${1%:*} =~ ^198\.18\.10\.1[12]$ ]]
}

# The connection must have carried on through the backup: one arrival on one server,
# every piece once and in order, the departure after the client closed.
check_nft() {
    local ep sent health_checks=0
    read -r _ _ ep <"$work/client.log"
    sent=$(awk '$1 == "sent" { print $3 }' "$work/client.log")
    [[ -n $sent ]] || complain "the client did not finish: $(tr '\n' ' ' <"$work/client.log") $(head -c 300 "$work/client.err")"
    ! grep -q '^reset' "$work/client.log" || complain "the client's connection failed: $(grep '^reset' "$work/client.log")"
    [[ ${ep%:*} == "$CLIENT" ]] || complain "the client's endpoint is $ep"
    check_others "$ep"
    if [[ -z ${on[$ep]:-} ]]; then
        complain "no line on either server names the client's $ep"
        return
    fi
    [[ ${on[$ep]} != *" "*" "* ]] || complain "$ep: lines on both servers:${on[$ep]}"
    [[ ${sequence[$ep]} =~ ^AM+D$ ]] || complain "$ep: lines out of order or missing (A arrival, M message, D departure): ${sequence[$ep]:0:20}…${sequence[$ep]: -3}"
    [[ ${text[$ep]:-} == "$(pieces 1 "${sent:-0}")" ]] ||
        complain "$ep: of the ${sent:-?} pieces sent, $(account "${text[$ep]:-}" 1 "${sent:-0}")"
    # Pieces that never came count as a gap until the client stopped.
    [[ ${text[$ep]:-} == *";${sent:-0};" ]] || times[$ep]+="$(awk '$1 == "sent" { print $2 }' "$work/client.log")"
    summary="the client's connection $ep over${on[$ep]}: ${sent:-?} pieces sent every 10 ms, $(account "${text[$ep]:-}" 1 "${sent:-0}"), longest gap $(longest_gap "$ep") s"
}

# The connection through the master is reset; the client reconnects through the backup;
# its old connection's pieces are a prefix of what it wrote there, its new ones arrive
# whole, both under its own address, and, when waited for, the old one departs within the
# bound.
check_haproxy() {
    local old new written sent reset_at connected_at got lost after health_checks=0
    old=$(awk '$1 == "connect" { print $3; exit }' "$work/client.log")
    new=$(awk '$1 == "connect" { n++ } n == 2 { print $3; exit }' "$work/client.log")
    written=$(awk '$1 == "reset" { print $3; exit }' "$work/client.log")
    reset_at=$(awk '$1 == "reset" { print $2; exit }' "$work/client.log")
    connected_at=$(awk '$1 == "connect" { n++ } n == 2 { print $2; exit }' "$work/client.log")
    sent=$(awk '$1 == "sent" { print $3 }' "$work/client.log")
    if [[ -z $new || -z $written || -z $sent ]]; then
        complain "the client was not reset and reconnected: $(tr '\n' ' ' <"$work/client.log") $(head -c 300 "$work/client.err")"
        return
    fi
    check_others "$old" "$new"
    [[ ${old%:*} == "$CLIENT" && ${new%:*} == "$CLIENT" ]] || complain "the client's endpoints are $old and $new"
    [[ ${on[$old]:-} =~ ^\ s[12]$ ]] || complain "$old (through the master): on${on[$old]:- no server}"
    [[ ${on[$new]:-} =~ ^\ s[12]$ ]] || complain "$new (through the backup): on${on[$new]:- no server}"
    local old_lines='^AM*D?$'
    [[ -z $wait_for_departure ]] || old_lines='^AM*D$'
    [[ ${sequence[$old]:-} =~ $old_lines ]] || complain "$old: lines (A arrival, M message, D departure): ${sequence[$old]:-none}"
    [[ ${sequence[$new]:-} =~ ^AM+D$ ]] || complain "$new: lines (A arrival, M message, D departure): ${sequence[$new]:-none}"
    got=$(awk -v t="${text[$old]:-}" 'BEGIN { n = split(t, a, ";"); print (n > 1 ? a[n - 1] : 0) }')
    [[ ${text[$old]:-} == "$(pieces 1 "$got")" && $got -le $written ]] ||
        complain "$old: not the first pieces the client wrote there: $(account "${text[$old]:-}" 1 "$written")"
    lost=$((written - got))
    [[ ${text[$new]:-} == "$(pieces $((written + 1)) "$sent")" ]] ||
        complain "$new: of the pieces $((written + 1))–$sent, $(account "${text[$new]:-}" $((written + 1)) "$sent")"
    if [[ -z $wait_for_departure ]]; then
        departure="not waited for (--wait-for-departure)"
    elif [[ -n ${departed_at[$old]:-} ]]; then
        after=$(awk -v a="$crashed_at" -v b="${departed_at[$old]}" 'BEGIN { printf "%.1f", b - a }')
        awk -v d="$after" -v bound="$DEPARTURE_BOUND" 'BEGIN { exit !(d <= bound) }' ||
            complain "$old: departed $after s after the crash, later than $DEPARTURE_BOUND s"
        departure="at +$after s"
    else
        departure="none within $DEPARTURE_BOUND s"
        complain "$old: no departure within $DEPARTURE_BOUND s of the crash"
    fi
    summary="the connection $old through the master was reset at +$(awk -v a="$crashed_at" -v b="$reset_at" 'BEGIN { printf "%.2f", b - a }') s ($(awk '$1 == "reset" { $1 = $2 = $3 = ""; print; exit }' "$work/client.log" | sed 's/^ *//')), $lost of the $written pieces it had written there lost;"
    summary+=" reconnected at +$(awk -v a="$crashed_at" -v b="$connected_at" 'BEGIN { printf "%.2f", b - a }') s as $new over${on[$new]:-?}, its $((sent - written)) pieces each once and in order;"
    summary+=" the old connection's departure $departure"
}

old_departed() {
    local old
    old=$(awk '$1 == "connect" { print $3; exit }' "$work/client.log")
    grep -q "用户$old离开了" "$work/s1.stamped" "$work/s2.stamped"
}
# The client's connections have departed, from its FIRST-th connect on.
client_departed() { # first
    local ep n=0
    while read -r _ _ ep; do
        ((++n < $1)) || grep -q "用户$ep离开了" "$work/s1.stamped" "$work/s2.stamped" || return 1
    done < <(grep '^connect ' "$work/client.log")
}

run_mode() {
    local started_at=$EPOCHREALTIME i first sync=yes summary="" takeover_time="" crashed_at departure
    local -A on=() sequence=() text=() times=() departed_at=()
    [[ $mode == nft ]] || sync=no
    work=$base/$mode
    mkdir "$work"
    build_topology "msgfo-$$-$mode"
    start_servers
    for i in 1 2; do
        if [[ $mode == haproxy ]]; then
            balance_haproxy "$i"
        else
            balance_nft "$i"
            [[ $sync == no ]] || start_conntrackd "$i"
        fi
        start_keepalived "$i" "$mode"
    done
    wait_for 10 lb1_master || fail "lb1 did not become master with lb2 its backup" "$work/lb1.keepalived.log"
    for i in 1 2; do gone "${keepalived_pid[i]}" && fail "keepalived on lb$i ended" "$work/lb$i.keepalived.log"; done
    start_client
    sleep "$BEFORE"
    wait_for 2 test -s "$work/client.log" || fail "the client did not connect" "$work/client.err"
    crash
    takeover || fail "lb2 did not take over within 5 s" "$work/lb2.keepalived.log"
    sleep "$AFTER"
    touch "$work/stop"
    wait_for 5 gone "$client_pid" || echo "$mode: the client did not stop within 5 s of being told (a write held up?)"
    stop "$client_pid"
    first=1
    if [[ $mode == haproxy && -n $wait_for_departure ]]; then
        echo "$mode: waiting up to $DEPARTURE_BOUND s after the crash for the departure of the connection through it"
        wait_for $((DEPARTURE_BOUND - ${AFTER%.*} - 1)) old_departed || true
    elif [[ $mode == haproxy ]]; then
        first=2
    fi
    [[ $mode == control ]] || wait_for 5 client_departed "$first" || true
    for i in 1 2; do stop "${server_pid[i]}"; done
    for i in 1 2; do wait_for 5 gone "${stamper_pid[i]}" || echo "$mode: s$i's output is not all read"; done
    errors=()
    read_outputs stamped
    case $mode in
    nft | control) check_nft ;;
    haproxy) check_haproxy ;;
    esac
    report
    delete_namespaces
    echo "$mode: $(seconds_since "$started_at") s"
}

report() {
    local commit=""
    [[ $mode != nft ]] ||
        commit=", its conntrackd commit done at +$(awk -v a="$crashed_at" '$3 == "done" && $2 == "MASTER" { t = $1 } END { printf "%.2f", t - a }' "$work/lb2.notify.log") s"
    echo "$mode: lb2 held $VIP and $GATEWAY $takeover_time s after lb1 crashed$commit"
    if [[ $mode == control ]]; then
        if ((${#errors[@]} == 0)); then
            echo "control: the connection carried on without conntrackd: the checks are broken" >&2
            status=1
        else
            echo "control: fails, as it must without conntrackd: ${errors[0]}"
            echo "control: $summary"
        fi
        return
    fi
    if ((${#errors[@]} == 0)); then
        echo "$mode: pass: $summary"
        return
    fi
    status=1
    echo "$mode: FAIL: ${#errors[@]} problems"
    printf '    %s\n' "${errors[@]:0:20}"
    echo "    $summary"
}

status=0
declare -a server_pid stamper_pid keepalived_pid
client_pid=""
for mode in "${modes[@]}"; do run_mode; done
exit "$status"
