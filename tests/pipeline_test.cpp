// The block pipeline against the whole-text search: every thread count and
// block size, on regular files (with true and wrong reported sizes) and on
// pipes, must give exactly the positions of the text searched at once.
#include "driver/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/output.h"
#include "driver/text_file.h"
#include "joined_lines.h"
#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The C library's toupper in the "C" locale changes a to z and nothing else.
std::string upper_case(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return bytes;
}

// The positions in the whole text, both folded to upper case with fold_case.
std::string expected_line(const std::string& pattern, const std::string& file, bool fold_case) {
  const std::string text = joined_lines(file);
  std::string line;
  for (std::int64_t p : fold_case ? matcher::find_occurrences(upper_case(pattern), upper_case(text))
                                  : matcher::find_occurrences(pattern, text)) {
    line += std::to_string(p) + ' ';
  }
  return line;
}

// Writes the positions of one pattern's search, as the query loop writes a
// query's line.
void write_one_pattern(driver::search_pool& pool, const driver::text_source& source,
                       const std::string& pattern, bool fold_case, driver::output_stream& out) {
  const matcher::pattern_set set = matcher::prepare_set({pattern});
  driver::position_digits line;
  driver::search_text(pool, {source, set, fold_case},
                      [&](std::span<const matcher::text_hit> across,
                          const matcher::block_hits& inside, std::uint64_t offset) {
                        return driver::write_block_positions(out, line, across, inside, offset);
                      });
}

// What a one-pattern search writes, read back through a pipe as it goes.
std::string written_by(driver::search_pool& pool, const driver::text_source& source,
                       const std::string& pattern, bool fold_case = false) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
    }
  });
  driver::output_stream out;
  out.fd = fds[1];
  write_one_pattern(pool, source, pattern, fold_case, out);
  EXPECT_TRUE(driver::flush_output(out));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return got;
}

// What a set's pass handed over beside the positions: the longest list of
// a block's hits, and how many times the sink was called.
struct handed_over {
  std::size_t longest_list = 0;
  std::size_t calls = 0;
};

// Each pattern's positions line, as the set's pass hands them over.
std::vector<std::string> set_lines(driver::search_pool& pool, const driver::text_source& source,
                                   const std::vector<std::string_view>& patterns,
                                   const matcher::near_options& near = {},
                                   handed_over* handed = nullptr) {
  const matcher::pattern_set set = matcher::prepare_set(patterns, near);
  std::vector<std::string> lines(patterns.size());
  std::uint64_t last_offset = 0;
  const driver::hits_sink sink = [&](std::span<const matcher::text_hit> across,
                                     const matcher::block_hits& inside, std::uint64_t offset) {
    EXPECT_GE(offset, last_offset) << "blocks out of order";
    last_offset = offset;
    std::size_t listed = 0;
    matcher::for_each(inside, [&listed](const matcher::block_hit&) { ++listed; });
    if (handed != nullptr) {
      handed->longest_list = std::max(handed->longest_list, listed);
      ++handed->calls;
    }
    for (const matcher::text_hit& hit : across) {
      EXPECT_LT(hit.position, offset) << "a boundary hit that begins inside its block";
      lines[hit.pattern] += std::to_string(hit.position) + ' ';
    }
    matcher::for_each(inside, [&](const matcher::block_hit& hit) {
      lines[hit.pattern] += std::to_string(offset + hit.window) + ' ';
    });
    return true;
  };
  driver::search_text(pool, {source, set, false}, sink);
  return lines;
}

// Each pattern's positions line from the plain near-match reference (exact
// without near options).
std::vector<std::string> near_lines(const std::vector<std::string_view>& patterns,
                                    const std::string& text, const matcher::near_options& near) {
  std::vector<std::string> lines(patterns.size());
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    for (std::int64_t at :
         matcher::internal::find_near_occurrences_scalar(patterns[p], text, near)) {
      lines[p] += std::to_string(at) + ' ';
    }
  }
  return lines;
}

class PipelineTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/rkfind_pipeline_XXXXXX";
    dir_ = mkdtemp(name);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file as a regular file that reports `reported_size` bytes.
  driver::text_source regular(const std::string& bytes, std::uint64_t reported_size) {
    const fs::path path = dir_ / "file";
    std::ofstream(path, std::ios::binary) << bytes;
    driver::text_source source = driver::open_text_file(path.string());
    source.regular_size = reported_size;
    return source;
  }

  // The file through a pipe, written by a thread that `join_writer` waits for.
  driver::text_source piped(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    writer_ = std::thread([bytes, fd = fds[1]] {
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 7));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      close(fd);
    });
    return driver::text_source{fds[0], false, 0};
  }
  void join_writer() {
    if (writer_.joinable()) writer_.join();
  }

  // As a regular file that reports its true size, none (as /proc files do),
  // too small (a growing file) and too large (a file cut short while it is
  // read), and through a pipe.
  // With fold_case the pipeline folds the text, and the pattern is folded here as
  // the query loop would.
  void expect_whole_texts_positions(driver::search_pool& pool, const std::string& bytes,
                                    std::string pattern, bool fold_case) {
    const std::string expected = expected_line(pattern, bytes, fold_case);
    if (fold_case) driver::fold_ascii_case(pattern);
    const std::uint64_t size = bytes.size();
    for (std::uint64_t reported : {size, std::uint64_t{0}, size / 3, 2 * size + 5}) {
      ASSERT_EQ(written_by(pool, regular(bytes, reported), pattern, fold_case), expected)
          << "reported size " << reported;
    }
    const driver::text_source pipe_source = piped(bytes);
    const std::string from_pipe = written_by(pool, pipe_source, pattern, fold_case);
    join_writer();
    ASSERT_EQ(from_pipe, expected) << "through a pipe";
  }

  // Each pattern of the set gets the positions of its own search, through
  // the same sources as above.
  void expect_set_positions(driver::search_pool& pool, const std::string& bytes,
                            const std::vector<std::string_view>& patterns) {
    std::vector<std::string> expected(patterns.size());
    std::transform(patterns.begin(), patterns.end(), expected.begin(),
                   [&](std::string_view p) { return expected_line(std::string(p), bytes, false); });
    const std::uint64_t size = bytes.size();
    for (std::uint64_t reported : {size, std::uint64_t{0}, size / 3, 2 * size + 5}) {
      EXPECT_EQ(set_lines(pool, regular(bytes, reported), patterns), expected)
          << "reported size " << reported;
    }
    const driver::text_source pipe_source = piped(bytes);
    const std::vector<std::string> from_pipe = set_lines(pool, pipe_source, patterns);
    join_writer();
    EXPECT_EQ(from_pipe, expected) << "through a pipe";
  }

  // The set's lines as the reference gives them, from blocks of 64 KiB
  // whose lists held at most `most_hits` hits (or a part's least span's
  // worth), in more calls of the sink than there are blocks.
  void expect_bounded_parts(driver::search_pool& pool, const std::string& bytes,
                            const std::vector<std::string_view>& patterns,
                            const matcher::near_options& near, std::size_t most_hits) {
    handed_over handed;
    EXPECT_EQ(set_lines(pool, regular(bytes, bytes.size()), patterns, near, &handed),
              near_lines(patterns, joined_lines(bytes), near));
    EXPECT_LE(handed.longest_list,
              std::max(most_hits, patterns.size() * matcher::BLOCK_PART_WINDOWS));
    EXPECT_GT(handed.calls, (bytes.size() >> 16) + 1);
  }

  fs::path dir_;
  std::thread writer_;
};

struct file_case {
  const char* what;
  std::string bytes;
  std::vector<std::string> patterns;
};

std::vector<file_case> file_cases() {
  std::mt19937 random(7);
  std::string dna;
  for (int i = 0; i < 3000; ++i) dna += i % 61 == 60 ? '\n' : "ACGT"[random() % 4];
  // Runs of lower case, as repeats are in reference genomes.
  std::string soft_masked;
  for (int i = 0; i < 3000; ++i) {
    soft_masked += i % 61 == 60        ? '\n'
                   : (i / 97) % 2 == 0 ? "ACGT"[random() % 4]
                                       : "acgt"[random() % 4];
  }
  std::string crlf;
  for (int i = 0; i < 200; ++i) crlf += i % 5 == 4 ? "\r\n" : i % 7 == 0 ? "\r" : "ab";
  return {
      {"empty", "", {"", "a"}},
      {"only line ends", "\n\r\n\n\r\n", {"", "\r"}},
      {"CR LF pairs and lone CRs", crlf, {"", "b", "ab", "bab", "\r", "b\rab", crlf.substr(0, 40)}},
      {"a final CR is data", "ab\r\nab\r", {"b\r", "\r"}},
      {"dense",
       std::string(1000, 'a') + "\n" + std::string(999, 'a'),
       {"a", "aaa", std::string(300, 'a')}},
      {"NUL bytes", "\0\0\n\0a\0\0\0b\n"s, {"", "\0"s, "\0a"s}},
      {"DNA lines", dna, {"A", "ACG", dna.substr(100, 12), dna.substr(55, 80), "GATTACA"}},
      {"soft-masked DNA",
       soft_masked,
       {"a", "acgT", soft_masked.substr(100, 12), soft_masked.substr(55, 80), "gattaca"}},
      {"letters beyond ASCII",
       "\xe1\xc1x\nX\xc3\xa1\r\n\xc3\x81",
       {"\xe1", "\xc1X", "x\xc3", "\xc3\xa1"}},
  };
}

// The case's patterns, the empty one left out, the first of them twice.
std::vector<std::string_view> set_of(const file_case& c) {
  std::vector<std::string_view> patterns;
  for (const std::string& pattern : c.patterns) {
    if (!pattern.empty()) patterns.push_back(pattern);
  }
  if (!patterns.empty()) patterns.push_back(patterns.front());
  return patterns;
}

