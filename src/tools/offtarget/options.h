// rkfind-offtarget's command line, and where a run reads and writes.
//
//   rkfind-offtarget [--bed] [-o OUTPUT] [--threads N] [-S LOGINS] INPUT
//   rkfind-offtarget INPUT {C|G|A}[IDS] OUTPUT      as Cas-OFFinder is run
#ifndef RKFIND_TOOLS_OFFTARGET_OPTIONS_H
#define RKFIND_TOOLS_OFFTARGET_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "seq/tool.h"

namespace offtarget {

struct run_options {
  std::string input;   // the input file, "-" for standard input
  std::string output;  // empty (or "-") for standard output
  bool bed = false;
  unsigned threads = 0;                  // 0: every core
  std::size_t chunk_bytes = 0;           // 0: the search's own block size
  std::vector<std::string> logins;       // -S, as given
  std::vector<std::string> login_files;  // --slf
  unsigned parallel_jobs = 0;            // --jobs; 0: GNU parallel's own
  // A shard's run (--shard SIZE:NUMBER): the number of its first guide among
  // all guides, and its rows lead with their keys.
  std::optional<std::uint64_t> first_guide;
  // Every guide searched by the general route, never the PAM index (for
  // the tests, which hold the two against each other).
  bool general_route = false;
};

// The options, checked; refuses (exit 2) a mistake, answers --help and
// --version and exits.
run_options parse_options(int argc, char** argv);

// The FASTA files of the genome line: the file itself, or every regular
// file of a folder whose content is FASTA (its first byte '>', plain or
// gzip) or 2bit, in the byte order of their names. Index files (.fai, .gzi) and
// subfolders are passed over; any other file is skipped with a line on
// standard error when `say_skipped`. Refuses when none is left.
std::vector<std::string> genome_files(const std::string& genome,
                                      bool say_skipped);

// The output: standard output for "" or "-", else the file, created or
// emptied (refused when it cannot be).
seq::tool_output open_output(const std::string& path);

}  // namespace offtarget

#endif  // RKFIND_TOOLS_OFFTARGET_OPTIONS_H
