// The SIMD kernel of the fast path for AArch64, whose Advanced SIMD (NEON)
// every 64-bit Arm processor has: compiled in on aarch64, no run-time check.
//
// Each of four 32-bit lanes rolls the hash of one window, four bytes at a
// time, as the x86 kernels do: with L the four bytes leaving a window and E
// the four entering it, both read as big-endian numbers of their char_values,
//
//   hash(i + 4) = 5 hash(i) - 256^m L + E   (mod q),   256^4 = 5 (mod q)
//
// Lanes hold four consecutive windows, so one step moves all of them four
// windows on. NEON multiplies 32-bit numbers into 64-bit ones two lanes at a
// time, so a step widens its products to 64 bits, folds them once with
// 2^32 = 5 (mod q), and finishes in four 32-bit lanes.
#include <arm_neon.h>

#include <array>
#include <vector>

#include "matcher/matcher_lanes.h"

// The table that reads four bytes as a big-endian number puts the first in
// the lane's top byte, which is its last byte in memory only on a
// little-endian machine, as arm64 Linux is.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

namespace matcher::internal {
namespace {

constexpr std::size_t CHAINS = 4;

// A lane holds a value below 2^32 with the window's residue: the exact hash,
// or the hash plus q, which fits only for hashes below 5. A lane equals the
// pattern's hash p when it holds p or p + q.
hash_value exact_hash(std::uint32_t lazy) {
  return lazy >= HASH_MODULUS ? lazy - HASH_MODULUS : lazy;
}
bool has_second_form(hash_value p) { return p + HASH_MODULUS <= 0xFFFFFFFFu; }

struct neon_constants {
  uint32x4_t pattern_hash;
  uint32x4_t pattern_hash_plus_q;
  // The leaving bytes' weight as an addition: q - 256^m mod q.
  uint32x4_t negated_shifted_power;
  uint32x4_t modulus;
  uint8x16_t big_endian_fours;
};

neon_constants make_neon_constants(const window_range_search& search) {
  const auto p = static_cast<std::uint32_t>(search.pattern_hash);
  const auto weight = static_cast<std::uint32_t>(
      (HASH_MODULUS - search.shifted_power) % HASH_MODULUS);
  // Lane r takes the four bytes at window + r, most significant first.
  constexpr std::array<std::uint8_t, 16> fours = {3, 2, 1, 0, 4, 3, 2, 1,
                                                  5, 4, 3, 2, 6, 5, 4, 3};
  return neon_constants{
      vdupq_n_u32(p),
      vdupq_n_u32(has_second_form(p)
                      ? static_cast<std::uint32_t>(p + HASH_MODULUS)
                      : p),
      vdupq_n_u32(weight),
      vdupq_n_u32(static_cast<std::uint32_t>(HASH_MODULUS)),
      vld1q_u8(fours.data())};
}

// The char_values of the four bytes at at + r for each lane r, as big-endian
// numbers: |byte| read as signed is what abs computes, 0x80 included (it
// stays 0x80, which read unsigned is 128).
inline uint32x4_t load_fours(const char* at, uint8x16_t shuffle) {
  const int8x16_t bytes = vld1q_s8(reinterpret_cast<const std::int8_t*>(at));
  return vreinterpretq_u32_u8(
      vqtbl1q_u8(vreinterpretq_u8_s8(vabsq_s8(bytes)), shuffle));
}

// One four-window step of one chain, x = W L + 5 h + E with W = q - 256^m
// mod q. The products need 64 bits: W < 2^32 and L <= 0x80808080, so
// W L + 5 h < 2^63.01 + 2^34.4. Folding its high words (x - floor(x / 2^32)
// q) leaves less than 2^32 + 5 * 2^31.01 < 4 * 2^32, so the high words are
// at most 3, and E + 5 times those stays below 2^32. Added to the low words
// it wraps past 2^32 at most once, to a value below E + 15, and a wrap is
// worth 2^32 = 5 (mod q). The result is below 2^32.
inline uint32x4_t roll_four(uint32x4_t h, const char* at, std::size_t m,
                            const neon_constants& k) {
  const uint32x4_t leaving = load_fours(at, k.big_endian_fours);
  const uint32x4_t entering = load_fours(at + m, k.big_endian_fours);
  uint64x2_t low =
      vmull_u32(vget_low_u32(leaving), vget_low_u32(k.negated_shifted_power));
  uint64x2_t high = vmull_high_u32(leaving, k.negated_shifted_power);
  low = vmlal_n_u32(low, vget_low_u32(h), 5);
  high = vmlal_high_n_u32(high, h, 5);
  const uint32x4_t carries =
      vuzp2q_u32(vreinterpretq_u32_u64(low), vreinterpretq_u32_u64(high));
  low = vmlsl_u32(low, vget_low_u32(carries), vget_low_u32(k.modulus));
  high = vmlsl_high_u32(high, carries, k.modulus);
  const uint32x4_t words =
      vuzp1q_u32(vreinterpretq_u32_u64(low), vreinterpretq_u32_u64(high));
  const uint32x4_t small =
      vuzp2q_u32(vreinterpretq_u32_u64(low), vreinterpretq_u32_u64(high));
  const uint32x4_t sum = vaddq_u32(words, vmlaq_n_u32(entering, small, 5));
  // All ones where the sum wrapped: subtracting 5 times all ones adds 5.
  const uint32x4_t wrapped = vcltq_u32(sum, words);
  return vmlsq_n_u32(sum, wrapped, 5);
}

// All ones in the lanes that equal the pattern's hash. Only patterns whose
// hash is below 5 need the second comparison.
template <bool may_hold_p_plus_q>
inline uint32x4_t lanes_equal(uint32x4_t h, const neon_constants& k) {
  const uint32x4_t equal = vceqq_u32(h, k.pattern_hash);
  if constexpr (!may_hold_p_plus_q) return equal;
  return vorrq_u32(equal, vceqq_u32(h, k.pattern_hash_plus_q));
}

// Bit r set where lane r is all ones.
inline std::uint64_t lane_bits(uint32x4_t equal) {
  constexpr std::array<std::uint32_t, 4> bits = {1, 2, 4, 8};
  return vaddvq_u32(vandq_u32(equal, vld1q_u32(bits.data())));
}

// Rolls one block of a chain again from its start, noting which windows
// equal the pattern's hash.
template <bool may_hold_p_plus_q>
std::uint64_t block_candidates(const window_range_search& search,
                               const neon_constants& k, uint32x4_t h,
                               const hash_chain& chain) {
  const char* const at = search.text.data() + chain.window;
  std::uint64_t candidates = 0;
  for (std::size_t step = 0; step < BLOCK_WINDOWS / 4; ++step) {
    candidates |= lane_bits(lanes_equal<may_hold_p_plus_q>(h, k)) << (4 * step);
    h = roll_four(h, at + 4 * step, search.pattern.size(), k);
  }
  return candidates;
}

// Runs one block of 64 windows in each of `count` chains, step by step in
// lockstep: a step's reductions wait on the one before in the same chain, so
// the chains fill each other's waits. Most blocks hold no hash hit, so the
// steps only gather whether any lane hit; a chain that did is rolled again
// from the block's start, noting which windows hit, and those are confirmed.
template <std::size_t count, bool may_hold_p_plus_q>
void run_neon_blocks(const window_range_search& search, const neon_constants& k,
                     uint32x4_t* lanes, hash_chain* chains,
                     std::uint64_t* hits) {
  const char* const text = search.text.data();
  const std::size_t m = search.pattern.size();
  // Local copies, so that the lanes stay in registers across the steps.
  uint32x4_t h[count];
  const char* at[count];
  uint32x4_t any_hit[count];
  for (std::size_t c = 0; c < count; ++c) {
    h[c] = lanes[c];
    at[c] = text + chains[c].window;
    any_hit[c] = vdupq_n_u32(0);
  }
  for (std::size_t step = 0; step < BLOCK_WINDOWS / 4; ++step) {
    for (std::size_t c = 0; c < count; ++c) {
      any_hit[c] =
          vorrq_u32(any_hit[c], lanes_equal<may_hold_p_plus_q>(h[c], k));
      h[c] = roll_four(h[c], at[c] + 4 * step, m, k);
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    if (vmaxvq_u32(any_hit[c]) != 0) {
      confirm_hits(
          search, chains[c].window,
          block_candidates<may_hold_p_plus_q>(search, k, lanes[c], chains[c]),
          hits);
    }
    lanes[c] = h[c];
    chains[c].window += BLOCK_WINDOWS;
    chains[c].hash = exact_hash(vgetq_lane_u32(h[c], 0));
  }
}

// The lanes of `count` chains, each the hashes of its four windows from its
// own.
void start_lanes(const window_range_search& search, const hash_chain* chains,
                 std::size_t count, uint32x4_t* lanes) {
  for (std::size_t c = 0; c < count; ++c) {
    const std::array<hash_value, 4> h =
        four_window_hashes(search, chains[c].window, chains[c].hash);
    const std::array<std::uint32_t, 4> values = {
        static_cast<std::uint32_t>(h[0]), static_cast<std::uint32_t>(h[1]),
        static_cast<std::uint32_t>(h[2]), static_cast<std::uint32_t>(h[3])};
    lanes[c] = vld1q_u32(values.data());
  }
}

// The NEON kernel's chains, a vector of four windows each.
template <bool may_hold_p_plus_q>
struct neon_marker {
  static constexpr std::size_t chain_count = CHAINS;
  static constexpr std::size_t overread = VECTOR_LOAD_BYTES;
  neon_marker(const window_range_search& marked, std::uint64_t* marks)
      : search(marked), k(make_neon_constants(marked)), hits(marks) {}

  const window_range_search& search;
  const neon_constants k;
  std::uint64_t* hits;
  uint32x4_t side_by_side[CHAINS] = {};
  uint32x4_t alone = {};

  void start_side_by_side(const hash_chain* chains) {
    start_lanes(search, chains, CHAINS, side_by_side);
  }
  void run_side_by_side(hash_chain* chains) {
    run_neon_blocks<CHAINS, may_hold_p_plus_q>(search, k, side_by_side, chains,
                                               hits);
  }
  void start_alone(const hash_chain& chain) {
    start_lanes(search, &chain, 1, &alone);
  }
  void run_alone(hash_chain& chain, std::size_t /*c*/) {
    run_neon_blocks<1, may_hold_p_plus_q>(search, k, &alone, &chain, hits);
  }
  void finish_serially(const hash_chain& chain, std::size_t /*c*/) {
    search_windows_serially(search, chain.window, chain.end, chain.hash, hits);
  }
};

}  // namespace

void search_windows_neon(const window_range_search& search,
                         std::uint64_t* hits) {
  if (has_second_form(search.pattern_hash)) {
    neon_marker<true> run(search, hits);
    run_chains(search, run);
  } else {
    neon_marker<false> run(search, hits);
    run_chains(search, run);
  }
}

// --- The set kernel: the same chains and four-window steps, but each lane's
// hash is looked up in the class's bit filter instead of being compared with
// one pattern's hash. NEON has no gather, so the steps compute the lanes'
// filter slots four at a time and the block then reads the filter words one
// by one.
namespace {

struct neon_set_constants {
  neon_constants roll;
  uint32x4_t slot_mix;
  int32x4_t slot_shift;  // negative: a right shift by filter_shift
};

neon_set_constants make_neon_set_constants(const set_scan& scan) {
  return neon_set_constants{
      make_neon_constants(class_window_search(scan)), vdupq_n_u32(SLOT_MIX),
      vdupq_n_s32(-static_cast<std::int32_t>(scan.group.filter_shift))};
}

// One block of 64 windows in each of `count` chains, in lockstep as
// run_neon_blocks runs them. The lanes' hashes and filter slots are kept for
// the block (as filter_admits computes a slot: the lane's 32 bits times
// SLOT_MIX modulo 2^32, shifted down), and the windows whose filter bit is
// set are confirmed after it. Blocks start at multiples of 64: with a stride
// of 4, the first lane's windows are the ones looked up.
template <std::size_t count>
void run_neon_set_blocks(const set_scan& scan, const neon_set_constants& k,
                         uint32x4_t* lanes, hash_chain* chains,
                         std::vector<block_hit>* const* found) {
  constexpr std::size_t steps = BLOCK_WINDOWS / 4;
  const std::size_t looked_up = scan.group.stride == 1 ? 4 : 1;
  const char* const text = scan.text.data();
  const std::size_t m = scan.group.window;
  const std::uint64_t* const filter = scan.group.filter.data();
  alignas(16) std::uint32_t hashes[count][steps][4];
  alignas(16) std::uint32_t slots[count][steps][4];
  uint32x4_t h[count];
  const char* at[count];
  for (std::size_t c = 0; c < count; ++c) {
    h[c] = lanes[c];
    at[c] = text + chains[c].window;
  }
  for (std::size_t step = 0; step < steps; ++step) {
    for (std::size_t c = 0; c < count; ++c) {
      vst1q_u32(hashes[c][step], h[c]);
      vst1q_u32(slots[c][step],
                vshlq_u32(vmulq_u32(h[c], k.slot_mix), k.slot_shift));
      h[c] = roll_four(h[c], at[c] + 4 * step, m, k.roll);
    }
  }
  for (std::size_t c = 0; c < count; ++c) {
    for (std::size_t step = 0; step < steps; ++step) {
      for (std::size_t r = 0; r < looked_up; ++r) {
        const std::uint32_t slot = slots[c][step][r];
        if ((filter[slot / 64] & filter_bit(slot)) != 0) {
          confirm_set_window(scan, chains[c].window + 4 * step + r,
                             hashes[c][step][r], *found[c]);
        }
      }
    }
    lanes[c] = h[c];
    chains[c].window += BLOCK_WINDOWS;
    chains[c].hash = exact_hash(vgetq_lane_u32(h[c], 0));
  }
}

struct neon_set_runner {
  static constexpr std::size_t chain_count = CHAINS;
  static constexpr std::size_t overread = VECTOR_LOAD_BYTES;
  neon_set_runner(const set_scan& scanned, const window_range_search& windows,
                  const chain_hit_lists& lists)
      : scan(scanned),
        search(windows),
        k(make_neon_set_constants(scanned)),
        found(lists) {}

