// Maps the pipeline's block memory at a huge page boundary.
#include "driver/block_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace driver {
namespace {

// The block memory starts at a huge page boundary: one fault, rather than
// 512, brings in 2 MiB of it where the kernel grants huge pages. Its tail
// past the last whole huge page is a huge page of its own only when it fills
// at least half of one; a smaller tail comes in normal pages, so that a few
// bytes over 4 MiB are not a third huge page for the kernel to clear.
constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
constexpr std::size_t PAGE_BYTES = 4096;
constexpr std::size_t CACHE_LINE_BYTES = 64;

// The least multiple of `unit` that is at least `value`.
std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Maps `bytes` (a multiple of PAGE_BYTES) at a huge page boundary, as
// the kernel backs only aligned 2 MiB ranges with huge pages: a huge page more
// is mapped and the ends beyond the boundaries are given back. Where huge
// pages are refused, the same memory comes in normal pages.
char* map_huge_page_aligned(std::size_t bytes) {
  const std::size_t padded = bytes + HUGE_PAGE_BYTES;
  constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  // An anonymous mapping has no file: its descriptor is -1 by convention.
  // cppcheck-suppress invalidFunctionArg
  void* mapped = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  char* const aligned = start + (round_up(address, HUGE_PAGE_BYTES) - address);
  if (aligned > start)
    ::munmap(start, static_cast<std::size_t>(aligned - start));
  const std::size_t tail =
      static_cast<std::size_t>(start + padded - aligned) - bytes;
  if (tail > 0) ::munmap(aligned + bytes, tail);
  ::madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}

std::size_t arena_bytes(std::size_t used) {
  const std::size_t tail = used % HUGE_PAGE_BYTES;
  return tail >= HUGE_PAGE_BYTES / 2 ? round_up(used, HUGE_PAGE_BYTES)
                                     : round_up(used, PAGE_BYTES);
}

}  // namespace

void reserve_slots(block_arena& arena, std::size_t slots,
                   std::size_t slot_bytes) {
  if (arena.slot_bytes >= slot_bytes) return;
  release_arena(arena);
  // Slots start on cache lines, so that the vector loads of a block's start
  // never straddle two of them.
  const std::size_t stride = round_up(slot_bytes, CACHE_LINE_BYTES);
  arena.mapped = arena_bytes(stride * slots);
  arena.base = map_huge_page_aligned(arena.mapped);
  arena.slot_bytes = slot_bytes;
  arena.slot_stride = stride;
}

void release_arena(block_arena& arena) {
  if (arena.base != nullptr) ::munmap(arena.base, arena.mapped);
  arena = {};
}

}  // namespace driver
