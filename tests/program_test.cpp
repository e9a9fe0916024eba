// The whole program, driven through its standard input and output with small
// fixture files in a scratch folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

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

MATCHER(IsDurationLine, "is the duration label and a non-negative number, no line feed") {
  static const std::regex form("Czas trwania w sekundach: [0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?");
  return std::regex_match(arg, form);
}

// Standard input and the standard output it must give (duration line apart).
struct answer_case {
  const char* what;
  std::string input;
  std::string output;
};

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
    write_file(dir_ / "dna_n.txt", "ACGTN\nacgtU\n");
    fs::create_directory(dir_ / "folder");
    ASSERT_EQ(mkfifo((dir_ / "open_stdin").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the program in the scratch folder with `input` in the file stdin.
  // `stdout_to` is the shell redirection of standard output (the capture file
  // stdout by default); one that starts with '|' pipes it into a command
  // instead. `stdin_from` likewise redirects standard input.
  // `program` is the command that starts it, with any arguments.
  run_result run(const std::string& input, const std::string& stdout_to = "> stdout",
                 const std::string& stdin_from = "< stdin",
                 const std::string& program = "'" RKFIND_PATH "'") {
    write_file(dir_ / "stdin", input);
    fs::remove(dir_ / "stdout");
    const bool piped = stdout_to.starts_with("|");
    // The status file keeps the program's own exit status when it is piped.
    const std::string command = "cd '" + dir_.string() + "' && { " + program + " " + stdin_from +
                                " 2> stderr " + (piped ? "" : stdout_to) +
                                "; echo $? > status; } " + (piped ? stdout_to : "");
    fs::remove(dir_ / "status");
    std::system(command.c_str());
    run_result result;
    const std::string status = read_file(dir_ / "status");
    result.status = status.empty() ? -1 : std::stoi(status);
    result.err = read_file(dir_ / "stderr");
    std::string out = read_file(dir_ / "stdout");
    const std::size_t label = out.rfind(DURATION_LABEL);
    if (label != std::string::npos) {
      result.duration_line = out.substr(label);
      out.resize(label);
    }
    result.out = out;
    return result;
  }

  // The exit status and the answers of a run with `options`, while a
  // background writer sends dna.txt through the FIFO named fifo.
  std::string answers_with_fifo_written(
      const std::string& queries, const std::string& options,
      const std::string& writer = "(timeout 600 sh -c 'cat dna.txt > fifo')") {
    const std::string start = "cd '" + dir_.string() + "' && (" + writer + " > /dev/null 2>&1 &)";
    if (std::system(start.c_str()) != 0) return "no writer";
    const run_result result = run(queries, "> stdout", "< stdin", "'" RKFIND_PATH "' " + options);
    return "status " + std::to_string(result.status) + "\n" + result.out;
  }

  // Runs the program with `args` under a timeout. Standard input is `input`;
  // without one it is a FIFO that the program holds open for writing itself
  // (the shell's <>), so it never ends: a program that waits on it is stopped
  // by the timeout, and its status 124 fails the test rather than hang it.
  run_result run_with_args(const std::vector<std::string>& args,
                           const std::optional<std::string>& input) {
    std::string program = "timeout 10 '" RKFIND_PATH "'";
    for (const std::string& arg : args) program += " '" + arg + "'";
    if (input) return run(*input, "> stdout", "< stdin", program);
    return run("", "> stdout", "<> open_stdin", program);
  }

  // Runs each case and expects its output, the duration line, status 0 and
  // nothing on standard error.
  void expect_answers(const std::vector<answer_case>& cases) {
    for (const answer_case& c : cases) {
      SCOPED_TRACE(c.what);
      const run_result result = run(c.input);
      EXPECT_EQ(result.out, c.output);
      EXPECT_THAT(result.duration_line, IsDurationLine());
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.err, "");
    }
  }

  // Near matches in batches, every query with a pattern going through the
  // set search: each batch as the queries one at a time. `answers` runs
  // the session with the options given; `exact` is its answers without -m.
  static void expect_near_batches_as_one_at_a_time(
      const std::function<std::string(const std::string&)>& answers, const std::string& exact) {
    for (const std::string near : {"-m 2", "--iupac -m 1", "-i --iupac -m 3"}) {
      const std::string alone = answers(near + " --batch-queries 1");
      EXPECT_THAT(alone, testing::StartsWith("status 0\n")) << near;
      EXPECT_NE(alone, exact) << near;
      for (const char* options : {"", "--batch-queries 3 -j 2 --block-bytes 7"}) {
        EXPECT_EQ(answers(near + " " + options), alone) << near << " " << options;
      }
    }
  }

  fs::path dir_;
};

