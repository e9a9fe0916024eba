// The floor scan: its table, the text's planes, the plain kernel and the
// confirmation of what the kernels find (see floor_scan.h).
#include "matcher/near/floor_scan.h"

#include <algorithm>
#include <array>
#include <bit>

#include "matcher/near/confirm.h"

namespace matcher::internal {
namespace {

// A byte's code in the planes: bit 0 low, bit 1 high, bit 2 no base.
constexpr std::uint8_t NO_BASE = 4;

constexpr std::array<std::uint8_t, 256> PLANE_CODES = [] {
  std::array<std::uint8_t, 256> codes{};
  codes.fill(NO_BASE);
  codes['A'] = 0;
  codes['C'] = 1;
  codes['G'] = 2;
  codes['T'] = 3;
  return codes;
}();

// The set bits of x (std::popcount is a library call where the portable
// build may not use the POPCNT instruction).
unsigned bit_count(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

}  // namespace

void plane_words(std::string_view text, std::size_t w, text_planes& planes) {
  const std::size_t end = std::min(text.size(), w * 64 + 64);
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::uint64_t apart = 0;
  for (std::size_t k = w * 64; k < end; ++k) {
    const std::uint64_t code = PLANE_CODES[static_cast<unsigned char>(text[k])];
    const unsigned shift = static_cast<unsigned>(k % 64);
    low |= (code & 1) << shift;
    high |= ((code >> 1) & 1) << shift;
    apart |= (code >> 2) << shift;
  }
  planes.low[w] = low;
  planes.high[w] = high;
  planes.apart[w] = apart;
}

void plane_text_plain(std::string_view text, text_planes& planes) {
  for (std::size_t w = 0; w * 64 < text.size(); ++w) {
    plane_words(text, w, planes);
  }
}

void plane_text(floor_kernel kernel, std::string_view text,
                text_planes& planes) {
  const std::size_t words = text.size() / 64 + 3;
  planes.low.assign(words, 0);
  planes.high.assign(words, 0);
  planes.apart.assign(words, 0);
#if defined(RKFIND_HAVE_X86_KERNELS)
  if (kernel == floor_kernel::avx512) {
    plane_text_avx512(text, planes);
    return;
  }
  if (kernel == floor_kernel::avx2) {
    plane_text_avx2(text, planes);
    return;
  }
#else
  (void)kernel;
#endif
  plane_text_plain(text, planes);
}

namespace {

// The positions of a motif that hold a base as the text is read (with codes,
// A, C, G and T are compared as bytes, so that bases[j] is 0 there).
bool compares_as_base(const near_motif& motif, std::size_t j) {
  const bool code = !motif.bases.empty() && motif.bases[j] != 0;
  return !code &&
         PLANE_CODES[static_cast<unsigned char>(motif.pattern[j])] != NO_BASE;
}

}  // namespace

bool fits_floor(const near_motif& motif) {
  const std::size_t m = motif.pattern.size();
  if (m > FLOOR_LONGEST_MOTIF) return false;
  std::size_t bases = 0;
  for (std::size_t j = 0; j < m; ++j)
    bases += compares_as_base(motif, j) ? 1 : 0;
  return bases >= motif.max_mismatches + FLOOR_LEAST_MARGIN;
}

void add_to_floor(near_tables& near, std::uint32_t index) {
  const near_motif& motif = near.motifs[index];
  floor_table& floor = near.floor;
  floor.max_mismatches = motif.max_mismatches;
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::uint64_t compared = 0;
  for (std::size_t j = 0; j < motif.pattern.size(); ++j) {
    if (!compares_as_base(motif, j)) continue;
    const std::uint64_t code =
        PLANE_CODES[static_cast<unsigned char>(motif.pattern[j])];
    low |= (code & 1) << j;
    high |= ((code >> 1) & 1) << j;
    compared |= std::uint64_t{1} << j;
  }
  floor.low.push_back(low);
  floor.high.push_back(high);
  floor.compared.push_back(compared);
  floor.patterns.push_back(index);
  floor.exact.push_back(static_cast<std::uint8_t>(
      std::popcount(compared) == static_cast<int>(motif.pattern.size())));
  floor.shortest = std::min(floor.shortest, motif.pattern.size());
  floor.longest = std::max(floor.longest, motif.pattern.size());
}

bool floor_kernel_supported(floor_kernel kernel) {
  switch (kernel) {
#if defined(RKFIND_HAVE_X86_KERNELS)
    case floor_kernel::avx512:
      return lane_kernel_supported(lane_kernel::avx512) &&
             __builtin_cpu_supports("avx512vpopcntdq");
    case floor_kernel::avx2:
      return lane_kernel_supported(lane_kernel::avx2);
#else
    case floor_kernel::avx512:
    case floor_kernel::avx2:
      return false;
#endif
    default:
      return true;
  }
}

floor_kernel floor_kernel_for(scan_path path) {
  if (!path.lanes) return floor_kernel::plain;
  switch (path.kernel) {
    case lane_kernel::avx512:
      return floor_kernel_supported(floor_kernel::avx512) ? floor_kernel::avx512
                                                          : floor_kernel::avx2;
    case lane_kernel::avx2:
      return floor_kernel::avx2;
    default:
      return floor_kernel::plain;
  }
}

// Motifs are compared a tile at a time with a stretch of windows, so that
// their words stay in the first-level cache: 3 words each, 6 KiB a tile.
void floor_candidates_plain(const floor_table& floor, const text_planes& planes,
                            std::size_t first, std::size_t end,
                            std::vector<block_hit>& out) {
  const std::size_t count = floor.patterns.size();
  for (std::size_t tile = 0; tile < count; tile += FLOOR_TILE) {
    const std::size_t tile_end = std::min(count, tile + FLOOR_TILE);
    for (std::size_t w = first; w < end; ++w) {
      const std::uint64_t low = plane_bits_at(planes.low, w);
      const std::uint64_t high = plane_bits_at(planes.high, w);
      const std::uint64_t apart = plane_bits_at(planes.apart, w);
      for (std::size_t e = tile; e < tile_end; ++e) {
        const std::uint64_t differing =
            ((low ^ floor.low[e]) | (high ^ floor.high[e]) | apart) &
            floor.compared[e];
        if (bit_count(differing) <= floor.max_mismatches) {
          out.push_back(
              {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(e)});
        }
      }
    }
  }
}

void floor_candidates(floor_kernel kernel, const floor_table& floor,
                      const text_planes& planes, std::size_t first,
                      std::size_t end, std::vector<block_hit>& out) {
#if defined(RKFIND_HAVE_X86_KERNELS)
  if (kernel == floor_kernel::avx512) {
    floor_candidates_avx512(floor, planes, first, end, out);
    return;
  }
  if (kernel == floor_kernel::avx2) {
    floor_candidates_avx2(floor, planes, first, end, out);
    return;
  }
#else
  (void)kernel;
#endif
  floor_candidates_plain(floor, planes, first, end, out);
}

void find_floor_windows(const pattern_set& set, std::string_view text,
                        window_bounds bounds, floor_kernel kernel,
                        std::vector<block_hit>& hits) {
  const near_tables& near = *set.near;
  const floor_table& floor = near.floor;
  if (floor.patterns.empty() || floor.shortest > text.size()) return;
  // From the first window of the longest motifs to the end of the shortest
  // ones' windows; each candidate is then held to its own motif's.
  const std::size_t first = bounds.ends_after >= floor.longest
                                ? bounds.ends_after - floor.longest + 1
                                : 0;
  const std::size_t end =
      std::min(bounds.starts_end, text.size() - floor.shortest + 1);
  if (first >= end) return;
  // Per thread: blocks are searched on several at once. Only the bytes
  // the windows cover are put in planes: a dense block's part may be a
  // few thousand windows of it.
  thread_local text_planes planes;
  thread_local std::vector<block_hit> candidates;
  plane_text(kernel, text.substr(first, end - first + floor.longest - 1),
             planes);
  candidates.clear();
  floor_candidates(kernel, floor, planes, 0, end - first, candidates);
  const std::size_t before = hits.size();
  for (const block_hit candidate : candidates) {
    const std::size_t w = first + candidate.window;
    const std::uint32_t p = floor.patterns[candidate.pattern];
    const near_motif& motif = near.motifs[p];
    const window_range range =
        windows_of(motif.pattern.size(), text.size(), bounds);
    if (w < range.first || w >= range.end || is_muted(set, p)) continue;
    if (floor.exact[candidate.pattern] != 0 ||
        within_budget(motif, text.data() + w)) {
      hits.push_back({static_cast<std::uint32_t>(w), p});
    }
  }
  std::sort(hits.begin() + static_cast<std::ptrdiff_t>(before), hits.end(),
            by_start_then_pattern{});
}

}  // namespace matcher::internal
