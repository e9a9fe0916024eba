"""One rkfind run for every search in every FASTA file of a tool, and its
answers handed to the tool file by file: sorted, with -c the circular
records' hits across their origins merged in, with RNA the minus strand's
hits in a copy with U as T; several answers merged a batch at a time."""

import bisect
import heapq
import itertools
import os

from rkfind_tools.circular import CircularAnswer, circular_layouts
from rkfind_tools.fasta import INF, READ_BYTES
from rkfind_tools.fasta_files import holds_rna, open_fasta, read_or_fail, \
    rna_copy
from rkfind_tools.protocol import Answer, all_positions, run_groups

# The answers merged at once hold at most about this much of their text,
# shared out among them (each at least MIN_READ_BYTES).
HELD_BYTES = 2 << 20
MIN_READ_BYTES = 4096
# A merge of answers takes about this many positions at once.
BATCH_POSITIONS = 1 << 17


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


