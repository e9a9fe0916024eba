// Kernels of the fast search path, shared between matcher_lanes.cpp and the
// files compiled for particular instruction sets. Not part of the matcher's
// interface: the driver includes matcher.h only.
#ifndef RKFIND_MATCHER_MATCHER_LANES_H
#define RKFIND_MATCHER_MATCHER_LANES_H

#include <cstddef>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"

namespace matcher::internal {

// Positions gathered in chunks of a fixed size: growing never copies what
// was already found, and a kernel's chains hand their chunks on in order
// without copying. The one copy into the final list, reserved to the exact
// size, frees each chunk as it goes, so a search that finds a position at
// nearly every byte needs little more memory than the positions themselves.
struct position_chunks {
  std::vector<position_list> chunks;
};

// Chunks start small, so that a short search costs no large allocation,
// and double up to 256 Ki positions, 2 MiB: then chunks are few, each fills
// one huge page, and each is given back to the system as soon as it is freed.
inline constexpr std::size_t FIRST_CHUNK_POSITIONS = 256;
inline constexpr std::size_t LAST_CHUNK_POSITIONS =
    LARGE_BLOCK_BYTES / sizeof(std::int64_t);

// Opens the next chunk, twice the size of the last one.
void start_chunk(position_chunks& found);

inline void append_position(position_chunks& found, std::size_t position) {
  if (found.chunks.empty() ||
      found.chunks.back().size() == found.chunks.back().capacity()) {
    start_chunk(found);
  }
  found.chunks.back().push_back(static_cast<std::int64_t>(position));
}

// Moves every chunk of `from` to the end of `to`.
void append_chunks(position_chunks& to, position_chunks& from);
std::size_t position_count(const position_chunks& found);
// Appends all positions to `positions`, releasing the chunks.
void move_positions(position_chunks& found, position_chunks& positions);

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

// One rolling chain: the windows [window, end) still to search, the exact
// hash of the window at `window`, and what the chain found so far.
struct hash_chain {
  std::size_t window;
  std::size_t end;
  hash_value hash;
  position_chunks found;
};

// Splits the search's windows into `count` chains, all but the last of whole
// blocks, and sets each chain's first hash.
void start_chains(const window_range_search& search, hash_chain* chains,
                  std::size_t count);

// Appends to `positions`, in ascending order, every occurrence starting in
// the range. Each kernel rolls its own chains of window hashes and confirms
// every hash hit byte by byte; all give the results of the serial search.
void search_windows_portable(const window_range_search& search,
                             position_chunks& positions);
void search_windows_avx2(const window_range_search& search,
                         position_chunks& positions);
void search_windows_avx512(const window_range_search& search,
                           position_chunks& positions);

// Rolls one window hash from `first` up to `end`, serially, checking each
// window: the exact finish for ranges too short for a kernel's blocks.
// `hash` is window_hash of the window at `first`.
void search_windows_serially(const window_range_search& search,
                             std::size_t first, std::size_t end,
                             hash_value hash, position_chunks& positions);

// Appends the windows whose bit is set in `hits` (bit k: window first + k)
// and whose bytes equal the pattern.
void confirm_hits(const window_range_search& search, std::size_t first,
                  std::uint64_t hits, position_chunks& positions);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_MATCHER_LANES_H
