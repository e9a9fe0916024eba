#include "driver/query_loop.h"

#include <cstdint>
#include <string>

#include "driver/input.h"
#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace driver {
namespace {

// At a console each answer must be on screen before the next line is awaited,
// so whatever is pending goes out before every read of standard input.
bool flush_then_read_line(output_sink& out, input_stream& in,
                          std::string& line) {
  flush_output(out);
  return read_line(in, line);
}

}  // namespace

bool run_query_loop(std::FILE* input, output_sink& out) {
  input_stream in{input};
  flush_output(out);
  const std::uint32_t query_count = read_query_count(in).value_or(0);

  // The file name is never reset: when the input ends inside a line, later
  // queries reuse the last name read, as line reads on a spent stream leave
  // their target alone.
  std::string file_name;
  std::string pattern;
  text_buffer text;
  for (std::uint32_t query = 0; query < query_count; ++query) {
    text.size = 0;  // keeps its memory for the next file
    pattern.clear();
    flush_then_read_line(out, in, file_name);
    const int fd = open_text_file(file_name);
    // The pattern line is read whether or not the file opened, so the
    // exchange stays in step.
    flush_then_read_line(out, in, pattern);
    if (fd >= 0) {
      read_text_file(fd, text);
    } else {
      write_text(out, OPEN_FAILED_MESSAGE);
      write_text(out, "\n");
    }
    const matcher::position_list positions =
        matcher::find_occurrences(pattern, text_of(text));
    write_positions_line(out, positions);
    if (!flush_output(out)) {
      release_text(text);
      return false;
    }
  }
  release_text(text);
  return flush_output(out);
}

}  // namespace driver
