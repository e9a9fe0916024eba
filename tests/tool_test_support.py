"""What the Python tests of rkfind and its tools share.

ctest starts each test file as `NAME_test.py PART RKFIND TOOL`: `main` runs
the unittest case class of that part against those programs, and exits with
0 when every test passed, 1 on a failure, and 77 (SKIP_RETURN_CODE in
tests/CMakeLists.txt) when a test was skipped because a peer program or a
data package is missing; the skip names the Debian package to install.

Also here: a scratch folder for each test, running a command, scripts that
stand in for rkfind, loading the tools' Python modules, and the model of
FASTA records and IUPAC codes that the tools' tests hold their rows against.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIPPED = 77
# rkfind's answer to a query on a file it cannot open, and its last line.
MESSAGE = b"Nie mozna otworzyc pliku\n"
DURATION = re.compile(rb"Czas trwania w sekundach: [0-9]+(\.[0-9]+)?(e[-+][0-9]+)?\Z")
# Real data as Debian ships it.
ECOLI = "/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz"
ECOLI_INDEX = "/usr/share/doc/bowtie/examples/indexes/e_coli"
REBASE = "/usr/lib/python3/dist-packages/Bio/Restriction/Restriction_Dictionary.py"


# --- Running the tests.

class ProgramTestCase(unittest.TestCase):
    """A test of rkfind or a tool: `rkfind` and `tool` are the absolute
    paths given on the command line, and each test works in a scratch
    folder of its own, `folder`, removed afterwards."""

    rkfind = None
    tool = None

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()  # pylint: disable=consider-using-with
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name

    def assert_refused(self, done, reason):
        """The run was refused: exit status 2, nothing on standard output,
        and one line on standard error, `PROGRAM: refused: ...`, that holds
        `reason`."""
        errors = done.stderr.decode(errors="replace")
        self.assertEqual((done.returncode, done.stdout), (2, b""), errors)
        program = os.path.basename(self.tool)
        self.assertTrue(errors.startswith(program + ": refused: ") and reason in errors
                        and errors.count("\n") == 1, "stderr %r" % errors)


def main(parts, argv=None):
    """Runs the case class that `parts` names for the command line's PART
    with the programs it names; returns the exit status for ctest."""
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 3 or argv[0] not in parts:
        print("usage: %s {%s} RKFIND TOOL" % (os.path.basename(sys.argv[0]),
                                              ",".join(parts)), file=sys.stderr)
        return 2
    ProgramTestCase.tool = os.path.abspath(argv[2])
    return run_with_program(parts[argv[0]], argv[1])


def run_with_program(case_class, rkfind):
    """Runs the case class against this rkfind; returns the exit status."""
    ProgramTestCase.rkfind = os.path.abspath(rkfind)
    return run_cases(case_class)


def run_cases(case_class):
    """Runs every test of a case class, verbosely; the exit status says
    whether one failed or was skipped."""
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case_class)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return SKIPPED if result.skipped else 0


def skip_without_program(program, package, name=None):
    """Skips a test, or a case class, where `program` is not on PATH."""
    return unittest.skipIf(shutil.which(program) is None, "%s is not installed (Debian package "
                           "%s)" % (name or program, package))


def skip_without_file(path, package):
    """Skips a test, or a case class, where the file is missing."""
    return unittest.skipUnless(os.path.exists(path),
                               "%s is missing (Debian package %s)" % (path, package))


def skip_without_parallel():
    return skip_without_program("parallel", "parallel", "GNU parallel")


def run(command, folder, stdin=None, env=None, timeout=300):
    """Runs a command in the folder with these bytes on its standard input,
    or an empty one."""
    given = {"stdin": subprocess.DEVNULL} if stdin is None else {"input": stdin}
    return subprocess.run(command, cwd=folder, env=env, capture_output=True,
                          timeout=timeout, check=False, **given)


def lines_of(output):
    """The lines of an output, split at line feeds only: a motif may hold a
    carriage return."""
    return output.decode().split("\n")[:-1]


def write_file(folder, name, content, packed=False):
    """Writes text or bytes to a file of the folder, compressed with gzip
    when `packed`; returns its path."""
    path = os.path.join(folder, name)
    data = content.encode() if isinstance(content, str) else content
    with (gzip.open(path, "wb") if packed else open(path, "wb")) as written:
        written.write(data)
    return path


def write_script(folder, name, body):
    """A shell script in the folder, to run in the place of rkfind."""
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def empty_path(folder):
    """An environment whose PATH finds nothing: no rkfind, no GNU parallel."""
    empty = os.path.join(folder, "empty-path")
    os.makedirs(empty, exist_ok=True)
    return dict(os.environ, PATH=empty)


def version_as(rkfind, name):
    """rkfind's --version line with the program's name in the place of
    rkfind's: what each tool prints."""
    done = subprocess.run([rkfind, "--version"], capture_output=True, check=False)
    return done.stdout.replace(b"rkfind", name.encode())


# --- The tools' Python modules.


# --- The model of FASTA records and IUPAC codes.

PAIRS = {"A": "T", "C": "G", "G": "C", "T": "A", "U": "A", "N": "N",
         "R": "Y", "Y": "R", "K": "M", "M": "K", "B": "V", "V": "B",
         "D": "H", "H": "D", "S": "S", "W": "W"}
# The bases each upper-case IUPAC code matches with -d; U is read as T.
IUPAC = {"A": "A", "C": "C", "G": "G", "T": "TU", "U": "TU", "R": "AG", "Y": "CTU",
         "S": "CG", "W": "ATU", "K": "GTU", "M": "AC", "B": "CGTU", "D": "AGTU",
         "H": "ACTU", "V": "ACG", "N": "ACGTU"}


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


def mismatches(window, motif, fold, degenerate):
    """How many bytes of a window do not match the motif's: with -i both in
    upper case first; with -d an IUPAC code matches the upper-case bases it
    stands for, and any other byte itself."""
    if fold:
        window, motif = window.upper(), motif.upper()
    if degenerate:
        return sum(byte not in IUPAC.get(code, code) for byte, code in zip(window, motif))
    return sum(byte != code for byte, code in zip(window, motif))
