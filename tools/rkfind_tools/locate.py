"""Finds motifs in FASTA files with one rkfind run, and answers in the
coordinates of sequence tools: the record, the strand, and the 1-based start
and end inside the record's sequence (or BED, or GTF).

Both strands are searched: each motif and its reverse complement (IUPAC,
case kept); a motif equal to its reverse complement is searched once and its
hits are reported on both strands. On the minus strand a record's U (or u)
pairs with A, as T does, and a motif's U is complemented as A; the plus
strand is matched byte for byte. A hit that runs from the end of one record
into the next record's header is not a hit; with -c, it goes on at the
record's own start instead.
A motif named twice is searched once, with the sequence given last.
Compressed files (gzip, told by their first bytes, not by their name) are
decompressed once into a temporary file under $TMPDIR, removed when the run
ends or is interrupted; so is a pipe such as <(zcat genome.fa.gz), which can
be read only once, and standard input, named -, when it is a pipe.

examples:
  rkfind-locate -p GAATTC -p GGATCC genome.fa      exact sites, both strands
  rkfind-locate -m 2 -f primers.fa genome.fa       up to 2 substitutions,
                                                   counted in `mismatches`
  rkfind-locate -d -p GANTC genome.fa              IUPAC codes (N: any base)
  rkfind-locate -c -p ACGTTGCA plasmid.fa          hits across the origin
  rkfind-locate --gtf -M -p TATAAT genome.fa.gz    GTF rows
"""

import argparse
import os

from rkfind_tools.cli import Refused, add_run_options, mismatches, \
    positive_number, read_list_lines
from rkfind_tools.fasta import READ_BYTES
from rkfind_tools.locate_rows import FileRows
from rkfind_tools.motifs import check_motif, check_reverse_complement, \
    has_minus_strand, plan_searches, reverse_complement
from rkfind_tools.protocol import NoAnswer
from rkfind_tools.runner import run_tool
from rkfind_tools.search import search_all

PROGRAM = "rkfind-locate"
TSV_HEADER = b"seqID\tpatternName\tpattern\tstrand\tstart\tend"
EPILOG = ("output: a header line, then seqID, patternName, pattern,\n"
          "strand, start, end (1-based, both included), matched (the\n"
          "bytes found, as read on the strand; not with -M) and, with\n"
          "-m, mismatches, tab-separated; with --bed: seqID, start\n"
          "(0-based), end (excluded), patternName, score (the\n"
          "mismatches with -m, else 0), strand; with --gtf: seqID,\n"
          "rkfind, location, start, end (as the TSV's), score, strand,\n"
          "., gene_id \"patternName\";. Rows by file, record, start,\n"
          "then motif in the order given. Coordinates are on the plus\n"
          "strand; with -c, a hit across a record's origin ends past\n"
          "its length.\n\n"
          "exit status: 0; 1 when a file cannot be read, rkfind\n"
          "fails, or standard output cannot be written; 2 when the\n"
          "input or the options are refused, or no rkfind is found,\n"
          "before rkfind runs.")


# --- Motifs.

def read_motif_file(path):
    """(name, motif, where) for each motif of a FASTA file of motifs (names
    from the headers, sequence lines joined) or of a plain file of one motif
    a line (each its own name). Blank lines are skipped."""
    lines = read_list_lines(path, "motif")
    lines = [line.strip() for line in lines]
    where = "in %s" % path
    if not any(line.startswith(b">") for line in lines):
        motifs = [(line, line) for line in lines if line]
    else:
        motifs = []
        for line in lines:
            if line.startswith(b">"):
                motifs.append([line[1:].strip(), b""])
            elif line and motifs:
                motifs[-1][1] += line
            elif line:
                raise Refused("a motif before the first header %s" % where)
    if not motifs:
        raise Refused("no motif in the motif file %s" % path)
    named = []
    for name, motif in motifs:
        named.append((name, motif, "%s, %s" % (name.decode(errors="replace"),
                                               where)))
        check_motif(motif, named[-1][2])
    return named


def distinct_motifs(motifs):
    """The motifs by name, as seqkit locate keeps them: a name given again
    keeps its place and takes the later sequence."""
    by_name = {}
    for name, motif, where in motifs:
        by_name[name] = (motif, where)
    return [(name, motif, where) for name, (motif, where) in by_name.items()]


def plan_motif_searches(motifs, both_strands, fold_case, degenerate=False):
    """The distinct byte strings to search, and each (motif number, strand,
    search number) that is reported, in the order of the rows at one
    position: by motif, then + before -."""
    sites = []
    for number, (_, motif, _) in enumerate(motifs):
        sites.append((number, b"+", motif))
        if both_strands and has_minus_strand(motif, degenerate, fold_case):
            # A palindrome maps to the same search: found once, reported on
            # both strands.
            sites.append((number, b"-", reverse_complement(motif)))
    searches, numbers = plan_searches([motif for _, _, motif in sites],
                                      fold_case)
    return searches, [(number, strand, search) for (number, strand, _), search
                      in zip(sites, numbers)]


