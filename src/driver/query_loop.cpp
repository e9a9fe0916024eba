#include "driver/query_loop.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/input.h"
#include "driver/shared_pass.h"
#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace driver {
namespace {

constexpr std::size_t NOT_HELD = SIZE_MAX;

struct query {
  std::string file_name;
  std::string pattern;
  // Opened at the query's turn; the first query of a batch is opened before
  // its pattern line is read, as a query read alone is.
  text_source source;
  bool opened = false;
  // Answered in the pass of an earlier query on the same file: the positions
  // held for it until its turn.
  std::size_t held = NOT_HELD;
  // Searched at its own turn, never in another query's pass: judged too
  // dense to hold, or dropped from a pass when its positions passed the cap.
  // Remembered, so that no later pass pays for it again.
  bool alone = false;
};

struct held_list {
  held_positions positions;
  std::size_t readers = 0;  // queries still to write it
  bool dropped = false;     // passed the cap: its queries search alone
  // The file as the pass opened it: a query whose file no longer looks the
  // same at its turn is searched again, as it would have been alone.
  file_version version;
};

struct batch {
  std::vector<query> queries;
  std::size_t line_bytes = 0;
  std::vector<held_list> held;
  std::size_t held_bytes = 0;
  // The queries on each regular file, in query order, looked up when the
  // first pass needs them.
  bool identified = false;
  bool folded = false;  // patterns and texts folded to one case
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> queries_on_inode;
  std::vector<std::optional<file_identity>> identities;
};

// --- Reading.

void read_query(input_stream& in, std::string& file_name, batch& work,
                bool open_now) {
  query& q = work.queries.emplace_back();
  read_line(in, file_name);
  q.file_name = file_name;
  if (open_now) {
    q.source = open_text_file(file_name);
    q.opened = true;
  }
  // The pattern line is read whether or not the file opened, so the exchange
  // stays in step.
  read_line(in, q.pattern);
  work.line_bytes += q.file_name.size() + q.pattern.size() + 2;
}

// The first query may wait for its lines; those after it join only when
// both their lines can be read at once.
void read_batch(input_stream& in, std::string& file_name,
                std::uint64_t remaining, const batch_settings& settings,
                batch& work) {
  work = batch{};
  read_query(in, file_name, work, true);
  while (work.queries.size() < remaining &&
         work.queries.size() < settings.queries &&
         work.line_bytes < settings.line_bytes &&
         lines_ready(in, 2, settings.line_bytes)) {
    read_query(in, file_name, work, false);
  }
}

// --- Answering together the queries on one file.

bool may_share_pass(const std::string& pattern) {
  return !pattern.empty() && pattern.size() <= LONGEST_SHARED_PATTERN;
}

void identify_files(batch& work) {
  if (work.identified) return;
  work.identified = true;
  work.identities.resize(work.queries.size());
  for (std::size_t i = 0; i < work.queries.size(); ++i) {
    const query& q = work.queries[i];
    if (!q.opened && may_share_pass(q.pattern)) {
      work.identities[i] = sized_regular_file(q.file_name);
      if (work.identities[i]) {
        work.queries_on_inode[work.identities[i]->inode].push_back(i);
      }
    }
  }
}

// The later queries of the batch that can be answered in the pass over the
// file of query `first`: they name the same regular file. Pipes, devices and
// files that report no size are read once per query, as each read may give
// other bytes.
std::vector<std::size_t> fellow_queries(batch& work, std::size_t first) {
  std::vector<std::size_t> fellows;
  const query& q = work.queries[first];
  if (!q.source.regular || q.source.regular_size == 0 ||
      !may_share_pass(q.pattern)) {
    return fellows;
  }
  identify_files(work);
  const file_identity file{q.source.device, q.source.inode};
  const auto on_inode = work.queries_on_inode.find(file.inode);
  if (on_inode == work.queries_on_inode.end()) return fellows;
  for (const std::size_t j : on_inode->second) {
    if (j > first && work.queries[j].held == NOT_HELD &&
        !work.queries[j].alone && work.identities[j] == file) {
      fellows.push_back(j);
    }
  }
  return fellows;
}

// One pass: the distinct patterns of the queries, the first query's own at
// index 0, whose positions are written as they are found; the others' are
// held in `held_of[pattern]` (NOT_HELD for none).
struct shared_pass {
  std::vector<std::string_view> patterns;
  std::vector<std::size_t> held_of;
  // The first query's positions, gathered a few at a time to be written:
  // a block of a dense pattern has a million, and memory fresh from the
  // system costs more than formatting them.
  std::array<std::uint64_t, 256> unwritten;
  std::size_t unwritten_count = 0;
  position_digits line;
};

void write_unwritten(shared_pass& pass, output_sink& out) {
  write_positions(out, pass.line, pass.unwritten.data(), pass.unwritten_count);
  pass.unwritten_count = 0;
}

void plan_pass(batch& work, std::size_t first,
               const std::vector<std::size_t>& fellows, shared_pass& pass) {
  std::unordered_map<std::string_view, std::size_t> index;
  pass.patterns.push_back(work.queries[first].pattern);
  pass.held_of.push_back(NOT_HELD);
  index.emplace(pass.patterns.front(), 0);
  const file_version version = version_when_opened(work.queries[first].source);
  for (const std::size_t j : fellows) {
    const auto [at, added] =
        index.try_emplace(work.queries[j].pattern, pass.patterns.size());
    if (added) {
      pass.patterns.push_back(work.queries[j].pattern);
      pass.held_of.push_back(NOT_HELD);
    }
    std::size_t& held = pass.held_of[at->second];
    if (held == NOT_HELD) {
      held = work.held.size();
      work.held.emplace_back().version = version;
    }
    work.queries[j].held = held;
    ++work.held[held].readers;
  }
}

// Room for one more position in its code: ten bytes for 64 bits.
constexpr std::size_t MAX_CODE_BYTES = 10;

// Holds a position for a later query whose list is not dropped; false when
// that would pass the cap, and the list is dropped. The memory counted is what
// the lists have taken, not only what they use, and a list grows only when the
// larger buffer fits under the cap, so the cap bounds it.
bool hold(batch& work, std::size_t held, std::uint64_t position,
          std::size_t cap) {
  held_list& list = work.held[held];
  std::string& bytes = list.positions.bytes;
  if (bytes.size() + MAX_CODE_BYTES > bytes.capacity()) {
    const std::size_t before = bytes.capacity();
    const std::size_t grown = std::max<std::size_t>(2 * before, 256);
    if (work.held_bytes - before + grown > cap) {
      work.held_bytes -= before;
      list.positions = held_positions{};
      list.dropped = true;
      return false;
    }
    bytes.reserve(grown);
    work.held_bytes += bytes.capacity() - before;
  }
  hold_position(list.positions, position);
  return true;
}

void take_hit(batch& work, shared_pass& pass, const matcher::pattern_set& set,
              std::uint32_t pattern, std::uint64_t position, std::size_t cap,
              output_sink& out) {
  if (pattern == 0) {
    pass.unwritten[pass.unwritten_count++] = position;
    if (pass.unwritten_count == pass.unwritten.size()) {
      write_unwritten(pass, out);
    }
  }
  const std::size_t held = pass.held_of[pattern];
  if (held == NOT_HELD || work.held[held].dropped) return;
  // A pattern whose queries now search alone costs the pass nothing more,
  // unless the first query wants it too.
  if (!hold(work, held, position, cap) && pattern != 0) {
    matcher::mute_pattern(set, pattern);
  }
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
  std::string sample(pieces * piece_bytes, '\0');
  std::size_t kept = 0;
  file_bytes = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    const std::uint64_t offset =
        pieces == 1 ? 0 : k * ((size - piece_bytes) / (pieces - 1));
    const std::size_t got =
        read_fully(source, offset, sample.data() + kept, piece_bytes);
    bool pending_cr = false;
    kept = drop_line_ends(sample.data(), kept, got, pending_cr, fold_case);
    file_bytes += got;
  }
  sample.resize(kept);
  return sample;
}

