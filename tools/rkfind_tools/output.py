"""Writing the tools' rows: output held and written in large pieces, and
the values of rows made into %-templates."""

from rkfind_tools.cli import write_all

# Rows are written in pieces of about this size.
WRITE_BYTES = 1 << 20


class Output:
    """Standard output (or another descriptor, named in errors), written in
    pieces of at least WRITE_BYTES, straight to the descriptor: a closed or
    broken output is reported once."""

    def __init__(self, fd=1, name="standard output"):
        self.fd = fd
        self.name = name
        self.held = []
        self.size = 0

    def write(self, data):
        self.held.append(data)
        self.size += len(data)
        if self.size >= WRITE_BYTES:
            self.flush()

    def flush(self):
        data = self.held[0] if len(self.held) == 1 else b"".join(self.held)
        self.held, self.size = [], 0
        write_all(data, self.fd, self.name)


def escaped(text):
    """Bytes put into a %-template as they are."""
    return text.replace(b"%", b"%%")


def interleaved(*columns):
    """The columns' values row by row, as one list."""
    values = [None] * (len(columns) * len(columns[0]))
    for number, column in enumerate(columns):
        values[number::len(columns)] = column
    return values
