"""Motifs and IUPAC codes: the codes' bases and complements, reverse
complements, which motifs have a minus strand, the mismatches of a window
under rkfind's rules, the checks a motif must pass, and the distinct
strings that a list of patterns makes rkfind search."""

import operator

from rkfind_tools.cli import Refused

# IUPAC complements; every other byte stands for itself.
COMPLEMENT = bytes.maketrans(b"ACGTUNRYKMBVDHSWacgtunrykmbvdhsw",
                             b"TGCAANYRMKVBHDSWtgcaanyrmkvbhdsw")
# The bases that each upper-case IUPAC code stands for with -d (rkfind's
# --iupac): a text byte matches the code when it is one of them, in upper
# case, U read as T. Any other byte of a motif matches only itself.
IUPAC_BASES = {b"A": b"A", b"C": b"C", b"G": b"G", b"T": b"TU", b"U": b"TU",
               b"R": b"AG", b"Y": b"CTU", b"S": b"CG", b"W": b"ATU",
               b"K": b"GTU", b"M": b"AC", b"B": b"CGTU", b"D": b"AGTU",
               b"H": b"ACTU", b"V": b"ACG", b"N": b"ACGTU"}
# On the minus strand a record's U pairs with A, as T does: the searches of
# that strand read a copy of the file with U as T, byte for byte in place.
RNA_AS_DNA = bytes.maketrans(b"Uu", b"Tt")


def reverse_complement(motif):
    return motif.translate(COMPLEMENT)[::-1]


def has_minus_strand(motif, degenerate=False, fold_case=False):
    """Whether a window can have the motif as its reverse complement: any
    motif, its U complemented as A, as T is (on the minus strand, the
    record's U pairs with A as T does); with IUPAC codes read (-d), not one
    holding a lower-case u without -i, a byte that matches only itself."""
    if degenerate:
        return fold_case or b"u" not in motif
    return True


def mismatch_counter(pattern, degenerate, fold_case):
    """A function giving the number of bytes of a window of the pattern's
    length that do not match it, under the rules of rkfind's search: with
    -i both folded to upper case first; with -d each upper-case IUPAC code
    matches its bases in upper case, and a text N matches nothing."""
    if fold_case:
        pattern = pattern.upper()
    if not degenerate:
        if fold_case:
            return lambda window: sum(map(operator.ne, window.upper(),
                                          pattern))
        return lambda window: sum(map(operator.ne, window, pattern))
    allowed = [frozenset(IUPAC_BASES.get(pattern[at:at + 1],
                                         pattern[at:at + 1]))
               for at in range(len(pattern))]

    def count(window):
        if fold_case:
            window = window.upper()
        return sum(byte not in bases for byte, bases in zip(window, allowed))
    return count


def check_motif(motif, where):
    if not motif:
        raise Refused("an empty motif (%s)" % where)
    # rkfind reads each pattern as one line, and a text has no line feed.
    if b"\n" in motif or motif.endswith(b"\r"):
        raise Refused("a motif holds a line end (%s)" % where)


def check_reverse_complement(motif, where, degenerate, fold_case):
    """A motif starting with a carriage return has a reverse complement
    ending with one, which rkfind would take for a line end."""
    if motif.startswith(b"\r") and has_minus_strand(motif, degenerate,
                                                    fold_case):
        raise Refused("a motif starts with a carriage return, which ends its "
                      "reverse complement: a line end to rkfind (%s); -P "
                      "searches the motif as given only" % where)



def plan_searches(patterns, fold_case):
    """The distinct byte strings to search for `patterns` (told apart in
    upper case with `fold_case`), each kept as first given, and the number
    of each pattern's search, in the order of `patterns`."""
    searches, numbers = [], []
    index = {}
    for pattern in patterns:
        key = pattern.upper() if fold_case else pattern
        if key not in index:
            index[key] = len(searches)
            searches.append(pattern)
        numbers.append(index[key])
    return searches, numbers
