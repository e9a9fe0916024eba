// The near search's frame, shared by its parts: where the windows of a
// search may lie, one seeded search over a text, and how a seed found in
// the text places its window and has it confirmed.
#ifndef RKFIND_MATCHER_NEAR_SEARCH_H
#define RKFIND_MATCHER_NEAR_SEARCH_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "matcher/matcher_set.h"
#include "matcher/near/near.h"

namespace matcher::internal {

// Where the windows a scan reports may start: in [first, end), every one of
// them inside the text.
struct window_range {
  std::size_t first;
  std::size_t end;
};

// Where the windows reported may lie: starting below starts_end, ending
// after ends_after, and inside the text.
struct window_bounds {
  std::size_t starts_end;
  std::size_t ends_after;
};

// The windows of a pattern of m bytes within `bounds` in a text of n bytes.
inline window_range windows_of(std::size_t m, std::size_t n,
                               window_bounds bounds) {
  if (m > n) return {0, 0};
  const std::size_t first =
      bounds.ends_after >= m ? bounds.ends_after - m + 1 : 0;
  return {first, std::max(first, std::min(bounds.starts_end, n - m + 1))};
}

inline bool is_muted(const pattern_set& set, std::uint32_t pattern) {
  return set.tables->muted[pattern].load(std::memory_order_relaxed);
}

// One search for the windows the seeds place: in `text`, within `bounds`,
// and whether windows with codes are confirmed by the AVX2 kernel.
struct seeded_search {
  const pattern_set& set;
  std::string_view text;
  window_bounds bounds;
  bool vector_confirm;
};

// Whether the window at `window` holds piece `piece` of the motif exactly:
// each byte the pattern's, or one of its code's bases.
bool holds_piece(const near_motif& motif, std::size_t piece,
                 const char* window);

// Whether the seed `seed` found at `at` places a window within the bounds
// that matches its pattern (not muted); if so, that is `found`. With
// `check_piece`, the seed was found by its first bytes only, and its piece
// is checked too.
bool place_and_confirm(const seeded_search& search, std::uint32_t seed,
                       std::size_t at, bool check_piece, block_hit& found);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_NEAR_SEARCH_H
