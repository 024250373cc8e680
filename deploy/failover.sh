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
    echo "Usage: deploy/failover.sh [--server PATH] [--only nft|control|haproxy]"
}

repo=$(cd "$(dirname "$0")/.." && pwd)
server=${SERVER:-$repo/build/server}
inside=$repo/deploy/inside.sh
modes=(nft control haproxy)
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

# nftables DNAT as in balanced.sh, on both balancers. Loose pick-up off, and what conntrack
# finds invalid dropped: a backup that has no entry for a connection must neither send it
# to a server of its own choosing nor answer it with a reset, but wait for conntrackd.
balance_nft() { # i
    local ns=$p-lb$1
    ns_sysctl "$ns" net.ipv4.ip_forward 1
    setup "loading nftables DNAT (nf_tables, nft_nat, nft_numgen, nf_conntrack)" ip netns exec "$ns" nft -f - <<EOF
table ip balancer {
    chain prerouting {
        type nat hook prerouting priority dstnat;
        ip daddr $VIP tcp dport $PORT dnat to numgen inc mod 2 map { 0 : 198.18.10.21, 1 : 198.18.10.22 }
    }
    chain invalid {
        type filter hook prerouting priority mangle;
        ct state invalid drop
    }
}
EOF
    ns_sysctl "$ns" net.netfilter.nf_conntrack_tcp_loose 0
    printf '#!/bin/sh\nexec nft list table ip balancer >/dev/null\n' >"$work/lb$1.alive"
}

start_conntrackd() { # i
    local other=$((3 - $1)) conf=$work/lb$1.conntrackd.conf
    cat >"$conf" <<EOF
Sync {
    Mode FTFW {
        DisableExternalCache off
    }
    UDP {
        IPv4_address 198.18.30.$1
        IPv4_Destination_Address 198.18.30.$other
        Port 3780
        Interface sync
        SndSocketBuffer 1249280
        RcvSocketBuffer 1249280
        Checksum on
    }
}
General {
    HashSize 8192
    HashLimit 65535
    LogFile $work/lb$1.conntrackd.log
    Syslog off
    LockFile $work/lb$1.conntrackd.lock
    UNIX {
        Path $work/lb$1.conntrackd.ctl
    }
    NetlinkBufferSize 2097152
    NetlinkBufferSizeMaxGrowth 8388608
    Filter From Kernelspace {
        Protocol Accept {
            TCP
        }
        Address Ignore {
            IPv4_address 127.0.0.1
            IPv4_address 198.18.30.0/24
        }
    }
}
EOF
    ip netns exec "$p-lb$1" conntrackd -C "$conf" >"$work/lb$1.conntrackd.out" 2>&1 &
    started+=($!)
    wait_for 5 test -S "$work/lb$1.conntrackd.ctl" || fail "conntrackd on lb$1 did not start" "$work/lb$1.conntrackd.out"
    # keepalived runs it on each change of state; the new master writes the connections
    # it was sent into its kernel table and takes over sending, a backup asks for them.
    cat >"$work/lb$1.notify" <<EOF
#!/bin/sh
ct() { conntrackd -C $conf "\$@" >>$work/lb$1.notify.log 2>&1; }
echo "\$(date +%s.%N) \$3" >>$work/lb$1.notify.log
case \$3 in
MASTER) ct -c && ct -f && ct -R && ct -B ;;
BACKUP) ct -n ;;
FAULT) ct -t ;;
esac
echo "\$(date +%s.%N) \$3 done" >>$work/lb$1.notify.log
EOF
    chmod 700 "$work/lb$1.notify"
}

# HAProxy in transparent mode as in balanced.sh, on both balancers; the backup binds the
# service's address before it has it.
balance_haproxy() { # i
    local ns=$p-lb$1
    ns_sysctl "$ns" net.ipv4.ip_nonlocal_bind 1
    deliver_replies_to_proxy "$ns"
    cat >"$work/lb$1.haproxy.cfg" <<EOF
defaults
    mode tcp
    timeout connect 2s
    timeout client 30s
    timeout server 30s

frontend messages
    bind $VIP:$PORT
    default_backend servers

backend servers
    balance roundrobin
    source 0.0.0.0 usesrc client
    default-server check inter 300ms fall 2 rise 1
    server s1 198.18.10.21:$PORT
    server s2 198.18.10.22:$PORT
EOF
    ip netns exec "$ns" haproxy -db -f "$work/lb$1.haproxy.cfg" >"$work/lb$1.haproxy.log" 2>&1 &
    started+=($!)
    wait_for 5 listening_in "$ns" "src $VIP:$PORT" || fail "haproxy on lb$1 is not listening" "$work/lb$1.haproxy.log"
    # Every namespace's HAProxy is one process name on the machine: ask for the socket.
    # shellcheck disable=SC2016 # for the check's shell
    printf '#!/bin/sh\n[ -n "$(ss -Hltn "src %s:%s")" ]\n' "$VIP" "$PORT" >"$work/lb$1.alive"
}

