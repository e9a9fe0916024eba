"""The FASTA files a tool searches, opened for rkfind and for reading back:
plain files as they are, pipes and standard input copied once (rkfind reads
them too), compressed files decompressed once, each checked for a header;
and the copies with U as T that the minus strand's searches of RNA read."""

import gzip
import os
import shutil
import stat
import zlib

from rkfind_tools.cli import Failed, Refused
from rkfind_tools.fasta import has_header
from rkfind_tools.motifs import RNA_AS_DNA

GZIP_MAGIC = b"\x1f\x8b"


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


