#include "driver/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace driver {
namespace {

// Large enough that a line of millions of positions costs few system calls,
// small enough to stay in cache.
constexpr std::size_t OUTPUT_BLOCK = std::size_t{1} << 20;

// Longest decimal int64 ("-9223372036854775808") plus the space after it.
constexpr std::size_t MAX_POSITION_CHARS = 21;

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

void drain(output_sink& out) {
  write_all(out, out.pending.data(), out.pending.size());
  out.pending.clear();
}

}  // namespace

void write_text(output_sink& out, std::string_view text) {
  out.pending.append(text);
  if (out.pending.size() >= OUTPUT_BLOCK) drain(out);
}

void write_positions_line(output_sink& out,
                          const matcher::position_list& positions) {
  std::string& buffer = out.pending;
  const std::int64_t* next = positions.data();
  const std::int64_t* const end = next + positions.size();
  // The digits of the last position written. Where matches are dense the
  // next position is usually one more, and adding one to these digits is far
  // cheaper than converting the number afresh.
  char digits[MAX_POSITION_CHARS + 3] = {};
  std::size_t length = 0;
  std::int64_t last = -2;
  while (next != end) {
    // Room is made for a whole batch at once, then the digits go straight
    // into it: no bookkeeping per position but the cursor.
    std::size_t batch = (OUTPUT_BLOCK - std::min(buffer.size(), OUTPUT_BLOCK)) /
                        MAX_POSITION_CHARS;
    if (batch == 0) {
      drain(out);
      if (out.write_error != 0) return;
      continue;
    }
    batch = std::min(batch, static_cast<std::size_t>(end - next));
    const std::size_t used = buffer.size();
    buffer.resize(used + batch * MAX_POSITION_CHARS);
    char* cursor = buffer.data() + used;
    for (const std::int64_t* const stop = next + batch; next != stop; ++next) {
      if (*next == last + 1 && last >= 0) {
        length = add_one(digits, length);
      } else {
        length = static_cast<std::size_t>(
            std::to_chars(digits, digits + MAX_POSITION_CHARS, *next).ptr -
            digits);
      }
      last = *next;
      std::memcpy(cursor, digits,
                  MAX_POSITION_CHARS - 1);  // fixed size: two moves, no loop
      cursor += length;
      *cursor++ = ' ';
    }
    buffer.resize(static_cast<std::size_t>(cursor - buffer.data()));
  }
  buffer.push_back('\n');
}

bool flush_output(output_sink& out) {
  drain(out);
  return out.write_error == 0;
}

}  // namespace driver
