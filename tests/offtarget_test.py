#!/usr/bin/env python3
"""rkfind-offtarget end to end.

  offtarget_test.py fixtures RKFIND OFFTARGET
      small generated genomes (several records, lower case, N and other
      bytes, U, IUPAC codes, CR LF, compressed, a folder of files) with
      guides planted in them, for PAMs behind (NGG, NRG) and in front
      (TTTV), held against a model of the rule written here: every window
      of every record, both strands, every guide; rows as Cas-OFFinder
      writes them (the whole header line, the query in upper case).
  offtarget_test.py dropin RKFIND OFFTARGET
      rows as Cas-OFFinder 2.x writes them, on hand-made cases: a genome
      IUPAC code on -, query letters under the pattern's, header lines.
  offtarget_test.py shards RKFIND OFFTARGET
      the fixtures' guides dealt into shards through GNU parallel (-S :),
      held against the same model; exits 77 (skipped) where GNU parallel is
      not installed.
  offtarget_test.py refusals RKFIND OFFTARGET
      bad input refused with one line and exit status 2, nothing written;
      a failing write with exit status 1.
  offtarget_test.py routes RKFIND OFFTARGET
      the PAM index's rows against the general route's (--route=general),
      byte for byte, on random genomes and plain guides: PAMs behind (NGG,
      NRG) and in front (TTTV), bounds up to 6, N, lower case, U and IUPAC
      bytes in the genome, small blocks and two threads.
  offtarget_test.py bowtie RKFIND OFFTARGET
      on the E. coli genome of bowtie-examples, a few hundred guides taken
      from it: bowtie -a -v 3's hits of the 20-base guides, kept where the
      genome has the PAM next to them, are the tool's rows; exits 77
      (skipped) where bowtie or its examples are not installed.
"""
import gzip
import os
import random
import struct
import sys
import threading

from tool_test_support import (ECOLI, ECOLI_INDEX, ProgramTestCase, main, run,
                               skip_without_file, skip_without_parallel, skip_without_program,
                               version_as, write_file)

SETS = {"A": "A", "C": "C", "G": "G", "T": "T", "U": "T", "R": "AG", "Y": "CT",
        "S": "CG", "W": "AT", "K": "GT", "M": "AC", "B": "CGT", "D": "AGT",
        "H": "ACT", "V": "ACG", "N": "ACGT"}
PAIRS = {"A": "T", "C": "G", "G": "C", "T": "A"}
# The complement of each IUPAC code, as a site on - shows a genome's code.
CODE_PAIRS = {"R": "Y", "Y": "R", "K": "M", "M": "K", "B": "V", "V": "B", "D": "H",
              "H": "D", "S": "S", "W": "W", "N": "N"}
# The pattern of the refused inputs.
PATTERN = "NNNNNNNGG"


# --- The model.

def base_of(byte):
    """The base a genome byte is for the rule, or None."""
    upper = byte.upper()
    upper = "T" if upper == "U" else upper
    return upper if upper in "ACGT" else None


def site_bases(window, strand):
    """The window read in the guide's orientation: a base or None for each
    position."""
    bases = [base_of(byte) for byte in window]
    if strand == "-":
        bases = [None if base is None else PAIRS[base] for base in reversed(bases)]
    return bases


def minus_shown(byte):
    """A genome byte as a site on - shows it: its base's complement, an IUPAC
    code's complement code, else N."""
    base = base_of(byte)
    return PAIRS[base] if base is not None else CODE_PAIRS.get(byte.upper(), "N")


def model_row(window, strand, pattern, query, most):
    """(site as written, mismatches) when the window matches, else None. A
    query letter other than N counts wherever it is, under a pattern letter
    too (which must match as well)."""
    bases = site_bases(window, strand)
    pattern, upper = pattern.upper(), query.upper()
    for at, letter in enumerate(pattern):
        if letter != "N" and (bases[at] is None or bases[at] not in SETS[letter]):
            return None
    missed = [at for at in range(len(pattern))
              if upper[at] != "N" and (bases[at] is None or bases[at] not in SETS[upper[at]])]
    if len(missed) > most:
        return None
    shown = list(window.upper()) if strand == "+" else \
        [minus_shown(byte) for byte in reversed(window)]
    for at in missed:
        shown[at] = shown[at].lower()
    return "".join(shown), len(missed)


