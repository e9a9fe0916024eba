// rkfind-amplicon: what a PCR would amplify in FASTA files. For each primer
// pair, every product in every record, on both strands, found by one
// search of every record for all the primers and their reverse
// complements (see products.h for how sites make products).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "seq/fasta.h"
#include "seq/mismatch_count.h"
#include "seq/record_search.h"
#include "seq/tool.h"
#include "tools/amplicon/primers.h"
#include "tools/amplicon/products.h"

namespace {

constexpr std::string_view PROGRAM = "rkfind-amplicon";
constexpr std::string_view TSV_HEADER =
    "seqID\tprimerName\tstrand\tstart\tend\tlength\tfwdMismatches\t"
    "revMismatches";
constexpr std::uint64_t MAX_THREADS = 256;

constexpr std::string_view HELP =
    R"(usage: rkfind-amplicon (-F FWD [-R REV] | -p PRIMERS) [-m K] [-i] [-P] [-c] [--max-length N] [--bed] [--no-sequence] [-j N] [--rkfind PATH] FASTA...

Finds what a PCR would amplify in FASTA files: for each primer pair, every
product in every record, on both strands, with one search of every record
for all the primers.

A product on the plus strand runs from a site of the forward primer to a
site, downstream, of the reverse primer's reverse complement (starting at
or after the forward site's start, ending at or after its end), both ends
included; on the minus strand, from a site of the reverse primer to one of
the forward primer's reverse complement downstream of it. Every product is
reported, not only the longest, up to --max-length bases. Coordinates are on
the record's plus strand, 1-based, whatever the product's strand; the
amplicon is read on its own strand.

Primers may hold IUPAC codes (R Y S W K M B D H V N, U as T), which match
the upper-case bases they stand for (with -i, of either case); a text N
matches nothing. With -m K, each primer's site may have up to K bases that
do not match. A single primer (-F alone, or a row of -p with no reverse
primer) is put on both ends: its products, the same on both strands, are
reported once, on +. The same primer given twice (-F X -R X) is a pair like
any other, named X-X, with its products on both strands.

examples:
  rkfind-amplicon -F GTGYCAGCMGCCGCGGTAA -R GGACTACNVGGGTWTCTAAT -m 2 -i 16S.fa
  rkfind-amplicon -p primers.tsv --max-length 5000 --bed genome.fa.gz
  rkfind-amplicon -c -F ACGTTGCAAC -R TTGGCACGAA plasmid.fa

positional arguments:
  FASTA                 FASTA files, plain or gzip-compressed; - for
                        standard input

options:
  -h, --help            show this help message and exit
  -F FWD, --forward FWD
                        the forward primer
  -R REV, --reverse REV
                        the reverse primer (default: the forward primer on
                        both ends)
  -p PRIMERS, --primer-file PRIMERS
                        primer pairs, one a line: name, forward and reverse
                        primer (which may be left out), tab-separated
  -m K, --max-mismatch K, --max-mismatches K
                        up to K bases of each primer's site may differ from
                        it (substitutions only)
  -i, --ignore-case     letters match whatever their case (soft-masked or
                        lower-case sequences)
  -P, --only-positive-strand
                        products on the plus strand only
  -c, --circular        records are circular: a product may run across a
                        record's origin
  --max-length N        products of at most N bases (default 2000; 0: no
                        bound)
  --bed                 write BED6 with the amplicon as a 7th column
  --no-sequence         leave the amplicon out
  -j N, --threads N     threads of the search (default: every core)
  --rkfind PATH         accepted and ignored: the search runs in this program
  --version             print the version and exit

output: a header line, then seqID, primerName, strand,
start, end (1-based, both included, on the plus strand),
length, fwdMismatches, revMismatches and amplicon (read on
the product's strand; not with --no-sequence),
tab-separated; with --bed: seqID, start (0-based), end
(excluded), primerName, the mismatches of both sites,
strand and amplicon. Rows by file, record, start, end,
pair in the order given, strand. With -c, a product across
a record's origin ends past its length.

exit status: 0; 1 when a file cannot be read or standard
output cannot be written; 2 when the input or the options
are refused, before anything is searched.
)";

enum option_id {
  FORWARD,
  REVERSE,
  PRIMER_FILE,
  MISMATCHES,
  IGNORE_CASE,
  POSITIVE_ONLY,
  CIRCULAR,
  MAX_LENGTH,
  BED,
  NO_SEQUENCE,
  THREADS,
  RKFIND,
  VERSION,
  HELP_OPTION,
  // For the tests, not shown: the search's block size, and the sequence
  // bytes held in memory before the older go to the temporary file; tiny,
  // they make every seam and the file's reading back run.
  CHUNK_BYTES,
  CHUNK_SITES,
};

const std::vector<seq::option_entry> OPTIONS = {
    {FORWARD, {"-F", "--forward"}, true},
    {REVERSE, {"-R", "--reverse"}, true},
    {PRIMER_FILE, {"-p", "--primer-file"}, true},
    {MISMATCHES, {"-m", "--max-mismatch", "--max-mismatches"}, true},
    {IGNORE_CASE, {"-i", "--ignore-case"}, false},
    {POSITIVE_ONLY, {"-P", "--only-positive-strand"}, false},
    {CIRCULAR, {"-c", "--circular"}, false},
    {MAX_LENGTH, {"--max-length"}, true},
    {BED, {"--bed"}, false},
    {NO_SEQUENCE, {"--no-sequence"}, false},
    {THREADS, {"-j", "--threads"}, true},
    {RKFIND, {"--rkfind"}, true},
    {VERSION, {"--version"}, false},
    {HELP_OPTION, {"-h", "--help"}, false},
    {CHUNK_BYTES, {"--chunk-bytes"}, true},
    {CHUNK_SITES, {"--chunk-sites"}, true},
};

struct options {
  std::optional<std::string> forward, reverse, primer_file;
  std::uint64_t mismatches = 0;
  bool fold_case = false;
  bool both_strands = true;
  amplicon::output_settings output;
  unsigned threads = 0;
  std::size_t block_bytes = std::size_t{1} << 20;
  std::uint64_t held_bytes = std::uint64_t{16} << 20;
  std::vector<std::string> files;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The value of an option holding a number, refused as argparse refuses a
// value its type rejects.
std::uint64_t number_of(const seq::parsed_args& args, int id,
                        std::uint64_t fallback, std::uint64_t low,
                        std::uint64_t high, std::string_view shown,
                        std::string_view wanted) {
  const std::optional<std::string> value = seq::last_value(args, id);
  if (!value) return fallback;
  std::uint64_t number = 0;
  if (!seq::parse_decimal(*value, number) || number < low || number > high) {
    seq::refuse("argument " + std::string(shown) + ": " + std::string(wanted) +
                ": " + quoted(*value));
  }
  return number;
}

options read_options(int argc, char** argv) {
  const seq::parsed_args args = seq::parse_args(OPTIONS, argc, argv);
  if (seq::has_option(args, HELP_OPTION)) {
    seq::tool_output out = seq::standard_output();
    seq::write_text(out, HELP);
    seq::finish(out);
  }
  if (seq::has_option(args, VERSION)) seq::print_version();
  if (!args.error.empty()) seq::refuse(args.error);
  options given;
  given.forward = seq::last_value(args, FORWARD);
  given.reverse = seq::last_value(args, REVERSE);
  given.primer_file = seq::last_value(args, PRIMER_FILE);
  constexpr std::uint64_t ANY = UINT64_MAX;
  given.mismatches = number_of(args, MISMATCHES, 0, 0, ANY,
                               "-m/--max-mismatch/--max-mismatches",
                               "not a whole number of 0 or more");
  given.output.max_length =
      number_of(args, MAX_LENGTH, 2000, 0, ANY, "--max-length",
                "not a length of 0 (no bound) or more");
  // A bound past any record's length bounds nothing more; kept below 2^62,
  // positions plus the bound stay within a signed 64-bit number.
  given.output.max_length =
      std::min(given.output.max_length, std::uint64_t{1} << 62);
  given.threads = static_cast<unsigned>(
      number_of(args, THREADS, 0, 1, MAX_THREADS, "-j/--threads",
                "not a whole number from 1 to 256"));
  given.block_bytes = number_of(args, CHUNK_BYTES, given.block_bytes, 1, ANY,
                                "--chunk-bytes", "not a positive whole number");
  given.held_bytes = number_of(args, CHUNK_SITES, given.held_bytes, 1, ANY,
                               "--chunk-sites", "not a positive whole number");
  given.fold_case = seq::has_option(args, IGNORE_CASE);
  given.both_strands = !seq::has_option(args, POSITIVE_ONLY);
  given.output.circular = seq::has_option(args, CIRCULAR);
  given.output.bed = seq::has_option(args, BED);
  given.output.no_sequence = seq::has_option(args, NO_SEQUENCE);
  given.files = args.operands;
  if (given.files.empty()) {
    seq::refuse("the following arguments are required: FASTA");
  }
  return given;
}

// Why a named file cannot be opened as a FASTA file, or nothing: one that
// does not open, or a folder, is refused input; one that opens but cannot
// be read is a failed run.
std::string open_error(const std::string& name) {
  if (name == "-") return "";
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat info {};
  const bool folder = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  ::close(fd);
  return folder ? std::strerror(EISDIR) : "";
}

std::string shown_name(const std::string& name) {
  return name == "-" ? "standard input" : name;
}

// `cannot read NAME: WHY`, the words of a refusal or a failure.
std::string cannot_read(const std::string& shown, const std::string& why) {
  std::string reason = "cannot read ";
  reason += shown;
  reason += ": ";
  reason += why;
  return reason;
}

// Every file opened, and checked for a header, before any is searched: a
// refusal comes before any row.
std::vector<seq::fasta_reader> open_files(
    const std::vector<std::string>& names) {
  std::vector<seq::fasta_reader> readers;
  const bool input_again = std::count(names.begin(), names.end(), "-") > 1;
  const std::string input = input_again ? seq::hold_standard_input() : "-";
  for (const std::string& name : names) {
    const std::string shown = shown_name(name);
    const std::string cannot_open = open_error(name);
    if (!cannot_open.empty()) {
      seq::refuse(cannot_read(shown, cannot_open));
    }
    std::string error;
    seq::fasta_reader reader =
        seq::open_fasta(name == "-" ? input : name, error);
    if (error == seq::NO_HEADER) {
      seq::refuse("no FASTA header (a line starting with '>') in " + shown);
    }
    if (!error.empty()) seq::fail(cannot_read(shown, error));
    readers.push_back(std::move(reader));
  }
  return readers;
}

// One file's search: the hits made sites (their mismatches counted), held
// until every site at their position is in, and with -c until no site
// across the record's origin can come before them; then handed to the
// record's products.
struct file_search {
  const options& given;
  const amplicon::search_plan& plan;
  amplicon::record_products& products;
  seq::tool_output& out;
  std::int64_t longest = 0;
  bool pinned = false;  // the store keeps every byte from the record's start
  std::vector<amplicon::found_site> queue;  // by start, then pattern
  std::int64_t seen_end = 0;                // the record's bytes seen so far
};

std::uint32_t mismatches_of(const file_search& search, std::string_view window,
                            std::uint32_t pattern) {
  if (search.given.mismatches == 0) return 0;
  return static_cast<std::uint32_t>(seq::count_mismatches(
      window, search.plan.patterns[pattern],
      {.iupac = true, .fold_case = search.given.fold_case}));
}

// Hands on the queued sites that start at or before `last`, a position at a
// time, and writes the products they settle.
void hand_on(file_search& search, std::int64_t last) {
  std::size_t done = 0;
  std::vector<amplicon::found_site>& queue = search.queue;
  while (done < queue.size() && queue[done].start <= last) {
    std::size_t upto = done + 1;
    while (upto < queue.size() && queue[upto].start == queue[done].start) {
      ++upto;
    }
    amplicon::add_sites(search.products, queue.data() + done, upto - done);
    done = upto;
  }
  if (done == 0) return;
  const std::int64_t position = queue[done - 1].start;
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(done));
  const std::uint64_t bound = search.given.output.max_length;
  if (bound != 0) {
    amplicon::write_settled(search.products,
                            position - static_cast<std::int64_t>(bound),
                            search.out);
  }
}

// The record's next bytes, at `offset`: every hit that starts at or before
// offset - longest has come (record_search.h), so the sites up to there are
// handed on, and the bytes no product can need any more are dropped.
bool take_sequence(file_search& search, std::string_view bytes,
                   std::uint64_t offset) {
  const auto at = static_cast<std::int64_t>(offset);
  const std::int64_t complete = at - search.longest;
  hand_on(search, complete);
  const std::uint64_t bound = search.given.output.max_length;
  amplicon::record_products& products = search.products;
  if (bound != 0) {
    amplicon::write_settled(
        products, complete - static_cast<std::int64_t>(bound), search.out);
  }
  // The sites still to come may need the bytes of their windows (with -c,
  // across the origin); the waiting ones, their amplicons' bytes.
  std::int64_t needed = complete + 1;
  if (!search.given.output.no_sequence) {
    if (!search.queue.empty()) {
      needed = std::min(needed, search.queue.front().start);
    }
    if (!products.waiting.empty()) {
      needed = std::min(needed, products.waiting.front().start);
    }
  }
  if (search.pinned) needed = 0;
  amplicon::forget_before(
      products.store,
      static_cast<std::uint64_t>(std::max<std::int64_t>(needed, 0)));
  if (products.head.size() < products.head_bytes) {
    products.head.append(bytes.substr(
        0, std::min<std::size_t>(bytes.size(),
                                 products.head_bytes - products.head.size())));
  }
  amplicon::append_bytes(products.store, bytes);
  search.seen_end = at + static_cast<std::int64_t>(bytes.size());
  return search.out.error.empty();
}

bool take_hit(file_search& search, const seq::record_hit& hit,
              std::string_view window) {
  const auto start = static_cast<std::int64_t>(hit.position);
  // With -c a site across the origin starts after seen_end - longest.
  std::int64_t last = start - 1;
  if (search.given.output.circular) {
    last = std::min(last, search.seen_end - search.longest);
  }
  hand_on(search, last);
  search.queue.push_back(
      {start, hit.pattern, mismatches_of(search, window, hit.pattern)});
  return search.out.error.empty();
}

// With -c, the sites that run across the record's origin: from its last
// bytes into its first, once around at most.
std::vector<amplicon::found_site> crossing_sites(file_search& search,
                                                 std::int64_t length) {
  std::vector<amplicon::found_site> found;
  std::string window;
  std::string part;
  const std::uint64_t most = search.given.mismatches;
  for (std::uint32_t pattern = 0; pattern < search.plan.searched.size();
       ++pattern) {
    const auto size =
        static_cast<std::int64_t>(search.plan.searched[pattern].size());
    const std::int64_t last = std::min(length - 1, 2 * length - size);
    for (std::int64_t start = std::max<std::int64_t>(length - size + 1, 0);
         start <= last; ++start) {
      amplicon::read_record(search.products, start, length, window);
      amplicon::read_record(search.products, 0, start + size - length, part);
      window += part;
      const std::size_t count = seq::count_mismatches(
          window, search.plan.searched[pattern],
          {.iupac = true, .fold_case = search.given.fold_case});
      if (count > most) continue;
      found.push_back({start, pattern, mismatches_of(search, window, pattern)});
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.start != b.start ? a.start < b.start : a.pattern < b.pattern;
  });
  return found;
}

bool end_record(file_search& search, std::uint64_t length) {
  const auto size = static_cast<std::int64_t>(length);
  if (search.given.output.circular) {
    const std::vector<amplicon::found_site> crossing =
        crossing_sites(search, size);
    std::vector<amplicon::found_site> merged;
    std::merge(search.queue.begin(), search.queue.end(), crossing.begin(),
               crossing.end(), std::back_inserter(merged),
               [](const auto& a, const auto& b) {
                 return a.start != b.start ? a.start < b.start
                                           : a.pattern < b.pattern;
               });
    search.queue.swap(merged);
  }
  hand_on(search, INT64_MAX);
  amplicon::end_products(search.products, size, search.out);
  return search.out.error.empty();
}

void search_file(seq::fasta_reader& reader, const std::string& shown,
                 file_search& search, const matcher::pattern_set& set,
                 const seq::record_search_settings& settings) {
  seq::record_sink sink;
  sink.begin_record = [&](const seq::fasta_record& record) {
    amplicon::begin_products(search.products, record.id);
    search.queue.clear();
    search.seen_end = 0;
    return true;
  };
  sink.sequence = [&](std::string_view bytes, std::uint64_t offset) {
    return take_sequence(search, bytes, offset);
  };
  sink.hit = [&](const seq::record_hit& hit, std::string_view window) {
    return take_hit(search, hit, window);
  };
  sink.end_record = [&](const seq::fasta_record&, std::uint64_t length) {
    return end_record(search, length);
  };
  const seq::search_status status =
      seq::search_records(reader, set, settings, sink);
  if (status == seq::search_status::read_failed) {
    seq::fail(cannot_read(shown, reader.error));
  }
  if (!search.out.error.empty()) seq::fail(search.out.error);
}

}  // namespace