TEST_F(PipelineTest, EveryThreadCountAndBlockSizeGivesTheWholeTextsPositions) {
  for (const bool fold_case : {false, true}) {
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      for (std::size_t block :
           {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}, std::size_t{0}}) {
        // Block size 0: the program's own choice for each pattern.
        const driver::search_pool_handle pool = driver::start_search_pool({threads, block});
        for (const file_case& c : file_cases()) {
          for (const std::string& pattern : c.patterns) {
            SCOPED_TRACE(std::string(c.what) + ", pattern of " + std::to_string(pattern.size()) +
                         ", " + std::to_string(threads) + " threads, blocks of " +
                         std::to_string(block) + (fold_case ? ", case folded" : ""));
            expect_whole_texts_positions(*pool, c.bytes, pattern, fold_case);
          }
        }
      }
    }
  }
}

TEST_F(PipelineTest, APatternSetGivesEachPatternsPositionsInOnePass) {
  for (unsigned threads : {1u, 2u, 3u}) {
    for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{0}}) {
      const driver::search_pool_handle pool = driver::start_search_pool({threads, block});
      for (const file_case& c : file_cases()) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " threads, blocks of " +
                     std::to_string(block));
        expect_set_positions(*pool, c.bytes, set_of(c));
        // A set of one pattern hands its hits over a few at a time.
        for (const std::string& pattern : c.patterns) {
          if (!pattern.empty()) expect_set_positions(*pool, c.bytes, {pattern});
        }
      }
      expect_set_positions(*pool, std::string(5000, 'a'), {"a"});
    }
  }
}

// A block's list holds a bounded number of hits however dense the matches,
// exact or near: the rest of the block is handed on in further parts, and
// the positions stay those of the whole text.
TEST_F(PipelineTest, ADenseBlocksHitsComeInBoundedParts) {
  std::string bytes;
  for (int line = 0; line < 4000; ++line) bytes += std::string(60, 'A') + "\n";
  bytes += "ACGTTGCA\n" + std::string(5000, 'A');
  const std::vector<std::string_view> exact = {"A", "AA", "AAAAAAA", "CA"};
  const std::vector<std::string_view> near = {"AACAA", "AAAAC"};
  for (unsigned threads : {1u, 2u, 3u}) {
    for (const std::size_t most_hits : {std::size_t{1}, std::size_t{10000}}) {
      driver::pipeline_settings settings{threads, std::size_t{64} << 10};
      settings.block_hits = most_hits;
      const driver::search_pool_handle pool = driver::start_search_pool(settings);
      for (const bool is_near : {false, true}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, lists of " + std::to_string(most_hits) +
                     (is_near ? ", near" : ""));
        expect_bounded_parts(*pool, bytes, is_near ? near : exact, {is_near ? 1u : 0u, false},
                             most_hits);
      }
    }
  }
}

// A pool keeps its block memory from file to file; a longer pattern needs
// larger blocks, and every slot must move to the larger memory, on every
// thread, and serve the shorter patterns after it.
TEST_F(PipelineTest, ALongPatternBetweenShortOnesGetsLargerBlocks) {
  std::mt19937 random(11);
  std::string bytes;
  const std::size_t size = std::size_t{12} << 20;
  bytes.reserve(size + size / 60);
  while (bytes.size() < size) bytes += bytes.size() % 61 == 60 ? '\n' : "ACGT"[random() % 4];
  const std::string text = joined_lines(bytes);
  // 1 MiB: blocks of 8 times that, 8 MiB, where a short pattern's are 1 MiB
  // and all the slots of one thread fit in 4 MiB; the file is one and a half.
  const std::string long_pattern = text.substr(text.size() / 3, 1 << 20);
  const std::string short_pattern = text.substr(1000, 12);
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    const driver::search_pool_handle pool = driver::start_search_pool({threads, 0});
    for (const std::string* pattern :
         {&short_pattern, &long_pattern, &short_pattern, &long_pattern}) {
      SCOPED_TRACE(std::to_string(pattern->size()) + " bytes, " + std::to_string(threads) +
                   " threads");
      EXPECT_EQ(written_by(*pool, regular(bytes, bytes.size()), *pattern),
                expected_line(*pattern, bytes, false));
    }
  }
}

TEST_F(PipelineTest, NoFileIsTheEmptyText) {
  const driver::search_pool_handle pool = driver::start_search_pool({2, 4});
  EXPECT_EQ(written_by(*pool, driver::text_source{}, ""), "0 ");
  EXPECT_EQ(written_by(*pool, driver::text_source{}, "abc"), "");
}

TEST_F(PipelineTest, AFailedWriteStopsTheReadingOfAnEndlessFile) {
  std::signal(SIGPIPE, SIG_IGN);
  for (unsigned threads : {1u, 2u, 3u}) {
    const driver::search_pool_handle pool = driver::start_search_pool({threads, 4096});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    driver::output_stream out;
    out.fd = fds[1];
    // A NUL at every position of an endless device: only the failed write
    // can end this search.
    write_one_pattern(*pool, driver::open_text_file("/dev/zero"), "\0"s, false, out);
    EXPECT_EQ(out.write_error, EPIPE) << threads << " threads";
    close(fds[1]);
  }
}

}  // namespace
