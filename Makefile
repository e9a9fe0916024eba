# Thin wrapper over the CMake presets (CMakePresets.json) for the everyday
# commands; see the README for the plain CMake spelling.
JOBS ?= 2

.PHONY: run test build build-sanitize check format package clean

run: build
	cd examples && ../build/rkfind < queries.txt

test: build build-sanitize
	ctest --preset release -j$(JOBS)
	ctest --preset sanitize -j$(JOBS)

build:
	cmake --preset release
	cmake --build --preset release -j$(JOBS)

build-sanitize:
	cmake --preset sanitize
	cmake --build --preset sanitize -j$(JOBS)

# Formatting, clang-tidy and cppcheck; fails on any finding.
check:
	cmake --preset release
	cmake --build --preset check

format:
	tools/check.sh --format

# The Debian package, written to build/.
package: build
	cpack --preset release

clean:
	rm -rf build build-sanitize build-bench build-fuzz
