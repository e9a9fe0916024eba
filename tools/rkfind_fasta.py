"""What the tools that find motifs and primers in FASTA files with one rkfind
run share: reading FASTA files (plain, compressed, piped) a piece at a time,
running rkfind on every search and file at once, reading its answers a piece
at a time, placing them in records (circular ones too), reading the bytes of
a hit back, and the way a tool starts, fails and ends.

Imported by rkfind-locate and rkfind-amplicon: beside them in the source
tree, from share/rkfind under the installation's prefix.
"""

import argparse
import array
import bisect
import gzip
import heapq
import itertools
import operator
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import zlib

# The project's version (CMakeLists.txt); the locate_refusals test holds it
# to rkfind's --version.
VERSION = "1.0.0"
OPEN_FAILED = b"Nie mozna otworzyc pliku"
DURATION_LABEL = b"Czas trwania w sekundach: "
GZIP_MAGIC = b"\x1f\x8b"
# IUPAC complements; every other byte stands for itself.
COMPLEMENT = bytes.maketrans(b"ACGTUNRYKMBVDHSWacgtunrykmbvdhsw",
                             b"TGCAANYRMKVBHDSWtgcaanyrmkvbhdsw")
# The bases that each upper-case IUPAC code stands for with -d (rkfind's
# --iupac): a text byte matches the code when it is one of them, in upper
# case, U read as T. Any other byte of a motif matches only itself.
IUPAC_BASES = {b"A": b"A", b"C": b"C", b"G": b"G", b"T": b"TU", b"U": b"TU",
               b"R": b"AG", b"Y": b"CTU", b"S": b"CG", b"W": b"ATU",
               b"K": b"GTU", b"M": b"AC", b"B": b"CGTU", b"D": b"AGTU",
               b"H": b"ACTU", b"V": b"ACG", b"N": b"ACGTU"}
# rkfind's own limit on --threads.
MAX_THREADS = 256
# Files are read in pieces of this size: rkfind's answers (which it writes
# to a temporary file), the FASTA files' '>' bytes and header lines, and with
# -i the sequence up to the hits. Nothing is read or held whole.
READ_BYTES = 1 << 20
# The answers merged at once hold at most about this much of their text,
# shared out among them (each at least MIN_READ_BYTES).
HELD_BYTES = 2 << 20
MIN_READ_BYTES = 4096
# A merge reads each answer from a piece of this size on (see take_upto).
FIRST_PIECE_BYTES = 64
# A merge of answers takes about this many positions at once.
BATCH_POSITIONS = 1 << 17
# Rows are written in pieces of about this size.
WRITE_BYTES = 1 << 20
INF = float("inf")


class Refused(Exception):
    """Input or options that are not run at all (exit status 2)."""


class Failed(Exception):
    """A run that could not be completed (exit status 1)."""


class Interrupted(Exception):
    """A signal that ends the run; the temporary files still go."""


# --- Motifs.

def reverse_complement(motif):
    return motif.translate(COMPLEMENT)[::-1]


def has_minus_strand(motif, degenerate=False, fold_case=False):
    """Whether a window can have the motif as its reverse complement: any
    motif, its U complemented as A, as T is (on the minus strand, the
    record's U pairs with A as T does); with IUPAC codes read (-d), not one
    holding a lower-case u without -i, a byte that matches only itself."""
    if degenerate:
        return fold_case or b"u" not in motif
    return True


def mismatch_counter(pattern, degenerate, fold_case):
    """A function giving the number of bytes of a window of the pattern's
    length that do not match it, under the rules of rkfind's search: with
    -i both folded to upper case first; with -d each upper-case IUPAC code
    matches its bases in upper case, and a text N matches nothing."""
    if fold_case:
        pattern = pattern.upper()
    if not degenerate:
        if fold_case:
            return lambda window: sum(map(operator.ne, window.upper(),
                                          pattern))
        return lambda window: sum(map(operator.ne, window, pattern))
    allowed = [frozenset(IUPAC_BASES.get(pattern[at:at + 1],
                                         pattern[at:at + 1]))
               for at in range(len(pattern))]

    def count(window):
        if fold_case:
            window = window.upper()
        return sum(byte not in bases for byte, bases in zip(window, allowed))
    return count


def check_motif(motif, where):
    if not motif:
        raise Refused("an empty motif (%s)" % where)
    # rkfind reads each pattern as one line, and a text has no line feed.
    if b"\n" in motif or motif.endswith(b"\r"):
        raise Refused("a motif holds a line end (%s)" % where)


def check_reverse_complement(motif, where, degenerate, fold_case):
    """A motif starting with a carriage return has a reverse complement
    ending with one, which rkfind would take for a line end."""
    if motif.startswith(b"\r") and has_minus_strand(motif, degenerate,
                                                    fold_case):
        raise Refused("a motif starts with a carriage return, which ends its "
                      "reverse complement: a line end to rkfind (%s); -P "
                      "searches the motif as given only" % where)


# --- Reading files in pieces.

