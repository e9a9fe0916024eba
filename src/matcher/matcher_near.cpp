// Near matches: seeds found by the exact set search and confirmed over the
// whole window, or a scan of every window where no seed is worth searching
// for (see matcher_near.h).
#include "matcher/matcher_near.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

namespace matcher::internal {
namespace {

constexpr std::uint8_t BASES_ACG = BASE_A | BASE_C | BASE_G;

// The bases an upper-case IUPAC code stands for (U as T); 0 for any other
// byte.
constexpr std::uint8_t code_bases(unsigned char code) {
  switch (code) {
    case 'A':
      return BASE_A;
    case 'C':
      return BASE_C;
    case 'G':
      return BASE_G;
    case 'T':
    case 'U':
      return BASE_T;
    case 'R':
      return BASE_A | BASE_G;
    case 'Y':
      return BASE_C | BASE_T;
    case 'S':
      return BASE_C | BASE_G;
    case 'W':
      return BASE_A | BASE_T;
    case 'K':
      return BASE_G | BASE_T;
    case 'M':
      return BASE_A | BASE_C;
    case 'B':
      return BASE_C | BASE_G | BASE_T;
    case 'D':
      return BASE_A | BASE_G | BASE_T;
    case 'H':
      return BASE_A | BASE_C | BASE_T;
    case 'V':
      return BASE_A | BASE_C | BASE_G;
    case 'N':
      return BASE_A | BASE_C | BASE_G | BASE_T;
    default:
      return 0;
  }
}

// The base a text byte is: upper-case A, C, G, T, or U read as T, the codes
// of one base; 0 for any other byte, N and lower case included.
constexpr std::uint8_t base_of(unsigned char byte) {
  const std::uint8_t bases = code_bases(byte);
  return std::has_single_bit(bases) ? bases : 0;
}

// A table, as the confirmation looks a text byte's base up for every byte it
// compares with a code.
constexpr std::array<std::uint8_t, 256> TEXT_BASES = [] {
  std::array<std::uint8_t, 256> bases{};
  for (unsigned c = 0; c < 256; ++c) bases[c] = base_of(c);
  return bases;
}();

// Whether a text byte matches a pattern byte: through the bases of the
// pattern byte's code with `iupac`, where it is one, else by equality.
bool near_bytes_match(char pattern_byte, char text_byte, bool iupac) {
  const std::uint8_t code =
      iupac ? code_bases(static_cast<unsigned char>(pattern_byte)) : 0;
  if (code == 0) return pattern_byte == text_byte;
  return (code & TEXT_BASES[static_cast<unsigned char>(text_byte)]) != 0;
}

}  // namespace

position_list find_near_occurrences_scalar(std::string_view pattern,
                                           std::string_view text,
                                           const near_options& near) {
  if (pattern.empty()) return find_occurrences_scalar(pattern, text);
  position_list positions;
  const std::size_t m = pattern.size();
  for (std::size_t w = 0; m <= text.size() && w <= text.size() - m; ++w) {
    std::uint64_t differing = 0;
    for (std::size_t j = 0; j < m; ++j) {
      if (!near_bytes_match(pattern[j], text[w + j], near.iupac)) ++differing;
    }
    if (differing <= near.max_mismatches) {
      positions.push_back(static_cast<std::int64_t>(w));
    }
  }
  return positions;
}

std::vector<text_hit> find_near_set_scalar(
    const std::vector<std::string_view>& patterns, std::string_view text,
    const near_options& near) {
  return hits_of_each_pattern(
      patterns, text, [&](std::string_view pattern, std::string_view within) {
        return find_near_occurrences_scalar(pattern, within, near);
      });
}

namespace {

// --- Planning: how each pattern is searched.

// Seeds shorter than this start too many windows to confirm: a 3-byte piece
// of DNA occurs at one position in 64.
constexpr std::size_t SHORTEST_SEED = 4;
// A piece is listed as at most this many strings, and a pattern as at most
// MOST_MOTIF_SEEDS; beyond that the scan is cheaper than the lookups.
constexpr std::size_t MOST_PIECE_STRINGS = 64;
constexpr std::size_t MOST_MOTIF_SEEDS = 256;
// Pieces are placed around codes by a search over every placement, of
// pieces up to LONGEST_PLACED_SEED bytes, for patterns where that table
// stays small; longer patterns are cut evenly.
constexpr std::size_t LONGEST_PLACED_SEED = 32;
constexpr std::size_t MOST_PLACEMENT_CELLS = std::size_t{1} << 14;

// The index pays for seeds of up to 7 bytes, which start windows densely.
// Longer seeds are rare enough in a text that the set search's filter turns
// away almost every window at once, and a key of 8 bytes would need a
// table of 256 KiB, out of the first-level cache. Keys have up to
// MOST_KEY_BITS bits.
constexpr std::size_t INDEXED_SHORTER_THAN = 8;
constexpr std::size_t MOST_KEY_BITS = 16;

struct piece {
  std::size_t begin;
  std::size_t end;
};

// The bytes a text may hold at position j of the pattern.
std::vector<char> bytes_matching(const near_motif& motif, std::size_t j) {
  const std::uint8_t bases = motif.bases.empty() ? 0 : motif.bases[j];
  if (bases == 0) return {motif.pattern[j]};
  std::vector<char> bytes;
  for (const char c : {'A', 'C', 'G', 'T', 'U'}) {
    if ((bases & base_of(static_cast<unsigned char>(c))) != 0) {
      bytes.push_back(c);
    }
  }
  return bytes;
}

std::size_t choices_at(const near_motif& motif, std::size_t j) {
  const std::uint8_t bases = motif.bases.empty() ? 0 : motif.bases[j];
  if (bases == 0) return 1;
  // T stands for both T and U.
  return static_cast<std::size_t>(
             std::popcount(static_cast<unsigned>(bases & BASES_ACG))) +
         ((bases & BASE_T) != 0 ? 2 : 0);
}

// The strings a piece matches, counted up to just past MOST_PIECE_STRINGS.
std::size_t strings_in(const near_motif& motif, piece p) {
  std::size_t strings = 1;
  for (std::size_t j = p.begin; j < p.end && strings <= MOST_PIECE_STRINGS;
       ++j) {
    strings *= choices_at(motif, j);
  }
  return strings;
}

std::vector<piece> even_pieces(std::size_t m, std::size_t count) {
  std::vector<piece> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    pieces.push_back({i * m / count, (i + 1) * m / count});
  }
  return pieces;
}

// The share of the positions of random DNA whose byte matches position j:
// a quarter for each base a code stands for (a U, rare in DNA, adds
// nothing to a T), a quarter for a byte compared as itself.
double dna_share_at(const near_motif& motif, std::size_t j) {
  const std::uint8_t bases = motif.bases.empty() ? 0 : motif.bases[j];
  return bases == 0 ? 0.25 : std::popcount(static_cast<unsigned>(bases)) / 4.0;
}

// The pieces of a pattern with codes: `count` disjoint pieces whose seeds
// start the fewest windows in random DNA (a piece starts the product of its
// positions' shares of them), by a table of the best placements of k pieces
// within the first i bytes. None when no placement stays under the cap on
// strings.
std::vector<piece> placed_pieces(const near_motif& motif, std::size_t count) {
  const std::size_t m = motif.pattern.size();
  constexpr double NONE = std::numeric_limits<double>::infinity();
  const std::size_t row = m + 1;
  std::vector<double> best((count + 1) * row, NONE);
  // The length of the last piece of the best placement, 0 where byte i - 1
  // lies outside every piece.
  std::vector<std::size_t> last((count + 1) * row, 0);
  std::fill(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(row), 0.0);
  for (std::size_t k = 1; k <= count; ++k) {
    for (std::size_t i = 1; i <= m; ++i) {
      double& cell = best[k * row + i];
      cell = best[k * row + i - 1];
      std::size_t strings = 1;
      double share = 1;
      for (std::size_t length = 1; length <= std::min(i, LONGEST_PLACED_SEED);
           ++length) {
        strings *= choices_at(motif, i - length);
        share *= dna_share_at(motif, i - length);
        if (strings > MOST_PIECE_STRINGS) break;
        if (length < SHORTEST_SEED) continue;
        const double rate = best[(k - 1) * row + i - length] + share;
        if (rate < cell) {
          cell = rate;
          last[k * row + i] = length;
        }
      }
    }
  }
  if (best[count * row + m] == NONE) return {};
  std::vector<piece> pieces;
  for (std::size_t k = count, i = m; k > 0;) {
    const std::size_t length = last[k * row + i];
    if (length == 0) {
      --i;
      continue;
    }
    pieces.push_back({i - length, i});
    i -= length;
    --k;
  }
  std::reverse(pieces.begin(), pieces.end());
  return pieces;
}

// K + 1 disjoint pieces of at least SHORTEST_SEED bytes whose strings stay
// under the caps, or none.
std::vector<piece> choose_pieces(const near_motif& motif) {
  const std::size_t m = motif.pattern.size();
  const std::size_t count = motif.budget + 1;
  if (m / count < SHORTEST_SEED) return {};
  std::vector<piece> pieces = even_pieces(m, count);
  if (motif.bases.empty()) return pieces;
  if ((count + 1) * (m + 1) <= MOST_PLACEMENT_CELLS) {
    pieces = placed_pieces(motif, count);
  }
  std::size_t total = 0;
  for (const piece p : pieces) {
    const std::size_t strings = strings_in(motif, p);
    if (strings > MOST_PIECE_STRINGS) return {};
    total += strings;
  }
  if (total > MOST_MOTIF_SEEDS) return {};
  return pieces;
}

// Every string the piece matches.
std::vector<std::string> expand(const near_motif& motif, piece p) {
  std::vector<std::string> strings = {""};
  for (std::size_t j = p.begin; j < p.end; ++j) {
    const std::vector<char> bytes = bytes_matching(motif, j);
    std::vector<std::string> longer;
    longer.reserve(strings.size() * bytes.size());
    for (const std::string& s : strings) {
      for (const char c : bytes) longer.push_back(s + c);
    }
    strings = std::move(longer);
  }
  return strings;
}

// Counters of `field_bits` bits hold up to K below their top bit, which
// marks a count that passed 2^(field_bits - 1) > K.
unsigned field_bits_for(std::size_t budget) {
  return static_cast<unsigned>(std::bit_width(budget)) + 1;
}

void prepare_scan(near_motif& motif) {
  const std::size_t m = motif.pattern.size();
  motif.field_bits = field_bits_for(motif.budget);
  if (m * motif.field_bits > 64) return;
  motif.mismatch_fields.assign(256, 0);
  for (unsigned c = 0; c < 256; ++c) {
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint8_t bases = motif.bases.empty() ? 0 : motif.bases[j];
      const bool match = bases == 0
                             ? static_cast<unsigned char>(motif.pattern[j]) == c
                             : (bases & base_of(c)) != 0;
      if (!match) {
        motif.mismatch_fields[c] |= std::uint64_t{1} << (j * motif.field_bits);
      }
    }
  }
}