  const set_scan& scan;
  const window_range_search& search;
  const neon_set_constants k;
  const chain_hit_lists& found;
  uint32x4_t side_by_side[CHAINS] = {};
  uint32x4_t alone = {};

  void start_side_by_side(const hash_chain* chains) {
    start_lanes(search, chains, CHAINS, side_by_side);
  }
  void run_side_by_side(hash_chain* chains) {
    run_neon_set_blocks<CHAINS>(scan, k, side_by_side, chains,
                                found.of_chain.data());
  }
  void start_alone(const hash_chain& chain) {
    start_lanes(search, &chain, 1, &alone);
  }
  void run_alone(hash_chain& chain, std::size_t c) {
    run_neon_set_blocks<1>(scan, k, &alone, &chain, &found.of_chain[c]);
  }
  void finish_serially(const hash_chain& chain, std::size_t c) {
    scan_set_serially(scan, chain.window, chain.end, chain.hash,
                      *found.of_chain[c]);
  }
};

}  // namespace

void scan_set_neon(const set_scan& scan, std::vector<block_hit>& hits) {
  const window_range_search search = class_window_search(scan);
  const chain_hit_lists found = begin_chain_hits(hits);
  neon_set_runner run(scan, search, found);
  run_chains(search, run);
  join_chain_hits(found, CHAINS);
}

}  // namespace matcher::internal
