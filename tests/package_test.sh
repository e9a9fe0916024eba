#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root with dpkg -x and
# checks what it holds: the control fields, the installed program run on the
# bundled example, and the manual pages as man renders them.
#
# Usage: package_test.sh CPACK BUILD_DIR VERSION EXAMPLES_DIR
# Exits 77 (skipped) when a tool the package needs is missing.
set -euo pipefail

cpack=$1 build_dir=$2 version=$3 examples=$4

for tool in dpkg-deb dpkg-shlibdeps file man groff; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

if ! "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" \
    -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
fi
shopt -s nullglob
debs=("$scratch"/out/*.deb)
if ((${#debs[@]} != 1)); then
  cat "$scratch/cpack.log"
  echo "FAIL: expected one .deb, found ${#debs[@]}"
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Control fields.
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == rkfind ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] ||
  fail "Version is '$(field Version)', not $version"
[[ $(field Section) == utils ]] || fail "Section is '$(field Section)'"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] ||
  fail "Architecture is '$(field Architecture)'"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ $(field Description) == "find every occurrence of a byte pattern"* ]] ||
  fail "Description is '$(field Description)'"
# Found by dpkg-shlibdeps: the C and C++ runtime the program links against.
depends=$(field Depends)
[[ $depends == *libc6* ]] || fail "Depends lacks libc6: '$depends'"
[[ $depends == *libstdc++6* ]] || fail "Depends lacks libstdc++6: '$depends'"
[[ $(field Recommends) == *parallel* ]] ||
  fail "Recommends lacks parallel: '$(field Recommends)'"

dpkg-deb -x "$deb" "$scratch/root"
program=$scratch/root/usr/bin/rkfind
wrapper=$scratch/root/usr/bin/rkfind-parallel
locate=$scratch/root/usr/bin/rkfind-locate
amplicon=$scratch/root/usr/bin/rkfind-amplicon
offtarget=$scratch/root/usr/bin/rkfind-offtarget
page=$scratch/root/usr/share/man/man1/rkfind.1.gz
wrapper_page=$scratch/root/usr/share/man/man1/rkfind-parallel.1.gz
locate_page=$scratch/root/usr/share/man/man1/rkfind-locate.1.gz
amplicon_page=$scratch/root/usr/share/man/man1/rkfind-amplicon.1.gz
offtarget_page=$scratch/root/usr/share/man/man1/rkfind-offtarget.1.gz
[[ -x $program ]] || fail "no executable usr/bin/rkfind"
[[ -x $wrapper ]] || fail "no executable usr/bin/rkfind-parallel"
[[ -x $locate ]] || fail "no executable usr/bin/rkfind-locate"
[[ -x $amplicon ]] || fail "no executable usr/bin/rkfind-amplicon"
[[ -x $offtarget ]] || fail "no executable usr/bin/rkfind-offtarget"
[[ -f $page ]] || fail "no usr/share/man/man1/rkfind.1.gz"
[[ -f $wrapper_page ]] || fail "no usr/share/man/man1/rkfind-parallel.1.gz"
[[ -f $locate_page ]] || fail "no usr/share/man/man1/rkfind-locate.1.gz"
[[ -f $amplicon_page ]] || fail "no usr/share/man/man1/rkfind-amplicon.1.gz"
[[ -f $offtarget_page ]] || fail "no usr/share/man/man1/rkfind-offtarget.1.gz"
package=$scratch/root/usr/share/rkfind/rkfind_tools
for module in __init__ cli protocol parallel; do
  [[ -f $package/$module.py ]] || fail "no usr/share/rkfind/rkfind_tools/$module.py"
done
[[ $(cat "$package/VERSION" 2>/dev/null) == "$version" ]] ||
  fail "usr/share/rkfind/rkfind_tools/VERSION does not hold $version"
unexpected=$(cd "$scratch/root" && find . -type f ! -path ./usr/bin/rkfind \
  ! -path ./usr/bin/rkfind-parallel ! -path ./usr/bin/rkfind-locate \
  ! -path ./usr/bin/rkfind-amplicon ! -path ./usr/bin/rkfind-offtarget \
  ! -path './usr/share/rkfind/rkfind_tools/*.py' \
  ! -path ./usr/share/rkfind/rkfind_tools/VERSION \
  ! -path ./usr/share/man/man1/rkfind.1.gz \
  ! -path ./usr/share/man/man1/rkfind-parallel.1.gz \
  ! -path ./usr/share/man/man1/rkfind-locate.1.gz \
  ! -path ./usr/share/man/man1/rkfind-amplicon.1.gz \
  ! -path ./usr/share/man/man1/rkfind-offtarget.1.gz)
[[ -z $unexpected ]] || fail "unexpected files in the package: $unexpected"
((failures == 0)) || exit 1

# The installed program on the bundled example. The answers were worked out
# by hand from examples/genome.fa and examples/notes.txt.
(cd "$examples" && "$program" <queries.txt) >"$scratch/answers"
expected=$'27 34 62 85 101 108 122 131 155 177 \n84 121 \n41 83 91 \n17 \nNie mozna otworzyc pliku\n\n'
answers=$(cat "$scratch/answers" && echo .) # the dot keeps final line feeds
answers=${answers%.}
duration=${answers##*$'\n'}
[[ ${answers%"$duration"} == "$expected" ]] ||
  fail "answers differ from the expected ones:"$'\n'"$answers"
[[ $duration =~ ^Czas\ trwania\ w\ sekundach:\ [0-9]+(\.[0-9]+)?(e[-+][0-9]+)?$ ]] ||
  fail "last line is not the duration line: '$duration'"

# The installed tools find their package (the Python ones) and carry the
# project's version; the native ones have it compiled in.
for tool in "$locate" "$amplicon" "$offtarget"; do
  name=$(basename "$tool")
  [[ $("$tool" --version) == "$name $version" ]] ||
    fail "$name --version printed '$("$tool" --version 2>&1)'"
done
if [[ -x /usr/bin/python3 ]]; then
  for tool in "$wrapper"; do
    name=$(basename "$tool")
    [[ $("$tool" --version) == "$name $version" ]] ||
      fail "$name --version printed '$("$tool" --version 2>&1)'"
  done
fi

# TACACCGT at 10 to 17 of chrX is followed by AGG (18 to 20): the one site,
# on either strand, of the guide with the PAM NGG; the row names its record
# by its whole header line, as Cas-OFFinder does.
printf '%s\n' "$examples/genome.fa" NNNNNNNNNGG "TACACCGTNNN 0 site1" >"$scratch/offtarget.txt"
sites=$("$offtarget" "$scratch/offtarget.txt")
expected_rows=$'TACACCGTNNN\tchrX sample, 60-byte lines\t10\tTACACCGTAGG\t+\t0\tsite1'
[[ $sites == "$expected_rows" ]] ||
  fail "rkfind-offtarget's rows differ from the expected ones:"$'\n'"$sites"

# The installed rkfind-parallel runs the rkfind installed beside it.
if command -v parallel >/dev/null && [[ -x /usr/bin/python3 ]]; then
  wrapped=$(cd "$examples" && "$wrapper" -j 2 <queries.txt && echo .)
  wrapped=${wrapped%.}
  [[ ${wrapped%"${wrapped##*$'\n'}"} == "$expected" ]] ||
    fail "rkfind-parallel's answers differ from the expected ones:"$'\n'"$wrapped"
else
  echo "rkfind-parallel not run: GNU parallel (package parallel) or python3 is missing"
fi

# The installed rkfind-locate. The rows were worked out by hand from
# examples/genome.fa: CGATTAC at text offsets 84 and 121 (the example
# queries' answer) less the 27 bytes of the header line, its line end
# removed, plus one.
located=$("$locate" -P -p CGATTAC "$examples/genome.fa")
expected_rows=$'seqID\tpatternName\tpattern\tstrand\tstart\tend\tmatched\nchrX\tCGATTAC\tCGATTAC\t+\t58\t64\tCGATTAC\nchrX\tCGATTAC\tCGATTAC\t+\t95\t101\tCGATTAC'
[[ $located == "$expected_rows" ]] ||
  fail "rkfind-locate's rows differ from the expected ones:"$'\n'"$located"

# The installed rkfind-amplicon, which needs no Python: both CGATTAC sites
# (58 and 95) pair with the reverse primer's reverse complement, CGTAGCTAG,
# at the second line's end (112 to 120).
amplified=$("$amplicon" --no-sequence -F CGATTAC -R CTAGCTACG "$examples/genome.fa")
expected_rows=$'seqID\tprimerName\tstrand\tstart\tend\tlength\tfwdMismatches\trevMismatches\nchrX\tCGATTAC-CTAGCTACG\t+\t58\t120\t63\t0\t0\nchrX\tCGATTAC-CTAGCTACG\t+\t95\t120\t26\t0\t0'
[[ $amplified == "$expected_rows" ]] ||
  fail "rkfind-amplicon's rows differ from the expected ones:"$'\n'"$amplified"

# The manual pages as man renders them, without a pager or a terminal:
# render PAGE NAME_LINE HEADING..., into $scratch/page.txt.
render() {
  local page=$1 name_line=$2 heading
  shift 2
  if ! env -u TERM LC_ALL=C.UTF-8 MANPAGER=cat MANWIDTH=80 man --warnings=w -l "$page" \
      >"$scratch/page.txt" 2>"$scratch/page.err"; then
    fail "man -l $(basename "$page") failed: $(cat "$scratch/page.err")"
  fi
  [[ ! -s $scratch/page.err ]] ||
    fail "man reported problems in $(basename "$page"): $(cat "$scratch/page.err")"
  grep -q "$name_line" "$scratch/page.txt" ||
    fail "$(basename "$page") has no name line '$name_line'"
  grep -q "^rkfind $version " "$scratch/page.txt" ||
    fail "$(basename "$page") does not show version $version"
  for heading in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" "$@"; do
    grep -q "^$heading" "$scratch/page.txt" || fail "$(basename "$page") has no $heading"
  done
}
render "$page" "rkfind - find every occurrence" FILES
grep -q "Czas trwania w sekundach: " "$scratch/page.txt" ||
  fail "rendered page does not give the duration label"
render "$wrapper_page" "rkfind-parallel - answer rkfind queries in shards" OPTIONS
render "$locate_page" "rkfind-locate - find motifs in FASTA files" OPTIONS OUTPUT
render "$amplicon_page" "rkfind-amplicon - find the products of primer pairs" OPTIONS OUTPUT
render "$offtarget_page" "rkfind-offtarget - find off-target sites of CRISPR guides" OPTIONS OUTPUT

if ((failures > 0)); then
  exit 1
fi
echo "package installs, runs the example and renders its manual pages"
