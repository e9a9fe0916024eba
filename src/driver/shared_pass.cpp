#include "driver/shared_pass.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "matcher/matcher.h"

namespace driver {
namespace {

// The sample is searched in pieces of this size, and the patterns found too
// dense after a piece are muted: at most one piece's hits are ever held.
constexpr std::size_t COUNTED_PIECE_BYTES = std::size_t{16} << 10;

struct distinct_patterns {
  std::vector<std::string_view> patterns;
  std::vector<std::uint32_t> index_of;  // per pattern given
};

distinct_patterns distinct(const std::vector<std::string_view>& patterns) {
  distinct_patterns result;
  std::unordered_map<std::string_view, std::uint32_t> index;
  for (const std::string_view pattern : patterns) {
    const auto [at, added] = index.try_emplace(
        pattern, static_cast<std::uint32_t>(result.patterns.size()));
    if (added) result.patterns.push_back(pattern);
    result.index_of.push_back(at->second);
  }
  return result;
}

// Counts each pattern's occurrences in `text` up to just past `limit`.
std::vector<std::uint64_t> counts_up_to(
    std::string_view text, const std::vector<std::string_view>& patterns,
    std::uint64_t limit, const matcher::near_options& near) {
  const matcher::pattern_set set = matcher::prepare_set(patterns, near);
  matcher::set_carry carry;
  matcher::begin_set_text(set, carry);
  std::vector<std::uint64_t> counts(patterns.size());
  std::vector<matcher::text_hit> across;
  std::vector<matcher::block_hit> inside;
  for (std::size_t at = 0; at < text.size(); at += COUNTED_PIECE_BYTES) {
    const std::string_view piece = text.substr(at, COUNTED_PIECE_BYTES);
    across.clear();
    matcher::find_set_across_boundary(set, carry, piece, across);
    matcher::find_set_in_block(set, piece, inside);
    for (const matcher::text_hit& hit : across) ++counts[hit.pattern];
    for (const matcher::block_hit& hit : inside) ++counts[hit.pattern];
    for (std::uint32_t k = 0; k < counts.size(); ++k) {
      if (counts[k] > limit) matcher::mute_pattern(set, k);
    }
  }
  return counts;
}

}  // namespace

std::vector<bool> too_dense_to_hold(
    std::string_view sample, std::uint64_t sample_file_bytes,
    std::uint64_t file_size, const std::vector<std::string_view>& patterns,
    std::size_t cap, const matcher::near_options& near) {
  std::vector<bool> dense(patterns.size(), false);
  if (sample.empty() || patterns.empty()) return dense;
  const distinct_patterns unique = distinct(patterns);
  // A held position takes a byte or more; each pattern may have half its
  // share, as a sample tells only roughly how dense the rest is.
  const double scale =
      std::max(1.0, static_cast<double>(file_size) /
                        static_cast<double>(sample_file_bytes));
  const double share =
      static_cast<double>(cap) / static_cast<double>(unique.patterns.size());
  const auto limit = static_cast<std::uint64_t>(share / (2 * scale));
  const std::vector<std::uint64_t> counts =
      counts_up_to(sample, unique.patterns, limit, near);
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    dense[k] = counts[unique.index_of[k]] > limit;
  }
  return dense;
}

}  // namespace driver
