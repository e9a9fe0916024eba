// The whole program, driven through its standard input and output with small
// fixture files in a scratch folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

const char DURATION_LABEL[] = "Czas trwania w sekundach: ";

struct run_result {
  std::string out;  // standard output without the duration line
  std::string duration_line;
  std::string err;
  int status = -1;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rkfind_test_XXXXXX";
    dir_ = mkdtemp(pattern);
    write_file(dir_ / "lines.txt", "ab\nc\n");
    write_file(dir_ / "no_final_lf.txt", "ab\nc");
    write_file(dir_ / "crlf.txt", "ab\r\ncd\r\nab\r\n");
    write_file(dir_ / "lone_cr.txt", "a\rb\r");
    write_file(dir_ / "empty.txt", "");
    write_file(dir_ / "nul.txt", "\0\0a\n\0b\n"s);
    write_file(dir_ / "high.txt", "\x80xxab\nab\xff\x01\n");
    write_file(dir_ / "name with  spaces ", "xyz");
    fs::create_directory(dir_ / "folder");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program in the scratch folder with `input` on standard input;
  // `stdout_target` replaces the capture when given.
  run_result run(const std::string& input, const std::string& stdout_target = "") {
    write_file(dir_ / "stdin", input);
    const std::string target = stdout_target.empty() ? "stdout" : stdout_target;
    const std::string command = "cd '" + dir_.string() + "' && exec '" RKFIND_PATH
                                "' < stdin > " + target + " 2> stderr";
    run_result result;
    const int status = std::system(command.c_str());
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = read_file(dir_ / "stderr");
    if (!stdout_target.empty()) return result;
    std::string out = read_file(dir_ / "stdout");
    const std::size_t label = out.rfind(DURATION_LABEL);
    if (label != std::string::npos) {
      result.duration_line = out.substr(label);
      out.resize(label);
    }
    result.out = out;
    return result;
  }

  fs::path dir_;
};

MATCHER(IsDurationLine, "is the duration label and a non-negative number, no line feed") {
  static const std::regex form("Czas trwania w sekundach: [0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?");
  return std::regex_match(arg, form);
}

TEST_F(ProgramTest, AnswersEachQueryOnOneLine) {
  struct row {
    const char* what;
    std::string input;
    std::string output;
  };
  const std::string not_open = "Nie mozna otworzyc pliku\n";
  const row rows[] = {
      {"match across a line break", "1\nlines.txt\nbc\n", "1 \n"},
      {"file without a final line feed", "1\nno_final_lf.txt\nbc\n", "1 \n"},
      {"CRLF file", "1\ncrlf.txt\nbc\n", "1 \n"},
      {"CRLF file, pattern across the pair", "1\ncrlf.txt\nabcdab\n", "0 \n"},
      {"CRLF input", "1\r\nlines.txt\r\nab\r\n", "0 \n"},
      {"lone CR is data", "1\nlone_cr.txt\n\rb\r\n", "1 \n"},
      {"empty file, empty pattern", "1\nempty.txt\n\n", "0 \n"},
      {"empty file, pattern", "1\nempty.txt\na\n", "\n"},
      {"NUL bytes", "1\nnul.txt\n\0b\n"s, "3 \n"},
      {"empty pattern after NUL bytes", "1\nnul.txt\n\n", "0 1 2 \n"},
      {"bytes 0x80 and above", "2\nhigh.txt\nab\nhigh.txt\n\x01\n", "3 5 \n8 \n"},
      {"no match", "1\nlines.txt\nzz\n", "\n"},
      {"pattern with trailing space", "1\nlines.txt\nab \n", "\n"},
      {"name with spaces", "1\nname with  spaces \nyz\n", "1 \n"},
      {"missing file", "1\nmissing.txt\nab\n", not_open + "\n"},
      {"directory", "1\nfolder\nab\n", not_open + "\n"},
      {"empty name", "1\n\nab\n", not_open + "\n"},
      {"count with words after it", "2 queries follow\nlines.txt\nab\nlines.txt\nc\n",
       "0 \n2 \n"},
      {"two queries on one file", "2\nlines.txt\nabc\nlines.txt\nabc\n", "0 \n0 \n"},
      {"count 0", "0\nlines.txt\nab\n", ""},
      {"negative count", "-1\nlines.txt\nab\n", ""},
      {"count beyond 32 bits", "4294967296\nlines.txt\nab\n", ""},
      {"no count", "abc\n", ""},
      {"empty input", "", ""},
      {"input ends after a line feed, queries due",
       "3\nlines.txt\nab\n", "0 \n" + not_open + "0 \n" + not_open + "0 \n"},
      {"input ends inside a line, queries due", "3\nlines.txt\nab\nlines.txt",
       "0 \n0 \n0 \n"},
      {"input ends inside the count line", "2", not_open + "0 \n" + not_open + "0 \n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const run_result result = run(r.input);
    EXPECT_EQ(result.out, r.output);
    EXPECT_THAT(result.duration_line, IsDurationLine());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ProgramTest, FailedWriteIsReportedNotSwallowed) {
  const run_result result = run("1\nlines.txt\nab\n", "/dev/full");
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("cannot write standard output"), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

TEST_F(ProgramTest, ManyPositionsOnOneLine) {
  // More positions than fit one output block, all in order.
  write_file(dir_ / "big.txt", std::string(300000, 'a') + "\n");
  const run_result result = run("1\nbig.txt\naa\n");
  std::string expected;
  for (int i = 0; i < 299999; ++i) expected += std::to_string(i) + " ";
  EXPECT_EQ(result.out, expected + "\n");
}

}  // namespace
