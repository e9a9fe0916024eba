// The pattern-set search: one pass over the text hashes every window once per
// length class and looks the hash up among the hashes of the class's
// patterns (see matcher_set.h for the tables), so that the work per window
// hardly grows with the number of patterns.
#include "matcher/matcher_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>
#include <utility>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"

namespace matcher {
namespace internal {
namespace {

// A class's windows are about as long as its shortest pattern, and a longer
// pattern is compared at every window whose bytes hash like its first ones.
// Windows of fewer than 8 bytes are too common for that (in DNA a given 4-byte
// prefix starts one window in 256), so such a class spans less than a doubling
// of its shortest length. From 8 bytes on, a prefix is rare enough for the
// class to take every length up to 4096 bytes: the usual sets, motifs or words
// of mixed lengths, then cost one pass. Past that, classes double again, so
// that the bytes a class carries from block to block (its longest length) stay
// in proportion to its patterns.
constexpr std::size_t SELECTIVE_PREFIX = 8;
constexpr std::size_t ONE_CLASS_LENGTHS = 4096;

bool joins_class(std::size_t shortest, std::size_t m) {
  return m < 2 * shortest ||
         (shortest >= SELECTIVE_PREFIX && m < ONE_CLASS_LENGTHS);
}

// Classes whose shortest pattern has at least 11 bytes look up every fourth
// window only, of 8 bytes or more: as selective as the whole prefix of a
// shorter class.
constexpr std::size_t SAMPLED_SHORTEST = 11;
constexpr std::size_t SAMPLE_STRIDE = 4;

// With 256 filter bits per entry, about one window in 256 that matches no
// entry gets through to the exact table. The filter is kept between 4 KiB
// and 32 KiB, so that it stays in the first-level cache beside the text
// being read; past 1024 entries it lets more through (one in 64 at 4000
// entries) rather than leave the cache.
constexpr unsigned FILTER_BITS_PER_ENTRY_LOG2 = 8;
constexpr unsigned MIN_FILTER_BITS_LOG2 = 15;
constexpr unsigned MAX_FILTER_BITS_LOG2 = 18;

unsigned ceil_log2(std::size_t x) {
  return x <= 1 ? 0 : static_cast<unsigned>(std::bit_width(x - 1));
}

void set_filter_bit(length_class& group, hash_value hash) {
  const std::uint32_t slot = mixed_hash(hash) >> group.filter_shift;
  group.filter[slot / 64] |= filter_bit(slot);
}

// Files the patterns `members` (their indexes, ascending) under the hashes
// of their windows at the offsets below the stride.
void file_patterns(length_class& group,
                   const std::vector<std::string_view>& patterns,
                   const std::vector<std::uint32_t>& members) {
  const std::size_t count = members.size() * group.stride;
  const unsigned filter_log2 =
      std::clamp(ceil_log2(count) + FILTER_BITS_PER_ENTRY_LOG2,
                 MIN_FILTER_BITS_LOG2, MAX_FILTER_BITS_LOG2);
  group.filter_shift = 32 - filter_log2;
  group.filter.assign((std::size_t{1} << filter_log2) / 64, 0);
  // At least two buckets, so that the shift stays below 32.
  const unsigned bucket_log2 = std::max(1u, ceil_log2(count));
  group.bucket_shift = 32 - bucket_log2;
  group.bucket_starts.assign((std::size_t{1} << bucket_log2) + 1, 0);

  // Entries in the order the buckets keep them: by descending offset, then
  // by pattern.
  std::vector<set_entry> entries;
  entries.reserve(count);
  for (std::size_t j = group.stride; j-- > 0;) {
    for (const std::uint32_t p : members) {
      const hash_value hash = window_hash(patterns[p].substr(j), group.window);
      entries.push_back(
          {static_cast<std::uint32_t>(hash), p, static_cast<std::uint32_t>(j)});
      set_filter_bit(group, hash);
      if (hash + HASH_MODULUS < LAZY_HASH_BOUND) {
        set_filter_bit(group, hash + HASH_MODULUS);
      }
      ++group.bucket_starts[(mixed_hash(hash) >> group.bucket_shift) + 1];
    }
  }
  std::partial_sum(group.bucket_starts.begin(), group.bucket_starts.end(),
                   group.bucket_starts.begin());
  group.entries.resize(count);
  std::vector<std::uint32_t> next(group.bucket_starts.begin(),
                                  group.bucket_starts.end() - 1);
  for (const set_entry& entry : entries) {
    const std::uint32_t bucket = mixed_hash(entry.hash) >> group.bucket_shift;
    group.entries[next[bucket]++] = entry;
  }
}

length_class make_class(const std::vector<std::string_view>& patterns,
                        std::vector<std::uint32_t> members) {
  std::sort(members.begin(), members.end());
  length_class group;
  group.shortest = patterns[members[0]].size();
  for (const std::uint32_t p : members) {
    group.shortest = std::min(group.shortest, patterns[p].size());
    group.longest = std::max(group.longest, patterns[p].size());
  }
  group.stride = group.shortest >= SAMPLED_SHORTEST ? SAMPLE_STRIDE : 1;
  group.window = group.shortest - (group.stride - 1);
  group.window_pattern = patterns[members[0]].substr(0, group.window);
  group.power = leading_power(group.window);
  group.shifted_power = (group.power * HASH_RADIX) % HASH_MODULUS;
  if (members.size() == 1) {
    group.single_pattern = true;
    group.single = prepare_search(patterns[members[0]]);
  }
  file_patterns(group, patterns, members);
  return group;
}

}  // namespace

void confirm_set_window(const set_scan& scan, std::size_t w, hash_value hash,
                        std::vector<block_hit>& hits) {
  if (hash >= HASH_MODULUS) hash -= HASH_MODULUS;
  const length_class& group = scan.group;
  const std::uint32_t bucket = mixed_hash(hash) >> group.bucket_shift;
  for (std::uint32_t e = group.bucket_starts[bucket];
       e < group.bucket_starts[bucket + 1]; ++e) {
    const set_entry entry = group.entries[e];
    if (entry.hash != hash || entry.offset > w) continue;
    if (scan.muted[entry.pattern].load(std::memory_order_relaxed)) continue;
    const std::size_t at = w - entry.offset;
    const std::string_view pattern = scan.patterns[entry.pattern];
    // Where hits are dense the patterns are usually short: the first byte is
    // compared inline and only the rest goes to memcmp.
    const char* const bytes = scan.text.data() + at;
    if (at < scan.end && pattern.size() <= scan.text.size() - at &&
        bytes[0] == pattern[0] &&
        (pattern.size() == 1 ||
         std::memcmp(bytes + 1, pattern.data() + 1, pattern.size() - 1) == 0)) {
      hits.push_back({static_cast<std::uint32_t>(at), entry.pattern});
    }
  }
}

void scan_set_serially(const set_scan& scan, std::size_t first, std::size_t end,
                       hash_value hash, std::vector<block_hit>& hits) {
  const length_class& group = scan.group;
  const std::size_t m = group.window;
  for (std::size_t w = first; w < end; ++w) {
    if (w % group.stride == 0 && filter_admits(group, hash)) {
      confirm_set_window(scan, w, hash, hits);
    }
    if (w + 1 < end) {
      hash = roll_window(hash, scan.text[w], scan.text[w + m], group.power);
    }
  }
}

std::vector<text_hit> hits_of_each_pattern(
    const std::vector<std::string_view>& patterns, std::string_view text,
    const std::function<position_list(std::string_view, std::string_view)>&
        search) {
  std::vector<text_hit> hits;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    for (const std::int64_t at : search(patterns[p], text)) {
      hits.push_back(
          {static_cast<std::uint64_t>(at), static_cast<std::uint32_t>(p)});
    }
  }
  std::sort(hits.begin(), hits.end(), by_start_then_pattern{});
  return hits;
}

std::vector<text_hit> find_set_scalar(
    const std::vector<std::string_view>& patterns, std::string_view text) {
  return hits_of_each_pattern(patterns, text, find_occurrences_scalar);
}

}  // namespace internal

