#!/usr/bin/env python3
"""rkfind-amplicon end to end.

  amplicon_test.py fixtures RKFIND AMPLICON
      small FASTA files with primer pairs, run with combinations of -P, -m,
      -i, -c, --max-length, --bed and --no-sequence, held against a model
      written here from the products' description: every first site and
      every second site downstream of it on one strand, within the length.
  amplicon_test.py anchor RKFIND AMPLICON
      the same products (coordinates and sequence) as seqkit amplicon on
      generated genomes where each pair gives one product per record;
      exits 77 (skipped) where seqkit is not installed.
  amplicon_test.py refusals RKFIND AMPLICON
      bad input refused with one line and exit status 2.
"""
import gzip
import os
import random
import sys

from tool_test_support import (ProgramTestCase, main, mismatches, records_of,
                               reverse_complement, run, skip_without_program, version_as,
                               write_file)

HEADER = "seqID\tprimerName\tstrand\tstart\tend\tlength\tfwdMismatches\trevMismatches"


# --- The model.

def sites(text, primer, fold, most, starts):
    """(start, mismatches) of the windows of `text` starting before `starts`
    that match the primer, IUPAC codes read, with at most `most`
    mismatches."""
    found = []
    for start in range(min(starts, len(text) - len(primer) + 1)):
        count = mismatches(text[start:start + len(primer)], primer, fold, True)
        if count <= most:
            found.append((start, count))
    return found


def record_products(sequence, pairs, options):
    """(start, end, pair, strand, fwd mismatches, rev mismatches, amplicon)
    of every product in one record, in the order of the rows."""
    fold, circular = "-i" in options, "-c" in options
    most = int(options[options.index("-m") + 1]) if "-m" in options else 0
    longest = int(options[options.index("--max-length") + 1]) \
        if "--max-length" in options else 2000
    length = len(sequence)
    # A product runs at most one turn of a circular record.
    text = sequence * 3 if circular else sequence
    products = []
    for number, (_, forward, reverse) in enumerate(pairs):
        # Only a single primer is the same product on both strands; the
        # same primer given twice is a pair like any other.
        single = reverse is None
        reverse = reverse or forward
        strands = [("+", forward, reverse_complement(reverse))]
        if "-P" not in options and not single:
            strands.append(("-", reverse, reverse_complement(forward)))
        for strand, first, second in strands:
            for first_start, first_count in sites(text, first, fold, most, length):
                first_end = first_start + len(first)
                for second_start, second_count in sites(text, second, fold, most,
                                                        first_start + length):
                    end = second_start + len(second)
                    if second_start < first_start or end < first_end:
                        continue
                    if longest and end - first_start > longest:
                        continue
                    amplicon = text[first_start:end]
                    counts = (first_count, second_count)
                    if strand == "-":
                        amplicon = reverse_complement(amplicon)
                        counts = counts[::-1]
                    products.append((first_start, end, number, strand) + counts + (amplicon,))
    return sorted(products)


def model_rows(content, pairs, options):
    bed, shown = "--bed" in options, "--no-sequence" not in options
    rows = [] if bed else [HEADER + ("\tamplicon" if shown else "")]
    for name, sequence in records_of(content):
        for start, end, number, strand, forward, reverse, amplicon in \
                record_products(sequence, pairs, options):
            if bed:
                row = [name, str(start), str(end), pairs[number][0], str(forward + reverse),
                       strand]
            else:
                row = [name, pairs[number][0], strand, str(start + 1), str(end),
                       str(end - start), str(forward), str(reverse)]
            rows.append("\t".join(row + ([amplicon] if shown else [])))
    return rows


# --- Running the tool.

