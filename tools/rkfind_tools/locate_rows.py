"""rkfind-locate's rows: the hits of every search in one FASTA file, merged
in the order of the rows (record, start, motif, strand) and written in
slices through %-templates, with the bytes found read back from the file
where what was found is not the string searched."""

import bisect
import itertools
import operator

from rkfind_tools.fasta import Records
from rkfind_tools.motifs import RNA_AS_DNA, mismatch_counter, \
    reverse_complement
from rkfind_tools.output import escaped, interleaved
from rkfind_tools.search import merged_batches

GTF_SOURCE = b"rkfind"


class FileRows:
    """The rows of one file, written in order (record, start, motif,
    strand) while rkfind's answers are read: each answer is sorted, and
    they are merged a batch at a time, every batch ending at the smallest of
    the last positions that the answers have read, so that no answer holds
    more than a piece of its text. The rows of up to SLICE positions are
    formatted by one % of their templates joined, not row by row."""

    SLICE = 4096
    # The hits of a slice are read back from one read of the text they span
    # when it is at most this long.
    SPAN_BYTES = 1 << 20

    def __init__(self, args, motifs, pairs, searches, dna_from=None):
        self.bed = args.bed
        self.gtf = args.gtf
        self.show_matched = not (args.bed or args.gtf or args.hide_matched)
        # With -m, the mismatches of each hit: a TSV column, the score of
        # BED and GTF.
        self.scored = args.max_mismatch is not None
        self.near = bool(args.max_mismatch)
        # The bytes of a hit are read back from the file when what was found
        # is not the string searched (with -i, -d or -m), and shown or
        # counted.
        self.read_back = self.near or self.show_matched and (
            args.ignore_case or args.degenerate)
        self.motifs = motifs
        self.pairs = pairs
        self.minus = [strand == b"-" for _, strand, _ in pairs]
        self.searches = searches
        self.counters = None
        if self.near:
            self.counters = OnDemand(lambda number: pair_counter(
                searches, pairs[number][2], args, dna_from))
        self.count = len(pairs)
        self.lengths = [len(searches[search]) for _, _, search in pairs]
        self.longest = max(self.lengths)
        # TSV and GTF starts count from 1, BED's from 0.
        self.first = 0 if self.bed else 1
        # With -c, where the records' sequences end (a hit may run past).
        self.layout = None
        self.records = None
        self.templates_of = None  # the record the templates are for
        self.templates = None
        self.shared = None
        # A key of the merge of several searches stands for the pairs from
        # `number` to `number + span[number]`; see write.
        self.keyed = None
        self.span = [1] * self.count
        self.spanned = False
        self.grouped = None
        self.grouped_shared = None

    def row_parts(self, seq_id, number, strand, search):
        """A pair's row in a record, cut where its start and end go: the
        text before them, and after them the text with %s for the bytes
        found and %d for the mismatches where they are read back."""
        name, motif, _ = self.motifs[number]
        score = b"%d" if self.near else b"0"
        if self.bed:
            return (b"%s\t" % seq_id,
                    b"\t%s\t%s\t%s\n" % (escaped(name), score, strand))
        if self.gtf:
            return (b"%s\t%s\tlocation\t" % (seq_id, GTF_SOURCE),
                    b"\t%s\t%s\t.\tgene_id \"%s\"; \n" % (
                        score, strand, escaped(name)))
        head = b"%s\t%s\t%s\t%s\t" % (seq_id, escaped(name), escaped(motif),
                                       strand)
        tail = b""
        if self.show_matched:
            if self.read_back:
                tail += b"\t%s"
            else:
                # An exact search found the string searched.
                found = self.searches[search]
                tail += b"\t%s" % escaped(reverse_complement(found)
                                          if strand == b"-" else found)
        if self.scored:
            tail += b"\t" + score
        return head, tail + b"\n"

    def row_templates(self, record):
        """For each pair, its row in this record: in `templates` with %d for
        the start and the end (and %s for the bytes found, %d for the
        mismatches, where they are read back), in `shared` with %s for
        both; in `grouped` and `grouped_shared`, the rows of a key's pairs.
        Each is made when a row first needs it (a record's rows use few of
        the pairs of a large library), and at most OnDemand.HELD are
        kept."""
        if self.templates_of == record.start:
            return self.templates
        seq_id = escaped(record.name)

        def template(number, middle):
            head, tail = self.row_parts(seq_id, *self.pairs[number])
            return head + middle + tail

        self.templates = OnDemand(lambda number: template(number, b"%d\t%d"))
        self.shared = OnDemand(lambda number: template(number, b"%s"))
        # The rows of each key's pairs, one after another.
        self.grouped = OnDemand(lambda number: b"".join(
            self.templates[pair]
            for pair in range(number, number + self.span[number])))
        self.grouped_shared = OnDemand(lambda number: b"".join(
            self.shared[pair]
            for pair in range(number, number + self.span[number])))
        self.templates_of = record.start
        return self.templates

    def found_bytes(self, record, position, length):
        """The bytes of the hit at a text position, those past the end of a
        circular record's sequence taken from its start."""
        if self.layout is not None:
            end = self.layout.ends[self.layout.record_of(position)]
            if position + length > end:
                return record.sequence(position, end) + record.sequence(
                    record.start, record.start + position + length - end)
        return record.sequence(position, position + length)

    def read_back_columns(self, record, starts, ends, numbers):
        """The values of rows read back from the file, one row for each
        hit from `starts` to `ends` (record positions, sorted by start) of
        the pair in `numbers`: their bytes sliced from one read of the text
        they span, when it is short, else read hit by hit."""
        if ends and max(ends) - starts[0] <= self.SPAN_BYTES:
            base = starts[0]
            held = record.sequence(record.start + base,
                                   record.start + max(ends))
            found = [held[start - base:end - base]
                     for start, end in zip(starts, ends)]
        else:
            found = [record.sequence(record.start + start, record.start + end)
                     for start, end in zip(starts, ends)]
        columns = [[start + self.first for start in starts], ends]
        if self.show_matched:
            minus = self.minus
            columns.append([reverse_complement(bytes_found) if minus[number]
                             else bytes_found
                             for bytes_found, number in zip(found, numbers)])
        if self.near:
            counters = self.counters
            columns.append([counters[number](bytes_found)
                            for bytes_found, number in zip(found, numbers)])
        return interleaved(*columns)

    def read_back_values(self, record, position, start, numbers):
        """The values of the rows of one hit read back from the file: for
        each pair, its start and end, then what it shows of the bytes
        found."""
        found = self.found_bytes(record, position,
                                 self.lengths[numbers[0]])
        values = []
        for number in numbers:
            values += (start, start - self.first + self.lengths[number])
            if self.show_matched:
                values.append(reverse_complement(found) if self.minus[number]
                              else found)
            if self.near:
                values.append(self.counters[number](found))
        return values

    def write(self, out, fasta, answers, marks, size):
        """Merges the answers (an Answer for each search; `marks`, the text
        positions of every '>') and writes the rows."""
        self.records = Records(fasta, marks, size, self.read_back)
        pairs_of = {}
        for number, (_, _, search) in enumerate(self.pairs):
            pairs_of.setdefault(search, []).append(number)
        # When each search's pairs follow one another in the rows' order (a
        # palindrome's + and -), a key stands for all of them, else for one.
        if all(numbers == list(range(numbers[0], numbers[0] + len(numbers)))
               for numbers in pairs_of.values()):
            self.keyed = {search: numbers[:1]
                          for search, numbers in pairs_of.items()}
            for numbers in pairs_of.values():
                self.span[numbers[0]] = len(numbers)
            self.spanned = max(self.span) > 1
        else:
            self.keyed = pairs_of
        for batch in merged_batches(answers):
            if len(batch) == 1:
                search, positions = batch[0]
                self.one_search(out, positions, pairs_of[search])
            else:
                self.many_searches(out, batch)

    def one_search(self, out, positions, numbers):
        """Rows from the sorted positions of one search; at each position,
        one row for each of its pairs, in their order."""
        length = self.lengths[numbers[0]]
        at = 0
        while at < len(positions):
            record = self.records.at(positions[at])
            end = bisect.bisect_left(positions, record.end, at)
            low = bisect.bisect_left(positions, record.start, at, end)
            # With -c, a hit running past the end crosses the origin: the
            # others are gone.
            high = end if self.layout is not None else bisect.bisect_right(
                positions, record.end - length, low, end)
            for piece in range(low, high, self.SLICE):
                self.search_rows(out, record, positions[
                    piece:min(piece + self.SLICE, high)], numbers, length)
            at = end

    def search_rows(self, out, record, positions, numbers, length):
        templates = self.row_templates(record)
        starts = list(map(operator.sub, positions,
                          itertools.repeat(record.start - self.first)))
        ends = list(map(operator.sub, positions,
                        itertools.repeat(record.start - length)))
        if self.read_back and self.layout is None and len(numbers) == 1:
            shifted = [start - self.first for start in starts]
            values = self.read_back_columns(
                record, shifted, [start + length for start in shifted],
                numbers * len(positions))
            template = templates[numbers[0]]
        elif self.read_back:
            values = []
            for position, start in zip(positions, starts):
                values += self.read_back_values(record, position, start,
                                                numbers)
            template = b"".join(templates[number] for number in numbers)
        elif len(numbers) == 1:
            values = interleaved(starts, ends)
            template = templates[numbers[0]]
        else:
            # The start and end of a position are formatted once for all
            # its rows.
            numbered = (b"%d\t%d\n" * len(starts) %
                        tuple(interleaved(starts, ends))).split(b"\n")
            numbered.pop()
            values = interleaved(*[numbered] * len(numbers))
            template = b"".join(self.shared[number] for number in numbers)
        out.write(template * len(positions) % tuple(values))

    def many_searches(self, out, batch):
        """Rows from the positions of several searches, ordered by position
        and pair through one sort of position * pairs + pair (the first of
        the pairs the key stands for)."""
        count = self.count
        keys = []
        for search, positions in batch:
            for number in self.keyed[search]:
                keys += map(operator.add, map(operator.mul, positions,
                                              itertools.repeat(count)),
                            itertools.repeat(number))
        keys.sort()
        at = 0
        while at < len(keys):
            record = self.records.at(keys[at] // count)
            end = bisect.bisect_left(keys, record.end * count, at)
            low = bisect.bisect_left(keys, record.start * count, at, end)
            for piece in range(low, end, self.SLICE):
                self.mixed_rows(out, record, keys[
                    piece:min(piece + self.SLICE, end)])
            at = end

    def mixed_rows(self, out, record, keys):
        """Rows from keys inside one record's text, from its sequence's
        start on; those that would run past its end are dropped."""
        templates = self.row_templates(record)
        shifted = list(map(operator.sub, keys,
                           itertools.repeat(record.start * self.count)))
        starts = list(map(operator.floordiv, shifted,
                          itertools.repeat(self.count)))
        numbers = list(map(operator.mod, shifted,
                           itertools.repeat(self.count)))
        ends = list(map(operator.add, starts,
                        map(self.lengths.__getitem__, numbers)))
        limit = record.end - record.start
        # Some may run past the end; with -c, only those across the origin
        # are left.
        if self.layout is None and starts[-1] + self.longest > limit:
            kept = [row for row, end in enumerate(ends) if end <= limit]
            starts = [starts[row] for row in kept]
            numbers = [numbers[row] for row in kept]
            ends = [ends[row] for row in kept]
            if not kept:
                return
        if self.read_back and self.layout is None and not self.spanned:
            values = self.read_back_columns(record, starts, ends, numbers)
            template = b"".join(map(templates.__getitem__, numbers))
        elif self.read_back:
            values = []
            for start, number in zip(starts, numbers):
                values += self.read_back_values(
                    record, record.start + start, start + self.first,
                    range(number, number + self.span[number]))
            template = b"".join(map(self.grouped.__getitem__, numbers))
        elif not self.spanned:
            values = interleaved(
                list(map(operator.add, starts, itertools.repeat(self.first))),
                ends)
            template = b"".join(map(templates.__getitem__, numbers))
        else:
            # The start and end of a key are formatted once for all its rows.
            numbered = (b"%d\t%d\n" * len(starts) % tuple(interleaved(
                list(map(operator.add, starts, itertools.repeat(self.first))),
                ends))).split(b"\n")
            numbered.pop()
            values = list(itertools.chain.from_iterable(map(
                itertools.repeat, numbered,
                map(self.span.__getitem__, numbers))))
            template = b"".join(map(self.grouped_shared.__getitem__, numbers))
        out.write(template % tuple(values))


class OnDemand(dict):
    """Row templates or mismatch counters by pair number, each made by
    `make` when first asked for; when HELD are kept, they are all let go
    before the next is made, so that their memory does not grow with the
    library."""

    HELD = 1 << 14

    def __init__(self, make):
        super().__init__()
        self.make = make

    def __missing__(self, number):
        if len(self) >= self.HELD:
            self.clear()
        made = self[number] = self.make(number)
        return made


def pair_counter(searches, search, args, dna_from):
    """The mismatch counter of a search; one from `dna_from` on reads the
    record with U as T."""
    counter = mismatch_counter(searches[search], args.degenerate,
                               args.ignore_case)
    if dna_from is not None and search >= dna_from:
        return read_as_dna(counter)
    return counter


def read_as_dna(counter):
    """A mismatch counter that reads a window's U as T (u as t)."""
    return lambda window: counter(window.translate(RNA_AS_DNA))

