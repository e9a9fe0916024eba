// Kernels of the fast search path, shared between matcher_lanes.cpp and the
// files compiled for particular instruction sets: the searches' windows and
// chains, and run_chains, the one driver of every kernel's chains. Not part
// of the matcher's interface: the driver includes matcher.h only.
#ifndef RKFIND_MATCHER_MATCHER_LANES_H
#define RKFIND_MATCHER_MATCHER_LANES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"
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

// A block of 64 windows may run in a chain while its windows lie in the
// chain's range and every byte it reads is in the text: up to the last byte
// of the window after the block, whose hash it rolls to, and `overread`
// bytes past that where a kernel loads whole vectors (VECTOR_LOAD_BYTES: its
// last step loads 16 bytes at window + 60 + m).
inline bool block_fits(const window_range_search& search, std::size_t window,
                       std::size_t end, std::size_t overread) {
  return window + BLOCK_WINDOWS <= end &&
         window + search.pattern.size() + BLOCK_WINDOWS + overread <=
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

// The chain driver of every kernel, one pattern's or a set's: the chains
// start, run side by side in blocks of 64 windows while all of them can, then
// each goes on alone in blocks while they fit, and finishes serially. What a
// block does (mark a bitmap, look a filter up) and in which lanes is the
// runner's:
//
//   chain_count, overread       how many chains, and block_fits's overread
//   start_side_by_side(chains)  takes the chains' hashes into its lanes
//   run_side_by_side(chains)    one block in every chain
//   start_alone(chain)          the same for one chain
//   run_alone(chain, c)         one block of chain c alone
//   finish_serially(chain, c)   the windows left to chain c, serially
//
// All chains but the last hold the same whole number of blocks, and the
// last, the longest, ends at the text's end, where the reads stop first:
// while the first and the last can run a block, every chain can. Always
// inlined, so that a kernel compiled for its instruction set inlines its
// runner's blocks into the loops.
template <typename runner>
[[gnu::always_inline]] inline void run_chains(const window_range_search& search,
                                              runner& run) {
  constexpr std::size_t count = runner::chain_count;
  constexpr std::size_t overread = runner::overread;
  std::array<hash_chain, count> chains{};
  start_chains(search, chains.data(), count);
  const auto all_fit = [&] {
    return chains[0].window + BLOCK_WINDOWS <= chains[0].end &&
           block_fits(search, chains[count - 1].window, chains[count - 1].end,
                      overread);
  };
  if (all_fit()) {
    run.start_side_by_side(chains.data());
    do {
      run.run_side_by_side(chains.data());
    } while (all_fit());
  }
  for (std::size_t c = 0; c < count; ++c) {
    hash_chain& chain = chains[c];
    if (block_fits(search, chain.window, chain.end, overread)) {
      run.start_alone(chain);
      do {
        run.run_alone(chain, c);
      } while (block_fits(search, chain.window, chain.end, overread));
    }
    run.finish_serially(chain, c);
  }
}

// A set kernel's chains each gather their hits apart, in window order. The
// first chain's windows come first, so its hits go straight to the caller's
// list; the others' lists are appended in turn once all chains have run.
// Those lists are kept per thread and only cleared, so that in steady state
// scanning a block allocates nothing.
inline constexpr std::size_t MOST_CHAINS = 8;

struct chain_hit_lists {
  std::array<std::vector<block_hit>*, MOST_CHAINS> of_chain;
};

chain_hit_lists begin_chain_hits(std::vector<block_hit>& hits);
void join_chain_hits(const chain_hit_lists& lists, std::size_t count);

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
window_range_search class_window_search(const set_scan& scan);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_MATCHER_LANES_H
