// The command line: its options read with getopt_long, the help text, and
// the settings a run takes from them.
#include "driver/options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace driver {
namespace {

// A long-only option gets a value beyond every char, so that it can never be
// taken for a short option when getopt_long reports it in optopt.
constexpr int VERSION_OPTION = 256;
constexpr int BLOCK_BYTES_OPTION = 257;
constexpr int BATCH_QUERIES_OPTION = 258;
constexpr int BATCH_HELD_BYTES_OPTION = 259;
constexpr int IUPAC_OPTION = 260;

constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"threads", required_argument, nullptr, 'j'},
    {"ignore-case", no_argument, nullptr, 'i'},
    {"max-mismatches", required_argument, nullptr, 'm'},
    {"iupac", no_argument, nullptr, IUPAC_OPTION},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"block-bytes", required_argument, nullptr, BLOCK_BYTES_OPTION},
    {"batch-queries", required_argument, nullptr, BATCH_QUERIES_OPTION},
    {"batch-held-bytes", required_argument, nullptr, BATCH_HELD_BYTES_OPTION},
    {nullptr, 0, nullptr, 0},
};

// The leading ':' makes getopt_long return ':' for a missing value, which
// tells it apart from an unknown option ('?').
constexpr char SHORT_OPTIONS[] = ":hij:m:";

command_line usage_error(const std::string& message) {
  return {command_action::usage_error, 0, "rkfind: " + message};
}

// The option as the user wrote it, without any "=value" after it.
std::string as_written(std::string_view argument) {
  return std::string(argument.substr(0, argument.find('=')));
}

// Decimal digits only, 1 to `largest`. from_chars takes no sign, no white
// space and no empty text, so "-1", " 2" and "" are all refused here.
template <typename number>
std::optional<number> parse_count(std::string_view text, number largest) {
  const char* const end = text.data() + text.size();
  number value = 0;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  if (value < 1 || value > largest) return std::nullopt;
  return value;
}

// Decimal digits only, at least one, so that "-1", "+1", " 1" and "" are
// refused. A number too large for 64 bits is taken as the largest: the
// mismatches allowed only matter up to the pattern's length.
std::optional<std::uint64_t> parse_mismatches(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const std::errc error =
      std::from_chars(text.data(), text.data() + text.size(), value).ec;
  if (error == std::errc::result_out_of_range) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return value;
}

// What was wrong when getopt_long returned '?'. `argument` is the element it
// has just passed; `bad` is its optopt: 0 for an unknown long option, the
// option's value for a long option given a value it does not take, and the
// character itself for an unknown short option (which may sit inside a group
// such as -hx, so `argument` is not used for it).
std::string describe_bad_option(std::string_view argument, int bad) {
  if (bad == 0) return "unknown option '" + as_written(argument) + "'";
  if (bad == 'h' || bad == 'i' || bad == VERSION_OPTION ||
      bad == IUPAC_OPTION) {
    return "option '" + as_written(argument) + "' takes no value";
  }
  return "unknown option '-" + std::string(1, static_cast<char>(bad)) + "'";
}

// Sets the option that takes a value; returns what was wrong with the
// value, or nothing when it was good.
std::string set_valued_option(int option, const char* value,
                              command_line& result) {
  const std::string_view text(value);
  std::string as_given = "'";
  as_given += text;
  as_given += '\'';
  if (option == 'm') {
    const std::optional<std::uint64_t> mismatches = parse_mismatches(text);
    if (mismatches) result.max_mismatches = *mismatches;
    return mismatches ? ""
                      : "the number of mismatches must be 0 or more, in "
                        "decimal digits, not " +
                            as_given;
  }
  if (option == 'j') {
    const std::optional<unsigned> threads = parse_count(text, MAX_THREADS);
    if (threads) result.threads = *threads;
    return threads ? ""
                   : "the number of threads must be 1 to " +
                         std::to_string(MAX_THREADS) + ", not " + as_given;
  }
  if (option == BLOCK_BYTES_OPTION) {
    const std::optional<std::size_t> bytes = parse_count(text, MAX_BLOCK_BYTES);
    if (bytes) result.block_bytes = *bytes;
    return bytes ? ""
                 : "the block size must be 1 to " +
                       std::to_string(MAX_BLOCK_BYTES) + ", not " + as_given;
  }
  const bool queries = option == BATCH_QUERIES_OPTION;
  const std::optional<std::size_t> count = parse_count(text, MAX_BATCH_SETTING);
  if (count)
    (queries ? result.batch_queries : result.batch_held_bytes) = *count;
  return count
             ? ""
             : std::string(queries ? "--batch-queries" : "--batch-held-bytes") +
                   " takes 1 to " + std::to_string(MAX_BATCH_SETTING) +
                   ", not " + as_given;
}

}  // namespace

