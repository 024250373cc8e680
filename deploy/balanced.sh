#!/usr/bin/env bash
# Runs two servers behind a load balancer in private network namespaces and checks that every line names its real client.
#
# Options: deploy/balanced.sh --help.
#
# Exit status: 0 when every check passed in every mode that ran (a control passes when its
# checks fail); 1 when a check failed; 2 on a usage error or a missing server binary; 77
# when this machine cannot run it (not root, a tool or a kernel feature missing). See
# deploy/README.md.
#
# Some functions run only through trap or wait_for:
# shellcheck disable=SC2317
set -euo pipefail
# shellcheck source=deploy/lib.sh
source "$(dirname "$0")/lib.sh"

readonly VIP=198.18.0.100
readonly CONNECTIONS=4 # per client namespace
readonly ROUNDS=3      # messages per connection
readonly COLLECTOR=198.18.20.2
readonly UPLOAD_PORT=19532
readonly JOURNALD=/lib/systemd/systemd-journald
readonly JOURNAL_REMOTE=/lib/systemd/systemd-journal-remote
readonly JOURNAL_UPLOAD=/lib/systemd/systemd-journal-upload
readonly EDGE_NAME=messages.example.net # the name in the balancer's certificate
readonly PER_ADDRESS=4                  # connections one address may hold at the TLS edge

usage() {
    cat <<'EOF'
Usage: deploy/balanced.sh [--server PATH] [--only nft|haproxy|tls|journal]
       deploy/balanced.sh [--server PATH] --hiding-balancer | --unverifying-balancer
Runs two servers behind a load balancer in network namespaces of its own (as root) and
checks that every line names the client's own address and port, mode by mode:
  nft        nftables DNAT
  haproxy    HAProxy in transparent mode, with health checks and a server stopped
  tls        HAProxy ending TLS, client certificates from the run's own CA, and a limit
             of connections per address
  journal    nftables DNAT, each server's journal uploaded to a collector
Options:
  --server PATH           the server to run (default build/server, or $SERVER)
  --only MODE             run that mode alone
  --hiding-balancer       control: HAProxy in its default mode; the checks must fail
  --unverifying-balancer  control: the tls mode asking for no certificate; the checks must fail
  -h, --help              this text
KEEP=1 keeps the output files and says where.
Exit status: 0 when every check passed (for a control, when its checks failed, as they
must), 1 when a check failed (for a control, when its checks passed), 2 on a usage error
or a missing server, 77 when this machine cannot run it. See deploy/README.md.
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
server=${SERVER:-$repo/build/server}
inside=$repo/deploy/inside.sh
modes=(nft haproxy tls journal)
# The controls: each runs its one mode in place of all.
own_option() { # word
    case $1 in
    --hiding-balancer) modes=(hiding) ;;
    --unverifying-balancer) modes=(unverifying) ;;
    *) return 1 ;;
    esac
}
read_options "$@"

require_server "$server"
((EUID == 0)) || cannot_run "needs root (ip netns needs CAP_SYS_ADMIN, links and nft rules CAP_NET_ADMIN)"
for tool in ip ss nft; do
    command -v "$tool" >/dev/null || cannot_run "'$tool' is not installed (Debian: iproute2, nftables)"
done
if [[ " ${modes[*]} " == *" haproxy "* ]] && ! command -v haproxy >/dev/null; then
    leave_out haproxy "'haproxy' is not installed"
fi
tls_tools_missing() {
    local tool
    for tool in haproxy openssl ncat socat; do
        command -v "$tool" >/dev/null || { echo "'$tool' is not installed (Debian: haproxy, openssl, ncat, socat)" && return 0; }
    done
    return 1
}
if [[ " ${modes[*]} " == *" tls "* ]] && missing=$(tls_tools_missing); then leave_out tls "$missing"; fi
if [[ ${modes[*]} == unverifying ]] && missing=$(tls_tools_missing); then cannot_run "$missing"; fi
journal_tools_missing() {
    local tool
    for tool in "$JOURNALD" journalctl systemd-cat nsenter unshare; do
        command -v "$tool" >/dev/null || { echo "'$tool' is not installed (Debian: systemd, util-linux)" && return 0; }
    done
    [[ -x $JOURNAL_REMOTE && -x $JOURNAL_UPLOAD ]] || { echo "systemd-journal-remote is not installed" && return 0; }
    return 1
}
if [[ " ${modes[*]} " == *" journal "* ]] && missing=$(journal_tools_missing); then leave_out journal "$missing"; fi
if [[ ${modes[*]} == hiding ]] && ! command -v haproxy >/dev/null && ! command -v socat >/dev/null; then
    cannot_run "the hiding balancer needs 'haproxy' or 'socat'"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/balanced.XXXXXX")