start_keepalived() { # i notify(yes/no)
    local conf=$work/lb$1.keepalived.conf notify=""
    chmod 700 "$work/lb$1.alive"
    [[ $2 != yes ]] || notify="notify $work/lb$1.notify"
    cat >"$conf" <<EOF
global_defs {
    router_id lb$1
    enable_script_security
    script_user root
}

vrrp_script balancer_alive {
    script "$work/lb$1.alive"
    interval 1
    fall 2
    rise 1
}

vrrp_instance balancer {
    state BACKUP
    interface eth0
    virtual_router_id 51
    version 3
    priority $((200 - 50 * $1))
    advert_int 0.1
    virtual_ipaddress {
        $VIP/24 dev eth0
        $GATEWAY/24 dev eth1
    }
    track_script {
        balancer_alive
    }
    $notify
}
EOF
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

# Endpoints no client used are HAProxy's health checks (a balancer's own address, no
# text) or wrong.
check_others() { # client-endpoints...
    local ep
    for ep in "${!on[@]}"; do
        [[ " $* " != *" $ep "* ]] || continue
        if [[ $mode == haproxy && ${sequence[$ep]} =~ ^A?D?$ && ${ep%:*} =~ ^198\.18\.10\.1[12]$ ]]; then
            continue
        fi
        complain "${on[$ep]# }: lines ${sequence[$ep]} name $ep, which the client did not use"
    done
}

# The connection must have carried on through the backup: one arrival on one server,
# every piece once and in order, the departure after the client closed.
check_nft() {
    local ep sent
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
# whole, both under its own address, and the old one departs within the bound.
check_haproxy() {
    local old new written sent reset_at connected_at got lost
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
    [[ ${sequence[$old]:-} =~ ^AM*D$ ]] || complain "$old: lines (A arrival, M message, D departure): ${sequence[$old]:-none}"
    [[ ${sequence[$new]:-} =~ ^AM+D$ ]] || complain "$new: lines (A arrival, M message, D departure): ${sequence[$new]:-none}"
    got=$(awk -v t="${text[$old]:-}" 'BEGIN { n = split(t, a, ";"); print (n > 1 ? a[n - 1] : 0) }')
    [[ ${text[$old]:-} == "$(pieces 1 "$got")" && $got -le $written ]] ||
        complain "$old: not the first pieces the client wrote there: $(account "${text[$old]:-}" 1 "$written")"
    lost=$((written - got))
    [[ ${text[$new]:-} == "$(pieces $((written + 1)) "$sent")" ]] ||
        complain "$new: of the pieces $((written + 1))–$sent, $(account "${text[$new]:-}" $((written + 1)) "$sent")"
    if [[ -n ${departed_at[$old]:-} ]]; then
        departure=$(awk -v a="$crashed_at" -v b="${departed_at[$old]}" 'BEGIN { printf "%.1f", b - a }')
        awk -v d="$departure" -v bound="$DEPARTURE_BOUND" 'BEGIN { exit !(d <= bound) }' ||
            complain "$old: departed $departure s after the crash, later than $DEPARTURE_BOUND s"
    else
        departure="none"
        complain "$old: no departure within $DEPARTURE_BOUND s of the crash"
    fi
    summary="the connection $old through the master was reset at +$(awk -v a="$crashed_at" -v b="$reset_at" 'BEGIN { printf "%.2f", b - a }') s ($(awk '$1 == "reset" { $1 = $2 = $3 = ""; print; exit }' "$work/client.log" | sed 's/^ *//')), $lost of the $written pieces it had written there lost;"
    summary+=" reconnected at +$(awk -v a="$crashed_at" -v b="$connected_at" 'BEGIN { printf "%.2f", b - a }') s as $new over${on[$new]:-?}, its $((sent - written)) pieces each once and in order;"
    summary+=" the old connection's departure at +$departure s"
}

old_departed() {
    local old
    old=$(awk '$1 == "connect" { print $3; exit }' "$work/client.log")
    grep -q "用户$old离开了" "$work/s1.stamped" "$work/s2.stamped"
}
client_departed() {
    local ep
    while read -r _ _ ep; do
        grep -q "用户$ep离开了" "$work/s1.stamped" "$work/s2.stamped" || return 1
    done < <(grep '^connect ' "$work/client.log")
}

run_mode() {
    local started_at=$EPOCHREALTIME i sync=yes summary="" takeover_time="" crashed_at departure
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
        start_keepalived "$i" "$sync"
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
    if [[ $mode == haproxy ]]; then
        echo "$mode: waiting up to $DEPARTURE_BOUND s after the crash for the departure of the connection through it"
        wait_for $((DEPARTURE_BOUND - ${AFTER%.*} - 1)) old_departed || true
    fi
    [[ $mode == control ]] || wait_for 5 client_departed || true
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
