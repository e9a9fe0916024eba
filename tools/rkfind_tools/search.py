"""One rkfind run for every search in every FASTA file of a tool, and its
answers handed to the tool file by file: sorted, with -c the circular
records' hits across their origins merged in, with RNA the minus strand's
hits in a copy with U as T; several answers merged a batch at a time."""

import bisect
import heapq
import itertools
import os

from rkfind_tools.circular import CircularAnswer, circular_layouts
from rkfind_tools.fasta import READ_BYTES
from rkfind_tools.fasta_files import holds_rna, open_fasta, read_or_fail, \
    rna_copy
from rkfind_tools.protocol import Answer, all_positions, run_groups

# The answers merged at once hold at most about this much of their text,
# shared out among them (each at least MIN_READ_BYTES).
HELD_BYTES = 2 << 20
MIN_READ_BYTES = 4096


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


def merged_batches(answers):
    """The positions of several sorted answers merged a batch at a time:
    lists of (search, positions), every batch ending at the smallest of the
    last positions that the answers have read, so that no answer holds more
    than a piece of its text.

    Two heaps keep each step to the searches it touches: one of each
    search's last position read (the batch's bound is its top), one of each
    search's next position not yet merged (the searches in the batch are
    those on top up to the bound). A merge of R positions of S searches in
    B batches costs O((R + B) log S), not O(B S)."""
    held = [None] * len(answers)  # each search's positions read, or None
    taken = [0] * len(answers)  # how many of them are merged
    lasts, nexts = [], []  # heaps of (position, search)
    for search, answer in enumerate(answers):
        _refill(answer, search, held, taken, lasts, nexts)
    while True:
        # An entry whose search has read on, or ended, is stale.
        while lasts and (held[lasts[0][1]] is None or
                         held[lasts[0][1]][-1] != lasts[0][0]):
            heapq.heappop(lasts)
        if not lasts:
            return
        bound = lasts[0][0]
        batch, exhausted = [], []
        while nexts and nexts[0][0] <= bound:
            _, search = heapq.heappop(nexts)
            positions, first = held[search], taken[search]
            upto = bisect.bisect_right(positions, bound, first)
            batch.append((search, positions[first:upto]))
            taken[search] = upto
            if upto < len(positions):
                heapq.heappush(nexts, (positions[upto], search))
            else:
                exhausted.append(search)
        batch.sort()  # by search, as its readers have them
        yield batch
        for search in exhausted:
            _refill(answers[search], search, held, taken, lasts, nexts)


def _refill(answer, search, held, taken, lasts, nexts):
    """Reads a search's next piece of positions, or marks it ended."""
    positions = answer.take()
    if not positions:
        held[search] = None
        return
    held[search], taken[search] = positions, 0
    heapq.heappush(lasts, (positions[-1], search))
    heapq.heappush(nexts, (positions[0], search))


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