// The vectors of the AVX2 confirmation, for a motif with codes that fits
// one.
void prepare_code_vectors(near_motif& motif) {
  if (motif.bases.empty() || motif.pattern.size() > CODE_VECTOR_BYTES) return;
  motif.code_vectors = true;
  for (std::size_t j = 0; j < motif.pattern.size(); ++j) {
    motif.own_vector[j] = static_cast<std::uint8_t>(motif.pattern[j]);
    motif.bases_vector[j] = motif.bases[j];
    (motif.bases[j] == 0 ? motif.exact_positions : motif.code_positions) |=
        std::uint32_t{1} << j;
  }
}

near_motif make_motif(std::string_view pattern, const near_options& near) {
  near_motif motif;
  motif.pattern = pattern;
  if (near.max_mismatches >= pattern.size()) {
    motif.route = near_route::every_window;
    return motif;
  }
  motif.budget = static_cast<std::size_t>(near.max_mismatches);
  if (near.iupac) {
    motif.bases.resize(pattern.size());
    bool any = false;
    for (std::size_t j = 0; j < pattern.size(); ++j) {
      const std::uint8_t bases =
          code_bases(static_cast<unsigned char>(pattern[j]));
      // A, C and G match their own byte alone, and are compared as bytes.
      const bool own_byte_alone =
          std::popcount(bases) == 1 && (bases & BASES_ACG) != 0;
      motif.bases[j] = own_byte_alone ? 0 : bases;
      any = any || motif.bases[j] != 0;
    }
    if (!any) motif.bases.clear();
    for (std::size_t j = 0; j < motif.bases.size(); ++j) {
      motif.own_bytes.push_back(motif.bases[j] == 0
                                    ? static_cast<unsigned char>(pattern[j])
                                    : NO_BYTE);
    }
    prepare_code_vectors(motif);
  }
  return motif;
}

