"""rkfind-amplicon's products: the sites of each primer's search placed in
their records and paired, as a PCR pairs them, into products on both
strands, and their rows written in order."""

import heapq

from rkfind_tools.amplicon_sites import CHUNK_SITES, SiteList, SpillFile
from rkfind_tools.fasta import INF, Records
from rkfind_tools.motifs import mismatch_counter, reverse_complement
from rkfind_tools.output import escaped, interleaved
from rkfind_tools.search import merged_batches

# The ends of a product: the site it starts from and the site it ends at.
FIRST, SECOND = 0, 1


# --- Products.

class RecordProducts:
    """The products of one record, found as its sites come in order of
    position. A first site waits (start, key, mismatches) until no second
    site in reach can come any more and no product can come before its own:
    with a bound on the length, once the sites have passed it by the bound;
    else at the record's end. Then its products are handed out, in order,
    from the second sites kept for its key (pair and strand): those from
    the oldest waiting first site of the key on. Each key's sites and the
    waiting first sites are lists that keep what memory does not hold in
    the temporary folder. With -c, the second sites near the record's start
    are also kept, to end products that run across its origin."""

    def __init__(self, record, length, max_length, ends, spill):
        self.record = record
        self.length = length  # the sequence's length, with -c, else None
        self.max_length = max_length
        self.ends = ends  # each key's site lengths: (first, second)
        self.spill = spill
        self.waiting = SiteList(3, spill)
        # Each key's lists, made at its first site: a record meets few of
        # many pairs' sites.
        self.seconds = {}
        self.early = None if length is None else {}
        self.pending = {}  # each key's waiting first sites
        self.ended = False

    def first_site(self, key, start, mismatches):
        self.waiting.append(start, key, mismatches)
        self.pending[key] = self.pending.get(key, 0) + 1

    def second_site(self, key, start, mismatches):
        # Only a waiting first site, or one before the origin with -c, can
        # make a product end here.
        if self.pending.get(key):
            self._list(self.seconds, key).append(start, mismatches)
        if self.early is not None and (not self.max_length or
                                       start < self.max_length):
            self._list(self.early, key).append(start, mismatches)

    def _list(self, lists, key):
        if key not in lists:
            lists[key] = SiteList(2, self.spill)
        return lists[key]

    def settled(self, position):
        """The groups of first sites whose products are settled once the
        sites before `position` (record coordinates) are all in."""
        if self.max_length:
            yield from self._groups(position - self.max_length)

    def rest(self):
        """The groups left at the record's end."""
        self.ended = True
        yield from self._groups(INF)

    def _groups(self, bound):
        """(start, [(key, mismatches)] by key) of the first sites that
        start at or before `bound`, one start at a time; each group's second
        sites are kept until the next group is asked for."""
        waiting = self.waiting
        while waiting.head < len(waiting) and \
                waiting.start_at(waiting.head) <= bound:
            start = waiting.start_at(waiting.head)
            group = []
            while waiting.head < len(waiting) and \
                    waiting.start_at(waiting.head) == start:
                _, key, mismatches = waiting.site(waiting.head)
                group.append((key, mismatches))
                waiting.head += 1
            group.sort()
            yield start, group
            waiting.drop_before(waiting.head)
            for key, _ in group:
                # A later first site of the key starts after this one.
                self.pending[key] -= 1
                seconds = self._list(self.seconds, key)
                seconds.drop_before(len(seconds) if not self.pending[key]
                                    else seconds.first_from(start + 1, 0))

    def second_ranges(self, start, key):
        """(sites, low, high, shift) of the second sites that end the
        products of a first site of `key` at `start`, in order of end: on
        the record from its start on, ending at or after its end; with -c at
        the record's end, then those before its start, one turn further
        (`shift` added)."""
        first, second = self.ends[key]
        bound = self.max_length
        seconds = self._list(self.seconds, key)
        low = seconds.first_from(max(start, start + first - second), 0)
        high = seconds.first_from(start + bound - second + 1, low) if bound \
            else len(seconds)
        ranges = [(seconds, low, high, 0)]
        if self.ended and self.early is not None:
            early, turn = self._list(self.early, key), self.length
            low = early.first_from(start + first - second - turn, 0)
            high = early.first_from(start, low)
            if bound:
                high = min(high, early.first_from(
                    start + bound - second - turn + 1, low))
            ranges.append((early, low, high, turn))
        return ranges



