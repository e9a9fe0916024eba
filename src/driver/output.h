// Buffered writing of the program's output to a file descriptor, and the
// formatting of positions into a line.
//
// Positions are formatted straight into one buffer and written in large
// blocks; the query loop flushes where the protocol asks (before reading
// standard input and after each positions line). A failed write is
// remembered, later output is dropped, and the caller stops at its next check.
#ifndef RKFIND_DRIVER_OUTPUT_H
#define RKFIND_DRIVER_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "matcher/matcher.h"

namespace driver {

// Output is handed to the system once this much is pending.
inline constexpr std::size_t OUTPUT_BLOCK = std::size_t{1} << 20;
// Longest decimal 64-bit position plus the space after it.
inline constexpr std::size_t MAX_POSITION_CHARS = 21;
// Room for a whole 64-bit word of positions past a full block.
inline constexpr std::size_t OUTPUT_CAPACITY =
    OUTPUT_BLOCK + 64 * MAX_POSITION_CHARS;

struct output_stream {
  int fd = 1;
  std::unique_ptr<char[]> buffer =
      std::make_unique_for_overwrite<char[]>(OUTPUT_CAPACITY);
  std::size_t used = 0;
  int write_error = 0;  // errno of the first failed write, 0 while all is well
};

inline std::string_view pending_output(const output_stream& out) {
  return {out.buffer.get(), out.used};
}

void write_text(output_stream& out, std::string_view text);

// The last position written on the current line, as decimal digits: where
// matches are dense the next position is usually one more, and adding one to
// the digits is far cheaper than converting the number afresh. The last eight
// digits (all of them for shorter numbers) are one 64-bit word, so that adding
// one to them and writing them out never goes through memory byte by byte.
// Start each line with a fresh one.
struct position_digits {
  std::uint64_t last = 0;
  bool any = false;
  char head[16] = {};  // the digits before the last eight
  std::size_t head_length = 0;
  std::uint64_t tail =
      0;  // the last digits in ASCII, the first in the low byte
  std::size_t tail_length = 0;
};

// Writes each position followed by one space: "2 6 ".
void write_positions(output_stream& out, position_digits& line,
                     const std::uint64_t* positions, std::size_t count);

// Writes a block's share of one query's line, as a search hands it on: the
// positions in `across`, then offset + w for each hit w inside the block.
// Every hit is taken for the one pattern of the search. Returns false once
// the output has failed.
bool write_block_positions(output_stream& out, position_digits& line,
                           std::span<const matcher::text_hit> across,
                           const matcher::block_hits& inside,
                           std::uint64_t offset);

// Hands everything pending to the file descriptor. Returns false once any
// write has failed.
bool flush_output(output_stream& out);

}  // namespace driver

#endif  // RKFIND_DRIVER_OUTPUT_H
