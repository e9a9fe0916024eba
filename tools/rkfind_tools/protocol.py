"""rkfind's query protocol, as the tools speak it: writing a query list (a
count, then a file name line and a pattern line per query), running rkfind
on it with its output in a file, and reading its answers (one line of
positions per query, the message line of a file it could not open, the
duration line at the end) a piece at a time."""

import os
import re

from rkfind_tools.cli import Failed, Refused

# rkfind's line for a file it could not open, and its last line's start.
OPEN_FAILED = b"Nie mozna otworzyc pliku"
MESSAGE_LINE = OPEN_FAILED + b"\n"
DURATION_LABEL = b"Czas trwania w sekundach: "
# The duration's seconds: six significant digits, fixed or scientific, what
# "%g" prints.
SECONDS = re.compile(rb"[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?")
# One answer is the message line when the file could not be opened, then
# the positions line: these bytes up to a line feed.
POSITION_BYTES = b"0123456789 "
# A positions line is checked this many bytes at a time.
CHECK_BYTES = 1 << 20
# A merge reads each answer from a piece of this size on (see take_upto).
FIRST_PIECE_BYTES = 64
# The white space that rkfind skips before the count, and its largest count.
COUNT_SPACE = b" \t\n\v\f\r"
MAX_COUNT = 4294967295


# --- Reading and writing query lists.

def read_count(data):
    """Returns the query count and the offset of the line after it.

    rkfind's rules: white space skipped, an optional '+', decimal digits up to
    4294967295; the rest of the count's line is ignored.
    """
    start = 0
    while start < len(data) and data[start] in COUNT_SPACE:
        start += 1
    if data[start:start + 1] == b"+":
        start += 1
    end = start
    while end < len(data) and 0x30 <= data[end] <= 0x39:
        end += 1
    if end == start:
        raise Refused("no query count at the start of the input")
    digits = data[start:end].lstrip(b"0") or b"0"
    if len(digits) > len(str(MAX_COUNT)) or int(digits) > MAX_COUNT:
        raise Refused("the query count is beyond %d" % MAX_COUNT)
    line_end = data.find(b"\n", end)
    return int(digits), len(data) if line_end < 0 else line_end + 1


def read_query_lines(data, start, count):
    """Returns the 2 * count query lines after the count without their line
    feeds, ready to be passed on to rkfind, each followed by one.

    A line keeps its bytes, a carriage return before its line feed included:
    each shard's rkfind drops that carriage return just as one rkfind run
    does. Only the input's last line may lack a line feed; if it ends in a
    carriage return (data, since no line feed follows it) it gets a second
    one, so that the carriage return the shard drops is not its own.
    """
    needed = 2 * count
    parts = data[start:].split(b"\n", needed) if needed else [b""]
    if len(parts) > needed:
        lines = parts[:needed]  # each ended by a line feed; the rest ignored
    elif parts[-1]:
        lines = parts  # the last one has no line feed
    else:
        lines = parts[:-1]
    if len(lines) < needed:
        raise Refused("the count says %d queries, %d lines, but %d follow" %
                      (count, needed, len(lines)))
    if len(parts) == needed and lines[-1].endswith(b"\r"):
        lines[-1] += b"\r"
    return lines


def group_queries(groups):
    """rkfind's input for (file, patterns) groups: each group's queries
    together, in the order given."""
    lines = [b"%d" % sum(len(patterns) for _, patterns in groups)]
    for fasta, patterns in groups:
        path = os.fsencode(fasta.path)
        for pattern in patterns:
            lines += [path, pattern]
    return b"\n".join(lines) + b"\n"


# --- Running rkfind.

def rkfind_command(args):
    """rkfind's command line for the tools' options."""
    command = [args.rkfind]
    if args.ignore_case:
        command.append("--ignore-case")
    if args.max_mismatch:
        command += ["--max-mismatches", str(args.max_mismatch)]
    if args.degenerate:
        command.append("--iupac")
    if args.jobs:
        command += ["--threads", str(args.jobs)]
    return command


