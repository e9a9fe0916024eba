#include "seq/input.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef RKFIND_HAVE_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace seq {

namespace {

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

#ifdef RKFIND_HAVE_ZLIB
namespace {

// Compressed bytes are read this many at a time, and inflated into pieces
// of about this many bytes, a few of them ahead of the reader.
constexpr std::size_t PACKED_READ_BYTES = std::size_t{1} << 20;
constexpr std::size_t PIECE_BYTES = std::size_t{4} << 20;
constexpr std::size_t PIECES_AHEAD = 3;

// A gzip input inflated on a thread of its own, a few pieces ahead of the
// reader, so that inflating and searching overlap. Members follow one
// another (bgzip writes many); where they are BGZF blocks (an extra field
// `BC` holding each block's size), a run of them is inflated on every core
// at once, each block being a whole deflate stream of its own.
struct inflater {
  int fd = -1;
  // Compressed bytes read and not yet inflated: packed[packed_at, end).
  std::vector<unsigned char> packed;
  std::size_t packed_at = 0;
  bool source_ended = false;
  z_stream zs{};
  bool zs_ready = false;
  bool in_member = false;  // a streamed member has begun and not ended
  unsigned workers = 1;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> ready;
  bool finished = false;  // no more pieces will come
  bool closing = false;
  std::string error;
  std::thread thread;
  std::string current;  // the piece being handed out
  std::size_t current_at = 0;
};

std::size_t packed_left(const inflater& in) {
  return in.packed.size() - in.packed_at;
}

// Makes at least `want` compressed bytes available, unless the file ends.
bool need_packed(inflater& in, std::size_t want, std::string& error) {
  while (packed_left(in) < want && !in.source_ended) {
    in.packed.erase(
        in.packed.begin(),
        in.packed.begin() + static_cast<std::ptrdiff_t>(in.packed_at));
    in.packed_at = 0;
    const std::size_t had = in.packed.size();
    const std::size_t ask = std::max(PACKED_READ_BYTES, want - had);
    in.packed.resize(had + ask);
    const std::size_t got = read_plain(
        in.fd, reinterpret_cast<char*>(in.packed.data() + had), ask, error);
    in.packed.resize(had + got);
    if (!error.empty()) return false;
    if (got < ask) in.source_ended = true;
  }
  return true;
}

std::uint32_t little_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The size of the BGZF block at `at` (its whole member), or 0 when the
// member there is not one.
std::size_t bgzf_block_size(const unsigned char* at, std::size_t left) {
  if (left < 18 || at[0] != 0x1f || at[1] != 0x8b || at[2] != 8 ||
      (at[3] & 4) == 0) {
    return 0;
  }
  const std::size_t extra = little_endian(at + 10, 2);
  if (left < 12 + extra) return 0;
  for (std::size_t field = 0; field + 4 <= extra;) {
    const unsigned char* sub = at + 12 + field;
    const std::size_t length = little_endian(sub + 2, 2);
    if (sub[0] == 'B' && sub[1] == 'C' && length == 2) {
      return static_cast<std::size_t>(little_endian(sub + 4, 2)) + 1;
    }
    field += 4 + length;
  }
  return 0;
}

struct bgzf_block {
  std::size_t member_at;  // its offset from packed_at
  std::size_t size;
  std::size_t out_at;  // where its bytes go in the piece
  std::size_t out_size;
  const unsigned char* member = nullptr;
};

// Inflates one BGZF block into `out`, checking its length and CRC as gzip
// does. Returns an error's words, or nothing.
const char* inflate_block(const bgzf_block& block, unsigned char* out) {
  const std::size_t extra = little_endian(block.member + 10, 2);
  const std::size_t header = 12 + extra;
  if (block.size < header + 8) return "invalid compressed data";
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return "out of memory";
  zs.next_in = const_cast<unsigned char*>(block.member + header);
  zs.avail_in = static_cast<uInt>(block.size - header - 8);
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(block.out_size);
  const int status = inflate(&zs, Z_FINISH);
  const std::size_t made = block.out_size - zs.avail_out;
  inflateEnd(&zs);
  if (status != Z_STREAM_END || made != block.out_size) {
    return "invalid compressed data";
  }
  const std::uint32_t crc = little_endian(block.member + block.size - 8, 4);
  if (crc32(0, out, static_cast<uInt>(made)) != crc) {
    return "invalid compressed data (crc error)";
  }
  return nullptr;
}

// Inflates the run of BGZF blocks at the front of the packed bytes into one
// piece, on every core. False when the front holds no BGZF block.
bool inflate_bgzf_run(inflater& in, std::string& piece, std::string& error) {
  // Offsets are kept from packed_at: reading more may move the bytes.
  std::vector<bgzf_block> blocks;
  std::size_t out_size = 0;
  std::size_t at = 0;
  while (out_size < PIECE_BYTES) {
    if (!need_packed(in, at + 18, error)) return false;
    const std::size_t size =
        bgzf_block_size(in.packed.data() + in.packed_at + at,
                        packed_left(in) - std::min(at, packed_left(in)));
    if (size == 0) break;
    if (!need_packed(in, at + size, error)) return false;
    if (packed_left(in) < at + size) {
      error = "unexpected end of file";
      return false;
    }
    const std::size_t isize =
        little_endian(in.packed.data() + in.packed_at + at + size - 4, 4);
    blocks.push_back({at, size, out_size, isize});
    out_size += isize;
    at += size;
  }
  if (blocks.empty()) return false;
  for (bgzf_block& block : blocks) {
    block.member = in.packed.data() + in.packed_at + block.member_at;
  }
  piece.resize(out_size);
  auto* out = reinterpret_cast<unsigned char*>(piece.data());
  const char* failed = nullptr;
  std::mutex failure_lock;
  auto inflate_share = [&](std::size_t first) {
    for (std::size_t b = first; b < blocks.size(); b += in.workers) {
      const char* why = inflate_block(blocks[b], out + blocks[b].out_at);
      if (why != nullptr) {
        const std::lock_guard<std::mutex> held(failure_lock);
        if (failed == nullptr) failed = why;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned w = 1; w < in.workers && w < blocks.size(); ++w) {
    helpers.emplace_back(inflate_share, w);
  }
  inflate_share(0);
  for (std::thread& helper : helpers) helper.join();
  if (failed != nullptr) {
    error = failed;
    return false;
  }
  in.packed_at += at;
  return true;
}

// Inflates the members at the front as one stream, up to a piece.
// What comes after a member: another member (begun, and true), BGZF
// blocks that the run after this piece inflates, or the end of the input.
enum class next_member { begun, bgzf, none, failed };

next_member begin_member(inflater& in, bool piece_begun, std::string& error) {
  if (!need_packed(in, 2, error)) return next_member::failed;
  // Bytes after the last member that begin no other are ignored, as gzip -d
  // ignores trailing zeros.
  if (packed_left(in) < 2 || in.packed[in.packed_at] != 0x1f ||
      in.packed[in.packed_at + 1] != 0x8b) {
    in.packed_at = in.packed.size();
    return next_member::none;
  }
  if (piece_begun &&
      bgzf_block_size(in.packed.data() + in.packed_at, packed_left(in)) != 0) {
    return next_member::bgzf;
  }
  if (!in.zs_ready) {
    if (inflateInit2(&in.zs, 15 + 16) != Z_OK) {
      error = std::strerror(ENOMEM);
      return next_member::failed;
    }
    in.zs_ready = true;
  } else {
    inflateReset(&in.zs);
  }
  in.in_member = true;
  return next_member::begun;
}

// One call of inflate into piece[made, PIECE_BYTES). False on an error.
bool inflate_some(inflater& in, std::string& piece, std::size_t& made,
                  std::string& error) {
  z_stream& zs = in.zs;
  if (packed_left(in) == 0 && !need_packed(in, 1, error)) return false;
  if (packed_left(in) == 0) {
    error = "unexpected end of file";
    return false;
  }
  zs.next_in = in.packed.data() + in.packed_at;
  zs.avail_in =
      static_cast<uInt>(std::min<std::size_t>(packed_left(in), 1u << 30));
  zs.next_out = reinterpret_cast<unsigned char*>(piece.data() + made);
  zs.avail_out = static_cast<uInt>(PIECE_BYTES - made);
  const uInt offered = zs.avail_in;
  const int status = inflate(&zs, Z_NO_FLUSH);
  in.packed_at += offered - zs.avail_in;
  made = PIECE_BYTES - zs.avail_out;
  if (status == Z_STREAM_END) {
    in.in_member = false;
    return true;
  }
  if (status == Z_BUF_ERROR && zs.avail_in == 0) {
    if (in.source_ended) {
      error = "unexpected end of file";
      return false;
    }
    return need_packed(in, packed_left(in) + 1, error);
  }
  if (status != Z_OK) {
    error = zs.msg != nullptr ? zs.msg : "invalid compressed data";
    return false;
  }
  return true;
}

// Inflates the members at the front as one stream, up to a piece.
bool inflate_stream(inflater& in, std::string& piece, std::string& error) {
  piece.resize(PIECE_BYTES);
  std::size_t made = 0;
  while (made < PIECE_BYTES) {
    if (!in.in_member) {
      const next_member next = begin_member(in, made > 0, error);
      if (next == next_member::failed) return false;
      if (next != next_member::begun) break;
    }
    if (!inflate_some(in, piece, made, error)) return false;
  }
  piece.resize(made);
  return true;
}

// The next piece; empty at the end of the input.
bool inflate_piece(inflater& in, std::string& piece, std::string& error) {
  piece.clear();
  if (!in.in_member) {
    if (!need_packed(in, 18, error)) return false;
    if (bgzf_block_size(in.packed.data() + in.packed_at, packed_left(in)) !=
        0) {
      if (inflate_bgzf_run(in, piece, error)) return true;
      if (!error.empty()) return false;
    }
  }
  return inflate_stream(in, piece, error);
}

void inflate_ahead(inflater& in) {
  while (true) {
    std::string piece;
    std::string error;
    const bool ok = inflate_piece(in, piece, error);
    std::unique_lock<std::mutex> held(in.lock);
    if (!ok || piece.empty()) {
      in.error = error;
      in.finished = true;
      in.changed.notify_all();
      return;
    }
    in.ready.push_back(std::move(piece));
    in.changed.notify_all();
    in.changed.wait(
        held, [&in] { return in.closing || in.ready.size() < PIECES_AHEAD; });
    if (in.closing) return;
  }
}

std::size_t read_inflated(inflater& in, char* data, std::size_t size,
                          std::string& error) {
  std::size_t done = 0;
  while (done < size) {
    if (in.current_at == in.current.size()) {
      std::unique_lock<std::mutex> held(in.lock);
      in.changed.wait(held, [&in] { return in.finished || !in.ready.empty(); });
      if (in.ready.empty()) {
        error = in.error;
        break;
      }
      in.current = std::move(in.ready.front());
      in.ready.pop_front();
      in.current_at = 0;
      in.changed.notify_all();
    }
    const std::size_t take =
        std::min(size - done, in.current.size() - in.current_at);
    std::copy_n(in.current.data() + in.current_at, take, data + done);
    in.current_at += take;
    done += take;
  }
  return done;
}

void stop_inflater(inflater& in) {
  {
    const std::lock_guard<std::mutex> held(in.lock);
    in.closing = true;
  }
  in.changed.notify_all();
  if (in.thread.joinable()) in.thread.join();
  if (in.zs_ready) inflateEnd(&in.zs);
}

}  // namespace
#endif

// The first bytes, read to tell gzip from plain bytes, are kept and handed
// on before the rest: a pipe cannot be read twice. A gzip input is inflated
// from the descriptor as it is read, so a compressed pipe streams like a
// file.
struct input_file {
  int fd = -1;
  bool owns_fd = false;
  bool compressed = false;
  std::string head;  // plain bytes not yet handed out
  std::size_t head_used = 0;
#ifdef RKFIND_HAVE_ZLIB
  std::unique_ptr<inflater> inflating;
#endif
};

void input_closer::operator()(input_file* input) const {
#ifdef RKFIND_HAVE_ZLIB
  if (input->inflating != nullptr) stop_inflater(*input->inflating);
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
  if (!input->compressed) return input;
#ifndef RKFIND_HAVE_ZLIB
  error = "a gzip file, and this build has no zlib to read it";
  return nullptr;
#else
  auto in = std::make_unique<inflater>();
  in->fd = input->fd;
  in->packed.assign(input->head.begin(), input->head.end());
  in->workers = std::max(1u, std::thread::hardware_concurrency());
  input->head.clear();
  inflater& started = *in;
  input->inflating = std::move(in);
  started.thread = std::thread(inflate_ahead, std::ref(started));
  return input;
#endif
}

std::size_t read_input(input_file& input, char* data, std::size_t size,
                       std::string& error) {
  error.clear();
#ifdef RKFIND_HAVE_ZLIB
  if (input.inflating != nullptr) {
    return read_inflated(*input.inflating, data, size, error);
  }
#endif
  std::size_t done = 0;
  if (input.head_used < input.head.size()) {
    done = std::min(size, input.head.size() - input.head_used);
    std::copy_n(input.head.data() + input.head_used, done, data);
    input.head_used += done;
  }
  return done + read_plain(input.fd, data + done, size - done, error);
}

bool is_compressed(const input_file& input) { return input.compressed; }

}  // namespace seq
