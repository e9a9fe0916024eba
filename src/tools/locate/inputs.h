// rkfind-locate's FASTA files, every one opened and checked before any is
// searched, so that a refusal (exit status 2) comes before any row.
#ifndef RKFIND_TOOLS_LOCATE_INPUTS_H
#define RKFIND_TOOLS_LOCATE_INPUTS_H

#include <string>
#include <vector>

#include "seq/fasta.h"

namespace locate {

struct fasta_input {
  std::string display;  // what messages name: as given, "standard input"
  std::string source;   // what open_fasta reads
  // A file after the first that can be opened again from its start (a
  // regular file, or standard input held for several reads) is closed after
  // its check and opened again at its turn: many files cost no memory, no
  // descriptor.
  bool reopen = false;
  seq::fasta_reader reader;
};

// Opens and checks each FASTA file: refuses one that cannot be opened or
// holds no header; a read error is a failed run (exit status 1). Standard
// input named more than once is read each time from its start: where it is
// not a file read from its start, it is held in memory first.
std::vector<fasta_input> open_inputs(const std::vector<std::string>& names);

// Opens a checked file again for its search; fails the run when it cannot.
void open_again(fasta_input& input);

}  // namespace locate

#endif  // RKFIND_TOOLS_LOCATE_INPUTS_H
