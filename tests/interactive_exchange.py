#!/usr/bin/env python3
"""Drives rkfind as an interactive client would: each query is written only
after the previous answer has been read, and standard input stays open until
the last answer is in. An answer that is not flushed, or a program that reads
ahead and waits for more input before answering, makes a read time out.

usage: interactive_exchange.py RKFIND
"""
import os
import re
import select
import subprocess
import sys
import tempfile
import time

TIMEOUT = 20  # seconds per answer; only a stuck exchange comes near it
DURATION = re.compile(rb"Czas trwania w sekundach: [0-9]+(\.[0-9]+)?(e[-+][0-9]+)?\Z")

# (file name, pattern, the lines of the answer, what seq.txt holds before the
# query is sent), hand-written: seq.txt starts as GATTACA twice. Some queries
# arrive in pieces, the pattern line late: the program must wait for it
# rather than answer from half a query, and must not hold back the answer
# before it. A rewritten file is read afresh.
FIRST_TEXT = b"GATTACA\nGATTACA\n"
EXCHANGE = [
    (b"seq.txt", b"A", [b"1 4 6 8 11 13 "], None),
    (b"seq.txt", b"TACAG", [b"3 "], None),
    (b"missing.txt", b"A", [b"Nie mozna otworzyc pliku", b""], None),
    (b"seq.txt", b"ATTA", [b"1 8 "], None),
    (b"seq.txt", b"", [b"0 "], None),
    (b"seq.txt", b"zzz", [b""], None),
    (b"seq.txt", b"ATTA", [b"0 5 "], b"ATTAcATTA\n"),
    (b"seq.txt", b"ATTA", [b"1 8 "], FIRST_TEXT),
]
LATE = 0.2  # seconds between the pieces of a query sent in pieces


class Reader:
    """Line reads from a pipe that fail instead of waiting forever."""

    def __init__(self, fd):
        self.fd, self.buffer = fd, b""

    def fill(self):
        ready, _, _ = select.select([self.fd], [], [], TIMEOUT)
        if not ready:
            raise TimeoutError("no output within %d s; buffered so far: %r"
                               % (TIMEOUT, self.buffer))
        block = os.read(self.fd, 65536)
        self.buffer += block
        return bool(block)

    def line(self):
        while b"\n" not in self.buffer:
            if not self.fill():
                raise EOFError("output ended inside a line: %r" % self.buffer)
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line

    def rest(self):
        while self.fill():
            pass
        return self.buffer


def main():
    rkfind = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "seq.txt"), "wb") as f:
            f.write(FIRST_TEXT)
        program = subprocess.Popen([rkfind], cwd=folder, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, bufsize=0)
        reader = Reader(program.stdout.fileno())
        try:
            program.stdin.write(b"%d\n" % len(EXCHANGE))
            name_sent = False
            for number, (name, pattern, answer, text) in enumerate(EXCHANGE):
                if text is not None:
                    with open(os.path.join(folder, "seq.txt"), "wb") as f:
                        f.write(text)
                if not name_sent:
                    program.stdin.write(name + b"\n")
                if number % 2:
                    time.sleep(LATE)
                    program.stdin.write(pattern)
                    time.sleep(LATE)
                    program.stdin.write(b"\n")
                else:
                    program.stdin.write(pattern + b"\n")
                # Now and then the next query's name goes with this query, and
                # the answer must come before its pattern is sent. (Not before
                # a rewrite: the file may be opened as soon as its name is in.)
                name_sent = (number % 3 == 2 and number + 1 < len(EXCHANGE)
                             and EXCHANGE[number + 1][3] is None)
                if name_sent:
                    program.stdin.write(EXCHANGE[number + 1][0] + b"\n")
                for expected in answer:
                    got = reader.line()
                    if got != expected:
                        print("query %r %r: got %r, expected %r" % (name, pattern, got, expected))
                        return 1
            # Everything is answered while standard input is still open.
            program.stdin.close()
            tail = reader.rest()
            status = program.wait(timeout=TIMEOUT)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
    if not DURATION.match(tail) or status != 0:
        print("bad ending: %r, exit status %d" % (tail, status))
        return 1
    print("%d passed, 0 failed" % len(EXCHANGE))
    return 0


if __name__ == "__main__":
    sys.exit(main())