void add_seeds(near_tables& near, std::uint32_t index,
               const std::vector<piece>& pieces) {
  const near_motif& motif = near.motifs[index];
  for (const piece p : pieces) {
    for (std::string& s : expand(motif, p)) {
      near.seed_bytes.push_back(std::move(s));
      near.origins.push_back({index, static_cast<std::uint32_t>(p.begin)});
    }
  }
}

// --- Searching.

constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7Fu;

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

// The first byte of a word read from memory is its lowest: the last word of
// a window is shifted right to drop bytes already counted.
static_assert(std::endian::native == std::endian::little);

std::uint64_t load_word(const char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether the m bytes at `window` and `pattern` differ in at most `budget`
// bytes, compared eight at a time. Most windows a seed places differ in
// many bytes, but where they pass the budget is random: a branch on it at
// every word would mostly be mispredicted, so the count stops early only
// after every 32 bytes. The last word is read where it ends at byte m, its
// bytes counted before shifted out.
bool bytes_within_budget(const char* window, const char* pattern, std::size_t m,
                         std::size_t budget) {
  std::size_t differing = 0;
  if (m < 8) {
    for (std::size_t j = 0; j < m; ++j) {
      differing += window[j] != pattern[j] ? 1 : 0;
    }
    return differing <= budget;
  }
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    differing += nonzero_bytes(load_word(window + j) ^ load_word(pattern + j));
    if (j % 32 == 24 && differing > budget) return false;
  }
  if (j < m) {
    const std::uint64_t last =
        load_word(window + m - 8) ^ load_word(pattern + m - 8);
    differing += nonzero_bytes(last >> (8 * (j + 8 - m)));
  }
  return differing <= budget;
}

