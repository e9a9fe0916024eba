"""rkfind-offtarget's searches and sites: the string rkfind searches for
each guide on each strand (grouped by the mismatch bound it runs with), and
the rows of one FASTA file, each candidate window from rkfind's hits
checked against the guide's rule in the order of the rows."""

import bisect

from rkfind_tools.fasta import INF, Records, text_length
from rkfind_tools.motifs import reverse_complement
from rkfind_tools.offtarget_input import BASE_BIT, LETTER_N
from rkfind_tools.search import merged_batches

# A genome byte as the rule reads it: its base (either case, U as T), or X
# for any other byte, which only N accepts.
BASE_OF = bytes(byte if byte in b"ACGT" else
                ord("T") if byte == ord("U") else ord("X")
                for byte in bytes(range(256)).upper())
COMPLEMENT_BASE = bytes.maketrans(b"ACGT", b"TGCA")
# A site on the minus strand is written from its bases, complemented (U
# pairs with A), with N for any other byte; read backwards.
MINUS_SITE = BASE_OF.translate(COMPLEMENT_BASE).translate(
    bytes.maketrans(b"X", b"N"))
# A genome byte's code in a window's code: one bit for each base (A 1, C 2,
# G 4, T 8), either case, U as T; 0 for any other byte, which no set of
# bases holds. The minus strand's code is that of the complement.
PLUS_CODE = bytes(BASE_BIT.get(base, 0) for base in BASE_OF)
MINUS_CODE = bytes(BASE_BIT.get(base, 0)
                   for base in BASE_OF.translate(COMPLEMENT_BASE))
# A shard's row leads with its key in the whole run's order: the file's
# number, the record's text position, the position, the strand, the guide's
# number among all guides.
SHARD_KEY = b"%d\t%d\t%d\t%d\t%d\t"


def searched_span(guide):
    """The first and last positions of the window that rkfind searches for
    a guide: those the guide counts, else the pattern's letters, else the
    first position alone (every window is then a site of its PAM)."""
    if guide.counted:
        return guide.counted[0], guide.counted[-1]
    if guide.fixed:
        return guide.fixed[0], guide.fixed[-1]
    return 0, 0


def guide_search(guide, pattern):
    """The string rkfind searches for a guide on the plus strand, where in
    the window it starts, and the bound it is searched with.

    Inside the span, a position the guide counts holds the query's letter,
    which rkfind --iupac -i matches exactly as the rule does (a base of its
    set, either case, U as T; any other byte differs). A pattern letter
    matches a site's base, so it adds no mismatch at a site. A position
    where both have N accepts any byte here, but rkfind's N does not match
    a byte other than a base: each such position may add one mismatch, so
    the bound grows by their number and no site is lost."""
    first, last = searched_span(guide)
    upper = guide.query.upper()
    letters = bytes(pattern[at] if pattern[at] != LETTER_N else upper[at]
                    for at in range(first, last + 1))
    free = sum(first <= at <= last for at in guide.free)
    return letters, first, min(guide.most, len(guide.counted)) + free


class SearchPlan:
    """The searches grouped by the bound rkfind runs them with (one run for
    each bound): the strings of each group, and for each search, in the
    order of all groups' searches, the (guide number, strand, offset) it
    finds, strand 0 for + and 1 for -, offset the search's place in the
    window on the plus strand."""

    def __init__(self, guides, pattern):
        self.groups = {}  # bound: ({string: search number}, [string])
        self.pairs = []
        length = len(pattern)
        for number, guide in enumerate(guides):
            letters, first, bound = guide_search(guide, pattern)
            last = first + len(letters) - 1
            self._add(bound, letters, (number, 0, first))
            self._add(bound, reverse_complement(letters),
                      (number, 1, length - 1 - last))

    def _add(self, bound, letters, pair):
        index, strings = self.groups.setdefault(bound, ({}, []))
        if letters not in index:
            index[letters] = len(strings)
            strings.append(letters)
        key = (bound, index[letters])
        self.pairs.append((key, pair))

    def ordered(self):
        """The bounds in order, each with its strings, and the pairs of
        every search, numbered through the groups in that order."""
        bounds = sorted(self.groups)
        base, first = {}, 0
        for bound in bounds:
            base[bound] = first
            first += len(self.groups[bound][1])
        pairs_of = [[] for _ in range(first)]
        for (bound, search), pair in self.pairs:
            pairs_of[base[bound] + search].append(pair)
        return [(bound, self.groups[bound][1]) for bound in bounds], pairs_of


# --- The sites.

def window_code(window, minus):
    """The window's bases in the guide's orientation as one number, byte i
    the bit of the base at position i (see PLUS_CODE): masked with a
    guide's sets, a byte is not 0 where its base is in the set."""
    if minus:
        return int.from_bytes(window.translate(MINUS_CODE)[::-1], "big")
    return int.from_bytes(window.translate(PLUS_CODE), "big")