namespace {

using internal::length_class;

using internal::scan_path;

#if defined(RKFIND_FAST_PATH)
// A class of one pattern is that pattern's own search, over every window of
// the pattern's own length whatever the class's stride.
void scan_single_pattern(const internal::set_scan& scan,
                         internal::lane_kernel kernel,
                         std::vector<block_hit>& hits) {
  // The bitmap is scratch kept per thread, so that a block's classes do not
  // allocate one each time.
  thread_local std::vector<std::uint64_t> marks;
  marks.assign((scan.end + 63) / 64, 0);
  internal::mark_occurrences(scan.group.single, scan.text, scan.end, kernel,
                             marks.data());
  const std::uint32_t pattern = scan.group.entries[0].pattern;
  // Room for them all at once: a dense pattern marks a million windows of a
  // block, and growing the list step by step would copy it again and again.
  std::size_t marked = 0;
  for (const std::uint64_t word : marks) {
    marked += static_cast<std::size_t>(__builtin_popcountll(word));
  }
  if (hits.size() + marked > hits.capacity()) {
    hits.reserve(std::max(hits.size() + marked, 2 * hits.capacity()));
  }
  internal::for_each_marked(marks.data(), marks.size(), [&](std::size_t w) {
    hits.push_back({static_cast<std::uint32_t>(w), pattern});
  });
}
#endif

// Appends the occurrences of the class's patterns that begin in [0,
// scan.end) of the scan's text, ordered by position, then by pattern.
void scan_class(const internal::set_scan& scan, scan_path path,
                std::vector<block_hit>& hits) {
#if defined(RKFIND_FAST_PATH)
  if (path.lanes) {
    if (scan.group.single_pattern) {
      scan_single_pattern(scan, path.kernel, hits);
    } else {
      internal::scan_set_lanes(scan, path.kernel, hits);
    }
    return;
  }
#else
  (void)path;
#endif
  internal::scan_set_serially(
      scan, 0, scan.windows,
      internal::window_hash(scan.text, scan.group.window), hits);
}

// The scan of the occurrences that begin in [0, end) of `text`; end <= n -
// shortest + 1.
internal::set_scan scan_of(const pattern_set& set, const length_class& group,
                           std::string_view text, std::size_t end) {
  const std::size_t windows =
      std::min(text.size() - group.window + 1, end + group.stride - 1);
  return internal::set_scan{group, set.patterns, set.tables->muted.get(),
                            text,  end,          windows};
}

}  // namespace

