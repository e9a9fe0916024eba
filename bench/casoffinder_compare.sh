#!/usr/bin/env bash
# rkfind-offtarget's rows against Cas-OFFinder 2.4.1's on the same inputs,
# both sorted (Cas-OFFinder's order varies between runs). Every row found
# by one side only is given its reason; the reasons are the differences
# doc/tools.md lists ("Differences from Cas-OFFinder 2.x"), and a row
# without one fails the comparison.
#
#   - a generated genome of four records (headers with spaces and a tab, an
#     empty one), lower case, N runs, IUPAC bytes, with and without U, and
#     guides planted in it: NGG queries with N at the PAM, pasted 23-mers
#     with their own PAM under NRG, lower-case queries, IUPAC codes in the
#     queries, 0 to 4 mismatches; and the same as a folder of files with
#     other names (.fas, .txt) and an index file, and as 2bit;
#   - the E. coli genome of Debian's bowtie-examples (when installed): 300
#     guides taken from it with NGG and 3 mismatches, and 300 pasted
#     23-mers under NRG with 4.
#
# Usage: bench/casoffinder_compare.sh OFFTARGET [CAS_OFFINDER]
#   OFFTARGET     the native rkfind-offtarget
#   CAS_OFFINDER  a Cas-OFFinder 2.4.1 binary; by default it is built from
#                 ../shared/peers/cas-offinder-2.4.1.tar.gz (beside the
#                 repository), which needs Debian's ocl-icd-opencl-dev,
#                 opencl-headers and pocl-opencl-icd (OpenCL on the CPU)
# Not part of make test: Cas-OFFinder takes minutes on a CPU. The data goes
# to $TMPDIR (else /tmp) and is removed at the end.
set -euo pipefail

native=$(realpath "$1")
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ $# -ge 2 ]]; then
  peer=$(realpath "$2")
else
  archive=$here/../shared/peers/cas-offinder-2.4.1.tar.gz
  mkdir "$work/peer"
  tar -xzf "$archive" -C "$work/peer"
  cmake -S "$work/peer" -B "$work/peer/build" >/dev/null
  make -s -C "$work/peer/build" >/dev/null
  peer=$work/peer/build/cas-offinder
fi
ecoli=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
cd "$work"

RKFIND_TESTS=$here/tests python3 - <<'EOF'
import os, random, sys
sys.path.insert(0, os.environ["RKFIND_TESTS"])
from offtarget_test import as_twobit, twobit_text

rng = random.Random(53)
SETS = {"A": "A", "C": "C", "G": "G", "T": "T", "R": "AG", "Y": "CT", "K": "GT", "M": "AC",
        "B": "CGT", "D": "AGT", "H": "ACT", "V": "ACG", "S": "CG", "W": "AT", "N": "ACGT"}

def rc(text):
    pairs = {"A": "T", "C": "G", "G": "C", "T": "A"}
    return "".join(pairs.get(c.upper(), "N") for c in reversed(text))

def sequence(length, with_u):
    letters = []
    while len(letters) < length:
        roll = rng.random()
        if roll < 0.01:
            letters += "N" * rng.randint(1, 30)
        elif roll < 0.02:
            letters.append(rng.choice("RYKMBDHVSW" + ("Uu" if with_u else "")))
        elif roll < 0.10:
            letters += [rng.choice("acgt") for _ in range(rng.randint(3, 40))]
        else:
            letters.append(rng.choice("ACGT"))
    return "".join(letters[:length])

def guides():
    made = []
    for number in range(30):
        spacer = "".join(rng.choice("ACGT") for _ in range(20))
        if number % 5 == 1:
            spacer = spacer[:4] + rng.choice("RYKMBDHVSW") + spacer[5:]
        elif number % 5 == 2:
            spacer = spacer.lower()
        if number < 20:
            made.append((spacer + "NNN", rng.randint(0, 4), "NGG"))
        else:
            made.append((spacer + rng.choice(["AGG", "TGG", "CAG", "GGG"]), rng.randint(1, 4), "NRG"))
    return made

def plant(seq, query, pam):
    site = "".join(rng.choice(SETS[c.upper()]) for c in query[:20]) + pam
    site = "".join(c if rng.random() > 0.1 else rng.choice("ACGT") for c in site)
    site = site if rng.random() < 0.5 else rc(site)
    at = rng.randrange(len(seq) - len(site))
    return seq[:at] + site + seq[at + len(site):]

