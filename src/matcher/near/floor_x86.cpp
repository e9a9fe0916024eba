// The floor scan's vector kernels for x86-64, compiled for their instruction
// sets function by function and run only where the processor has them
// (see floor_scan.h): a window's three words against four motifs at once
// with AVX2, eight with AVX-512, whose VPOPCNTQ counts each lane's bits.
#include <immintrin.h>

#include <algorithm>

#include "matcher/near/floor_scan.h"

namespace matcher::internal {
namespace {

// The set bits of each 64-bit lane: each nibble's count looked up in a
// table of 16, the bytes' counts summed by lane.
__attribute__((target("avx2"))) __m256i lane_bit_counts(__m256i x) {
  const __m256i counts =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1,
                       2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_shuffle_epi8(counts, _mm256_and_si256(x, nibble));
  const __m256i high = _mm256_shuffle_epi8(
      counts, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
  return _mm256_sad_epu8(_mm256_add_epi8(low, high), _mm256_setzero_si256());
}

__attribute__((target("avx2"))) __m256i load_lanes(const std::uint64_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

}  // namespace

__attribute__((target("avx2,popcnt"))) void floor_candidates_avx2(
    const floor_table& floor, const text_planes& planes, std::size_t first,
    std::size_t end, std::vector<block_hit>& out) {
  constexpr std::size_t lanes = 4;
  const std::size_t count = floor.patterns.size();
  // A lane is a candidate where its count is below max_mismatches + 1.
  const __m256i limit =
      _mm256_set1_epi64x(static_cast<long long>(floor.max_mismatches) + 1);
  for (std::size_t tile = 0; tile < count; tile += FLOOR_TILE) {
    const std::size_t tile_end = std::min(count, tile + FLOOR_TILE);
    const std::size_t vectors_end = tile + (tile_end - tile) / lanes * lanes;
    for (std::size_t w = first; w < end; ++w) {
      const std::uint64_t low = plane_bits_at(planes.low, w);
      const std::uint64_t high = plane_bits_at(planes.high, w);
      const std::uint64_t apart = plane_bits_at(planes.apart, w);
      const __m256i low_lanes = _mm256_set1_epi64x(static_cast<long long>(low));
      const __m256i high_lanes =
          _mm256_set1_epi64x(static_cast<long long>(high));
      const __m256i apart_lanes =
          _mm256_set1_epi64x(static_cast<long long>(apart));
      for (std::size_t e = tile; e < vectors_end; e += lanes) {
        const __m256i differing = _mm256_and_si256(
            _mm256_or_si256(
                _mm256_or_si256(
                    _mm256_xor_si256(load_lanes(&floor.low[e]), low_lanes),
                    _mm256_xor_si256(load_lanes(&floor.high[e]), high_lanes)),
                apart_lanes),
            load_lanes(&floor.compared[e]));
        auto within =
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(
                _mm256_cmpgt_epi64(limit, lane_bit_counts(differing)))));
        for (; within != 0; within &= within - 1) {
          out.push_back(
              {static_cast<std::uint32_t>(w),
               static_cast<std::uint32_t>(
                   e + static_cast<unsigned>(__builtin_ctz(within)))});
        }
      }
      for (std::size_t e = vectors_end; e < tile_end; ++e) {
        const std::uint64_t differing =
            ((low ^ floor.low[e]) | (high ^ floor.high[e]) | apart) &
            floor.compared[e];
        if (static_cast<std::size_t>(__builtin_popcountll(differing)) <=
            floor.max_mismatches) {
          out.push_back(
              {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(e)});
        }
      }
    }
  }
}

namespace {

// The 64 positions of each plane from window w on, in every lane.
struct window_lanes {
  __m512i low;
  __m512i high;
  __m512i apart;
};

__attribute__((target("avx512f"))) window_lanes lanes_of_window(
    const text_planes& planes, std::size_t w) {
  return {
      _mm512_set1_epi64(static_cast<long long>(plane_bits_at(planes.low, w))),
      _mm512_set1_epi64(static_cast<long long>(plane_bits_at(planes.high, w))),
      _mm512_set1_epi64(
          static_cast<long long>(plane_bits_at(planes.apart, w)))};
}

// The lanes of eight motifs whose count at the window is within max_mismatches.
__attribute__((target("avx512f,avx512vpopcntdq"))) __mmask8 within_at(
    const window_lanes& window, __m512i low, __m512i high, __m512i compared,
    __m512i max_mismatches) {
  const __m512i differing = _mm512_and_si512(
      _mm512_or_si512(_mm512_or_si512(_mm512_xor_si512(low, window.low),
                                      _mm512_xor_si512(high, window.high)),
                      window.apart),
      compared);
  return _mm512_cmple_epu64_mask(_mm512_popcnt_epi64(differing),
                                 max_mismatches);
}

// The candidates of window `w` among the motifs from `first` on: a bit per
// motif in `lanes`.
void append_lanes(unsigned lanes, std::size_t w, std::size_t first,
                  std::vector<block_hit>& out) {
  for (unsigned bits = lanes; bits != 0; bits &= bits - 1) {
    out.push_back({static_cast<std::uint32_t>(w),
                   static_cast<std::uint32_t>(
                       first + static_cast<unsigned>(__builtin_ctz(bits)))});
  }
}

}  // namespace

// Four windows at a time against each vector of motifs, which is then read
// once for all four; a branch only where any of them has a candidate.
__attribute__((target("avx512f,avx512vpopcntdq"))) void floor_candidates_avx512(
    const floor_table& floor, const text_planes& planes, std::size_t first,
    std::size_t end, std::vector<block_hit>& out) {
  constexpr std::size_t lanes = 8;
  constexpr std::size_t windows = 4;
  const std::size_t count = floor.patterns.size();
  const std::uint64_t* const lows = floor.low.data();
  const std::uint64_t* const highs = floor.high.data();
  const std::uint64_t* const compareds = floor.compared.data();
  const __m512i max_mismatches =
      _mm512_set1_epi64(static_cast<long long>(floor.max_mismatches));
  for (std::size_t tile = 0; tile < count; tile += FLOOR_TILE) {
    const std::size_t tile_end = std::min(count, tile + FLOOR_TILE);
    for (std::size_t w = first; w < end; w += windows) {
      // Windows past `end` are compared too (the planes reach them) and
      // their candidates dropped.
      const window_lanes at[windows] = {
          lanes_of_window(planes, w), lanes_of_window(planes, w + 1),
          lanes_of_window(planes, w + 2), lanes_of_window(planes, w + 3)};
      for (std::size_t e = tile; e < tile_end; e += lanes) {
        // The last vector of a tile may hold fewer motifs: the lanes past
        // them are neither read nor reported.
        const auto live = static_cast<__mmask8>(
            tile_end - e >= lanes ? 0xFF : (1u << (tile_end - e)) - 1);
        const __m512i low = _mm512_maskz_loadu_epi64(live, lows + e);
        const __m512i high = _mm512_maskz_loadu_epi64(live, highs + e);
        const __m512i compared = _mm512_maskz_loadu_epi64(live, compareds + e);
        __mmask8 within[windows];
        for (std::size_t r = 0; r < windows; ++r) {
          within[r] =
              within_at(at[r], low, high, compared, max_mismatches) & live;
        }
        if ((within[0] | within[1] | within[2] | within[3]) == 0) continue;
        for (std::size_t r = 0; r < windows && w + r < end; ++r) {
          append_lanes(within[r], w + r, e, out);
        }
      }
    }
  }
}

namespace {

__attribute__((target("avx2"))) std::uint64_t byte_marks(__m256i x) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(x))};
}

