// The bytes of one record's sequence that products still need: the newest
// in memory, and, once more than a bound is held, the older ones in a
// temporary file (unlinked at once), so that a product of any length (a
// whole chromosome with --max-length 0) is read back without holding it.
// The input may be a pipe or a gzip stream: nothing is read from it twice.
//
//   sequence_store store;  store.held_bytes = 16 << 20;
//   append_bytes(store, block);          // the record's next bytes
//   forget_before(store, oldest_needed); // what no product can use any more
//   read_bytes(store, 10, 20, piece);    // bytes [10, 20)
#ifndef RKFIND_TOOLS_AMPLICON_SEQUENCE_STORE_H
#define RKFIND_TOOLS_AMPLICON_SEQUENCE_STORE_H

#include <cstdint>
#include <string>
#include <string_view>

namespace amplicon {

struct sequence_store {
  // Bytes held in memory before the older ones go to the file.
  std::uint64_t held_bytes = std::uint64_t{16} << 20;
  std::string held;  // the record's bytes [held_at, end)
  std::uint64_t held_at = 0;
  int fd = -1;  // the file, made when first needed
  // The file holds the record's bytes [file_at, held_at), the byte at
  // position p at offset p - file_base; file_at == held_at when it is empty.
  std::uint64_t file_base = 0;
  std::uint64_t file_at = 0;
  std::uint64_t file_size = 0;  // what it takes on disk
  std::uint64_t end = 0;        // the bytes appended so far
};

// Empties the store for a new record (the file is kept, emptied).
void clear_store(sequence_store& store);

// Appends the record's next bytes; the oldest held go to the file when more
// than held_bytes are held. Fails the run (exit 1) when the file cannot be
// written.
void append_bytes(sequence_store& store, std::string_view bytes);

// Drops the bytes before `position`: no product will read them.
void forget_before(sequence_store& store, std::uint64_t position);

// Replaces `piece` with the bytes [from, to), which the store still holds.
void read_bytes(const sequence_store& store, std::uint64_t from,
                std::uint64_t to, std::string& piece);

// Closes the file.
void close_store(sequence_store& store);

}  // namespace amplicon

#endif  // RKFIND_TOOLS_AMPLICON_SEQUENCE_STORE_H
