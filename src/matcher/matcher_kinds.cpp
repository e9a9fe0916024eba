// The one place that tells the kinds of set apart: prepare_set chooses the
// kind, and each call goes to the search of that kind. A near set goes to
// the near search; any other to the set search, which keeps the one-pattern
// kernels and their bitmap as its own fast path. So the near search, which
// finds its seeds with the set search, depends on it, and not the other way
// round.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"
#include "matcher/matcher_set.h"
#include "matcher/near/near.h"

namespace matcher {

pattern_set prepare_set(const std::vector<std::string_view>& patterns,
                        const near_options& near) {
  if (!near.active()) return internal::prepare_exact_set(patterns);
  pattern_set set = internal::prepare_near_set(patterns, near);
  set.kind = set_kind::near;
  // Near patterns of any length may all match one window.
  set.most_hits_per_window = patterns.size();
  return set;
}

void mute_pattern(const pattern_set& set, std::uint32_t pattern) {
  internal::mute_exact_pattern(set, pattern);
  if (set.kind == set_kind::near) internal::mute_near_pattern(set, pattern);
}

namespace internal {

void search_block(const pattern_set& set, std::string_view block,
                  scan_path path, std::vector<block_hit>& hits) {
  if (set.kind == set_kind::near) {
    scan_near_block(set, block, path, hits);
  } else {
    scan_set_block(set, block, path, hits);
  }
}

void search_seam(const pattern_set& set, text_carry& carry,
                 std::string_view block, std::vector<text_hit>& hits) {
  if (set.kind == set_kind::near) {
    scan_near_seam(set, carry, block, hits);
  } else {
    scan_set_seam(set, carry, block, hits);
  }
}

std::size_t search_near_part(const pattern_set& set, std::string_view text,
                             std::size_t most_hits,
                             std::vector<block_hit>& hits) {
  return list_near_part(set, text, most_hits, hits);
}

void find_set_in_block_serially(const pattern_set& set, std::string_view block,
                                std::vector<block_hit>& hits) {
  search_block(set, block, scan_path{false, lane_kernel::portable}, hits);
}

#if defined(RKFIND_FAST_PATH)
void find_set_in_block_lanes(const pattern_set& set, std::string_view block,
                             lane_kernel kernel, std::vector<block_hit>& hits) {
  search_block(set, block, scan_path{true, kernel}, hits);
}
#endif

}  // namespace internal
}  // namespace matcher
