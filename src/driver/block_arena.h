// The memory the pipeline reads its blocks into: one mapping for all of a
// pool's slots, aligned for huge pages, never filled by the program (each
// byte is written by a read before it is looked at), kept from file to file.
#ifndef RKFIND_DRIVER_BLOCK_ARENA_H
#define RKFIND_DRIVER_BLOCK_ARENA_H

#include <cstddef>

namespace driver {

struct block_arena {
  char* base = nullptr;
  std::size_t mapped = 0;
  std::size_t slot_bytes = 0;   // the largest block each slot can hold
  std::size_t slot_stride = 0;  // bytes from one slot's start to the next
};

// Gives each of `slots` slots room for `slot_bytes` bytes, mapping the arena
// anew only when it is too small (a longer pattern), so that the blocks of a
// run reuse pages that are already in. Slot s starts at base + s *
// slot_stride, on a cache line. Throws std::bad_alloc when memory is refused.
void reserve_slots(block_arena& arena, std::size_t slots,
                   std::size_t slot_bytes);

void release_arena(block_arena& arena);

}  // namespace driver

#endif  // RKFIND_DRIVER_BLOCK_ARENA_H
