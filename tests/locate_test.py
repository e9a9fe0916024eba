#!/usr/bin/env python3
"""tools/rkfind-locate end to end.

  locate_test.py fixtures RKFIND LOCATE
      small FASTA files, each run alone and all in one run, with every
      combination of -P, -i and --bed and with reads of a few bytes, held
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
      bad input refused with one line and exit status 2 before rkfind runs;
      a failing rkfind and a closed standard output reported with exit
      status 1; --version; the temporary copy of a compressed file removed
      after a run and after an interruption.
"""
import contextlib
import gzip
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

from tool_test_support import (ECOLI, REBASE, ProgramTestCase, copy_tool_alone,
                               tools_module, lines_of, main, mismatches, records_of,
                               reverse_complement, run, skip_without_file,
                               skip_without_program, version_as, write_file, write_script)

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
# The last three of the first set read the FASTA files and rkfind's answers a few bytes at a
# time, so that numbers, header lines and CR LF pairs are cut between reads
# and every merge batch is small.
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

    def test_merge_steps(self):
        merge_steps(self, self.tool)

    def test_merge_bounded(self):
        merge_bounded(self, self.tool, self.folder)


# --- The merge of the answers.

class Counted(int):
    """A position that counts the comparisons made of it."""
    made = 0

    def __lt__(self, other):
        Counted.made += 1
        return int(self) < int(other)

    def __le__(self, other):
        Counted.made += 1
        return int(self) <= int(other)

    def __gt__(self, other):
        Counted.made += 1
        return int(self) > int(other)

    def __ge__(self, other):
        Counted.made += 1
        return int(self) >= int(other)

    def __eq__(self, other):
        Counted.made += 1
        return int(self) == int(other)

    __hash__ = int.__hash__


class Pieces:
    """An answer read in the pieces given, as rkfind_tools.protocol.Answer reads."""

    def __init__(self, pieces):
        self.pieces = list(pieces)

    def take(self):
        return self.pieces.pop(0) if self.pieces else []


def merge_steps(test, tool):
    """The merge of many searches' answers gives every position once, in
    order, and costs a few steps for each position, however many searches
    there are: 3,000 searches of one hit each, some cut into pieces, some
    sharing positions, cost millions of comparisons when each batch visits
    every search."""
    merged_batches = tools_module(tool, "search").merged_batches
    rng = random.Random(8)
    count = 3000
    answers, expected = [], []
    for search in range(count):
        positions = sorted(rng.sample(range(10 * count), 1 if search % 10 else 7))
        expected += [(position, search) for position in positions]
        cuts = sorted(rng.sample(range(1, len(positions)), rng.randint(0, len(positions) - 1))) \
            if len(positions) > 1 else []
        pieces = [positions[start:end] for start, end in zip([0] + cuts, cuts + [None])]
        answers.append(Pieces([[Counted(position) for position in piece] for piece in pieces]))
    answers.append(Pieces([]))  # a search without hits
    Counted.made = 0
    merged, in_order = [], True
    for batch in merged_batches(answers):
        rows = sorted((int(position), search) for search, positions in batch
                      for position in positions)
        in_order = in_order and (not merged or not rows or merged[-1][0] < rows[0][0])
        merged += rows
    steps = Counted.made
    test.assertTrue(merged == sorted(expected) and in_order,
                    "merge: %d positions of %d, in order: %s" % (len(merged), len(expected),
                                                                in_order))
    test.assertLessEqual(steps, 100 * len(expected),
                         "merge: %d comparisons for %d positions of %d searches" %
                         (steps, len(expected), count))


def merge_bounded(test, tool, folder):
    """Answers read from rkfind's output file merge into every position once,
    in order, in batches of at most the positions asked for (more only when
    they all share one position), however small the pieces read: dense and
    sparse answers, runs of one position in many answers, empty answers,
    lines with and without a space at their end."""
    answer = tools_module(tool, "protocol").Answer
    merged_batches = tools_module(tool, "search").merged_batches
    rng = random.Random(31)
    lines = [sorted(rng.sample(range(5000), rng.choice((0, 1, 3, 40, 900))))
             for _ in range(60)]
    lines += [[77]] * 30 + [[76, 77, 78, 12345678901]] * 5
    path = os.path.join(folder, "merged_answers")
    with open(path, "wb") as written:
        for number, positions in enumerate(lines):
            written.write(b" ".join(b"%d" % position for position in positions) +
                          (b" \n" if number % 2 else b"\n"))
    expected = sorted((position, search) for search, positions in enumerate(lines)
                      for position in positions)
    with open(path, "rb") as written:
        feeds = [at for at, byte in enumerate(written.read()) if byte == ord("\n")]
    fd = os.open(path, os.O_RDONLY)
    try:
        for size, most in ((1, 1), (3, 2), (7, 50), (4096, 7), (4096, 1 << 16)):
            with test.subTest(piece_bytes=size, most=most):
                answers = [answer(fd, start + 1, feed, size)
                           for start, feed in zip([-1] + feeds, feeds)]
                merged, in_order, within = [], True, True
                for batch in merged_batches(answers, most):
                    rows = sorted((position, search) for search, positions in batch
                                  for position in positions)
                    in_order = in_order and bool(rows) and \
                        (not merged or merged[-1][0] < rows[0][0])
                    within = within and (len(rows) <= most or rows[0][0] == rows[-1][0])
                    merged += rows
                test.assertEqual(merged, expected)
                test.assertTrue(in_order, "batches out of order")
                test.assertTrue(within, "a batch over its bound")
    finally:
        os.close(fd)


