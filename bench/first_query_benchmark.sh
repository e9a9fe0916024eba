#!/usr/bin/env bash
# The first query of a run, as a new user meets it: whole runs of rkfind
# with one query of one 12-byte motif, on 24, 64 and 256 MiB FASTA files,
# with --threads 1 and with the default (every core), beside one read of
# the file (`dd bs=1M`) and `wc -l`. For each: the median wall time, the
# median CPU time (user + system) and the minor page faults, those of rkfind
# counted beyond a run with no query (`rkfind </dev/null`: the process start).
# Also 20 queries on the 64 MiB file in one run, where the start-up costs are
# paid once; and, from read_methods_benchmark, what it costs to get at the
# blocks of the 256 MiB file with pread or with mappings of the file.
#
#   bench/first_query_benchmark.sh [ROUNDS]     # default 15 rounds
#   REALTIME=1 bench/first_query_benchmark.sh   # on a machine others load
#   RKFIND=/path/to/rkfind bench/first_query_benchmark.sh   # another build
#   BEFORE=/path/to/old/rkfind bench/first_query_benchmark.sh
#       # the rkfind rows of an older build too, in the same rounds
#
# A run is started with posix_spawn and reaped with wait4, whose resource
# usage is the child's own. The machine may be shared: every round runs
# every command once, in turn, so that outside load falls on all of them
# alike, and the medians are taken over the rounds. Where others keep the
# cores busy, REALTIME=1 runs every command under `chrt -f 10` (root), so
# that it has the cores it asks for while it runs: the figures then come
# close to a quiet machine's, each run paying chrt's start too (as the run
# with no query does). Output goes to
# /dev/null; each command here does its whole work with it there (grep,
# which would stop at its first match, is in run_whole_benchmarks.sh).
# Prints a Markdown table and writes it to bench/out/first_query.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/bench/out
rounds=${1:-15}
mkdir -p "$out"

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench -j2 --target rkfind make_data read_methods_benchmark >/dev/null
rkfind=$(realpath "${RKFIND:-$root/build-bench/rkfind}")
make_data=$root/build-bench/bench/make_data

cd "$out"
motif=ACGTTGCAACGT
for mib in 24 64 256; do
  [[ -s fasta$mib.fa ]] || "$make_data" fasta $((mib << 20)) fasta$mib.fa
  printf '1\nfasta%s.fa\n%s\n' "$mib" "$motif" > first_query_$mib.in
done
{ echo 20; for _ in $(seq 20); do printf 'fasta64.fa\n%s\n' "$motif"; done; } > twenty_queries_64.in
# Each file is read once, so that every command finds it in the page cache.
cat fasta24.fa fasta64.fa fasta256.fa > /dev/null

prefix=()
[[ ${REALTIME:-0} == 1 ]] && prefix=(chrt -f 10)

before=${BEFORE:+$(realpath "$BEFORE")}

python3 - "$rounds" "$before" "${prefix[@]}" "$rkfind" <<'PY' | tee first_query.md
import os
import statistics
import sys
import time

rounds, before, prefix, rkfind = int(sys.argv[1]), sys.argv[2], sys.argv[3:-1], sys.argv[-1]
devnull = os.open("/dev/null", os.O_RDWR)

def run(argv, stdin):
    """One run: (wall seconds, CPU seconds, minor page faults)."""
    source = os.open(stdin, os.O_RDONLY)
    actions = [(os.POSIX_SPAWN_DUP2, source, 0), (os.POSIX_SPAWN_DUP2, devnull, 1)]
    start = time.perf_counter()
    argv = prefix + argv
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(source)
    if status != 0:
        sys.exit("%s failed with status %d" % (" ".join(argv), status))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_minflt

builds = [("", rkfind)] + ([("before: ", before)] if before else [])
cases = {}
for build, program in builds:
    cases[build + "no query"] = ([program], "/dev/null")
