#!/bin/sh
# Runs a command (a Windows test program under Wine) in a network and mount
# namespace of its own, with loopback alone and a resolver on 127.0.0.1:53
# that reads every query and never answers: every name lookup stalls until
# the system's resolver gives up (two tries of 5 s). Wine runs there on a
# prefix and a wineserver of its own (below). Needs root, as CI has.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    echo "with_stalled_resolver.sh: must run as root (CI runs the tests as root) to make a network namespace" >&2
    exit 1
fi
if [ "${ORVANTA_IN_STALLED_NAMESPACE:-}" != 1 ]; then
    # Propagation unchanged: unshare's own making of "/" private fails in a
    # chroot whose root is not a mount point; private_mounts.py does it there.
    ORVANTA_IN_STALLED_NAMESPACE=1 exec unshare --net --mount --propagation unchanged sh "$0" "$@"
fi
/usr/bin/python3 "$(dirname "$0")/../support/private_mounts.py"
conf=$(mktemp /tmp/orvanta-resolv-XXXXXX)
printf 'nameserver 127.0.0.1\noptions timeout:5 attempts:2\n' > "$conf"
mount --bind "$conf" /etc/resolv.conf
rm -f "$conf"
ip link set lo up 2>/dev/null || /usr/bin/python3 -c 'import socket, fcntl, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, struct.pack("16sH", b"lo", 0)))[1]
fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))'
/usr/bin/python3 -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
while True:
    s.recv(1500)' &
resolver=$!
server=
prefix=
finish() {
    kill "$resolver"
    if [ -n "$server" ]; then
        wineserver -k 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    [ -z "$prefix" ] || rm -rf "$prefix"
}
trap finish EXIT
trap 'exit 130' INT TERM

# Wine's programs reach their wineserver through a socket in /tmp, whichever
# network namespace they run in, and the wineserver makes their sockets in
# its own. A wineserver of the build's prefix already running outside (another
# Wine test's, or one that lingers after it) would be joined, and the program
# would test the machine's network instead of this one. So the run has a
# prefix of its own, a copy of the build's, and a wineserver of its own,
# started here, which it then checks.
if [ -z "${WINEPREFIX:-}" ] || [ ! -d "$WINEPREFIX" ]; then
    echo "with_stalled_resolver.sh: WINEPREFIX must name the build's Wine prefix (the tests' environment sets it)" >&2
    exit 1
fi
# The wineserver of a prefix works in a folder named after the prefix's
# device and inode; the pids of those running for "$1".
servers_of() {
    name=$(printf 'server-%x-%x' $(stat -L -c '%d %i' "$1"))
    for process in /proc/[0-9]*; do
        case "$(cat "$process/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
        [ "$(basename "$(readlink "$process/cwd" 2>/dev/null)")" = "$name" ] && echo "${process#/proc/}"
    done
    return 0
}
prefix=$(mktemp -d /tmp/orvanta-wine-XXXXXX)
cp -a "$WINEPREFIX/." "$prefix/"
export WINEPREFIX="$prefix"
outside=$(servers_of "$WINEPREFIX")
if [ -n "$outside" ]; then
    echo "with_stalled_resolver.sh: a wineserver of $WINEPREFIX already runs (pid $outside), outside this network namespace" >&2
    exit 1
fi
wineserver -f -p &
server=$!
sleep 0.2
ORVANTA_STALLED_RESOLVER=1 "$@" && status=0 || status=$?
here=$(readlink /proc/self/ns/net)
for pid in $(servers_of "$WINEPREFIX"); do
    if [ "$(readlink "/proc/$pid/ns/net")" != "$here" ]; then
        echo "with_stalled_resolver.sh: the program ran on wineserver $pid, outside this network namespace" >&2
        exit 1
    fi
    seen=$pid
done
if [ -z "${seen:-}" ]; then
    echo "with_stalled_resolver.sh: no wineserver of $WINEPREFIX ran in this network namespace" >&2
    exit 1
fi
exit "$status"
