# Thin wrapper over CMake for the two everyday commands; see the README for
# the plain CMake spelling.
JOBS ?= 2

.PHONY: run test build build-sanitize build-serial clean

run: build
	cd examples && ../build/rkfind < queries.txt

# Every test three ways: the Release build, the sanitizer build, and a build
# with the fast search path compiled out.
test: build build-sanitize build-serial
	ctest --test-dir build --output-on-failure -j$(JOBS)
	ctest --test-dir build-sanitize --output-on-failure -j$(JOBS)
	ctest --test-dir build-serial --output-on-failure -j$(JOBS)

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j$(JOBS)

build-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_SANITIZERS=ON
	cmake --build build-sanitize -j$(JOBS)

build-serial:
	cmake -S . -B build-serial -DCMAKE_BUILD_TYPE=Release -DRKFIND_FAST_PATH=OFF
	cmake --build build-serial -j$(JOBS)

clean:
	rm -rf build build-sanitize build-serial
