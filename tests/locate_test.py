#!/usr/bin/env python3
"""rkfind-locate end to end.

  locate_test.py fixtures RKFIND LOCATE
      small FASTA files, each run alone and all in one run, with every
      combination of -P, -i and --bed and with blocks of a few bytes, held
      against a model of the coordinates written here from the FASTA
      format: records split from the lines, each motif and its reverse
      complement searched in each record's sequence; then a file through
      a pipe and on standard input.
  locate_test.py anchor RKFIND LOCATE
      the same rows as seqkit locate on generated genomes and 100 motifs,
      compared sorted; exits 77 (skipped) where seqkit is not installed.
  locate_test.py rebase RKFIND LOCATE
      the REBASE sites of python3-biopython with -d on the E. coli genome of
      bowtie-examples: the same rows as seqkit locate -d; exits 77 (skipped)
      where either package or seqkit is missing.
  locate_test.py refusals RKFIND LOCATE
      bad input refused with one line and exit status 2 before any row; a
      read error and a closed standard output reported with exit status 1;
      --version, --help, --rkfind accepted and ignored; nothing written
      under $TMPDIR; a run waiting on its input ended by a signal.

RKFIND is rkfind itself, which rkfind-locate no longer runs: it is passed
with --rkfind, which must be accepted and ignored.
"""
import contextlib
import gzip
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from tool_test_support import (ECOLI, REBASE, ProgramTestCase, lines_of, main, mismatches,
                               records_of, reverse_complement, run, skip_without_file,
                               skip_without_program, version_as, write_file)

TSV_COLUMNS = b"seqID\tpatternName\tpattern\tstrand\tstart\tend"
TSV_HEADER = TSV_COLUMNS + b"\tmatched"


# --- The model.

def occurrences(sequence, motif, fold, most=0, degenerate=False, circular=False, as_dna=False):
    """(start, window, mismatches) of every window of the motif's length
    with at most `most` mismatches; with `circular`, windows start inside
    the sequence and may go on at its start, in a sequence read twice; with
    `as_dna`, the window's U compared as T (u as t)."""
    text = sequence + sequence if circular else sequence
    for start in range(min(len(sequence), len(text) - len(motif) + 1)):
        window = text[start:start + len(motif)]
        compared = window.replace("U", "T").replace("u", "t") if as_dna else window
        count = mismatches(compared, motif, fold, degenerate)
        if count <= most:
            yield start, window, count


def distinct(motifs):
    """A motif named twice is searched once, with its later sequence, in the
    place of the first (as seqkit locate keeps its motifs by name)."""
    return list(dict(motifs).items())


def option_value(options, name):
    return int(options[options.index(name) + 1]) if name in options else None


def has_minus_strand(motif, degenerate, fold):
    """Every motif has a minus strand, its U complemented as A; with -d, not
    one holding a lower-case u without -i, a byte of its own that nothing
    complements."""
    if degenerate:
        return fold or "u" not in motif
    return True


def model_rows(contents, motifs, options):
    """The rows the tool must print for files with these contents. A motif's
    minus-strand hits are the windows whose reverse complement it is, a
    window's U (or u) pairing with A as T does (with -d, U is T already)."""
    fold, bed, gtf = "-i" in options, "--bed" in options, "--gtf" in options
    degenerate, circular = "-d" in options, "-c" in options
    most = option_value(options, "-m")
    shown = not (bed or gtf or "-M" in options)
    header = TSV_COLUMNS.decode() + ("\tmatched" if shown else "") + \
        ("\tmismatches" if most is not None else "")
    rows = [] if bed or gtf else [header]
    for content in contents:
        found = []
        for record, (name, sequence) in enumerate(records_of(content)):
            for number, (motif_name, motif) in enumerate(distinct(motifs)):
                strands = "+-" if "-P" not in options and has_minus_strand(
                    motif, degenerate, fold) else "+"
                for strand in strands:
                    searched = motif if strand == "+" else reverse_complement(motif)
                    for start, window, count in occurrences(sequence, searched, fold, most or 0,
                                                            degenerate, circular,
                                                            strand == "-" and not degenerate):
                        found.append((record, start, number, strand, name, motif_name,
                                      motif, window, count))
        for _, start, _, strand, name, motif_name, motif, window, count in sorted(found):
            end = start + len(motif)
            score = str(count if most is not None else 0)
            if bed:
                rows.append("\t".join([name, str(start), str(end), motif_name, score, strand]))
            elif gtf:
                rows.append("\t".join([name, "rkfind", "location", str(start + 1), str(end),
                                       score, strand, ".", 'gene_id "%s"; ' % motif_name]))
            else:
                row = [name, motif_name, motif, strand, str(start + 1), str(end)]
                if shown:
                    row.append(window if strand == "+" else reverse_complement(window))
                if most is not None:
                    row.append(str(count))
                rows.append("\t".join(row))
    return rows


