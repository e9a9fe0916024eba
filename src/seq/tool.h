// What the FASTA tools share around their search: the command line (one
// parser, argparse's conventions), the lifecycle (exit statuses 0, 1 and 2,
// signals, closed descriptors) and the output their rows go to.
//
//   int main(int argc, char** argv) {
//     seq::start_tool("rkfind-locate");
//     seq::parsed_args args = seq::parse_args(OPTIONS, argc, argv);
//     if (!args.error.empty()) seq::refuse(args.error);
//     seq::tool_output out = seq::standard_output();
//     write_row(out, ...);
//     seq::finish(out);  // exit 0, or 1 when the output failed
//   }
#ifndef RKFIND_SEQ_TOOL_H
#define RKFIND_SEQ_TOOL_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace seq {

// --- The lifecycle.

// Names the tool in its messages; opens /dev/null on whichever of the
// descriptors 0 to 2 is closed (so no file opened later is taken for one);
// makes TERM, INT and HUP end the run with status 128 + the signal's number
// (a signal ignored when the tool started stays ignored), and a closed pipe
// a write error rather than a silent death.
void start_tool(std::string_view name);

// The name given to start_tool.
const std::string& tool_name();

// Exit statuses: 2 for input or options refused before anything is
// written, 1 for a run that could not be completed.
inline constexpr int EXIT_REFUSED = 2;
inline constexpr int EXIT_FAILED = 1;

// Writes `NAME: refused: REASON` on standard error and exits with 2.
[[noreturn]] void refuse(std::string_view reason);

// Writes `NAME: REASON` on standard error and exits with 1.
[[noreturn]] void fail(std::string_view reason);

// One line `NAME: MESSAGE` on standard error; the run goes on.
void warn(std::string_view message);

// Prints `NAME VERSION` (the project's version, compiled in) and exits: 0,
// or 1 when standard output cannot be written.
[[noreturn]] void print_version();

// The project's version.
std::string_view project_version();

// --- The output.

// Rows are held and written in pieces of about a MiB, straight to the
// descriptor; the first failed write is kept and nothing more is written.
struct tool_output {
  int fd = 1;
  std::string name = "standard output";  // what a failure names
  std::string held;
  std::string error;  // the first write's failure, `cannot write NAME: WHY`
};

tool_output standard_output();

// Appends to the output, writing it out once a MiB is held.
void write_text(tool_output& out, std::string_view text);
// Appends a number in decimal.
void write_number(tool_output& out, std::uint64_t number);
// Writes out what is held. False when the output has failed.
bool flush_output(tool_output& out);

// Flushes the output and exits: 0, or 1 with its failure on standard error.
[[noreturn]] void finish(tool_output& out);

// --- The command line, read as Python's argparse reads it: short options
// grouped (`-Pi`), a value attached (`-m2`, `--max-mismatch=2`) or next
// (`-m 2`), long options by any unambiguous prefix, options and operands in
// any order, `--` ending the options.

struct option_entry {
  int id;                          // what the tool calls the option
  std::vector<std::string> names;  // "-m", "--max-mismatch", ...
  bool takes_value = false;
};

struct parsed_option {
  int id;
  std::string name;   // as written on the command line, for messages
  std::string value;  // empty for a flag
};

struct parsed_args {
  std::vector<parsed_option> options;  // in the order given
  std::vector<std::string> operands;
  std::string error;  // the first mistake, `unrecognized arguments: -x`...
};

parsed_args parse_args(std::span<const option_entry> table, int argc,
                       char** argv);

// The value of the last `id` given, or nothing.
std::optional<std::string> last_value(const parsed_args& args, int id);
// Whether `id` was given.
bool has_option(const parsed_args& args, int id);
// Every value of `id`, in order.
std::vector<std::string> all_values(const parsed_args& args, int id);

// Whether `text` is ASCII decimal digits (one or more), as rkfind reads
// numbers; `number` gets its value, saturated at 2^64 - 1.
bool parse_decimal(std::string_view text, std::uint64_t& number);

// Copies the rest of standard input into an anonymous file in memory (no
// file under $TMPDIR) and returns a name that opens it anew, from its start,
// each time: for standard input named more than once. A failed read or
// write ends the run (fail).
std::string hold_standard_input();

// --- DNA.

// The IUPAC complement of a byte, case kept: A-T, C-G, U-A, R-Y, K-M, B-V,
// D-H, others (S, W, N, and any byte that is no code) unchanged.
char complement(char base);

// The reverse complement of `bases`, by complement().
std::string reverse_complement(std::string_view bases);

}  // namespace seq

#endif  // RKFIND_SEQ_TOOL_H
