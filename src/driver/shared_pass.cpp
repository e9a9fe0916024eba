// Shared passes: one pass over a file answers the batch's queries on it,
// the positions of all but the first held until their turns.
#include "driver/shared_pass.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "driver/density_probe.h"
#include "matcher/matcher.h"

namespace driver {

bool write_held_answer(batch_passes& passes, query& q, output_stream& out) {
  const held_list& list = passes.held.lists[q.held_list];
  const bool unchanged = current_version(q.file_name) == list.version;
  if (unchanged) write_held_positions(out, list.positions);
  release_reader(passes.held, q.held_list);
  q.state = unchanged ? query_state::answered : query_state::alone;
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
    if (q.state != query_state::opened && may_share_pass(q.pattern)) {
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
    if (j > first && queries[j].state == query_state::waiting &&
        passes.identities[j] == file) {
      sharing.push_back(j);
    }
  }
  return sharing;
}

// --- The pass.

// Leaves out of the pass the sharing queries whose positions, judged by their
// count in a sample of the file, would not fit in their share of the cap:
// they would leave the pass part way, after it had paid for them, so they
// search alone at their turn from the start.
void leave_out_dense(std::vector<query>& queries, std::size_t first,
                     std::vector<std::size_t>& sharing,
                     const shared_pass_settings& settings) {
  std::vector<std::string_view> patterns(sharing.size());
  std::transform(
      sharing.begin(), sharing.end(), patterns.begin(),
      [&](std::size_t j) -> std::string_view { return queries[j].pattern; });
  const std::vector<bool> dense =
      too_dense_in_file(queries[first].source, settings.fold_case, patterns,
                        settings.held_bytes, settings.near);
  std::size_t kept = 0;
  for (std::size_t k = 0; k < sharing.size(); ++k) {
    if (dense[k]) {
      queries[sharing[k]].state = query_state::alone;
    } else {
      sharing[kept++] = sharing[k];
    }
  }
  sharing.resize(kept);
}

// --- The pass.

// A pattern of the pass whose positions are not held: the first query's
// own, when no later query asks for it too.
constexpr std::size_t NO_LIST = SIZE_MAX;

// One pass: the distinct patterns of the queries, the first query's own at
// index 0, whose positions are written as they are found; the others' are
// held in list `held_of[pattern]` (NO_LIST for none).
struct pass_plan {
  std::vector<std::string_view> patterns;
  std::vector<std::size_t> held_of;
};

pass_plan plan_pass(held_answers& held, std::vector<query>& queries,
                    std::size_t first,
                    const std::vector<std::size_t>& sharing) {
  std::vector<std::string_view> asked{queries[first].pattern};
  for (const std::size_t j : sharing) asked.push_back(queries[j].pattern);
  distinct_patterns unique = distinct(asked);
  pass_plan plan{std::move(unique.patterns), {}};
  plan.held_of.assign(plan.patterns.size(), NO_LIST);
  const file_version version = version_when_opened(queries[first].source);
  for (std::size_t k = 0; k < sharing.size(); ++k) {
    std::size_t& list = plan.held_of[unique.index_of[k + 1]];
    if (list == NO_LIST) {
      list = held.lists.size();
      held.lists.emplace_back().version = version;
    }
    query& q = queries[sharing[k]];
    q.state = query_state::held;
    q.held_list = list;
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
  if (list == NO_LIST || pass.held.lists[list].dropped) return;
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
  matcher::for_each(inside, [&pass, offset](const matcher::block_hit& hit) {
    receive_hit(pass, hit.pattern, offset + hit.window);
  });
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
    if (passes.held.lists[queries[j].held_list].dropped) {
      queries[j].state = query_state::alone;
    }
  }
  return true;
}

}  // namespace driver
