// An allocator for the position lists: large lists get memory of their own,
// in huge pages where the system gives them.
//
// A search that finds a position at nearly every byte writes eight bytes of
// positions per byte of text into fresh memory. Faulting that memory in 4 KiB
// at a time costs more than the search itself on many machines (virtual
// machines above all); 2 MiB pages cost 512 times fewer faults. Such lists
// are also given back to the system the moment they are freed.
#ifndef RKFIND_MATCHER_LARGE_PAGE_ALLOCATOR_H
#define RKFIND_MATCHER_LARGE_PAGE_ALLOCATOR_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace matcher::internal {

// Blocks of at least this size are mapped on their own.
inline constexpr std::size_t LARGE_BLOCK_BYTES = std::size_t{2} << 20;

void* allocate_large_block(std::size_t bytes);
void free_large_block(void* block, std::size_t bytes);

template <typename T>
struct large_page_allocator {
  using value_type = T;

  large_page_allocator() = default;
  template <typename U>
  constexpr large_page_allocator(
      const large_page_allocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T))
      throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    void* block = bytes >= LARGE_BLOCK_BYTES ? allocate_large_block(bytes)
                                             : std::malloc(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= LARGE_BLOCK_BYTES) {
      free_large_block(block, bytes);
    } else {
      std::free(block);
    }
  }

  template <typename U>
  bool operator==(const large_page_allocator<U>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_LARGE_PAGE_ALLOCATOR_H
