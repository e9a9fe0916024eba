#!/usr/bin/env bash
# Near matches of a CRISPR guide library on the E. coli genome of
# bowtie-examples: 10,000 and 100,000 guides of 20 bases cut from it
# (bench/make_guides.py), both strands (each guide and its reverse
# complement a query of its own), with -m 3 and -m 4, beside
# `bowtie -p 2 -a -v 3` from its prebuilt index (index time not counted).
# Medians of hyperfine runs side by side, peak RSS from /usr/bin/time, and
# whether rkfind's hits with -m 3 are bowtie's (guide, strand, position).
#
#   bench/guide_library_benchmark.sh [RKFIND] [RUNS]   # build/rkfind, 3 runs
set -euo pipefail
cd "$(dirname "$0")/.."
rkfind=$(realpath "${1:-build/rkfind}")
runs=${2:-3}
bench=$(pwd)/bench
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
index=/usr/share/doc/bowtie/examples/indexes/e_coli
for needed in hyperfine bowtie; do
  command -v "$needed" >/dev/null || { echo "needs $needed" >&2; exit 2; }
done
[ -e "$genome" ] || { echo "needs $genome (apt-get install bowtie-examples)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/guide_benchmark.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# One line of bases, so that rkfind's positions are bowtie's offsets.
zcat "$genome" | grep -v '>' | tr -d '\n' > ecoli.seq
for count in 10000 100000; do python3 "$bench/make_guides.py" ecoli.seq "$count"; done

commands=(
  "$rkfind -m 3 < guides10000.in | cat > /dev/null"
  "$rkfind -m 4 < guides10000.in | cat > /dev/null"
  "$rkfind -m 3 < guides100000.in | cat > /dev/null"
  "bowtie -p 2 -a -v 3 -f $index guides10000.fa | cat > /dev/null"
)
uptime
hyperfine --style basic --warmup 1 --runs "$runs" --export-json guides.json "${commands[@]}" >/dev/null
uptime
python3 - "$rkfind" <<'PY'
import json, statistics, sys
results = json.load(open("guides.json"))["results"]
medians = [statistics.median(r["times"]) for r in results]
print("| command | median | against -m 3, 10,000 guides |")
print("|---|---|---|")
for r, median in zip(results, medians):
    command = r["command"].replace(" | cat > /dev/null", "").replace(sys.argv[1], "rkfind")
    print("| `%s` | %.3f s | %.2fx |" % (command, median, median / medians[0]))
PY
echo
echo "| peak RSS | KiB |"
echo "|---|---|"
for c in "${commands[@]}"; do
  echo "| \`$(sed "s|$rkfind|rkfind|; s/ | cat > \/dev\/null//" <<< "$c")\` | $(/usr/bin/time -f %M sh -c "$c" 2>&1 >/dev/null | tail -1) |"
done
"$rkfind" -m 3 < guides10000.in > rkfind.out
bowtie -p 2 -a -v 3 -f "$index" guides10000.fa 2>/dev/null > bowtie.out
python3 - <<'PY'
lines = open("rkfind.out").read().split("\n")
queries = int(open("guides10000.in").readline())
rkfind = {("g%d" % (q // 2), "+-"[q % 2], int(p)) for q in range(queries) for p in lines[q].split()}
bowtie = set()
for line in open("bowtie.out"):
    f = line.split("\t")
    bowtie.add((f[0], f[1], int(f[3])))
print("hits with -m 3: rkfind %d, bowtie %d, only rkfind %d, only bowtie %d" %
      (len(rkfind), len(bowtie), len(rkfind - bowtie), len(bowtie - rkfind)))
PY
