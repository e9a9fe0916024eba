// Word checks: a window compared with its motif, eight bytes at a time
// where the motif has no codes, else byte by byte through the text bytes'
// bases (see confirm.h).
#include "matcher/near/confirm.h"

#include <bit>
#include <cstring>

#include "matcher/near/iupac.h"

namespace matcher::internal {
namespace {

constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7Fu;

// The first byte of a word read from memory is its lowest: the last word of
// a window is shifted right to drop bytes already counted.
static_assert(std::endian::native == std::endian::little);

std::uint64_t load_word(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace

// The bytes of x that are not 0: the top bit of each marks one, and a
// multiplication adds the marks up in the top byte (without the POPCNT
// instruction, which the portable build may not use, std::popcount is a
// library call).
unsigned nonzero_bytes(std::uint64_t x) {
  constexpr std::uint64_t ONE_PER_BYTE = 0x0101010101010101u;
  const std::uint64_t top = ((x & LOW_SEVEN_BITS) + LOW_SEVEN_BITS) | x;
  return static_cast<unsigned>((((top >> 7) & ONE_PER_BYTE) * ONE_PER_BYTE) >>
                               56);
}

// Whether the m bytes at `window` and `pattern` differ in at most `budget`
// bytes, compared eight at a time. Most windows a seed places differ in
// many bytes, but where they pass the budget is random: a branch on it at
// every word would mostly be mispredicted, so the count stops early only
// after every 32 bytes. The last word is read where it ends at byte m, its
// bytes counted before shifted out.
bool bytes_within_budget(const char* window, const char* pattern, std::size_t m,
                         std::size_t budget) {
  std::size_t differing = 0;
  if (m < 8) {
    for (std::size_t j = 0; j < m; ++j) {
      differing += window[j] != pattern[j] ? 1 : 0;
    }
    return differing <= budget;
  }
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    differing += nonzero_bytes(load_word(window + j) ^ load_word(pattern + j));
    if (j % 32 == 24 && differing > budget) return false;
  }
  if (j < m) {
    const std::uint64_t last =
        load_word(window + m - 8) ^ load_word(pattern + m - 8);
    differing += nonzero_bytes(last >> (8 * (j + 8 - m)));
  }
  return differing <= budget;
}

// Whether the window matches the motif within its budget. Positions with a
// code are compared through the text byte's base, one by one.
bool within_budget(const near_motif& motif, const char* window) {
  const std::size_t m = motif.pattern.size();
  const char* const pattern = motif.pattern.data();
  if (motif.bases.empty()) {
    return bytes_within_budget(window, pattern, m, motif.budget);
  }
  // As above, without a branch on each byte; a code's own byte is none.
  std::size_t differing = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const auto c = static_cast<unsigned char>(window[j]);
    const bool match =
        c == motif.own_bytes[j] || (TEXT_BASES[c] & motif.bases[j]) != 0;
    differing += match ? 0 : 1;
    if (j % 32 == 31 && differing > motif.budget) return false;
  }
  return differing <= motif.budget;
}

}  // namespace matcher::internal