class Answer:
    """The positions of one rkfind answer, read from rkfind's output file a
    piece at a time: `take` gives the next ones, sorted, or [] at the end.
    A merge reads it with `take_upto` instead, which holds nothing between
    calls (see there); the two are not mixed."""

    def __init__(self, fd, start, end, size):
        self.fd = fd
        self.at = start
        self.end = end  # the answer's line feed
        self.size = size
        self.carry = b""  # the digits of a number cut by the last piece
        self.next = None  # with take_upto: the position after those taken

    def take_upto(self, bound, most):
        """The next positions up to `bound`, at most `most` of them; `next`
        is then the first position after them, or None at the end.

        Nothing is held between calls: the text past the last position
        taken is read again by the next call, which starts with a piece of
        FIRST_PIECE_BYTES and doubles it up to `size`. So thousands of
        answers merged at once cost no memory of their own, and a call
        reads again at most about as much as it takes."""
        taken = []
        size = min(FIRST_PIECE_BYTES, self.size)
        while self.at < self.end:
            text = self._whole_numbers(size)
            size = min(2 * size, self.size)
            positions = _positions_of(text)
            count = min(bisect.bisect_right(positions, bound),
                        most - len(taken))
            if count < len(positions):
                taken += positions[:count]
                rest = text.split(None, count)[-1] if count else text
                self.at += len(text) - len(rest)
                self.next = positions[count]
                return taken
            taken += positions
            self.at += len(text)
        self.next = None
        return taken

    def _whole_numbers(self, size):
        """The text from `at`, at least `size` bytes of it where the answer
        goes on, cut after its last whole number."""
        while True:
            piece = os.pread(self.fd, min(size, self.end - self.at), self.at)
            if not piece:
                raise Failed("rkfind's output ended early")
            if self.at + len(piece) == self.end:
                return piece
            cut = piece.rfind(b" ") + 1
            if cut:
                return piece[:cut]
            size *= 2  # a number longer than the piece

    def take(self):
        while self.at < self.end:
            piece = os.pread(self.fd, min(self.size, self.end - self.at),
                             self.at)
            if not piece:
                raise Failed("rkfind's output ended early")
            self.at += len(piece)
            text = self.carry + piece
            if self.at < self.end:
                cut = text.rfind(b" ") + 1
                text, self.carry = text[:cut], text[cut:]
            else:
                self.carry = b""
            positions = _positions_of(text)
            if positions:
                return positions
        return []


def _positions_of(text):
    try:
        return list(map(int, text.split()))
    except ValueError:
        raise Failed("rkfind answered with something other than "
                     "positions") from None


def all_positions(answer):
    """Every position of an answer, one at a time."""
    positions = answer.take()
    while positions:
        yield from positions
        positions = answer.take()


def has_header(fd, size):
    """Whether a file holds a line starting with '>'."""
    at = 0
    before = b"\n"  # the byte before the piece
    while True:
        piece = os.pread(fd, size, at)
        if not piece:
            return False
        found = piece.find(b">")
        while found >= 0:
            if (piece[found - 1:found] if found else before) == b"\n":
                return True
            found = piece.find(b">", found + 1)
        before = piece[-1:]
        at += len(piece)


