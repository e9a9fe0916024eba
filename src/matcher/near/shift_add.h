// The shift-add scan: a pattern that no seed serves is compared at every
// window at once, a counter per position in one word, or byte by byte where
// the counters do not fit.
#ifndef RKFIND_MATCHER_NEAR_SHIFT_ADD_H
#define RKFIND_MATCHER_NEAR_SHIFT_ADD_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "matcher/near/listing.h"
#include "matcher/near/near.h"

namespace matcher::internal {

// Fills the motif's mismatch fields where its counters fit one word.
void prepare_scan(near_motif& motif);

// Appends the windows of `range` that match the motif (pattern `index`),
// in window order.
void scan_motif(const near_motif& motif, std::uint32_t index,
                std::string_view text, window_range range,
                std::vector<block_hit>& hits);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_NEAR_SHIFT_ADD_H
