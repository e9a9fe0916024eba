#include "driver/input.h"

#include <cstdlib>
#include <limits>

namespace driver {
namespace {

// The white space that formatted extraction skips in the "C" locale.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int next_byte(input_stream& in) {
  const int c = std::getc(in.file);
  if (c == EOF) in.exhausted = true;
  return c;
}

// Discards everything up to and including the next line feed.
void skip_rest_of_line(input_stream& in) {
  for (int c = next_byte(in); c != EOF && c != '\n'; c = next_byte(in)) {
  }
}

}  // namespace

std::optional<std::uint32_t> read_query_count(input_stream& in) {
  if (in.exhausted) return std::nullopt;
  int c = next_byte(in);
  while (is_space(c)) c = next_byte(in);
  // A stream extraction would turn "-1" into 4294967295 queries; a negative
  // count is no count at all.
  if (c == '+') c = next_byte(in);
  if (!is_digit(c)) return std::nullopt;

  std::uint64_t count = 0;
  bool too_large = false;
  for (; is_digit(c); c = next_byte(in)) {
    count = count * 10 + static_cast<std::uint64_t>(c - '0');
    if (count > std::numeric_limits<std::uint32_t>::max()) {
      too_large = true;
      count = 0;  // keeps the running value small; the result is discarded
    }
  }
  if (too_large) return std::nullopt;
  if (c != EOF) std::ungetc(c, in.file);
  if (!in.exhausted) skip_rest_of_line(in);
  return static_cast<std::uint32_t>(count);
}

bool read_line(input_stream& in, std::string& line) {
  if (in.exhausted) return false;
  char* raw = nullptr;
  std::size_t capacity = 0;
  const ssize_t length = ::getline(&raw, &capacity, in.file);
  if (length < 0) {
    std::free(raw);
    in.exhausted = true;
    line.clear();
    return false;
  }
  std::size_t kept = static_cast<std::size_t>(length);
  if (kept > 0 && raw[kept - 1] == '\n') {
    --kept;
    if (kept > 0 && raw[kept - 1] == '\r') --kept;
  } else {
    // A last line without a line feed still counts; its end is the input's.
    in.exhausted = true;
  }
  line.assign(raw, kept);
  std::free(raw);
  return true;
}

}  // namespace driver
