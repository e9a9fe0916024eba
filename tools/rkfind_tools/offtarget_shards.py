"""rkfind-offtarget on several machines (-S): the guides dealt into shards,
each run by GNU parallel as this program with --shard, and the shards' rows
merged into one run's order by the keys they lead with."""

import heapq
import os
import shutil
import signal
import subprocess
import sys

from rkfind_tools.cli import Failed
from rkfind_tools.shards import cores, failed_shard, machine_options, \
    machines

# A shard's output ends with this line.
SHARD_END = b"#end\n"


def shard_inputs(genome, pattern, guides, size):
    """Each shard's input: the genome by its absolute path (the same on
    every machine of a shared file system), the pattern, then `size`
    guides in their order (the last shard fewer)."""
    header = os.path.abspath(genome) + b"\n" + pattern + b"\n"
    lines = [b"%s %d%s\n" % (guide.query, guide.most,
                             b"" if guide.name is None else b" " + guide.name)
             for guide in guides]
    return [header + b"".join(lines[at:at + size])
            for at in range(0, len(lines), size)]


def parallel_command(args, size, shards, job_log):
    """GNU parallel's command: each job reads one shard (its two lines and
    `size` guides) and runs this program on it, told where its guides
    start through the job's number ({#})."""
    longest = max(map(len, shards))
    command = ["parallel", "--will-cite", "--keep-order", "--pipe",
               "-L", "1", "-N", str(size + 2), "--block", str(longest + 1),
               "--joblog", job_log, "--halt", "now,fail=1",
               # Relative names hold on the other machines too.
               "--workdir", "."]
    command += machine_options(args.parallel_jobs, args)
    running = min(args.parallel_jobs or cores(), len(shards))
    threads = args.jobs or max(1, cores() // running)
    # -q quotes the command, so that each path reaches the shell on each
    # machine as one word whatever it holds.
    command += ["-q", os.path.realpath(sys.argv[0]), "--shard", "%d:{#}" % size,
                "--threads", str(threads), "--rkfind", args.rkfind]
    if args.bed:
        command.append("--bed")
    if args.chunk_bytes:
        command += ["--chunk-bytes", str(args.chunk_bytes)]
    return command + ["-"]


def run_parallel(command, data_path, output_path):
    """Runs GNU parallel, its input and output in files; on a signal or an
    error here, stops it (on INT it stops its jobs at any time) before
    going on."""
    with open(data_path, "rb") as data, open(output_path, "wb") as output:
        try:
            child = subprocess.Popen(command, stdin=data, stdout=output,
                                     start_new_session=True)
        except OSError as error:
            raise Failed("cannot run GNU parallel: %s" %
                         error.strerror) from None
        try:
            return child.wait()
        except BaseException:
            os.killpg(child.pid, signal.SIGINT)
            child.wait()
            raise



def shard_starts(path, count):
    """Where each shard's rows start in GNU parallel's output, which holds
    them shard after shard, each ending with SHARD_END."""
    starts = [0]
    at = 0
    with open(path, "rb") as rows:
        for line in rows:
            at += len(line)
            if line == SHARD_END:
                starts.append(at)
    if len(starts) != count + 1:
        raise Failed("the shards' output ended early")
    return starts[:-1]


def shard_rows(path, start):
    """One shard's rows, each with its key, read from its start."""
    with open(path, "rb") as rows:
        rows.seek(start)
        for line in rows:
            if line == SHARD_END:
                return
            fields = line.split(b"\t", 5)
            yield tuple(map(int, fields[:5])), fields[5]


def run_sharded(args, work, genome, pattern, guides, out):
    """Deals the guides into shards, two for each job on each machine, runs
    them through GNU parallel and merges their rows, each shard's in order,
    into one run's order by their keys."""
    if shutil.which("parallel") is None:
        raise Failed("GNU parallel is not installed (Debian package "
                     "parallel)")
    slots = 2 * (args.parallel_jobs or cores()) * machines(args)
    size = -(-len(guides) // slots)
    shards = shard_inputs(genome, pattern, guides, size)
    folder = work()
    data_path = os.path.join(folder, "shards")
    with open(data_path, "wb") as data:
        data.write(b"".join(shards))
    output_path = os.path.join(folder, "rows")
    job_log = os.path.join(folder, "joblog")
    status = run_parallel(parallel_command(args, size, shards, job_log),
                          data_path, output_path)
    failure = failed_shard(job_log, len(shards))
    if failure is not None:
        number, reason = failure
        raise Failed("the shard of guides %d to %d: %s" % (
            (number - 1) * size + 1, min(number * size, len(guides)), reason))
    if status != 0:
        raise Failed("GNU parallel ended with exit status %d" % status)
    rows = [shard_rows(output_path, start)
            for start in shard_starts(output_path, len(shards))]
    for _, row in heapq.merge(*rows):
        out.write(row)
    out.flush()
