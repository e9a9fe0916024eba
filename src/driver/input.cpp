// Reading the protocol: the query count and the lines of each query, and
// whether further lines are already there to be read without waiting.
#include "driver/input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace driver {
namespace {

// Bytes asked of one read: a whole pipe's worth, so that a long query list
// takes few system calls.
constexpr std::size_t READ_BYTES = std::size_t{1} << 16;

// Consumed bytes are dropped from the buffer's front once they are this many
// and the larger share, so that the copy is rare and small.
constexpr std::size_t COMPACT_AFTER = std::size_t{1} << 16;

// The white space that formatted extraction skips in the "C" locale.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::size_t unread(const input_stream& in) {
  return in.buffer.size() - in.next;
}

void drop_consumed(input_stream& in) {
  if (in.next >= COMPACT_AFTER && in.next * 2 >= in.buffer.size()) {
    in.buffer.erase(0, in.next);
    in.next = 0;
  }
}

// One read of whatever the descriptor gives, which may wait. Returns false
// when the input has ended or failed.
bool fill(input_stream& in) {
  if (in.ended) return false;
  drop_consumed(in);
  const std::size_t old_size = in.buffer.size();
  in.buffer.resize(old_size + READ_BYTES);
  ssize_t got = 0;
  do {
    got = ::read(in.fd, in.buffer.data() + old_size, READ_BYTES);
  } while (got < 0 && errno == EINTR);
  in.buffer.resize(old_size +
                   static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got <= 0) in.ended = true;
  return got > 0;
}

// Whether a read would return at once: input is waiting, or the writer has
// gone (POLLHUP), or the descriptor is in error. A regular file is always
// ready.
bool ready_now(const input_stream& in) {
  pollfd request{in.fd, POLLIN, 0};
  int result = 0;
  do {
    result = ::poll(&request, 1, 0);
  } while (result < 0 && errno == EINTR);
  return result != 0;
}

int next_byte(input_stream& in) {
  if (unread(in) == 0 && !fill(in)) {
    in.exhausted = true;
    return EOF;
  }
  return static_cast<unsigned char>(in.buffer[in.next++]);
}

// Discards everything up to and including the next line feed.
void skip_rest_of_line(input_stream& in) {
  for (int c = next_byte(in); c != EOF && c != '\n'; c = next_byte(in)) {
  }
}

// The end of the next complete line (the index of its line feed), reading
// more while none is buffered. npos when the input ends first.
std::size_t find_line_end(input_stream& in) {
  std::size_t searched = in.next;
  for (;;) {
    const std::size_t end = in.buffer.find('\n', searched);
    if (end != std::string::npos) return end;
    searched = in.buffer.size();
    const std::size_t consumed = in.next;
    if (!fill(in)) return std::string::npos;
    searched -= consumed - in.next;  // fill may move the unread bytes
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
  if (c != EOF) --in.next;  // the byte after the digits is read again
  if (!in.exhausted) skip_rest_of_line(in);
  return static_cast<std::uint32_t>(count);
}

bool read_line(input_stream& in, std::string& line) {
  if (in.exhausted) return false;
  const std::size_t end = find_line_end(in);
  if (end == std::string::npos) {
    // A last line without a line feed still counts; its end is the input's.
    in.exhausted = true;
    if (unread(in) == 0) {
      line.clear();
      return false;
    }
    line.assign(in.buffer, in.next, unread(in));
    in.next = in.buffer.size();
    return true;
  }
  std::size_t kept = end - in.next;
  if (kept > 0 && in.buffer[end - 1] == '\r') --kept;
  line.assign(in.buffer, in.next, kept);
  in.next = end + 1;
  return true;
}

bool lines_ready(input_stream& in, std::size_t count,
                 std::size_t most_buffered) {
  if (in.exhausted || in.ended) return true;
  std::size_t searched = in.next;
  for (;;) {
    while (count > 0) {
      const std::size_t end = in.buffer.find('\n', searched);
      if (end == std::string::npos) break;
      searched = end + 1;
      --count;
    }
    if (count == 0) return true;
    if (unread(in) >= most_buffered || !ready_now(in)) return false;
    searched -= in.next;
    if (!fill(in)) return true;  // ended: the reads return at once
    searched += in.next;
  }
}

}  // namespace driver
