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

# The helpers below work on the sourcing script's arrays: modes (those left to run),
# created (network namespaces) and started (processes, by pid).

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