namespace internal {

void scan_set_block(const pattern_set& set, std::string_view block,
                    scan_path path, std::vector<block_hit>& hits) {
  if (set.kind == set_kind::one_pattern) {
    list_one_pattern(set, block, hits);
    return;
  }
  hits.clear();
  for (const length_class& group : set.tables->classes) {
    if (block.size() < group.shortest) continue;
    const std::size_t before = hits.size();
    scan_class(scan_of(set, group, block, block.size() - group.shortest + 1),
               path, hits);
    if (before != 0 && hits.size() != before) {
      std::inplace_merge(hits.begin(),
                         hits.begin() + static_cast<std::ptrdiff_t>(before),
                         hits.end(), internal::by_start_then_pattern{});
    }
  }
}

}  // namespace internal

namespace {

using internal::path_for;

// The occurrences of a one-pattern set that begin in the tail: the tail is
// shorter than the pattern, so each of them ends in the block.
void mark_one_pattern_seam(const pattern_set& set, text_carry& carry,
                           std::string_view block,
                           std::vector<text_hit>& hits) {
  const std::size_t m = set.single.pattern.size();
  carry.seam.assign(carry.tail);
  carry.seam.append(block.substr(0, std::min(block.size(), m - 1)));
  if (carry.seam.size() < m) return;
  const std::size_t end =
      std::min(carry.tail.size(), carry.seam.size() - m + 1);
  std::vector<std::uint64_t>& marks = carry.seam_marks;
  marks.assign((end + 63) / 64, 0);
  internal::mark_windows(set.single, carry.seam, end, marks.data());
  const std::uint64_t first = carry.text_size - carry.tail.size();
  internal::for_each_marked(marks.data(), marks.size(), [&](std::size_t w) {
    hits.push_back({first + w, 0});
  });
}

// Appends the occurrences of the class's patterns that begin in the carried
// tail and end in `block`.
void scan_seam(const pattern_set& set, const length_class& group,
               text_carry& carry, std::string_view block,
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
  scan_class(scan_of(set, group, carry.seam, end), path_for(carry.seam.size()),
             carry.seam_hits);
  const std::uint64_t first = carry.text_size - tail.size();
  for (const block_hit& hit : carry.seam_hits) {
    // Those that end in the tail were found with the blocks before.
    if (hit.window + set.patterns[hit.pattern].size() > tail.size()) {
      hits.push_back({first + hit.window, hit.pattern});
    }
  }
}

// The classes of the set's non-empty patterns.
std::vector<length_class> make_classes(
    const std::vector<std::string_view>& patterns) {
  std::vector<std::uint32_t> order;
  for (std::uint32_t p = 0; p < patterns.size(); ++p) {
    if (!patterns[p].empty()) order.push_back(p);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) {
                     return patterns[a].size() < patterns[b].size();
                   });
  std::vector<length_class> classes;
  for (std::size_t begin = 0; begin < order.size();) {
    const std::size_t shortest = patterns[order[begin]].size();
    std::size_t end = begin + 1;
    while (end < order.size() &&
           internal::joins_class(shortest, patterns[order[end]].size())) {
      ++end;
    }
    classes.push_back(internal::make_class(
        patterns, {order.begin() + static_cast<std::ptrdiff_t>(begin),
                   order.begin() + static_cast<std::ptrdiff_t>(end)}));
    begin = end;
  }
  return classes;
}

}  // namespace