def header_of(name):
    """A record's header line (after '>'), a tab in it."""
    return "%s some\tdescription" % name


def model_rows(files, pattern, guides, bed=False, header=header_of):
    """The rows, in order, for the FASTA texts of `files` (each a list of
    (name, sequence) records, headed by header_of(name)); guides are (query,
    mismatches, ID or None). The rows name the record by its whole header
    line, a tab as a space, and BED by its first word; the query upper
    case."""
    rows = []
    length = len(pattern)
    for records in files:
        for name, sequence in records:
            for start in range(len(sequence) - length + 1):
                window = sequence[start:start + length]
                for strand in "+-":
                    for query, most, ident in guides:
                        found = model_row(window, strand, pattern, query, most)
                        if found is None:
                            continue
                        site, missed = found
                        if bed:
                            rows.append("%s\t%d\t%d\t%s\t%d\t%s\n" % (
                                name, start, start + length, ident or query.upper(), missed,
                                strand))
                        else:
                            rows.append("\t".join([query.upper(),
                                                   header(name).replace("\t", " "),
                                                   str(start), site, strand, str(missed)]
                                                  + ([ident] if ident else [])) + "\n")
    return "".join(rows)


# --- Fixtures.

def random_sequence(rng, length):
    """Mostly bases, with lower-case stretches, N runs, U, IUPAC and other
    bytes."""
    letters = []
    while len(letters) < length:
        roll = rng.random()
        if roll < 0.05:
            letters += "N" * rng.randint(1, 4)
        elif roll < 0.08:
            letters.append(rng.choice("URYnu*-"))
        elif roll < 0.15:
            letters += [rng.choice("acgt") for _ in range(rng.randint(3, 12))]
        else:
            letters.append(rng.choice("ACGT"))
    return "".join(letters[:length])


def reverse_complement(text):
    pairs = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}
    return "".join(pairs.get(letter.upper(), "N") for letter in reversed(text))


def plant(rng, sequence, site):
    """The sequence with the site written somewhere in it, on a random
    strand."""
    at = rng.randrange(len(sequence) - len(site))
    written = site if rng.random() < 0.5 else reverse_complement(site)
    return sequence[:at] + written + sequence[at + len(written):]


def fasta_text(records, width, line_end):
    lines = []
    for name, sequence in records:
        lines.append(">" + header_of(name))
        lines += [sequence[at:at + width] for at in range(0, len(sequence), width)]
    return line_end.join(lines) + line_end


# The guides of a kind: the pattern, how a guide's query is made from its
# protospacer, and the PAM letters planted (at the pattern's letters other
# than N, some of them not matching it).
KINDS = {
    "NGG": ("N" * 20 + "NGG", lambda spacer: spacer + "NNN", ["GG", "cg", "GA", "gG"]),
    "NRG": ("N" * 20 + "NRG", lambda spacer: spacer + "NNN", ["AG", "GG", "CG", "aG"]),
    "TTTV": ("TTTV" + "N" * 20, lambda spacer: "NNNN" + spacer,
             ["TTTA", "TTTG", "tttc", "TTTT", "TTGA"]),
    # Short guides, so that many windows hold sites on both strands.
    "short": ("N" * 6 + "NGG", lambda spacer: spacer + "NNN", ["GG", "AG"]),
}
# Guides of plain bases (some in lower case, some with U for T), which the
# PAM index searches; the others go the general route.
for _kind in ["NGG", "NRG", "TTTV", "short"]:
    KINDS[_kind + "_plain"] = KINDS[_kind]


