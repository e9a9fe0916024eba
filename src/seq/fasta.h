// FASTA records read as a stream: the rule by which a file's bytes become
// sequence is rkfind's (a line feed, or a carriage return and a line feed,
// ends a line and is no part of the text; a lone carriage return is data),
// and a record is opened by a '>' at the start of a line (the file's first
// byte, or one after a line feed). A '>' inside a line is data. Lines before
// the first header belong to no record and are skipped.
//
//   seq::fasta_reader reader = seq::open_fasta("genome.fa", error);
//   seq::fasta_record record;
//   std::string piece;
//   while (seq::next_record(reader, record)) {
//     while (seq::read_sequence(reader, piece, 1 << 20)) { ... piece ... }
//   }
//   if (!reader.error.empty()) { ... a read failed ... }
#ifndef RKFIND_SEQ_FASTA_H
#define RKFIND_SEQ_FASTA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "seq/input.h"
#include "seq/twobit.h"

namespace seq {

struct fasta_record {
  // The header line after '>', without its line end (a carriage return
  // before its line feed is line end; one at the end of the file is kept).
  std::string header;
  // Its first word: the header split at ASCII whitespace (space, tab, line
  // feed, carriage return, vertical tab, form feed), leading whitespace
  // skipped; empty when the header is blank.
  std::string id;
  std::uint64_t number = 0;  // 0-based, in the file's order
};

struct fasta_reader {
  std::string name;  // as given: what messages name
  input_handle input;
  // Bytes read, not yet handed out: [at, end). Left uninitialized until
  // read into: a run on a tiny file should not pay for clearing a MiB.
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::size_t at = 0;
  std::size_t end = 0;
  bool input_ended = false;
  bool at_line_start = true;
  bool in_sequence = false;  // a record's sequence is being read
  std::uint64_t records = 0;
  std::string error;  // the reason of a failed read; empty while none
  // A 2bit genome, read by offsets instead of `input`.
  std::shared_ptr<twobit_file> twobit;
};

// Opens a FASTA input (plain or gzip; "-" is standard input), or a 2bit
// genome (told by its signature, read as records named by their names), and
// reads up to its first header. Sets `error` and returns a reader without input
// when the file cannot be opened (strerror's reason), cannot be read, or holds
// no header ("no FASTA header").
fasta_reader open_fasta(const std::string& name, std::string& error);

// The words a reader's refusal of a file without a header uses.
inline constexpr std::string_view NO_HEADER = "no FASTA header";

// Moves to the next record, skipping what is left of the current one's
// sequence, and reads its header. False at the end of the input, or when a
// read fails (reader.error says why).
bool next_record(fasta_reader& reader, fasta_record& record);

// Replaces `piece` with the next bytes of the current record's sequence,
// line ends dropped, at most `most` of them (most > 0). False, with `piece`
// empty, once the record's sequence has ended (at the next header, the end
// of the input, or a failed read).
bool read_sequence(fasta_reader& reader, std::string& piece, std::size_t most);

// The first word of a header line, as fasta_record::id is made.
std::string first_word(std::string_view header);

}  // namespace seq

#endif  // RKFIND_SEQ_FASTA_H
