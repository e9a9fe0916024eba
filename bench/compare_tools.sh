#!/usr/bin/env bash
# rkfind-locate as main had it (Python, running rkfind and merging its
# answer files) against the native program, on the same inputs: standard
# output compared byte for byte with cmp, exit statuses too. Then both timed
# side by side with hyperfine: 10,000 guides with -m 3 on the E. coli genome,
# and a start-to-exit run on examples/genome.fa.
#
# Inputs: examples/genome.fa; every fixture of tests/locate_test.py with
# every option set of its tests; the E. coli genome of Debian's
# bowtie-examples (plain, gzip, on standard input, soft-masked, cut into
# records), guides from bench/make_guides.py with -m 0 to 4, motifs from
# bench/make_motifs.py, REBASE sites (python3-biopython) with -d, motifs
# across the records' origins with -c, and --bed, --gtf, -M, -i, -P; then
# random small cases.
#
# Usage: bench/compare_tools.sh BUILD [ROUNDS] [RANDOM]
#   BUILD   a build folder holding rkfind and rkfind-locate
#   ROUNDS  hyperfine runs of each timed command (default 10; 0 skips the
#           timing)
#   RANDOM  random small cases compared after the others (default 300)
# Exits 1 when an output differs. The data goes to $TMPDIR (else /tmp) and
# is removed at the end.
set -uo pipefail

build=$(realpath "$1")
rounds=${2:-10}
cases_random=${3:-300}
here=$(cd "$(dirname "$0")/.." && pwd)
# main before the native tools: its Python rkfind-locate.
old_commit=640f435
genome=/usr/share/doc/bowtie/examples/genomes/NC_008253.fna.gz
rebase=/usr/lib/python3/dist-packages/Bio/Restriction/Restriction_Dictionary.py
for needed in "$genome:bowtie-examples" "$rebase:python3-biopython"; do
  if [[ ! -e ${needed%%:*} ]]; then
    echo "${needed%%:*} is missing: install the Debian package ${needed##*:}"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/old" "$work/data" "$work/cases"
git -C "$here" archive "$old_commit" tools | tar -x -C "$work/old"
old=("$work/old/tools/rkfind-locate" --rkfind "$build/rkfind")
new=("$build/rkfind-locate")

# The data, and one file per case: its arguments, NUL-separated, and what
# standard input holds (a file's name, or nothing).
python3 - "$here" "$work" "$genome" "$rebase" <<'EOF'
import gzip, os, random, re, subprocess, sys
here, work, genome, rebase = sys.argv[1:5]
data = os.path.join(work, "data")
sys.path.insert(0, os.path.join(here, "tests"))
import locate_test  # noqa: E402  the fixtures and the option sets of the tests

cases = []


def case(what, args, stdin=""):
    cases.append((what, args, stdin))


def write(name, content):
    with open(os.path.join(data, name), "wb") as written:
        written.write(content if isinstance(content, bytes) else content.encode())
    return os.path.join(data, name)


# The example of the README.
example = os.path.join(here, "examples", "genome.fa")
for options in ([], ["--bed"], ["-m", "1"], ["-d", "-m", "1"], ["-c", "--gtf"], ["-i", "-M"]):
    case("example %s" % " ".join(options), options + ["-p", "CGATTAC", "-p", "GCATGC",
                                                       "-p", "CGAKTMC", "-p",
                                                       "AAGATTACAGATTAC", example])

# The tests' fixtures, alone and all together, with every option set.
names = []
for number, (what, content, motifs) in enumerate(locate_test.FIXTURES):
    names.append(write("fixture%d.fa" % number, content))
    given = [arg for _, motif in motifs for arg in ("-p", motif)]
    for options in locate_test.OPTION_SETS:
        case("fixture %d %s" % (number, " ".join(options)), options + given + [names[-1]])
every = [arg for _, _, motifs in locate_test.FIXTURES for _, motif in motifs
         for arg in ("-p", motif)]
for options in locate_test.OPTION_SETS:
    case("all fixtures %s" % " ".join(options), options + every + names + [names[1]])

