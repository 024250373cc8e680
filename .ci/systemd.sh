#!/usr/bin/env bash
# Installs the Debian package DEB with dpkg under a real systemd and runs its unit: systemd
# boots as process 1 of its own PID, mount, network and cgroup namespaces, on an overlay
# over the root file system. Checks what README.Debian promises: installing leaves the unit
# disabled and stopped, an upgrade restarts a running server and keeps it enabled, removing
# stops it, purging forgets that it was enabled. In between, the hardened server's
# credentials, its lines in the journal, restarts after crashes and while port 8001 is taken
# with no start limit reached, `systemctl start` failing on a taken port and returning once
# the server listens (Type=notify), status 1 when the journal goes away, an orderly stop,
# and README.Debian's firewall and IPAddressDeny= override, each as README.Debian gives it:
# a client from a denied address refused, loopback and the allowed network let in. The
# override needs BPF on the service's cgroup; where a denied client still gets in on a
# machine with the hybrid cgroup layout, that part says so and is skipped.
# systemd runs in the unified cgroup layout whichever layout the machine has. Exits 77 where
# it cannot be booted so (no cgroup2 hierarchy to make a cgroup in).
set -euo pipefail

if [ "${1:-}" = --inside ]; then
    # Process 1 of the new PID namespace, still in the machine's other namespaces: into the
    # check's cgroup, so that the cgroup namespace made next is rooted there and holds no
    # process but systemd, which can then hand the controllers on to its units.
    echo $$ >"$4/cgroup.procs"
    exec unshare -Cmnui "$0" --root "$2" "$3"
fi

if [ "${1:-}" = --root ]; then
    # The overlay root, then systemd.
    deb=$2
    top=$3
    mkdir "$top"
    mount --make-rprivate /
    mount -t tmpfs tmpfs "$top"
    mkdir "$top/upper" "$top/work" "$top/root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root"
    root=$top/root
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    # The cgroup namespace's root as the whole hierarchy: the unified layout.
    mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/run"
    mount -t tmpfs tmpfs "$root/tmp"
    cp "$deb" "$root/tmp/message-server.deb"
    # A container image's policy-rc.d forbids maintainer scripts to start or stop any
    # service; a machine that runs systemd has none.
    rm -f "$root/usr/sbin/policy-rc.d"
    # Only the journal starts: no machine's worth of units in a namespace. The server
    # starts without sysinit.target and what it pulls in.
    printf "[Unit]\nDefaultDependencies=no\nWants=systemd-journald.socket systemd-journald.service\n" \
        >"$root/etc/systemd/system/unit-check.target"
    mkdir "$root/etc/systemd/system/message-server.service.d"
    printf '[Unit]\nDefaultDependencies=no\n' >"$root/etc/systemd/system/message-server.service.d/boot.conf"
    ip link set lo up
    cd "$root"
    mkdir -p .old-root
    pivot_root . .old-root
    exec chroot . sh -c 'umount -l /.old-root &&
        exec env container=unit-check /lib/systemd/systemd --system --unit=unit-check.target'
fi

# shellcheck source=../deploy/lib.sh
source "$(dirname "$0")/../deploy/lib.sh"
deb=$(realpath "$1")
cgroup2=
for mount in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    if [ "$(stat -f -c %T "$mount" 2>/dev/null)" = cgroup2fs ]; then
        cgroup2=$mount
        break
    fi
done
[ -n "$cgroup2" ] || {
    echo "systemd check: needs a cgroup2 hierarchy at /sys/fs/cgroup or /sys/fs/cgroup/unified"
    exit 77
}

cgroup=$cgroup2/message-server-unit-check-$$
work=$(mktemp -d)
boot=
systemd=
holder=
cleanup() {
    local status=$?
    # A failed check shows the end of the journal it ran under.
    [ "$status" -eq 0 ] || [ -z "$systemd" ] || inside journalctl --no-pager -o short-precise -n 30 >&2 || true
    [ -z "$holder" ] || kill -KILL "$holder" 2>/dev/null || true
    # Process 1 of a PID namespace takes every process of it along when it dies.
    [ -z "$systemd" ] || kill -KILL "$systemd" 2>/dev/null || true
    [ -z "$boot" ] || wait "$boot" 2>/dev/null || true
    # systemd's own cgroups under ours, deepest first, once their processes are gone.
    [ ! -d "$cgroup" ] || wait_for 5 eval 'find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null' ||
        echo "systemd check: could not remove $cgroup" >&2
    rm -rf "$work"
}
trap cleanup EXIT

