// Shared passes: the code of held positions, the cap on their memory, which
// patterns the probe leaves to search alone, which a pass drops when their
// lists pass the cap, and how a held answer knows that its file has changed.
#include "driver/shared_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "driver/density_probe.h"
#include "driver/held_answers.h"
#include "driver/output.h"
#include "driver/pipeline.h"
#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace {

using namespace std::string_literals;

// What `write` writes to an output stream, read back from a temporary file.
template <typename writer>
std::string output_of(writer write) {
  std::FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  driver::output_stream out;
  out.fd = fileno(file);
  write(out);
  EXPECT_TRUE(driver::flush_output(out));
  std::rewind(file);
  std::string bytes;
  for (int c; (c = std::fgetc(file)) != EOF;) bytes += static_cast<char>(c);
  std::fclose(file);
  return bytes;
}

TEST(HeldPositions, AreWrittenAsTheyWouldHaveBeenAtOnce) {
  const std::vector<std::vector<std::uint64_t>> lists = {
      {},
      {0},
      {0, 1, 2, 127, 128, 129, 16383, 16384},
      {5, 1000000, 1000001, std::uint64_t{1} << 40, ~std::uint64_t{0} >> 1, ~std::uint64_t{0}},
  };
  for (const std::vector<std::uint64_t>& positions : lists) {
    driver::held_positions held;
    for (const std::uint64_t p : positions) driver::hold_position(held, p);
    const std::string expected = output_of([&](driver::output_stream& out) {
      driver::position_digits line;
      driver::write_positions(out, line, positions.data(), positions.size());
    });
    EXPECT_EQ(
        output_of([&](driver::output_stream& out) { driver::write_held_positions(out, held); }),
        expected);
  }
  // Past one buffer of decoded positions.
  driver::held_positions held;
  std::string expected;
  for (std::uint64_t p = 0; p < 1000; p += 3) {
    driver::hold_position(held, p);
    expected += std::to_string(p) + ' ';
  }
  EXPECT_EQ(output_of([&](driver::output_stream& out) { driver::write_held_positions(out, held); }),
            expected);
}

// Holds positions 0, 1, ... in list `index` until one is refused or `bytes`
// bytes of code are held; returns how many were held, and the most memory
// counted meanwhile.
std::pair<std::size_t, std::size_t> hold_until(driver::held_answers& held, std::size_t index,
                                               std::size_t bytes) {
  std::size_t count = 0;
  std::size_t most = 0;
  while (held.lists[index].positions.bytes.size() < bytes && driver::hold(held, index, count)) {
    ++count;
    most = std::max(most, held.bytes);
  }
  return {count, most};
}

TEST(HeldAnswers, TheCapBoundsWhatTheListsTakeAndDropsTheListThatPassesIt) {
  driver::held_answers held;
  held.cap = 1024;
  held.lists.resize(2);
  held.lists[0].readers = 1;
  held.lists[1].readers = 2;
  // A list keeps its first bytes inside itself, then takes 64 bytes and
  // doubles: 512 for list 1's 300 leave room for list 0's 512 but not for
  // its 1024.
  EXPECT_EQ(hold_until(held, 1, 300).first, 300u);
  const auto [kept, most] = hold_until(held, 0, SIZE_MAX);
  EXPECT_LE(most, held.cap);
  EXPECT_GE(kept, 246u) << "a list fills the room it took before it asks for more";
  EXPECT_EQ(std::make_pair(held.lists[0].dropped, held.lists[1].dropped),
            std::make_pair(true, false));
  EXPECT_EQ(held.lists[0].positions.bytes, "");
  // Its buffer is freed, not only no longer counted: under the smallest a
  // list takes, only the few bytes a string keeps inside itself.
  EXPECT_LT(held.lists[0].positions.bytes.capacity(), 256u) << "the dropped list's buffer";
  EXPECT_EQ(held.bytes, held.lists[1].positions.bytes.capacity()) << "the dropped list's memory";
  EXPECT_FALSE(driver::hold(held, 0, kept)) << "a dropped list stays dropped";
  // The last reader of a list gives its memory back.
  driver::release_reader(held, 1);
  EXPECT_GT(held.bytes, 0u);
  driver::release_reader(held, 1);
  EXPECT_EQ(held.bytes, 0u);
  EXPECT_LT(held.lists[1].positions.bytes.capacity(), 256u) << "the released list's buffer";
}

