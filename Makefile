# The front-door commands:
#   make        installs what is missing, builds build/win32/Orvanta.dll,
#               build/native/liborvanta.so, build/native/bin/orvanta and the
#               Python package in build/native/python
#   make test   installs what is missing, builds and runs every test preset
#               (each one, even after another failed, then a line for each):
#               native (with clang-tidy, the stress runs and the installed
#               package), AddressSanitizer with UndefinedBehaviorSanitizer,
#               ThreadSanitizer, the fuzz targets for a bounded time, the
#               instruction budgets, and the Windows programs under Wine
#   make dist   builds build/dist/orvanta-VERSION-win32.zip: Orvanta.dll, its
#               header, export table and import library, the installation
#               notes, the time source page and SHA256SUMS
#   make bench  runs the benchmarks, prints the tables of timings,
#               instruction counts and goals, then the Python package's
#               ratios and the backtest's (against the same loop in Python
#               and numba, threads, dask workers), and writes
#               docs/performance.md from that one run
# Every recipe line runs in bash with pipefail, so that a benchmark that fails
# inside a pipe into tee fails the target.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -ec

.PHONY: all build test bench dist clean

BUILD_PRESETS := native win32
TEST_PRESETS := native asan tsan fuzz bench win32

all: build

# Each preset's workflow (CMakePresets.json) configures, builds and, for
# the test workflows, runs the tests.
build:
	@scripts/ensure-packages build
	@set -e; for preset in $(BUILD_PRESETS); do cmake --workflow --preset $$preset-build; done
	@echo
	@echo "Built:"
	@echo "  build/win32/Orvanta.dll          the DLL for the trading terminal (make dist packs it)"
	@echo "  build/native/liborvanta.so       the same rules as a Linux library"
	@echo "  build/native/bin/orvanta         the command (orvanta --help)"
	@echo "  build/native/python/orvanta      the Python package (PYTHONPATH=build/native/python)"

test:
	@scripts/ensure-packages test
	@scripts/with-proc scripts/run-presets $(TEST_PRESETS)

dist:
	@scripts/ensure-packages build
	cmake --preset win32
	cmake --build --preset win32 --target dist

# The reports go to build/bench/report/, and docs/performance.md is written
# from them: one run, one page.
bench:
	@scripts/ensure-packages bench
	cmake --preset bench
	cmake --build --preset bench
	mkdir -p build/bench/report
	ORVANTA_TIME_SERVERS=off /usr/bin/python3 bench/report.py --bench build/bench/bench/orvanta_bench \
	    --cli build/bench/bin/orvanta --python-path build/bench/python --work build/bench/report \
	    | tee build/bench/report/library.md
	ORVANTA_TIME_SERVERS=off PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_bench.py \
	    --library build/bench/liborvanta.so --json build/bench/report/python.json | tee build/bench/report/python.md
	ORVANTA_TIME_SERVERS=off PYTHONPATH=build/bench/python /usr/bin/python3 bench/backtest_bench.py \
	    --library build/bench/liborvanta.so --json build/bench/report/backtest.json | tee build/bench/report/backtest.md
	/usr/bin/python3 bench/write_performance.py bench/performance.md.in docs/performance.md \
	    LIBRARY=build/bench/report/library.md PYTHON=build/bench/report/python.md \
	    BACKTEST=build/bench/report/backtest.md

clean:
	rm -rf build