command_line parse_command_line(int argc, char* argv[]) {
  // Each mistake is reported by the caller in one line of its own, so
  // getopt_long must not print its messages.
  opterr = 0;
  // 0, not 1: GNU getopt then starts afresh, so a second parse in the same
  // process (as in the tests) does not carry state over from the first.
  optind = 0;
  command_line result;
  int option = 0;
  while ((option = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS,
                               nullptr)) != -1) {
    switch (option) {
      case 'h':
        return {command_action::print_help, 0, ""};
      case VERSION_OPTION:
        return {command_action::print_version, 0, ""};
      case 'i':
        result.fold_case = true;
        break;
      case IUPAC_OPTION:
        result.iupac = true;
        break;
      case 'm':
      case 'j':
      case BLOCK_BYTES_OPTION:
      case BATCH_QUERIES_OPTION:
      case BATCH_HELD_BYTES_OPTION: {
        const std::string error = set_valued_option(option, optarg, result);
        if (!error.empty()) return usage_error(error);
        break;
      }
      case ':':
        return usage_error("option '" + as_written(argv[optind - 1]) +
                           "' needs a value");
      default:
        return usage_error(describe_bad_option(argv[optind - 1], optopt));
    }
  }
  if (optind < argc) {
    return usage_error("unexpected argument '" + std::string(argv[optind]) +
                       "': the queries are read from standard input");
  }
  return result;
}

std::string help_text() {
  return R"(Usage: rkfind [OPTION]... < QUERIES
Find every occurrence of a byte pattern in text files (Rabin-Karp search).

Standard input: the number of queries, then two lines per query: the name of
a file, and the pattern to find in its text (its lines joined without their
line ends).
Standard output: one line per query with the 0-based byte position of every
occurrence, each followed by a space; after the last query, how many seconds
the whole run took.

Options:
  -i, --ignore-case  ASCII letters match whatever their case; other bytes,
                     0x80 and above included, are compared as they are.
                     Positions are the same offsets as without it
  -m, --max-mismatches=K
                     a window of the pattern's length also matches when at
                     most K of its bytes differ from the pattern's
                     (substitutions only; default 0, exact matches)
      --iupac        in patterns, the upper-case IUPAC nucleotide codes
                     A C G T U R Y S W K M B D H V N match a text byte that
                     is one of their bases in upper case (U as T); other
                     bytes match only themselves. With -i, both sides are
                     in upper case first
  -j, --threads=N    number of threads that search and read, 1 to 256
                     (default: every hardware thread)
  -h, --help         print this help and exit
      --version      print the version and exit

Exit status: 0 when every query was answered, 1 when standard output cannot
be written or a file failed to read part way (its query is answered on what
was read, and standard error says which file and why), 2 for a mistake on the
command line. See rkfind(1) for more.
)";
}

run_settings settings_for(const command_line& command) {
  run_settings settings;
  settings.pipeline.threads =
      command.threads != 0 ? command.threads
                           : std::max(std::thread::hardware_concurrency(), 1u);
  // 0 stays: the pipeline then fits each file's blocks to its patterns.
  settings.pipeline.block_bytes = command.block_bytes;
  if (command.batch_queries != 0) {
    settings.batch.queries = command.batch_queries;
  }
  if (command.batch_held_bytes != 0) {
    settings.batch.passes.held_bytes = command.batch_held_bytes;
  }
  settings.batch.passes.near = {command.max_mismatches, command.iupac};
  settings.batch.passes.fold_case = command.fold_case;
  return settings;
}

}  // namespace driver
