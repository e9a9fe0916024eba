// Fuzz target for the whole query loop, run in-process: the input is standard
// input, byte for byte, and the queries name files in a small scratch folder
// made at start-up. Every run must end, and its output must have the shape of
// the protocol: per query an optional "Nie mozna otworzyc pliku" line, then a
// positions line of "N " items in ascending order, each inside the text.
//
// Every '/' of the input is turned into '_' so that no name can leave the
// scratch folder (a name such as /dev/zero would read without end); all other
// bytes reach the program unchanged.
//
// The output goes to a nearly full non-blocking pipe, drained after each run.
// A count far larger than the queries given makes the program run the missing
// queries too; once the pipe is full the write fails and the loop stops, which
// bounds those runs and exercises the write-failure path as well.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "driver/output.h"
#include "driver/query_loop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::string_view OPEN_FAILED_LINE = "Nie mozna otworzyc pliku";

// Room left in the output pipe for one run: more than any query's output on
// the files below, yet a run whose count outgrows its input stops after a few
// dozen queries instead of thousands. A pipe cannot be made smaller than a
// page, so the rest of the page is filled before the run and dropped after.
constexpr std::size_t PIPE_PAGE = 4096;
constexpr std::size_t PIPE_ROOM = 1024;

struct fixture {
  fs::path dir;
  // Each run resolves names in the scratch folder, and goes back after it so
  // that libFuzzer's relative corpus and artifact paths keep their meaning.
  int dir_fd = -1;
  int home_fd = -1;
  int pipe_read = -1;
  int pipe_write = -1;
  std::size_t largest_file = 0;  // no text is longer, so no position is larger
  // Blocks of a few bytes on three threads: every query on a file of more
  // than one block runs through the ordering of blocks between threads.
  driver::search_pool_handle pool = driver::start_search_pool({3, 5});
};

fixture* the_fixture = nullptr;

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void remove_scratch_folder() {
  if (the_fixture != nullptr) fs::remove_all(the_fixture->dir);
}

[[noreturn]] void fail(const char* what, std::string_view output) {
  std::fprintf(stderr, "query loop output is malformed: %s\noutput (%zu bytes):\n%.*s\n", what,
               output.size(), static_cast<int>(std::min<std::size_t>(output.size(), 2000)),
               output.data());
  std::abort();
}

// One-letter names, so that the fuzzer meets them often.
void make_fixture(fixture& f) {
  char pattern[] = "/tmp/rkfind_fuzz_XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  f.dir = pattern;
  const std::pair<const char*, std::string> files[] = {
      {"a", "ab\nc\n"},
      {"b", "ab\r\ncd\r\r\nab\r"},
      {"c", "\0\0a\n\0b\n\x80\xff\x01\x1a\r"s},
      {"e", ""},
      {"l", "\n\n\n\n\n"},
      {"r", std::string(150, 'a') + "ab\nab\n" + std::string(150, 'b')},
      {" ", "x y \n"},
  };
  for (const auto& [name, bytes] : files) {
    write_file(f.dir / name, bytes);
    f.largest_file = std::max(f.largest_file, bytes.size());
  }
  fs::create_directory(f.dir / "d");
  fs::create_symlink("/dev/null", f.dir / "n");
  f.dir_fd = open(f.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  f.home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f.dir_fd < 0 || f.home_fd < 0) std::abort();

  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) std::abort();
  f.pipe_read = fds[0];
  f.pipe_write = fds[1];
  // The smallest pipe, one page; each run then finds it nearly full (see
  // PIPE_ROOM).
  fcntl(f.pipe_write, F_SETPIPE_SZ, PIPE_PAGE);
}

std::string drain_pipe(int fd) {
  std::string bytes;
  char block[65536];
  for (;;) {
    const ssize_t got = read(fd, block, sizeof block);
    if (got <= 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(got));
  }
}

