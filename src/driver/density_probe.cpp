// The density probe: a sample of the file, and the patterns counted in it
// until each is known to fit or found too dense.
#include "driver/density_probe.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "driver/pipeline.h"

namespace driver {

distinct_patterns distinct(const std::vector<std::string_view>& patterns) {
  distinct_patterns result;
  std::unordered_map<std::string_view, std::uint32_t> index;
  for (const std::string_view pattern : patterns) {
    const auto [at, added] = index.try_emplace(
        pattern, static_cast<std::uint32_t>(result.patterns.size()));
    if (added) result.patterns.push_back(pattern);
    result.index_of.push_back(at->second);
  }
  return result;
}

namespace {

// The sample is searched in pieces of this size, and the patterns found too
// dense after a piece are muted: at most one piece's hits are ever held.
constexpr std::size_t COUNTED_PIECE_BYTES = std::size_t{16} << 10;

// Counts each pattern's occurrences in `text` up to just past `limit`.
std::vector<std::uint64_t> counts_up_to(
    std::string_view text, const std::vector<std::string_view>& patterns,
    std::uint64_t limit, const matcher::near_options& near) {
  const matcher::pattern_set set = matcher::prepare_set(patterns, near);
  std::vector<std::uint64_t> counts(patterns.size());
  std::vector<matcher::text_hit> across;
  matcher::block_hits inside;
  matcher::text_stream stream = matcher::begin_stream(set, across);
  for (std::size_t at = 0; at < text.size(); at += COUNTED_PIECE_BYTES) {
    const std::string_view piece = text.substr(at, COUNTED_PIECE_BYTES);
    across.clear();
    matcher::search_across(stream, piece, across);
    for (const matcher::text_hit& hit : across) ++counts[hit.pattern];
    // In parts bounded as a block's are: a piece that thousands of near
    // patterns match at every window would list tens of millions of hits.
    for (std::size_t stop = 0; stop < piece.size();) {
      stop = matcher::find_in_block_part(set, piece, stop, DEFAULT_BLOCK_HITS,
                                         inside);
      matcher::for_each(inside, [&counts](const matcher::block_hit& hit) {
        ++counts[hit.pattern];
      });
      for (std::uint32_t k = 0; k < counts.size(); ++k) {
        if (counts[k] > limit) matcher::mute_pattern(set, k);
      }
    }
  }
  return counts;
}

// A sample of the file's text for judging the patterns' density: the whole
// of a small file, and pieces spread evenly over a larger one, so that a
// dense stretch in its middle (a run of N in a genome) is seen too. Returns
// the text, its line ends removed, and sets `file_bytes` to the bytes read.
std::string sample_text(const text_source& source, bool fold_case,
                        std::uint64_t& file_bytes) {
  const std::uint64_t size = source.regular_size;
  const std::size_t pieces = size <= PROBE_BYTES ? 1 : PROBE_PIECES;
  const std::size_t piece_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(size, PROBE_BYTES / pieces));
  std::string sample;
  sample.reserve(pieces * piece_bytes);
  file_bytes = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    const std::uint64_t offset =
        pieces == 1 ? 0 : k * ((size - piece_bytes) / (pieces - 1));
    file_bytes +=
        append_text_at(source, offset, piece_bytes, fold_case, sample);
  }
  return sample;
}

}  // namespace

std::vector<bool> too_dense_to_hold(
    std::string_view sample, std::uint64_t sample_file_bytes,
    std::uint64_t file_size, const std::vector<std::string_view>& patterns,
    std::size_t cap, const matcher::near_options& near) {
  std::vector<bool> dense(patterns.size(), false);
  if (sample.empty() || patterns.empty()) return dense;
  const distinct_patterns unique = distinct(patterns);
  // A held position takes a byte or more; each pattern may have half its
  // share, as a sample tells only roughly how dense the rest is.
  const double scale =
      std::max(1.0, static_cast<double>(file_size) /
                        static_cast<double>(sample_file_bytes));
  const double share =
      static_cast<double>(cap) / static_cast<double>(unique.patterns.size());
  const auto limit = static_cast<std::uint64_t>(share / (2 * scale));
  const std::vector<std::uint64_t> counts =
      counts_up_to(sample, unique.patterns, limit, near);
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    dense[k] = counts[unique.index_of[k]] > limit;
  }
  return dense;
}

std::vector<bool> too_dense_in_file(
    const text_source& source, bool fold_case,
    const std::vector<std::string_view>& patterns, std::size_t cap,
    const matcher::near_options& near) {
  std::uint64_t got = 0;
  const std::string sample = sample_text(source, fold_case, got);
  return too_dense_to_hold(sample, got, source.regular_size, patterns, cap,
                           near);
}

}  // namespace driver