TEST_F(ProgramTest, AnswersEachQueryOnOneLine) {
  using row = answer_case;
  const std::string not_open = "Nie mozna otworzyc pliku\n";
  const std::vector<row> rows = {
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
      {"count with words after it", "2 queries follow\nlines.txt\nab\nlines.txt\nc\n", "0 \n2 \n"},
      {"two queries on one file", "2\nlines.txt\nabc\nlines.txt\nabc\n", "0 \n0 \n"},
      {"count 0", "0\nlines.txt\nab\n", ""},
      {"negative count", "-1\nlines.txt\nab\n", ""},
      {"count beyond 32 bits", "4294967296\nlines.txt\nab\n", ""},
      {"no count", "abc\n", ""},
      {"empty input", "", ""},
      {"input ends after a line feed, queries due", "3\nlines.txt\nab\n",
       "0 \n" + not_open + "0 \n" + not_open + "0 \n"},
      {"input ends inside a line, queries due", "3\nlines.txt\nab\nlines.txt", "0 \n0 \n0 \n"},
      {"input ends inside the count line", "2", not_open + "0 \n" + not_open + "0 \n"},
  };
  expect_answers(rows);
}

// The command line, end to end: asking about the program and every kind of
// mistake answer at once, with standard input held open (see run_with_args);
// a thread count or no option at all runs the queries as usual.
TEST_F(ProgramTest, CommandLineAnswersWithoutReadingStandardInput) {
  using testing::AllOf;
  using testing::HasSubstr;
  using testing::StartsWith;
  const std::string try_help = "Try 'rkfind --help'\n";
  const std::string threads_range = "rkfind: the number of threads must be 1 to 256, not ";
  const std::string mismatches_range =
      "rkfind: the number of mismatches must be 0 or more, in decimal digits, not ";
  const testing::Matcher<std::string> help =
      AllOf(StartsWith("Usage: rkfind [OPTION]... < QUERIES\n"), HasSubstr("Standard input:"),
            HasSubstr("Standard output:"), HasSubstr("-i, --ignore-case"),
            HasSubstr("-j, --threads=N"), HasSubstr("-m, --max-mismatches=K"), HasSubstr("--iupac"),
            HasSubstr("-h, --help"), HasSubstr("--version"));
  const std::string queries = "1\nlines.txt\nab\n";
  struct row {
    std::vector<std::string> args;
    std::optional<std::string> input;  // none: standard input held open
    testing::Matcher<std::string> out;
    std::string err;
    int status;
  };
  const row rows[] = {
      // Asking about the program.
      {{"--version"}, std::nullopt, "rkfind " RKFIND_VERSION "\n", "", 0},
      {{"-h"}, std::nullopt, help, "", 0},
      {{"--help"}, std::nullopt, help, "", 0},
      // Mistakes: one line, the hint, status 2, no query run.
      {{"--frobnicate"}, std::nullopt, "", "rkfind: unknown option '--frobnicate'\n" + try_help, 2},
      {{"-x"}, std::nullopt, "", "rkfind: unknown option '-x'\n" + try_help, 2},
      {{"--version=x"},
       std::nullopt,
       "",
       "rkfind: option '--version' takes no value\n" + try_help,
       2},
      {{"-j"}, std::nullopt, "", "rkfind: option '-j' needs a value\n" + try_help, 2},
      {{"-j", "0"}, std::nullopt, "", threads_range + "'0'\n" + try_help, 2},
      {{"-j", "-1"}, std::nullopt, "", threads_range + "'-1'\n" + try_help, 2},
      {{"--threads=2x"}, std::nullopt, "", threads_range + "'2x'\n" + try_help, 2},
      {{"--threads="}, std::nullopt, "", threads_range + "''\n" + try_help, 2},
      {{"-j", ""}, std::nullopt, "", threads_range + "''\n" + try_help, 2},
      {{"--threads", "257"}, std::nullopt, "", threads_range + "'257'\n" + try_help, 2},
      {{"-m", "-1"}, std::nullopt, "", mismatches_range + "'-1'\n" + try_help, 2},
      {{"--max-mismatches=+1"}, std::nullopt, "", mismatches_range + "'+1'\n" + try_help, 2},
      {{"-m", "two"}, std::nullopt, "", mismatches_range + "'two'\n" + try_help, 2},
      {{"-m", "1x"}, std::nullopt, "", mismatches_range + "'1x'\n" + try_help, 2},
      {{"--max-mismatches="}, std::nullopt, "", mismatches_range + "''\n" + try_help, 2},
      {{"-m"}, std::nullopt, "", "rkfind: option '-m' needs a value\n" + try_help, 2},
      {{"--iupac=yes"},
       std::nullopt,
       "",
       "rkfind: option '--iupac' takes no value\n" + try_help,
       2},
      {{"--ignore-case=no"},
       std::nullopt,
       "",
       "rkfind: option '--ignore-case' takes no value\n" + try_help,
       2},
      {{"queries.txt"},
       std::nullopt,
       "",
       "rkfind: unexpected argument 'queries.txt': the queries are read from standard input\n" +
           try_help,
       2},
      // A run, with or without a thread count.
      {{}, queries, "0 \n", "", 0},
      {{"-j", "1"}, queries, "0 \n", "", 0},
      {{"--threads=256"}, queries, "0 \n", "", 0},
      // Letters whatever their case with -i, and only then; bytes beyond
      // ASCII as they are (high.txt's text is \x80xxabab\xff\x01).
      {{}, "2\nlines.txt\nAB\nhigh.txt\nXaB\n", "\n\n", "", 0},
      {{"-i"}, "2\nlines.txt\nAB\nhigh.txt\nXaB\n", "0 \n2 \n", "", 0},
      {{"--ignore-case", "-j", "1"}, "2\ncrlf.txt\nBc\nhigh.txt\nB\xff\n", "1 \n6 \n", "", 0},
      {{"-i", "-j", "2"}, "2\nnul.txt\n\0A\nhigh.txt\n\x80X\n"s, "1 \n0 \n", "", 0},
      // Near matches; dna_n.txt's text is ACGTNacgtU. One byte may differ,
      // and with -i the lower-case window too; a huge count matches every
      // window; the empty pattern keeps its exact rule.
      {{"-m", "1"}, "1\ndna_n.txt\nACGA\n", "0 \n", "", 0},
      {{"-m", "1", "-i"}, "1\ndna_n.txt\nACGA\n", "0 5 \n", "", 0},
      {{"-m", "99999999999999999999999"}, "2\nlines.txt\nzz\nlines.txt\n\n", "0 1 \n0 \n", "", 0},
      {{"--max-mismatches=0"}, "1\ndna_n.txt\nACGA\n", "\n", "", 0},
      // IUPAC codes match the upper-case bases, U as T, never a text N; with
      // -i the lower-case ones too
      {{"--iupac"}, "2\ndna_n.txt\nN\ndna_n.txt\nn\n", "0 1 2 3 9 \n\n", "", 0},
      {{"--iupac", "-m", "1"}, "1\ndna_n.txt\nACGTN\n", "0 \n", "", 0},
      {{"--iupac", "-m", "1", "-i"}, "1\ndna_n.txt\nacgtn\n", "0 5 \n", "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const run_result result = run_with_args(r.args, r.input);
    EXPECT_THAT(result.out, r.out);
    EXPECT_EQ(result.err, r.err);
    EXPECT_EQ(result.status, r.status);
    // The duration line ends a run, and only a run.
    EXPECT_EQ(result.duration_line.empty(), !r.input.has_value());
  }
}

TEST_F(ProgramTest, FailedWriteIsReportedNotSwallowed) {
  const run_result result = run("1\nlines.txt\nab\n", "> /dev/full");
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

// Bad input, row by row: each must meet its documented reaction, never a
// crash, a hang, or a lost or invented position. Rows already held by
// AnswersEachQueryOnOneLine (missing file, directory, empty name, spaces in
// names, NUL and high bytes, lone CR, short counts) are not repeated here.
TEST_F(ProgramTest, OddFilesAndBytes) {
  using row = answer_case;
  write_file(dir_ / "only_lf.txt", "\n\n\n\n\n\n");
  write_file(dir_ / "only_crlf.txt", "\r\n\r\n\r\n");
  write_file(dir_ / "sub.txt", "ab\x1a\ncd\x1a");
  write_file(dir_ / "cr_cr_lf.txt", "a\r\r\nb\r\r\n");
  const std::vector<row> rows = {
      {"file of only line feeds", "2\nonly_lf.txt\n\nonly_lf.txt\na\n", "0 \n\n"},
      {"file of only CR LF pairs", "1\nonly_crlf.txt\n\r\n", "0 \n"},
      {"byte 0x1A is data, in the file and in the pattern", "1\nsub.txt\n\x1a\n", "2 5 \n"},
      {"0x1A in the middle of the input is data too",
       "1\nsub.txt\n\x1a"
       "c\n",
       "2 \n"},
      {"CR CR LF leaves one CR", "1\ncr_cr_lf.txt\n\rb\r\n", "1 \n"},
      {"CR CR LF in the input leaves one CR", "1\r\r\ncr_cr_lf.txt\r\nb\r\r\n", "2 \n"},
      {"/dev/null reads as an empty text", "2\n/dev/null\n\n/dev/null\na\n", "0 \n\n"},
      {"NUL byte in a name", "1\nlines.txt\0x\nab\n"s, "Nie mozna otworzyc pliku\n\n"},
      {"count of 99999999999", "99999999999\nlines.txt\nab\n", ""},
  };
  expect_answers(rows);
}

TEST_F(ProgramTest, UnreadableFileGetsTheMessageLine) {
  // Permission bits do not stop root, so as root there is nothing to test.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permission bits";
  write_file(dir_ / "secret.txt", "ab\n");
  fs::permissions(dir_ / "secret.txt", fs::perms::none);
  const run_result result = run("1\nsecret.txt\nab\n");
  EXPECT_EQ(result.out, "Nie mozna otworzyc pliku\n\n");
  EXPECT_EQ(result.status, 0);
}

// A read that fails part way (reading /proc/self/mem at offset 0 meets an
// unmapped page: EIO) leaves the query answered on what was read, one line
// on standard error naming the file and the reason, later queries answered,
// and a failed run. A file that cannot be opened stays a message line on
// standard output and no failure.
TEST_F(ProgramTest, AFailedReadIsReportedAndFailsTheRun) {
  const int probe = open("/proc/self/mem", O_RDONLY);
  if (probe < 0) GTEST_SKIP() << "no /proc/self/mem to fail a read with";
  close(probe);
  const std::string reported = "rkfind: /proc/self/mem: "s + std::strerror(EIO) + "\n";
  const struct {
    const char* options;
    std::string input;
    std::string out;
    std::string err;
  } rows[] = {
      {"-m 1", "1\n/proc/self/mem\nAA\n", "\n", reported},
      {"-j 2", "1\n/proc/self/mem\n\n", "0 \n", reported},
      {"", "4\n/proc/self/mem\nA\nmissing.txt\nab\nlines.txt\nab\n/proc/self/mem\nB\n",
       "\nNie mozna otworzyc pliku\n\n0 \n\n", reported + reported},
  };
  for (const auto& r : rows) {
    const run_result result =
        run(r.input, "> stdout", "< stdin", "'" RKFIND_PATH "' "s + r.options);
    EXPECT_THAT(result.duration_line, IsDurationLine());
    EXPECT_EQ(std::tie(result.out, result.err, result.status), std::make_tuple(r.out, r.err, 1))
        << r.input;
  }
  const run_result missing = run("1\nmissing.txt\nab\n");
  EXPECT_EQ(std::tie(missing.out, missing.err, missing.status),
            std::make_tuple("Nie mozna otworzyc pliku\n\n"s, ""s, 0));
}

TEST_F(ProgramTest, FifoIsReadAsAStream) {
  // As cat would: the program waits for the writer and reads until it closes,
  // which is what lets a name like <(zcat x.gz) work.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string writer =
      "cd '" + dir_.string() + "' && (timeout 20 sh -c \"printf 'ab\\ncd\\nab' > fifo\" &)";
  ASSERT_EQ(std::system(writer.c_str()), 0);
  const run_result result = run("1\nfifo\nab\n");
  EXPECT_EQ(result.out, "0 4 \n");
  EXPECT_EQ(result.status, 0);
}

// DNA-like lines, most ending in LF and some in CR LF; `text` gets the
// file's text, where patterns can be taken from.
std::string dna_lines(std::string& text) {
  std::mt19937 random(5);
  std::string file;
  for (int i = 0; i < 20000; ++i) {
    if (i % 61 == 60) {
      file += i % 7 == 0 ? "\r\n" : "\n";
    } else {
      text += "ACGT"[random() % 4];
      file += text.back();
    }
  }
  return file;
}

TEST_F(ProgramTest, SameAnswersOnEveryThreadCountAndBlockSize) {
  // A file of many blocks with line ends of both kinds; a /proc file, which
  // reports a size of 0; and the same text through a FIFO, written anew for
  // each run.
  std::string text;
  write_file(dir_ / "dna.txt", dna_lines(text));
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string queries = "7\ndna.txt\nA\ndna.txt\n" + text.substr(3000, 12) + "\ndna.txt\n" +
                              text.substr(500, 200) + "\ndna.txt\n\n/proc/version\nLinux\n" +
                              "/proc/version\n \nfifo\n" + text.substr(1000, 9) + "\n";
  const std::string reference = answers_with_fifo_written(queries, "");
  // Exit status 0 and seven lines, the /proc file's read in full ("Linux
  // version ...").
  EXPECT_THAT(reference, testing::StartsWith("status 0\n"));
  EXPECT_EQ(std::count(reference.begin(), reference.end(), '\n'), 8);
  EXPECT_THAT(reference, testing::HasSubstr("\n0 \n"));
  for (const char* options : {"--threads 1", "-j 2", "-j 2 --block-bytes 3", "-j 3 --block-bytes 7",
                              "--threads=8 --block-bytes=1", "-j 1 --block-bytes 2"}) {
    EXPECT_EQ(answers_with_fifo_written(queries, options), reference) << options;
  }
}

TEST_F(ProgramTest, BatchesGiveTheAnswersOfOneQueryAtATime) {
  // Many queries on one file under two names (a hard link), between them a
  // missing file, a /proc file and a FIFO named twice, which must each be
  // read once per query; duplicates, dense and overlapping patterns, the
  // empty pattern and one too long to share a pass. A file rewritten while
  // the FIFO is read must be read again by the queries after it, not
  // answered from a pass made before.
  std::string text;
  write_file(dir_ / "dna.txt", dna_lines(text));
  fs::create_hard_link(dir_ / "dna.txt", dir_ / "same_dna.txt");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const std::string long_pattern = text.substr(2000, 5000);
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"dna.txt", text.substr(3000, 12)},
      {"changing.txt", "abc"},
      {"dna.txt", "A"},
      {"same_dna.txt", "AC"},
      {"missing.txt", "A"},
      {"dna.txt", text.substr(3000, 12)},
      {"/proc/version", "Linux"},
      {"fifo", text.substr(100, 9)},
      {"changing.txt", "abc"},
      {"changing.txt", "xyz"},
      {"dna.txt", ""},
      {"dna.txt", long_pattern},
      {"/proc/version", "Linux"},
      {"fifo", "ACG"},
      {"same_dna.txt", text.substr(3000, 30)},
      {"dna.txt", "ACGTACGTACGTACGT"},
      {"dna.txt", text.substr(19000, 40)},
  };
  std::string input = std::to_string(queries.size()) + "\n";
  for (const auto& [name, pattern] : queries)
    input.append(name).append("\n").append(pattern) += '\n';
  // The pause lets the program close the FIFO after the first text: a writer
  // that opened it before then would have its second text thrown away. The
  // file is rewritten once the program has opened the FIFO, so after the
  // queries before it were answered. The writer waits as long as the
  // slowest build may take to reach the FIFO (sanitizers, tiny blocks, a
  // busy machine): gone early, it would leave the program waiting for it.
  const std::string writer =
      "(timeout 600 sh -c '{ printf xyzxyzxyz > changing.txt; cat dna.txt; } > fifo; "
      "sleep 0.5; cat dna.txt > fifo')";
  const auto answers = [&](const std::string& options) {
    write_file(dir_ / "changing.txt", "abcabc\n");
    return answers_with_fifo_written(input, options, writer);
  };
  const std::string reference = answers("--batch-queries 1");
  EXPECT_THAT(reference, testing::StartsWith("status 0\n"));
  EXPECT_EQ(std::count(reference.begin(), reference.end(), '\n'), queries.size() + 2);
  EXPECT_THAT(reference, testing::HasSubstr("\n\n0 3 6 \n")) << "the rewritten file";
  for (const char* options :
       {"", "--batch-queries 2", "--batch-queries 3 -j 2 --block-bytes 7", "--batch-held-bytes 5",
        "-j 1 --batch-held-bytes 3000 --block-bytes 100"}) {
    EXPECT_EQ(answers(options), reference) << options;
  }
  expect_near_batches_as_one_at_a_time(answers, reference);
}