# --- Running the tool.

def locate(rkfind, tool, folder, options, motifs, files, given=None):
    """Runs the tool with `given` on its standard input: bytes through a
    pipe, or a file's name."""
    command = [tool, "--rkfind", rkfind, "-j", "2"] + options
    for _, motif in motifs:
        command += ["-p", motif]
    if isinstance(given, str):
        with open(os.path.join(folder, given), "rb") as standard_input:
            done = subprocess.run(command + files, cwd=folder, stdin=standard_input,
                                  capture_output=True, timeout=300, check=False)
    else:
        done = subprocess.run(command + files, cwd=folder, input=given or b"",
                              capture_output=True, timeout=300, check=False)
    return done.returncode, lines_of(done.stdout), done.stderr.decode()


def as_p_motifs(motifs):
    return [(motif, motif) for motif in motifs]


# name, file content, motifs (each named by itself, as -p names them)
FIXTURES = [
    ("records of 60-byte lines, motifs across line breaks",
     ">chr1 first record\n" + "ACGTTGCA" * 7 + "ACGT\n" + "GATTACA" * 8 + "GATT\n"
     + "ACA\n>chr2\n" + "TTGCAACGT" * 5 + "\n",
     as_p_motifs(["ACGTGATT", "TTACAACA", "GCAACG", "TGTAATC"])),
    ("CR LF lines, no final line end, a lone CR as data",
     ">a x\r\nGGATCCAT\r\nGGATCCA\r\n>b\r\nAT\rGGA\r\nTCC",
     as_p_motifs(["GGATCC", "CCATGG", "T\rG", "ATCC"])),
    # The last two records have a short line where lines of one width would
    # have a line end.
    ("soft-masked lower case",
     ">chrM\nACGTacgtAcGtGAATTCgaattcGaAtTc\nacgtNNNNacgt\n"
     ">odd\nAAAAAA\nCC\nGGG\nttTTTT\n>last\nCCAAAA\nG\nGGtt\n",
     as_p_motifs(["ACGT", "GAATTC", "gaattc", "GAAttc", "TTCGAA", "acgtnn", "gggtt"])),
    ("motifs that would span a header, or lie in one",
     ">one\nAACCGG\n>two TT>x\nTTGGAA\n>three\n>four\nCCGGTT\n",
     as_p_motifs(["CCGGTT", "GGTTGG", "GG>two", "TT", "AACC", "GGAA"])),
    ("palindromes and N in motifs", ">p\nAAGAATTCAAACNGTTTACGTNNACGT\n",
     as_p_motifs(["GAATTC", "ACNGT", "NNACG", "CGT", "ACGT"])),
    ("'>' inside headers and sequence lines, lines before the first header",
     "GAATTC before\r\n>x a>b>c\r\nGAAT>TC\r\nGAATTC\n\n>y>\r\n\r\nGAATTCU\n",
     as_p_motifs(["GAATTC", ">T", "AUG", "CAUU", "TCU"])),
    # A motif's U is complemented as A: ACGT is a minus-strand hit of ACGU,
    # and AcGu one of ACGU with -i.
    ("U in motifs", ">s\nACGT\n>t\nAcGuACGT\n", as_p_motifs(["ACGU", "acgu", "CGU", "ACG"])),
    # On the minus strand a record's U pairs with A as T does: GUUGC is a
    # minus-strand hit of GCAAC, guugc one with -i; the + rows stay byte
    # for byte. AT is its own reverse complement, found once in a DNA
    # record but on - also at AU. U in a header is no RNA.
    ("RNA records", ">x chrUn\nAAACGUUGCAUUUUGCAACGUAAA\n>Un2\nGUUGCuuuGCa\nATAU\n"
     ">dna\nGTTGCAT\n", as_p_motifs(["GCAAC", "gcaac", "AT", "UUGC", "AAU"])),
    ("a motif given twice", ">s\nACGTTACGT\n", as_p_motifs(["ACGT", "TTA", "ACGT"])),
    # Rows of many motifs at the same positions, several records, hits up to
    # the records' ends: their order across the batches of a merge.
    ("many motifs at the same positions",
     ">r1\n" + "A" * 40 + "\n" + "ACGT" * 10 + "\n>r2\n" + "TTTTAAAA" * 6 + "\n"
     + ">r3\n" + "AT" * 30 + "\n",
     as_p_motifs(["AA", "A", "ACGT", "TTT", "AAAAA", "AT", "T", "CG", "ATAT", "AAAAAAAAAAAAA"])),
    # The same with no search shared by two motifs: a palindrome's rows, +
    # and -, are merged as one.
    ("palindromes among other motifs at the same positions",
     ">r1\n" + "ATATCGCGAAAA" * 5 + "\n>r2\n" + "ACGTCCCTATA" * 4 + "\nATAT\n>r3\nCG\n",
     as_p_motifs(["AT", "AAAA", "ATAT", "ACGT", "CCC", "CG", "TATA", "GCGAAAAATAT"])),
    # Records whose ends meet at their origin with -c: hits across it, on
    # either strand, in records shorter than a motif, in an empty record,
    # with CR LF line ends and lines of one base.
    ("circular records",
     ">plasmid\nGATTACAACGT\nTTGCA\n>tiny\nAC\n>empty\n>crlf\r\nC\r\nCAT\r\nGGAA\r\n"
     ">last\nTTGACCA",
     as_p_motifs(["GCAGATT", "ACAC", "ACACAC", "TCCA", "GGAACC", "CATGG", "ACCATTG",
                  "CAATCTG"])),
    # IUPAC codes against bases of either case, U, N and bytes that are no
    # base.
    ("IUPAC codes", ">s\nGAATTCGAGTCACGTNNGCCNNNNNGGCaattcUAGTgantc\n>t\nACGU-ACGT*\n",
     as_p_motifs(["GANTC", "RAATTY", "GCCNNNNNGGC", "ACGTN", "WSKMBDHV", "YAG", "NNN",
                  "gaNtc", "ACGT-", "U"])),
]
# The last three of the first set search each record in blocks of a few bytes
# (--chunk-bytes), so that every hit crosses a block's seam somewhere and
# the hits of a block are taken in parts of a few.
OPTION_SETS = [[], ["-P"], ["-i"], ["--bed"], ["-i", "-P", "--bed"], ["--chunk-bytes", "1"],
               ["-i", "--chunk-bytes", "3"], ["--bed", "-P", "--chunk-bytes", "7"],
               # Near matches, IUPAC codes, circular records and the other
               # formats, alone and together.
               ["-m", "1"], ["-m", "2", "-i", "--chunk-bytes", "3"], ["-m", "0", "--bed"],
               ["-d"], ["-d", "-i", "-m", "1", "--chunk-bytes", "2"], ["-d", "-P", "--gtf"],
               ["-c"], ["-c", "-m", "1", "--chunk-bytes", "1"], ["-c", "-d", "-i", "--bed"],
               ["-c", "-P", "-M"], ["--gtf", "-m", "1", "-i"], ["-M", "-m", "2", "-c", "-d"]]


