#!/usr/bin/env python3
"""tools/rkfind-parallel end to end.

  parallel_test.py refusals RKFIND WRAPPER
      input that is not well formed, or no rkfind to run, is refused before
      anything runs; a missing GNU parallel is named. Needs no GNU parallel.
  parallel_test.py shards RKFIND WRAPPER
      the wrapper running one rkfind directly, and in shards with 2 and 3
      jobs and through --sshlogin :, gives the answer lines of one rkfind
      run; each file's queries go to one shard; a failing or misbehaving
      shard fails the run. Exits 77 (skipped) where GNU parallel is missing.

Every run works in a scratch folder of files whose names and contents hold
spaces, quotes, $, backslashes, NUL, CR and 0xFF, and names them relatively.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
MESSAGE = b"Nie mozna otworzyc pliku\n"
DURATION = re.compile(rb"Czas trwania w sekundach: [0-9]+(\.[0-9]+)?(e[-+][0-9]+)?\Z")

FILES = {
    b"genome.txt": b"GATTACA\r\nGATTACA\n",  # text GATTACAGATTACA
    b"with space.txt": b"a b c\n a b\n",  # text "a b c a b"
    b"quote's \"double\".txt": b"it's \"quoted\"\n",
    b"$HOME `x` \\.txt": b"$HOME\n",
    b"bytes.bin": b"\x00\xff\x01\r\x00\xff\nA\rB\n",  # text 00 FF 01 CR 00 FF A CR B
    b"trailing ": b"x y\n",
    b"\xffname": b"yy\n",
    b"cr\r": b"crcr\n",
}

# (file name, pattern, answer lines), worked out by hand from FILES.
QUERIES = [
    (b"genome.txt", b"TACA", b"3 10 \n"),
    (b"genome.txt", b"GATTACA", b"0 7 \n"),
    (b"genome.txt", b"", b"0 \n"),
    (b"with space.txt", b"a b", b"0 6 \n"),
    (b"with space.txt", b" ", b"1 3 5 7 \n"),
    (b"quote's \"double\".txt", b"\"quoted\"", b"5 \n"),
    (b"$HOME `x` \\.txt", b"$HOME", b"0 \n"),
    (b"$HOME `x` \\.txt", b"`x`", b"\n"),
    (b"bytes.bin", b"\x00\xff", b"0 4 \n"),
    (b"bytes.bin", b"\x01", b"2 \n"),  # 0x01 and 0xFF hash alike
    (b"bytes.bin", b"\r", b"3 7 \n"),
    (b"bytes.bin", b"A\rB", b"6 \n"),
    (b"trailing ", b"y", b"2 \n"),
    (b"trailing", b"y", MESSAGE + b"\n"),
    (b"\xffname", b"yy", b"0 \n"),
    (b"cr\r", b"rc", b"1 \n"),
    (b"missing.txt", b"A", MESSAGE + b"\n"),
    (b"missing.txt", b"", MESSAGE + b"0 \n"),
    (b"", b"x", MESSAGE + b"\n"),
]


def line(content, crlf):
    """An input line for `content`; rkfind drops one CR before the line feed,
    so a line whose content ends in CR needs a second."""
    return content + (b"\r\n" if crlf or content.endswith(b"\r") else b"\n")


def query_list():
    """The queries three times over, with LF, CR LF and mixed line ends,
    then one more whose pattern is the input's last line, a lone CR without
    a line feed. Returns the input and the answer lines expected."""
    body, answers = [], []
    for ends in [(False, False), (True, True), (True, False)]:
        for name, pattern, answer in QUERIES:
            body += [line(name, ends[0]), line(pattern, ends[1])]
            answers.append(answer)
    body += [line(b"bytes.bin", False), b"\r"]
    answers.append(b"3 7 \n")
    count = b" \t+%d queries follow\r\n" % len(answers)
    return count + b"".join(body), b"".join(answers)


class Check:
    def __init__(self):
        self.failures = 0

    def expect(self, condition, what):
        if not condition:
            self.failures += 1
            print("FAIL:", what)


def run(command, data, folder, env=None):
    return subprocess.run(command, input=data, cwd=folder, env=env,
                          capture_output=True, timeout=300, check=False)


def split_output(output):
    """The answer lines, and whether a duration line follows them."""
    cut = output.rfind(b"\n") + 1
    return output[:cut], bool(DURATION.match(output[cut:]))


def write_script(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as script:
        script.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def refusals(rkfind, wrapper, folder, check):
    marker = os.path.join(folder, "rkfind-ran")
    fake = write_script(folder, "marking-rkfind",
                        "touch %s\nexec %s \"$@\"" % (shlex.quote(marker),
                                                    shlex.quote(rkfind)))
    cases = [  # input, what it is, a word of the reason
        (b"", "empty input", "no query count"),
        (b"abc\n1\ngenome.txt\nA\n", "no count", "no query count"),
        (b"-1\ngenome.txt\nA\n", "negative count", "no query count"),
        (b"+\n", "a plus sign alone", "no query count"),
        (b"4294967296\n", "count beyond 32 bits", "beyond"),
        (b"1" + b"0" * 30 + b"\n", "count of 31 digits", "beyond"),
        (b"2\ngenome.txt\nA\ngenome.txt\n", "one line short", "4 lines, but 3"),
        (b"1\ngenome.txt\n", "no pattern line after a final line feed", "2 lines, but 1"),
        (b"1\ngenome.txt", "no pattern line", "2 lines, but 1"),
        (b"3\n", "no query lines at all", "6 lines, but 0"),
    ]
    for data, what, reason in cases:
        done = run([wrapper, "--rkfind", fake, "-j", "2"], data, folder)
        errors = done.stderr.decode(errors="replace")
        check.expect(done.returncode == 2, "%s: exit status %d" % (what, done.returncode))
        check.expect(done.stdout == b"", "%s: printed %r" % (what, done.stdout))
        check.expect(errors.startswith("rkfind-parallel: refused: ") and reason in errors
                     and errors.count("\n") == 1, "%s: stderr %r" % (what, errors))
    check.expect(not os.path.exists(marker), "rkfind ran on a refused input")

    # Nothing runs without an rkfind to run here (the wrapper under test has
    # none beside it, and PATH is empty) or, for shards, without GNU parallel;
    # with another machine named, the rkfind on its PATH is taken on trust.
    empty = os.path.join(folder, "empty-path")
    os.mkdir(empty)
    two_files = b"2\ngenome.txt\nA\nwith space.txt\na\n"
    for options, status, words in [
        ([], 2, "refused: no rkfind beside this program or on PATH; "
                "name the one to run with --rkfind PROGRAM"),
        (["-S", ":"], 2, "--rkfind PROGRAM"),
        (["--rkfind", "no-such-rkfind"], 2, "refused: --rkfind no-such-rkfind"),
        (["--rkfind", os.path.join(folder, "genome.txt")], 2, "refused: --rkfind "),
        (["--rkfind", rkfind, "--direct-below", "0"], 1, "apt-get install parallel"),
        (["-S", "node1"], 1, "apt-get install parallel"),
    ]:
        done = run([wrapper, "-j", "2"] + options, two_files, folder,
                   env=dict(os.environ, PATH=empty))
        errors = done.stderr.decode(errors="replace")
        what = " ".join(options) or "no --rkfind"
        check.expect(done.returncode == status and done.stdout == b"",
                     "%s: exit status %d, printed %r" % (what, done.returncode, done.stdout))
        check.expect(errors.startswith("rkfind-parallel: ") and words in errors
                     and errors.count("\n") == 1, "%s: stderr %r" % (what, errors))


def name_runs(inputs):
    """The file names in the rkfind inputs, as rkfind reads them (one CR
    before the line feed dropped), once for each run of queries on that file
    in an input; the empty name of the opening queries left out."""
    runs = []
    for data in inputs:
        lines = data.split(b"\n")[2:-1]  # past the count's record
        names = [name[:-1] if name.endswith(b"\r") else name for name in lines[0::2]]
        runs += [name for at, name in enumerate(names) if name and names[at - 1:at] != [name]]
    return runs


SHARDED = ["--direct-below", "0"]


def shards(rkfind, wrapper, folder, check):
    data, expected = query_list()
    single = run([rkfind], data, folder)
    answers, timed = split_output(single.stdout)
    # The fixture holds what the hand-written answers say it does.
    check.expect(answers == expected and timed,
                 "one rkfind run:\n%r\nexpected:\n%r" % (single.stdout, expected))

    # One rkfind run, for a short list or -j 1, needs no GNU parallel at all.
    empty = os.path.join(folder, "empty-path")
    os.mkdir(empty)
    no_parallel = dict(os.environ, PATH=empty)
    for options, env in [(["-j", "2"], no_parallel), (["-j", "1"] + SHARDED, no_parallel),
                         (["-j", "2"] + SHARDED, None), (["-j", "3"] + SHARDED, None),
                         (["--sshlogin", ":", "-j", "2"] + SHARDED, None),
                         # Files with more queries than a shard holds are cut.
                         (["-j", "2", "--shard-size", "4"] + SHARDED, None)]:
        done = run([wrapper, "--rkfind", rkfind] + options, data, folder, env)
        answers, timed = split_output(done.stdout)
        what = " ".join(options)
        check.expect(done.returncode == 0 and done.stderr == b"",
                     "%s: exit status %d, stderr %r" % (what, done.returncode, done.stderr))
        check.expect(answers == expected, "%s: answers differ:\n%r" % (what, done.stdout))
        check.expect(timed, "%s: no duration line at the end: %r" % (what, done.stdout[-60:]))

    # Inputs that are well formed at the edges give one rkfind run's answers.
    for edge, answer in [
        (b"0", b""),
        (b"0\ngenome.txt\nA\n", b""),
        (b"\n\n  +1 trailing words\ngenome.txt\nTACA\nignored\nlines", b"3 10 \n"),
        (b"1\r\ngenome.txt\r\nGATTACA", b"0 7 \n"),
        # A shard longer than GNU parallel's default block of 1 MiB, beside
        # one of two queries.
        (b"3\ngenome.txt\nTACA\nwith space.txt\n" + b"A" * (2 << 20) + b"\ngenome.txt\nGATTACA\n",
         b"3 10 \n\n0 7 \n"),
    ]:
        done = run([wrapper, "--rkfind", rkfind, "-j", "2"] + SHARDED, edge, folder)
        check.expect(split_output(done.stdout) == (answer, True) and done.returncode == 0
                     and done.stderr == b"", "%r: printed %r, stderr %r" % (
                         edge[:60], done.stdout, done.stderr))

    # Each rkfind run gets threads = cores / jobs, at least one, and the
    # queries on one file, spread out over the list, all go to one of them,
    # one after another.
    cores = len(os.sched_getaffinity(0))
    log = os.path.join(folder, "runs")
    logging = write_script(folder, "logging-rkfind", 'echo "$*" >> %s\ntee %s.$$ | %s "$@"' % (
        shlex.quote(log), shlex.quote(log), shlex.quote(rkfind)))
    files = len({name for name, _, _ in QUERIES} - {b""})
    # Two shards a job, but no more than there are files.
    for options, threads, runs in [([], cores, 1), (["-j", "1"] + SHARDED, cores, 1),
                                   (SHARDED, 1, min(files, 2 * cores)),
                                   (["-j", "2"] + SHARDED, max(1, cores // 2), 4),
                                   (["-j", str(2 * cores)] + SHARDED, 1, min(files, 4 * cores))]:
        for old in os.listdir(folder):
            if old.startswith("runs"):
                os.remove(os.path.join(folder, old))
        done = run([wrapper, "--rkfind", logging] + options, data, folder)
        with open(log, encoding="utf-8") as arguments:
            ran = arguments.read().splitlines()
        inputs = []
        for name in os.listdir(folder):
            if name.startswith("runs."):
                with open(os.path.join(folder, name), "rb") as shard:
                    inputs.append(shard.read())
        together = name_runs(inputs)
        what = " ".join(options) or "no -j"
        check.expect(split_output(done.stdout)[0] == expected, "%s: answers differ" % what)
        check.expect(set(ran) == {"--threads %d" % threads},
                     "%s: rkfind ran with %r, expected --threads %d" % (what, set(ran), threads))
        check.expect(len(ran) == runs, "%s: %d runs, expected %d" % (what, len(ran), runs))
        check.expect(len(together) == files,
                     "%s: a file's queries not together in one shard: %r" % (what, together))

    # A run that fails, or that drops or repeats an answer line, fails the
    # whole run: no answers printed, the shard named; in one rkfind run as in
    # shards.
    for name, body in [
        ("failing", "exit 3"),
        ("dropping", '%s "$@" | sed 3d'),
        ("repeating", '%s "$@" | sed 3p'),
        # Past the opening answer: an answer of two message lines.
        ("repeating a message", "%s \"$@\" | sed '3,${/^Nie/p;}'"),
        ("crashing", "kill -KILL $$"),
        # Output that is not rkfind's, as a login shell's greeting would be.
        ("greeting", 'echo welcome; exec %s "$@"'),
        ("trailing line feed", '%s "$@"; echo'),
    ]:
        fake = write_script(folder, name.replace(" ", "-") + "-rkfind",
                            body % shlex.quote(rkfind) if "%s" in body else body)
        for options in (["-j", "2"] + SHARDED, ["-j", "1"]):
            done = run([wrapper, "--rkfind", fake] + options, data, folder)
            last = done.stderr.decode(errors="replace").splitlines()[-1:]
            what = "%s shard, %s" % (name, " ".join(options))
            check.expect(done.returncode == 1 and done.stdout == b"",
                         "%s: exit status %d, printed %r" % (what, done.returncode,
                                                             done.stdout[:80]))
            named = bool(last) and re.match(r"rkfind-parallel: shard \d+ of \d+ \(queries", last[0])
            check.expect(named, "%s: stderr ends %r" % (what, last))


def main():
    mode, rkfind, wrapper = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    if mode == "shards" and shutil.which("parallel") is None:
        print("skipped: GNU parallel is not installed (Debian package parallel)")
        return SKIPPED
    check = Check()
    with tempfile.TemporaryDirectory() as folder:
        for name, content in FILES.items():
            with open(os.path.join(os.fsencode(folder), name), "wb") as f:
                f.write(content)
        {"refusals": refusals, "shards": shards}[mode](rkfind, wrapper, folder, check)
    if check.failures:
        return 1
    print("%s: all checks passed" % mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