clean_up_at_exit "$work"

# Addresses: client i is 198.18.i.2 behind the balancer's 198.18.i.1; server i is
# 198.18.1i.2 behind 198.18.1i.1; the journal mode's collector is 198.18.20.2. Each link
# is a veth pair made inside the namespaces.
server_address() { echo "198.18.1$1.2"; }
balancer_side() { echo "198.18.1$1.1"; }

build_topology() { # prefix mode
    local i ns names=(lb c1 c2 s1 s2)
    lb=$1-lb
    [[ $2 != journal ]] || names+=(col)
    for ns in "${names[@]/#/$1-}"; do
        setup "creating network namespace $ns" ip netns add "$ns"
        created+=("$ns")
        ip -n "$ns" link set lo up
    done
    for i in 1 2; do
        link "$1-c$i" "c$i" "198.18.$i"
        link "$1-s$i" "s$i" "198.18.1$i"
    done
    [[ $2 != journal ]] || link "$1-col" col "${COLLECTOR%.*}"
    ip -n "$lb" addr add "$VIP/32" dev lo
}

link() { # namespace name-on-balancer subnet-prefix
    setup "creating a veth pair" ip -n "$lb" link add name "$2" type veth peer name eth0 netns "$1"
    ip -n "$lb" addr add "$3.1/24" dev "$2"
    ip -n "$lb" link set "$2" up
    ip -n "$1" addr add "$3.2/24" dev eth0
    ip -n "$1" link set eth0 up
    ip -n "$1" route add default via "$3.1"
}

start_servers() { # prefix mode
    local i
    [[ $2 != journal ]] || start_collector "$1"
    for i in 1 2; do
        if [[ $2 == journal ]]; then
            : >"$work/s$i.err"
            nsenter --net="/run/netns/$1-s$i" unshare --mount --uts "$BASH" "$inside" journaled_server \
                "s$i" "$server" "$work/s$i.err" "http://$COLLECTOR:$UPLOAD_PORT" "$JOURNALD" "$JOURNAL_UPLOAD" \
                </dev/null >"$work/s$i.host" 2>&1 &
        else
            ip netns exec "$1-s$i" "$server" >"$work/s$i.out" 2>"$work/s$i.err" &
        fi
        started+=($!)
        server_pid[i]=$!
    done
    for i in 1 2; do
        wait_for 5 listening_in "$1-s$i" "src 0.0.0.0:$PORT" ||
            fail "server s$i is not listening" "$work/s$i.$([[ $2 == journal ]] && echo host || echo err)"
    done
}

start_collector() { # prefix
    setup "making a mount and a UTS namespace (unshare)" unshare --mount --uts true
    mkdir "$work/collected"
    ip netns exec "$1-col" "$JOURNAL_REMOTE" --listen-http="$UPLOAD_PORT" --split-mode=host \
        --output="$work/collected/" >"$work/collector.log" 2>&1 &
    started+=($!)
    collector_pid=$!
    wait_for 5 listening_in "$1-col" "sport = :$UPLOAD_PORT" || fail "the collector is not listening" "$work/collector.log"
}

balance_nft() {
    ip netns exec "$lb" bash -c 'echo 1 >/proc/sys/net/ipv4/ip_forward'
    setup "loading nftables DNAT with numgen (nf_tables, nft_nat, nft_numgen)" ip netns exec "$lb" nft -f - \
        <<<"$(deployed nftables/dnat.nft "$VIP" "$(server_address 1)" "$(server_address 2)")"
}

