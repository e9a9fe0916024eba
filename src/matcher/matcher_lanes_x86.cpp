// SIMD kernels of the fast path for x86-64, compiled for their instruction
// sets function by function and run only where the processor has them.
//
// Each SIMD lane rolls the hash of one window, four bytes at a time: with
// L the four bytes leaving a window and E the four entering it, both read as
// big-endian numbers of their char_values,
//
//   hash(i + 4) = 256^4 hash(i) - 256^m L + E   (mod q),   256^4 = 5 (mod q)
//
// which is four single-byte rolls in one. Lanes hold four consecutive
// windows, so one vector step moves all of them four windows on.
#include <immintrin.h>

#include <array>
#include <cstring>

#include "matcher/matcher_lanes.h"

namespace matcher::internal {
namespace {

constexpr std::size_t BLOCK_WINDOWS = 64;
constexpr std::size_t CHAINS = 4;
// The vector loop reads 16 bytes at each window and at each window + m.
constexpr std::size_t LOAD_BYTES = 16;

// Sets the hash of the windows first..first+3 from the hash of the first.
std::array<hash_value, 4> four_window_hashes(const window_range_search& search,
                                             std::size_t first, hash_value hash) {
  const std::size_t m = search.pattern.size();
  const hash_value power = leading_power(m);
  std::array<hash_value, 4> hashes{hash};
  for (std::size_t r = 1; r < 4; ++r) {
    hashes[r] = roll_window(hashes[r - 1], search.text[first + r - 1],
                            search.text[first + r - 1 + m], power);
  }
  return hashes;
}

// A block of 64 windows may run while it lies in the chain's range and every
// load of its 16 steps (the last at window + 60 + m, 16 bytes) is in the text.
bool vector_block_fits(const window_range_search& search, std::size_t window,
                       std::size_t end) {
  return window + BLOCK_WINDOWS <= end &&
         window + search.pattern.size() + BLOCK_WINDOWS + LOAD_BYTES <= search.text.size();
}

// A lane's hash is kept below 2^32 + 65 rather than below q: the window's
// exact hash is the value itself, or the value less q. A lane equals the
// pattern's hash p when it holds p or p + q (the latter only for p < 70).
hash_value exact_hash(hash_value lazy) {
  return lazy >= HASH_MODULUS ? lazy - HASH_MODULUS : lazy;
}
hash_value second_form_of(hash_value p) {
  return p + HASH_MODULUS < (hash_value{1} << 32) + 65 ? p + HASH_MODULUS : p;
}

struct avx2_chain {
  std::size_t window;
  std::size_t end;
  hash_value hash;  // exact hash of the window at `window`
  position_list found;
};

struct avx2_constants {
  __m256i pattern_hash;
  __m256i pattern_hash_plus_q;
  __m256i shifted_power;
  __m256i modulus;
  __m256i seven_moduli;
  __m256i big_endian_fours;
};

__attribute__((target("avx2"))) avx2_constants make_avx2_constants(
    const window_range_search& search) {
  const auto q = static_cast<long long>(HASH_MODULUS);
  return avx2_constants{
      _mm256_set1_epi64x(static_cast<long long>(search.pattern_hash)),
      _mm256_set1_epi64x(static_cast<long long>(second_form_of(search.pattern_hash))),
      _mm256_set1_epi64x(static_cast<long long>(search.shifted_power)),
      _mm256_set1_epi64x(q),
      _mm256_set1_epi64x(7 * q),
      // Lane r takes the four bytes at window + r, most significant first;
      // both 128-bit halves hold the same 16 bytes.
      _mm256_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, 4, 3, 2, 1, -1, -1, -1, -1,  //
                       5, 4, 3, 2, -1, -1, -1, -1, 6, 5, 4, 3, -1, -1, -1, -1)};
}

// The char_values of the four bytes at at + r for each lane r, as big-endian
// numbers: |byte| read as signed is exactly what vpabsb computes, 0x80
// included.
__attribute__((target("avx2"))) inline __m256i load_fours(const char* at,
                                                          __m256i shuffle) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return _mm256_shuffle_epi8(_mm256_abs_epi8(_mm256_broadcastsi128_si256(bytes)), shuffle);
}

// x - floor(x / 2^32) q: the same residue, folded below 2^32 + 5 floor(x / 2^32).
__attribute__((target("avx2"))) inline __m256i fold(__m256i x, __m256i modulus) {
  return _mm256_sub_epi64(x, _mm256_mul_epu32(_mm256_srli_epi64(x, 32), modulus));
}

__attribute__((target("avx2"))) hash_value first_lane(__m256i lanes) {
  return exact_hash(static_cast<hash_value>(_mm256_extract_epi64(lanes, 0)));
}

