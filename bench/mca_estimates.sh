#!/usr/bin/env bash
# Estimated speed of the search kernels' inner loops on processors that are
# not here, from llvm-mca's models: the loops are compiled as the Release
# build compiles them (GCC, -O3, no -march; the x86 kernels pick their
# instruction sets per function), cut out of the assembly, and simulated for
# each model. Prints a Markdown table: cycles per window, and GB/s (one byte
# per window) at the clock given for each model.
#
# Needs g++, g++-aarch64-linux-gnu, python3 and llvm-mca (LLVM 14 or later).
#
#   bench/mca_estimates.sh            # the table
#   bench/mca_estimates.sh --keep     # also leaves the loops in bench/out/mca
#   MCA=llvm-mca-14 bench/mca_estimates.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The newest llvm-mca unless MCA names one: LLVM 14 models Neoverse N1 and V1
# with its Cortex-A57 model, LLVM 17 and later with their own.
mca=${MCA:-$(compgen -c llvm-mca- | sort -V | tail -n 1)}
mca=${mca:-llvm-mca}
command -v "$mca" >/dev/null ||
  { echo "llvm-mca not found (Debian package llvm-19 or llvm-14)" >&2; exit 1; }
echo "$("$mca" --version | grep -o 'LLVM version [0-9.]*')" >&2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
flags=(-std=c++20 -O3 -DNDEBUG -DRKFIND_FAST_PATH -Isrc -S)

aarch64-linux-gnu-g++ "${flags[@]}" -DRKFIND_HAVE_NEON_KERNEL \
  -o "$out/lanes_arm64.s" src/matcher/matcher_lanes.cpp
aarch64-linux-gnu-g++ "${flags[@]}" -o "$out/neon.s" \
  src/matcher/matcher_lanes_neon.cpp
g++ "${flags[@]}" -DRKFIND_HAVE_X86_KERNELS -o "$out/lanes_x86.s" \
  src/matcher/matcher_lanes.cpp
g++ "${flags[@]}" -o "$out/x86.s" src/matcher/matcher_lanes_x86.cpp

# Cuts one loop out of an assembly file: among the innermost loops (a
# backward branch with no other backward branch inside), those in `function`
# with the most instructions matching `marker`, the shortest (the variant
# for patterns whose hash has one form). Prints the loop, and on stderr the
# windows one pass of it covers: count of `marker` / per_window.
extract_loop() {
  python3 - "$@" <<'EOF'
import re, sys
path, function, marker, per_window = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
lines = open(path).read().split('\n')
start = next(i for i, l in enumerate(lines) if l.startswith(function) and l.endswith(':'))
end = next(i for i in range(start + 1, len(lines))
           if re.match(r'^\s*\.size\s', lines[i]) or re.match(r'^_Z\w+:', lines[i]))
labels = {m.group(1): i for i, l in enumerate(lines[start:end], start)
          for m in [re.match(r'^(\.L\w+):', l)] if m}
branch = re.compile(r'^\s+(b\.?\w*|cbn?z|tbn?z|j[a-z]+)\s+(?:.*,\s*)?(\.L\w+)\s*$')
loops = []
for i in range(start, end):
    m = branch.match(lines[i])
    if m and m.group(2) in labels and labels[m.group(2)] < i:
        loops.append((labels[m.group(2)], i))
innermost = [(s, e) for s, e in loops
             if not any(s <= s2 and e2 <= e and (s2, e2) != (s, e) for s2, e2 in loops)]
def body(s, e):
    return [l for l in lines[s + 1:e + 1]
            if l.startswith('\t') and not l.strip().startswith('.')]
def count(s, e):
    return sum(1 for l in body(s, e) if re.match(r'\s+(' + marker + r')(?!\w)', l))
best = max(count(s, e) for s, e in innermost)
s, e = min(((s, e) for s, e in innermost if count(s, e) == best),
           key=lambda loop: len(body(*loop)))
print('\n'.join(body(s, e)))
print(best / per_window, file=sys.stderr)
EOF
}

# name | assembly | function (mangled prefix) | marker | markers per window
# (the portable loop's marker: the conditional subtraction, one a window)
loops=(
  "portable|lanes_arm64.s|_ZN7matcher8internal12_GLOBAL__N_118run_portable_block|csel|1"
  "portable_x86|lanes_x86.s|_ZN7matcher8internal12_GLOBAL__N_118run_portable_block|cmov\\w*|1"
  "neon|neon.s|_ZN7matcher8internal19search_windows_neon|umull2?|0.5"
  "avx2|x86.s|_ZN7matcher8internal12_GLOBAL__N_115run_avx2_chainsINS1_11avx2_markerILb0|vpmuludq|0.75"
  "avx512|x86.s|_ZN7matcher8internal12_GLOBAL__N_117run_avx512_chainsINS1_13avx512_markerILb0|vpmuludq|0.375"
)
declare -A windows
for entry in "${loops[@]}"; do
  IFS='|' read -r name file function marker per_window <<<"$entry"
  windows[$name]=$(extract_loop "$out/$file" "$function" "$marker" \
                     "$per_window" 2>&1 >"$out/$name.loop.s")
done

# kernel | triple | model | clock in GHz (a typical part with that core)
runs=(
  "portable|aarch64-linux-gnu|neoverse-n1|2.5"
  "neon|aarch64-linux-gnu|neoverse-n1|2.5"
  "portable|aarch64-linux-gnu|neoverse-v1|2.6"
  "neon|aarch64-linux-gnu|neoverse-v1|2.6"
  "portable|aarch64-linux-gnu|apple-m1|3.2"
  "neon|aarch64-linux-gnu|apple-m1|3.2"
  "portable_x86|x86_64-linux-gnu|znver3|3.0"
  "portable_x86|x86_64-linux-gnu|znver4|3.0"
  "avx2|x86_64-linux-gnu|znver3|3.0"
  "avx2|x86_64-linux-gnu|znver4|3.0"
  "avx512|x86_64-linux-gnu|znver4|3.0"
  "avx2|x86_64-linux-gnu|icelake-server|3.0"
  "avx512|x86_64-linux-gnu|icelake-server|3.0"
)
echo "| kernel | model | windows per loop pass | cycles per pass | cycles per window | GB/s at clock |"
echo "|---|---|---|---|---|---|"
for entry in "${runs[@]}"; do
  IFS='|' read -r name triple model clock <<<"$entry"
  cycles=$("$mca" -mtriple="$triple" -mcpu="$model" -iterations=1000 \
             "$out/$name.loop.s" 2>/dev/null |
           awk '/^Total Cycles:/ {print $3 / 1000}') || true
  # Models this LLVM does not have (znver4 before LLVM 17) are left out.
  [[ -n "$cycles" ]] || continue
  awk -v n="$name" -v m="$model" -v w="${windows[$name]}" -v c="$cycles" \
      -v f="$clock" 'BEGIN {
        printf "| %s | %s | %g | %.1f | %.2f | %.2f at %s GHz |\n",
               n, m, w, c, c / w, f * w / c, f }'
done

if [[ "${1:-}" == --keep ]]; then
  mkdir -p bench/out/mca && cp "$out"/*.loop.s bench/out/mca/
fi
