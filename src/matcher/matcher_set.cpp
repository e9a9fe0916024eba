// The pattern-set search: one pass over the text hashes every window once per
// length class and looks the hash up among the hashes of the class's
// patterns (see matcher_set.h for the tables), so that the work per window
// hardly grows with the number of patterns.
#include "matcher/matcher_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "matcher/matcher.h"

namespace matcher {
namespace internal {
namespace {

// A class's windows are as long as its shortest pattern, and a longer pattern
// is compared at every window whose first bytes hash like its own. Windows of
// fewer than 8 bytes are too common for that (in DNA a given 4-byte prefix
// starts one window in 256), so such a class spans less than a doubling of
// its shortest length. From 8 bytes on, a prefix is rare enough for the class
// to take every length up to 4096 bytes: the usual sets, motifs or words of
// mixed lengths, then cost one pass. Past that, classes double again, so that
// the bytes a class carries from block to block (its longest length) stay in
// proportion to its patterns.
constexpr std::size_t SELECTIVE_PREFIX = 8;
constexpr std::size_t ONE_CLASS_LENGTHS = 4096;

bool joins_class(std::size_t shortest, std::size_t m) {
  return m < 2 * shortest ||
         (shortest >= SELECTIVE_PREFIX && m < ONE_CLASS_LENGTHS);
}

// About 64 filter bits per pattern lets through a window in 32 when the set
// is large; the filter is kept between 64 bytes and 32 KiB, so that it stays
// in the first-level cache beside the text being read.
constexpr unsigned FILTER_BITS_PER_PATTERN_LOG2 = 8;
constexpr unsigned MIN_FILTER_BITS_LOG2 = 15;
constexpr unsigned MAX_FILTER_BITS_LOG2 = 18;

// Lanes of the SIMD kernels hold a window's hash h as h or h + q, below
// 2^32 + 65 (matcher_lanes_x86.cpp).
constexpr hash_value LAZY_HASH_BOUND = (hash_value{1} << 32) + 65;

unsigned ceil_log2(std::size_t x) {
  return x <= 1 ? 0 : static_cast<unsigned>(std::bit_width(x - 1));
}

void set_filter_bit(length_class& group, hash_value hash) {
  const std::uint32_t slot = mixed_hash(hash) >> group.filter_shift;
  group.filter[slot / 64] |= filter_bit(slot);
}

// Files the patterns `members` (their indexes, ascending) under the hashes of
// their first `shortest` bytes.
void file_patterns(length_class& group,
                   const std::vector<std::string_view>& patterns,
                   const std::vector<std::uint32_t>& members) {
  const unsigned filter_log2 =
      std::clamp(ceil_log2(members.size()) + FILTER_BITS_PER_PATTERN_LOG2,
                 MIN_FILTER_BITS_LOG2, MAX_FILTER_BITS_LOG2);
  group.filter_shift = 32 - filter_log2;
  group.filter.assign((std::size_t{1} << filter_log2) / 64, 0);
  // At least two buckets, so that the shift stays below 32.
  const unsigned bucket_log2 = std::max(1u, ceil_log2(members.size()));
  group.bucket_shift = 32 - bucket_log2;
  group.bucket_starts.assign((std::size_t{1} << bucket_log2) + 1, 0);

  std::vector<std::uint32_t> hashes;
  hashes.reserve(members.size());
  for (const std::uint32_t p : members) {
    const hash_value hash = window_hash(patterns[p], group.shortest);
    hashes.push_back(static_cast<std::uint32_t>(hash));
    set_filter_bit(group, hash);
    if (hash + HASH_MODULUS < LAZY_HASH_BOUND) {
      set_filter_bit(group, hash + HASH_MODULUS);
    }
    ++group.bucket_starts[(mixed_hash(hash) >> group.bucket_shift) + 1];
  }
  std::partial_sum(group.bucket_starts.begin(), group.bucket_starts.end(),
                   group.bucket_starts.begin());
  // Members in ascending order keep each bucket in the order of the patterns.
  group.entries.resize(members.size());
  std::vector<std::uint32_t> next(group.bucket_starts.begin(),
                                  group.bucket_starts.end() - 1);
  for (std::size_t k = 0; k < members.size(); ++k) {
    const std::uint32_t bucket = mixed_hash(hashes[k]) >> group.bucket_shift;
    group.entries[next[bucket]++] = set_entry{hashes[k], members[k]};
  }
}

length_class make_class(const std::vector<std::string_view>& patterns,
                        std::vector<std::uint32_t> members) {
  std::sort(members.begin(), members.end());
  length_class group;
  group.shortest = patterns[members[0]].size();
  for (const std::uint32_t p : members) {
    if (patterns[p].size() < group.shortest) {
      group.shortest = patterns[p].size();
    }
    group.longest = std::max(group.longest, patterns[p].size());
  }
  for (const std::uint32_t p : members) {
    if (patterns[p].size() == group.shortest) {
      group.window_pattern = patterns[p];
      break;
    }
  }
  group.power = leading_power(group.shortest);
  group.shifted_power = (group.power * HASH_RADIX) % HASH_MODULUS;
  if (members.size() == 1) group.single = prepare_search(patterns[members[0]]);
  file_patterns(group, patterns, members);
  return group;
}

}  // namespace

void confirm_set_window(const set_scan& scan, std::size_t w, hash_value hash,
                        std::vector<block_hit>& hits) {
  if (hash >= HASH_MODULUS) hash -= HASH_MODULUS;
  const length_class& group = scan.group;
  const std::uint32_t bucket = mixed_hash(hash) >> group.bucket_shift;
  const std::size_t room = scan.text.size() - w;
  const char* const at = scan.text.data() + w;
  for (std::uint32_t e = group.bucket_starts[bucket];
       e < group.bucket_starts[bucket + 1]; ++e) {
    const set_entry entry = group.entries[e];
    if (entry.hash != hash) continue;
    const std::string_view pattern = scan.patterns[entry.pattern];
    if (pattern.size() <= room &&
        std::memcmp(at, pattern.data(), pattern.size()) == 0) {
      hits.push_back({static_cast<std::uint32_t>(w), entry.pattern});
    }
  }
}

void scan_set_serially(const set_scan& scan, std::size_t first, std::size_t end,
                       hash_value hash, std::vector<block_hit>& hits) {
  const std::size_t m = scan.group.shortest;
  for (std::size_t w = first; w < end; ++w) {
    if (filter_admits(scan.group, hash))
      confirm_set_window(scan, w, hash, hits);
    if (w + 1 < end) {
      hash =
          roll_window(hash, scan.text[w], scan.text[w + m], scan.group.power);
    }
  }
}

std::vector<text_hit> find_set_scalar(
    const std::vector<std::string_view>& patterns, std::string_view text) {
  std::vector<text_hit> hits;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    for (const std::int64_t at : find_occurrences_scalar(patterns[p], text)) {
      hits.push_back(
          {static_cast<std::uint64_t>(at), static_cast<std::uint32_t>(p)});
    }
  }
  std::sort(hits.begin(), hits.end(), [](const text_hit& a, const text_hit& b) {
    return a.position != b.position ? a.position < b.position
                                    : a.pattern < b.pattern;
  });
  return hits;
}

}  // namespace internal

