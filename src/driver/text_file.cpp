#include "driver/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace driver {
namespace {

constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;

// A regular file's size, one byte more so that a single read both fills the
// text and sees the end of the file; other files start from one block.
std::size_t expected_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    return static_cast<std::size_t>(info.st_size) + 1;
  }
  return READ_BLOCK;
}

ssize_t read_some(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, data, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

// A directory would open here, but it has no text to read: it is refused like
// a missing file.
int open_text_file(const std::string& name) {
  if (name.find('\0') != std::string::npos) return -1;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t drop_line_ends(char* text, std::size_t kept,
                           std::size_t block_size, bool& pending_cr) {
  const char* in = text + kept;
  const char* const end = in + block_size;
  char* out = text + kept;
  while (in < end) {
    const char* line_feed =
        static_cast<const char*>(std::memchr(in, '\n', static_cast<std::size_t>(end - in)));
    const char* segment_end = line_feed != nullptr ? line_feed : end;
    const std::size_t length = static_cast<std::size_t>(segment_end - in);
    if (length > 0) {
      pending_cr = segment_end[-1] == '\r';
      std::memmove(out, in, length);
      out += length;
    }
    if (line_feed == nullptr) break;
    if (pending_cr) --out;  // the CR of a CR LF pair, possibly from the last block
    pending_cr = false;
    in = line_feed + 1;
  }
  return static_cast<std::size_t>(out - text);
}

void read_text_file(int fd, std::string& text) {
  text.clear();
  std::size_t kept = 0;
  bool pending_cr = false;
  text.resize(std::max(expected_size(fd), text.capacity()));
  for (;;) {
    if (kept == text.size()) text.resize(text.size() * 2);
    const ssize_t got = read_some(fd, text.data() + kept, text.size() - kept);
    if (got <= 0) break;  // end of file, or a read error: keep what was read
    kept = drop_line_ends(text.data(), kept, static_cast<std::size_t>(got),
                          pending_cr);
  }
  text.resize(kept);
  ::close(fd);
}

}  // namespace driver
