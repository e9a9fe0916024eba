// rkfind-amplicon's primers: the pairs given on the command line or in a
// primer file, checked, and the distinct patterns that one search of every
// record looks for, each with what its sites are to which pair and strand.
#ifndef RKFIND_TOOLS_AMPLICON_PRIMERS_H
#define RKFIND_TOOLS_AMPLICON_PRIMERS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amplicon {

// A primer pair by name; `reverse` is the forward primer again for a pair
// of one primer (`single`), whose products are the same on both strands.
struct primer_pair {
  std::string name;
  std::string forward;
  std::string reverse;
  bool single = false;
};

// The pairs of -F/-R or of -p's file; refuses (exit 2) what is wrong with
// them, with the reason.
std::vector<primer_pair> given_pairs(const std::optional<std::string>& forward,
                                     const std::optional<std::string>& reverse,
                                     const std::optional<std::string>& file);

// A product's two ends on a strand make a key: pair * 2 + strand (0 for +,
// 1 for -), which is also the rows' order among products of the same ends.
inline std::uint32_t product_key(std::size_t pair, int strand) {
  return static_cast<std::uint32_t>(pair * 2 +
                                    static_cast<std::size_t>(strand));
}

// What a pattern's site is to a key: the product's first site (on +, the
// forward primer; on -, the reverse one) or its second site (the other
// primer's reverse complement).
struct site_role {
  std::uint32_t key = 0;
  bool second = false;
};

struct search_plan {
  // The distinct patterns, each as first given (their sites' mismatches are
  // counted against it), and as searched (upper case with -i).
  std::vector<std::string> patterns;
  std::vector<std::string> searched;
  std::vector<std::vector<site_role>> roles;  // by pattern
  // Each key's primer lengths: first site, second site.
  std::vector<std::uint32_t> first_length;
  std::vector<std::uint32_t> second_length;
};

// On +, the forward primer then the reverse primer's reverse complement; on
// -, the reverse primer then the forward primer's reverse complement (not
// for a single primer, nor with `both_strands` false). Patterns that are the
// same (in upper case, with `fold_case`) are searched once.
search_plan plan_searches(const std::vector<primer_pair>& pairs,
                          bool both_strands, bool fold_case);

}  // namespace amplicon

#endif  // RKFIND_TOOLS_AMPLICON_PRIMERS_H