namespace internal {

void scan_set_seam(const pattern_set& set, text_carry& carry,
                   std::string_view block, std::vector<text_hit>& hits) {
  if (set.kind == set_kind::one_pattern) {
    mark_one_pattern_seam(set, carry, block, hits);
    return;
  }
  const std::size_t before = hits.size();
  for (const length_class& group : set.tables->classes) {
    scan_seam(set, group, carry, block, hits);
  }
  if (set.tables->classes.size() > 1) {
    std::sort(hits.begin() + static_cast<std::ptrdiff_t>(before), hits.end(),
              by_start_then_pattern{});
  }
}

}  // namespace internal

namespace {

// The patterns that occur at one window are all prefixes of the text there,
// so each a prefix of the longest of them: the most hits a window can have
// are those of a pattern and of every pattern that is a prefix of it, copies
// included. In sorted order a pattern's prefixes come before it, and every
// pattern between a prefix and it starts with that prefix too; so a stack of
// the prefixes of the pattern before, cut back to those of the next,
// finds each pattern's prefixes with one comparison a pattern more.
std::size_t most_exact_hits_per_window(std::vector<std::string_view> patterns) {
  std::erase(patterns, std::string_view{});  // never in a block's list
  std::sort(patterns.begin(), patterns.end());
  std::vector<std::pair<std::string_view, std::size_t>> prefixes;
  std::size_t hits_of_prefixes = 0;  // the copies on the stack, summed
  std::size_t most = 0;
  for (auto at = patterns.begin(); at != patterns.end();) {
    const std::string_view pattern = *at;
    const auto others =
        std::find_if(at, patterns.end(),
                     [pattern](std::string_view p) { return p != pattern; });
    const auto copies = static_cast<std::size_t>(others - at);
    at = others;
    while (!prefixes.empty() && !pattern.starts_with(prefixes.back().first)) {
      hits_of_prefixes -= prefixes.back().second;
      prefixes.pop_back();
    }
    prefixes.emplace_back(pattern, copies);
    hits_of_prefixes += copies;
    most = std::max(most, hits_of_prefixes);
  }
  return most;
}

}  // namespace

namespace internal {

pattern_set prepare_exact_set(const std::vector<std::string_view>& patterns) {
  pattern_set set;
  set.most_hits_per_window = most_exact_hits_per_window(patterns);
  set.patterns = patterns;
  for (std::uint32_t p = 0; p < patterns.size(); ++p) {
    set.longest = std::max(set.longest, patterns[p].size());
    if (patterns[p].empty()) set.empty_patterns.push_back(p);
  }
  auto tables = std::make_shared<internal::set_tables>();
  tables->muted = std::make_unique<std::atomic<bool>[]>(patterns.size());
  // One pattern needs no tables: its own kernels search it.
  const bool one_pattern = patterns.size() == 1 && !patterns[0].empty();
  set.kind = one_pattern ? set_kind::one_pattern : set_kind::exact;
  if (one_pattern) {
    set.single = internal::prepare_search(patterns[0]);
  } else {
    tables->classes = make_classes(patterns);
  }
  set.tables = std::move(tables);
  return set;
}

void mute_exact_pattern(const pattern_set& set, std::uint32_t pattern) {
  set.tables->muted[pattern].store(true, std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace matcher
