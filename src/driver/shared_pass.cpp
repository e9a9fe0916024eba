// Shared passes: one pass over a file answers the batch's queries on it,
// the positions of all but the first held until their turns.
#include "driver/shared_pass.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <string_view>
#include <unordered_map>

#include "matcher/matcher.h"

namespace driver {

// --- Held positions.

void hold_position(held_positions& held, std::uint64_t position) {
  std::uint64_t step = position - held.last;
  held.last = position;
  while (step >= 0x80) {
    held.bytes.push_back(static_cast<char>(0x80 | (step & 0x7F)));
    step >>= 7;
  }
  held.bytes.push_back(static_cast<char>(step));
}

void write_held_positions(output_stream& out, const held_positions& held) {
  position_digits line;
  std::uint64_t decoded[256];
  std::size_t count = 0;
  std::uint64_t position = 0;
  std::uint64_t step = 0;
  unsigned shift = 0;
  for (const char c : held.bytes) {
    const auto byte = static_cast<unsigned char>(c);
    step |= std::uint64_t{byte & 0x7Fu} << shift;
    shift += 7;
    if ((byte & 0x80) != 0) continue;
    position += step;
    step = 0;
    shift = 0;
    decoded[count++] = position;
    if (count == std::size(decoded)) {
      write_positions(out, line, decoded, count);
      count = 0;
    }
  }
  write_positions(out, line, decoded, count);
}

namespace {

// Room for one more position in its code: ten bytes for 64 bits.
constexpr std::size_t MAX_CODE_BYTES = 10;
// What a list takes from the heap when its code outgrows the string; it
// doubles from there.
constexpr std::size_t FIRST_TAKEN_BYTES = 64;

// Gives a list's memory back to the heap. Assigning an empty list would not:
// a string moved from one that holds its few bytes inside keeps its own
// buffer, and a dropped list would go on taking what the cap no longer
// counts.
void free_positions(held_positions& held) {
  std::string().swap(held.bytes);
  held.last = 0;
}

}  // namespace

// The count is of the memory each list has taken from the heap, and starts at
// 0: a string's first few bytes live inside it, and counting its capacity
// then would give back more at the end than was ever taken. A list of one
// position (most of a guide library's) stays there and takes nothing, so a
// batch of a hundred thousand such lists is not dropped for their overhead.
bool hold(held_answers& held, std::size_t index, std::uint64_t position) {
  held_list& list = held.lists[index];
  if (list.dropped) return false;
  std::string& bytes = list.positions.bytes;
  if (bytes.size() + MAX_CODE_BYTES > bytes.capacity()) {
    const std::size_t grown =
        std::max<std::size_t>(2 * list.counted, FIRST_TAKEN_BYTES);
    if (held.bytes - list.counted + grown > held.cap) {
      held.bytes -= list.counted;
      list.counted = 0;
      free_positions(list.positions);
      list.dropped = true;
      return false;
    }
    bytes.reserve(grown);
    held.bytes += bytes.capacity() - list.counted;
    list.counted = bytes.capacity();
  }
  hold_position(list.positions, position);
  return true;
}

void release_reader(held_answers& held, std::size_t index) {
  held_list& list = held.lists[index];
  if (--list.readers == 0) {
    held.bytes -= list.counted;
    list.counted = 0;
    free_positions(list.positions);
  }
}

bool write_held_answer(batch_passes& passes, query& q, output_stream& out) {
  const held_list& list = passes.held.lists[q.held];
  const bool unchanged = current_version(q.file_name) == list.version;
  if (unchanged) write_held_positions(out, list.positions);
  release_reader(passes.held, q.held);
  q.held = NOT_HELD;
  if (!unchanged) q.alone = true;
  return unchanged;
}

// --- Which queries share a pass.

namespace {

bool may_share_pass(const std::string& pattern) {
  return !pattern.empty() && pattern.size() <= LONGEST_SHARED_PATTERN;
}

// The files are looked at once each, by name, at one moment: a library of
// guides names its genome in every query, and a look is a system call.
void identify_files(batch_passes& passes, const std::vector<query>& queries) {
  if (passes.identified) return;
  passes.identified = true;
  passes.identities.resize(queries.size());
  std::unordered_map<std::string_view, std::optional<file_identity>> looked;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const query& q = queries[i];
    if (!q.opened && may_share_pass(q.pattern)) {
      const auto [at, added] = looked.try_emplace(q.file_name);
      if (added) at->second = sized_regular_file(q.file_name);
      passes.identities[i] = at->second;
      if (passes.identities[i]) {
        passes.queries_on_inode[passes.identities[i]->inode].push_back(i);
      }
    }
  }
}

// The later queries of the batch that can be answered in the pass over the
// file of query `first`: they name the same regular file. Pipes, devices and
// files that report no size are read once per query, as each read may give
// other bytes.
std::vector<std::size_t> sharing_queries(batch_passes& passes,
                                         const std::vector<query>& queries,
                                         std::size_t first) {
  std::vector<std::size_t> sharing;
  const query& q = queries[first];
  if (!q.source.regular || q.source.regular_size == 0 ||
      !may_share_pass(q.pattern)) {
    return sharing;
  }
  identify_files(passes, queries);
  const file_identity file{q.source.device, q.source.inode};
  const auto on_inode = passes.queries_on_inode.find(file.inode);
  if (on_inode == passes.queries_on_inode.end()) return sharing;
  for (const std::size_t j : on_inode->second) {
    if (j > first && queries[j].held == NOT_HELD && !queries[j].alone &&
        passes.identities[j] == file) {
      sharing.push_back(j);
    }
  }
  return sharing;
}

// --- The probe.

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

// Leaves out of the pass the sharing queries whose positions, judged by their
// count in a sample of the file, would not fit in their share of the cap:
// they would leave the pass part way, after it had paid for them, so they
// search alone at their turn from the start.
void leave_out_dense(std::vector<query>& queries, std::size_t first,
                     std::vector<std::size_t>& sharing,
                     const shared_pass_settings& settings) {
  const text_source& source = queries[first].source;
  std::uint64_t got = 0;
  const std::string sample = sample_text(source, settings.fold_case, got);
  std::vector<std::string_view> patterns(sharing.size());
  std::transform(
      sharing.begin(), sharing.end(), patterns.begin(),
      [&](std::size_t j) -> std::string_view { return queries[j].pattern; });
  const std::vector<bool> dense =
      too_dense_to_hold(sample, got, source.regular_size, patterns,
                        settings.held_bytes, settings.near);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < sharing.size(); ++k) {
    if (dense[k]) {
      queries[sharing[k]].alone = true;
    } else {
      sharing[kept++] = sharing[k];
    }
  }
  sharing.resize(kept);
}

