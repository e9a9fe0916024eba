"""rkfind-offtarget's input, Cas-OFFinder's: the genome line (a FASTA file
or a folder of them), the pattern and the guides' query lines, every line
checked, and what each guide asks of a site."""

import os
import re
import stat
import sys

from rkfind_tools.cli import Refused
from rkfind_tools.motifs import IUPAC_BASES as CODE_BASES

FASTA_SUFFIXES = (b".fa", b".fasta", b".fna")
# The bases each upper-case IUPAC letter (a byte's value) stands for, U
# read as T: a site's base is A, C, G or T.
IUPAC_BASES = {code[0]: bases.replace(b"U", b"")
               for code, bases in CODE_BASES.items()}
IUPAC_LETTERS = frozenset(IUPAC_BASES)
LETTER_N = ord("N")
# A genome base's bit in a window's code (see offtarget_sites.window_code).
BASE_BIT = {ord("A"): 1, ord("C"): 2, ord("G"): 4, ord("T"): 8}
# The bits of the bases of each upper-case IUPAC letter.
BASE_BITS_OF = {letter: sum(BASE_BIT[base] for base in bases)
                for letter, bases in IUPAC_BASES.items()}
SPACES = re.compile(rb"[ \t]+")


class Guide:
    """A query line: the query as given, its bound, its ID (or None), and
    what the rule asks of a site read in the guide's orientation, as
    positions: `fixed`, those that must match (the pattern's letters other
    than N); `counted`, those counted as mismatches when they do not match
    (the query's letters other than N where the pattern has N); `free`, the
    others.

    The same as masks over a window's code (see window_code), byte i for
    position i: `fixed_sets` and `counted_sets`, the bits of the bases
    each position accepts (0 elsewhere); `fixed_high` and `counted_high`,
    0x80 at those positions."""

    __slots__ = ("query", "most", "name", "fixed", "counted", "free",
                 "fixed_sets", "fixed_high", "counted_sets", "counted_high")

    def __init__(self, query, most, name, pattern):
        self.query = query
        self.most = most
        self.name = name
        self.fixed, self.counted, self.free = [], [], []
        fixed_sets, counted_sets = bytearray(len(pattern)), bytearray(
            len(pattern))
        for at, (fixed, letter) in enumerate(zip(pattern, query.upper())):
            if fixed != LETTER_N:
                self.fixed.append(at)
                fixed_sets[at] = BASE_BITS_OF[fixed]
            elif letter != LETTER_N:
                self.counted.append(at)
                counted_sets[at] = BASE_BITS_OF[letter]
            else:
                self.free.append(at)
        self.fixed_sets, self.fixed_high = masks(fixed_sets)
        self.counted_sets, self.counted_high = masks(counted_sets)


def masks(sets):
    """The bits of each position's bases as one number, and 0x80 at each
    position that has any."""
    return (int.from_bytes(sets, "big"),
            int.from_bytes(bytes(0x80 if bits else 0 for bits in sets),
                           "big"))


def fields_of(line):
    return [field for field in SPACES.split(line) if field]


def check_letters(letters, what, number):
    wrong = set(letters.upper()) - IUPAC_LETTERS
    if wrong:
        raise Refused("line %d: %s holds %r, not an IUPAC letter" % (
            number, what, bytes([min(wrong)]).decode(errors="replace")))


def guide_of(fields, number, pattern):
    """The Guide of one query line's fields, checked."""
    if len(fields) < 2:
        raise Refused("line %d: no mismatch count after the query" % number)
    if len(fields) > 3:
        raise Refused("line %d: more than QUERY MAX_MISMATCHES ID" % number)
    query = fields[0]
    check_letters(query, "the query", number)
    if len(query) != len(pattern):
        raise Refused("line %d: the query has %d letters, the pattern %d" % (
            number, len(query), len(pattern)))
    count = fields[1]
    if not re.fullmatch(rb"[0-9]+", count):
        raise Refused("line %d: the mismatch count %r is not a whole number "
                      "of 0 or more" % (number, count.decode(errors="replace")))
    return Guide(query, int(count), fields[2] if len(fields) > 2 else None,
                 pattern)


def read_input(given):
    """The genome's path, the pattern (in upper case) and the guides, every
    line checked."""
    try:
        if given == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(given, "rb") as listed:
                data = listed.read()
    except OSError as error:
        raise Refused("cannot read %s: %s" % (
            "standard input" if given == "-" else given,
            error.strerror)) from None
    lines = []  # (line number, the line without its line end)
    for number, line in enumerate(data.split(b"\n"), 1):
        line = line[:-1] if line.endswith(b"\r") else line
        if fields_of(line):
            lines.append((number, line))
    if len(lines) < 2:
        raise Refused("%s: no %s line" % (given, "pattern" if lines else
                                          "genome"))
    genome = lines[0][1].strip(b" \t")
    number, line = lines[1]
    fields = fields_of(line)
    if len(fields) > 1:
        raise Refused("line %d: fields after the pattern (bulges are not "
                      "supported)" % number)
    pattern = fields[0].upper()
    check_letters(pattern, "the pattern", number)
    guides = [guide_of(fields_of(line), number, pattern)
              for number, line in lines[2:]]
    if not guides:
        raise Refused("%s: no query line" % given)
    return genome, pattern, guides


def genome_files(genome):
    """The FASTA files of the genome line: the file itself, or a folder's
    .fa, .fasta and .fna files (plain or .gz) in the byte order of their
    names, subfolders and other files left out."""
    shown = genome.decode(errors="replace")
    try:
        info = os.stat(genome)
    except OSError as error:
        raise Refused("cannot read the genome %s: %s" % (
            shown, error.strerror)) from None
    if not stat.S_ISDIR(info.st_mode):
        return [os.fsdecode(genome)]
    try:
        names = sorted(os.listdir(genome))
    except OSError as error:
        raise Refused("cannot read the folder %s: %s" % (
            shown, error.strerror)) from None
    files = []
    for name in names:
        plain = name[:-3] if name.endswith(b".gz") else name
        path = os.path.join(genome, name)
        if plain.endswith(FASTA_SUFFIXES) and os.path.isfile(path):
            files.append(os.fsdecode(path))
    if not files:
        raise Refused("no FASTA file (.fa, .fasta, .fna, plain or .gz) in "
                      "the folder %s" % shown)
    return files


# --- The searches.