// Holds one position in each list, as for a library of single-hit queries;
// none may be refused.
void hold_one_position_each(driver::held_answers& held) {
  for (std::size_t k = 0; k < held.lists.size(); ++k) {
    held.lists[k].readers = 1;
    ASSERT_TRUE(driver::hold(held, k, 4'000'000 + k)) << k;
  }
}

TEST(HeldAnswers, ListsOfOnePositionTakeNothingFromTheCap) {
  // A library of guides holds a position or two for each of many queries:
  // under a cap smaller than one list's first buffer, none is dropped.
  driver::held_answers held;
  held.cap = 32;
  held.lists.resize(1000);
  hold_one_position_each(held);
  EXPECT_EQ(held.bytes, 0u);
  EXPECT_EQ(output_of([&](driver::output_stream& out) {
              driver::write_held_positions(out, held.lists[999].positions);
            }),
            "4000999 ");
  // The list that outgrows its string is counted, and dropped past the cap.
  std::size_t count = 0;
  while (driver::hold(held, 0, 5'000'000 + 1000 * count)) ++count;
  EXPECT_TRUE(held.lists[0].dropped);
  EXPECT_GE(count, 1u);
  EXPECT_EQ(held.bytes, 0u);
}

// The line of one query alone, from the whole-text search.
std::string line_of(const std::string& pattern, const std::string& text) {
  std::string line;
  for (const std::int64_t p : matcher::find_occurrences(pattern, text)) {
    line += std::to_string(p) + ' ';
  }
  return line;
}

// A batch of queries on one file, answered from the first query's pass.
class SharedPassTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/rkfind_shared_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    ASSERT_GE(fd, 0);
    path_ = name;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::vector<driver::query> queries_for(const std::vector<std::string>& patterns) const {
    std::vector<driver::query> queries(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      queries[i].file_name = path_;
      queries[i].pattern = patterns[i];
    }
    queries[0].source = driver::open_text_file(path_);
    queries[0].state = driver::query_state::opened;
    return queries;
  }

  // The line each query gets at its turn, as the query loop answers it.
  std::vector<std::string> answers(std::vector<driver::query>& queries,
                                   driver::batch_passes& passes, std::size_t cap) {
    const driver::search_pool_handle pool = driver::start_search_pool({2, 0});
    driver::shared_pass_settings settings;
    settings.held_bytes = cap;
    std::vector<std::string> lines;
    lines.push_back(output_of([&](driver::output_stream& out) {
      EXPECT_TRUE(driver::answer_in_shared_pass(passes, queries, 0, *pool, out, settings));
    }));
    passes_bytes_after_pass_ = passes.held.bytes;
    for (std::size_t i = 1; i < queries.size(); ++i) {
      lines.push_back(output_of([&](driver::output_stream& out) {
        if (queries[i].state != driver::query_state::held ||
            !driver::write_held_answer(passes, queries[i], out)) {
          out.fd = -1;  // searched alone at its turn: not this unit's work
        }
      }));
    }
    return lines;
  }

  std::string path_;
  std::size_t passes_bytes_after_pass_ = 0;
};