headers = ["chr1 first record", "chr2 with\ta tab", "", "chr4"]
for with_u in (False, True):
    listed = guides()
    records = []
    for header in headers:
        seq = sequence(20000, with_u)
        for query, _, _ in listed:
            for pam in ("AGG", "TGG", "AAG", "NGG", "GAG", "ANG", "AGN"):
                seq = plant(seq, query, pam)
        records.append((header, seq))
    name = "generated_u" if with_u else "generated"
    texts = [">%s\n%s\n" % (header, "\n".join(seq[at:at + 60] for at in range(0, len(seq), 60)))
             for header, seq in records]
    open(name + ".fa", "w").write("".join(texts))
    if not with_u:
        # The same records as 2bit (little-endian, version 0, as UCSC's
        # faToTwoBit writes them), and as FASTA the way 2bit gives them
        # back, for the reasons.
        open("generated.2bit", "wb").write(twobit_text(
            [(header.split("\t")[0].split(" ")[0], seq) for header, seq in records]))
        open("generated_2bit.fa", "w").write("".join(
            ">%s\n%s\n" % pair for pair in as_twobit(
                [(header.split("\t")[0].split(" ")[0], seq) for header, seq in records])))
        os.makedirs("folder")
        for file_name, text in zip(["a.fa", "b.fas", "c.txt", "d"], texts):
            open("folder/" + file_name, "w").write(text)
        open("folder/a.fa.fai", "w").write("chr1\t20000\t19\t60\t61\n")
    for pattern in ("NGG", "NRG"):
        lines = ["%s %d" % (query, most) for query, most, kind in listed if kind == pattern]
        for genome in [name + ".fa"] + (["folder", "generated.2bit"] if not with_u else []):
            open("%s_%s.txt" % (genome.replace(".fa", "").replace(".", "_"), pattern), "w").write(
                "\n".join([genome, "N" * 20 + pattern] + lines) + "\n")
EOF

if [[ -e $ecoli ]]; then
  zcat "$ecoli" >ecoli.fna
  python3 - <<'EOF'
import random
sequence = "".join(line.strip() for line in open("ecoli.fna") if not line.startswith(">"))
rng = random.Random(3)
plain, pasted = [], []
while len(plain) < 300 or len(pasted) < 300:
    at = rng.randrange(len(sequence) - 23)
    window = sequence[at:at + 23]
    if set(window) <= set("ACGT") and window[21:] == "GG":
        (plain if len(plain) < 300 else pasted).append(window)
open("ecoli_NGG.txt", "w").write("ecoli.fna\n" + "N" * 21 + "GG\n" +
                                 "".join("%sNNN 3\n" % guide[:20] for guide in plain))
open("ecoli_NRG.txt", "w").write("ecoli.fna\n" + "N" * 21 + "RG\n" +
                                 "".join("%s 4 p%d\n" % (guide, n) for n, guide in enumerate(pasted)))
EOF
fi

# Each row only on one side, with its reason: the genome's window (on the
# row's strand) holds a U (ours reads it as T), or a byte other than a base
# where the pattern or the query has a letter (ours never matches it).
cat >reasons.py <<'EOF'
import os, sys
only_ours, only_theirs, genome = sys.argv[1], sys.argv[2], sys.argv[3]
paths = [genome] if not os.path.isdir(genome) else \
    [os.path.join(genome, name) for name in sorted(os.listdir(genome))]
records = {}
for path in paths:
    if path.endswith((".fai", ".gzi")):
        continue
    name = None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith(">"):
            name = line[1:].replace("\t", " ")
            records[name] = []
        elif name is not None:
            records[name].append(line)
records = {name: "".join(parts) for name, parts in records.items()}
unexplained = 0
for side, path in (("ours", only_ours), ("Cas-OFFinder's", only_theirs)):
    counts = {}
    for row in open(path):
        fields = row.rstrip("\n").split("\t")
        query, name, start = fields[0], fields[1], int(fields[2])
        window = records[name][start:start + len(query)]
        if "U" in window.upper():
            reason = "a genome U (ours reads it as T)"
        elif any(c.upper() not in "ACGT" for c in window):
            reason = "a genome byte other than a base (ours never matches it)"
        else:
            reason = "UNEXPLAINED"
            unexplained += 1
            if unexplained <= 5:
                print("  unexplained, only %s: %s" % (side, row.rstrip("\n")))
        counts[reason] = counts.get(reason, 0) + 1
    for reason, count in sorted(counts.items()):
        print("  %d rows only %s: %s" % (count, side, reason))
sys.exit(1 if unexplained else 0)
EOF

status=0
for input in generated_NGG.txt generated_NRG.txt generated_u_NGG.txt generated_u_NRG.txt \
  folder_NGG.txt folder_NRG.txt generated_2bit_NGG.txt generated_2bit_NRG.txt \
  ecoli_NGG.txt ecoli_NRG.txt; do
  [[ -e $input ]] || continue
  genome=$(head -1 "$input")
  [[ $genome == *.2bit ]] && genome=${genome%.2bit}_2bit.fa
  "$native" "$input" 2>/dev/null | LC_ALL=C sort >ours.txt
  "$peer" "$input" C theirs_raw.txt >/dev/null 2>&1
  # The tab in a header: written as a space by ours, so the columns hold.
  sed 's/^\([^\t]*\tchr2 with\)\ta tab/\1 a tab/' theirs_raw.txt | LC_ALL=C sort >theirs.txt
  LC_ALL=C comm -23 ours.txt theirs.txt >only_ours.txt
  LC_ALL=C comm -13 ours.txt theirs.txt >only_theirs.txt
  echo "$input: $(wc -l <ours.txt) rows ours, $(wc -l <theirs.txt) Cas-OFFinder's," \
    "$(wc -l <only_ours.txt) only ours, $(wc -l <only_theirs.txt) only theirs"
  python3 reasons.py only_ours.txt only_theirs.txt "$genome" || status=1
done
exit $status
