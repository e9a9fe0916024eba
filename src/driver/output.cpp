#include "driver/output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace driver {
namespace {

void write_all(output_sink& out, const char* data, std::size_t size) {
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

void drain(output_sink& out) {
  write_all(out, out.buffer.get(), out.used);
  out.used = 0;
}

// Adds one to the non-negative decimal number in digits[0, length) and
// returns its new length; digits has room for one more digit.
std::size_t add_one(char* digits, std::size_t length) {
  std::size_t i = length;
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i > 0) {
    ++digits[i - 1];
    return length;
  }
  std::memmove(digits + 1, digits, length);
  digits[0] = '1';
  return length + 1;
}

// Appends one position and its space at `cursor`, which has room for
// MAX_POSITION_CHARS more.
inline char* put_position(char* cursor, position_digits& line,
                          std::uint64_t position) {
  if (line.any && position == line.last + 1) {
    line.length = add_one(line.digits, line.length);
  } else {
    line.length = static_cast<std::size_t>(
        std::to_chars(line.digits, line.digits + MAX_POSITION_CHARS, position)
            .ptr -
        line.digits);
  }
  line.last = position;
  line.any = true;
  // A fixed size: two moves, no loop.
  std::memcpy(cursor, line.digits, MAX_POSITION_CHARS - 1);
  cursor += line.length;
  *cursor++ = ' ';
  return cursor;
}

// Makes sure that a word's worth of positions fits; false when the output
// has failed and nothing more should be formatted.
bool make_room(output_sink& out) {
  if (out.used >= OUTPUT_BLOCK) drain(out);
  return out.write_error == 0;
}

}  // namespace

void write_text(output_sink& out, std::string_view text) {
  if (out.used + text.size() > OUTPUT_CAPACITY) drain(out);
  if (text.size() > OUTPUT_CAPACITY) {
    write_all(out, text.data(), text.size());
    return;
  }
  std::memcpy(out.buffer.get() + out.used, text.data(), text.size());
  out.used += text.size();
  if (out.used >= OUTPUT_BLOCK) drain(out);
}

void write_positions(output_sink& out, position_digits& line,
                     const std::uint64_t* positions, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 64 == 0 && !make_room(out)) return;
    char* const cursor = out.buffer.get() + out.used;
    out.used = static_cast<std::size_t>(
        put_position(cursor, line, positions[i]) - out.buffer.get());
  }
}

void write_marked_positions(output_sink& out, position_digits& line,
                            const std::uint64_t* hits, std::size_t words,
                            std::uint64_t base) {
  for (std::size_t word = 0; word < words; ++word) {
    std::uint64_t bits = hits[word];
    if (bits == 0) continue;
    if (!make_room(out)) return;
    char* cursor = out.buffer.get() + out.used;
    const std::uint64_t word_base = base + 64 * word;
    for (; bits != 0; bits &= bits - 1) {
      cursor = put_position(
          cursor, line,
          word_base + static_cast<std::uint64_t>(__builtin_ctzll(bits)));
    }
    out.used = static_cast<std::size_t>(cursor - out.buffer.get());
  }
}

bool flush_output(output_sink& out) {
  drain(out);
  return out.write_error == 0;
}

}  // namespace driver
