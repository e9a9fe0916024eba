"""rkfind-parallel's run: one rkfind for a short list, else the shards
through GNU parallel; their output checked whole, and the answers written
in query order."""

import mmap
import os
import signal

from rkfind_tools.cli import MAX_THREADS, Failed, Refused, find_program, \
    program_folder, rkfind_beside, search_path, write_all
from rkfind_tools.parallel_plan import file_groups, in_order, openings, \
    plan_shards, quick, shard_input, sort_groups
from rkfind_tools.parallel_processes import PROGRAM, hold_stop_signals, \
    release_stop_signals, run_program, scratch_file, stop_children
from rkfind_tools.protocol import MESSAGE_LINE, skip_answers, skip_duration
from rkfind_tools.shards import cores, failed_shard, machine_options, \
    machines

# The answer of a shard's opening query (see parallel_plan.OPENING_QUERY):
# the message line, then an empty positions line.
OPENING_ANSWER = MESSAGE_LINE + b"\n"
# The output is written this many bytes at a time.
COPY_CHUNK = 1 << 20


def here_only(args):
    """Whether every shard runs on this machine: no login named, or only
    ':', GNU parallel's name for it."""
    return not args.sshloginfile and all(
        login.strip() in ("", ":")
        for value in args.sshlogin for login in value.split(","))


def rkfind_to_run(args):
    """The rkfind that the shards run: --rkfind, else the one beside this
    program when there is one (an installed pair), else rkfind on the PATH
    of each machine that runs a shard. When only this machine runs them, it
    must be found here, or nothing is run."""
    if args.rkfind is None:
        beside = rkfind_beside()
        if beside is not None:
            return beside
        if here_only(args) and find_program("rkfind") is None:
            raise Refused("no rkfind beside this program (in %s) or on PATH "
                          "(%s); name the one to run with --rkfind PROGRAM" %
                          (program_folder(), search_path()))
        return "rkfind"
    if here_only(args) and find_program(args.rkfind) is None:
        if "/" in args.rkfind:
            raise Refused("--rkfind %s: no such program" % args.rkfind)
        raise Refused("--rkfind %s: no such program on PATH (%s)" %
                      (args.rkfind, search_path()))
    return args.rkfind



def search_options(args):
    """The options that change what rkfind finds, for every run."""
    return ((["-i"] if args.ignore_case else []) +
            (["-m", args.max_mismatches] if args.max_mismatches else []) +
            (["--iupac"] if args.iupac else []))




