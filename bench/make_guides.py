#!/usr/bin/env python3
# A CRISPR-style guide library for the near-match benchmarks: COUNT guides of
# 20 bases cut from a FASTA genome at random places (windows of A, C, G and T
# only), written as guidesCOUNT.fa (for bowtie -f) and as rkfind queries on
# the genome, each guide then its reverse complement (guidesCOUNT.in), so
# that one run searches both strands.
#
#   bench/make_guides.py GENOME COUNT [SEED]
import random
import sys

genome_path, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 29)
with open(genome_path, "rb") as f:
    lines = f.read().split(b"\n")
sequence = b"".join(line for line in lines if not line.startswith(b">")).upper()
complement = bytes.maketrans(b"ACGT", b"TGCA")
guides = []
while len(guides) < count:
    at = rng.randrange(len(sequence) - 20)
    guide = sequence[at:at + 20]
    if guide.strip(b"ACGT") == b"" and len(set(guide) - set(b"ACGT")) == 0:
        guides.append(guide)
with open("guides%d.fa" % count, "wb") as f:
    f.write(b"".join(b">g%d\n%s\n" % (i, g) for i, g in enumerate(guides)))
with open("guides%d.in" % count, "wb") as f:
    f.write(b"%d\n" % (2 * count))
    for g in guides:
        f.write(b"%s\n%s\n" % (genome_path.encode(), g))
        f.write(b"%s\n%s\n" % (genome_path.encode(), g.translate(complement)[::-1]))
