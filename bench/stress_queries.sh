#!/usr/bin/env bash
# Many queries in one run: time per query and peak memory, at 10,000 and at
# 100,000 queries over the same handful of files. Peak memory must not grow
# with the number of queries, only with the largest file.
#
# usage: bench/stress_queries.sh [RKFIND]   (default: build/rkfind)
set -euo pipefail
cd "$(dirname "$0")/.."
rkfind=$(realpath "${1:-build/rkfind}")
out=$PWD/bench/out/stress
rm -rf "$out"
mkdir -p "$out"
cd "$out"

# A handful of files: small, CRLF, empty, missing, and one of 240 KiB.
printf 'GATTACA\nGATTACA\n' > small.txt
python3 - <<'PY'
import random
rng = random.Random(1)
with open("crlf.txt", "wb") as f:
    f.write(b"".join(b"ACGT" * 15 + b"\r\n" for _ in range(1000)))
with open("large.txt", "wb") as f:
    line = lambda: bytes(rng.choice(b"ACGT") for _ in range(60)) + b"\n"
    block = b"".join(line() for _ in range(1024))
    f.write(block * 4)  # about 240 KiB
open("empty.txt", "wb").close()
files = [b"small.txt", b"crlf.txt", b"empty.txt", b"missing.txt", b"large.txt"]
patterns = [b"TACA", b"GT", b"ACGTACGTA", b"", b"zz"]
for n in (10000, 100000):
    with open("queries_%d.txt" % n, "wb") as f:
        f.write(b"%d\n" % n)
        for k in range(n):
            f.write(files[k % 5] + b"\n" + patterns[(k // 5) % 5] + b"\n")
PY

for n in 10000 100000; do
  /usr/bin/time -v "$rkfind" < "queries_$n.txt" > "answers_$n.txt" 2> "time_$n.txt"
  lines=$(grep -c '' "answers_$n.txt")
  # Per query one positions line, plus a message line for each missing file,
  # plus the duration line.
  expected=$((n + n / 5 + 1))
  [[ $lines == "$expected" ]] || { echo "queries=$n: $lines lines, expected $expected"; exit 1; }
  wall=$(grep -ao 'sekundach: .*' "answers_$n.txt" | cut -d' ' -f2)
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "time_$n.txt")
  per_query=$(python3 -c "print('%.1f' % ($wall / $n * 1e6))")
  echo "queries=$n  run=${wall}s  per_query=${per_query}us  peak_rss=${rss}KiB"
done
