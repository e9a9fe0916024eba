#include "seq/input.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef RKFIND_HAVE_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace seq {

namespace {

// Compressed bytes are read this many at a time.
constexpr std::size_t COMPRESSED_READ_BYTES = std::size_t{1} << 18;

std::size_t read_plain(int fd, char* data, std::size_t size,
                       std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, data + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      break;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace

// The first bytes, read to tell gzip from plain bytes, are kept and handed
// on before the rest: a pipe cannot be read twice. A gzip input is inflated
// here, member after member (bgzip writes many), from the descriptor as it
// reads, so a compressed pipe streams like a file.
struct input_file {
  int fd = -1;
  bool owns_fd = false;
  bool compressed = false;
  std::string head;  // plain bytes not yet handed out
  std::size_t head_used = 0;
#ifdef RKFIND_HAVE_ZLIB
  z_stream zs{};
#endif
  bool zs_ready = false;
  bool zs_member_done = false;  // the last member ended at a member's end
  bool source_ended = false;
  std::vector<unsigned char> packed;  // compressed bytes read, not inflated
};

void input_closer::operator()(input_file* input) const {
#ifdef RKFIND_HAVE_ZLIB
  if (input->zs_ready) inflateEnd(&input->zs);
#endif
  if (input->owns_fd) ::close(input->fd);
  delete input;
}

input_handle open_input(const std::string& name, std::string& error) {
  input_handle input(new input_file);
  if (name == "-") {
    input->fd = STDIN_FILENO;
  } else {
    input->fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (input->fd < 0) {
      error = std::strerror(errno);
      return nullptr;
    }
    input->owns_fd = true;
  }
  char magic[2];
  const std::size_t got = read_plain(input->fd, magic, 2, error);
  if (!error.empty()) return nullptr;
  input->head.assign(magic, got);
  input->compressed = got == 2 &&
                      static_cast<unsigned char>(magic[0]) == 0x1f &&
                      static_cast<unsigned char>(magic[1]) == 0x8b;
  if (input->compressed) {
#ifndef RKFIND_HAVE_ZLIB
    error = "a gzip file, and this build has no zlib to read it";
    return nullptr;
#else
    // 15 + 16: a gzip stream's window and header; one member at a time.
    if (inflateInit2(&input->zs, 15 + 16) != Z_OK) {
      error = std::strerror(ENOMEM);
      return nullptr;
    }
    input->zs_ready = true;
    input->packed.assign(input->head.begin(), input->head.end());
    input->head.clear();
    input->zs.next_in = input->packed.data();
    input->zs.avail_in = static_cast<uInt>(input->packed.size());
#endif
  }
  return input;
}

#ifdef RKFIND_HAVE_ZLIB
namespace {

// Moves the bytes zlib has not taken to the front and reads more after them.
bool read_more_packed(input_file& input, std::string& error) {
  std::vector<unsigned char>& packed = input.packed;
  const std::size_t left = input.zs.avail_in;
  std::memmove(packed.data(), input.zs.next_in, left);
  packed.resize(left + COMPRESSED_READ_BYTES);
  const std::size_t got =
      read_plain(input.fd, reinterpret_cast<char*>(packed.data() + left),
                 COMPRESSED_READ_BYTES, error);
  packed.resize(left + got);
  input.zs.next_in = packed.data();
  input.zs.avail_in = static_cast<uInt>(packed.size());
  if (got == 0) input.source_ended = true;
  return error.empty();
}

std::size_t read_compressed(input_file& input, char* data, std::size_t size,
                            std::string& error) {
  z_stream& zs = input.zs;
  std::size_t done = 0;
  while (done < size) {
    if (zs.avail_in == 0) {
      if (input.source_ended) break;
      if (!read_more_packed(input, error)) break;
      if (zs.avail_in == 0) {
        if (!input.zs_member_done) error = "unexpected end of file";
        break;
      }
    }
    if (input.zs_member_done) {
      // Another member follows; bytes that are no gzip member after a
      // complete one are ignored, as gzip -d ignores trailing garbage
      // of zeros.
      if (zs.avail_in < 2 && !input.source_ended) {
        if (!read_more_packed(input, error)) break;
      }
      if (zs.avail_in >= 1 && zs.next_in[0] != 0x1f) break;
      inflateReset(&zs);
      input.zs_member_done = false;
    }
    const std::size_t ask = std::min<std::size_t>(size - done, 1u << 30);
    zs.next_out = reinterpret_cast<unsigned char*>(data + done);
    zs.avail_out = static_cast<uInt>(ask);
    const int status = inflate(&zs, Z_NO_FLUSH);
    done += ask - zs.avail_out;
    if (status == Z_STREAM_END) {
      input.zs_member_done = true;
      continue;
    }
    if (status == Z_BUF_ERROR && zs.avail_in == 0) continue;  // needs input
    if (status != Z_OK) {
      error = zs.msg != nullptr ? zs.msg : "invalid compressed data";
      break;
    }
  }
  return done;
}

}  // namespace
#endif

std::size_t read_input(input_file& input, char* data, std::size_t size,
                       std::string& error) {
  error.clear();
#ifdef RKFIND_HAVE_ZLIB
  if (input.compressed) return read_compressed(input, data, size, error);
#endif
  std::size_t done = 0;
  if (input.head_used < input.head.size()) {
    done = std::min(size, input.head.size() - input.head_used);
    std::memcpy(data, input.head.data() + input.head_used, done);
    input.head_used += done;
  }
  return done + read_plain(input.fd, data + done, size - done, error);
}

bool is_compressed(const input_file& input) { return input.compressed; }

}  // namespace seq