// Leaves out of the shared pass the fellows whose positions, judged by their
// count in a sample of the file, would not fit in their share of the cap:
// they would leave the pass part way, after it had paid for them, so they
// search alone at their turn from the start.
void drop_dense_fellows(batch& work, std::size_t first,
                        std::vector<std::size_t>& fellows,
                        const batch_settings& settings) {
  const text_source& source = work.queries[first].source;
  std::uint64_t got = 0;
  const std::string start = sample_text(source, work.folded, got);
  std::vector<std::string_view> patterns(fellows.size());
  std::transform(fellows.begin(), fellows.end(), patterns.begin(),
                 [&](std::size_t j) -> std::string_view {
                   return work.queries[j].pattern;
                 });
  const std::vector<bool> dense =
      too_dense_to_hold(start, got, source.regular_size, patterns,
                        settings.held_bytes, settings.near);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < fellows.size(); ++k) {
    if (dense[k]) {
      work.queries[fellows[k]].alone = true;
    } else {
      fellows[kept++] = fellows[k];
    }
  }
  fellows.resize(kept);
}

void answer_together(batch& work, std::size_t first,
                     const std::vector<std::size_t>& fellows, search_pool& pool,
                     output_sink& out, const batch_settings& settings) {
  const std::size_t cap = settings.held_bytes;
  shared_pass pass;
  plan_pass(work, first, fellows, pass);
  const matcher::pattern_set set =
      matcher::prepare_set(pass.patterns, settings.near);
  const set_hits_receiver receive =
      [&](std::span<const matcher::text_hit> across,
          std::span<const matcher::block_hit> inside, std::uint64_t offset) {
        for (const matcher::text_hit& hit : across) {
          take_hit(work, pass, set, hit.pattern, hit.position, cap, out);
        }
        for (const matcher::block_hit& hit : inside) {
          take_hit(work, pass, set, hit.pattern, offset + hit.window, cap, out);
        }
        write_unwritten(pass, out);
        return out.write_error == 0;
      };
  search_set(pool, work.queries[first].source, set, receive);
  // A query whose positions passed the cap is searched alone at its turn.
  for (const std::size_t j : fellows) {
    if (work.held[work.queries[j].held].dropped) {
      work.queries[j].held = NOT_HELD;
      work.queries[j].alone = true;
    }
  }
}

