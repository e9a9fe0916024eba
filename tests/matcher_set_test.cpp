// The pattern-set search against hand-written answers and against one serial
// search per pattern, whole and block by block, on every path; and the same
// for near matches (mismatches, IUPAC codes) against their plain reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"
#include "matcher/near/floor_scan.h"
#include "matcher/near/near.h"
#include "matcher/near/paired.h"

namespace matcher {
// {position, pattern}, for the failure messages.
void PrintTo(const text_hit& hit, std::ostream* out) {
  *out << '{' << hit.position << ", " << hit.pattern << '}';
}
}  // namespace matcher

namespace {

using matcher::block_hit;
using matcher::near_options;
using matcher::text_hit;
using matcher::internal::find_near_set_scalar;
using matcher::internal::find_set_scalar;

using namespace std::string_literals;

using hit_list = std::vector<text_hit>;

std::vector<std::string_view> views_of(const std::vector<std::string>& patterns) {
  return {patterns.begin(), patterns.end()};
}

hit_list as_text_hits(const std::vector<block_hit>& hits, std::uint64_t offset = 0) {
  hit_list found;
  for (const block_hit& hit : hits) found.push_back({offset + hit.window, hit.pattern});
  return found;
}

// The hits of a block, as a pass reads them.
hit_list as_text_hits(const matcher::block_hits& hits, std::uint64_t offset = 0) {
  hit_list found;
  matcher::for_each(hits, [&](const block_hit& hit) {
    found.push_back({offset + hit.window, hit.pattern});
  });
  return found;
}

bool by_position_then_pattern(const text_hit& a, const text_hit& b) {
  return a.position != b.position ? a.position < b.position : a.pattern < b.pattern;
}

// Each pattern's positions in the order they were reported. Block by block,
// the hits of different patterns interleave in another order than in the
// whole text (a long pattern's occurrence is reported with the block it
// ends in), but each pattern's own come in ascending order.
std::vector<std::vector<std::uint64_t>> positions_by_pattern(const hit_list& hits,
                                                             std::size_t pattern_count) {
  std::vector<std::vector<std::uint64_t>> positions(pattern_count);
  for (const text_hit& hit : hits) positions.at(hit.pattern).push_back(hit.position);
  return positions;
}

// The hits of the streaming search over `text` cut at `cuts` (ascending
// offsets), in the order the calls report them. Each call's own hits must be
// ordered by position, then pattern, and the carried bytes stay bounded.
hit_list stream_hits(const matcher::pattern_set& set, std::string_view text,
                     const std::vector<std::size_t>& cuts) {
  matcher::text_carry carry;
  hit_list found;
  matcher::block_hits in_block;
  matcher::begin_text(set, carry, found);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : text.size();
    const std::string_view block = text.substr(start, end - start);
    const std::uint64_t offset = carry.text_size;
    const auto before = static_cast<std::ptrdiff_t>(found.size());
    matcher::find_across_boundary(set, carry, block, found);
    EXPECT_TRUE(std::is_sorted(found.begin() + before, found.end(), by_position_then_pattern));
    // No more than the longest pattern less one byte is carried.
    EXPECT_LT(carry.tail.size(), std::max<std::size_t>(set.longest, 1));
    matcher::find_in_block(set, block, in_block);
    const hit_list inside = as_text_hits(in_block, offset);
    found.insert(found.end(), inside.begin(), inside.end());
    start = end;
  }
  return found;
}

// The streaming search over `text` cut at `cuts` against `expected`, the
// hits in the whole text.
void expect_stream_agrees(const matcher::pattern_set& set, std::string_view text,
                          const std::vector<std::size_t>& cuts, const hit_list& expected) {
  const std::size_t count = set.patterns.size();
  ASSERT_EQ(positions_by_pattern(stream_hits(set, text, cuts), count),
            positions_by_pattern(expected, count));
}

// The whole text as one block, on the serial path and with every kernel this
// processor runs.
void expect_every_path_agrees(const std::vector<std::string>& patterns, std::string_view text,
                              const hit_list& expected, const near_options& near = {}) {
  const matcher::pattern_set set = matcher::prepare_set(views_of(patterns), near);
  matcher::block_hits chosen;
  matcher::find_in_block(set, text, chosen);
  ASSERT_EQ(as_text_hits(chosen), expected) << "chosen path";
  std::vector<block_hit> hits;
  matcher::internal::find_set_in_block_serially(set, text, hits);
  ASSERT_EQ(as_text_hits(hits), expected) << "serial path";
#if defined(RKFIND_FAST_PATH)
  using matcher::internal::lane_kernel;
  for (const lane_kernel kernel :
       {lane_kernel::portable, lane_kernel::avx2, lane_kernel::avx512, lane_kernel::neon}) {
    if (!matcher::internal::lane_kernel_supported(kernel)) continue;
    matcher::internal::find_set_in_block_lanes(set, text, kernel, hits);
    ASSERT_EQ(as_text_hits(hits), expected) << "kernel " << static_cast<int>(kernel);
  }
#endif
}

struct set_case {
  std::vector<std::string> patterns;
  std::string text;
  hit_list expected;  // {position, pattern index}
};

TEST(PatternSet, HandWrittenCases) {
  const set_case cases[] = {
      // Ordered by position, then by pattern index
      {{"ab", "b", "abc"}, "xabcab", {{1, 0}, {1, 2}, {2, 1}, {4, 0}, {5, 1}}},
      {{"b", "ab"}, "ab", {{0, 1}, {1, 0}}},
      // Duplicates are each reported; prefixes of each other all match
      {{"aa", "aa"}, "aaa", {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {{"aaa", "a", "aa"}, "aaa", {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 1}}},
      // A dense set: every window matches, two lengths
      {{"A", "C", "G", "T", "AC"},
       "ACGTAC",
       {{0, 0}, {0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {4, 4}, {5, 1}}},
      // Hash twins (0x01 and 0xFF both count 1) and the byte 0x80
      {{"\xff", "\x01"}, "\x01\xff", {{0, 1}, {1, 0}}},
      {{"\x01\xff", "\xff\x01", "\x01\x01"}, "\xff\x01\xff", {{0, 1}, {1, 0}}},
      {{"\x80", "a\x80"}, "a\x80\x80", {{0, 1}, {1, 0}, {2, 0}}},
      // Longer than the text; lengths far apart; embedded NUL bytes
      {{"abcd", "b"}, "abc", {{1, 1}}},
      {{"x"}, "", {}},
      {{}, "abc", {}},
      {{"abcdefghijklmnopqrst", "cd", "c", "klmnopqrst"},
       "abcdefghijklmnopqrst",
       {{0, 0}, {2, 1}, {2, 2}, {10, 3}}},
      {{"\0b"s, "\0"s}, "a\0b\0"s, {{1, 0}, {1, 1}, {3, 1}}},
  };
  for (const set_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.patterns) + " in " + testing::PrintToString(c.text));
    // The reference is held to the same answers.
    EXPECT_EQ(find_set_scalar(views_of(c.patterns), c.text), c.expected);
    expect_every_path_agrees(c.patterns, c.text, c.expected);
    const matcher::pattern_set set = matcher::prepare_set(views_of(c.patterns));
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      expect_stream_agrees(set, c.text, {cut}, c.expected);
    }
  }
}

std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t length) {
  std::string s(length, '\0');
  for (char& c : s) c = alphabet[random() % alphabet.size()];
  return s;
}

