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
  parallel_test.py fifos RKFIND WRAPPER
      queries on FIFOs, devices and empty files, among queries on regular
      files, are answered in input order as one rkfind run answers them, by
      one run and in shards; none is opened by the wrapper itself.
  parallel_test.py signals RKFIND WRAPPER
      TERM, INT or HUP while the wrapper reads its input, runs one rkfind, or
      runs GNU parallel (starting, or with its jobs running): it exits with
      128 + the signal's number and leaves no process and no file behind.
  parallel_test.py version RKFIND WRAPPER
      --version prints the project's version as rkfind does, before looking
      for rkfind or reading the input; with no rkfind found, the refusal
      says where the wrapper looked. Needs no GNU parallel.

fifos and signals check one rkfind run without GNU parallel first; where it
is missing they then exit 77 (skipped) before the shards.

Every run works in a scratch folder of files whose names and contents hold
spaces, quotes, $, backslashes, NUL, CR and 0xFF, and names them relatively.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from tool_test_support import (DURATION, MESSAGE, ProgramTestCase, empty_path, main,
                               run,
                               skip_without_parallel, write_file, write_script)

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


class ParallelTestCase(ProgramTestCase):
    """A test of the wrapper (`tool`), in a folder holding FILES."""

    def setUp(self):
        super().setUp()
        for name, content in FILES.items():
            with open(os.path.join(os.fsencode(self.folder), name), "wb") as written:
                written.write(content)


def split_output(output):
    """The answer lines, and whether a duration line follows them."""
    cut = output.rfind(b"\n") + 1
    return output[:cut], bool(DURATION.match(output[cut:]))


class ParallelRefusals(ParallelTestCase):
    def test_refused_inputs(self):
        """Input that is not well formed is refused before anything runs."""
        marker = os.path.join(self.folder, "rkfind-ran")
        fake = write_script(self.folder, "marking-rkfind",
                            "touch %s\nexec %s \"$@\"" % (shlex.quote(marker),
                                                          shlex.quote(self.rkfind)))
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
            with self.subTest(what):
                done = run([self.tool, "--rkfind", fake, "-j", "2"], self.folder, data)
                self.assert_refused(done, reason)
        self.assertFalse(os.path.exists(marker), "rkfind ran on a refused input")

    def test_nothing_to_run(self):
        """Nothing runs without an rkfind to run here (the wrapper under
        test has none beside it, and PATH is empty) or, for shards, without
        GNU parallel; with another machine named, the rkfind on its PATH is
        taken on trust."""
        env = empty_path(self.folder)
        empty = env["PATH"]
        wrapper = self.tool
        two_files = b"2\ngenome.txt\nA\nwith space.txt\na\n"
        for options, status, words in [
            ([], 2, "refused: no rkfind beside this program (in %s) or on PATH (%s); "
                    "name the one to run with --rkfind PROGRAM" % (os.path.dirname(wrapper),
                                                                  empty)),
            (["-S", ":"], 2, "--rkfind PROGRAM"),
            (["--rkfind", "no-such-rkfind"], 2,
             "refused: --rkfind no-such-rkfind: no such program on PATH (%s)" % empty),
            (["--rkfind", os.path.join(self.folder, "genome.txt")], 2, "refused: --rkfind "),
            (["--rkfind", self.rkfind, "--direct-below", "0"], 1, "apt-get install parallel"),
            (["-S", "node1"], 1, "apt-get install parallel"),
        ]:
            with self.subTest(" ".join(options) or "no --rkfind"):
                done = run([wrapper, "-j", "2"] + options, self.folder, two_files, env=env)
                errors = done.stderr.decode(errors="replace")
                self.assertEqual((done.returncode, done.stdout), (status, b""))
                self.assertTrue(errors.startswith("rkfind-parallel: ") and words in errors
                                and errors.count("\n") == 1, "stderr %r" % errors)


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


def shard_inputs(folder):
    """What each run of the logging rkfind read, and the arguments it ran
    with."""
    with open(os.path.join(folder, "runs"), encoding="utf-8") as arguments:
        ran = arguments.read().splitlines()
    inputs = []
    for name in os.listdir(folder):
        if name.startswith("runs."):
            with open(os.path.join(folder, name), "rb") as shard:
                inputs.append(shard.read())
    return ran, inputs


