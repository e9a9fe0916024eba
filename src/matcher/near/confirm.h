// Word checks: whether a window matches a motif within max_mismatches, the
// bytes compared eight at a time, or through the text bytes' bases where
// the motif holds codes; and how a seed found in a text places its window
// and has it confirmed, which every seed's window goes through.
#ifndef RKFIND_MATCHER_NEAR_CONFIRM_H
#define RKFIND_MATCHER_NEAR_CONFIRM_H

#include <cstddef>
#include <cstdint>

#include "matcher/near/listing.h"
#include "matcher/near/near.h"

namespace matcher::internal {

// The bytes of x that are not 0.
unsigned nonzero_bytes(std::uint64_t x);

// Whether the m bytes at `window` and `pattern` differ in at most
// `max_mismatches` bytes.
bool bytes_within_budget(const char* window, const char* pattern, std::size_t m,
                         std::size_t max_mismatches);

// Whether the window (m readable bytes) matches the motif within its
// max_mismatches.
bool within_budget(const near_motif& motif, const char* window);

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

#endif  // RKFIND_MATCHER_NEAR_CONFIRM_H
