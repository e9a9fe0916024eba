"""The command line the tools share: their refusal and failure exceptions,
standard descriptors, finding the rkfind to run, the version,
and the option values (`positive`, `mismatches`, ...).

Imported by every tool, rkfind-parallel included, which must start fast:
nothing heavier than argparse, os and sys at import."""

import argparse
import os
import sys

# rkfind's own limit on --threads.
MAX_THREADS = 256
# Written beside this module by CMake, at configure (into the build tree)
# and at install: the project's version, one line. The source tree has none,
# and the version is then asked of the rkfind that the tool runs.
VERSION_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                            "VERSION")


class Refused(Exception):
    """Input or options that are not run at all (exit status 2)."""


class Failed(Exception):
    """A run that could not be completed (exit status 1)."""


def say(message):
    """One line on standard error, when there is one."""
    if sys.stderr is not None:
        print(message, file=sys.stderr)


def hold_standard_descriptors():
    """Opens /dev/null, read-only, on whichever of descriptors 0 to 2 is
    closed, so that no file opened later takes its place and is handed to
    a program as its input or output: a closed standard output then fails
    its first write, as rkfind's does."""
    for descriptor in range(3):
        try:
            os.fstat(descriptor)
        except OSError:
            os.open(os.devnull, os.O_RDONLY)  # the lowest free descriptor


def write_all(data, fd=1, name="standard output"):
    """Writes all of `data` to a descriptor; an error is a failed run that
    names where it went."""
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view):]
    except OSError as error:
        raise Failed("cannot write %s: %s" % (name, error.strerror)) from None


# --- Finding rkfind.


def find_program(name):
    """The path of the program that a shell would run for `name`, or None:
    `name` itself when it holds a slash, else the first on PATH."""
    folders = [""] if "/" in name else os.get_exec_path()
    for folder in folders:
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK) and not os.path.isdir(path):
            return path
    return None


def search_path():
    """The folders that find_program looks in for a name without a slash,
    as PATH lists them."""
    return ":".join(os.fsdecode(folder) for folder in os.get_exec_path())


def program_folder():
    """The folder of the program run (the tool's entry point)."""
    return os.path.dirname(os.path.realpath(sys.argv[0]))


# Where `make run` and `make build` put rkfind in a source tree, the first
# found is run: the program's own build, then the tests' Release build.
SOURCE_TREE_BUILDS = ("build-program", "build")


def rkfind_beside():
    """The rkfind beside the program run (an installed pair, or a build
    tree), else, when the program runs from a source tree's tools/, the
    rkfind of that tree's build folders; or None."""
    folder = program_folder()
    places = [folder]
    parent = os.path.dirname(folder)
    if os.path.basename(folder) == "tools" and \
            os.path.isfile(os.path.join(parent, "CMakeLists.txt")):
        places += [os.path.join(parent, build) for build in SOURCE_TREE_BUILDS]
    for place in places:
        beside = os.path.join(place, "rkfind")
        if os.access(beside, os.X_OK) and not os.path.isdir(beside):
            return beside
    return None


def rkfind_to_run(given):
    """--rkfind, else rkfind beside this program when there is one (an
    installed pair), else rkfind on the PATH; it must be there."""
    if given is None:
        beside = rkfind_beside()
        if beside is not None:
            return beside
        if find_program("rkfind") is None:
            raise Refused("no rkfind beside this program or on PATH; "
                          "name the one to run with --rkfind PROGRAM")
        return "rkfind"
    if find_program(given) is None:
        raise Refused("--rkfind %s: no such program" % given)
    return given


# --- The version.

def project_version(rkfind):
    """The project's version: the one CMake wrote beside this module, else
    (in the source tree) the one the rkfind to run prints, `rkfind X.Y.Z`."""
    try:
        with open(VERSION_FILE, "rb") as written:
            return written.read().decode().strip()
    except FileNotFoundError:
        pass
    import subprocess  # pylint: disable=import-outside-toplevel
    try:
        told = subprocess.run([rkfind_to_run(rkfind), "--version"],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              check=False)
    except OSError as error:
        raise Failed("cannot run %s: %s" % (rkfind, error.strerror)) from None
    words = told.stdout.decode(errors="replace").split()
    if told.returncode != 0 or len(words) != 2:
        raise Failed("rkfind --version printed %r" % told.stdout)
    return words[1]


class PrintVersion(argparse.Action):
    """--version: printed as rkfind prints its own, and failing as a run
    does when standard output cannot be written. In the source tree the
    version comes from the rkfind named by --rkfind before it, else the
    one the tool would run."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0,
                         default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            version = project_version(getattr(namespace, "rkfind", None))
            write_all(b"%s %s\n" % (parser.prog.encode(), version.encode()))
        except Refused as refusal:
            say("%s: refused: %s" % (parser.prog, refusal))
            parser.exit(2)
        except Failed as failure:
            say("%s: %s" % (parser.prog, failure))
            parser.exit(1)
        parser.exit(0)


# --- Option values.

def decimal(text):
    """Whether `text` is ASCII decimal digits, as rkfind reads numbers."""
    return text.isdigit() and text.isascii()


def positive(text):
    """A number of threads, from 1 to rkfind's limit."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if not 1 <= value <= MAX_THREADS:
        raise argparse.ArgumentTypeError(
            "not a whole number from 1 to %d: %r" % (MAX_THREADS, text))
    return value


def mismatches(text):
    if not decimal(text):
        raise argparse.ArgumentTypeError(
            "not a whole number of 0 or more: %r" % text)
    return int(text)


def positive_number(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("not a positive whole number: %r" %
                                         text)
    return value