// 1 to `most` patterns: pieces of the text (so that they occur), random
// strings, copies of earlier patterns, and earlier patterns cut short or
// lengthened (shared prefixes). Lengths from `shortest` to past the text's
// end, most of them short.
std::vector<std::string> random_set(std::mt19937& random, std::string_view text,
                                    std::string_view alphabet, std::size_t most,
                                    std::size_t shortest = 1) {
  const std::size_t count = 1 + random() % most;
  std::vector<std::string> patterns;
  while (patterns.size() < count) {
    const std::size_t kind = random() % 8;
    const std::size_t m = shortest + random() % (random() % 4 == 0 ? text.size() + 5 : 40);
    if (!patterns.empty() && kind == 0) {
      patterns.push_back(patterns[random() % patterns.size()]);
    } else if (!patterns.empty() && kind == 1) {
      const std::string& earlier = patterns[random() % patterns.size()];
      patterns.push_back(earlier.substr(0, shortest + random() % (earlier.size() - shortest + 1)));
    } else if (!patterns.empty() && kind == 2) {
      patterns.push_back(patterns[random() % patterns.size()] + random_text(random, alphabet, m));
    } else if (kind < 6 && m <= text.size()) {
      patterns.push_back(std::string(text.substr(random() % (text.size() - m + 1), m)));
    } else {
      patterns.push_back(random_text(random, alphabet, m));
    }
  }
  return patterns;
}

std::vector<std::size_t> random_cuts(std::mt19937& random, std::size_t n, std::size_t spacing) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = random() % spacing; at < n; at += random() % spacing) cuts.push_back(at);
  return cuts;
}

const std::string_view ALPHABETS[] = {"ab", "ACGT",
                                      "\x01\xff\x80"
                                      "a",
                                      "abcdefghijklmnopqrstuvwxyz"};

TEST(PatternSet, RandomSetsAgreeWithOneSearchPerPattern) {
  std::mt19937 random(4242);
  for (int round = 0; round < 60; ++round) {
    const std::string_view alphabet = ALPHABETS[round % 4];
    const std::size_t n = random() % 4 == 0 ? random() % 300 : 300 + random() % 2500;
    const std::string text = random_text(random, alphabet, n);
    // Every third set without short patterns: its windows are looked up at
    // every fourth position only.
    const std::size_t shortest = round % 3 == 2 ? 11 : 1;
    const std::vector<std::string> patterns = random_set(random, text, alphabet, 300, shortest);
    SCOPED_TRACE("round " + std::to_string(round) + ", n " + std::to_string(n) + ", " +
                 std::to_string(patterns.size()) + " patterns");
    const hit_list expected = find_set_scalar(views_of(patterns), text);
    expect_every_path_agrees(patterns, text, expected);
    const matcher::pattern_set set = matcher::prepare_set(views_of(patterns));
    for (const std::size_t spacing : {3u, 60u, 700u}) {
      SCOPED_TRACE("blocks of about " + std::to_string(spacing / 2));
      expect_stream_agrees(set, text, random_cuts(random, n, spacing), expected);
    }
  }
}

TEST(PatternSet, EveryTextLengthAroundTheKernelsBlocksAndChains) {
  // Lengths cover a lane, a block of 64 windows, the chain splits and the
  // serial finish, with occurrences at both ends of the text.
  std::mt19937 random(77);
  for (std::size_t n = 0; n <= 1300; n += 1 + n / 64) {
    const std::string text = random_text(random, "ab", n);
    std::vector<std::string> patterns = {"ab", "b", "abab", "bbbbbbbbbbbbbbbbbb"};
    if (n > 0) patterns.push_back(text.substr(n - std::min<std::size_t>(n, 9)));
    if (n > 0) patterns.push_back(text.substr(0, std::min<std::size_t>(n, 11)));
    SCOPED_TRACE("n " + std::to_string(n));
    expect_every_path_agrees(patterns, text, find_set_scalar(views_of(patterns), text));
    // Only long patterns, with occurrences at both ends: every fourth window
    // is looked up.
    std::vector<std::string> long_ones = {"abababababab", "bbbbbbbbbbbbbbbbbb"};
    if (n >= 13) long_ones.push_back(text.substr(n - 13));
    if (n >= 11) long_ones.push_back(text.substr(0, 11));
    if (n >= 14) long_ones.push_back(text.substr(1, 13));
    expect_every_path_agrees(long_ones, text, find_set_scalar(views_of(long_ones), text));
  }
}

TEST(PatternSet, ClassesOfSeveralPatternsOfOneLengthOnEveryKernel) {
  // A class of one pattern goes to the one-pattern kernels; these sets are
  // one class of several, which the set kernels search: every window looked
  // up (lengths below 11) or every fourth one, texts around the blocks of 64
  // windows and the chains' splits, each pattern planted at both ends.
  struct one_length_case {
    std::size_t length;
    std::size_t count;
    std::string_view alphabet;
  };
  const one_length_case cases[] = {
      {2, 3, "ab"},  {5, 8, "ACGT"},   {10, 40, "ACGT"},
      {11, 6, "ab"}, {16, 30, "ACGT"}, {40, 5, "ACGT"},
  };
  std::mt19937 random(91);
  for (const one_length_case& c : cases) {
    for (const std::size_t n : {255u, 256u, 300u, 1000u, 4099u, 20000u}) {
      std::string text = random_text(random, c.alphabet, n);
      std::vector<std::string> patterns;
      for (std::size_t k = 0; k < c.count; ++k) {
        patterns.push_back(k % 2 == 0 ? text.substr(random() % (n - c.length + 1), c.length)
                                      : random_text(random, c.alphabet, c.length));
      }
      text.replace(0, c.length, patterns[1]);
      text.replace(n - c.length, c.length, patterns.back());
      SCOPED_TRACE("length " + std::to_string(c.length) + ", n " + std::to_string(n));
      expect_every_path_agrees(patterns, text, find_set_scalar(views_of(patterns), text));
    }
  }
}

#if defined(__aarch64__) && defined(RKFIND_FAST_PATH)
TEST(PatternSet, EveryArm64ProcessorRunsTheNeonSetKernel) {
  // The set's classes take the chooser's kernel: NEON on every arm64
  // processor, so that the kernel tables above hold the NEON set kernel
  // against the serial path rather than the portable one twice.
  using matcher::internal::lane_kernel;
  const matcher::internal::scan_path path =
      matcher::internal::path_for(matcher::internal::LANES_MIN_TEXT);
  EXPECT_TRUE(path.lanes);
  EXPECT_EQ(path.kernel, lane_kernel::neon);
  EXPECT_TRUE(matcher::internal::lane_kernel_supported(lane_kernel::neon));
}
#endif

