// The plain references of the near search, which the fast paths are tested
// against: every window compared byte by byte with each pattern, and the few
// seeds found by comparing each with every position (also the tail of the
// SIMD few-seeds kernels).
#include <string_view>
#include <vector>

#include "matcher/matcher_set.h"
#include "matcher/near/iupac.h"
#include "matcher/near/near.h"

namespace matcher::internal {

position_list find_near_occurrences_scalar(std::string_view pattern,
                                           std::string_view text,
                                           const near_options& near) {
  if (pattern.empty()) return find_occurrences_scalar(pattern, text);
  position_list positions;
  const std::size_t m = pattern.size();
  for (std::size_t w = 0; m <= text.size() && w <= text.size() - m; ++w) {
    std::uint64_t differing = 0;
    for (std::size_t j = 0; j < m; ++j) {
      if (!near_bytes_match(pattern[j], text[w + j], near.iupac)) ++differing;
    }
    if (differing <= near.max_mismatches) {
      positions.push_back(static_cast<std::int64_t>(w));
    }
  }
  return positions;
}

std::vector<text_hit> find_near_set_scalar(
    const std::vector<std::string_view>& patterns, std::string_view text,
    const near_options& near) {
  return hits_of_each_pattern(
      patterns, text, [&](std::string_view pattern, std::string_view within) {
        return find_near_occurrences_scalar(pattern, within, near);
      });
}

void find_few_seeds_from(const near_tables& near, std::string_view text,
                         std::size_t first, std::vector<block_hit>& hits) {
  for (std::size_t w = first; w < text.size(); ++w) {
    for (std::size_t s = 0; s < near.seed_bytes.size(); ++s) {
      if (text.substr(w).starts_with(near.seed_bytes[s])) {
        hits.push_back(
            {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(s)});
      }
    }
  }
}

}  // namespace matcher::internal
