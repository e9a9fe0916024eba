#!/usr/bin/env bash
# rkfind-amplicon on real sequence, two cases:
#
#   16S: the 515F/806R pair (GTGYCAGCMGCCGCGGTAA, GGACTACNVGGGTWTCTAAT) with
#     -m 2 on the 5,181 reference sequences of Debian's microbiomeutil-data
#     (upper-cased first, as seqkit has no -i), checked against a model of
#     the products written here (every pair of sites on one strand within
#     the length), and timed against seqkit amplicon -m 2 (Debian package
#     seqkit), which takes no IUPAC codes with -m: it is given the 96 pairs
#     the two primers expand to.
#   genome: 100 primer pairs of 20 bases cut from the E. coli genome of
#     Debian's bowtie-examples (the reverse primer 100 to 1,500 bases
#     downstream), on that genome cut into records of 1 to 3 MB with 60 to
#     80-byte lines and soft-masked stretches, repeated to MIB MiB; against
#     rkfind-locate with the same 200 primers, both strands.
#
# Times and peak memory (of the tool and the rkfind it runs) are medians of
# runs interleaved round by round; seqkit runs once (minutes).
#
# Usage: bench/amplicon_benchmark.sh RKFIND [MIB] [ROUNDS]
#   RKFIND  the rkfind beside which rkfind-amplicon and rkfind-locate stand
#   MIB     size of the genome (default 256)
#   ROUNDS  runs of each command but seqkit's (default 3)
# The data goes to $TMPDIR (else /tmp) and is removed at the end.
set -euo pipefail

rkfind=$(realpath "$1")
mib=${2:-256}
rounds=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
amplicon=$(dirname "$rkfind")/rkfind-amplicon
# rkfind-locate, a program, stands beside rkfind in a build folder.
locate=$(dirname "$rkfind")/rkfind-locate
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
gold=/usr/share/microbiomeutil-data/RESOURCES/rRNA16S.gold.fasta
for needed in "$genome:bowtie-examples" "$gold:microbiomeutil-data"; do
  if [[ ! -e ${needed%%:*} ]]; then
    echo "${needed%%:*} is missing: install the Debian package ${needed##*:}"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
forward=GTGYCAGCMGCCGCGGTAA
reverse=GGACTACNVGGGTWTCTAAT

python3 - "$work" "$mib" "$genome" "$gold" "$forward" "$reverse" <<'EOF'
import gzip, itertools, random, sys
work, mib, genome, gold, forward, reverse = sys.argv[1:7]
mib = int(mib)
rng = random.Random(2027)
# The reference sequences in upper case.
with open(gold, "rb") as source, open(work + "/gold.fa", "wb") as upper:
    for line in source:
        upper.write(line if line.startswith(b">") else line.upper())
# The 96 pairs of A, C, G, T primers the degenerate pair stands for.
codes = {"Y": "CT", "M": "AC", "N": "ACGT", "V": "ACG", "W": "AT"}
def expand(primer):
    return ["".join(bases) for bases in itertools.product(*(codes.get(b, b) for b in primer))]
with open(work + "/expanded.tsv", "w") as pairs:
    for number, (f, r) in enumerate(itertools.product(expand(forward), expand(reverse))):
        pairs.write("p%d\t%s\t%s\n" % (number, f, r))
# The genome, and 100 primer pairs from it.
lines = gzip.open(genome, "rb").read().split(b"\n")
sequence = b"".join(line.strip() for line in lines if not line.startswith(b">")).upper()
complement = bytes.maketrans(b"ACGT", b"TGCA")
written, copy = 0, 0
with open(work + "/genome.fa", "wb") as fasta:
    while written < mib << 20:
        at = 0
        while at < len(sequence) and written < mib << 20:
            cut = min(len(sequence), at + rng.randint(1 << 20, 3 << 20))
            record = bytearray(sequence[at:cut])
            masked = rng.randint(0, 40000)
            while masked < len(record):
                stretch = rng.randint(2000, 15000)
                record[masked:masked + stretch] = record[masked:masked + stretch].lower()
                masked += stretch + rng.randint(20000, 60000)
            width = rng.randint(60, 80)
            text = b">ecoli_%d_%d\n" % (copy, at) + b"\n".join(
                bytes(record[k:k + width]) for k in range(0, len(record), width)) + b"\n"
            fasta.write(text)
            written += len(text)
            at = cut
        copy += 1
with open(work + "/pairs.tsv", "wb") as pairs, open(work + "/primers.fa", "wb") as primers:
    for number in range(100):
        at = rng.randrange(len(sequence) - 2000)
        end = at + 20 + rng.randint(100, 1500)
        f, r = sequence[at:at + 20], sequence[end - 20:end].translate(complement)[::-1]
        pairs.write(b"pair%d\t%s\t%s\n" % (number, f, r))
        primers.write(b">pair%d_F\n%s\n>pair%d_R\n%s\n" % (number, f, number, r))
EOF
ls -l "$work/genome.fa" | awk '{printf "genome: %.0f MiB\n", $5 / 1048576}'