TEST(PatternSet, AllByteValuesWithPlantedTwins) {
  std::mt19937 random(5);
  std::string all_bytes(256, '\0');
  for (int b = 0; b < 256; ++b) all_bytes[static_cast<std::size_t>(b)] = static_cast<char>(b);
  for (int round = 0; round < 60; ++round) {
    std::string text = random_text(random, all_bytes, 500 + random() % 3000);
    std::vector<std::string> patterns = random_set(random, text, all_bytes, 50);
    // Each pattern's hash twin (every byte b as 256 - b) planted in the text.
    for (const std::string& pattern : patterns) {
      std::string twin = pattern;
      for (char& c : twin) c = static_cast<char>(256 - static_cast<unsigned char>(c));
      if (twin.size() <= text.size()) {
        text.replace(random() % (text.size() - twin.size() + 1), twin.size(), twin);
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const hit_list expected = find_set_scalar(views_of(patterns), text);
    expect_every_path_agrees(patterns, text, expected);
    const matcher::pattern_set set = matcher::prepare_set(views_of(patterns));
    expect_stream_agrees(set, text, random_cuts(random, text.size(), 200), expected);
  }
}

TEST(PatternSet, ManyMotifsInDna) {
  // The use the set search is for: hundreds of motifs of 12 to 30 bytes,
  // most of them taken from the text.
  std::mt19937 random(8);
  const std::string text = random_text(random, "ACGT", 50000);
  std::vector<std::string> patterns;
  for (int k = 0; k < 300; ++k) {
    const std::size_t m = 12 + random() % 19;
    patterns.push_back(k % 10 == 0 ? random_text(random, "ACGT", m)
                                   : text.substr(random() % (text.size() - m + 1), m));
  }
  const hit_list expected = find_set_scalar(views_of(patterns), text);
  ASSERT_GE(expected.size(), 270u);
  expect_every_path_agrees(patterns, text, expected);
  const matcher::pattern_set set = matcher::prepare_set(views_of(patterns));
  expect_stream_agrees(set, text, random_cuts(random, text.size(), 8000), expected);
}

TEST(PatternSet, DenseMatchesAcrossTheChainSplits) {
  // Every window matches several patterns of different lengths.
  const std::string text(20011, 'a');
  const std::vector<std::string> patterns = {
      "a", "aa", std::string(7, 'a'), "a", std::string(300, 'a'), "b"};
  const hit_list expected = find_set_scalar(views_of(patterns), text);
  expect_every_path_agrees(patterns, text, expected);
  const matcher::pattern_set set = matcher::prepare_set(views_of(patterns));
  expect_stream_agrees(set, text, {5000, 5001, 5100, 9999, 10299}, expected);
}

TEST(PatternSet, PatternsLongerThanTheBlocks) {
  std::mt19937 random(3);
  const std::string text = random_text(random, "ACGT", 5000);
  const std::vector<std::string> patterns = {text.substr(100, 2000), text.substr(100, 12),
                                             text.substr(4000, 1000), text.substr(0, 5000), "ACG"};
  const hit_list expected = find_set_scalar(views_of(patterns), text);
  const matcher::pattern_set set = matcher::prepare_set(views_of(patterns));
  for (const std::size_t block : {1u, 7u, 256u, 999u, 4999u}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = block; at < text.size(); at += block) cuts.push_back(at);
    SCOPED_TRACE("blocks of " + std::to_string(block));
    expect_stream_agrees(set, text, cuts, expected);
  }
}

// The empty pattern follows the one serial chain across every cut, alone, in
// copies, and beside others; a set of one pattern streams its bitmap.
TEST(PatternSet, EmptyPatternsAndSetsOfOneStreamAsTheirOwnSearch) {
  const std::vector<std::vector<std::string>> sets = {{""},   {"", "a"}, {"\0"s, "", ""},
                                                      {"ab"}, {"\0\0"s}, {"a", "", "aba"}};
  const std::vector<std::string> texts = {"", "\0\0a\0"s, "abababa", std::string(70, '\0') + "ab"};
  for (const std::vector<std::string>& patterns : sets) {
    const matcher::pattern_set set = matcher::prepare_set(views_of(patterns));
    for (const std::string& text : texts) {
      const hit_list expected = find_set_scalar(views_of(patterns), text);
      for (std::size_t block = 1; block <= text.size(); ++block) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = block; at < text.size(); at += block) cuts.push_back(at);
        SCOPED_TRACE(testing::PrintToString(patterns) + " in " + testing::PrintToString(text) +
                     ", blocks of " + std::to_string(block));
        expect_stream_agrees(set, text, cuts, expected);
      }
      if (text.empty()) expect_stream_agrees(set, text, {}, expected);
    }
  }
}

// The most hits one window can have: for exact patterns, a pattern's and
// its prefixes' (copies included), the most of any pattern; near, all.
std::size_t most_hits_by_prefixes(const std::vector<std::string>& patterns) {
  std::size_t most = 0;
  for (const std::string& longest : patterns) {
    std::size_t hits = 0;
    for (const std::string& p : patterns) {
      if (!p.empty() && longest.starts_with(p)) ++hits;
    }
    most = std::max(most, hits);
  }
  return most;
}

TEST(PatternSet, MostHitsPerWindowCountsAPatternAndItsPrefixes) {
  const struct {
    std::vector<std::string> patterns;
    std::size_t most;
  } rows[] = {
      {{}, 0},
      {{"", ""}, 0},
      {{"ACG", "CGT", "GTA"}, 1},
      {{"x", "x", "x"}, 3},
      {{"ab", "abd", "b", "abcd", "abc", "a\xff"}, 3},
      {{"a", "b", "ab", "ba", "a", "aab"}, 3},
      {{"\xff", "\xff\x01", "\x01"}, 2},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(matcher::prepare_set(views_of(r.patterns)).most_hits_per_window, r.most)
        << testing::PrintToString(r.patterns);
  }
  EXPECT_EQ(matcher::prepare_set({"ACGT", "TTTT", "GGGG"}, {1, false}).most_hits_per_window, 3u);
  std::mt19937 random(9);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns(1 + random() % 12);
    for (std::string& p : patterns) p = random_text(random, "ab", random() % 5);
    EXPECT_EQ(matcher::prepare_set(views_of(patterns)).most_hits_per_window,
              most_hits_by_prefixes(patterns))
        << testing::PrintToString(patterns);
  }
}

// The hits of `block` read a part at a time with find_in_block_part, each
// part's list within `bound` and each past the last. Returns the parts.
std::size_t read_in_parts(const matcher::pattern_set& set, std::string_view block,
                          std::size_t most_hits, std::size_t bound, hit_list& found) {
  matcher::block_hits part;
  std::size_t parts = 0;
  for (std::size_t at = 0; at < block.size(); ++parts) {
    const std::size_t stop = matcher::find_in_block_part(set, block, at, most_hits, part);
    const hit_list listed = as_text_hits(part);
    EXPECT_LE(listed.size(), bound);
    if (stop <= at) {
      ADD_FAILURE() << "no progress at " << at;
      break;
    }
    for (const text_hit& hit : listed) {
      EXPECT_TRUE(hit.position >= at && hit.position < stop) << hit.position;
      found.push_back(hit);
    }
    at = stop;
  }
  return parts;
}

// The block read in parts under lists of every size, from one hit to more
// than it has: they make up `expected`, its hits, each list within its
// bound, and where the bound lets them all in, in one part.
void expect_parts_make_up_hits(const matcher::pattern_set& set, std::string_view block,
                               std::size_t per_window, const hit_list& expected) {
  using matcher::BLOCK_PART_WINDOWS;
  const std::size_t least_part = std::max(BLOCK_PART_WINDOWS, set.longest);
  for (const std::size_t most_hits :
       {std::size_t{1}, per_window * BLOCK_PART_WINDOWS, 3 * per_window * BLOCK_PART_WINDOWS + 5,
        std::size_t{1} << 30}) {
    SCOPED_TRACE("lists of " + std::to_string(most_hits));
    hit_list found;
    const std::size_t parts =
        read_in_parts(set, block, most_hits, std::max(most_hits, per_window * least_part), found);
    EXPECT_EQ(found, expected);
    EXPECT_TRUE(parts == 1 || most_hits <= expected.size()) << parts << " parts";
  }
}

