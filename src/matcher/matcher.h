// The pattern matcher: every occurrence of a byte pattern in a byte text,
// found with a rolling polynomial hash (Rabin–Karp) and confirmed byte by byte.
//
// This is the only header the driver includes. It performs no I/O.
//
// Example:
//   matcher::position_list p = matcher::find_occurrences("abc", "xxabcxabc");
//   // p == {2, 6}
//   p = matcher::find_occurrences("aa", "aaaa");
//   // p == {0, 1, 2}   (overlapping occurrences are all reported)
#ifndef RKFIND_MATCHER_MATCHER_H
#define RKFIND_MATCHER_MATCHER_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "matcher/large_page_allocator.h"

namespace matcher {

// Hashes are kept reduced into [0, HASH_MODULUS); intermediate arithmetic is
// unsigned 64-bit and never exceeds 2^41.
using hash_value = std::uint64_t;

// 2^32 - 5, a prime: windows that differ collide with probability about 2^-32.
inline constexpr hash_value HASH_MODULUS = 4294967291u;
inline constexpr hash_value HASH_RADIX = 256;

// 0-based byte offsets of occurrences, ascending. Signed 64-bit so that
// positions in texts of 2 GiB and more are exact. Large lists live in huge
// pages (see large_page_allocator.h).
using position_list =
    std::vector<std::int64_t, internal::large_page_allocator<std::int64_t>>;

// Returns the start of every occurrence of `pattern` in `text`, ascending,
// overlapping occurrences included. Bytes are compared as they are.
//
//   find_occurrences("ab", "xabab")   == {1, 3}
//   find_occurrences("abcd", "abc")   == {}         (pattern longer than text)
//   find_occurrences("", "abc")       == {0}
//   find_occurrences("", "\0\0x")     == {0, 1, 2}
//
// The empty pattern follows the rolling hash literally: position 0 always,
// and position i (1 <= i <= text.size()) exactly when the first i bytes of the
// text hash to 0, which in practice means they are all NUL bytes.
position_list find_occurrences(std::string_view pattern, std::string_view text);

namespace internal {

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

// The plain serial search: one rolling hash across the text, exactly as the
// method is usually written. It is the reference every faster path is tested
// against, and it is the path for the empty pattern, whose results depend on
// that single chain.
position_list find_occurrences_scalar(std::string_view pattern,
                                      std::string_view text);

// The fast path for 1 <= m <= n, with the results of the serial search:
// independent rolling chains over parts of the text, in SIMD lanes where the
// processor has them, on `threads` threads (1 or 2). Other patterns are
// handed to the serial search.
enum class lane_kernel { portable, avx2, avx512 };
position_list find_occurrences_lanes(std::string_view pattern,
                                     std::string_view text, lane_kernel kernel,
                                     unsigned threads);

// The kernel this processor runs best, chosen once at run time.
lane_kernel fastest_lane_kernel();
bool lane_kernel_supported(lane_kernel kernel);

// How many threads a text of this size is worth.
unsigned threads_for(std::size_t text_size);

}  // namespace internal
}  // namespace matcher

#endif  // RKFIND_MATCHER_MATCHER_H
