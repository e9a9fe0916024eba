#!/usr/bin/env python3
"""tools/rkfind-locate end to end.

  locate_test.py fixtures RKFIND LOCATE
      small FASTA files, each run alone and all in one run, with every
      combination of -P, -i and --bed, held against a model of the
      coordinates written here from the FASTA format: records split from
      the lines, each motif and its reverse complement searched in each
      record's sequence.
  locate_test.py anchor RKFIND LOCATE
      the same rows as seqkit locate on generated genomes and 100 motifs,
      compared sorted; exits 77 (skipped) where seqkit is not installed.
  locate_test.py refusals RKFIND LOCATE
      bad input refused with one line and exit status 2 before rkfind runs;
      a failing rkfind reported with exit status 1; the temporary copy of a
      compressed file removed after a run and after an interruption.
"""
import gzip
import os
import random
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIPPED = 77
TSV_HEADER = b"seqID\tpatternName\tpattern\tstrand\tstart\tend\tmatched"
PAIRS = {"A": "T", "C": "G", "G": "C", "T": "A", "U": "A", "N": "N",
         "R": "Y", "Y": "R", "K": "M", "M": "K", "B": "V", "V": "B",
         "D": "H", "H": "D", "S": "S", "W": "W"}


class Check:
    def __init__(self):
        self.failures = 0

    def expect(self, condition, what):
        if not condition:
            self.failures += 1
            print("FAIL:", what)


# --- The model.

def complement(letter):
    upper = PAIRS.get(letter.upper(), letter.upper())
    return upper if letter.isupper() or not letter.isalpha() else upper.lower()


def reverse_complement(motif):
    return "".join(complement(letter) for letter in reversed(motif))


def records_of(content):
    """(name, sequence) of each record: lines split at line feeds, a CR
    before a line feed dropped; a line starting with '>' opens a record."""
    pieces = content.split("\n")
    lines = [piece[:-1] if piece.endswith("\r") else piece for piece in pieces[:-1]]
    lines.append(pieces[-1])
    records = []
    for line in lines:
        if line.startswith(">"):
            words = line[1:].split()
            records.append([words[0] if words else "", ""])
        elif records:
            records[-1][1] += line
    return records


def occurrences(sequence, motif, fold):
    if fold:
        sequence, motif = sequence.upper(), motif.upper()
    at = sequence.find(motif)
    while at >= 0:
        yield at
        at = sequence.find(motif, at + 1)


def model_rows(contents, motifs, options):
    """The rows the tool must print for files with these contents."""
    fold, bed = "-i" in options, "--bed" in options
    strands = "+" if "-P" in options else "+-"
    rows = [] if bed else [TSV_HEADER.decode()]
    for content in contents:
        found = []
        for record, (name, sequence) in enumerate(records_of(content)):
            for number, (motif_name, motif) in enumerate(motifs):
                for strand in strands:
                    searched = motif if strand == "+" else reverse_complement(motif)
                    for start in occurrences(sequence, searched, fold):
                        found.append((record, start, number, strand, name, motif_name,
                                      motif, sequence[start:start + len(motif)]))
        for _, start, _, strand, name, motif_name, motif, bytes_found in sorted(found):
            end = start + len(motif)
            if bed:
                rows.append("%s\t%d\t%d\t%s\t0\t%s" % (name, start, end, motif_name, strand))
            else:
                matched = bytes_found if strand == "+" else reverse_complement(bytes_found)
                rows.append("\t".join([name, motif_name, motif, strand, str(start + 1),
                                       str(end), matched]))
    return rows


# --- Running the tool.

def run(command, folder, env=None):
    return subprocess.run(command, cwd=folder, env=env, capture_output=True,
                          timeout=300, check=False)


def locate(rkfind, tool, folder, options, motifs, files):
    command = [tool, "--rkfind", rkfind, "-j", "2"] + options
    for _, motif in motifs:
        command += ["-p", motif]
    done = run(command + files, folder)
    return done.returncode, lines_of(done.stdout), done.stderr.decode()


def lines_of(output):
    """The lines of an output, split at line feeds only: a motif may hold a
    carriage return."""
    return output.decode().split("\n")[:-1]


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
]
OPTION_SETS = [[], ["-P"], ["-i"], ["--bed"], ["-i", "-P", "--bed"]]