// A dense block read in parts: the parts' lists, each within its bound and
// each past the last, make up the block's hits in the block's order, exact
// or near, whatever the bound (one smaller than a part's least span
// included). The text is the whole block, so its hits are the text's.
TEST(PatternSet, ADenseBlockComesInBoundedPartsThatMakeUpItsHits) {
  std::mt19937 random(5);
  const std::string dense =
      std::string(30011, 'A') + random_text(random, "ACGT", 3000) + std::string(9000, 'A') + "C";
  const std::vector<std::string> poly_a = {
      "A", "AA", std::string(7, 'A'), "CA", std::string(300, 'A'), "A"};
  const std::vector<std::string> near_a = {"AACAA", "AAAAC", std::string(2000, 'A') + "C"};
  // Hits at one window at most: exactly, where A x 300 begins, both copies
  // of "A" and "AA", A x 7 and A x 300, not "CA"; near, all three.
  const struct {
    std::vector<std::string> patterns;
    near_options near;
    std::size_t per_window;
    hit_list expected;
  } cases[] = {
      {poly_a, {}, 5, find_set_scalar(views_of(poly_a), dense)},
      {near_a, {1, false}, 3, find_near_set_scalar(views_of(near_a), dense, {1, false})},
  };
  for (const auto& c : cases) {
    const matcher::pattern_set set = matcher::prepare_set(views_of(c.patterns), c.near);
    EXPECT_EQ(set.most_hits_per_window, c.per_window);
    SCOPED_TRACE(std::to_string(c.per_window) + " hits a window");
    expect_parts_make_up_hits(set, dense, c.per_window, c.expected);
  }
}

// Runs of A with `changes` bases changed at random places to C, G or T: the
// near patterns that every window of a run of A matches.
std::vector<std::string> near_poly_a(std::mt19937& random, std::size_t count, std::size_t length,
                                     std::size_t changes) {
  std::vector<std::string> patterns;
  while (patterns.size() < count) {
    std::string p(length, 'A');
    for (std::size_t k = 0; k < changes; ++k) p[random() % length] = "CGT"[random() % 3];
    patterns.push_back(p);
  }
  return patterns;
}

// Which of the near search's ways of finding windows a set uses, so that
// each case below is seen to run the one it is there for.
enum class near_way { paired, indexed_and_listed, few_seeds };

bool uses(const matcher::pattern_set& set, near_way way) {
  const matcher::internal::near_tables& near = *set.near;
  switch (way) {
    case near_way::paired:
      return !near.paired.empty();
    case near_way::indexed_and_listed:
      return !near.index.lengths.empty() && !near.set_seeds.empty() && !near.scanned.empty();
    case near_way::few_seeds:
      return near.few_seeds;
  }
  return false;
}

// A near set dense in a run of A, whichever way it finds its windows (and
// with a scanned pattern among them): under lists of every size each part's
// list holds at most the bound (or one part's least, or one window's hits),
// and the parts make up the reference's hits in order.
TEST(PatternSet, ADenseNearSetsPartsStayWithinTheBoundAndMakeUpItsHits) {
  std::mt19937 random(12);
  const std::string block = random_text(random, "ACGT", 5000) + std::string(1200, 'A') +
                            random_text(random, "ACGT", 700) + std::string(400, 'A') + "G";
  std::vector<std::string> indexed_and_listed = near_poly_a(random, 40, 12, 2);
  for (const std::string& p : near_poly_a(random, 40, 18, 2)) indexed_and_listed.push_back(p);
  indexed_and_listed.push_back("AACAA");
  const struct {
    near_way way;
    std::vector<std::string> patterns;
    near_options near;
  } cases[] = {
      {near_way::paired, near_poly_a(random, 600, 20, 3), {3, false}},
      {near_way::indexed_and_listed, indexed_and_listed, {1, false}},
      {near_way::few_seeds, near_poly_a(random, 2, 20, 1), {1, false}},
  };
  for (const auto& c : cases) {
    const matcher::pattern_set set = matcher::prepare_set(views_of(c.patterns), c.near);
    SCOPED_TRACE(std::to_string(c.patterns.size()) + " patterns");
    EXPECT_TRUE(uses(set, c.way));
    const hit_list expected = find_near_set_scalar(views_of(c.patterns), block, c.near);
    for (const std::size_t most_hits : {std::size_t{1}, std::size_t{5000}, std::size_t{70001}}) {
      SCOPED_TRACE("lists of " + std::to_string(most_hits));
      const std::size_t bound =
          std::max({most_hits, matcher::BLOCK_PART_WINDOWS, c.patterns.size()});
      hit_list found;
      read_in_parts(set, block, most_hits, bound, found);
      EXPECT_EQ(found, expected);
    }
  }
}

// A sparse near set searches a whole block in one part, whichever way it
// finds its windows, where its parts used to span a few thousand windows:
// each part pays for setting up the search.
TEST(PatternSet, ASparseNearSetSearchesAWholeBlockInOnePart) {
  std::mt19937 random(13);
  const std::string block = random_text(random, "ACGT", 128 << 10);
  // Windows of the block with a base or two changed, and as many random.
  std::vector<std::string> motifs;
  for (std::size_t k = 0; k < 100; ++k) {
    std::string m = k % 2 == 0 ? block.substr(random() % (block.size() - 20), 20)
                               : random_text(random, "ACGT", 20);
    if (k % 2 == 0) m[random() % 20] = 'T';
    motifs.push_back(m);
  }
  std::vector<std::string> with_codes = motifs;
  for (std::string& m : with_codes) m[random() % 20] = "RYN"[random() % 3];
  const struct {
    std::vector<std::string> patterns;
    near_options near;
  } cases[] = {
      {motifs, {2, false}},
      {with_codes, {1, true}},
      {near_poly_a(random, 600, 20, 3), {3, false}},
  };
  for (const auto& c : cases) {
    const matcher::pattern_set set = matcher::prepare_set(views_of(c.patterns), c.near);
    SCOPED_TRACE(std::to_string(c.patterns.size()) + " patterns, -m " +
                 std::to_string(c.near.max_mismatches));
    const hit_list expected = find_near_set_scalar(views_of(c.patterns), block, c.near);
    const std::size_t most_hits = std::size_t{1} << 18;
    ASSERT_LT(expected.size(), most_hits);
    hit_list found;
    EXPECT_EQ(read_in_parts(set, block, most_hits, most_hits, found), 1u);
    EXPECT_EQ(found, expected);
  }
}

// --- Near matches.

constexpr std::uint64_t ANY_NUMBER = std::numeric_limits<std::uint64_t>::max();

struct near_case {
  std::vector<std::string> patterns;
  std::string text;
  near_options near;
  hit_list expected;
};

