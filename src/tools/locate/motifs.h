// rkfind-locate's motifs: read from -p and -f, checked, kept once by name,
// and planned as one pattern set of the matcher: each motif on each strand
// is a pair (a kind of row), and pairs whose searched bytes are the same
// share one pattern of the set, so that one hit gives the rows of each.
//
//   motif list: -p ACGT -p GAATTC
//   pairs:      (0 +) ACGT, (0 -) ACGT, (1 +) GAATTC, (1 -) GAATTC
//   patterns:   ACGT (pairs 0, 1), GAATTC (pairs 2, 3)
#ifndef RKFIND_TOOLS_LOCATE_MOTIFS_H
#define RKFIND_TOOLS_LOCATE_MOTIFS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace locate {

struct motif {
  std::string name;
  std::string bases;  // as given
  std::string where;  // what a refusal names: "-p", or "NAME, in FILE"
};

// A motif on one strand: the rows of its hits.
struct pair_site {
  std::uint32_t motif = 0;  // among the distinct motifs
  bool minus = false;
  std::string bases;     // the motif, or its reverse complement
  std::string compared;  // what a window is counted against: bases, folded
  // A plus-strand pair whose pattern was searched with U as T: a window
  // that holds U, or of a motif that does, is counted again on the bytes as
  // read.
  bool recount = false;
  bool holds_u = false;  // bases hold U or u
};

struct search_options {
  bool both_strands = true;
  bool fold_case = false;
  bool degenerate = false;
};

struct search_plan {
  std::vector<pair_site> pairs;  // in the rows' order at one position
  // The distinct byte strings searched, and for each the pairs it stands
  // for, ascending: pattern k's pairs are pattern_pairs[pair_from[k] ..
  // pair_from[k + 1]).
  std::vector<std::string> patterns;
  std::vector<std::uint32_t> pair_from;
  std::vector<std::uint32_t> pattern_pairs;
  // The records are searched with U as T (u as t): on the minus strand a
  // record's U pairs with A as T does, and a minus-strand pattern holds T.
  bool rna_as_dna = false;
};

// Refuses (exit status 2) an empty motif, or one holding a line end.
void check_motif(std::string_view bases, const std::string& where);

// The motifs of a file: FASTA (named by their headers, sequence lines
// joined) or one motif a line (each its own name); blank lines skipped.
// Refuses a file that cannot be read or holds no motif.
std::vector<motif> read_motif_file(const std::string& path);

// The motifs by name, as seqkit locate keeps them: a name given again
// keeps its place and takes the later sequence.
std::vector<motif> distinct_motifs(const std::vector<motif>& motifs);

// Whether a motif has a minus strand: with -d, not one holding a lower-case
// u without -i (a byte that only matches itself, which nothing pairs with).
bool has_minus_strand(std::string_view bases, const search_options& options);

// Refuses a motif starting with a carriage return that is searched on the
// minus strand too.
void check_reverse_complement(const motif& given,
                              const search_options& options);

search_plan plan_searches(const std::vector<motif>& motifs,
                          const search_options& options);

}  // namespace locate

#endif  // RKFIND_TOOLS_LOCATE_MOTIFS_H
