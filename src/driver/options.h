// The command line. rkfind takes its queries on standard input, so the
// options only ask about the program itself or tune how it runs; with none
// it simply runs.
//
// Example:
//   rkfind                 -> action run, threads 0 (every hardware thread)
//   rkfind -j 4            -> action run, threads 4
//   rkfind -i              -> action run, fold_case (letters match
//                             whatever their case)
//   rkfind -m 2 --iupac    -> action run, max_mismatches 2, iupac (near
//                             matches: up to 2 bytes differ, codes match
//                             their bases)
//   rkfind --version       -> action print_version
//   rkfind queries.txt     -> action usage_error, message
//                             "rkfind: unexpected argument 'queries.txt' ..."
#ifndef RKFIND_DRIVER_OPTIONS_H
#define RKFIND_DRIVER_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/pipeline.h"
#include "driver/query_loop.h"

namespace driver {

enum class command_action { run, print_help, print_version, usage_error };

struct command_line {
  command_action action = command_action::run;
  // Threads that search and read; 0 means the default, every hardware thread.
  unsigned threads = 0;
  // For usage_error: one line without a line feed, "rkfind: ..." naming what
  // was wrong.
  std::string error;
  // Bytes read per block; 0 means the default. Set by --block-bytes, which
  // --help does not list: it is there for the tests, whose files of a few
  // bytes must still be cut into many blocks.
  std::size_t block_bytes = 0;
  // How many queries a batch reads ahead at most, and how many bytes of
  // positions it holds for later queries; 0 means the default. Set by
  // --batch-queries and --batch-held-bytes, which --help does not list
  // either: the tests cut batches at every place with them.
  std::size_t batch_queries = 0;
  std::size_t batch_held_bytes = 0;
  // -i: ASCII letters in the texts and patterns match whatever their case.
  bool fold_case = false;
  // -m K: a window also matches with at most K bytes differing from the
  // pattern's. Any number of decimal digits; a value past 64 bits is kept as
  // the largest, which like any K from the pattern's length up matches
  // every window.
  std::uint64_t max_mismatches = 0;
  // --iupac: upper-case IUPAC nucleotide codes in patterns match their bases.
  bool iupac = false;
};

inline constexpr unsigned MAX_THREADS = 256;
inline constexpr std::size_t MAX_BLOCK_BYTES = std::size_t{1} << 30;
inline constexpr std::size_t MAX_BATCH_SETTING = std::size_t{1} << 30;

// Reads the options with getopt_long, left to right: the first of --help,
// --version or a bad option decides what the program does, as in most
// command line tools. An argument that is not an option is a mistake once all
// options are read, so "rkfind queries.txt --help" prints the help. Prints
// nothing itself. GNU getopt_long may reorder argv, options first.
command_line parse_command_line(int argc, char* argv[]);

// What a run takes from the command line: every option that was left out
// (0) replaced by its default, in this one place.
struct run_settings {
  pipeline_settings pipeline;
  batch_settings batch;
};
run_settings settings_for(const command_line& command);

// The text of --help: what rkfind reads and prints, and every option.
std::string help_text();

}  // namespace driver

#endif  // RKFIND_DRIVER_OPTIONS_H
