#!/usr/bin/env bash
# rkfind-amplicon against the Python tool it replaces (main at 640f435,
# which runs rkfind and merges its answers): both on the same inputs, their
# standard outputs compared byte for byte with cmp, and their exit statuses.
#
#   fixtures  the FASTA files and primer pairs of tests/amplicon_test.py, with
#             every option set the test runs (less its hidden ones)
#   ecoli     the E. coli genome of Debian's bowtie-examples cut into records
#             of 0.2 to 1 MB, 60 to 80-byte lines, soft-masked stretches, CR LF
#             in one record; plain and gzip: the 16S primers 515F/806R (IUPAC
#             codes) with -m 0..2 and -i, 100 pairs cut from the genome, -c,
#             -P, --bed, --no-sequence, --max-length 0 and 100000, a single
#             primer, standard input
#   dense     a record of short repeats where a primer pair has sites every
#             few bases, --max-length 0: tens of thousands of products
#
# With TIME=1, the two tools (and seqkit amplicon, where it answers the same
# question) are timed on the E. coli cases with hyperfine.
#
# Usage: bench/compare_amplicon.sh RKFIND NATIVE
#   RKFIND  the rkfind the Python tool runs
#   NATIVE  the rkfind-amplicon program to check
# Exits 1 when an output differs. The data goes to $TMPDIR (else /tmp).
set -euo pipefail

rkfind=$(realpath "$1")
native=$(realpath "$2")
here=$(cd "$(dirname "$0")/.." && pwd)
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
if [[ ! -e $genome ]]; then
  echo "$genome is missing: install the Debian package bowtie-examples"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git -C "$here" archive 640f435 tools | tar -x -C "$work"
python_tool=$work/tools/rkfind-amplicon

python3 - "$work" "$genome" "$here/tests" <<'PY'
import gzip, os, random, sys
work, genome, tests = sys.argv[1:4]
sys.path.insert(0, tests)
import amplicon_test  # the fixtures
rng = random.Random(34)
os.mkdir(work + "/fixtures")
for number, (_, content, pairs) in enumerate(amplicon_test.FIXTURES):
    with open(work + "/fixtures/%d.fa" % number, "w") as fasta:
        fasta.write(content)
    with open(work + "/fixtures/%d.tsv" % number, "w") as listed:
        for name, forward, reverse in pairs:
            listed.write("\t".join([name, forward] + ([reverse] if reverse else [])) + "\n")
lines = gzip.open(genome, "rb").read().split(b"\n")
sequence = b"".join(line.strip() for line in lines if not line.startswith(b">")).upper()
complement = bytes.maketrans(b"ACGT", b"TGCA")
with open(work + "/ecoli.fa", "wb") as fasta:
    at, number = 0, 0
    while at < len(sequence):
        cut = min(len(sequence), at + rng.randint(200000, 1000000))
        record = bytearray(sequence[at:cut])
        masked = rng.randint(0, 40000)
        while masked < len(record):
            stretch = rng.randint(2000, 15000)
            record[masked:masked + stretch] = record[masked:masked + stretch].lower()
            masked += stretch + rng.randint(20000, 60000)
        width = rng.randint(60, 80)
        end = b"\r\n" if number == 2 else b"\n"
        fasta.write(b">ecoli_%d at %d\n" % (number, at) + end.join(
            bytes(record[k:k + width]) for k in range(0, len(record), width)) + end)
        at, number = cut, number + 1
with open(work + "/pairs.tsv", "wb") as pairs:
    for number in range(100):
        at = rng.randrange(len(sequence) - 2000)
        end = at + 20 + rng.randint(100, 1500)
        f, r = sequence[at:at + 20], sequence[end - 20:end].translate(complement)[::-1]
        pairs.write(b"pair%d\t%s\t%s\n" % (number, f, r))
# Short circular records, some shorter than the primers, whose sites run
# across the origin, once or more.
with open(work + "/short.fa", "wb") as fasta:
    for number in range(300):
        fasta.write(b">short%d\n%s\n" % (number, bytes(rng.choice(b"ACGT") for _ in range(
            rng.randint(1, 16)))))
with open(work + "/short.tsv", "wb") as pairs:
    for number in range(4):
        f, r = (bytes(rng.choice(b"ACGT") for _ in range(rng.randint(3, 9))) for _ in "fr")
        pairs.write(b"short%d\t%s\t%s\n" % (number, f, r))
# Short repeats with a pair's sites every few bases.
unit = [b"ACGTAC", b"GTACGT", b"AAAC", b"TTGT"]
with open(work + "/dense.fa", "wb") as fasta:
    for number in range(2):
        body = b"".join(rng.choice(unit) for _ in range(1500))
        fasta.write(b">dense%d\n" % number + b"\n".join(
            body[k:k + 70] for k in range(0, len(body), 70)) + b"\n")
PY
gzip -k "$work/ecoli.fa"

