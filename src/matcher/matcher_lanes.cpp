// The fast search path: the windows of the text are split into contiguous
// ranges, each range rolls its own chain of window hashes, the chains run
// side by side (in SIMD lanes where the processor has them, on both cores for
// large texts), and the positions of the ranges are joined in order.
//
// Every kernel computes the same window hashes as the serial search and
// confirms every hash hit byte by byte, so the results are identical; only
// the order in which the work is done changes.
#include "matcher/matcher_lanes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "matcher/matcher.h"

namespace matcher::internal {
namespace {

constexpr hash_value LOW_32_BITS = 0xFFFFFFFFu;

// Independent chains per thread: while one chain waits for its reduction,
// the others keep the execution units busy.
constexpr std::size_t CHAINS = 4;

// Below this many bytes a second thread costs more than it saves.
constexpr std::size_t TWO_THREADS_MIN_TEXT = std::size_t{4} << 20;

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
                        const roll_tables& tables, hash_chain& chain) {
  const auto* bytes =
      reinterpret_cast<const unsigned char*>(search.text.data());
  const std::size_t m = search.pattern.size();
  hash_value t = chain.hash;
  std::uint64_t hits = 0;
  for (std::size_t k = 0; k < BLOCK_WINDOWS; ++k) {
    const std::size_t w = chain.window + k;
    hits |= static_cast<std::uint64_t>(t == search.pattern_hash) << k;
    t = roll_with_tables(tables, t, bytes[w], bytes[w + m]);
  }
  if (hits != 0) confirm_hits(search, chain.window, hits, chain.found);
  chain.hash = t;
  chain.window += BLOCK_WINDOWS;
}

// A block may run while its windows lie in the chain's range and the window
// after it is still a window of the text.
bool block_fits(const window_range_search& search, std::size_t window,
                std::size_t end) {
  const std::size_t last = search.text.size() - search.pattern.size();
  return window + BLOCK_WINDOWS <= end && window + BLOCK_WINDOWS <= last;
}

lane_kernel best_kernel() {
#if defined(RKFIND_HAVE_X86_KERNELS)
  __builtin_cpu_init();
  // The AVX-512 kernel finishes its chains with the AVX2 one.
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx2")) {
    return lane_kernel::avx512;
  }
  if (__builtin_cpu_supports("avx2")) return lane_kernel::avx2;
#endif
  return lane_kernel::portable;
}

void run_kernel(lane_kernel kernel, const window_range_search& search,
                position_chunks& positions) {
  switch (kernel) {
#if defined(RKFIND_HAVE_X86_KERNELS)
    case lane_kernel::avx512:
      search_windows_avx512(search, positions);
      return;
    case lane_kernel::avx2:
      search_windows_avx2(search, positions);
      return;
#endif
    default:
      search_windows_portable(search, positions);
      return;
  }
}

}  // namespace

void start_chunk(position_chunks& found) {
  const std::size_t capacity =
      found.chunks.empty()
          ? FIRST_CHUNK_POSITIONS
          : std::min(2 * found.chunks.back().capacity(), LAST_CHUNK_POSITIONS);
  found.chunks.emplace_back().reserve(capacity);
}

void append_chunks(position_chunks& to, position_chunks& from) {
  for (position_list& chunk : from.chunks) {
    if (!chunk.empty()) to.chunks.push_back(std::move(chunk));
  }
  from.chunks.clear();
}

std::size_t position_count(const position_chunks& found) {
  std::size_t count = 0;
  for (const position_list& chunk : found.chunks) count += chunk.size();
  return count;
}

void move_positions(position_chunks& found, position_list& positions) {
  for (position_list& chunk : found.chunks) {
    positions.insert(positions.end(), chunk.begin(), chunk.end());
    chunk = position_list{};
  }
  found.chunks.clear();
}

void start_chains(const window_range_search& search, hash_chain* chains,
                  std::size_t count) {
  const std::size_t windows = search.end - search.first;
  const std::size_t share = windows / count / BLOCK_WINDOWS * BLOCK_WINDOWS;
  for (std::size_t c = 0; c < count; ++c) {
    chains[c].window = search.first + c * share;
    chains[c].end = c + 1 == count ? search.end : chains[c].window + share;
    chains[c].hash = window_hash(search.text.substr(chains[c].window),
                                 search.pattern.size());
  }
}

