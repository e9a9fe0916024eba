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

constexpr std::uint8_t base_of(unsigned char byte) {
  switch (byte) {
    case 'A':
      return BASE_A;
    case 'C':
      return BASE_C;
    case 'G':
      return BASE_G;
    case 'T':
    case 'U':
      return BASE_T;
    default:
      return 0;
  }
}

// A table, as the confirmation looks a text byte's base up for every byte it
// compares with a code.
constexpr std::array<std::uint8_t, 256> TEXT_BASES = [] {
  std::array<std::uint8_t, 256> bases{};
  for (unsigned c = 0; c < 256; ++c) bases[c] = base_of(c);
  return bases;
}();

}  // namespace

std::uint8_t iupac_bases(unsigned char code) { return code_bases(code); }

std::uint8_t text_base(unsigned char byte) { return TEXT_BASES[byte]; }

bool near_bytes_match(char pattern_byte, char text_byte, bool iupac) {
  const std::uint8_t code =
      iupac ? code_bases(static_cast<unsigned char>(pattern_byte)) : 0;
  if (code == 0) return pattern_byte == text_byte;
  return (code & text_base(static_cast<unsigned char>(text_byte))) != 0;
}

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
  std::vector<text_hit> hits;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    for (const std::int64_t at :
         find_near_occurrences_scalar(patterns[p], text, near)) {
      hits.push_back(
          {static_cast<std::uint64_t>(at), static_cast<std::uint32_t>(p)});
    }
  }
  std::sort(hits.begin(), hits.end(), [](const text_hit& a, const text_hit& b) {
    return a.position != b.position ? a.position < b.position
                                    : a.pattern < b.pattern;
  });
  return hits;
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

// The pieces of a pattern with codes: `count` disjoint pieces whose seeds
// start the fewest windows in random DNA (a piece of length L that matches S
// strings starts S / 4^L of them), by a table of the best placements of k
// pieces within the first i bytes. None when no placement stays under the
// cap on strings.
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
      for (std::size_t length = 1; length <= std::min(i, LONGEST_PLACED_SEED);
           ++length) {
        strings *= choices_at(motif, i - length);
        if (strings > MOST_PIECE_STRINGS) break;
        if (length < SHORTEST_SEED) continue;
        const double rate = best[(k - 1) * row + i - length] +
                            std::ldexp(static_cast<double>(strings),
                                       -2 * static_cast<int>(length));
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
  }
  return motif;
}