# deploy/haproxy's configuration: transparent, or hiding the client (no source line), or
# ending TLS for the clients, verifying their certificates or not, and then without health
# checks, so that the servers' lines come from clients alone.
balance_haproxy() { # transparent|hiding|tls-verify|tls-none
    local addresses=("$VIP" "$(server_address 1)" "$(server_address 2)") pki=$work/pki
    [[ $1 == hiding ]] || deliver_replies_to_proxy "$lb"
    {
        echo "$HAPROXY_HEADER"
        case $1 in
        transparent) deployed haproxy/balancer.cfg "${addresses[@]}" "$QUICK_CHECKS" ;;
        hiding) deployed haproxy/balancer.cfg "${addresses[@]}" "$QUICK_CHECKS" '/usesrc client/d' ;;
        tls-*)
            deployed haproxy/edge.cfg "${addresses[@]}" "s|/etc/haproxy/edge/|$pki/|g" \
                "$([[ $1 == tls-verify ]] || echo 's/ca-file .* verify required/verify none/')"
            echo
            deployed haproxy/balancer.cfg "${addresses[@]}" '/^frontend/,/^$/d' '/default-server check/d'
            ;;
        esac
    } >"$work/haproxy.cfg"
    ip netns exec "$lb" haproxy -db -f "$work/haproxy.cfg" >"$work/balancer.log" 2>&1 &
    started+=($!)
    balancer_pid=$!
    wait_for 5 listening_in "$lb" "src $VIP:$PORT" || fail "haproxy is not listening" "$work/balancer.log"
}

balance_hiding() {
    if command -v haproxy >/dev/null; then
        balance_haproxy hiding
        return
    fi
    # Without HAProxy, a plain userspace forwarder to the first server hides the client too.
    ip netns exec "$lb" socat "TCP-LISTEN:$PORT,bind=$VIP,fork,reuseaddr" "TCP:$(server_address 1):$PORT" \
        >"$work/balancer.log" 2>&1 &
    started+=($!)
    balancer_pid=$!
    wait_for 5 listening_in "$lb" "src $VIP:$PORT" || fail "socat is not listening" "$work/balancer.log"
}

# The TLS edge's certificates, made as deploy/README.md makes them: a CA (its directory
# stands for the machine it is kept on), the balancer's certificate, one per client, an
# expired one, a revoked one with the CRL that names it, and one from another CA. A
# subshell: its own directory, its helpers and its output in the log.
make_certificates() ( # directory log
    exec >"$2" 2>&1
    mkdir -m 700 "$1" && cd "$1" || return 1
    mkdir -m 700 ca other-ca
    key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
    # The CA, with the database `openssl ca` keeps of what it signed and revoked.
    (
        cd ca && mkdir issued && : >index.txt && echo 1000 >serial && echo 1000 >crlnumber
        cat >ca.cnf <<'EOF'
[ca]
default_ca = edge_ca

[edge_ca]
dir = .
certificate = ca.pem
private_key = ca.key
database = index.txt
new_certs_dir = issued
serial = serial
crlnumber = crlnumber
default_md = sha256
default_days = 825
default_crl_days = 30
policy = any_name
unique_subject = no

[any_name]
commonName = supplied
EOF
        key ca.key && openssl req -x509 -new -key ca.key -days 3650 -subj "/CN=message-server edge CA" -out ca.pem
    ) || return 1
    # Each certificate from a request; the CA signs it with the uses given.
    sign() { # name extensions [openssl-ca-options...]
        local name=$1 extensions=$2
        shift 2
        key "$name.key" && openssl req -new -key "$name.key" -subj "/CN=$name" -out "$name.csr" &&
            (cd ca && openssl ca -batch -config ca.cnf -notext -in "../$name.csr" -out "../$name.pem" \
                -extfile <(printf '%s\n' "$extensions") "$@")
    }
    sign "$EDGE_NAME" "subjectAltName=DNS:$EDGE_NAME"$'\n'"extendedKeyUsage=serverAuth" &&
        cat "$EDGE_NAME.pem" "$EDGE_NAME.key" >balancer.pem || return 1
    for name in c1 c2 revoked; do sign "$name" "extendedKeyUsage=clientAuth" || return 1; done
    sign expired "extendedKeyUsage=clientAuth" -startdate 20200101000000Z -enddate 20210101000000Z || return 1
    (cd ca && openssl ca -config ca.cnf -revoke ../revoked.pem && openssl ca -config ca.cnf -gencrl -out ../crl.pem) || return 1
    # Another CA under the same name: only its key tells it apart.
    cp ca/ca.pem . &&
        (cd other-ca && key ca.key && openssl req -x509 -new -key ca.key -days 3650 -subj "/CN=message-server edge CA" -out ca.pem) &&
        key stranger.key && openssl req -new -key stranger.key -subj /CN=stranger -out stranger.csr &&
        openssl x509 -req -in stranger.csr -CA other-ca/ca.pem -CAkey other-ca/ca.key -CAcreateserial -days 825 \
            -extfile <(echo extendedKeyUsage=clientAuth) -out stranger.pem
)