def guide_queries(rng, kind, count):
    """(query, mismatches, ID or None) for random protospacers, some with
    IUPAC codes, lower case, or an N inside; every fifth with letters where
    the pattern has its own (a pasted PAM, some not matching it)."""
    pattern, query_of, _ = KINDS[kind]
    spacer_length = 20 if not kind.startswith("short") else 6
    guides = []
    for number in range(count):
        spacer = "".join(rng.choice("ACGT") for _ in range(spacer_length))
        if kind.endswith("plain"):
            if number % 3 == 1:
                spacer = spacer.lower()
            elif number % 3 == 2:
                spacer = spacer.replace("T", "U")
        elif number % 4 == 1:
            spacer = spacer[:3] + rng.choice("RYKMBDHVSW") + spacer[4:]
        elif number % 4 == 2:
            spacer = spacer[:-5] + spacer[-5:].lower()
        elif number % 4 == 3:
            spacer = spacer[:2] + "N" + spacer[3:]
        most = rng.randint(0, 2) if kind.startswith("short") else rng.randint(0, 4)
        query = query_of(spacer)
        if number % 5 == 4:
            query = "".join(letter if fixed == "N" else rng.choice("ACGTRVNg")
                            for letter, fixed in zip(query, pattern))
        guides.append((query, most, "g%d" % number if number % 3 else None))
    return guides


def site_for(rng, query, pattern, pams):
    """A window matching a query but for a few mismatches, with a PAM that
    may not match, and an N, a lower-case base or another byte wherever the
    query has N."""
    pam = iter(rng.choice(pams))
    letters = []
    for letter, fixed in zip(query.upper(), pattern):
        if fixed != "N":
            letters.append(next(pam))
        elif letter == "N":
            letters.append(rng.choice(["N", "A", "c", "*", "G"]))
        else:
            letters.append(rng.choice(SETS[letter]))
    counted = [at for at, (letter, fixed) in enumerate(zip(query.upper(), pattern))
               if fixed == "N" and letter != "N"]
    for at in rng.sample(counted, min(len(counted), rng.randint(0, 3))):
        letters[at] = rng.choice("ACGTN")
    return "".join(letters)


def genome_records(rng, kind, guides, records, length):
    """Records with each guide's sites planted, some with a PAM and some
    with a PAM one letter off."""
    pattern, _, pams = KINDS[kind]
    made = []
    for number in range(records):
        sequence = random_sequence(rng, length)
        for query, _, _ in guides:
            for _ in range(2):
                sequence = plant(rng, sequence, site_for(rng, query, pattern, pams))
        made.append(("chr%d" % (number + 1), sequence))
    return made


def twobit_text(records, big_endian=False, version=0):
    """UCSC's 2bit file of (name, sequence) records: a byte other than A, C,
    G, T in an N block, lower case in mask blocks."""
    order = ">" if big_endian else "<"
    word = lambda value: struct.pack(order + "I", value)

    def blocks(flags):
        spans, at = [], 0
        while at < len(flags):
            if flags[at]:
                end = at
                while end < len(flags) and flags[end]:
                    end += 1
                spans.append((at, end - at))
                at = end
            else:
                at += 1
        return word(len(spans)) + b"".join(word(s) for s, _ in spans) + \
            b"".join(word(n) for _, n in spans)

    bodies = []
    for _, sequence in records:
        codes = ["TCAG".find(c) if c in "TCAG" else 0 for c in sequence.upper()]
        codes += [0] * (-len(codes) % 4)
        packed = bytes(codes[at] << 6 | codes[at + 1] << 4 | codes[at + 2] << 2 | codes[at + 3]
                       for at in range(0, len(codes), 4))
        bodies.append(word(len(sequence)) + blocks([c.upper() not in "ACGT" for c in sequence])
                      + blocks([c.islower() for c in sequence]) + word(0) + packed)
    offset_size = 8 if version == 1 else 4
    at = 16 + sum(1 + len(name) + offset_size for name, _ in records)
    index = b""
    for (name, _), body in zip(records, bodies):
        offset = struct.pack(order + ("Q" if version == 1 else "I"), at)
        index += bytes([len(name)]) + name.encode() + offset
        at += len(body)
    return word(0x1A412743) + word(version) + word(len(records)) + word(0) + index + \
        b"".join(bodies)


def as_twobit(records):
    """The records as a 2bit file gives them back: a byte other than a
    base as N (n in lower case)."""
    return [(name, "".join(c if c in "ACGTacgt" else "n" if c.islower() else "N"
                           for c in sequence)) for name, sequence in records]


def input_text(genome, pattern, guides, line_end="\n"):
    lines = [genome, pattern] + ["%s %d%s" % (query, most, " " + ident if ident else "")
                                 for query, most, ident in guides]
    return line_end.join(lines) + line_end


