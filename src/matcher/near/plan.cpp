// Seed planning: how each pattern of a near set is searched (by seeds, by
// the shift-add scan, or at every window), where its pieces lie, the
// strings each piece stands for, and the tables the search reads, made
// once for the set.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "matcher/near/floor_scan.h"
#include "matcher/near/iupac.h"
#include "matcher/near/near.h"
#include "matcher/near/paired.h"
#include "matcher/near/seed_index.h"
#include "matcher/near/shift_add.h"

namespace matcher::internal {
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
// What the search pays at a text position, in nanoseconds as measured on
// E. coli with one thread of a current x86-64 (only their ratios matter):
// for a window a seed places and its confirmation, a cache miss or two;
// for a motif the floor scan compares with the window, by kernel.
constexpr double SEED_WINDOW_COST = 12.0;
constexpr double FLOOR_COST_PLAIN = 2.0;
constexpr double FLOOR_COST_AVX2 = 0.4;
constexpr double FLOOR_COST_AVX512 = 0.15;

// Each motif the floor scan compares at every window may match them all,
// so a block's list of hits (some 2^18) is filled in parts of 2^18 / F
// windows for F such motifs, and each part costs about FLOOR_PART_COST
// more for each motif (its tile, its count, its muting): with 10,000
// motifs a part is 26 windows, and that doubles the cost of each.
constexpr double FLOOR_PART_COST = 5.0;
constexpr double HITS_A_PART = 262144.0;

// What a motif costs the floor scan at a text position, where up to
// `floor_motifs` motifs may go to it.
double floor_motif_cost(std::size_t floor_motifs) {
  const double parts =
      FLOOR_PART_COST * static_cast<double>(floor_motifs) / HITS_A_PART;
  switch (floor_kernel_for(path_for(SIZE_MAX))) {
    case floor_kernel::avx512:
      return FLOOR_COST_AVX512 + parts;
    case floor_kernel::avx2:
      return FLOOR_COST_AVX2 + parts;
    default:
      return FLOOR_COST_PLAIN + parts;
  }
}

// The motifs that may go to the floor scan.
std::size_t floor_fits(const near_tables& near) {
  return static_cast<std::size_t>(std::count_if(
      near.motifs.begin(), near.motifs.end(), [](const near_motif& motif) {
        return motif.route != near_route::every_window && fits_floor(motif);
      }));
}

// A list of seeds found in a text holds up to about this many (8 bytes
// each), but its stretch is never shorter than LEAST_CHUNK positions.
constexpr std::size_t MOST_CANDIDATES = std::size_t{1} << 18;
constexpr std::size_t LEAST_CHUNK = 256;

// The bytes a text may hold at position j of the pattern (as the search
// reads it, with no U).
std::vector<char> bytes_matching(const near_motif& motif, std::size_t j) {
  const std::uint8_t bases = motif.bases.empty() ? 0 : motif.bases[j];
  if (bases == 0) return {motif.pattern[j]};
  std::vector<char> bytes;
  for (const char c : {'A', 'C', 'G', 'T'}) {
    if ((bases & base_of(static_cast<unsigned char>(c))) != 0) {
      bytes.push_back(c);
    }
  }
  return bytes;
}

std::size_t choices_at(const near_motif& motif, std::size_t j) {
  const std::uint8_t bases = motif.bases.empty() ? 0 : motif.bases[j];
  if (bases == 0) return 1;
  return static_cast<std::size_t>(std::popcount(static_cast<unsigned>(bases)));
}

// The strings a piece matches, counted up to just past MOST_PIECE_STRINGS.
std::size_t strings_in(const near_motif& motif, seed_piece p) {
  std::size_t strings = 1;
  for (std::size_t j = p.begin; j < p.end && strings <= MOST_PIECE_STRINGS;
       ++j) {
    strings *= choices_at(motif, j);
  }
  return strings;
}

std::vector<seed_piece> even_pieces(std::size_t m, std::size_t count) {
  std::vector<seed_piece> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    pieces.push_back({i * m / count, (i + 1) * m / count});
  }
  return pieces;
}

// The share of the positions of random DNA whose byte matches position j:
// a quarter for each base a code stands for, a quarter for a byte compared
// as itself.
double dna_share_at(const near_motif& motif, std::size_t j) {
  const std::uint8_t bases = motif.bases.empty() ? 0 : motif.bases[j];
  return bases == 0 ? 0.25 : std::popcount(static_cast<unsigned>(bases)) / 4.0;
}

