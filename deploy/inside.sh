# What balanced.sh and failover.sh run inside their namespaces, each in a bash of its own:
# bash deploy/inside.sh FUNCTION ARGUMENT...
# Without set -e, as each function says itself where it gives up.
# shellcheck shell=bash
# shellcheck source=deploy/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# balanced.sh's client: opens the connections, prints "tag address:port" for each, sends
# every connection's text interleaved with the others', then closes them all.
interleaved_clients() { # name vip port connections rounds
    local name=$1 vip=$2 port=$3 count=$4 rounds=$5 i round fd endpoint
    local -a fds=()
    for ((i = 0; i < count; i++)); do
        exec {fd}<>"/dev/tcp/$vip/$port"
        fds+=("$fd")
        endpoint=$(local_endpoint "$fd") || return 1
        echo "$name.$i $endpoint"
    done
    for ((round = 1; round <= rounds; round++)); do
        for ((i = 0; i < count; i++)); do printf '%s' "$name.$i 你好 $round;" >&"${fds[i]}"; done
    done
    for fd in "${fds[@]}"; do exec {fd}>&-; done
}

# failover.sh's client: a numbered piece ("1;", "2;", …) every 10 ms until the stop file
# appears, reconnecting when a write fails; prints each connection's local endpoint and,
# at a reset, how many pieces it had written.
steady_client() { # vip port stop-file
    local vip=$1 port=$2 stop=$3 n=0 fd pause error
    trap '' PIPE
    exec {pause}<> <(:)
    connect() { exec {fd}<>"/dev/tcp/$vip/$port" && echo "connect $EPOCHREALTIME $(local_endpoint "$fd")"; }
    connect || return 1
    while [[ ! -e $stop ]] && ((n < 60000)); do
        n=$((n + 1))
        if ! printf '%d;' "$n" 1>&"$fd" 2>"$stop.error"; then
            error=$(<"$stop.error")
            echo "reset $EPOCHREALTIME $((n - 1)) ${error##*: }"
            exec {fd}>&-
            connect || return 1
            printf '%d;' "$n" >&"$fd" || return 1
        fi
        read -r -t 0.01 -u "$pause" || true
    done
    echo "sent $EPOCHREALTIME $n"
    exec {fd}>&-
}

# balanced.sh's journal mode, in a server's namespace with a mount and UTS namespace of
# its own: a journald on tmpfs, named by the host name it sees, the server with its
# standard output a stream of that journal, as a unit's would be, and an uploader of the
# journal to the collector. TERM stops the server, then the other two.
journaled_server() { # host-name server error-file collector-url journald uploader
    local journald server upload
    hostname "$1" && mount -t tmpfs -o mode=0755 tmpfs /run || return 1
    if [[ -d /var/log/journal ]]; then mount -t tmpfs tmpfs /var/log/journal || return 1; fi
    mkdir -p /run/systemd/journald.conf.d || return 1
    # The machine's kernel messages would be read into every server's journal.
    printf '[Journal]\nStorage=volatile\nReadKMsg=no\n' >/run/systemd/journald.conf.d/collected.conf || return 1
    "$5" &
    journald=$!
    wait_for 5 systemd-cat true 2>/dev/null || { echo "journald did not start" && kill "$journald" && return 1; }
    # shellcheck disable=SC2016 # the inner bash expands them
    systemd-cat -t message-server bash -c 'exec "$0" 2>"$1"' "$2" "$3" &
    server=$!
    "$6" --url="$4" &
    upload=$!
    trap 'end_within 2 "$server"; end_within 1 "$upload" "$journald"; exit 0' TERM
    wait
}

# Sends TERM and gives the processes a few seconds before KILL, all within the 5 s that
# stop allows the caller: an uploader in the middle of a transfer takes TERM only at its
# end. Each is reaped here, never left to the machine's init.
end_within() { # seconds pid...
    local seconds=$1 pid
    shift
    kill "$@" 2>/dev/null
    for pid; do wait_for "$seconds" gone "$pid" || kill -KILL "$pid" 2>/dev/null; done
    wait "$@" 2>/dev/null
}

case ${1:-} in
interleaved_clients | steady_client | journaled_server) "$@" ;;
*)
    echo "Usage: bash deploy/inside.sh interleaved_clients|steady_client|journaled_server ARGUMENT..." >&2
    exit 2
    ;;
esac