def rna_searches(searches, pairs):
    """The searches of the minus strand that hold T or t: a record's U, on
    that strand, pairs with A as T does, so they are searched again in a
    copy of each file with U as T."""
    return sorted({search for _, strand, search in pairs
                   if strand == b"-" and (b"T" in searches[search] or
                                          b"t" in searches[search])})


def with_rna(searches, pairs, answers, rna, rna_answers):
    """The searches, pairs and answers of a file whose records hold U: each
    minus-strand pair of a search in `rna` reads that search's answer in the
    copy with U as T (a search numbered from len(searches) on); an answer
    that no pair reads any more has no positions."""
    twin = {search: len(searches) + number for number, search in
            enumerate(rna)}
    pairs = [(number, strand, twin[search])
             if strand == b"-" and search in twin else (number, strand, search)
             for number, strand, search in pairs]
    read = {search for _, _, search in pairs}
    answers = [answer if search in read else NoAnswer()
               for search, answer in enumerate(answers + rna_answers)]
    return searches + [searches[search] for search in rna], pairs, answers


def tsv_header(args):
    columns = TSV_HEADER
    if not args.hide_matched:
        columns += b"\tmatched"
    if args.max_mismatch is not None:
        columns += b"\tmismatches"
    return columns + b"\n"


def run(args, work, out):
    motifs = [(motif, motif, "-p") for motif in args.pattern]
    for motif in args.pattern:
        check_motif(motif, "-p")
    if args.pattern_file:
        motifs += read_motif_file(args.pattern_file)
    if not motifs:
        raise Refused("no motif: give -p MOTIF or -f MOTIFS")
    motifs = distinct_motifs(motifs)
    if not args.positive_only:
        for _, motif, where in motifs:
            check_reverse_complement(motif, where, args.degenerate,
                                     args.ignore_case)
    searches, pairs = plan_motif_searches(motifs, not args.positive_only,
                                          args.ignore_case, args.degenerate)
    if not (args.bed or args.gtf):
        out.write(tsv_header(args))

    rna = rna_searches(searches, pairs)

    def each_file(_, fasta, answers, marks, layout, rna_answers):
        if rna_answers is None:
            rows = FileRows(args, motifs, pairs, searches)
        else:
            file_searches, file_pairs, answers = with_rna(
                searches, pairs, answers, rna, rna_answers)
            rows = FileRows(args, motifs, file_pairs, file_searches,
                            len(searches))
        rows.layout = layout
        rows.write(out, fasta, answers, marks, args.read_bytes)

    search_all(args, work, searches, each_file, rna)
    out.flush()


# --- Command line.

def parse_options(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [-p MOTIF]... [-f MOTIFS] [-m K] [-d] [-P] [-i] "
              "[-c] [--bed | --gtf] [-M] [-j N] FASTA...",
        epilog=EPILOG)
    parser.add_argument("-p", "--pattern", action="append", default=[],
                        type=os.fsencode, metavar="MOTIF",
                        help="a motif, named by itself (repeatable)")
    parser.add_argument("-f", "--pattern-file", metavar="MOTIFS",
                        help="motifs from a FASTA file (named by their "
                             "headers) or one motif a line")
    parser.add_argument("-P", "--only-positive-strand", dest="positive_only",
                        action="store_true",
                        help="search the motifs as given, not their reverse "
                             "complements")
    parser.add_argument("-i", "--ignore-case", action="store_true",
                        help="ASCII letters match whatever their case "
                             "(soft-masked genomes)")
    parser.add_argument("-m", "--max-mismatch", "--max-mismatches",
                        dest="max_mismatch", type=mismatches, metavar="K",
                        help="a window also matches with up to K bytes "
                             "differing from the motif (substitutions "
                             "only); adds the mismatches column")
    parser.add_argument("-d", "--degenerate", action="store_true",
                        help="upper-case IUPAC codes in motifs (R Y S W K M "
                             "B D H V N, U as T) match the bases they stand "
                             "for, in upper case (with -i, any case); a "
                             "text N matches nothing")
    parser.add_argument("-c", "--circular", action="store_true",
                        help="records are circular: a hit may run past a "
                             "record's end into its start")
    formats = parser.add_mutually_exclusive_group()
    formats.add_argument("--bed", action="store_true", help="write BED6")
    formats.add_argument("--gtf", action="store_true",
                         help="write GTF (source rkfind)")
    parser.add_argument("-M", "--hide-matched", action="store_true",
                        help="leave out the matched column")
    add_run_options(parser)
    # For the tests: the size of each read, of the FASTA files and of
    # rkfind's answers, a few bytes to cross every boundary.
    parser.add_argument("--chunk-bytes", type=positive_number, default=None,
                        help=argparse.SUPPRESS)
    parser.add_argument("fasta", nargs="+", metavar="FASTA",
                        help="FASTA files, plain or gzip-compressed; - "
                             "for standard input")
    args = parser.parse_args(argv)
    args.read_bytes = args.chunk_bytes or READ_BYTES
    args.shared_input = []  # what rkfind reads for '-', once found
    return args


def main(argv):
    return run_tool(PROGRAM, argv, parse_options, run)