void confirm_hits(const window_range_search& search, std::size_t first,
                  std::uint64_t hits, position_chunks& positions) {
  // Where hits are dense the pattern is usually short: its first byte is
  // compared inline and only the rest goes to memcmp.
  const char* const text = search.text.data();
  const char* const pattern = search.pattern.data();
  const std::size_t rest = search.pattern.size() - 1;
  while (hits != 0) {
    const std::size_t w =
        first + static_cast<std::size_t>(__builtin_ctzll(hits));
    hits &= hits - 1;
    if (text[w] == pattern[0] &&
        (rest == 0 || std::memcmp(text + w + 1, pattern + 1, rest) == 0)) {
      append_position(positions, w);
    }
  }
}

void search_windows_serially(const window_range_search& search,
                             std::size_t first, std::size_t end,
                             hash_value hash, position_chunks& positions) {
  const std::size_t m = search.pattern.size();
  for (std::size_t w = first; w < end; ++w) {
    if (hash == search.pattern_hash &&
        std::memcmp(search.text.data() + w, search.pattern.data(), m) == 0) {
      append_position(positions, w);
    }
    if (w + 1 < end)
      hash =
          roll_window(hash, search.text[w], search.text[w + m], search.power);
  }
}

void search_windows_portable(const window_range_search& search,
                             position_chunks& positions) {
  const roll_tables tables = make_roll_tables(search.shifted_power);
  std::array<hash_chain, CHAINS> chains{};
  start_chains(search, chains.data(), CHAINS);
  // All chains but the last hold whole blocks; they run side by side for as
  // long as the last one can keep up.
  const std::size_t shared_blocks =
      (chains[0].end - chains[0].window) / BLOCK_WINDOWS;
  for (std::size_t b = 0;
       b < shared_blocks &&
       block_fits(search, chains.back().window, chains.back().end);
       ++b) {
    for (hash_chain& chain : chains) run_portable_block(search, tables, chain);
  }
  for (hash_chain& chain : chains) {
    while (block_fits(search, chain.window, chain.end)) {
      run_portable_block(search, tables, chain);
    }
    search_windows_serially(search, chain.window, chain.end, chain.hash,
                            chain.found);
  }
  for (hash_chain& chain : chains) append_chunks(positions, chain.found);
}

window_range_search make_range_search(std::string_view pattern,
                                      std::string_view text, std::size_t first,
                                      std::size_t end) {
  // Both powers take O(m) to compute: once per search, not per chain.
  const std::size_t m = pattern.size();
  const hash_value power = leading_power(m);
  return window_range_search{pattern,
                             text,
                             first,
                             end,
                             window_hash(pattern, m),
                             power,
                             (power * HASH_RADIX) % HASH_MODULUS};
}

position_list find_occurrences_lanes(std::string_view pattern,
                                     std::string_view text, lane_kernel kernel,
                                     unsigned threads) {
  if (pattern.empty() || pattern.size() > text.size()) {
    return find_occurrences_scalar(pattern, text);
  }
  const std::size_t windows = text.size() - pattern.size() + 1;
  position_chunks found;
  if (threads < 2 || windows < 2 * BLOCK_WINDOWS) {
    run_kernel(kernel, make_range_search(pattern, text, 0, windows), found);
  } else {
    // Two ranges of windows, the second starting where the first ends; the
    // bytes they read overlap by m - 1, and the positions join in order.
    const std::size_t middle = windows / 2;
    position_chunks second_half;
    std::thread helper([&] {
      run_kernel(kernel, make_range_search(pattern, text, middle, windows),
                 second_half);
    });
    run_kernel(kernel, make_range_search(pattern, text, 0, middle), found);
    helper.join();
    append_chunks(found, second_half);
  }
  position_list positions;
  positions.reserve(position_count(found));
  move_positions(found, positions);
  return positions;
}

lane_kernel fastest_lane_kernel() {
  static const lane_kernel kernel = best_kernel();
  return kernel;
}

bool lane_kernel_supported(lane_kernel kernel) {
  switch (kernel) {
    case lane_kernel::avx512:
      return fastest_lane_kernel() == lane_kernel::avx512;
    case lane_kernel::avx2:
      return fastest_lane_kernel() != lane_kernel::portable;
    default:
      return true;
  }
}

unsigned threads_for(std::size_t text_size) {
  if (text_size < TWO_THREADS_MIN_TEXT) return 1;
  return std::thread::hardware_concurrency() >= 2 ? 2 : 1;
}

#if !defined(RKFIND_HAVE_X86_KERNELS)
void search_windows_avx2(const window_range_search& search,
                         position_chunks& positions) {
  search_windows_portable(search, positions);
}
void search_windows_avx512(const window_range_search& search,
                           position_chunks& positions) {
  search_windows_portable(search, positions);
}
#endif

}  // namespace matcher::internal
