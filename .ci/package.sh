#!/usr/bin/env bash
# Checks the Debian package DEB: its files and fields, that lintian finds nothing to say
# even at its pedantic level (Debian's hardening flags and stripping among it), and that the
# binary it holds listens on port 8001 and writes a client's lines, in a network namespace
# of its own.
set -euo pipefail
# shellcheck source=../deploy/lib.sh
source "$(dirname "$0")/../deploy/lib.sh"
deb=$(realpath "$1")

if [ -z "${PACKAGE_CHECK_NETNS:-}" ]; then
    exec unshare -n env PACKAGE_CHECK_NETNS=1 "$0" "$deb"
fi
ip link set lo up

work=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then
        kill -KILL "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 5 s for the server's output to hold a line matching the pattern.
wait_for_line() {
    wait_for 5 grep -qE "$1" "$work/out" || fail "no line matching '$1' within 5 s; the output:" "$work/out"
}
listening() { ss -Hltn 'sport = :8001' | grep -q LISTEN; }

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/message-server ./lib/systemd/system/message-server.service \
    ./usr/share/man/man8/message-server.8.gz ./usr/share/doc/message-server/copyright \
    ./usr/share/doc/message-server/changelog.gz ./usr/share/doc/message-server/README.Debian \
    ./usr/share/lintian/overrides/message-server ./usr/share/doc/message-server/examples/message-server.nft; do
    grep -qx -- "$path" <<<"$contents" || fail "$path is not in the package"
done
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for script in postinst prerm postrm; do
    grep -qx -- "./$script" <<<"$control" || fail "the package has no $script"
done
[ "$(dpkg-deb -f "$deb" Package)" = message-server ] || fail "the package is not named message-server"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6 (>=' <<<"$depends" || fail "no shared-library dependencies found: '$depends'"
echo "Depends: $depends"
# Overridden tags, each with its reason in the overrides file, are not shown.
lintian --display-info --pedantic --fail-on error,warning,info,pedantic "$deb"

dpkg-deb -x "$deb" "$work/root"
grep -qx 'ExecStart=/usr/bin/message-server' "$work/root/lib/systemd/system/message-server.service" ||
    fail "the packaged unit does not start /usr/bin/message-server"

"$work/root/usr/bin/message-server" >"$work/out" 2>"$work/err" &
server=$!
wait_for 5 listening || fail "the packaged binary does not listen on port 8001 within 5 s" "$work/err"
exec 3<>/dev/tcp/127.0.0.1/8001
printf 'hello from the package' >&3
wait_for_line '^\[ [0-9-]+ [0-9:]+ \] \[ INFO \]: 用户127\.0\.0\.1:[0-9]+进入$'
wait_for_line ' 发送信息至服务器: hello from the package$'
exec 3>&-
wait_for_line '^用户127\.0\.0\.1:[0-9]+离开了\.\.\.$'
kill -TERM "$server"
status=0
wait "$server" || status=$?
server=
[ "$status" -eq 143 ] || fail "the packaged binary ended with status $status after SIGTERM, not 143"
[ ! -s "$work/err" ] || fail "the packaged binary wrote on its error stream:" "$work/err"
echo "the packaged binary listened on port 8001 and wrote:"
cat "$work/out"
