#!/usr/bin/env bash
# Runs the test suite of BUILD under strace and checks that every system call the server
# makes in it is one the unit's SystemCallFilter= lets through (systemd kills a server
# that makes any other).
set -euo pipefail
build=$(realpath "$1")
unit=$(dirname "$0")/../deploy/message-server.service
server=$build/server

if [ -z "${SYSCALL_CHECK_NETNS:-}" ]; then
    exec unshare -n env SYSCALL_CHECK_NETNS=1 "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The system calls of a set, its nested sets expanded.
expand() {
    local name
    for name in "$@"; do
        if [[ $name == @* ]]; then
            local members
            mapfile -t members < <(systemd-analyze --no-pager syscall-filter "$name" </dev/null |
                awk 'NR > 1 && NF && !/^ *#/ {print $1}')
            expand "${members[@]}"
        else
            echo "$name"
        fi
    done
}

allowed=$work/allowed
denied=$work/denied
: >"$allowed"
: >"$denied"
while IFS= read -r value; do
    if [[ $value == ~* ]]; then
        expand ${value#\~} >>"$denied"
    else
        expand $value >>"$allowed"
    fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
sort -u "$allowed" -o "$allowed"
sort -u "$denied" -o "$denied"
comm -23 "$allowed" "$denied" >"$work/permitted"

tests=0
# In a session of its own: traced, the suite has been seen to take down the terminal's
# session it ran in.
setsid --wait strace -f -qq -o "$work/trace" ctest --test-dir "$build" -j2 >"$work/ctest.log" 2>&1 </dev/null ||
    tests=$?
grep "tests passed" "$work/ctest.log" || { cat "$work/ctest.log" >&2; exit 1; }
[ "$tests" -eq 0 ] || echo "(some tests fail under strace's delays; only their system calls count here)"

# The server's processes are those that executed it, and the threads they started; a
# call is counted where it starts, not where strace shows it resumed. A new thread's first
# calls can come before the line where its parent's clone returns: a first pass notes each
# child's clones, from the line where the clone started to the one where it returned, and
# a thread seen within one made by the server is the server's.
awk -v server="$server" -v notes="$work/notes" '
    { pid = $1 }
    $2 == "<..." { name = $3; resumed = 1 }
    $2 != "<..." { name = $2; sub(/\(.*/, "", name); resumed = 0 }
    { makes = name == "clone" || name == "clone3" || name == "fork" || name == "vfork" }
    NR == FNR {
        if (makes && !resumed) started[pid] = FNR
        if (makes && / = [0-9]+$/) made[$NF] = made[$NF] " " started[pid] ":" FNR ":" pid
        next
    }
    !(pid in ours) && (pid in made) && (maker(pid, FNR) in ours) { ours[pid] = 1 }
    makes && / = [0-9]+$/ && (pid in ours) { ours[$NF] = 1 }
    !resumed && name == "execve" && index($0, "execve(\"" server "\"") { pending[pid] = 1 }
    name == "execve" && pending[pid] && / = 0$/ { ours[pid] = 1; delete pending[pid]; next }
    !(pid in ours) { next }
    # strace, losing track of a thread for a moment under the load of the suite, can show a
    # register that is not the number of a call as one (seen: syscall_0xffffffffffffff98, which
    # is -ECONNRESET, and syscall_0x10000). Every system call of x86-64 is numbered below
    # 0x400, and none in this server computes the number it makes.
    !resumed && name ~ /^syscall_0x[0-9a-f]+$/ && not_a_call_number(substr(name, 11)) { misread++; next }
    !resumed && name ~ /^[a-z_0-9]+$/ { calls[name]++ }
    END {
        for (n in ours) processes++
        print processes > "/dev/stderr"
        if (misread) print "(strace showed " misread " call(s) with a number no call has; not counted)" > notes
        for (c in calls) print c
    }
    function not_a_call_number(hex) {
        return length(hex) > 3 || (length(hex) == 3 && substr(hex, 1, 1) ~ /[4-9a-f]/)
    }
    # The process whose clone was under way at this line and made the thread.
    function maker(thread, line,    clones, count, i, clone) {
        count = split(made[thread], clones, " ")
        for (i = 1; i <= count; i++) {
            split(clones[i], clone, ":")
            if (clone[1] <= line && line <= clone[2]) return clone[3]
        }
        return ""
    }
' "$work/trace" "$work/trace" 2>"$work/processes" | sort >"$work/made"
[ "$(cat "$work/processes")" -gt 0 ] || { echo "no server process found in the trace" >&2; exit 1; }
echo "$(cat "$work/processes") server processes and threads made $(wc -l <"$work/made") distinct system calls:"
[ ! -s "$work/notes" ] || cat "$work/notes"
tr '\n' ' ' <"$work/made"
echo
outside=$(comm -23 "$work/made" "$work/permitted")
if [ -n "$outside" ]; then
    echo "the unit's SystemCallFilter= would kill the server for: $outside" >&2
    exit 1
fi
echo "all of them pass the unit's SystemCallFilter="