// One four-window step of one chain. Bounds: lanes < 2^32 + 65, so 5 h <
// 5 * 2^32 + 325; W L < 2^64 folds below 6 * 2^32, which 7q exceeds; E <
// 2^32. The sum stays below 13 * 2^32 + 300 and folds back below 2^32 + 65.
__attribute__((target("avx2"))) inline __m256i roll_four(__m256i h, const char* at,
                                                         std::size_t m,
                                                         const avx2_constants& k) {
  const __m256i leaving = load_fours(at, k.big_endian_fours);
  const __m256i entering = load_fours(at + m, k.big_endian_fours);
  const __m256i weighted = fold(_mm256_mul_epu32(leaving, k.shifted_power), k.modulus);
  __m256i x = _mm256_add_epi64(h, _mm256_slli_epi64(h, 2));
  x = _mm256_add_epi64(x, entering);
  x = _mm256_add_epi64(x, _mm256_sub_epi64(k.seven_moduli, weighted));
  return fold(x, k.modulus);
}

// Nonzero lanes where a lane equals the pattern's hash. A lazy lane can
// equal p + q only when p < 70; other patterns need one comparison.
template <bool may_hold_p_plus_q>
__attribute__((target("avx2"))) inline __m256i lanes_equal(__m256i h, const avx2_constants& k) {
  const __m256i equal = _mm256_cmpeq_epi64(h, k.pattern_hash);
  if constexpr (!may_hold_p_plus_q) return equal;
  return _mm256_or_si256(equal, _mm256_cmpeq_epi64(h, k.pattern_hash_plus_q));
}

__attribute__((target("avx2"))) inline unsigned lane_bits(__m256i equal) {
  return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(equal)));
}

// Runs one block of 64 windows in each of `count` chains, step by step in
// lockstep: a step's reductions wait on the one before in the same chain, so
// the chains fill each other's waits. The block's hits gather in one mask
// per chain and are confirmed together.
template <std::size_t count, bool may_hold_p_plus_q>
__attribute__((target("avx2"))) void run_avx2_blocks(const window_range_search& search,
                                                     const avx2_constants& k,
                                                     __m256i* lanes, avx2_chain* chains) {
  const char* const text = search.text.data();
  const std::size_t m = search.pattern.size();
  std::uint64_t hits[count] = {};
  for (unsigned step = 0; step < BLOCK_WINDOWS / 4; ++step) {
    for (std::size_t c = 0; c < count; ++c) {
      hits[c] |= static_cast<std::uint64_t>(lane_bits(lanes_equal<may_hold_p_plus_q>(lanes[c], k)))
                 << (4 * step);
      lanes[c] = roll_four(lanes[c], text + chains[c].window + 4 * step, m, k);
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    if (hits[c] != 0) confirm_hits(search, chains[c].window, hits[c], chains[c].found);
    chains[c].window += BLOCK_WINDOWS;
    chains[c].hash = first_lane(lanes[c]);
  }
}

__attribute__((target("avx2"))) __m256i lanes_from(const std::array<hash_value, 4>& h) {
  return _mm256_setr_epi64x(static_cast<long long>(h[0]), static_cast<long long>(h[1]),
                            static_cast<long long>(h[2]), static_cast<long long>(h[3]));
}

template <bool may_hold_p_plus_q>
__attribute__((target("avx2"))) void search_windows_avx2_for(const window_range_search& search,
                                                             position_list& positions) {
  const avx2_constants k = make_avx2_constants(search);
  const std::size_t m = search.pattern.size();
  std::array<avx2_chain, CHAINS> chains{};
  __m256i lanes[CHAINS] = {};
  const std::size_t windows = search.end - search.first;
  const std::size_t share = windows / CHAINS / BLOCK_WINDOWS * BLOCK_WINDOWS;
  for (std::size_t c = 0; c < CHAINS; ++c) {
    avx2_chain& chain = chains[c];
    chain.window = search.first + c * share;
    chain.end = c + 1 == CHAINS ? search.end : chain.window + share;
    chain.hash = window_hash(search.text.substr(chain.window), m);
    if (vector_block_fits(search, chain.window, chain.end)) {
      lanes[c] = lanes_from(four_window_hashes(search, chain.window, chain.hash));
    }
  }
  // The chains run side by side while all of them can; then each goes on
  // alone, and finishes serially where a block no longer fits.
  const std::size_t shared_blocks = share / BLOCK_WINDOWS;
  std::size_t done = 0;
  while (done < shared_blocks &&
         vector_block_fits(search, chains[CHAINS - 1].window, chains[CHAINS - 1].end)) {
    run_avx2_blocks<CHAINS, may_hold_p_plus_q>(search, k, lanes, chains.data());
    ++done;
  }
  for (std::size_t c = 0; c < CHAINS; ++c) {
    avx2_chain& chain = chains[c];
    while (vector_block_fits(search, chain.window, chain.end)) {
      run_avx2_blocks<1, may_hold_p_plus_q>(search, k, &lanes[c], &chain);
    }
    search_windows_serially(search, chain.window, chain.end, chain.hash, chain.found);
    positions.insert(positions.end(), chain.found.begin(), chain.found.end());
    chain.found = position_list{};
  }
}

}  // namespace

void search_windows_avx2(const window_range_search& search, position_list& positions) {
  if (second_form_of(search.pattern_hash) != search.pattern_hash) {
    search_windows_avx2_for<true>(search, positions);
  } else {
    search_windows_avx2_for<false>(search, positions);
  }
}

void search_windows_avx512(const window_range_search& search, position_list& positions) {
  search_windows_avx2(search, positions);
}

}  // namespace matcher::internal
