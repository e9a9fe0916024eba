// The seed index: short seeds over a small alphabet filed under the codes
// of their bytes, a direct table for each seed length, and the walk over a
// text that looks up the key ending at each position (see near.h).
#ifndef RKFIND_MATCHER_NEAR_SEED_INDEX_H
#define RKFIND_MATCHER_NEAR_SEED_INDEX_H

#include <vector>

#include "matcher/near/listing.h"
#include "matcher/near/near.h"

namespace matcher::internal {

// Indexes the short seeds whose keys fit, and lists the others in
// near.set_seeds.
void index_seeds(near_tables& near);

// Appends the windows that the indexed seeds found in the search's text
// place and that match; stops early where stop_listing says.
void find_indexed_windows(seeded_search& search, std::vector<block_hit>& hits);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_NEAR_SEED_INDEX_H