def expect_rows(test, done, expected):
    errors = done.stderr.decode(errors="replace")
    test.assertEqual((done.returncode, errors), (0, ""))
    got = done.stdout.decode(errors="replace")
    if got != expected:
        got_lines, expected_lines = got.splitlines(), expected.splitlines()
        extra = [line for line in got_lines if line not in expected_lines]
        lost = [line for line in expected_lines if line not in got_lines]
        test.fail("%d rows, expected %d; extra %r; missing %r" % (
            len(got_lines), len(expected_lines), extra[:3], lost[:3]))


def kind_cases(rng):
    """(kind, pattern, guides, records) of each kind of pattern, on several
    records; the short guides give many sites on both strands, with a query
    of N alone among them, which every window with the PAM matches."""
    cases = []
    for kind in KINDS:
        pattern = KINDS[kind][0]
        guides = guide_queries(rng, kind, 8)
        if kind == "short":
            guides.append(("NNNNNNNNN", 0, "all"))
        records = genome_records(rng, kind, guides, 3, 300)
        # A site of the first guide ends the text but for its last byte.
        spacer = guides[0][0].replace("N", "")
        tail = reverse_complement("TTTA" + spacer) if kind.startswith("TTTV") else spacer + "AGG"
        tail = tail[:-1]
        records[-1] = (records[-1][0], records[-1][1] + tail)
        cases.append((kind, pattern, guides, records))
    return cases


def kinds(test, rng, runs=([], ["--bed"], ["--chunk-bytes", "5"])):
    """Each kind of pattern run with each of `runs`' options."""
    for kind, pattern, guides, records in kind_cases(rng):
        write_file(test.folder, "%s.fa" % kind, fasta_text(records, 7, "\n"))
        write_file(test.folder, "%s.txt" % kind, input_text("%s.fa" % kind, pattern, guides))
        for options in runs:
            with test.subTest(kind, options=options):
                done = run([test.tool, "--rkfind", test.rkfind] + options + ["%s.txt" % kind],
                           test.folder)
                expect_rows(test, done,
                            model_rows([records], pattern, guides, "--bed" in options))


