"""The sites of one primer's search that rkfind-amplicon keeps for the
products still to be made: a list in order of start, its older sites moved
to a spill file in the temporary folder in chunks, so that any number of
sites fits in memory."""

import array
import bisect
import os

from rkfind_tools.cli import Failed


# A list of sites holds up to this many in memory; the older ones go to the
# temporary folder in chunks of this many, so that any number of sites, as a
# product of no bound on a record of dense sites needs, fits in memory.
CHUNK_SITES = 4096
SITE_BYTES = array.array("q").itemsize


class SpillFile:
    """The file in the temporary folder that holds the chunks of sites of
    one record that do not stay in memory; emptied at each record's end."""

    def __init__(self, work, chunk_sites=CHUNK_SITES):
        self.work = work
        self.chunk_sites = chunk_sites  # the sites of a list in memory
        self.fd = None
        self.size = 0

    def append(self, sites):
        """Writes the sites at the file's end; returns where they lie."""
        data = sites.tobytes()
        at = self.size
        try:
            if self.fd is None:
                self.fd = os.open(os.path.join(self.work(), "sites"),
                                  os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
            written = 0
            while written < len(data):
                written += os.pwrite(self.fd, data[written:], at + written)
        except OSError as error:
            raise Failed("cannot write the temporary file of sites: %s" %
                         error.strerror) from None
        self.size += len(data)
        return at

    def read(self, at, count):
        data = os.pread(self.fd, count * SITE_BYTES, at)
        if len(data) != count * SITE_BYTES:
            raise Failed("the temporary file of sites ended early")
        sites = array.array("q")
        sites.frombytes(data)
        return sites

    def clear(self):
        if self.fd is not None:
            os.ftruncate(self.fd, 0)
        self.size = 0

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class SiteList:
    """Sites of `width` numbers each, their start first, appended in order
    of start and dropped from the front; indexed from the first appended.
    The newest, fewer than the spill file's chunk_sites, are in memory; the
    others in chunks of that many in the spill file, of which one is held
    once read."""

    def __init__(self, width, spill):
        self.width = width
        self.spill = spill
        self.chunk_sites = spill.chunk_sites
        self.offsets = array.array("q")  # where each spilled chunk lies
        self.firsts = array.array("q")  # each spilled chunk's first start
        self.tail = array.array("q")
        self.head = 0  # the sites before it are dropped
        self.held = (-1, None)  # the spilled chunk read last

    def __len__(self):
        return len(self.offsets) * self.chunk_sites + \
            len(self.tail) // self.width

    def append(self, *site):
        self.tail.extend(site)
        if len(self.tail) == self.chunk_sites * self.width:
            self.firsts.append(self.tail[0])
            self.offsets.append(self.spill.append(self.tail))
            self.tail = array.array("q")

    def drop_before(self, index):
        self.head = max(self.head, index)
        if self.head >= len(self):
            self.offsets, self.firsts = array.array("q"), array.array("q")
            self.tail, self.head, self.held = array.array("q"), 0, (-1, None)

    def chunk(self, number):
        """The sites of a chunk; the one after the spilled ones is the tail
        in memory."""
        if number == len(self.offsets):
            return self.tail
        if self.held[0] != number:
            self.held = (number, self.spill.read(
                self.offsets[number], self.chunk_sites * self.width))
        return self.held[1]

    def site(self, index):
        number, at = divmod(index, self.chunk_sites)
        at *= self.width
        return self.chunk(number)[at:at + self.width]

    def start_at(self, index):
        number, at = divmod(index, self.chunk_sites)
        return self.chunk(number)[at * self.width]

    def first_from(self, start, index):
        """The index of the first site from `index` (and the head) on whose
        start is at least `start`, len(self) when there is none."""
        index = max(index, self.head)
        chunk = self.chunk_sites
        number = max(bisect.bisect_left(self.firsts, start) - 1,
                     index // chunk)
        low = index - number * chunk if number == index // chunk else 0
        at = bisect.bisect_left(self.chunk(number)[::self.width], start, low)
        if at == chunk and number < len(self.offsets):
            # Past a spilled chunk: the next one starts at or after `start`,
            # unless it is the tail, whose first start is not listed.
            number += 1
            at = bisect.bisect_left(self.chunk(number)[::self.width], start)
        return number * chunk + at

    def pieces(self, low, high):
        """The sites from index `low` to `high`, a chunk at most at once."""
        chunk = self.chunk_sites
        while low < high:
            number, at = divmod(low, chunk)
            upto = min(high - number * chunk, chunk)
            yield self.chunk(number)[at * self.width:upto * self.width]
            low = number * chunk + upto


