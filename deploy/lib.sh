# What the deploy/ scripts share: the locale, the exit status for a
# machine that cannot run them, the server's port and the helpers; sourced, not run.
# shellcheck shell=bash

export LC_ALL=C

readonly CANNOT_RUN=77
# shellcheck disable=SC2034 # for the scripts that source this
readonly PORT=8001

cannot_run() {
    echo "${0##*/}: cannot run here: $*" >&2
    exit "$CANNOT_RUN"
}

# Ends the script with status 1: the message, under the sourcing script's $mode where it
# has one running, then the end of a file that shows why.
fail() { # message [file-to-show]
    echo "${mode:-${0##*/}}: FAIL: $1" >&2
    [[ -z ${2:-} || ! -s $2 ]] || tail -n 20 "$2" | sed 's/^/    /' >&2
    exit 1
}

# Ends the script with status 2 unless the path is a program to run.
require_server() { # path
    [[ -x $1 ]] || {
        echo "${0##*/}: no server binary at $1 (build it, or give --server PATH)" >&2
        exit 2
    }
}

# Runs a setup command; its failure means the machine lacks what the script needs. The
# command's error stream goes to the script's own directory.
setup() {
    local what=$1
    shift
    # shellcheck disable=SC2154 # $work is the sourcing script's
    "$@" 2>"$work/setup.err" || cannot_run "$what failed: $(tr '\n' ' ' <"$work/setup.err")"
}

# Polls a condition until it holds or the given whole seconds have passed by the clock,
# however long each try takes; the last try starts at most one interval after that.
wait_every() { # interval seconds command...
    local interval=$1 deadline=$((${EPOCHREALTIME/[.,]/} + $2 * 1000000))
    shift 2
    until "$@"; do
        ((${EPOCHREALTIME/[.,]/} < deadline)) || return 1
        sleep "$interval"
    done
}

wait_for() { wait_every 0.05 "$@"; } # seconds command...

# Seconds, to the hundredth, since a moment taken from $EPOCHREALTIME.
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }

gone() { ! kill -0 "$1" 2>/dev/null; }