// The positions of the windows of `text` within `budget` differing bytes of
// `pattern`: the plain model of -m.
std::string near_line(const std::string& text, const std::string& pattern, std::size_t budget) {
  std::string line;
  for (std::size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    std::size_t differing = 0;
    for (std::size_t j = 0; j < pattern.size() && differing <= budget; ++j) {
      differing += text[at + j] != pattern[j] ? 1 : 0;
    }
    if (differing <= budget) line += std::to_string(at) + ' ';
  }
  return line + '\n';
}

TEST_F(ProgramTest, AGuideLibraryInLargeBatchesAsThePlainModel) {
  // More queries on one file than a batch used to hold, so that they share
  // one pass through the paired index: guides cut from the text, most with
  // a few bases changed.
  std::mt19937 random(29);
  std::string text(4000, 'A');
  for (char& c : text) c = "ACGT"[random() % 4];
  write_file(dir_ / "genome.txt", text + "\n");
  const std::size_t queries = 6000;
  std::string input = std::to_string(queries) + "\n";
  std::string expected;
  for (std::size_t q = 0; q < queries; ++q) {
    std::string guide = text.substr(random() % (text.size() - 20), 20);
    for (std::size_t c = random() % 6; c > 0; --c) guide[random() % 20] = "ACGT"[random() % 4];
    input += "genome.txt\n" + guide + "\n";
    expected += near_line(text, guide, 3);
  }
  const std::vector<std::vector<std::string>> runs = {
      {"-m", "3"},
      {"-m", "3", "--batch-held-bytes", "64"},
      {"-m", "3", "--batch-queries", "5000", "-j", "2", "--block-bytes", "700"}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args.back());
    const run_result result = run_with_args(args, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == expected) << "the answers differ from the model's";
  }
}

