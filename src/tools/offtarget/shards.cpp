#include "tools/offtarget/shards.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "seq/tool.h"

namespace offtarget {

namespace {

unsigned cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// How many machines the logins name: comma-separated in each -S, one a line
// in each login file (# starts a comment). At least this one.
std::size_t machines(const run_options& options) {
  std::size_t count = 0;
  for (const std::string& value : options.logins) {
    std::size_t at = 0;
    while (true) {
      const std::size_t comma = value.find(',', at);
      const std::string login = value.substr(at, comma - at);
      if (!trimmed(login).empty()) ++count;
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  for (const std::string& path : options.login_files) {
    std::ifstream listed(path);
    if (!listed) {
      ++count;  // parallel will say what is wrong with it
      continue;
    }
    std::string line;
    while (std::getline(listed, line)) {
      const std::string login = trimmed(line);
      if (!login.empty() && login[0] != '#') ++count;
    }
  }
  return std::max<std::size_t>(count, 1);
}

// The path made absolute and normal (no ".", "..", or doubled slashes),
// symbolic links left as they are: the same on every machine that sees the
// file at the same path.
std::string absolute_path(const std::string& path) {
  std::string whole = path;
  if (path.empty() || path[0] != '/') {
    std::array<char, PATH_MAX> here{};
    if (::getcwd(here.data(), here.size()) != nullptr) {
      whole = std::string(here.data()) + "/" + path;
    }
  }
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= whole.size()) {
    std::size_t slash = whole.find('/', at);
    if (slash == std::string::npos) slash = whole.size();
    const std::string part = whole.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string normal;
  for (const std::string& part : parts) normal += "/" + part;
  return normal.empty() ? "/" : normal;
}

// Each shard's input: the genome by its absolute path, the pattern, then
// `size` guides in their order (the last shard fewer).
std::vector<std::string> shard_inputs(const offtarget_input& input,
                                      std::size_t size) {
  const std::string header =
      absolute_path(input.genome) + "\n" + input.pattern + "\n";
  std::vector<std::string> shards;
  for (std::size_t at = 0; at < input.guides.size(); at += size) {
    std::string shard = header;
    const std::size_t end = std::min(at + size, input.guides.size());
    for (std::size_t number = at; number < end; ++number) {
      const guide& guide = input.guides[number];
      shard += guide.query + " " + std::to_string(guide.most);
      if (guide.name) shard += " " + *guide.name;
      shard += "\n";
    }
    shards.push_back(std::move(shard));
  }
  return shards;
}

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= folders.size()) {
    std::size_t colon = folders.find(':', at);
    if (colon == std::string::npos) colon = folders.size();
    std::string folder = folders.substr(at, colon - at);
    if (folder.empty()) folder = ".";
    folder += "/";
    folder += name;
    if (::access(folder.c_str(), X_OK) == 0) return true;
    at = colon + 1;
  }
  return false;
}

std::string this_program() {
  std::array<char, PATH_MAX> path{};
  const ssize_t length =
      ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) seq::fail("cannot find this program's path");
  return std::string(path.data(), static_cast<std::size_t>(length));
}

constexpr std::array<const char*, 3> WORK_FILES{"shards", "rows", "joblog"};

// What a signal that ends the run must undo, kept where its handler can
// reach it: GNU parallel's process (its own group) and the folder's paths.
volatile std::sig_atomic_t running_parallel = 0;
std::array<std::array<char, PATH_MAX>, WORK_FILES.size() + 1> undo_paths{};

// Stops GNU parallel (on INT it stops its jobs at once) and removes the
// temporary folder before the run ends as the signal's: async-signal-safe
// calls only.
void stop_on_signal(int number) {
  const pid_t child = running_parallel;
  if (child > 0) {
    ::kill(-child, SIGINT);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (std::size_t i = 0; i < WORK_FILES.size(); ++i) {
    if (undo_paths[i][0] != 0) ::unlink(undo_paths[i].data());
  }
  if (undo_paths.back()[0] != 0) ::rmdir(undo_paths.back().data());
  _exit(128 + number);
}

void copy_path(const std::string& path, std::array<char, PATH_MAX>& into) {
  if (path.size() < into.size()) {
    std::copy(path.begin(), path.end(), into.begin());
    into[path.size()] = 0;
  }
}

// From here a signal that ends the run (one not ignored when the tool
// started) undoes what it began.
void undo_on_signals(const work_folder& folder) {
  for (std::size_t i = 0; i < WORK_FILES.size(); ++i) {
    copy_path(folder.file(WORK_FILES[i]), undo_paths[i]);
  }
  copy_path(folder.path, undo_paths.back());
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (::sigaction(number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
  }
}

}  // namespace

work_folder make_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
      "/rkfind-offtarget.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    seq::fail("cannot make a temporary folder: " +
              std::string(std::strerror(errno)));
  }
  work_folder folder{pattern};
  undo_on_signals(folder);
  return folder;
}

