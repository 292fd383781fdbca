#!/bin/sh
# The front door: ./build.sh builds the libraries and the command, ./build.sh
# test builds and runs every test, ./build.sh bench runs the benchmarks. On a
# bare Debian 12 it first installs make, the one thing the Makefile cannot
# install for itself; the Makefile then installs the rest as each target
# needs it (scripts/ensure-packages).
set -eu
cd "$(dirname "$0")"

if ! command -v make >/dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
        as_root=""
    elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
        as_root="sudo"
    else
        echo "make is not installed. Install it as root, then run this again (the build then installs" >&2
        echo "the other Debian packages it needs, and asks for root again if it cannot):" >&2
        echo "  apt-get update && apt-get install -y --no-install-recommends make" >&2
        exit 1
    fi
    echo "Installing: make" >&2
    $as_root apt-get update
    DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y --no-install-recommends make
fi

exec make "$@"
