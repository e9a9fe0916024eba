#!/usr/bin/env python3
"""A synthetic genome of human shape for the off-target benchmark at scale.

  bench/make_human_like.py MEBIBYTES FOLDER [SEED]

Writes FOLDER/genome.fa (lines of 60), FOLDER/genome.2bit (UCSC's format,
version 0, little-endian) and FOLDER/guides.txt (10,000 20-base guides
followed by NGG, drawn outside the repeats, from upper-case bases only).

24 records with the sizes of the human chromosomes (GRCh38's chr1-22, X, Y)
scaled to MEBIBYTES in all (3,100 for the whole size): random bases, with
300 repeat families of 300 bases covering about a tenth of the genome in
copies of 10-20% divergence (each family has 64 diverged variants, placed
again and again: thousands of copies a family at full size); runs of N at
each end and a few inside; a fifth of the bases in lower case (stretches of
2-40 kb). Written record by record, so that memory holds one record.
"""
import bisect
import os
import random
import struct
import sys

# GRCh38's chromosome lengths, chr1..chr22, chrX, chrY.
SIZES = [248956422, 242193529, 198295559, 190214555, 181538259, 170805979,
         159345973, 145138636, 138394717, 133797422, 135086622, 133275309,
         114364328, 107043718, 101991189, 90338345, 83257441, 80373285,
         58617616, 64444167, 46709983, 50818468, 156040895, 57227415]
FAMILIES, FAMILY_LENGTH, VARIANTS = 300, 300, 64
BASES = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
# 2bit's codes: T 0, C 1, A 2, G 3; any other byte (in an N block) 0.
TWO_BITS = bytes("TCAG".find(chr(b).upper()) if chr(b).upper() in "TCAG" else 0
                 for b in range(256))


def random_bases(rng, length):
    return rng.randbytes(length).translate(BASES)


def variant(rng, family):
    """The family with 10-20% of its bases changed."""
    letters = bytearray(family)
    for at in rng.sample(range(len(letters)), int(len(letters) * rng.uniform(0.10, 0.20))):
        letters[at] = b"ACGT"[rng.randrange(4)]
    return bytes(letters)


def make_record(rng, length, variants, guides_wanted):
    """The record's bytes and guides drawn from it outside the repeats."""
    sequence = bytearray(random_bases(rng, length))
    repeats = []
    for _ in range(length // 10 // FAMILY_LENGTH):
        at = rng.randrange(length - FAMILY_LENGTH)
        copy = rng.choice(rng.choice(variants))
        sequence[at:at + FAMILY_LENGTH] = copy
        repeats.append(at)
    repeats.sort()
    guides = []
    while len(guides) < guides_wanted:
        at = rng.randrange(length - 23)
        near = bisect.bisect_right(repeats, at + 23)
        if near > 0 and repeats[near - 1] + FAMILY_LENGTH > at:
            continue
        if sequence[at + 21:at + 23] == b"GG":
            guides.append(bytes(sequence[at:at + 20]))
    # Lower case: stretches of 2-40 kb, a fifth of them.
    at = 0
    while at < length:
        stretch = rng.randint(2000, 40000)
        if rng.random() < 0.2:
            sequence[at:at + stretch] = sequence[at:at + stretch].lower()
        at += stretch
    # Runs of N: the ends (telomeres) and a few gaps inside.
    end = min(length // 100, 10000)
    sequence[:end] = b"N" * end
    sequence[length - end:] = b"N" * end
    for _ in range(5):
        gap = rng.randint(100, max(100, length // 1000))
        at = rng.randrange(length - gap)
        sequence[at:at + gap] = b"N" * gap
    return bytes(sequence), guides


NOT_BASE = bytes(0 if b in b"ACGTacgt" else 1 for b in range(256))
LOWER = bytes(1 if 97 <= b <= 122 else 0 for b in range(256))


def runs(sequence, table):
    """(start, length) of the runs of bytes that `table` maps to 1, found by
    searching for their edges."""
    flags = sequence.translate(table)
    spans, at = [], flags.find(1)
    while at >= 0:
        end = flags.find(0, at)
        end = len(flags) if end < 0 else end
        spans.append((at, end - at))
        at = flags.find(1, end)
    return spans


def pack(sequence):
    """The bases as 2bit packs them, four a byte, the first in the high bits."""
    codes = sequence.translate(TWO_BITS) + b"\0" * (-len(sequence) % 4)
    # Each code is at most 3, so the four shifted codes add up within a
    # byte: one big integer sum does every byte at once.
    total = 0
    for shift, start in ((64, 0), (16, 1), (4, 2), (1, 3)):
        total += int.from_bytes(codes[start::4], "big") * shift
    return total.to_bytes(len(codes) // 4, "big")


def twobit_body(sequence):
    word = lambda value: struct.pack("<I", value)
    body = [word(len(sequence))]
    for table in (NOT_BASE, LOWER):
        spans = runs(sequence, table)
        body.append(word(len(spans)))
        body += [word(start) for start, _ in spans]
        body += [word(size) for _, size in spans]
    body.append(word(0))
    body.append(pack(sequence))
    return b"".join(body)


def main():
    mebibytes, folder = int(sys.argv[1]), sys.argv[2]
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 3100)
    scale = mebibytes * (1 << 20) / sum(SIZES)
    lengths = [max(100_000, int(size * scale)) for size in SIZES]
    families = [random_bases(rng, FAMILY_LENGTH) for _ in range(FAMILIES)]
    variants = [[variant(rng, family) for _ in range(VARIANTS)] for family in families]
    names = ["chr%d" % n for n in range(1, 23)] + ["chrX", "chrY"]
    total = sum(lengths)
    guides = []
    bodies_path = os.path.join(folder, "bodies.tmp")
    body_sizes = []
    with open(os.path.join(folder, "genome.fa"), "wb") as fasta, \
            open(bodies_path, "wb") as bodies:
        for name, length in zip(names, lengths):
            wanted = round(10000 * length / total) if name != names[-1] else 10000 - len(guides)
            sequence, found = make_record(rng, length, variants, max(0, wanted))
            guides += found
            fasta.write(b">" + name.encode() + b" synthetic\n")
            for at in range(0, length, 60 << 14):
                block = sequence[at:at + (60 << 14)]
                fasta.write(b"\n".join(block[i:i + 60] for i in range(0, len(block), 60)) + b"\n")
            body = twobit_body(sequence)
            body_sizes.append(len(body))
            bodies.write(body)
    word = lambda value: struct.pack("<I", value)
    at = 16 + sum(1 + len(name) + 4 for name in names)
    with open(os.path.join(folder, "genome.2bit"), "wb") as twobit:
        twobit.write(word(0x1A412743) + word(0) + word(len(names)) + word(0))
        for name, size in zip(names, body_sizes):
            twobit.write(bytes([len(name)]) + name.encode() + word(at))
            at += size
        with open(bodies_path, "rb") as bodies:
            while True:
                chunk = bodies.read(1 << 24)
                if not chunk:
                    break
                twobit.write(chunk)
    os.remove(bodies_path)
    with open(os.path.join(folder, "guides.txt"), "w") as out:
        out.writelines("%sNNN 4\n" % guide.decode() for guide in guides[:10000])


if __name__ == "__main__":
    main()
