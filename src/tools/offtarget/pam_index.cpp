#include "tools/offtarget/pam_index.h"

#include <algorithm>
#include <bit>

namespace offtarget {

namespace {

// The 2-bit code of a byte's base (A 0, C 1, G 2, T and U 3, either case),
// or 4 for any other byte.
constexpr std::array<std::uint8_t, 256> make_codes() {
  std::array<std::uint8_t, 256> codes{};
  for (auto& code : codes) code = 4;
  const auto set = [&](char upper_case, std::uint8_t code) {
    codes[static_cast<unsigned char>(upper_case)] = code;
    codes[static_cast<unsigned char>(upper_case + 32)] = code;
  };
  set('A', 0);
  set('C', 1);
  set('G', 2);
  set('T', 3);
  set('U', 3);
  return codes;
}

constexpr std::array<std::uint8_t, 256> CODES = make_codes();

// A base bit (A 1, C 2, G 4, T 8) as a 2-bit code.
std::uint64_t code_of_bit(std::uint8_t bit) {
  return static_cast<std::uint64_t>(std::countr_zero(bit));
}

// The base bits' complements: A and T, C and G.
std::uint8_t complement_bits(std::uint8_t bits) {
  return static_cast<std::uint8_t>(((bits & 1) << 3) | ((bits & 8) >> 3) |
                                   ((bits & 2) << 1) | ((bits & 4) >> 1));
}

constexpr std::uint64_t LOW_BITS = 0x5555555555555555ULL;
// Fibonacci hashing: the product's high bits mix every bit of the key.
constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ULL;

// Pieces shorter than this leave a pair's key too few values to narrow the
// guides much; the general route then does better.
constexpr std::size_t SHORTEST_PIECE = 2;

// The bits set in a word that has them only at even places (one a pair).
// Counted in registers: the portable build has no popcount instruction,
// and std::popcount then calls a library function, a tenth of the scan.
std::uint64_t count_pairs(std::uint64_t pairs) {
  constexpr std::uint64_t fours = 0x3333333333333333ULL;
  constexpr std::uint64_t bytes = 0x0F0F0F0F0F0F0F0FULL;
  const std::uint64_t in_fours = (pairs & fours) + ((pairs >> 2) & fours);
  const std::uint64_t in_bytes = (in_fours + (in_fours >> 4)) & bytes;
  return (in_bytes * 0x0101010101010101ULL) >> 56;
}

// The mismatches of a window's code against a guide's: bases that differ,
// and bases that are no base at all (`bad` has the low bit of their pair).
std::uint64_t mismatches(std::uint64_t code, std::uint64_t bad,
                         std::uint64_t guide) {
  const std::uint64_t differ = code ^ guide;
  return count_pairs(((differ | (differ >> 1)) & LOW_BITS) | bad);
}

// The window's guide part as codes, and the low bit of every base's pair
// that is no base.
void encode(const strand_layout& layout, const char* window,
            std::uint64_t& code, std::uint64_t& bad) {
  code = 0;
  bad = 0;
  for (std::size_t i = 0; i < layout.counted_at.size(); ++i) {
    const std::uint64_t value =
        CODES[static_cast<unsigned char>(window[layout.counted_at[i]])];
    code |= (value & 3) << (2 * i);
    bad |= (value >> 2) << (2 * i);
  }
}

bool pam_matches(const strand_layout& layout, const char* window) {
  for (std::size_t i = 0; i < layout.fixed_at.size(); ++i) {
    if (!layout.fixed_accepts[i][static_cast<unsigned char>(
            window[layout.fixed_at[i]])]) {
      return false;
    }
  }
  return true;
}

std::size_t bucket_of(const pair_table& table, std::uint64_t code) {
  return static_cast<std::size_t>(((code & table.mask) * MULTIPLIER) >>
                                  table.shift);
}

// Bits of a piece of bases [first, last) in a code.
std::uint64_t piece_mask(std::size_t first, std::size_t last) {
  const std::size_t bits = 2 * (last - first);
  const std::uint64_t ones = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
  return ones << (2 * first);
}

// Bucket bits: about two buckets a guide, within what the key can tell
// apart, and small enough that the tables stay in the cache.
unsigned bucket_bits(std::size_t guides, std::size_t key_bases) {
  unsigned bits = 8;
  while (bits < 20 && (std::size_t{1} << bits) < 2 * guides) ++bits;
  return std::min<unsigned>(bits, static_cast<unsigned>(2 * key_bases));
}

pair_table make_table(const std::vector<std::uint64_t>& codes,
                      std::uint64_t mask, unsigned bits) {
  pair_table table;
  table.mask = mask;
  table.shift = 64 - bits;
  table.starts.assign((std::size_t{1} << bits) + 1, 0);
  for (const std::uint64_t code : codes)
    ++table.starts[bucket_of(table, code) + 1];
  for (std::size_t b = 1; b < table.starts.size(); ++b) {
    table.starts[b] += table.starts[b - 1];
  }
  table.entries.resize(codes.size());
  std::vector<std::uint32_t> next(table.starts.begin(), table.starts.end() - 1);
  for (std::size_t g = 0; g < codes.size(); ++g) {
    table.entries[next[bucket_of(table, codes[g])]++] =
        static_cast<std::uint32_t>(g);
  }
  return table;
}

// The tables of every pair of the K + 2 pieces; false when a piece would be
// too short.
bool add_tables(strand_layout& layout, std::uint64_t most) {
  const std::size_t length = layout.counted_at.size();
  const std::size_t pieces = most + 2;
  if (length / pieces < SHORTEST_PIECE) return false;
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i <= pieces; ++i)
    bounds.push_back(i * length / pieces);
  for (std::size_t a = 0; a < pieces; ++a) {
    for (std::size_t b = a + 1; b < pieces; ++b) {
      const std::uint64_t mask = piece_mask(bounds[a], bounds[a + 1]) |
                                 piece_mask(bounds[b], bounds[b + 1]);
      const std::size_t bases =
          bounds[a + 1] - bounds[a] + bounds[b + 1] - bounds[b];
      layout.tables.push_back(make_table(
          layout.codes, mask, bucket_bits(layout.codes.size(), bases)));
    }
  }
  return true;
}

// The guide part of the guides: the positions where the pattern has N and
// the first guide's query has a letter. Empty when a guide differs there or
// holds anything but one base.
std::vector<std::uint32_t> guide_part(
    const std::vector<guide>& guides,
    const std::vector<std::uint32_t>& numbers) {
  const guide& first = guides[numbers.front()];
  std::vector<std::uint32_t> part;
  for (std::size_t at = 0; at < first.fixed_sets.size(); ++at) {
    if (first.fixed_sets[at] == 0 && first.counted_sets[at] != 0) {
      part.push_back(static_cast<std::uint32_t>(at));
    }
  }
  for (const std::uint32_t number : numbers) {
    const guide& each = guides[number];
    for (std::size_t at = 0; at < each.fixed_sets.size(); ++at) {
      const bool counted =
          each.fixed_sets[at] == 0 && each.counted_sets[at] != 0;
      const bool in_part = std::binary_search(part.begin(), part.end(), at);
      if (counted != in_part) return {};
      if (counted && std::popcount(each.counted_sets[at]) != 1) return {};
    }
  }
  return part;
}

// The plus strand's layout, or the minus strand's as it lies on +: the
// window read backwards, every base complemented.
strand_layout make_layout(const std::vector<guide>& guides,
                          const std::vector<std::uint32_t>& numbers,
                          const std::vector<std::uint32_t>& part, bool minus) {
  const std::vector<std::uint8_t>& fixed = guides[numbers.front()].fixed_sets;
  const std::size_t window = fixed.size();
  const auto placed = [&](std::size_t at) {
    return static_cast<std::uint32_t>(minus ? window - 1 - at : at);
  };
  const auto oriented = [&](std::uint8_t bits) {
    return minus ? complement_bits(bits) : bits;
  };
  strand_layout layout;
  for (std::size_t at = 0; at < window; ++at) {
    if (fixed[at] == 0) continue;
    std::array<bool, 256> accepts{};
    for (int byte = 0; byte < 256; ++byte) {
      const std::uint8_t code = CODES[static_cast<std::size_t>(byte)];
      accepts[static_cast<std::size_t>(byte)] =
          code < 4 && (oriented(fixed[at]) & (1U << code)) != 0;
    }
    layout.fixed_at.push_back(placed(at));
    layout.fixed_accepts.push_back(accepts);
  }
  for (const std::uint32_t at : part) layout.counted_at.push_back(placed(at));
  std::sort(layout.counted_at.begin(), layout.counted_at.end());
  for (const std::uint32_t number : numbers) {
    const guide& each = guides[number];
    std::uint64_t code = 0;
    for (std::size_t i = 0; i < layout.counted_at.size(); ++i) {
      const std::size_t at = placed(layout.counted_at[i]);
      code |= code_of_bit(oriented(each.counted_sets[at])) << (2 * i);
    }
    layout.codes.push_back(code);
  }
  return layout;
}

// The hits of one strand at the window starting at `position`, each guide
// once, in the order of pattern.
void scan_window(const pam_index& index, std::size_t strand, const char* window,
                 std::uint64_t position, std::vector<std::uint64_t>& stamps,
                 std::vector<seq::record_hit>& hits) {
  const strand_layout& layout = index.strands[strand];
  if (!pam_matches(layout, window)) return;
  std::uint64_t code = 0;
  std::uint64_t bad = 0;
  encode(layout, window, code, bad);
  const std::size_t first_hit = hits.size();
  for (const pair_table& table : layout.tables) {
    // A piece holding a byte that is no base is no exact piece.
    if ((bad & table.mask) != 0) continue;
    const std::size_t bucket = bucket_of(table, code);
    for (std::uint32_t e = table.starts[bucket]; e < table.starts[bucket + 1];
         ++e) {
      const std::uint32_t g = table.entries[e];
      if (stamps[g] == position + 1) continue;
      stamps[g] = position + 1;
      if (mismatches(code, bad, layout.codes[g]) > index.most[g]) {
        continue;
      }
      hits.push_back(
          {position, static_cast<std::uint32_t>(strand * index.guide_count +
                                                index.numbers[g])});
    }
  }
  std::sort(hits.begin() + static_cast<std::ptrdiff_t>(first_hit), hits.end(),
            [](const seq::record_hit& a, const seq::record_hit& b) {
              return a.pattern < b.pattern;
            });
}

}  // namespace

