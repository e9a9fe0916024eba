"""Finds what a PCR would amplify in FASTA files: for each primer pair, every
product in every record, on both strands, with one rkfind run for all the
primers, records and files.

A product on the plus strand runs from a site of the forward primer to a
site, downstream, of the reverse primer's reverse complement (starting at
or after the forward site's start, ending at or after its end), both ends
included; on the minus strand, from a site of the reverse primer to one of
the forward primer's reverse complement downstream of it. Every product is
reported, not only the longest, up to --max-length bases. Coordinates are on
the record's plus strand, 1-based, whatever the product's strand; the
amplicon is read on its own strand.

Primers may hold IUPAC codes (R Y S W K M B D H V N, U as T), which match
the upper-case bases they stand for (with -i, of either case); a text N
matches nothing. With -m K, each primer's site may have up to K bases that
do not match. A single primer (-F alone, or a row of -p with no reverse
primer) is put on both ends: its products, the same on both strands, are
reported once, on +. The same primer given twice (-F X -R X) is a pair like
any other, named X-X, with its products on both strands.

examples:
  rkfind-amplicon -F GTGYCAGCMGCCGCGGTAA -R GGACTACNVGGGTWTCTAAT -m 2 -i 16S.fa
  rkfind-amplicon -p primers.tsv --max-length 5000 --bed genome.fa.gz
  rkfind-amplicon -c -F ACGTTGCAAC -R TTGGCACGAA plasmid.fa
"""

import argparse
import os

from rkfind_tools.amplicon_products import FIRST, SECOND, FileProducts
from rkfind_tools.cli import Refused, add_run_options, decimal, mismatches, \
    read_list_lines
from rkfind_tools.fasta import READ_BYTES
from rkfind_tools.motifs import check_motif, plan_searches, \
    reverse_complement
from rkfind_tools.runner import run_tool
from rkfind_tools.search import search_all

PROGRAM = "rkfind-amplicon"
TSV_HEADER = (b"seqID\tprimerName\tstrand\tstart\tend\tlength\t"
              b"fwdMismatches\trevMismatches")
DEFAULT_MAX_LENGTH = 2000
EPILOG = ("output: a header line, then seqID, primerName, strand,\n"
          "start, end (1-based, both included, on the plus strand),\n"
          "length, fwdMismatches, revMismatches and amplicon (read on\n"
          "the product's strand; not with --no-sequence),\n"
          "tab-separated; with --bed: seqID, start (0-based), end\n"
          "(excluded), primerName, the mismatches of both sites,\n"
          "strand and amplicon. Rows by file, record, start, end,\n"
          "pair in the order given, strand. With -c, a product across\n"
          "a record's origin ends past its length.\n\n"
          "exit status: 0; 1 when a file cannot be read, rkfind\n"
          "fails, or standard output cannot be written; 2 when the\n"
          "input or the options are refused, or no rkfind is found,\n"
          "before rkfind runs.")


# --- Primers.

class Pair:
    """A primer pair by name; `reverse` is the forward primer again for a
    pair of one primer (`single`)."""

    def __init__(self, name, forward, reverse):
        self.name = name
        self.forward = forward
        self.single = reverse is None
        self.reverse = forward if reverse is None else reverse


def check_primer(primer, where):
    if not primer:
        raise Refused("an empty primer (%s)" % where)
    check_motif(primer, where)
    if primer.startswith(b"\r"):
        raise Refused("a primer starts with a carriage return, which ends "
                      "its reverse complement: a line end to rkfind (%s)" %
                      where)


def read_primer_file(path):
    """The pairs of a file of `name<TAB>forward<TAB>reverse` rows (the
    reverse primer may be left out); blank lines are skipped."""
    lines = read_list_lines(path, "primer")
    pairs = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        where = "%s, line %d" % (path, number)
        fields = line.rstrip(b"\r").split(b"\t")
        if len(fields) < 2:
            raise Refused("a row with no primer (%s)" % where)
        if len(fields) > 3:
            raise Refused("a row of more than name, forward and reverse "
                          "primers (%s)" % where)
        for primer in fields[1:]:
            check_primer(primer, where)
        reverse = fields[2] if len(fields) == 3 else None
        pairs.append(Pair(fields[0], fields[1], reverse))
    if not pairs:
        raise Refused("no primer pair in the primer file %s" % path)
    return pairs


def given_pairs(args):
    if args.primer_file is not None:
        if args.forward is not None or args.reverse is not None:
            raise Refused("-p and -F/-R: give one or the other")
        return read_primer_file(args.primer_file)
    if args.forward is None:
        raise Refused("no primer: give -F FWD [-R REV] or -p PRIMERS")
    check_primer(args.forward, "-F")
    if args.reverse is None:
        return [Pair(args.forward, args.forward, None)]
    check_primer(args.reverse, "-R")
    return [Pair(args.forward + b"-" + args.reverse, args.forward,
                 args.reverse)]