# The local address and port of this shell's socket on a descriptor, from the kernel's
# table of the namespace's TCP sockets, where the socket's inode finds its row. The table
# prints the address as one 32-bit number in the machine's byte order: on a little-endian
# machine its four bytes come last to first.
big_endian=
[[ $(printf '\1\0' | od -An -tu2) == *" 1" ]] || big_endian=yes
local_endpoint() { # fd
    local inode row address port
    inode=$(readlink "/proc/$$/fd/$1") || return 1
    inode=${inode#socket:\[} && inode=${inode%]}
    row=$(awk -v inode="$inode" '$10 == inode { print $2 }' /proc/net/tcp)
    [[ $row =~ ^([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2}):([0-9A-F]{4})$ ]] || return 1
    port=$((16#${BASH_REMATCH[5]}))
    address=$((16#${BASH_REMATCH[4]})).$((16#${BASH_REMATCH[3]})).$((16#${BASH_REMATCH[2]})).$((16#${BASH_REMATCH[1]}))
    if [ -n "$big_endian" ]; then
        address=$((16#${BASH_REMATCH[1]})).$((16#${BASH_REMATCH[2]})).$((16#${BASH_REMATCH[3]})).$((16#${BASH_REMATCH[4]}))
    fi
    echo "$address:$port"
}

listening_in() { # namespace ss-filter
    [[ -n $(ip netns exec "$1" ss -Hltn "$2") ]]
}

# A configuration file of deploy/, the one deploy/README.md shows for real machines, with
# the namespaces' addresses in place of those machines' (the service's 203.0.113.10, the
# servers' 10.0.0.11 and 10.0.0.12) and any further sed expressions applied.
readonly DEPLOY_DIR=${BASH_SOURCE[0]%/*}
deployed() { # file service-address server1-address server2-address [sed-expression...]
    local file=$1 e expressions=(-e "s/\b203\.0\.113\.10\b/$2/g" -e "s/\b10\.0\.0\.11\b/$3/g" -e "s/\b10\.0\.0\.12\b/$4/g")
    shift 4
    for e in "$@"; do expressions+=(-e "$e"); done
    sed "${expressions[@]}" "$DEPLOY_DIR/$file"
}

# HAProxy connects to a server from the client's own address and port (IP_TRANSPARENT);
# the server's replies, addressed to the client, are delivered to HAProxy's socket by a
# socket-match mark and a policy route to local delivery, as deploy/README.md sets up.
deliver_replies_to_proxy() { # namespace
    setup "loading the nftables socket match (nft_socket)" ip netns exec "$1" nft -f "$DEPLOY_DIR/nftables/transparent.nft"
    ip -n "$1" rule add fwmark 1 lookup 100
    ip -n "$1" route add local 0.0.0.0/0 dev lo table 100
}

# What the recipes' HAProxy reads before deploy/haproxy's sections, in place of Debian's
# global and defaults: its log on standard output, and a short connect time-out.
# shellcheck disable=SC2034 # for the scripts that source this
readonly HAPROXY_HEADER='global
    log stdout format raw local0

defaults
    mode tcp
    log global
    option tcplog
    timeout connect 2s
'
# Health checks every 300 ms, not 2 s, so that a stopped server is marked down within a
# second.
# shellcheck disable=SC2034
readonly QUICK_CHECKS='s/check inter 2s fall 2 rise 2/check inter 300ms fall 2 rise 1/'

# The helpers below work on the sourcing script's arrays: modes (those left to run),
# created (network namespaces) and started (processes, by pid), which clean_up_at_exit
# starts empty.

# Ends the script with status 2: what was wrong, then the usage.
usage_error() { # message
    echo "${0##*/}: $1" >&2
    usage >&2
    exit 2
}

# Reads balanced.sh's and failover.sh's options: --server PATH, --only MODE (one of the
# modes the script runs by default), --help, and the words that the script's own_option,
# where it has one, takes. Anything else ends the script with its usage and status 2.
# shellcheck disable=SC2034 # server is the sourcing script's
read_options() { # argument...
    local known=" ${modes[*]} "
    while (($#)); do
        case $1 in
        --server)
            server=${2:?--server needs a path}
            shift 2
            ;;
        --only)
            [[ ${2:-} =~ ^[a-z]+$ && $known == *" $2 "* ]] ||
                usage_error "--only takes one of:${known% }, not '${2:-}'"
            modes=("$2")
            shift 2
            ;;
        -h | --help)
            usage
            exit 0
            ;;
        *)
            { declare -F own_option >/dev/null && own_option "$1"; } || usage_error "unknown option '$1'"
            shift
            ;;
        esac
    done
}

# From here on, at exit, also on Ctrl-C or kill, the processes started stop, the last
# first (uploaders before their collector), the namespaces go, and the directory goes, or
# with KEEP set stays and is named.
clean_up_at_exit() { # directory
    created=() started=()
    # shellcheck disable=SC2064 # the directory as it is now
    trap "clean_up_now ${1@Q}" EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

clean_up_now() { # directory
    local i
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do stop "${started[i]}"; done
    delete_namespaces
    if [[ -n ${KEEP:-} ]]; then echo "${0##*/}: output kept in $1" >&2; else rm -rf "$1"; fi
}

# A mode whose tools are missing is left out, unless it is the only one asked for.
leave_out() { # mode reason
    local kept=() m
    ((${#modes[@]} > 1)) || cannot_run "$2"
    echo "$2: the $1 mode does not run"
    for m in "${modes[@]}"; do [[ $m == "$1" ]] || kept+=("$m"); done
    modes=("${kept[@]}")
}

delete_namespaces() {
    local pid ns
    for ns in "${created[@]}"; do
        # Anything still inside a namespace this script made was started by it.
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        done
        ip netns del "$ns" 2>/dev/null || true
    done
    created=()
}

stop() { # pid
    local pid kept=()
    [[ " ${started[*]} " == *" $1 "* ]] || return 0
    kill "$1" 2>/dev/null || true
    wait_for 5 gone "$1" || kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    for pid in "${started[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
    started=("${kept[@]}")
}

# The server's three lines: the client's endpoint in the first group, a message's text in
# the second.
readonly SERVER_STAMP='\[ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \] \[ INFO \]: '
readonly ENDPOINT='([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+)'
readonly ARRIVAL_RE="^${SERVER_STAMP}用户${ENDPOINT}进入\$"
readonly MESSAGE_RE="^${SERVER_STAMP}用户 ${ENDPOINT} 发送信息至服务器: (.*)\$"
readonly DEPARTURE_RE="^用户${ENDPOINT}离开了\\.\\.\\.\$"

errors=()
complain() { errors+=("$*"); }

# Every endpoint with lines that no client used must be a balancer's health check, as the
# sourcing script's health_check ENDPOINT tells, counted in its health_checks; any other
# is wrong, and its unclaimed ENDPOINT, where it has one, says more of it.
check_others() { # client-endpoint...
    local ep more
    for ep in "${!on[@]}"; do
        [[ " $* " != *" $ep "* ]] || continue
        if health_check "$ep"; then
            health_checks=$((health_checks + 1))
            continue
        fi
        more=""
        ! declare -F unclaimed >/dev/null || more=$(unclaimed "$ep")
        complain "${on[$ep]# }: lines ${sequence[$ep]} name $ep, which no client used$more"
    done
}

# Reads the servers' output, $work/s1.KIND and s2.KIND, into the sourcing script's arrays,
# per endpoint: on (the servers it appeared on), sequence (its lines: A arrival, M message,
# D departure) and text. A stamped file has each row after the time it came out; from it
# also times (of its messages) and departed_at.
# shellcheck disable=SC2034 # the arrays are the sourcing script's
read_outputs() { # out|stamped
    local s row at ep kind
    for s in 1 2; do
        while IFS= read -r row; do
            [[ $1 != stamped ]] || { at=${row%% *} && row=${row#* }; }
            if [[ $row =~ $ARRIVAL_RE ]]; then
                kind=A
            elif [[ $row =~ $MESSAGE_RE ]]; then
                kind=M
                text[${BASH_REMATCH[1]}]+=${BASH_REMATCH[2]}
                [[ $1 != stamped ]] || times[${BASH_REMATCH[1]}]+="$at "
            elif [[ $row =~ $DEPARTURE_RE ]]; then
                kind=D
                [[ $1 != stamped ]] || departed_at[${BASH_REMATCH[1]}]=$at
            else
                complain "s$s: a row that is none of the server's lines: $row"
                continue
            fi
            ep=${BASH_REMATCH[1]}
            [[ ${on[$ep]:-} == *s$s* ]] || on[$ep]+=" s$s"
            sequence[$ep]+=$kind
        done <"$work/s$s.$1"
        [[ ! -s $work/s$s.err ]] || complain "s$s wrote on its error stream: $(head -c 300 "$work/s$s.err")"
    done
}
