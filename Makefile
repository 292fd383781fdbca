# The two front-door commands:
#   make        installs what is missing, builds build/win32/Orvanta.dll and
#               build/native/liborvanta.so
#   make test   installs what is missing, builds both and runs every test:
#               native, native under ThreadSanitizer, and under Wine
.PHONY: all build test clean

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
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan
	cmake --preset win32
	cmake --build --preset win32
	ctest --preset win32

clean:
	rm -rf build