class OfftargetFixtures(ProgramTestCase):
    """Small generated genomes and guides against the model of the rule."""

    def test_each_kind_of_pattern(self):
        kinds(self, random.Random(29))

    def test_ways_to_give_input(self):
        """CR LF in the genome and the input, a compressed genome, a folder,
        standard input, and the output file's three spellings."""
        rng = random.Random(29)
        kind_cases(rng)  # the genomes of the kinds, drawn first
        pattern = KINDS["NGG"][0]
        guides = guide_queries(rng, "NGG", 6)
        records = genome_records(rng, "NGG", guides, 2, 250)
        expected = model_rows([records], pattern, guides)
        tool = [self.tool, "--rkfind", self.rkfind]
        write_file(self.folder, "crlf.fa", fasta_text(records, 11, "\r\n"))
        write_file(self.folder, "crlf.txt", input_text("crlf.fa", pattern, guides, "\r\n"))
        with self.subTest("CR LF"):
            expect_rows(self, run(tool + ["crlf.txt"], self.folder), expected)
        write_file(self.folder, "packed.fa.gz", fasta_text(records, 60, "\n"), packed=True)
        text = input_text("packed.fa.gz", pattern, guides)
        with self.subTest("gzip, standard input"):
            expect_rows(self, run(tool + ["-"], self.folder, text.encode()), expected)
        # A genome read once (a named pipe), with guides of different
        # bounds: one pass for them all.
        pipe = os.path.join(self.folder, "genome.pipe")
        os.mkfifo(pipe)
        # A daemon: should the tool never open the pipe, the test still ends.
        feeder = threading.Thread(target=write_file, daemon=True,
                                  args=(self.folder, "genome.pipe", fasta_text(records, 60, "\n")))
        feeder.start()
        write_file(self.folder, "pipe.txt", input_text("genome.pipe", pattern, guides))
        with self.subTest("a named pipe"):
            self.assertGreater(len({most for _, most, _ in guides}), 1)
            expect_rows(self, run(tool + ["pipe.txt"], self.folder), expected)
        feeder.join(timeout=60)
        write_file(self.folder, "in.txt", text)
        for options in (["-o", "out.txt", "in.txt"], ["in.txt", "C", "out.txt"],
                        ["in.txt", "G0,1", "out.txt"]):
            with self.subTest(options=options):
                done = run(tool + options, self.folder)
                with open(os.path.join(self.folder, "out.txt")) as written:
                    rows = written.read()
                os.remove(os.path.join(self.folder, "out.txt"))
                self.assertEqual((done.returncode, done.stdout), (0, b""))
                self.assertEqual(rows, expected)
        # A 2bit genome, in either byte order and either version.
        for big_endian, version in ((False, 0), (True, 1)):
            write_file(self.folder, "g.2bit", twobit_text(records, big_endian, version))
            write_file(self.folder, "twobit.txt", input_text("g.2bit", pattern, guides))
            with self.subTest("2bit", big_endian=big_endian, version=version):
                expect_rows(self, run(tool + ["twobit.txt"], self.folder),
                            model_rows([as_twobit(records)], pattern, guides,
                                       header=lambda name: name))
        # A folder: every file whose content is FASTA (plain or gzip) or
        # 2bit, whatever its name, in the byte order of their names; index
        # files passed over, other files skipped with a line naming each.
        genome = os.path.join(self.folder, "genome")
        os.makedirs(os.path.join(genome, "sub.fa"))
        parts = [genome_records(rng, "NGG", guides, 1, 200) for _ in range(5)]
        write_file(genome, "b.fa", fasta_text(parts[1], 50, "\n"))
        write_file(genome, "a.fna.gz", fasta_text(parts[0], 50, "\n"), packed=True)
        write_file(genome, "c.fasta", fasta_text(parts[2], 50, "\r\n"))
        write_file(genome, "d.fa.bak", fasta_text(parts[3], 50, "\n"))
        write_file(genome, "e.fas.gz", fasta_text(parts[4], 50, "\n"), packed=True)
        last = genome_records(rng, "NGG", guides, 1, 200)
        write_file(genome, "f.2bit", twobit_text(last))
        write_file(genome, "b.fa.fai", "chr1\t200\t6\t50\t51\n")
        write_file(genome, "notes.txt", "not a genome\n")
        write_file(genome, "packed.txt.gz", "not a genome either\n", packed=True)
        write_file(self.folder, "folder.txt", input_text("genome", pattern, guides))
        with self.subTest("folder"):
            done = run(tool + ["folder.txt"], self.folder)
            skipped = done.stderr.decode(errors="replace").splitlines()
            self.assertEqual([("notes.txt" in line, "packed.txt.gz" in line) for line in skipped],
                             [(True, False), (False, True)], skipped)
            done.stderr = b""
            expect_rows(self, done, model_rows(parts, pattern, guides) + model_rows(
                [as_twobit(last)], pattern, guides, header=lambda name: name))


# Rows as Cas-OFFinder writes them, worked out by hand: (what, header line,
# sequence, pattern, query lines, options, rows).
DROP_IN_CASES = [
    # On -, the window CCRKBD read as its reverse complement: D B K R C C
    # complemented, each IUPAC code as its complement's.
    ("a genome code on - as its complement", "chr1", "CCRKBD", "NNNNGG", ["NNNNNN 0"], [],
     "NNNNNN\tchr1\t0\tHVMYGG\t-\t0\n"),
    # ACGTGG: the pattern's R and G match; the query's A at the R does not
    # (a G there): one mismatch, its base in lower case; an N never counts.
    ("a query letter under the pattern's letter", "chr1", "ACGTGG", "NNNNRG",
     ["acgtAG 1 x", "ACGTAG 0 y", "ACGTNG 0"], [],
     "ACGTAG\tchr1\t0\tACGTgG\t+\t1\tx\nACGTNG\tchr1\t0\tACGTGG\t+\t0\n"),
    ("a query letter under the pattern's letter, BED", "chr1", "ACGTGG", "NNNNRG",
     ["acgtAG 1", "ACGTAG 0 y"], ["--bed"], "chr1\t0\t6\tACGTAG\t1\t+\n"),
    ("the whole header line, a tab as a space", "chr2 E. coli\tK-12 ", "ACGTGG", "NNNNNG",
     ["ACGTNN 0"], [], "ACGTNN\tchr2 E. coli K-12 \t0\tACGTGG\t+\t0\n"),
    ("BED's first word of the header", "chr2 E. coli\tK-12", "ACGTGG", "NNNNNG",
     ["ACGTNN 0"], ["--bed"], "chr2\t0\t6\tACGTNN\t0\t+\n"),
    ("an empty header", "", "ACGTGG", "NNNNNG", ["ACGTNN 0"], [],
     "ACGTNN\t\t0\tACGTGG\t+\t0\n"),
]


