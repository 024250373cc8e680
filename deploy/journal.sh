#!/usr/bin/env bash
# Runs the server as systemd runs deploy/message-server.service, its standard output a stream of a real journald, and checks that the journal keeps every line.
#
# Usage: deploy/journal.sh --help
#
# Exit status: 0 when every check passed in every mode that ran; 1 when a check failed;
# 2 on a usage error, a missing server binary or a unit setting it cannot read; 77 when
# this machine cannot run it (not root, a tool, journald, a namespace or a cgroup
# missing). See deploy/README.md.
#
# Some functions run only through trap or wait_for:
# shellcheck disable=SC2317
set -euo pipefail
# shellcheck source=deploy/lib.sh
source "$(dirname "$0")/lib.sh"

readonly CLIENTS=8
readonly PIECES=10000 # per client
readonly UNIT=message-server.service

usage() {
    echo "Usage: deploy/journal.sh [--server PATH] [--only unit|control]"
}

# ---- Inside the private namespaces: journald, the server and its clients ----------------
# This part runs as process 1 of its own pid namespace: when it ends, however it ends, the
# kernel ends every process it started, and the mounts and the network go with it.

readonly STAMP='^\[ [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \] \[ INFO \]: '

# A journald of its own: its files on a fresh /run, its settings journald's defaults for
# a service's rate limit written out, so that the machine's journald.conf changes nothing.
start_journald() {
    local dir
    [[ -d /etc/systemd ]] || cannot_run "no /etc/systemd, where journald reads its settings"
    for dir in /run /var/log/journal /etc/systemd /usr/lib/systemd/journald.conf.d /usr/local/lib/systemd/journald.conf.d; do
        [[ ! -d $dir ]] || setup "a tmpfs on $dir" mount -t tmpfs -o size=1g,mode=755 tmpfs "$dir"
    done
    mkdir -p /run/systemd/units
    cat >/etc/systemd/journald.conf <<EOF
[Journal]
Storage=volatile
RuntimeMaxUse=512M
RateLimitIntervalSec=30s
RateLimitBurst=10000
ReadKMsg=no
ForwardToSyslog=no
ForwardToKMsg=no
ForwardToConsole=no
ForwardToWall=no
EOF
    # journald's own messages go to its error stream, not to the machine's kernel log.
    SYSTEMD_LOG_TARGET=console "$journald" >"$work/journald.log" 2>&1 &
    journald_pid=$!
    wait_for 5 test -S /run/systemd/journal/stdout ||
        cannot_run "systemd-journald did not start: $(tr '\n' ' ' <"$work/journald.log")"
}

# What systemd does for a unit's LogRateLimitIntervalSec= and LogRateLimitBurst= that are
# not zero: a symlink whose target is the value, which journald reads for the unit.
export_unit_limits() {
    ((interval_us == 0)) || ln -s "$interval_us" "/run/systemd/units/log-rate-limit-interval:$UNIT"
    ((burst == 0)) || ln -s "$burst" "/run/systemd/units/log-rate-limit-burst:$UNIT"
}

