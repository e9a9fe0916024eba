// Positions held for the later queries of a batch until their turns: their
// compact code, the lists that hold them, and the cap on the memory the
// lists take, with the list that would pass it dropped.
#ifndef RKFIND_DRIVER_HELD_ANSWERS_H
#define RKFIND_DRIVER_HELD_ANSWERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/output.h"
#include "driver/text_file.h"

namespace driver {

// Positions kept for a line that is written later, compactly: each is the
// difference from the one before (the first from 0) in a variable-length
// code of 7 bits a byte, so dense matches cost a byte each.
struct held_positions {
  std::string bytes;
  std::uint64_t last = 0;
};

void hold_position(held_positions& held, std::uint64_t position);

// Writes the held positions as write_positions would have written them.
void write_held_positions(output_stream& out, const held_positions& held);

// The positions one pass holds for the queries that asked for one pattern.
struct held_list {
  held_positions positions;
  std::size_t readers = 0;  // queries still to write it
  bool dropped = false;     // passed the cap: its queries search alone
  std::size_t counted = 0;  // its bytes as counted against the cap
  // The file as the pass opened it: a query whose file no longer looks the
  // same at its turn is searched again, as it would have been alone.
  file_version version;
};

// The held lists of a batch and the memory they have taken, under `cap`.
struct held_answers {
  std::vector<held_list> lists;
  std::size_t bytes = 0;
  std::size_t cap = 0;
};

// Holds a position in list `index` unless it is dropped; false when that
// would pass the cap, and the list is dropped. The memory counted is what the
// lists have taken, not only what they use, and a list grows only when the
// larger buffer fits under the cap, so the cap bounds it.
bool hold(held_answers& held, std::size_t index, std::uint64_t position);

// One reader of list `index` is done with it; the last gives its memory back.
void release_reader(held_answers& held, std::size_t index);

}  // namespace driver

#endif  // RKFIND_DRIVER_HELD_ANSWERS_H
