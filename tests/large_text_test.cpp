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

TEST(LargeText, StreamBeyondFourGibibytesThroughAFifoInConstantMemory) {
  namespace fs = std::filesystem;
  char name[] = "/tmp/rkfind_large_XXXXXX";
  const fs::path dir = mkdtemp(name);
  const fs::path fifo = dir / "stream";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir / "queries") << "1\n" << fifo.string() << "\nneedle\n";

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int in = open((dir / "queries").c_str(), O_RDONLY);
    const int out = open((dir / "answer").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    execl(RKFIND_PATH, RKFIND_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  // 4 GiB and 1 MiB of text in lines of 64 bytes, with the needle 100 bytes
  // past 2^32; the positions count the text without its line feeds.
  const int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  std::string line(63, 'a');
  line += '\n';
  std::string chunk;
  for (int i = 0; i < 16384; ++i) chunk += line;  // 1 MiB, 1008 KiB of text
  const std::uint64_t text_per_chunk = 16384 * 63;
  const std::uint64_t needle_at = (std::uint64_t{1} << 32) + 100;
  std::uint64_t text_written = 0;
  while (text_written < (std::uint64_t{1} << 32) + (1 << 20)) {
    std::string bytes = chunk;
    if (needle_at >= text_written && needle_at < text_written + text_per_chunk - 6) {
      const std::uint64_t in_chunk = needle_at - text_written;
      // The needle lies within one line: text offset -> byte offset.
      bytes.replace(in_chunk / 63 * 64 + in_chunk % 63, 6, "needle");
    }
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(writer, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
    text_written += text_per_chunk;
  }
  close(writer);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ifstream answer(dir / "answer");
  std::string first_line;
  std::getline(answer, first_line);
  EXPECT_EQ(first_line, std::to_string(needle_at) + " ");
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  if (CHECK_PEAK_MEMORY) {
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak RSS in KiB";
  }
  fs::remove_all(dir);
}

}  // namespace