TEST(NearMatches, HandWrittenCases) {
  const near_case cases[] = {
      // One substitution; the windows with more are left out
      {{"ACGT"}, "ACGAACGTTCGT", {1, false}, {{0, 0}, {4, 0}, {8, 0}}},
      // A code matches its bases in upper case, U as T; a text N, lower case
      // and other bytes match no code
      {{"N"}, "ACGTUNacgtX", {0, true}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {{"T", "U"}, "TUtuA", {0, true}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      {{"RY"}, "AGCTACGT", {0, true}, {{1, 0}, {4, 0}, {6, 0}}},
      {{"ACGN"}, "ACGNACGT", {0, true}, {{4, 0}}},
      {{"ACGT"}, "ACGNACNN", {1, true}, {{0, 0}}},
      // Lower-case codes match only themselves
      {{"n", "r"}, "nNAar", {0, true}, {{0, 0}, {4, 1}}},
      // No longer than the budget: every window of its length
      {{"abc"}, "xxxxx", {3, false}, {{0, 0}, {1, 0}, {2, 0}}},
      {{"abc", "xy"}, "xxxx", {ANY_NUMBER, false}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 1}}},
      {{"abcd"}, "abc", {ANY_NUMBER, true}, {}},
      {{"NNNN"}, "ACGTNACG", {1, true}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      // Each window once per pattern, ordered by window, then pattern
      {{"AAAA", "AAAT"}, "AAAAT", {1, false}, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
      // Seeded: two and three substitutions of a 20-byte motif
      {{"GATTACAGATTACAGATTAC"},
       "xxTATTACAGATTACAGATTAAyyTATTACAGTTTACAGATTAA",
       {2, false},
       {{2, 0}}},
      {{"GATTACAGATTACAGATTAC"},
       "xxTATTACAGATTACAGATTAAyyTATTACAGTTTACAGATTAA",
       {3, false},
       {{2, 0}, {24, 0}}},
      // A text U is a T where codes are read, and only there
      {{"GATTACAGATTACAGATTAC"}, "xxGAUUACAGAUUACAGAUUACyyGATTACAGATTAUAGAUUAC", {2, false}, {}},
      {{"GATTACAGATTACAGATTAC"},
       "xxGAUUACAGAUUACAGAUUACyyGATTACAGATTAUAGAUUAC",
       {2, true},
       {{2, 0}, {24, 0}}},
      {{"GAUUACAGAUUACAGAUUAC"},
       "xxGAUUACAGAUUACAGAUUACyyGATTACAGATTAUAGAUUAC",
       {1, false},
       {{2, 0}}},
  };
  for (const near_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.patterns) + " in " + c.text + ", K " +
                 std::to_string(c.near.max_mismatches) + (c.near.iupac ? ", iupac" : ""));
    EXPECT_EQ(find_near_set_scalar(views_of(c.patterns), c.text, c.near), c.expected);
    expect_every_path_agrees(c.patterns, c.text, c.expected, c.near);
    const matcher::pattern_set set = matcher::prepare_set(views_of(c.patterns), c.near);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      expect_stream_agrees(set, c.text, {cut}, c.expected);
    }
  }
}

TEST(NearMatches, EachCodeMatchesItsBasesInUpperCase) {
  const std::pair<char, std::string_view> codes[] = {
      {'A', "A"},    {'C', "C"},    {'G', "G"},   {'T', "TU"},   {'U', "TU"}, {'R', "AG"},
      {'Y', "CTU"},  {'S', "CG"},   {'W', "ATU"}, {'K', "GTU"},  {'M', "AC"}, {'B', "CGTU"},
      {'D', "AGTU"}, {'H', "ACTU"}, {'V', "ACG"}, {'N', "ACGTU"}};
  const std::string text = "ACGTUNRacgtunX";
  for (const auto& [code, bases] : codes) {
    SCOPED_TRACE(std::string(1, code));
    hit_list expected;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (bases.find(text[i]) != std::string_view::npos) expected.push_back({i, 0});
    }
    const std::vector<std::string> pattern = {std::string(1, code)};
    EXPECT_EQ(find_near_set_scalar(views_of(pattern), text, {0, true}), expected);
    expect_every_path_agrees(pattern, text, expected, {0, true});
  }
}

TEST(NearMatches, TheEmptyPatternKeepsItsExactRule) {
  EXPECT_EQ(matcher::internal::find_near_occurrences_scalar("", "\0\0x"s, {5, true}),
            (matcher::position_list{0, 1, 2}));
}

// How each pattern is searched: by seeds placed around the codes, by a scan
// where seeds would be too short or too many, or at every window.
TEST(NearMatches, PlansSeedsAroundCodes) {
  using matcher::internal::near_route;
  struct row {
    std::string pattern;
    near_options near;
    near_route route;
    std::vector<std::string> seeds;
  };
  const row rows[] = {
      {"ACGAACGAACGAACGAACGA",
       {3, false},
       near_route::seeded,
       {"ACGAA", "CGAAC", "GAACG", "AACGA"}},
      // The N in the middle is left out; a text U is read as a T, so that a
      // T or U is one seed, a T
      {"ACGAACGANNNNACGAACGT", {1, true}, near_route::seeded, {"ACGAACGA", "ACGAACGT"}},
      {"ACGAACGANNNNACGAACGU", {1, true}, near_route::seeded, {"ACGAACGA", "ACGAACGT"}},
      // Plain bases with codes read: as without them
      {"ACGAACGAACGAACGAACGT", {3, true}, near_route::seeded, {"ACGAA", "CGAAC", "GAACG", "AACGT"}},
      // Pieces too short: DNA goes to the floor scan, other bytes (or too
      // few bases, or more than 64 bytes) to the shift-add scan
      {"NNNNNNNNNNNNNNNN", {0, true}, near_route::scanned, {}},
      {"ACGTACGTACGTACG", {3, false}, near_route::floor, {}},
      {"ACGTACGTACGTACGTACGTACGTACGTACGT", {8, false}, near_route::floor, {}},
      {"ACGTNNNNNNNNNNNNACGT", {3, true}, near_route::scanned, {}},
      {std::string(65, 'A'), {30, false}, near_route::scanned, {}},
      {"ACG", {3, true}, near_route::every_window, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.pattern);
    const matcher::pattern_set set = matcher::prepare_set({r.pattern}, r.near);
    ASSERT_NE(set.near, nullptr);
    EXPECT_EQ(set.near->motifs.at(0).route, r.route);
    EXPECT_EQ(set.near->seed_bytes, r.seeds);
  }
}

// A window in which only one seed is left intact, one byte changed in each
// of the others, must still be found through that seed, wherever it lies:
// at every offset of a text, across the SIMD vectors and their tails. One
// motif has few seeds, compared directly; among nine others, its seeds go
// through the hashed set search.
TEST(NearMatches, EachSeedAloneFindsItsWindowAnywhere) {
  const std::string motif = "GATTACAGCATTGACCAGTA";
  std::vector<std::string> motifs = {motif};
  for (int k = 0; k < 9; ++k) motifs.push_back(std::string(20, "ACGT"[k % 4]) + "C");
  for (const std::size_t count : {std::size_t{1}, motifs.size()}) {
    const std::vector<std::string> set_motifs(motifs.begin(),
                                              motifs.begin() + static_cast<std::ptrdiff_t>(count));
    const near_options near{3, false};
    const matcher::pattern_set set = matcher::prepare_set(views_of(set_motifs), near);
    const matcher::internal::near_tables& plan = *set.near;
    std::vector<std::size_t> starts;
    for (std::size_t s = 0; s < plan.origins.size(); ++s) {
      if (plan.origins[s].motif == 0) starts.push_back(plan.origins[s].offset);
    }
    ASSERT_EQ(starts.size(), 4u);
    for (std::size_t intact = 0; intact < starts.size(); ++intact) {
      std::string window = motif;
      for (std::size_t s = 0; s < starts.size(); ++s) {
        if (s != intact) window[starts[s]] = 'x';
      }
      for (std::size_t at = 0; at + window.size() <= 300; ++at) {
        SCOPED_TRACE(std::to_string(count) + " motifs, seed " + std::to_string(intact) +
                     " intact, at " + std::to_string(at));
        std::string text(300, 'x');
        text.replace(at, window.size(), window);
        expect_every_path_agrees(set_motifs, text, {{at, 0}}, near);
      }
    }
  }
}