def parallel_command(args, shards, longest, job_log):
    records = max(map(len, shards)) + 2  # the count and an opening too
    command = [
        "parallel", "--will-cite", "--keep-order",
        # Each block read must hold a whole shard, or parallel warns and
        # grows its block size step by step.
        "--pipe", "-L", "2", "-N", str(records), "--block", str(longest + 1),
        "--joblog", job_log, "--halt", "now,fail=1",
    ]
    if args.sshlogin or args.sshloginfile:
        # Run where we are on the other machines too, so that relative names
        # hold there. Here the jobs are already in this folder, and the option
        # would cost a process per job.
        command += ["--workdir", "."]
    command += machine_options(args.jobs, args)
    # With fewer shards than jobs, fewer run at once, each with more threads.
    running = min(args.jobs or cores(), len(shards))
    threads = min(MAX_THREADS, max(1, cores() // running))
    # -q quotes the command, so the program's path reaches the shell on each
    # machine as one word whatever it holds.
    return command + ["-q", args.rkfind, "--threads", str(threads)] + \
        search_options(args)


def query_numbers(shard):
    """The shard's queries, numbered from 1, as runs: "1 to 3, 7 and 9 to
    12"; past three runs, how many queries more."""
    runs = []
    for query in sorted(shard):
        if runs and runs[-1][1] == query - 1:
            runs[-1][1] = query
        else:
            runs.append([query, query])
    words = ["%d" % (first + 1) if first == last else
             "%d to %d" % (first + 1, last + 1) for first, last in runs[:3]]
    if len(runs) > 3:
        words.append("%d more" % sum(last - first + 1
                                     for first, last in runs[3:]))
    return ", ".join(words[:-1]) + " and " + words[-1] if len(words) > 1 \
        else words[0]


def describe(shards, number):
    if number > len(shards):  # parallel cut the input into more blocks
        return "job %d (beyond the %d shards)" % (number, len(shards))
    return "shard %d of %d (queries %s)" % (number, len(shards),
                                            query_numbers(shards[number - 1]))



def answer_spans(output, shards):
    """Checks the shards' outputs, one after another. Returns the query
    numbers in the order of their answers, and where each of those answers
    starts and ends."""
    order, starts, ends = [], [], []
    at = 0
    largest = max(map(len, shards))
    for number, shard in enumerate(shards, 1):
        opening = OPENING_ANSWER * openings(largest, shard)
        try:
            if output[at:at + len(opening)] != opening:
                raise ValueError("no answer to its opening queries")
            starts.append(at + len(opening))
            at = skip_answers(output, at + len(opening), len(shard), ends)
            starts += ends[-len(shard):-1]  # each answer starts where the
            at = skip_duration(output, at)  # one before it ends
        except ValueError as problem:
            raise Failed("%s printed %s" % (describe(shards, number), problem))
        order += shard
    if at < len(output):  # after the last shard's duration line
        raise Failed("%s printed more than its answers" %
                     describe(shards, len(shards)))
    return order, starts, ends


def answer_runs(order, starts, ends, count):
    """The answers in query order as runs of bytes of the output, each
    [start, end]: answers that follow one another there make one run, as
    all of them do when one rkfind answered the queries in input order."""
    runs = []
    for answer in sorted(range(count), key=order.__getitem__):
        start, end = starts[answer], ends[answer]
        if runs and runs[-1][1] == start:
            runs[-1][1] = end
        else:
            runs.append([start, end])
    return runs


def write_answers(output_file, shards, count):
    """Checks the shards' output and writes the answers in query order.
    Nothing is written until all of it has been checked, so a failed run
    prints no answer at all rather than some of them. The output is mapped,
    not read, since a positions line may be longer than memory. A long run
    of answers is written straight from the mapping, COPY_CHUNK bytes at a
    time; short ones are gathered into writes of about that size."""
    output_file.flush()
    if os.fstat(output_file.fileno()).st_size == 0:
        output = b""  # which cannot be mapped
    else:
        output = mmap.mmap(output_file.fileno(), 0, access=mmap.ACCESS_READ)
        # Read once through, then written: about a third less time.
        output.madvise(mmap.MADV_SEQUENTIAL)
    order, starts, ends = answer_spans(output, shards)
    with memoryview(output) as view:
        held, size = [], 0
        for start, end in answer_runs(order, starts, ends, count):
            if end - start < COPY_CHUNK // 16:
                held.append(view[start:end])
                size += end - start
                if size >= COPY_CHUNK:
                    write_all(b"".join(held))
                    held, size = [], 0
                continue
            if held:
                write_all(b"".join(held))
                held, size = [], 0
            while start < end:
                write_all(view[start:min(end, start + COPY_CHUNK)])
                start += COPY_CHUNK
        write_all(b"".join(held))


def run_direct(args, lines, shard, count):
    """Runs one rkfind on the whole list, with every core's threads."""
    threads = min(MAX_THREADS, cores())
    with scratch_file() as output:
        status = run_program([args.rkfind, "--threads", str(threads)] +
                             search_options(args),
                             shard_input(lines, len(shard), shard), output,
                             signal.SIGTERM)
        if status < 0:
            raise Failed("%s: killed by signal %d" %
                         (describe([shard], 1), -status))
        if status > 0:
            raise Failed("%s: exit status %d" % (describe([shard], 1), status))
        write_answers(output, [shard], count)


def run_shards(args, lines, shards, count, work):
    """Runs the shards; their output goes to the file work/output."""
    largest = max(map(len, shards))
    inputs = [shard_input(lines, largest, shard) for shard in shards]
    job_log = os.path.join(work, "joblog")
    with open(os.path.join(work, "output"), "w+b") as output:
        # The shards' standard error (rkfind's reasons, ssh's warnings) and
        # parallel's own reach ours directly.
        # GNU parallel ignores TERM until its first job has started; on INT
        # it stops its jobs (TERM to each job's process group, then KILL)
        # at any time, and removes its own files.
        status = run_program(
            parallel_command(args, shards, max(map(len, inputs)), job_log),
            b"".join(inputs), output, signal.SIGINT)
        failure = failed_shard(job_log, len(shards))
        if failure:
            number, reason = failure
            raise Failed("%s: %s" % (describe(shards, number), reason))
        if status != 0:
            raise Failed("GNU parallel ended with exit status %d" % status)
        write_answers(output, shards, count)


def answer(args, lines, count):
    """Answers the queries, in one rkfind run or in shards."""
    files, others = sort_groups(file_groups(lines, count))
    if here_only(args) and (args.jobs == 1 or
                            quick(files, others, args.direct_below)):
        shards = [in_order([queries for _, queries in files.values()] +
                           ([others] if others else []))]
    else:
        shards = plan_shards(files, others,
                             (args.jobs or cores()) * machines(args),
                             args.shard_size)
    # A shard alone gains nothing from GNU parallel but its start-up.
    if len(shards) == 1 and here_only(args):
        run_direct(args, lines, shards[0], count)
        return
    if find_program("parallel") is None:
        raise Failed("GNU parallel is not installed "
                     "(Debian and Ubuntu: apt-get install parallel)")
    import shutil  # pylint: disable=import-outside-toplevel
    import tempfile  # pylint: disable=import-outside-toplevel
    # The folder is made and removed with the stop signals held, so that
    # one arriving meanwhile cannot leave it behind.
    mask = hold_stop_signals()
    try:
        work = tempfile.mkdtemp(prefix=PROGRAM + ".")
    except OSError as error:
        release_stop_signals(mask)
        raise Failed("cannot make a temporary folder: %s" %
                     error.strerror) from None
    try:
        release_stop_signals(mask)
        run_shards(args, lines, shards, count, work)
    finally:
        hold_stop_signals()
        stop_children()  # before their folder goes
        shutil.rmtree(work, ignore_errors=True)
        release_stop_signals(mask)


