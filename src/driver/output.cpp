#include "driver/output.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>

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
  while (next != end) {
    // Room is made for a whole batch at once, then the digits go straight
    // into it: no bookkeeping per position but the cursor.
    std::size_t batch = (OUTPUT_BLOCK - std::min(buffer.size(), OUTPUT_BLOCK)) / MAX_POSITION_CHARS;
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
      cursor = std::to_chars(cursor, cursor + MAX_POSITION_CHARS - 1, *next).ptr;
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
