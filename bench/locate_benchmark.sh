#!/usr/bin/env bash
# rkfind-locate against seqkit locate: 100 motifs of 12 to 30 bytes on a
# FASTA of several records, both strands, and rkfind-locate with -i on the
# same file. Runs are interleaved round by round, so that a change in the
# machine's load touches every command alike; medians are printed.
#
# Usage: bench/locate_benchmark.sh RKFIND [MIB] [ROUNDS]
#   RKFIND  the rkfind to run (rkfind-locate is the one beside it)
#   MIB     size of the FASTA file (default 256)
#   ROUNDS  runs of each command (default 3)
# The data goes to $TMPDIR (else /tmp) and is removed at the end. seqkit
# (Debian package seqkit) is timed only where it is installed.
set -euo pipefail

rkfind=$(realpath "$1")
mib=${2:-256}
rounds=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
# rkfind-locate, a program, stands beside rkfind in a build folder.
locate=$(dirname "$rkfind")/rkfind-locate
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Eight records of random ACGT in 60-byte lines, every other 20 kB in lower
# case as in a soft-masked assembly; 100 motifs, four in five cut from the
# sequence (upper case), the rest random.
python3 - "$work" "$mib" <<'EOF'
import random, sys
work, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(2026)
to_bases = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
per_record = (mib << 20) * 60 // 61 // 8
sequences = []
with open(work + "/genome.fa", "wb") as fasta:
    for number in range(8):
        sequence = rng.randbytes(per_record).translate(to_bases)
        sequences.append(sequence)
        masked = b"".join(piece.lower() if at % 40000 else piece for at, piece in
                          ((at, sequence[at:at + 20000]) for at in range(0, len(sequence), 20000)))
        fasta.write(b">chr%d benchmark record\n" % (number + 1))
        fasta.write(b"\n".join(masked[at:at + 60] for at in range(0, len(masked), 60)))
        fasta.write(b"\n")
with open(work + "/motifs.fa", "wb") as motifs:
    for number in range(100):
        length = rng.randint(12, 30)
        if number % 5 == 4:
            motif = rng.randbytes(length).translate(to_bases)
        else:
            sequence = rng.choice(sequences)
            at = rng.randrange(len(sequence) - length)
            motif = sequence[at:at + length]
        motifs.write(b">m%d\n%s\n" % (number, motif))
EOF
ls -l "$work/genome.fa" | awk '{printf "FASTA: %.0f MiB, 8 records, 60-byte lines\n", $5 / 1048576}'

commands=("rkfind-locate" "rkfind-locate -i")
run() {
  case $1 in
    "seqkit locate") seqkit locate -f "$work/motifs.fa" "$work/genome.fa" ;;
    "rkfind-locate") "$locate" --rkfind "$rkfind" -f "$work/motifs.fa" "$work/genome.fa" ;;
    "rkfind-locate -i") "$locate" --rkfind "$rkfind" -i -f "$work/motifs.fa" "$work/genome.fa" ;;
  esac
}
if command -v seqkit >/dev/null; then
  commands+=("seqkit locate")
else
  echo "seqkit locate not timed: seqkit is not installed"
fi
cat "$work/genome.fa" >/dev/null  # into the page cache for every command

declare -A times rows
for ((round = 1; round <= rounds; round++)); do
  for command in "${commands[@]}"; do
    start=$(date +%s.%N)
    run "$command" >"$work/rows"
    end=$(date +%s.%N)
    times[$command]+="$(echo "$end - $start" | bc) "
    rows[$command]=$(wc -l <"$work/rows")
  done
done
uptime | sed 's/.*load/load/'
for command in "${commands[@]}"; do
  median=$(printf '%s\n' ${times[$command]} | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  printf '%-18s median %6.2f s   %6d rows   runs: %s\n' "$command" "$median" \
    "${rows[$command]}" "${times[$command]}"
done