class Role:
    """What a search's site is to a pair on a strand: the product's first
    site or its second, which primer (counted as forward or reverse)."""

    def __init__(self, pair, strand, end, forward_site):
        self.pair = pair
        self.strand = strand  # 0 for +, 1 for -
        self.end = end  # FIRST or SECOND
        self.forward_site = forward_site  # the forward primer's site


def plan_primer_searches(pairs, both_strands, fold_case):
    """The distinct byte strings to search, and for each the roles of its
    sites: on +, the forward primer then the reverse primer's reverse
    complement; on -, the reverse primer then the forward primer's reverse
    complement."""
    ends = []
    for number, pair in enumerate(pairs):
        ends += [(Role(number, 0, FIRST, True), pair.forward),
                 (Role(number, 0, SECOND, False),
                  reverse_complement(pair.reverse))]
        if both_strands and not pair.single:
            ends += [(Role(number, 1, FIRST, False), pair.reverse),
                     (Role(number, 1, SECOND, True),
                      reverse_complement(pair.forward))]
    searches, numbers = plan_searches([pattern for _, pattern in ends],
                                      fold_case)
    roles = [[] for _ in searches]
    for (role, _), search in zip(ends, numbers):
        roles[search].append(role)
    return searches, roles


def run(args, work, out):
    pairs = given_pairs(args)
    searches, roles = plan_primer_searches(pairs, not args.positive_only,
                                           args.ignore_case)
    if not args.bed:
        out.write(TSV_HEADER + (b"" if args.no_sequence else b"\tamplicon") +
                  b"\n")

    def each_file(_, fasta, answers, marks, layout):
        FileProducts(args, pairs, searches, roles, work).write(
            out, fasta, answers, marks, layout)

    search_all(args, work, searches, each_file)
    out.flush()


# --- Command line.

class Parser(argparse.ArgumentParser):
    """Bad options are refused with one line, as bad input is."""

    def error(self, message):
        self.exit(2, "%s: refused: %s\n" % (self.prog, message))


def length_bound(text):
    if not decimal(text):
        raise argparse.ArgumentTypeError(
            "not a length of 0 (no bound) or more: %r" % text)
    return int(text)


def positive_count(text):
    if not decimal(text) or not int(text):
        raise argparse.ArgumentTypeError("not a positive whole number: %r" %
                                         text)
    return int(text)


def add_test_options(parser):
    """For the tests: the sites of a list held in memory, a few to make any
    product's sites go through the temporary folder."""
    parser.add_argument("--chunk-sites", type=positive_count, default=None,
                        help=argparse.SUPPRESS)


def parse_options(argv):
    parser = Parser(
        prog=PROGRAM, description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s (-F FWD [-R REV] | -p PRIMERS) [-m K] [-i] [-P] "
              "[-c] [--max-length N] [--bed] [--no-sequence] [-j N] "
              "[--rkfind PATH] FASTA...",
        epilog=EPILOG)
    parser.add_argument("-F", "--forward", type=os.fsencode, metavar="FWD",
                        help="the forward primer")
    parser.add_argument("-R", "--reverse", type=os.fsencode, metavar="REV",
                        help="the reverse primer (default: the forward "
                             "primer on both ends)")
    parser.add_argument("-p", "--primer-file", metavar="PRIMERS",
                        help="primer pairs, one a line: name, forward and "
                             "reverse primer (which may be left out), "
                             "tab-separated")
    parser.add_argument("-m", "--max-mismatch", "--max-mismatches",
                        dest="max_mismatch", type=mismatches, default=0,
                        metavar="K",
                        help="up to K bases of each primer's site may "
                             "differ from it (substitutions only)")
    parser.add_argument("-i", "--ignore-case", action="store_true",
                        help="letters match whatever their case "
                             "(soft-masked or lower-case sequences)")
    parser.add_argument("-P", "--only-positive-strand", dest="positive_only",
                        action="store_true",
                        help="products on the plus strand only")
    parser.add_argument("-c", "--circular", action="store_true",
                        help="records are circular: a product may run "
                             "across a record's origin")
    parser.add_argument("--max-length", type=length_bound,
                        default=DEFAULT_MAX_LENGTH, metavar="N",
                        help="products of at most N bases (default %d; 0: "
                             "no bound)" % DEFAULT_MAX_LENGTH)
    parser.add_argument("--bed", action="store_true",
                        help="write BED6 with the amplicon as a 7th column")
    parser.add_argument("--no-sequence", action="store_true",
                        help="leave the amplicon out")
    add_run_options(parser, "PATH")
    add_test_options(parser)
    parser.add_argument("fasta", nargs="+", metavar="FASTA",
                        help="FASTA files, plain or gzip-compressed; - "
                             "for standard input")
    args = parser.parse_args(argv)
    # What the shared search reads: primers are always read with their
    # IUPAC codes.
    args.degenerate = True
    args.read_bytes = READ_BYTES
    args.chunk_bytes = None
    args.shared_input = []  # what rkfind reads for '-', once found
    return args


def main(argv):
    return run_tool(PROGRAM, argv, parse_options, run)
