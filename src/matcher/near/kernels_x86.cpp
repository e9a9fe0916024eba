// The few-seeds kernels of the near search for x86-64, compiled for their
// instruction sets function by function and run only where the processor
// has them. Each compares the first bytes of every seed with a vector of
// text positions at once: the byte at position p + j with the seed's byte j,
// for all p of the vector in one comparison, the results ANDed over j.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "matcher/near/near.h"

namespace matcher::internal {
namespace {

// Bytes of each seed the vectors compare, and the most of any seed: a
// vector of positions at p reads up to p + reach - 1 + its width.
struct compared_bytes {
  std::array<std::size_t, FEW_SEEDS> of_seed{};
  std::size_t reach = 1;
};

compared_bytes bytes_to_compare(const near_tables& near) {
  compared_bytes compared;
  for (std::size_t s = 0; s < near.seed_bytes.size(); ++s) {
    compared.of_seed[s] =
        std::min(near.seed_bytes[s].size(), COMPARED_SEED_BYTES);
    compared.reach = std::max(compared.reach, compared.of_seed[s]);
  }
  return compared;
}

// Adds the seed at w when the rest of it, past the bytes compared, matches
// too and it ends in the text.
void add_if_whole(const near_tables& near, std::string_view text, std::size_t s,
                  std::size_t compared, std::size_t w,
                  std::vector<block_hit>& hits) {
  const std::string& seed = near.seed_bytes[s];
  if (w + seed.size() > text.size()) return;
  if (seed.size() > compared &&
      std::memcmp(text.data() + w + compared, seed.data() + compared,
                  seed.size() - compared) != 0) {
    return;
  }
  hits.push_back(
      {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(s)});
}

}  // namespace

__attribute__((target("avx2"))) void find_few_seeds_avx2(
    const near_tables& near, std::string_view text,
    std::vector<block_hit>& hits) {
  constexpr std::size_t width = 32;
  hits.clear();
  const std::size_t seeds = near.seed_bytes.size();
  const compared_bytes compared = bytes_to_compare(near);
  __m256i needles[FEW_SEEDS][COMPARED_SEED_BYTES];
  for (std::size_t s = 0; s < seeds; ++s) {
    for (std::size_t j = 0; j < compared.of_seed[s]; ++j) {
      needles[s][j] = _mm256_set1_epi8(near.seed_bytes[s][j]);
    }
  }
  const char* const bytes = text.data();
  std::size_t p = 0;
  for (; p + width + compared.reach - 1 <= text.size(); p += width) {
    for (std::size_t s = 0; s < seeds; ++s) {
      auto mask = ~0u;
      for (std::size_t j = 0; j < compared.of_seed[s]; ++j) {
        const __m256i at =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + p + j));
        mask &= static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(at, needles[s][j])));
      }
      const std::uint64_t matched = mask;
      for_each_marked(&matched, 1, [&](std::size_t r) {
        add_if_whole(near, text, s, compared.of_seed[s], p + r, hits);
      });
    }
  }
  find_few_seeds_from(near, text, p, hits);
}

__attribute__((target("avx512f,avx512bw"))) void find_few_seeds_avx512(
    const near_tables& near, std::string_view text,
    std::vector<block_hit>& hits) {
  constexpr std::size_t width = 64;
  hits.clear();
  const std::size_t seeds = near.seed_bytes.size();
  const compared_bytes compared = bytes_to_compare(near);
  __m512i needles[FEW_SEEDS][COMPARED_SEED_BYTES];
  for (std::size_t s = 0; s < seeds; ++s) {
    for (std::size_t j = 0; j < compared.of_seed[s]; ++j) {
      needles[s][j] = _mm512_set1_epi8(near.seed_bytes[s][j]);
    }
  }
  const char* const bytes = text.data();
  std::size_t p = 0;
  for (; p + width + compared.reach - 1 <= text.size(); p += width) {
    for (std::size_t s = 0; s < seeds; ++s) {
      __mmask64 mask = ~__mmask64{0};
      for (std::size_t j = 0; j < compared.of_seed[s]; ++j) {
        mask &= _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(bytes + p + j),
                                       needles[s][j]);
      }
      const std::uint64_t matched = mask;
      for_each_marked(&matched, 1, [&](std::size_t r) {
        add_if_whole(near, text, s, compared.of_seed[s], p + r, hits);
      });
    }
  }
  find_few_seeds_from(near, text, p, hits);
}

__attribute__((target("avx2,popcnt"))) bool codes_within_budget_avx2(
    const near_motif& motif, const char* window) {
  // A byte's base is the AND of what its low and its high nibble allow:
  // A 0x41, C 0x43, G 0x47, T 0x54 and U 0x55 (as T); every other byte,
  // lower case and 0x80 up included, gets none.
  const __m256i low_nibble_bases = _mm256_setr_epi8(
      0, BASE_A, 0, BASE_C, BASE_T, BASE_T, 0, BASE_G, 0, 0, 0, 0, 0, 0, 0, 0,
      0, BASE_A, 0, BASE_C, BASE_T, BASE_T, 0, BASE_G, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i high_nibble_bases =
      _mm256_setr_epi8(0, 0, 0, 0, BASE_A | BASE_C | BASE_G, BASE_T, 0, 0, 0, 0,
                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, BASE_A | BASE_C | BASE_G,
                       BASE_T, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i text =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window));
  const __m256i bases = _mm256_and_si256(
      _mm256_shuffle_epi8(low_nibble_bases, _mm256_and_si256(text, nibble)),
      _mm256_shuffle_epi8(
          high_nibble_bases,
          _mm256_and_si256(_mm256_srli_epi16(text, 4), nibble)));
  const __m256i own = _mm256_loadu_si256(
      reinterpret_cast<const __m256i*>(motif.own_vector.data()));
  const __m256i wanted = _mm256_loadu_si256(
      reinterpret_cast<const __m256i*>(motif.bases_vector.data()));
  const auto equal = static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(text, own)));
  const auto no_base =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(
          _mm256_and_si256(bases, wanted), _mm256_setzero_si256())));
  const std::uint32_t differing =
      (~equal & motif.exact_positions) | (no_base & motif.code_positions);
  return static_cast<std::size_t>(__builtin_popcount(differing)) <=
         motif.max_mismatches;
}

}  // namespace matcher::internal
