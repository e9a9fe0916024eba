#include "driver/output.h"

#include <unistd.h>

#include <cerrno>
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
  for (const std::int64_t position : positions) {
    if (buffer.size() + MAX_POSITION_CHARS > OUTPUT_BLOCK) {
      drain(out);
      if (out.write_error != 0) return;
    }
    const std::size_t used = buffer.size();
    buffer.resize(used + MAX_POSITION_CHARS);
    char* begin = buffer.data() + used;
    char* end = std::to_chars(begin, begin + MAX_POSITION_CHARS - 1, position).ptr;
    *end++ = ' ';
    buffer.resize(static_cast<std::size_t>(end - buffer.data()));
  }
  buffer.push_back('\n');
}

bool flush_output(output_sink& out) {
  drain(out);
  return out.write_error == 0;
}

}  // namespace driver
