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
// GCC 12 warns inside its own AVX-512 headers, whose masked builtins take an
// undefined source operand; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <array>
#include <climits>
#include <cstring>

#include "matcher/matcher_lanes.h"

namespace matcher::internal {
namespace {

constexpr std::size_t CHAINS = 4;

// A lane's hash is kept below 2^32 + 65 rather than below q: the window's
// exact hash is the value itself, or the value less q. A lane equals the
// pattern's hash p when it holds p or p + q (the latter only for p < 70).
hash_value exact_hash(hash_value lazy) {
  return lazy >= HASH_MODULUS ? lazy - HASH_MODULUS : lazy;
}
hash_value second_form_of(hash_value p) {
  return p + HASH_MODULUS < LAZY_HASH_BOUND ? p + HASH_MODULUS : p;
}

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
      _mm256_set1_epi64x(
          static_cast<long long>(second_form_of(search.pattern_hash))),
      _mm256_set1_epi64x(static_cast<long long>(search.shifted_power)),
      _mm256_set1_epi64x(q), _mm256_set1_epi64x(7 * q),
      // Lane r takes the four bytes at window + r, most significant first;
      // both 128-bit halves hold the same 16 bytes.
      _mm256_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, 4, 3, 2, 1, -1, -1, -1,
                       -1,  //
                       5, 4, 3, 2, -1, -1, -1, -1, 6, 5, 4, 3, -1, -1, -1, -1)};
}

// The char_values of the four bytes at at + r for each lane r, as big-endian
// numbers: |byte| read as signed is exactly what vpabsb computes, 0x80
// included.
__attribute__((target("avx2"))) inline __m256i load_fours(const char* at,
                                                          __m256i shuffle) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return _mm256_shuffle_epi8(
      _mm256_abs_epi8(_mm256_broadcastsi128_si256(bytes)), shuffle);
}

// x - floor(x / 2^32) q: the same residue, folded below 2^32 + 5 floor(x /
// 2^32).
__attribute__((target("avx2"))) inline __m256i fold(__m256i x,
                                                    __m256i modulus) {
  return _mm256_sub_epi64(x,
                          _mm256_mul_epu32(_mm256_srli_epi64(x, 32), modulus));
}

__attribute__((target("avx2"))) hash_value first_lane(__m256i lanes) {
  return exact_hash(static_cast<hash_value>(_mm256_extract_epi64(lanes, 0)));
}

// One four-window step of one chain. Bounds: lanes < 2^32 + 65, so 5 h <
// 5 * 2^32 + 325; W L < 2^64 folds below 6 * 2^32, which 7q exceeds; E <
// 2^32. The sum stays below 13 * 2^32 + 300 and folds back below 2^32 + 65.
__attribute__((target("avx2"))) inline __m256i roll_four(
    __m256i h, const char* at, std::size_t m, const avx2_constants& k) {
  const __m256i leaving = load_fours(at, k.big_endian_fours);
  const __m256i entering = load_fours(at + m, k.big_endian_fours);
  const __m256i weighted =
      fold(_mm256_mul_epu32(leaving, k.shifted_power), k.modulus);
  __m256i x = _mm256_add_epi64(h, _mm256_slli_epi64(h, 2));
  x = _mm256_add_epi64(x, entering);
  x = _mm256_add_epi64(x, _mm256_sub_epi64(k.seven_moduli, weighted));
  return fold(x, k.modulus);
}