class Piped:
    """A file argument that is a named pipe giving these bytes."""

    def __init__(self, data, name=None):
        self.data = data
        self.name = name


# In a refusal's arguments: run a copy of the tool alone in a folder that is
# the whole PATH, without --rkfind.
BARE = object()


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
    """Refused input, failed runs, the version, the temporary copy of a
    compressed file."""

    def write_refused_inputs(self):
        files = {
            "good.fa": ">r\nACGT\n",
            "headless.fa": "ACGT\nACGT\n",
            "empty.fa": "",
            "no_motifs.txt": "\n\n",
            "empty_motif.fa": ">m1\nACGT\n>m2\n",
            "motifs.txt": "ACGT\n",
        }
        for name, content in files.items():
            write_file(self.folder, name, content)
        write_file(self.folder, "headless.fa.gz", b"ACGT\n", packed=True)

    def test_refused_inputs(self):
        """Bad input refused with one line and exit status 2 before rkfind
        runs."""
        self.write_refused_inputs()
        rng = random.Random(5)
        corrupt = gzip.compress(b">r\n" + bytes(rng.choice(b"ACGT") for _ in range(2000)))[:50]
        marker = os.path.join(self.folder, "rkfind-ran")
        fake = write_script(self.folder, "marking-rkfind", "touch %s\nexec %s \"$@\"" %
                            (shlex.quote(marker), shlex.quote(self.rkfind)))
        # A copy of the tool with no rkfind beside it, run with a PATH where
        # there is none either.
        bare = copy_tool_alone(self.tool, os.path.join(self.folder, "bare"))
        cases = [  # arguments, what it is, a word of the reason
            (["-p", "ACGT", "missing.fa"], "a missing FASTA", "missing.fa"),
            (["-p", "ACGT", "good.fa", "missing.fa"], "a missing second FASTA", "missing.fa"),
            (["-p", "", "good.fa"], "an empty motif", "empty motif"),
            (["-f", "empty_motif.fa", "good.fa"], "an empty motif in a file", "empty motif (m2"),
            (["-f", "no_motifs.txt", "good.fa"], "a motif file with no motifs", "no motif"),
            (["-f", "missing.txt", "good.fa"], "a missing motif file", "missing.txt"),
            (["good.fa"], "no motif at all", "no motif"),
            (["-p", "ACGT", "headless.fa"], "a FASTA without a header", "no FASTA header"),
            (["-p", "ACGT", "empty.fa"], "an empty FASTA", "no FASTA header"),
            (["-p", "ACGT", "headless.fa.gz"], "a compressed FASTA without a header",
             "no FASTA header"),
            (["-p", "AC\nGT", "good.fa"], "a motif holding a line feed", "line end"),
            # Its reverse complement, T and CR, would lose the CR as a line end.
            (["-p", "\rA", "good.fa"], "a motif starting with a carriage return",
             "ends its reverse complement"),
            (["-p", "ACGT", Piped(corrupt, "corrupt.pipe")], "a corrupt compressed pipe",
             "cannot decompress corrupt.pipe: "),
            (["-p", "ACGT", "-"], "an empty standard input", "no FASTA header (a line starting "
             "with '>') in standard input"),
            (["--rkfind", "./no-such-rkfind", "-p", "ACGT", "good.fa"], "a missing --rkfind",
             "--rkfind ./no-such-rkfind: no such program"),
            ([BARE, "-p", "ACGT", "good.fa"], "no rkfind beside the tool or on PATH",
             "no rkfind beside this program or on PATH; name the one to run with --rkfind "
             "PROGRAM"),
        ]
        for args, what, reason in cases:
            with self.subTest(what):
                command, env = [self.tool, "--rkfind", fake], None
                if args[0] is BARE:
                    command, env = [bare], {"PATH": os.path.dirname(bare)}
                    args = args[1:]
                with pipes(self.folder, args) as names:
                    done = run(command + names, self.folder, env=env)
                self.assert_refused(done, reason)
        self.assertFalse(os.path.exists(marker), "rkfind ran on a refused input")

    def test_failed_runs_and_the_version(self):
        """Runs that are not refused: a failing rkfind (its reason, exit
        status 1 and no rows), a standard output that cannot be written,
        the version."""
        write_file(self.folder, "good.fa", ">r\nACGT\n")
        write_file(self.folder, "cr.fa", b">s\n\rAT\n")
        failing = write_script(self.folder, "failing-rkfind",
                               "echo 'rkfind: out of luck' >&2\nexit 3")
        # rkfind's report of a file whose read failed on the way: the name it
        # was given (here a decompressed copy's), exit status 1.
        unreadable = write_script(self.folder, "unreadable-rkfind",
                                  'name=$(sed -n 2p)\necho "rkfind: $name: Input/output error"'
                                  ' >&2\nexit 1')
        write_file(self.folder, "packed good.fa.gz", b">r\nACGT\n", packed=True)
        closed = ["sh", "-c", 'exec "$@" >&-', "sh"]  # runs a command without standard output
        rkfind = self.rkfind
        outcomes = [  # how it is run, its arguments, what it is, exit status, output, reason
            ([], ["--rkfind", failing, "-p", "ACGT", "good.fa"], "a failing rkfind", 1, b"",
             "rkfind: out of luck"),
            (closed, ["--rkfind", rkfind, "-p", "ACGT", "good.fa"], "a closed standard output",
             1, b"", "rkfind-locate: cannot write standard output: Bad file descriptor"),
            ([], ["--version"], "the version, rkfind's", 0, version_as(rkfind, "rkfind-locate"),
             ""),
            # A read error is a failed run, not refused input.
            ([], ["--rkfind", rkfind, "-p", "ACGT", "/proc/self/mem"],
             "a file that opens but cannot be read", 1, b"",
             "rkfind-locate: cannot read /proc/self/mem: Input/output error"),
            ([], ["--rkfind", unreadable, "-p", "ACGT", "packed good.fa.gz"],
             "rkfind failing to read a file", 1, b"",
             "rkfind-locate: cannot read packed good.fa.gz: Input/output error"),
            (closed, ["--version"], "the version to a closed standard output", 1, b"",
             "rkfind-locate: cannot write standard output: Bad file descriptor"),
            ([], ["--rkfind", rkfind, "-P", "-p", "\rA", "cr.fa"],
             "-P: a motif starting with a carriage return", 0,
             TSV_HEADER + b"\ns\t\rA\t\rA\t+\t1\t2\t\rA\n", ""),
        ]
        for how, args, what, status, output, reason in outcomes:
            with self.subTest(what):
                done = run(how + [self.tool] + args, self.folder)
                errors = done.stderr.decode(errors="replace")
                self.assertEqual((done.returncode, done.stdout), (status, output))
                self.assertTrue(reason in errors and errors.count("\n") == (1 if reason else 0),
                                "stderr %r" % errors)

    def test_compressed_copy_removed(self):
        """The decompressed copy lives under $TMPDIR only while the run
        does, whether it ends, fails or is interrupted."""
        scratch = os.path.join(self.folder, "tmp")
        os.mkdir(scratch)
        env = dict(os.environ, TMPDIR=scratch)
        write_file(self.folder, "good.fa.gz", b">r\nACGT\n", packed=True)
        done = run([self.tool, "--rkfind", self.rkfind, "-p", "ACGT", "good.fa.gz"], self.folder,
                   env=env)
        self.assertTrue(done.returncode == 0 and done.stdout.count(b"\n") == 3,
                        "compressed input: status %d, %r" % (done.returncode, done.stdout))
        self.assertEqual(os.listdir(scratch), [], "left under $TMPDIR")
        started = os.path.join(self.folder, "started")
        sleeping = write_script(self.folder, "sleeping-rkfind", "touch %s\nexec sleep 60" %
                                shlex.quote(started))
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                with subprocess.Popen([self.tool, "--rkfind", sleeping, "-p", "ACGT",
                                       "good.fa.gz"], cwd=self.folder, env=env,
                                      stdout=subprocess.DEVNULL) as process:
                    for _ in range(200):
                        if os.path.exists(started):
                            break
                        time.sleep(0.05)
                    process.send_signal(number)
                    status = process.wait(timeout=30)
                os.remove(started)  # rkfind had started when the signal came
                self.assertEqual(status, 128 + number)
                self.assertEqual(os.listdir(scratch), [], "left under $TMPDIR")


if __name__ == "__main__":
    sys.exit(main({"fixtures": LocateFixtures, "anchor": LocateAnchor,
                   "refusals": LocateRefusals, "rebase": LocateRebase}))
