#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address and undefined-behaviour
# sanitizers) and runs each for a bounded time: first over its committed seed
# corpus, then mutating. A finding stops the script with a non-zero status and
# leaves the reproducer in build-fuzz/artifacts/.
#
# usage: tests/fuzz/run_fuzzers.sh [SECONDS_PER_TARGET] [TARGET...]
#   SECONDS_PER_TARGET  defaults to 60; 0 only replays the corpus
#   TARGET              matcher, query_loop (default: both)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(matcher query_loop)

build=$root/build-fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_FUZZERS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-2}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  seeds=$root/tests/fuzz/corpus/$target
  # New inputs go to a scratch corpus, so the committed seeds stay small.
  work=$build/corpus/$target
  mkdir -p "$work"
  if ((seconds == 0)); then
    limit=(-runs=0)
  else
    limit=(-max_total_time="$seconds")
  fi
  echo "== $target: ${seconds}s"
  # Fuzzing is background work on a shared machine: lowest priority.
  nice -n 19 "$build/tests/fuzz/${target}_fuzzer" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
    -max_len=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/${target}-" \
    "$work" "$seeds"
done
echo "fuzz: ${#targets[@]} passed, 0 failed"
