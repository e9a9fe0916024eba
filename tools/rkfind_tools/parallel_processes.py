"""How rkfind-parallel runs programs and stops them: each in a process
group of its own with its input in a file, and TERM, INT or HUP stopping
what it started (then the run ends with 128 + the signal's number)."""

import os
import signal
import time

from rkfind_tools.cli import Failed

PROGRAM = "rkfind-parallel"
# The signals that stop a run: what the wrapper started is stopped, what it
# made removed, and it exits with 128 + the signal's number.
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
# How long the programs started are given to end after being signalled,
# before their process group is killed. GNU parallel takes at most about
# 0.4 s to stop its jobs (TERM, TERM, TERM, KILL).
STOP_SECONDS = 5.0


class Stopped(BaseException):
    """A stop signal arrived (exit status 128 + its number). Not an
    Exception, so that nothing on the way out takes it for an error."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


# The programs started and not yet waited for: (process ID, which is also
# their process group's, and the signal that stops them).
RUNNING = []


def on_stop_signal(number, _frame):
    """Raises Stopped, once: later stop signals are ignored while the run
    stops what it started."""
    for each in STOP_SIGNALS:
        if signal.getsignal(each) is on_stop_signal:
            signal.signal(each, signal.SIG_IGN)
    raise Stopped(number)


def catch_stop_signals():
    """Stops the run on TERM, INT and HUP; one ignored when the program
    started (as nohup and a shell's background jobs have them) stays so."""
    for number in STOP_SIGNALS:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, on_stop_signal)


def hold_stop_signals():
    """Holds the stop signals back until release_stop_signals, which raises
    Stopped for one that arrived meanwhile. Returns the mask to restore."""
    return signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


def release_stop_signals(mask):
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def stop_children():
    """Signals each program started, and its process group, then waits for
    it; what has not ended after STOP_SECONDS is killed."""
    deadline = time.monotonic() + STOP_SECONDS
    for child, number in RUNNING:
        try:
            os.killpg(child, number)
        except OSError:
            pass
    for child, _ in RUNNING:
        try:
            while os.waitpid(child, os.WNOHANG)[0] == 0:
                if time.monotonic() >= deadline:
                    os.killpg(child, signal.SIGKILL)
                    os.waitpid(child, 0)
                    break
                time.sleep(0.01)
        except OSError:  # already waited for
            pass
    RUNNING.clear()


def run_program(command, data, output, stop_with):
    """Runs `command` (found on PATH) with `data` on its standard input and
    its standard output in the file `output`; its standard error is ours.
    Returns its exit status, or minus the signal that ended it.

    The data is handed over in a file rather than a pipe, so that the
    program finds all of it there at once: rkfind answers together only the
    queries that it can read without waiting.

    The program runs in a process group of its own, which gets `stop_with`
    when a stop signal arrives: whatever it started in that group stops
    with it, and a terminal's ^C reaches it only through this program."""
    with scratch_file() as given:
        given.write(data)
        given.flush()
        given.seek(0)
        # Held until the program is in RUNNING, to be stopped with it.
        mask = hold_stop_signals()
        try:
            child = os.posix_spawnp(
                command[0], command, os.environ,
                file_actions=[(os.POSIX_SPAWN_DUP2, given.fileno(), 0),
                              (os.POSIX_SPAWN_DUP2, output.fileno(), 1)],
                setpgroup=0, setsigmask=mask,
                # Python ignores SIGPIPE; the program gets the usual action.
                setsigdef=[signal.SIGPIPE])
        except OSError as error:
            release_stop_signals(mask)
            raise Failed("cannot run %s: %s" % (command[0], error.strerror))
        RUNNING.append((child, stop_with))
    try:
        release_stop_signals(mask)
        status = os.waitpid(child, 0)[1]
    except Stopped:
        stop_children()
        raise
    RUNNING.remove((child, stop_with))
    return os.waitstatus_to_exitcode(status)


def scratch_file():
    """An unnamed file in the temporary folder, gone when it is closed."""
    folder = os.environ.get("TMPDIR") or "/tmp"
    try:
        return open(os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o600), "w+b")
    except (AttributeError, OSError):  # not Linux, or a file system without
        import tempfile  # pylint: disable=import-outside-toplevel
        return tempfile.TemporaryFile(prefix=PROGRAM + ".")


