#!/bin/sh
# The front door: ./build.sh builds the libraries and the command, ./build.sh
# test builds and runs every test, ./build.sh bench runs the benchmarks. On a
# bare Debian 12 it first installs make, the one thing the Makefile cannot
# install for itself, with the rest of what that step needs; the Makefile
# installs whatever each target still lacks (scripts/ensure-packages).
set -eu
cd "$(dirname "$0")"

# Without make, scripts/ensure-packages installs it together with what the
# step asked for needs, so that a user without root is told everything that
# is missing in one message.
if ! command -v make >/dev/null 2>&1; then
    case " $* " in
        *" test "*) step=test ;;
        *" bench "*) step=bench ;;
        *) step=build ;;
    esac
    scripts/ensure-packages "$step" make
fi

exec make "$@"
