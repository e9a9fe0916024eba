#!/usr/bin/env bash
# Near matches (-m K) on a 256 MiB DNA file, against the same queries exact:
# one 20-base motif on one thread, and 100 motifs of 20 bases in one run
# (half of them text windows with 1 or 2 bases changed, half random) with
# -m 1, 2 and 3; then the same motifs with two bases each turned into IUPAC
# codes, with --iupac and -m 1, 2 and 3. Medians of hyperfine runs side by
# side, peak RSS from /usr/bin/time. Every command's output is piped to cat.
#
#   bench/near_benchmark.sh [RKFIND] [RUNS]   # default build/rkfind, 5 runs
#
# The data (about 260 MB) are made under $TMPDIR and removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
rkfind=$(realpath "${1:-build/rkfind}")
runs=${2:-5}
command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/near_benchmark.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# One record of random ACGT in lines of 60 to 80 bases, with stretches of
# lower case (soft-masked repeats) in about one fifth of it.
python3 - <<'PY'
import random
rng = random.Random(31)
size = 256 << 20
upper = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
lower = bytes.maketrans(bytes(range(256)), b"acgt" * 64)
seq = bytearray()
while len(seq) < size:
    chunk = rng.randbytes(rng.randrange(2000, 40000))
    seq += chunk.translate(lower if rng.random() < 0.2 else upper)
del seq[size:]
lines, at = [b">chrN near-match benchmark"], 0
while at < len(seq):
    width = rng.randrange(60, 81)
    lines.append(bytes(seq[at:at + width]))
    at += width
with open("dna.fa", "wb") as f:
    f.write(b"\n".join(lines) + b"\n")
text = bytes(seq)

def window():
    while True:
        at = rng.randrange(len(text) - 20)
        w = text[at:at + 20]
        if w.isupper():
            return bytearray(w)

motifs = []
for k in range(100):
    if k % 2 == 0:
        w = window()
        for j in rng.sample(range(20), rng.choice([1, 2])):
            w[j] = rng.choice([b for b in b"ACGT" if b != w[j]])
        motifs.append(bytes(w))
    else:
        motifs.append(bytes(rng.choice(b"ACGT") for _ in range(20)))
with open("one.in", "wb") as f:
    f.write(b"1\ndna.fa\n" + motifs[0] + b"\n")
with open("hundred.in", "wb") as f:
    f.write(b"100\n" + b"".join(b"dna.fa\n" + m + b"\n" for m in motifs))
with_codes = []
for m in motifs:
    m = bytearray(m)
    for j in rng.sample(range(20), 2):
        m[j] = rng.choice(b"RYSWKMN")
    with_codes.append(bytes(m))
with open("codes.in", "wb") as f:
    f.write(b"100\n" + b"".join(b"dna.fa\n" + m + b"\n" for m in with_codes))
PY

cat dna.fa > /dev/null  # into the page cache
commands=(
  "$rkfind -j 1 < one.in | cat > /dev/null"
  "$rkfind -j 1 -m 3 < one.in | cat > /dev/null"
  "$rkfind < hundred.in | cat > /dev/null"
  "$rkfind -m 1 < hundred.in | cat > /dev/null"
  "$rkfind -m 2 < hundred.in | cat > /dev/null"
  "$rkfind -m 3 < hundred.in | cat > /dev/null"
  "$rkfind --iupac -m 1 < codes.in | cat > /dev/null"
  "$rkfind --iupac -m 2 < codes.in | cat > /dev/null"
  "$rkfind --iupac -m 3 < codes.in | cat > /dev/null"
)
hyperfine --style basic --warmup 1 --runs "$runs" --export-json near.json "${commands[@]}" >/dev/null

peak() { /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1; }
python3 - "$rkfind" <<'PY'
import json, statistics, sys
rkfind = sys.argv[1]
results = json.load(open("near.json"))["results"]
medians = [statistics.median(r["times"]) for r in results]
mib = 256 * 1.048576  # MB of text
print("| command | median | against exact | text per second |")
print("|---|---|---|---|")
for k, r in enumerate(results):
    exact = medians[0] if k < 2 else medians[2]
    print("| `%s` | %.3f s | %.1fx | %.2f GB/s |" % (
        r["command"].replace(" | cat > /dev/null", "").replace(rkfind, "rkfind"),
        medians[k], medians[k] / exact, mib / 1000 / medians[k]))
PY
echo
echo "| peak RSS | KiB |"
echo "|---|---|"
for c in "${commands[@]}"; do
  echo "| \`$(sed "s|$rkfind|rkfind|; s/ | cat > \/dev\/null//" <<< "$c")\` | $(peak "$c") |"
done
# The answers, for a look at how many positions each query found.
"$rkfind" -m 3 < hundred.in | awk 'NF {n += NF} END {print "positions with -m 3, 100 motifs:", n}'
