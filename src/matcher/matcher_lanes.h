// Kernels of the fast search path, shared between matcher_lanes.cpp and the
// files compiled for particular instruction sets. Not part of the matcher's
// interface: the driver includes matcher.h only.
#ifndef RKFIND_MATCHER_MATCHER_LANES_H
#define RKFIND_MATCHER_MATCHER_LANES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "matcher/matcher.h"
#include "matcher/matcher_set.h"

namespace matcher::internal {

// Occurrences are marked in a bitmap, a bit per window: chains that run side
// by side over different parts of the text mark their finds in any order,
// and a block of the text needs a fixed amount of memory however dense its
// matches are.
inline void mark_window(std::uint64_t* hits, std::size_t window) {
  hits[window / 64] |= std::uint64_t{1} << (window % 64);
}

// One search over the windows that start in [first, end) of the text.
// 1 <= pattern.size() <= text.size() and end <= text.size() - pattern.size()
// + 1.
struct window_range_search {
  std::string_view pattern;
  std::string_view text;
  std::size_t first;
  std::size_t end;
  hash_value pattern_hash;   // window_hash(pattern, m)
  hash_value power;          // leading_power(m), for single-byte rolls
  hash_value shifted_power;  // 256^m mod q: the weight a byte has once it left
};

// Windows per block: hits of a block are gathered in one 64-bit mask and
// confirmed together, instead of a branch per window.
inline constexpr std::size_t BLOCK_WINDOWS = 64;

// The vector kernels read 16 bytes at a step's first window and 16 at that
// window + m.
inline constexpr std::size_t VECTOR_LOAD_BYTES = 16;

// The hashes of the windows first..first+3 from the hash of the first.
inline std::array<hash_value, 4> four_window_hashes(
    const window_range_search& search, std::size_t first, hash_value hash) {
  const std::size_t m = search.pattern.size();
  std::array<hash_value, 4> hashes{hash};
  for (std::size_t r = 1; r < 4; ++r) {
    hashes[r] = roll_window(hashes[r - 1], search.text[first + r - 1],
                            search.text[first + r - 1 + m], search.power);
  }
  return hashes;
}

// A block of 64 windows may run while it lies in the chain's range and every
// load of its 16 steps (the last at window + 60 + m, 16 bytes) is in the text.
inline bool vector_block_fits(const window_range_search& search,
                              std::size_t window, std::size_t end) {
  return window + BLOCK_WINDOWS <= end &&
         window + search.pattern.size() + BLOCK_WINDOWS + VECTOR_LOAD_BYTES <=
             search.text.size();
}

// One rolling chain: the windows [window, end) still to search and the exact
// hash of the window at `window`.
struct hash_chain {
  std::size_t window;
  std::size_t end;
  hash_value hash;
};

// Splits the search's windows into `count` chains, all but the last of whole
// blocks, and sets each chain's first hash.
void start_chains(const window_range_search& search, hash_chain* chains,
                  std::size_t count);

// The hash of the m bytes at `window`, equal to window_hash but several times
// faster for long patterns: every chain of every block starts with one.
hash_value start_hash(std::string_view text, std::size_t window, std::size_t m);

// Marks in `hits` every occurrence starting in the range. Each kernel rolls
// its own chains of window hashes and confirms every hash hit byte by byte;
// all give the results of the serial search.
void search_windows_portable(const window_range_search& search,
                             std::uint64_t* hits);
void search_windows_avx2(const window_range_search& search,
                         std::uint64_t* hits);
void search_windows_avx512(const window_range_search& search,
                           std::uint64_t* hits);
void search_windows_neon(const window_range_search& search,
                         std::uint64_t* hits);

// Rolls one window hash from `first` up to `end`, serially, checking each
// window: the exact finish for ranges too short for a kernel's blocks.
// `hash` is window_hash of the window at `first`.
void search_windows_serially(const window_range_search& search,
                             std::size_t first, std::size_t end,
                             hash_value hash, std::uint64_t* hits);

// Marks the windows whose bit is set in `candidates` (bit k: window first +
// k) and whose bytes equal the pattern.
void confirm_hits(const window_range_search& search, std::size_t first,
                  std::uint64_t candidates, std::uint64_t* hits);

// The windows of a set's class as the one-pattern kernels see them: only
// the length of `pattern` counts, and there is no pattern hash to compare.
window_range_search set_windows(const set_scan& scan);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_MATCHER_LANES_H