# HAProxy ends TLS for the clients, and asks each for a certificate from the CA, not
# revoked; a connection to a server, from the client's own address and port, follows only
# a handshake that succeeded. nftables refuses a source address its connections over
# PER_ADDRESS. The control's balancer asks for no certificate.
balance_tls() { # verify|none
    local i
    setup "making the certificates (openssl)" make_certificates "$work/pki" "$work/pki.log"
    grep -q "ct count over $PER_ADDRESS " "$DEPLOY_DIR/nftables/edge.nft" ||
        fail "deploy/nftables/edge.nft does not limit an address to $PER_ADDRESS connections"
    setup "loading the per-address limit (nft_connlimit)" ip netns exec "$lb" nft -f - \
        <<<"$(deployed nftables/edge.nft "$VIP" "$(server_address 1)" "$(server_address 2)")"
    # Every SYN that reaches a server, by its source address and port.
    for i in 1 2; do
        setup "loading a dynamic set in s$i" ip netns exec "$prefix-s$i" nft -f - <<EOF
table ip seen {
    set syn {
        type ipv4_addr . inet_service
        size 65535
        flags dynamic
    }

    chain input {
        type filter hook input priority filter; policy accept;
        tcp dport $PORT tcp flags & (syn | ack) == syn add @syn { ip saddr . tcp sport }
    }
}
EOF
    done
    balance_haproxy "tls-$1"
}

connection_text() { # tag
    local round
    for ((round = 1; round <= ROUNDS; round++)); do printf '%s' "$1 你好 $round;"; done
}

run_clients() { # prefix output-file client-numbers...
    local prefix=$1 out=$2 i pids=()
    shift 2
    : >"$work/$out"
    for i in "$@"; do
        ip netns exec "$prefix-c$i" "$BASH" "$inside" interleaved_clients "c$i" "$VIP" "$PORT" "$CONNECTIONS" "$ROUNDS" \
            >"$work/c$i.used" 2>"$work/c$i.err" &
        pids+=($!)
    done
    for i in "$@"; do
        wait "${pids[0]}" || fail "client c$i could not connect through the balancer" "$work/c$i.err"
        pids=("${pids[@]:1}")
        cat "$work/c$i.used" >>"$work/$out"
    done
    cat "$work/$out" >>"$work/used"
    sed 's/^[^ ]* \(.*\)$/用户\1离开了.../' "$work/used" >"$work/departures"
    # The checks name each missing departure; this says why they may be missing.
    wait_for 5 all_departed "$mode" ||
        echo "$mode: after 5 s, $(departed "$mode") of $(wc -l <"$work/used") departures had come out; checking what there is" >&2
}

