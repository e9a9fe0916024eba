#!/usr/bin/env bash
# rkfind-offtarget's PAM index against its general route (--route=general)
# and against bowtie -p 2 -a -v 3 from Debian's prebuilt E. coli index with
# the PAM kept next to its hits (the filter of bench/offtarget_benchmark.sh),
# SpCas9 guides taken from E. coli (20 bases followed by NGG, seed 7).
#
#   - 10,000 guides, 3 mismatches, on E. coli (the genome of bowtie's index):
#     the PAM index, the general route, bowtie + filter, side by side;
#   - 10,000 guides, 3 mismatches, on big64.fa (64 MiB: E. coli cut at
#     random points into 28 records, taken again and again from its start,
#     a fifth of 2-40 kb stretches in lower case, lines of 60; seed 64);
#   - 1,000 guides with 4, 5 and 6 mismatches on big64.fa, side by side;
#   - peak RSS (/usr/bin/time) of 10,000 guides, 3 and 4 mismatches, big64.
#
# Usage: bench/pam_index_benchmark.sh OFFTARGET [RUNS]
#   OFFTARGET  the rkfind-offtarget to run
#   RUNS       hyperfine's runs of each command (default 3)
# The data goes to a temporary folder, removed at the end.
set -euo pipefail

tool=$(realpath "$1")
runs=${2:-3}
here=$(dirname "$(realpath "$0")")
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
index=/usr/share/doc/bowtie/examples/indexes/e_coli
for program in bowtie hyperfine; do
  command -v "$program" >/dev/null || { echo "$program is missing"; exit 77; }
done
[[ -e $genome ]] || { echo "$genome is missing (bowtie-examples)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
zcat "$genome" >ecoli.fna

python3 - <<'EOF'
import random
sequence = "".join(line.strip() for line in open("ecoli.fna") if not line.startswith(">"))
# big64.fa: 67,108,864 bases in 28 records of E. coli cut at random points.
rng = random.Random(64)
total, records = 64 << 20, 28
lengths = [rng.randint(2_000_000, 4_000_000) for _ in range(records)]
scale = total / sum(lengths)
lengths = [int(length * scale) for length in lengths]
lengths[-1] += total - sum(lengths)
at = 0
with open("big64.fa", "w") as out:
    for number, length in enumerate(lengths):
        parts, left = [], length
        while left:
            take = min(left, len(sequence) - at)
            parts.append(sequence[at:at + take])
            left -= take
            at = (at + take) % len(sequence)
        text = list("".join(parts))
        cut = 0
        while cut < len(text):
            stretch = rng.randint(2_000, 40_000)
            if rng.random() < 0.2:
                text[cut:cut + stretch] = "".join(text[cut:cut + stretch]).lower()
            cut += stretch
        text = "".join(text)
        out.write(">rec%d E. coli part %d\n" % (number + 1, number + 1))
        out.writelines(text[i:i + 60] + "\n" for i in range(0, len(text), 60))
# The guides of bench/offtarget_benchmark.sh.
rng = random.Random(7)
for count in (1000, 10000):
    guides = []
    while len(guides) < count:
        at = rng.randrange(len(sequence) - 23)
        if sequence[at + 21:at + 23] == "GG" and set(sequence[at:at + 20]) <= set("ACGT"):
            guides.append(sequence[at:at + 20])
    for genome in ("ecoli.fna", "big64.fa"):
        for most in (3, 4, 5, 6):
            with open("%s_%d_%d.txt" % (genome.split(".")[0], count, most), "w") as given:
                given.write(genome + "\nNNNNNNNNNNNNNNNNNNNNNGG\n")
                given.writelines("%sNNN %d\n" % (guide, most) for guide in guides)
    with open("guides%d.fa" % count, "w") as given:
        given.writelines(">%d\n%s\n" % (number, guide) for number, guide in enumerate(guides))
EOF
# The PAM filter of bench/offtarget_benchmark.sh.
sed -n '/^cat >pam_filter.py/,/^EOF$/p' "$here/offtarget_benchmark.sh" | sed '1d;$d' \
  >pam_filter.py
bowtie_run="bowtie -p 2 -a -v 3 -f $index guides10000.fa 2>/dev/null | python3 pam_filter.py ecoli.fna"

echo "load: $(uptime)"
"$tool" ecoli_10000_3.txt | cut -f2,3,5,6 | sed 's/ [^\t]*//' | sort >ours.txt
eval "$bowtie_run" | sort >theirs.txt
if cmp -s ours.txt theirs.txt; then
  echo "E. coli, 10,000 guides, 3 mismatches: the same $(wc -l <ours.txt) sites as bowtie"
else
  echo "E. coli, 10,000 guides, 3 mismatches: the sites differ from bowtie's"
fi
# (The general route with 5 and 6 mismatches takes too long to compare
# here; the tests hold the routes against each other at those bounds.)
for input in ecoli_10000_3 big64_1000_4; do
  if cmp -s <("$tool" $input.txt) <("$tool" --route=general $input.txt); then
    echo "$input: the same rows on both routes"
  else
    echo "$input: the rows differ between the routes"
  fi
done
for input in big64_10000_3 big64_10000_4; do
  /usr/bin/time -f "$input: %e s, %U s user, %M KB peak" "$tool" $input.txt | wc -l
done

hyperfine --runs "$runs" --style basic --export-json ecoli.json \
  -n "PAM index, E. coli, 10000 guides -m 3" "$tool ecoli_10000_3.txt | cat >/dev/null" \
  -n "general route, E. coli, 10000 guides -m 3" \
  "$tool --route=general ecoli_10000_3.txt | cat >/dev/null" \
  -n "bowtie -p 2 -a -v 3 + PAM filter, E. coli" "$bowtie_run | cat >/dev/null" \
  -n "PAM index, big64, 10000 guides -m 3" "$tool big64_10000_3.txt | cat >/dev/null"
hyperfine --runs "$runs" --style basic --export-json bounds.json \
  -n "PAM index, big64, 1000 guides -m 4" "$tool big64_1000_4.txt | cat >/dev/null" \
  -n "PAM index, big64, 1000 guides -m 5" "$tool big64_1000_5.txt | cat >/dev/null" \
  -n "PAM index, big64, 1000 guides -m 6" "$tool big64_1000_6.txt | cat >/dev/null"
python3 - <<'EOF'
import json, statistics
for name in ("ecoli.json", "bounds.json"):
    for result in json.load(open(name))["results"]:
        print("median %8.3f s  %s" % (statistics.median(result["times"]), result["command"]))
EOF
echo "load: $(uptime)"
