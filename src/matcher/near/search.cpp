// The near search over a block or a seam: the windows the seeds place,
// found by the few-seeds kernels, the seed index or the exact set search,
// each confirmed; the scanned patterns and those that match every window
// merged in, in window order (see near.h).
#include <algorithm>
#include <string_view>
#include <vector>

#include "matcher/near/confirm.h"
#include "matcher/near/near.h"
#include "matcher/near/search.h"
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

namespace {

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