def amplicon(rkfind, tool, folder, options, pairs, files, stdin=None):
    """Runs the tool on primer pairs given in a file, the way -p reads
    them: name, forward and reverse primer (which may be left out)."""
    with open(os.path.join(folder, "primers.tsv"), "w", encoding="ascii") as listed:
        for name, forward, reverse in pairs:
            listed.write("\t".join([name, forward] + ([reverse] if reverse else [])) + "\n")
    done = run([tool, "--rkfind", rkfind, "-j", "2", "-p", "primers.tsv"] + options + files,
               folder, stdin)
    return done.returncode, done.stdout.decode().split("\n")[:-1], done.stderr.decode()


FORWARD, REVERSE = "ACGTTGCAGG", "TTCCGATAGC"
# name, file content, primer pairs (name, forward, reverse or None)
FIXTURES = [
    # + : FORWARD ... rc(REVERSE) = GCTATCGGAA; - : REVERSE ... rc(FORWARD).
    ("a product on each strand, two of one pair in one record",
     ">plus first\nAAACGTTGCAGGTTTTTGCTATCGGAATTTGCTATCGGAACC\n"
     ">minus\nGGTTCCGATAGCAAAAAAACCTGCAACGTAA\n",
     [("p", FORWARD, REVERSE)]),
    ("a product longer than the bound, lines of 7 bases",
     ">long\n" + "\n".join(("ACGTTGCAGG" + "T" * 2100 + "GCTATCGGAA" + "AC" * 10)[at:at + 7]
                           for at in range(0, 2140, 7)) + "\n",
     [("p", FORWARD, REVERSE)]),
    # Each primer's site overlaps the other's, or is the other's.
    ("primers overlapping each other, one primer on both ends",
     ">o\nTTGCAGGATCCTGCAA\n>s\nCCGAATTCGG\n>in\nAAGGATCCTTCCCGGATCC\n",
     [("overlap", "GCAGGATC", "TTGCAGGATC"), ("single", "GAATTC", None),
      ("same", "AGGATCC", "AGGATCC"), ("ecori", "CCGAATTC", None),
      # The reverse site inside the forward one ends before it: no product.
      ("inside", "AAGGATCCTT", "GGATCC")]),
    ("a product across a circular record's origin, on each strand",
     ">ring\nATCGGAAAAATTTACGTTGCAGGTTGCT\n>ring2\nCAACGTAAAGGGTTCCGATAGCAACCTG\n"
     # The second site wholly after the origin.
     ">ring3\nGCTATCGGAAAAAAACGTTGCAGGTTTT\n>ring4\nCCTGCAACGTGGGGTTCCGATAGCAAAA\n",
     [("p", FORWARD, REVERSE)]),
    ("mismatches at each end, IUPAC codes, lower case",
     ">mm\nACGATGCAGGCCCCGCTATCGCAA\n>low\nacgttgcaggttttgctatcggaa\n"
     ">codes\nATGTTGCAGGCCCGCTATCGGAT\n>minus\nTTCCGATTGCCCCCCCTGCAACGT\n",
     [("p", FORWARD, REVERSE), ("codes", "RYGTTGCAGG", "NTCCGATAGC")]),
    # ACGTAC's reverse complement GTACGT ends r4's product: + from ACGTAC
    # as the forward primer, - from it as the reverse one.
    ("the same primer as both primers of a pair, and alone",
     ">r1\nTTTTGAATTCAAAAGGGGGAATTCCCCC\n>r4\nACGTACAAAACCCCGTACGTTTT\n",
     [("twice", "ACGTAC", "ACGTAC"), ("once", "ACGTAC", None), ("ecori", "GAATTC", "GAATTC")]),
    # Sites at every position of a run: products by the thousand, whose
    # bytes outgrow what the program holds in memory with --chunk-sites.
    ("dense sites in a run of A, a record name with %",
     ">run%1\n" + "\n".join(("GCTTAGCATGGACTTACAGCCATG" + "A" * 60 + "CGTAGGCAT")[at:at + 50]
                             for at in range(0, 93, 50)) + "\n>after\nTTTTTTTAAAAAAA\n",
     [("poly", "AAAA", "TTTTT"), ("mixed", "TTAAA", None)]),
]
OPTION_SETS = [[], ["-P"], ["-m", "1"], ["-m", "2", "-i"], ["--max-length", "30"],
               ["--max-length", "0"], ["-c"], ["-c", "-m", "1", "--max-length", "25"],
               ["--bed"], ["--no-sequence", "-P"],
               ["--bed", "--no-sequence", "-c", "--max-length", "0", "-i"],
               # Records searched 1 to 5 bytes at a time, so that sites and
               # products cross every seam; 1 to 3 bytes of a sequence held in
               # memory, the older read back from the temporary file.
               ["--chunk-sites", "1", "--chunk-bytes", "1", "--max-length", "0"],
               ["--chunk-sites", "2", "--chunk-bytes", "3", "-c", "--max-length", "0", "-m",
                "1", "--no-sequence"],
               ["--chunk-sites", "3", "--chunk-bytes", "5", "--max-length", "20", "--bed"],
               ["--chunk-bytes", "2", "-c", "-m", "2", "-i", "--max-length", "12"],
               # A bound past 2^64: no bound.
               ["-c", "--max-length", "99999999999999999999999"]]