// Whether the window matches the motif within its budget. Positions with a
// code are compared through the text byte's base, one by one.
bool within_budget(const near_motif& motif, const char* window) {
  const std::size_t m = motif.pattern.size();
  const char* const pattern = motif.pattern.data();
  if (motif.bases.empty()) {
    return bytes_within_budget(window, pattern, m, motif.budget);
  }
  // As above, without a branch on each byte; a code's own byte is none.
  std::size_t differing = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const auto c = static_cast<unsigned char>(window[j]);
    const bool match =
        c == motif.own_bytes[j] || (TEXT_BASES[c] & motif.bases[j]) != 0;
    differing += match ? 0 : 1;
    if (j % 32 == 31 && differing > motif.budget) return false;
  }
  return differing <= motif.budget;
}

// Where the windows a scan reports may start: in [first, end), every one of
// them inside the text.
struct window_range {
  std::size_t first;
  std::size_t end;
};

// Where the windows reported may lie: starting below starts_end, ending
// after ends_after, and inside the text.
struct window_bounds {
  std::size_t starts_end;
  std::size_t ends_after;
};

// The windows of a pattern of m bytes within `bounds` in a text of n bytes.
window_range windows_of(std::size_t m, std::size_t n, window_bounds bounds) {
  if (m > n) return {0, 0};
  const std::size_t first =
      bounds.ends_after >= m ? bounds.ends_after - m + 1 : 0;
  return {first, std::max(first, std::min(bounds.starts_end, n - m + 1))};
}

// Shift-add: one word holds a counter per position of the pattern, that of
// position j counting the differing bytes of the window that ends at the
// current byte in its first j + 1 bytes. Each byte shifts every counter one
// field up, to the next position, and adds its own mismatches; a counter's
// top bit is moved out to `over` before it could carry into the next field.
void shift_add_scan(const near_motif& motif, std::uint32_t index,
                    std::string_view text, window_range range,
                    std::vector<block_hit>& hits) {
  const std::size_t m = motif.pattern.size();
  const unsigned bits = motif.field_bits;
  std::uint64_t tops = 0;
  for (unsigned field = 0; (field + 1) * bits <= 64; ++field) {
    tops |= std::uint64_t{1} << (field * bits + bits - 1);
  }
  const unsigned last_field = static_cast<unsigned>((m - 1) * bits);
  const std::uint64_t field_mask = (std::uint64_t{1} << bits) - 1;
  const std::uint64_t* const fields = motif.mismatch_fields.data();
  std::uint64_t counts = 0;
  std::uint64_t over = 0;
  for (std::size_t x = range.first; x < range.end + m - 1; ++x) {
    counts = (counts << bits) + fields[static_cast<unsigned char>(text[x])];
    over = (over << bits) | (counts & tops);
    counts &= ~tops;
    if (x + 1 >= range.first + m && ((over >> last_field) & field_mask) == 0 &&
        ((counts >> last_field) & field_mask) <= motif.budget) {
      hits.push_back({static_cast<std::uint32_t>(x + 1 - m), index});
    }
  }
}

void scan_motif(const near_motif& motif, std::uint32_t index,
                std::string_view text, window_range range,
                std::vector<block_hit>& hits) {
  if (range.first >= range.end) return;
  if (!motif.mismatch_fields.empty()) {
    shift_add_scan(motif, index, text, range, hits);
    return;
  }
  for (std::size_t w = range.first; w < range.end; ++w) {
    if (within_budget(motif, text.data() + w)) {
      hits.push_back({static_cast<std::uint32_t>(w), index});
    }
  }
}