// The three masks of the 32 bytes at `at`: which are C or T (the low bit),
// G or T (the high bit), and no base.
__attribute__((target("avx2"))) void plane_marks(const char* at,
                                                 std::uint64_t (&marks)[3]) {
  const __m256i bytes =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i is_a = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('A'));
  const __m256i is_c = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('C'));
  const __m256i is_g = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('G'));
  const __m256i is_t = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('T'));
  marks[0] = byte_marks(_mm256_or_si256(is_c, is_t));
  marks[1] = byte_marks(_mm256_or_si256(is_g, is_t));
  marks[2] = ~byte_marks(_mm256_or_si256(_mm256_or_si256(is_a, is_c),
                                         _mm256_or_si256(is_g, is_t))) &
             0xFFFFFFFFu;
}

}  // namespace

__attribute__((target("avx2"))) void plane_text_avx2(std::string_view text,
                                                     text_planes& planes) {
  std::size_t w = 0;
  for (; w * 64 + 64 <= text.size(); ++w) {
    std::uint64_t first[3];
    std::uint64_t second[3];
    plane_marks(text.data() + w * 64, first);
    plane_marks(text.data() + w * 64 + 32, second);
    planes.low[w] = first[0] | (second[0] << 32);
    planes.high[w] = first[1] | (second[1] << 32);
    planes.apart[w] = first[2] | (second[2] << 32);
  }
  if (w * 64 < text.size()) plane_words(text, w, planes);
}

__attribute__((target("avx512f,avx512bw"))) void plane_text_avx512(
    std::string_view text, text_planes& planes) {
  const __m512i a = _mm512_set1_epi8('A');
  const __m512i c = _mm512_set1_epi8('C');
  const __m512i g = _mm512_set1_epi8('G');
  const __m512i t = _mm512_set1_epi8('T');
  std::size_t w = 0;
  for (; w * 64 + 64 <= text.size(); ++w) {
    const __m512i bytes = _mm512_loadu_si512(text.data() + w * 64);
    const std::uint64_t is_a = _mm512_cmpeq_epi8_mask(bytes, a);
    const std::uint64_t is_c = _mm512_cmpeq_epi8_mask(bytes, c);
    const std::uint64_t is_g = _mm512_cmpeq_epi8_mask(bytes, g);
    const std::uint64_t is_t = _mm512_cmpeq_epi8_mask(bytes, t);
    planes.low[w] = is_c | is_t;
    planes.high[w] = is_g | is_t;
    planes.apart[w] = ~(is_a | is_c | is_g | is_t);
  }
  if (w * 64 < text.size()) plane_words(text, w, planes);
}

}  // namespace matcher::internal
