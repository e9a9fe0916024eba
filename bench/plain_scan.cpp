// The plain 2-bit scan the near search is held to: each pattern compared
// with every window of the joined text in turn, one pattern at a time and
// without SIMD, a window as a 2-bit code of its bases and a mask of its
// bytes that are no base, an XOR and a bit count per pattern and window.
// A byte other than A, C, G or T counts as a difference, as rkfind counts
// it against a base; -i folds the text to upper case first and --iupac
// reads a U as T, as rkfind does. Patterns are plain A, C, G and T of up to
// 32 bases, one a line on standard input; for each it writes rkfind's line
// of positions.
//
//   plain_scan [-i] [--iupac] K FILE < patterns
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t LOW_BITS = 0x5555555555555555u;

int base_code(char c) {
  switch (c) {
    case 'A':
      return 0;
    case 'C':
      return 1;
    case 'G':
      return 2;
    case 'T':
      return 3;
    default:
      return -1;
  }
}

// The file's lines joined, their line ends removed.
std::string joined_text(const char* path, bool fold, bool u_as_t) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += line;
  }
  for (char& c : text) {
    if (fold && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (u_as_t && c == 'U') c = 'T';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool fold = false;
  bool u_as_t = false;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string option = argv[arg];
    fold = fold || option == "-i";
    u_as_t = u_as_t || option == "--iupac";
  }
  if (argc - arg != 2) {
    std::fprintf(stderr,
                 "usage: plain_scan [-i] [--iupac] K FILE < patterns\n");
    return 2;
  }
  const unsigned k = static_cast<unsigned>(std::stoul(argv[arg]));
  const std::string text = joined_text(argv[arg + 1], fold, u_as_t);
  // Each window's code and bytes apart, rolled along the text.
  std::string pattern;
  std::string out;
  while (std::getline(std::cin, pattern)) {
    const std::size_t m = pattern.size();
    if (m == 0 || m > 32) return 2;
    std::uint64_t code = 0;
    for (std::size_t j = 0; j < m; ++j) {
      const int c = base_code(pattern[j]);
      if (c < 0) return 2;
      code |= static_cast<std::uint64_t>(c) << (2 * j);
    }
    const std::uint64_t mask =
        m == 32 ? ~std::uint64_t{0} : (std::uint64_t{1} << (2 * m)) - 1;
    std::uint64_t window = 0;
    std::uint64_t apart = 0;
    out.clear();
    for (std::size_t x = 0; x < text.size(); ++x) {
      const int c = base_code(text[x]);
      window = (window >> 2) |
               (static_cast<std::uint64_t>(c < 0 ? 0 : c) << (2 * (m - 1)));
      apart = (apart >> 2) |
              (static_cast<std::uint64_t>(c < 0 ? 1 : 0) << (2 * (m - 1)));
      if (x + 1 < m) continue;
      const std::uint64_t x_or = (window ^ code) & mask;
      const std::uint64_t differing = ((x_or | (x_or >> 1)) & LOW_BITS) | apart;
      if (static_cast<unsigned>(__builtin_popcountll(differing)) <= k) {
        out += std::to_string(x + 1 - m);
        out += ' ';
      }
    }
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
