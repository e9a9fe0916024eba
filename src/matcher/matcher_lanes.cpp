// The fast search path: the windows of the text are split into contiguous
// ranges, each range rolls its own chain of window hashes, the chains run
// side by side (in SIMD lanes where the processor has them), and each marks
// its occurrences in one bitmap of the windows.
//
// Every kernel computes the same window hashes as the serial search and
// confirms every hash hit byte by byte, so the results are identical; only
// the order in which the work is done changes.
#include "matcher/matcher_lanes.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"

namespace matcher::internal {
namespace {

constexpr hash_value LOW_32_BITS = 0xFFFFFFFFu;

// Independent chains per thread: while one chain waits for its reduction,
// the others keep the execution units busy.
constexpr std::size_t CHAINS = 4;

// Per-byte terms of one rolling step, x = 256 t - cv(leaving) * 256^m +
// cv(entering): the leaving byte's term is stored as its negation mod q, so
// the step adds two table values and never goes below zero.
struct roll_tables {
  std::array<hash_value, 256> leaving;
  std::array<hash_value, 256> entering;
};

roll_tables make_roll_tables(hash_value shifted_power) {
  roll_tables tables{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    const hash_value value = char_value(static_cast<unsigned char>(byte));
    tables.leaving[byte] =
        (HASH_MODULUS - (value * shifted_power) % HASH_MODULUS) % HASH_MODULUS;
    tables.entering[byte] = value;
  }
  return tables;
}

// t < q, so 256 t + the two terms stays below 2^41; folding the bits above
// 32 with 2^32 = 5 (mod q) leaves less than 2^32 + 2^11 < 2q, and one
// conditional subtraction makes the value exact.
inline hash_value roll_with_tables(const roll_tables& tables, hash_value t,
                                   unsigned char leaving,
                                   unsigned char entering) {
  hash_value x = (t << 8) + tables.leaving[leaving] + tables.entering[entering];
  x = (x & LOW_32_BITS) + (x >> 32) * 5;
  return x >= HASH_MODULUS ? x - HASH_MODULUS : x;
}

// Checks and rolls the 64 windows from chain.window; the window after them
// exists, so rolling past the block's last window never reads beyond the
// text.
void run_portable_block(const window_range_search& search,
                        const roll_tables& tables, hash_chain& chain,
                        std::uint64_t* hits) {
  const auto* bytes =
      reinterpret_cast<const unsigned char*>(search.text.data());
  const std::size_t m = search.pattern.size();
  hash_value t = chain.hash;
  std::uint64_t candidates = 0;
  for (std::size_t k = 0; k < BLOCK_WINDOWS; ++k) {
    const std::size_t w = chain.window + k;
    candidates |= static_cast<std::uint64_t>(t == search.pattern_hash) << k;
    t = roll_with_tables(tables, t, bytes[w], bytes[w + m]);
  }
  if (candidates != 0) confirm_hits(search, chain.window, candidates, hits);
  chain.hash = t;
  chain.window += BLOCK_WINDOWS;
}

void run_kernel(lane_kernel kernel, const window_range_search& search,
                std::uint64_t* hits) {
  switch (kernel) {
    case lane_kernel::avx512:
      search_windows_avx512(search, hits);
      return;
    case lane_kernel::avx2:
      search_windows_avx2(search, hits);
      return;
    case lane_kernel::neon:
      search_windows_neon(search, hits);
      return;
    default:
      search_windows_portable(search, hits);
      return;
  }
}

// The char_values of eight bytes at once: a byte with its sign bit set
// becomes ~b + 1 = 256 - b. No result exceeds 0x80, so no carry crosses into
// the next byte.
inline std::uint64_t char_values_of_eight(std::uint64_t bytes) {
  const std::uint64_t signs = (bytes >> 7) & 0x0101010101010101u;
  return (bytes ^ (signs * 0xFFu)) + signs;
}

// The eight char_values at `at` as one big-endian number: the first byte
// weighs most, as in the window hash. Below 2^64, since none exceeds 0x80.
inline std::uint64_t eight_values_at(const char* at) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, at, sizeof bytes);
  return __builtin_bswap64(char_values_of_eight(bytes));
}

// x mod q up to a multiple of q: 2^32 = 5 (mod q), so the bits above 32 fold
// in as five times their value. Below 2^32 + 5 (x >> 32).
inline hash_value fold(hash_value x) {
  return (x & LOW_32_BITS) + (x >> 32) * 5;
}

// 256^8 mod q = 5^2, and four groups of eight bytes: 25^4.
constexpr hash_value GROUP_RADIX = 25;
constexpr hash_value FOUR_GROUPS_RADIX = 390625;

}  // namespace

