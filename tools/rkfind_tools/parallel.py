"""Answers an rkfind query list in shards run by GNU parallel, or a short
list with one rkfind run.

Reads the same standard input as rkfind (a count, then a file name line and a
pattern line per query) and prints what one rkfind run would print: the
answer lines in query order, then one duration line for the whole run.
Queries on anything but a regular file of some size (FIFOs, devices, files
that report no size, names that cannot be looked up) run in input order,
in one shard of their own. TERM, INT or HUP stop what it started.
"""

import argparse
import math
import sys
import time

from rkfind_tools.cli import Failed, PrintVersion, Refused, decimal, \
    hold_standard_descriptors, positive_number, write_all
from rkfind_tools.parallel_plan import DIRECT_BELOW, SHARDS_PER_JOB
from rkfind_tools.parallel_processes import PROGRAM, Stopped, \
    catch_stop_signals, stop_children
from rkfind_tools.parallel_run import answer, rkfind_to_run
from rkfind_tools.protocol import DURATION_LABEL, read_count, \
    read_query_lines


def run(args, data, started):
    """Answers the query list `data`; the duration line counts from
    `started` (time.monotonic_ns()), the program's start."""
    count, start = read_count(data)
    lines = read_query_lines(data, start, count)
    if count:
        answer(args, lines, count)
    seconds = (time.monotonic_ns() - started) / 1e9
    write_all(DURATION_LABEL + b"%g" % seconds)


def seconds_value(text):
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not 0 <= value < math.inf:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text)
    return value


def mismatch_digits(text):
    """Decimal digits, as rkfind takes them; rkfind reads a number too
    large for it as 'every window of the pattern's length'."""
    if not decimal(text):
        raise argparse.ArgumentTypeError(
            "the number of mismatches must be 0 or more, in decimal "
            "digits, not %r" % text)
    return text


def parse_options(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [options] < queries",
        epilog="exit status: 0; 1 when a shard fails, GNU parallel is\n"
               "missing or standard output cannot be written; 2 when the\n"
               "input or the options are refused, or no rkfind is found,\n"
               "before anything has run; 128 + N when signal N (TERM, INT,\n"
               "HUP) stopped it, after stopping what it had started.")
    parser.add_argument(
        "-j", "--jobs", type=positive_number, metavar="N",
        help="shards run at once on each machine (default: one per core); "
             "each shard's rkfind gets this machine's cores / N threads; "
             "with -j 1 and this machine alone, one rkfind answers all")
    parser.add_argument("-S", "--sshlogin", action="append", default=[],
                        metavar="LOGIN", help="passed to GNU parallel")
    parser.add_argument("--slf", "--sshloginfile", dest="sshloginfile",
                        action="append", default=[], metavar="FILE",
                        help="passed to GNU parallel")
    parser.add_argument(
        "--shard-size", type=positive_number, metavar="N",
        help="at most N queries per shard (default: the files' queries "
             "dealt into %d shards per job); a file's queries stay in one "
             "shard where they fit, those on anything but regular files "
             "in one shard always" % SHARDS_PER_JOB)
    parser.add_argument(
        "--direct-below", type=seconds_value, default=DIRECT_BELOW,
        metavar="SECONDS",
        help="run one rkfind, without GNU parallel, when one run is "
             "reckoned to take less (default %g; 0: only for -j 1 or a "
             "list that makes a single shard)" % DIRECT_BELOW)
    parser.add_argument(
        "--rkfind", default=None, metavar="PROGRAM",
        help="the rkfind to run (default: the one beside this program, "
             "else rkfind on the PATH of each machine)")
    parser.add_argument(
        "-i", "--ignore-case", action="store_true",
        help="passed to every rkfind: ASCII letters match whatever their case")
    parser.add_argument(
        "-m", "--max-mismatches", type=mismatch_digits, metavar="K",
        help="passed to every rkfind: a window also matches with at most K "
             "bytes that differ from the pattern")
    parser.add_argument(
        "--iupac", action="store_true",
        help="passed to every rkfind: IUPAC nucleotide codes in patterns "
             "match the bases they stand for")
    parser.add_argument("--version", action=PrintVersion,
                        help="print the version and exit")
    return parser.parse_args(argv)


def main(argv, started):
    hold_standard_descriptors()
    args = parse_options(argv)  # exits with status 2 on a bad option
    try:
        catch_stop_signals()
        args.rkfind = rkfind_to_run(args)
        # A closed standard input reads as an empty one, as it does for rkfind.
        run(args, sys.stdin.buffer.read() if sys.stdin else b"", started)
    except Refused as refusal:
        print("%s: refused: %s" % (PROGRAM, refusal), file=sys.stderr)
        return 2
    except Failed as failure:
        print("%s: %s" % (PROGRAM, failure), file=sys.stderr)
        return 1
    except Stopped as stop:
        stop_children()  # nothing left when it came while one ran
        return 128 + stop.number
    return 0
