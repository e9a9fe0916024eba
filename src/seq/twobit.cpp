/*
 * Decodes a 2bit genome by positioned reads, so no call depends on the descriptor's own offset.
 * open_twobit takes the byte order and offset width from the header; next_twobit_record then walks
 * the index, following each entry to its record and loading that record's blocks;
 * read_twobit_bases unpacks the current record piece by piece. All three share the cursors in
 * twobit_file, so they must run in that order, and a record's pieces come strictly forwards. A
 * record may be left half read, since the index has its own cursor.
 */
#include "seq/twobit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace seq {

namespace {

constexpr std::uint32_t TWOBIT_MAGIC = 0x1A412743;
constexpr char DAMAGED[] = "truncated 2bit file";

// The four bases a packed byte holds, first base in its top bits.
constexpr std::array<std::array<char, 4>, 256> make_decoding() {
  // The top two bits are place 0, hence the shift 6 - 2 * i: byte 0x1B is 00 01 10 11 and decodes
  // to T, C, A, G.
  std::array<std::array<char, 4>, 256> table{};
  constexpr char BASES[] = {'T', 'C', 'A', 'G'};
  for (unsigned byte = 0; byte < 256; ++byte) {
    for (unsigned i = 0; i < 4; ++i) {
      table[byte][i] = BASES[(byte >> (6 - 2 * i)) & 3];
    }
  }
  return table;
}
constexpr std::array<std::array<char, 4>, 256> DECODING = make_decoding();

// Fills all of `data` or fails. pread may return less than asked, so it loops; end of file before
// `size` bytes counts as truncation, and a size of 0 succeeds without reading.
bool read_at(const twobit_file& file, std::uint64_t offset, void* data,
             std::size_t size, std::string& error) {
  auto* bytes = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(file.fd, bytes + done, size - done,
                                static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    if (got == 0) {
      error = DAMAGED;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t to_host(const twobit_file& file, std::uint32_t value) {
  return file.swapped ? __builtin_bswap32(value) : value;
}

bool read_u32(const twobit_file& file, std::uint64_t offset,
              std::uint32_t& value, std::string& error) {
  if (!read_at(file, offset, &value, 4, error)) return false;
  value = to_host(file, value);
  return true;
}

// Reads `count` starts then `count` sizes into sorted [start, end) blocks
// that lie within the record.
bool read_blocks(const twobit_file& file, std::uint64_t& at,
                 std::uint64_t bases,
                 std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks,
                 std::string& error) {
  std::uint32_t count = 0;
  if (!read_u32(file, at, count, error)) return false;
  at += 4;
  // Checked before the vector is sized, so a damaged count cannot ask for more memory than the
  // file could fill. Each block takes 8 bytes: 4 for its start, 4 for its size.
  if (at + std::uint64_t{8} * count > file.size) {
    error = DAMAGED;
    return false;
  }
  std::vector<std::uint32_t> values(std::size_t{2} * count);
  if (count != 0 &&
      !read_at(file, at, values.data(), 8 * std::size_t{count}, error)) {
    return false;
  }
  at += std::uint64_t{8} * count;
  blocks.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t start = to_host(file, values[i]);
    // The sum is made in 64 bits, so a start and size near 2^32 do not wrap. In a record of 100
    // bases, start 90 with size 20 is kept as [90, 100); empty blocks and those starting past the
    // end are dropped.
    const std::uint64_t end = start + to_host(file, values[count + i]);
    if (start < end && start < bases)
      blocks.emplace_back(start, std::min(end, bases));
  }
  // apply_blocks stops at the first block that starts past its piece, which is right only in
  // sorted order.
  std::sort(blocks.begin(), blocks.end());
  return true;
}

// Applies the blocks that overlap [from, from + piece.size()) with `mark`,
// moving `next` past those that end before it.
template <typename marker>
void apply_blocks(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks,
    std::size_t& next, std::uint64_t from, std::string& piece, marker mark) {
  const std::uint64_t to = from + piece.size();
  while (next < blocks.size() && blocks[next].second <= from) ++next;
  // `next` stays on a block that runs past this piece: with a piece [100, 200), block [180, 250)
  // marks its last 20 bases and is met again by the following piece. A block that ended before
  // `from` yields an empty range here.
  for (std::size_t b = next; b < blocks.size() && blocks[b].first < to; ++b) {
    const std::uint64_t start = std::max(blocks[b].first, from);
    const std::uint64_t end = std::min(blocks[b].second, to);
    for (std::uint64_t i = start; i < end; ++i) mark(piece[i - from]);
  }
}

}  // namespace

bool is_twobit(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char first[4];
  const bool found = ::pread(fd, first, 4, 0) == 4 &&
                     is_twobit_magic(std::string_view(first, 4));
  ::close(fd);
  return found;
}

bool is_twobit_magic(std::string_view first_bytes) {
  if (first_bytes.size() < 4) return false;
  std::uint32_t value = 0;
  // Copied out because the bytes of a string_view need not be aligned for a 32-bit read.
  std::memcpy(&value, first_bytes.data(), 4);
  return value == TWOBIT_MAGIC || __builtin_bswap32(value) == TWOBIT_MAGIC;
}

std::string open_twobit(twobit_file& file, int fd) {
  // Stored before any check, so close_twobit releases the descriptor even when opening fails.
  file.fd = fd;
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "a 2bit genome must be a regular file";
  file.size = static_cast<std::uint64_t>(status.st_size);
  std::uint32_t header[4];
  std::string error;
  if (!read_at(file, 0, header, sizeof header, error)) return error;
  // Any word but the native signature is taken as swapped, so the caller must have checked it with
  // is_twobit_magic.
  file.swapped = header[0] != TWOBIT_MAGIC;
  const std::uint32_t version = to_host(file, header[1]);
  if (version > 1) {
    return "2bit version " + std::to_string(version) + " is not read";
  }
  file.long_offsets = version == 1;
  file.records = to_host(file, header[2]);
  file.index_at = 16;
  file.next_index = 0;
  return "";
}

// An index entry is a length byte, the name, then the record's offset in 4 or 8 bytes: a 4-letter
// name at 16 has its offset at 21, and the next entry starts at 25 or 29. At the end of the index
// `error` is left as it was, so it must be empty beforehand to tell the end from a failure.
bool next_twobit_record(twobit_file& file, std::string& name,
                        std::string& error) {
  if (file.next_index == file.records) return false;
  unsigned char length = 0;
  if (!read_at(file, file.index_at, &length, 1, error)) return false;
  name.assign(length, '\0');
  if (!read_at(file, file.index_at + 1, name.data(), length, error))
    return false;
  std::uint64_t at = 0;
  const std::uint64_t offset_at = file.index_at + 1 + length;
  if (file.long_offsets) {
    if (!read_at(file, offset_at, &at, 8, error)) return false;
    if (file.swapped) at = __builtin_bswap64(at);
    file.index_at = offset_at + 8;
  } else {
    std::uint32_t short_at = 0;
    if (!read_u32(file, offset_at, short_at, error)) return false;
    at = short_at;
    file.index_at = offset_at + 4;
  }
  ++file.next_index;
  std::uint32_t bases = 0;
  if (!read_u32(file, at, bases, error)) return false;
  file.bases = bases;
  at += 4;
  if (!read_blocks(file, at, file.bases, file.n_blocks, error) ||
      !read_blocks(file, at, file.bases, file.mask_blocks, error)) {
    return false;
  }
  file.dna_at = at + 4;  // past a reserved word
  // Packed bases are rounded up to whole bytes: 5 bases take 2.
  if (file.dna_at + (file.bases + 3) / 4 > file.size) {
    error = DAMAGED;
    return false;
  }
  // The block cursors only move forwards, so they restart with the base cursor for each record.
  file.at = 0;
  file.n_next = 0;
  file.mask_next = 0;
  return true;
}

bool read_twobit_bases(twobit_file& file, std::string& piece, std::size_t most,
                       std::string& error) {
  piece.clear();
  if (file.at >= file.bases) return false;
  const std::uint64_t from = file.at;
  const std::uint64_t to = std::min<std::uint64_t>(file.bases, from + most);
  const std::uint64_t first_byte = from / 4;
  // A piece need not start or end on a byte boundary. Bases 6 to 12 (from 6, to 13) need packed
  // bytes 1 to 3: 6 and 7 are copied singly, 8 to 11 together, 12 singly. A byte shared by two
  // pieces is read again.
  const std::uint64_t end_byte = (to + 3) / 4;
  file.packed.resize(static_cast<std::size_t>(end_byte - first_byte));
  if (!read_at(file, file.dna_at + first_byte, file.packed.data(),
               file.packed.size(), error)) {
    return false;
  }
  piece.resize(static_cast<std::size_t>(to - from));
  // Base b of the record lies in packed byte b / 4, at place b % 4.
  for (std::uint64_t b = from; b < to;) {
    const auto& four =
        DECODING[static_cast<unsigned char>(file.packed[(b / 4) - first_byte])];
    if (b % 4 == 0 && to - b >= 4) {
      std::memcpy(&piece[static_cast<std::size_t>(b - from)], four.data(), 4);
      b += 4;
      continue;
    }
    piece[static_cast<std::size_t>(b - from)] = four[b % 4];
    ++b;
  }
  apply_blocks(file.n_blocks, file.n_next, from, piece,
               [](char& c) { c = 'N'; });
  // Runs after the N blocks, so that an N inside a mask block ends as 'n'; the other order would
  // put the capital back.
  apply_blocks(file.mask_blocks, file.mask_next, from, piece, [](char& c) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  });
  // Moved only on success: a failed read leaves the cursor where it was.
  file.at = to;
  return true;
}

void close_twobit(twobit_file& file) {
  if (file.fd >= 0) ::close(file.fd);
  // Makes a second close harmless.
  file.fd = -1;
}

}  // namespace seq
