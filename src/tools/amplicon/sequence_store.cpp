#include "tools/amplicon/sequence_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "seq/tool.h"

namespace amplicon {

namespace {

[[noreturn]] void fail_file(const char* what) {
  seq::fail(std::string("cannot ") + what +
            " the temporary file of the sequence: " + std::strerror(errno));
}

// A file in $TMPDIR (else /tmp), unlinked at once: it goes with the process
// however the run ends.
int make_file() {
  const char* folder = std::getenv("TMPDIR");
  std::string path = (folder != nullptr && *folder != '\0') ? folder : "/tmp";
  path += "/rkfind-amplicon.XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) fail_file("make");
  unlink(path.c_str());
  return fd;
}

void write_file(sequence_store& store, std::string_view bytes) {
  if (store.fd < 0) store.fd = make_file();
  std::uint64_t offset = store.held_at - store.file_base;
  while (!bytes.empty()) {
    const ssize_t wrote = pwrite(store.fd, bytes.data(), bytes.size(),
                                 static_cast<off_t>(offset));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) fail_file("write");
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
  store.file_size = std::max(store.file_size, offset);
}

// Empties the file, its disk given back: the bytes from `position` on are
// all in memory.
void empty_file(sequence_store& store, std::uint64_t position) {
  if (store.file_size > 0 && ftruncate(store.fd, 0) != 0) fail_file("empty");
  store.file_size = 0;
  store.file_base = store.file_at = position;
}

void read_file(const sequence_store& store, std::uint64_t from,
               std::uint64_t to, std::string& piece) {
  const std::size_t start = piece.size();
  piece.resize(start + (to - from));
  std::size_t done = 0;
  while (from + done < to) {
    const ssize_t got =
        pread(store.fd, piece.data() + start + done, to - from - done,
              static_cast<off_t>(from + done - store.file_base));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_file("read");
    if (got == 0) {
      errno = EIO;
      fail_file("read");
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

void clear_store(sequence_store& store) {
  store.held.clear();
  store.held_at = store.end = 0;
  empty_file(store, 0);
}

void append_bytes(sequence_store& store, std::string_view bytes) {
  store.held.append(bytes);
  store.end += bytes.size();
  if (store.held.size() <= store.held_bytes) return;
  // Half of the bound stays in memory: each move is worth its write.
  const std::size_t moved = store.held.size() - store.held_bytes / 2;
  write_file(store, std::string_view(store.held).substr(0, moved));
  store.held.erase(0, moved);
  store.held_at += moved;
}

void forget_before(sequence_store& store, std::uint64_t position) {
  if (position <= store.file_at) return;
  if (position >= store.held_at) {
    // The file holds nothing needed: it starts again from here.
    const std::uint64_t cut = std::min(position, store.end) - store.held_at;
    store.held.erase(0, cut);
    store.held_at += cut;
    empty_file(store, store.held_at);
    return;
  }
  // The file's older bytes stay on disk until it empties: rewriting it would
  // cost more than the disk it takes.
  store.file_at = position;
}

void read_bytes(const sequence_store& store, std::uint64_t from,
                std::uint64_t to, std::string& piece) {
  piece.clear();
  if (from < store.held_at) {
    read_file(store, from, std::min(to, store.held_at), piece);
    from = store.held_at;
  }
  if (from < to) {
    piece.append(store.held, from - store.held_at, to - from);
  }
}

void close_store(sequence_store& store) {
  if (store.fd >= 0) close(store.fd);
  store.fd = -1;
}

}  // namespace amplicon
