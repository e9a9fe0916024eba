"""Finds every off-target site of CRISPR guides in a genome, reading
Cas-OFFinder's input and writing its rows, with one rkfind run for all the
guides (one for each mismatch bound) and both strands.

The input (a file, or - for standard input; fields split by spaces or tabs,
blank lines skipped):
  line 1   the genome: a FASTA file (plain or gzip-compressed), or a folder
           whose .fa, .fasta and .fna files (each plain or .gz) are all
           searched, in the byte order of their names
  line 2   the pattern, IUPAC letters: a letter other than N must match the
           genome (the PAM) and is never a mismatch; an N leaves the
           position to the query (NNNNNNNNNNNNNNNNNNNNNGG for SpCas9,
           TTTVNNNNNNNNNNNNNNNNNNNNNNN for Cas12a)
  then     one line per guide: QUERY MAX_MISMATCHES [ID], QUERY as long as
           the pattern, IUPAC letters, by convention N at the PAM positions

A window matches, on either strand, when every non-N letter of the pattern
matches its base and at most MAX_MISMATCHES of the positions where the
pattern has N and the query has not N hold a base outside the query's set.
Case does not matter and U is read as T. A genome byte other than A, C, G, T
matches only N: it never satisfies a PAM letter and is a mismatch in the
guide; an N accepts any byte. On - the reverse complement of the window is
compared.

examples:
  rkfind-offtarget input.txt                    rows on standard output
  rkfind-offtarget input.txt C out.txt          as Cas-OFFinder is run
  rkfind-offtarget --bed -o sites.bed input.txt
  rkfind-offtarget -S :,node1,node2 input.txt   shards on three machines
"""

import argparse
import os
import re

from rkfind_tools.cli import Failed, Refused, add_run_options, positive, \
    positive_number
from rkfind_tools.fasta import READ_BYTES
from rkfind_tools.fasta_files import open_fasta
from rkfind_tools.offtarget_input import genome_files, read_input
from rkfind_tools.offtarget_shards import SHARD_END, run_sharded
from rkfind_tools.offtarget_sites import FileSites, SearchPlan
from rkfind_tools.output import Output
from rkfind_tools.runner import run_tool
from rkfind_tools.search import FastaSearch

PROGRAM = "rkfind-offtarget"
DEVICE = re.compile(rb"[CGA]\S*")


def open_output(path):
    if path is None or path == "-":
        return Output(1, "standard output")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
    except OSError as error:
        raise Refused("cannot write %s: %s" % (path, error.strerror)) from None
    return Output(fd, path)


def run_searches(args, work, fastas, groups):
    """One rkfind run for each bound, over every file; the FastaSearch of
    each, in the order of the groups."""
    searches = []

    def run_folder():
        # Each run writes its queries and answers under the same names.
        folder = os.path.join(work(), "run%d" % len(searches))
        os.makedirs(folder, exist_ok=True)
        return folder

    try:
        for bound, strings in groups:
            args.max_mismatch = bound
            searches.append(FastaSearch(args, fastas, strings, run_folder))
    except BaseException:
        for search in searches:
            search.close()
        raise
    return searches


def search_files(args, work, pattern, guides, fastas, out):
    groups, pairs_of = SearchPlan(guides, pattern).ordered()
    searches = run_searches(args, work, fastas, groups)
    try:
        for number, fasta in enumerate(fastas):
            answers = []
            for search in searches:
                answers += search.of_file(number)[0]
            sites = FileSites(args, guides, pattern, fasta, out)
            sites.file_number = number
            sites.write(answers, pairs_of)
        if args.first_guide is not None:
            out.write(SHARD_END)
        out.flush()
    finally:
        for search in searches:
            search.close()


def run(args, work, _):
    genome, pattern, guides = read_input(args.input)
    if args.sshlogin or args.sshloginfile:
        for path in genome_files(genome):
            if not os.access(path, os.R_OK):
                raise Refused("cannot read %s" % path)
        out = open_output(args.output)
        try:
            run_sharded(args, work, genome, pattern, guides, out)
        except OSError as error:
            raise Failed("cannot read or write %s: %s" % (
                error.filename or "the shards' rows", error.strerror)) from None
        finally:
            if out.fd != 1:
                os.close(out.fd)
        return
    # rkfind reads the searched strings: IUPAC codes, either case.
    args.degenerate = args.ignore_case = True
    args.circular = False
    args.shared_input = []
    fastas = []
    try:
        for path in genome_files(genome):
            # Standard input is not the genome, whatever its name.
            given = os.path.join(".", path) if path == "-" else path
            fastas.append(open_fasta(given, work, [], args.read_bytes))
        out = open_output(args.output)
        try:
            search_files(args, work, pattern, guides, fastas, out)
        except OSError as error:
            raise Failed("cannot read %s: %s" % (
                error.filename or "a genome file", error.strerror)) from None
        finally:
            if out.fd != 1:
                os.close(out.fd)
    finally:
        for fasta in fastas:
            fasta.close()