// The pieces of a pattern with codes: `count` disjoint pieces whose seeds
// start the fewest windows in random DNA (a piece starts the product of its
// positions' shares of them), by a table of the best placements of k pieces
// within the first i bytes. None when no placement stays under the cap on
// strings.
std::vector<seed_piece> placed_pieces(const near_motif& motif,
                                      std::size_t count) {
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
  std::vector<seed_piece> pieces;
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
std::vector<seed_piece> choose_pieces(const near_motif& motif) {
  const std::size_t m = motif.pattern.size();
  const std::size_t count = motif.max_mismatches + 1;
  if (m / count < SHORTEST_SEED) return {};
  std::vector<seed_piece> pieces = even_pieces(m, count);
  if (motif.bases.empty()) return pieces;
  if ((count + 1) * (m + 1) <= MOST_PLACEMENT_CELLS) {
    pieces = placed_pieces(motif, count);
  }
  std::size_t total = 0;
  for (const seed_piece p : pieces) {
    const std::size_t strings = strings_in(motif, p);
    if (strings > MOST_PIECE_STRINGS) return {};
    total += strings;
  }
  if (total > MOST_MOTIF_SEEDS) return {};
  return pieces;
}

// Every string the piece matches, each built up in place: a position of
// one byte extends every string, and only a code's position (a few at most,
// under MOST_PIECE_STRINGS) copies them, so a piece of any length costs its
// length times its strings.
std::vector<std::string> expand(const near_motif& motif, seed_piece p) {
  std::vector<std::string> strings(1);
  strings[0].reserve(p.end - p.begin);
  for (std::size_t j = p.begin; j < p.end; ++j) {
    if (choices_at(motif, j) == 1) {
      for (std::string& s : strings) s.push_back(motif.pattern[j]);
      continue;
    }
    const std::vector<char> bytes = bytes_matching(motif, j);
    std::vector<std::string> longer;
    longer.reserve(strings.size() * bytes.size());
    for (const std::string& s : strings) {
      for (const char c : bytes) {
        longer.push_back(s);
        longer.back().push_back(c);
      }
    }
    strings = std::move(longer);
  }
  return strings;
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
  motif.max_mismatches = static_cast<std::size_t>(near.max_mismatches);
  if (near.iupac) {
    motif.bases.resize(pattern.size());
    bool any = false;
    for (std::size_t j = 0; j < pattern.size(); ++j) {
      const std::uint8_t bases =
          code_bases(static_cast<unsigned char>(pattern[j]));
      // A, C, G and T (a U is one already) match their own byte alone in
      // the text as the search reads it, and are compared as bytes.
      const bool own_byte_alone = std::popcount(bases) == 1;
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
               const std::vector<seed_piece>& pieces) {
  near_motif& motif = near.motifs[index];
  motif.pieces = pieces;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    for (std::string& s : expand(motif, pieces[k])) {
      near.seed_bytes.push_back(std::move(s));
      near.origins.push_back({index,
                              static_cast<std::uint32_t>(pieces[k].begin),
                              static_cast<std::uint32_t>(k)});
    }
  }
}

// The most of the listed seeds that can start at one position: for each
// length, the most of them that are one string (patterns may repeat, and
// a run of A is many pieces of A).
std::size_t most_seeds_at_a_position(std::vector<std::string_view> seeds) {
  std::sort(seeds.begin(), seeds.end(),
            [](std::string_view a, std::string_view b) {
              return a.size() != b.size() ? a.size() < b.size() : a < b;
            });
  std::size_t most = 0;
  std::size_t most_of_length = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const bool same_length = i > 0 && seeds[i].size() == seeds[i - 1].size();
    if (!same_length) {
      most += most_of_length;
      most_of_length = 0;
    }
    run = same_length && seeds[i] == seeds[i - 1] ? run + 1 : 1;
    most_of_length = std::max(most_of_length, run);
  }
  return most + most_of_length;
}

// The stretches the listed seeds are found in: short enough that a list
// holds at most some MOST_CANDIDATES seeds (and LEAST_CHUNK positions).
void size_candidate_chunks(near_tables& near) {
  std::vector<std::string_view> listed;
  if (near.few_seeds) {
    listed.assign(near.seed_bytes.begin(), near.seed_bytes.end());
  } else {
    for (const std::uint32_t s : near.set_seeds) {
      listed.emplace_back(near.seed_bytes[s]);
    }
  }
  for (const std::string_view seed : listed) {
    near.longest_seed = std::max(near.longest_seed, seed.size());
  }
  const std::size_t most =
      std::max<std::size_t>(1, most_seeds_at_a_position(std::move(listed)));
  near.candidate_chunk = std::max(LEAST_CHUNK, MOST_CANDIDATES / most);
}

bool few_enough(const std::vector<std::string>& seeds) {
  std::size_t compared = 0;
  for (const std::string& seed : seeds) {
    compared += std::min(seed.size(), COMPARED_SEED_BYTES);
  }
  return !seeds.empty() && seeds.size() <= FEW_SEEDS &&
         compared <= MOST_COMPARED_BYTES;
}

// Groups the pairable motifs by length, and routes those of each group
// that is many enough to the paired index, unless the floor scan costs
// less.
void pair_many_motifs(near_tables& near, const near_options& options) {
  const double floor_cost = floor_motif_cost(floor_fits(near));
  std::map<std::size_t, std::vector<std::uint32_t>> by_length;
  for (std::size_t p = 0; p < near.motifs.size(); ++p) {
    if (pairable(near.motifs[p].pattern, options)) {
      by_length[near.motifs[p].pattern.size()].push_back(
          static_cast<std::uint32_t>(p));
    }
  }
  const auto max_mismatches = static_cast<std::size_t>(options.max_mismatches);
  for (const auto& [length, group] : by_length) {
    if (!many_enough_to_pair(group.size(), length, max_mismatches) ||
        (fits_floor(near.motifs[group.front()]) &&
         paired_cost(group.size(), length, max_mismatches) >
             static_cast<double>(group.size()) * floor_cost)) {
      continue;
    }
    for (const std::uint32_t p : group) {
      near.motifs[p].route = near_route::paired;
    }
    add_paired_group(near, group, max_mismatches);
  }
  near.paired_u_as_t = options.iupac;
}

// What a motif's seeds cost a text position of random DNA: the windows
// they place there, each confirmed.
double seeded_cost(const near_motif& motif,
                   const std::vector<seed_piece>& pieces) {
  double windows = 0;
  for (const seed_piece p : pieces) {
    double share = 1;
    for (std::size_t j = p.begin; j < p.end; ++j) {
      share *= dna_share_at(motif, j);
    }
    windows += share;
  }
  return windows * SEED_WINDOW_COST;
}

// Routes each motif not paired: to every window, to its seeds, to the
// floor scan where that costs less, or to the shift-add scan.
void plan_other_motifs(near_tables& near) {
  const double floor_cost = floor_motif_cost(floor_fits(near));
  for (std::size_t p = 0; p < near.motifs.size(); ++p) {
    const auto index = static_cast<std::uint32_t>(p);
    near_motif& motif = near.motifs[p];
    if (motif.route == near_route::paired) continue;
    if (motif.route == near_route::every_window) {
      near.every_window.push_back(index);
      continue;
    }
    const std::vector<seed_piece> pieces = choose_pieces(motif);
    if (fits_floor(motif) &&
        (pieces.empty() || seeded_cost(motif, pieces) > floor_cost)) {
      motif.route = near_route::floor;
      add_to_floor(near, index);
    } else if (pieces.empty()) {
      prepare_scan(motif);
      near.scanned.push_back(index);
    } else {
      motif.route = near_route::seeded;
      add_seeds(near, index, pieces);
    }
  }
}

}  // namespace

