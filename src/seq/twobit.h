// UCSC's 2bit genomes, read as a stream of records: each record's name is
// its header, its bases come 2 bits each (T, C, A, G), with its N blocks
// read as N and its mask blocks in lower case, as the FASTA file it was
// made from held them. Nothing is inflated whole: a record's bases are
// decoded a piece at a time from their place in the file, which must be a
// regular file (the format is read by offsets).
#ifndef RKFIND_SEQ_TWOBIT_H
#define RKFIND_SEQ_TWOBIT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace seq {

struct twobit_file {
  int fd = -1;
  bool swapped = false;       // written on a machine of the other byte order
  bool long_offsets = false;  // version 1: 64-bit record offsets
  std::uint64_t size = 0;
  std::uint32_t records = 0;
  std::uint32_t next_index = 0;  // index entries read
  std::uint64_t index_at = 16;   // the next index entry's offset
  // The record being read.
  std::uint64_t bases = 0;
  std::uint64_t dna_at = 0;  // its packed bases' offset
  std::uint64_t at = 0;      // the next base to hand out
  std::vector<std::pair<std::uint64_t, std::uint64_t>> n_blocks;  // start, end
  std::vector<std::pair<std::uint64_t, std::uint64_t>> mask_blocks;
  std::size_t n_next = 0;  // the first block that may still matter
  std::size_t mask_next = 0;
  std::string packed;  // scratch
};

// Whether these first bytes of a file are 2bit's signature, in either byte
// order.
bool is_twobit_magic(std::string_view first_bytes);

// Whether `path` is a regular file that starts with 2bit's signature (a
// pipe or a device is never opened to look).
bool is_twobit(const std::string& path);

// The reason given for a 2bit file that holds no record.
inline constexpr std::string_view NO_TWOBIT_RECORD =
    "no record in the 2bit file";

// Reads the file's header from `fd` (which it then owns). Returns an
// error's words, or an empty string.
std::string open_twobit(twobit_file& file, int fd);

// Moves to the next record: its name, and its blocks. False at the end;
// `error` is set when the file is damaged or a read fails.
bool next_twobit_record(twobit_file& file, std::string& name,
                        std::string& error);

// Replaces `piece` with the record's next bases, at most `most`; false once
// the record is done (or on an error, then set).
bool read_twobit_bases(twobit_file& file, std::string& piece, std::size_t most,
                       std::string& error);

void close_twobit(twobit_file& file);

}  // namespace seq

#endif  // RKFIND_SEQ_TWOBIT_H
