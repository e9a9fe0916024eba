// Writes the deterministic data files of the whole-run benchmark.
//
//   make_data fasta BYTES FILE     one FASTA record, 70-byte lines of ACGT
//   make_data same BYTES FILE      70-byte lines of 'a': every window matches
//   "a" make_data english BYTES FILE   English-like words in lines of about 80
//   bytes
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::uint64_t next_random(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::string make_lines(const char* kind, std::size_t bytes) {
  std::string data;
  data.reserve(bytes + 128);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  if (std::strcmp(kind, "fasta") == 0) data += ">chrB benchmark sequence\n";
  static const char* const words[] = {
      "the",  "of",   "and",  "a",     "to",   "in",   "is",   "you",  "that",
      "it",   "he",   "was",  "for",   "on",   "are",  "as",   "with", "his",
      "they", "at",   "be",   "this",  "have", "from", "or",   "one",  "had",
      "by",   "word", "but",  "not",   "what", "all",  "were", "we",   "when",
      "your", "can",  "said", "there", "use"};
  std::size_t line = 0;
  while (data.size() < bytes) {
    if (std::strcmp(kind, "english") == 0) {
      data += words[next_random(state) % (sizeof words / sizeof words[0])];
      line += 4;
      if (line >= 76) {
        data += ".\n";
        line = 0;
      } else {
        data += ' ';
      }
      continue;
    }
    const std::uint64_t r = next_random(state);
    for (int k = 0; k < 32 && data.size() < bytes; ++k) {
      data += std::strcmp(kind, "same") == 0 ? 'a' : "ACGT"[(r >> (2 * k)) & 3];
      if (++line == 70) {
        data += '\n';
        line = 0;
      }
    }
  }
  data.resize(bytes - 1);
  data += '\n';
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_data fasta|same|english BYTES FILE\n");
    return 2;
  }
  const std::string data =
      make_lines(argv[1], std::strtoull(argv[2], nullptr, 10));
  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr ||
      std::fwrite(data.data(), 1, data.size(), out) != data.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
