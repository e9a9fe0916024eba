#!/usr/bin/env python3
"""tools/rkfind-offtarget end to end.

  offtarget_test.py fixtures RKFIND OFFTARGET
      small generated genomes (several records, lower case, N and other
      bytes, U, IUPAC codes, CR LF, compressed, a folder of files) with
      guides planted in them, for PAMs behind (NGG, NRG) and in front
      (TTTV), held against a model of the rule written here: every window
      of every record, both strands, every guide.
  offtarget_test.py shards RKFIND OFFTARGET
      the fixtures' guides dealt into shards through GNU parallel (-S :),
      held against the same model; exits 77 (skipped) where GNU parallel is
      not installed.
  offtarget_test.py refusals RKFIND OFFTARGET
      bad input refused with one line and exit status 2, nothing written;
      a failing write with exit status 1.
  offtarget_test.py bowtie RKFIND OFFTARGET
      on the E. coli genome of bowtie-examples, a few hundred guides taken
      from it: bowtie -a -v 3's hits of the 20-base guides, kept where the
      genome has the PAM next to them, are the tool's rows; exits 77
      (skipped) where bowtie or its examples are not installed.
"""
import gzip
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from locate_test import Check  # noqa: E402

SKIPPED = 77
BOWTIE_GENOME = "/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz"
BOWTIE_INDEX = "/usr/share/doc/bowtie/examples/indexes/e_coli"
SETS = {"A": "A", "C": "C", "G": "G", "T": "T", "U": "T", "R": "AG", "Y": "CT",
        "S": "CG", "W": "AT", "K": "GT", "M": "AC", "B": "CGT", "D": "AGT",
        "H": "ACT", "V": "ACG", "N": "ACGT"}
PAIRS = {"A": "T", "C": "G", "G": "C", "T": "A"}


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


def model_row(window, strand, pattern, query, most):
    """(site as written, mismatches) when the window matches, else None."""
    bases = site_bases(window, strand)
    pattern, upper = pattern.upper(), query.upper()
    for at, letter in enumerate(pattern):
        if letter != "N" and (bases[at] is None or bases[at] not in SETS[letter]):
            return None
    missed = [at for at, letter in enumerate(pattern)
              if letter == "N" and upper[at] != "N"
              and (bases[at] is None or bases[at] not in SETS[upper[at]])]
    if len(missed) > most:
        return None
    shown = list(window.upper()) if strand == "+" else \
        ["N" if base is None else base for base in bases]
    for at in missed:
        shown[at] = shown[at].lower()
    return "".join(shown), len(missed)


def model_rows(files, pattern, guides, bed=False):
    """The rows, in order, for the FASTA texts of `files` (each a list of
    (name, sequence) records); guides are (query, mismatches, ID or None)."""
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
                                name, start, start + length, ident or query, missed, strand))
                        else:
                            rows.append("\t".join([query, name, str(start), site, strand,
                                                   str(missed)] + ([ident] if ident else []))
                                        + "\n")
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
        lines.append(">%s some description" % name)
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


def guide_queries(rng, kind, count):
    """(query, mismatches, ID or None) for random protospacers, some with
    IUPAC codes, lower case, or an N inside."""
    pattern, query_of, _ = KINDS[kind]
    spacer_length = 20 if kind != "short" else 6
    guides = []
    for number in range(count):
        spacer = "".join(rng.choice("ACGT") for _ in range(spacer_length))
        if number % 4 == 1:
            spacer = spacer[:3] + rng.choice("RYKMBDHVSW") + spacer[4:]
        elif number % 4 == 2:
            spacer = spacer[:-5] + spacer[-5:].lower()
        elif number % 4 == 3:
            spacer = spacer[:2] + "N" + spacer[3:]
        most = rng.randint(0, 2) if kind == "short" else rng.randint(0, 4)
        guides.append((query_of(spacer), most, "g%d" % number if number % 3 else None))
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


def input_text(genome, pattern, guides, line_end="\n"):
    lines = [genome, pattern] + ["%s %d%s" % (query, most, " " + ident if ident else "")
                                 for query, most, ident in guides]
    return line_end.join(lines) + line_end