class AmpliconFixtures(ProgramTestCase):
    """Small FASTA files and primer pairs against the model of the
    products."""

    def write_fixtures(self):
        for number, (_, content, _) in enumerate(FIXTURES):
            write_file(self.folder, "fixture%d.fa" % number, content)

    def test_each_fixture(self):
        self.write_fixtures()
        for number, (what, content, pairs) in enumerate(FIXTURES):
            products = 0
            for options in OPTION_SETS:
                with self.subTest(what, options=options):
                    status, rows, errors = amplicon(self.rkfind, self.tool, self.folder,
                                                    options, pairs, ["fixture%d.fa" % number])
                    products += len(rows) - ("--bed" not in options)
                    self.assertEqual((status, errors), (0, ""))
                    self.assertEqual(rows, model_rows(content, pairs, options))
            with self.subTest(what):
                self.assertGreater(products, 0, "no product")

    def test_primers_on_the_command_line(self):
        """-F and -R name the pair by the primers, the same primer twice
        too; -F alone, by the primer."""
        self.write_fixtures()
        for arguments, name, number in (
                (["-F", FORWARD, "-R", REVERSE], FORWARD + "-" + REVERSE, 0),
                (["-F", "GCTATCGGAA"], "GCTATCGGAA", 0),
                (["-F", "ACGTAC", "-R", "ACGTAC"], "ACGTAC-ACGTAC", 5),
                (["-F", "ACGTAC"], "ACGTAC", 5)):
            with self.subTest(arguments=arguments):
                done = run([self.tool, "--rkfind", self.rkfind] + arguments +
                           ["fixture%d.fa" % number], self.folder)
                pairs = [(name, arguments[1], arguments[3] if len(arguments) > 2 else None)]
                self.assertEqual(done.stdout.decode().split("\n")[:-1],
                                 model_rows(FIXTURES[number][1], pairs, []))

    def test_standard_input_given_again(self):
        """'-' given twice reads the same records each time, plain or
        gzip-compressed, beside a named file."""
        self.write_fixtures()
        _, content, pairs = FIXTURES[0]
        for packed in (False, True):
            data = gzip.compress(content.encode()) if packed else content.encode()
            with self.subTest(packed=packed):
                status, rows, errors = amplicon(self.rkfind, self.tool, self.folder, [], pairs,
                                                ["-", "fixture0.fa", "-"], stdin=data)
                self.assertEqual((status, errors), (0, ""))
                self.assertEqual(rows, model_rows(content * 3, pairs, []))

    def test_long_products_read_back(self):
        """Products as long as their record (no bound), whose bytes the
        program cannot hold: read back from its temporary file, from a
        plain file, a gzip file and standard input (a pipe, which cannot be
        read twice), with the sites of every product on each side of a
        seam."""
        rng = random.Random(7)
        pairs = [("p", FORWARD, REVERSE), ("frequent", "ACGAC", "TCGTC")]
        sequences = []
        for length in (1500, 2500):
            sequence = random_bases(rng, length)
            for at in sorted(rng.sample(range(length - 40), 6)):
                insert = FORWARD if at % 2 else reverse_complement(REVERSE)
                sequence = sequence[:at] + insert + sequence[at + len(insert):]
            sequences.append(sequence)
        content = "".join(">long%d\n" % number + "\n".join(
            sequence[at:at + 61] for at in range(0, len(sequence), 61)) + "\n"
                          for number, sequence in enumerate(sequences))
        write_file(self.folder, "long.fa", content)
        write_file(self.folder, "long.fa.gz", content, packed=True)
        for options in (["--max-length", "0", "--chunk-sites", "100", "--chunk-bytes", "333"],
                        ["--max-length", "0", "--chunk-sites", "300", "-c", "--bed"],
                        ["--max-length", "2000", "--chunk-sites", "50", "-c", "-m", "1"]):
            expected = model_rows(content, pairs, options)
            for given in ("long.fa", "long.fa.gz", "-"):
                with self.subTest(given, options=options):
                    status, rows, errors = amplicon(
                        self.rkfind, self.tool, self.folder, options, pairs, [given],
                        stdin=content.encode() if given == "-" else None)
                    self.assertEqual((status, errors), (0, ""))
                    self.assertGreater(len(rows), 15, "products")
                    self.assertTrue(rows == expected, "%d rows, the model %d; first apart: %r" % (
                        len(rows), len(expected),
                        next(((ours, model) for ours, model in zip(rows, expected)
                              if ours != model), None)))