def checked_answers(done, output, groups, size):
    """Where each answer of a finished rkfind run lies in its output, once
    the run is known to have succeeded with an answer for every query, each
    file opened."""
    owners = [fasta for fasta, patterns in groups for _ in patterns]
    if done.returncode != 0:
        reason = done.stderr.decode(errors="replace").strip().splitlines()
        read_error = failed_read(reason, [fasta for fasta, _ in groups])
        if done.returncode == 1 and read_error:
            raise Failed(read_error)
        raise Failed("rkfind failed (%s): %s" % (
            "exit status %d" % done.returncode if done.returncode > 0
            else "signal %d" % -done.returncode,
            reason[0] if reason else "no reason given"))
    lines = answer_lines(output, size)
    if len(lines) != len(owners):
        raise Failed("rkfind gave %d answers to %d queries" %
                     (len(lines), len(owners)))
    for number, (start, end) in enumerate(lines):
        if end - start == len(OPEN_FAILED) and \
                os.pread(output, end - start, start) == OPEN_FAILED:
            raise Failed("rkfind could not open %s" % owners[number].display)
    return lines


def answer_lines(fd, size):
    """Where each line of rkfind's output starts and ends (its line feed),
    checking that the last one is the duration line."""
    feeds = []
    at = 0
    while True:
        piece = os.pread(fd, size, at)
        if not piece:
            break
        found = piece.find(b"\n")
        while found >= 0:
            feeds.append(at + found)
            found = piece.find(b"\n", found + 1)
        at += len(piece)
    last = feeds[-1] + 1 if feeds else 0
    if os.pread(fd, len(DURATION_LABEL), last) != DURATION_LABEL:
        raise Failed("rkfind's output ended without its duration line")
    return [(end + 1, feed) for end, feed in zip([-1] + feeds, feeds)]


def failed_read(reason, fastas):
    """rkfind's report of a file it could not read to the end, `rkfind:
    NAME: REASON` on its first line, as `cannot read FILE: REASON` with the
    file named as the user named it; None for any other report."""
    if not reason or not reason[0].startswith("rkfind: "):
        return None
    told = reason[0][len("rkfind: "):]
    for fasta in fastas:
        path = os.fsdecode(fasta.path)
        if told.startswith(path + ": "):
            return "cannot read %s: %s" % (fasta.display,
                                           told[len(path) + 2:])
    return None


# --- Reading the answers.

def answer_end(output, at):
    """Where the answer that starts at offset `at` ends, past the line feed
    of its positions line; -1 when there is no answer there. The line is
    found by its line feed and checked a piece at a time (a few times
    faster than a regular expression on a line of many positions, and a
    line may be longer than memory)."""
    if output[at:at + len(MESSAGE_LINE)] == MESSAGE_LINE:
        at += len(MESSAGE_LINE)
    end = output.find(b"\n", at)
    if end < 0:
        return -1
    while at < end:
        piece = min(end, at + CHECK_BYTES)
        if output[at:piece].translate(None, POSITION_BYTES):
            return -1
        at = piece
    return end + 1


def skip_answers(output, at, queries, ends):
    """Reads past `queries` answers from offset `at`, adding where each
    ends to `ends`. Returns where the last one ends."""
    for answered in range(queries):
        at = answer_end(output, at)
        if at < 0:
            raise ValueError("%d answers, not %d" % (answered, queries))
        ends.append(at)
    return at


def skip_duration(output, at):
    if output[at:at + len(DURATION_LABEL)] != DURATION_LABEL:
        raise ValueError("more answers than queries")
    seconds = SECONDS.match(output, at + len(DURATION_LABEL))
    if not seconds:
        raise ValueError("a duration line without its seconds")
    return seconds.end()


def _positions_of(text):
    try:
        return list(map(int, text.split()))
    except ValueError:
        raise Failed("rkfind answered with something other than "
                     "positions") from None


