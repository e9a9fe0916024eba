// Buffered output and the formatting of positions: digits kept from one
// position to the next, so that dense positions cost little to write.
#include "driver/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

namespace driver {
namespace {

void write_all(output_stream& out, const char* data, std::size_t size) {
  while (size > 0 && out.write_error == 0) {
    const ssize_t written = ::write(out.fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      out.write_error = errno;
      break;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void drain(output_stream& out) {
  write_all(out, out.buffer.get(), out.used);
  out.used = 0;
}

constexpr std::uint64_t EACH_BYTE = 0x0101010101010101u;

void set_digits(position_digits& line, std::uint64_t position) {
  char text[MAX_POSITION_CHARS + 3];
  const auto total = static_cast<std::size_t>(
      std::to_chars(text, text + sizeof text, position).ptr - text);
  line.tail_length = std::min<std::size_t>(total, 8);
  line.head_length = total - line.tail_length;
  std::memcpy(line.head, text, line.head_length);
  line.tail = 0;
  std::memcpy(&line.tail, text + line.head_length, line.tail_length);
}

// Adds one to the tail's digits: turned around so that the last digit is the
// low byte, each digit plus 0xF6 makes a nine 0xFF, and adding 1 carries
// through exactly the trailing nines, leaving zeros; the bytes the carry did
// not wrap get their 0xF6 back. False when all are nines, for then the head
// or the number of digits changes.
bool add_one_to_tail(position_digits& line) {
  // Nine times in ten the last digit is not a nine, and only it changes.
  const unsigned last_digit = 8 * static_cast<unsigned>(line.tail_length - 1);
  if (((line.tail >> last_digit) & 0xFF) != '9') {
    line.tail += std::uint64_t{1} << last_digit;
    return true;
  }
  const unsigned shift = 8 * static_cast<unsigned>(8 - line.tail_length);
  const std::uint64_t digits_mask = ~std::uint64_t{0} >> shift;
  const std::uint64_t zeros = 0x30 * EACH_BYTE & digits_mask;
  std::uint64_t v = (__builtin_bswap64(line.tail) >> shift) - zeros;
  if (v == (9 * EACH_BYTE & digits_mask)) return false;
  v += (0xF6 * EACH_BYTE & digits_mask) + 1;
  v -= ((v >> 7) & EACH_BYTE & digits_mask) * 0xF6;
  line.tail = __builtin_bswap64((v + zeros) << shift);
  return true;
}

// Appends one position and its space at `cursor`, which has room for
// MAX_POSITION_CHARS more. The caller passes a copy of the line's digits that
// lives in registers: stores through `cursor` may alias anything reached
// through a pointer.
inline char* put_position(char* cursor, position_digits& line,
                          std::uint64_t position) {
  if (!line.any || position != line.last + 1 || !add_one_to_tail(line)) {
    set_digits(line, position);
  }
  line.last = position;
  line.any = true;
  // Fixed sizes, so each copy is one or two moves; the bytes beyond the
  // digits are overwritten by what follows.
  std::memcpy(cursor, line.head, sizeof line.head);
  cursor += line.head_length;
  std::memcpy(cursor, &line.tail, sizeof line.tail);
  cursor += line.tail_length;
  *cursor++ = ' ';
  return cursor;
}

// Makes sure that a word's worth of positions fits; false when the output
// has failed and nothing more should be formatted.
bool make_room(output_stream& out) {
  if (out.used >= OUTPUT_BLOCK) drain(out);
  return out.write_error == 0;
}

}  // namespace

void write_text(output_stream& out, std::string_view text) {
  if (out.used + text.size() > OUTPUT_CAPACITY) drain(out);
  if (text.size() > OUTPUT_CAPACITY) {
    write_all(out, text.data(), text.size());
    return;
  }
  std::memcpy(out.buffer.get() + out.used, text.data(), text.size());
  out.used += text.size();
  if (out.used >= OUTPUT_BLOCK) drain(out);
}

void write_positions(output_stream& out, position_digits& line,
                     const std::uint64_t* positions, std::size_t count) {
  position_digits digits = line;  // a copy that stays in registers
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 64 == 0 && !make_room(out)) break;
    char* const cursor = out.buffer.get() + out.used;
    out.used = static_cast<std::size_t>(
        put_position(cursor, digits, positions[i]) - out.buffer.get());
  }
  line = digits;
}

namespace {

// Writes the position of each hit that began in earlier blocks, a few at a
// time through a fixed array: the empty pattern has one at every byte.
void write_across(output_stream& out, position_digits& line,
                  std::span<const matcher::text_hit> across) {
  std::uint64_t positions[256];
  for (std::size_t at = 0; at < across.size(); at += std::size(positions)) {
    const std::size_t count =
        std::min(across.size() - at, std::size(positions));
    for (std::size_t k = 0; k < count; ++k) {
      positions[k] = across[at + k].position;
    }
    write_positions(out, line, positions, count);
  }
}

// Writes offset + w for each hit w inside the block straight into the
// buffer, making room once every 64 positions as write_positions does: a
// dense block has a million of them, and a copy through an array costs as
// much again as their formatting.
void write_inside(output_stream& out, position_digits& line,
                  const matcher::block_hits& inside, std::uint64_t offset) {
  position_digits digits = line;  // a copy that stays in registers
  char* const buffer = out.buffer.get();
  char* cursor = buffer + out.used;
  std::size_t room = 0;
  bool failed = false;
  matcher::for_each(inside, [&](const matcher::block_hit& hit) {
    if (failed) return;
    if (room == 0) {
      out.used = static_cast<std::size_t>(cursor - buffer);
      failed = !make_room(out);
      if (failed) return;
      cursor = buffer + out.used;
      room = 64;
    }
    cursor = put_position(cursor, digits, offset + hit.window);
    --room;
  });
  if (!failed) out.used = static_cast<std::size_t>(cursor - buffer);
  line = digits;
}

}  // namespace

bool write_block_positions(output_stream& out, position_digits& line,
                           std::span<const matcher::text_hit> across,
                           const matcher::block_hits& inside,
                           std::uint64_t offset) {
  write_across(out, line, across);
  write_inside(out, line, inside, offset);
  return out.write_error == 0;
}

bool flush_output(output_stream& out) {
  drain(out);
  return out.write_error == 0;
}

}  // namespace driver