class Records:
    """The records of one FASTA file in the order of its text, each found
    when a position beyond the one before is asked for.

    Every '>' of the file is a '>' of the text, in the same order, and rkfind
    reports the text positions of all of them: the file's '>' bytes, found
    with C-speed searches over pieces of it, are taken one by one with those
    positions. A '>' at a line start opens a record, and its header line is
    read; the others, inside header and sequence lines, are passed over.

    The record being read: `name`, `start` and `end` (its sequence's first
    text position and the next header's, INF for the last record),
    `sequence_at` (the sequence's offset in the file). Before the first
    header, lines that belong to no record: `start` is INF.

    With `read_back` (for -i), the line ends of each piece are counted too,
    giving the text position of every CHECK_BYTES (at most) of the current
    record, so that the bytes of a hit are read from near it. Without
    `marks` (rkfind cannot give them with -m, where a one-byte pattern
    matches every byte), the line ends are counted so, and the text position
    of each '>' is found from them in the same read of the file."""

    CHECK_BYTES = 8 << 10

    def __init__(self, fasta, marks, size, read_back):
        self.fasta = fasta
        self.fd = fasta.fd
        self.marks = marks  # the text positions of every '>', or None
        self.size = size
        self.piece = b""  # the part of the file being searched for '>'
        self.piece_at = 0
        self.search_at = 0  # where the next '>' is searched from
        self.name = None
        self.start = INF
        self.end = None  # the next header's text position, once found
        self.sequence_at = None
        self.upcoming = None  # the next header: file offset, text position
        # With read_back: file offsets and their text positions, and the
        # line-end bytes before the next piece.
        self.read_back = read_back or marks is None
        self.check_bytes = min(size, self.CHECK_BYTES)
        self.check_at = []
        self.check_text = []
        self.dropped = 0
        self.window = (0, b"")  # some text read back, from this position

    def holds(self, position):
        """Whether this record's text holds `position`: when not, `at` moves
        on, and this record's bytes cannot be read any more."""
        if self.end is None:
            self.upcoming = self._next_header()
            self.end = INF if self.upcoming is None else self.upcoming[1]
        return position < self.end

    def at(self, position):
        """The record whose text (header and sequence) holds `position`:
        this one, or one after it."""
        while True:
            if self.end is None:
                self.upcoming = self._next_header()
                self.end = INF if self.upcoming is None else self.upcoming[1]
            if position < self.end:
                return self
            self._open(*self.upcoming)

    def _changed(self):
        return Failed("%s changed while it was searched" % self.fasta.display)

    def _next_mark(self):
        """The file offset of the next '>' from search_at, or None."""
        while True:
            offset = self.search_at - self.piece_at
            if 0 <= offset < len(self.piece):
                found = self.piece.find(b">", offset)
                if found >= 0:
                    return self.piece_at + found
                self.search_at = self.piece_at + len(self.piece)
            ended_cr = self.piece.endswith(b"\r")
            self.piece = os.pread(self.fd, self.size, self.search_at)
            self.piece_at = self.search_at
            if not self.piece:
                return None
            if self.read_back:
                self._check(ended_cr)

    def _check(self, ended_cr):
        """Text positions of this piece's offsets every CHECK_BYTES."""
        piece = self.piece
        if ended_cr and piece.startswith(b"\n"):
            self.dropped += 1  # the carriage return before the piece
        has_cr = b"\r" in piece
        for start in range(0, len(piece), self.check_bytes):
            end = start + self.check_bytes
            self.check_at.append(self.piece_at + start)
            self.check_text.append(self.piece_at + start - self.dropped)
            self.dropped += piece.count(b"\n", start, end)
            if has_cr:
                # Each pair that starts here; one cut by the piece's end is
                # counted with the next piece.
                self.dropped += piece.count(b"\r\n", start, end + 1)

    def _byte_at(self, offset):
        if self.piece_at <= offset < self.piece_at + len(self.piece):
            return self.piece[offset - self.piece_at]
        return os.pread(self.fd, 1, offset)[0]

    def _next_header(self):
        while True:
            offset = self._next_mark()
            if self.marks is None:
                if offset is None:
                    return None
                self.search_at = offset + 1
                if offset == 0 or self._byte_at(offset - 1) == 0x0A:
                    return offset, self._text_position(offset)
                continue
            position = next(self.marks, None)
            if (offset is None) != (position is None):
                raise self._changed()
            if offset is None:
                return None
            self.search_at = offset + 1
            if offset == 0 or self._byte_at(offset - 1) == 0x0A:
                return offset, position

    def _text_position(self, offset):
        """The text position of the byte at a file offset in the current
        piece, which follows a line feed or starts the file: from the last
        counted place before it, less the line ends between."""
        place = bisect.bisect_right(self.check_at, offset) - 1
        at = self.check_at[place] - self.piece_at
        upto = offset - self.piece_at
        return self.check_text[place] + upto - at - \
            self.piece.count(b"\n", at, upto) - \
            self.piece.count(b"\r\n", at, upto)

    def _line(self, offset):
        """The line from `offset` without its line feed, and whether one
        ends it."""
        parts = []
        while True:
            start = offset - self.piece_at
            if 0 <= start < len(self.piece):
                piece = self.piece
            else:
                piece, start = os.pread(self.fd, self.size, offset), 0
                if not piece:
                    return b"".join(parts), False
            end = piece.find(b"\n", start)
            if end >= 0:
                parts.append(piece[start:end])
                return b"".join(parts), True
            parts.append(piece[start:])
            offset += len(piece) - start

    def _open(self, offset, position):
        header, ended = self._line(offset)
        # A carriage return is a line end only when a line feed follows.
        length = len(header)
        if ended and header.endswith(b"\r"):
            length -= 1
        words = header[1:].split(None, 1)
        self.name = words[0] if words else b""
        self.start = position + length
        self.sequence_at = offset + len(header) + ended
        self.end = None
        if self.read_back:
            # The places before the sequence's are needed no more.
            kept = bisect.bisect_right(self.check_at, self.sequence_at) - 1
            del self.check_at[:max(kept, 0)]
            del self.check_text[:max(kept, 0)]

    def sequence(self, first, last):
        """The bytes of the text from `first` to `last`, which lie in this
        record's sequence: read from the last place before them whose text
        position is known, line ends dropped. The text read is kept for the
        hits after it."""
        held_at, held = self.window
        if held_at <= first and last <= held_at + len(held):
            return held[first - held_at:last - held_at]
        place = bisect.bisect_right(self.check_text, first) - 1
        if place < 0:
            raise self._changed()
        file_at, held_at = self.check_at[place], self.check_text[place]
        size = self.check_bytes
        while True:
            # One byte more: a carriage return at the end is a line end only
            # if a line feed follows it.
            raw = os.pread(self.fd, size + 1, file_at)
            held = raw.replace(b"\r\n", b"") if b"\r" in raw else raw
            held = held.replace(b"\n", b"")
            if len(raw) == size + 1 and not raw.endswith(b"\n"):
                held = held[:-1]
            if last <= held_at + len(held):
                self.window = (held_at, held)
                return held[first - held_at:last - held_at]
            if len(raw) <= size:
                raise self._changed()
            size *= 2


# --- Input files.

class Fasta:
    def __init__(self, given, display, path):
        self.given = given  # the name on the command line
        self.display = display  # the name in messages
        self.path = path  # what rkfind reads: a copy for a pipe or .gz
        self.fd = None

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def local_copy(source, shown, work, unpack):
    """Copies `source` (a path, or with `unpack` false a descriptor, left
    open) into the temporary folder, decompressing it with `unpack`; returns
    the copy's path. Errors name the file as `shown`, the name the user
    gave."""
    target = os.path.join(work, "%d.fa" % len(os.listdir(work)))
    try:
        packed = gzip.open(source, "rb") if unpack else \
            open(source, "rb", closefd=isinstance(source, str))
    except OSError as error:
        raise Refused("cannot read %s: %s" % (shown, error.strerror)) from None
    try:
        with packed, open(target, "wb") as plain:
            shutil.copyfileobj(packed, plain, 1 << 20)
    except (EOFError, gzip.BadGzipFile, zlib.error) as error:
        # Bytes that are no gzip stream: input refused.
        raise Refused("cannot decompress %s: %s" % (shown, error)) from None
    except OSError as error:
        # A read (or the copy's write) failing on the way.
        raise Failed("cannot %s %s: %s" % (
            "decompress" if unpack else "read", shown,
            error.strerror or error)) from None
    return target


def standard_input(work, shared):
    """What rkfind reads for '-': standard input itself when it is a file
    read from its start (rkfind opens it as /dev/fd/N, a descriptor passed
    on to it), else a copy. Found once, however often '-' is given."""
    if not shared:
        info = os.fstat(0)
        if stat.S_ISREG(info.st_mode) and os.lseek(0, 0, os.SEEK_CUR) == 0:
            descriptor = os.dup(0)
            shared.append(("/dev/fd/%d" % descriptor, descriptor))
        else:
            shared.append((local_copy(0, "standard input", work(), False),
                           None))
    return shared[0]