TEST_F(SharedPassTest, TheProbeAndTheCapDecideWhichQueriesWaitForTheirHeldLines) {
  // Four MiB of "AC", with a stretch of G between the probe's first two
  // pieces, which the probe does not see; and a stretch of T at the start,
  // which it does.
  std::string text(std::size_t{4} << 20, 'A');
  for (std::size_t i = 1; i < text.size(); i += 2) text[i] = 'C';
  std::fill_n(text.begin() + 100000, 150000, 'G');
  std::fill_n(text.begin(), 50000, 'T');
  text.replace(3000000, 5, "CATCA");
  std::ofstream(path_, std::ios::binary) << text;
  std::vector<driver::query> queries = queries_for({"CATCA", "CATCA", "G", "T", "CATCA", "ACA"});
  driver::batch_passes passes;
  const std::size_t cap = 64 << 10;
  const std::vector<std::string> lines = answers(queries, passes, cap);
  const std::string catca = line_of("CATCA", text);
  // Held for their turns, the copies of one pattern in one list; the others
  // are left to search alone: G passed the cap in the pass and was dropped,
  // the probe saw T too dense to hold, and ACA is dense everywhere.
  EXPECT_EQ(lines, (std::vector<std::string>{catca, catca, "", "", catca, ""}));
  std::vector<bool> alone(queries.size());
  std::transform(queries.begin(), queries.end(), alone.begin(),
                 [](const driver::query& q) { return q.state == driver::query_state::alone; });
  EXPECT_EQ(alone, (std::vector<bool>{false, false, true, true, false, true}));
  EXPECT_LE(passes_bytes_after_pass_, cap);
  EXPECT_EQ(passes.held.bytes, 0u) << "every held list released once read";
  close(queries[0].source.fd);
}

// A pass whose reading fails notes the failure once, with the query that
// began it: the held queries are answered from what it read. The file's
// reads fail as /proc/self/mem's do at offset 0, where no page is mapped.
TEST_F(SharedPassTest, AFailedReadIsNotedOnceForThePass) {
  std::ofstream(path_, std::ios::binary) << "abcabc\n";
  std::vector<driver::query> queries = queries_for({"abc", "bc", "abc"});
  const int failing = open("/proc/self/mem", O_RDONLY);
  if (failing < 0) GTEST_SKIP() << "no /proc/self/mem to fail a read with";
  close(queries[0].source.fd);
  queries[0].source.fd = failing;
  driver::batch_passes passes;
  const std::vector<std::string> lines = answers(queries, passes, 1 << 20);
  EXPECT_EQ(lines, (std::vector<std::string>{"", "", ""}));
  std::vector<int> errors(queries.size());
  std::transform(queries.begin(), queries.end(), errors.begin(),
                 [](const driver::query& q) { return q.read_error; });
  EXPECT_EQ(errors, (std::vector<int>{EIO, 0, 0}));
}

TEST_F(SharedPassTest, AHeldLineWhoseFileChangedIsSearchedAgain) {
  std::ofstream(path_, std::ios::binary) << "abcabc\n";
  std::vector<driver::query> queries = queries_for({"abc", "bc", "c"});
  driver::batch_passes passes;
  const driver::search_pool_handle pool = driver::start_search_pool({1, 0});
  const std::string first = output_of([&](driver::output_stream& out) {
    EXPECT_TRUE(driver::answer_in_shared_pass(passes, queries, 0, *pool, out, {}));
  });
  EXPECT_EQ(first, "0 3 ");
  EXPECT_EQ(output_of([&](driver::output_stream& out) {
              EXPECT_TRUE(driver::write_held_answer(passes, queries[1], out));
            }),
            "1 4 ");
  std::ofstream(path_, std::ios::binary) << "ccccccccc\n";
  bool unchanged = true;
  EXPECT_EQ(output_of([&](driver::output_stream& out) {
              unchanged = driver::write_held_answer(passes, queries[2], out);
            }),
            "");
  EXPECT_EQ(std::make_pair(unchanged, queries[2].state),
            std::make_pair(false, driver::query_state::alone));
  close(queries[0].source.fd);
}

TEST_F(SharedPassTest, NoPassIsSharedWithoutALaterQueryOnTheSameFile) {
  std::ofstream(path_, std::ios::binary) << "abcabc\n";
  const driver::search_pool_handle pool = driver::start_search_pool({1, 0});
  for (const std::vector<std::string>& patterns :
       std::vector<std::vector<std::string>>{{"abc"}, {"", "abc"}, {"abc", ""}}) {
    std::vector<driver::query> queries = queries_for(patterns);
    driver::batch_passes passes;
    EXPECT_EQ(output_of([&](driver::output_stream& out) {
                EXPECT_FALSE(driver::answer_in_shared_pass(passes, queries, 0, *pool, out, {}));
              }),
              "");
    close(queries[0].source.fd);
  }
}