// The query count as the protocol defines it, written here independently:
// white space skipped, an optional '+', decimal digits, at most 2^32 - 1.
// No count means no query.
std::uint64_t expected_query_count(std::string_view input) {
  std::size_t i = 0;
  while (i < input.size() &&
         std::string_view(" \t\n\v\f\r").find(input[i]) != std::string_view::npos)
    ++i;
  if (i < input.size() && input[i] == '+') ++i;
  std::uint64_t count = 0;
  bool digits = false;
  for (; i < input.size() && input[i] >= '0' && input[i] <= '9'; ++i) {
    digits = true;
    count = count * 10 + static_cast<std::uint64_t>(input[i] - '0');
    if (count > 0xFFFFFFFFu) return 0;
  }
  return digits ? count : 0;
}

// Checks one positions line, given without its line feed.
void check_positions_line(std::string_view line, bool after_open_failure, std::size_t largest_text,
                          std::string_view output) {
  if (after_open_failure && !line.empty() && line != "0 ") {
    fail("a file that did not open gave positions other than the empty pattern's 0", output);
  }
  std::optional<std::uint64_t> previous;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = i;
    std::uint64_t value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(line[i] - '0');
      if (value > largest_text) fail("a position lies beyond every text", output);
      ++i;
    }
    if (i == start) fail("a positions line holds something other than digits", output);
    if (line[start] == '0' && i - start > 1) fail("a position has a leading zero", output);
    if (i == line.size() || line[i] != ' ') fail("a position is not followed by one space", output);
    ++i;
    if (previous && value <= *previous) fail("positions are not strictly ascending", output);
    previous = value;
  }
}

// Splits the output into queries and checks each; returns the number of
// complete queries. When the run stopped on a failed write the output may end
// inside a line, and that last piece is not checked.
std::uint64_t check_output(std::string_view output, bool complete, std::size_t largest_text) {
  std::uint64_t queries = 0;
  bool after_open_failure = false;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = output.find('\n', begin);
    if (end == std::string_view::npos) break;
    const std::string_view line = output.substr(begin, end - begin);
    begin = end + 1;
    if (line == OPEN_FAILED_LINE && !after_open_failure) {
      after_open_failure = true;
      continue;
    }
    check_positions_line(line, after_open_failure, largest_text, output);
    after_open_failure = false;
    ++queries;
  }
  if (complete && (begin != output.size() || after_open_failure)) {
    fail("a complete run ended inside a query's output", output);
  }
  return queries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  the_fixture = new fixture;
  make_fixture(*the_fixture);
  std::atexit(remove_scratch_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = *the_fixture;
  std::string input(reinterpret_cast<const char*>(data), size);
  for (char& c : input) {
    if (c == '/') c = '_';
  }
  const int in = memfd_create("input", 0);
  if (in < 0 || write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    std::abort();
  }

  // Batches of 1 to 4 queries, and at times a cap on held positions so low that
  // queries leave their batch's shared pass; the answers must not change.
  driver::batch_settings batch;
  batch.queries = 1 + size % 4;
  if (size % 5 == 0) batch.passes.held_bytes = 1 + size % 7;
  const std::string filler(PIPE_PAGE - PIPE_ROOM, '#');
  std::string outputs[2];
  bool completes[2] = {};
  for (int run = 0; run < 2; ++run) {
    if (lseek(in, 0, SEEK_SET) != 0) std::abort();
    if (write(f.pipe_write, filler.data(), filler.size()) != static_cast<ssize_t>(filler.size())) {
      std::abort();
    }
    driver::output_stream out;
    out.fd = f.pipe_write;
    if (fchdir(f.dir_fd) != 0) std::abort();
    completes[run] =
        driver::run_query_loop(in, out, *f.pool, run == 0 ? batch : driver::batch_settings{1})
            .written;
    if (fchdir(f.home_fd) != 0) std::abort();
    outputs[run] = drain_pipe(f.pipe_read).substr(filler.size());
    if (!completes[run] && out.write_error != EAGAIN) {
      fail("the loop stopped although its output could be written", outputs[run]);
    }
  }
  close(in);
  const std::string& output = outputs[0];
  const bool complete = completes[0];
  if (completes[0] && completes[1] && outputs[0] != outputs[1]) {
    fail("a batch answered differently from one query at a time", output);
  }
  const std::uint64_t queries = check_output(output, complete, f.largest_file);
  const std::uint64_t count = expected_query_count(input);
  if (complete ? queries != count : queries > count) {
    fail("the number of answered queries differs from the count", output);
  }
  return 0;
}