def missed_of(guide, code, sevens):
    """The mismatches of a window's code for a guide, 0x80 at each missed
    position, or None when a letter of the pattern does not match.

    Each byte of `code & sets` is at most 15: adding 0x7F to every byte
    (`sevens`) sets its high bit exactly when it is not 0, and never
    carries into the next byte."""
    if ((code & guide.fixed_sets) + sevens) & guide.fixed_high != \
            guide.fixed_high:
        return None
    return guide.counted_high & ~((code & guide.counted_sets) + sevens)


def site_of(window, minus, missed, length):
    """The site in the guide's orientation, the missed positions (0x80 in
    `missed`) in lower case."""
    shown = bytearray(window.translate(MINUS_SITE)[::-1] if minus
                      else window.upper())
    flags = missed.to_bytes(length, "big")
    at = flags.find(0x80)
    while at >= 0:
        shown[at:at + 1] = shown[at:at + 1].lower()
        at = flags.find(0x80, at + 1)
    return bytes(shown)


class FileSites:
    """The rows of one FASTA file, written while rkfind's answers are
    merged: each answer's positions become candidate windows (start,
    strand, guide), held until no later answer can give one before them,
    then checked against the rule in that order, which is the rows'."""

    def __init__(self, args, guides, pattern, fasta, out):
        self.guides = guides
        self.length = len(pattern)
        self.bed = args.bed
        # A shard's rows lead with their place in the whole run's order.
        self.first_guide = args.first_guide
        self.file_number = None
        self.fasta = fasta
        self.size = args.read_bytes
        self.records = Records(fasta, None, args.read_bytes, True)
        self.text_end = None
        self.out = out

    def write(self, answers, pairs_of):
        # A candidate (start, strand, guide) is held as one number, which
        # sorts as the tuple would: start * 2G + strand * G + guide, for G
        # guides.
        guides = len(self.guides)
        pending = []
        highest = -1
        # A later position p starts windows at p - offset or after, and an
        # offset is less than the pattern's length.
        reach = self.length - 1
        for batch in merged_batches(answers):
            for search, positions in batch:
                highest = max(highest, positions[-1])
                for guide, strand, offset in pairs_of[search]:
                    shift = (strand - 2 * offset) * guides + guide
                    pending += [position * 2 * guides + shift
                                for position in positions]
            pending.sort()
            cut = bisect.bisect_left(pending, (highest - reach) * 2 * guides)
            self.check(pending[:cut])
            del pending[:cut]
        pending.sort()
        self.check(pending)

    def window(self, start):
        """The record and the bytes of the window at a text position, or
        None when it does not lie inside one record's sequence."""
        if start < 0:
            return None
        record = self.records.at(start)
        end = start + self.length
        if start < record.start or end > record.end:
            return None
        if record.end == INF:
            if self.text_end is None:
                self.text_end = text_length(self.fasta.fd, self.size)
            if end > self.text_end:
                return None
        return record, record.sequence(start, end)

    def check(self, candidates):
        """Writes the rows of the candidates (keys of start, strand, guide;
        see write), sorted: the window and its code are made once for the
        guides that share them."""
        guides, length = self.guides, self.length
        sevens = int.from_bytes(b"\x7f" * length, "big")
        place = found = code = None
        for key in candidates:
            start, number = divmod(key, 2 * len(guides))
            strand, number = divmod(number, len(guides))
            if (start, strand) != place:
                place = (start, strand)
                found = self.window(start)
                if found is not None:
                    code = window_code(found[1], strand)
            if found is None:
                continue
            guide = guides[number]
            missed = missed_of(guide, code, sevens)
            if missed is None:
                continue
            count = missed.bit_count()
            if count <= guide.most:
                record, window = found
                self.out.write(self.row(
                    number, record, start - record.start, strand,
                    site_of(window, strand, missed, length), count))

    def row(self, number, record, position, strand, site, missed):
        guide = self.guides[number]
        sign = b"-" if strand else b"+"
        key = b""
        if self.first_guide is not None:
            key = SHARD_KEY % (self.file_number, record.start, position,
                               strand, self.first_guide + number)
        if self.bed:
            return key + b"%s\t%d\t%d\t%s\t%d\t%s\n" % (
                record.name, position, position + self.length,
                guide.query if guide.name is None else guide.name, missed,
                sign)
        row = key + b"%s\t%s\t%d\t%s\t%s\t%d" % (
            guide.query, record.name, position, site, sign, missed)
        if guide.name is not None:
            row += b"\t" + guide.name
        return row + b"\n"


# --- The run.
