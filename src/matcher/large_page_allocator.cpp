#include "matcher/large_page_allocator.h"

#include <sys/mman.h>

namespace matcher::internal {

void* allocate_large_block(std::size_t bytes) {
  // An anonymous mapping takes no file: -1 is the descriptor POSIX asks for.
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       // cppcheck-suppress invalidFunctionArg
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  ::madvise(block, bytes, MADV_HUGEPAGE);  // a hint; fine to be refused
  return block;
}

void free_large_block(void* block, std::size_t bytes) {
  ::munmap(block, bytes);
}

}  // namespace matcher::internal