f16=GTGYCAGCMGCCGCGGTAA
r16=GGACTACNVGGGTWTCTAAT
cases=()  # "name|folder|arguments", the arguments split at spaces
for fasta in "$work"/fixtures/*.fa; do
  number=$(basename "$fasta" .fa)
  for options in "" "-P" "-m 1" "-m 2 -i" "--max-length 30" "--max-length 0" "-c" \
                 "-c -m 1 --max-length 25" "--bed" "--no-sequence -P" \
                 "--bed --no-sequence -c --max-length 0 -i"; do
    cases+=("fixture$number $options|fixtures|-p $number.tsv $options $number.fa")
  done
done
cases+=(
  "16S -m 0|.|-F $f16 -R $r16 ecoli.fa"
  "16S -m 1 -i|.|-F $f16 -R $r16 -m 1 -i ecoli.fa"
  "16S -m 2 -i --max-length 0 --no-sequence|.|-F $f16 -R $r16 -m 2 -i --max-length 0 --no-sequence ecoli.fa"
  "16S -m 2 .gz|.|-F $f16 -R $r16 -m 2 ecoli.fa.gz"
  "16S -m 2 -c --bed|.|-F $f16 -R $r16 -m 2 -c --bed ecoli.fa"
  "16S single primer -m 2|.|-F $f16 -m 2 -i ecoli.fa"
  "100 pairs|.|-p pairs.tsv ecoli.fa"
  "100 pairs -i --bed|.|-p pairs.tsv -i --bed ecoli.fa"
  "100 pairs -m 2 -i --no-sequence|.|-p pairs.tsv -m 2 -i --no-sequence ecoli.fa"
  "100 pairs -P -c --max-length 100000 --no-sequence|.|-p pairs.tsv -P -c --max-length 100000 --no-sequence ecoli.fa"
  "100 pairs -i standard input|.|-p pairs.tsv -i -"
  "16S -m 2 standard input twice|.|-F $f16 -R $r16 -m 2 - ecoli.fa.gz -"
  "refused: a missing file|.|-F ACGTAC dense.fa missing.fa"
  "refused: a folder|.|-F ACGTAC dense.fa fixtures"
  "refused: no header|.|-F ACGTAC pairs.tsv"
  "refused: a row with no primer|.|-p fixtures/0.fa dense.fa"
  "refused: -F and -p|.|-F ACGT -p pairs.tsv dense.fa"
  "refused: -m -1|.|-F ACGT -m -1 dense.fa"
  "refused: --max-length x|.|-F ACGT --max-length x dense.fa"
  "failed: a read error|.|-F ACGT /proc/self/mem"
  "short circular records -c --max-length 0|.|-p short.tsv -c --max-length 0 short.fa"
  "short circular records -c -m 1 --max-length 12|.|-p short.tsv -c -m 1 --max-length 12 short.fa"
  "short circular records -c -m 2 -P --bed|.|-p short.tsv -c -m 2 -P --bed short.fa"
  "dense --max-length 0|.|-F ACGTAC -R AAACA --max-length 0 dense.fa"
  "dense -m 1 -c --max-length 0 --bed|.|-F ACGTAC -R AAACA -m 1 -c --max-length 0 --bed dense.fa"
  "dense -c --max-length 500|.|-F GTACGT -R ACAAAC -c --max-length 500 dense.fa"
)

same=0
differ=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name folder arguments <<<"$entry"
  read -ra words <<<"$arguments"
  input=/dev/null
  [[ " $arguments " == *" - "* ]] && input=$work/ecoli.fa
  cd "$work/$folder"
  set +e
  python3 "$python_tool" --rkfind "$rkfind" "${words[@]}" <"$input" >"$work/old" 2>"$work/old.err"
  old_status=$?
  "$native" "${words[@]}" <"$input" >"$work/new" 2>"$work/new.err"
  new_status=$?
  set -e
  rows=$(wc -l <"$work/new")
  if [[ $old_status == "$new_status" ]] && cmp -s "$work/old" "$work/new"; then
    same=$((same + 1))
    printf 'same     %8d rows  %s\n' "$rows" "$name"
  else
    differ=$((differ + 1))
    printf 'DIFFERS  %8d rows  %s (exit %s, native %s)\n' "$rows" "$name" "$old_status" "$new_status"
    cmp "$work/old" "$work/new" | head -1 || true
  fi
done
echo "$same cases the same, $differ different"

if [[ ${TIME:-0} == 1 ]]; then
  cd "$work"
  awk -F'\t' '{ print $1 "\t" $2 "\t" $3 }' pairs.tsv >seqkit_pairs.tsv
  hyperfine -w 1 -r 5 -N \
    -n "python 16S -m 2 -i" "python3 $python_tool --rkfind $rkfind -F $f16 -R $r16 -m 2 -i ecoli.fa" \
    -n "native 16S -m 2 -i" "$native -F $f16 -R $r16 -m 2 -i ecoli.fa"
  hyperfine -w 1 -r 5 -N \
    -n "python 100 pairs" "python3 $python_tool --rkfind $rkfind -p pairs.tsv --bed ecoli.fa" \
    -n "native 100 pairs" "$native -p pairs.tsv --bed ecoli.fa" \
    -n "seqkit amplicon 100 pairs" "seqkit amplicon -j 2 -p seqkit_pairs.tsv --bed ecoli.fa"
  hyperfine -w 1 -r 5 -N \
    -n "python examples/genome.fa" "python3 $python_tool --rkfind $rkfind -F CGATTAC -R CTAGCTACG $here/examples/genome.fa" \
    -n "native examples/genome.fa" "$native -F CGATTAC -R CTAGCTACG $here/examples/genome.fa"
fi
[[ $differ == 0 ]]