// Appends what `add` appends, itself in window order, and merges it with
// the hits before it.
template <typename adder>
void merge_in(std::vector<block_hit>& hits, adder add) {
  const std::size_t before = hits.size();
  add(hits);
  if (before != 0 && hits.size() != before) {
    std::inplace_merge(hits.begin(),
                       hits.begin() + static_cast<std::ptrdiff_t>(before),
                       hits.end(), by_start_then_pattern{});
  }
}

bool is_muted(const pattern_set& set, std::uint32_t pattern) {
  return set.tables->muted[pattern].load(std::memory_order_relaxed);
}

// One search for the windows the seeds place: in `text`, within `bounds`,
// and whether windows with codes are confirmed by the AVX2 kernel.
struct seeded_search {
  const pattern_set& set;
  std::string_view text;
  window_bounds bounds;
  bool vector_confirm;
};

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

// Whether the seed `seed` found at `at` places a window within the bounds
// that matches its pattern (not muted); if so, that is `found`.
bool place_and_confirm(const seeded_search& search, std::uint32_t seed,
                       std::size_t at, block_hit& found) {
  const near_tables& near = *search.set.near;
  const seed_origin origin = near.origins[seed];
  if (at < origin.offset) return false;
  const std::size_t start = at - origin.offset;
  const near_motif& motif = near.motifs[origin.motif];
  const std::size_t end = start + motif.pattern.size();
  if (start >= search.bounds.starts_end || end <= search.bounds.ends_after ||
      end > search.text.size() || is_muted(search.set, origin.motif) ||
      !confirm_window(search, motif, start)) {
    return false;
  }
  found = {static_cast<std::uint32_t>(start), origin.motif};
  return true;
}

// A window that holds several of its pattern's seeds was placed by each.
void sort_and_merge_duplicates(std::vector<block_hit>& hits) {
  std::sort(hits.begin(), hits.end(), by_start_then_pattern{});
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
}

// Turns the seeds in `hits` into the windows they place, in place, keeping
// those that match. Each hit's pattern is a seed's index,
// or with `seed_of` an index into it.
void confirm_seeds(const seeded_search& search, const std::uint32_t* seed_of,
                   std::vector<block_hit>& hits) {
  std::size_t kept = 0;
  for (std::size_t h = 0; h < hits.size(); ++h) {
    const block_hit seed = hits[h];
    const std::uint32_t s =
        seed_of == nullptr ? seed.pattern : seed_of[seed.pattern];
    if (place_and_confirm(search, s, seed.window, hits[kept])) ++kept;
  }
  hits.resize(kept);
}

// The index's walk over the text, a chunk at a time: first the key of the
// last bytes at each position, rolled along while every byte has a code (a
// byte without one starts the run again), and for each length the
// positions whose key files any seed noted without a branch, as whether
// one does is random; then each seed filed under a noted key places its
// window, which is confirmed. Appends to `hits`.
constexpr std::size_t INDEX_CHUNK = 1024;

constexpr std::size_t MOST_KEY_LENGTHS = INDEXED_SHORTER_THAN;

// The index's tables as the walk reads them, in locals that the compiler
// need not reload after each note.
struct key_tables {
  std::size_t count = 0;
  std::size_t longest = 0;
  std::array<std::size_t, MOST_KEY_LENGTHS> lengths{};
  std::array<std::uint32_t, MOST_KEY_LENGTHS> firsts{};
  std::array<std::uint32_t, MOST_KEY_LENGTHS> masks{};
};

key_tables tables_of(const seed_index& index) {
  key_tables tables;
  tables.count = index.lengths.size();
  tables.longest = index.lengths.back();
  for (std::size_t t = 0; t < tables.count; ++t) {
    tables.lengths[t] = index.lengths[t];
    tables.firsts[t] = index.firsts[t];
    tables.masks[t] =
        (std::uint32_t{1} << (index.lengths[t] * index.code_bits)) - 1;
  }
  return tables;
}

// The key walk's state between chunks: the codes of the last bytes, and
// how many of them in a row had one.
struct key_walk {
  std::uint32_t key = 0;
  std::size_t run = 0;
};

