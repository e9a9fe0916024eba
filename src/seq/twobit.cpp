#include "seq/twobit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace seq {

namespace {

constexpr std::uint32_t SIGNATURE = 0x1A412743;
constexpr std::uint32_t SWAPPED_SIGNATURE = 0x4327411A;
// Bases decoded, and written, at a time.
constexpr std::uint64_t CHUNK_BASES = std::uint64_t{1} << 20;

struct twobit_file {
  int fd = -1;
  bool swapped = false;
  std::string error;  // the first failure
};

struct twobit_record {
  std::string name;
  std::uint64_t offset = 0;
};

// Spans [start, end) of a record: its N blocks or its mask blocks, sorted.
using spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::uint32_t swap_bytes(std::uint32_t value) {
  return ((value & 0xFFU) << 24) | ((value & 0xFF00U) << 8) |
         ((value >> 8) & 0xFF00U) | (value >> 24);
}

// Reads `size` bytes at `offset`; false (and the file's error set) when the
// file ends before them or the read fails.
bool read_at(twobit_file& file, std::uint64_t offset, void* data,
             std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(file.fd, bytes + done, size - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (file.error.empty()) {
        file.error = got < 0 ? std::strerror(errno) : "truncated 2bit file";
      }
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool read_words(twobit_file& file, std::uint64_t offset,
                std::vector<std::uint32_t>& words, std::size_t count) {
  words.resize(count);
  if (count == 0) return true;
  if (!read_at(file, offset, words.data(), count * 4)) return false;
  if (file.swapped) {
    for (std::uint32_t& word : words) word = swap_bytes(word);
  }
  return true;
}

bool read_word(twobit_file& file, std::uint64_t offset, std::uint32_t& word) {
  std::vector<std::uint32_t> one;
  if (!read_words(file, offset, one, 1)) return false;
  word = one[0];
  return true;
}

// The header and the index: the records' names and offsets, in the index's
// order.
bool read_index(twobit_file& file, std::vector<twobit_record>& records) {
  std::uint32_t signature = 0;
  if (!read_at(file, 0, &signature, 4)) return false;
  if (signature != SIGNATURE && signature != SWAPPED_SIGNATURE) {
    file.error = "not a 2bit file";
    return false;
  }
  file.swapped = signature == SWAPPED_SIGNATURE;
  std::vector<std::uint32_t> header;
  if (!read_words(file, 4, header, 3)) return false;
  const std::uint32_t version = header[0];
  if (version > 1) {
    file.error = "2bit version " + std::to_string(version) + " is not read";
    return false;
  }
  std::uint64_t at = 16;
  for (std::uint32_t i = 0; i < header[1]; ++i) {
    unsigned char size = 0;
    if (!read_at(file, at, &size, 1)) return false;
    twobit_record record;
    record.name.resize(size);
    if (!read_at(file, at + 1, record.name.data(), size)) return false;
    at += 1 + size;
    std::vector<std::uint32_t> offset;
    // Version 1 holds 64-bit offsets, its high word second in file order.
    if (!read_words(file, at, offset, version == 1 ? 2 : 1)) return false;
    record.offset = offset[0];
    if (version == 1) {
      const std::uint64_t high = offset[1];
      record.offset = file.swapped ? (std::uint64_t{offset[0]} << 32) | high
                                   : (high << 32) | offset[0];
    }
    at += version == 1 ? 8 : 4;
    records.push_back(std::move(record));
  }
  return true;
}

// A record's block list at `at` (a count, then starts, then sizes); moves
// `at` past it.
bool read_spans(twobit_file& file, std::uint64_t& at, spans& blocks) {
  std::uint32_t count = 0;
  if (!read_word(file, at, count)) return false;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> sizes;
  if (!read_words(file, at + 4, starts, count) ||
      !read_words(file, at + 4 + std::uint64_t{count} * 4, sizes, count)) {
    return false;
  }
  at += 4 + std::uint64_t{count} * 8;
  blocks.clear();
  blocks.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    blocks.emplace_back(starts[i], std::uint64_t{starts[i]} + sizes[i]);
  }
  std::sort(blocks.begin(), blocks.end());
  return true;
}

// The four bases of each packed byte, the first in its high bits.
std::array<std::array<char, 4>, 256> make_bases() {
  constexpr std::array<char, 4> CODE{'T', 'C', 'A', 'G'};
  std::array<std::array<char, 4>, 256> bases{};
  for (std::size_t byte = 0; byte < 256; ++byte) {
    for (std::size_t i = 0; i < 4; ++i) {
      bases[byte][i] = CODE[(byte >> (6 - 2 * i)) & 3U];
    }
  }
  return bases;
}

// Applies the blocks that overlap [start, start + chunk.size()) with
// `apply(c)`, from block `next` on (moved past those that end in it).
template <typename change>
void apply_spans(const spans& blocks, std::size_t& next, std::uint64_t start,
                 std::string& chunk, change apply) {
  const std::uint64_t end = start + chunk.size();
  while (next < blocks.size() && blocks[next].second <= start) ++next;
  for (std::size_t i = next; i < blocks.size() && blocks[i].first < end; ++i) {
    const std::uint64_t from = std::max(blocks[i].first, start);
    const std::uint64_t to = std::min(blocks[i].second, end);
    for (std::uint64_t at = from; at < to; ++at) {
      chunk[at - start] = apply(chunk[at - start]);
    }
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Writes one record as FASTA. False when the file failed (its error set) or
// the reader has gone (the pipe closed).
bool write_record(twobit_file& file, const twobit_record& record, int out) {
  static const auto BASES = make_bases();
  std::uint32_t size = 0;
  std::uint64_t at = record.offset;
  spans n_blocks;
  spans mask_blocks;
  if (!read_word(file, at, size)) return false;
  at += 4;
  if (!read_spans(file, at, n_blocks) || !read_spans(file, at, mask_blocks)) {
    return false;
  }
  at += 4;  // reserved
  if (!write_all(out, ">" + record.name + "\n")) return false;
  std::string packed;
  std::string chunk;
  std::size_t next_n = 0;
  std::size_t next_mask = 0;
  for (std::uint64_t start = 0; start < size; start += CHUNK_BASES) {
    const std::uint64_t count =
        std::min<std::uint64_t>(CHUNK_BASES, size - start);
    packed.resize((count + 3) / 4);
    if (!read_at(file, at + start / 4, packed.data(), packed.size())) {
      return false;
    }
    chunk.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      chunk[i] = BASES[static_cast<unsigned char>(packed[i / 4])][i % 4];
    }
    apply_spans(n_blocks, next_n, start, chunk, [](char) { return 'N'; });
    apply_spans(mask_blocks, next_mask, start, chunk,
                [](char c) { return static_cast<char>(c - 'A' + 'a'); });
    if (!write_all(out, chunk)) return false;
  }
  return write_all(out, "\n");
}

void decode(twobit_file file, const std::vector<twobit_record>& records,
            int out, const std::shared_ptr<std::string>& error) {
  for (const twobit_record& record : records) {
    if (!write_record(file, record, out)) break;
  }
  *error = file.error;
  ::close(out);
  ::close(file.fd);
}

}  // namespace

bool is_twobit(const std::string& path) {
  // 2bit is read by offsets: only a regular file can be one, and a pipe
  // must not lose its first bytes to the look.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint32_t signature = 0;
  const bool read = ::pread(fd, &signature, 4, 0) == 4;
  ::close(fd);
  return read && (signature == SIGNATURE || signature == SWAPPED_SIGNATURE);
}

fasta_reader open_twobit(const std::string& path, twobit_source& source,
                         std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return {};
  }
  twobit_file file;
  file.fd = fd;
  std::vector<twobit_record> records;
  std::array<int, 2> pipe_ends{};
  if (!read_index(file, records) || ::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
    error = file.error.empty() ? std::strerror(errno) : file.error;
    ::close(file.fd);
    return {};
  }
  source.thread =
      std::thread(decode, file, std::move(records), pipe_ends[1], source.error);
  fasta_reader reader =
      open_fasta("/dev/fd/" + std::to_string(pipe_ends[0]), error);
  ::close(pipe_ends[0]);
  if (!error.empty()) {
    // The thread ends once it has written all, or finds the pipe closed.
    source.thread.join();
    if (error == NO_HEADER) {
      error =
          source.error->empty() ? "no record in the 2bit file" : *source.error;
    }
  }
  return reader;
}

std::string finish_twobit(twobit_source& source) {
  if (source.thread.joinable()) source.thread.join();
  return *source.error;
}

}  // namespace seq
