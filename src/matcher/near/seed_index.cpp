// The seed index: the short seeds filed by key, and the key walk over a
// text (see seed_index.h).
#include "matcher/near/seed_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include "matcher/near/confirm.h"

namespace matcher::internal {
namespace {

// The index pays for seeds of up to 7 bytes, which start windows densely.
// Longer seeds are rare enough in a text that the set search's filter turns
// away almost every window at once, and a key of 8 bytes would need a
// table of 256 KiB, out of the first-level cache. Keys have up to
// MOST_KEY_BITS bits.
constexpr std::size_t INDEXED_SHORTER_THAN = 8;
constexpr std::size_t MOST_KEY_BITS = 16;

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

}  // namespace

void find_indexed_windows(seeded_search& search, std::vector<block_hit>& hits) {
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
  search.listed_before = hits.size();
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
        const std::uint32_t entry = index.seeds[e];
        if (place_and_confirm(search, entry & ~KEYED_IN_PART, begins[c],
                              (entry & KEYED_IN_PART) != 0, found)) {
          hits.push_back(found);
        }
      }
    }
    // Every seed that begins longest - 1 bytes before the chunk's end has
    // ended in it, and been taken.
    if (end + 1 > tables.longest &&
        stop_listing(search, hits.size(), end + 1 - tables.longest)) {
      return;
    }
  }
}

namespace {

bool same_piece(const near_tables& near, std::uint32_t a, std::uint32_t b) {
  return near.origins[a].motif == near.origins[b].motif &&
         near.origins[a].piece == near.origins[b].piece;
}

// Which seeds the index takes: those shorter than INDEXED_SHORTER_THAN.
bool short_seed(const std::string& seed) {
  return seed.size() < INDEXED_SHORTER_THAN;
}

// Codes for the bytes of the short seeds; the number of bits they take.
unsigned assign_codes(const std::vector<std::string>& seeds,
                      std::array<std::uint8_t, 256>& codes) {
  std::array<bool, 256> used{};
  for (const std::string& seed : seeds) {
    if (!short_seed(seed)) continue;
    for (const char c : seed) used[static_cast<unsigned char>(c)] = true;
  }
  codes.fill(NO_CODE);
  unsigned letters = 0;
  for (unsigned c = 0; c < 256; ++c) {
    if (used[c]) codes[c] = static_cast<std::uint8_t>(letters++);
  }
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

}  // namespace

// Indexes the short seeds whose keys fit in MOST_KEY_BITS, and lists the
// others in set_seeds.
void index_seeds(near_tables& near) {
  seed_index& index = near.index;
  index.code_bits = assign_codes(near.seed_bytes, index.codes);
  const std::size_t longest_key = MOST_KEY_BITS / index.code_bits;
  std::vector<std::vector<std::uint32_t>> by_length(INDEXED_SHORTER_THAN);
  for (std::size_t s = 0; s < near.seed_bytes.size(); ++s) {
    const std::string& seed = near.seed_bytes[s];
    const auto id = static_cast<std::uint32_t>(s);
    if (!short_seed(seed) || seed.size() > longest_key) {
      near.set_seeds.push_back(id);
    } else {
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
  // A seed longer than its key is marked, as its key's bytes do not make
  // it all; the strings of one piece filed under one key (that differ past
  // it) are filed once, so that a window is placed once by each piece.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> filings;  // slot, seed
  for (std::size_t length = 0; length < by_length.size(); ++length) {
    for (const std::uint32_t s : by_length[length]) {
      std::size_t t = index.lengths.size();
      while (index.lengths[t - 1] > length) --t;
      const std::uint32_t slot =
          index.firsts[t - 1] +
          key_of(index, near.seed_bytes[s], index.lengths[t - 1]);
      const bool keyed_in_part = index.lengths[t - 1] < length;
      if (keyed_in_part && !filings.empty() && filings.back().first == slot &&
          same_piece(near, filings.back().second & ~KEYED_IN_PART, s)) {
        continue;
      }
      filings.emplace_back(slot, keyed_in_part ? s | KEYED_IN_PART : s);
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

}  // namespace matcher::internal
