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

namespace {

// Whether the bytes left in the buffer can be taken now: none left, or only
// a carriage return that a line feed may yet follow, wait for the next read.
bool must_read_on(const fasta_reader& reader) {
  return reader.at == reader.end ||
         (reader.end - reader.at == 1 && reader.buffer[reader.at] == '\r' &&
          !reader.input_ended);
}

// The sequence bytes of the line at reader.at that can be taken now: up to
// its line end, less a carriage return before its line feed, or, with no
// line feed in the buffer, less a last carriage return that may yet be one.
struct line_span {
  std::size_t data = 0;    // bytes of sequence
  std::size_t length = 0;  // bytes before the line feed, or in the buffer
  bool ended = false;      // a line feed follows them
};

line_span next_line(const fasta_reader& reader) {
  const char* from = reader.buffer.get() + reader.at;
  const std::size_t size = reader.end - reader.at;
  const void* newline = std::memchr(from, '\n', size);
  line_span span;
  span.ended = newline != nullptr;
  span.length =
      span.ended
          ? static_cast<std::size_t>(static_cast<const char*>(newline) - from)
          : size;
  span.data = span.length;
  const bool waits = span.ended || !reader.input_ended;
  if (waits && span.data > 0 && from[span.data - 1] == '\r') --span.data;
  return span;
}

// Appends what the buffer holds of the sequence, up to `most` bytes in
// `piece`. False when the sequence ends here or `piece` is full.
bool take_line(fasta_reader& reader, std::string& piece, std::size_t most) {
  const line_span span = next_line(reader);
  const std::size_t take = std::min(span.data, most - piece.size());
  piece.append(reader.buffer.get() + reader.at, take);
  if (take == span.data && span.ended) {
    reader.at += span.length + 1;
    reader.at_line_start = true;
    return true;
  }
  reader.at += take;
  if (take > 0) reader.at_line_start = false;
  if (take < span.data) return false;  // the piece is full
  // The line goes on past the buffer (or waits on a carriage return).
  if (reader.at == reader.end || must_read_on(reader)) {
    return refill(reader) || reader.at != reader.end;
  }
  return true;
}

}  // namespace

bool read_sequence(fasta_reader& reader, std::string& piece, std::size_t most) {
  piece.clear();
  if (!reader.in_sequence) return false;
  if (reader.twobit != nullptr) {
    reader.in_sequence =
        read_twobit_bases(*reader.twobit, piece, most, reader.error);
    return reader.in_sequence;
  }
  while (piece.size() < most) {
    if (must_read_on(reader)) {
      if (!refill(reader) && reader.at == reader.end) break;
      continue;
    }
    if (reader.at_line_start && reader.buffer[reader.at] == '>') break;
    if (!take_line(reader, piece, most)) break;
  }
  if (piece.empty()) {
    reader.in_sequence = false;
    return false;
  }
  return true;
}

}  // namespace seq
