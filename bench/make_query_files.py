#!/usr/bin/env python3
# Query lists over many FASTA-like files, made once and deterministically in
# the current folder: "many", 2000 queries over 200 files of 1 MiB (and its
# two halves), and "small", 10,000 queries over 1000 files of 2 KB. Each
# query asks for 12 bases taken from some file, so most find something.
import os
import random

BASES = bytes((b"ACGT"[i & 3] for i in range(256)))

def fasta(rng, size):
    bases = rng.randbytes(size).translate(BASES)
    lines = [bases[i:i + 70] for i in range(0, size, 70)]
    return (b"\n".join(lines) + b"\n")[:size]

def make(folder, files, size, queries, seed):
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    names = ["%s/%04d.fa" % (folder, k) for k in range(files)]
    texts = []
    for name in names:
        text = fasta(rng, size)
        texts.append(text.replace(b"\n", b""))
        if not os.path.exists(name):
            with open(name, "wb") as f:
                f.write(text)
    with open(folder + ".in", "wb") as f:
        f.write(b"%d\n" % queries)
        for k in range(queries):
            text = texts[rng.randrange(files)]
            at = rng.randrange(len(text) - 12)
            f.write(names[k % files].encode() + b"\n" + text[at:at + 12] + b"\n")

make("many", 200, 1 << 20, 2000, 1)
# The same queries split in two by hand: two rkfind runs side by side are
# the most that two jobs can gain.
with open("many.in", "rb") as f:
    lines = f.read().split(b"\n")[1:4001]
for half in (0, 1):
    with open("many.half%d" % half, "wb") as f:
        part = lines[2000 * half:2000 * (half + 1)]
        f.write(b"1000\n" + b"".join(line + b"\n" for line in part))
make("small", 1000, 2000, 10000, 2)