void start_chains(const window_range_search& search, hash_chain* chains,
                  std::size_t count) {
  const std::size_t windows = search.end - search.first;
  // An odd number of blocks per chain: chains a power of two apart would
  // read bytes that fall in the same cache sets, and evict each other.
  std::size_t blocks = windows / count / BLOCK_WINDOWS;
  if (blocks % 2 == 0 && blocks > 0) --blocks;
  const std::size_t share = blocks * BLOCK_WINDOWS;
  for (std::size_t c = 0; c < count; ++c) {
    chains[c].window = search.first + c * share;
    chains[c].end = c + 1 == count ? search.end : chains[c].window + share;
    chains[c].hash =
        start_hash(search.text, chains[c].window, search.pattern.size());
  }
}

// Horner's rule on groups of eight bytes, in four interleaved streams so that
// the multiplications of one do not wait on the others: stream p takes the
// groups 4i + p, and the streams are joined with the weights 25^3 .. 1.
// Every value stays below 2^33 between steps; the last reduction is exact.
hash_value start_hash(std::string_view text, std::size_t window,
                      std::size_t m) {
  const char* at = text.data() + window;
  const char* const end = at + m;
  hash_value h = 0;
  if (m >= 32) {
    hash_value streams[4] = {};
    for (; end - at >= 32; at += 32) {
      for (std::size_t p = 0; p < 4; ++p) {
        streams[p] = fold(streams[p] * FOUR_GROUPS_RADIX +
                          fold(eight_values_at(at + 8 * p)));
      }
    }
    h = fold(streams[0] * (GROUP_RADIX * GROUP_RADIX * GROUP_RADIX) +
             streams[1] * (GROUP_RADIX * GROUP_RADIX) +
             streams[2] * GROUP_RADIX + streams[3]);
  }
  for (; end - at >= 8; at += 8) {
    h = fold(h * GROUP_RADIX + fold(eight_values_at(at)));
  }
  for (; at != end; ++at) h = fold(h * HASH_RADIX + char_value(*at));
  return h % HASH_MODULUS;
}

void confirm_hits(const window_range_search& search, std::size_t first,
                  std::uint64_t candidates, std::uint64_t* hits) {
  // Where hits are dense the pattern is usually short: its first byte is
  // compared inline and only the rest goes to memcmp.
  const char* const text = search.text.data();
  const char* const pattern = search.pattern.data();
  const std::size_t rest = search.pattern.size() - 1;
  for_each_marked(&candidates, 1, [&](std::size_t k) {
    const std::size_t w = first + k;
    if (text[w] == pattern[0] &&
        (rest == 0 || std::memcmp(text + w + 1, pattern + 1, rest) == 0)) {
      mark_window(hits, w);
    }
  });
}

void search_windows_serially(const window_range_search& search,
                             std::size_t first, std::size_t end,
                             hash_value hash, std::uint64_t* hits) {
  mark_occurrences_serially(pattern_search{search.pattern, search.pattern_hash,
                                           search.power, search.shifted_power},
                            search.text, first, end, hash, hits);
}

namespace {

// The portable kernel's chains have no lanes: each block rolls one chain's
// hash with the byte tables, the chains one after another.
struct portable_marker {
  static constexpr std::size_t chain_count = CHAINS;
  static constexpr std::size_t overread = 0;
  portable_marker(const window_range_search& marked, std::uint64_t* marks)
      : search(marked),
        tables(make_roll_tables(marked.shifted_power)),
        hits(marks) {}

  const window_range_search& search;
  const roll_tables tables;
  std::uint64_t* hits;

  void start_side_by_side(const hash_chain* /*chains*/) {}
  void run_side_by_side(hash_chain* chains) {
    for (std::size_t c = 0; c < CHAINS; ++c) {
      run_portable_block(search, tables, chains[c], hits);
    }
  }
  void start_alone(const hash_chain& /*chain*/) {}
  void run_alone(hash_chain& chain, std::size_t /*c*/) {
    run_portable_block(search, tables, chain, hits);
  }
  void finish_serially(const hash_chain& chain, std::size_t /*c*/) {
    search_windows_serially(search, chain.window, chain.end, chain.hash, hits);
  }
};

// Rolls the 64 windows from chain.window of a set's class, looking each
// exact hash up in the class's filter.
void run_portable_set_block(const set_scan& scan, const roll_tables& tables,
                            hash_chain& chain, std::vector<block_hit>& hits) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(scan.text.data());
  const std::size_t m = scan.group.window;
  hash_value t = chain.hash;
  const std::size_t stride = scan.group.stride;
  for (std::size_t w = chain.window; w < chain.window + BLOCK_WINDOWS; ++w) {
    if (w % stride == 0 && filter_admits(scan.group, t)) {
      confirm_set_window(scan, w, t, hits);
    }
    t = roll_with_tables(tables, t, bytes[w], bytes[w + m]);
  }
  chain.hash = t;
  chain.window += BLOCK_WINDOWS;
}

