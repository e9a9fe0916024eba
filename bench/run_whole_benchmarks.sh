#!/usr/bin/env bash
# Whole-program benchmarks: rkfind against one read of the file (`dd bs=1M`),
# `wc -l`, `grep -obF` (a skip search that reads the file once) and
# `seqkit locate -P` (a real tool that finds all overlapping motif positions in
# FASTA); peak memory of each case; all threads against one; a 5 GiB stream
# through a FIFO; plus kernel throughput against pattern length. The first
# query's page faults and CPU time are in first_query_benchmark.sh.
#
#   bench/run_whole_benchmarks.sh          # everything; about 10 minutes
#
# Every command does its whole work with its output going nowhere. GNU grep
# does not: when its output is /dev/null it stops at the first match (`strace
# -c` counts 363 reads of the 256 MiB file instead of 2740), so grep is piped
# through cat. rkfind, seqkit, wc and dd read the whole file either way.
#
# Data are made deterministically in bench/out/. Prints a Markdown table and
# writes bench/out/throughput.png and bench/out/results.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/bench/out
mkdir -p "$out"

missing=()
for tool in hyperfine seqkit gnuplot; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if ((${#missing[@]})); then
  packages=("${missing[@]/gnuplot/gnuplot-nox}")
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}"
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j2 >/dev/null
rkfind=$root/build-bench/rkfind
make_data=$root/build-bench/bench/make_data

cd "$out"
make_file() { [[ -s $3 ]] || "$make_data" "$1" "$2" "$3"; }
make_file fasta $((64 << 20)) fasta64.fa
make_file fasta $((256 << 20)) fasta256.fa
make_file fasta $((1 << 30)) fasta1g.fa
make_file same $((256 << 20)) same256.txt
make_file english $((256 << 20)) english256.txt

motifs=(ACGTTGCAACGT GATTACAGATTA TTTTAAAACCCC GGGCCCAAATTT CATCATCATCAT
        AGCTAGCTAGCT TGCATGCATGCA CCGGAATTCCGG ATATATGCGCGC TCGATCGATCGA)
header_length=$(head -1 fasta256.fa | tr -d '\n' | wc -c)

queries() {  # queries FILE PATTERN...
  local file=$1; shift
  echo $#
  for pattern in "$@"; do printf '%s\n%s\n' "$file" "$pattern"; done
}
queries fasta256.fa "${motifs[0]}" > one_motif.in
queries fasta64.fa "${motifs[0]}" > one_motif_64.in
mkfifo -m 600 stream 2>/dev/null || true
queries stream needle > stream.in
queries fasta256.fa "${motifs[@]}" > ten_motifs.in
queries fasta1g.fa "${motifs[0]}" > one_motif_1g.in
queries same256.txt a > dense.in
queries english256.txt "with the" > english.in
seqkit_ten=(); for motif in "${motifs[@]}"; do seqkit_ten+=(-p "$motif"); done

# The same positions: seqkit counts from 1 within the sequence, rkfind from 0
# within the file's text, which starts with the header line.
"$rkfind" < one_motif.in > one_motif.out
head -1 one_motif.out | tr ' ' '\n' | sed '/^$/d' > rkfind_positions
seqkit locate -P -p "${motifs[0]}" fasta256.fa | awk -v h="$header_length" 'NR > 1 { print $5 - 1 + h }' > seqkit_positions
if ! cmp -s rkfind_positions seqkit_positions; then
  echo "rkfind and seqkit disagree on the positions of ${motifs[0]}" >&2
  exit 1
fi
echo "positions agree with seqkit: $(wc -l < rkfind_positions) occurrences"

# time NAME RUNS COMMAND...: hyperfine medians (seconds), one per command.
time_commands() {
  local name=$1 runs=$2; shift 2
  hyperfine --warmup 1 --runs "$runs" --style none --export-json "$name.json" "$@" >/dev/null
  python3 -c 'import json,sys; print(" ".join("%.4f" % r["median"] for r in json.load(open(sys.argv[1]))["results"]))' "$name.json"
}
peak_rss_mib() {  # peak resident memory of rkfind on a query file
  /usr/bin/time -f %M "$rkfind" < "$1" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.0f", $1 / 1024 }'
}

read -r one_rk one_seqkit one_wc one_grep one_dd < <(time_commands one 7 \
  "$rkfind < one_motif.in > /dev/null" \
  "seqkit locate -P -p ${motifs[0]} fasta256.fa > /dev/null" \
  "wc -l fasta256.fa > /dev/null" \
  "grep -obF ${motifs[0]} fasta256.fa | cat > /dev/null" \
  "dd if=fasta256.fa bs=1M of=/dev/null status=none")
read -r ten_rk ten_seqkit < <(time_commands ten 5 \
  "$rkfind < ten_motifs.in > /dev/null" \
  "seqkit locate -P ${seqkit_ten[*]} fasta256.fa > /dev/null")
read -r big_rk big_seqkit big_wc < <(time_commands big 3 \
  "$rkfind < one_motif_1g.in > /dev/null" \
  "seqkit locate -P -p ${motifs[0]} fasta1g.fa > /dev/null" \
  "wc -l fasta1g.fa > /dev/null")
read -r dense_rk < <(time_commands dense 5 "$rkfind < dense.in > /dev/null")
read -r english_rk english_wc < <(time_commands english 5 \
  "$rkfind < english.in > /dev/null" "wc -l english256.txt > /dev/null")
read -r all_threads one_thread < <(time_commands threads 11 \
  "$rkfind < one_motif_64.in > /dev/null" \
  "$rkfind --threads 1 < one_motif_64.in > /dev/null")
"$rkfind" < dense.in > dense.out
dense_positions=$(head -1 dense.out | wc -w)
rm dense.out
rss_one=$(peak_rss_mib one_motif.in)
rss_ten=$(peak_rss_mib ten_motifs.in)
rss_big=$(peak_rss_mib one_motif_1g.in)
rss_dense=$(peak_rss_mib dense.in)
rss_english=$(peak_rss_mib english.in)

# 5 GiB of text through a FIFO (NUL bytes, which head makes faster than any
# other), "needle" right after it: the answer is 5368709120, and the memory
# must not grow with the stream.
stream_bytes=$((5 << 30))
{ head -c "$stream_bytes" /dev/zero; printf 'needle\n'; } > stream &
stream_report=$( { /usr/bin/time -f '%e %M' "$rkfind" < stream.in > stream.out; } 2>&1 | tail -1)
wait
read -r stream_seconds stream_kib <<< "$stream_report"
stream_answer=$(head -1 stream.out)
rm stream.out
[[ $stream_answer == "$stream_bytes " ]] || { echo "the stream gave '$stream_answer'" >&2; exit 1; }
rss_stream=$(( stream_kib / 1024 ))

ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
{
  echo "| case (256 MiB unless said) | rkfind | peak RSS | baseline | ratio |"
  echo "|---|---|---|---|---|"
  echo "| one 12-byte motif, FASTA | ${one_rk} s | ${rss_one} MiB | seqkit locate -P ${one_seqkit} s | $(ratio "$one_seqkit" "$one_rk")x faster |"
  echo "| one 12-byte motif, FASTA | ${one_rk} s | ${rss_one} MiB | wc -l ${one_wc} s | $(ratio "$one_rk" "$one_wc")x the time of wc -l |"
  echo "| one 12-byte motif, FASTA | ${one_rk} s | ${rss_one} MiB | grep -obF, piped, ${one_grep} s | $(ratio "$one_grep" "$one_rk")x faster |"
  echo "| one 12-byte motif, FASTA | ${one_rk} s | ${rss_one} MiB | one read, dd bs=1M, ${one_dd} s | $(ratio "$one_rk" "$one_dd")x the time of one read |"
  echo "| ten motifs (ten queries), FASTA | ${ten_rk} s | ${rss_ten} MiB | one seqkit run, ten -p ${ten_seqkit} s | $(ratio "$ten_seqkit" "$ten_rk")x faster |"
  echo "| one motif, 1 GiB FASTA | ${big_rk} s | ${rss_big} MiB | seqkit locate -P ${big_seqkit} s | $(ratio "$big_seqkit" "$big_rk")x faster |"
  echo "| one motif, 1 GiB FASTA | ${big_rk} s | ${rss_big} MiB | wc -l ${big_wc} s | $(ratio "$big_rk" "$big_wc")x the time of wc -l |"
  echo "| \"with the\", English-like text | ${english_rk} s | ${rss_english} MiB | wc -l ${english_wc} s | $(ratio "$english_rk" "$english_wc")x the time of wc -l |"
  echo "| dense: \"a\" everywhere, output to /dev/null | ${dense_rk} s | ${rss_dense} MiB | ${dense_positions} positions | $(python3 -c "print('%.0f' % ($dense_positions / $dense_rk / 1e6))") million positions/s |"
  echo "| one motif, 64 MiB FASTA, all threads | ${all_threads} s | | --threads 1: ${one_thread} s | $(ratio "$one_thread" "$all_threads")x faster |"
  echo "| 5 GiB stream through a FIFO, one occurrence at its end | ${stream_seconds} s | ${rss_stream} MiB | answer ${stream_answer}| |"
} > results.md

# Kernel throughput against pattern length, on DNA, from the benchmark binary.
"$root/build-bench/bench/matcher_benchmark" --benchmark_filter='DNA_|run_blocks' --benchmark_min_time=0.2 \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  --benchmark_format=json > kernels.json 2>/dev/null
python3 - <<'PY' > throughput.dat
import json
rows = {}
for b in json.load(open("kernels.json"))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"].split("/")     # run_case/DNA_fast_1thread/12/real_time
    if name[0] == "run_blocks":         # run_blocks/12/real_time
        print("# blocks, m = %s: %.3f GB/s" % (name[1], b["bytes_per_second"] / 1e9))
        continue
    kernel, m = name[1].replace("DNA_", ""), int(name[2])
    rows.setdefault(m, {})[kernel] = b["bytes_per_second"] / 1e9
kernels = ["fast_1thread", "memmem", "string_view_find", "portable_1thread", "reference"]
print("# m " + " ".join(kernels))
for m in sorted(rows):
    print(m, " ".join("%.3f" % rows[m][k] if k in rows[m] else "NaN" for k in kernels))
PY
gnuplot <<'GP'
set terminal pngcairo size 900,540 font ",11" noenhanced
set output "throughput.png"
set title "Search throughput on 64 MiB of DNA text (median of 3)"
set xlabel "pattern length (bytes)"
set ylabel "GB/s"
set logscale x 2
set key outside right
set grid
plot "throughput.dat" using 1:2 with linespoints title "rkfind, 1 thread", \
     "" using 1:3 with linespoints title "glibc memmem loop", \
     "" using 1:4 with linespoints title "string_view::find loop", \
     "" using 1:5 with points pt 7 title "rkfind portable kernel", \
     "" using 1:6 with points pt 5 title "serial reference"
GP
cat results.md
echo
cat throughput.dat
echo "plot: $out/throughput.png"