inside() { timeout 10 nsenter -t "$systemd" -a "$@"; }
property() { inside systemctl show -p "$1" --value message-server; }
listening() { nsenter -t "$systemd" -n ss -Hltn 'sport = :8001' | grep -q LISTEN; }

# Waits up to $1 seconds for the shell command $2 to succeed, however long each try takes.
wait_until() { wait_for "$1" eval "$2" || fail "not within $1 s: $2"; }

mkdir "$cgroup" 2>/dev/null || {
    echo "systemd check: cannot make a cgroup in $cgroup2"
    exit 77
}
unshare -fp --kill-child "$0" --inside "$deb" "$work/root" "$cgroup" >"$work/boot.log" 2>&1 </dev/null &
boot=$!
wait_until 5 'systemd=$(cat /proc/$boot/task/$boot/children 2>/dev/null | tr -d " "); [ -n "$systemd" ]'
wait_until 20 '[ "$(inside systemctl is-active unit-check.target 2>/dev/null)" = active ]'
[ "$(inside stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ] || fail "systemd does not run in the unified cgroup layout"
echo "systemd $(inside systemctl --version | head -1 | cut -d" " -f2) runs in the unified cgroup layout, in $cgroup"

# As README.Debian says: installed, the unit is there but neither enabled nor started; an
# upgrade restarts the running server and keeps it enabled.
package() { inside dpkg "$@" >>"$work/dpkg.log" 2>&1 || fail "dpkg $*: $(cat "$work/dpkg.log")"; }
package -i /tmp/message-server.deb
[ "$(property LoadState)" = loaded ] && [ "$(property UnitFileState)" = disabled ] &&
    [ "$(property ActiveState)" = inactive ] ||
    fail "after dpkg -i: $(property LoadState), $(property UnitFileState), $(property ActiveState)"
echo "dpkg -i: message-server.service is loaded, disabled and inactive"
inside systemctl enable --now message-server 2>/dev/null || fail "systemctl enable --now message-server failed"
main=$(property MainPID)
package -i /tmp/message-server.deb
[ "$(property SubState)" = running ] && [ "$(property MainPID)" != "$main" ] &&
    [ "$(property UnitFileState)" = enabled ] ||
    fail "after an upgrade: $(property SubState), main PID $(property MainPID) (was $main), $(property UnitFileState)"
echo "systemctl enable --now, then dpkg -i again: restarted (main PID $main, now $(property MainPID)), still enabled"

# Hardened as the unit says, and still able to name its threads.
main=$(property MainPID)
status=$(inside cat "/proc/$main/status")
grep -Eq '^Uid:\s+[1-9]' <<<"$status" || fail "the server runs as root"
grep -Eq '^CapEff:\s+0+$' <<<"$status" || fail "the server has capabilities"
grep -Eq '^NoNewPrivs:\s+1$' <<<"$status" || fail "the server may gain privileges"
grep -Eq '^Seccomp:\s+2$' <<<"$status" || fail "the server has no system call filter"
threads=$(inside sh -c "cat /proc/$main/task/*/comm" | sort | tr '\n' ' ')
[ "$threads" = "acceptor message-server printer receiver " ] || fail "threads: $threads"
echo "a dynamic user, no capabilities, no new privileges, a system call filter; threads: $threads"

journal() { inside journalctl -u message-server --no-pager -o cat; }
wait_until 5 listening
inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/8001; printf "through the journal|second" >&3; exec 3>&-'
wait_until 5 'journal | grep -q "^用户127\.0\.0\.1:[0-9]*离开了\.\.\.$"'
journal | grep -q ' 发送信息至服务器: through the journal$' || fail "the first piece is not in the journal"
journal | grep -q ' 发送信息至服务器: second$' || fail "the second piece is not in the journal"
echo "a client's arrival, pieces and departure are in the journal"

# Three crashes, then five failed starts on a taken port (a manual one and four restarts):
# nine starts in about 40 s, over StartLimitBurst=5 in all but never within
# StartLimitIntervalSec=10s. A manual start counts its restarts afresh.
started=$(date +%s)
for _ in 1 2 3; do
    main=$(property MainPID)
    inside kill -SEGV "$main"
    wait_until 10 '[ "$(property SubState)" = running ] && [ "$(property MainPID)" != "$main" ]'
done
echo "restarted after each of 3 crashes, $(($(date +%s) - started)) s"
inside systemctl stop message-server
dpkg-deb -x "$deb" "$work/package"
nsenter -t "$systemd" -n "$work/package/usr/bin/message-server" >/dev/null 2>&1 </dev/null &
holder=$!
wait_until 5 listening
! inside systemctl start message-server 2>/dev/null || fail "systemctl start succeeded with port 8001 taken"
echo "systemctl start failed with port 8001 taken"
wait_until 30 '[ "$(property NRestarts)" -ge 4 ]'
[ "$(property ActiveState)" != failed ] || fail "the unit gave up while the port was taken"
kill -KILL "$holder"
wait "$holder" 2>/dev/null || true
holder=
wait_until 10 '[ "$(property SubState)" = running ]'
echo "retried every 5 s while port 8001 was taken, running once it was free:" \
    "$(property NRestarts) restarts in $(($(date +%s) - started)) s"

# The journal going away: systemd ignores SIGPIPE for services, so the server exits 1.
main=$(property MainPID)
inside systemctl stop systemd-journald.service 2>/dev/null
wait_until 5 '[ "$(property MainPID)" != "$main" ]'
[ "$(property ExecMainCode)" = 1 ] && [ "$(property ExecMainStatus)" = 1 ] ||
    fail "without its journal the server ended with code $(property ExecMainCode), status $(property ExecMainStatus)"
wait_until 10 '[ "$(property SubState)" = running ]'
echo "exited with status 1 when the journal went away, and was restarted"
wait_until 5 listening
inside systemctl restart message-server
listening || fail "systemctl restart returned before the server listened"
echo "systemctl restart returned once the server listened"

# An orderly stop: the departures of connected clients are in the journal.
inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/8001 4<>/dev/tcp/127.0.0.1/8001
    printf "before the stop" >&3
    for _ in $(seq 50); do
        journalctl -u message-server --no-pager -o cat | grep -q " before the stop$" && break
        sleep 0.1
    done
    systemctl stop message-server'
[ "$(property Result)" = success ] && [ "$(property ExecMainStatus)" = 15 ] ||
    fail "systemctl stop: result $(property Result), status $(property ExecMainStatus)"
departures=$(journal | grep -c '^用户127\.0\.0\.1:[0-9]*离开了\.\.\.$')
[ "$departures" -eq 3 ] || fail "$departures departures in the journal after the stop, not 3"
echo "systemctl stop: ended by SIGTERM as a success, the departures of both clients in the journal"

# README.Debian's firewall and its second line of defence, as it gives them, seen from a
# client network of their own: a namespace behind a veth pair in systemd's, with an address
# in the firewall's allowed network, one in the override's, and one outside both; and from
# the machine itself, over loopback.
readme=$(dirname "$0")/../deploy/debian/README.Debian
inside ip netns add client
inside ip link add fw0 type veth peer name eth0 netns client
inside sh -c 'for net in 10.1.2 192.0.2 198.51.100; do ip addr add $net.1/24 dev fw0; done && ip link set fw0 up'
inside ip netns exec client sh -c 'ip link set lo up && ip link set eth0 up &&
    for net in 10.1.2 192.0.2 198.51.100; do ip addr add $net.2/24 dev eth0; done'
# Sends TAG from a client to the server at ADDRESS; true once the journal shows it. The
# client is the machine itself, or the client namespace.
sends() { # tag address [client]
    local tag=$1 run=(inside)
    [ -z "${3:-}" ] || run=(inside ip netns exec client)
    "${run[@]}" timeout 3 bash -c 'exec 3<>"/dev/tcp/$0/8001" && printf "%s" "$1" >&3' "$2" "$tag" 2>/dev/null ||
        return 1
    wait_for 5 eval 'journal | grep -q " 发送信息至服务器: $tag\$"'
}
# A refused client gets no connection within 3 s and leaves no line.
refused() { # tag address
    ! sends "$@" client && ! journal | grep -q "用户$2:"
}
others() { # tag-prefix address-in-the-allowed-network: the machine itself and that network get in
    sends "$1-loopback" 127.0.0.1 || fail "$1: a client on loopback did not get in"
    sends "$1-allowed" "$2" client || fail "$1: a client in the network of $2 did not get in"
}
# The indented block of README.Debian that starts with the given line, unindented.
readme_block() { # first-line
    awk -v first="$1" 'index($0, first) == 1 { on = 1 } on && /^$/ { exit } on { sub(/^    /, ""); print }' "$readme"
}
inside systemctl start message-server || fail "systemctl start message-server failed"
# Unfiltered, every address gets in: a refusal below is the filter's.
sends open 198.51.100.1 client || fail "a client from 198.51.100.2 did not get in with no filter in place"
if inside sh -c 'command -v nft' >/dev/null; then
    inside bash -c "$(readme_block "    sed 's|192.0.2.0/24|")" || fail "README.Debian's commands for the firewall failed"
    [ "$(property ActiveState)" = active ] || fail "restarting nftables stopped the server"
    others firewall 10.1.2.1
    refused firewall-denied 198.51.100.1 || fail "README.Debian's rule set let a client from 198.51.100.2 in"
    inside systemctl stop nftables
    echo "README.Debian's rule set, loaded as it says: loopback and 10.1.2.2 got in, 198.51.100.2 did not"
else
    echo "SKIPPED: nft is not installed: README.Debian's rule set is not tried"
fi
# The override exactly as README.Debian gives it.
override=$(readme_block "    [Service]")
grep -q '^IPAddressDeny=' <<<"$override" || fail "README.Debian gives no IPAddressDeny= override"
inside sh -c "cat >/etc/systemd/system/message-server.service.d/override.conf" <<<"$override"
inside systemctl daemon-reload
inside systemctl restart message-server
others override 192.0.2.1
if refused override-denied 198.51.100.1; then
    # README.Debian's way to see that the filter is in effect.
    [[ $(property IPIngressPackets) =~ ^[1-9][0-9]*$ ]] ||
        fail "the filter refused a client, yet IPIngressPackets is '$(property IPIngressPackets)', not a count"
    echo "README.Debian's override: loopback and 192.0.2.2 got in, 198.51.100.2 did not;" \
        "IPIngressPackets=$(property IPIngressPackets)"
elif [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
    fail "README.Debian's override let a client from 198.51.100.2 in, on the unified cgroup layout"
else
    echo "SKIPPED: README.Debian's override let a client from 198.51.100.2 in: this machine has the" \
        "hybrid cgroup layout, where the kernel may not match sockets to their cgroup for BPF" \
        "(IPIngressPackets=$(property IPIngressPackets))"
fi
inside rm /etc/systemd/system/message-server.service.d/override.conf
inside systemctl daemon-reload
inside systemctl stop message-server

# Removing stops the server and keeps the choice to enable it; purging forgets that too.
state=/var/lib/systemd/deb-systemd-helper-enabled
wants=/etc/systemd/system/multi-user.target.wants/message-server.service
inside systemctl start message-server || fail "systemctl start message-server failed"
main=$(property MainPID)
package -r message-server
! inside kill -0 "$main" 2>/dev/null || fail "the server still runs after dpkg -r"
[ "$(property LoadState)" = not-found ] || fail "the unit is $(property LoadState) after dpkg -r"
inside test -f "$state/message-server.service.dsh-also" -a -L "$wants" ||
    fail "dpkg -r forgot that the unit was enabled"
echo "dpkg -r: the server stopped, the unit gone, its enablement kept"
package -P message-server
left=$(inside find "$state" -name 'message-server*' 2>/dev/null || true)
[ -z "$left" ] && ! inside test -L "$wants" || fail "dpkg -P left $left $(inside ls "$wants" 2>/dev/null)"
echo "dpkg -P: no enablement state left in $state or /etc/systemd/system"
