#!/usr/bin/env bash
# Checks that what README.md, CONTRIBUTING.md and deploy/README.md give to copy is what CI
# runs. A marker comment on the line before a fenced block says what the block is:
#
#   <!-- from PATH -->    the file PATH of the tree, byte for byte
#   <!-- in PATH -->      commands that PATH runs as given: each line is one of PATH's lines
#   <!-- run NAME -->     commands that run as written: bash runs the blocks of NAME in one
#                         document one after the other, with -e, in a scratch directory
#   <!-- output NAME -->  what the server writes while NAME runs, time stamps and client
#                         ports aside; NAME then runs with build/server listening
#
# Each NAME runs in a network namespace of its own, with loopback and an eth0 that has a
# server's address from deploy/README.md; every deploy/nftables/*.nft must pass
# `nft -c -f` in one too. Exits 1 when a block differs or fails, 77 when no namespace can be
# made (not root, say), after the file checks.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly DOCUMENTS=(README.md CONTRIBUTING.md deploy/README.md)
server=${SERVER:-build/server}

# The server's lines with their time stamps and client ports made alike.
alike() { sed -E 's/^\[ [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \]/[ STAMP ]/; s/(用户 ?127\.0\.0\.1):[0-9]+/\1:PORT/'; }

if [ "${1:-}" = --session ]; then
    # In a network namespace of its own: the blocks of one session, from the directory $2.
    # Besides loopback it has an eth0 with 10.0.0.11/24, the address deploy/README.md gives
    # a server's machine.
    blocks=$2 session=$3
    ip link set lo up
    ip link add eth0 type veth peer name peer0 && ip link set peer0 up
    ip addr add 10.0.0.11/24 dev eth0 && ip link set eth0 up
    where=$(head -1 "$blocks/$session.where")
    name=$(cat "$blocks/$session.name")
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch" "$scratch".*' EXIT
    server_pid=
    if [ -f "$blocks/$session.output" ]; then
        [ -x "$server" ] || { echo "docs: FAIL: $where needs $server: build it first" && exit 1; }
        "$server" >"$scratch.out" 2>"$scratch.err" &
        server_pid=$!
        for _ in $(seq 50); do
            [ -z "$(ss -Hltn 'sport = :8001')" ] || break
            sleep 0.1
        done
    fi
    ran=0
    (cd "$scratch" && timeout 120 bash -e -o pipefail "$blocks/$session.sh") >"$scratch.log" 2>&1 </dev/null || ran=$?
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid"
        wait "$server_pid" 2>/dev/null || true
    fi
    if [ "$ran" -ne 0 ]; then
        echo "docs: FAIL: the blocks of '$name' ($where) ended with status $ran:"
        tail -n 20 "$scratch.log" | sed 's/^/    /'
        exit 1
    elif [ -n "$server_pid" ] && ! diff -u --label shown --label written <(alike <"$blocks/$session.output") \
        <(alike <"$scratch.out") >"$scratch.diff"; then
        echo "docs: FAIL: the server's output for '$name' ($where) is not what $(tail -1 "$blocks/$session.where") shows:"
        sed 's/^/    /' "$scratch.diff"
        exit 1
    fi
    shown=
    [ -z "$server_pid" ] || shown=", the server wrote what the document shows"
    echo "docs: ran '$name' ($where) as written$shown"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each marked block into a file of its own, numbered, its indentation (the fence's) taken
# off; a line per block in the index: number, kind, argument, document:line.
awk -v dir="$work" '
    FNR == 1 { kind = ""; inside = 0 }
    inside && $0 ~ "^" indent "```+[ \t]*$" { inside = 0; close(out); next }
    inside { print substr($0, length(indent) + 1) > out; next }
    kind != "" {
        if (match($0, /^[ \t]*```/)) {
            indent = substr($0, 1, RLENGTH - 3)
            out = dir "/" ++n
            printf "" > out
            print n, kind, arg, FILENAME ":" FNR >> (dir "/index")
            inside = 1
        } else {
            print FILENAME ":" FNR ": a marker not followed by a fenced block" >> (dir "/errors")
        }
        kind = ""
        next
    }
    /^[ \t]*<!-- (from|in|run|output) [^ ]+ -->[ \t]*$/ { kind = $2; arg = $3 }
' "${DOCUMENTS[@]}"
touch "$work/index" "$work/sessions"

status=0
if [ -s "$work/errors" ]; then
    sed 's/^/docs: FAIL: /' "$work/errors"
    status=1
fi
trimmed() { sed 's/^[[:space:]]*//; s/[[:space:]]*$//' "$1"; }
checked=0
while read -r n kind arg where; do
    case $kind in
    from)
        if [ ! -f "$arg" ]; then
            echo "docs: FAIL: $where includes $arg, which does not exist"
            status=1
        elif ! diff -u --label "$arg" --label "$where" "$arg" "$work/$n" >"$work/diff"; then
            echo "docs: FAIL: the block at $where differs from $arg, which CI runs:"
            sed 's/^/    /' "$work/diff"
            status=1
        fi
        checked=$((checked + 1))
        ;;
    in)
        while IFS= read -r line; do
            [ -n "$line" ] || continue
            grep -qxF -- "$line" <(trimmed "$arg") || {
                echo "docs: FAIL: $where: '$line' is not what $arg runs"
                status=1
            }
        done < <(trimmed "$work/$n")
        checked=$((checked + 1))
        ;;
    run | output)
        session=$(tr -c 'A-Za-z0-9\n' _ <<<"${where%%:*}-$arg")
        echo "$arg" >"$work/$session.name"
        if [ "$kind" = run ]; then
            cat "$work/$n" >>"$work/$session.sh"
            grep -qx "$session" "$work/sessions" || echo "$session" >>"$work/sessions"
            echo "$where" >>"$work/$session.where"
        else
            cp "$work/$n" "$work/$session.output"
            echo "$where" >>"$work/$session.where"
        fi
        ;;
    esac
done <"$work/index"
echo "docs: $checked blocks compared with what CI runs"

if ! unshare -n true 2>/dev/null; then
    echo "docs: SKIPPED: the run blocks and the nftables files need a network namespace (unshare -n, as root)"
    [ "$status" -ne 0 ] || status=77
    exit "$status"
fi
# shellcheck disable=SC2016 # for the namespace's shell
unshare -n sh -c 'for file; do nft -c -f "$file" || { echo "docs: FAIL: $file does not pass nft -c -f" && exit 1; }; done' \
    sh deploy/nftables/*.nft || status=1
while read -r session; do
    unshare -n "$BASH" "$0" --session "$work" "$session" || status=1
done <"$work/sessions"
exit "$status"
