/*
 * Counts the positions at which a window and a pattern disagree, taking one pair of bytes at a
 * time. Two tables built at compile time turn a text byte and a pattern code into sets of bases
 * held as bits, so an ambiguity code is tested with a single AND. A pattern byte that is no code
 * falls back to plain equality.
 */
#include "seq/mismatch_count.h"

#include <algorithm>
#include <array>

namespace seq {

namespace {

constexpr unsigned char BASE_A = 1, BASE_C = 2, BASE_G = 4, BASE_T = 8;

// Bit sets of bases: a text byte's one base (U as T; 0 for any other byte),
// and an upper-case code's bases (0 for a byte that is no code).
struct base_tables {
  std::array<unsigned char, 256> text{};
  std::array<unsigned char, 256> code{};
};

constexpr base_tables make_tables() {
  base_tables tables;
  tables.text['A'] = BASE_A;
  tables.text['C'] = BASE_C;
  tables.text['G'] = BASE_G;
  tables.text['T'] = BASE_T;
  tables.text['U'] = BASE_T;
  tables.code['A'] = BASE_A;
  tables.code['C'] = BASE_C;
  tables.code['G'] = BASE_G;
  tables.code['T'] = BASE_T;
  tables.code['U'] = BASE_T;
  tables.code['R'] = BASE_A | BASE_G;
  tables.code['Y'] = BASE_C | BASE_T;
  tables.code['S'] = BASE_C | BASE_G;
  tables.code['W'] = BASE_A | BASE_T;
  tables.code['K'] = BASE_G | BASE_T;
  tables.code['M'] = BASE_A | BASE_C;
  tables.code['B'] = BASE_C | BASE_G | BASE_T;
  tables.code['D'] = BASE_A | BASE_G | BASE_T;
  tables.code['H'] = BASE_A | BASE_C | BASE_T;
  tables.code['V'] = BASE_A | BASE_C | BASE_G;
  tables.code['N'] = BASE_A | BASE_C | BASE_G | BASE_T;
  return tables;
}

constexpr base_tables TABLES = make_tables();

unsigned char upper(unsigned char byte) {
  return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 32)
                                    : byte;
}

bool matches(unsigned char text, unsigned char pattern,
             const mismatch_rules& rules) {
  // Folding has to come before the lookup, as the tables have upper-case entries only: with iupac
  // but no fold_case, a pattern n has an empty set and matches just a text n.
  if (rules.fold_case) {
    text = upper(text);
    pattern = upper(pattern);
  }
  // Pattern R is 1 | 4 = 5 and text G is 4, so 5 & 4 = 4 is a match; text C gives 5 & 2 = 0, a
  // mismatch.
  if (rules.iupac && TABLES.code[pattern] != 0) {
    return (TABLES.code[pattern] & TABLES.text[text]) != 0;
  }
  return text == pattern;
}

}  // namespace

std::size_t count_mismatches(std::string_view window, std::string_view pattern,
                             const mismatch_rules& rules) {
  const std::size_t length = std::min(window.size(), pattern.size());
  std::size_t count = 0;
  for (std::size_t at = 0; at < length; ++at) {
    // The casts matter where char is signed: a byte above 127 would otherwise become a negative
    // table index.
    if (!matches(static_cast<unsigned char>(window[at]),
                 static_cast<unsigned char>(pattern[at]), rules)) {
      ++count;
    }
  }
  return count;
}

}  // namespace seq