std::optional<pam_index> make_pam_index(
    const std::vector<guide>& guides, std::string_view pattern,
    const std::vector<std::uint32_t>& numbers) {
  if (numbers.empty() ||
      pattern.find_first_not_of('N') == std::string_view::npos) {
    return std::nullopt;
  }
  const std::vector<std::uint32_t> part = guide_part(guides, numbers);
  if (part.empty() || part.size() > 32) return std::nullopt;
  pam_index index;
  index.window = pattern.size();
  index.guide_count = guides.size();
  index.numbers = numbers;
  std::uint64_t most = 0;
  for (const std::uint32_t number : numbers) {
    index.most.push_back(guides[number].most);
    most = std::max(most, guides[number].most);
  }
  for (std::size_t strand = 0; strand < 2; ++strand) {
    index.strands[strand] = make_layout(guides, numbers, part, strand == 1);
    if (!add_tables(index.strands[strand], most)) return std::nullopt;
  }
  return index;
}

void scan_pam_index(const pam_index& index, std::string_view bytes,
                    std::vector<seq::record_hit>& hits) {
  if (bytes.size() < index.window) return;
  // A guide's stamp is the last position it was checked at, plus one (0
  // means never): a guide filed under two pairs is checked once.
  std::array<std::vector<std::uint64_t>, 2> stamps{
      std::vector<std::uint64_t>(index.numbers.size(), 0),
      std::vector<std::uint64_t>(index.numbers.size(), 0)};
  const std::size_t last = bytes.size() - index.window;
  for (std::size_t position = 0; position <= last; ++position) {
    for (std::size_t strand = 0; strand < 2; ++strand) {
      scan_window(index, strand, bytes.data() + position, position,
                  stamps[strand], hits);
    }
  }
}