# The E. coli genome: plain, compressed, soft-masked in stretches, and cut
# into records of 200 kb to 1 Mb with their own line widths.
packed = open(genome, "rb").read()
lines = gzip.decompress(packed).split(b"\n")
sequence = b"".join(line.strip() for line in lines if not line.startswith(b">")).upper()
ecoli = write("ecoli.fa", gzip.decompress(packed))
write("ecoli.fa.gz", packed)
rng = random.Random(2027)
masked, records, at, number = bytearray(sequence), [], 0, 0
for start in range(0, len(masked), 5000):
    if rng.random() < 0.3:
        end = min(len(masked), start + rng.randint(100, 3000))
        masked[start:end] = masked[start:end].lower()
while at < len(masked):
    cut = min(len(masked), at + rng.randint(200000, 1000000))
    width = rng.choice((60, 70, 80))
    piece = bytes(masked[at:cut])
    records.append(b">part%d cut %d\n" % (number, at) +
                   b"".join(piece[k:k + width] + b"\n" for k in range(0, len(piece), width)))
    at, number = cut, number + 1
parts = write("parts.fa", b"".join(records))

# Guides (bench/make_guides.py) and motifs (bench/make_motifs.py, which
# reads fasta256.fa: here the cut genome).
subprocess.run([sys.executable, os.path.join(here, "bench", "make_guides.py"), ecoli, "1000"],
               cwd=data, check=True)
subprocess.run([sys.executable, os.path.join(here, "bench", "make_guides.py"), ecoli, "10000"],
               cwd=data, check=True)
os.symlink(parts, os.path.join(data, "fasta256.fa"))
subprocess.run([sys.executable, os.path.join(here, "bench", "make_motifs.py")], cwd=data,
               check=True)
guides = os.path.join(data, "guides1000.fa")
for most in range(5):
    case("E. coli, 1,000 guides, -m %d" % most, ["-m", str(most), "-f", guides, ecoli])
case("E. coli, 1,000 guides, -m 2 -P --bed", ["-m", "2", "-P", "--bed", "-f", guides, ecoli])
case("E. coli, 1,000 guides, -m 1 --gtf -i", ["-m", "1", "--gtf", "-i", "-f", guides, parts])
case("E. coli, 10,000 guides, -m 3", ["-m", "3", "-f", os.path.join(data, "guides10000.fa"),
                                      ecoli])
motifs = os.path.join(data, "motifs100.fa")
for options in ([], ["-P"], ["--bed"], ["--gtf"], ["-M"], ["-i"], ["-i", "-M", "-m", "1"],
                ["-m", "2", "--gtf"]):
    case("cut genome, 100 motifs %s" % " ".join(options), options + ["-f", motifs, parts])
case("1,000 motifs, plain and compressed", ["-f", os.path.join(data, "motifs1000.fa"), parts,
                                            os.path.join(data, "ecoli.fa.gz")])
case("compressed genome on standard input", ["-f", motifs, "-"], os.path.join(data, "ecoli.fa.gz"))

# REBASE sites of 6 bases or more (not those listing two), with -d.
text = open(rebase, encoding="utf-8").read()
sites = re.findall(r'^rest_dict\["([^"]+)"\] = \{.*?^    "site": "([^"]*)",', text, re.M | re.S)
sites = [(name, site) for name, site in sites if len(site) >= 6 and "|" not in site]
site_file = write("sites.fa", "".join(">%s\n%s\n" % site for site in sites[::4]))
for options in (["-d"], ["-d", "--bed"], ["-d", "-m", "1", "-M"], ["-d", "-i", "--gtf"]):
    case("E. coli, REBASE sites %s" % " ".join(options), options + ["-f", site_file, parts])

# Motifs across the records' origins, either strand, with -c.
complement = bytes.maketrans(b"ACGTacgt", b"TGCAtgca")
origins = []
for record in records:
    body = b"".join(record.split(b"\n")[1:]).upper()
    for _ in range(3):
        motif = body[-rng.randint(2, 15):] + body[:rng.randint(2, 15)]
        origins.append(motif.translate(complement)[::-1] if len(origins) % 2 else motif)
origin_file = write("origins.fa", b"".join(b">o%d\n%s\n" % (k, m) for k, m in enumerate(origins)))
for options in (["-c"], ["-c", "-m", "2"], ["-c", "--gtf", "-i"], ["-c", "-d", "--bed", "-P"]):
    case("cut genome, origins %s" % " ".join(options), options + ["-f", origin_file, parts])