// --- The pass.

// One pass: the distinct patterns of the queries, the first query's own at
// index 0, whose positions are written as they are found; the others' are
// held in list `held_of[pattern]` (NOT_HELD for none).
struct pass_plan {
  std::vector<std::string_view> patterns;
  std::vector<std::size_t> held_of;
};

pass_plan plan_pass(held_answers& held, std::vector<query>& queries,
                    std::size_t first,
                    const std::vector<std::size_t>& sharing) {
  pass_plan plan;
  std::unordered_map<std::string_view, std::size_t> index;
  plan.patterns.push_back(queries[first].pattern);
  plan.held_of.push_back(NOT_HELD);
  index.emplace(plan.patterns.front(), 0);
  const file_version version = version_when_opened(queries[first].source);
  for (const std::size_t j : sharing) {
    const auto [at, added] =
        index.try_emplace(queries[j].pattern, plan.patterns.size());
    if (added) {
      plan.patterns.push_back(queries[j].pattern);
      plan.held_of.push_back(NOT_HELD);
    }
    std::size_t& list = plan.held_of[at->second];
    if (list == NOT_HELD) {
      list = held.lists.size();
      held.lists.emplace_back().version = version;
    }
    queries[j].held = list;
    ++held.lists[list].readers;
  }
  return plan;
}

// Where a pass's hits go: the first query's positions to the output, a few
// at a time (a block of a dense pattern has a million, and memory fresh from
// the system costs more than formatting them); the others' into their lists.
struct pass_receiver {
  held_answers& held;
  const pass_plan& plan;
  const matcher::pattern_set& set;
  output_stream& out;
  position_digits line;
  std::array<std::uint64_t, 256> unwritten{};
  std::size_t unwritten_count = 0;
};

void write_unwritten(pass_receiver& pass) {
  write_positions(pass.out, pass.line, pass.unwritten.data(),
                  pass.unwritten_count);
  pass.unwritten_count = 0;
}