class LocateFixtures(ProgramTestCase):
    """Small FASTA files against the model of the coordinates."""

    def locate(self, options, motifs, files, given=None):
        return locate(self.rkfind, self.tool, self.folder, options, motifs, files, given)

    def write_fixtures(self):
        """Each fixture's content in a file of its own; their names."""
        names = []
        for number, (_, content, _) in enumerate(FIXTURES):
            names.append("fixture %d.fa" % number)
            write_file(self.folder, names[-1], content)
        return names

    def test_each_fixture_alone(self):
        names = self.write_fixtures()
        for name, (what, content, motifs) in zip(names, FIXTURES):
            for options in OPTION_SETS:
                with self.subTest(what, options=options):
                    status, rows, errors = self.locate(options, motifs, [name])
                    self.assertEqual((status, errors), (0, ""))
                    self.assertEqual(rows, model_rows([content], motifs, options))

    def test_all_files_in_one_run(self):
        """Every file in one run, the same file twice, one of them
        compressed: rows by file in the order given."""
        names = self.write_fixtures()
        write_file(self.folder, "packed.fa.txt", FIXTURES[0][1], packed=True)
        motifs = [motif for _, _, fixture_motifs in FIXTURES for motif in fixture_motifs]
        contents = [content for _, content, _ in FIXTURES]
        for options in OPTION_SETS:
            with self.subTest(options=options):
                status, rows, errors = self.locate(options, motifs,
                                                   names + ["packed.fa.txt", names[1]])
                expected = model_rows(contents + [contents[0], contents[1]], motifs, options)
                self.assertEqual(status, 0, errors)
                self.assertEqual(rows, expected)

    def test_other_ways_to_give_a_file(self):
        """What, the file names, what standard input holds (bytes through a
        pipe, or a file's name), the contents searched."""
        names = self.write_fixtures()
        content, motifs = FIXTURES[1][1], FIXTURES[1][2]
        packed = gzip.compress(content.encode())
        write_file(self.folder, "packed.fa", packed)
        ways = [
            ("a pipe, as <(zcat genome.fa.gz) gives, here with the compressed bytes",
             [Piped(packed)], None, [content]),
            ("- for standard input, a pipe", ["-"], content.encode(), [content]),
            ("- for standard input, a file", [names[0], "-"], names[1],
             [FIXTURES[0][1], content]),
            ("- for standard input, compressed, twice", ["-", "-"], packed, [content, content]),
            ("- for standard input, a compressed file", ["-"], "packed.fa", [content]),
        ]
        for what, files, given, searched in ways:
            with self.subTest(what):
                with pipes(self.folder, files) as paths:
                    status, rows, errors = self.locate([], motifs, paths, given)
                self.assertEqual(status, 0, errors)
                self.assertEqual(rows, model_rows(searched, motifs, []))


