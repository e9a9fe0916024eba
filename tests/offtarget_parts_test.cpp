// rkfind-offtarget's PAM index alone: which guides it takes, the hits it
// gives on hand-made windows, and its hits against the plain scan of every
// window and guide on random texts (the program end to end, and the rows of
// both routes, are offtarget_test.py's).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "seq/record_search.h"
#include "tools/offtarget/input.h"
#include "tools/offtarget/pam_index.h"

namespace {

struct query_line {
  const char* query;
  std::uint64_t most;
};

std::vector<offtarget::guide> make_guides(const std::vector<query_line>& lines,
                                          const std::string& pattern) {
  std::vector<offtarget::guide> guides;
  guides.reserve(lines.size());
  for (const query_line& line : lines) {
    guides.push_back(offtarget::make_guide(line.query, line.most, std::nullopt, pattern));
  }
  return guides;
}

std::vector<std::uint32_t> all_numbers(std::size_t count) {
  std::vector<std::uint32_t> numbers;
  for (std::size_t n = 0; n < count; ++n) {
    numbers.push_back(static_cast<std::uint32_t>(n));
  }
  return numbers;
}

std::optional<offtarget::pam_index> index_of(const std::vector<offtarget::guide>& guides,
                                             const std::string& pattern) {
  return offtarget::make_pam_index(guides, pattern, all_numbers(guides.size()));
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs_of(
    const std::vector<seq::record_hit>& hits) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pairs;
  pairs.reserve(hits.size());
  for (const seq::record_hit& hit : hits) pairs.emplace_back(hit.position, hit.pattern);
  return pairs;
}

struct route_case {
  const char* pattern;
  std::vector<query_line> lines;
  bool indexed;
};

TEST(PamIndex, TakesPlainGuidesBehindAPam) {
  const route_case cases[] = {
      // Plain guides, any case, U for T, a pasted PAM.
      {"NNNNNNNNNNNNNNNNNNNNNGG", {{"ACGTACGTACGTACGTACGTNNN", 3}}, true},
      {"NNNNNNNNNNNNNNNNNNNNNGG", {{"acgtacgtacgtacgtacguNGG", 6}}, true},
      {"TTTVNNNNNNNNNNNNNNNNNNNN", {{"NNNNACGTACGTACGTACGTACGT", 4}}, true},
      // No PAM: the pattern has N alone.
      {"NNNNNNNNNN", {{"ACGTACGTAC", 1}}, false},
      // An IUPAC code, or an N, inside a guide.
      {"NNNNNNNNNNNNNNNNNNNNNGG", {{"ACGTACGTACRTACGTACGTNNN", 3}}, false},
      {"NNNNNNNNNNNNNNNNNNNNNGG",
       {{"ACGTACGTACGTACGTACGTNNN", 3}, {"ACNTACGTACGTACGTACGTNNN", 3}},
       false},
      // A bound that leaves pieces of one base: 20 / (9 + 2).
      {"NNNNNNNNNNNNNNNNNNNNNGG", {{"ACGTACGTACGTACGTACGTNNN", 9}}, false},
      // More than 32 guide bases do not fit a code.
      {"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNGG", {{"ACGTACGTACGTACGTACGTACGTACGTACGTANN", 1}}, false},
  };
  for (const route_case& each : cases) {
    SCOPED_TRACE(std::string(each.pattern) + " " + each.lines[0].query);
    EXPECT_EQ(index_of(make_guides(each.lines, each.pattern), each.pattern).has_value(),
              each.indexed);
  }
}

struct hit_case {
  const char* text;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> hits;
};

TEST(PamIndex, HitsOfHandMadeWindows) {
  // One guide of 8 bases, at most 1 mismatch; its position 8 is free.
  const std::string pattern = "NNNNNNNNNGG";
  const auto guides = make_guides({{"ACGTACGTNNN", 1}}, pattern);
  const auto index = index_of(guides, pattern);
  ASSERT_TRUE(index.has_value());
  const hit_case cases[] = {
      // Pattern 0 is the guide on +, pattern 1 on -.
      {"ACGTACGTAGG", {{0, 0}}},
      {"CCTACGTACGT", {{0, 1}}},
      {"ACGTACGAAGG", {{0, 0}}},
      // A byte other than a base counts one mismatch, but not where the
      // position is free.
      {"ACGTACNTAGG", {{0, 0}}},
      {"ACGTACGTNGG", {{0, 0}}},
      {"ACNTACNTAGG", {}},
      {"ACGTACGT*GG", {{0, 0}}},
      // The PAM must match; N never does.
      {"ACGTACGTAGA", {}},
      {"ACGTACGTANG", {}},
      // Two windows, the second on -.
      {"TACGTACGTAGGCCTACGTACGT", {{1, 0}, {12, 1}}},
      // Shorter than a window.
      {"ACGTACGTAG", {}},
  };
  for (const hit_case& each : cases) {
    SCOPED_TRACE(each.text);
    std::vector<seq::record_hit> hits;
    offtarget::scan_pam_index(*index, each.text, hits);
    EXPECT_EQ(pairs_of(hits), each.hits);
  }
}

// A random text of bases with N, IUPAC codes and other bytes among them (as
// the search hands them on: upper case, U kept).
std::string random_text(std::mt19937& rng, std::size_t length) {
  const std::string letters = "ACGTACGTACGTACGTACGTNRU*";
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += letters[pick(rng)];
  return text;
}

std::string random_bases(std::mt19937& rng, std::size_t length) {
  std::string bases;
  for (std::size_t i = 0; i < length; ++i) bases += "ACGT"[rng() % 4];
  return bases;
}

char complement_of(char base) {
  switch (base) {
    case 'A':
      return 'T';
    case 'C':
      return 'G';
    case 'G':
      return 'C';
    case 'T':
      return 'A';
    default:
      return 'N';
  }
}

// The text with a site of the query written in at a random place, on a
// random strand: the pattern's letters a base they accept (R as G, V as A),
// the query's bases with up to two changed, a random base where both have N.
void plant_site(std::mt19937& rng, std::string& text, const std::string& query,
                const std::string& pattern) {
  std::string site;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    const char letter = pattern[at];
    if (letter != 'N') {
      site += letter == 'R' ? 'G' : letter == 'V' ? 'A' : letter;
    } else {
      site += query[at] != 'N' ? query[at] : "ACGT"[rng() % 4];
    }
  }
  for (int change = static_cast<int>(rng() % 3); change > 0; --change) {
    site[rng() % site.size()] = "ACGTN"[rng() % 5];
  }
  if (rng() % 2 == 1) {
    std::string minus;
    for (auto it = site.rbegin(); it != site.rend(); ++it) {
      minus += complement_of(*it);
    }
    site = minus;
  }
  text.replace(rng() % (text.size() - site.size()), site.size(), site);
}

