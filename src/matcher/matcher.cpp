// The one-pattern search: the plain serial reference, the whole-text search
// on the chosen path, and the block-by-block calls that mark a pattern's
// occurrences in each block and carry the windows that cross into the next.
#include "matcher/matcher.h"

#include <algorithm>
#include <cstring>

#include "matcher/matcher_internal.h"

namespace matcher {
namespace internal {
namespace {

// Room reserved up front for the positions. Reserving one slot per window
// would cost 8 bytes per text byte, eight times the text itself, and make a
// large text fail where searching it would not; beyond this bound the list
// grows as hits arrive.
constexpr std::size_t MAX_POSITIONS_RESERVED = std::size_t{1} << 16;

void reserve_positions(position_list& positions, std::size_t window_count) {
  positions.reserve(std::min(window_count, MAX_POSITIONS_RESERVED));
}

// The hash is never trusted alone: a hit is an occurrence only when the bytes
// agree. Zero bytes always agree (and memcmp must not see a null pointer).
bool window_equals(std::string_view text, std::size_t i,
                   std::string_view pattern) {
  return pattern.empty() ||
         std::memcmp(text.data() + i, pattern.data(), pattern.size()) == 0;
}

}  // namespace

position_list find_occurrences_scalar(std::string_view pattern,
                                      std::string_view text) {
  position_list positions;
  const std::size_t m = pattern.size();
  const std::size_t n = text.size();
  // No occurrence can exist, and n - m below would wrap.
  if (m > n) return positions;
  reserve_positions(positions, n - m + 1);

  const hash_value pattern_hash = window_hash(pattern, m);
  const hash_value power = leading_power(m);
  hash_value t = window_hash(text, m);
  // The last window starts at n - m, inclusive: for the empty pattern that is
  // n itself, one window past the last byte.
  const std::size_t last = n - m;
  for (std::size_t i = 0;; ++i) {
    if (t == pattern_hash && window_equals(text, i, pattern)) {
      positions.push_back(static_cast<std::int64_t>(i));
    }
    if (i == last) break;
    // For m = 0 the leaving and entering byte are both text[i], which exists
    // because i < last = n.
    t = roll_window(t, text[i], text[i + m], power);
  }
  return positions;
}

void mark_occurrences_serially(const pattern_search& search,
                               std::string_view text, std::size_t first,
                               std::size_t end, hash_value hash,
                               std::uint64_t* hits) {
  const std::size_t m = search.pattern.size();
  for (std::size_t w = first; w < end; ++w) {
    if (hash == search.hash && window_equals(text, w, search.pattern)) {
      hits[w / 64] |= std::uint64_t{1} << (w % 64);
    }
    if (w + 1 < end)
      hash = roll_window(hash, text[w], text[w + m], search.power);
  }
}

void mark_windows(const pattern_search& search, std::string_view text,
                  std::size_t end, std::uint64_t* hits) {
  if (end == 0) return;
#if defined(RKFIND_FAST_PATH)
  const scan_path path = path_for(text.size());
  if (path.lanes) {
    mark_occurrences(search, text, end, path.kernel, hits);
    return;
  }
#endif
  mark_occurrences_serially(search, text, 0, end,
                            window_hash(text, search.pattern.size()), hits);
}

pattern_search prepare_search(std::string_view pattern) {
  const std::size_t m = pattern.size();
  // Both powers take O(m) to compute: once per search, not per block.
  const hash_value power = leading_power(m);
  return pattern_search{pattern, window_hash(pattern, m), power,
                        (power * HASH_RADIX) % HASH_MODULUS};
}

}  // namespace internal

position_list find_occurrences(std::string_view pattern,
                               std::string_view text) {
#if defined(RKFIND_FAST_PATH)
  // The empty pattern's later positions depend on the one serial chain, and
  // a pattern longer than the text has nothing to search.
  const internal::scan_path path = internal::path_for(text.size());
  if (path.lanes && !pattern.empty() && pattern.size() <= text.size()) {
    return internal::find_occurrences_lanes(pattern, text, path.kernel);
  }
#endif
  return internal::find_occurrences_scalar(pattern, text);
}

}  // namespace matcher
