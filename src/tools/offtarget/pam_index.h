// rkfind-offtarget's fast route for plain guides: the windows whose PAM (the
// pattern's fixed letters) matches are the only ones looked at, and the
// guides a window may match are found through an index of their pieces.
//
// A window's guide part (the positions where the pattern has N and the
// queries a base) is read as 2-bit codes. With at most K mismatches among
// its L bases, split into K + 2 pieces, at least two pieces hold no
// mismatch, so each pair of pieces has a table from the two pieces' codes
// to the guides that hold them. A genome byte other than A, C, G, T (U is
// T) is a mismatch for every guide, as the rule counts it.
//
// Example: pattern NNNNNNNNNNNNNNNNNNNNNGG, queries of 20 bases and NNN, at
// most 3 mismatches: windows ending in GG on +, and starting with CC for -
// (the PAM's reverse complement); 5 pieces of 4 bases, 10 tables.
//
// The index finds a superset of the sites (query letters where the pattern
// has a letter are not counted here): check_site stays the final word.
#ifndef RKFIND_TOOLS_OFFTARGET_PAM_INDEX_H
#define RKFIND_TOOLS_OFFTARGET_PAM_INDEX_H

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "seq/record_search.h"
#include "tools/offtarget/input.h"

namespace offtarget {

// Two pieces' table: bucket b's guides (their places in `guides` of the
// layout) are entries[starts[b] .. starts[b + 1]).
struct pair_table {
  std::uint64_t mask = 0;  // the two pieces' bits in a window's code
  unsigned shift = 0;      // 64 - the bucket bits
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> entries;
};

// One strand as it lies on +: the fixed positions with the bytes each
// accepts, the guide part's positions (window order), the guides' codes.
struct strand_layout {
  std::vector<std::uint32_t> fixed_at;
  std::vector<std::array<bool, 256>> fixed_accepts;
  std::vector<std::uint32_t> counted_at;
  std::vector<std::uint64_t> codes;  // 2 bits a base, first in the low bits
  std::vector<pair_table> tables;
};

struct pam_index {
  std::size_t window = 0;
  std::uint64_t guide_count = 0;         // all guides of the input
  std::vector<std::uint32_t> numbers;    // the indexed guides' numbers
  std::vector<std::uint64_t> most;       // their bounds
  std::array<strand_layout, 2> strands;  // +, then -
};

// The index of the guides `numbers` for the pattern, or nothing when the
// route does not fit them: a pattern without fixed letters, a guide part
// that differs between guides, longer than 32 bases or holding an IUPAC
// code, or a bound that leaves pieces too short to narrow anything.
std::optional<pam_index> make_pam_index(
    const std::vector<guide>& guides, std::string_view pattern,
    const std::vector<std::uint32_t>& numbers);

// The hits of the windows of `bytes` (upper case, as the search folds
// them): pattern strand * guide_count + guide, in the order of position,
// then pattern.
void scan_pam_index(const pam_index& index, std::string_view bytes,
                    std::vector<seq::record_hit>& hits);

// The same hits found the plain way: every window, every guide, the
// mismatches counted base by base. For the tests.
void scan_pam_plain(const pam_index& index, std::string_view bytes,
                    std::vector<seq::record_hit>& hits);

}  // namespace offtarget

#endif  // RKFIND_TOOLS_OFFTARGET_PAM_INDEX_H
