// The near search over a block or a seam: the windows the seeds place,
// found by the few-seeds kernels, the seed index or the exact set search,
// each confirmed; the scanned patterns and those that match every window
// merged in, in window order (see near.h).
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/near/confirm.h"
#include "matcher/near/floor_scan.h"
#include "matcher/near/iupac.h"
#include "matcher/near/listing.h"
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
// can start at one position, however dense the seeds. Stops where
// stop_listing says, at the end of a stretch.
template <typename finder>
void confirm_by_chunks(seeded_search& search, const std::uint32_t* seed_of,
                       finder find, std::vector<block_hit>& hits) {
  const near_tables& near = *search.set.near;
  const std::string_view text = search.text;
  const std::size_t chunk = near.candidate_chunk;
  std::vector<block_hit> seeds;
  block_hit found{};
  search.listed_before = hits.size();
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
    if (stop_listing(search, hits.size(), first + chunk)) return;
  }
}

// Cuts the search's text short where its windows now end: the searches
// after one that stopped early need read no further.
void end_text_at_bounds(seeded_search& search) {
  const std::size_t reach = search.set.longest - 1;
  if (search.bounds.starts_end + reach < search.text.size()) {
    search.text = search.text.substr(0, search.bounds.starts_end + reach);
  }
}

// Appends the windows that the seeds listed by the set search and those
// looked up in the index place and that match.
void find_listed_and_indexed_windows(seeded_search& search, scan_path path,
                                     std::vector<block_hit>& hits) {
  const near_tables& near = *search.set.near;
  if (!near.set_seeds.empty()) {
    confirm_by_chunks(
        search, near.set_seeds.data(),
        [&](std::string_view stretch, std::vector<block_hit>& out) {
          scan_set_block(near.seeds, stretch, path, out);
        },
        hits);
    end_text_at_bounds(search);
  }
  if (!near.index.lengths.empty()) find_indexed_windows(search, hits);
}

// Appends the windows that the few seeds, compared by a SIMD kernel,
// place and that match.
void find_few_seeded_windows(seeded_search& search, scan_path path,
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
// the others found by the set search. Each of them adds some `most_hits`
// hits at most, and one that stops early lowers bounds.starts_end: the
// list then holds the windows before it.
void find_seeded_windows(const pattern_set& set, std::string_view text,
                         window_bounds& bounds, scan_path path,
                         std::size_t most_hits, std::vector<block_hit>& hits) {
  const near_tables& near = *set.near;
  hits.clear();
  const bool vector_kernel = path.lanes && (path.kernel == lane_kernel::avx2 ||
                                            path.kernel == lane_kernel::avx512);
  seeded_search search{set, text, bounds, vector_kernel, most_hits};
  if (!near.paired.empty()) {
    find_paired_windows(search, hits);
    end_text_at_bounds(search);
  }
  if (!near.seed_bytes.empty()) {
    if (near.few_seeds && vector_kernel) {
      find_few_seeded_windows(search, path, hits);
    } else {
      find_listed_and_indexed_windows(search, path, hits);
    }
  }
  sort_by_window(hits);
  bounds = search.bounds;
  hits.erase(std::partition_point(hits.begin(), hits.end(),
                                  [&](const block_hit& hit) {
                                    return hit.window < bounds.starts_end;
                                  }),
             hits.end());
}

// The patterns compared at every window, not muted: at most one hit each
// at a window.
std::size_t unseeded_patterns(const pattern_set& set) {
  const near_tables& near = *set.near;
  std::size_t count = 0;
  for (const auto* route :
       {&near.every_window, &near.scanned, &near.floor.patterns}) {
    for (const std::uint32_t p : *route) count += is_muted(set, p) ? 0 : 1;
  }
  return count;
}

// Replaces `hits` with the near matches that lie within `bounds`, ordered
// by window, then by pattern; the seeded searches each add some `most_hits`
// hits at most, and where they stop early, bounds.starts_end comes down to
// the windows listed.
void scan_near(const pattern_set& set, std::string_view text,
               window_bounds& bounds, scan_path path, std::size_t most_hits,
               std::vector<block_hit>& hits) {
  const near_tables& near = *set.near;
  find_seeded_windows(set, text, bounds, path, most_hits, hits);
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
  if (!near.floor.patterns.empty()) {
    merge_in(hits, [&](std::vector<block_hit>& out) {
      find_floor_windows(set, text, bounds, floor_kernel_for(path), out);
    });
  }
}

// The text as the near search reads it: `text`, or where the set reads a U
// as a T and the text holds one, a copy in `buffer` with each U turned
// into T. Most DNA holds no U, and a look for one runs at memory speed.
std::string_view text_as_read(const near_tables& near, std::string_view text,
                              std::string& buffer) {
  if (!near.u_as_t || std::memchr(text.data(), 'U', text.size()) == nullptr) {
    return text;
  }
  buffer.assign(text);
  std::replace(buffer.begin(), buffer.end(), 'U', 'T');
  return buffer;
}

}  // namespace

