#!/usr/bin/env bash
# Two builds of rkfind side by side, on the cases of the other benchmarks:
# one query (a 12-byte motif) on a 256 MiB FASTA file, on one thread and on
# every core; a dense one-letter query on it; 1, 100 and 1000 motifs and the
# dense motifs of many_motifs_benchmark.sh in one run; 100 motifs with -m 2;
# and the 10,000 small queries of parallel_benchmark.sh in one run. Each
# case's two commands run in one hyperfine call, output piped, so that load
# falls on both alike; every answer of the two builds is compared first.
#
#   bench/compare_builds.sh BEFORE_RKFIND AFTER_RKFIND [RUNS]   # default 5
#
# Prints a Markdown table of the medians, their ratio and the peak RSS of
# each build, and writes it to bench/out/compare_builds.md. Needs hyperfine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
before=$(realpath "$1")
after=$(realpath "$2")
runs=${3:-5}
out=$root/bench/out
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 2; }
mkdir -p "$out/queries"

cd "$out"
[[ -x make_data ]] || g++ -O2 -std=c++20 -o make_data "$root/bench/make_data.cpp"
[[ -s fasta256.fa ]] || ./make_data fasta $((256 << 20)) fasta256.fa
[[ -s motifs100.in ]] || python3 "$root/bench/make_motifs.py"
(cd queries && [[ -s small.in ]] || python3 "$root/bench/make_query_files.py")
printf '1\nfasta256.fa\nACGTTGCAACGT\n' > one_motif.in
printf '1\nfasta256.fa\nA\n' > one_letter.in
cat fasta256.fa > /dev/null

# name | options | input, run in the folder of its files
cases=(
  "one motif, -j 1|-j 1|one_motif.in"
  "one motif|-j 2|one_motif.in"
  "one letter (64 M positions)||one_letter.in"
  "1 motif||motifs1.in"
  "100 motifs||motifs100.in"
  "1000 motifs||motifs1000.in"
  "8 dense motifs||dense_motifs.in"
  "100 motifs, -m 2|-m 2|motifs100.in"
  "10,000 small queries||queries/small.in"
)

answers() { (cd "$(dirname "$3")" && "$1" $2 < "$(basename "$3")" | sed '$d' | md5sum); }
peak() { (cd "$(dirname "$3")" && /usr/bin/time -f %M "$1" $2 < "$(basename "$3")" 2>&1 >/dev/null | tail -1); }

echo "| case | before | after | after / before | peak RSS before, after (KB) |" | tee compare_builds.md
echo "|---|---|---|---|---|" | tee -a compare_builds.md
for entry in "${cases[@]}"; do
  IFS='|' read -r name options input <<< "$entry"
  if [[ $(answers "$before" "$options" "$input") != $(answers "$after" "$options" "$input") ]]; then
    echo "the builds answer $name differently" >&2
    exit 1
  fi
  dir=$(dirname "$input")
  file=$(basename "$input")
  hyperfine --style none --warmup 1 --runs "$runs" --export-json case.json \
    "cd $dir && $before $options < $file | cat > /dev/null" \
    "cd $dir && $after $options < $file | cat > /dev/null" >/dev/null
  python3 - "$name" "$(peak "$before" "$options" "$input")" "$(peak "$after" "$options" "$input")" <<'PY' | tee -a compare_builds.md
import json, statistics, sys
name, peak_before, peak_after = sys.argv[1:4]
times = [statistics.median(r["times"]) for r in json.load(open("case.json"))["results"]]
def shown(t):
    return "%.1f ms" % (t * 1000) if t < 1 else "%.2f s" % t
print("| %s | %s | %s | %.3f | %s, %s |" % (name, shown(times[0]), shown(times[1]),
                                          times[1] / times[0], peak_before, peak_after))
PY
done
