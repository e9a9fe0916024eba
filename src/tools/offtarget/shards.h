// rkfind-offtarget on several machines (-S): the guides dealt into shards,
// each run by GNU parallel as this program with --shard, and the shards'
// rows merged into one run's order by the keys they lead with.
#ifndef RKFIND_TOOLS_OFFTARGET_SHARDS_H
#define RKFIND_TOOLS_OFFTARGET_SHARDS_H

#include <string_view>

#include "tools/offtarget/input.h"
#include "tools/offtarget/options.h"

namespace offtarget {

// A shard's output ends with this line.
inline constexpr std::string_view SHARD_END = "#end\n";

// Runs the shards and writes their rows; exits: 0, 1 when a shard, GNU
// parallel or a write failed, 2 when the genome cannot be read.
[[noreturn]] void run_sharded(const run_options& options,
                              const offtarget_input& input);

}  // namespace offtarget

#endif  // RKFIND_TOOLS_OFFTARGET_SHARDS_H
