#!/usr/bin/env bash
# Many motifs on one file, as one run of many queries: 1, 100 and 1000 motifs
# of 12 to 30 bytes (nine in ten taken from the sequence) on a 256 MiB FASTA
# file, against `seqkit locate -P -f` and `grep -obF -f` with the same motifs,
# and a batch of dense motifs. Medians of hyperfine runs side by side, peak
# RSS from /usr/bin/time. Every command's output is piped, so none can stop
# early (GNU grep stops at the first match when its output is /dev/null).
#
#   bench/many_motifs_benchmark.sh [RUNS]     # about 5 minutes with seqkit
#
# Needs hyperfine; seqkit is used where installed. Data go to bench/out/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/bench/out
runs=${1:-5}
mkdir -p "$out"
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 2; }

cmake --preset program >/dev/null
cmake --build --preset program -j2 >/dev/null
rkfind=$root/build-program/rkfind
[[ -x $out/make_data ]] || g++ -O2 -std=c++20 -o "$out/make_data" bench/make_data.cpp
cd "$out"
[[ -s fasta256.fa ]] || ./make_data fasta $((256 << 20)) fasta256.fa

python3 "$root/bench/make_motifs.py"

# The batch answers what one query at a time answers.
"$rkfind" < motifs100.in | sed -n 1,100p > batch.out
"$rkfind" --batch-queries 1 < motifs100.in | sed -n 1,100p > one_by_one.out
cmp batch.out one_by_one.out

commands=(
  "$rkfind < motifs1.in | cat > /dev/null"
  "$rkfind < motifs100.in | cat > /dev/null"
  "$rkfind < motifs1000.in | cat > /dev/null"
  "$rkfind --batch-queries 1 < motifs100.in | cat > /dev/null"
  "grep -obF -f motifs100.txt fasta256.fa | cat > /dev/null"
)
if command -v seqkit >/dev/null; then
  commands+=("seqkit locate -P -f motifs100.fa fasta256.fa | cat > /dev/null")
fi
hyperfine --style basic --warmup 1 --runs "$runs" --export-json many_motifs.json "${commands[@]}" >/dev/null

peak() { /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1; }
python3 - "$runs" <<'PY' > many_motifs.md
import json, statistics, subprocess, sys
results = json.load(open("many_motifs.json"))["results"]
one = statistics.median(results[0]["times"])
print("| command | median | vs one motif |")
print("|---|---|---|")
for r in results:
    m = statistics.median(r["times"])
    print("| `%s` | %.3f s | %.1fx |" % (r["command"].replace(" | cat > /dev/null", ""), m, m / one))
PY
{
  echo
  echo "| peak RSS | KiB |"
  echo "|---|---|"
  echo "| 1 motif | $(peak "$rkfind < motifs1.in | cat > /dev/null") |"
  echo "| 100 motifs | $(peak "$rkfind < motifs100.in | cat > /dev/null") |"
  echo "| 1000 motifs | $(peak "$rkfind < motifs1000.in | cat > /dev/null") |"
  echo "| 8 dense motifs (A, C, G, T, AC, CA, GT, TG) | $(peak "$rkfind < dense_motifs.in | cat > /dev/null") |"
  if command -v seqkit >/dev/null; then
    echo "| seqkit, 100 motifs | $(peak "seqkit locate -P -f motifs100.fa fasta256.fa | cat > /dev/null") |"
  fi
} >> many_motifs.md
sed "s|$rkfind|rkfind|g" many_motifs.md
