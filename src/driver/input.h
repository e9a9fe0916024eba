// Reading the query protocol from a byte stream.
//
// The stream behaves like a C++ input stream read with `>>` and getline: once
// the end of input (or a read error) has been met, every later read fails and
// leaves its target unchanged. A line ends at a line feed, which is consumed
// and not kept; a carriage return right before that line feed is dropped as
// well, so input typed or saved on Windows reads the same.
#ifndef RKFIND_DRIVER_INPUT_H
#define RKFIND_DRIVER_INPUT_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace driver {

struct input_stream {
  std::FILE* file = nullptr;
  bool exhausted = false;  // end of input or a read error has been met
};

// Reads the query count: white space is skipped, then an optional '+' and
// decimal digits; the rest of that line is discarded. Returns nothing when no
// count can be read, including a minus sign and values beyond 32 bits.
std::optional<std::uint32_t> read_query_count(input_stream& in);

// Reads one line into `line`. On a stream that is still good the target is
// emptied first; false when the end of input came before any byte. On an
// exhausted stream `line` is left as it is and false is returned.
bool read_line(input_stream& in, std::string& line);

}  // namespace driver

#endif  // RKFIND_DRIVER_INPUT_H
