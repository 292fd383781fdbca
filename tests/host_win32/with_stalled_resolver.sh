#!/bin/sh
# Runs a command (a Windows test program under Wine) in a network and mount
# namespace of its own, with loopback alone and a resolver on 127.0.0.1:53
# that reads every query and never answers: every name lookup stalls until
# the system's resolver gives up (two tries of 5 s). Needs root, as CI has.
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
trap 'kill $resolver' EXIT
sleep 0.2
ORVANTA_STALLED_RESOLVER=1 "$@"