def run(command, folder, stdin=None):
    return subprocess.run(command, cwd=folder, input=stdin, capture_output=True, check=False)


def expect_rows(check, what, done, expected):
    errors = done.stderr.decode(errors="replace")
    check.expect(done.returncode == 0 and errors == "",
                 "%s: exit status %d, %r" % (what, done.returncode, errors))
    got = done.stdout.decode(errors="replace")
    if got != expected:
        got_lines, expected_lines = got.splitlines(), expected.splitlines()
        extra = [line for line in got_lines if line not in expected_lines]
        lost = [line for line in expected_lines if line not in got_lines]
        check.expect(False, "%s: %d rows, expected %d; extra %r; missing %r" % (
            what, len(got_lines), len(expected_lines), extra[:3], lost[:3]))


def write(folder, name, text, packed=False):
    path = os.path.join(folder, name)
    with (gzip.open(path, "wb") if packed else open(path, "wb")) as written:
        written.write(text.encode())
    return path


def kinds(rkfind, tool, folder, check, rng,
          runs=([], ["--bed"], ["--chunk-bytes", "5"])):
    """Each kind of pattern, on several records, run with each of `runs`'
    options; the short guides give many sites on both strands, with a query
    of N alone among them, which every window with the PAM matches."""
    for kind in KINDS:
        pattern = KINDS[kind][0]
        guides = guide_queries(rng, kind, 8)
        if kind == "short":
            guides.append(("NNNNNNNNN", 0, "all"))
        records = genome_records(rng, kind, guides, 3, 300)
        # A site of the first guide ends the text but for its last byte.
        spacer = guides[0][0].replace("N", "")
        tail = reverse_complement("TTTA" + spacer) if kind == "TTTV" else spacer + "AGG"
        tail = tail[:-1]
        records[-1] = (records[-1][0], records[-1][1] + tail)
        write(folder, "%s.fa" % kind, fasta_text(records, 7, "\n"))
        write(folder, "%s.txt" % kind, input_text("%s.fa" % kind, pattern, guides))
        for options in runs:
            done = run([tool, "--rkfind", rkfind] + options + ["%s.txt" % kind], folder)
            expect_rows(check, "%s %s" % (kind, " ".join(options)), done,
                        model_rows([records], pattern, guides, "--bed" in options))


def inputs(rkfind, tool, folder, check, rng):
    """CR LF in the genome and the input, a compressed genome, a folder,
    standard input, and the output file's three spellings."""
    pattern = KINDS["NGG"][0]
    guides = guide_queries(rng, "NGG", 6)
    records = genome_records(rng, "NGG", guides, 2, 250)
    expected = model_rows([records], pattern, guides)
    write(folder, "crlf.fa", fasta_text(records, 11, "\r\n"))
    write(folder, "crlf.txt", input_text("crlf.fa", pattern, guides, "\r\n"))
    expect_rows(check, "CR LF", run([tool, "--rkfind", rkfind, "crlf.txt"], folder), expected)
    write(folder, "packed.fa.gz", fasta_text(records, 60, "\n"), packed=True)
    text = input_text("packed.fa.gz", pattern, guides)
    expect_rows(check, "gzip, standard input",
                run([tool, "--rkfind", rkfind, "-"], folder, text.encode()), expected)
    write(folder, "in.txt", text)
    for options in (["-o", "out.txt", "in.txt"], ["in.txt", "C", "out.txt"],
                    ["in.txt", "G0,1", "out.txt"]):
        done = run([tool, "--rkfind", rkfind] + options, folder)
        with open(os.path.join(folder, "out.txt")) as written:
            rows = written.read()
        os.remove(os.path.join(folder, "out.txt"))
        check.expect(done.returncode == 0 and done.stdout == b"" and rows == expected,
                     "%s: exit status %d, %d rows" % (options, done.returncode,
                                                      rows.count("\n")))
    # A folder: its FASTA files in the byte order of their names, the rest
    # left out.
    genome = os.path.join(folder, "genome")
    os.makedirs(os.path.join(genome, "sub.fa"))
    parts = [genome_records(rng, "NGG", guides, 1, 200) for _ in range(4)]
    write(genome, "b.fa", fasta_text(parts[1], 50, "\n"))
    write(genome, "a.fna.gz", fasta_text(parts[0], 50, "\n"), packed=True)
    write(genome, "c.fasta", fasta_text(parts[2], 50, "\r\n"))
    write(genome, "notes.txt", fasta_text(parts[3], 50, "\n"))
    write(genome, "d.fa.bak", fasta_text(parts[3], 50, "\n"))
    write(folder, "folder.txt", input_text("genome", pattern, guides))
    expect_rows(check, "folder", run([tool, "--rkfind", rkfind, "folder.txt"], folder),
                model_rows(parts[:3], pattern, guides))


