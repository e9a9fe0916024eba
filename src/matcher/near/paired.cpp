// The paired index: its tables, made once for a set, and its scan of a
// text's 2-bit code (see paired.h).
#include "matcher/near/paired.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace matcher::internal {
namespace {

// The low bit of every base's two.
constexpr std::uint64_t LOW_BITS = 0x5555555555555555u;
// Up to this many bases of a piece go into a key: two pieces' keys then
// index a table of 2^16 starts, 256 KiB.
constexpr std::size_t KEYED_BASES = 4;
// The paired index is chosen where the seed plan would confirm about this
// many windows a position of random DNA, or more: that is what its lookups
// of K + 2 choose 2 tables cost.
constexpr double PAIRED_FROM_CANDIDATES = 2.0;

// A group whose tables file more than this many bytes of motif codes (a
// library of some 50,000 motifs of 20 bases at K = 3) outgrows the caches,
// and each lookup at a text position waits for memory: its positions are
// then sorted into 2^PARTITION_BUCKET_BITS stretches of keys first,
// PARTITION_POSITIONS at a time, so that the lookups of one stretch read a
// slice of the tables that stays in the cache. Over fewer than
// PARTITION_FROM_POSITIONS positions each slice would be read for a few
// lookups only, and the scan in text order, which fetches its lines ahead,
// is faster.
constexpr std::size_t PARTITIONED_FROM_BYTES = std::size_t{4} << 20;
constexpr unsigned PARTITION_BUCKET_BITS = 8;
constexpr std::size_t PARTITION_POSITIONS = std::size_t{1} << 18;
constexpr std::size_t PARTITION_FROM_POSITIONS = std::size_t{1} << 16;

constexpr std::uint8_t NOT_A_BASE = 4;

// The 2-bit code of each byte, NOT_A_BASE for a byte apart.
constexpr std::array<std::uint8_t, 256> base_codes(bool u_as_t) {
  std::array<std::uint8_t, 256> codes{};
  codes.fill(NOT_A_BASE);
  codes['A'] = 0;
  codes['C'] = 1;
  codes['G'] = 2;
  codes['T'] = 3;
  if (u_as_t) codes['U'] = 3;
  return codes;
}
constexpr std::array<std::uint8_t, 256> DNA_CODES = base_codes(false);
constexpr std::array<std::uint8_t, 256> DNA_CODES_U_AS_T = base_codes(true);

// The set bits of x (std::popcount is a library call where the portable
// build may not use the POPCNT instruction).
unsigned bit_count(std::uint64_t x) {
  x = x - ((x >> 1) & LOW_BITS);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

// Mask of bits [first, first + count) of a word, count < 64 or = 64.
std::uint64_t bit_span(std::size_t first, std::size_t count) {
  const std::uint64_t ones =
      count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
  return ones << first;
}

// A text as the paired index reads it: base k in bits 2(k % 32) and
// 2(k % 32) + 1 of codes[k / 32], and bit 2(k % 32) of apart[k / 32] set
// where byte k is no base. A word past the end lets every window read two.
struct packed_text {
  std::vector<std::uint64_t> codes;
  std::vector<std::uint64_t> apart;
};

void pack_text(std::string_view text, bool u_as_t, packed_text& packed) {
  const std::array<std::uint8_t, 256>& table =
      u_as_t ? DNA_CODES_U_AS_T : DNA_CODES;
  const std::size_t words = text.size() / 32 + 2;
  packed.codes.assign(words, 0);
  packed.apart.assign(words, 0);
  for (std::size_t w = 0; w * 32 < text.size(); ++w) {
    const std::size_t end = std::min(text.size(), w * 32 + 32);
    std::uint64_t codes = 0;
    std::uint64_t apart = 0;
    for (std::size_t k = w * 32; k < end; ++k) {
      const std::uint8_t code = table[static_cast<unsigned char>(text[k])];
      const unsigned shift = 2 * static_cast<unsigned>(k % 32);
      codes |= std::uint64_t{code & 3u} << shift;
      apart |= std::uint64_t{code == NOT_A_BASE ? 1u : 0u} << shift;
    }
    packed.codes[w] = codes;
    packed.apart[w] = apart;
  }
}

// The 32 bases' bits from base s on.
std::uint64_t bases_at(const std::vector<std::uint64_t>& words, std::size_t s) {
  const std::size_t w = s / 32;
  const unsigned shift = 2 * static_cast<unsigned>(s % 32);
  const std::uint64_t low = words[w] >> shift;
  return shift == 0 ? low : low | (words[w + 1] << (64 - shift));
}

std::uint64_t motif_code(std::string_view pattern) {
  std::uint64_t code = 0;
  for (std::size_t j = 0; j < pattern.size(); ++j) {
    code |= std::uint64_t{DNA_CODES[static_cast<unsigned char>(pattern[j])]}
            << (2 * j);
  }
  return code;
}

std::uint32_t key_of(const pair_shape& shape, std::uint64_t code) {
  return static_cast<std::uint32_t>(
      (code & shape.first_mask) |
      (((code >> (2 * shape.distance)) & shape.second_mask)
       << shape.first_bits));
}

bool is_filed(const pair_shape& shape, std::uint32_t key) {
  return ((shape.filed[key / 64] >> (key % 64)) & 1) != 0;
}

// Adds pair a, b to the table of its shape in the group, made where it has
// none.
void add_to_shape(paired_group& group, std::uint32_t pair, seed_piece a,
                  seed_piece b) {
  const std::size_t first_bases = std::min(a.end - a.begin, KEYED_BASES);
  const std::size_t second_bases = std::min(b.end - b.begin, KEYED_BASES);
  const std::size_t distance = b.begin - a.begin;
  const auto same = [&](const pair_shape& shape) {
    return shape.first_bases == first_bases &&
           shape.second_bases == second_bases && shape.distance == distance;
  };
  auto found = std::find_if(group.shapes.begin(), group.shapes.end(), same);
  if (found == group.shapes.end()) {
    pair_shape& shape = group.shapes.emplace_back();
    shape.first_bases = first_bases;
    shape.second_bases = second_bases;
    shape.distance = distance;
    shape.first_bits = static_cast<unsigned>(2 * first_bases);
    shape.first_mask = bit_span(0, 2 * first_bases);
    shape.second_mask = bit_span(0, 2 * second_bases);
    shape.keyed_mask = (bit_span(0, 2 * first_bases) |
                        bit_span(2 * distance, 2 * second_bases)) &
                       LOW_BITS;
    found = group.shapes.end() - 1;
  }
  found->pairs.push_back(pair);
  found->begins.push_back(a.begin);
}

// Files every motif (its code and pattern index) once for each pair of the
// shape, under the key its pair has there, in the list of that pair.
void fill_shape(pair_shape& shape, const std::vector<std::uint64_t>& codes,
                const std::vector<std::uint32_t>& patterns) {
  const std::size_t pair_count = shape.pairs.size();
  const unsigned key_bits =
      shape.first_bits + static_cast<unsigned>(2 * shape.second_bases);
  const auto slot = [&](std::uint64_t code, std::size_t j) {
    return key_of(shape, code >> (2 * shape.begins[j])) * pair_count + j;
  };
  shape.starts.assign((std::size_t{1} << key_bits) * pair_count + 1, 0);
  for (std::size_t j = 0; j < pair_count; ++j) {
    for (const std::uint64_t code : codes) ++shape.starts[slot(code, j) + 1];
  }
  for (std::size_t k = 1; k < shape.starts.size(); ++k) {
    shape.starts[k] += shape.starts[k - 1];
  }
  shape.filed.assign(((std::size_t{1} << key_bits) + 63) / 64, 0);
  for (std::size_t k = 0; k < (std::size_t{1} << key_bits); ++k) {
    if (shape.starts[(k + 1) * pair_count] != shape.starts[k * pair_count]) {
      shape.filed[k / 64] |= std::uint64_t{1} << (k % 64);
    }
  }
  shape.codes.resize(codes.size() * pair_count);
  shape.patterns.resize(codes.size() * pair_count);
  std::vector<std::uint32_t> next(shape.starts.begin(), shape.starts.end() - 1);
  for (std::size_t j = 0; j < pair_count; ++j) {
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const std::uint32_t at = next[slot(codes[i], j)]++;
      shape.codes[at] = codes[i];
      shape.patterns[at] = patterns[i];
    }
  }
}

// Whether the pair is the first whose two pieces both hold, given the bases
// that differ (their low bits): its pieces hold, and no other piece before
// its second does.
bool first_holding_pair(const paired_group& group, const motif_pair& pair,
                        std::uint64_t differing) {
  if ((differing & pair.pieces_mask) != 0) return false;
  for (std::uint32_t k = 0; k < pair.second; ++k) {
    if (k != pair.first && (differing & group.piece_masks[k]) == 0) {
      return false;
    }
  }
  return true;
}

// The tables' lines a position will read are fetched this many positions
// ahead: the starts of its keys, and the first pairs filed under them half
// as far ahead, once the starts are in the cache. Without it each lookup
// waits for memory in turn.
constexpr std::size_t FETCH_AHEAD = 16;

// One scan of a group over a text: the windows it may report.
struct group_scan {
  const pattern_set& set;
  const paired_group& group;
  const packed_text& packed;
  window_range range;
};

// Confirms the motifs of the shape's pair j filed under `key`, found at text
// position x, against the window that starts where that pair puts it, and
// appends the windows that match.
void confirm_pair(const group_scan& scan, const pair_shape& shape,
                  std::uint32_t key, std::size_t j, std::size_t x,
                  std::vector<block_hit>& hits) {
  const std::size_t slot = std::size_t{key} * shape.pairs.size() + j;
  const std::uint32_t first = shape.starts[slot];
  const std::uint32_t end = shape.starts[slot + 1];
  if (first == end || x < scan.range.first + shape.begins[j]) return;
  const std::size_t s = x - shape.begins[j];
  if (s >= scan.range.end) return;
  const paired_group& group = scan.group;
  const motif_pair& pair = group.pairs[shape.pairs[j]];
  const std::uint64_t apart =
      bases_at(scan.packed.apart, s) & group.window_mask & LOW_BITS;
  const std::uint64_t window =
      bases_at(scan.packed.codes, s) & group.window_mask;
  for (std::uint32_t e = first; e < end; ++e) {
    const std::uint64_t x_or = window ^ shape.codes[e];
    const std::uint64_t differing = ((x_or | (x_or >> 1)) & LOW_BITS) | apart;
    if (bit_count(differing) <= group.max_mismatches &&
        first_holding_pair(group, pair, differing) &&
        !is_muted(scan.set, shape.patterns[e])) {
      hits.push_back({static_cast<std::uint32_t>(s), shape.patterns[e]});
    }
  }
}

// Appends the windows of the scan's range that match a motif of the group:
// each text position from the range's first window to the first piece of
// its last looks its keys up in every table. Stops where `search` says its
// list is full.
void scan_group(const group_scan& scan, seeded_search& search,
                std::vector<block_hit>& hits) {
  if (scan.range.first >= scan.range.end) return;
  const std::size_t end = scan.range.end + scan.group.last_begin;
  for (std::size_t x = scan.range.first; x < end; ++x) {
    const std::uint64_t apart = bases_at(scan.packed.apart, x);
    const std::uint64_t code = bases_at(scan.packed.codes, x);
    const std::size_t far = std::min(x + FETCH_AHEAD, end - 1);
    const std::size_t near = std::min(x + FETCH_AHEAD / 2, end - 1);
    for (const pair_shape& shape : scan.group.shapes) {
      const std::size_t pair_count = shape.pairs.size();
      // In the loop itself: the compiler drops a prefetch it can prove
      // changes nothing, as it may in a function of its own.
      __builtin_prefetch(shape.starts.data() +
                         key_of(shape, bases_at(scan.packed.codes, far)) *
                             pair_count);
      __builtin_prefetch(
          shape.codes.data() +
          shape.starts[key_of(shape, bases_at(scan.packed.codes, near)) *
                       pair_count]);
      if ((apart & shape.keyed_mask) != 0) continue;
      const std::uint32_t key = key_of(shape, code);
      if (!is_filed(shape, key)) continue;
      for (std::size_t j = 0; j < pair_count; ++j) {
        confirm_pair(scan, shape, key, j, x, hits);
      }
    }
    if (stop_listing(search, hits.size(), x + 1)) return;
  }
}

// A text position and the key of a shape there.
struct keyed_position {
  std::uint32_t key;
  std::uint32_t x;
};

// Whether the shape files motifs under the key of text position x (none
// where a keyed byte is no base), and that key.
bool filed_at(const pair_shape& shape, const packed_text& packed, std::size_t x,
              std::uint32_t& key) {
  if ((bases_at(packed.apart, x) & shape.keyed_mask) != 0) return false;
  key = key_of(shape, bases_at(packed.codes, x));
  return is_filed(shape, key);
}

// Replaces `sorted` with the positions [from, to) whose keys the shape
// files, sorted by the keys' top PARTITION_BUCKET_BITS bits (a counting
// sort: one pass counts, one places).
void partition_positions(const packed_text& packed, const pair_shape& shape,
                         std::size_t from, std::size_t to,
                         std::vector<keyed_position>& sorted) {
  const unsigned key_bits =
      shape.first_bits + static_cast<unsigned>(2 * shape.second_bases);
  const unsigned shift =
      key_bits > PARTITION_BUCKET_BITS ? key_bits - PARTITION_BUCKET_BITS : 0;
  std::array<std::uint32_t, (std::size_t{1} << PARTITION_BUCKET_BITS) + 1>
      next{};
  std::uint32_t key = 0;
  for (std::size_t x = from; x < to; ++x) {
    if (filed_at(shape, packed, x, key)) ++next[(key >> shift) + 1];
  }
  for (std::size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
  sorted.resize(next.back());
  for (std::size_t x = from; x < to; ++x) {
    if (filed_at(shape, packed, x, key)) {
      sorted[next[key >> shift]++] = {key, static_cast<std::uint32_t>(x)};
    }
  }
}

// The scan of a group whose tables outgrow the caches, with the same
// windows as scan_group: each stretch of positions is looked up in each
// table in the order of its keys. Stops, between stretches, where `search`
// says its list is full.
void scan_group_partitioned(const group_scan& scan, seeded_search& search,
                            std::vector<block_hit>& hits) {
  if (scan.range.first >= scan.range.end) return;
  const std::size_t end = scan.range.end + scan.group.last_begin;
  thread_local std::vector<keyed_position> sorted;
  for (std::size_t from = scan.range.first; from < end;
       from += PARTITION_POSITIONS) {
    const std::size_t to = std::min(end, from + PARTITION_POSITIONS);
    for (const pair_shape& shape : scan.group.shapes) {
      partition_positions(scan.packed, shape, from, to, sorted);
      for (const keyed_position p : sorted) {
        for (std::size_t j = 0; j < shape.pairs.size(); ++j) {
          confirm_pair(scan, shape, p.key, j, p.x, hits);
        }
      }
    }
    if (stop_listing(search, hits.size(), to)) return;
  }
}

bool by_key(paired_scan order, const paired_group& group, window_range range) {
  if (order != paired_scan::by_size) return order == paired_scan::by_key;
  return group.partitioned &&
         range.end - range.first >= PARTITION_FROM_POSITIONS;
}

}  // namespace

bool pairable(std::string_view pattern, const near_options& options) {
  const std::size_t m = pattern.size();
  if (m > PAIRED_LONGEST_MOTIF || options.max_mismatches >= m) return false;
  if (m / (options.max_mismatches + 2) < PAIRED_SHORTEST_PIECE) return false;
  return std::all_of(pattern.begin(), pattern.end(), [](char c) {
    return DNA_CODES[static_cast<unsigned char>(c)] != NOT_A_BASE;
  });
}

bool many_enough_to_pair(std::size_t count, std::size_t length,
                         std::size_t max_mismatches) {
  const std::size_t piece = length / (max_mismatches + 1);
  const double candidates = static_cast<double>(count) *
                            static_cast<double>(max_mismatches + 1) *
                            std::ldexp(1.0, -2 * static_cast<int>(piece));
  return candidates >= PAIRED_FROM_CANDIDATES;
}

// What a table's lookup costs, and a motif filed under its key (read from
// a table that outgrows the first-level cache, and confirmed), as measured
// on E. coli with libraries of 100 to 10,000 motifs of 20 and 32 bases.
constexpr double PAIR_LOOKUP_COST = 3.7;
constexpr double PAIR_MOTIF_COST = 32.0;

double paired_cost(std::size_t count, std::size_t length,
                   std::size_t max_mismatches) {
  const std::size_t pieces = max_mismatches + 2;
  double cost = 0;
  for (std::size_t a = 0; a < pieces; ++a) {
    for (std::size_t b = a + 1; b < pieces; ++b) {
      const auto keyed = [&](std::size_t i) {
        return std::min((i + 1) * length / pieces - i * length / pieces,
                        KEYED_BASES);
      };
      const int bits = 2 * static_cast<int>(keyed(a) + keyed(b));
      cost += PAIR_LOOKUP_COST + static_cast<double>(count) *
                                     std::ldexp(1.0, -bits) * PAIR_MOTIF_COST;
    }
  }
  return cost;
}

void add_paired_group(near_tables& near,
                      const std::vector<std::uint32_t>& group,
                      std::size_t max_mismatches) {
  paired_group& paired = near.paired.emplace_back();
  paired.length = near.motifs[group.front()].pattern.size();
  paired.max_mismatches = max_mismatches;
  paired.window_mask = bit_span(0, 2 * paired.length);
  const std::size_t count = max_mismatches + 2;
  std::vector<seed_piece> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    pieces.push_back(
        {i * paired.length / count, (i + 1) * paired.length / count});
    paired.piece_masks.push_back(
        bit_span(2 * pieces[i].begin, 2 * (pieces[i].end - pieces[i].begin)) &
        LOW_BITS);
  }
  paired.last_begin = pieces[count - 2].begin;
  std::vector<std::uint64_t> codes;
  codes.reserve(group.size());
  for (const std::uint32_t p : group) {
    codes.push_back(motif_code(near.motifs[p].pattern));
  }
  for (std::size_t a = 0; a < count; ++a) {
    for (std::size_t b = a + 1; b < count; ++b) {
      const auto pair = static_cast<std::uint32_t>(paired.pairs.size());
      paired.pairs.push_back({static_cast<std::uint32_t>(a),
                              static_cast<std::uint32_t>(b),
                              paired.piece_masks[a] | paired.piece_masks[b]});
      add_to_shape(paired, pair, pieces[a], pieces[b]);
    }
  }
  std::size_t code_bytes = 0;
  for (pair_shape& shape : paired.shapes) {
    fill_shape(shape, codes, group);
    code_bytes += shape.codes.size() * sizeof(std::uint64_t);
  }
  paired.partitioned = code_bytes > PARTITIONED_FROM_BYTES;
}

void find_paired_windows(seeded_search& search, std::vector<block_hit>& hits,
                         paired_scan order) {
  const pattern_set& set = search.set;
  const std::string_view text = search.text;
  const near_tables& near = *set.near;
  thread_local packed_text packed;
  pack_text(text, near.paired_u_as_t, packed);
  for (const paired_group& group : near.paired) {
    search.listed_before = hits.size();
    const group_scan scan{set, group, packed,
                          windows_of(group.length, text.size(), search.bounds)};
    if (by_key(order, group, scan.range)) {
      scan_group_partitioned(scan, search, hits);
    } else {
      scan_group(scan, search, hits);
    }
  }
}

}  // namespace matcher::internal