void mute_near_pattern(const pattern_set& set, std::uint32_t pattern) {
  for (const std::uint32_t k : set.near->set_seeds_of_motif[pattern]) {
    mute_pattern(set.near->seeds, k);
  }
}

void scan_near_block(const pattern_set& set, std::string_view block,
                     scan_path path, std::vector<block_hit>& hits) {
  // Per thread: blocks are searched on several at once.
  thread_local std::string buffer;
  window_bounds bounds{block.size(), 0};
  scan_near(set, text_as_read(*set.near, block, buffer), bounds, path, SIZE_MAX,
            hits);
}

std::size_t list_near_part(const pattern_set& set, std::string_view text,
                           std::size_t most_hits,
                           std::vector<block_hit>& hits) {
  const scan_path path = path_for(text.size());
  window_bounds bounds{text.size(), 0};
  // The patterns compared at every window could each match all of them:
  // so many windows that they fill the list at most. No window within
  // them reads further, and the part's text ends there: a block of many
  // parts is not read (or copied) again in full for each.
  const std::size_t unseeded = unseeded_patterns(set);
  if (unseeded != 0) {
    bounds.starts_end = std::min(
        bounds.starts_end, std::max<std::size_t>(most_hits / unseeded, 1));
    text = text.substr(0, bounds.starts_end + set.longest - 1);
  }
  thread_local std::string buffer;
  text = text_as_read(*set.near, text, buffer);
  scan_near(set, text, bounds, path, most_hits, hits);
  if (hits.size() <= most_hits) return bounds.starts_end;
  // Over the bound by what the last stretch of seeds added: the windows
  // that fit stay, the rest is found again from the first one cut.
  std::uint32_t cut = hits[most_hits].window;
  if (cut == hits.front().window) ++cut;
  hits.erase(std::partition_point(
                 hits.begin(), hits.end(),
                 [cut](const block_hit& hit) { return hit.window < cut; }),
             hits.end());
  return cut;
}

void scan_near_seam(const pattern_set& set, text_carry& carry,
                    std::string_view block, std::vector<text_hit>& hits) {
  const std::size_t tail = carry.tail.size();
  carry.seam.assign(carry.tail);
  carry.seam.append(block.substr(0, std::min(block.size(), set.longest - 1)));
  if (set.near->u_as_t) {
    std::replace(carry.seam.begin(), carry.seam.end(), 'U', 'T');
  }
  window_bounds bounds{tail, tail};
  scan_near(set, carry.seam, bounds, path_for(carry.seam.size()), SIZE_MAX,
            carry.seam_hits);
  const std::uint64_t first = carry.text_size - tail;
  for (const block_hit& hit : carry.seam_hits) {
    hits.push_back({first + hit.window, hit.pattern});
  }
}

}  // namespace matcher::internal