// The same chains for a set's class: each chain's hits go to its own list.
struct portable_set_runner {
  static constexpr std::size_t chain_count = CHAINS;
  static constexpr std::size_t overread = 0;
  portable_set_runner(const set_scan& scanned, const chain_hit_lists& lists)
      : scan(scanned),
        tables(make_roll_tables(scanned.group.shifted_power)),
        found(lists) {}

  const set_scan& scan;
  const roll_tables tables;
  const chain_hit_lists& found;

  void start_side_by_side(const hash_chain* /*chains*/) {}
  void run_side_by_side(hash_chain* chains) {
    for (std::size_t c = 0; c < CHAINS; ++c) {
      run_portable_set_block(scan, tables, chains[c], *found.of_chain[c]);
    }
  }
  void start_alone(const hash_chain& /*chain*/) {}
  void run_alone(hash_chain& chain, std::size_t c) {
    run_portable_set_block(scan, tables, chain, *found.of_chain[c]);
  }
  void finish_serially(const hash_chain& chain, std::size_t c) {
    scan_set_serially(scan, chain.window, chain.end, chain.hash,
                      *found.of_chain[c]);
  }
};

}  // namespace

void search_windows_portable(const window_range_search& search,
                             std::uint64_t* hits) {
  portable_marker run(search, hits);
  run_chains(search, run);
}

window_range_search class_window_search(const set_scan& scan) {
  return window_range_search{scan.group.window_pattern,
                             scan.text,
                             0,
                             scan.windows,
                             0,
                             scan.group.power,
                             scan.group.shifted_power};
}

chain_hit_lists begin_chain_hits(std::vector<block_hit>& hits) {
  thread_local std::array<std::vector<block_hit>, MOST_CHAINS> later;
  chain_hit_lists lists{};
  lists.of_chain[0] = &hits;
  for (std::size_t c = 1; c < MOST_CHAINS; ++c) {
    later[c].clear();
    lists.of_chain[c] = &later[c];
  }
  return lists;
}

void join_chain_hits(const chain_hit_lists& lists, std::size_t count) {
  std::vector<block_hit>& hits = *lists.of_chain[0];
  for (std::size_t c = 1; c < count; ++c) {
    hits.insert(hits.end(), lists.of_chain[c]->begin(),
                lists.of_chain[c]->end());
  }
}

void scan_set_portable(const set_scan& scan, std::vector<block_hit>& hits) {
  const window_range_search search = class_window_search(scan);
  const chain_hit_lists found = begin_chain_hits(hits);
  portable_set_runner run(scan, found);
  run_chains(search, run);
  join_chain_hits(found, CHAINS);
}

void scan_set_lanes(const set_scan& scan, lane_kernel kernel,
                    std::vector<block_hit>& hits) {
  switch (kernel) {
    case lane_kernel::avx512:
      scan_set_avx512(scan, hits);
      return;
    case lane_kernel::avx2:
      scan_set_avx2(scan, hits);
      return;
    case lane_kernel::neon:
      scan_set_neon(scan, hits);
      return;
    default:
      scan_set_portable(scan, hits);
      return;
  }
}

void mark_occurrences(const pattern_search& search, std::string_view text,
                      std::size_t end, lane_kernel kernel,
                      std::uint64_t* hits) {
  run_kernel(kernel,
             window_range_search{search.pattern, text, 0, end, search.hash,
                                 search.power, search.shifted_power},
             hits);
}

position_list find_occurrences_lanes(std::string_view pattern,
                                     std::string_view text,
                                     lane_kernel kernel) {
  if (pattern.empty() || pattern.size() > text.size()) {
    return find_occurrences_scalar(pattern, text);
  }
  const std::size_t windows = text.size() - pattern.size() + 1;
  std::vector<std::uint64_t> hits((windows + 63) / 64);
  mark_occurrences(prepare_search(pattern), text, windows, kernel, hits.data());
  position_list positions;
  for_each_marked(hits.data(), hits.size(), [&](std::size_t w) {
    positions.push_back(static_cast<std::int64_t>(w));
  });
  return positions;
}

#if !defined(RKFIND_HAVE_X86_KERNELS)
void search_windows_avx2(const window_range_search& search,
                         std::uint64_t* hits) {
  search_windows_portable(search, hits);
}
void search_windows_avx512(const window_range_search& search,
                           std::uint64_t* hits) {
  search_windows_portable(search, hits);
}
void scan_set_avx2(const set_scan& scan, std::vector<block_hit>& hits) {
  scan_set_portable(scan, hits);
}
void scan_set_avx512(const set_scan& scan, std::vector<block_hit>& hits) {
  scan_set_portable(scan, hits);
}
#endif
#if !defined(RKFIND_HAVE_NEON_KERNEL)
void search_windows_neon(const window_range_search& search,
                         std::uint64_t* hits) {
  search_windows_portable(search, hits);
}
void scan_set_neon(const set_scan& scan, std::vector<block_hit>& hits) {
  scan_set_portable(scan, hits);
}
#endif

}  // namespace matcher::internal