# The 16S products against the model.
"$amplicon" --rkfind "$rkfind" -m 2 -F $forward -R $reverse "$work/gold.fa" >"$work/16S.tsv"
python3 - "$work/gold.fa" "$work/16S.tsv" "$forward" "$reverse" <<'EOF'
import sys
fasta, found, forward, reverse = sys.argv[1:5]
BASES = {"A": "A", "C": "C", "G": "G", "T": "TU", "U": "TU", "R": "AG", "Y": "CTU", "S": "CG",
         "W": "ATU", "K": "GTU", "M": "AC", "B": "CGTU", "D": "AGTU", "H": "ACTU", "V": "ACG",
         "N": "ACGTU"}
PAIRS = str.maketrans("ACGTURYSWKMBDHVN", "TGCAAYRSWMKVHDBN")
def rc(text):
    return text.translate(PAIRS)[::-1]
def sites(sequence, primer, most=2):
    """Starts of the windows within `most` mismatches: the windows'
    mismatches summed as base-256 digits of big integers, one mask of the
    sequence per primer position."""
    width = len(sequence) - len(primer) + 1
    if width <= 0:
        return []
    total = 0
    for place, code in enumerate(primer):
        allowed = BASES.get(code, code)
        table = bytes(0 if chr(byte) in allowed else 1 for byte in range(256))
        mask = sequence.encode("latin-1").translate(table)
        total += int.from_bytes(mask[place:place + width], "big")
    counts = total.to_bytes(width, "big")
    return [(start, count) for start, count in enumerate(counts) if count <= most]
def records():
    name, parts = None, []
    for line in open(fasta, encoding="latin-1"):
        line = line.rstrip("\n")
        if line.startswith(">"):
            if name is not None:
                yield name, "".join(parts)
            words = line[1:].split()
            name, parts = words[0] if words else "", []
        else:
            parts.append(line)
    if name is not None:
        yield name, "".join(parts)
expected = []
for name, sequence in records():
    products = []
    for strand, first, second in (("+", forward, rc(reverse)), ("-", reverse, rc(forward))):
        ends = sites(sequence, second)
        for start, count in sites(sequence, first):
            for second_start, second_count in ends:
                end = second_start + len(second)
                if second_start >= start and end >= start + len(first) and end - start <= 2000:
                    counts = (count, second_count) if strand == "+" else (second_count, count)
                    amplicon = sequence[start:end]
                    products.append((start, end, strand) + counts + (
                        amplicon if strand == "+" else rc(amplicon),))
    for start, end, strand, f, r, amplicon in sorted(products):
        expected.append("\t".join([name, forward + "-" + reverse, strand, str(start + 1),
                                   str(end), str(end - start), str(f), str(r), amplicon]))
got = open(found, encoding="latin-1").read().split("\n")[1:-1]
records_with = len({row.split("\t")[0] for row in got})
print("16S: %d products in %d of the sequences; the model: %d products, %s" % (
    len(got), records_with, len(expected), "the same" if got == expected else "DIFFERENT"))
if got != expected:
    print("  first differences:", sorted(set(got) ^ set(expected))[:3])
EOF

commands=("16S rkfind-amplicon -m 2" "genome rkfind-amplicon" "genome rkfind-locate"
  "genome rkfind-locate -d")
run() {
  case $1 in
    "16S rkfind-amplicon -m 2")
      "$amplicon" --rkfind "$rkfind" -m 2 -F $forward -R $reverse "$work/gold.fa" ;;
    "16S seqkit amplicon -m 2")
      seqkit amplicon -m 2 -p "$work/expanded.tsv" "$work/gold.fa" ;;
    "genome rkfind-amplicon") "$amplicon" --rkfind "$rkfind" -p "$work/pairs.tsv" "$work/genome.fa" ;;
    "genome rkfind-locate") "$locate" --rkfind "$rkfind" -f "$work/primers.fa" "$work/genome.fa" ;;
    "genome rkfind-locate -d") "$locate" --rkfind "$rkfind" -d -f "$work/primers.fa" "$work/genome.fa" ;;
  esac
}
cat "$work/genome.fa" "$work/gold.fa" >/dev/null # into the page cache

declare -A times memory rows
measure() {
  export -f run
  /usr/bin/time -f "%e %M" -o "$work/time" \
    bash -c "$(declare -p work amplicon locate rkfind forward reverse); run '$1'" >"$work/rows"
  read -r seconds kib <"$work/time"
  times[$1]+="$seconds "
  memory[$1]+="$kib "
  rows[$1]=$(wc -l <"$work/rows")
}
for ((round = 1; round <= rounds; round++)); do
  for command in "${commands[@]}"; do measure "$command"; done
done
if command -v seqkit >/dev/null; then
  commands+=("16S seqkit amplicon -m 2")
  measure "16S seqkit amplicon -m 2"
else
  echo "seqkit amplicon not timed: seqkit is not installed (Debian package seqkit)"
fi
uptime | sed 's/.*load/load/'
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
for command in "${commands[@]}"; do
  printf '%-26s median %7.2f s  %6.0f MiB peak  %7s rows   runs: %s\n' "$command" \
    "$(median ${times[$command]})" "$(echo "$(median ${memory[$command]}) / 1024" | bc -l)" \
    "${rows[$command]}" "${times[$command]}"
done
