#!/usr/bin/env python3
"""Random sessions against an independent model of rkfind's behaviour.

The model is written from the protocol's description alone: stream-style
reading of standard input, a file's lines joined without their terminators,
and every occurrence found by comparing each window byte by byte (the empty
pattern follows the literal rolling hash). Each session is run through the
real program and the two outputs must agree byte for byte, apart from the
number of seconds on the last line.

usage: model_check.py RKFIND [--sessions N] [--seed S] [--vary-threads]
                      [--vary-batches] [--vary-near]

With --vary-threads each session runs with a random number of threads and
blocks of a few bytes, so that every file of more than a block goes through
the hand-over of blocks between threads.

With --vary-batches sessions have up to a dozen queries, and each runs with a
random bound on the queries read ahead and a cap on the positions held for
later queries, low at times, so that batches are cut at every place and
queries leave a shared pass.

With --vary-near each session runs with near matches: a random number of
mismatches allowed (-m), at times the IUPAC codes (--iupac, and codes put
into the patterns) and at times -i, which the model reads as both texts
and patterns in upper case.
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile

from tool_test_support import DURATION, MESSAGE, ProgramTestCase, run_with_program
MODULUS = 2**32 - 5
SPACE = b" \t\n\v\f\r"


class Stream:
    """Standard input as a C++ istream would deliver it."""

    def __init__(self, data):
        self.data, self.pos, self.spent = data, 0, False

    def next(self):
        if self.pos == len(self.data):
            self.spent = True
            return None
        self.pos += 1
        return self.data[self.pos - 1]

    def count(self):
        c = self.next()
        while c is not None and c in SPACE:
            c = self.next()
        if c == ord("+"):
            c = self.next()
        digits = b""
        while c is not None and 48 <= c <= 57:
            digits += bytes([c])
            c = self.next()
        if not digits or int(digits) >= 2**32:
            return None
        # The byte after the digits is put back, then the rest of the line
        # is discarded up to and including its line feed.
        while c is not None and c != 10:
            c = self.next()
        return int(digits)

    def line(self, old):
        if self.spent:
            return old
        if self.pos == len(self.data):
            self.spent = True
            return b""
        end = self.data.find(b"\n", self.pos)
        if end < 0:
            line, self.pos, self.spent = self.data[self.pos:], len(self.data), True
            return line
        line, self.pos = self.data[self.pos:end], end + 1
        return line[:-1] if line.endswith(b"\r") else line


def char_value(b):
    return b if b <= 128 else 256 - b


def prefix_hashes_zero(text):
    """Positions i >= 1 whose first i bytes hash to 0."""
    h, found = 0, []
    for i, b in enumerate(text):
        h = (h * 256 + char_value(b)) % MODULUS
        if h == 0:
            found.append(i + 1)
    return found


def occurrences(pattern, text):
    if not pattern:
        return [0] + prefix_hashes_zero(text)
    return [i for i in range(len(text) - len(pattern) + 1)
            if text[i:i + len(pattern)] == pattern]


# The bases each IUPAC code stands for, as text bytes (U reads as T).
IUPAC = {ord(code): bases for code, bases in [
    ("A", b"A"), ("C", b"C"), ("G", b"G"), ("T", b"TU"), ("U", b"TU"),
    ("R", b"AG"), ("Y", b"CTU"), ("S", b"CG"), ("W", b"ATU"), ("K", b"GTU"),
    ("M", b"AC"), ("B", b"CGTU"), ("D", b"AGTU"), ("H", b"ACTU"),
    ("V", b"ACG"), ("N", b"ACGTU")]}


def near_occurrences(pattern, text, near):
    """Windows with at most `mismatches` bytes that do not match; the empty
    pattern keeps its exact rule."""
    mismatches, iupac = near
    if not pattern:
        return occurrences(pattern, text)

    def matches(p, t):
        return t in IUPAC[p] if iupac and p in IUPAC else p == t

    m = len(pattern)
    return [i for i in range(len(text) - m + 1)
            if sum(not matches(p, t) for p, t in zip(pattern, text[i:i + m]))
            <= mismatches]


def load(folder, name):
    if b"\0" in name:
        return None
    path = os.path.join(folder.encode(), name) if name else b""
    if not name or not os.path.isfile(path):
        return None
    with open(path, "rb") as f:
        return re.sub(rb"\r?\n", b"", f.read())


def model(folder, stdin, near=None, fold=False):
    s = Stream(stdin)
    count = s.count() or 0
    out, name = b"", b""
    for _ in range(count):
        name = s.line(name)
        pattern = s.line(b"")
        text = load(folder, name)
        if text is None:
            out += MESSAGE
            text = b""
        if fold:
            pattern, text = pattern.upper(), text.upper()
        found = (near_occurrences(pattern, text, near) if near
                 else occurrences(pattern, text))
        out += b"".join(b"%d " % p for p in found) + b"\n"
    return out


ALPHABETS = [b"ab", b"ACGT", b"ab\n", b"a\r\n", b"\0\n", b"\x80\xff\x01a\n",
             b"\r\n\x1a", bytes(range(256))]
# For near matches: DNA with N, U and lower case, where the codes matter.
NEAR_ALPHABETS = ALPHABETS + [b"ACGTNU\n", b"ACGTacgtnu\r\n"]


def random_bytes(rng, alphabet, n):
    return bytes(rng.choice(alphabet) for _ in range(n))


def make_files(rng, folder, alphabets):
    names = []
    for k in range(5):
        name = b"f%d.txt" % k
        content = random_bytes(rng, rng.choice(alphabets), rng.randrange(0, 60))
        with open(os.path.join(folder.encode(), name), "wb") as f:
            f.write(content)
        names.append((name, content))
    os.mkdir(os.path.join(folder, "dir"))
    return names


def random_count(rng, queries):
    return rng.choice([
        b"%d" % queries, b"  %d trailing words" % queries, b"+%d" % queries,
        b"\n\t%d" % queries, b"%d" % (queries + rng.randrange(0, 3)),
        b"0", b"-1", b"abc", b"4294967296", b"", b"%d\x1a" % queries])


def random_session(rng, files, most_queries, alphabets, codes=False):
    queries = rng.randrange(0, most_queries + 1)
    eol = lambda: rng.choice([b"\n", b"\r\n", b"\n", b"\r\r\n"])
    count_line = random_count(rng, queries) + eol()
    stdin = b""
    for _ in range(queries):
        name, content = rng.choice(files)
        name = rng.choice([name, name, name, b"missing", b"dir", b"", name + b" "])
        joined = re.sub(rb"\r?\n", b"", content)
        if joined and rng.random() < 0.6:
            start = rng.randrange(len(joined))
            pattern = joined[start:start + rng.randrange(0, 6)]
        else:
            pattern = random_bytes(rng, rng.choice(alphabets), rng.randrange(0, 4))
        pattern = pattern.replace(b"\n", b"")
        if codes and rng.random() < 0.5:
            pattern = bytes(rng.choice(b"ACGTUNRYnr") if rng.random() < 0.3
                            else c for c in pattern)
        stdin += name + eol() + pattern + eol()
    if rng.random() < 0.3:
        stdin = stdin[:rng.randrange(len(stdin) + 1)]
    # Cut short inside the count line too, except where that would turn
    # 4294967296 into a count of millions.
    if rng.random() < 0.05 and count_line[:1].isdigit() and len(count_line) < 4:
        return count_line[:rng.randrange(len(count_line) + 1)]
    return count_line + stdin


def session_command(rng, rkfind, options):
    """The command of one session, with the threads, batches and near
    matches that the options vary; the near matches asked for and whether
    -i is given."""
    command = [rkfind]
    near, fold = None, False
    if options.vary_near:
        near = (rng.choice([0, 1, 1, 2, 3, 10, 2**70]),
                rng.random() < 0.5)
        fold = rng.random() < 0.25
        command += ["-m", str(near[0])] + (["--iupac"] if near[1] else [])
        command += ["-i"] if fold else []
    if options.vary_threads:
        command += ["--threads", str(rng.choice([1, 2, 3, 8])),
                    "--block-bytes", str(rng.choice([1, 2, 3, 7, 64]))]
    if options.vary_batches:
        command += ["--batch-queries", str(rng.choice([1, 2, 3, 5, 4096])),
                    "--batch-held-bytes", str(rng.choice([1, 4, 30, 1 << 24]))]
    return command, near, fold


class ModelCheck(ProgramTestCase):
    """Random sessions against the model; `options` are the command line's."""

    options = None

    def test_random_sessions(self):
        options = self.options
        rng = random.Random(options.seed)
        failures = 0
        for session in range(options.sessions):
            with tempfile.TemporaryDirectory() as folder:
                alphabets = NEAR_ALPHABETS if options.vary_near else ALPHABETS
                files = make_files(rng, folder, alphabets)
                stdin = random_session(rng, files, 12 if options.vary_batches else 4,
                                       alphabets, options.vary_near)
                command, near, fold = session_command(rng, self.rkfind, options)
                run = subprocess.run(command, input=stdin, cwd=folder,
                                     capture_output=True, timeout=60, check=False)
                expected = model(folder, stdin, near, fold)
            body, label, tail = run.stdout.rpartition(b"Czas trwania")
            if (run.returncode == 0 and label and body == expected
                    and DURATION.match(label + tail) and not run.stderr):
                continue
            failures += 1
            if failures <= 5:
                with self.subTest(session=session):
                    self.fail("session %d differs\n command: %r\n stdin: %r\n files: %r\n"
                              " expected: %r\n got: %r"
                              % (session, command, stdin, files, expected, run.stdout))
        self.assertEqual(failures, 0, "%d of %d sessions differ" % (failures, options.sessions))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rkfind")
    parser.add_argument("--sessions", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=20261213)
    parser.add_argument("--vary-threads", action="store_true")
    parser.add_argument("--vary-batches", action="store_true")
    parser.add_argument("--vary-near", action="store_true")
    ModelCheck.options = parser.parse_args()
    return run_with_program(ModelCheck, ModelCheck.options.rkfind)


if __name__ == "__main__":
    sys.exit(main())