def read_or_fail(read, display, *args):
    """`read(*args)`, a read error of the file shown as `display` made a
    failed run."""
    try:
        return read(*args)
    except OSError as error:
        raise Failed("cannot read %s: %s" % (display, error.strerror or
                                             error)) from None


def open_fasta(given, work, shared_input, size):
    """Opens the file for reading. A pipe (such as <(zcat genome.fa.gz)) can
    be read only once, and rkfind reads it too: it is copied whole first. A
    compressed file is decompressed once for every motif."""
    display = "standard input" if given == "-" else given
    copied = False
    try:
        if given == "-":
            path, _ = standard_input(work, shared_input)
        else:
            path = given
            if not stat.S_ISREG(os.stat(given).st_mode):
                path = local_copy(given, display, work(), False)
                copied = True
        probe = open(path, "rb")
    except OSError as error:
        raise Refused("cannot read %s: %s" % (display,
                                              error.strerror)) from None
    # A file that opens but cannot be read is no refused input: a read
    # error, exit status 1.
    with probe:
        magic = read_or_fail(probe.read, display, 2)
    if magic == GZIP_MAGIC:
        unpacked = local_copy(path, display, work(), True)
        if copied:
            os.remove(path)
        path = unpacked
    # rkfind reads each file name as one line.
    if path == given and ("\n" in given or given.endswith("\r")):
        raise Refused("a file name with a line end: %r" % given)
    fasta = Fasta(given, display, path)
    try:
        fasta.fd = os.open(path, os.O_RDONLY)
    except OSError as error:
        raise Refused("cannot read %s: %s" % (display,
                                              error.strerror)) from None
    if not read_or_fail(has_header, display, fasta.fd, size):
        fasta.close()
        raise Refused("no FASTA header (a line starting with '>') in %s" %
                      display)
    return fasta


# --- RNA records.

# On the minus strand a record's U pairs with A, as T does: the searches of
# that strand read a copy of the file with U as T, byte for byte in place.
RNA_AS_DNA = bytes.maketrans(b"Uu", b"Tt")


class NoAnswer:
    """An answer with no positions: a search no row reads in this file."""

    @staticmethod
    def take():
        return []


def _next_line_start(piece, at):
    """Where the line after the one holding `at` starts, or None past the
    piece's end."""
    feed = piece.find(b"\n", at)
    return None if feed < 0 else feed + 1


def holds_rna(fd, size):
    """Whether a sequence line of a file (one not starting with '>') holds
    U or u; a header's U (as in chrUn) does not count."""
    at = 0
    header = False  # whether the line running into the piece is a header
    starts_line = True  # whether the piece starts a line
    while True:
        piece = os.pread(fd, size, at)
        if not piece:
            return False
        search = 0
        while search is not None:
            found = min((spot for spot in (piece.find(b"U", search),
                                           piece.find(b"u", search))
                         if spot >= 0), default=-1)
            if found < 0:
                break
            line = piece.rfind(b"\n", 0, found) + 1
            in_header = header if line == 0 and not starts_line else \
                piece[line:line + 1] == b">"
            if not in_header:
                return True
            search = _next_line_start(piece, found)
        line = piece.rfind(b"\n") + 1
        if line < len(piece):  # a line runs into the next piece
            header = header if line == 0 and not starts_line else \
                piece[line:line + 1] == b">"
        starts_line = piece.endswith(b"\n")
        at += len(piece)


def rna_copy(fasta, work, size):
    """A copy of the file in the temporary folder with U as T (u as t), for
    the searches of the minus strand."""
    target = os.path.join(work(), "%d.dna" % len(os.listdir(work())))
    try:
        # The junctions of circular records are read by name.
        fd = os.open(fasta.path, os.O_RDONLY) if fasta.fd is None \
            else fasta.fd
        try:
            with open(target, "wb") as copy:
                at = 0
                piece = os.pread(fd, size, at)
                while piece:
                    copy.write(piece.translate(RNA_AS_DNA))
                    at += len(piece)
                    piece = os.pread(fd, size, at)
        finally:
            if fd != fasta.fd:
                os.close(fd)
    except OSError as error:
        raise Failed("cannot read %s: %s" % (fasta.display,
                                             error.strerror)) from None
    return Fasta(target, fasta.display, target)


# --- Circular records (-c).

def text_of(raw):
    """The text of some lines of a file: line feeds and carriage return and
    line feed pairs dropped, a lone carriage return kept as data."""
    if b"\r" in raw:
        raw = raw.replace(b"\r\n", b"")
    return raw.replace(b"\n", b"")


