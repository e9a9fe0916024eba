// The paired index: many plain DNA motifs of one length, found by pairs of
// their pieces in a 2-bit code of the text.
//
// With thousands of motifs the K + 1 pieces of the seed plan are short (5
// bases for 20-base motifs and K = 3), and every position of a text starts
// the seeds of dozens of motifs, each a window to confirm. Cut each motif
// into K + 2 pieces instead: K differing bases spoil at most K of them, so
// a matching window holds at least two exactly. Each pair of pieces is a
// table, keyed by the codes of both pieces' bases (up to four bases of
// each), listing the motifs; a window looks its own pieces up in each table
// and confirms the motifs it finds by an XOR of its code with theirs. A
// window found by several pairs is reported through the first only: the
// pair of its first two pieces that hold.
//
// The text's bases are coded in two bits (A 0, C 1, G 2, T 3, and U as T
// where codes are read); every other byte is apart, marked as a base that
// matches no motif's, so that it counts as a difference exactly as a byte
// comparison does.
#ifndef RKFIND_MATCHER_NEAR_PAIRED_H
#define RKFIND_MATCHER_NEAR_PAIRED_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "matcher/near/listing.h"
#include "matcher/near/near.h"

namespace matcher::internal {

// Motifs take the paired index up to this length (a code of one word),
// when each of their K + 2 pieces has at least PAIRED_SHORTEST_PIECE bases.
inline constexpr std::size_t PAIRED_LONGEST_MOTIF = 32;
inline constexpr std::size_t PAIRED_SHORTEST_PIECE = 3;

// Whether a pattern may be searched by the paired index: upper-case A, C,
// G and T only, a length of at most PAIRED_LONGEST_MOTIF, and pieces long
// enough.
bool pairable(std::string_view pattern, const near_options& options);

// Whether `count` pairable motifs of `length` bases with max_mismatches K are
// many enough for the paired index to beat the seed plan.
bool many_enough_to_pair(std::size_t count, std::size_t length,
                         std::size_t max_mismatches);

// What the paired index pays at a text position for `count` motifs of
// `length` bases with max_mismatches K, in the plan's nanoseconds (see
// plan.cpp): a lookup in the table of each pair of pieces, and the motifs filed
// under the keys found, each confirmed.
double paired_cost(std::size_t count, std::size_t length,
                   std::size_t max_mismatches);

// Adds a group of paired motifs of one length (their pattern indexes).
void add_paired_group(near_tables& near,
                      const std::vector<std::uint32_t>& group,
                      std::size_t max_mismatches);

// The order in which a group's scan looks text positions up: in the text's
// order, or sorted by stretches of keys (for tables that outgrow the
// caches, over a stretch of text long enough to pay for the sort); by_size
// chooses between them. Both find the same windows.
enum class paired_scan { by_size, in_text_order, by_key };

// Appends to `hits` the matches of the paired groups whose windows lie
// within the search's bounds in its text, in no particular order; stops
// early where stop_listing says.
void find_paired_windows(seeded_search& search, std::vector<block_hit>& hits,
                         paired_scan order = paired_scan::by_size);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_NEAR_PAIRED_H