for number, (what, args, stdin) in enumerate(cases):
    with open(os.path.join(work, "cases", "%04d" % number), "wb") as written:
        written.write(b"\0".join(os.fsencode(part) for part in [what, stdin] + args))
EOF
[[ $? == 0 ]] || exit 1

compared=0 differing=0 rows=0
for file in "$work"/cases/*; do
  mapfile -d '' args <"$file"
  what=${args[0]} stdin=${args[1]:-/dev/null}
  args=("${args[@]:2}")
  "${old[@]}" "${args[@]}" <"$stdin" >"$work/old.out" 2>"$work/old.err"
  old_status=$?
  "${new[@]}" "${args[@]}" <"$stdin" >"$work/new.out" 2>"$work/new.err"
  new_status=$?
  compared=$((compared + 1))
  lines=$(wc -l <"$work/new.out")
  rows=$((rows + lines))
  if ((old_status != new_status)) || ! cmp -s "$work/old.out" "$work/new.out"; then
    differing=$((differing + 1))
    echo "DIFFERS: $what (exit $old_status and $new_status)"
    cmp "$work/old.out" "$work/new.out" | head -1
    head -c 300 "$work/old.err" "$work/new.err"
  fi
done
echo "compared $compared runs, $rows lines of output: $differing differ"

# Random small cases: records of mixed case with U, N, '>' and CR in their
# lines, CR LF or LF line ends; motifs with IUPAC codes, U and lower case;
# every option.
python3 - "$work" "$cases_random" "${old[@]}" -- "${new[@]}" <<'EOF'
import os, random, subprocess, sys
work, count = sys.argv[1], int(sys.argv[2])
split = sys.argv.index("--")
old, new = sys.argv[3:split], sys.argv[split + 1:]
rng = random.Random(2028)
path = os.path.join(work, "random.fa")
differing = 0
for _ in range(count):
    records = []
    for number in range(rng.randint(1, 4)):
        letters = "ACGTACGTACGTUuacgtN" if rng.random() < 0.8 else "ACGTUacgtuNnRYKM>\r"
        sequence = "".join(rng.choice(letters) for _ in range(rng.randint(0, 60)))
        width, end = rng.randint(1, 20), rng.choice(["\n", "\r\n"])
        records.append(">r%d desc%s" % (number, end) + "".join(
            sequence[at:at + width] + end for at in range(0, len(sequence), width)))
    content = "".join(records)
    with open(path, "w", newline="") as written:
        written.write(content.rstrip("\n") if rng.random() < 0.2 else content)
    args = [option for option in ("-P", "-i", "-d", "-c", "-M") if rng.random() < 0.3]
    if rng.random() < 0.5:
        args += ["-m", str(rng.randint(0, 3))]
    args += rng.choice([[], [], [], ["--bed"], ["--gtf"]])
    for _ in range(rng.randint(1, 6)):
        args += ["-p", "".join(rng.choice("ACGTACGTUuacgtNRYKMSWBDHV")
                               for _ in range(rng.randint(1, 8)))]
    args.append(path)
    before = subprocess.run(old + args, capture_output=True, check=False)
    after = subprocess.run(new + args, capture_output=True, check=False)
    if (before.stdout, before.returncode) != (after.stdout, after.returncode):
        differing += 1
        print("DIFFERS: random case", args, repr(content)[:200])
print("compared %d random cases: %d differ" % (count, differing))
sys.exit(1 if differing else 0)
EOF
[[ $? == 0 ]] || differing=$((differing + 1))

if ((rounds > 0)); then
  cd "$work/data" || exit 1
  hyperfine --output=pipe -w 1 -r "$rounds" \
    -n "python rkfind-locate -m 3, 10,000 guides, E. coli" \
    "${old[*]} -m 3 -f guides10000.fa ecoli.fa" \
    -n "native rkfind-locate -m 3, 10,000 guides, E. coli" \
    "${new[*]} -m 3 -f guides10000.fa ecoli.fa"
  hyperfine --output=pipe -N -w 3 -r "$((rounds * 3))" \
    -n "python rkfind-locate, examples/genome.fa" \
    "${old[*]} -p CGATTAC -p GCATGC $here/examples/genome.fa" \
    -n "native rkfind-locate, examples/genome.fa" \
    "${new[*]} -p CGATTAC -p GCATGC $here/examples/genome.fa"
fi
((differing == 0))