namespace {

using internal::length_class;

// Texts shorter than this are hashed by one serial chain: setting up the
// kernels' chains would cost more than it saves.
constexpr std::size_t LANES_MIN_TEXT = 256;

// How a class's windows are hashed: serially, or by a lane kernel.
struct scan_path {
  bool lanes;
  internal::lane_kernel kernel;
};

scan_path path_for(std::size_t text_size) {
#if defined(RKFIND_FAST_PATH)
  if (text_size >= LANES_MIN_TEXT) {
    return scan_path{true, internal::fastest_lane_kernel()};
  }
#else
  (void)text_size;
#endif
  return scan_path{false, internal::lane_kernel::portable};
}

bool by_window_then_pattern(const block_hit& a, const block_hit& b) {
  return a.window != b.window ? a.window < b.window : a.pattern < b.pattern;
}

#if defined(RKFIND_FAST_PATH)
// A class of one pattern is that pattern's own search.
void scan_single_pattern(const internal::set_scan& scan,
                         internal::lane_kernel kernel,
                         std::vector<block_hit>& hits) {
  std::vector<std::uint64_t> marks((scan.end + 63) / 64, 0);
  internal::mark_occurrences(scan.group.single, scan.text, scan.end, kernel,
                             marks.data());
  const std::uint32_t pattern = scan.group.entries[0].pattern;
  for (std::size_t word = 0; word < marks.size(); ++word) {
    for (std::uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
      hits.push_back(
          {static_cast<std::uint32_t>(
               64 * word + static_cast<std::size_t>(__builtin_ctzll(bits))),
           pattern});
    }
  }
}
#endif

// Appends the occurrences of the class's patterns that begin in the windows
// [0, end) of `text`, ordered by window, then by pattern.
void scan_class(const internal::set_scan& scan, scan_path path,
                std::vector<block_hit>& hits) {
#if defined(RKFIND_FAST_PATH)
  if (path.lanes) {
    using internal::lane_kernel;
    if (scan.group.entries.size() == 1) {
      scan_single_pattern(scan, path.kernel, hits);
    } else if (path.kernel == lane_kernel::avx512) {
      internal::scan_set_avx512(scan, hits);
    } else if (path.kernel == lane_kernel::avx2) {
      internal::scan_set_avx2(scan, hits);
    } else {
      internal::scan_set_portable(scan, hits);
    }
    return;
  }
#else
  (void)path;
#endif
  internal::scan_set_serially(
      scan, 0, scan.end, internal::window_hash(scan.text, scan.group.shortest),
      hits);
}

void scan_block(const pattern_set& set, std::string_view block, scan_path path,
                std::vector<block_hit>& hits) {
  hits.clear();
  for (const length_class& group : set.tables->classes) {
    if (block.size() < group.shortest) continue;
    const std::size_t before = hits.size();
    scan_class({group, set.patterns, block, block.size() - group.shortest + 1},
               path, hits);
    if (before != 0 && hits.size() != before) {
      std::inplace_merge(hits.begin(),
                         hits.begin() + static_cast<std::ptrdiff_t>(before),
                         hits.end(), by_window_then_pattern);
    }
  }
}

// Appends the occurrences of the class's patterns that begin in the carried
// tail and end in `block`.
void scan_seam(const pattern_set& set, const length_class& group,
               set_carry& carry, std::string_view block,
               std::vector<text_hit>& hits) {
  const std::size_t keep = group.longest - 1;
  const std::string_view tail =
      std::string_view(carry.tail)
          .substr(carry.tail.size() - std::min(carry.tail.size(), keep));
  if (tail.empty()) return;
  carry.seam.assign(tail);
  carry.seam.append(block.substr(0, std::min(block.size(), keep)));
  if (carry.seam.size() < group.shortest) return;
  const std::size_t end =
      std::min(tail.size(), carry.seam.size() - group.shortest + 1);
  carry.seam_hits.clear();
  scan_class({group, set.patterns, carry.seam, end},
             path_for(carry.seam.size()), carry.seam_hits);
  const std::uint64_t first = carry.text_size - tail.size();
  for (const block_hit& hit : carry.seam_hits) {
    // Those that end in the tail were found with the blocks before.
    if (hit.window + set.patterns[hit.pattern].size() > tail.size()) {
      hits.push_back({first + hit.window, hit.pattern});
    }
  }
}

}  // namespace

