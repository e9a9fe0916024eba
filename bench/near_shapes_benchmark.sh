#!/usr/bin/env bash
# The shapes of a near search, so that the next cliff shows itself: motifs
# of several lengths, K from 1 to half the length, libraries of 1 to 10,000
# motifs, plain and with two IUPAC codes each (--iupac), on 200 kbp of
# E. coli (package bowtie-examples) and on the same bases with runs of one
# letter and soft-masked (lower-case) stretches searched with -i. Beside
# each plain row, the plain 2-bit scan of bench/plain_scan.cpp (one pattern
# at a time, no SIMD), whose answers must be rkfind's. One thread (-j 1);
# the median CPU time (user + system) of RUNS runs.
#
#   bench/near_shapes_benchmark.sh [RKFIND] [RUNS]   # default build/rkfind, 3
#
# LENGTHS, LIBRARIES and TEXTS (ecoli, masked) narrow the grid. Writes
# bench/out/near_shapes/near_shapes.md and .dat, and near_shapes.png where
# gnuplot is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rkfind=$(realpath "${1:-build/rkfind}")
runs=${2:-3}
lengths=${LENGTHS:-12 20 32}
libraries=${LIBRARIES:-1 100 1000 10000}
texts=${TEXTS:-ecoli masked}
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
[[ -r $genome ]] || { echo "needs $genome (apt-get install bowtie-examples)" >&2; exit 2; }
out=$root/bench/out/near_shapes
mkdir -p "$out"
cd "$out"
[[ -x plain_scan ]] || g++ -O2 -mpopcnt -std=c++20 -o plain_scan "$root/bench/plain_scan.cpp"
zcat "$genome" | python3 -c '
import random, sys
rng = random.Random(36)
seq = "".join(l.strip() for l in sys.stdin if not l.startswith(">"))[2000000:2200000]
def fasta(name, s):
    with open(name, "w") as f:
        f.write(">" + name + "\n" + "\n".join(s[i:i + 70] for i in range(0, len(s), 70)) + "\n")
fasta("ecoli.fa", seq)
s = list(seq)
for i in range(0, len(s), 3000):
    run = rng.randrange(20, 300)
    s[i:i + run] = rng.choice("ATGC") * run
for i in range(1500, len(s), 9000):
    s[i:i + 2000] = "".join(s[i:i + 2000]).lower()
fasta("masked.fa", "".join(s[:len(seq)]))
'
python3 - "$lengths" "$libraries" <<'PY'
import random, sys
rng = random.Random(37)
seq = "".join(l.strip() for l in open("ecoli.fa") if not l.startswith(">"))
for m in map(int, sys.argv[1].split()):
    for count in map(int, sys.argv[2].split()):
        motifs = []
        for i in range(count):
            at = rng.randrange(len(seq) - m)
            w = list(seq[at:at + m])
            for j in rng.sample(range(m), rng.choice([0, 1, 2, 3])):
                w[j] = rng.choice("ACGT")
            motifs.append("".join(w) if i % 2 == 0 else "".join(rng.choice("ACGT") for _ in range(m)))
        with open(f"plain_{m}_{count}.txt", "w") as f:
            f.write("".join(p + "\n" for p in motifs))
        coded = []
        for p in motifs:
            p = list(p)
            for j in rng.sample(range(m), 2):
                p[j] = rng.choice("RYSWKMN")
            coded.append("".join(p))
        with open(f"codes_{m}_{count}.txt", "w") as f:
            f.write("".join(p + "\n" for p in coded))
PY

cpu() {  # the CPU seconds of one run of "$1", its output to $2
  /usr/bin/time -f '%U %S' -o time.txt bash -c "$1" > "$2"
  awk '{print $1 + $2}' time.txt
}
median_of() {  # median CPU seconds of RUNS runs of "$1", output to $2
  for ((r = 0; r < runs; r++)); do cpu "$1" "$2"; done |
    sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

table=$out/near_shapes.md
data=$out/near_shapes.dat
echo "| text | motifs | length | K | kind | rkfind | plain 2-bit scan | scan / rkfind |" > "$table"
echo "|---|---|---|---|---|---|---|---|" >> "$table"
echo "# text motifs length K kind rkfind_s scan_s" > "$data"
for text in $texts; do
  fold=$([[ $text == masked ]] && echo "-i" || true)
  for m in $lengths; do
    for k in $(python3 -c "m = $m; print(*sorted({1, m // 8, m // 4, m // 4 + 1, m // 3, m // 2} - {0}))"); do
      for count in $libraries; do
        for kind in plain codes; do
          awk -v f="$text.fa" 'BEGIN {n = 0} {p[n++] = $0} END {print n; for (i = 0; i < n; i++) print f "\n" p[i]}' \
            "${kind}_${m}_${count}.txt" > query.in
          iupac=$([[ $kind == codes ]] && echo "--iupac" || true)
          t=$(median_of "$rkfind -j 1 $fold $iupac -m $k < query.in" rkfind.out)
          s=-
          if [[ $kind == plain ]]; then
            s=$(median_of "./plain_scan $fold $k $text.fa < ${kind}_${m}_${count}.txt" scan.out)
            cmp -s <(grep -av '^Czas' rkfind.out) scan.out ||
              { echo "answers differ: $text $count x $m, -m $k" >&2; exit 1; }
          fi
          ratio=$([[ $s == - ]] && echo - ||
            awk -v s="$s" -v t="$t" 'BEGIN {printf "%.1fx", s / (t > 0 ? t : 0.005)}')
          echo "| $text | $count | $m | $k | $kind | $t s | $s${s:+ s} | $ratio |" | sed 's/| - s |/| - |/' | tee -a "$table"
          echo "$text $count $m $k $kind $t $s" >> "$data"
        done
      done
    done
  done
done
if command -v gnuplot >/dev/null; then
  gnuplot <<GP
set terminal pngcairo size 1000,600
set output "$out/near_shapes.png"
set logscale y
set ylabel "CPU seconds, one thread"
set xlabel "row of near_shapes.dat (plain motifs)"
plot "< grep plain $data" using 0:6 with linespoints title "rkfind", \
     "< grep plain $data" using 0:7 with linespoints title "plain 2-bit scan"
GP
fi
echo "written to $table"