void remove_folder(const work_folder& folder) {
  for (const char* name : WORK_FILES) ::unlink(folder.file(name).c_str());
  ::rmdir(folder.path.c_str());
}

namespace {

[[noreturn]] void fail_in(const work_folder& folder,
                          const std::string& reason) {
  remove_folder(folder);
  seq::fail(reason);
}

void write_file(const work_folder& folder, const std::string& path,
                const std::vector<std::string>& pieces) {
  std::ofstream file(path, std::ios::binary);
  for (const std::string& piece : pieces) file << piece;
  file.close();
  if (!file) fail_in(folder, "cannot write " + path);
}

// GNU parallel's command: each job reads one shard (its two lines and
// `size` guides) and runs this program on it, told where its guides start
// through the job's number ({#}).
std::vector<std::string> parallel_command(
    const run_options& options, std::size_t size,
    const std::vector<std::string>& shards, const std::string& job_log) {
  std::size_t longest = 0;
  for (const std::string& shard : shards) {
    longest = std::max(longest, shard.size());
  }
  std::vector<std::string> command{
      "parallel", "--will-cite", "--keep-order", "--pipe", "-L", "1", "-N",
      std::to_string(size + 2), "--block", std::to_string(longest + 1),
      "--joblog", job_log, "--halt", "now,fail=1",
      // Relative names hold on the other machines too.
      "--workdir", "."};
  if (options.parallel_jobs != 0) {
    command.insert(command.end(),
                   {"-j", std::to_string(options.parallel_jobs)});
  }
  for (const std::string& login : options.logins) {
    command.insert(command.end(), {"--sshlogin", login});
  }
  for (const std::string& file : options.login_files) {
    command.insert(command.end(), {"--sshloginfile", file});
  }
  const std::size_t running = std::min<std::size_t>(
      options.parallel_jobs != 0 ? options.parallel_jobs : cores(),
      shards.size());
  const unsigned threads =
      options.threads != 0
          ? options.threads
          : std::max(1u, static_cast<unsigned>(cores() / running));
  // -q quotes the command, so that each path reaches the shell on each
  // machine as one word whatever it holds.
  command.insert(command.end(), {"-q", this_program(), "--shard",
                                 std::to_string(size) + ":{#}", "--threads",
                                 std::to_string(threads)});
  if (options.bed) command.push_back("--bed");
  if (options.chunk_bytes != 0) {
    command.insert(command.end(),
                   {"--chunk-bytes", std::to_string(options.chunk_bytes)});
  }
  command.push_back("-");
  return command;
}

// Runs GNU parallel, its input and output in files; its exit status, or -1
// when it could not be started (`error` says why).
int run_parallel(const std::vector<std::string>& command,
                 const std::string& data_path, const std::string& rows_path,
                 std::string& error) {
  const int data = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int rows =
      ::open(rows_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (data < 0 || rows < 0) {
    error = std::strerror(errno);
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  // A signal must not reach the child until its number is known here.
  sigset_t ending{};
  sigset_t before{};
  sigemptyset(&ending);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, number);
  ::sigprocmask(SIG_BLOCK, &ending, &before);
  const pid_t child = ::fork();
  if (child == 0) {
    // Its own group, as its own session would be: a terminal's INT reaches
    // this program, which stops it.
    ::setpgid(0, 0);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::dup2(data, 0);
    ::dup2(rows, 1);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  if (child > 0) {
    ::setpgid(child, child);  // whichever of the two runs first
    running_parallel = child;
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::close(data);
  ::close(rows);
  if (child < 0) {
    error = std::strerror(errno);
    return -1;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  running_parallel = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (true) {
    const std::size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

// The job log of `count` shards: the first shard that failed (in the order
// the shards ended) and why, or the first that never ran; 0 when every one
// ran and succeeded.
std::size_t failed_shard(const std::string& job_log, std::size_t count,
                         std::string& reason) {
  std::vector<bool> ran(count + 1, false);
  std::ifstream log(job_log);
  std::string entry;
  std::getline(log, entry);  // the heading
  while (std::getline(log, entry)) {
    const std::vector<std::string> fields = split_tabs(entry);
    std::uint64_t number = 0;
    if (fields.size() < 8 || !seq::parse_decimal(fields[0], number)) continue;
    if (fields[7] != "0") {
      reason = "killed by signal " + fields[7] + " on " + fields[1];
      return number;
    }
    if (fields[6] != "0") {
      reason = "exit status " + fields[6] + " on " + fields[1];
      return number;
    }
    if (number <= count) ran[number] = true;
  }
  for (std::size_t number = 1; number <= count; ++number) {
    if (!ran[number]) {
      reason = "did not run";
      return number;
    }
  }
  return 0;
}

// A shard's row read with its key: file, record, position, strand, guide.
struct keyed_row {
  std::array<std::uint64_t, 5> key{};
  std::string row;
  std::size_t shard = 0;
  bool operator>(const keyed_row& other) const {
    return key != other.key ? key > other.key : shard > other.shard;
  }
};

// The next row of a shard's stream; false at its end line.
bool next_row(std::istream& rows, std::size_t shard, bool keep_keys,
              keyed_row& read) {
  std::string line;
  if (!std::getline(rows, line) || line + "\n" == SHARD_END) return false;
  std::size_t at = 0;
  for (std::uint64_t& part : read.key) {
    const std::size_t tab = line.find('\t', at);
    if (tab == std::string::npos ||
        !seq::parse_decimal(line.substr(at, tab - at), part)) {
      return false;
    }
    at = tab + 1;
  }
  read.row = (keep_keys ? line : line.substr(at)) + "\n";
  read.shard = shard;
  return true;
}

}  // namespace

std::vector<std::streamoff> shard_starts(const std::string& path,
                                         std::size_t count) {
  std::vector<std::streamoff> starts{0};
  std::ifstream rows(path, std::ios::binary);
  std::string line;
  std::streamoff at = 0;
  while (std::getline(rows, line)) {
    at += static_cast<std::streamoff>(line.size()) + 1;
    if (line + "\n" == SHARD_END) starts.push_back(at);
  }
  if (starts.size() != count + 1) return {};
  starts.pop_back();
  return starts;
}

void merge_rows(const std::string& path,
                const std::vector<std::streamoff>& starts,
                seq::tool_output& out, bool keep_keys) {
  std::vector<std::unique_ptr<std::ifstream>> streams;
  std::priority_queue<keyed_row, std::vector<keyed_row>, std::greater<>> heads;
  for (std::size_t shard = 0; shard < starts.size(); ++shard) {
    streams.push_back(std::make_unique<std::ifstream>(path, std::ios::binary));
    streams.back()->seekg(starts[shard]);
    keyed_row row;
    if (next_row(*streams.back(), shard, keep_keys, row)) {
      heads.push(std::move(row));
    }
  }
  while (!heads.empty() && out.error.empty()) {
    keyed_row row = heads.top();
    heads.pop();
    seq::write_text(out, row.row);
    if (next_row(*streams[row.shard], row.shard, keep_keys, row)) {
      heads.push(std::move(row));
    }
  }
}

void run_sharded(const run_options& options, const offtarget_input& input) {
  for (const std::string& path : genome_files(input.genome, true)) {
    if (::access(path.c_str(), R_OK) != 0) seq::refuse("cannot read " + path);
  }
  seq::tool_output out = open_output(options.output);
  if (!on_path("parallel")) {
    seq::fail("GNU parallel is not installed (Debian package parallel)");
  }
  const std::size_t slots =
      std::size_t{2} *
      (options.parallel_jobs != 0 ? options.parallel_jobs : cores()) *
      machines(options);
  const std::size_t guides = input.guides.size();
  const std::size_t size = (guides + slots - 1) / slots;
  const std::vector<std::string> shards = shard_inputs(input, size);
  const work_folder folder = make_folder();
  write_file(folder, folder.file("shards"), shards);
  std::string error;
  const int status = run_parallel(
      parallel_command(options, size, shards, folder.file("joblog")),
      folder.file("shards"), folder.file("rows"), error);
  if (status < 0) fail_in(folder, "cannot run GNU parallel: " + error);
  std::string reason;
  const std::size_t failed =
      failed_shard(folder.file("joblog"), shards.size(), reason);
  if (failed != 0) {
    fail_in(folder, "the shard of guides " +
                        std::to_string((failed - 1) * size + 1) + " to " +
                        std::to_string(std::min(failed * size, guides)) + ": " +
                        reason);
  }
  if (status != 0) {
    fail_in(folder,
            "GNU parallel ended with exit status " + std::to_string(status));
  }
  const std::vector<std::streamoff> starts =
      shard_starts(folder.file("rows"), shards.size());
  if (starts.empty()) fail_in(folder, "the shards' output ended early");
  merge_rows(folder.file("rows"), starts, out, false);
  remove_folder(folder);
  seq::finish(out);
}

}  // namespace offtarget