struct density_case {
  const char* what;
  std::string start;
  std::uint64_t file_size;  // the start is the file's first start.size() bytes
  std::vector<std::string_view> patterns;
  std::size_t cap;
  std::vector<bool> dense;
};

TEST(TooDenseToHold, JudgesEachDistinctPatternByItsShareOfTheCap) {
  const std::string a_run(1000, 'A');
  const std::string ac_run = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "AC";
    return s;
  }();
  // A pattern that occurs once, across the boundary of the pieces the start
  // is counted in, and one that does not occur at all.
  const std::string seam = std::string(65535, 'x') + "AB" + std::string(100, 'x');
  const std::vector<density_case> cases = {
      {"copies of one pattern share one list", a_run, 1000, std::vector<std::string_view>(100, "A"),
       10000, std::vector<bool>(100, false)},
      {"copies of a dense pattern are all dense", a_run, 1000,
       std::vector<std::string_view>(3, "A"), 1999, std::vector<bool>(3, true)},
      {"exactly half the share still fits",
       ac_run,
       1000,
       {"A", "C", "AC", "C"},
       3000,
       {false, false, false, false}},
      {"one position past half the share",
       ac_run,
       1000,
       {"A", "AC", "C"},
       2994,
       {true, true, true}},
      {"the count is scaled to the whole file", ac_run, 4000, {"A", "G"}, 3000, {true, false}},
      {"an empty start judges nothing dense", "", 1000, {"A"}, 0, {false}},
      {"occurrences across the pieces are counted",
       seam,
       seam.size(),
       {"AB", "BA"},
       3,
       {true, false}},
  };
  for (const density_case& c : cases) {
    EXPECT_EQ(driver::too_dense_to_hold(c.start, c.start.size(), c.file_size, c.patterns, c.cap),
              c.dense)
        << c.what;
  }
}

TEST(TooDenseToHold, MutingTheDensePatternsLeavesTheOthersCounted) {
  // Eight megabytes of one letter, a position at every byte: still judged,
  // and the sparse pattern beside it still counted in full.
  std::string start(std::size_t{8} << 20, 'A');
  start.replace(start.size() - 2, 2, "GG");
  EXPECT_EQ(driver::too_dense_to_hold(start, start.size(), start.size(), {"A", "GG", "AA"}, 1000),
            (std::vector<bool>{true, false, true}));
}

class FileVersionTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/rkfind_version_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    ASSERT_GE(fd, 0);
    path_ = name;
    rewrite("abcabc\n");
  }
  void TearDown() override { std::remove(path_.c_str()); }
  void rewrite(const std::string& bytes) const { std::ofstream(path_, std::ios::binary) << bytes; }
  // Sets the modification time to a whole second, so that a change of it
  // does not depend on the clock ticking between two writes.
  void set_modified_seconds(time_t seconds) const {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  driver::file_version opened_version() const {
    const driver::text_source source = driver::open_text_file(path_);
    const driver::file_version version = driver::version_when_opened(source);
    close(source.fd);
    return version;
  }
  std::string path_;
};

TEST_F(FileVersionTest, AnUntouchedFileLooksAsItDidWhenOpened) {
  set_modified_seconds(1000000000);
  EXPECT_EQ(driver::current_version(path_), opened_version());
}

TEST_F(FileVersionTest, ANewSizeOrTimeIsAChange) {
  set_modified_seconds(1000000000);
  const driver::file_version before = opened_version();
  rewrite("xyzxyzxyz\n");
  set_modified_seconds(1000000000);
  EXPECT_NE(driver::current_version(path_), before) << "a new size";
  const driver::file_version resized = opened_version();
  set_modified_seconds(1000000001);
  EXPECT_NE(driver::current_version(path_), resized) << "a new modification time";
}

TEST_F(FileVersionTest, OnlyRegularFilesHaveVersions) {
  EXPECT_EQ(driver::current_version("/tmp"), std::nullopt);
  EXPECT_EQ(driver::current_version(path_ + ".missing"), std::nullopt);
  EXPECT_EQ(driver::current_version("a\0b"s), std::nullopt);
}

}  // namespace