# Runs one client in its namespace from a given source port, so that its address and port
# are known, for at most 5 s: it sends its text, then what comes on standard input, and
# closes at its end. The commands are deploy/README.md's for a client.
tls_client() { # in|handshake|limit tag client-number port how [certificate-name]
    local expected=$1 tag=$2 ns=$prefix-c$3 source="198.18.$3.2" port=$4 how=$5 name=${6:-} status=0
    local pki=$work/pki cert=()
    [[ -z $name ]] || case $how in
    s_client) cert=(-cert "$pki/$name.pem" -key "$pki/$name.key") ;;
    ncat) cert=(--ssl-cert "$pki/$name.pem" --ssl-key "$pki/$name.key") ;;
    socat) cert=("cert=$pki/$name.pem,key=$pki/$name.key,") ;;
    esac
    if [[ $expected == in ]]; then
        echo "$tag $source:$port" >>"$work/in"
    else
        echo "$tag $source:$port $expected" >>"$work/refused"
    fi
    case $how in
    s_client)
        { connection_text "$tag" && cat; } | ip netns exec "$ns" timeout 5 openssl s_client -connect "$VIP:$PORT" \
            -bind "$source:$port" "${cert[@]}" -CAfile "$pki/ca.pem" -verify_return_error \
            -verify_hostname "$EDGE_NAME" -quiet -no_ign_eof
        ;;
    ncat)
        { connection_text "$tag" && cat; } | ip netns exec "$ns" timeout 5 ncat --ssl "${cert[@]}" --ssl-verify \
            --ssl-trustfile "$pki/ca.pem" --ssl-servername "$EDGE_NAME" -s "$source" -p "$port" "$VIP" "$PORT"
        ;;
    socat)
        { connection_text "$tag" && cat; } | ip netns exec "$ns" timeout 5 socat -u STDIN \
            "OPENSSL:$VIP:$PORT,${cert[*]}cafile=$pki/ca.pem,commonname=$EDGE_NAME,bind=$source:$port"
        ;;
    plain)
        { connection_text "$tag" && cat; } | ip netns exec "$ns" timeout 5 socat -u STDIN "TCP:$VIP:$PORT,bind=$source:$port"
        ;;
    esac >>"$work/$tag.log" 2>&1 || status=$?
    echo "exit status $status" >>"$work/$tag.log"
    [[ $expected != in || $status == 0 ]] || fail "client $tag ($how) failed" "$work/$tag.log"
}

run_tls_cases() {
    local i fd fifo writers=() held=()
    : >"$work/in" && : >"$work/refused"
    # c1 holds as many connections as one address may; the next one from c1 is refused,
    # while c2 still gets in.
    for ((i = 1; i <= PER_ADDRESS; i++)); do
        fifo=$work/held$i && mkfifo "$fifo"
        tls_client in "c1.held$i" 1 "4102$i" s_client c1 <"$fifo" &
        held+=($!)
        started+=($!)
        exec {fd}>"$fifo"
        writers+=("$fd")
    done
    wait_for 5 arrived $PER_ADDRESS || fail "c1's first $PER_ADDRESS connections did not all arrive" "$work/balancer.log"
    tls_client limit c1.over-limit 1 41030 s_client c1 </dev/null
    tls_client in c2.beside-limit 2 42030 socat c2 </dev/null
    for fd in "${writers[@]}"; do exec {fd}>&-; done
    for i in "${held[@]}"; do
        wait "$i" || exit 1
        stop "$i"
    done
    {
        tls_client in c1.s_client 1 41001 s_client c1
        tls_client in c1.ncat 1 41002 ncat c1
        tls_client in c2.socat 2 42001 socat c2
        tls_client handshake c1.no-certificate 1 41011 s_client
        tls_client handshake c1.other-ca 1 41012 s_client stranger
        tls_client handshake c2.expired 2 42011 s_client expired
        tls_client handshake c2.revoked 2 42012 s_client revoked
        tls_client handshake c2.plain-tcp 2 42013 plain
    } </dev/null
    cp "$work/in" "$work/used"
    sed 's/^[^ ]* \(.*\)$/用户\1离开了.../' "$work/used" >"$work/departures"
    wait_for 5 all_departed "$mode" ||
        echo "$mode: after 5 s, $(departed "$mode") of $(wc -l <"$work/used") departures had come out; checking what there is" >&2
}

arrived() { # count
    local n
    n=$(cat "$work/s1.out" "$work/s2.out" | grep -c '进入$' || true)
    ((n >= $1))
}

# Once HAProxy's health checks find s2 gone, every new connection must go to s1.
fail_over() { # prefix
    stop "${server_pid[2]}"
    wait_for 5 grep -q "servers/s2 is DOWN" "$work/balancer.log" ||
        fail "haproxy did not mark s2 down" "$work/balancer.log"
    run_clients "$1" failover 1
}

departed() { # mode
    [[ $1 != journal ]] || collect_rows
    if [[ $1 == hiding ]]; then # its lines name no client: count every departure
        cat "$work/s1.out" "$work/s2.out" | grep -c '离开了\.\.\.$' || true
    else
        cat "$work/s1.out" "$work/s2.out" | grep -Fxc -f "$work/departures" || true
    fi
}