pattern_set prepare_set(const std::vector<std::string_view>& patterns) {
  auto tables = std::make_shared<internal::set_tables>();
  std::vector<std::uint32_t> order(patterns.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) {
                     return patterns[a].size() < patterns[b].size();
                   });
  for (std::size_t begin = 0; begin < order.size();) {
    const std::size_t shortest = patterns[order[begin]].size();
    std::size_t end = begin + 1;
    while (end < order.size() &&
           internal::joins_class(shortest, patterns[order[end]].size())) {
      ++end;
    }
    tables->classes.push_back(internal::make_class(
        patterns, {order.begin() + static_cast<std::ptrdiff_t>(begin),
                   order.begin() + static_cast<std::ptrdiff_t>(end)}));
    begin = end;
  }
  std::size_t longest = 0;
  for (const std::string_view pattern : patterns) {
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
  if (!carry.tail.empty() && !block.empty()) {
    const std::size_t before = hits.size();
    for (const length_class& group : set.tables->classes) {
      scan_seam(set, group, carry, block, hits);
    }
    if (set.tables->classes.size() > 1) {
      std::sort(hits.begin() + static_cast<std::ptrdiff_t>(before), hits.end(),
                [](const text_hit& a, const text_hit& b) {
                  return a.position != b.position ? a.position < b.position
                                                  : a.pattern < b.pattern;
                });
    }
  }
  const std::size_t keep = set.longest - 1;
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
  scan_block(set, block, path_for(block.size()), hits);
}

namespace internal {

void find_set_in_block_serially(const pattern_set& set, std::string_view block,
                                std::vector<block_hit>& hits) {
  scan_block(set, block, scan_path{false, lane_kernel::portable}, hits);
}

#if defined(RKFIND_FAST_PATH)
void find_set_in_block_lanes(const pattern_set& set, std::string_view block,
                             lane_kernel kernel, std::vector<block_hit>& hits) {
  scan_block(set, block, scan_path{true, kernel}, hits);
}
#endif

}  // namespace internal
}  // namespace matcher
