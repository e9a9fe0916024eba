// Reading the query protocol from a byte stream.
//
// The stream behaves like a C++ input stream read with `>>` and getline: once
// the end of input (or a read error) has been met, every later read fails and
// leaves its target unchanged. A line ends at a line feed, which is consumed
// and not kept; a carriage return right before that line feed is dropped as
// well, so input typed or saved on Windows reads the same.
//
// The stream keeps its own buffer over a file descriptor, so that it can tell
// whether the next lines are already there to be read without waiting: the
// query loop answers everything it holds before any read that could wait.
#ifndef RKFIND_DRIVER_INPUT_H
#define RKFIND_DRIVER_INPUT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace driver {

struct input_stream {
  int fd = 0;
  std::string buffer;      // bytes read from fd; those from `next` on unread
  std::size_t next = 0;
  bool ended = false;      // fd reported the end of input or an error
  bool exhausted = false;  // a read of the protocol met that end
};

// Reads the query count: white space is skipped, then an optional '+' and
// decimal digits; the rest of that line is discarded. Returns nothing when no
// count can be read, including a minus sign and values beyond 32 bits.
std::optional<std::uint32_t> read_query_count(input_stream& in);

// Reads one line into `line`. On a stream that is still good the target is
// emptied first; false when the end of input came before any byte. On an
// exhausted stream `line` is left as it is and false is returned.
bool read_line(input_stream& in, std::string& line);

// Whether the next `count` line reads can be answered without waiting for
// input: their lines are complete in the buffer, or become so from what the
// file descriptor has ready now, or the input has ended (a read then returns
// at once). Reads what is ready, but not beyond `most_buffered` unread bytes.
bool lines_ready(input_stream& in, std::size_t count,
                 std::size_t most_buffered);

}  // namespace driver

#endif  // RKFIND_DRIVER_INPUT_H
