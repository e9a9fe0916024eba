#include "seq/fasta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace seq {

namespace {

constexpr std::size_t READ_BYTES = std::size_t{1} << 20;

// Keeps the unread bytes and reads more after them. False when nothing more
// came (the input ended, or failed: reader.error).
bool refill(fasta_reader& reader) {
  if (reader.input_ended || !reader.error.empty()) return false;
  const std::size_t left = reader.end - reader.at;
  if (reader.capacity < left + READ_BYTES) {
    std::unique_ptr<char[]> grown(new char[left + READ_BYTES]);
    if (left > 0)
      std::memcpy(grown.get(), reader.buffer.get() + reader.at, left);
    reader.buffer = std::move(grown);
    reader.capacity = left + READ_BYTES;
  } else if (reader.at > 0 && left > 0) {
    std::memmove(reader.buffer.get(), reader.buffer.get() + reader.at, left);
  }
  char* const buffer = reader.buffer.get();
  const std::size_t got =
      read_input(*reader.input, buffer + left, READ_BYTES, reader.error);
  reader.at = 0;
  reader.end = left + got;
  if (got < READ_BYTES) reader.input_ended = true;
  return got > 0;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// Skips to the next '>' at a line start; false at the input's end.
bool skip_to_header(fasta_reader& reader) {
  while (true) {
    while (reader.at < reader.end) {
      if (reader.at_line_start && reader.buffer[reader.at] == '>') return true;
      const char* from = reader.buffer.get() + reader.at;
      const void* newline = std::memchr(from, '\n', reader.end - reader.at);
      if (newline == nullptr) {
        reader.at = reader.end;
        reader.at_line_start = false;
        break;
      }
      reader.at += static_cast<const char*>(newline) - from + 1;
      reader.at_line_start = true;
    }
    if (!refill(reader)) return false;
  }
}

// Reads the header line at reader.at (which holds '>').
void read_header(fasta_reader& reader, std::string& header) {
  header.clear();
  ++reader.at;  // the '>'
  while (true) {
    const char* from = reader.buffer.get() + reader.at;
    const std::size_t size = reader.end - reader.at;
    const void* newline = std::memchr(from, '\n', size);
    if (newline != nullptr) {
      const std::size_t length =
          static_cast<std::size_t>(static_cast<const char*>(newline) - from);
      header.append(from, length);
      reader.at += length + 1;
      if (!header.empty() && header.back() == '\r') header.pop_back();
      reader.at_line_start = true;
      return;
    }
    header.append(from, size);
    reader.at = reader.end;
    if (!refill(reader)) {
      reader.at_line_start = false;
      return;
    }
  }
}

}  // namespace

std::string first_word(std::string_view header) {
  std::size_t start = 0;
  while (start < header.size() && is_space(header[start])) ++start;
  std::size_t stop = start;
  while (stop < header.size() && !is_space(header[stop])) ++stop;
  return std::string(header.substr(start, stop - start));
}

namespace {

// Opens a 2bit genome when `name` is one; false (and nothing set) when it
// is not, or cannot be told apart here (standard input, a file that cannot
// be opened: the FASTA path reports why).
bool open_if_twobit(fasta_reader& reader, std::string& error) {
  // Only a regular file can be a 2bit genome (it is read by offsets); a
  // FIFO or a device must not be opened twice, as its writer meets only the
  // first reader.
  struct stat status {};
  if (reader.name == "-" || ::stat(reader.name.c_str(), &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    return false;
  }
  const int fd = ::open(reader.name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char first[4];
  if (::pread(fd, first, 4, 0) != 4 ||
      !is_twobit_magic(std::string_view(first, 4))) {
    ::close(fd);
    return false;
  }
  auto file = std::shared_ptr<twobit_file>(new twobit_file, [](twobit_file* f) {
    close_twobit(*f);
    delete f;
  });
  error = open_twobit(*file, fd);
  if (error.empty() && file->records == 0) error = NO_TWOBIT_RECORD;
  if (error.empty()) reader.twobit = std::move(file);
  return true;
}

bool next_twobit(fasta_reader& reader, fasta_record& record) {
  if (!next_twobit_record(*reader.twobit, record.header, reader.error)) {
    return false;
  }
  record.id = first_word(record.header);
  record.number = reader.records++;
  reader.in_sequence = true;
  return true;
}

}  // namespace

fasta_reader open_fasta(const std::string& name, std::string& error) {
  fasta_reader reader;
  reader.name = name;
  if (open_if_twobit(reader, error)) return reader;
  reader.input = open_input(name, error);
  if (reader.input == nullptr) return reader;
  if (!skip_to_header(reader)) {
    error = reader.error.empty() ? std::string(NO_HEADER) : reader.error;
    reader.input.reset();
  }
  return reader;
}

bool next_record(fasta_reader& reader, fasta_record& record) {
  if (reader.twobit != nullptr && reader.error.empty()) {
    return next_twobit(reader, record);
  }
  if (reader.input == nullptr || !reader.error.empty()) return false;
  if (reader.in_sequence) {
    std::string rest;
    while (read_sequence(reader, rest, READ_BYTES)) {
    }
    if (!reader.error.empty()) return false;
  }
  if (!skip_to_header(reader)) return false;
  read_header(reader, record.header);
  record.id = first_word(record.header);
  record.number = reader.records++;
  reader.in_sequence = true;
  return reader.error.empty();
}

bool read_sequence(fasta_reader& reader, std::string& piece, std::size_t most) {
  piece.clear();
  if (!reader.in_sequence) return false;
  if (reader.twobit != nullptr) {
    reader.in_sequence =
        read_twobit_bases(*reader.twobit, piece, most, reader.error);
    return reader.in_sequence;
  }
  while (piece.size() < most) {
    if (reader.at == reader.end ||
        (reader.end - reader.at == 1 && reader.buffer[reader.at] == '\r' &&
         !reader.input_ended)) {
      // A carriage return last in the buffer is a line end only if a line
      // feed follows it: it waits for the next bytes.
      if (!refill(reader)) {
        if (reader.at == reader.end) break;
      }
      continue;
    }
    if (reader.at_line_start && reader.buffer[reader.at] == '>') break;
    const char* from = reader.buffer.get() + reader.at;
    const std::size_t size = reader.end - reader.at;
    const void* newline = std::memchr(from, '\n', size);
    std::size_t line =
        newline != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(newline) - from)
            : size;
    std::size_t data = line;
    if (newline != nullptr && data > 0 && from[data - 1] == '\r') --data;
    if (newline == nullptr && data > 0 && from[data - 1] == '\r' &&
        !reader.input_ended) {
      --data;  // waits to see whether a line feed follows
    }
    const std::size_t take = std::min(data, most - piece.size());
    piece.append(from, take);
    if (take < data || (newline == nullptr && data < line)) {
      reader.at += take;
      reader.at_line_start = false;
      if (take == 0 && data == 0) {
        // Only the waiting carriage return is left: read on.
        if (!refill(reader) && reader.at == reader.end) break;
      }
      if (take < data) break;
      continue;
    }
    reader.at += newline != nullptr ? line + 1 : line;
    reader.at_line_start = newline != nullptr;
  }
  if (piece.empty()) {
    reader.in_sequence = false;
    return false;
  }
  return true;
}

}  // namespace seq
