// Measures what writing fresh memory costs on this machine, with 4 KiB pages
// and with huge pages, against writing the same memory a second time: the
// floor under loading any large text.
//
//   first_touch [MiB]      (default 256)
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

void measure(std::size_t bytes, bool huge_pages) {
  auto start = std::chrono::steady_clock::now();
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  char* memory = static_cast<char*>(mapped);
  if (huge_pages) madvise(memory, bytes, MADV_HUGEPAGE);
  std::memset(memory, 1, bytes);
  const double first = seconds_since(start);
  start = std::chrono::steady_clock::now();
  std::memset(memory, 2, bytes);
  const double second = seconds_since(start);
  std::printf("%-10s first write %.3f s, second write %.3f s\n",
              huge_pages ? "huge pages" : "4 KiB", first, second);
  munmap(memory, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  measure(mib << 20, false);
  measure(mib << 20, true);
  return 0;
}
