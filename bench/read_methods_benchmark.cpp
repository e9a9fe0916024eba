// How a block of a file in the page cache is best brought into reach: a
// pread into a buffer that is reused, or a read-only mapping of the block's
// range (with and without MAP_POPULATE), or one mapping of the whole file.
// One or two threads take the file's 1 MiB blocks in turn and pass over
// every byte (a memchr for line feeds, as light as a pass can be), so that
// what differs is the cost of getting at the bytes.
//
//   read_methods_benchmark FILE pread|map|map_populate|whole|whole_populate
//   THREADS
//
// Prints the wall time, the CPU time (user + system) and the minor page
// faults of the whole process. Run it on a file that was just read, so that
// it is in the page cache.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;

std::size_t count_line_feeds(const char* bytes, std::size_t size) {
  std::size_t count = 0;
  const char* const end = bytes + size;
  for (const char* at = bytes;
       (at = static_cast<const char*>(std::memchr(
            at, '\n', static_cast<std::size_t>(end - at)))) != nullptr;
       ++at) {
    ++count;
  }
  return count;
}

struct run_settings {
  int fd = -1;
  std::string method;
  std::size_t blocks = 0;
  const char* whole = nullptr;  // the whole file, for the whole-file methods
};

std::size_t pass_over_block(const run_settings& run, std::size_t block,
                            char* buffer) {
  const off_t offset = static_cast<off_t>(block * BLOCK_BYTES);
  if (run.method == "pread") {
    const ssize_t got = ::pread(run.fd, buffer, BLOCK_BYTES, offset);
    return count_line_feeds(buffer,
                            got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  if (run.method == "map" || run.method == "map_populate") {
    const int flags =
        MAP_PRIVATE | (run.method == "map_populate" ? MAP_POPULATE : 0);
    void* mapped =
        ::mmap(nullptr, BLOCK_BYTES, PROT_READ, flags, run.fd, offset);
    if (mapped == MAP_FAILED) std::exit(1);
    const std::size_t count =
        count_line_feeds(static_cast<const char*>(mapped), BLOCK_BYTES);
    ::munmap(mapped, BLOCK_BYTES);
    return count;
  }
  return count_line_feeds(run.whole + block * BLOCK_BYTES, BLOCK_BYTES);
}

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) +
         static_cast<double>(time.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: read_methods_benchmark FILE "
                 "pread|map|map_populate|whole|whole_populate THREADS\n");
    return 2;
  }
  run_settings run;
  run.method = argv[2];
  const int threads = std::max(std::atoi(argv[3]), 1);
  run.fd = ::open(argv[1], O_RDONLY);
  struct stat info {};
  if (run.fd < 0 || ::fstat(run.fd, &info) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  run.blocks = size / BLOCK_BYTES;

  const auto start = std::chrono::steady_clock::now();
  if (run.method == "whole" || run.method == "whole_populate") {
    const int flags =
        MAP_PRIVATE | (run.method == "whole_populate" ? MAP_POPULATE : 0);
    void* mapped = ::mmap(nullptr, size, PROT_READ, flags, run.fd, 0);
    if (mapped == MAP_FAILED) return 1;
    run.whole = static_cast<const char*>(mapped);
  }
  std::atomic<std::size_t> next_block{0};
  std::atomic<std::size_t> line_feeds{0};
  const auto work = [&] {
    std::vector<char> buffer(BLOCK_BYTES);
    for (std::size_t block; (block = next_block++) < run.blocks;) {
      line_feeds += pass_over_block(run, block, buffer.data());
    }
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  if (run.whole != nullptr) ::munmap(const_cast<char*>(run.whole), size);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "%-15s %d thread(s): wall %.4f s, CPU %.4f s, %ld page faults (%zu line "
      "feeds)\n",
      run.method.c_str(), threads, wall,
      seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_minflt,
      line_feeds.load());
  return 0;
}
