// rkfind-offtarget: the off-target sites of CRISPR guides in a genome,
// reading Cas-OFFinder's input and writing its rows, every guide and its
// reverse complement searched in process as one set of patterns (one set,
// and one pass over the genome, for each mismatch bound the guides need).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "seq/fasta.h"
#include "seq/input.h"
#include "seq/record_search.h"
#include "seq/tool.h"
#include "seq/twobit.h"
#include "tools/offtarget/input.h"
#include "tools/offtarget/options.h"
#include "tools/offtarget/pam_index.h"
#include "tools/offtarget/shards.h"
#include "tools/offtarget/sites.h"

namespace {

using offtarget::offtarget_input;
using offtarget::run_options;

// The whole input: standard input for "-".
offtarget_input read_input(const std::string& given) {
  const std::string shown = given == "-" ? "standard input" : given;
  std::string error;
  int fd = 0;
  if (given != "-") {
    fd = ::open(given.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      seq::refuse("cannot read " + shown + ": " + std::strerror(errno));
  }
  std::string data;
  std::array<char, 1 << 16> buffer;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      seq::refuse("cannot read " + shown + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (fd != 0) ::close(fd);
  offtarget_input parsed = offtarget::parse_input(data, given, error);
  if (!error.empty()) seq::refuse(error);
  return parsed;
}

bool is_index_file(const std::string& name) {
  return name.ends_with(".fai") || name.ends_with(".gzi");
}

// Whether a file's content is FASTA: its first byte, after inflating, is
// '>'. Refuses a file that cannot be read.
bool holds_fasta(const std::string& path) {
  std::string error;
  seq::input_handle input = seq::open_input(path, error);
  if (!input) seq::refuse("cannot read " + path + ": " + error);
  char first = 0;
  const std::size_t got = seq::read_input(*input, &first, 1, error);
  if (!error.empty()) seq::refuse("cannot read " + path + ": " + error);
  return got == 1 && first == '>';
}

// `cannot read PATH: WHY`.
std::string cannot_read(const std::string& path, const std::string& why) {
  std::string reason = "cannot read ";
  reason += path;
  reason += ": ";
  reason += why;
  return reason;
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The names in a folder, in byte order (std::string compares as unsigned
// bytes do).
std::vector<std::string> folder_names(const std::string& genome) {
  std::error_code error;
  std::filesystem::directory_iterator folder(genome, error);
  std::vector<std::string> names;
  for (; !error && folder != std::filesystem::directory_iterator();
       folder.increment(error)) {
    names.push_back(folder->path().filename().string());
  }
  if (error) {
    seq::refuse("cannot read the folder " + genome + ": " + error.message());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A folder without FASTA files; the refusal stays one line, naming what
// was skipped itself.
[[noreturn]] void refuse_folder(const std::string& genome,
                                const std::vector<std::string>& skipped) {
  std::string reason = "no FASTA file in the folder " + genome;
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    reason += i == 0 ? " (skipped: " : ", ";
    reason += skipped[i];
  }
  if (!skipped.empty()) reason += ")";
  seq::refuse(reason);
}

}  // namespace

namespace offtarget {

std::vector<std::string> genome_files(const std::string& genome,
                                      bool say_skipped) {
  struct stat info {};
  if (::stat(genome.c_str(), &info) != 0) {
    seq::refuse("cannot read the genome " + genome + ": " +
                std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) return {genome};
  std::vector<std::string> files;
  std::vector<std::string> skipped;
  for (const std::string& name : folder_names(genome)) {
    const std::string path = join_path(genome, name);
    struct stat file {};
    // Subfolders are not read; symbolic links are followed.
    if (::stat(path.c_str(), &file) == 0 && S_ISDIR(file.st_mode)) continue;
    if (is_index_file(name)) continue;
    if (::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
        (seq::is_twobit(path) || holds_fasta(path))) {
      files.push_back(path);
    } else {
      skipped.push_back(path);
    }
  }
  if (files.empty()) refuse_folder(genome, skipped);
  for (const std::string& path : skipped) {
    if (say_skipped) seq::warn("skipped " + path + ": not a FASTA file");
  }
  return files;
}

seq::tool_output open_output(const std::string& path) {
  seq::tool_output out = seq::standard_output();
  if (path.empty() || path == "-") return out;
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) seq::refuse("cannot write " + path + ": " + std::strerror(errno));
  out.fd = fd;
  out.name = path;
  return out;
}

}  // namespace offtarget

namespace {

struct opened_file {
  std::string shown;
  seq::fasta_reader reader;  // a FASTA file's, or a 2bit genome's
};

// Every file opened, and read up to its first header, before any row.
std::vector<opened_file> open_genome(const std::vector<std::string>& paths) {
  std::vector<opened_file> files;
  for (const std::string& path : paths) {
    // Standard input is not the genome, whatever its name.
    const std::string given = path == "-" ? "./-" : path;
    std::string error;
    opened_file file;
    file.shown = path;
    file.reader = seq::open_fasta(given, error);
    if (error == seq::NO_HEADER) {
      seq::refuse("no FASTA header (a line starting with '>') in " + path);
    }
    if (!error.empty()) seq::refuse(cannot_read(path, error));
    files.push_back(std::move(file));
  }
  return files;
}

// The guides a plan finds, in order.
std::vector<std::uint32_t> plan_guides(const offtarget::search_plan& plan) {
  std::vector<std::uint32_t> numbers;
  for (const auto& pairs : plan.pairs) {
    for (const offtarget::search_pair& pair : pairs) {
      numbers.push_back(pair.guide);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

// How a search ended, as search_files reports it.
std::string ended(seq::search_status status, const opened_file& file,
                  const std::string& failure, const seq::tool_output& out) {
  if (status == seq::search_status::read_failed) {
    return cannot_read(file.shown, file.reader.error);
  }
  if (status == seq::search_status::stopped) {
    return failure.empty() ? out.error : failure;
  }
  return "";
}

// Searches every file with one set (or, for plain guides behind a PAM,
// with the PAM index unless `general` asks for the set), its rows to
// `out`. Returns why the run failed (a read, or the output), or "".
std::string search_files(std::vector<opened_file>& files,
                         const offtarget::search_plan& plan,
                         const seq::record_search_settings& settings,
                         const offtarget_input& input,
                         offtarget::row_format format, seq::tool_output& out,
                         bool general) {
  std::optional<offtarget::pam_index> index;
  if (!general) {
    index = offtarget::make_pam_index(input.guides, input.pattern,
                                      plan_guides(plan));
  }
  seq::window_scanner scanner;
  offtarget::search_plan windows;
  matcher::pattern_set set;
  if (index) {
    scanner.window = index->window;
    scanner.scan = [&index](std::string_view bytes,
                            std::vector<seq::record_hit>& hits) {
      offtarget::scan_pam_index(*index, bytes, hits);
    };
    windows = offtarget::window_plan(plan, input.guides.size());
  } else {
    set = offtarget::prepare_plan(plan);
  }
  for (std::size_t number = 0; number < files.size(); ++number) {
    opened_file& file = files[number];
    format.file_number = number;
    std::string failure;
    const seq::search_status status =
        index ? offtarget::search_file(file.reader, scanner, settings, input,
                                       windows, format, out, failure)
              : offtarget::search_file(file.reader, set, settings, input, plan,
                                       format, out, failure);
    std::string why = ended(status, file, failure, out);
    if (!why.empty()) return why;
  }
  return "";
}

bool all_regular(const std::vector<std::string>& paths) {
  return std::all_of(paths.begin(), paths.end(), [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  });
}

// Guides whose searches need different bounds: one pass over the genome
// for each bound (a set searched with a larger bound than its guides need
// can cost many times more), each pass's rows, keyed, into a temporary
// file, then merged into the rows' order.
std::string search_by_bound(const std::vector<std::string>& paths,
                            std::vector<opened_file>& files,
                            const std::vector<std::uint64_t>& bounds,
                            const seq::record_search_settings& settings,
                            const offtarget_input& input,
                            const offtarget::row_format& format,
                            seq::tool_output& out, bool general) {
  const offtarget::work_folder folder = offtarget::make_folder();
  seq::tool_output rows;
  rows.name = folder.file("rows");
  rows.fd =
      ::open(rows.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string failure = rows.fd < 0 ? "cannot write " + rows.name : "";
  offtarget::row_format keyed = format;
  keyed.first_guide = format.first_guide.value_or(0);
  for (std::size_t pass = 0; pass < bounds.size() && failure.empty(); ++pass) {
    if (pass > 0) files = open_genome(paths);
    failure = search_files(
        files,
        offtarget::plan_searches(input.guides, input.pattern, bounds[pass]),
        settings, input, keyed, rows, general);
    seq::write_text(rows, offtarget::SHARD_END);
  }
  if (failure.empty() && !seq::flush_output(rows)) failure = rows.error;
  if (rows.fd >= 0) ::close(rows.fd);
  if (failure.empty()) {
    const std::vector<std::streamoff> starts =
        offtarget::shard_starts(rows.name, bounds.size());
    if (starts.empty()) failure = "cannot read back " + rows.name;
    offtarget::merge_rows(rows.name, starts, out,
                          format.first_guide.has_value());
  }
  offtarget::remove_folder(folder);
  return failure;
}

[[noreturn]] void search_genome(const run_options& options,
                                const offtarget_input& input) {
  const std::vector<std::string> paths =
      offtarget::genome_files(input.genome, !options.first_guide);
  std::vector<opened_file> files = open_genome(paths);
  seq::tool_output out = offtarget::open_output(options.output);
  seq::record_search_settings settings;
  // rkfind -i: the guides are upper case, the genome folded to it.
  settings.fold_case = true;
  settings.threads = options.threads;
  if (options.chunk_bytes != 0) settings.block_bytes = options.chunk_bytes;
  offtarget::row_format format;
  format.bed = options.bed;
  format.first_guide = options.first_guide;
  const std::vector<std::uint64_t> bounds =
      offtarget::guide_bounds(input.guides, input.pattern);
  // A genome that is read once (a pipe) is searched in one pass, with the
  // largest bound.
  const std::string failure =
      bounds.size() > 1 && all_regular(paths)
          ? search_by_bound(paths, files, bounds, settings, input, format, out,
                            options.general_route)
          : search_files(files,
                         offtarget::plan_searches(input.guides, input.pattern),
                         settings, input, format, out, options.general_route);
  if (!failure.empty()) {
    seq::flush_output(out);
    seq::fail(failure);
  }
  if (options.first_guide) seq::write_text(out, offtarget::SHARD_END);
  seq::finish(out);
}

}  // namespace

int main(int argc, char** argv) {
  seq::start_tool("rkfind-offtarget");
  const run_options options = offtarget::parse_options(argc, argv);
  const offtarget_input input = read_input(options.input);
  if (!options.logins.empty() || !options.login_files.empty()) {
    offtarget::run_sharded(options, input);
  }
  search_genome(options, input);
}
