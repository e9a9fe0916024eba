#!/usr/bin/env bash
# The near search's cliffs, two builds side by side on E. coli (package
# bowtie-examples): plain 20-mers with and without --iupac at -m 5,
# libraries of 14-mers and 32-mers on 200 kbp as they grow or K passes the
# seeds' reach, 1,000 guides' worth of 20-mers with --iupac -i at -m 4, 5
# and 6, and the plain 2-bit scan (bench/plain_scan.cpp, one pattern at a
# time, no SIMD) beside them. One thread (-j 1). Each case runs RUNS times,
# the two builds in turn, so that load on a shared machine falls on both
# alike; the figure is the median CPU time (user + system). Every answer of
# the two builds is compared (the time line aside).
#
#   bench/near_floor_targets.sh BEFORE_RKFIND AFTER_RKFIND [RUNS]   # default 5
#
# Cases marked slow are not run on BEFORE where they would take minutes
# (SKIP_SLOW_BEFORE=1, the default); CASES=TEXT runs only the cases whose
# name holds TEXT. Writes bench/out/near_floor/near_floor_targets.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
before=$(realpath "$1")
after=$(realpath "$2")
runs=${3:-5}
skip_slow=${SKIP_SLOW_BEFORE:-1}
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
[[ -r $genome ]] || { echo "needs $genome (apt-get install bowtie-examples)" >&2; exit 2; }
out=$root/bench/out/near_floor
mkdir -p "$out"
cd "$out"
[[ -x plain_scan ]] || g++ -O2 -mpopcnt -std=c++20 -o plain_scan "$root/bench/plain_scan.cpp"
zcat "$genome" > ecoli.fa
python3 - <<'PY'
import random
rng = random.Random(35)
seq = "".join(l.strip() for l in open("ecoli.fa") if not l.startswith(">"))
part = seq[1000000:1200000]
with open("ecoli200k.fa", "w") as f:
    f.write(">part of NC_008253\n" + "\n".join(part[i:i + 70] for i in range(0, len(part), 70)) + "\n")
# Half cut from the text with 1 to 3 bases changed, half random.
def library(count, m, source, fasta, name):
    motifs = []
    for i in range(count):
        if i % 2 == 0:
            at = rng.randrange(len(source) - m)
            w = list(source[at:at + m])
            for j in rng.sample(range(m), rng.choice([1, 2, 3])):
                w[j] = rng.choice("ACGT")
            motifs.append("".join(w))
        else:
            motifs.append("".join(rng.choice("ACGT") for _ in range(m)))
    with open(name + ".in", "w") as f:
        f.write(f"{count}\n" + "".join(f"{fasta}\n{p}\n" for p in motifs))
    with open(name + ".txt", "w") as f:
        f.write("".join(p + "\n" for p in motifs))
library(40, 20, seq, "ecoli.fa", "m40x20")
library(1000, 20, seq, "ecoli.fa", "m1000x20")
library(2000, 14, part, "ecoli200k.fa", "m2000x14")
library(10000, 14, part, "ecoli200k.fa", "m10000x14")
library(10000, 32, part, "ecoli200k.fa", "m10000x32")
PY

cpu() {  # the CPU seconds of one run of "$1", its output to $2
  /usr/bin/time -f '%U %S' -o time.txt bash -c "$1" > "$2"
  awk '{print $1 + $2}' time.txt
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# name | rkfind options | input | slow on BEFORE
cases=(
  "40 plain 20-mers, E. coli, -m 5|-m 5|m40x20.in|"
  "40 plain 20-mers, E. coli, --iupac -m 5|--iupac -m 5|m40x20.in|"
  "2,000 14-mers, 200 kbp, -m 3|-m 3|m2000x14.in|"
  "10,000 14-mers, 200 kbp, -m 3|-m 3|m10000x14.in|"
  "10,000 32-mers, 200 kbp, -m 8|-m 8|m10000x32.in|"
  "10,000 32-mers, 200 kbp, -m 9|-m 9|m10000x32.in|"
  "1,000 20-mers, E. coli, --iupac -i -m 4|--iupac -i -m 4|m1000x20.in|"
  "1,000 20-mers, E. coli, --iupac -i -m 5|--iupac -i -m 5|m1000x20.in|slow"
  "1,000 20-mers, E. coli, --iupac -i -m 6|--iupac -i -m 6|m1000x20.in|slow"
)
# name | plain_scan arguments | patterns
scans=(
  "40 plain 20-mers, E. coli, -m 5|5 ecoli.fa|m40x20.txt"
  "1,000 20-mers, E. coli, --iupac -i -m 5|-i --iupac 5 ecoli.fa|m1000x20.txt"
  "10,000 14-mers, 200 kbp, -m 3|3 ecoli200k.fa|m10000x14.txt"
)

table=$out/near_floor_targets.md
{
  echo "| case (one thread) | before | after | before / after | plain 2-bit scan |"
  echo "|---|---|---|---|---|"
} > "$table"
for c in "${cases[@]}"; do
  IFS='|' read -r name options input slow <<< "$c"
  [[ $name == *"${CASES:-}"* ]] || continue
  : > before.times
  : > after.times
  for ((r = 0; r < runs; r++)); do
    if [[ -z $slow || $skip_slow == 0 ]]; then
      cpu "$before -j 1 $options < $input" before.out >> before.times
    fi
    cpu "$after -j 1 $options < $input" after.out >> after.times
  done
  if [[ -s before.times ]] && ! cmp -s <(grep -av '^Czas' before.out) <(grep -av '^Czas' after.out); then
    echo "different answers: $name" >&2
    exit 1
  fi
  b=$(median < before.times)
  a=$(median < after.times)
  s=
  for scan in "${scans[@]}"; do
    IFS='|' read -r scan_name arguments patterns <<< "$scan"
    [[ $scan_name == "$name" ]] || continue
    : > scan.times
    for ((r = 0; r < runs; r++)); do
      cpu "./plain_scan $arguments < $patterns" scan.out >> scan.times
    done
    cmp -s <(grep -av '^Czas' after.out) scan.out || { echo "the scan differs: $name" >&2; exit 1; }
    s="$(median < scan.times) s"
  done
  ratio=$([[ -z $b ]] || awk -v b="$b" -v a="$a" 'BEGIN {printf "%.1fx", b / (a > 0 ? a : 0.005)}')
  echo "| $name | ${b:+$b s} | $a s | $ratio | $s |" | tee -a "$table"
done
echo "written to $table"