void scan_pam_plain(const pam_index& index, std::string_view bytes,
                    std::vector<seq::record_hit>& hits) {
  if (bytes.size() < index.window) return;
  for (std::size_t position = 0; position + index.window <= bytes.size();
       ++position) {
    const char* window = bytes.data() + position;
    for (std::size_t strand = 0; strand < 2; ++strand) {
      const strand_layout& layout = index.strands[strand];
      if (!pam_matches(layout, window)) continue;
      std::vector<seq::record_hit> found;
      for (std::size_t g = 0; g < index.numbers.size(); ++g) {
        std::uint64_t missed = 0;
        for (std::size_t i = 0; i < layout.counted_at.size(); ++i) {
          const std::uint8_t code =
              CODES[static_cast<unsigned char>(window[layout.counted_at[i]])];
          if (code != ((layout.codes[g] >> (2 * i)) & 3)) ++missed;
        }
        if (missed <= index.most[g]) {
          found.push_back(
              {position, static_cast<std::uint32_t>(strand * index.guide_count +
                                                    index.numbers[g])});
        }
      }
      std::sort(found.begin(), found.end(),
                [](const seq::record_hit& a, const seq::record_hit& b) {
                  return a.pattern < b.pattern;
                });
      hits.insert(hits.end(), found.begin(), found.end());
    }
  }
}

}  // namespace offtarget
