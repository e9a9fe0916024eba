// The near search's frame, shared by the ways it finds windows (the
// paired index, the seed index, the scans): where the windows of a search
// may lie, and one seeded search over a text with the bound on its list.
#ifndef RKFIND_MATCHER_NEAR_LISTING_H
#define RKFIND_MATCHER_NEAR_LISTING_H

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
// and whether windows with codes are confirmed by the AVX2 kernel. Each of
// its ways of finding windows (the paired index, each group; the listed
// seeds; the indexed ones) adds at most some `most_hits` hits to the list
// (see stop_listing), which held `listed_before` when it began; where one
// stops early, it lowers bounds.starts_end.
struct seeded_search {
  const pattern_set& set;
  std::string_view text;
  window_bounds bounds;
  bool vector_confirm;
  std::size_t most_hits = SIZE_MAX;
  std::size_t listed_before = 0;
};

// Whether a search whose list holds `listed` hits stops, having taken every
// seed that begins before text position `taken`: it does once it has added
// search.most_hits, checked between stretches of the text, so that a run
// that every pattern matches cannot fill memory. A window's seeds begin
// less than `longest` bytes into it, so the windows before taken - (longest
// - 1) have all their hits listed: bounds.starts_end comes down to there,
// the later seeds' windows past it are dropped, and the caller resumes from
// it. A search never stops before its first window is complete, so that
// each part of a block gets somewhere.
inline bool stop_listing(seeded_search& search, std::size_t listed,
                         std::size_t taken) {
  const std::size_t reach = search.set.longest - 1;
  if (listed - search.listed_before < search.most_hits || taken <= reach) {
    return false;
  }
  search.bounds.starts_end = std::min(search.bounds.starts_end, taken - reach);
  return true;
}

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_NEAR_LISTING_H
