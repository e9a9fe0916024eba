// Answering several queries of a batch in one pass over their file: which
// later queries share the pass of the query whose turn it is, the probe that
// leaves out the patterns too dense to hold, the positions held for the later
// queries (their code, and the cap on the memory they take, with the
// patterns muted once their lists pass it), and the check, at a held query's
// turn, that its file has not changed since the pass read it.
#ifndef RKFIND_DRIVER_SHARED_PASS_H
#define RKFIND_DRIVER_SHARED_PASS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/output.h"
#include "driver/pipeline.h"
#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace driver {

inline constexpr std::size_t NOT_HELD = SIZE_MAX;

// Patterns longer than this are searched in a pass of their own.
inline constexpr std::size_t LONGEST_SHARED_PATTERN = 4096;

// Bytes of a file that the probe reads: all of a file up to this size, and
// as many bytes in PROBE_PIECES pieces spread over a larger one.
inline constexpr std::size_t PROBE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t PROBE_PIECES = 16;

// A query of a batch, as read, with what the passes note about it.
struct query {
  std::string file_name;
  std::string pattern;
  // Opened at the query's turn; the first query of a batch is opened before
  // its pattern line is read, as a query read alone is.
  text_source source;
  bool opened = false;
  // Answered in the pass of an earlier query on the same file: the index of
  // the list of positions held for it until its turn.
  std::size_t held = NOT_HELD;
  // Searched at its own turn, never in another query's pass: judged too
  // dense to hold, or dropped from a pass when its positions passed the cap.
  // Remembered, so that no later pass pays for it again.
  bool alone = false;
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

// Positions kept for a line that is written later, compactly: each is the
// difference from the one before (the first from 0) in a variable-length
// code of 7 bits a byte, so dense matches cost a byte each.
struct held_positions {
  std::string bytes;
  std::uint64_t last = 0;
};

void hold_position(held_positions& held, std::uint64_t position);

// Writes the held positions as write_positions would have written them.
void write_held_positions(output_stream& out, const held_positions& held);

// The positions one pass holds for the queries that asked for one pattern.
struct held_list {
  held_positions positions;
  std::size_t readers = 0;  // queries still to write it
  bool dropped = false;     // passed the cap: its queries search alone
  std::size_t counted = 0;  // its bytes as counted against the cap
  // The file as the pass opened it: a query whose file no longer looks the
  // same at its turn is searched again, as it would have been alone.
  file_version version;
};

// The held lists of a batch and the memory they have taken, under `cap`.
struct held_answers {
  std::vector<held_list> lists;
  std::size_t bytes = 0;
  std::size_t cap = 0;
};

// Holds a position in list `index` unless it is dropped; false when that
// would pass the cap, and the list is dropped. The memory counted is what the
// lists have taken, not only what they use, and a list grows only when the
// larger buffer fits under the cap, so the cap bounds it.
bool hold(held_answers& held, std::size_t index, std::uint64_t position);

// One reader of list `index` is done with it; the last gives its memory back.
void release_reader(held_answers& held, std::size_t index);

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

// For each of `patterns` (non-empty; equal ones are judged once and alike),
// whether its positions in a file of `file_size` bytes would not fit in half
// its share of `cap` bytes, judged by its count in `sample`: the text of
// `sample_file_bytes` bytes of the file, its start or pieces of it. Equal
// patterns share one list of positions, so the cap is shared among the
// distinct ones. A pattern is counted only until it is found too dense, so
// the work and memory stay bounded however dense it is. With active `near`
// options, its near matches are counted.
std::vector<bool> too_dense_to_hold(
    std::string_view sample, std::uint64_t sample_file_bytes,
    std::uint64_t file_size, const std::vector<std::string_view>& patterns,
    std::size_t cap, const matcher::near_options& near = {});

}  // namespace driver

#endif  // RKFIND_DRIVER_SHARED_PASS_H