class Piped:
    """A file argument that is a named pipe giving these bytes."""

    def __init__(self, data, name=None):
        self.data = data
        self.name = name


@contextlib.contextmanager
def pipes(folder, arguments):
    """Makes a named pipe for each Piped argument, written by a thread, and
    gives the arguments as names; afterwards, unblocks a writer whose pipe
    was never opened."""
    names, writers = [], []
    for argument in arguments:
        if not isinstance(argument, Piped):
            names.append(argument)
            continue
        name = argument.name or "pipe%d" % len(os.listdir(folder))
        path = os.path.join(folder, name)
        os.mkfifo(path)
        writer = threading.Thread(target=write_to_fifo, args=(path, argument.data), daemon=True)
        writer.start()
        writers.append((writer, path))
        names.append(name)
    try:
        yield names
    finally:
        for writer, path in writers:
            if writer.is_alive():
                with open(path, "rb") as fifo:
                    fifo.read()
            writer.join()


def write_to_fifo(path, data):
    try:
        with open(path, "wb") as fifo:
            fifo.write(data)
    except BrokenPipeError:
        pass  # the tool gave up reading


# --- The anchor.

def genome(rng, records, line_width, line_end, masked):
    """A FASTA text of random records; with `masked`, runs of lower case."""
    parts = []
    for number in range(records):
        sequence = "".join(rng.choice("ACGT") for _ in range(rng.randint(2000, 9000)))
        if masked:
            sequence = "".join(piece.lower() if index % 2 else piece for index, piece in
                               enumerate(sequence[at:at + 300] for at in
                                         range(0, len(sequence), 300)))
        parts.append(">seq%d sample %d%s" % (number, number, line_end))
        parts += [sequence[at:at + line_width] + line_end
                  for at in range(0, len(sequence), line_width)]
    return "".join(parts)


def anchor_motifs(rng, contents):
    """100 motifs of 12 to 30 bytes, most cut from the genomes (some from a
    reverse strand), the rest random."""
    sequences = [sequence for content in contents for _, sequence in records_of(content)]
    motifs = []
    while len(motifs) < 100:
        length = rng.randint(12, 30)
        if len(motifs) % 5 == 4:
            motif = "".join(rng.choice("ACGT") for _ in range(length))
        else:
            sequence = rng.choice(sequences)
            at = rng.randrange(len(sequence) - length)
            motif = sequence[at:at + length].upper()
            if len(motifs) % 3 == 0:
                motif = reverse_complement(motif)
        motifs.append(motif)
    motifs[7] = "GAATTCGAATTC"  # a palindrome
    return motifs


def degenerate_motifs(rng, motifs):
    """The motifs with one in four of their bases replaced by an IUPAC code
    that stands for it, so that each still has its hits."""
    codes = {"A": "RWMDHVN", "C": "YSMBHVN", "G": "RSKBDVN", "T": "YWKBDHN"}
    return ["".join(rng.choice(codes[base]) if rng.random() < 0.25 else base for base in motif)
            for motif in motifs]