# --- Shards on several machines.


def option_parser():
    """The parser of the command line, its options but those of -S."""
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [--bed] [-o OUTPUT] [--threads N] [-S LOGINS] "
              "[--jobs N] INPUT\n"
              "       %(prog)s INPUT {C|G|A}[IDS] OUTPUT",
        epilog="output: tab-separated, no header, one row per site and "
               "guide: the query\nas given, the sequence's ID, the 0-based "
               "position of the window's\nleftmost base on the plus strand "
               "(PAM included, the same on both\nstrands), the site in the "
               "guide's orientation (mismatches in lower\ncase), the strand, "
               "the mismatches, and the ID when the query line has\none. "
               "With --bed: the sequence's ID, the start, the end, the ID "
               "(or\nthe query), the mismatches, the strand. Rows by file, "
               "record,\nposition, + before -, then query in the order "
               "given.\n\n"
               "exit status: 0; 1 when rkfind or a shard fails, or a read or "
               "write fails\nduring the run; 2 when the input or the options are refused, "
               "or no rkfind\nis found, before any row is written.")
    parser.add_argument("--bed", action="store_true", help="write BED6")
    parser.add_argument("-o", "--output", metavar="OUTPUT",
                        help="write the rows to OUTPUT (default: standard "
                             "output)")
    add_run_options(parser)
    # A shard run by -S: SIZE:NUMBER, its guides the NUMBER-th SIZE of all;
    # its rows lead with their keys in the whole run's order.
    parser.add_argument("--shard", default=None, help=argparse.SUPPRESS)
    # For the tests: the size of each read, of the FASTA files and of
    # rkfind's answers, a few bytes to cross every boundary.
    parser.add_argument("--chunk-bytes", type=positive_number, default=None,
                        help=argparse.SUPPRESS)
    parser.add_argument("input", metavar="INPUT",
                        help="Cas-OFFinder's input file; - for standard "
                             "input")
    parser.add_argument("device", nargs="?", metavar="{C|G|A}[IDS]",
                        help="Cas-OFFinder's device, ignored; OUTPUT "
                             "follows")
    parser.add_argument("output_file", nargs="?", metavar="OUTPUT",
                        help="the output file, as -o")
    add_shard_options(parser)
    return parser


def add_shard_options(parser):
    """-S and the options that go with it."""
    parser.add_argument("-S", "--sshlogin", action="append", default=[],
                        metavar="LOGINS",
                        help="deal the guides into shards run by GNU "
                             "parallel on these machines (: for this one), "
                             "which see the genome at the same path; "
                             "repeatable")
    parser.add_argument("--slf", "--sshloginfile", dest="sshloginfile",
                        action="append", default=[], metavar="FILE",
                        help="the machines of -S from a file, one a line")
    parser.add_argument("--jobs", dest="parallel_jobs", type=positive,
                        metavar="N",
                        help="with -S, shards run at once on each machine "
                             "(default: this machine's cores)")


def parse_options(argv):
    parser = option_parser()
    args = parser.parse_args(argv)
    if args.device is not None:
        if args.output_file is None:
            parser.error("the device %r is followed by no output file" %
                         args.device)
        if not DEVICE.fullmatch(os.fsencode(args.device)):
            parser.error("the device %r is not C, G or A (with ids)" %
                         args.device)
        if args.output is not None:
            parser.error("an output file named twice, -o and %s" %
                         args.output_file)
        args.output = args.output_file
    args.read_bytes = args.chunk_bytes or READ_BYTES
    args.first_guide = None
    if args.shard is not None:
        size, number = map(int, args.shard.split(":"))
        args.first_guide = (number - 1) * size
    return args


def main(argv):
    return run_tool(PROGRAM, argv, parse_options, run)
