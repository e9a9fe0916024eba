// The one-pattern search: the plain serial reference, the whole-text search
// on the chosen path, and the block-by-block calls that mark a pattern's
// occurrences in each block and carry the windows that cross into the next.
#include "matcher/matcher.h"

#include <algorithm>
#include <cstring>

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

}  // namespace internal

namespace {

// Marks the occurrences beginning in the windows [0, end) of `text`, where
// m >= 1 and end <= n - m + 1, in `hits`, which the caller has zeroed: with
// the chains of the kernel that path_for chose, or serially.
void mark_windows(const pattern_search& search, std::string_view text,
                  std::size_t end, std::uint64_t* hits) {
  if (end == 0) return;
#if defined(RKFIND_FAST_PATH)
  const internal::scan_path path = internal::path_for(text.size());
  if (path.lanes) {
    internal::mark_occurrences(search, text, end, path.kernel, hits);
    return;
  }
#endif
  internal::mark_occurrences_serially(
      search, text, 0, end, internal::window_hash(text, search.pattern.size()),
      hits);
}

// Appends base + w for every bit w set in the first `words` words of hits.
void append_marked(const std::uint64_t* hits, std::size_t words,
                   std::uint64_t base, std::vector<std::uint64_t>& positions) {
  internal::for_each_marked(
      hits, words, [&](std::size_t w) { positions.push_back(base + w); });
}

// The empty pattern's chain, exactly as the serial search rolls it: each
// byte leaves and enters the empty window at once, and position i is an
// occurrence when the hash after i bytes is 0 again.
void roll_empty_pattern(text_carry& carry, std::string_view block,
                        std::vector<std::uint64_t>& positions) {
  hash_value t = carry.empty_pattern_hash;
  for (std::size_t i = 0; i < block.size(); ++i) {
    t = internal::roll_window(t, block[i], block[i], 1);
    if (t == 0) positions.push_back(carry.text_size + i + 1);
  }
  carry.empty_pattern_hash = t;
}

// Keeps the last m - 1 bytes of the text so far: those of `block` when it is
// long enough, else the end of the old tail followed by the whole block.
void keep_tail(text_carry& carry, std::string_view block, std::size_t m) {
  const std::size_t keep = m - 1;
  if (block.size() >= keep) {
    carry.tail.assign(block.substr(block.size() - keep));
    return;
  }
  carry.tail.append(block);
  if (carry.tail.size() > keep) carry.tail.erase(0, carry.tail.size() - keep);
}

}  // namespace

pattern_search prepare_search(std::string_view pattern) {
  const std::size_t m = pattern.size();
  // Both powers take O(m) to compute: once per search, not per block.
  const hash_value power = internal::leading_power(m);
  return pattern_search{pattern, internal::window_hash(pattern, m), power,
                        (power * HASH_RADIX) % HASH_MODULUS};
}

void begin_text(const pattern_search& search, text_carry& carry,
                std::vector<std::uint64_t>& positions) {
  carry.tail.clear();
  carry.text_size = 0;
  carry.empty_pattern_hash = 0;
  if (search.pattern.empty()) positions.push_back(0);
}

void find_across_boundary(const pattern_search& search, text_carry& carry,
                          std::string_view block,
                          std::vector<std::uint64_t>& positions) {
  const std::size_t m = search.pattern.size();
  if (m == 0) {
    roll_empty_pattern(carry, block, positions);
    carry.text_size += block.size();
    return;
  }
  // The windows still open begin in the tail; the block's first m - 1 bytes
  // are all that any of them can still need.
  if (!carry.tail.empty() && !block.empty()) {
    carry.seam.assign(carry.tail);
    carry.seam.append(block.substr(0, std::min(block.size(), m - 1)));
    if (carry.seam.size() >= m) {
      const std::size_t end =
          std::min(carry.tail.size(), carry.seam.size() - m + 1);
      carry.hits.assign((end + 63) / 64, 0);
      mark_windows(search, carry.seam, end, carry.hits.data());
      append_marked(carry.hits.data(), carry.hits.size(),
                    carry.text_size - carry.tail.size(), positions);
    }
  }
  keep_tail(carry, block, m);
  carry.text_size += block.size();
}

void find_in_block(const pattern_search& search, std::string_view block,
                   std::vector<std::uint64_t>& hits) {
  hits.assign((block.size() + 63) / 64, 0);
  const std::size_t m = search.pattern.size();
  if (m == 0 || m > block.size()) return;
  mark_windows(search, block, block.size() - m + 1, hits.data());
}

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