class FileProducts:
    """The rows of one file's products, written in order (record, start,
    end, pair, strand) as rkfind's answers are merged: each first site's
    products from its key's second sites, a chunk at a time, all of one key
    formatted by one % of their template repeated."""

    def __init__(self, args, pairs, searches, roles, work):
        self.args = args
        self.pairs = pairs
        self.searches = searches
        self.roles = roles
        self.lengths = [len(search) for search in searches]
        self.counters = [mismatch_counter(search, True, args.ignore_case)
                         for search in searches] if args.max_mismatch \
            else None
        self.read_back = not args.no_sequence or bool(args.max_mismatch)
        # A key for each pair and strand: pair * 2 + strand, the rows' order.
        self.ends = [(len(pair.forward), len(pair.reverse)) if strand == 0
                     else (len(pair.reverse), len(pair.forward))
                     for pair in pairs for strand in (0, 1)]
        self.spill = SpillFile(work, args.chunk_sites or CHUNK_SITES)
        self.records = None
        self.layout = None
        self.products = None

    def write(self, out, fasta, answers, marks, layout):
        self.records = Records(fasta, marks, self.args.read_bytes,
                               self.read_back)
        self.layout = layout
        try:
            for batch in merged_batches(answers):
                hits = sorted((position, search) for search, positions in
                              batch for position in positions)
                at = 0
                while at < len(hits):
                    position = hits[at][0]
                    upto = at + 1
                    while upto < len(hits) and hits[upto][0] == position:
                        upto += 1
                    self.sites(out, position,
                               [search for _, search in hits[at:upto]])
                    at = upto
            self.finish(out)
        finally:
            self.spill.close()

    def sites(self, out, position, searches):
        """The sites of some searches at one text position: first sites
        before second sites, since a product may start and end its second
        site at the same place."""
        if self.products is not None and not self.records.holds(position):
            self.finish(out)
        record = self.records.at(position)
        if position < record.start:
            return  # in the lines before the first header, or in a header
        if self.products is None:
            self.begin(record)
        start = position - record.start
        found = []
        for search in searches:
            length = self.lengths[search]
            if self.layout is None and position + length > record.end:
                continue  # runs into the next record's header
            mismatches = 0
            if self.counters is not None:
                mismatches = self.counters[search](
                    self.sequence(start, start + length))
            found.append((search, mismatches))
        for end in (FIRST, SECOND):
            for search, mismatches in found:
                for role in self.roles[search]:
                    if role.end != end:
                        continue
                    key = role.pair * 2 + role.strand
                    if end == FIRST:
                        self.products.first_site(key, start, mismatches)
                    else:
                        self.products.second_site(key, start, mismatches)
        for first_start, group in self.products.settled(start):
            self.write_group(out, first_start, group)

    def begin(self, record):
        length = None
        if self.layout is not None:
            number = self.layout.record_of(record.start)
            length = self.layout.ends[number] - self.layout.starts[number]
        self.spill.clear()
        self.products = RecordProducts(record, length, self.args.max_length,
                                       self.ends, self.spill)

    def finish(self, out):
        if self.products is not None:
            for first_start, group in self.products.rest():
                self.write_group(out, first_start, group)
            self.products = None

    def sequence(self, start, end):
        """The bases of the record from `start` to `end` (record
        coordinates), those past a circular record's end from its start."""
        record = self.products.record
        length = self.products.length
        if length is None or end <= length:
            return record.sequence(record.start + start, record.start + end)
        parts = []
        while start < end:
            upto = min(end, length)
            parts.append(record.sequence(record.start + start,
                                         record.start + upto))
            start, end = 0, end - length
        return b"".join(parts)

    def template(self, start, key, first_mismatches):
        """A row of the products of a first site, with %d for the end and
        the second site's mismatches (TSV: the end, the length and them;
        BED: the end and the sum of both), and %s for the amplicon."""
        pair, strand = self.pairs[key // 2], key % 2
        seq_id, name = self.products.record.name, pair.name
        sign = b"-" if strand else b"+"
        sequence = b"" if self.args.no_sequence else b"\t%s"
        if self.args.bed:
            return escaped(b"%s\t%d\t" % (seq_id, start)) + b"%d\t" + \
                escaped(name) + b"\t%d\t" + sign + sequence + b"\n"
        head = escaped(b"%s\t%s\t%s\t%d\t" % (seq_id, name, sign, start + 1))
        # fwdMismatches, revMismatches: the first site's are the forward
        # primer's on +, the reverse primer's on -.
        if strand == 0:
            return head + b"%%d\t%%d\t%d\t%%d" % first_mismatches + \
                sequence + b"\n"
        return head + b"%%d\t%%d\t%%d\t%d" % first_mismatches + sequence + \
            b"\n"

    def values(self, start, strand, first_mismatches, ends, mismatches):
        """The values of rows of products from `start` to `ends`."""
        if self.args.bed:
            columns = [ends, [first_mismatches + count
                              for count in mismatches]]
        else:
            columns = [ends, [end - start for end in ends], mismatches]
        if not self.args.no_sequence:
            amplicons = [self.sequence(start, end) for end in ends]
            if strand:
                amplicons = list(map(reverse_complement, amplicons))
            columns.append(amplicons)
        return interleaved(*columns)

    def write_group(self, out, start, group):
        """The rows of the first sites at one start, by end, pair, strand:
        one key's straight from its second sites, several keys' merged."""
        if len(group) == 1:
            key, first_mismatches = group[0]
            template = self.template(start, key, first_mismatches)
            for piece, shift in self.second_pieces(start, key):
                ends = [site + shift for site in piece[::2]]
                mismatches = piece[1::2].tolist()
                if not self.args.no_sequence:
                    # One product's bases at a time, however long.
                    for end, count in zip(ends, mismatches):
                        out.write(template % tuple(self.values(
                            start, key % 2, first_mismatches, [end],
                            [count])))
                    continue
                out.write(template * len(ends) % tuple(self.values(
                    start, key % 2, first_mismatches, ends, mismatches)))
            return
        streams = [self.product_ends(start, key) for key, _ in group]
        templates = {key: self.template(start, key, first_mismatches)
                     for key, first_mismatches in group}
        first_of = dict(group)
        rows = []
        for end, key, mismatches in heapq.merge(*streams):
            rows.append(templates[key] % tuple(self.values(
                start, key % 2, first_of[key], [end], [mismatches])))
            if len(rows) >= CHUNK_SITES:
                out.write(b"".join(rows))
                rows = []
        out.write(b"".join(rows))

    def second_pieces(self, start, key):
        """The second sites of the products of a first site of `key` at
        `start`, in pieces, each with what to add to its positions to make
        their ends."""
        second = self.ends[key][1]
        for sites, low, high, shift in self.products.second_ranges(start,
                                                                   key):
            for piece in sites.pieces(low, high):
                yield piece, shift + second

    def product_ends(self, start, key):
        """(end, key, mismatches) of the products of a first site of `key`
        at `start`, by end."""
        for piece, shift in self.second_pieces(start, key):
            for at in range(0, len(piece), 2):
                yield piece[at] + shift, key, piece[at + 1]