struct layout {
  std::string pattern;
  std::size_t leading;  // Ns of the query before the spacer
  std::size_t trailing;
};

// 200 random guides of the layout, bounds up to `most`, the first 40
// planted in the text.
std::vector<offtarget::guide> random_guides(std::mt19937& rng, const layout& each,
                                            std::uint64_t most, std::string& text) {
  const std::size_t spacer_length = each.pattern.size() - each.leading - each.trailing;
  std::vector<offtarget::guide> guides;
  guides.reserve(200);
  for (int g = 0; g < 200; ++g) {
    const std::string query = std::string(each.leading, 'N') + random_bases(rng, spacer_length) +
                              std::string(each.trailing, 'N');
    guides.push_back(offtarget::make_guide(query, rng() % (most + 1), std::nullopt, each.pattern));
  }
  for (std::size_t g = 0; g < 40; ++g) {
    plant_site(rng, text, guides[g].upper_query, each.pattern);
  }
  return guides;
}

void expect_same_hits(std::mt19937& rng, const layout& each, std::uint64_t most) {
  SCOPED_TRACE(each.pattern + " most " + std::to_string(most));
  std::string text = random_text(rng, 3000);
  const std::vector<offtarget::guide> guides = random_guides(rng, each, most, text);
  const auto index = index_of(guides, each.pattern);
  ASSERT_TRUE(index.has_value());
  std::vector<seq::record_hit> fast;
  std::vector<seq::record_hit> plain;
  offtarget::scan_pam_index(*index, text, fast);
  offtarget::scan_pam_plain(*index, text, plain);
  EXPECT_EQ(pairs_of(fast), pairs_of(plain));
  EXPECT_FALSE(plain.empty());
}

TEST(PamIndex, SameHitsAsThePlainScan) {
  const layout layouts[] = {
      {"NNNNNNNNNNNNNNNNNNNNNGG", 0, 3},
      {"NNNNNNNNNNNNNNNNNNNNNRG", 0, 3},
      {"TTTVNNNNNNNNNNNNNNNNNNNN", 4, 0},
      {"NNNNNNNNNNGG", 0, 2},
  };
  std::mt19937 rng(36);
  for (const layout& each : layouts) {
    const std::size_t spacer_length = each.pattern.size() - each.leading - each.trailing;
    // Bounds whose pieces keep two bases or more, as the index asks.
    for (std::uint64_t most = 0; spacer_length / (most + 2) >= 2 && most <= 6; ++most) {
      expect_same_hits(rng, each, most);
    }
  }
}

}  // namespace