class OfftargetDropIn(ProgramTestCase):
    """Rows as Cas-OFFinder 2.x writes them, on hand-made cases."""

    def test_rows_as_cas_offinder_writes_them(self):
        for what, header, sequence, pattern, queries, options, rows in DROP_IN_CASES:
            write_file(self.folder, "g.fa", ">%s\n%s\n" % (header, sequence))
            write_file(self.folder, "in.txt", "\n".join(["g.fa", pattern] + queries) + "\n")
            with self.subTest(what):
                expect_rows(self, run([self.tool] + options + ["in.txt"], self.folder), rows)


@skip_without_parallel()
class OfftargetShards(ProgramTestCase):
    """The guides dealt into shards run by GNU parallel (here, as one
    machine and as two), their rows merged into one run's order; a shard
    that fails fails the run."""

    def test_each_kind_of_pattern(self):
        kinds(self, random.Random(31),
              runs=(["-S", ":", "--jobs", "3"], ["-S", ":,:", "--bed", "--chunk-bytes", "7"]))

    def test_failing_shard(self):
        write_file(self.folder, "broken.fa", "no header\n")
        write_file(self.folder, "broken.txt", "broken.fa\nNNNNNNNGG\nACGTACNNN 1\n")
        done = run([self.tool, "--rkfind", self.rkfind, "-S", ":", "broken.txt"], self.folder)
        errors = done.stderr.decode(errors="replace")
        self.assertEqual((done.returncode, done.stdout), (1, b""), errors)
        self.assertIn("the shard of guides 1 to 1: exit status 2", errors)


# --- Refusals.

class OfftargetRefusals(ProgramTestCase):
    def setUp(self):
        super().setUp()
        write_file(self.folder, "g.fa", ">chr1\nACGTACGTACGTAGGACGT\n")
        self.out = os.path.join(self.folder, "out.txt")

    def test_refused_inputs(self):
        """Bad input refused with one line and exit status 2, nothing
        written."""
        os.makedirs(os.path.join(self.folder, "empty", "sub.fa"))
        write_file(os.path.join(self.folder, "empty"), "notes.txt", "no header\n>chr1\nACGT\n")
        write_file(os.path.join(self.folder, "empty"), "g.fa.fai", "chr1\t4\t6\t4\t5\n")
        cases = [
            ("g.fa\n%s\nACGTACNNN 1\nACGTACNN 1\n" % PATTERN, "line 4", "a shorter query"),
            ("g.fa\n%s\nACGTAXNNN 1\n" % PATTERN, "line 3", "a letter outside IUPAC"),
            ("g.fa\nNNNNNNNGZ\nACGTACNNN 1\n", "line 2", "a pattern letter outside IUPAC"),
            ("g.fa\n%s\nACGTACNNN -1\n" % PATTERN, "line 3", "a negative count"),
            ("g.fa\n%s\nACGTACNNN\n" % PATTERN, "line 3", "no count"),
            ("g.fa\n%s\nACGTACNNN x2\n" % PATTERN, "line 3", "a count that is no number"),
            ("g.fa\n%s 1 1\nACGTACNNN 1\n" % PATTERN, "bulges", "bulge sizes"),
            ("g.fa\n%s\nACGTACNNN 1 id more\n" % PATTERN, "line 3", "a field too many"),
            ("g.fa\n%s\n\n" % PATTERN, "no query", "no query line"),
            ("\n\n", "no genome", "an empty input"),
            ("missing.fa\n%s\nACGTACNNN 1\n" % PATTERN, "missing.fa", "a missing genome"),
            ("empty\n%s\nACGTACNNN 1\n" % PATTERN, "empty", "a folder without FASTA files"),
        ]
        for text, named, what in cases:
            write_file(self.folder, "in.txt", text)
            for options in (["in.txt"], ["-o", "out.txt", "in.txt"]):
                with self.subTest(what, options=options):
                    done = run([self.tool, "--rkfind", self.rkfind] + options, self.folder)
                    self.assert_refused(done, named)
                    self.assertFalse(os.path.exists(self.out), "out.txt written")

    def test_refused_devices(self):
        write_file(self.folder, "in.txt", "g.fa\n%s\nACGTACNNN 1\n" % PATTERN)
        for options, what in ((["in.txt", "X", "out.txt"], "a device other than C, G, A"),
                              (["in.txt", "C"], "a device without an output")):
            with self.subTest(what):
                done = run([self.tool, "--rkfind", self.rkfind] + options, self.folder)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                self.assertFalse(os.path.exists(self.out), "out.txt written")

    def test_failing_write_and_the_version(self):
        """A failing write exits with status 1, naming the file."""
        if os.path.exists("/dev/full"):
            write_file(self.folder, "in.txt", "g.fa\n%s\nGTACGTNNN 0\n" % PATTERN)
            done = run([self.tool, "--rkfind", self.rkfind, "-o", "/dev/full", "in.txt"],
                       self.folder)
            errors = done.stderr.decode(errors="replace")
            self.assertTrue(done.returncode == 1 and errors.count("\n") == 1
                            and "/dev/full" in errors,
                            "a failing write: exit status %d, %r" % (done.returncode, errors))
        done = run([self.tool, "--version"], self.folder)
        self.assertEqual((done.returncode, done.stdout),
                         (0, version_as(self.rkfind, "rkfind-offtarget")))


