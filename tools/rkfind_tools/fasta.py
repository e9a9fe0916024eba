"""FASTA records: the one rule by which a FASTA file's bytes become
rkfind's text (a line feed, or a carriage return and line feed, ends a line
and is no part of the text; a lone carriage return is data), and the
records of a file read a piece at a time, each found from the text
positions of rkfind's hits."""

import bisect
import os

from rkfind_tools.cli import Failed

# Files are read in pieces of this size: rkfind's answers (which it writes
# to a temporary file), the FASTA files' '>' bytes and header lines, and with
# -i the sequence up to the hits. Nothing is read or held whole.
READ_BYTES = 1 << 20
INF = float("inf")


def text_of(raw):
    """The text of some lines of a file: line feeds and carriage return and
    line feed pairs dropped, a lone carriage return kept as data."""
    if b"\r" in raw:
        raw = raw.replace(b"\r\n", b"")
    return raw.replace(b"\n", b"")


def line_ends(piece, start=0, end=None):
    """How many bytes of piece[start:end] are line ends, and so no text: its
    line feeds and the carriage returns before them (a pair cut by `end` is
    the next span's)."""
    if end is None:
        end = len(piece)
    return piece.count(b"\n", start, end) + piece.count(b"\r\n", start, end)


def line_end_length(line):
    """The length of the line end that a line, read with its line feed,
    ends with: 2 for a carriage return and line feed, 1 for a line feed,
    0 at the end of a file without one."""
    if line.endswith(b"\r\n"):
        return 2
    return 1 if line.endswith(b"\n") else 0


def text_length(fd, size):
    """The length of a FASTA file's text, read `size` bytes at a time."""
    at = dropped = 0
    before = b""
    while True:
        piece = os.pread(fd, size, at)
        if not piece:
            return at - dropped
        dropped += line_ends(piece)
        if before == b"\r" and piece.startswith(b"\n"):
            dropped += 1  # a pair cut by the pieces
        before = piece[-1:]
        at += len(piece)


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
            line_ends(self.piece, at, upto)

    def _line(self, offset):
        """The line from `offset` with its line feed (none at the end of the
        file)."""
        parts = []
        while True:
            start = offset - self.piece_at
            if 0 <= start < len(self.piece):
                piece = self.piece
            else:
                piece, start = os.pread(self.fd, self.size, offset), 0
                if not piece:
                    return b"".join(parts)
            end = piece.find(b"\n", start)
            if end >= 0:
                parts.append(piece[start:end + 1])
                return b"".join(parts)
            parts.append(piece[start:])
            offset += len(piece) - start

    def _open(self, offset, position):
        header = self._line(offset)
        words = header[1:].split(None, 1)
        self.name = words[0] if words else b""
        self.start = position + len(header) - line_end_length(header)
        self.sequence_at = offset + len(header)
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
            held = text_of(raw)
            if len(raw) == size + 1 and not raw.endswith(b"\n"):
                held = held[:-1]
            if last <= held_at + len(held):
                self.window = (held_at, held)
                return held[first - held_at:last - held_at]
            if len(raw) <= size:
                raise self._changed()
            size *= 2