# --- The anchor.

def random_bases(rng, count):
    return "".join(rng.choice("ACGT") for _ in range(count))


def anchor_genome(rng, pairs):
    """A genome where each pair has at most one product per record, on one
    strand or the other."""
    records = []
    for number in range(8):
        sequence = random_bases(rng, rng.randint(3000, 6000))
        for _, forward, reverse in rng.sample(pairs, 3):
            product = forward + random_bases(rng, rng.randint(0, 400)) + \
                reverse_complement(reverse)
            if rng.random() < 0.5:
                product = reverse_complement(product)
            at = rng.randrange(len(sequence) - len(product))
            sequence = sequence[:at] + product + sequence[at + len(product):]
        records.append((">rec%d sample\n" % number, sequence))
    return "".join(header + "\n".join(sequence[at:at + 70]
                                      for at in range(0, len(sequence), 70)) + "\n"
                   for header, sequence in records)


@skip_without_program("seqkit", "seqkit")
class AmpliconAnchor(ProgramTestCase):
    def test_same_products_as_seqkit_amplicon(self):
        """seqkit amplicon gives only the longest product of a pair and
        record, and counts a minus-strand product's coordinates from the
        reverse complement's start (moved here to the plus strand)."""
        rng = random.Random(11)
        pairs = [("pair%d" % number, random_bases(rng, rng.randint(16, 24)),
                  random_bases(rng, rng.randint(16, 24))) for number in range(6)]
        content = anchor_genome(rng, pairs)
        write_file(self.folder, "genome.fa", content)
        lengths = {name: len(sequence) for name, sequence in records_of(content)}
        for options in [[], ["-P"]]:
            with self.subTest(options=options):
                status, rows, errors = amplicon(self.rkfind, self.tool, self.folder,
                                                options + ["--bed"], pairs, ["genome.fa"])
                ours = sorted(tuple(row.split("\t")) for row in rows)
                done = run(["seqkit", "amplicon", "--bed", "-p", "primers.tsv"] + options +
                           ["genome.fa"], self.folder)
                theirs = []
                for row in done.stdout.decode().split("\n")[:-1]:
                    name, start, end, pair, score, strand, sequence = row.split("\t")
                    if strand == "-":
                        start, end = lengths[name] - int(end), lengths[name] - int(start)
                    theirs.append((name, str(start), str(end), pair, score, strand, sequence))
                theirs.sort()
                self.assertEqual((status, done.returncode), (0, 0), errors)
                self.assertGreaterEqual(len(ours), 8, "products")
                self.assertTrue(ours == theirs, "%d products, seqkit %d; differences %r" %
                                (len(ours), len(theirs), sorted(set(ours) ^ set(theirs))[:4]))