void receive_hit(pass_receiver& pass, std::uint32_t pattern,
                 std::uint64_t position) {
  if (pattern == 0) {
    pass.unwritten[pass.unwritten_count++] = position;
    if (pass.unwritten_count == pass.unwritten.size()) write_unwritten(pass);
  }
  const std::size_t list = pass.plan.held_of[pattern];
  if (list == NOT_HELD || pass.held.lists[list].dropped) return;
  // A pattern whose queries now search alone costs the pass nothing more,
  // unless the first query wants it too.
  if (!hold(pass.held, list, position) && pattern != 0) {
    matcher::mute_pattern(pass.set, pattern);
  }
}

bool receive_block(pass_receiver& pass,
                   std::span<const matcher::text_hit> across,
                   const matcher::block_hits& inside, std::uint64_t offset) {
  for (const matcher::text_hit& hit : across) {
    receive_hit(pass, hit.pattern, hit.position);
  }
  std::array<matcher::block_hit, 256> chunk{};
  matcher::hit_cursor cursor;
  while (const std::size_t count = matcher::read_hits(inside, cursor, chunk)) {
    for (std::size_t k = 0; k < count; ++k) {
      receive_hit(pass, chunk[k].pattern, offset + chunk[k].window);
    }
  }
  write_unwritten(pass);
  return pass.out.write_error == 0;
}

}  // namespace

bool answer_in_shared_pass(batch_passes& passes, std::vector<query>& queries,
                           std::size_t first, search_pool& pool,
                           output_stream& out,
                           const shared_pass_settings& settings) {
  std::vector<std::size_t> sharing = sharing_queries(passes, queries, first);
  if (!sharing.empty()) leave_out_dense(queries, first, sharing, settings);
  if (sharing.empty()) return false;
  passes.held.cap = settings.held_bytes;
  const pass_plan plan = plan_pass(passes.held, queries, first, sharing);
  const matcher::pattern_set set =
      matcher::prepare_set(plan.patterns, settings.near);
  pass_receiver pass{passes.held, plan, set, out, {}, {}, 0};
  queries[first].read_error = search_text(
      pool, {queries[first].source, set, settings.fold_case},
      [&pass](std::span<const matcher::text_hit> across,
              const matcher::block_hits& inside, std::uint64_t offset) {
        return receive_block(pass, across, inside, offset);
      });
  // A query whose positions passed the cap is searched alone at its turn.
  for (const std::size_t j : sharing) {
    if (passes.held.lists[queries[j].held].dropped) {
      queries[j].held = NOT_HELD;
      queries[j].alone = true;
    }
  }
  return true;
}

// --- Judging density.

namespace {

// The sample is searched in pieces of this size, and the patterns found too
// dense after a piece are muted: at most one piece's hits are ever held.
constexpr std::size_t COUNTED_PIECE_BYTES = std::size_t{16} << 10;

struct distinct_patterns {
  std::vector<std::string_view> patterns;
  std::vector<std::uint32_t> index_of;  // per pattern given
};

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

// Counts each pattern's occurrences in `text` up to just past `limit`.
std::vector<std::uint64_t> counts_up_to(
    std::string_view text, const std::vector<std::string_view>& patterns,
    std::uint64_t limit, const matcher::near_options& near) {
  const matcher::pattern_set set = matcher::prepare_set(patterns, near);
  matcher::text_carry carry;
  std::vector<std::uint64_t> counts(patterns.size());
  std::vector<matcher::text_hit> across;
  matcher::block_hits inside;
  std::array<matcher::block_hit, 256> chunk{};
  matcher::begin_text(set, carry, across);
  for (std::size_t at = 0; at < text.size(); at += COUNTED_PIECE_BYTES) {
    const std::string_view piece = text.substr(at, COUNTED_PIECE_BYTES);
    across.clear();
    matcher::find_across_boundary(set, carry, piece, across);
    for (const matcher::text_hit& hit : across) ++counts[hit.pattern];
    // In parts bounded as a block's are: a piece that thousands of near
    // patterns match at every window would list tens of millions of hits.
    for (std::size_t stop = 0; stop < piece.size();) {
      stop = matcher::find_in_block_part(set, piece, stop, DEFAULT_BLOCK_HITS,
                                         inside);
      matcher::hit_cursor cursor;
      while (const std::size_t count =
                 matcher::read_hits(inside, cursor, chunk)) {
        for (std::size_t k = 0; k < count; ++k) ++counts[chunk[k].pattern];
      }
      for (std::uint32_t k = 0; k < counts.size(); ++k) {
        if (counts[k] > limit) matcher::mute_pattern(set, k);
      }
    }
  }
  return counts;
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

}  // namespace driver
