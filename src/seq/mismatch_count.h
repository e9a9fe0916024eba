// The mismatches of a hit: how many bytes of a window differ from the
// pattern it matched, under the matcher's rules, so that a tool can report
// them (the matcher itself only says that a window is within the bound).
//
//   count_mismatches("ACGA", "ACGT", {})             == 1
//   count_mismatches("ACGA", "ACGN", {.iupac = true}) == 0
//   count_mismatches("acgt", "ACGT", {.fold_case = true}) == 0
#ifndef RKFIND_SEQ_MISMATCH_COUNT_H
#define RKFIND_SEQ_MISMATCH_COUNT_H

#include <cstddef>
#include <string_view>

namespace seq {

struct mismatch_rules {
  // The upper-case IUPAC codes of the pattern (A C G T U R Y S W K M B D H V
  // N) match a text byte that is one of their bases in upper case, a U read
  // as a T; so a text N matches none of them. Any other byte matches only
  // itself.
  bool iupac = false;
  // ASCII letters of both are folded to upper case first (-i).
  bool fold_case = false;
};

// The number of positions where `window` does not match `pattern`; both
// have the same length (the shorter one's is used otherwise).
std::size_t count_mismatches(std::string_view window, std::string_view pattern,
                             const mismatch_rules& rules);

}  // namespace seq

#endif  // RKFIND_SEQ_MISMATCH_COUNT_H