@skip_without_parallel()
class ParallelShards(ParallelTestCase):
    """The wrapper running one rkfind directly, and in shards, gives the
    answer lines of one rkfind run."""

    def setUp(self):
        super().setUp()
        self.data, self.expected = query_list()

    def wrapper_run(self, rkfind, options, data=None, env=None):
        data = self.data if data is None else data
        return run([self.tool, "--rkfind", rkfind] + options, self.folder, data, env=env)

    def test_hand_written_answers(self):
        """The fixture holds what the hand-written answers say it does."""
        single = run([self.rkfind], self.folder, self.data)
        self.assertEqual(split_output(single.stdout), (self.expected, True))

    def test_one_run_or_shards(self):
        # One rkfind run, for a short list or -j 1, needs no GNU parallel at all.
        no_parallel = empty_path(self.folder)
        for options, env in [(["-j", "2"], no_parallel), (["-j", "1"] + SHARDED, no_parallel),
                             (["-j", "2"] + SHARDED, None), (["-j", "3"] + SHARDED, None),
                             (["--sshlogin", ":", "-j", "2"] + SHARDED, None),
                             # Files with more queries than a shard holds are cut.
                             (["-j", "2", "--shard-size", "4"] + SHARDED, None)]:
            with self.subTest(" ".join(options)):
                done = self.wrapper_run(self.rkfind, options, env=env)
                answers, timed = split_output(done.stdout)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(answers, self.expected)
                self.assertTrue(timed, "no duration line at the end: %r" % done.stdout[-60:])

    def test_search_options_reach_every_run(self):
        """The options that change what rkfind finds reach every rkfind
        run."""
        no_parallel = empty_path(self.folder)
        for search in (["-i"], ["-m", "1"], ["--iupac", "-m", "2", "-i"]):
            alone = split_output(run([self.rkfind] + search, self.folder, self.data).stdout)[0]
            for options, env in [(["-j", "2"], no_parallel), (["-j", "2"] + SHARDED, None)]:
                with self.subTest(" ".join(options + search)):
                    done = self.wrapper_run(self.rkfind, options + search, env=env)
                    self.assertEqual(done.returncode, 0)
                    self.assertEqual(split_output(done.stdout)[0], alone)

    def test_inputs_at_the_edges(self):
        """Inputs that are well formed at the edges give one rkfind run's
        answers."""
        for edge, answer in [
            (b"0", b""),
            (b"0\ngenome.txt\nA\n", b""),
            (b"\n\n  +1 trailing words\ngenome.txt\nTACA\nignored\nlines", b"3 10 \n"),
            (b"1\r\ngenome.txt\r\nGATTACA", b"0 7 \n"),
            # A shard longer than GNU parallel's default block of 1 MiB,
            # beside one of two queries.
            (b"3\ngenome.txt\nTACA\nwith space.txt\n" + b"A" * (2 << 20) +
             b"\ngenome.txt\nGATTACA\n", b"3 10 \n\n0 7 \n"),
        ]:
            with self.subTest(edge[:60]):
                done = self.wrapper_run(self.rkfind, ["-j", "2"] + SHARDED, edge)
                self.assertEqual((split_output(done.stdout), done.returncode, done.stderr),
                                 ((answer, True), 0, b""))

    def test_threads_and_shards_by_file(self):
        """Each rkfind run gets threads = cores / jobs, at least one, and
        the queries on one file, spread out over the list, all go to one of
        them, one after another. The queries on names that are no files
        ("trailing", "missing.txt", "") make one more shard, in input
        order."""
        cores = len(os.sched_getaffinity(0))
        log = os.path.join(self.folder, "runs")
        logging = write_script(self.folder, "logging-rkfind",
                               'echo "$*" >> %s\ntee %s.$$ | %s "$@"' % (
                                   shlex.quote(log), shlex.quote(log), shlex.quote(self.rkfind)))
        files = {name for name, _, _ in QUERIES} & set(FILES)
        others = [name for name, _, _ in QUERIES if name not in files] * 3
        other_runs = [name for at, name in enumerate(others)
                      if name and others[at - 1:at] != [name]]
        # Two shards a job, but no more than there are files, and the others'.
        for options, threads, runs in [([], cores, 1), (["-j", "1"] + SHARDED, cores, 1),
                                       (SHARDED, 1, min(len(files), 2 * cores) + 1),
                                       (["-j", "2"] + SHARDED, max(1, cores // 2), 5),
                                       (["-j", str(2 * cores)] + SHARDED, 1,
                                        min(len(files), 4 * cores) + 1)]:
            for old in os.listdir(self.folder):
                if old.startswith("runs"):
                    os.remove(os.path.join(self.folder, old))
            with self.subTest(" ".join(options) or "no -j"):
                done = self.wrapper_run(logging, options)
                ran, inputs = shard_inputs(self.folder)
                together = name_runs(inputs)
                self.assertEqual(split_output(done.stdout)[0], self.expected, "answers differ")
                self.assertEqual(set(ran), {"--threads %d" % threads})
                self.assertEqual(len(ran), runs, "runs")
                self.assertEqual(sorted(name for name in together if name in files),
                                 sorted(files), "a file's queries not together in one shard")
                self.assertEqual([name for name in together if name not in files], other_runs,
                                 "the other names' queries out of order")

    def test_failing_shards(self):
        """A run that fails, or that drops or repeats an answer line, fails
        the whole run: no answers printed, the shard named; in one rkfind
        run as in shards."""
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
            fake = write_script(self.folder, name.replace(" ", "-") + "-rkfind",
                                body % shlex.quote(self.rkfind) if "%s" in body else body)
            for options in (["-j", "2"] + SHARDED, ["-j", "1"]):
                with self.subTest("%s shard, %s" % (name, " ".join(options))):
                    done = self.wrapper_run(fake, options)
                    last = done.stderr.decode(errors="replace").splitlines()[-1:]
                    self.assertEqual((done.returncode, done.stdout[:80]), (1, b""))
                    self.assertTrue(bool(last) and re.match(
                        r"rkfind-parallel: shard \d+ of \d+ \(queries", last[0]),
                                    "stderr ends %r" % last)


def feed_fifos(writes, deadline):
    """Writes each (FIFO, bytes) in turn, each once a reader has the FIFO
    open, and closes it: its reader then reads those bytes and an end of
    file. Never blocks: a FIFO that no reader opens before `deadline` is
    given up, and so are the writes after it."""
    for path, data in writes:
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:  # ENXIO: no reader yet
                if time.monotonic() > deadline:
                    return
                time.sleep(0.005)
        os.set_blocking(fd, True)
        try:
            os.write(fd, data)
        except OSError:
            pass
        os.close(fd)


def release_fifos(paths):
    """Lets a reader still waiting on one of the FIFOs go, with an end of
    file: what a run that failed may leave behind."""
    for path in paths:
        feed_fifos([(path, b"")], time.monotonic() + 0.2)


def run_fed(command, data, folder, writes, env=None, seconds=60):
    """Runs the command while a thread feeds the FIFOs, named in `folder`;
    a run that is not over after `seconds` is killed, and the rkfind that
    it started let go. Returns the CompletedProcess, or None on a time-out."""
    writes = [(os.path.join(folder, name), data) for name, data in writes]
    feeder = threading.Thread(target=feed_fifos,
                              args=(writes, time.monotonic() + seconds))
    feeder.start()
    try:
        done = subprocess.run(command, input=data, cwd=folder, env=env,
                              capture_output=True, timeout=seconds, check=False)
    except subprocess.TimeoutExpired:
        done = None
    feeder.join()
    release_fifos({path for path, _ in writes})
    return done


# The hostile user's list: one rkfind run answers 0 / 1 / 0 2.
PLAIN = b"3\nfa\nab\nfb\nab\nfa\nab\n"
PLAIN_WRITES = [("fa", b"ab"), ("fb", b"xab"), ("fa", b"abab")]
# FIFOs, a device and an empty file among queries on regular files, with LF
# and CR LF line ends.
MIXED = [(b"fa", b"ab"), (b"genome.txt", b"TACA"), (b"fb\r", b"x"),
         (b"with space.txt", b"a b"), (b"/dev/null", b""), (b"fa", b"b"),
         (b"genome.txt", b"GATTACA"), (b"empty.txt", b""), (b"fb", b"ab"),
         (b"bytes.bin", b"\x01"), (b"fa", b"ab"), (b"with space.txt", b" "),
         (b"fb", b"b"), (b"genome.txt", b"A")]
MIXED_DATA = b"%d\n" % len(MIXED) + b"".join(
    name + b"\n" + pattern + b"\n" for name, pattern in MIXED)
MIXED_WRITES = [("fa", b"abab"), ("fb", b"xxab"), ("fa", b"bbb"), ("fb", b"ab"),
                ("fa", b"ab"), ("fb", b"bab")]
MIXED_EXPECTED = (b"0 2 \n3 10 \n0 1 \n0 6 \n0 \n0 1 2 \n0 7 \n0 \n0 \n2 \n0 \n"
                  b"1 3 5 7 \n0 2 \n1 4 6 8 11 13 \n")


class ParallelFifos(ParallelTestCase):
    """Queries on FIFOs, devices and empty files, among queries on regular
    files, are answered in input order as one rkfind run answers them, by
    one run and in shards; none is opened by the wrapper itself."""

    def setUp(self):
        super().setUp()
        os.mkfifo(os.path.join(self.folder, "fa"))
        os.mkfifo(os.path.join(self.folder, "fb"))
        open(os.path.join(self.folder, "empty.txt"), "wb").close()
        # A run that hangs is killed, and leaves its folder here.
        self.tmp = os.path.join(self.folder, "tmp")
        os.mkdir(self.tmp)

    def compare(self, options, env):
        env = dict(env or os.environ, TMPDIR=self.tmp)
        for data, writes, expected in [(PLAIN, PLAIN_WRITES, b"0 \n1 \n0 2 \n"),
                                       (MIXED_DATA, MIXED_WRITES, MIXED_EXPECTED)]:
            with self.subTest("%s, %d queries" % (" ".join(options) or "no option",
                                                  data.count(b"\n") // 2)):
                done = run_fed([self.tool, "--rkfind", self.rkfind] + options, data,
                               self.folder, writes, env=env, seconds=30)
                self.assertIsNotNone(done, "still running after 30 s")
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(split_output(done.stdout), (expected, True))

    def test_one_rkfind_run(self):
        """One rkfind run, which needs no GNU parallel."""
        single = run_fed([self.rkfind], MIXED_DATA, self.folder, MIXED_WRITES)
        self.assertTrue(single is not None and
                        split_output(single.stdout) == (MIXED_EXPECTED, True),
                        "one rkfind run on the mixed list: %r" % (single and single.stdout))
        self.compare([], empty_path(self.folder))
        self.compare(["-j", "1"] + SHARDED, empty_path(self.folder))

    @skip_without_parallel()
    def test_shards(self):
        """In shards the queries on FIFOs, the device and the empty file
        make one shard, never cut, which runs beside the others."""
        for options in (["-j", "2"] + SHARDED, ["-j", "3"] + SHARDED,
                        ["-j", "2", "--shard-size", "2"] + SHARDED,
                        ["--sshlogin", ":", "-j", "2"] + SHARDED):
            self.compare(options, None)


MARK = "RKFIND_PARALLEL_TEST_RUN"


def marked_processes(mark):
    """The processes, zombies left out, whose environment holds MARK=mark:
    the wrapper run under that mark and all that it started. Each as its
    process ID and name."""
    found = []
    needle = ("\0%s=%s\0" % (MARK, mark)).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if needle in b"\0" + environ.read():
                    with open("/proc/%s/comm" % entry, "rb") as comm:
                        found.append((int(entry), comm.read().strip().decode(errors="replace")))
        except OSError:
            continue
    return found


def kill_marked(mark):
    """Kills what a run under the mark left running, one by one."""
    for pid, _ in marked_processes(mark):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def catches(pid, numbers):
    """Whether the process has handlers for all the signals."""
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as status:
            caught = int(re.search(r"^SigCgt:\s*([0-9a-f]+)$", status.read(), re.M).group(1), 16)
    except (OSError, AttributeError):
        return False
    return all(caught >> (number - 1) & 1 for number in numbers)


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def wait_for_moment(pid, when, mark, folder, runs):
    """Waits until the wrapper `pid`, run under the mark, is where a signal
    is to reach it; whether it came there."""
    if when == "reading":
        # Its handlers in place, it reads or is about to.
        return wait_until(lambda: catches(pid, STOP_SIGNALS), 10)
    if when == "parallel starting":
        return wait_until(lambda: any(name == "parallel" for _, name
                                      in marked_processes(mark)), 30)
    ready = wait_until(lambda: sum(entry.startswith("started-" + mark)
                                   for entry in os.listdir(folder)) >= runs
                       and any(name == "rkfind" for _, name in marked_processes(mark)), 30)
    time.sleep(0.1)  # into its wait on the FIFO
    return ready


def signal_case(test, options, when, number):
    """Starts the wrapper on a list whose last query waits on a FIFO that no
    one writes, sends it `number` when `when` says, and checks that it ends
    with 128 + number, having printed nothing and left no process and no
    file. `when` is "reading" (its input, which never ends), "running" (each
    rkfind started, one waiting), or "parallel starting" (GNU parallel,
    before its jobs)."""
    rkfind, wrapper, folder = test.rkfind, test.tool, test.folder
    mark = os.urandom(8).hex()
    tmp = tempfile.mkdtemp(prefix="tmpdir.", dir=folder)
    started = os.path.join(folder, "started-" + mark)
    # PATH may be empty: the shell's own commands only.
    fake = write_script(folder, "rkfind-" + mark, ": > %s.$$\nexec %s \"$@\"" % (
        shlex.quote(started), shlex.quote(rkfind)))
    # Two files, two shards, and the FIFO's shard.
    data = b"3\ngenome.txt\nA\nwith space.txt\nb\nstuck\nab\n"
    listed = os.path.join(folder, "list-" + mark)
    with open(listed, "wb") as whole:
        whole.write(data)
    runs = 1 if options == [] else 3
    env = empty_path(folder) if options == [] else dict(os.environ)
    env.update({"TMPDIR": tmp, MARK: mark})
    what = "%s, %s, %s" % (" ".join(options) or "one run", when, signal.Signals(number).name)
    # From a pipe that stays open, or from the whole list in a file.
    # pylint: disable-next=consider-using-with
    stdin = subprocess.PIPE if when == "reading" else open(listed, "rb")
    with subprocess.Popen([wrapper, "--rkfind", fake] + options, stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder,
                          env=env) as wrapper_run:
        try:
            if when == "reading":
                wrapper_run.stdin.write(data[:10])  # the rest never comes
                wrapper_run.stdin.flush()
            ready = wait_for_moment(wrapper_run.pid, when, mark, folder, runs)
            test.assertTrue(ready, "%s: the moment to signal never came" % what)
            wrapper_run.send_signal(number)
            try:
                out, err = wrapper_run.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                # The wrapper, or what it left that holds its standard error.
                running = marked_processes(mark)
                kill_marked(mark)
                wrapper_run.communicate(timeout=20)
                test.fail("%s: still running 20 s after the signal: %r" % (what, running))
            test.assertEqual(wrapper_run.returncode, 128 + number, "%s: exit status" % what)
            test.assertEqual(out[:80], b"", "%s: printed" % what)
            test.assertEqual(err[-300:], b"", "%s: stderr" % what)
            # The wrapper waited for what it started; a moment for the
            # kernel to reap what was orphaned, were it so.
            gone = wait_until(lambda: not marked_processes(mark), 2)
            test.assertTrue(gone, "%s: left running: %r" % (what, marked_processes(mark)))
            test.assertEqual(os.listdir(tmp), [], "%s: left in TMPDIR" % what)
        finally:
            kill_marked(mark)
            release_fifos([os.path.join(folder, "stuck")])
            shutil.rmtree(tmp, ignore_errors=True)
            if stdin != subprocess.PIPE:
                stdin.close()


class ParallelSignals(ParallelTestCase):
    """TERM, INT or HUP while the wrapper reads its input, runs one rkfind,
    or runs GNU parallel (starting, or with its jobs running): it exits with
    128 + the signal's number and leaves no process and no file behind."""

    def setUp(self):
        super().setUp()
        os.mkfifo(os.path.join(self.folder, "stuck"))

    def test_one_rkfind_run(self):
        for number in STOP_SIGNALS:
            for when in ("reading", "running"):
                with self.subTest(when, signal=number.name):
                    signal_case(self, [], when, number)

    @skip_without_parallel()
    def test_shards(self):
        for number in STOP_SIGNALS:
            with self.subTest("running", signal=number.name):
                signal_case(self, ["-j", "2"] + SHARDED, "running", number)
        # GNU parallel ignores TERM until its first job has started.
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest("parallel starting", signal=number.name):
                signal_case(self, ["-j", "2"] + SHARDED, "parallel starting", number)


class ParallelVersion(ParallelTestCase):
    def test_version(self):
        """--version prints the project's version as rkfind does, before
        looking for rkfind or reading the input."""
        program = subprocess.run([self.rkfind, "--version"], capture_output=True, check=False)
        number = program.stdout.decode().split()[-1]
        self.assertRegex(program.stdout, rb"\Arkfind [0-9]+\.[0-9]+\.[0-9]+\n\Z")
        # Answered before rkfind is looked for (PATH holds none) or the
        # input read (it never ends).
        with subprocess.Popen([self.tool, "--version"], stdin=subprocess.PIPE,  # never closed
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.folder,
                              env=empty_path(self.folder)) as asked:
            try:
                out, err = asked.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                asked.kill()
                out, err = asked.communicate()
        self.assertEqual((asked.returncode, err), (0, b""))
        self.assertEqual(out, b"rkfind-parallel %s\n" % number.encode(),
                         "rkfind --version %r" % program.stdout)
        # A version that cannot be written fails as rkfind's does.
        with open("/dev/full", "wb") as full:
            failed = subprocess.run([self.tool, "--version"], stdout=full,
                                    stderr=subprocess.PIPE, check=False)
        self.assertEqual((failed.returncode, failed.stderr),
                         (1, b"rkfind-parallel: cannot write standard output: "
                          b"No space left on device\n"))
        helped = subprocess.run([self.tool, "--help"], capture_output=True, check=False)
        self.assertIn(b"--version", helped.stdout, "--help does not name --version")

    def test_no_rkfind(self):
        """With no rkfind beside the wrapper or on PATH: where it looked,
        and what to pass."""
        empty = empty_path(self.folder)
        done = run([self.tool], self.folder, b"1\ngenome.txt\nA\n", env=empty)
        errors = done.stderr.decode(errors="replace")
        self.assertEqual((done.returncode, done.stdout), (2, b""))
        for words in ["beside this program (in %s)" % os.path.dirname(self.tool),
                      "on PATH (%s)" % empty["PATH"], "--rkfind PROGRAM"]:
            self.assertIn(words, errors)

    def test_source_tree_build(self):
        """Run from a source tree's tools/, the wrapper runs the rkfind of
        the tree's build folders, with none on PATH; a
        tools/ folder of no source tree gets none."""
        tree = os.path.join(self.folder, "tree")
        wrapper = os.path.join(tree, "tools", os.path.basename(self.tool))
        shutil.copytree(os.path.dirname(self.tool), os.path.dirname(wrapper))
        write_file(self.folder, "genome.txt", b"ACGTACGT\n")
        query = b"1\n%s\nCG\n" % os.path.join(self.folder, "genome.txt").encode()
        for builds, found in [([], False), (["build"], True),
                              (["build", "build-program"], True)]:
            with self.subTest(builds=builds):
                for build in builds:
                    os.makedirs(os.path.join(tree, build), exist_ok=True)
                    target = os.path.join(tree, build, "rkfind")
                    if not os.path.exists(target):
                        os.symlink(self.rkfind, target)
                if builds and not os.path.exists(os.path.join(tree, "CMakeLists.txt")):
                    write_file(tree, "CMakeLists.txt", b"")
                done = run([wrapper, "-j", "1"], self.folder, query,
                           env=empty_path(self.folder))
                if found:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(done.stdout.startswith(b"1 5 \n"), done.stdout)
                else:
                    self.assertEqual(done.returncode, 2, done.stderr)


if __name__ == "__main__":
    sys.exit(main({"refusals": ParallelRefusals, "shards": ParallelShards,
                   "fifos": ParallelFifos, "signals": ParallelSignals,
                   "version": ParallelVersion}))
