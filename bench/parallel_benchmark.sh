#!/usr/bin/env bash
# tools/rkfind-parallel against one rkfind run, side by side in hyperfine:
#   many:  2000 queries over 200 files of 1 MiB, the wrapper with -j 2
#   small: 10,000 queries over 1000 files of 2 KB (the wrapper's own cost)
# Both lists are short enough for the wrapper to answer them with one rkfind
# run; each set also runs it in shards (--direct-below 0), and what bounds
# the wrapper: two rkfind runs on halves of the queries started by hand, and
# GNU parallel alone.
#
# usage: [ROUNDS=5] bench/parallel_benchmark.sh [RKFIND] [DATA_DIR]
#        (defaults: build/rkfind, /tmp/rkfind-parallel-bench)
# The files are made once, deterministically, in DATA_DIR (about 200 MiB).
# Both commands must give the same answer lines, which is checked first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rkfind=$(realpath "${1:-build/rkfind}")
wrapper=$PWD/tools/rkfind-parallel
data=${2:-/tmp/rkfind-parallel-bench}
mkdir -p "$data"
cd "$data"

for tool in hyperfine parallel; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (Debian package $tool)" >&2
    exit 1
  fi
done

python3 "$root/bench/make_query_files.py"

# The same answer lines from both (the duration line differs).
for set in many small; do
  "$rkfind" < $set.in | sed '$d' > $set.one
  for shards in 0.4 0; do
    "$wrapper" --rkfind "$rkfind" -j 2 --direct-below $shards < $set.in | sed '$d' > $set.wrapped
    cmp $set.one $set.wrapped
  done
  echo "$set: same answers ($(wc -l < $set.one) lines)"
done

# The machine may be shared: outside load comes in windows of seconds to
# minutes, and hyperfine runs one command's runs back to back. So each set
# is measured in several short rounds, every round with all commands side by
# side, and the times of all rounds are pooled.
summary() {  # summary SET
  python3 - "$1" <<'PY'
import glob
import json
import statistics
import sys
pooled = {}
for path in sorted(glob.glob(sys.argv[1] + ".round*.json")):
    for result in json.load(open(path))["results"]:
        pooled.setdefault(result["command"], []).extend(result["times"])
names = list(pooled)
base = statistics.median(pooled[names[0]])
for name in names:
    median = statistics.median(pooled[name])
    print("%-36s median %6.3f s  %5.2fx one run's time  (%d runs)" % (
        name, median, median / base, len(pooled[name])))
PY
}

one="rkfind, one run"
quoted_rkfind=$(printf %q "$rkfind")
quoted_wrapper=$(printf %q "$wrapper")
wrapped="$quoted_wrapper --rkfind $quoted_rkfind"
rounds=${ROUNDS:-5}
rm -f many.round*.json small.round*.json

for round in $(seq "$rounds"); do
  hyperfine --warmup 1 --runs 3 --export-json many.round$round.json \
    -n "$one" "$quoted_rkfind < many.in > /dev/null" \
    -n "rkfind-parallel -j 2" "$wrapped -j 2 < many.in > /dev/null" \
    -n "rkfind-parallel -j 2, 4 shards" "$wrapped -j 2 --direct-below 0 < many.in > /dev/null" \
    -n "rkfind-parallel -j 2, 2 shards" \
    "$wrapped -j 2 --direct-below 0 --shard-size 1000 < many.in > /dev/null" \
    -n "two rkfind runs on halves, by hand" \
    "$quoted_rkfind < many.half0 > /dev/null & $quoted_rkfind < many.half1 > /dev/null; wait"
  # The wrapper's own cost: one rkfind run, in shards, and GNU parallel
  # alone passing the same input through cat in one job.
  hyperfine --warmup 1 --runs 5 --export-json small.round$round.json \
    -n "$one" "$quoted_rkfind < small.in > /dev/null" \
    -n "rkfind-parallel -j 2" "$wrapped -j 2 < small.in > /dev/null" \
    -n "rkfind-parallel -j 2, 4 shards" "$wrapped -j 2 --direct-below 0 < small.in > /dev/null" \
    -n "parallel --pipe cat" "parallel --will-cite --pipe cat < small.in > /dev/null"
done >hyperfine.log
echo "2000 queries over 200 files of 1 MiB ($rounds rounds):"
summary many
echo "10,000 queries over 1000 files of 2 KB ($rounds rounds):"
summary small
