// The IUPAC nucleotide codes as the near search reads them: the bases each
// upper-case code stands for, the base each text byte is, and the rule by
// which a text byte matches a pattern byte.
#ifndef RKFIND_MATCHER_NEAR_IUPAC_H
#define RKFIND_MATCHER_NEAR_IUPAC_H

#include <array>
#include <bit>
#include <cstdint>

#include "matcher/near/near.h"

namespace matcher::internal {

// The bases an upper-case IUPAC code stands for (U as T); 0 for any other
// byte.
inline constexpr std::uint8_t code_bases(unsigned char code) {
  switch (code) {
    case 'A':
      return BASE_A;
    case 'C':
      return BASE_C;
    case 'G':
      return BASE_G;
    case 'T':
    case 'U':
      return BASE_T;
    case 'R':
      return BASE_A | BASE_G;
    case 'Y':
      return BASE_C | BASE_T;
    case 'S':
      return BASE_C | BASE_G;
    case 'W':
      return BASE_A | BASE_T;
    case 'K':
      return BASE_G | BASE_T;
    case 'M':
      return BASE_A | BASE_C;
    case 'B':
      return BASE_C | BASE_G | BASE_T;
    case 'D':
      return BASE_A | BASE_G | BASE_T;
    case 'H':
      return BASE_A | BASE_C | BASE_T;
    case 'V':
      return BASE_A | BASE_C | BASE_G;
    case 'N':
      return BASE_A | BASE_C | BASE_G | BASE_T;
    default:
      return 0;
  }
}

// The base a text byte is: upper-case A, C, G, T, or U read as T, the codes
// of one base; 0 for any other byte, N and lower case included.
inline constexpr std::uint8_t base_of(unsigned char byte) {
  const std::uint8_t bases = code_bases(byte);
  return std::has_single_bit(bases) ? bases : 0;
}

// A table, as the confirmation looks a text byte's base up for every byte it
// compares with a code.
inline constexpr std::array<std::uint8_t, 256> TEXT_BASES = [] {
  std::array<std::uint8_t, 256> bases{};
  for (unsigned c = 0; c < 256; ++c) bases[c] = base_of(c);
  return bases;
}();

// Whether a text byte matches a pattern byte: through the bases of the
// pattern byte's code with `iupac`, where it is one, else by equality.
inline bool near_bytes_match(char pattern_byte, char text_byte, bool iupac) {
  const std::uint8_t code =
      iupac ? code_bases(static_cast<unsigned char>(pattern_byte)) : 0;
  if (code == 0) return pattern_byte == text_byte;
  return (code & TEXT_BASES[static_cast<unsigned char>(text_byte)]) != 0;
}

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_NEAR_IUPAC_H
