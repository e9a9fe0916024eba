# Thin wrapper over CMake for the two everyday commands; see the README for
# the plain CMake spelling.
JOBS ?= 2

.PHONY: run test build build-sanitize clean

run: build
	cd examples && ../build/rkfind < queries.txt

test: build build-sanitize
	ctest --test-dir build --output-on-failure -j$(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j$(JOBS)

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$(JOBS)

build-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_SANITIZERS=ON
	cmake --build build-sanitize -j$(JOBS)

clean:
	rm -rf build build-sanitize