def fixtures(rkfind, tool, folder, check):
    rng = random.Random(29)
    kinds(rkfind, tool, folder, check, rng)
    inputs(rkfind, tool, folder, check, rng)


def shards(rkfind, tool, folder, check):
    """The guides dealt into shards run by GNU parallel (here, as one
    machine and as two), their rows merged into one run's order; a shard
    that fails fails the run."""
    rng = random.Random(31)
    kinds(rkfind, tool, folder, check, rng,
          runs=(["-S", ":", "--jobs", "3"], ["-S", ":,:", "--bed", "--chunk-bytes", "7"]))
    write(folder, "broken.fa", "no header\n")
    write(folder, "broken.txt", "broken.fa\nNNNNNNNGG\nACGTACNNN 1\n")
    done = run([tool, "--rkfind", rkfind, "-S", ":", "broken.txt"], folder)
    errors = done.stderr.decode(errors="replace")
    check.expect(done.returncode == 1 and done.stdout == b"" and
                 "the shard of guides 1 to 1: exit status 2" in errors,
                 "a failing shard: exit status %d, %r" % (done.returncode, errors))


# --- Refusals.

def refusals(rkfind, tool, folder, check):
    write(folder, "g.fa", ">chr1\nACGTACGTACGTAGGACGT\n")
    os.makedirs(os.path.join(folder, "empty", "sub.fa"))
    write(os.path.join(folder, "empty"), "notes.txt", ">chr1\nACGT\n")
    pattern = "NNNNNNNGG"
    cases = [
        ("g.fa\n%s\nACGTACNNN 1\nACGTACNN 1\n" % pattern, "line 4", "a shorter query"),
        ("g.fa\n%s\nACGTAXNNN 1\n" % pattern, "line 3", "a letter outside IUPAC"),
        ("g.fa\nNNNNNNNGZ\nACGTACNNN 1\n", "line 2", "a pattern letter outside IUPAC"),
        ("g.fa\n%s\nACGTACNNN -1\n" % pattern, "line 3", "a negative count"),
        ("g.fa\n%s\nACGTACNNN\n" % pattern, "line 3", "no count"),
        ("g.fa\n%s\nACGTACNNN x2\n" % pattern, "line 3", "a count that is no number"),
        ("g.fa\n%s 1 1\nACGTACNNN 1\n" % pattern, "bulges", "bulge sizes"),
        ("g.fa\n%s\nACGTACNNN 1 id more\n" % pattern, "line 3", "a field too many"),
        ("g.fa\n%s\n\n" % pattern, "no query", "no query line"),
        ("\n\n", "no genome", "an empty input"),
        ("missing.fa\n%s\nACGTACNNN 1\n" % pattern, "missing.fa", "a missing genome"),
        ("empty\n%s\nACGTACNNN 1\n" % pattern, "empty", "a folder without FASTA files"),
    ]
    for text, named, what in cases:
        write(folder, "in.txt", text)
        for options in (["in.txt"], ["-o", "out.txt", "in.txt"]):
            done = run([tool, "--rkfind", rkfind] + options, folder)
            errors = done.stderr.decode(errors="replace")
            check.expect(done.returncode == 2 and done.stdout == b"" and
                         errors.startswith("rkfind-offtarget: refused: ") and named in errors
                         and errors.count("\n") == 1 and
                         not os.path.exists(os.path.join(folder, "out.txt")),
                         "%s %s: exit status %d, stdout %r, stderr %r" % (
                             what, options, done.returncode, done.stdout, errors))
    write(folder, "in.txt", "g.fa\n%s\nACGTACNNN 1\n" % pattern)
    for options, what in ((["in.txt", "X", "out.txt"], "a device other than C, G, A"),
                          (["in.txt", "C"], "a device without an output")):
        done = run([tool, "--rkfind", rkfind] + options, folder)
        check.expect(done.returncode == 2 and done.stdout == b"" and
                     not os.path.exists(os.path.join(folder, "out.txt")),
                     "%s: exit status %d" % (what, done.returncode))
    if os.path.exists("/dev/full"):
        write(folder, "in.txt", "g.fa\n%s\nGTACGTNNN 0\n" % pattern)
        done = run([tool, "--rkfind", rkfind, "-o", "/dev/full", "in.txt"], folder)
        errors = done.stderr.decode(errors="replace")
        check.expect(done.returncode == 1 and errors.count("\n") == 1 and "/dev/full" in errors,
                     "a failing write: exit status %d, %r" % (done.returncode, errors))
    version = run([rkfind, "--version"], folder).stdout.replace(b"rkfind", b"rkfind-offtarget")
    done = run([tool, "--version"], folder)
    check.expect(done.returncode == 0 and done.stdout == version,
                 "--version: status %d, %r" % (done.returncode, done.stdout))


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


