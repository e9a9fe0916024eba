// Loading a file as one text: its lines joined, line terminators removed.
#ifndef RKFIND_DRIVER_TEXT_FILE_H
#define RKFIND_DRIVER_TEXT_FILE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace driver {

// Opens the file `name` for reading and returns its descriptor, or -1 when
// it cannot be opened for reading as a file: it does not exist, may not be
// read, is a directory, or the name holds a NUL byte (no path can).
int open_text_file(const std::string& name);

// The text of one query. Its memory is mapped for it and kept from one query
// to the next: writing fresh pages costs about as much as reading a file from
// the page cache, so a run of queries on a large file pays for its pages once.
// Large buffers ask for huge pages, which cost far fewer faults.
struct text_buffer {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

inline std::string_view text_of(const text_buffer& text) {
  return {text.data, text.size};
}

// Makes room for at least `capacity` bytes, keeping the first text.size
// bytes. Throws std::bad_alloc when the memory cannot be had.
void reserve_text(text_buffer& text, std::size_t capacity);
void release_text(text_buffer& text);

// Reads the opened file to its end into `text`, every line feed removed
// together with a carriage return directly before it, so the lines ab and cd
// give the text abcd whatever the line ends; any other carriage return is
// data. Closes the file. A read error part-way through ends the text where it
// happened.
void read_text_file(int fd, text_buffer& text);

// Appends a block just read from a file to the text already kept, removing
// its line ends in place: the block lies at text[kept, kept + block_size) and
// is compacted to start at text[kept]. Returns the new count of kept bytes.
// `pending_cr` says whether the last byte read before this block was a
// carriage return (then text[kept - 1]); it is updated for the next block, so
// a CR LF pair split between two reads is still removed. Start with false.
std::size_t drop_line_ends(char* text, std::size_t kept, std::size_t block_size,
                           bool& pending_cr);

// The same with a memchr per line, on any processor: the reference the
// vector path is tested against.
std::size_t drop_line_ends_portable(char* text, std::size_t kept,
                                    std::size_t block_size, bool& pending_cr);

}  // namespace driver

#endif  // RKFIND_DRIVER_TEXT_FILE_H