# Command substitutions stay out of (( )): a signal's trap that runs while bash expands
# one in there breaks its parsing, and the script ends with status 2 before its cleanup.
all_departed() { # mode
    local count expected
    count=$(departed "$1")
    expected=$(wc -l <"$work/used")
    ((count >= expected))
}

# The message server's rows in the collector's journal, in its order, as "seconds.micro
# host message-server[pid]: row" (what -o short-precise shows, with the time a number),
# and each server's rows alone in its .out file for the checks.
collect_rows() {
    local i
    journalctl -q -m -D "$work/collected" -o short-unix SYSLOG_IDENTIFIER=message-server \
        >"$work/merged" 2>"$work/merged.err" || : >"$work/merged"
    for i in 1 2; do sed -n "s/^[0-9.]* s$i message-server\[[0-9]*\]: //p" "$work/merged" >"$work/s$i.out"; done
}

# Every connection a client made must have come out whole on one server with its own text.
check_clients() {
    local tag ep
    while read -r tag ep; do
        tag_of[$ep]=$tag
        if [[ -z ${on[$ep]:-} ]]; then
            complain "$tag ($ep): no line on either server names it"
            continue
        fi
        [[ ${on[$ep]} != *" "*" "* ]] || complain "$tag ($ep): lines on both servers:${on[$ep]}"
        [[ ${sequence[$ep]} =~ ^AM*D$ ]] || complain "$tag ($ep): lines out of order or missing: ${sequence[$ep]} (A arrival, M message, D departure)"
        [[ ${text[$ep]:-} == "$(connection_text "$tag")" ]] ||
            complain "$tag ($ep): text '${text[$ep]:-}', sent '$(connection_text "$tag")'"
        got[${on[$ep]# }]=$((${got[${on[$ep]# }]:-0} + 1))
    done <"$work/used"
}

# A refused client leaves no line and no SYN on a server: the balancer connects to a
# server only after a handshake that succeeded, and every SYN a server got is from a
# client let in.
check_edge() {
    local tag ep s
    while read -r tag ep how; do
        tag_of[$ep]=$tag
        [[ -z ${on[$ep]:-} ]] || complain "$tag ($ep), to be refused, has lines ${sequence[$ep]} on${on[$ep]}"
        for s in 1 2; do
            ! grep -qFx "$ep" "$work/s$s.syn" || complain "$tag ($ep), to be refused, opened a connection to s$s (a SYN)"
        done
        if [[ $how == handshake ]]; then
            grep -qE "^${ep//./\\.} \[[^]]*\] messages/1: SSL" "$work/balancer.log" ||
                complain "$tag ($ep): the balancer logged no failed handshake for it"
        else
            grep -q 'Connection refused' "$work/$tag.log" || complain "$tag ($ep): its connection was not refused"
        fi
    done <"$work/refused"
    for s in 1 2; do
        while read -r ep; do
            grep -qF " $ep" "$work/in" || grep -qF " $ep" "$work/refused" || complain "s$s got a SYN from $ep, which no client used"
        done <"$work/s$s.syn"
    done
}

# HAProxy's health checks come from the balancer's own address and carry no text.
health_check() { # endpoint
    [[ $mode != nft && $mode != tls && $mode != unverifying && ${sequence[$1]} =~ ^A?D?$ &&
        ${1%:*} == "$(balancer_side "${on[$1]: -1}")" ]]
}

unclaimed() { # endpoint
    local tag
    while read -r tag _; do
        [[ ${text[$1]:-} != "$(connection_text "$tag")" ]] || echo ", carrying the text $tag sent from another address"
    done <"$work/used"
}

check_failover() {
    local tag ep
    while read -r tag ep; do
        [[ ${on[$ep]:-} == " s1" ]] || complain "$tag ($ep), sent after s2 went down, is on${on[$ep]:- no server}"
    done <"$work/failover"
}

# The collector's journal holds only the two servers' rows, in the order their journals
# received them; how often it turns from one server to the other shows they are merged.
check_merged() {
    local stamp host previous=0 last=""
    turns=0
    [[ ! -s $work/merged.err ]] || complain "journalctl: $(head -c 300 "$work/merged.err")"
    while read -r stamp host _; do
        [[ $host == s[12] ]] || complain "collector: a row from host '$host'"
        ((10#${stamp/./} >= previous)) || complain "collector: a row received before the one above it: $stamp $host"
        previous=10#${stamp/./}
        [[ -z $last || $host == "$last" ]] || turns=$((turns + 1))
        last=$host
    done <"$work/merged"
}

check_outputs() { # mode
    local -A on=() sequence=() text=() tag_of=() got=()
    local health_checks=0 turns s
    errors=()
    read_outputs out
    check_clients
    [[ $1 != tls && $1 != unverifying ]] || check_edge
    check_others "${!tag_of[@]}"
    for s in s1 s2; do ((${got[$s]:-0} > 0)) || complain "$s got no client connection"; done
    [[ $1 != haproxy ]] || check_failover
    [[ $1 != journal ]] || check_merged
    if ((${#errors[@]} == 0)); then
        echo "$1: pass: $(wc -l <"$work/used") connections from 2 clients, s1 got ${got[s1]}, s2 got ${got[s2]}," \
            "each whole on one server under the client's own address and port"
        [[ $1 != haproxy ]] ||
            echo "$1: after s2 went down, all $(wc -l <"$work/failover") new connections went to s1; $health_checks health checks left lines"
        [[ $1 != tls ]] ||
            echo "$1: refused, with no line and no connection to a server: $(awk '{ printf "%s%s", sep, $1; sep = ", " }' "$work/refused")"
        [[ $1 != journal ]] ||
            echo "$1: all $(wc -l <"$work/merged") rows in the collector's journal, from s1 and s2 by upload, in the order received, turning from one server to the other $turns times"
        return 0
    fi
    echo "$1: FAIL: ${#errors[@]} problems"
    printf '    %s\n' "${errors[@]:0:20}"
    ((${#errors[@]} <= 20)) || echo "    ... and $((${#errors[@]} - 20)) more"
    for s in 1 2; do
        echo "    s$s's first rows:"
        head -n 6 "$work/s$s.out" | sed 's/^/        /'
    done
    return 1
}

run_mode() { # mode
    local prefix="msgsrv-$$-$1" started_at=$EPOCHREALTIME
    build_topology "$prefix" "$1"
    start_servers "$prefix" "$1"
    case $1 in
    nft | journal) balance_nft ;;
    haproxy) balance_haproxy transparent ;;
    hiding) balance_hiding ;;
    tls) balance_tls verify ;;
    unverifying) balance_tls none ;;
    esac
    : >"$work/used"
    if [[ $1 == tls || $1 == unverifying ]]; then run_tls_cases; else run_clients "$prefix" first 1 2; fi
    [[ $1 != haproxy ]] || fail_over "$prefix"
    [[ -z ${balancer_pid:-} ]] || stop "$balancer_pid"
    balancer_pid=""
    for s in 1 2; do stop "${server_pid[s]}"; done
    if [[ $1 == tls || $1 == unverifying ]]; then
        for s in 1 2; do
            ip netns exec "$prefix-s$s" nft list set ip seen syn | grep -oE '[0-9.]+ \. [0-9]+' | tr -d ' ' | tr . : |
                sed -E 's/^([0-9]+):([0-9]+):([0-9]+):([0-9]+):/\1.\2.\3.\4:/' >"$work/s$s.syn" || true
        done
    fi
    if [[ $1 == journal ]]; then
        stop "$collector_pid"
        collect_rows
    fi
    check_outputs "$1" || status=1
    delete_namespaces
    echo "$1: $(seconds_since "$started_at") s"
}

status=0
declare -a server_pid
balancer_pid=""
collector_pid=""
for mode in "${modes[@]}"; do run_mode "$mode"; done
# A control passes when its checks fail.
case ${modes[*]} in
unverifying) control="behind a balancer that verifies no certificate" ;;
hiding) control="behind a balancer that hides the client" ;;
*) control="" ;;
esac
if [[ -n $control && $status != 0 ]]; then
    echo "control: the checks failed, as they must $control"
    status=0
elif [[ -n $control ]]; then
    echo "control: the checks passed $control: they are broken" >&2
    status=1
fi
exit "$status"