# --- Refusals.

class AmpliconRefusals(ProgramTestCase):
    def test_refused_inputs(self):
        """Bad input refused with one line and exit status 2."""
        files = {"good.fa": ">r\nACGTTGCAGGTTGCTATCGGAA\n",
                 "no_primer.tsv": "p1\tACGTTGCAGG\tTTCCGATAGC\np2\n",
                 "empty_primer.tsv": "p1\tACGTTGCAGG\t\n",
                 "empty_forward.tsv": "p1\t\tTTCCGATAGC\n",
                 "blank.tsv": "\n\n"}
        for name, content in files.items():
            write_file(self.folder, name, content)
        cases = [  # arguments, what it is, a word of the reason
            (["-p", "no_primer.tsv", "good.fa"], "a row with no primer", "no_primer.tsv, line 2"),
            (["-p", "empty_primer.tsv", "good.fa"], "an empty reverse primer", "empty primer"),
            (["-p", "empty_forward.tsv", "good.fa"], "an empty forward primer", "empty primer"),
            (["-p", "blank.tsv", "good.fa"], "a primer file without pairs", "no primer pair"),
            (["-p", "missing.tsv", "good.fa"], "a missing primer file", "missing.tsv"),
            (["-F", "", "good.fa"], "an empty -F", "empty primer"),
            (["-F", "ACGT", "-R", "", "good.fa"], "an empty -R", "empty primer"),
            (["-R", "ACGT", "good.fa"], "-R without -F", "no primer"),
            (["-F", "ACGT", "-p", "blank.tsv", "good.fa"], "-F with -p", "one or the other"),
            (["-F", "ACGT", "--max-length", "-5", "good.fa"], "a negative length", "-5"),
            (["-F", "ACGT", "--max-length", "x", "good.fa"], "a length that is no number",
             "'x'"),
            (["-F", "ACGT", "-m", "-1", "good.fa"], "negative mismatches", "-1"),
            (["-F", "ACGT", "missing.fa"], "a missing FASTA", "missing.fa"),
            (["-F", "ACGT", "good.fa", "missing.fa"], "a missing second FASTA", "missing.fa"),
            (["-F", "ACGT", "good.fa", "."], "a folder", "Is a directory"),
            (["-F", "ACGT", "good.fa", "blank.tsv"], "a file without a header",
             "no FASTA header"),
        ]
        for args, what, reason in cases:
            with self.subTest(what):
                done = run([self.tool, "--rkfind", self.rkfind] + args, self.folder)
                self.assert_refused(done, reason)

    def test_failed_read_and_the_version(self):
        # A read error is a failed run, not refused input: exit status 1.
        done = run([self.tool, "--rkfind", self.rkfind, "-F", "ACGT", "/proc/self/mem"],
                   self.folder)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, b"", b"rkfind-amplicon: cannot read /proc/self/mem: "
                          b"Input/output error\n"))
        done = run([self.tool, "--version"], self.folder)
        self.assertEqual((done.returncode, done.stdout),
                         (0, version_as(self.rkfind, "rkfind-amplicon")))
        # --help at once, whatever else is given.
        for arguments in (["--help"], ["-h"], ["-F", "ACGT", "--help", "missing.fa"]):
            with self.subTest(arguments=arguments):
                done = run([self.tool] + arguments, self.folder)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertTrue(done.stdout.startswith(b"usage: rkfind-amplicon "))
                self.assertIn(b"--max-length N", done.stdout)


if __name__ == "__main__":
    sys.exit(main({"fixtures": AmpliconFixtures, "anchor": AmpliconAnchor,
                   "refusals": AmpliconRefusals}))
