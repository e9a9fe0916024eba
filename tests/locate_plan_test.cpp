// rkfind-locate's plan: which motifs and strands become rows, and which
// byte strings the one pattern set searches for them. Expected plans are
// written out by hand.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tools/locate/motifs.h"

namespace {

// One byte string the plan searches for, with the pairs its hits stand for. The defaulted
// comparison is exact, so the order of the pair numbers counts too.
struct expected_pattern {
  std::string bytes;
  // Indices into the plan's list of pairs, not motif numbers: in the first case below TTA has {2,
  // 5}, which are "1 + TTA" and "2 - TTA".
  std::vector<std::uint32_t> pairs;
  friend bool operator==(const expected_pattern&, const expected_pattern&) = default;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// expected_pattern; without it a failure would not show the pattern in this readable form.
void PrintTo(const expected_pattern& pattern, std::ostream* out) {
  *out << pattern.bytes << " (pairs";
  for (const std::uint32_t pair : pattern.pairs) *out << ' ' << pair;
  *out << ')';
}

struct plan_case {
  const char* what;
  std::vector<std::string> motifs;  // each named by itself
  locate::search_options options;
  // Each pair as "NUMBER STRAND BASES".
  std::vector<std::string> pairs;
  // Compared in order: in the cases below a pattern stands where the first pair that needs it
  // comes.
  std::vector<expected_pattern> patterns;
  bool rna_as_dna;
};

// Gives each motif its own bases as its name, and "-p" as the place it came from.
std::vector<locate::motif> named_by_themselves(const std::vector<std::string>& motifs) {
  std::vector<locate::motif> named;
  named.reserve(motifs.size());
  for (const std::string& bases : motifs) named.push_back({bases, bases, "-p"});
  return named;
}

// Each pair of a plan as "NUMBER STRAND BASES".
std::vector<std::string> pairs_of(const locate::search_plan& plan) {
  std::vector<std::string> pairs;
  pairs.reserve(plan.pairs.size());
  for (const locate::pair_site& pair : plan.pairs) {
    pairs.push_back(std::to_string(pair.motif) + (pair.minus ? " - " : " + ") + pair.bases);
  }
  return pairs;
}

// Each pattern of a plan with the pairs it stands for.
std::vector<expected_pattern> patterns_of(const locate::search_plan& plan) {
  std::vector<expected_pattern> patterns;
  patterns.reserve(plan.patterns.size());
  // Pattern k owns the slice of pattern_pairs from pair_from[k] up to pair_from[k + 1], so the
  // lists {0, 1}, {2, 5}, {3, 4} have the offsets 0, 2, 4, 6. The second condition ends the loop
  // when the closing offset is absent, rather than reading past the end.
  for (std::size_t k = 0; k < plan.patterns.size() && k + 1 < plan.pair_from.size(); ++k) {
    patterns.push_back({plan.patterns[k],
                        {plan.pattern_pairs.begin() + plan.pair_from[k],
                         plan.pattern_pairs.begin() + plan.pair_from[k + 1]}});
  }
  return patterns;
}

// The plan made for a case's motifs, against the one written out.
void check_plan(const plan_case& test) {
  SCOPED_TRACE(test.what);
  const locate::search_plan plan =
      locate::plan_searches(named_by_themselves(test.motifs), test.options);
  EXPECT_EQ(pairs_of(plan), test.pairs);
  // Checked by itself because patterns_of ignores surplus offsets, which the comparison of
  // patterns would then not show.
  EXPECT_EQ(plan.pair_from.size(), plan.patterns.size() + 1);
  EXPECT_EQ(patterns_of(plan), test.patterns);
  EXPECT_EQ(plan.rna_as_dna, test.rna_as_dna);
}

TEST(LocatePlan, PairsAndSharedPatterns) {
  // The flags are positional: minus strand, case folding, IUPAC codes. Reordering the fields of
  // search_options would silently change what these cases test.
  const locate::search_options both{true, false, false};
  const locate::search_options plus_only{false, false, false};
  const locate::search_options folded{true, true, false};
  const locate::search_options degenerate{true, false, true};
  const locate::search_options degenerate_folded{true, true, true};
  // A minus strand is the motif reversed and complemented, each base keeping its case: ACgt gives
  // acGT. Rows keep that spelling while patterns may be normalised, so with U read as T the row
  // AUG is searched as ATG and shares that pattern with the motif ATG.
  const std::vector<plan_case> cases = {
      {"a palindrome's strands share a pattern, TTA and TAA each other's",
       {"ACGT", "TTA", "TAA"},
       both,
       {"0 + ACGT", "0 - ACGT", "1 + TTA", "1 - TAA", "2 + TAA", "2 - TTA"},
       {{"ACGT", {0, 1}}, {"TTA", {2, 5}}, {"TAA", {3, 4}}},
       true},
      {"-P: the plus strand only, and no U read as T",
       {"ACGT", "AUG"},
       plus_only,
       {"0 + ACGT", "1 + AUG"},
       {{"ACGT", {0}}, {"AUG", {1}}},
       false},
      {"U as T: a plus motif with U searched as with T, beside the one with T",
       {"AUG", "ATG"},
       both,
       {"0 + AUG", "0 - CAT", "1 + ATG", "1 - CAT"},
       {{"ATG", {0, 2}}, {"CAT", {1, 3}}},
       true},
      {"a minus-strand pattern holding T is enough to read U as T",
       {"GGCC", "ACGA"},
       both,
       {"0 + GGCC", "0 - GGCC", "1 + ACGA", "1 - TCGT"},
       {{"GGCC", {0, 1}}, {"ACGA", {2}}, {"TCGT", {3}}},
       true},
      {"only C and G: nothing pairs with U",
       {"GGCC", "CCG"},
       both,
       {"0 + GGCC", "0 - GGCC", "1 + CCG", "1 - CGG"},
       {{"GGCC", {0, 1}}, {"CCG", {2}}, {"CGG", {3}}},
       false},
      {"-i: motifs told apart in upper case only",
       {"acgt", "ACgt", "gaa"},
       folded,
       {"0 + acgt", "0 - acgt", "1 + ACgt", "1 - acGT", "2 + gaa", "2 - ttc"},
       {{"ACGT", {0, 1, 2, 3}}, {"GAA", {4}}, {"TTC", {5}}},
       true},
      {"-d: a lower-case u has no minus strand, and U is T to the codes already",
       {"ACGu", "RAUY"},
       degenerate,
       {"0 + ACGu", "1 + RAUY", "1 - RATY"},
       {{"ACGu", {0}}, {"RAUY", {1}}, {"RATY", {2}}},
       false},
      {"-d -i: every motif has its minus strand",
       {"ACGu"},
       degenerate_folded,
       {"0 + ACGu", "0 - aCGT"},
       {{"ACGU", {0}}, {"ACGT", {1}}},
       false},
  };
  for (const plan_case& test : cases) check_plan(test);
}

TEST(LocatePlan, ANameGivenTwiceKeepsItsPlaceAndTakesTheLaterSequence) {
  const std::vector<locate::motif> given = {
      {"m1", "ACGT", "-p"}, {"m2", "GGG", "-p"}, {"m1", "TTTT", "m1, in f.fa"}};
  const std::vector<locate::motif> distinct = locate::distinct_motifs(given);
  // Fatal on a mismatch, since the lines below index both elements.
  ASSERT_EQ(distinct.size(), 2u);
  EXPECT_EQ(distinct[0].name, "m1");
  EXPECT_EQ(distinct[0].bases, "TTTT");
  // The place is replaced along with the bases; only the position in the list stays that of the
  // first m1.
  EXPECT_EQ(distinct[0].where, "m1, in f.fa");
  EXPECT_EQ(distinct[1].name, "m2");
  EXPECT_EQ(distinct[1].bases, "GGG");
}

}  // namespace
