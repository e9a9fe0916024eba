// The driver's building blocks: reading the protocol and joining a file's
// lines, held against hand-written answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "driver/input.h"
#include "driver/options.h"
#include "driver/output.h"
#include "driver/run_timer.h"
#include "driver/text_file.h"
#include "joined_lines.h"
#include "matcher/matcher.h"

namespace {

using namespace std::string_literals;

// An input_stream over the given bytes, held in an unnamed temporary file.
struct memory_input {
  explicit memory_input(const std::string& bytes) : file_(std::tmpfile()) {
    std::fwrite(bytes.data(), 1, bytes.size(), file_);
    std::fflush(file_);
    lseek(fileno(file_), 0, SEEK_SET);
  }
  ~memory_input() { std::fclose(file_); }
  driver::input_stream stream() const {
    driver::input_stream in;
    in.fd = fileno(file_);
    return in;
  }
  std::FILE* file_;
};

TEST(ReadQueryCount, FormattedExtractionWithoutWrapping) {
  struct row {
    std::string input;
    std::optional<std::uint32_t> count;
    std::string next_line;  // what a line read finds after the count
  };
  const row rows[] = {
      {"2\nx\n", 2, "x"},
      {"  \t\n 3 words after it\nx\n", 3, "x"},
      {"+4\nx\n", 4, "x"},
      {"007\r\nx\n", 7, "x"},
      {"0\nx\n", 0, "x"},
      {"4294967295\nx\n", 4294967295u, "x"},
      {"5abc\nx\n", 5, "x"},
      {"4294967296\nx\n", std::nullopt, ""},
      {"99999999999\nx\n", std::nullopt, ""},
      {"-1\nx\n", std::nullopt, ""},
      {"abc\nx\n", std::nullopt, ""},
      {"+\nx\n", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.input));
    memory_input input(r.input);
    driver::input_stream in = input.stream();
    EXPECT_EQ(driver::read_query_count(in), r.count);
    if (r.count) {
      std::string line;
      EXPECT_TRUE(driver::read_line(in, line));
      EXPECT_EQ(line, r.next_line);
    }
  }
}

TEST(ReadQueryCount, CountAtEndOfInputLeavesNothingToRead) {
  memory_input input("2");
  driver::input_stream in = input.stream();
  EXPECT_EQ(driver::read_query_count(in), 2u);
  std::string line = "kept";
  EXPECT_FALSE(driver::read_line(in, line));
  EXPECT_EQ(line, "kept");
}

TEST(ReadLine, FollowsStreamRulesAtTheEndOfInput) {
  memory_input input("a b \r\nx\r\r\n\n\0\x1a\rz"s);
  driver::input_stream in = input.stream();
  std::string line;
  ASSERT_TRUE(driver::read_line(in, line));
  EXPECT_EQ(line, "a b ");
  ASSERT_TRUE(driver::read_line(in, line));
  EXPECT_EQ(line, "x\r");  // only the CR right before the line feed goes
  ASSERT_TRUE(driver::read_line(in, line));
  EXPECT_EQ(line, "");
  ASSERT_TRUE(driver::read_line(in, line));
  EXPECT_EQ(line, "\0\x1a\rz"s);  // a last line without a line feed counts
  EXPECT_FALSE(driver::read_line(in, line));
  EXPECT_EQ(line, "\0\x1a\rz"s);  // a spent stream leaves the target alone
}

TEST(ReadLine, EndRightAfterLineFeedEmptiesTheTarget) {
  memory_input input("name\n");
  driver::input_stream in = input.stream();
  std::string line;
  ASSERT_TRUE(driver::read_line(in, line));
  EXPECT_FALSE(driver::read_line(in, line));
  EXPECT_EQ(line, "");
}

using drop_function = std::size_t (*)(char*, std::size_t, std::size_t, bool&, bool);

// Feeds `file` to drop_line_ends in blocks of `block` bytes, as reads would.
std::string join_lines_in_blocks(const std::string& file, std::size_t block,
                                 drop_function drop = driver::drop_line_ends,
                                 bool fold_case = false) {
  std::string text(file.size(), '\0');
  std::size_t kept = 0;
  bool pending_cr = false;
  for (std::size_t at = 0; at < file.size(); at += block) {
    const std::size_t size = std::min(block, file.size() - at);
    file.copy(text.data() + kept, size, at);
    kept = drop(text.data(), kept, size, pending_cr, fold_case);
  }
  text.resize(kept);
  return text;
}

