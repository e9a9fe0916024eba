// Loading a file as one text: its lines joined, line terminators removed.
#ifndef RKFIND_DRIVER_TEXT_FILE_H
#define RKFIND_DRIVER_TEXT_FILE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace driver {

// A file opened for reading. `regular_size` is the size a regular file
// reported when it was opened, which may be wrong: /proc and sysfs files
// report 0, and a log still being written grows. Other files (pipes, FIFOs,
// devices) have no size and are read in order to their end.
struct text_source {
  int fd = -1;
  bool regular = false;
  std::uint64_t regular_size = 0;
  std::uint64_t device = 0;  // with `inode`, which file this is
  std::uint64_t inode = 0;
  // The modification and status change times when it was opened, in
  // nanoseconds: with the size, what tells a later look at the name that the
  // bytes may have changed since.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

// Opens the file `name` for reading; fd is -1 when it cannot be opened for
// reading as a file: it does not exist, may not be read, is a directory, or
// the name holds a NUL byte (no path can).
text_source open_text_file(const std::string& name);

// Which regular file of nonzero size the name leads to, without opening it
// (a FIFO would wait for a writer): its device and inode, or nothing for
// anything else. Two names that give the same answer read the same bytes.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const file_identity&, const file_identity&) = default;
};
std::optional<file_identity> sized_regular_file(const std::string& name);

// A regular file as one look at it saw it. Two looks that agree saw the same
// bytes, unless the file was rewritten to the same size within one tick of
// its clock, which no look can tell.
struct file_version {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const file_version&, const file_version&) = default;
};

// The version of a regular file as it was opened.
file_version version_when_opened(const text_source& source);

// The version of the regular file the name leads to now, without opening it;
// nothing for anything else or a name that leads nowhere.
std::optional<file_version> current_version(const std::string& name);

// Reads up to `size` bytes, at `offset` for a regular file and from the
// current position otherwise, retrying short reads until `size` bytes are in,
// the file ends or a read fails. Returns the bytes read: fewer than `size`
// means the file ended (or failed) there. `error` is set to the errno of a
// failed read, and to 0 when none failed.
std::size_t read_fully(const text_source& source, std::uint64_t offset,
                       char* data, std::size_t size, int& error);

// Appends a block just read from a file to the text already kept, removing
// its line ends in place: the block lies at text[kept, kept + block_size) and
// is compacted to start at text[kept]. Returns the new count of kept bytes.
// `pending_cr` says whether the last byte read before this block was a
// carriage return (then text[kept - 1]); it is updated for the next block, so
// a CR LF pair split between two reads is still removed. Start with false.
// With `fold_case`, ASCII letters are folded to one case in the same pass
// (as fold_ascii_case does), so that a search ignores case at little cost.
std::size_t drop_line_ends(char* text, std::size_t kept, std::size_t block_size,
                           bool& pending_cr, bool fold_case = false);

// The same with a memchr per line, on any processor: the reference the
// vector path is tested against.
std::size_t drop_line_ends_portable(char* text, std::size_t kept,
                                    std::size_t block_size, bool& pending_cr,
                                    bool fold_case = false);

// Folds the ASCII letters a to z to upper case; every other byte, 0x80 and
// above included, stays as it is. Patterns are folded with this, texts as
// their line ends are dropped.
void fold_ascii_case(std::string& bytes);

}  // namespace driver

#endif  // RKFIND_DRIVER_TEXT_FILE_H
