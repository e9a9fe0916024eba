#!/usr/bin/env bash
# rkfind-locate's near matches (-m) and IUPAC codes (-d) on real sequence:
# the E. coli genome of Debian's bowtie-examples, cut into records of a few
# megabases with lines of 60 to 80 bytes and soft-masked (lower-case)
# stretches, repeated to the size asked for. Times and peak memory (of the
# tool and the rkfind it runs) are medians of runs interleaved round by
# round, so that a change in the machine's load touches every command alike.
#
#   - 100 motifs of 20 bases cut from the genome, half of them with one or
#     two bases changed, both strands: exact, -m 1, -m 2, -m 3;
#   - on a quarter of the size, -m 2 against seqkit locate -m 2 (Debian
#     package seqkit), where it is installed; and the first 100 REBASE sites
#     (python3-biopython) of 6 bases or more made of A, C, G and T only,
#     exact, against the first 100 holding other IUPAC codes, with -d
#     (millions of rows each);
#   - rkfind alone, -j 1 -m 3, one motif of 20 bases, the file in the page
#     cache: its own duration line.
#
# Usage: bench/near_locate_benchmark.sh RKFIND [MIB] [ROUNDS]
#   RKFIND  the rkfind to run (rkfind-locate is the one beside it)
#   MIB     size of the larger FASTA file (default 256; the smaller is MIB/4)
#   ROUNDS  runs of each command (default 3)
# The data goes to $TMPDIR (else /tmp) and is removed at the end.
set -euo pipefail

rkfind=$(realpath "$1")
mib=${2:-256}
rounds=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
# rkfind-locate, a program, stands beside rkfind in a build folder.
locate=$(dirname "$rkfind")/rkfind-locate
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
rebase=/usr/lib/python3/dist-packages/Bio/Restriction/Restriction_Dictionary.py
for needed in "$genome:bowtie-examples" "$rebase:python3-biopython"; do
  if [[ ! -e ${needed%%:*} ]]; then
    echo "${needed%%:*} is missing: install the Debian package ${needed##*:}"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$mib" "$genome" "$rebase" <<'EOF'
import ast, gzip, random, re, sys
work, mib, genome, rebase = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = random.Random(2026)
lines = gzip.open(genome, "rb").read().split(b"\n")
sequence = b"".join(line.strip() for line in lines if not line.startswith(b">")).upper()


def write_genome(path, size):
    """Copies of the genome, each cut into records of 1 to 3 MB with their
    own line width and soft-masked stretches, up to `size` bytes."""
    written, copy = 0, 0
    with open(path, "wb") as fasta:
        while written < size:
            at = 0
            while at < len(sequence) and written < size:
                cut = min(len(sequence), at + rng.randint(1 << 20, 3 << 20))
                record = bytearray(sequence[at:cut])
                masked = rng.randint(0, 40000)
                while masked < len(record):
                    stretch = rng.randint(2000, 15000)
                    record[masked:masked + stretch] = record[masked:masked + stretch].lower()
                    masked += stretch + rng.randint(20000, 60000)
                width = rng.randint(60, 80)
                text = b">ecoli_%d_%d E. coli 536 from %d\n" % (copy, at, at) + b"\n".join(
                    bytes(record[k:k + width]) for k in range(0, len(record), width)) + b"\n"
                fasta.write(text)
                written += len(text)
                at = cut
            copy += 1


write_genome(work + "/genome.fa", mib << 20)
write_genome(work + "/quarter.fa", mib << 18)
with open(work + "/motifs.fa", "wb") as motifs:
    for number in range(100):
        at = rng.randrange(len(sequence) - 20)
        motif = bytearray(sequence[at:at + 20])
        for _ in range(number % 2 * rng.randint(1, 2)):
            place = rng.randrange(20)
            motif[place] = rng.choice(b"ACGT".replace(bytes([motif[place]]), b""))
        motifs.write(b">m%d\n%s\n" % (number, bytes(motif)))
with open(work + "/one.txt", "wb") as one:
    at = rng.randrange(len(sequence) - 20)
    one.write(b"1\n%s\n%s\n" % (work.encode() + b"/genome.fa", sequence[at:at + 20]))
# REBASE: each enzyme's recognition site, in the order of the dictionary.
text = open(rebase, encoding="utf-8").read()
sites = re.findall(r'^rest_dict\["([^"]+)"\] = \{.*?^    "site": ("[^"]*"),', text,
                   re.M | re.S)
plain, degenerate = [], []
for name, site in sites:
    site = ast.literal_eval(site)
    if len(site) < 6:
        continue
    (plain if set(site) <= set("ACGT") else degenerate).append((name, site))
for path, chosen in (("plain.fa", plain[:100]), ("iupac.fa", degenerate[:100]),
                     ("rebase.fa", plain + degenerate)):
    with open(work + "/" + path, "w", encoding="ascii") as listed:
        listed.writelines(">%s\n%s\n" % pair for pair in chosen)
print("REBASE sites of 6 bases or more: %d of A, C, G, T, %d with other codes" %
      (len(plain), len(degenerate)))
EOF
ls -l "$work/genome.fa" "$work/quarter.fa" |
  awk '{printf "FASTA: %.0f MiB, records of 1 to 3 MB, lines of 60 to 80 bytes\n", $5 / 1048576}'

commands=("exact" "-m 1" "-m 2" "-m 3" "REBASE plain" "REBASE -d" "quarter -m 2"
  "rkfind -j 1 -m 3")
if command -v seqkit >/dev/null; then
  commands+=("seqkit quarter -m 2")
else
  echo "seqkit locate not timed: seqkit is not installed (Debian package seqkit)"
fi
run() {
  local motifs=$work/motifs.fa
  case $1 in
    "exact") "$locate" --rkfind "$rkfind" -f "$motifs" "$work/genome.fa" ;;
    "-m "*) "$locate" --rkfind "$rkfind" $1 -f "$motifs" "$work/genome.fa" ;;
    "REBASE plain") "$locate" --rkfind "$rkfind" -f "$work/plain.fa" "$work/quarter.fa" ;;
    "REBASE -d") "$locate" --rkfind "$rkfind" -d -f "$work/iupac.fa" "$work/quarter.fa" ;;
    "quarter -m 2") "$locate" --rkfind "$rkfind" -m 2 -f "$motifs" "$work/quarter.fa" ;;
    "seqkit quarter -m 2") seqkit locate -m 2 -f "$motifs" "$work/quarter.fa" ;;
    "rkfind -j 1 -m 3") "$rkfind" -j 1 -m 3 <"$work/one.txt" ;;
  esac
}
cat "$work/genome.fa" "$work/quarter.fa" >/dev/null # into the page cache

declare -A times memory rows
for ((round = 1; round <= rounds; round++)); do
  for command in "${commands[@]}"; do
    export -f run
    /usr/bin/time -f "%e %M" -o "$work/time" bash -c "$(declare -p work locate rkfind); run '$command'" >"$work/rows"
    read -r seconds kib <"$work/time"
    times[$command]+="$seconds "
    memory[$command]+="$kib "
    rows[$command]=$(wc -l <"$work/rows")
    if [[ $command == rkfind* ]]; then
      rows[$command]=$(tail -1 "$work/rows")
    fi
  done
done
uptime | sed 's/.*load/load/'
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
for command in "${commands[@]}"; do
  printf '%-20s median %7.2f s  %6.0f MiB peak  %9s rows   runs: %s\n' "$command" \
    "$(median ${times[$command]})" "$(echo "$(median ${memory[$command]}) / 1024" | bc -l)" \
    "${rows[$command]}" "${times[$command]}"
done