// Nonzero lanes where a lane equals the pattern's hash. A lazy lane can
// equal p + q only when p < 70; other patterns need one comparison.
template <bool may_hold_p_plus_q>
__attribute__((target("avx2"))) inline __m256i lanes_equal(
    __m256i h, const avx2_constants& k) {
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
__attribute__((target("avx2"))) void run_avx2_blocks(
    const window_range_search& search, const avx2_constants& k, __m256i* lanes,
    hash_chain* chains, std::uint64_t* hits) {
  const char* const text = search.text.data();
  const std::size_t m = search.pattern.size();
  std::uint64_t candidates[count] = {};
  for (std::size_t step = 0; step < BLOCK_WINDOWS / 4; ++step) {
    for (std::size_t c = 0; c < count; ++c) {
      candidates[c] |= static_cast<std::uint64_t>(lane_bits(
                           lanes_equal<may_hold_p_plus_q>(lanes[c], k)))
                       << (4 * step);
      lanes[c] = roll_four(lanes[c], text + chains[c].window + 4 * step, m, k);
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    if (candidates[c] != 0)
      confirm_hits(search, chains[c].window, candidates[c], hits);
    chains[c].window += BLOCK_WINDOWS;
    chains[c].hash = first_lane(lanes[c]);
  }
}

// The lanes of `count` chains, each the hashes of its four windows from its
// own.
__attribute__((target("avx2"))) void start_lanes(
    const window_range_search& search, const hash_chain* chains,
    std::size_t count, __m256i* lanes) {
  for (std::size_t c = 0; c < count; ++c) {
    const std::array<hash_value, 4> h =
        four_window_hashes(search, chains[c].window, chains[c].hash);
    lanes[c] = _mm256_setr_epi64x(
        static_cast<long long>(h[0]), static_cast<long long>(h[1]),
        static_cast<long long>(h[2]), static_cast<long long>(h[3]));
  }
}

// The AVX2 kernel's chains, a vector of four windows each.
template <bool may_hold_p_plus_q>
struct avx2_marker {
  static constexpr std::size_t chain_count = CHAINS;
  static constexpr std::size_t overread = VECTOR_LOAD_BYTES;
  __attribute__((target("avx2")))
  avx2_marker(const window_range_search& marked, std::uint64_t* marks)
      : search(marked), k(make_avx2_constants(marked)), hits(marks) {}

  const window_range_search& search;
  const avx2_constants k;
  std::uint64_t* hits;
  __m256i side_by_side[CHAINS] = {};
  __m256i alone = {};

  __attribute__((target("avx2"))) void start_side_by_side(
      const hash_chain* chains) {
    start_lanes(search, chains, CHAINS, side_by_side);
  }
  __attribute__((target("avx2"))) void run_side_by_side(hash_chain* chains) {
    run_avx2_blocks<CHAINS, may_hold_p_plus_q>(search, k, side_by_side, chains,
                                               hits);
  }
  __attribute__((target("avx2"))) void start_alone(const hash_chain& chain) {
    start_lanes(search, &chain, 1, &alone);
  }
  __attribute__((target("avx2"))) void run_alone(hash_chain& chain,
                                                 std::size_t /*c*/) {
    run_avx2_blocks<1, may_hold_p_plus_q>(search, k, &alone, &chain, hits);
  }
  void finish_serially(const hash_chain& chain, std::size_t /*c*/) {
    search_windows_serially(search, chain.window, chain.end, chain.hash, hits);
  }
};

// The chains of an AVX2 runner, driven from a function compiled for AVX2 so
// that the runner's blocks inline into the driver's loops.
template <typename runner>
__attribute__((target("avx2"))) void run_avx2_chains(
    const window_range_search& search, runner& run) {
  run_chains(search, run);
}

// The AVX-512 kernel: the same four-window steps, with two chains in the
// two halves of each 512-bit vector and eight chains in all.
constexpr std::size_t WIDE_CHAINS = 8;
static_assert(WIDE_CHAINS <= MOST_CHAINS);

struct avx512_constants {
  __m512i pattern_hash;
  __m512i pattern_hash_plus_q;
  __m512i shifted_power;
  __m512i modulus;
  __m512i seven_moduli;
  __m512i big_endian_fours;
};

__attribute__((target("avx512f,avx512bw"))) avx512_constants
make_avx512_constants(const window_range_search& search) {
  const auto q = static_cast<long long>(HASH_MODULUS);
  const __m256i fours = make_avx2_constants(search).big_endian_fours;
  return avx512_constants{
      _mm512_set1_epi64(static_cast<long long>(search.pattern_hash)),
      _mm512_set1_epi64(
          static_cast<long long>(second_form_of(search.pattern_hash))),
      _mm512_set1_epi64(static_cast<long long>(search.shifted_power)),
      _mm512_set1_epi64(q),
      _mm512_set1_epi64(7 * q),
      _mm512_inserti64x4(_mm512_zextsi256_si512(fours), fours, 1)};
}

// The low half takes its bytes at `low`, the high half at `high`.
__attribute__((target("avx512f,avx512bw"))) inline __m512i load_fours_pair(
    const char* low, const char* high, __m512i shuffle) {
  const __m256i a = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i b = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
  const __m512i bytes = _mm512_inserti64x4(_mm512_zextsi256_si512(a), b, 1);
  return _mm512_shuffle_epi8(_mm512_abs_epi8(bytes), shuffle);
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i fold_wide(
    __m512i x, __m512i modulus) {
  return _mm512_sub_epi64(x,
                          _mm512_mul_epu32(_mm512_srli_epi64(x, 32), modulus));
}

// The bounds are those of roll_four.
__attribute__((target("avx512f,avx512bw"))) inline __m512i roll_four_pair(
    __m512i h, const char* low, const char* high, std::size_t m,
    const avx512_constants& k) {
  const __m512i leaving = load_fours_pair(low, high, k.big_endian_fours);
  const __m512i entering =
      load_fours_pair(low + m, high + m, k.big_endian_fours);
  const __m512i weighted =
      fold_wide(_mm512_mul_epu32(leaving, k.shifted_power), k.modulus);
  __m512i x = _mm512_add_epi64(h, _mm512_slli_epi64(h, 2));
  x = _mm512_add_epi64(x, entering);
  x = _mm512_add_epi64(x, _mm512_sub_epi64(k.seven_moduli, weighted));
  return fold_wide(x, k.modulus);
}

template <bool may_hold_p_plus_q>
__attribute__((target("avx512f,avx512bw"))) inline unsigned wide_lanes_equal(
    __m512i h, const avx512_constants& k) {
  __mmask8 equal = _mm512_cmpeq_epi64_mask(h, k.pattern_hash);
  if constexpr (may_hold_p_plus_q)
    equal |= _mm512_cmpeq_epi64_mask(h, k.pattern_hash_plus_q);
  return equal;
}

// Rolls one block of a pair of chains, noting in candidates[0] and
// candidates[1] which of their windows equal the pattern's hash.
template <bool may_hold_p_plus_q>
__attribute__((target("avx512f,avx512bw"))) __m512i note_pair_hits(
    const window_range_search& search, const avx512_constants& k, __m512i h,
    const hash_chain* pair, std::uint64_t* candidates) {
  const char* const low = search.text.data() + pair[0].window;
  const char* const high = search.text.data() + pair[1].window;
  for (std::size_t step = 0; step < BLOCK_WINDOWS / 4; ++step) {
    const unsigned equal = wide_lanes_equal<may_hold_p_plus_q>(h, k);
    candidates[0] |= static_cast<std::uint64_t>(equal & 0xF) << (4 * step);
    candidates[1] |= static_cast<std::uint64_t>(equal >> 4) << (4 * step);
    h = roll_four_pair(h, low + 4 * step, high + 4 * step,
                       search.pattern.size(), k);
  }
  return h;
}

// Runs one block of 64 windows in all chains, two to a vector, step by step
// in lockstep. Most blocks hold no hash hit, so the steps only gather whether
// any lane hit; a pair that did is rolled again from its start, noting which
// windows hit.
template <bool may_hold_p_plus_q>
__attribute__((target("avx512f,avx512bw"))) void run_avx512_blocks(
    const window_range_search& search, const avx512_constants& k,
    __m512i* lanes, hash_chain* chains, std::uint64_t* hits) {
  const char* const text = search.text.data();
  const std::size_t m = search.pattern.size();
  constexpr std::size_t pairs = WIDE_CHAINS / 2;
  // Local copies: stores through a vector pointer may alias anything, and
  // would force the lanes and the chains' positions through memory at every
  // step.
  __m512i start[pairs];
  __m512i h[pairs];
  const char* low[pairs];
  const char* high[pairs];
  unsigned any_hit[pairs] = {};
  for (std::size_t v = 0; v < pairs; ++v) {
    start[v] = h[v] = lanes[v];
    low[v] = text + chains[2 * v].window;
    high[v] = text + chains[2 * v + 1].window;
  }
  for (std::size_t step = 0; step < BLOCK_WINDOWS / 4; ++step) {
    for (std::size_t v = 0; v < pairs; ++v) {
      any_hit[v] |= wide_lanes_equal<may_hold_p_plus_q>(h[v], k);
      h[v] = roll_four_pair(h[v], low[v] + 4 * step, high[v] + 4 * step, m, k);
    }
  }
  for (std::size_t v = 0; v < pairs; ++v) {
    lanes[v] = h[v];
    if (any_hit[v] != 0) {
      std::uint64_t candidates[2] = {};
      note_pair_hits<may_hold_p_plus_q>(search, k, start[v], &chains[2 * v],
                                        candidates);
      for (std::size_t half = 0; half < 2; ++half) {
        const hash_chain& chain = chains[2 * v + half];
        if (candidates[half] != 0)
          confirm_hits(search, chain.window, candidates[half], hits);
      }
    }
    alignas(64) hash_value lane_values[8];
    _mm512_store_si512(lane_values, lanes[v]);
    for (std::size_t half = 0; half < 2; ++half) {
      hash_chain& chain = chains[2 * v + half];
      chain.window += BLOCK_WINDOWS;
      chain.hash = exact_hash(lane_values[4 * half]);
    }
  }
}

// The lanes of the eight chains, two to a vector: chain 2v in the low half
// of vector v, chain 2v + 1 in the high half.
__attribute__((target("avx512f,avx512bw"))) void start_wide_lanes(
    const window_range_search& search, const hash_chain* chains,
    __m512i* lanes) {
  auto value = [](hash_value h) { return static_cast<long long>(h); };
  for (std::size_t v = 0; v < WIDE_CHAINS / 2; ++v) {
    const std::array<hash_value, 4> low =
        four_window_hashes(search, chains[2 * v].window, chains[2 * v].hash);
    const std::array<hash_value, 4> high = four_window_hashes(
        search, chains[2 * v + 1].window, chains[2 * v + 1].hash);
    lanes[v] = _mm512_setr_epi64(value(low[0]), value(low[1]), value(low[2]),
                                 value(low[3]), value(high[0]), value(high[1]),
                                 value(high[2]), value(high[3]));
  }
}

// Eight chains, two to a vector; each finishes alone with the AVX2 kernel.
template <bool may_hold_p_plus_q>
struct avx512_marker {
  static constexpr std::size_t chain_count = WIDE_CHAINS;
  static constexpr std::size_t overread = VECTOR_LOAD_BYTES;
  __attribute__((target("avx512f,avx512bw")))
  avx512_marker(const window_range_search& marked, std::uint64_t* marks)
      : search(marked),
        k(make_avx512_constants(marked)),
        hits(marks),
        narrow(marked, marks) {}

  const window_range_search& search;
  const avx512_constants k;
  std::uint64_t* hits;
  avx2_marker<may_hold_p_plus_q> narrow;
  __m512i side_by_side[WIDE_CHAINS / 2] = {};

  __attribute__((target("avx512f,avx512bw"))) void start_side_by_side(
      const hash_chain* chains) {
    start_wide_lanes(search, chains, side_by_side);
  }
  __attribute__((target("avx512f,avx512bw"))) void run_side_by_side(
      hash_chain* chains) {
    run_avx512_blocks<may_hold_p_plus_q>(search, k, side_by_side, chains, hits);
  }
  void start_alone(const hash_chain& chain) { narrow.start_alone(chain); }
  void run_alone(hash_chain& chain, std::size_t c) {
    narrow.run_alone(chain, c);
  }
  void finish_serially(const hash_chain& chain, std::size_t c) {
    narrow.finish_serially(chain, c);
  }
};

template <typename runner>
__attribute__((target("avx512f,avx512bw"))) void run_avx512_chains(
    const window_range_search& search, runner& run) {
  run_chains(search, run);
}

}  // namespace

void search_windows_avx2(const window_range_search& search,
                         std::uint64_t* hits) {
  if (second_form_of(search.pattern_hash) != search.pattern_hash) {
    avx2_marker<true> run(search, hits);
    run_avx2_chains(search, run);
  } else {
    avx2_marker<false> run(search, hits);
    run_avx2_chains(search, run);
  }
}

void search_windows_avx512(const window_range_search& search,
                           std::uint64_t* hits) {
  if (second_form_of(search.pattern_hash) != search.pattern_hash) {
    avx512_marker<true> run(search, hits);
    run_avx512_chains(search, run);
  } else {
    avx512_marker<false> run(search, hits);
    run_avx512_chains(search, run);
  }
}

// --- The set kernels: the same chains and four-window steps, but each lane's
// hash is looked up in the class's bit filter, four or eight lanes at a time
// with one gather, instead of being compared with one pattern's hash.
namespace {

struct avx2_set_constants {
  avx2_constants roll;
  __m256i slot_mix;
  __m128i slot_shift;
  __m256i low_six_bits;
};

__attribute__((target("avx2"))) avx2_set_constants make_avx2_set_constants(
    const set_scan& scan) {
  return avx2_set_constants{
      make_avx2_constants(class_window_search(scan)),
      _mm256_set1_epi64x(static_cast<long long>(SLOT_MIX)),
      _mm_cvtsi32_si128(static_cast<int>(scan.group.filter_shift)),
      _mm256_set1_epi64x(63)};
}

// Sign bits set in the lanes whose filter bit is set. Each lane's slot is
// computed as filter_admits computes it: vpmulld multiplies the low 32 bits
// of the lane by SLOT_MIX modulo 2^32 and its high 32 bits, below 2, by 0,
// which leaves mixed_hash in the lane. The slot's word is gathered, and its
// bit shifted up to the sign.
__attribute__((target("avx2"))) inline __m256i admitted_lanes(
    __m256i h, const avx2_set_constants& k, const long long* filter) {
  const __m256i slot =
      _mm256_srl_epi64(_mm256_mullo_epi32(h, k.slot_mix), k.slot_shift);
  const __m256i words =
      _mm256_i64gather_epi64(filter, _mm256_srli_epi64(slot, 6), 8);
  return _mm256_sllv_epi64(words, _mm256_and_si256(slot, k.low_six_bits));
}

// One block of 64 windows in each of `count` chains, in lockstep as
// run_avx2_blocks runs them. The lanes' hashes are kept for the block, so
// that a window the filter lets through has its hash at hand; so are the
// steps' masks, each in a byte of its own, which costs less than gathering
// them in one word as the steps go.
template <std::size_t count>
__attribute__((target("avx2"))) void run_avx2_set_blocks(
    const set_scan& scan, const avx2_set_constants& k, __m256i* lanes,
    hash_chain* chains, std::vector<block_hit>* const* found) {
  // Blocks start at multiples of 64: with a stride of 4, the first lane's
  // windows are the ones looked up.
  const unsigned looked_up = scan.group.stride == 1 ? 0xF : 0x1;
  constexpr std::size_t steps = BLOCK_WINDOWS / 4;
  const char* const text = scan.text.data();
  const std::size_t m = scan.group.window;
  const auto* filter =
      reinterpret_cast<const long long*>(scan.group.filter.data());
  alignas(32) hash_value hashes[count][steps][4];
  std::uint8_t admitted[count][steps];
  for (std::size_t step = 0; step < steps; ++step) {
    for (std::size_t c = 0; c < count; ++c) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(hashes[c][step]), lanes[c]);
      admitted[c][step] = static_cast<std::uint8_t>(
          lane_bits(admitted_lanes(lanes[c], k, filter)) & looked_up);
      lanes[c] =
          roll_four(lanes[c], text + chains[c].window + 4 * step, m, k.roll);
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    for (std::size_t step = 0; step < steps; ++step) {
      const std::uint64_t lanes_admitted = admitted[c][step];
      for_each_marked(&lanes_admitted, 1, [&](std::size_t r) {
        confirm_set_window(scan, chains[c].window + 4 * step + r,
                           hashes[c][step][r], *found[c]);
      });
    }
    chains[c].window += BLOCK_WINDOWS;
    chains[c].hash = first_lane(lanes[c]);
  }
}

// The first lanes of four chains, their windows at multiples of 4, in one
// vector.
__attribute__((target("avx2"))) inline __m256i first_lanes(
    const __m256i* lanes) {
  const __m256i low = _mm256_unpacklo_epi64(lanes[0], lanes[1]);
  const __m256i high = _mm256_unpacklo_epi64(lanes[2], lanes[3]);
  return _mm256_permute2x128_si256(low, high, 0x20);
}

// The blocks of four chains for a class with a stride of 4: the four chains'
// first lanes are looked up together, with one gather.
__attribute__((target("avx2"))) void run_avx2_sampled_blocks(
    const set_scan& scan, const avx2_set_constants& k, __m256i* lanes,
    hash_chain* chains, std::vector<block_hit>* const* found) {
  constexpr std::size_t steps = BLOCK_WINDOWS / 4;
  const char* const text = scan.text.data();
  const std::size_t m = scan.group.window;
  const auto* filter =
      reinterpret_cast<const long long*>(scan.group.filter.data());
  alignas(32) hash_value hashes[steps][CHAINS];
  std::uint8_t admitted[steps];
  for (std::size_t step = 0; step < steps; ++step) {
    const __m256i firsts = first_lanes(lanes);
    _mm256_store_si256(reinterpret_cast<__m256i*>(hashes[step]), firsts);
    admitted[step] =
        static_cast<std::uint8_t>(lane_bits(admitted_lanes(firsts, k, filter)));
    for (std::size_t c = 0; c < CHAINS; ++c) {
      lanes[c] =
          roll_four(lanes[c], text + chains[c].window + 4 * step, m, k.roll);
    }
  }
  for (std::size_t c = 0; c < CHAINS; ++c) {
    for (std::size_t step = 0; step < steps; ++step) {
      if (((admitted[step] >> c) & 1u) != 0) {
        confirm_set_window(scan, chains[c].window + 4 * step, hashes[step][c],
                           *found[c]);
      }
    }
    chains[c].window += BLOCK_WINDOWS;
    chains[c].hash = first_lane(lanes[c]);
  }
}

// The AVX2 set kernel's chains, a vector of four windows each; with a
// stride of 4 the four chains' first lanes are looked up together.
struct avx2_set_runner {
  static constexpr std::size_t chain_count = CHAINS;
  static constexpr std::size_t overread = VECTOR_LOAD_BYTES;
  __attribute__((target("avx2")))
  avx2_set_runner(const set_scan& scanned, const window_range_search& windows,
                  const chain_hit_lists& lists)
      : scan(scanned),
        search(windows),
        k(make_avx2_set_constants(scanned)),
        found(lists) {}

  const set_scan& scan;
  const window_range_search& search;
  const avx2_set_constants k;
  const chain_hit_lists& found;
  __m256i side_by_side[CHAINS] = {};
  __m256i alone = {};

  __attribute__((target("avx2"))) void start_side_by_side(
      const hash_chain* chains) {
    start_lanes(search, chains, CHAINS, side_by_side);
  }
  __attribute__((target("avx2"))) void run_side_by_side(hash_chain* chains) {
    if (scan.group.stride == 1) {
      run_avx2_set_blocks<CHAINS>(scan, k, side_by_side, chains,
                                  found.of_chain.data());
    } else {
      run_avx2_sampled_blocks(scan, k, side_by_side, chains,
                              found.of_chain.data());
    }
  }
  __attribute__((target("avx2"))) void start_alone(const hash_chain& chain) {
    start_lanes(search, &chain, 1, &alone);
  }
  __attribute__((target("avx2"))) void run_alone(hash_chain& chain,
                                                 std::size_t c) {
    run_avx2_set_blocks<1>(scan, k, &alone, &chain, &found.of_chain[c]);
  }
  void finish_serially(const hash_chain& chain, std::size_t c) {
    scan_set_serially(scan, chain.window, chain.end, chain.hash,
                      *found.of_chain[c]);
  }
};

// The AVX-512 set kernel: two chains to a vector as in run_avx512_blocks,
// eight in all, and eight lanes looked up with one gather.
struct avx512_set_constants {
  avx512_constants roll;
  __m512i slot_mix;
  __m128i slot_shift;
  __m512i sign_bit;
};

__attribute__((target("avx512f,avx512bw"))) avx512_set_constants
make_avx512_set_constants(const set_scan& scan) {
  return avx512_set_constants{
      make_avx512_constants(class_window_search(scan)),
      _mm512_set1_epi64(static_cast<long long>(SLOT_MIX)),
      _mm_cvtsi32_si128(static_cast<int>(scan.group.filter_shift)),
      _mm512_set1_epi64(LLONG_MIN)};
}

// Bit r set for the lanes r whose filter bit is set, as admitted_lanes finds
// them; a rotation takes the slot's bit to the sign with the slot itself as
// the count, since it counts modulo 64.
__attribute__((target("avx512f,avx512bw"))) inline unsigned wide_admitted_lanes(
    __m512i h, const avx512_set_constants& k, const long long* filter) {
  const __m512i slot =
      _mm512_srl_epi64(_mm512_mullo_epi32(h, k.slot_mix), k.slot_shift);
  const __m512i words =
      _mm512_i64gather_epi64(_mm512_srli_epi64(slot, 6), filter, 8);
  return _mm512_test_epi64_mask(_mm512_rolv_epi64(words, slot), k.sign_bit);
}

// One block of 64 windows in all eight chains, in lockstep, the lanes'
// hashes and masks kept as run_avx2_set_blocks keeps them: hashes[v][step]
// holds the four windows of chain 2v, then the four of chain 2v + 1.
__attribute__((target("avx512f,avx512bw"))) void run_avx512_set_blocks(
    const set_scan& scan, const avx512_set_constants& k, __m512i* lanes,
    hash_chain* chains, std::vector<block_hit>* const* found) {
  constexpr std::size_t pairs = WIDE_CHAINS / 2;
  constexpr std::size_t steps = BLOCK_WINDOWS / 4;
  const char* const text = scan.text.data();
  const std::size_t m = scan.group.window;
  const auto* filter =
      reinterpret_cast<const long long*>(scan.group.filter.data());
  alignas(64) hash_value hashes[pairs][steps][8];
  std::uint8_t admitted[pairs][steps];
  // Local copies, as in run_avx512_blocks.
  __m512i h[pairs];
  const char* low[pairs];
  const char* high[pairs];
  for (std::size_t v = 0; v < pairs; ++v) {
    h[v] = lanes[v];
    low[v] = text + chains[2 * v].window;
    high[v] = text + chains[2 * v + 1].window;
  }
  for (std::size_t step = 0; step < steps; ++step) {
    for (std::size_t v = 0; v < pairs; ++v) {
      _mm512_store_si512(hashes[v][step], h[v]);
      admitted[v][step] =
          static_cast<std::uint8_t>(wide_admitted_lanes(h[v], k, filter));
      h[v] = roll_four_pair(h[v], low[v] + 4 * step, high[v] + 4 * step, m,
                            k.roll);
    }
  }
  for (std::size_t v = 0; v < pairs; ++v) {
    lanes[v] = h[v];
    for (std::size_t step = 0; step < steps; ++step) {
      const std::uint64_t lanes_admitted = admitted[v][step];
      for_each_marked(&lanes_admitted, 1, [&](std::size_t r) {
        const std::size_t c = 2 * v + r / 4;
        confirm_set_window(scan, chains[c].window + 4 * step + r % 4,
                           hashes[v][step][r], *found[c]);
      });
    }
    alignas(64) hash_value lane_values[8];
    _mm512_store_si512(lane_values, h[v]);
    for (std::size_t half = 0; half < 2; ++half) {
      chains[2 * v + half].window += BLOCK_WINDOWS;
      chains[2 * v + half].hash = exact_hash(lane_values[4 * half]);
    }
  }
}

// The blocks of all eight chains for a class with a stride of 4: the first
// lane of each chain (lanes 0 and 4 of each vector) gathered into one vector
// and looked up with one gather, in the order of the chains.
__attribute__((target("avx512f,avx512bw"))) void run_avx512_sampled_blocks(
    const set_scan& scan, const avx512_set_constants& k, __m512i* lanes,
    hash_chain* chains, std::vector<block_hit>* const* found) {
  constexpr std::size_t pairs = WIDE_CHAINS / 2;
  constexpr std::size_t steps = BLOCK_WINDOWS / 4;
  const char* const text = scan.text.data();
  const std::size_t m = scan.group.window;
  const auto* filter =
      reinterpret_cast<const long long*>(scan.group.filter.data());
  const __m512i first_of_halves = _mm512_setr_epi64(0, 4, 8, 12, 0, 0, 0, 0);
  alignas(64) hash_value hashes[steps][WIDE_CHAINS];
  std::uint8_t admitted[steps];
  __m512i h[pairs];
  const char* low[pairs];
  const char* high[pairs];
  for (std::size_t v = 0; v < pairs; ++v) {
    h[v] = lanes[v];
    low[v] = text + chains[2 * v].window;
    high[v] = text + chains[2 * v + 1].window;
  }
  for (std::size_t step = 0; step < steps; ++step) {
    const __m512i front =
        _mm512_permutex2var_epi64(h[0], first_of_halves, h[1]);
    const __m512i back = _mm512_permutex2var_epi64(h[2], first_of_halves, h[3]);
    const __m512i firsts =
        _mm512_inserti64x4(front, _mm512_castsi512_si256(back), 1);
    _mm512_store_si512(hashes[step], firsts);
    admitted[step] =
        static_cast<std::uint8_t>(wide_admitted_lanes(firsts, k, filter));
    for (std::size_t v = 0; v < pairs; ++v) {
      h[v] = roll_four_pair(h[v], low[v] + 4 * step, high[v] + 4 * step, m,
                            k.roll);
    }
  }
  for (std::size_t c = 0; c < WIDE_CHAINS; ++c) {
    for (std::size_t step = 0; step < steps; ++step) {
      if (((admitted[step] >> c) & 1u) != 0) {
        confirm_set_window(scan, chains[c].window + 4 * step, hashes[step][c],
                           *found[c]);
      }
    }
  }
  for (std::size_t v = 0; v < pairs; ++v) {
    lanes[v] = h[v];
    alignas(64) hash_value lane_values[8];
    _mm512_store_si512(lane_values, h[v]);
    for (std::size_t half = 0; half < 2; ++half) {
      chains[2 * v + half].window += BLOCK_WINDOWS;
      chains[2 * v + half].hash = exact_hash(lane_values[4 * half]);
    }
  }
}

// Eight chains, two to a vector; each finishes alone with the AVX2 set
// kernel.
struct avx512_set_runner {
  static constexpr std::size_t chain_count = WIDE_CHAINS;
  static constexpr std::size_t overread = VECTOR_LOAD_BYTES;
  __attribute__((target("avx512f,avx512bw")))
  avx512_set_runner(const set_scan& scanned, const window_range_search& windows,
                    const chain_hit_lists& lists)
      : scan(scanned),
        search(windows),
        k(make_avx512_set_constants(scanned)),
        narrow(scanned, windows, lists) {}

  const set_scan& scan;
  const window_range_search& search;
  const avx512_set_constants k;
  avx2_set_runner narrow;
  __m512i side_by_side[WIDE_CHAINS / 2] = {};

  __attribute__((target("avx512f,avx512bw"))) void start_side_by_side(
      const hash_chain* chains) {
    start_wide_lanes(search, chains, side_by_side);
  }
  __attribute__((target("avx512f,avx512bw"))) void run_side_by_side(
      hash_chain* chains) {
    if (scan.group.stride == 1) {
      run_avx512_set_blocks(scan, k, side_by_side, chains,
                            narrow.found.of_chain.data());
    } else {
      run_avx512_sampled_blocks(scan, k, side_by_side, chains,
                                narrow.found.of_chain.data());
    }
  }
  void start_alone(const hash_chain& chain) { narrow.start_alone(chain); }
  void run_alone(hash_chain& chain, std::size_t c) {
    narrow.run_alone(chain, c);
  }
  void finish_serially(const hash_chain& chain, std::size_t c) {
    narrow.finish_serially(chain, c);
  }
};

}  // namespace

void scan_set_avx2(const set_scan& scan, std::vector<block_hit>& hits) {
  const window_range_search search = class_window_search(scan);
  const chain_hit_lists found = begin_chain_hits(hits);
  avx2_set_runner run(scan, search, found);
  run_avx2_chains(search, run);
  join_chain_hits(found, CHAINS);
}

void scan_set_avx512(const set_scan& scan, std::vector<block_hit>& hits) {
  const window_range_search search = class_window_search(scan);
  const chain_hit_lists found = begin_chain_hits(hits);
  avx512_set_runner run(scan, search, found);
  run_avx512_chains(search, run);
  join_chain_hits(found, WIDE_CHAINS);
}

}  // namespace matcher::internal
