"""A FASTA tool's life: its options parsed, the temporary folder made when
first needed and removed however the run ends, and the run's end told by
its exit status (0; 1 failed; 2 refused; 128 + a signal's number)."""

import shutil
import signal
import tempfile

from rkfind_tools.cli import Failed, Refused, hold_standard_descriptors, \
    rkfind_to_run, say
from rkfind_tools.output import Output


class Interrupted(Exception):
    """A signal that ends the run; the temporary files still go."""


def end_on_signal(number, _frame):
    raise Interrupted(number)


def run_tool(program, argv, parse_options, run):
    """A tool's life: its options parsed (exit status 2 when bad), `run(args,
    work, out)` called with a function that makes the temporary folder under
    $TMPDIR when first needed, and the folder removed however the run ends.
    Returns the exit status: 0, 1 for a failed run, 2 for refused input,
    128 and the number of a signal that ended it."""
    hold_standard_descriptors()
    args = parse_options(argv)
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end_on_signal)
    folder = []

    def work():
        if not folder:
            folder.append(tempfile.mkdtemp(prefix=program + "."))
        return folder[0]

    try:
        args.rkfind = rkfind_to_run(args.rkfind)
        run(args, work, Output())
    except Refused as refusal:
        say("%s: refused: %s" % (program, refusal))
        return 2
    except Failed as failure:
        say("%s: %s" % (program, failure))
        return 1
    except OSError as error:
        # One not met where it could be named: still one line, no trace.
        say("%s: %s" % (program, error))
        return 1
    except KeyboardInterrupt:
        return 130
    except Interrupted as interrupted:
        return 128 + interrupted.args[0]
    finally:
        if folder:
            shutil.rmtree(folder[0], ignore_errors=True)
    return 0


