// The code of held positions, and the cap on the memory their lists take.
#include "driver/held_answers.h"

#include <algorithm>
#include <iterator>

namespace driver {

void hold_position(held_positions& held, std::uint64_t position) {
  std::uint64_t step = position - held.last;
  held.last = position;
  while (step >= 0x80) {
    held.bytes.push_back(static_cast<char>(0x80 | (step & 0x7F)));
    step >>= 7;
  }
  held.bytes.push_back(static_cast<char>(step));
}

void write_held_positions(output_stream& out, const held_positions& held) {
  position_digits line;
  std::uint64_t decoded[256];
  std::size_t count = 0;
  std::uint64_t position = 0;
  std::uint64_t step = 0;
  unsigned shift = 0;
  for (const char c : held.bytes) {
    const auto byte = static_cast<unsigned char>(c);
    step |= std::uint64_t{byte & 0x7Fu} << shift;
    shift += 7;
    if ((byte & 0x80) != 0) continue;
    position += step;
    step = 0;
    shift = 0;
    decoded[count++] = position;
    if (count == std::size(decoded)) {
      write_positions(out, line, decoded, count);
      count = 0;
    }
  }
  write_positions(out, line, decoded, count);
}

namespace {

// Room for one more position in its code: ten bytes for 64 bits.
constexpr std::size_t MAX_CODE_BYTES = 10;
// What a list takes from the heap when its code outgrows the string; it
// doubles from there.
constexpr std::size_t FIRST_TAKEN_BYTES = 64;

// Gives a list's memory back to the heap. Assigning an empty list would not:
// a string moved from one that holds its few bytes inside keeps its own
// buffer, and a dropped list would go on taking what the cap no longer
// counts.
void free_positions(held_positions& held) {
  std::string().swap(held.bytes);
  held.last = 0;
}

}  // namespace

// The count is of the memory each list has taken from the heap, and starts at
// 0: a string's first few bytes live inside it, and counting its capacity
// then would give back more at the end than was ever taken. A list of one
// position (most of a guide library's) stays there and takes nothing, so a
// batch of a hundred thousand such lists is not dropped for their overhead.
bool hold(held_answers& held, std::size_t index, std::uint64_t position) {
  held_list& list = held.lists[index];
  if (list.dropped) return false;
  std::string& bytes = list.positions.bytes;
  if (bytes.size() + MAX_CODE_BYTES > bytes.capacity()) {
    const std::size_t grown =
        std::max<std::size_t>(2 * list.counted, FIRST_TAKEN_BYTES);
    if (held.bytes - list.counted + grown > held.cap) {
      held.bytes -= list.counted;
      list.counted = 0;
      free_positions(list.positions);
      list.dropped = true;
      return false;
    }
    bytes.reserve(grown);
    held.bytes += bytes.capacity() - list.counted;
    list.counted = bytes.capacity();
  }
  hold_position(list.positions, position);
  return true;
}

void release_reader(held_answers& held, std::size_t index) {
  held_list& list = held.lists[index];
  if (--list.readers == 0) {
    held.bytes -= list.counted;
    list.counted = 0;
    free_positions(list.positions);
  }
}

}  // namespace driver
