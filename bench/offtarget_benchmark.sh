#!/usr/bin/env bash
# rkfind-offtarget on the E. coli genome of Debian's bowtie-examples, with
# SpCas9 guides taken from it (20 bases followed by NGG in the genome), both
# strands, against bowtie -p 2 -a -v 3 from its prebuilt index with the PAM
# kept next to its hits (a short Python filter reading the genome, timed
# with it). Times are hyperfine's medians of runs of the commands side by
# side; peak memory is /usr/bin/time's (of the tool and what it runs).
#
#   - 1,000 and 10,000 guides with 4 mismatches;
#   - 10,000 guides with 3 mismatches against bowtie -v 3 and its PAM
#     filter, whose sites are checked to be the same first.
#
# Usage: bench/offtarget_benchmark.sh OFFTARGET [RUNS]
#   OFFTARGET  the rkfind-offtarget to run (build-program/rkfind-offtarget)
#   RUNS       hyperfine's runs of each command (default 3)
# The data goes to $TMPDIR (else /tmp) and is removed at the end.
set -euo pipefail

tool=$(realpath "$1")
runs=${2:-3}
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
index=/usr/share/doc/bowtie/examples/indexes/e_coli
if [[ ! -e $genome ]]; then
  echo "$genome is missing: install the Debian package bowtie-examples"
  exit 77
fi
for program in bowtie hyperfine; do
  if ! command -v "$program" >/dev/null; then
    echo "$program is missing: install the Debian package $program"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
zcat "$genome" >ecoli.fna

python3 - <<'EOF'
import random
sequence = "".join(line.strip() for line in open("ecoli.fna") if not line.startswith(">"))
rng = random.Random(7)
for count in (1000, 10000):
    guides = []
    while len(guides) < count:
        at = rng.randrange(len(sequence) - 23)
        if sequence[at + 21:at + 23] == "GG" and set(sequence[at:at + 20]) <= set("ACGT"):
            guides.append(sequence[at:at + 20])
    for most in (3, 4):
        with open("input%d_%d.txt" % (count, most), "w") as given:
            given.write("ecoli.fna\nNNNNNNNNNNNNNNNNNNNNNGG\n")
            given.writelines("%sNNN %d\n" % (guide, most) for guide in guides)
    with open("guides%d.fa" % count, "w") as given:
        given.writelines(">%d\n%s\n" % (number, guide) for number, guide in enumerate(guides))
EOF

# bowtie's hits (its default output) kept where the genome has NGG behind
# the guide on its strand: record, window start, strand, mismatches.
cat >pam_filter.py <<'EOF'
import sys
genome, name = {}, None
for line in open(sys.argv[1]):
    if line.startswith(">"):
        name = line[1:].split()[0]
        genome[name] = []
    else:
        genome[name].append(line.strip().upper())
genome = {name: "".join(lines) for name, lines in genome.items()}
for line in sys.stdin:
    fields = line.rstrip("\n").split("\t")
    strand, name, offset = fields[1], fields[2], int(fields[3])
    sequence = genome[name]
    start = offset if strand == "+" else offset - 3
    if start < 0 or start + 23 > len(sequence):
        continue
    pam = sequence[offset + 21:offset + 23] if strand == "+" else sequence[start:start + 2]
    if pam == ("GG" if strand == "+" else "CC"):
        missed = len(fields[7].split(",")) if len(fields) > 7 and fields[7] else 0
        print("%s\t%d\t%s\t%d" % (name, start, strand, missed))
EOF
bowtie_run="bowtie -p 2 -a -v 3 -f $index guides10000.fa 2>/dev/null | python3 pam_filter.py ecoli.fna"

echo "load: $(uptime)"
"$tool" input10000_3.txt | cut -f2,3,5,6 | sort >ours.txt
eval "$bowtie_run" | sort >theirs.txt
if cmp -s ours.txt theirs.txt; then
  echo "10,000 guides, 3 mismatches: the same $(wc -l <ours.txt) sites as bowtie"
else
  echo "10,000 guides, 3 mismatches: the sites differ from bowtie's"
fi

for size in 1000 10000; do
  /usr/bin/time -f "rkfind-offtarget, $size guides, 4 mismatches: %e s, %M KB peak" \
    "$tool" input${size}_4.txt | wc -l
done
/usr/bin/time -f "rkfind-offtarget, 10000 guides, 3 mismatches: %e s, %M KB peak" \
  "$tool" input10000_3.txt | wc -l
# bowtie's summary goes; /usr/bin/time's line stays.
/usr/bin/time -f "bowtie -p 2 -a -v 3, 10000 guides: %e s, %M KB peak" \
  bowtie -p 2 -a -v 3 -f "$index" guides10000.fa 2>&1 >bowtie.txt | grep -v '^[#SR]'
wc -l <bowtie.txt

hyperfine --runs "$runs" --style basic --export-json times.json \
  -n "rkfind-offtarget 1000 guides -m 4" "$tool input1000_4.txt | cat >/dev/null" \
  -n "rkfind-offtarget 10000 guides -m 4" "$tool input10000_4.txt | cat >/dev/null" \
  -n "rkfind-offtarget 10000 guides -m 3" "$tool input10000_3.txt | cat >/dev/null" \
  -n "bowtie -p 2 -a -v 3 + PAM filter" "$bowtie_run | cat >/dev/null"
python3 - <<'EOF'
import json, statistics
for result in json.load(open("times.json"))["results"]:
    print("median %8.3f s  %s" % (statistics.median(result["times"]), result["command"]))
EOF
echo "load: $(uptime)"