// Notes the positions of text[first, end) where a key of some table ends
// that files a seed: where its bytes begin, and its slot. Returns how many.
// `table_count` is the number of tables, or 0 for any; one table, the usual
// case, gets a loop of its own.
template <std::size_t table_count>
std::size_t note_filed_keys(const seed_index& index, const key_tables& tables,
                            std::string_view text, std::size_t first,
                            std::size_t end, key_walk& walk,
                            std::uint32_t* begins, std::uint32_t* slots) {
  const std::size_t count = table_count == 0 ? tables.count : table_count;
  const std::uint64_t* const filed = index.filed.data();
  std::size_t noted = 0;
  for (std::size_t x = first; x < end; ++x) {
    const std::uint8_t code = index.codes[static_cast<unsigned char>(text[x])];
    if (code == NO_CODE) {
      walk.run = 0;
      continue;
    }
    walk.key = (walk.key << index.code_bits) | code;
    walk.run = std::min(walk.run + 1, tables.longest);
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint32_t slot =
          tables.firsts[t] + (walk.key & tables.masks[t]);
      begins[noted] = static_cast<std::uint32_t>(x + 1 - tables.lengths[t]);
      slots[noted] = slot;
      noted += walk.run >= tables.lengths[t] &&
                       ((filed[slot / 64] >> (slot % 64)) & 1) != 0
                   ? 1
                   : 0;
    }
  }
  return noted;
}

void find_indexed_windows(const seeded_search& search,
                          std::vector<block_hit>& hits) {
  const seed_index& index = search.set.near->index;
  const std::string_view text = search.text;
  const key_tables tables = tables_of(index);
  // Room for a note per table at each position of a chunk, on the stack:
  // the walk runs for every block and every seam, and seams are short.
  const std::size_t chunk_bytes = INDEX_CHUNK / tables.count;
  std::array<std::uint32_t, INDEX_CHUNK> begins{};
  std::array<std::uint32_t, INDEX_CHUNK> slots{};
  key_walk walk;
  block_hit found{};
  for (std::size_t chunk = 0; chunk < text.size(); chunk += chunk_bytes) {
    const std::size_t end = std::min(text.size(), chunk + chunk_bytes);
    const std::size_t noted =
        tables.count == 1
            ? note_filed_keys<1>(index, tables, text, chunk, end, walk,
                                 begins.data(), slots.data())
            : note_filed_keys<0>(index, tables, text, chunk, end, walk,
                                 begins.data(), slots.data());
    for (std::size_t c = 0; c < noted; ++c) {
      for (std::uint32_t e = index.starts[slots[c]];
           e < index.starts[slots[c] + 1]; ++e) {
        if (place_and_confirm(search, index.seeds[e], begins[c], found)) {
          hits.push_back(found);
        }
      }
    }
  }
}

// Replaces `hits` with the windows the seeds place that match, ordered by
// window, then pattern: the few seeds compared by a SIMD kernel; or the
// short seeds looked up in the index and the others found by the set
// search.
void find_seeded_windows(const pattern_set& set, std::string_view text,
                         window_bounds bounds, scan_path path,
                         std::vector<block_hit>& hits) {
  const near_tables& near = *set.near;
  hits.clear();
  if (near.seed_bytes.empty()) return;
  const bool vector_kernel = path.lanes && (path.kernel == lane_kernel::avx2 ||
                                            path.kernel == lane_kernel::avx512);
  const seeded_search search{set, text, bounds, vector_kernel};
#if defined(RKFIND_HAVE_X86_KERNELS)
  if (near.few_seeds && vector_kernel) {
    if (path.kernel == lane_kernel::avx512) {
      find_few_seeds_avx512(near, text, hits);
    } else {
      find_few_seeds_avx2(near, text, hits);
    }
    confirm_seeds(search, nullptr, hits);
    sort_and_merge_duplicates(hits);
    return;
  }
#endif
  if (!near.set_seeds.empty()) {
    scan_set_block(near.seeds, text, path, hits);
    confirm_seeds(search, near.set_seeds.data(), hits);
  }
  if (!near.index.lengths.empty()) find_indexed_windows(search, hits);
  sort_and_merge_duplicates(hits);
}

