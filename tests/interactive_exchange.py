#!/usr/bin/env python3
"""Drives rkfind as an interactive client would: each query is written only
after the previous answer has been read, and standard input stays open until
the last answer is in. An answer that is not flushed, or a program that reads
ahead and waits for more input before answering, makes a read time out.

usage: interactive_exchange.py RKFIND
"""
import os
import select
import subprocess
import sys
import time

from tool_test_support import DURATION, ProgramTestCase, run_with_program

TIMEOUT = 20  # seconds per answer; only a stuck exchange comes near it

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


def send_query(program, number, name_sent):
    """Writes query `number`, its name unless it went with the previous
    query; some queries arrive in pieces. Returns whether the next query's
    name went with this one."""
    name, pattern, _, _ = EXCHANGE[number]
    if not name_sent:
        program.stdin.write(name + b"\n")
    if number % 2:
        time.sleep(LATE)
        program.stdin.write(pattern)
        time.sleep(LATE)
        program.stdin.write(b"\n")
    else:
        program.stdin.write(pattern + b"\n")
    # Now and then the next query's name goes with this query, and the
    # answer must come before its pattern is sent. (Not before a rewrite:
    # the file may be opened as soon as its name is in.)
    name_sent = (number % 3 == 2 and number + 1 < len(EXCHANGE)
                 and EXCHANGE[number + 1][3] is None)
    if name_sent:
        program.stdin.write(EXCHANGE[number + 1][0] + b"\n")
    return name_sent


class InteractiveExchange(ProgramTestCase):
    def test_each_answer_before_the_next_query(self):
        seq = os.path.join(self.folder, "seq.txt")
        with open(seq, "wb") as f:
            f.write(FIRST_TEXT)
        with subprocess.Popen([self.rkfind], cwd=self.folder, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, bufsize=0) as program:
            try:
                reader = Reader(program.stdout.fileno())
                program.stdin.write(b"%d\n" % len(EXCHANGE))
                name_sent = False
                for number, (name, pattern, answer, text) in enumerate(EXCHANGE):
                    if text is not None:
                        with open(seq, "wb") as f:
                            f.write(text)
                    name_sent = send_query(program, number, name_sent)
                    for expected in answer:
                        self.assertEqual(reader.line(), expected,
                                         "query %r %r" % (name, pattern))
                # Everything is answered while standard input is still open.
                program.stdin.close()
                tail = reader.rest()
                status = program.wait(timeout=TIMEOUT)
            finally:
                if program.poll() is None:
                    program.kill()
                    program.wait()
        self.assertTrue(DURATION.match(tail) and status == 0,
                        "bad ending: %r, exit status %d" % (tail, status))


if __name__ == "__main__":
    sys.exit(run_with_program(InteractiveExchange, sys.argv[1]))