# Starts the server as systemd would: in the unit's cgroup, SIGPIPE ignored, standard
# output a journal stream named after the program (systemd-cat connects it, then becomes
# the server). The error stream goes to a file, to be read after the journal has gone.
start_server() { # error-file
    (
        echo "$BASHPID" >"$cgroup/cgroup.procs"
        trap '' PIPE
        # shellcheck disable=SC2016 # the inner bash expands it
        exec 3>"$1" systemd-cat -t "${server##*/}" bash -c 'exec "$0" 2>&3 3>&-' "$server"
    ) &
    server_pid=$!
    wait_for 5 listening || fail "the server is not listening" "$1"
    # SIGPIPE is signal 13, bit 12 of the mask of ignored signals.
    (((16#$(awk '/^SigIgn:/ { print $2 }' "/proc/$server_pid/status") >> 12) & 1)) ||
        fail "SIGPIPE is not ignored in the server" "$1"
}

listening() { [[ -n $(ss -Hltn "sport = :$PORT") ]]; }

# One client: its pieces "cK.NNNNN;", each cut from the next by a bar, in one stream; then
# it keeps the connection until the server closes it, so that the stop writes its
# departure. The server never writes to it, so the read ends only at that close.
client() { # number
    local fd text
    exec {fd}<>"/dev/tcp/127.0.0.1/$PORT"
    # shellcheck disable=SC2046 # one argument per piece number
    printf -v text "c$1.%05d;|" $(seq 1 "$PIECES")
    printf '%s' "$text" >&"$fd"
    : >"$work/c$1.sent"
    read -r -t 60 -u "$fd" _ || true
}

# Every client has sent all it had and the server has read all of it.
taken() {
    local k
    for ((k = 1; k <= CLIENTS; k++)); do [[ -e $work/c$k.sent ]] || return 1; done
    [[ $(ss -Htn state established "sport = :$PORT" | wc -l) == "$CLIENTS" ]] &&
        ss -Htn state established "( sport = :$PORT or dport = :$PORT )" | awk '$1 != 0 || $2 != 0 { exit 1 }'
}

# journald has read the stream to its end and closed it.
stream_closed() { [[ -z $(ss -Hx state established src /run/systemd/journal/stdout) ]]; }

await_server() { # expected-status error-file
    local status=0
    wait_for 10 gone "$server_pid" || {
        kill -KILL "$server_pid" 2>/dev/null || true
        fail "the server did not end within 10 s" "$2"
    }
    wait "$server_pid" || status=$?
    ((status == $1)) || fail "the server ended with status $status, not $1" "$2"
}

flood() {
    local k started_at=$EPOCHREALTIME clients=()
    for ((k = 1; k <= CLIENTS; k++)); do
        client "$k" 2>"$work/c$k.err" &
        clients+=($!)
    done
    wait_for 60 taken || fail "the clients' text was not all taken within 60 s" "$work/server.err"
    echo "$mode: $((CLIENTS * PIECES)) pieces from $CLIENTS clients read by the server in $(seconds_since "$started_at") s"
    kill -TERM "$server_pid"
    await_server 143 "$work/server.err"
    for ((k = 1; k <= CLIENTS; k++)); do
        wait_for 5 gone "${clients[k - 1]}" || fail "client c$k still waits after the stop"
        wait "${clients[k - 1]}" || fail "client c$k failed" "$work/c$k.err"
    done
    wait_for 30 stream_closed || fail "journald did not finish reading the server's stream within 30 s"
    echo "$mode: flood, stop and journal done in $(seconds_since "$started_at") s"
    journalctl -q --no-pager -o cat "_SYSTEMD_UNIT=$UNIT" _TRANSPORT=stdout >"$work/journal.txt"
}

# Reads the server's lines from the journal: per endpoint the sequence of its lines (A
# arrival, M message, D departure) and its pieces joined in order, since a read of the
# server can end inside a piece, then cut at each ";" and compared with what its client
# sent. Prints "found N" (distinct pieces), then one row per problem.
read_journal() {
    awk -v stamp="$STAMP" -v clients="$CLIENTS" -v pieces="$PIECES" '
    function endpoint_of(s) { match(s, /[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/); return substr(s, RSTART, RLENGTH) }
    function take(ep, piece, k, want) {
        if (!(ep in client)) { k = piece; sub(/\..*/, "", k); sub(/^c/, "", k); client[ep] = k }
        if (piece ~ /^c[0-9]+\.[0-9][0-9][0-9][0-9][0-9]$/ && !(piece in seen)) { seen[piece] = 1; found++ }
        if (ep in broken) return
        want = sprintf("c%s.%05d", client[ep], ++count[ep])
        if (piece != want) broken[ep] = "after piece " count[ep] - 1 " comes \"" piece "\", not " want
    }
    $0 ~ stamp "用户[0-9.]+:[0-9]+进入$" { sequence[endpoint_of($0)] = sequence[endpoint_of($0)] "A"; next }
    $0 ~ stamp "用户 [0-9.]+:[0-9]+ 发送信息至服务器:" {
        ep = endpoint_of($0)
        sequence[ep] = sequence[ep] "M"
        rest = substr($0, index($0, label) + length(label))
        sub(/^ /, "", rest)
        rest = carry[ep] rest
        while ((end = index(rest, ";")) > 0) { take(ep, substr(rest, 1, end - 1)); rest = substr(rest, end + 1) }
        carry[ep] = rest
        next
    }
    /^用户[0-9.]+:[0-9]+离开了\.\.\.$/ { sequence[endpoint_of($0)] = sequence[endpoint_of($0)] "D"; next }
    { problems[++np] = "a row that is none of the server lines: " $0 }
    BEGIN { label = " 发送信息至服务器:" }
    END {
        for (ep in sequence) {
            if (sequence[ep] !~ /^AM*D$/) problems[++np] = ep ": lines out of order or missing: " substr(sequence[ep], 1, 12) "... (" length(sequence[ep]) " lines; A arrival, M message, D departure)"
            if (!(ep in client)) { problems[++np] = ep ": no text"; continue }
            k = client[ep]
            if (ep in broken) problems[++np] = ep ", client c" k ": " broken[ep]
            else if (count[ep] != pieces || carry[ep] != "") problems[++np] = ep ", client c" k ": " count[ep] " pieces of " pieces ", then \"" carry[ep] "\""
            if (k in client_ep) problems[++np] = "client c" k " appears under " client_ep[k] " and " ep
            client_ep[k] = ep
        }
        for (k = 1; k <= clients; k++) if (!(k in client_ep)) problems[++np] = "client c" k ": no line of its text"
        print "found " found + 0
        for (i = 1; i <= np; i++) print problems[i]
    }' "$work/journal.txt"
}

check_flood() {
    local total=$((CLIENTS * PIECES)) found
    read_journal >"$work/check.txt"
    found=$(sed -n '1s/^found //p' "$work/check.txt")
    [[ ! -s $work/server.err ]] || sed 's/^/server error stream: /' "$work/server.err" >>"$work/check.txt"
    if [[ $mode == control ]]; then
        # The server wrote everything, so what is missing was dropped by journald.
        [[ ! -s $work/server.err ]] || fail "the server wrote on its error stream" "$work/server.err"
        ((found > 0)) || fail "no piece in the journal under $UNIT: journald did not see the unit"
        ((found < total)) || fail "all $total pieces reached the journal under journald's default limit: the test cannot tell"
        echo "control: $found of $total pieces reached the journal, as must happen under journald's default limit for a service"
        return 0
    fi
    if [[ $found == "$total" && $(wc -l <"$work/check.txt") == 1 ]]; then
        echo "unit: pass: $found of $total pieces in the journal, each client's text whole and in order, $CLIENTS departures from the stop after their text"
        return 0
    fi
    echo "unit: FAIL: $found of $total pieces in the journal"
    sed -n '2,21p' "$work/check.txt" | sed 's/^/    /'
    exit 1
}

# With SIGPIPE ignored, a journal stream that goes away ends the server with status 1.
journal_gone() {
    local started_at=$EPOCHREALTIME
    start_server "$work/server2.err"
    kill -TERM "$journald_pid"
    wait_for 10 gone "$journald_pid" || fail "journald did not end within 10 s"
    wait "$journald_pid" || true
    # A line to write, should the server not have noticed yet; it may have ended already.
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT" && printf 'after the journal' >&3) 2>/dev/null || true
    await_server 1 "$work/server2.err"
    grep -q 'Broken pipe' "$work/server2.err" || fail "the server's error stream does not say 'Broken pipe'" "$work/server2.err"
    echo "unit: pass: journald gone, the server ended with status 1 in $(seconds_since "$started_at") s: $(head -n 1 "$work/server2.err")"
}

inside() { # mode work cgroup server journald interval-us burst
    mode=$1 work=$2 cgroup=$3 server=$4 journald=$5 interval_us=$6 burst=$7
    ip link set lo up
    start_journald
    [[ $mode == control ]] || export_unit_limits
    start_server "$work/server.err"
    flood
    check_flood
    [[ $mode == control ]] || journal_gone
}

if [[ ${1:-} == --inside ]]; then
    shift
    inside "$@"
    exit 0
fi

# ---- Outside: options, the unit's settings, the cgroup, one namespace per mode ----------

repo=$(cd "$(dirname "$0")/.." && pwd)
server=${SERVER:-$repo/build/server}
unit_file=$repo/deploy/$UNIT
modes=(unit control)
# Each option but --help takes a value.
while (($#)); do
    case $1 in
    -h | --help) usage && exit 0 ;;
    --server) server=${2:?--server needs a path} ;;
    --only) if [[ ${2:-} =~ ^(unit|control)$ ]]; then modes=("$2"); else usage >&2 && exit 2; fi ;;
    *) usage >&2 && exit 2 ;;
    esac
    shift 2
done

require_server "$server"
server=$(realpath "$server")

# The last assignment of a key in the unit's [Service] section, as systemd reads it.
unit_setting() { # key
    awk -v key="$1" '
        /^[ \t]*\[/ { section = $0; gsub(/[ \t]/, "", section); next }
        section == "[Service]" && match($0, "^[ \t]*" key "[ \t]*=") {
            value = substr($0, RLENGTH + 1); gsub(/^[ \t]+|[ \t]+$/, "", value)
        }
        END { print value }' "$unit_file"
}

# A systemd time span ("1s", "500ms", "1min 30s", a bare number of seconds) in microseconds.
microseconds() { # span
    awk -v span="$1" 'BEGIN {
        factor["us"] = factor["usec"] = 1
        factor["ms"] = factor["msec"] = 1000
        factor[""] = factor["s"] = factor["sec"] = factor["second"] = factor["seconds"] = 1000000
        factor["m"] = factor["min"] = factor["minute"] = factor["minutes"] = 60000000
        factor["h"] = factor["hr"] = factor["hour"] = factor["hours"] = 3600000000
        rest = span
        sub(/^[ \t]+/, "", rest)
        while (rest != "") {
            if (!match(rest, /^[0-9]+(\.[0-9]+)?/)) exit 1
            number = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1); sub(/^[ \t]+/, "", rest)
            match(rest, /^[a-z]*/); unit = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
            if (!(unit in factor)) exit 1
            total += number * factor[unit]
            sub(/^[ \t]+/, "", rest)
        }
        printf "%.0f\n", total
    }'
}

[[ -r $unit_file ]] || {
    echo "journal.sh: no unit at $unit_file" >&2
    exit 2
}
interval=$(unit_setting LogRateLimitIntervalSec)
burst=$(unit_setting LogRateLimitBurst)
if ! interval_us=$(microseconds "$interval") || [[ ! $burst =~ ^[0-9]*$ ]]; then
    echo "journal.sh: cannot read LogRateLimitIntervalSec=$interval LogRateLimitBurst=$burst in $unit_file" >&2
    exit 2
fi
burst=${burst:-0}

((EUID == 0)) || cannot_run "needs root (namespaces, mounts and cgroups need CAP_SYS_ADMIN)"
for tool in unshare mount ip ss systemd-cat journalctl; do
    command -v "$tool" >/dev/null || cannot_run "'$tool' is not installed (Debian: util-linux, mount, iproute2, systemd)"
done
journald=
for path in /lib/systemd/systemd-journald /usr/lib/systemd/systemd-journald; do
    [[ -x $path ]] && journald=$path && break
done
[[ -n $journald ]] || cannot_run "no systemd-journald (Debian: systemd)"
cgroup_root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
[[ -n $cgroup_root ]] || cannot_run "no cgroup2 hierarchy is mounted"

work=$(mktemp -d "${TMPDIR:-/tmp}/journal.XXXXXX")
# journald names a process's unit from its cgroup, skipping the slices above it.
slice=$cgroup_root/msgsrv_$$.slice
cgroup=$slice/$UNIT
inner_pid=""

remove_cgroups() {
    local dir pid
    for dir in "$cgroup" "$slice"; do
        [[ -d $dir ]] || continue
        # Only this script puts processes here.
        while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done <"$dir/cgroup.procs"
        wait_for 5 rmdir "$dir" 2>/dev/null || echo "journal.sh: could not remove the cgroup $dir" >&2
    done
}

cleanup() {
    # unshare ignores SIGTERM while it waits; killed, --kill-child takes every process of
    # its namespaces with it.
    if [[ -n $inner_pid ]]; then
        kill -KILL "$inner_pid" 2>/dev/null || true
        wait "$inner_pid" 2>/dev/null || true
    fi
    remove_cgroups
    if [[ -n ${KEEP:-} ]]; then echo "journal.sh: output kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$cgroup" 2>"$work/setup.err" || cannot_run "making the cgroup $cgroup failed: $(tr '\n' ' ' <"$work/setup.err")"
unshare -m -n -p --fork --kill-child --mount-proc true 2>"$work/setup.err" ||
    cannot_run "making mount, network and pid namespaces failed: $(tr '\n' ' ' <"$work/setup.err")"

echo "unit: LogRateLimitIntervalSec=${interval:-(none)} (${interval_us} us), LogRateLimitBurst=${burst}, from $unit_file"
status=0
all_started_at=$EPOCHREALTIME
for mode in "${modes[@]}"; do
    started_at=$EPOCHREALTIME
    mkdir -p "$work/$mode"
    unshare -m -n -p --fork --kill-child --mount-proc --propagation private \
        "$BASH" "$0" --inside "$mode" "$work/$mode" "$cgroup" "$server" "$journald" "$interval_us" "$burst" &
    inner_pid=$!
    mode_status=0
    wait "$inner_pid" || mode_status=$?
    inner_pid=""
    ((mode_status != CANNOT_RUN)) || exit "$CANNOT_RUN"
    ((mode_status == 0)) || status=1
    echo "$mode: $(seconds_since "$started_at") s"
done
echo "journal.sh: $(seconds_since "$all_started_at") s in all"
exit "$status"
