// Reading the bytes of an input file: a named file or standard input ("-"),
// plain or gzip-compressed (bgzip's block gzip included, as it is gzip),
// told apart by its first bytes, never by its name.
#ifndef RKFIND_SEQ_INPUT_H
#define RKFIND_SEQ_INPUT_H

#include <cstddef>
#include <memory>
#include <string>

namespace seq {

struct input_file;
struct input_closer {
  void operator()(input_file* input) const;
};
using input_handle = std::unique_ptr<input_file, input_closer>;

// Opens `name` ("-" is standard input) for reading. On failure returns null
// and sets `error` to the reason (strerror's text).
input_handle open_input(const std::string& name, std::string& error);

// Reads up to `size` bytes (inflated, for a compressed file), retrying short
// reads: fewer than `size` means the input ended, or failed. Returns the
// bytes read; sets `error` to the reason of a failed read, and leaves it
// empty otherwise.
std::size_t read_input(input_file& input, char* data, std::size_t size,
                       std::string& error);

// Whether the input is gzip-compressed.
bool is_compressed(const input_file& input);

}  // namespace seq

#endif  // RKFIND_SEQ_INPUT_H
