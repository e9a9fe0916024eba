// Answering several queries of a batch in one pass over their file: which
// later queries share the pass of the query whose turn it is, which of them
// the pass holds positions for (their code and cap are in held_answers.h;
// the density probe, which leaves the too dense out, in density_probe.h),
// and the check, at a held query's turn, that its file has not changed
// since the pass read it.
#ifndef RKFIND_DRIVER_SHARED_PASS_H
#define RKFIND_DRIVER_SHARED_PASS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "driver/held_answers.h"
#include "driver/output.h"
#include "driver/pipeline.h"
#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace driver {

// Patterns longer than this are searched in a pass of their own.
inline constexpr std::size_t LONGEST_SHARED_PATTERN = 4096;

// Where a query of a batch stands before its turn.
enum class query_state {
  // Read, its file not yet opened: it may join an earlier query's pass.
  waiting,
  // Its file is open: the first query of a batch is opened before its
  // pattern line is read, as a query read alone is; any other at its turn.
  opened,
  // Answered in the pass of an earlier query on the same file: its
  // positions wait in list `held_list` of the batch's held answers.
  held,
  // Searched at its own turn, never in another query's pass: judged too
  // dense to hold, dropped from a pass when its positions passed the cap,
  // or its file changed after the pass. Remembered, so that no later pass
  // pays for it again.
  alone,
  // Its held positions are written.
  answered,
};

// A query of a batch, as read, with what the passes note about it.
struct query {
  std::string file_name;
  std::string pattern;
  text_source source;  // valid once opened
  query_state state = query_state::waiting;
  std::size_t held_list = 0;  // while held
  // The errno of a failed read that cut the text of its file short in the
  // pass it began (its own, or one shared with later queries, which are
  // answered from what that pass read); 0 when none failed.
  int read_error = 0;
};

struct shared_pass_settings {
  // Positions held for later queries of a batch, in the bytes of their code;
  // a query whose positions would pass it gets a pass of its own instead.
  std::size_t held_bytes = std::size_t{16} << 20;
  matcher::near_options near = {};
  bool fold_case = false;  // the patterns are folded; fold the texts too
};

// What the passes of one batch share: the held lists, and the queries on
// each regular file, looked up when the first pass needs them.
struct batch_passes {
  held_answers held;
  bool identified = false;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> queries_on_inode;
  std::vector<std::optional<file_identity>> identities;
};

// Writes the positions held for `q`, when its file is as the pass read it,
// and returns true; otherwise writes nothing, marks the query to be searched
// alone, and returns false. Either way the query holds no list any more.
bool write_held_answer(batch_passes& passes, query& q, output_stream& out);

// Answers queries[first], whose file is open, in one pass with the later
// queries of the batch that name the same regular file and may share it,
// holding their positions for their turns, and notes a failed read in
// queries[first].read_error. Returns false, having written nothing, when no
// later query shares the pass.
bool answer_in_shared_pass(batch_passes& passes, std::vector<query>& queries,
                           std::size_t first, search_pool& pool,
                           output_stream& out,
                           const shared_pass_settings& settings);

}  // namespace driver

#endif  // RKFIND_DRIVER_SHARED_PASS_H
