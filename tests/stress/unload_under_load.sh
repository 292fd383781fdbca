#!/bin/sh
# Measures how long FreeLibrary of Orvanta.dll takes during a refresh, how
# long the call that starts one takes, and how long the first reference-way
# answer takes, over ROUNDS loads under Wine, with every core kept busy by a
# loop of its own (a loaded CI machine). Not a test: it prints figures, which
# docs/time-source.md gives. From the project's root, after the win32 build:
#
#   sh tests/stress/unload_under_load.sh [BUILD_DIR [ROUNDS]]
#
# BUILD_DIR is build/win32 by default, ROUNDS 1000. BUSY=0 measures an idle
# machine instead.
set -eu
build=${1:-build/win32}
rounds=${2:-1000}
program=$build/orvanta_unload_under_load.exe
if [ ! -f "$program" ]; then
    echo "unload_under_load.sh: no $program: cmake --preset win32 && cmake --build build/win32" >&2
    exit 1
fi
export WINEPREFIX="$(cd "$build" && pwd)/wine-prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
busy=
stop_busy() { for pid in $busy; do kill "$pid" 2>/dev/null || true; done; }
trap stop_busy EXIT
trap 'exit 130' INT TERM
if [ "${BUSY:-1}" != 0 ]; then
    cores=$(nproc)
    i=0
    while [ "$i" -lt "$cores" ]; do
        sh -c 'while :; do :; done' &
        busy="$busy $!"
        i=$((i + 1))
    done
    echo "$cores busy loops, one a core"
fi
cd "$build"
wine ./orvanta_unload_under_load.exe "$rounds"