class CircularLayout:
    """Where each record's sequence lies in a FASTA file's text, found by one
    read of the file before rkfind runs, and the junctions of the circular
    records: each record's last `reach` bases followed by its first `reach`
    (all of it, twice, when it is shorter), written to a file that rkfind
    searches in the same run. A hit that starts in a junction's first part
    and ends in its second runs across the record's origin.

    `starts[k]` and `ends[k]` are the text positions of record k's sequence
    and of the byte after it (the next header's '>'); `tails[k]` is how many
    of the junction's bases come from the record's end, `joints[k]` where
    the junction starts in the junctions' text."""

    def __init__(self, fasta, reach, size, path):
        self.reach = reach
        self.size = size
        self.fd = fasta.fd
        self.starts = array.array("q")
        self.ends = array.array("q")
        self.tails = array.array("q")
        self.joints = array.array("q")
        self.file_end = None
        joined = 0
        with open(path, "wb") as junctions:
            for record in self._records():
                sequence_at, start, end_at, end = record
                tail, head = self._ends(sequence_at, end_at, end - start)
                self.starts.append(start)
                self.ends.append(end)
                self.tails.append(len(tail))
                self.joints.append(joined)
                junctions.write(tail + head)
                joined += len(tail) + len(head)
            # rkfind's text is lines: one line feed at the end.
            junctions.write(b"\n")

    def _records(self):
        """(sequence file offset, sequence text position, end file offset,
        end text position) of each record, in the order of the file."""
        opened = None  # the last header: file offset, text position
        for header in itertools.chain(self._headers(), [None]):
            if opened is not None:
                offset, position = opened
                end_at, end = header or self.file_end
                line = self._header_line(offset)
                length = len(line)
                if line.endswith(b"\r\n"):
                    length -= 2
                elif line.endswith(b"\n"):
                    length -= 1
                yield offset + len(line), position + length, end_at, end
            opened = header

    def _headers(self):
        """The file offset and text position of each header line's '>';
        then `file_end` holds the file's size and its text's length."""
        at = 0
        dropped = 0  # line-end bytes before `at`
        before = b"\n"
        while True:
            piece = os.pread(self.fd, self.size, at)
            if not piece:
                break
            if before == b"\r" and piece.startswith(b"\n"):
                dropped += 1  # a pair cut by the pieces: the CR was data
            found = [0] if before == b"\n" and piece.startswith(b">") else []
            mark = piece.find(b"\n>")
            while mark >= 0:
                found.append(mark + 1)
                mark = piece.find(b"\n>", mark + 1)
            counted = 0
            for header in found:
                dropped += piece.count(b"\n", counted, header) + \
                    piece.count(b"\r\n", counted, header)
                counted = header
                yield at + header, at + header - dropped
            dropped += piece.count(b"\n", counted) + \
                piece.count(b"\r\n", counted)
            before = piece[-1:]
            at += len(piece)
        self.file_end = (at, at - dropped)

    def _header_line(self, offset):
        line = b""
        while not line.endswith(b"\n"):
            piece = os.pread(self.fd, self.size, offset + len(line))
            if not piece:
                break
            cut = piece.find(b"\n")
            line += piece if cut < 0 else piece[:cut + 1]
        return line

    def _ends(self, sequence_at, end_at, length):
        """The record's last and first min(reach, length) bases."""
        wanted = min(self.reach, length)
        if not wanted:
            return b"", b""
        size = 4 * wanted + 64
        while True:
            last = max(sequence_at, end_at - size)
            tail = text_of(os.pread(self.fd, end_at - last, last))
            read = min(size, end_at - sequence_at)
            raw = os.pread(self.fd, read, sequence_at)
            if read < end_at - sequence_at and raw.endswith(b"\r"):
                raw = raw[:-1]  # a line end if a line feed follows
            head = text_of(raw)
            if len(tail) >= wanted and len(head) >= wanted:
                return tail[len(tail) - wanted:], head[:wanted]
            if last == sequence_at:
                raise Failed("a FASTA file changed while it was searched")
            size *= 2

    def record_of(self, position):
        """The number of the record whose sequence or header holds a text
        position, -1 before the first."""
        return bisect.bisect_right(self.starts, position) - 1

    def crossing(self, junction_positions, length):
        """The text positions, in the FASTA file, of the hits of a search of
        `length` bytes in the junctions that run across a record's origin."""
        for position in junction_positions:
            record = bisect.bisect_right(self.joints, position) - 1
            offset = position - self.joints[record]
            tail = self.tails[record]
            whole = min(self.reach, self.ends[record] - self.starts[record])
            if offset < tail < offset + length <= tail + whole:
                yield self.ends[record] - tail + offset


class CircularAnswer:
    """A search's positions in a FASTA file with -c: rkfind's, less those
    that run past their record's end, merged with the hits across the
    origins found in the junctions; sorted, taken a piece at a time as from
    an Answer."""

    def __init__(self, answer, junction_answer, layout, length):
        self.answer = answer
        self.layout = layout
        self.length = length
        self.crossing = layout.crossing(all_positions(junction_answer), length)
        self.next_crossing = next(self.crossing, None)

    def _inside(self, positions):
        """The positions whose hit ends inside its record's sequence."""
        kept = []
        starts, ends = self.layout.starts, self.layout.ends
        at = 0
        while at < len(positions):
            record = self.layout.record_of(positions[at])
            if record < 0:
                upto = bisect.bisect_left(positions, starts[0], at)
            else:
                upto = bisect.bisect_left(positions, ends[record], at)
                last = bisect.bisect_right(positions,
                                           ends[record] - self.length, at,
                                           upto)
                kept += positions[at:last]
            at = max(upto, at + 1)
        return kept

    def _crossing_below(self, bound):
        taken = []
        while self.next_crossing is not None and self.next_crossing < bound:
            taken.append(self.next_crossing)
            self.next_crossing = next(self.crossing, None)
        return taken

    def take(self):
        while True:
            positions = self.answer.take()
            if not positions:
                return self._crossing_below(INF)
            kept = self._inside(positions)
            if kept:
                merged = self._crossing_below(kept[-1]) + kept
                if len(merged) > len(kept):
                    merged.sort()
                return merged


# --- The rkfind run.

def find_program(name):
    """The path of the program that a shell would run for `name`, or None:
    `name` itself when it holds a slash, else the first on PATH."""
    folders = [""] if "/" in name else os.get_exec_path()
    for folder in folders:
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK) and not os.path.isdir(path):
            return path
    return None


