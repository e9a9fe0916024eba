#include "driver/query_loop.h"

#include <cstdint>
#include <string>

#include "driver/input.h"
#include "driver/text_file.h"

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

bool run_query_loop(std::FILE* input, output_sink& out, search_pool& pool) {
  input_stream in{input};
  flush_output(out);
  const std::uint32_t query_count = read_query_count(in).value_or(0);

  // The file name is never reset: when the input ends inside a line, later
  // queries reuse the last name read, as line reads on a spent stream leave
  // their target alone.
  std::string file_name;
  std::string pattern;
  for (std::uint32_t query = 0; query < query_count; ++query) {
    pattern.clear();
    flush_then_read_line(out, in, file_name);
    const text_source source = open_text_file(file_name);
    // The pattern line is read whether or not the file opened, so the
    // exchange stays in step.
    flush_then_read_line(out, in, pattern);
    if (folds_case(pool)) fold_ascii_case(pattern);
    if (source.fd < 0) {
      write_text(out, OPEN_FAILED_MESSAGE);
      write_text(out, "\n");
    }
    // A file that did not open is searched as the empty text.
    write_occurrences(pool, source, pattern, out);
    write_text(out, "\n");
    if (!flush_output(out)) return false;
  }
  return flush_output(out);
}

}  // namespace driver