def fixtures(rkfind, tool, folder, check):
    names = []
    for number, (what, content, motifs) in enumerate(FIXTURES):
        name = "fixture %d.fa" % number
        with open(os.path.join(folder, name), "wb") as written:
            written.write(content.encode())
        names.append(name)
        for options in OPTION_SETS:
            status, rows, errors = locate(rkfind, tool, folder, options, motifs, [name])
            expected = model_rows([content], motifs, options)
            check.expect(status == 0 and errors == "", "%s %s: status %d, %r" %
                         (what, options, status, errors))
            check.expect(rows == expected, "%s %s:\n  got      %r\n  expected %r" %
                         (what, options, rows, expected))
    # Every file in one run, the same file twice, one of them compressed:
    # rows by file in the order given.
    with gzip.open(os.path.join(folder, "packed.fa.txt"), "wb") as packed:
        packed.write(FIXTURES[0][1].encode())
    motifs = [motif for _, _, fixture_motifs in FIXTURES for motif in fixture_motifs]
    contents = [content for _, content, _ in FIXTURES]
    for options in OPTION_SETS:
        status, rows, errors = locate(rkfind, tool, folder, options, motifs,
                                      names + ["packed.fa.txt", names[1]])
        expected = model_rows(contents + [contents[0], contents[1]], motifs, options)
        check.expect(status == 0 and rows == expected,
                     "all files in one run %s: status %d, %s, %d rows, %d expected" %
                     (options, status, errors, len(rows), len(expected)))
    # A pipe, as <(zcat genome.fa.gz) gives, here with the compressed bytes.
    fifo = os.path.join(folder, "pipe")
    os.mkfifo(fifo)
    writer = threading.Thread(target=write_to_fifo,
                              args=(fifo, gzip.compress(FIXTURES[1][1].encode())))
    writer.start()
    status, rows, errors = locate(rkfind, tool, folder, [], FIXTURES[1][2], ["pipe"])
    writer.join()
    check.expect(status == 0 and rows == model_rows([FIXTURES[1][1]], FIXTURES[1][2], []),
                 "through a pipe: status %d, %s, %r" % (status, errors, rows))


def write_to_fifo(path, data):
    with open(path, "wb") as fifo:
        fifo.write(data)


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


def sorted_rows(lines, bed):
    """Rows as (seqID, patternName, strand, start, end), with BED's 0-based
    start made 1-based."""
    rows = []
    for line in lines:
        fields = line.split("\t")
        if bed:
            rows.append((fields[0], fields[3], fields[5], int(fields[1]) + 1, int(fields[2])))
        elif fields[0] != "seqID":
            rows.append((fields[0], fields[1], fields[3], int(fields[4]), int(fields[5])))
    return sorted(rows)


def anchor(rkfind, tool, folder, check):
    rng = random.Random(17)
    files = {
        "lines60.fa": genome(rng, 6, 60, "\n", False),
        "lines70.fa": genome(rng, 5, 70, "\n", False),
        "crlf.fa": genome(rng, 4, 60, "\r\n", False),
        "masked.fa": genome(rng, 5, 70, "\n", True),
    }
    for name, content in files.items():
        with open(os.path.join(folder, name), "w", encoding="ascii", newline="") as written:
            written.write(content)
    motifs = anchor_motifs(rng, list(files.values()))
    with open(os.path.join(folder, "motifs.fa"), "w", encoding="ascii") as written:
        written.writelines(">m%d\n%s\n" % (number, motif) for number, motif in enumerate(motifs))
    for options in [[], ["-P"], ["--bed"], ["-P", "--bed"], ["-i"], ["-i", "--bed"]]:
        for name in files:
            command = ["-f", "motifs.fa"] + options + [name]
            done = run(["seqkit", "locate"] + command, folder)
            theirs = sorted_rows(lines_of(done.stdout), "--bed" in options)
            status, lines, errors = locate(rkfind, tool, folder, command, [], [])
            ours = sorted_rows(lines, "--bed" in options)
            what = "%s %s" % (name, " ".join(options))
            check.expect(done.returncode == 0 and status == 0,
                         "%s: seqkit status %d, ours %d %s" % (what, done.returncode, status,
                                                               errors))
            check.expect(len(ours) >= 4, "%s: only %d rows" % (what, len(ours)))
            check.expect(ours == theirs, "%s: %d rows, seqkit %d; first differences %r" %
                         (what, len(ours), len(theirs),
                          sorted(set(ours) ^ set(theirs))[:4]))