TEST(DropLineEnds, JoinsLinesWhateverTheBlockBoundaries) {
  const std::pair<std::string, std::string> cases[] = {
      {"ab\ncd\n", "abcd"},
      {"ab\nc", "abc"},
      {"ab\r\ncd\r\n", "abcd"},
      {"a\r\r\nb", "a\rb"},
      {"a\rb\r", "a\rb\r"},
      {"\r\n\r\n\n\n", ""},
      {"\r\r\n\n\r", "\r\r"},
      {"x\r\n\ny\n\r\n", "xy"},
      {"\0\n\x1a\n\xff"s, "\0\x1a\xff"s},
      {"", ""},
      // Around the 16- and 64-byte steps of the vector paths: a CR LF pair
      // split between two steps, a lone CR at a step's end, line feeds at a
      // step's first and last byte.
      {std::string(15, 'a') + "\r\nb", std::string(15, 'a') + "b"},
      {std::string(15, 'a') + "\rb\n", std::string(15, 'a') + "\rb"},
      {std::string(63, 'c') + "\r\n" + std::string(20, 'd'),
       std::string(63, 'c') + std::string(20, 'd')},
      {std::string(1, '\n') + std::string(14, 'e') + "\n\n" + std::string(14, 'f') + "\r\n",
       std::string(14, 'e') + std::string(14, 'f')},
      {std::string(20, 'x') + "\r" + std::string(20, 'y') + "\r\r\n",
       std::string(20, 'x') + "\r" + std::string(20, 'y') + "\r"},
  };
  for (const auto& [file, text] : cases) {
    for (std::size_t block = 1; block <= file.size() + 1; ++block) {
      SCOPED_TRACE(testing::PrintToString(file) + " in blocks of " + std::to_string(block));
      EXPECT_EQ(join_lines_in_blocks(file, block), text);
    }
  }
}

// The C library's toupper in the "C" locale changes a to z and nothing else.
std::string upper_case(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return bytes;
}

// Every byte value, on lines of every length from 0 up, with both line ends:
// longer than the 64 bytes the vector path takes at once.
std::string every_byte_on_lines() {
  std::string file;
  std::size_t line_length = 0;
  for (int value = 0; value < 256; ++value) {
    if (value == '\n') continue;
    file += static_cast<char>(value);
    if (++line_length % 9 == 0) file += line_length % 2 == 0 ? "\n" : "\r\n";
  }
  return file;
}

TEST(DropLineEnds, FoldsOnlyAsciiLettersWhateverTheBlockBoundaries) {
  const std::pair<std::string, std::string> cases[] = {
      {"gaTTaca\nNn\r\nacgt", "GATTACANNACGT"},
      // The bytes around a..z and A..Z, and letters of Latin-1 and UTF-8.
      {"`az{\n@AZ[\xe1\xc1\n\xc3\xa1", "`AZ{@AZ[\xe1\xc1\xc3\xa1"},
      {every_byte_on_lines(), upper_case(joined_lines(every_byte_on_lines()))},
  };
  for (const auto& [file, text] : cases) {
    for (std::size_t block = 1; block <= file.size() + 1; ++block) {
      SCOPED_TRACE(testing::PrintToString(file) + " in blocks of " + std::to_string(block));
      EXPECT_EQ(join_lines_in_blocks(file, block, driver::drop_line_ends, true), text);
      EXPECT_EQ(join_lines_in_blocks(file, block, driver::drop_line_ends_portable, true), text);
    }
  }
}

TEST(DropLineEnds, VectorAndPortablePathsAgreeOnRandomFiles) {
  std::mt19937 random(3);
  for (int round = 0; round < 400; ++round) {
    const std::string alphabet = round % 2 == 0 ? "a\r\n" : "ACGTacgtnN\xe1\r\n\n\0";
    std::string file(random() % 700, '\0');
    for (char& c : file) c = alphabet[random() % alphabet.size()];
    const std::size_t block = 1 + random() % 300;
    const bool fold_case = round % 4 >= 2;
    const std::string text = fold_case ? upper_case(joined_lines(file)) : joined_lines(file);
    SCOPED_TRACE(testing::PrintToString(file) + " in blocks of " + std::to_string(block) +
                 (fold_case ? ", folded" : ""));
    ASSERT_EQ(join_lines_in_blocks(file, block, driver::drop_line_ends, fold_case), text);
    ASSERT_EQ(join_lines_in_blocks(file, block, driver::drop_line_ends_portable, fold_case), text);
  }
}

TEST(FoldAsciiCase, PatternsFoldAsTextsDo) {
  std::string pattern = "`az{@AZ[\xe1\xc1\x80\xff\0gc"s;
  driver::fold_ascii_case(pattern);
  EXPECT_EQ(pattern, "`AZ{@AZ[\xe1\xc1\x80\xff\0GC"s);
}

TEST(WritePositions, RunsOfConsecutivePositionsAndJumps) {
  driver::output_stream out;
  driver::position_digits line;
  const std::vector<std::uint64_t> positions = {8,
                                                9,
                                                10,
                                                11,
                                                98,
                                                99,
                                                100,
                                                101,
                                                5,
                                                999,
                                                1000,
                                                0,
                                                1,
                                                9999999,
                                                10000000,
                                                18446744073709551614u,
                                                18446744073709551615u};
  driver::write_positions(out, line, positions.data(), positions.size());
  EXPECT_EQ(driver::pending_output(out),
            "8 9 10 11 98 99 100 101 5 999 1000 0 1 9999999 10000000 "
            "18446744073709551614 18446744073709551615 ");
}

