// UCSC's 2bit genome files read as FASTA: a thread decodes the records, in
// the order of the file's index, into FASTA text (`>NAME`, a line feed, the
// sequence on one line: its N blocks as N, its mask blocks in lower case)
// written into a pipe, which a fasta_reader reads as it reads any input.
// Nothing is inflated whole: a record is decoded a MiB of bases at a time.
//
//   seq::twobit_source source;
//   seq::fasta_reader reader = seq::open_twobit("hg38.2bit", source, error);
//   ... search_records(reader, ...) ...
//   std::string failed = seq::finish_twobit(source);  // "" when read whole
#ifndef RKFIND_SEQ_TWOBIT_H
#define RKFIND_SEQ_TWOBIT_H

#include <memory>
#include <string>
#include <thread>

#include "seq/fasta.h"

namespace seq {

// Whether the file is a regular file that starts with 2bit's signature, in
// either byte order (a pipe is never looked at).
bool is_twobit(const std::string& path);

// The decoding thread and its outcome.
struct twobit_source {
  std::thread thread;
  std::shared_ptr<std::string> error = std::make_shared<std::string>();
};

// Opens a 2bit file for reading as FASTA. Sets `error` (and returns a reader
// without input) when the file cannot be opened or its header is not 2bit.
fasta_reader open_twobit(const std::string& path, twobit_source& source,
                         std::string& error);

// Once the reader has reached its end: waits for the thread and returns why
// the decoding stopped early (a truncated or inconsistent file, a read
// error), or "" when every record was decoded.
std::string finish_twobit(twobit_source& source);

}  // namespace seq

#endif  // RKFIND_SEQ_TWOBIT_H