# --- The PAM index against the general route.

class OfftargetRoutes(ProgramTestCase):
    """The PAM index's rows held byte for byte against the general route's,
    on random genomes (bases in both cases, N runs, U, IUPAC and other
    bytes) with sites planted on both strands, for PAMs behind and in front,
    bounds up to 6, and many guides (so that a bucket of the index holds
    several)."""

    CASES = [
        # (pattern, query from a 20-base spacer, PAMs planted, guides, bounds)
        ("N" * 20 + "NGG", lambda spacer: spacer + "NNN", ["GG", "gg", "GA"], 40, (0, 3)),
        ("N" * 20 + "NRG", lambda spacer: spacer + "NNN", ["AG", "GG", "cG"], 40, (2, 4)),
        ("TTTV" + "N" * 20, lambda spacer: "NNNN" + spacer, ["TTTA", "tttc", "TTGA"], 40,
         (1, 3)),
        ("N" * 20 + "NGG", lambda spacer: spacer + "NNN", ["GG", "AG"], 12, (5, 6)),
        # Pasted PAMs: query letters where the pattern has its own.
        ("N" * 20 + "NGG", lambda spacer: spacer + "NGG", ["GG", "AG"], 300, (3, 3)),
        ("N" * 8 + "NGG", lambda spacer: spacer[:8] + "NNN", ["GG"], 30, (0, 2)),
    ]

    def test_same_rows_on_both_routes(self):
        rng = random.Random(36)
        for number, (pattern, query_of, pams, count, (low, high)) in enumerate(self.CASES):
            guides = []
            for g in range(count):
                spacer = "".join(rng.choice("ACGT") for _ in range(20))
                spacer = spacer.lower() if g % 4 == 1 else spacer
                spacer = spacer.replace("T", "U") if g % 4 == 2 else spacer
                guides.append((query_of(spacer), rng.randint(low, high), "g%d" % g))
            records = []
            for r in range(3):
                sequence = random_sequence(rng, 2000)
                for query, _, _ in guides[:60]:
                    sequence = plant(rng, sequence, site_for(rng, query, pattern, pams))
                records.append(("chr%d part %d" % (r, r), sequence))
            write_file(self.folder, "g%d.fa" % number, fasta_text(records, 60, "\n"))
            write_file(self.folder, "in%d.txt" % number,
                       input_text("g%d.fa" % number, pattern, guides))
            for options in ([], ["--bed"], ["--chunk-bytes", "9", "--threads", "2"]):
                with self.subTest(pattern, bounds=(low, high), options=options):
                    general = run([self.tool, "--route=general"] + options + ["in%d.txt" % number],
                                  self.folder)
                    fast = run([self.tool] + options + ["in%d.txt" % number], self.folder)
                    self.assertEqual((general.returncode, general.stderr), (0, b""))
                    self.assertGreater(general.stdout.count(b"\n"), min(count, 60) // 4)
                    expect_rows(self, fast, general.stdout.decode())


# --- bowtie.

def read_genome(path):
    records = []
    with gzip.open(path, "rt") as lines:
        for line in lines:
            line = line.rstrip("\n")
            if line.startswith(">"):
                records.append([line[1:].split()[0], []])
            else:
                records[-1][1].append(line)
    return [(name, "".join(parts)) for name, parts in records]


def bowtie_sites(done, genomes):
    """(record, window start, strand, mismatches) of bowtie's hits with the
    PAM NGG next to them: behind the guide on +, in front of it (CCN) on
    -."""
    sites = set()
    for line in done.stdout.decode().splitlines():
        fields = line.split("\t")
        strand, name, offset = fields[1], fields[2], int(fields[3])
        missed = len(fields[7].split(",")) if len(fields) > 7 and fields[7] else 0
        genome = genomes[name]
        start = offset if strand == "+" else offset - 3
        if start < 0 or start + 23 > len(genome):
            continue
        pam = genome[offset + 21:offset + 23] if strand == "+" else genome[start:start + 2]
        if pam.upper() == ("GG" if strand == "+" else "CC"):
            sites.add((name, start, strand, missed))
    return sites


@skip_without_program("bowtie", "bowtie")
@skip_without_file(ECOLI, "bowtie-examples")
@skip_without_file(ECOLI_INDEX + ".1.ebwt", "bowtie-examples")
class OfftargetBowtie(ProgramTestCase):
    def test_same_sites_as_bowtie(self):
        """bowtie -a -v 3's hits of a few hundred 20-base guides taken from
        the E. coli genome, kept where the genome has the PAM next to them,
        are the tool's rows."""
        records = read_genome(ECOLI)
        genomes = dict(records)
        rng = random.Random(3)
        guides = []
        _, genome = records[0]
        while len(guides) < 300:
            at = rng.randrange(len(genome) - 23)
            if genome[at + 21:at + 23] == "GG" and set(genome[at:at + 20]) <= set("ACGT"):
                guides.append(genome[at:at + 20])
        write_file(self.folder, "guides.fa", "".join(">%d\n%s\n" % (number, guide)
                                                     for number, guide in enumerate(guides)))
        done = run(["bowtie", "-a", "-v", "3", "-f", ECOLI_INDEX, "guides.fa"], self.folder,
                   timeout=None)
        self.assertEqual(done.returncode, 0, "bowtie: %r" % done.stderr[-300:])
        theirs = bowtie_sites(done, genomes)
        write_file(self.folder, "in.txt", input_text(ECOLI, "N" * 21 + "GG",
                                                     [(guide + "NNN", 3, None)
                                                      for guide in guides]))
        done = run([self.tool, "--rkfind", self.rkfind, "in.txt"], self.folder, timeout=None)
        self.assertEqual(done.returncode, 0, "rkfind-offtarget: %r" % done.stderr)
        ours = set()
        for line in done.stdout.decode().splitlines():
            _, header, start, _, strand, missed = line.split("\t")
            ours.add((header.split()[0], int(start), strand, int(missed)))
        self.assertEqual(len(ours), done.stdout.count(b"\n"), "rows given twice")
        self.assertTrue(ours == theirs, "%d rows, bowtie %d; only ours %r; only bowtie's %r" % (
            len(ours), len(theirs), sorted(ours - theirs)[:3], sorted(theirs - ours)[:3]))
        print("bowtie: %d sites of %d guides" % (len(ours), len(guides)))


if __name__ == "__main__":
    sys.exit(main({"fixtures": OfftargetFixtures, "dropin": OfftargetDropIn,
                   "shards": OfftargetShards, "routes": OfftargetRoutes,
                   "refusals": OfftargetRefusals, "bowtie": OfftargetBowtie}))
