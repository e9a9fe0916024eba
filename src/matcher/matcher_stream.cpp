// The streaming search: one carry, one boundary call and one block call for
// every set of patterns, whichever search serves it (matcher_kinds.cpp
// chooses). A set of one exact pattern marks a bitmap with the one-pattern
// kernels; any other set lists its hits; the empty pattern's positions come
// from the one hash chain kept in the carry.
#include <algorithm>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"
#include "matcher/matcher_set.h"

namespace matcher {
namespace {

// The empty pattern's chain, exactly as the serial search rolls it: each
// byte leaves and enters the empty window at once, and position i is an
// occurrence when the hash after i bytes is 0 again.
void roll_empty_patterns(const pattern_set& set, text_carry& carry,
                         std::string_view block, std::vector<text_hit>& hits) {
  hash_value t = carry.empty_pattern_hash;
  for (std::size_t i = 0; i < block.size(); ++i) {
    t = internal::roll_window(t, block[i], block[i], 1);
    if (t != 0) continue;
    for (const std::uint32_t pattern : set.empty_patterns) {
      hits.push_back({carry.text_size + i + 1, pattern});
    }
  }
  carry.empty_pattern_hash = t;
}

// Keeps the last `keep` bytes of the text so far: those of `block` when it
// is long enough, else the end of the old tail followed by the whole block.
void keep_tail(text_carry& carry, std::string_view block, std::size_t keep) {
  if (block.size() >= keep) {
    carry.tail.assign(block.substr(block.size() - keep));
    return;
  }
  carry.tail.append(block);
  if (carry.tail.size() > keep) carry.tail.erase(0, carry.tail.size() - keep);
}

}  // namespace

void begin_text(const pattern_set& set, text_carry& carry,
                std::vector<text_hit>& hits) {
  carry.tail.clear();
  carry.text_size = 0;
  carry.empty_pattern_hash = 0;
  for (const std::uint32_t pattern : set.empty_patterns) {
    hits.push_back({0, pattern});
  }
}

void find_across_boundary(const pattern_set& set, text_carry& carry,
                          std::string_view block, std::vector<text_hit>& hits) {
  // The windows still open begin in the tail; the block's first longest - 1
  // bytes are all that any of them can still need.
  if (!carry.tail.empty() && !block.empty()) {
    internal::search_seam(set, carry, block, hits);
  }
  // Every crossing occurrence begins before the block, every empty one after
  // its first byte: appended in turn, they stay in order.
  if (!set.empty_patterns.empty()) roll_empty_patterns(set, carry, block, hits);
  keep_tail(carry, block, set.longest == 0 ? 0 : set.longest - 1);
  carry.text_size += block.size();
}

text_stream begin_stream(const pattern_set& set, std::vector<text_hit>& hits) {
  text_stream stream;
  stream.set = &set;
  begin_text(set, stream.carry, hits);
  return stream;
}

std::uint64_t search_across(text_stream& stream, std::string_view block,
                            std::vector<text_hit>& hits) {
  const std::uint64_t offset = stream.carry.text_size;
  find_across_boundary(*stream.set, stream.carry, block, hits);
  return offset;
}

void find_in_block(const pattern_set& set, std::string_view block,
                   block_hits& hits) {
  hits.is_bitmap = set.kind == set_kind::one_pattern;
  if (!hits.is_bitmap) {
    internal::search_block(set, block, internal::path_for(block.size()),
                           hits.list);
    return;
  }
  hits.bitmap.assign((block.size() + 63) / 64, 0);
  const std::size_t m = set.single.pattern.size();
  if (m > block.size()) return;
  internal::mark_windows(set.single, block, block.size() - m + 1,
                         hits.bitmap.data());
}

namespace {

// Appends to `hits` the occurrences wholly inside `block` that begin at
// windows [first, first + windows), counted from the block's start. The part
// searched reaches longest - 1 bytes further, so that the occurrences of
// the longest patterns at its last windows fit in it; shorter patterns'
// occurrences past those windows come last, as the list is ordered by
// window, and are cut off. `part` is scratch.
void append_part(const pattern_set& set, std::string_view block,
                 std::size_t first, std::size_t windows,
                 std::vector<block_hit>& part, std::vector<block_hit>& hits) {
  const std::string_view text =
      block.substr(first, windows + std::max<std::size_t>(set.longest, 1) - 1);
  const std::size_t before = hits.size();
  // The first part goes straight into the list: most blocks have one part.
  std::vector<block_hit>& found = before == 0 ? hits : part;
  internal::search_block(set, text, internal::path_for(text.size()), found);
  const auto past = std::partition_point(
      found.begin(), found.end(),
      [windows](const block_hit& hit) { return hit.window < windows; });
  if (before == 0) {
    hits.erase(past, hits.end());
  } else {
    hits.insert(hits.end(), part.begin(), past);
  }
  for (std::size_t k = before; k < hits.size(); ++k) {
    hits[k].window += static_cast<std::uint32_t>(first);
  }
}

// A near set's part: the near search bounds its own list, so that a sparse
// set searches the whole block at once. The list holds at least
// BLOCK_PART_WINDOWS hits' worth, as an exact set's parts do.
std::size_t near_part_of_block(const pattern_set& set, std::string_view block,
                               std::size_t first, std::size_t most_hits,
                               std::vector<block_hit>& hits) {
  if (first >= block.size()) return block.size();
  const std::size_t stop = internal::search_near_part(
      set, block.substr(first), std::max(most_hits, BLOCK_PART_WINDOWS), hits);
  for (block_hit& hit : hits) hit.window += static_cast<std::uint32_t>(first);
  return std::min(block.size(), first + stop);
}

}  // namespace

std::size_t find_in_block_part(const pattern_set& set, std::string_view block,
                               std::size_t first, std::size_t most_hits,
                               block_hits& hits) {
  if (set.kind == set_kind::one_pattern) {
    find_in_block(set, block, hits);
    return block.size();
  }
  hits.is_bitmap = false;
  hits.list.clear();
  if (set.kind == set_kind::near) {
    return near_part_of_block(set, block, first, most_hits, hits.list);
  }
  const std::size_t per_window =
      std::max<std::size_t>(set.most_hits_per_window, 1);
  const std::size_t least_windows = std::max(BLOCK_PART_WINDOWS, set.longest);
  std::vector<block_hit> part;
  std::size_t start = first;
  while (start < block.size()) {
    const std::size_t room = most_hits - std::min(most_hits, hits.list.size());
    const std::size_t windows = std::min(
        std::max(room / per_window, least_windows), block.size() - start);
    // The next part could take the list past its bound: the caller reads
    // what there is first. A list still empty always takes a part.
    if (!hits.list.empty() && windows * per_window > room) break;
    append_part(set, block, start, windows, part, hits.list);
    start += windows;
  }
  return start;
}

namespace internal {

void list_one_pattern(const pattern_set& set, std::string_view block,
                      std::vector<block_hit>& hits) {
  // Scratch kept per thread: blocks are searched on several at once.
  thread_local block_hits marked;
  find_in_block(set, block, marked);
  hits.clear();
  for_each(marked, [&hits](const block_hit& hit) { hits.push_back(hit); });
}

}  // namespace internal

void release_hits_over(block_hits& hits, std::size_t most_kept) {
  if (hits.list.capacity() > most_kept) {
    std::vector<block_hit>().swap(hits.list);
  }
}

}  // namespace matcher