def rkfind_to_run(given):
    """--rkfind, else rkfind beside this program when there is one (an
    installed pair), else rkfind on the PATH; it must be there."""
    if given is None:
        here = os.path.dirname(os.path.realpath(sys.argv[0]))
        beside = os.path.join(here, "rkfind")
        if os.access(beside, os.X_OK):
            return beside
        if find_program("rkfind") is None:
            raise Refused("no rkfind beside this program or on PATH; "
                          "name the one to run with --rkfind PROGRAM")
        return "rkfind"
    if find_program(given) is None:
        raise Refused("--rkfind %s: no such program" % given)
    return given


def query_list(fastas, patterns):
    """rkfind's input: the queries grouped by file, so that each file is
    read once for all its patterns."""
    return group_queries([(fasta, patterns) for fasta in fastas])


def group_queries(groups):
    """rkfind's input for (file, patterns) groups: each group's queries
    together, in the order given."""
    lines = [b"%d" % sum(len(patterns) for _, patterns in groups)]
    for fasta, patterns in groups:
        path = os.fsencode(fasta.path)
        for pattern in patterns:
            lines += [path, pattern]
    return b"\n".join(lines) + b"\n"


def answer_lines(fd, size):
    """Where each line of rkfind's output starts and ends (its line feed),
    checking that the last one is the duration line."""
    feeds = []
    at = 0
    while True:
        piece = os.pread(fd, size, at)
        if not piece:
            break
        found = piece.find(b"\n")
        while found >= 0:
            feeds.append(at + found)
            found = piece.find(b"\n", found + 1)
        at += len(piece)
    last = feeds[-1] + 1 if feeds else 0
    if os.pread(fd, len(DURATION_LABEL), last) != DURATION_LABEL:
        raise Failed("rkfind's output ended without its duration line")
    return [(end + 1, feed) for end, feed in zip([-1] + feeds, feeds)]


def failed_read(reason, fastas):
    """rkfind's report of a file it could not read to the end, `rkfind:
    NAME: REASON` on its first line, as `cannot read FILE: REASON` with the
    file named as the user named it; None for any other report."""
    if not reason or not reason[0].startswith("rkfind: "):
        return None
    told = reason[0][len("rkfind: "):]
    for fasta in fastas:
        path = os.fsdecode(fasta.path)
        if told.startswith(path + ": "):
            return "cannot read %s: %s" % (fasta.display,
                                           told[len(path) + 2:])
    return None


def run_rkfind(args, fastas, patterns, work):
    """Runs rkfind once, its output to a file in the temporary folder;
    returns the file's descriptor and where each answer lies in it, one per
    query in the order of query_list."""
    return run_groups(args, [(fasta, patterns) for fasta in fastas], work)


