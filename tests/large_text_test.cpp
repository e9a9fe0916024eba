// Positions past 2^31 in a text of more than 2 GiB: a 32-bit position would
// wrap there. Needs about 2.2 GiB of memory and runs under the label "large".
// And a stream of more than 4 GiB through a FIFO, which the program must
// search in a few blocks of memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "matcher/matcher.h"

namespace {

TEST(LargeText, PositionsBeyondTwoGibibytesAreExact) {
  const std::size_t two_gib = std::size_t{1} << 31;
  std::string text(two_gib + 4096, 'a');
  const std::string pattern = "needle";
  const std::size_t planted[] = {1000, two_gib - 3, two_gib + 17, text.size() - pattern.size()};
  for (std::size_t at : planted) text.replace(at, pattern.size(), pattern);
  const matcher::position_list expected = {1000, 2147483645, 2147483665, 2147487738};
  EXPECT_EQ(matcher::find_occurrences(pattern, text), expected);
}

// Peak memory is checked only without the sanitizers, whose shadow memory
// and quarantine say nothing about the program's own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool CHECK_PEAK_MEMORY = false;
#else
constexpr bool CHECK_PEAK_MEMORY = true;
#endif

namespace fs = std::filesystem;

// Starts the program on one query, the stream at `fifo`; its answer goes to
// `answer`.
pid_t start_program(const fs::path& queries, const fs::path& answer) {
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(queries.c_str(), O_RDONLY);
    const int out = open(answer.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    execl(RKFIND_PATH, RKFIND_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

void write_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Writes lines of 63 letters until the text (the lines without their line
// feeds) holds `text_bytes`, with "needle" at text offset `needle_at`.
void write_stream(int fd, std::uint64_t text_bytes, std::uint64_t needle_at) {
  constexpr std::uint64_t LINE_TEXT = 63;
  constexpr std::uint64_t LINES = 16384;
  std::string line(LINE_TEXT, 'a');
  line += '\n';
  std::string chunk;
  for (std::uint64_t i = 0; i < LINES; ++i) chunk += line;
  for (std::uint64_t written = 0; written < text_bytes; written += LINE_TEXT * LINES) {
    const bool needle_here = needle_at >= written && needle_at + 6 <= written + LINE_TEXT * LINES;
    if (!needle_here) {
      write_all(fd, chunk);
      continue;
    }
    std::string bytes = chunk;
    const std::uint64_t in_chunk = needle_at - written;
    bytes.replace(in_chunk / LINE_TEXT * (LINE_TEXT + 1) + in_chunk % LINE_TEXT, 6, "needle");
    write_all(fd, bytes);
  }
}

// The exit status of the child, or -1 when it did not exit normally.
int exit_status_of(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string first_line_of(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(LargeText, StreamBeyondFourGibibytesThroughAFifoInConstantMemory) {
  char name[] = "/tmp/rkfind_large_XXXXXX";
  const fs::path dir = mkdtemp(name);
  const fs::path fifo = dir / "stream";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir / "queries") << "1\n" << fifo.string() << "\nneedle\n";
  const pid_t child = start_program(dir / "queries", dir / "answer");
  ASSERT_GT(child, 0);

  // 4 GiB and 1 MiB of text, the needle 100 bytes past 2^32; the needle is
  // placed so that it does not span a line break.
  const std::uint64_t needle_at = (std::uint64_t{1} << 32) + 100;
  const int writer = open(fifo.c_str(), O_WRONLY);
  write_stream(writer, (std::uint64_t{1} << 32) + (1 << 20), needle_at);
  close(writer);
  ASSERT_EQ(exit_status_of(child), 0);
  EXPECT_EQ(first_line_of(dir / "answer"), std::to_string(needle_at) + " ");
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  if (CHECK_PEAK_MEMORY) {
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak RSS in KiB";
  }
  fs::remove_all(dir);
}

}  // namespace
