# Thin wrapper over the CMake presets (CMakePresets.json) for the everyday
# commands; see doc/building.md for the plain CMake spelling.
JOBS ?= 2

.PHONY: run test build build-program build-sanitize build-serial build-thread check format package clean test-arm64 build-arm64

# The program alone, in its own build folder: running the example needs no
# test framework and waits for no test to compile.
run: build-program
	cd examples && ../build-program/rkfind < queries.txt

# Every test three ways: the Release build, the sanitizer build, and a build
# with the fast search path compiled out; and the tests of the threads that
# search blocks under the thread sanitizer.
test: build build-sanitize build-serial build-thread
	ctest --preset release -j$(JOBS)
	ctest --preset sanitize -j$(JOBS)
	ctest --preset serial -j$(JOBS)
	ctest --preset thread -j$(JOBS)

build-program:
	cmake --preset program
	cmake --build --preset program -j$(JOBS)

build:
	cmake --preset release
	cmake --build --preset release -j$(JOBS)

build-sanitize:
	cmake --preset sanitize
	cmake --build --preset sanitize -j$(JOBS)

# Formatting, clang-tidy, cppcheck and pyflakes; fails on any finding.
check:
	cmake --preset release
	cmake --build --preset check

format:
	tools/check.sh --format

# The Debian package, written to build/.
package: build
	cpack --preset release

build-serial:
	cmake --preset serial
	cmake --build --preset serial -j$(JOBS)

build-thread:
	cmake --preset thread
	cmake --build --preset thread -j$(JOBS)

# The arm64 build, cross-compiled with g++-aarch64-linux-gnu, and its tests
# run under qemu-aarch64 (package qemu-user); the large tests are left to
# the native builds.
test-arm64: build-arm64
	ctest --preset arm64 -j$(JOBS)

build-arm64:
	cmake --preset arm64
	cmake --build --preset arm64 -j$(JOBS)

clean:
	rm -rf build build-program build-sanitize build-serial build-thread build-bench build-fuzz build-arm64