def bowtie(rkfind, tool, folder, check):
    records = read_genome(BOWTIE_GENOME)
    genomes = dict(records)
    rng = random.Random(3)
    guides = []
    name, genome = records[0]
    while len(guides) < 300:
        at = rng.randrange(len(genome) - 23)
        if genome[at + 21:at + 23] == "GG" and set(genome[at:at + 20]) <= set("ACGT"):
            guides.append(genome[at:at + 20])
    write(folder, "guides.fa", "".join(">%d\n%s\n" % (number, guide)
                                       for number, guide in enumerate(guides)))
    done = run(["bowtie", "-a", "-v", "3", "-f", BOWTIE_INDEX, "guides.fa"], folder)
    check.expect(done.returncode == 0, "bowtie: exit status %d, %r" % (done.returncode,
                                                                       done.stderr[-300:]))
    theirs = bowtie_sites(done, genomes)
    write(folder, "in.txt", input_text(BOWTIE_GENOME, "N" * 21 + "GG",
                                       [(guide + "NNN", 3, None) for guide in guides]))
    done = run([tool, "--rkfind", rkfind, "in.txt"], folder)
    check.expect(done.returncode == 0, "rkfind-offtarget: exit status %d, %r" % (
        done.returncode, done.stderr))
    ours = set()
    for line in done.stdout.decode().splitlines():
        _, name, start, _, strand, missed = line.split("\t")
        ours.add((name, int(start), strand, int(missed)))
    check.expect(len(ours) == done.stdout.count(b"\n"), "rows given twice")
    check.expect(ours == theirs, "%d rows, bowtie %d; only ours %r; only bowtie's %r" % (
        len(ours), len(theirs), sorted(ours - theirs)[:3], sorted(theirs - ours)[:3]))
    print("bowtie: %d sites of %d guides" % (len(ours), len(guides)))


def main():
    mode, rkfind, tool = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if mode == "shards" and shutil.which("parallel") is None:
        print("skipped: GNU parallel is not installed (Debian package parallel)")
        return SKIPPED
    if mode == "bowtie":
        if shutil.which("bowtie") is None:
            print("skipped: bowtie is not installed (Debian package bowtie)")
            return SKIPPED
        if not os.path.exists(BOWTIE_GENOME) or not os.path.exists(BOWTIE_INDEX + ".1.ebwt"):
            print("skipped: the E. coli genome and index are not installed "
                  "(Debian package bowtie-examples)")
            return SKIPPED
    check = Check()
    with tempfile.TemporaryDirectory() as folder:
        {"fixtures": fixtures, "shards": shards, "refusals": refusals, "bowtie": bowtie}[mode](
            rkfind, tool, folder, check)
    if check.failures:
        return 1
    print("%s: all checks passed" % mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