int main(int argc, char** argv) {
  seq::start_tool(PROGRAM);
  const options given = read_options(argc, argv);
  const std::vector<amplicon::primer_pair> pairs =
      amplicon::given_pairs(given.forward, given.reverse, given.primer_file);
  const amplicon::search_plan plan =
      amplicon::plan_searches(pairs, given.both_strands, given.fold_case);
  std::vector<seq::fasta_reader> readers = open_files(given.files);

  std::vector<std::string_view> patterns(plan.searched.begin(),
                                         plan.searched.end());
  const matcher::pattern_set set =
      matcher::prepare_set(patterns, {given.mismatches, true});
  seq::record_search_settings settings;
  settings.fold_case = given.fold_case;
  settings.block_bytes = given.block_bytes;
  settings.threads = given.threads;

  seq::tool_output out = seq::standard_output();
  if (!given.output.bed) {
    seq::write_text(out, TSV_HEADER);
    seq::write_text(out, given.output.no_sequence ? "\n" : "\tamplicon\n");
  }
  amplicon::record_products products;
  amplicon::prepare_products(products, plan, pairs, given.output);
  products.store.held_bytes = given.held_bytes;
  file_search search{given, plan, products, out, 0, false, {}, 0};
  search.longest = static_cast<std::int64_t>(set.longest);
  const std::uint64_t bound = given.output.max_length;
  // With -c, the record's first bytes: those of the sites across its origin,
  // and of the amplicons that run across it. With no bound (or one too
  // large to hold), an amplicon across the origin may need any byte of the
  // record: the store keeps them all.
  const bool amplicons = !given.output.no_sequence;
  const std::uint64_t head =
      std::max<std::uint64_t>(amplicons ? bound : 0, set.longest);
  search.pinned = given.output.circular && amplicons &&
                  (bound == 0 || head > given.held_bytes);
  products.head_bytes = given.output.circular && !search.pinned ? head : 0;
  for (std::size_t file = 0; file < readers.size(); ++file) {
    search_file(readers[file], shown_name(given.files[file]), search, set,
                settings);
  }
  amplicon::close_store(products.store);
  seq::finish(out);
}