// Replaces `hits` with the near matches that lie within `bounds`, ordered
// by window, then by pattern.
void scan_near(const pattern_set& set, std::string_view text,
               window_bounds bounds, scan_path path,
               std::vector<block_hit>& hits) {
  const near_tables& near = *set.near;
  find_seeded_windows(set, text, bounds, path, hits);
  for (const std::uint32_t p : near.every_window) {
    if (is_muted(set, p)) continue;
    const window_range range =
        windows_of(set.patterns[p].size(), text.size(), bounds);
    merge_in(hits, [&](std::vector<block_hit>& out) {
      for (std::size_t w = range.first; w < range.end; ++w) {
        out.push_back({static_cast<std::uint32_t>(w), p});
      }
    });
  }
  for (const std::uint32_t p : near.scanned) {
    if (is_muted(set, p)) continue;
    const window_range range =
        windows_of(set.patterns[p].size(), text.size(), bounds);
    merge_in(hits, [&](std::vector<block_hit>& out) {
      scan_motif(near.motifs[p], p, text, range, out);
    });
  }
}

// Which seeds the index takes: those shorter than INDEXED_SHORTER_THAN, but
// with IUPAC codes only those without a U. Every T a seed holds was then
// expanded to a T and a U, each variant a seed of its own; the index reads
// a text U as a T instead, and files the variant without a U alone, so
// that U takes no code of its own and DNA keys stay two bits a base.
bool short_seed(const std::string& seed) {
  return seed.size() < INDEXED_SHORTER_THAN;
}

// Codes for the bytes of the short seeds; the number of bits they take.
unsigned assign_codes(const std::vector<std::string>& seeds, bool iupac,
                      std::array<std::uint8_t, 256>& codes) {
  std::array<bool, 256> used{};
  for (const std::string& seed : seeds) {
    if (!short_seed(seed) || (iupac && seed.find('U') != std::string::npos)) {
      continue;
    }
    for (const char c : seed) used[static_cast<unsigned char>(c)] = true;
  }
  codes.fill(NO_CODE);
  unsigned letters = 0;
  for (unsigned c = 0; c < 256; ++c) {
    if (used[c]) codes[c] = static_cast<std::uint8_t>(letters++);
  }
  if (iupac) codes['U'] = codes['T'];
  return std::max(
      1u, static_cast<unsigned>(std::bit_width(std::max(letters, 1u) - 1)));
}

// The key of a seed's first `length` bytes.
std::uint32_t key_of(const seed_index& index, const std::string& seed,
                     std::size_t length) {
  std::uint32_t key = 0;
  for (std::size_t j = 0; j < length; ++j) {
    key = (key << index.code_bits) |
          index.codes[static_cast<unsigned char>(seed[j])];
  }
  return key;
}

// Which key lengths get a table. The shortest seeds' length does; a longer
// one only when filing its seeds under the keys of the table before (their
// first bytes) would start more windows than another lookup at every byte
// costs: about one more in 16 positions, as a window's confirmation costs
// some 16 lookups. For DNA, 200 seeds of 7 bytes go under keys of 6, 700
// of 5 bytes get a table of their own beside those of 4.
std::vector<std::size_t> key_lengths(
    const std::vector<std::vector<std::uint32_t>>& by_length,
    unsigned code_bits) {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length < by_length.size(); ++length) {
    if (by_length[length].empty()) continue;
    const auto seeds = static_cast<double>(by_length[length].size());
    if (lengths.empty() ||
        seeds * (std::ldexp(1.0,
                            -static_cast<int>(code_bits * lengths.back())) -
                 std::ldexp(1.0, -static_cast<int>(code_bits * length))) >
            1.0 / 16) {
      lengths.push_back(length);
    }
  }
  return lengths;
}

