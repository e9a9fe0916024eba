// Word checks: a window compared with its motif, eight bytes at a time
// where the motif has no codes, else byte by byte through the text bytes'
// bases (see confirm.h).
#include "matcher/near/confirm.h"

#include <bit>
#include <cstring>

#include "matcher/near/iupac.h"

namespace matcher::internal {
namespace {

constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7Fu;

// The first byte of a word read from memory is its lowest: the last word of
// a window is shifted right to drop bytes already counted.
static_assert(std::endian::native == std::endian::little);

std::uint64_t load_word(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace

// The bytes of x that are not 0: the top bit of each marks one, and a
// multiplication adds the marks up in the top byte (without the POPCNT
// instruction, which the portable build may not use, std::popcount is a
// library call).
unsigned nonzero_bytes(std::uint64_t x) {
  constexpr std::uint64_t ONE_PER_BYTE = 0x0101010101010101u;
  const std::uint64_t top = ((x & LOW_SEVEN_BITS) + LOW_SEVEN_BITS) | x;
  return static_cast<unsigned>((((top >> 7) & ONE_PER_BYTE) * ONE_PER_BYTE) >>
                               56);
}

// Whether the m bytes at `window` and `pattern` differ in at most
// `max_mismatches` bytes, compared eight at a time. Most windows a seed places
// differ in many bytes, but where they pass max_mismatches is random: a branch
// on it at every word would mostly be mispredicted, so the count stops early
// only after every 32 bytes. The last word is read where it ends at byte m, its
// bytes counted before shifted out.
bool bytes_within_budget(const char* window, const char* pattern, std::size_t m,
                         std::size_t max_mismatches) {
  std::size_t differing = 0;
  if (m < 8) {
    for (std::size_t j = 0; j < m; ++j) {
      differing += window[j] != pattern[j] ? 1 : 0;
    }
    return differing <= max_mismatches;
  }
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    differing += nonzero_bytes(load_word(window + j) ^ load_word(pattern + j));
    if (j % 32 == 24 && differing > max_mismatches) return false;
  }
  if (j < m) {
    const std::uint64_t last =
        load_word(window + m - 8) ^ load_word(pattern + m - 8);
    differing += nonzero_bytes(last >> (8 * (j + 8 - m)));
  }
  return differing <= max_mismatches;
}

// Whether the window matches the motif within max_mismatches. Positions with a
// code are compared through the text byte's base, one by one.
bool within_budget(const near_motif& motif, const char* window) {
  const std::size_t m = motif.pattern.size();
  const char* const pattern = motif.pattern.data();
  if (motif.bases.empty()) {
    return bytes_within_budget(window, pattern, m, motif.max_mismatches);
  }
  // As above, without a branch on each byte; a code's own byte is none.
  std::size_t differing = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const auto c = static_cast<unsigned char>(window[j]);
    const bool match =
        c == motif.own_bytes[j] || (TEXT_BASES[c] & motif.bases[j]) != 0;
    differing += match ? 0 : 1;
    if (j % 32 == 31 && differing > motif.max_mismatches) return false;
  }
  return differing <= motif.max_mismatches;
}

namespace {

// Whether the motif matches the window at `start`, which lies in the text.
bool confirm_window(const seeded_search& search, const near_motif& motif,
                    std::size_t start) {
  const char* const window = search.text.data() + start;
#if defined(RKFIND_HAVE_X86_KERNELS)
  if (search.vector_confirm && motif.code_vectors &&
      start + CODE_VECTOR_BYTES <= search.text.size()) {
    return codes_within_budget_avx2(motif, window);
  }
#endif
  return within_budget(motif, window);
}

}  // namespace

bool holds_piece(const near_motif& motif, std::size_t piece,
                 const char* window) {
  const seed_piece p = motif.pieces[piece];
  if (motif.bases.empty()) {
    return std::memcmp(window + p.begin, motif.pattern.data() + p.begin,
                       p.end - p.begin) == 0;
  }
  for (std::size_t j = p.begin; j < p.end; ++j) {
    const auto c = static_cast<unsigned char>(window[j]);
    if (c != motif.own_bytes[j] && (TEXT_BASES[c] & motif.bases[j]) == 0) {
      return false;
    }
  }
  return true;
}

namespace {

// Pieces past which a window's comparison costs more than a look at one
// piece: with a large max_mismatches it stops only after K + 1 differing bytes.
constexpr std::size_t MANY_PIECES = 8;

// Whether a window that the motif's later piece placed is reported through
// the piece before, checked ahead of the costly comparison for a motif of
// many pieces: in a run (of A, say) that holds many of its pieces, every
// piece places the same windows, and all but the first are turned away
// here at once.
bool turned_away_early(const near_motif& motif, std::uint32_t piece,
                       const char* window) {
  return motif.pieces.size() > MANY_PIECES && piece > 0 &&
         holds_piece(motif, piece - 1, window);
}

}  // namespace

// Whether the seed `seed` found at `at` places a window within the bounds
// that matches its pattern (not muted); if so, that is `found`. A window
// that holds several of its pattern's pieces is found by the seeds of each:
// it is reported through the first alone, so that no list of the search
// holds it twice.
bool place_and_confirm(const seeded_search& search, std::uint32_t seed,
                       std::size_t at, bool check_piece, block_hit& found) {
  const near_tables& near = *search.set.near;
  const seed_origin origin = near.origins[seed];
  if (at < origin.offset) return false;
  const std::size_t start = at - origin.offset;
  const near_motif& motif = near.motifs[origin.motif];
  const std::size_t end = start + motif.pattern.size();
  if (start >= search.bounds.starts_end || end <= search.bounds.ends_after ||
      end > search.text.size() || is_muted(search.set, origin.motif)) {
    return false;
  }
  const char* const window = search.text.data() + start;
  if ((check_piece && !holds_piece(motif, origin.piece, window)) ||
      turned_away_early(motif, origin.piece, window) ||
      !confirm_window(search, motif, start)) {
    return false;
  }
  for (std::uint32_t k = 0; k < origin.piece; ++k) {
    if (holds_piece(motif, k, window)) return false;
  }
  found = {static_cast<std::uint32_t>(start), origin.motif};
  return true;
}

}  // namespace matcher::internal