void add_seeds(near_tables& near, std::uint32_t index,
               const std::vector<piece>& pieces) {
  const near_motif& motif = near.motifs[index];
  for (const piece p : pieces) {
    for (std::string& s : expand(motif, p)) {
      near.seeds_of_motif[index].push_back(
          static_cast<std::uint32_t>(near.seed_bytes.size()));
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
  std::size_t differing = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint8_t bases = motif.bases[j];
    const bool match =
        bases == 0
            ? window[j] == pattern[j]
            : (bases & TEXT_BASES[static_cast<unsigned char>(window[j])]) != 0;
    if (!match && ++differing > motif.budget) return false;
  }
  return true;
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

constexpr auto by_window_then_pattern = [](const block_hit& a,
                                           const block_hit& b) {
  return a.window != b.window ? a.window < b.window : a.pattern < b.pattern;
};

// Appends what `add` appends, itself in window order, and merges it with
// the hits before it.
template <typename adder>
void merge_in(std::vector<block_hit>& hits, adder add) {
  const std::size_t before = hits.size();
  add(hits);
  if (before != 0 && hits.size() != before) {
    std::inplace_merge(hits.begin(),
                       hits.begin() + static_cast<std::ptrdiff_t>(before),
                       hits.end(), by_window_then_pattern);
  }
}

bool is_muted(const pattern_set& set, std::uint32_t pattern) {
  return set.tables->muted[pattern].load(std::memory_order_relaxed);
}

// Whether the seed `seed` found at `at` places a window within `bounds`
// that matches its pattern (not muted); if so, that is `found`.
bool place_and_confirm(const pattern_set& set, std::string_view text,
                       window_bounds bounds, std::uint32_t seed, std::size_t at,
                       block_hit& found) {
  const near_tables& near = *set.near;
  const seed_origin origin = near.origins[seed];
  if (at < origin.offset) return false;
  const std::size_t start = at - origin.offset;
  const near_motif& motif = near.motifs[origin.motif];
  const std::size_t end = start + motif.pattern.size();
  if (start >= bounds.starts_end || end <= bounds.ends_after ||
      end > text.size() || is_muted(set, origin.motif) ||
      !within_budget(motif, text.data() + start)) {
    return false;
  }
  found = {static_cast<std::uint32_t>(start), origin.motif};
  return true;
}

// A window that holds several of its pattern's seeds was placed by each.
void sort_and_merge_duplicates(std::vector<block_hit>& hits) {
  std::sort(hits.begin(), hits.end(), by_window_then_pattern);
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
}

// Turns the seeds in `hits` into the windows they place, in place, keeping
// those that match; ordered by window, then pattern.
void confirm_seeds(const pattern_set& set, std::string_view text,
                   window_bounds bounds, std::vector<block_hit>& hits) {
  std::size_t kept = 0;
  for (std::size_t h = 0; h < hits.size(); ++h) {
    const block_hit seed = hits[h];
    if (place_and_confirm(set, text, bounds, seed.pattern, seed.window,
                          hits[kept])) {
      ++kept;
    }
  }
  hits.resize(kept);
  sort_and_merge_duplicates(hits);
}

// The index's walk over the text, a chunk at a time: first the key of the
// q bytes that end at each byte, rolled along while every byte has a code
// (a byte without one starts the run again), and the positions whose key
// files any seed noted without a branch, as whether one does is random;
// then each seed filed under a noted key places its window, which is
// confirmed.
constexpr std::size_t INDEX_CHUNK = 1024;

void find_indexed_windows(const pattern_set& set, std::string_view text,
                          window_bounds bounds, std::vector<block_hit>& hits) {
  const seed_index& index = set.near->index;
  const std::size_t q = index.key_bytes;
  const std::uint32_t mask = (std::uint32_t{1} << (q * index.code_bits)) - 1;
  const std::uint32_t* const starts = index.starts.data();
  std::array<std::uint32_t, INDEX_CHUNK> ends{};  // a noted key's last byte
  std::array<std::uint32_t, INDEX_CHUNK> keys{};
  std::uint32_t key = 0;
  std::size_t run = 0;
  block_hit found{};
  for (std::size_t chunk = 0; chunk < text.size(); chunk += INDEX_CHUNK) {
    const std::size_t chunk_end = std::min(text.size(), chunk + INDEX_CHUNK);
    std::size_t noted = 0;
    for (std::size_t x = chunk; x < chunk_end; ++x) {
      const std::uint8_t code =
          index.codes[static_cast<unsigned char>(text[x])];
      if (code == NO_CODE) {
        run = 0;
        continue;
      }
      key = ((key << index.code_bits) | code) & mask;
      ++run;
      ends[noted] = static_cast<std::uint32_t>(x);
      keys[noted] = key;
      noted += run >= q && starts[key] != starts[key + 1] ? 1 : 0;
    }
    for (std::size_t c = 0; c < noted; ++c) {
      for (std::uint32_t e = starts[keys[c]]; e < starts[keys[c] + 1]; ++e) {
        if (place_and_confirm(set, text, bounds, index.seeds[e],
                              ends[c] + 1 - q, found)) {
          hits.push_back(found);
        }
      }
    }
  }
  sort_and_merge_duplicates(hits);
}

// Replaces `hits` with the windows the seeds place that match, ordered by
// window, then pattern: the few seeds compared by a SIMD kernel, short
// seeds looked up in the index, or any seeds found by the set search.
void find_seeded_windows(const pattern_set& set, std::string_view text,
                         window_bounds bounds, scan_path path,
                         std::vector<block_hit>& hits) {
  const near_tables& near = *set.near;
  hits.clear();
  if (near.seed_bytes.empty()) return;
#if defined(RKFIND_HAVE_X86_KERNELS)
  if (near.few_seeds && path.lanes && path.kernel == lane_kernel::avx512) {
    find_few_seeds_avx512(near, text, hits);
    confirm_seeds(set, text, bounds, hits);
    return;
  }
  if (near.few_seeds && path.lanes && path.kernel == lane_kernel::avx2) {
    find_few_seeds_avx2(near, text, hits);
    confirm_seeds(set, text, bounds, hits);
    return;
  }
#endif
  if (!near.index.starts.empty()) {
    find_indexed_windows(set, text, bounds, hits);
    return;
  }
  scan_set_block(near.seeds, text, path, hits);
  confirm_seeds(set, text, bounds, hits);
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

// The index pays for seeds of up to 7 bytes, which start windows densely.
// Longer seeds are rare enough in a text that the set search's filter turns
// away almost every window at once, and a key of 8 bytes would need a
// table of 256 KiB, out of the first-level cache. Keys have up to
// MOST_KEY_BITS bits.
constexpr std::size_t INDEXED_SHORTER_THAN = 8;
constexpr std::size_t MOST_KEY_BITS = 16;

// The index of the seeds, or an empty one where their first bytes come from
// too large an alphabet for keys of SHORTEST_SEED bytes, or they are long.
seed_index index_seeds(const std::vector<std::string>& seeds) {
  seed_index index;
  if (seeds.empty()) return index;
  std::size_t shortest = seeds.front().size();
  for (const std::string& seed : seeds) {
    shortest = std::min(shortest, seed.size());
  }
  if (shortest >= INDEXED_SHORTER_THAN) return index;
  std::array<bool, 256> used{};
  for (const std::string& seed : seeds) {
    for (std::size_t j = 0; j < shortest; ++j) {
      used[static_cast<unsigned char>(seed[j])] = true;
    }
  }
  index.codes.fill(NO_CODE);
  std::uint8_t letters = 0;
  for (unsigned c = 0; c < 256; ++c) {
    if (used[c]) index.codes[c] = letters++;
  }
  index.code_bits = std::max(1u, static_cast<unsigned>(std::bit_width(
                                     static_cast<unsigned>(letters - 1))));
  index.key_bytes = std::min(shortest, MOST_KEY_BITS / index.code_bits);
  if (index.key_bytes < SHORTEST_SEED) return {};
  std::vector<std::uint32_t> keys;
  for (const std::string& seed : seeds) {
    std::uint32_t key = 0;
    for (std::size_t j = 0; j < index.key_bytes; ++j) {
      key = (key << index.code_bits) |
            index.codes[static_cast<unsigned char>(seed[j])];
    }
    keys.push_back(key);
  }
  // Filed by key, in seed order within a key.
  index.starts.assign(
      (std::size_t{1} << (index.key_bytes * index.code_bits)) + 1, 0);
  for (const std::uint32_t key : keys) ++index.starts[key + 1];
  std::partial_sum(index.starts.begin(), index.starts.end(),
                   index.starts.begin());
  index.seeds.resize(seeds.size());
  std::vector<std::uint32_t> next(index.starts.begin(), index.starts.end() - 1);
  for (std::size_t s = 0; s < seeds.size(); ++s) {
    index.seeds[next[keys[s]]++] = static_cast<std::uint32_t>(s);
  }
  return index;
}

bool few_enough(const std::vector<std::string_view>& seeds) {
  std::size_t compared = 0;
  for (const std::string_view seed : seeds) {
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
  near->seeds_of_motif.resize(patterns.size());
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
  const std::vector<std::string_view> seeds(near->seed_bytes.begin(),
                                            near->seed_bytes.end());
  near->seeds = prepare_set(seeds);
  near->few_seeds = few_enough(seeds);
  near->index = index_seeds(near->seed_bytes);

  auto tables = std::make_shared<set_tables>();
  tables->muted = std::make_unique<std::atomic<bool>[]>(patterns.size());
  std::size_t longest = 0;
  for (const std::string_view pattern : patterns) {
    longest = std::max(longest, pattern.size());
  }
  return pattern_set{patterns, longest, std::move(tables), std::move(near)};
}

void mute_near_pattern(const pattern_set& set, std::uint32_t pattern) {
  for (const std::uint32_t seed : set.near->seeds_of_motif[pattern]) {
    mute_pattern(set.near->seeds, seed);
  }
}

void scan_near_block(const pattern_set& set, std::string_view block,
                     scan_path path, std::vector<block_hit>& hits) {
  scan_near(set, block, {block.size(), 0}, path, hits);
}

void scan_near_seam(const pattern_set& set, set_carry& carry,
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