def origin_motifs(rng, contents):
    """Motifs across the origins of the records: a record's last bases and
    its first, some as the reverse strand reads them."""
    motifs = []
    for content in contents:
        for _, sequence in records_of(content):
            cut = rng.randint(2, 12)
            motif = (sequence[-cut:] + sequence[:rng.randint(2, 12)]).upper()
            motifs.append(reverse_complement(motif) if len(motifs) % 2 else motif)
    return motifs


def sorted_rows(lines, output):
    """Rows as (seqID, patternName, strand, start, end), with BED's 0-based
    start made 1-based."""
    rows = []
    for line in lines:
        fields = line.split("\t")
        if output == "--bed":
            rows.append((fields[0], fields[3], fields[5], int(fields[1]) + 1, int(fields[2])))
        elif output == "--gtf":
            name = fields[8].split('"')[1]
            rows.append((fields[0], name, fields[6], int(fields[3]), int(fields[4])))
        elif fields[0] != "seqID":
            rows.append((fields[0], fields[1], fields[3], int(fields[4]), int(fields[5])))
    return sorted(rows)


def from_origin(rows, content):
    """seqkit locate -c -m gives a minus-strand hit across the origin a start
    before the record's (0 or less), one record length early: moved to
    where it starts."""
    lengths = {name: len(sequence) for name, sequence in records_of(content)}
    return sorted((name, motif, strand, start + lengths[name], end + lengths[name])
                  if start < 1 else (name, motif, strand, start, end)
                  for name, motif, strand, start, end in rows)


# Motif file, options. seqkit locate takes -d or -m, not both.
ANCHOR_RUNS = [
    ("motifs.fa", []), ("motifs.fa", ["-P"]), ("motifs.fa", ["--bed"]),
    ("motifs.fa", ["-P", "--bed"]), ("motifs.fa", ["-i"]), ("motifs.fa", ["-i", "--bed"]),
    ("motifs.fa", ["-m", "1"]), ("motifs.fa", ["-m", "2", "-P"]),
    ("motifs.fa", ["-m", "2", "--bed"]), ("motifs.fa", ["--gtf"]),
    ("motifs.fa", ["-m", "1", "-i", "--gtf"]), ("degenerate.fa", ["-d"]),
    ("degenerate.fa", ["-d", "-P", "--bed"]), ("degenerate.fa", ["-d", "-i"]),
    ("origins.fa", ["-c"]), ("origins.fa", ["-c", "-P", "--bed"]),
    ("origins.fa", ["-c", "-m", "2"]), ("origins.fa", ["-c", "-d", "--gtf"]),
]


@skip_without_program("seqkit", "seqkit")
class LocateAnchor(ProgramTestCase):
    """The same rows as seqkit locate on generated genomes."""

    def test_same_rows_as_seqkit_locate(self):
        rng = random.Random(17)
        files = {
            "lines60.fa": genome(rng, 6, 60, "\n", False),
            "lines70.fa": genome(rng, 5, 70, "\n", False),
            "crlf.fa": genome(rng, 4, 60, "\r\n", False),
            "masked.fa": genome(rng, 5, 70, "\n", True),
        }
        for name, content in files.items():
            write_file(self.folder, name, content)
        motifs = anchor_motifs(rng, list(files.values()))
        motif_files = {"motifs.fa": motifs, "degenerate.fa": degenerate_motifs(rng, motifs),
                       "origins.fa": origin_motifs(rng, list(files.values())) + motifs[:20]}
        for name, listed in motif_files.items():
            write_file(self.folder, name, "".join(">m%d\n%s\n" % (number, motif)
                                                  for number, motif in enumerate(listed)))
        for motif_file, options in ANCHOR_RUNS:
            for name in files:
                with self.subTest(name, motifs=motif_file, options=options):
                    self.compare_with_seqkit(["-f", motif_file] + options + [name],
                                             files[name])

    def compare_with_seqkit(self, command, content):
        output = "--bed" if "--bed" in command else "--gtf" if "--gtf" in command else ""
        done = run(["seqkit", "locate"] + command, self.folder)
        theirs = sorted_rows(lines_of(done.stdout), output)
        if "-c" in command:
            theirs = from_origin(theirs, content)
        status, lines, errors = locate(self.rkfind, self.tool, self.folder, command, [], [])
        ours = sorted_rows(lines, output)
        self.assertEqual((done.returncode, status), (0, 0), errors)
        self.assertGreaterEqual(len(ours), 4)
        self.assertTrue(ours == theirs, "%d rows, seqkit %d; first differences %r" %
                        (len(ours), len(theirs), sorted(set(ours) ^ set(theirs))[:4]))