for mib in (24, 64, 256):
    for build, program in builds:
        for threads, name in (("1", "--threads 1"), (None, "default")):
            argv = [program] + (["--threads", threads] if threads else [])
            cases["%s%d MiB, %s" % (build, mib, name)] = (argv, "first_query_%d.in" % mib)
    cases["%d MiB, dd bs=1M" % mib] = (
        ["/usr/bin/dd", "if=fasta%d.fa" % mib, "bs=1M", "of=/dev/null", "status=none"], "/dev/null")
    cases["%d MiB, wc -l" % mib] = (["/usr/bin/wc", "-l", "fasta%d.fa" % mib], "/dev/null")
for build, program in builds:
    cases[build + "20 queries, 64 MiB, --threads 1"] = ([program, "--threads", "1"], "twenty_queries_64.in")
    cases[build + "20 queries, 64 MiB, default"] = ([program], "twenty_queries_64.in")

samples = {name: [] for name in cases}
for name, (argv, stdin) in cases.items():  # a warm-up run of each
    run(argv, stdin)
for _ in range(rounds):
    for name, (argv, stdin) in cases.items():
        samples[name].append(run(argv, stdin))

def median(name, field):
    return statistics.median(sample[field] for sample in samples[name])

def start_faults(name):
    return median("before: no query" if name.startswith("before: ") else "no query", 2)

print("%d rounds%s; no query: %.4f s, %.4f s of CPU, %.0f page faults; %d cores; load %.1f" % (
    rounds, ", under " + " ".join(prefix) if prefix else "", median("no query", 0),
    median("no query", 1), start_faults("no query"), os.cpu_count(), os.getloadavg()[0]))
print()
print("| case | wall | CPU | page faults | default against --threads 1 |")
print("|---|---|---|---|---|")
for name in cases:
    if name.endswith("no query"):
        continue
    wall, cpu, faults = median(name, 0), median(name, 1), median(name, 2)
    rkfind_row = name.endswith("--threads 1") or name.endswith("default")
    shown_faults = "%+.0f" % (faults - start_faults(name)) if rkfind_row else "%.0f" % faults
    versus = ""
    if name.endswith("default"):
        one = name.replace("default", "--threads 1")
        versus = "%.2fx faster, %.2fx the CPU" % (median(one, 0) / wall, cpu / median(one, 1))
    print("| %s | %.4f s | %.4f s | %s | %s |" % (name, wall, cpu, shown_faults, versus))
print()
for mib in (24, 64, 256):
    default = median("%d MiB, default" % mib, 0)
    print("%d MiB: the default takes %.2fx the time of dd bs=1M and %.2fx that of wc -l" % (
        mib, default / median("%d MiB, dd bs=1M" % mib, 0), default / median("%d MiB, wc -l" % mib, 0)))
PY

echo
echo "Getting at the blocks of the 256 MiB file (read_methods_benchmark, medians of $rounds rounds):"
for _ in $(seq "$rounds"); do
  for method in pread map map_populate whole whole_populate; do
    for threads in 1 2; do
      "${prefix[@]}" "$root/build-bench/bench/read_methods_benchmark" fasta256.fa "$method" "$threads"
    done
  done
done | python3 -c '
import collections, re, statistics, sys
runs = collections.defaultdict(list)
for line in sys.stdin:
    m = re.match(r"(\S+) +(\d+) thread\(s\): wall ([\d.]+) s, CPU ([\d.]+) s, (\d+) page faults", line)
    runs[m[1], m[2]].append((float(m[3]), float(m[4]), int(m[5])))
print("| method | threads | wall | CPU | page faults |")
print("|---|---|---|---|---|")
for (method, threads), rows in runs.items():
    wall, cpu, faults = (statistics.median(r[i] for r in rows) for i in range(3))
    print("| %s | %s | %.4f s | %.4f s | %.0f |" % (method, threads, wall, cpu, faults))
' | tee -a first_query.md
