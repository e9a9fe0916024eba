// rkfind-locate: motifs in FASTA files, answered in the coordinates of
// sequence tools (record, strand, start and end in the record's sequence),
// as TSV, BED6 or GTF. Every motif and its reverse complement go into one
// pattern set, each record is searched in this process as it is read, and
// the rows are written as they become final.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "seq/record_search.h"
#include "seq/tool.h"
#include "tools/locate/inputs.h"
#include "tools/locate/motifs.h"
#include "tools/locate/rows.h"

namespace {

constexpr const char* PROGRAM = "rkfind-locate";
// The highest -j value accepted, itself included; read_option checks it before the number is
// narrowed to unsigned.
constexpr unsigned MAX_THREADS = 256;

constexpr const char* USAGE =
    "usage: rkfind-locate [-p MOTIF]... [-f MOTIFS] [-m K] [-d] [-P] [-i] "
    "[-c] [--bed | --gtf] [-M] [-j N] FASTA...\n";

// The raw string opens with a line feed, which leaves a blank line between the usage and this text
// when print_help writes one after the other. Everything up to the closing delimiter is printed
// byte for byte.
constexpr const char* HELP = R"(
Finds motifs in FASTA files, searched in this process, and answers in the
coordinates of sequence tools: the record, the strand, and the 1-based start
and end inside the record's sequence (or BED, or GTF).

Both strands are searched: each motif and its reverse complement (IUPAC,
case kept); a motif equal to its reverse complement is searched once and its
hits are reported on both strands. On the minus strand a record's U (or u)
pairs with A, as T does, and a motif's U is complemented as A; the plus
strand is matched byte for byte. A hit never runs from one record into the
next; with -c, it goes on at the record's own start instead.
A motif named twice is searched once, with the sequence given last.
Files are searched in one pass, as they stream: plain or compressed (gzip,
told by their first bytes, not by their name), pipes such as
<(zcat genome.fa.gz), and standard input, named -. Nothing is written but
the rows.

examples:
  rkfind-locate -p GAATTC -p GGATCC genome.fa      exact sites, both strands
  rkfind-locate -m 2 -f primers.fa genome.fa       up to 2 substitutions,
                                                   counted in `mismatches`
  rkfind-locate -d -p GANTC genome.fa              IUPAC codes (N: any base)
  rkfind-locate -c -p ACGTTGCA plasmid.fa          hits across the origin
  rkfind-locate --gtf -M -p TATAAT genome.fa.gz    GTF rows

positional arguments:
  FASTA                 FASTA files, plain or gzip-compressed; - for standard
                        input

options:
  -h, --help            show this help message and exit
  -p MOTIF, --pattern MOTIF
                        a motif, named by itself (repeatable)
  -f MOTIFS, --pattern-file MOTIFS
                        motifs from a FASTA file (named by their headers) or
                        one motif a line
  -P, --only-positive-strand
                        search the motifs as given, not their reverse
                        complements
  -i, --ignore-case     ASCII letters match whatever their case (soft-masked
                        genomes)
  -m K, --max-mismatch K, --max-mismatches K
                        a window also matches with up to K bytes differing
                        from the motif (substitutions only); adds the
                        mismatches column
  -d, --degenerate      upper-case IUPAC codes in motifs (R Y S W K M B D H V
                        N, U as T) match the bases they stand for, in upper
                        case (with -i, any case); a text N matches nothing
  -c, --circular        records are circular: a hit may run past a record's
                        end into its start
  --bed                 write BED6
  --gtf                 write GTF (source rkfind)
  -M, --hide-matched    leave out the matched column
  -j N, --threads N     threads that search (default: every core)
  --rkfind PROGRAM      accepted and ignored: the search runs in this
                        program
  --version             print the version and exit

output: a header line, then seqID, patternName, pattern,
strand, start, end (1-based, both included), matched (the
bytes found, as read on the strand; not with -M) and, with
-m, mismatches, tab-separated; with --bed: seqID, start
(0-based), end (excluded), patternName, score (the
mismatches with -m, else 0), strand; with --gtf: seqID,
rkfind, location, start, end (as the TSV's), score, strand,
., gene_id "patternName";. Rows by file, record, start,
then motif in the order given. Coordinates are on the plus
strand; with -c, a hit across a record's origin ends past
its length.

exit status: 0; 1 when a file cannot be read or standard
output cannot be written; 2 when the input or the options
are refused, before anything is written.
)";

// These ids tie an entry of OPTIONS to its case in read_option. An id with no case there falls to
// the default and is ignored without a message, as RKFIND is meant to be.
enum option_id {
  PATTERN,
  PATTERN_FILE,
  POSITIVE_ONLY,
  IGNORE_CASE,
  MAX_MISMATCH,
  DEGENERATE,
  CIRCULAR,
  BED,
  GTF,
  HIDE_MATCHED,
  THREADS,
  RKFIND,
  VERSION,
  HELP_OPTION,
  CHUNK_BYTES,
};

// Each entry gives the id, its spellings, and whether a value follows.
const std::vector<seq::option_entry> OPTIONS = {
    {PATTERN, {"-p", "--pattern"}, true},
    {PATTERN_FILE, {"-f", "--pattern-file"}, true},
    {POSITIVE_ONLY, {"-P", "--only-positive-strand"}, false},
    {IGNORE_CASE, {"-i", "--ignore-case"}, false},
    {MAX_MISMATCH, {"-m", "--max-mismatch", "--max-mismatches"}, true},
    {DEGENERATE, {"-d", "--degenerate"}, false},
    {CIRCULAR, {"-c", "--circular"}, false},
    {BED, {"--bed"}, false},
    {GTF, {"--gtf"}, false},
    {HIDE_MATCHED, {"-M", "--hide-matched"}, false},
    {THREADS, {"-j", "--threads"}, true},
    {RKFIND, {"--rkfind"}, true},
    {VERSION, {"--version"}, false},
    {HELP_OPTION, {"-h", "--help"}, false},
    // For the tests: the bytes of each block searched, a few to cross
    // every seam.
    {CHUNK_BYTES, {"--chunk-bytes"}, true},
};

// What the command line asked for. A 0 in threads or chunk_bytes means the option was not given,
// which works because read_option refuses 0 for both.
struct locate_options {
  std::vector<std::string> patterns;
  // A second -f replaces the first, whereas each -p adds to patterns.
  std::optional<std::string> pattern_file;
  locate::search_options search;
  locate::row_options rows;
  unsigned threads = 0;
  std::size_t chunk_bytes = 0;
  std::vector<std::string> fasta;
};

// Writes straight to the descriptor, going on after a partial write or an interrupted call. Any
// other failure is dropped, since there is nowhere left to report it.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(2, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// argparse's way with a mistake on the command line: the usage, the
// mistake, exit status 2.
[[noreturn]] void usage_error(const std::string& message) {
  write_stderr(USAGE);
  write_stderr(std::string(PROGRAM) + ": error: " + message + "\n");
  // _exit runs no destructors and flushes no stdio buffers; the message is already out, because
  // write_stderr buffers nothing.
  _exit(seq::EXIT_REFUSED);
}

// Being noreturn, this relies on seq::finish to end the process: coming back from here would be
// undefined behaviour.
[[noreturn]] void print_help() {
  seq::tool_output out = seq::standard_output();
  seq::write_text(out, USAGE);
  seq::write_text(out, HELP);
  seq::finish(out);
}

// A value as Python's repr() shows a string, as argparse quotes it.
std::string quoted(std::string_view value) {
  // Double quotes are used only when the value holds a single quote and no double one: it's
  // becomes "it's". A value holding both kinds gets single quotes, and its own single quotes are
  // escaped in the loop below.
  const char quote = value.find('\'') != std::string_view::npos &&
                             value.find('"') == std::string_view::npos
                         ? '"'
                         : '\'';
  std::string shown(1, quote);
  for (const char c : value) {
    // Where char is signed, a byte from 0x80 up would be negative and pass the < 0x20 test below,
    // so UTF-8 text would be shown as escapes.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == quote) {
      shown += '\\';
      shown += c;
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      static constexpr char DIGITS[] = "0123456789abcdef";
      // The high four bits give the first digit and the low four the second: byte 0x1b gives 1 and
      // 11, shown as \x1b.
      shown += "\\x";
      shown += DIGITS[byte >> 4];
      shown += DIGITS[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown + quote;
}

// A whole number as Python's int() reads one: blanks around it, a sign.
std::optional<std::uint64_t> python_int(std::string_view text) {
  // Blanks go before the sign is looked at, so " +8 " is read as 8. A blank after the sign is left
  // for parse_decimal to judge.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' ||
                           text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t number = 0;
  if (!seq::parse_decimal(text, number)) return std::nullopt;
  // "-5" becomes 0, which the callers refuse because their ranges start at 1. A caller whose range
  // takes in 0 would accept negative numbers here; -m, which allows 0, calls parse_decimal itself.
  if (negative && number != 0) return 0;  // below every bound asked for
  return number;
}

// Applies one parsed option. format_given lives in read_command_line and carries the --bed or
// --gtf seen earlier from one call to the next.
void read_option(const seq::parsed_option& option, locate_options& options,
                 std::string& format_given) {
  // Messages about -m and -j list every spelling, whichever was typed; the others use the option's
  // own name.
  const std::string spelled = option.id == MAX_MISMATCH
                                  ? "-m/--max-mismatch/--max-mismatches"
                              : option.id == THREADS ? "-j/--threads"
                                                     : option.name;
  switch (option.id) {
    case HELP_OPTION:
      // No break follows this call or print_version: both have to end the process, or control
      // would run on into PATTERN and add an empty or unrelated motif.
      print_help();
    case VERSION:
      seq::print_version();
    case PATTERN:
      options.patterns.push_back(option.value);
      break;
    case PATTERN_FILE:
      options.pattern_file = option.value;
      break;
    case POSITIVE_ONLY:
      options.search.both_strands = false;
      break;
    case IGNORE_CASE:
      options.search.fold_case = true;
      break;
    case DEGENERATE:
      options.search.degenerate = true;
      break;
    case CIRCULAR:
      options.rows.circular = true;
      break;
    case HIDE_MATCHED:
      options.rows.hide_matched = true;
      break;
    case MAX_MISMATCH: {
      std::uint64_t most = 0;
      if (!seq::parse_decimal(option.value, most)) {
        usage_error(
            "argument " + spelled +
            ": not a whole number of 0 or more: " + quoted(option.value));
      }
      // Set for -m 0 as well, so that the rows can tell a bound given as 0 from no -m at all.
      options.rows.scored = true;
      options.rows.max_mismatches = most;
      break;
    }
    case THREADS: {
      const std::optional<std::uint64_t> threads = python_int(option.value);
      // The range is checked on the 64-bit number, before the cast: 4294967297 would narrow to 1
      // in a 32-bit unsigned and pass.
      if (!threads || *threads < 1 || *threads > MAX_THREADS) {
        usage_error("argument " + spelled + ": not a whole number from 1 to " +
                    std::to_string(MAX_THREADS) + ": " + quoted(option.value));
      }
      options.threads = static_cast<unsigned>(*threads);
      break;
    }
    case CHUNK_BYTES: {
      const std::optional<std::uint64_t> bytes = python_int(option.value);
      // 0 is refused because main takes it to mean that the option was not given.
      if (!bytes || *bytes < 1) {
        usage_error("argument --chunk-bytes: not a positive whole number: " +
                    quoted(option.value));
      }
      options.chunk_bytes = static_cast<std::size_t>(*bytes);
      break;
    }
    case BED:
    case GTF: {
      // One of the two, as argparse's mutually exclusive group has it.
      const std::string other = option.id == BED ? "--gtf" : "--bed";
      // Only the opposite format is refused: --bed --bed passes, while --bed --gtf finds "--bed"
      // in format_given and stops.
      if (format_given == other) {
        usage_error("argument " + option.name + ": not allowed with argument " +
                    other);
      }
      format_given = option.id == BED ? "--bed" : "--gtf";
      options.rows.format =
          option.id == BED ? locate::row_format::bed : locate::row_format::gtf;
      break;
    }
    default:  // --rkfind: nothing is left to run
      break;
  }
}

locate_options read_command_line(int argc, char** argv) {
  const seq::parsed_args args = seq::parse_args(OPTIONS, argc, argv);
  locate_options options;
  std::string format_given;
  // In the order given, as argparse acts: --help and --version at once.
  for (const seq::parsed_option& option : args.options) {
    // Options are applied before args.error is looked at, so a --help among them wins over a
    // mistake the parser found, and a bad value is reported ahead of it.
    read_option(option, options, format_given);
  }
  if (!args.error.empty()) usage_error(args.error);
  if (args.operands.empty()) {
    usage_error("the following arguments are required: FASTA");
  }
  options.fasta = args.operands;
  // The rows need these two settings as well as the search. They are copied once all options are
  // read, so the place of -i and -d on the command line does not matter.
  options.rows.fold_case = options.search.fold_case;
  options.rows.degenerate = options.search.degenerate;
  return options;
}

// The motifs: -p first, then the file's; refusals before any file is read.
std::vector<locate::motif> read_motifs(const locate_options& options) {
  std::vector<locate::motif> motifs;
  for (const std::string& bases : options.patterns) {
    locate::check_motif(bases, "-p");
    // A -p motif is its own name, so the same -p given twice falls together in distinct_motifs.
    motifs.push_back({bases, bases, "-p"});
  }
  if (options.pattern_file) {
    // The returned vector lives until the loop ends, so its motifs can be moved out instead of
    // copied.
    for (locate::motif& named :
         locate::read_motif_file(*options.pattern_file)) {
      motifs.push_back(std::move(named));
    }
  }
  if (motifs.empty()) seq::refuse("no motif: give -p MOTIF or -f MOTIFS");
  // A repeated name keeps its first place but takes the last bases: -p GAATTC followed by a file
  // record named GAATTC holding ACGT leaves one motif, GAATTC, searched as ACGT.
  motifs = locate::distinct_motifs(motifs);
  // This comes after the merging, so a sequence that a later one replaced cannot cause a refusal.
  // With -P no reverse complement is searched and none is checked.
  if (options.search.both_strands) {
    for (const locate::motif& named : motifs) {
      locate::check_reverse_complement(named, options.search);
    }
  }
  return motifs;
}

// Searches one file from opening to release. Both failures end the run here, so main goes on to
// the next file only after a complete search.
void search_file(locate::fasta_input& input, const matcher::pattern_set& set,
                 const seq::record_search_settings& settings,
                 locate::locate_rows& rows) {
  // Does nothing for an input whose reader was left open by open_inputs, such as the first file or
  // a pipe.
  locate::open_again(input);
  const seq::search_status status =
      seq::search_records(input.reader, set, settings, locate::rows_sink(rows));
  // A stopped search is put down to the output, so the message comes from there and not from the
  // reader.
  if (status == seq::search_status::stopped) seq::fail(rows.out->error);
  if (status == seq::search_status::read_failed) {
    seq::fail("cannot read " + input.display + ": " + input.reader.error);
  }
  input.reader = seq::fasta_reader{};  // its buffer and descriptor let go
}

}  // namespace

int main(int argc, char** argv) {
  seq::start_tool(PROGRAM);
  const locate_options options = read_command_line(argc, argv);
  const std::vector<locate::motif> motifs = read_motifs(options);
  // Patterns are fewer than motif and strand pairs when pairs share bytes: GAATTC is its own
  // reverse complement, so its two pairs need one pattern, while GGA needs two, GGA and TCC.
  const locate::search_plan plan =
      locate::plan_searches(motifs, options.search);
  // These are views into the strings of plan.patterns, in the same order, so plan must not change
  // while they are in use.
  std::vector<std::string_view> patterns(plan.patterns.begin(),
                                         plan.patterns.end());
  const matcher::near_options near{options.rows.max_mismatches,
                                   options.search.degenerate};
  const matcher::pattern_set set = matcher::prepare_set(patterns, near);

  seq::tool_output out = seq::standard_output();
  seq::write_text(out, locate::header_line(options.rows));
  std::vector<locate::fasta_input> inputs = locate::open_inputs(options.fasta);

  seq::record_search_settings settings;
  // With -i the plan's patterns are already in upper case, so the records have to be folded too or
  // lower-case bases would be missed.
  settings.fold_case = options.search.fold_case;
  // Taken from the plan because its patterns were rewritten from U to T under the same flag;
  // records and patterns must agree. Without -d, motif GGA sets it through its reverse complement
  // TCC, which holds a T; with -P it stays off.
  settings.rna_as_dna = plan.rna_as_dna;
  settings.threads = options.threads;
  // Without --chunk-bytes both block settings keep their own defaults.
  if (options.chunk_bytes > 0) {
    settings.block_bytes = options.chunk_bytes;
    settings.block_hits = options.chunk_bytes;
  }
  // Made once and used for every file in turn, with out as the place the rows go; out has to
  // outlive it.
  locate::locate_rows rows =
      locate::make_rows(plan, motifs, set, options.rows, out);
  for (locate::fasta_input& input : inputs) {
    search_file(input, set, settings, rows);
  }
  // Reached only when every file was searched to its end, since search_file leaves the program on
  // a failure.
  seq::finish(out);
}
