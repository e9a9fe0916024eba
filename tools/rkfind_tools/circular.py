"""Circular records (-c): where each record's sequence lies in a FASTA
file's text, the junctions that join each record's end to its start (a file
rkfind searches in the same run), and a search's answer with the hits that
run past a record's end dropped and those across its origin merged in."""

import array
import bisect
import itertools
import os

from rkfind_tools.cli import Failed
from rkfind_tools.fasta import INF, line_end_length, line_ends, text_of
from rkfind_tools.fasta_files import Fasta, read_or_fail
from rkfind_tools.protocol import all_positions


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
                length = len(line) - line_end_length(line)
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
                dropped += line_ends(piece, counted, header)
                counted = header
                yield at + header, at + header - dropped
            dropped += line_ends(piece, counted)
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


