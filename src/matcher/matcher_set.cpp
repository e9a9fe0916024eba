#include <algorithm>
#include <cstring>

#include "matcher/matcher.h"

namespace matcher {
namespace internal {

// Placeholder tables: the set is searched one pattern at a time.
struct set_tables {
  std::vector<pattern_search> searches;
};

}  // namespace internal

pattern_set prepare_set(const std::vector<std::string_view>& patterns) {
  auto tables = std::make_shared<internal::set_tables>();
  std::size_t longest = 0;
  for (std::string_view pattern : patterns) {
    tables->searches.push_back(prepare_search(pattern));
    longest = std::max(longest, pattern.size());
  }
  return pattern_set{patterns, longest, std::move(tables)};
}

void begin_set_text(const pattern_set& /*set*/, set_carry& carry) {
  carry.tail.clear();
  carry.text_size = 0;
}

void find_set_across_boundary(const pattern_set& set, set_carry& carry,
                              std::string_view block,
                              std::vector<text_hit>& hits) {
  const std::size_t keep = set.longest - 1;
  if (!carry.tail.empty() && !block.empty()) {
    carry.seam.assign(carry.tail);
    carry.seam.append(block.substr(0, std::min(block.size(), keep)));
    const std::size_t first = carry.text_size - carry.tail.size();
    for (std::size_t s = 0; s < carry.tail.size(); ++s) {
      for (std::size_t p = 0; p < set.patterns.size(); ++p) {
        const std::string_view pattern = set.patterns[p];
        const std::size_t end = s + pattern.size();
        if (end <= carry.tail.size() || end > carry.seam.size()) continue;
        if (std::memcmp(carry.seam.data() + s, pattern.data(),
                        pattern.size()) == 0) {
          hits.push_back({first + s, static_cast<std::uint32_t>(p)});
        }
      }
    }
  }
  if (block.size() >= keep) {
    carry.tail.assign(block.substr(block.size() - keep));
  } else {
    carry.tail.append(block);
    if (carry.tail.size() > keep) carry.tail.erase(0, carry.tail.size() - keep);
  }
  carry.text_size += block.size();
}

void find_set_in_block(const pattern_set& set, std::string_view block,
                       std::vector<block_hit>& hits) {
  hits.clear();
  std::vector<std::uint64_t> marked;
  for (std::size_t p = 0; p < set.patterns.size(); ++p) {
    find_in_block(set.tables->searches[p], block, marked);
    for (std::size_t word = 0; word < marked.size(); ++word) {
      for (std::uint64_t bits = marked[word]; bits != 0; bits &= bits - 1) {
        hits.push_back({static_cast<std::uint32_t>(
                            64 * word + static_cast<std::size_t>(
                                            __builtin_ctzll(bits))),
                        static_cast<std::uint32_t>(p)});
      }
    }
  }
  std::sort(hits.begin(), hits.end(), [](const block_hit& a, const block_hit& b) {
    return a.window != b.window ? a.window < b.window : a.pattern < b.pattern;
  });
}

}  // namespace matcher
