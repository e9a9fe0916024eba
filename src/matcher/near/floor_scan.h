// The floor scan: every window of a text compared with every DNA motif of
// up to 64 bases at once, as bit planes.
//
// A base's 2-bit code (A 0, C 1, G 2, T 3) is split into its low and high
// bit, and a text or a motif is kept as two planes of those bits, a bit per
// position, with a third plane of the text marking each byte that is no
// base. The 64 positions from a window on are then three words, and a motif
// differs from the window at the positions set in
//
//   ((low ^ motif low) | (high ^ motif high) | apart) & compared
//
// where `compared` marks the motif's positions that hold a base: one XOR
// and one bit count per motif and window, several motifs a vector. A byte
// that is no base counts as a difference, as a byte comparison counts it
// against a base. A motif with other bytes (codes, N, lower case) compares
// its bases alone, which can only undercount, and each window that passes
// is confirmed byte by byte.
//
// Its cost per position is known before any text is read and does not
// depend on the text, so it is the floor the plan holds every other route
// to (see plan.cpp).
#ifndef RKFIND_MATCHER_NEAR_FLOOR_SCAN_H
#define RKFIND_MATCHER_NEAR_FLOOR_SCAN_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "matcher/matcher_internal.h"
#include "matcher/near/listing.h"
#include "matcher/near/near.h"

namespace matcher::internal {

// A text as bit planes: bit k % 64 of word k / 64 of `low` and `high` holds
// the low and high bit of base k's code, and of `apart` is set where byte k
// is no base. Three words past the end let every window read 64 positions,
// and the kernels read windows up to three past the last.
struct text_planes {
  std::vector<std::uint64_t> low;
  std::vector<std::uint64_t> high;
  std::vector<std::uint64_t> apart;
};

// The 64 bits of a plane from position s on.
inline std::uint64_t plane_bits_at(const std::vector<std::uint64_t>& plane,
                                   std::size_t s) {
  const std::size_t w = s / 64;
  const unsigned shift = static_cast<unsigned>(s % 64);
  const std::uint64_t low = plane[w] >> shift;
  return shift == 0 ? low : low | (plane[w + 1] << (64 - shift));
}

// Whether a motif can be searched by the floor: up to FLOOR_LONGEST_MOTIF
// bytes, of which at least K + FLOOR_LEAST_MARGIN are bases, so that few
// windows of random DNA pass its bases and need a confirmation.
inline constexpr std::size_t FLOOR_LONGEST_MOTIF = 64;
inline constexpr std::size_t FLOOR_LEAST_MARGIN = 8;
bool fits_floor(const near_motif& motif);

// Adds a motif (pattern `index`) to the floor's table.
void add_to_floor(near_tables& near, std::uint32_t index);

// The kernels of the floor, one plain loop and its vector forms; each gives
// the same candidates.
enum class floor_kernel { plain, avx2, avx512 };
bool floor_kernel_supported(floor_kernel kernel);
// The kernel a search on `path` runs: that of the path's lane kernel (the
// AVX-512 one where the processor counts bits in vectors, else AVX2's),
// the plain loop on the serial path and elsewhere.
floor_kernel floor_kernel_for(scan_path path);

// Fills the planes of `text`, with `kernel`'s instructions; each gives the
// same planes. The kernels fill the words of whole 64 bytes of the text
// and leave the rest to plane_words, which fills words w.
void plane_text(floor_kernel kernel, std::string_view text,
                text_planes& planes);
void plane_text_plain(std::string_view text, text_planes& planes);
void plane_text_avx2(std::string_view text, text_planes& planes);
void plane_text_avx512(std::string_view text, text_planes& planes);
void plane_words(std::string_view text, std::size_t w, text_planes& planes);

// Appends {w, e} for each window w in [first, end) and entry e of the
// table whose compared positions differ from the window's in at most
// floor.max_mismatches, in no particular order. The planes must reach 64
// positions past end - 1.
void floor_candidates(floor_kernel kernel, const floor_table& floor,
                      const text_planes& planes, std::size_t first,
                      std::size_t end, std::vector<block_hit>& out);
void floor_candidates_plain(const floor_table& floor, const text_planes& planes,
                            std::size_t first, std::size_t end,
                            std::vector<block_hit>& out);
void floor_candidates_avx2(const floor_table& floor, const text_planes& planes,
                           std::size_t first, std::size_t end,
                           std::vector<block_hit>& out);
void floor_candidates_avx512(const floor_table& floor,
                             const text_planes& planes, std::size_t first,
                             std::size_t end, std::vector<block_hit>& out);

// Appends the windows within `bounds` in `text` that match a motif of the
// floor (not muted), ordered by window, then by pattern.
void find_floor_windows(const pattern_set& set, std::string_view text,
                        window_bounds bounds, floor_kernel kernel,
                        std::vector<block_hit>& hits);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_NEAR_FLOOR_SCAN_H