def run_groups(args, groups, work):
    """run_rkfind for (file, patterns) groups, each its own patterns: the
    answers in the order of group_queries."""
    fastas = [fasta for fasta, _ in groups]
    owners = [fasta for fasta, patterns in groups for _ in patterns]
    queries = os.path.join(work, "queries")
    with open(queries, "wb") as written:
        written.write(group_queries(groups))
    command = [args.rkfind]
    if args.ignore_case:
        command.append("--ignore-case")
    if args.max_mismatch:
        command += ["--max-mismatches", str(args.max_mismatch)]
    if args.degenerate:
        command.append("--iupac")
    if args.jobs:
        command += ["--threads", str(args.jobs)]
    passed = [descriptor for _, descriptor in args.shared_input
              if descriptor is not None]
    output = os.open(os.path.join(work, "answers"),
                     os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        with open(queries, "rb") as queries_in:
            done = subprocess.run(command, stdin=queries_in, stdout=output,
                                  stderr=subprocess.PIPE, pass_fds=passed,
                                  check=False)
    except OSError as error:
        os.close(output)
        raise Failed("cannot run %s: %s" % (args.rkfind,
                                            error.strerror)) from None
    try:
        if done.returncode != 0:
            reason = done.stderr.decode(errors="replace").strip().splitlines()
            read_error = failed_read(reason, fastas)
            if done.returncode == 1 and read_error:
                raise Failed(read_error)
            raise Failed("rkfind failed (%s): %s" % (
                "exit status %d" % done.returncode if done.returncode > 0
                else "signal %d" % -done.returncode,
                reason[0] if reason else "no reason given"))
        lines = answer_lines(output, args.read_bytes)
        if len(lines) != len(owners):
            raise Failed("rkfind gave %d answers to %d queries" %
                         (len(lines), len(owners)))
        for number, (start, end) in enumerate(lines):
            if end - start == len(OPEN_FAILED) and \
                    os.pread(output, end - start, start) == OPEN_FAILED:
                raise Failed("rkfind could not open %s" %
                             owners[number].display)
    except Failed:
        os.close(output)
        raise
    return output, lines


# --- Output.

class Output:
    """Standard output, written in pieces of at least WRITE_BYTES, straight
    to the descriptor: a closed or broken standard output is reported once."""

    def __init__(self):
        self.held = []
        self.size = 0

    def write(self, data):
        self.held.append(data)
        self.size += len(data)
        if self.size >= WRITE_BYTES:
            self.flush()

    def flush(self):
        data = self.held[0] if len(self.held) == 1 else b"".join(self.held)
        self.held, self.size = [], 0
        view = memoryview(data)
        try:
            while view:
                view = view[os.write(1, view):]
        except OSError as error:
            raise Failed("cannot write standard output: %s" %
                         error.strerror) from None


def escaped(text):
    return text.replace(b"%", b"%%")


def circular_layouts(fastas, searches, work, size):
    """With -c, each file's layout and the file of its junctions."""
    reach = max(map(len, searches)) - 1
    layouts, junctions = [], []
    for fasta in fastas:
        path = os.path.join(work(), "%d.junctions" % len(layouts))
        layouts.append(read_or_fail(CircularLayout, fasta.display, fasta,
                                    reach, size, path))
        junctions.append(Fasta(path, fasta.display, path))
    return layouts, junctions


class FastaSearch:
    """One rkfind run for every search in every file, its answers written to
    a file in the temporary folder. With -m, rkfind cannot give the text
    positions of '>' (a one-byte pattern matches every byte): Records then
    finds them as it reads each file. With -c, each file's layout is found
    first, and its junctions are searched in the same run. `rna_searches`
    (the numbers of searches of the minus strand that hold T or t) are
    searched again, in the same run, in a copy with U as T of each file
    whose records hold U, and of its junctions (not with -d, where U is
    read as T already)."""

    def __init__(self, args, fastas, searches, work, rna_searches=()):
        self.args = args
        self.fastas = fastas
        self.searches = searches
        self.marks_found = bool(args.max_mismatch)
        self.patterns = searches + ([] if self.marks_found else [b">"])
        self.layouts, junctions = [], []
        if args.circular:
            self.layouts, junctions = circular_layouts(fastas, searches, work,
                                                       args.read_bytes)
        groups = [(fasta, self.patterns) for fasta in fastas + junctions]
        # Where each query group's answers start.
        self.starts = list(itertools.accumulate(
            [len(patterns) for _, patterns in groups], initial=0))
        self.rna_searches = [] if args.degenerate else list(rna_searches)
        self.rna_groups = {}  # a file's number: its copy's group
        rna_patterns = [searches[search] for search in self.rna_searches]
        for number, fasta in enumerate(fastas if rna_patterns else []):
            if not read_or_fail(holds_rna, fasta.display, fasta.fd,
                                args.read_bytes):
                continue
            self.rna_groups[number] = len(groups)
            copies = [fasta] + junctions[number:number + 1]
            for copied in copies:
                groups.append((rna_copy(copied, work, args.read_bytes),
                               rna_patterns))
                self.starts.append(self.starts[-1] + len(rna_patterns))
        self.fd, self.lines = run_groups(args, groups, work())
        # Each answer read a piece at a time; the pieces of those merged at
        # once share HELD_BYTES.
        merged = len(self.patterns) + len(self.rna_searches)
        self.size = args.chunk_bytes or min(READ_BYTES, max(
            MIN_READ_BYTES, HELD_BYTES // merged))

    def _answers(self, group):
        return [Answer(self.fd, start, end, self.size) for start, end in
                self.lines[self.starts[group]:self.starts[group + 1]]]

    def _circular(self, answers, crossing, layout, searches):
        return [CircularAnswer(answer, crossing[number], layout,
                               len(self.searches[search]))
                for number, (answer, search) in enumerate(zip(answers,
                                                              searches))]

    def of_file(self, number):
        """The answers of a file, one for each search and sorted (with -c,
        less the hits past a record's end and with those across its origin),
        the text positions of its '>' bytes, and its layout with -c, else
        None."""
        answers = self._answers(number)
        # With -m, Records finds the '>' positions as it reads the file.
        marks = None if self.marks_found else all_positions(answers.pop())
        layout = self.layouts[number] if self.layouts else None
        if layout is not None:
            answers = self._circular(
                answers, self._answers(len(self.fastas) + number), layout,
                range(len(self.searches)))
        return answers, marks, layout

    def rna_answers(self, number):
        """The answers of `rna_searches` in a file's copy with U as T, in
        their order; None when no record of the file holds U."""
        group = self.rna_groups.get(number)
        if group is None:
            return None
        answers = self._answers(group)
        if self.layouts:
            answers = self._circular(answers, self._answers(group + 1),
                                     self.layouts[number], self.rna_searches)
        return answers

    def close(self):
        os.close(self.fd)


class _HeldPieces:
    """take_upto over an answer that gives its positions only a piece at a
    time (a circular one, or none): the rest of its last piece is held."""

    def __init__(self, answer):
        self.answer = answer
        self.held = []
        self.at = 0  # the first position of `held` not taken
        self.next = None

    def take_upto(self, bound, most):
        taken = []
        while True:
            if self.at == len(self.held):
                self.held, self.at = self.answer.take(), 0
                if not self.held:
                    self.next = None
                    return taken
            upto = min(bisect.bisect_right(self.held, bound, self.at),
                       self.at + most - len(taken))
            taken += self.held[self.at:upto]
            self.at = upto
            if upto < len(self.held):
                self.next = self.held[upto]
                return taken


def merged_batches(answers, most=BATCH_POSITIONS):
    """The positions of several sorted answers merged a batch at a time:
    lists of (search, positions) by search, each batch holding every
    position up to its bound and none after it.

    The memory is about `most` positions, whatever the number of answers
    and of their positions: an Answer holds nothing between batches (see
    take_upto), and each bound is chosen from the positions' density so
    far to take about half of `most`. When more come, the bound is lowered
    to the last position that keeps them within `most` (never below the
    batch's first position, whose ties all stay in it); what was taken
    past it waits in `back` for the next batch. A heap of each search's
    next position keeps each step to the searches it touches."""
    cursors = [answer if isinstance(answer, Answer) else _HeldPieces(answer)
               for answer in answers]
    back = [[] for _ in answers]  # positions taken, then put back
    nexts = []  # a heap of (next position, search); stale once passed
    for search, cursor in enumerate(cursors):
        cursor.take_upto(-1, 0)
        if cursor.next is not None:
            nexts.append((cursor.next, search))
    heapq.heapify(nexts)
    step = 1 << 12
    while nexts:
        low = nexts[0][0]
        bound = low + step
        batch, count = _merged_batch(cursors, back, nexts, low, bound, most)
        yield [(search, batch[search]) for search in sorted(batch)]
        span = max(positions[-1] for positions in batch.values()) - low + 1
        step = max(1, min(4 * step, span * most // (2 * max(count, 1))))


def _next_of(cursors, back, search):
    return back[search][0] if back[search] else cursors[search].next


def _merged_batch(cursors, back, nexts, low, bound, most):
    """Every position from `low` (the smallest left) up to `bound`, or to a
    lower bound that keeps them within `most`: {search: positions}, and
    their number."""
    batch, count = {}, 0
    while nexts and nexts[0][0] <= bound:
        position, search = heapq.heappop(nexts)
        if position != _next_of(cursors, back, search) or search in batch:
            continue  # stale
        limit = most - count if bound > low else INF
        taken = _take_upto(cursors[search], back, search, bound, limit)
        if taken:
            batch[search] = taken
            count += len(taken)
        following = _next_of(cursors, back, search)
        if following is not None:
            heapq.heappush(nexts, (following, search))
        if count >= most and bound > low and nexts and nexts[0][0] <= bound:
            bound = max(low, nexts[0][0] - 1)
            count = _put_back(batch, back, nexts, bound)
    return batch, count


def _take_upto(cursor, back, search, bound, most):
    """A search's next positions up to `bound`, at most `most` of them: from
    those put back first, then from its answer."""
    held = back[search]
    if not held:
        return cursor.take_upto(bound, most)
    count = min(bisect.bisect_right(held, bound), most)
    taken, back[search] = held[:count], held[count:]
    if count < len(held) or count == most:
        return taken
    return taken + cursor.take_upto(bound, most - count)


def _put_back(batch, back, nexts, bound):
    """Puts the positions of a batch past `bound` back; the positions left
    in it."""
    count = 0
    for search in list(batch):
        taken = batch[search]
        cut = bisect.bisect_right(taken, bound)
        if cut < len(taken):
            back[search][:0] = taken[cut:]
            heapq.heappush(nexts, (back[search][0], search))
            del taken[cut:]
        if not taken:
            del batch[search]
        count += len(taken)
    return count


def search_all(args, work, searches, each_file, rna_searches=None):
    """Opens the FASTA files, runs rkfind once for the searches in all of
    them, and hands each file's answers to `each_file(number, fasta,
    answers, marks, layout)` in turn; closes what it opened. With
    `rna_searches` (see FastaSearch), `each_file` gets their answers in the
    file's copy with U as T too, or None, as a last argument."""
    fastas = []
    search = None
    try:
        for given in args.fasta:
            fastas.append(open_fasta(given, work, args.shared_input,
                                     args.read_bytes))
        search = FastaSearch(args, fastas, searches, work,
                             rna_searches or ())
        for number, fasta in enumerate(fastas):
            rna = () if rna_searches is None else \
                (search.rna_answers(number),)
            read_or_fail(each_file, fasta.display, number, fasta,
                         *search.of_file(number), *rna)
    finally:
        for fasta in fastas:
            fasta.close()
        if search is not None:
            search.close()
        for _, descriptor in args.shared_input:
            if descriptor is not None:
                os.close(descriptor)


# --- Command line.

def positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= MAX_THREADS:
        raise argparse.ArgumentTypeError(
            "not a whole number from 1 to %d: %r" % (MAX_THREADS, text))
    return value


def mismatches(text):
    if not text.isdigit() or not text.isascii():
        raise argparse.ArgumentTypeError(
            "not a whole number of 0 or more: %r" % text)
    return int(text)


def byte_count(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("not a positive whole number: %r" %
                                         text)
    return value


class PrintVersion(argparse.Action):
    """--version: printed as rkfind prints its own, and failing as a run
    does when standard output cannot be written."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        out = Output()
        out.write(b"%s %s\n" % (parser.prog.encode(), VERSION.encode()))
        try:
            out.flush()
        except Failed as failure:
            say("%s: %s" % (parser.prog, failure))
            parser.exit(1)
        parser.exit(0)


def say(message):
    """One line on standard error, when there is one."""
    if sys.stderr is not None:
        print(message, file=sys.stderr)


def hold_standard_descriptors():
    """Opens /dev/null, read-only, on whichever of descriptors 0 to 2 is
    closed, so that no file opened later takes its place and is handed to
    rkfind as its input or output: a closed standard output then fails its
    first write, as rkfind's does."""
    for descriptor in range(3):
        try:
            os.fstat(descriptor)
        except OSError:
            os.open(os.devnull, os.O_RDONLY)  # the lowest free descriptor


def end_on_signal(number, _frame):
    raise Interrupted(number)


def run_tool(program, argv, parse_options, run):
    """A tool's life: its options parsed (exit status 2 when bad), `run(args,
    work, out)` called with a function that makes the temporary folder under
    $TMPDIR when first needed, and the folder removed however the run ends.
    Returns the exit status: 0, 1 for a failed run, 2 for refused input,
    128 and the number of a signal that ended it."""
    hold_standard_descriptors()
    args = parse_options(argv)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end_on_signal)
    folder = []

    def work():
        if not folder:
            folder.append(tempfile.mkdtemp(prefix=program + "."))
        return folder[0]

    try:
        args.rkfind = rkfind_to_run(args.rkfind)
        run(args, work, Output())
    except Refused as refusal:
        say("%s: refused: %s" % (program, refusal))
        return 2
    except Failed as failure:
        say("%s: %s" % (program, failure))
        return 1
    except OSError as error:
        # One not met where it could be named: still one line, no trace.
        say("%s: %s" % (program, error))
        return 1
    except KeyboardInterrupt:
        return 130
    except Interrupted as interrupted:
        return 128 + interrupted.args[0]
    finally:
        if folder:
            shutil.rmtree(folder[0], ignore_errors=True)
    return 0