def rebase_sites():
    """Each enzyme's recognition site of 6 bases or more, by name, in the
    order of the dictionary; not the few that list two sites (A|B), which
    seqkit locate -d would read as a regular expression's alternatives."""
    with open(REBASE, encoding="utf-8") as listed:
        text = listed.read()
    sites = re.findall(r'^rest_dict\["([^"]+)"\] = \{.*?^    "site": "([^"]*)",', text,
                       re.M | re.S)
    return [(name, site) for name, site in sites if len(site) >= 6 and "|" not in site]


@skip_without_program("seqkit", "seqkit")
@skip_without_file(ECOLI, "bowtie-examples")
@skip_without_file(REBASE, "python3-biopython")
class LocateRebase(ProgramTestCase):
    """Real data as Debian ships it: the E. coli genome of bowtie-examples
    and the REBASE recognition sites of python3-biopython."""

    def test_same_rows_as_seqkit_locate_d(self):
        """Every eighth REBASE site of 6 bases or more, IUPAC codes read
        (-d), on the E. coli genome: the same rows as seqkit locate -d, both
        strands. seqkit runs a regular expression per site, minutes for all
        of them on a busy machine; a sample of every kind of site keeps the
        test to about a minute."""
        sites = rebase_sites()[::8]
        write_file(self.folder, "sites.fa", "".join(">%s\n%s\n" % site for site in sites))
        with gzip.open(ECOLI, "rb") as packed, \
                open(os.path.join(self.folder, "ecoli.fa"), "wb") as plain:
            shutil.copyfileobj(packed, plain)
        command = ["-d", "-f", "sites.fa", "ecoli.fa"]
        done = run(["seqkit", "locate"] + command, self.folder)
        theirs = sorted_rows(lines_of(done.stdout), "")
        status, lines, errors = locate(self.rkfind, self.tool, self.folder, command, [], [])
        ours = sorted_rows(lines, "")
        self.assertEqual((done.returncode, status), (0, 0), errors)
        self.assertTrue(len(sites) > 60 and any(set(site) - set("ACGT") for _, site in sites)
                        and len(ours) > 1000,
                        "only %d sites, %d rows" % (len(sites), len(ours)))
        self.assertTrue(ours == theirs, "%d rows, seqkit %d; first differences %r" %
                        (len(ours), len(theirs), sorted(set(ours) ^ set(theirs))[:4]))


# --- Refusals and failures.