// The floor scan: motifs whose pieces would be too short are compared with
// every window as bit planes, a byte that is no base counting as a
// difference; a motif with other bytes (a code, or N without codes) has
// each window its bases pass confirmed.
TEST(NearMatches, TheFloorScanCases) {
  // The motif exactly, with 3 bases changed, with 4, and with N, a lower
  // case letter and a base changed.
  const std::string text =
      "GATTACAGCATTGAC"
      "xxxxx"
      "CATTACTGCATTGTC"
      "xxxxx"
      "CATTACTGCATAGTC"
      "xxxxx"
      "GATNACaGCATTGAG"
      "xxxxx";
  const near_case cases[] = {
      {{"GATTACAGCATTGAC"}, text, {3, false}, {{0, 0}, {20, 0}, {60, 0}}},
      // A code, and U read as T
      {{"GATTRCAGCATTGAC"},
       text + "GAUUGCAGCAUUGAC",
       {3, true},
       {{0, 0}, {20, 0}, {60, 0}, {80, 0}}},
      // N matches only N without codes
      {{"GATNACAGCATTGAC"}, text, {3, false}, {{0, 0}, {60, 0}}},
  };
  for (const near_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.patterns) + ", K " +
                 std::to_string(c.near.max_mismatches) + (c.near.iupac ? ", iupac" : ""));
    const matcher::pattern_set set = matcher::prepare_set(views_of(c.patterns), c.near);
    ASSERT_EQ(set.near->motifs.at(0).route, matcher::internal::near_route::floor);
    EXPECT_EQ(find_near_set_scalar(views_of(c.patterns), c.text, c.near), c.expected);
    expect_every_path_agrees(c.patterns, c.text, c.expected, c.near);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      expect_stream_agrees(set, c.text, {cut}, c.expected);
    }
  }
}

// The planes of `text` made by each vector kernel this processor has, held
// against the plain loop's.
void expect_planes_agree(const std::string& text) {
  using matcher::internal::floor_kernel;
  matcher::internal::text_planes plain;
  matcher::internal::plane_text(floor_kernel::plain, text, plain);
  for (const floor_kernel kernel : {floor_kernel::avx2, floor_kernel::avx512}) {
    if (!matcher::internal::floor_kernel_supported(kernel)) continue;
    SCOPED_TRACE("kernel " + std::to_string(static_cast<int>(kernel)));
    matcher::internal::text_planes planes;
    matcher::internal::plane_text(kernel, text, planes);
    EXPECT_EQ(planes.low, plain.low);
    EXPECT_EQ(planes.high, plain.high);
    EXPECT_EQ(planes.apart, plain.apart);
  }
}

// The text's planes made by each kernel against the plain loop's, at lengths
// around the 64 bytes of a word.
TEST(NearMatches, FloorKernelsPlaneTheTextAsThePlainLoop) {
  std::mt19937 random(2042);
  for (const std::size_t n : {0, 1, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000}) {
    SCOPED_TRACE("length " + std::to_string(n));
    expect_planes_agree(random_text(random, "ACGTACGTACGTNUacgtX\0\x80"s, n));
  }
}

// `count` random motif words, some cut from the text's own planes with a
// few bits flipped (so that windows pass with every count up to the
// budget), and a budget from 0 to 20.
matcher::internal::floor_table random_floor(std::mt19937& random,
                                            const matcher::internal::text_planes& planes,
                                            std::size_t text_size, std::size_t count) {
  const auto word = [&random] { return (std::uint64_t{random()} << 32) | random(); };
  matcher::internal::floor_table floor;
  floor.max_mismatches = random() % 21;
  for (std::size_t e = 0; e < count; ++e) {
    const std::size_t at = random() % text_size;
    const bool cut = random() % 4 != 0;
    std::uint64_t low = cut ? matcher::internal::plane_bits_at(planes.low, at) : word();
    std::uint64_t high = cut ? matcher::internal::plane_bits_at(planes.high, at) : word();
    for (std::size_t f = random() % (floor.max_mismatches + 2); f > 0; --f) {
      (random() % 2 == 0 ? low : high) ^= std::uint64_t{1} << (random() % 64);
    }
    const std::size_t m = 1 + random() % 64;
    floor.low.push_back(low);
    floor.high.push_back(high);
    floor.compared.push_back(m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1);
    floor.patterns.push_back(static_cast<std::uint32_t>(e));
  }
  return floor;
}

std::vector<block_hit> by_window(std::vector<block_hit> hits) {
  std::sort(hits.begin(), hits.end(), [](const block_hit& a, const block_hit& b) {
    return a.window != b.window ? a.window < b.window : a.pattern < b.pattern;
  });
  return hits;
}

// Each vector kernel's candidates of windows [first, end) against the plain
// loop's; returns how many there were.
std::size_t expect_kernels_agree(const matcher::internal::floor_table& floor,
                                 const matcher::internal::text_planes& planes, std::size_t first,
                                 std::size_t end) {
  using matcher::internal::floor_kernel;
  std::vector<block_hit> plain;
  matcher::internal::floor_candidates_plain(floor, planes, first, end, plain);
  plain = by_window(plain);
  for (const floor_kernel kernel : {floor_kernel::avx2, floor_kernel::avx512}) {
    if (!matcher::internal::floor_kernel_supported(kernel)) continue;
    std::vector<block_hit> found;
    matcher::internal::floor_candidates(kernel, floor, planes, first, end, found);
    EXPECT_EQ(as_text_hits(by_window(found)), as_text_hits(plain))
        << "kernel " << static_cast<int>(kernel);
  }
  return plain.size();
}

// The floor's vector kernels against its plain loop, on tables of random
// motif words: 0 to 300 motifs, around the vectors' widths and a tile,
// budgets from 0 to 20, texts of bases with N, U, lower case and other
// bytes, ranges of windows that start and end anywhere.
TEST(NearMatches, FloorKernelsAgreeWithThePlainLoop) {
  std::mt19937 random(2040);
  const std::size_t counts[] = {0, 1, 3, 4, 5, 7, 8, 9, 17, 255, 256, 257, 300};
  std::size_t candidates = 0;
  for (const std::size_t count : counts) {
    std::string text = random_text(random, "ACGT", 700);
    for (int k = 0; k < 40; ++k) text[random() % text.size()] = "NUacgtnX\0"[random() % 9];
    matcher::internal::text_planes planes;
    matcher::internal::plane_text(matcher::internal::floor_kernel::plain, text, planes);
    const matcher::internal::floor_table floor = random_floor(random, planes, text.size(), count);
    const std::size_t first = random() % text.size();
    const std::size_t end = first + random() % (text.size() - first + 1);
    SCOPED_TRACE(std::to_string(count) + " motifs, max_mismatches " +
                 std::to_string(floor.max_mismatches) + ", windows " + std::to_string(first) +
                 " to " + std::to_string(end));
    candidates += expect_kernels_agree(floor, planes, first, end);
  }
  EXPECT_GE(candidates, 1000u);
}

