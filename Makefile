# The two front-door commands:
#   make        installs what is missing, builds build/win32/Orvanta.dll,
#               build/native/liborvanta.so and build/native/orvanta
#   make test   installs what is missing, builds both and runs every test:
#               native (with clang-tidy and the stress runs), under
#               AddressSanitizer with UndefinedBehaviorSanitizer, under
#               ThreadSanitizer, the fuzz targets for a bounded time, and the
#               Windows programs under Wine, and the instruction budgets
#   make bench  runs the benchmarks and prints the table of timings,
#               instruction counts and goals
.PHONY: all build test bench clean

all: build

build:
	@scripts/ensure-packages build
	cmake --preset native
	cmake --build --preset native
	cmake --preset win32
	cmake --build --preset win32

test:
	@scripts/ensure-packages test
	cmake --preset native
	cmake --build --preset native
	ctest --preset native
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan
	cmake --preset fuzz
	cmake --build --preset fuzz
	ctest --preset fuzz
	cmake --preset bench
	cmake --build --preset bench
	ctest --preset bench
	cmake --preset win32
	cmake --build --preset win32
	ctest --preset win32

bench:
	@scripts/ensure-packages bench
	cmake --preset bench
	cmake --build --preset bench
	python3 bench/report.py --bench build/bench/bench/orvanta_bench --cli build/bench/orvanta \
	    --work build/bench/report

clean:
	rm -rf build
