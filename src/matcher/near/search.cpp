// The near search over a block or a seam: the windows the seeds place,
// found by the few-seeds kernels, the seed index or the exact set search,
// each confirmed; the scanned patterns and those that match every window
// merged in, in window order (see near.h).
#include "matcher/near/search.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "matcher/near/confirm.h"
#include "matcher/near/iupac.h"
#include "matcher/near/near.h"
#include "matcher/near/paired.h"
#include "matcher/near/seed_index.h"
#include "matcher/near/shift_add.h"

namespace matcher::internal {
namespace {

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
// piece: with a large budget it stops only after K + 1 differing bytes.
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

namespace {

void sort_by_window(std::vector<block_hit>& hits) {
  std::sort(hits.begin(), hits.end(), by_start_then_pattern{});
}

// Finds the seeds a chunk at a time and appends the windows they place that
// match. `find` replaces its list with the seeds it finds in a stretch of
// the text, {start in the stretch, seed}: the seed's index, or with
// `seed_of` an index into it. The stretches start near.candidate_chunk
// bytes apart and reach the longest seed's length past the next one; a
// seed is taken from the stretch it starts in, so each is placed once, and
// the list stays under some near.candidate_chunk times the most seeds that
// can start at one position, however dense the seeds.
template <typename finder>
void confirm_by_chunks(const seeded_search& search,
                       const std::uint32_t* seed_of, finder find,
                       std::vector<block_hit>& hits) {
  const near_tables& near = *search.set.near;
  const std::string_view text = search.text;
  const std::size_t chunk = near.candidate_chunk;
  std::vector<block_hit> seeds;
  block_hit found{};
  for (std::size_t first = 0; first < text.size(); first += chunk) {
    find(text.substr(first, chunk + near.longest_seed - 1), seeds);
    for (const block_hit seed : seeds) {
      if (seed.window >= chunk) continue;
      const std::uint32_t s =
          seed_of == nullptr ? seed.pattern : seed_of[seed.pattern];
      if (place_and_confirm(search, s, first + seed.window, false, found)) {
        hits.push_back(found);
      }
    }
  }
}

// Appends the windows that the seeds listed by the set search and those
// looked up in the index place and that match.
void find_listed_and_indexed_windows(const seeded_search& search,
                                     scan_path path,
                                     std::vector<block_hit>& hits) {
  const near_tables& near = *search.set.near;
  if (!near.set_seeds.empty()) {
    confirm_by_chunks(
        search, near.set_seeds.data(),
        [&](std::string_view stretch, std::vector<block_hit>& out) {
          scan_set_block(near.seeds, stretch, path, out);
        },
        hits);
  }
  if (!near.index.lengths.empty()) find_indexed_windows(search, hits);
}

// Appends the windows that the few seeds, compared by a SIMD kernel,
// place and that match.
void find_few_seeded_windows(const seeded_search& search, scan_path path,
                             std::vector<block_hit>& hits) {
#if defined(RKFIND_HAVE_X86_KERNELS)
  const near_tables& near = *search.set.near;
  const bool avx512 = path.kernel == lane_kernel::avx512;
  confirm_by_chunks(
      search, nullptr,
      [&](std::string_view stretch, std::vector<block_hit>& out) {
        if (avx512) {
          find_few_seeds_avx512(near, stretch, out);
        } else {
          find_few_seeds_avx2(near, stretch, out);
        }
      },
      hits);
#else
  find_listed_and_indexed_windows(search, path, hits);
#endif
}

// Replaces `hits` with the windows the patterns' seeds and pairs place that
// match, ordered by window, then pattern: the paired index; the few seeds
// compared by a SIMD kernel, or the short seeds looked up in the index and
// the others found by the set search.
void find_seeded_windows(const pattern_set& set, std::string_view text,
                         window_bounds bounds, scan_path path,
                         std::vector<block_hit>& hits) {
  const near_tables& near = *set.near;
  hits.clear();
  if (!near.paired.empty()) find_paired_windows(set, text, bounds, hits);
  if (!near.seed_bytes.empty()) {
    const bool vector_kernel =
        path.lanes && (path.kernel == lane_kernel::avx2 ||
                       path.kernel == lane_kernel::avx512);
    const seeded_search search{set, text, bounds, vector_kernel};
    if (near.few_seeds && vector_kernel) {
      find_few_seeded_windows(search, path, hits);
    } else {
      find_listed_and_indexed_windows(search, path, hits);
    }
  }
  sort_by_window(hits);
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

}  // namespace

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