// The hits inside a block of `text` of one pattern, as the search hands
// them to the output.
matcher::block_hits one_pattern_hits(std::string_view pattern, std::string_view text) {
  const matcher::pattern_set set = matcher::prepare_set({pattern});
  matcher::block_hits inside;
  matcher::find_in_block(set, text, inside);
  return inside;
}

TEST(WritePositions, ABlocksHitsContinueTheLineFromItsOffset) {
  driver::output_stream out;
  driver::position_digits line;
  const std::uint64_t first = 7;
  driver::write_positions(out, line, &first, 1);
  // Windows 0, 1 and 63 of the first 64, and 128, at offset 8.
  std::string text(200, 'x');
  for (const std::size_t w : {0, 1, 63, 128}) text[w] = 'a';
  EXPECT_TRUE(driver::write_block_positions(out, line, {}, one_pattern_hits("a", text), 8));
  EXPECT_EQ(driver::pending_output(out), "7 8 9 71 136 ");
}

TEST(WritePositions, ALineLongerThanTheBufferGoesOutInPieces) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  driver::output_stream out;
  out.fd = fds[1];
  driver::position_digits line;
  // Dense: a hit at every one of 2,560,000 windows, about 16 MiB of digits.
  const std::string text(std::size_t{64} * 40000, 'a');
  const matcher::block_hits inside = one_pattern_hits("a", text);
  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  });
  EXPECT_TRUE(driver::write_block_positions(out, line, {}, inside, 0));
  EXPECT_TRUE(driver::flush_output(out));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::string expected;
  for (std::uint64_t p = 0; p < text.size(); ++p) expected += std::to_string(p) + ' ';
  EXPECT_EQ(got, expected);
}

TEST(RunTimer, DurationLineUsesTheStreamDefaultFormat) {
  EXPECT_EQ(driver::format_duration_line(2.5), "Czas trwania w sekundach: 2.5");
  EXPECT_EQ(driver::format_duration_line(12.345678), "Czas trwania w sekundach: 12.3457");
  EXPECT_EQ(driver::format_duration_line(1.2e-05), "Czas trwania w sekundach: 1.2e-05");
  EXPECT_EQ(driver::format_duration_line(0.0), "Czas trwania w sekundach: 0");
  const driver::run_timer timer{driver::run_clock::time_point{std::chrono::nanoseconds{1000}},
                                driver::run_clock::time_point{std::chrono::nanoseconds{2501000}}};
  EXPECT_EQ(driver::elapsed_seconds(timer), 0.0025);
}

// parse_command_line on "rkfind" followed by `args`.
driver::command_line parse(const std::vector<std::string>& args) {
  std::vector<std::string> strings = {"rkfind"};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  return driver::parse_command_line(static_cast<int>(strings.size()), argv.data());
}

// The thread count and the case folding that the search is handed; the
// messages of usage errors are held end to end in program_test. All rows
// parse in one process, so a parse that kept getopt's state from the row
// before would go wrong.
TEST(ParseCommandLine, ThreadCountAndCaseFolding) {
  using driver::command_action;
  struct row {
    std::vector<std::string> args;
    command_action action;
    unsigned threads;
    bool fold_case = false;
  };
  const row rows[] = {
      {{}, command_action::run, 0},
      {{"-j", "1"}, command_action::run, 1},
      {{"-j4"}, command_action::run, 4},
      {{"--threads", "256"}, command_action::run, 256},
      {{"--threads=007"}, command_action::run, 7},
      {{"-i"}, command_action::run, 0, true},
      {{"-ij3"}, command_action::run, 3, true},
      {{"-j", "2", "--ignore-case"}, command_action::run, 2, true},
      {{"--ignore-case=yes"}, command_action::usage_error, 0},
      // Digits only, and nothing that wraps around into the range.
      {{"-j", "+3"}, command_action::usage_error, 0},
      {{"-j", " 3"}, command_action::usage_error, 0},
      {{"-j", "4294967297"}, command_action::usage_error, 0},
      // A mistake in the middle of a group of short options...
      {{"-xj3"}, command_action::usage_error, 0},
      // ...leaves nothing behind for the next parse.
      {{"-j3"}, command_action::run, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.args));
    const driver::command_line command = parse(r.args);
    EXPECT_EQ(command.action, r.action);
    EXPECT_EQ(command.threads, r.threads);
    EXPECT_EQ(command.fold_case, r.fold_case);
    EXPECT_EQ(command.error.empty(), r.action != command_action::usage_error) << command.error;
  }
}

}  // namespace