class LocateRefusals(ProgramTestCase):
    """Refused input and options, failed runs, the version and the help,
    what a run leaves behind, signals."""

    def write_refused_inputs(self):
        files = {
            "good.fa": ">r\nACGT\n",
            "headless.fa": "ACGT\nACGT\n",
            "empty.fa": "",
            "no_motifs.txt": "\n\n",
            "empty_motif.fa": ">m1\nACGT\n>m2\n",
            "orphan.fa": "ACGT\n>m1\nACGT\n",
            "motifs.txt": "ACGT\n",
        }
        for name, content in files.items():
            write_file(self.folder, name, content)
        write_file(self.folder, "headless.fa.gz", b"ACGT\n", packed=True)
        os.mkdir(os.path.join(self.folder, "folder.fa"))

    def test_refused_inputs(self):
        """Bad input refused with one line and exit status 2, nothing on
        standard output: every FASTA file is checked before any is
        searched."""
        self.write_refused_inputs()
        cases = [  # arguments, what it is, a word of the reason
            (["-p", "ACGT", "missing.fa"], "a missing FASTA", "missing.fa"),
            (["-p", "ACGT", "good.fa", "missing.fa"], "a missing second FASTA", "missing.fa"),
            (["-p", "ACGT", "folder.fa"], "a folder", "cannot read folder.fa: Is a directory"),
            (["-p", "", "good.fa"], "an empty motif", "empty motif"),
            (["-f", "empty_motif.fa", "good.fa"], "an empty motif in a file", "empty motif (m2"),
            (["-f", "no_motifs.txt", "good.fa"], "a motif file with no motifs", "no motif"),
            (["-f", "orphan.fa", "good.fa"], "a motif before the first header",
             "a motif before the first header in orphan.fa"),
            (["-f", "missing.txt", "good.fa"], "a missing motif file", "missing.txt"),
            (["good.fa"], "no motif at all", "no motif"),
            (["-p", "ACGT", "headless.fa"], "a FASTA without a header", "no FASTA header"),
            (["-p", "ACGT", "good.fa", "good.fa", "headless.fa"],
             "a FASTA without a header after good ones", "no FASTA header"),
            (["-p", "ACGT", "empty.fa"], "an empty FASTA", "no FASTA header"),
            (["-p", "ACGT", "headless.fa.gz"], "a compressed FASTA without a header",
             "no FASTA header"),
            (["-p", "AC\nGT", "good.fa"], "a motif holding a line feed", "line end"),
            # Its reverse complement, T and CR, ends with a line end.
            (["-p", "\rA", "good.fa"], "a motif starting with a carriage return",
             "ends its reverse complement"),
            (["-p", "ACGT", "-"], "an empty standard input", "no FASTA header (a line starting "
             "with '>') in standard input"),
        ]
        for args, what, reason in cases:
            with self.subTest(what):
                done = run([self.tool, "--rkfind", self.rkfind] + args, self.folder)
                self.assert_refused(done, reason)

    def test_refused_options(self):
        """Options refused as argparse refuses them: the usage, the mistake,
        exit status 2, nothing on standard output."""
        write_file(self.folder, "good.fa", ">r\nACGT\n")
        cases = [  # arguments, the mistake
            (["--bed", "--gtf", "-p", "A", "good.fa"], "argument --gtf: not allowed with argument "
             "--bed"),
            (["-m", "x", "-p", "A", "good.fa"], "argument -m/--max-mismatch/--max-mismatches: not a "
             "whole number of 0 or more: 'x'"),
            (["-m", "-1", "-p", "A", "good.fa"], "not a whole number of 0 or more: '-1'"),
            (["-j", "0", "-p", "A", "good.fa"], "argument -j/--threads: not a whole number from 1 "
             "to 256: '0'"),
            (["-j", "257", "-p", "A", "good.fa"], "from 1 to 256: '257'"),
            (["-p", "A"], "the following arguments are required: FASTA"),
            (["--no-such-option", "-p", "A", "good.fa"], "unrecognized arguments: "
             "--no-such-option"),
            (["-p"], "argument -p: expected one argument"),
        ]
        for args, mistake in cases:
            with self.subTest(args=args):
                done = run([self.tool] + args, self.folder)
                errors = done.stderr.decode(errors="replace")
                self.assertEqual((done.returncode, done.stdout), (2, b""), errors)
                self.assertTrue(errors.startswith("usage: rkfind-locate ") and
                                "\nrkfind-locate: error: " in errors and
                                errors.endswith(mistake + "\n"),
                                "stderr %r" % errors)

    def test_failed_runs_and_the_version(self):
        """Runs that are not refused: a file that cannot be read to its end
        (exit status 1, its reason, no rows), a standard output that cannot
        be written, the version, --rkfind accepted and ignored."""
        write_file(self.folder, "good.fa", ">r\nACGT\n")
        write_file(self.folder, "cr.fa", b">s\n\rAT\n")
        rng = random.Random(5)
        genome = b">r\n" + bytes(rng.choice(b"ACGT") for _ in range(20000)) + b"\n"
        packed = gzip.compress(genome)
        write_file(self.folder, "cut genome.fa.gz", packed[:len(packed) // 2])
        corrupt = packed[:50]
        good_rows = TSV_HEADER + b"\nr\tACGT\tACGT\t+\t1\t4\tACGT\nr\tACGT\tACGT\t-\t1\t4\tACGT\n"
        # A copy of the program alone, run with a PATH where nothing is.
        bare = os.path.join(self.folder, "bare")
        os.mkdir(bare)
        shutil.copy(self.tool, bare)
        bare_tool = os.path.join(bare, os.path.basename(self.tool))
        closed = ["sh", "-c", 'exec "$@" >&-', "sh"]  # runs a command without standard output
        tool = self.tool
        outcomes = [  # the command, what it is, exit status, output, reason
            (closed + [tool, "-p", "ACGT", "good.fa"], "a closed standard output", 1, b"",
             "rkfind-locate: cannot write standard output: Bad file descriptor"),
            ([tool, "--version"], "the version, rkfind's", 0,
             version_as(self.rkfind, "rkfind-locate"), ""),
            # A read error is a failed run, not refused input.
            ([tool, "-p", "ACGT", "/proc/self/mem"], "a file that opens but cannot be read", 1,
             b"", "rkfind-locate: cannot read /proc/self/mem: Input/output error"),
            ([tool, "-p", "ACGT", "cut genome.fa.gz"], "a compressed file cut short", 1, b"",
             "rkfind-locate: cannot read cut genome.fa.gz: "),
            ([tool, "-p", "ACGT", Piped(corrupt, "corrupt.pipe")], "a corrupt compressed pipe",
             1, b"", "rkfind-locate: cannot read corrupt.pipe: "),
            (closed + [tool, "--version"], "the version to a closed standard output", 1, b"",
             "rkfind-locate: cannot write standard output: Bad file descriptor"),
            ([tool, "-P", "-p", "\rA", "cr.fa"], "-P: a motif starting with a carriage return",
             0, TSV_HEADER + b"\ns\t\rA\t\rA\t+\t1\t2\t\rA\n", ""),
            ([tool, "--rkfind", "./no-such-rkfind", "-p", "ACGT", "good.fa"],
             "--rkfind accepted and ignored", 0, good_rows, ""),
            ([bare_tool, "-p", "ACGT", os.path.join(self.folder, "good.fa")],
             "no rkfind beside the program or on PATH", 0, good_rows, ""),
        ]
        for command, what, status, output, reason in outcomes:
            with self.subTest(what):
                env = {"PATH": bare} if command[0] == bare_tool else None
                with pipes(self.folder, command) as names:
                    done = run(names, self.folder, env=env)
                errors = done.stderr.decode(errors="replace")
                self.assertEqual((done.returncode, done.stdout), (status, output), errors)
                self.assertTrue(reason in errors and errors.count("\n") == (1 if reason else 0),
                                "stderr %r" % errors)

    def test_help(self):
        """--help at once, whatever else is given: the usage, every option."""
        for args in (["--help"], ["-h"], ["-p", "ACGT", "--help", "missing.fa"]):
            with self.subTest(args=args):
                done = run([self.tool] + args, self.folder)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertTrue(done.stdout.startswith(b"usage: rkfind-locate "))
                for option in (b"--pattern", b"--pattern-file", b"--only-positive-strand",
                               b"--ignore-case", b"--max-mismatches", b"--degenerate",
                               b"--circular", b"--bed", b"--gtf", b"--hide-matched",
                               b"--threads", b"--rkfind", b"--version"):
                    self.assertIn(option, done.stdout)

    def test_nothing_written_and_signals(self):
        """Nothing is written under $TMPDIR, whatever the input (compressed,
        a pipe, standard input named twice, circular records); and a run
        waiting on an input that never comes ends on a signal with status
        128 + its number, without a row."""
        scratch = os.path.join(self.folder, "tmp")
        os.mkdir(scratch)
        env = dict(os.environ, TMPDIR=scratch)
        content = b">r\nACGTACGT\n>s\nTTACGTAA\n"
        write_file(self.folder, "good.fa.gz", content, packed=True)
        runs = [  # options and files, standard input
            (["good.fa.gz"], None),
            (["-c", "-m", "1", "-", "-"], gzip.compress(content)),
            (["-i", "-d", Piped(gzip.compress(content))], None),
        ]
        for args, given in runs:
            with self.subTest(args=args):
                with pipes(self.folder, args) as names:
                    done = run([self.tool, "-p", "ACGT"] + names, self.folder, stdin=given,
                               env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertGreater(done.stdout.count(b"\n"), 2)
                self.assertEqual(os.listdir(scratch), [], "left under $TMPDIR")
        fifo = os.path.join(self.folder, "never.fa")
        os.mkfifo(fifo)
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                with subprocess.Popen([self.tool, "-p", "ACGT", "good.fa.gz", fifo],
                                      cwd=self.folder, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL) as process:
                    writer = open_writer_when_read(fifo, process)
                    try:
                        process.send_signal(number)
                        output, _ = process.communicate(timeout=30)
                    finally:
                        os.close(writer)
                self.assertEqual((process.returncode, output), (128 + number, b""))
                self.assertEqual(os.listdir(scratch), [], "left under $TMPDIR")


def open_writer_when_read(fifo, process):
    """Opens a FIFO for writing once the process has opened it for reading
    (and so has started, its signals handled); the process then waits on
    bytes that never come."""
    for _ in range(600):
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            if process.poll() is not None:
                raise AssertionError("the program ended before it read %s" % fifo) from None
            time.sleep(0.05)
    raise AssertionError("the program never opened %s" % fifo)


if __name__ == "__main__":
    sys.exit(main({"fixtures": LocateFixtures, "anchor": LocateAnchor,
                   "refusals": LocateRefusals, "rebase": LocateRebase}))