pattern_set prepare_near_set(const std::vector<std::string_view>& patterns,
                             const near_options& options) {
  auto near = std::make_shared<near_tables>();
  near->set_seeds_of_motif.resize(patterns.size());
  near->u_as_t = options.iupac;
  if (near->u_as_t) {
    // Each string in place before any is referred to.
    near->folded.assign(patterns.begin(), patterns.end());
    for (std::string& pattern : near->folded) {
      std::replace(pattern.begin(), pattern.end(), 'U', 'T');
    }
  }
  // A motif's record is large: a library's would be copied at every growth.
  near->motifs.reserve(patterns.size());
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    near->motifs.push_back(make_motif(
        near->u_as_t ? std::string_view(near->folded[p]) : patterns[p],
        options));
  }
  pair_many_motifs(*near, options);
  plan_other_motifs(*near);
  near->few_seeds = few_enough(near->seed_bytes);
  index_seeds(*near);
  size_candidate_chunks(*near);
  std::vector<std::string_view> set_seeds;
  for (std::size_t k = 0; k < near->set_seeds.size(); ++k) {
    const std::uint32_t seed = near->set_seeds[k];
    set_seeds.emplace_back(near->seed_bytes[seed]);
    near->set_seeds_of_motif[near->origins[seed].motif].push_back(
        static_cast<std::uint32_t>(k));
  }
  near->seeds = prepare_exact_set(set_seeds);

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

}  // namespace matcher::internal