// Indexes the short seeds whose keys fit in MOST_KEY_BITS, and lists the
// others (but the U variants of indexed seeds) in set_seeds.
void index_seeds(near_tables& near, bool iupac) {
  seed_index& index = near.index;
  index.code_bits = assign_codes(near.seed_bytes, iupac, index.codes);
  const std::size_t longest_key = MOST_KEY_BITS / index.code_bits;
  std::vector<std::vector<std::uint32_t>> by_length(INDEXED_SHORTER_THAN);
  for (std::size_t s = 0; s < near.seed_bytes.size(); ++s) {
    const std::string& seed = near.seed_bytes[s];
    const auto id = static_cast<std::uint32_t>(s);
    if (!short_seed(seed) || seed.size() > longest_key) {
      near.set_seeds.push_back(id);
    } else if (!iupac || seed.find('U') == std::string::npos) {
      by_length[seed.size()].push_back(id);
    }
  }
  index.lengths = key_lengths(by_length, index.code_bits);
  if (index.lengths.empty()) return;
  // A section of slots for each key length, a slot for each key; each seed
  // filed under the longest key length it has.
  std::size_t slots = 0;
  for (const std::size_t length : index.lengths) {
    index.firsts.push_back(static_cast<std::uint32_t>(slots));
    slots += std::size_t{1} << (length * index.code_bits);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> filings;  // slot, seed
  for (std::size_t length = 0; length < by_length.size(); ++length) {
    for (const std::uint32_t s : by_length[length]) {
      std::size_t t = index.lengths.size();
      while (index.lengths[t - 1] > length) --t;
      filings.emplace_back(
          index.firsts[t - 1] +
              key_of(index, near.seed_bytes[s], index.lengths[t - 1]),
          s);
    }
  }
  index.starts.assign(slots + 1, 0);
  index.filed.assign((slots + 63) / 64, 0);
  for (const auto& [slot, seed] : filings) {
    ++index.starts[slot + 1];
    index.filed[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  std::partial_sum(index.starts.begin(), index.starts.end(),
                   index.starts.begin());
  index.seeds.resize(filings.size());
  std::vector<std::uint32_t> next(index.starts.begin(), index.starts.end() - 1);
  for (const auto& [slot, seed] : filings) index.seeds[next[slot]++] = seed;
}

bool few_enough(const std::vector<std::string>& seeds) {
  std::size_t compared = 0;
  for (const std::string& seed : seeds) {
    compared += std::min(seed.size(), COMPARED_SEED_BYTES);
  }
  return !seeds.empty() && seeds.size() <= FEW_SEEDS &&
         compared <= MOST_COMPARED_BYTES;
}

}  // namespace

void find_few_seeds_from(const near_tables& near, std::string_view text,
                         std::size_t first, std::vector<block_hit>& hits) {
  for (std::size_t w = first; w < text.size(); ++w) {
    for (std::size_t s = 0; s < near.seed_bytes.size(); ++s) {
      if (text.substr(w).starts_with(near.seed_bytes[s])) {
        hits.push_back(
            {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(s)});
      }
    }
  }
}

pattern_set prepare_near_set(const std::vector<std::string_view>& patterns,
                             const near_options& options) {
  auto near = std::make_shared<near_tables>();
  near->set_seeds_of_motif.resize(patterns.size());
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const auto index = static_cast<std::uint32_t>(p);
    near_motif& motif =
        near->motifs.emplace_back(make_motif(patterns[p], options));
    if (motif.route == near_route::every_window) {
      near->every_window.push_back(index);
      continue;
    }
    const std::vector<piece> pieces = choose_pieces(motif);
    if (pieces.empty()) {
      prepare_scan(motif);
      near->scanned.push_back(index);
    } else {
      motif.route = near_route::seeded;
      add_seeds(*near, index, pieces);
    }
  }
  near->few_seeds = few_enough(near->seed_bytes);
  index_seeds(*near, options.iupac);
  std::vector<std::string_view> set_seeds;
  for (std::size_t k = 0; k < near->set_seeds.size(); ++k) {
    const std::uint32_t seed = near->set_seeds[k];
    set_seeds.emplace_back(near->seed_bytes[seed]);
    near->set_seeds_of_motif[near->origins[seed].motif].push_back(
        static_cast<std::uint32_t>(k));
  }
  near->seeds = prepare_set(set_seeds);

  auto tables = std::make_shared<set_tables>();
  tables->muted = std::make_unique<std::atomic<bool>[]>(patterns.size());
  pattern_set set;
  set.patterns = patterns;
  for (const std::string_view pattern : patterns) {
    set.longest = std::max(set.longest, pattern.size());
  }
  set.tables = std::move(tables);
  set.near = std::move(near);
  return set;
}

void mute_near_pattern(const pattern_set& set, std::uint32_t pattern) {
  for (const std::uint32_t k : set.near->set_seeds_of_motif[pattern]) {
    mute_pattern(set.near->seeds, k);
  }
}

void scan_near_block(const pattern_set& set, std::string_view block,
                     scan_path path, std::vector<block_hit>& hits) {
  scan_near(set, block, {block.size(), 0}, path, hits);
}

void scan_near_seam(const pattern_set& set, text_carry& carry,
                    std::string_view block, std::vector<text_hit>& hits) {
  const std::size_t tail = carry.tail.size();
  carry.seam.assign(carry.tail);
  carry.seam.append(block.substr(0, std::min(block.size(), set.longest - 1)));
  scan_near(set, carry.seam, {tail, tail}, path_for(carry.seam.size()),
            carry.seam_hits);
  const std::uint64_t first = carry.text_size - tail;
  for (const block_hit& hit : carry.seam_hits) {
    hits.push_back({first + hit.window, hit.pattern});
  }
}

}  // namespace matcher::internal
