#!/usr/bin/env bash
# rkfind-offtarget at human-genome scale: a synthetic genome of human shape
# (bench/make_human_like.py: 24 records of the human chromosomes' sizes,
# random bases, 300 repeat families of 300 bases copied thousands of times
# with 10-20% divergence, runs of N, a fifth in lower case), written as
# FASTA, bgzip (bgzip from tabix) and 2bit, and 10,000 SpCas9 guides drawn
# at NGG sites outside the repeats searched with 4 mismatches once on each
# form: wall time, CPU time (user + system), peak RSS (/usr/bin/time's, the
# tool searches in process) and the rows' count, appended to
# bench/results/human_scale.tsv. The data (about 5 GB at full size) is
# removed at the end.
#
# Usage: bench/human_scale_benchmark.sh OFFTARGET [MEBIBYTES]
#   OFFTARGET  the rkfind-offtarget to run
#   MEBIBYTES  the genome's size (default 2956, 3.1 Gbp); 256 for a quick run
# The data goes to $TMPDIR (else /tmp).
set -euo pipefail

tool=$(realpath "$1")
mebibytes=${2:-2956}
here=$(dirname "$(realpath "$0")")
results=$here/results/human_scale.tsv
for program in bgzip /usr/bin/time; do
  command -v "$program" >/dev/null || { echo "$program is missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "load: $(uptime)"
/usr/bin/time -f "genome made: %e s" python3 "$here/make_human_like.py" "$mebibytes" .
bgzip -@ 2 -c genome.fa >genome.fa.gz
ls -l genome.fa genome.fa.gz genome.2bit

[[ -e $results ]] ||
  printf 'date\tgenome\tform\tguides\tmismatches\twall_s\tcpu_s\tpeak_rss_kb\trows\tload\n' \
    >"$results"
for form in genome.fa genome.fa.gz genome.2bit; do
  { echo "$form"; echo NNNNNNNNNNNNNNNNNNNNNGG; cat guides.txt; } >input.txt
  /usr/bin/time -o time.txt -f "%e\t%U\t%S\t%M" "$tool" input.txt | wc -l >rows.txt
  IFS=$'\t' read -r wall user system peak <time.txt
  cpu=$(python3 -c "print(round($user + $system, 2))")
  load=$(cut -d' ' -f1 /proc/loadavg)
  printf '%s\t%d MiB\t%s\t10000\t4\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%F)" "$mebibytes" \
    "${form#genome.}" "$wall" "$cpu" "$peak" "$(cat rows.txt)" "$load" | tee -a "$results"
done
echo "load: $(uptime)"