# --- Refusals and failures.

def write_script(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def refusals(rkfind, tool, folder, check):
    files = {
        "good.fa": ">r\nACGT\n",
        "headless.fa": "ACGT\nACGT\n",
        "empty.fa": "",
        "no_motifs.txt": "\n\n",
        "empty_motif.fa": ">m1\nACGT\n>m2\n",
        "motifs.txt": "ACGT\n",
    }
    for name, content in files.items():
        with open(os.path.join(folder, name), "w", encoding="ascii") as written:
            written.write(content)
    with open(os.path.join(folder, "headless.fa.gz"), "wb") as packed:
        packed.write(gzip.compress(b"ACGT\n"))
    marker = os.path.join(folder, "rkfind-ran")
    fake = write_script(folder, "marking-rkfind", "touch %s\nexec %s \"$@\"" %
                        (shlex.quote(marker), shlex.quote(rkfind)))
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
    ]
    for args, what, reason in cases:
        done = run([tool, "--rkfind", fake] + args, folder)
        errors = done.stderr.decode(errors="replace")
        check.expect(done.returncode == 2, "%s: exit status %d" % (what, done.returncode))
        check.expect(done.stdout == b"", "%s: printed %r" % (what, done.stdout))
        check.expect(errors.startswith("rkfind-locate: refused: ") and reason in errors
                     and errors.count("\n") == 1, "%s: stderr %r" % (what, errors))
    check.expect(not os.path.exists(marker), "rkfind ran on a refused input")

    # A failing rkfind: its reason and exit status 1, and no rows.
    failing = write_script(folder, "failing-rkfind", "echo 'rkfind: out of luck' >&2\nexit 3")
    for program, reason in [(failing, "rkfind: out of luck"),
                            (os.path.join(folder, "no-such-rkfind"), "cannot run")]:
        done = run([tool, "--rkfind", program, "-p", "ACGT", "good.fa"], folder)
        errors = done.stderr.decode(errors="replace")
        check.expect(done.returncode == 1 and done.stdout == b"" and reason in errors
                     and errors.count("\n") == 1,
                     "%s: status %d, printed %r, stderr %r" % (program, done.returncode,
                                                              done.stdout, errors))

    # The decompressed copy lives under $TMPDIR only while the run does,
    # whether it ends, fails or is interrupted.
    scratch = os.path.join(folder, "tmp")
    os.mkdir(scratch)
    env = dict(os.environ, TMPDIR=scratch)
    with open(os.path.join(folder, "good.fa.gz"), "wb") as packed:
        packed.write(gzip.compress(b">r\nACGT\n"))
    done = run([tool, "--rkfind", rkfind, "-p", "ACGT", "good.fa.gz"], folder, env)
    check.expect(done.returncode == 0 and done.stdout.count(b"\n") == 3,
                 "compressed input: status %d, %r" % (done.returncode, done.stdout))
    check.expect(os.listdir(scratch) == [], "left under $TMPDIR: %r" % os.listdir(scratch))
    started = os.path.join(folder, "started")
    sleeping = write_script(folder, "sleeping-rkfind", "touch %s\nexec sleep 60" %
                            shlex.quote(started))
    for number in (signal.SIGINT, signal.SIGTERM):
        with subprocess.Popen([tool, "--rkfind", sleeping, "-p", "ACGT", "good.fa.gz"],
                              cwd=folder, env=env, stdout=subprocess.DEVNULL) as process:
            for _ in range(200):
                if os.path.exists(started):
                    break
                time.sleep(0.05)
            process.send_signal(number)
            status = process.wait(timeout=30)
        os.remove(started)
        check.expect(status == 128 + number, "signal %d: exit status %d" % (number, status))
        check.expect(os.listdir(scratch) == [], "left under $TMPDIR after signal %d: %r" %
                     (number, os.listdir(scratch)))


def main():
    mode, rkfind, tool = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if mode == "anchor" and shutil.which("seqkit") is None:
        print("skipped: seqkit is not installed (Debian package seqkit)")
        return SKIPPED
    check = Check()
    with tempfile.TemporaryDirectory() as folder:
        {"fixtures": fixtures, "anchor": anchor, "refusals": refusals}[mode](
            rkfind, tool, folder, check)
    if check.failures:
        return 1
    print("%s: all checks passed" % mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