// Codes, N and U among the bases; lower case too, which codes never match.
const std::string_view NEAR_ALPHABETS[] = {"ACGT", "ACGTN", "ACGTUNacgtn", "ab"};
constexpr std::string_view CODES = "RYSWKMBDHVNUrn";

// Motifs cut from the text, some with a few bytes changed and, with iupac,
// some bytes turned into codes; a few random; 1 to 40 bytes long.
std::vector<std::string> random_motifs(std::mt19937& random, std::string_view text,
                                       std::string_view alphabet, bool iupac) {
  std::vector<std::string> motifs(1 + random() % 8);
  for (std::string& motif : motifs) {
    const std::size_t m = 1 + random() % (random() % 3 == 0 ? 40 : 24);
    motif = m <= text.size() && random() % 5 != 0
                ? std::string(text.substr(random() % (text.size() - m + 1), m))
                : random_text(random, alphabet, m);
    for (char& c : motif) {
      if (random() % 10 == 0) c = alphabet[random() % alphabet.size()];
      if (iupac && random() % 6 == 0) c = CODES[random() % CODES.size()];
    }
  }
  return motifs;
}

// Muting pattern 0 leaves the others' matches as they were (its own may
// still be reported).
void expect_muting_leaves_the_others(const matcher::pattern_set& set, std::string_view text,
                                     hit_list expected) {
  matcher::mute_pattern(set, 0);
  matcher::block_hits hits;
  matcher::find_in_block(set, text, hits);
  hit_list found = as_text_hits(hits);
  const auto first_pattern = [](const text_hit& hit) { return hit.pattern == 0; };
  std::erase_if(found, first_pattern);
  std::erase_if(expected, first_pattern);
  ASSERT_EQ(found, expected);
}

TEST(NearMatches, RandomSetsAgreeWithTheReference) {
  std::mt19937 random(2024);
  for (int round = 0; round < 400; ++round) {
    const std::string_view alphabet = NEAR_ALPHABETS[round % 4];
    const std::size_t n = random() % 4 == 0 ? random() % 100 : 200 + random() % 2000;
    const std::string text = random_text(random, alphabet, n);
    const bool iupac = round % 3 != 0;
    const std::vector<std::string> motifs = random_motifs(random, text, alphabet, iupac);
    // Mostly a few mismatches, at times up to past the longest motif.
    const std::uint64_t k = random() % 4 == 0 ? random() % 42 : random() % 5;
    const near_options near{k, iupac};
    SCOPED_TRACE("round " + std::to_string(round) + ", n " + std::to_string(n) + ", K " +
                 std::to_string(k) + (iupac ? ", iupac " : " ") + testing::PrintToString(motifs));
    const hit_list expected = find_near_set_scalar(views_of(motifs), text, near);
    expect_every_path_agrees(motifs, text, expected, near);
    const matcher::pattern_set set = matcher::prepare_set(views_of(motifs), near);
    for (const std::size_t spacing : {3u, 60u, 700u}) {
      SCOPED_TRACE("blocks of about " + std::to_string(spacing / 2));
      expect_stream_agrees(set, text, random_cuts(random, n, spacing), expected);
    }
    if (motifs.size() > 1) expect_muting_leaves_the_others(set, text, expected);
  }
}

// Where a run of A in the text holds the pieces of hundreds of patterns at
// every position, the seeds are listed a stretch at a time: the windows are
// the same whether a stretch ends in the run, in a window or past it, and
// a window holding several pieces is reported once.
TEST(NearMatches, DenseSeedsAreListedAStretchAtATime) {
  std::mt19937 random(29);
  const std::string run(40, 'A');
  const std::string motif = random_text(random, "ACGT", 30) + run + random_text(random, "ACGT", 30);
  std::vector<std::string> motifs(300, motif);
  motifs.push_back(random_text(random, "ACGT", 100));
  std::string text = random_text(random, "ACGT", 700) + std::string(600, 'A') +
                     random_text(random, "ACGT", 300) + motif + random_text(random, "ACGT", 200);
  text.replace(1750, 100, motif);
  text[1760] = 'x';
  const near_options near{9, false};
  const matcher::pattern_set set = matcher::prepare_set(views_of(motifs), near);
  ASSERT_LT(set.near->candidate_chunk, text.size() / 4);
  const hit_list expected = find_near_set_scalar(views_of(motifs), text, near);
  ASSERT_GE(expected.size(), 600u);
  expect_every_path_agrees(motifs, text, expected, near);
  expect_stream_agrees(set, text, random_cuts(random, text.size(), 500), expected);
}

// A pattern of a mebibyte is cut into two seeds of half a mebibyte each,
// built in time linear in their length, and still finds its window with a
// substitution in either half.
TEST(NearMatches, ALongPatternIsCutIntoItsHalves) {
  std::mt19937 random(28);
  const std::string motif = random_text(random, "ACGT", std::size_t{1} << 20);
  const matcher::pattern_set set = matcher::prepare_set({motif}, {1, false});
  const std::vector<std::string> halves = {motif.substr(0, motif.size() / 2),
                                           motif.substr(motif.size() / 2)};
  EXPECT_EQ(set.near->seed_bytes, halves);
  for (const std::size_t changed : {std::size_t{10}, motif.size() - 10}) {
    std::string text = "xy" + motif + "z";
    text[2 + changed] = 'x';
    matcher::block_hits hits;
    matcher::find_in_block(set, text, hits);
    EXPECT_EQ(as_text_hits(hits), (hit_list{{2, 0}}));
  }
}

// `count` motifs of the given lengths, three in four cut from `text` (its
// bases kept, other bytes left random) with up to k + 1 bases changed.
std::vector<std::string> motifs_near_text(std::mt19937& random, const std::string& text,
                                          const std::vector<std::size_t>& lengths,
                                          std::size_t count, std::uint64_t k) {
  std::vector<std::string> motifs(count);
  for (std::string& motif : motifs) {
    const std::size_t m = lengths[random() % lengths.size()];
    motif = random_text(random, "ACGT", m);
    if (random() % 4 == 0) continue;
    const std::size_t at = random() % (text.size() - m + 1);
    for (std::size_t j = 0; j < m; ++j) {
      if (std::string_view("ACGT").find(text[at + j]) != std::string_view::npos) {
        motif[j] = text[at + j];
      }
    }
    for (std::size_t c = random() % (k + 2); c > 0; --c) motif[random() % m] = "ACGT"[random() % 4];
  }
  return motifs;
}

// A library of motifs for the paired index: K, the motifs' lengths, IUPAC
// codes on or off, and how many.
struct library_regime {
  std::uint64_t k;
  std::vector<std::size_t> lengths;
  bool iupac;
  std::size_t count;
};

