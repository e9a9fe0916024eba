// Which patterns a shared pass leaves to search alone, judged on a file's
// start, and how a held answer knows that its file has changed.
#include "driver/shared_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "driver/text_file.h"

namespace {

using namespace std::string_literals;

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
