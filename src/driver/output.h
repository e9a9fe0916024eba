// Buffered writing of the program's output to a file descriptor.
//
// Positions are formatted into one buffer and written in large blocks; the
// query loop flushes where the protocol asks (before reading standard input
// and after each positions line). A failed write is remembered, later output
// is dropped, and the caller stops at its next check.
#ifndef RKFIND_DRIVER_OUTPUT_H
#define RKFIND_DRIVER_OUTPUT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "matcher/matcher.h"

namespace driver {

struct output_sink {
  int fd = 1;
  std::string pending;
  int write_error = 0;  // errno of the first failed write, 0 while all is well
};

void write_text(output_sink& out, std::string_view text);

// Writes each position followed by one space, then a line feed: "2 6 \n".
void write_positions_line(output_sink& out,
                          const matcher::position_list& positions);

// Hands everything pending to the file descriptor. Returns false once any
// write has failed.
bool flush_output(output_sink& out);

}  // namespace driver

#endif  // RKFIND_DRIVER_OUTPUT_H
