// Loading a file as one text: its lines joined, line terminators removed.
#ifndef RKFIND_DRIVER_TEXT_FILE_H
#define RKFIND_DRIVER_TEXT_FILE_H

#include <cstddef>
#include <string>

namespace driver {

// Opens the file `name` for reading and returns its descriptor, or -1 when
// it cannot be opened for reading as a file: it does not exist, may not be
// read, is a directory, or the name holds a NUL byte (no path can).
int open_text_file(const std::string& name);

// Reads the opened file to its end into `text`, every line feed removed
// together with a carriage return directly before it, so the lines ab and cd
// give the text abcd whatever the line ends; any other carriage return is
// data. Closes the file. A read error part-way through ends the text where it
// happened. The capacity of `text` is kept and reused.
void read_text_file(int fd, std::string& text);

// Appends a block just read from a file to the text already kept, removing
// its line ends in place: the block lies at text[kept, kept + block_size) and
// is compacted to start at text[kept]. Returns the new count of kept bytes.
// `pending_cr` says whether the last byte read before this block was a
// carriage return (then text[kept - 1]); it is updated for the next block, so
// a CR LF pair split between two reads is still removed. Start with false.
std::size_t drop_line_ends(char* text, std::size_t kept,
                           std::size_t block_size, bool& pending_cr);

}  // namespace driver

#endif  // RKFIND_DRIVER_TEXT_FILE_H
