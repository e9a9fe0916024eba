#!/usr/bin/env bash
# rkfind-offtarget as it was in Python (main at 640f435, which ran rkfind
# and merged its answer files) against the native program: the same rows,
# byte for byte (cmp), on the same inputs, then both timed side by side.
#
#   - generated genomes (several records, 7- and 60-byte lines, CR LF, gzip,
#     lower case, N runs, U, IUPAC and other bytes, a folder of files) and
#     guides (IUPAC codes, lower case, an N inside, IDs or none, 0 to 4
#     mismatches) for the PAMs NGG, NRG, TTTV and a short NGG guide, in
#     rows and BED, plain and as shards through GNU parallel (-S :);
#   - the E. coli genome of Debian's bowtie-examples with 1,000 SpCas9
#     guides taken from it (20 bases and NGG) at 0 to 4 mismatches, and
#     1,000 Cas12a guides (TTTV and 20 bases) at 3.
# hyperfine then times both on the 1,000 SpCas9 guides at 4 mismatches.
#
# The native rows are Cas-OFFinder's where the Python ones were not:
# column 2 the whole header line, column 1 the query in upper case, a
# genome IUPAC byte on - written as its complement's code. Both sides'
# rows are normalised for those (the header's first word, the query in
# upper case, a minus-strand site's byte other than a base as N) before
# they are compared; the guides hold N at the pattern's letters (which the
# old tool did not count) and the folders' files have FASTA names (the old
# tool read no other).
#
# Usage: bench/compare_offtarget.sh RKFIND OFFTARGET [RUNS]
#   RKFIND     the rkfind that the old Python tool runs
#   OFFTARGET  the native rkfind-offtarget
#   RUNS       hyperfine's runs of each command (default 5)
# The data goes to $TMPDIR (else /tmp) and is removed at the end. Exits 1
# when any rows differ.
set -euo pipefail