// Thousands of plain DNA motifs of a few lengths, so that the paired index
// serves them, against the reference: texts of bases with N, U, lower case
// and other bytes among them, motifs cut from the text with a few bases
// changed (so windows match with every count of differences up to K), the
// text whole, cut into blocks, and with a motif muted.
TEST(NearMatches, ThousandsOfMotifsAgreeWithTheReference) {
  std::mt19937 random(2029);
  const library_regime regimes[] = {{1, {12}, false, 5000},
                                    {2, {12, 16}, true, 2500},
                                    {3, {20, 23}, false, 2500},
                                    {3, {20, 21}, true, 3000},
                                    {4, {20, 32}, false, 4000},
                                    // A library: each key of the paired index files
                                    // several motifs, of several pairs.
                                    {3, {20}, false, 60000}};
  for (const library_regime& r : regimes) {
    std::string text = random_text(random, "ACGT", 3000);
    for (int k = 0; k < 60; ++k) text[random() % text.size()] = "NUacgtnX\0"[random() % 9];
    const std::vector<std::string> motifs = motifs_near_text(random, text, r.lengths, r.count, r.k);
    const near_options near{r.k, r.iupac};
    SCOPED_TRACE("K " + std::to_string(r.k) + (r.iupac ? ", iupac" : ""));
    const matcher::pattern_set set = matcher::prepare_set(views_of(motifs), near);
    ASSERT_EQ(set.near->paired.size(), r.lengths.size());
    const hit_list expected = find_near_set_scalar(views_of(motifs), text, near);
    ASSERT_GE(expected.size(), motifs.size() / 2);
    expect_every_path_agrees(motifs, text, expected, near);
    expect_stream_agrees(set, text, random_cuts(random, text.size(), 400), expected);
    expect_muting_leaves_the_others(set, text, expected);
  }
}

// The reference's windows that a scan within `bounds` reports: starting
// below starts_end and ending at or after ends_after.
hit_list within_bounds(const hit_list& hits, const std::vector<std::string>& motifs,
                       matcher::internal::window_bounds bounds) {
  hit_list inside;
  for (const text_hit& hit : hits) {
    const std::size_t last = hit.position + motifs[hit.pattern].size() - 1;
    if (hit.position < bounds.starts_end && last >= bounds.ends_after) inside.push_back(hit);
  }
  return inside;
}

// The whole text, its ends, and many random cuts: a window at a cut's edge
// that only the last pair of pieces finds is rare.
std::vector<matcher::internal::window_bounds> cuts_of(std::mt19937& random, std::size_t n) {
  std::vector<matcher::internal::window_bounds> cuts = {{n, 0}, {5, 0}, {n, n - 3}};
  for (int c = 0; c < 200; ++c) {
    const std::size_t starts_end = random() % n;
    cuts.push_back({starts_end, random() % 2 == 0 ? 0 : starts_end - random() % (starts_end + 1)});
  }
  return cuts;
}

// Both scans of the paired index within `bounds`, unbounded and with a list
// that fills up: a scan that stops early has listed every window before the
// end it lowered its bounds to, as the reference `all` has them.
void expect_paired_scans_agree(const matcher::pattern_set& set, std::string_view text,
                               const std::vector<std::string>& motifs, const hit_list& all,
                               matcher::internal::window_bounds bounds) {
  using matcher::internal::paired_scan;
  for (const paired_scan order : {paired_scan::in_text_order, paired_scan::by_key}) {
    for (const std::size_t most_hits : {SIZE_MAX, std::size_t{7}}) {
      SCOPED_TRACE("windows below " + std::to_string(bounds.starts_end) + ", ending from " +
                   std::to_string(bounds.ends_after) + ", at most " + std::to_string(most_hits) +
                   (order == paired_scan::by_key ? ", by key" : ", in text order"));
      matcher::internal::seeded_search search{set, text, bounds, false, most_hits};
      std::vector<block_hit> hits;
      matcher::internal::find_paired_windows(search, hits, order);
      const matcher::internal::window_bounds listed{search.bounds.starts_end, bounds.ends_after};
      hit_list found = within_bounds(as_text_hits(hits), motifs, listed);
      std::sort(found.begin(), found.end(), by_position_then_pattern);
      ASSERT_EQ(found, within_bounds(all, motifs, listed));
    }
  }
}

// Both orders of the paired index's scan, in the text's order and sorted by
// key (which the index takes for a library over a long text), against the
// reference: thousands of motifs cut from texts of bases with N, U, lower
// case and other bytes, over the whole text and within bounds that cut it
// as blocks and seams do.
TEST(NearMatches, BothPairedScanOrdersAgreeWithTheReference) {
  std::mt19937 random(2031);
  const library_regime regimes[] = {
      {3, {20}, false, 4000}, {4, {20, 26}, true, 3000}, {2, {15}, false, 2500}};
  for (const library_regime& r : regimes) {
    std::string text = random_text(random, "ACGT", 2500);
    for (int k = 0; k < 50; ++k) text[random() % text.size()] = "NUacgtnX\0"[random() % 9];
    const std::vector<std::string> motifs = motifs_near_text(random, text, r.lengths, r.count, r.k);
    const near_options near{r.k, r.iupac};
    SCOPED_TRACE("K " + std::to_string(r.k) + (r.iupac ? ", iupac" : ""));
    const matcher::pattern_set set = matcher::prepare_set(views_of(motifs), near);
    ASSERT_TRUE(std::all_of(set.near->motifs.begin(), set.near->motifs.end(),
                            [](const matcher::internal::near_motif& motif) {
                              return motif.route == matcher::internal::near_route::paired;
                            }));
    const hit_list all = find_near_set_scalar(views_of(motifs), text, near);
    ASSERT_GE(all.size(), motifs.size() / 2);
    for (const matcher::internal::window_bounds bounds : cuts_of(random, text.size())) {
      expect_paired_scans_agree(set, text, motifs, all, bounds);
      if (HasFatalFailure()) return;
    }
  }
}

// Motifs the floor scan serves, against the reference: K too large for
// seeds of four bases, lengths up to 64, hundreds of motifs (past a tile),
// with codes turned in where they are read, over texts of bases with N, U,
// lower case and other bytes, whole, cut into blocks and with a motif
// muted.
TEST(NearMatches, FloorMotifsAgreeWithTheReference) {
  std::mt19937 random(2041);
  const library_regime regimes[] = {{5, {20}, false, 40},      {5, {20, 21}, true, 40},
                                    {3, {13, 14}, false, 600}, {9, {32, 33}, false, 300},
                                    {21, {48, 64}, true, 100}, {8, {17, 30}, false, 30}};
  for (const library_regime& r : regimes) {
    std::string text = random_text(random, "ACGT", 2000);
    for (int k = 0; k < 40; ++k) text[random() % text.size()] = "NUacgtnX\0"[random() % 9];
    std::vector<std::string> motifs = motifs_near_text(random, text, r.lengths, r.count, r.k);
    for (std::string& motif : motifs) {
      if (r.iupac && random() % 3 == 0)
        motif[random() % motif.size()] = "RYSWKMBDHVNU"[random() % 12];
    }
    const near_options near{r.k, r.iupac};
    SCOPED_TRACE("K " + std::to_string(r.k) + (r.iupac ? ", iupac" : ""));
    const matcher::pattern_set set = matcher::prepare_set(views_of(motifs), near);
    ASSERT_EQ(set.near->floor.patterns.size(), motifs.size());
    const hit_list expected = find_near_set_scalar(views_of(motifs), text, near);
    ASSERT_GE(expected.size(), motifs.size() / 2);
    expect_every_path_agrees(motifs, text, expected, near);
    expect_stream_agrees(set, text, random_cuts(random, text.size(), 400), expected);
    expect_muting_leaves_the_others(set, text, expected);
  }
}

}  // namespace
