#!/usr/bin/env python3
# Motifs of 12 to 30 bytes for fasta256.fa, in the current folder: nine in ten
# cut from the sequence at random places (line ends removed), one in ten
# random; 1, 100 and 1000 of them, written as queries on the file
# (motifsN.in), as a FASTA file for seqkit (motifsN.fa) and as lines for grep
# (motifsN.txt); and a batch of dense motifs (dense_motifs.in).
import random
rng = random.Random(15)
with open("fasta256.fa", "rb") as f:
    data = f.read()
start = data.index(b"\n") + 1
for count in (1, 100, 1000):
    motifs = []
    while len(motifs) < count:
        length = rng.randrange(12, 31)
        if len(motifs) % 10 == 9:
            motif = bytes(rng.choice(b"ACGT") for _ in range(length))
        else:
            at = rng.randrange(start, len(data) - 64)
            motif = data[at:at + 64].replace(b"\n", b"")[:length]
        motifs.append(motif)
    with open("motifs%d.in" % count, "wb") as f:
        f.write(b"%d\n" % count + b"".join(b"fasta256.fa\n" + m + b"\n" for m in motifs))
    with open("motifs%d.fa" % count, "wb") as f:
        f.write(b"".join(b">m%d\n%s\n" % (i, m) for i, m in enumerate(motifs)))
    with open("motifs%d.txt" % count, "wb") as f:
        f.write(b"".join(m + b"\n" for m in motifs))
dense = [b"A", b"C", b"G", b"T", b"AC", b"CA", b"GT", b"TG"]
with open("dense_motifs.in", "wb") as f:
    f.write(b"%d\n" % len(dense) + b"".join(b"fasta256.fa\n" + m + b"\n" for m in dense))