rkfind=$(realpath "$1")
native=$(realpath "$2")
runs=${3:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/old"
git -C "$here" archive 640f435 tools | tar -x -C "$work/old"
old="$work/old/tools/rkfind-offtarget --rkfind $rkfind"
cd "$work"

python3 - <<'EOF'
import gzip, os, random

rng = random.Random(41)
SETS = {"A": "A", "C": "C", "G": "G", "T": "T", "R": "AG", "Y": "CT", "K": "GT", "M": "AC", "B": "CGT", "D": "AGT",
        "H": "ACT", "V": "ACG", "S": "CG", "W": "AT"}

def sequence(length):
    letters = []
    while len(letters) < length:
        roll = rng.random()
        if roll < 0.05:
            letters += "N" * rng.randint(1, 4)
        elif roll < 0.08:
            letters.append(rng.choice("URYnu*-BD"))
        elif roll < 0.15:
            letters += [rng.choice("acgt") for _ in range(rng.randint(3, 12))]
        else:
            letters.append(rng.choice("ACGT"))
    return "".join(letters[:length])

def rc(text):
    pairs = {"A": "T", "C": "G", "G": "C", "T": "A"}
    return "".join(pairs.get(c.upper(), "N") for c in reversed(text))

def fasta(records, width, end):
    lines = []
    for name, seq in records:
        lines.append(">%s some description" % name)
        lines += [seq[at:at + width] for at in range(0, len(seq), width)]
    return end.join(lines) + end

KINDS = {"NGG": ("N" * 20 + "NGG", lambda s: s + "NNN", ["GG", "AG", "gg"]),
         "NRG": ("N" * 20 + "NRG", lambda s: s + "NNN", ["AG", "GG", "CG"]),
         "TTTV": ("TTTV" + "N" * 20, lambda s: "NNNN" + s, ["TTTA", "tttc", "TTTT"]),
         "short": ("N" * 6 + "NGG", lambda s: s + "NNN", ["GG", "AG"])}

for kind, (pattern, query_of, pams) in KINDS.items():
    spacer_length = 6 if kind == "short" else 20
    guides = []
    for number in range(12):
        spacer = "".join(rng.choice("ACGT") for _ in range(spacer_length))
        if number % 4 == 1:
            spacer = spacer[:3] + rng.choice("RYKMBDHVSW") + spacer[4:]
        elif number % 4 == 2:
            spacer = spacer[:-5] + spacer[-5:].lower()
        elif number % 4 == 3:
            spacer = spacer[:2] + "N" + spacer[3:]
        most = rng.randint(0, 2) if kind == "short" else rng.randint(0, 4)
        guides.append((query_of(spacer), most, "g%d" % number if number % 3 else None))
    records = []
    for number in range(4):
        seq = sequence(2000)
        for query, _, _ in guides:
            for _ in range(3):
                pam = iter(rng.choice(pams))
                site = "".join(next(pam) if fixed != "N" else
                               rng.choice(SETS[letter.upper()] if letter.upper() != "N" else "NAc*G")
                               for letter, fixed in zip(query, pattern))
                site = "".join(c if rng.random() > 0.08 else rng.choice("ACGT") for c in site)
                site = site if rng.random() < 0.5 else rc(site)
                at = rng.randrange(len(seq) - len(site))
                seq = seq[:at] + site + seq[at + len(site):]
        records.append(("chr%d" % (number + 1), seq))
    text = fasta(records, 7, "\n")
    open("%s.fa" % kind, "w").write(text)
    open("%s_crlf.fa" % kind, "w").write(fasta(records, 60, "\r\n"))
    with gzip.open("%s.fa.gz" % kind, "wt") as packed:
        packed.write(fasta(records, 60, "\n"))
    os.makedirs("%s_folder" % kind)
    for number, record in enumerate(records):
        name = ["b.fa", "a.fna.gz", "c.fasta", "d.fna"][number]
        data = fasta([record], 50, "\n")
        if name.endswith(".gz"):
            with gzip.open("%s_folder/%s" % (kind, name), "wt") as packed:
                packed.write(data)
        else:
            open("%s_folder/%s" % (kind, name), "w").write(data)
    lines = ["%s %d%s" % (q, m, " " + i if i else "") for q, m, i in guides]
    for genome in ("%s.fa" % kind, "%s_crlf.fa" % kind, "%s.fa.gz" % kind, "%s_folder" % kind):
        name = genome.replace(".", "_")
        open("fixture_%s.txt" % name, "w").write("\n".join([genome, pattern] + lines) + "\n")
EOF

if [[ -e $genome ]]; then
  zcat "$genome" >ecoli.fna
  python3 - <<'EOF'
import random
sequence = "".join(line.strip() for line in open("ecoli.fna") if not line.startswith(">"))
rng = random.Random(7)
guides = []
while len(guides) < 1000:
    at = rng.randrange(len(sequence) - 23)
    if sequence[at + 21:at + 23] == "GG" and set(sequence[at:at + 20]) <= set("ACGT"):
        guides.append(sequence[at:at + 20])
for most in range(5):
    with open("ecoli_ngg_%d.txt" % most, "w") as given:
        given.write("ecoli.fna\n" + "N" * 21 + "GG\n")
        given.writelines("%sNNN %d\n" % (guide, most) for guide in guides)
cas12a = []
while len(cas12a) < 1000:
    at = rng.randrange(len(sequence) - 24)
    if sequence[at:at + 3] == "TTT" and sequence[at + 3] in "ACG" and \
            set(sequence[at + 4:at + 24]) <= set("ACGT"):
        cas12a.append(sequence[at + 4:at + 24])
with open("ecoli_tttv_3.txt", "w") as given:
    given.write("ecoli.fna\nTTTV" + "N" * 20 + "\n")
    given.writelines("NNNN%s 3 c%d\n" % (guide, number) for number, guide in enumerate(cas12a))
EOF
else
  echo "$genome is missing (Debian package bowtie-examples): E. coli left out"
fi

# The rows of either program, normalised for the native rows' drop-in
# changes: rows (7 or 6 fields, the strand 5th) or BED (the strand 6th).
normalise() {
  awk -v bed="$1" 'BEGIN { FS = OFS = "\t" }
    bed == "" { $1 = toupper($1); split($2, word, " "); $2 = word[1];
                if ($5 == "-") gsub(/[^ACGTacgt]/, "N", $4); print; next }
    { split($1, word, " "); $1 = word[1]; $4 = toupper($4); print }'
}

differ=0 compared=0 rows=0
compare() { # name, input, options...
  local name=$1 input=$2
  shift 2
  local bed=""
  [[ " $* " == *" --bed "* ]] && bed=1
  $old "$@" "$input" | normalise "$bed" >old.txt
  "$native" "$@" "$input" | normalise "$bed" >new.txt
  compared=$((compared + 1))
  rows=$((rows + $(wc -l <new.txt)))
  if cmp -s old.txt new.txt; then
    echo "same   $(wc -l <new.txt) rows: $name $*"
  else
    differ=$((differ + 1))
    echo "DIFFER $(wc -l <old.txt) old, $(wc -l <new.txt) new rows: $name $*"
    diff old.txt new.txt | head -5
  fi
}

for input in fixture_*.txt; do
  compare "$input" "$input"
  compare "$input" "$input" --bed
done
if command -v parallel >/dev/null; then
  compare fixture_NGG_fa.txt fixture_NGG_fa.txt -S : --jobs 3
  compare fixture_TTTV_folder.txt fixture_TTTV_folder.txt -S :,: --bed
fi
for input in ecoli_*.txt; do
  [[ -e $input ]] && compare "$input" "$input"
done
[[ -e ecoli_ngg_4.txt ]] && compare ecoli_ngg_4.txt ecoli_ngg_4.txt --bed
echo "$compared comparisons, $rows rows, $differ differing"

if [[ -e ecoli_ngg_4.txt ]] && command -v hyperfine >/dev/null; then
  echo "load: $(uptime)"
  hyperfine --runs "$runs" --style basic --export-json times.json \
    -n "Python rkfind-offtarget, 1000 guides -m 4" "$old ecoli_ngg_4.txt | cat >/dev/null" \
    -n "native rkfind-offtarget, 1000 guides -m 4" "$native ecoli_ngg_4.txt | cat >/dev/null"
  python3 - <<'EOF'
import json, statistics
for result in json.load(open("times.json"))["results"]:
    print("median %8.3f s  %s" % (statistics.median(result["times"]), result["command"]))
EOF
  echo "load: $(uptime)"
fi
((differ == 0))
