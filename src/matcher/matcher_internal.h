// The matcher's own declarations, for its source files, its tests and its
// benchmarks: the hash and its rolling, the kernels, the serial references
// every fast path is tested against, and the choice of path. The driver
// includes matcher.h alone.
#ifndef RKFIND_MATCHER_MATCHER_INTERNAL_H
#define RKFIND_MATCHER_MATCHER_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"

namespace matcher::internal {

pattern_search prepare_search(std::string_view pattern);

// What a block's hits hold, for the tests that pin the one-pattern bitmap
// down: true when they are marked in a bitmap rather than listed.
struct block_hits_access {
  static bool marks_windows(const block_hits& hits) { return hits.is_bitmap; }
  template <typename visitor>
  static void for_each_mark(const std::uint64_t* marks, std::size_t words,
                            visitor visit) {
    block_hits::for_each_mark(marks, words, visit);
  }
};

// The number a byte stands for in the hash: |c| for c read as a signed 8-bit
// integer, so 0x00..0x7F -> 0..127, 0x80 -> 128 and 0x81..0xFF -> 127..1.
constexpr hash_value char_value(unsigned char c) {
  return c <= 0x80 ? hash_value{c} : hash_value{256u - c};
}
constexpr hash_value char_value(char c) {
  return char_value(static_cast<unsigned char>(c));
}

// Hash of the first m bytes of s (s holds at least m bytes): the sum of
// char_value(s[k]) * 256^(m-1-k) mod HASH_MODULUS. 0 for m = 0.
constexpr hash_value window_hash(std::string_view s, std::size_t m) {
  hash_value h = 0;
  for (std::size_t k = 0; k < m; ++k) {
    h = (h * HASH_RADIX) % HASH_MODULUS;
    h = (h + char_value(s[k])) % HASH_MODULUS;
  }
  return h;
}

// Weight of the byte that leaves a window of m bytes: 256^(m-1) mod
// HASH_MODULUS, and 1 for m <= 1.
constexpr hash_value leading_power(std::size_t m) {
  hash_value p = 1;
  for (std::size_t k = 1; k < m; ++k) p = (p * HASH_RADIX) % HASH_MODULUS;
  return p;
}

// Moves the hash t of text[i .. i+m-1] to text[i+1 .. i+m], where leaving is
// text[i], entering is text[i+m] and power is leading_power(m). Adding
// HASH_MODULUS before subtracting keeps the value positive; the largest
// intermediate, (2q - 1) * 256 + 128, stays below 2^41.
constexpr hash_value roll_window(hash_value t, char leaving, char entering,
                                 hash_value power) {
  const hash_value r = (char_value(leaving) * power) % HASH_MODULUS;
  hash_value x = t + HASH_MODULUS - r;
  x = x * HASH_RADIX + char_value(entering);
  return x % HASH_MODULUS;
}

// Calls visit(w) for each bit w set in the `words` words of `marks`, a bit
// per window (bit w % 64 of word w / 64), in ascending order: how the
// kernels' bitmaps of windows turn back into positions.
template <typename visitor>
void for_each_marked(const std::uint64_t* marks, std::size_t words,
                     visitor visit) {
  block_hits_access::for_each_mark(marks, words, visit);
}

// The order in which every search reports hits, that of one search per
// pattern merged: by where they begin, then by pattern index. An object
// rather than a function, so that sorts and merges inline it.
struct by_start_then_pattern {
  bool operator()(const block_hit& a, const block_hit& b) const {
    return a.window != b.window ? a.window < b.window : a.pattern < b.pattern;
  }
  bool operator()(const text_hit& a, const text_hit& b) const {
    return a.position != b.position ? a.position < b.position
                                    : a.pattern < b.pattern;
  }
};

// The plain serial search: one rolling hash across the text, exactly as the
// method is usually written. It is the reference every faster path is tested
// against, and it is the path for the empty pattern, whose results depend on
// that single chain.
position_list find_occurrences_scalar(std::string_view pattern,
                                      std::string_view text);

// The fast path for 1 <= m <= n, with the results of the serial search:
// independent rolling chains over parts of the text, in SIMD lanes where the
// processor has them. Other patterns are handed to the serial search.
enum class lane_kernel { portable, avx2, avx512, neon };
position_list find_occurrences_lanes(std::string_view pattern,
                                     std::string_view text, lane_kernel kernel);

// Sets in `hits` (zeroed by the caller, a bit per window) the occurrences
// that begin in the windows [0, end) of `text`, with the kernel chosen for
// the text's size; end <= n - m + 1 and m >= 1.
void mark_windows(const pattern_search& search, std::string_view text,
                  std::size_t end, std::uint64_t* hits);

// Sets in `hits` (zeroed by the caller, a bit per window) the occurrences
// that begin in the windows [0, end) of `text`, with `kernel`; end <= n - m +
// 1 and m >= 1.
void mark_occurrences(const pattern_search& search, std::string_view text,
                      std::size_t end, lane_kernel kernel, std::uint64_t* hits);

// The same for the windows [first, end), with one chain rolled from `hash`,
// the hash of the window at `first`: the serial path, and the exact finish
// of every kernel's chains.
void mark_occurrences_serially(const pattern_search& search,
                               std::string_view text, std::size_t first,
                               std::size_t end, hash_value hash,
                               std::uint64_t* hits);

// The reference for a set: one serial search per pattern over the whole
// text, the occurrences ordered by position, then by pattern index.
std::vector<text_hit> find_set_scalar(
    const std::vector<std::string_view>& patterns, std::string_view text);

// The reference for near matches: every window of the pattern's length
// compared byte by byte, its differing bytes counted. The empty pattern is
// searched exactly, by find_occurrences_scalar.
position_list find_near_occurrences_scalar(std::string_view pattern,
                                           std::string_view text,
                                           const near_options& near);

// The same for a set, the matches ordered by position, then by pattern.
std::vector<text_hit> find_near_set_scalar(
    const std::vector<std::string_view>& patterns, std::string_view text,
    const near_options& near);

// find_set_in_block with the windows hashed by one serial chain (the path
// for short blocks, and the only one when the fast path is compiled out), or
// by the chains of `kernel`.
void find_set_in_block_serially(const pattern_set& set, std::string_view block,
                                std::vector<block_hit>& hits);
void find_set_in_block_lanes(const pattern_set& set, std::string_view block,
                             lane_kernel kernel, std::vector<block_hit>& hits);

// The kernel this processor runs best, chosen once at run time.
lane_kernel fastest_lane_kernel();
bool lane_kernel_supported(lane_kernel kernel);

// Texts shorter than this are hashed by one serial chain: setting up the
// kernels' chains would cost more than it saves.
inline constexpr std::size_t LANES_MIN_TEXT = 256;

// How a text's windows are hashed: by one serial chain, or by the chains of
// a lane kernel.
struct scan_path {
  bool lanes;
  lane_kernel kernel;
};

// The path of every search over a text of `text_size` bytes (one pattern's
// marks and whole-text search, a set's classes, the near seeds): the
// fastest kernel of this processor, or the serial chain where the text is
// too short for the chains to pay or the fast path is compiled out.
scan_path path_for(std::size_t text_size);

// The search of the set's kind (matcher_kinds.cpp): scan_set_block or
// scan_near_block for a block's hits with `path`, scan_set_seam or
// scan_near_seam for those that cross into `block` from the carried tail.
void search_block(const pattern_set& set, std::string_view block,
                  scan_path path, std::vector<block_hit>& hits);
void search_seam(const pattern_set& set, text_carry& carry,
                 std::string_view block, std::vector<text_hit>& hits);

// A near set's part of a block (matcher_kinds.cpp): the near search bounds
// its own list as it finds windows (list_near_part).
std::size_t search_near_part(const pattern_set& set, std::string_view text,
                             std::size_t most_hits,
                             std::vector<block_hit>& hits);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_MATCHER_INTERNAL_H