void release_held_list(batch& work, held_list& list) {
  if (--list.readers == 0) {
    work.held_bytes -= list.positions.bytes.capacity();
    list.positions = held_positions{};
  }
}

// Writes the positions held for `q`; false, writing nothing, when its file
// has changed since the pass read it, and the query must be searched anew.
bool write_held_answer(batch& work, query& q, output_sink& out) {
  held_list& list = work.held[q.held];
  const bool unchanged = current_version(q.file_name) == list.version;
  if (unchanged) write_held_positions(out, list.positions);
  release_held_list(work, list);
  q.held = NOT_HELD;
  if (!unchanged) q.alone = true;
  return unchanged;
}

void answer_query(batch& work, std::size_t index, search_pool& pool,
                  output_sink& out, const batch_settings& settings) {
  query& q = work.queries[index];
  if (q.held != NOT_HELD && write_held_answer(work, q, out)) return;
  if (!q.opened) q.source = open_text_file(q.file_name);
  if (q.source.fd < 0) {
    write_text(out, OPEN_FAILED_MESSAGE);
    write_text(out, "\n");
  }
  std::vector<std::size_t> fellows = fellow_queries(work, index);
  if (!fellows.empty()) drop_dense_fellows(work, index, fellows, settings);
  // Near matches are found by the set search alone; the empty pattern keeps
  // its exact search whatever the options.
  const bool near = settings.near.active() && !q.pattern.empty();
  if (fellows.empty() && !near) {
    // A file that did not open is searched as the empty text.
    write_occurrences(pool, q.source, q.pattern, out);
  } else {
    answer_together(work, index, fellows, pool, out, settings);
  }
}

}  // namespace

bool run_query_loop(int input, output_sink& out, search_pool& pool,
                    const batch_settings& settings) {
  input_stream in;
  in.fd = input;
  flush_output(out);
  const std::uint32_t query_count = read_query_count(in).value_or(0);

  // The file name is never reset: when the input ends inside a line, later
  // queries reuse the last name read, as line reads on a spent stream leave
  // their target alone.
  std::string file_name;
  batch work;
  for (std::uint64_t done = 0; done < query_count;) {
    // At a console each answer must be on screen before the next line is
    // awaited; the batch's reads wait only for its first query.
    if (!flush_output(out)) return false;
    read_batch(in, file_name, query_count - done, settings, work);
    // The texts are folded as they are read; the patterns here, before
    // equal patterns are told apart.
    work.folded = folds_case(pool);
    if (work.folded) {
      for (query& q : work.queries) fold_ascii_case(q.pattern);
    }
    for (std::size_t i = 0; i < work.queries.size(); ++i) {
      answer_query(work, i, pool, out, settings);
      write_text(out, "\n");
      if (!flush_output(out)) return false;
    }
    done += work.queries.size();
  }
  return flush_output(out);
}

}  // namespace driver
