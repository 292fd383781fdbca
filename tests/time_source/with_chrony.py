#!/usr/bin/python3
"""Runs a command against a real NTP server on loopback.

Starts chronyd on 127.0.0.1 at a free unprivileged port, serving its own
clock (`local stratum`), answering 127.0.0.1 only, with no command port and
`-x` so that it never touches the system clock; waits until it answers; runs
the command with ORVANTA_TIME_SERVERS=127.0.0.1:PORT and
ORVANTA_LIVE_TIME_SERVER=1; stops the server and exits with the command's
status.

    with_chrony.py --chronyd /usr/sbin/chronyd -- COMMAND [ARGS...]
"""
import argparse
import os
import pathlib
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    """One SNTP request of our own; True when a server-mode reply comes back."""
    request = bytearray(48)
    request[0] = (4 << 3) | 3
    request[40:48] = struct.pack("!II", int(time.time()) + 2208988800, 0x5A5A5A5A)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.5)
        try:
            s.sendto(request, ("127.0.0.1", port))
            reply, _ = s.recvfrom(1024)
        except OSError:
            return False
    return len(reply) >= 48 and reply[0] & 7 == 4 and reply[24:32] == request[40:48]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--chronyd", default="/usr/sbin/chronyd")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")

    work = pathlib.Path(tempfile.mkdtemp(prefix="orvanta-chrony-"))
    try:
        return run_with_chrony(args.chronyd, command, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_with_chrony(chronyd, command, work):
    work.chmod(0o777)  # chronyd drops root for its own user
    port = free_udp_port()
    config = work / "chrony.conf"
    config.write_text(
        f"port {port}\n"
        "bindaddress 127.0.0.1\n"
        "local stratum 10\n"
        "allow 127.0.0.1\n"
        "cmdport 0\n"
        f"pidfile {work}/chronyd.pid\n")
    log_path = work / "chronyd.log"
    flags = ["-x", "-d", "-f", str(config)]
    if os.geteuid() != 0:
        flags.insert(0, "-U")
    with open(log_path, "w") as log:
        server = subprocess.Popen([chronyd, *flags], stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 15
        while not answers(port):
            if server.poll() is not None or time.monotonic() > deadline:
                print(f"chronyd did not answer on 127.0.0.1:{port}:\n{log_path.read_text()}", file=sys.stderr)
                return 1
            time.sleep(0.2)
        print(f"chronyd answers on 127.0.0.1:{port}", flush=True)
        env = dict(os.environ, ORVANTA_TIME_SERVERS=f"127.0.0.1:{port}", ORVANTA_LIVE_TIME_SERVER="1")
        status = subprocess.call(command, env=env)
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
    if status != 0:
        print(log_path.read_text(), file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
