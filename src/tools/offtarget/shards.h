// rkfind-offtarget on several machines (-S): the guides dealt into shards,
// each run by GNU parallel as this program with --shard, and the shards'
// rows merged into one run's order by the keys they lead with.
#ifndef RKFIND_TOOLS_OFFTARGET_SHARDS_H
#define RKFIND_TOOLS_OFFTARGET_SHARDS_H

#include <cstddef>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

#include "seq/tool.h"
#include "tools/offtarget/input.h"
#include "tools/offtarget/options.h"

namespace offtarget {

// A shard's output ends with this line.
inline constexpr std::string_view SHARD_END = "#end\n";

// A temporary folder under $TMPDIR and the files in it ("rows", ...),
// removed by remove_folder, and by a signal that ends the run.
struct work_folder {
  std::string path;
  std::string file(const char* name) const { return path + "/" + name; }
};
work_folder make_folder();
void remove_folder(const work_folder& folder);

// Where each part's rows start in a file of parts (shards, or passes of the
// search), part after part, each ended by SHARD_END; empty when fewer than
// `count` end.
std::vector<std::streamoff> shard_starts(const std::string& path,
                                         std::size_t count);

// Merges the parts' rows, each part's in order, into one run's order by the
// keys they lead with; `keep_keys` keeps the keys on the rows written.
void merge_rows(const std::string& path,
                const std::vector<std::streamoff>& starts,
                seq::tool_output& out, bool keep_keys);

// Runs the shards and writes their rows; exits: 0, 1 when a shard, GNU
// parallel or a write failed, 2 when the genome cannot be read.
[[noreturn]] void run_sharded(const run_options& options,
                              const offtarget_input& input);

}  // namespace offtarget

#endif  // RKFIND_TOOLS_OFFTARGET_SHARDS_H