TEST_F(ProgramTest, HugeLineAndHugePattern) {
  // 100 MiB of text on one line, a needle at its start, middle and end.
  const std::size_t line_size = std::size_t{100} << 20;
  std::string line(line_size, 'x');
  line.replace(0, 6, "needle");
  line.replace(line_size / 2, 6, "needle");
  line.replace(line_size - 6, 6, "needle");
  write_file(dir_ / "one_line.txt", line + "\n");
  line = std::string();

  // A pattern of 1 MiB of pseudo-random letters, present twice in a file:
  // once on its own line, once right after the line break.
  std::string pattern(std::size_t{1} << 20, '\0');
  std::mt19937 random(99);
  for (char& c : pattern) c = static_cast<char>('a' + random() % 26);
  write_file(dir_ / "twice.txt", pattern + "\n" + pattern + "\n");

  const run_result result =
      run("3\none_line.txt\nneedle\ntwice.txt\n" + pattern + "\nlines.txt\n" + pattern + "\n");
  EXPECT_EQ(result.out, "0 52428800 104857594 \n0 1048576 \n\n");
  EXPECT_EQ(result.status, 0);
}

TEST_F(ProgramTest, OddStandardInputRunsNoQuery) {
  for (const char* stdin_from : {"< /dev/null", "< folder", "<&-"}) {
    SCOPED_TRACE(stdin_from);
    const run_result result = run("", "> stdout", stdin_from);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.duration_line, IsDurationLine());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(ProgramTest, OutputThatCannotBeWrittenEndsTheRunWithAReason) {
  // Far more output than a pipe holds, so the reader is gone before the end.
  write_file(dir_ / "big.txt", std::string(300000, 'a'));
  struct row {
    const char* stdout_to;
    std::string out;  // what reached the reader
    std::string err;
  };
  const row rows[] = {
      {">&-", "", "rkfind: cannot write standard output: Bad file descriptor\n"},
      {"| head -c 10 > stdout", "0 1 2 3 4 ",
       "rkfind: cannot write standard output: Broken pipe\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.stdout_to);
    const run_result result = run("1\nbig.txt\na\n", r.stdout_to);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.duration_line, "");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, r.err);
  }
}

}  // namespace
