/*
 * Checks a rolling-hash substring search from the bottom up: first the hash arithmetic, then
 * searches of whole texts, then the same search over a text fed in blocks. Expected positions come
 * from hand-written tables or from a byte-by-byte scan, and the streaming tests take the
 * whole-text search as their reference. With RKFIND_FAST_PATH defined, each supported lane kernel
 * is also compared with the scalar search. Position lists are compared unsorted, so reporting
 * order is part of what is tested. Tests share no state, and the random generators have fixed
 * seeds.
 */
#include "matcher/matcher.h"

#include "matcher/matcher_internal.h"

#if defined(RKFIND_FAST_PATH)
#include "matcher/matcher_lanes.h"
#endif

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace {

using matcher::find_occurrences;
using matcher::position_list;
using matcher::internal::char_value;
using matcher::internal::find_occurrences_scalar;
using matcher::internal::leading_power;
using matcher::internal::roll_window;
using matcher::internal::window_hash;

using namespace std::string_literals;

// Rolling across a short literal gives, at every step, the hash of the window
// computed from scratch.
constexpr bool rolling_matches_direct(std::string_view s, std::size_t m) {
  const matcher::hash_value power = leading_power(m);
  matcher::hash_value t = window_hash(s, m);
  // The bound keeps s[i + m], the byte entering the window, inside the string. The last roll
  // therefore lands on the window that ends at the last byte.
  for (std::size_t i = 0; i + m < s.size(); ++i) {
    t = roll_window(t, s[i], s[i + m], power);
    if (t != window_hash(s.substr(i + 1), m)) return false;
  }
  return true;
}
// Evaluated by the compiler, so window_hash, leading_power and roll_window must stay usable in
// constant expressions or the build fails. Here 14 bytes and m = 3 give 11 rolls.
static_assert(rolling_matches_direct("abracadabra\x80\xff\x01", 3));
static_assert(rolling_matches_direct("\x80\x7f\x00\xfe\x81zz", 1));

// The gold standard: compare every window byte by byte.
position_list naive_occurrences(std::string_view pattern, std::string_view text) {
  // Positions are collected in ascending order, overlaps included, which is the order the searches
  // have to match.
  position_list found;
  if (pattern.empty()) return {0};  // texts here hold no NUL bytes
  for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    if (text.substr(i, pattern.size()) == pattern) found.push_back(static_cast<std::int64_t>(i));
  }
  return found;
}

// These values pin the definition: the first byte gets the highest power of 256, each byte counts
// as its char_value, and the sum is reduced modulo 2^32 - 5. An empty window hashes to 0.
TEST(WindowHash, HandWrittenValues) {
  EXPECT_EQ(window_hash("abc", 3), 6382179u);  // 97*65536 + 98*256 + 99
  EXPECT_EQ(window_hash("abc", 0), 0u);
  EXPECT_EQ(window_hash("", 0), 0u);
  EXPECT_EQ(window_hash("\x80", 1), 128u);
  EXPECT_EQ(window_hash("\xff", 1), 1u);
  // 256^4 = 2^32 = 5 (mod q), and 256^5 = 5 * 256.
  EXPECT_EQ(window_hash("\x01\0\0\0\0"s, 5), 5u);
  // The s suffix keeps the NUL bytes. A plain literal would become a view that ends at the first
  // NUL, shorter than the window asked for.
  EXPECT_EQ(window_hash("\x01\0\0\0\0\0"s, 6), 1280u);
  // The modulus is 2^32 - 5: 0x80 followed by four NUL bytes is
  // 128 * 2^32 = 640 (mod q); with 2^31 - 1 or 2^32 it would differ.
  EXPECT_EQ(window_hash("\x80\0\0\0\0"s, 5), 640u);
}

// Bytes from 0x80 up count as 256 - b, so b and 256 - b share a value, as 0x7f and 0x81 do with
// 127. Equal hashes therefore do not prove equal bytes, and a search must still compare the window
// itself.
TEST(CharValue, IsTheMagnitudeOfTheSignedByte) {
  EXPECT_EQ(char_value('\x00'), 0u);
  EXPECT_EQ(char_value('\x01'), 1u);
  EXPECT_EQ(char_value('\x7f'), 127u);
  EXPECT_EQ(char_value('\x80'), 128u);
  EXPECT_EQ(char_value('\x81'), 127u);
  EXPECT_EQ(char_value('\xff'), 1u);
}

// The weight of a window's first byte, 256^(m-1) modulo 2^32 - 5, which roll_window needs to take
// that byte out. Length 0 has no first byte and gives 1, just as length 1 does.
TEST(LeadingPower, HandWrittenValues) {
  EXPECT_EQ(leading_power(0), 1u);
  EXPECT_EQ(leading_power(1), 1u);
  EXPECT_EQ(leading_power(2), 256u);
  EXPECT_EQ(leading_power(5), 5u);
  EXPECT_EQ(leading_power(6), 1280u);
}

TEST(RollWindow, ByteGainedByRollingCountsAsHashedDirectly) {
  // Removing 97 * 1 from the hash 97 leaves 0, and 0 * 256 + 128 gives 128, the same as hashing
  // the byte 0x80 alone.
  EXPECT_EQ(roll_window(97, '\x61', '\x80', 1), 128u);
}

TEST(RollWindow, AgreesWithDirectHashOverRandomBytes) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t m : {1u, 2u, 3u, 4u, 5u, 7u, 16u, 33u}) {
    std::string s(600, '\0');
    for (char& c : s) c = static_cast<char>(byte(random));
    SCOPED_TRACE(m);
    const matcher::hash_value power = leading_power(m);
    matcher::hash_value t = window_hash(s, m);
    for (std::size_t i = 0; i + m < s.size(); ++i) {
      t = roll_window(t, s[i], s[i + m], power);
      ASSERT_EQ(t, window_hash(std::string_view(s).substr(i + 1), m)) << "window " << i + 1;
    }
  }
}

// Both strings are std::string so that a case can hold NUL bytes, provided its literal carries the
// s suffix.
struct search_case {
  std::string pattern;
  std::string text;
  position_list expected;
};

TEST(FindOccurrences, HandWrittenCases) {
  // In the twin cases the hash alone would mislead. For 0x81 0x7f, every window of the text has
  // the hash 127 * 256 + 127, yet only the one at position 2 has the right bytes. For the empty
  // pattern the hash starts at 0 and NUL bytes leave it there, so positions are reported up to the
  // first other byte.
  const search_case cases[] = {
      // Basics and overlaps
      {"abc", "xxabcxabc", {2, 6}},
      {"aa", "aaaa", {0, 1, 2}},
      {"abc", "abc", {0}},
      {"abc", "abd", {}},
      {"ab", "abxxab", {0, 4}},
      {"x", "", {}},
      {"abcd", "abc", {}},
      // The empty pattern follows the single rolling chain
      {"", "abc", {0}},
      {"", "", {0}},
      {"", "\0\0a"s, {0, 1, 2}},
      {"", "\0\0"s, {0, 1, 2}},
      {"", "a\0"s, {0}},
      // Bytes above 0x7F and their hash twins
      {"\x80", "\x61\x80", {1}},
      {"ab", "\x80xxabab", {3, 5}},
      {"\x80x", "\x80x\x80x", {0, 2}},
      {"\xff", "\x01\xff", {1}},
      {"\x01", "\x01\xff\x01", {0, 2}},
      {"\x81\x7f", "\x7f\x81\x81\x7f\x7f\x7f", {2}},
      // Embedded NUL bytes are ordinary data
      {"\0b"s, "a\0b\0b"s, {1, 3}},
      {"\0"s, "\0\0"s, {0, 1}},
  };
  for (const search_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pattern) + " in " + testing::PrintToString(c.text));
    EXPECT_EQ(find_occurrences(c.pattern, c.text), c.expected);
    EXPECT_EQ(find_occurrences_scalar(c.pattern, c.text), c.expected);
  }
}

TEST(FindOccurrences, FindsPlantedPatternInRandomBytes) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text(300, '\0');
  for (char& c : text) c = static_cast<char>(byte(random));
  std::string pattern(20, '\0');
  for (char& c : pattern) c = static_cast<char>(byte(random));
  // The last copy fills bytes 280 to 299, so it also tests the final window of the 300-byte text.
  for (std::size_t at : {0u, 137u, 280u}) text.replace(at, pattern.size(), pattern);
  EXPECT_EQ(find_occurrences(pattern, text), (position_list{0, 137, 280}));
}

TEST(FindOccurrences, AgreesWithNaiveOnEveryShortStringOverTwoLetters) {
  // Every text up to 8 bytes and every pattern up to 4 bytes over {a, b}.
  auto all_strings = [](std::size_t max_length) {
    std::vector<std::string> strings{""};
    // Builds the strings level by level: [begin, end) holds those of the current length, and each
    // yields two that are one letter longer. The end is fixed before the inner loop because that
    // loop grows the vector. Length 8 gives 511 strings, length 4 gives 31.
    for (std::size_t begin = 0; strings.back().size() < max_length;) {
      const std::size_t end = strings.size();
      for (std::size_t k = begin; k < end; ++k) {
        strings.push_back(strings[k] + 'a');
        strings.push_back(strings[k] + 'b');
      }
      begin = end;
    }
    return strings;
  };
  const auto texts = all_strings(8);
  const auto patterns = all_strings(4);
  for (const std::string& text : texts) {
    for (const std::string& pattern : patterns) {
      ASSERT_EQ(find_occurrences(pattern, text), naive_occurrences(pattern, text))
          << pattern << " in " << text;
    }
  }
}

TEST(FindOccurrences, AgreesWithNaiveOnRandomTextsOverSmallAlphabets) {
  std::mt19937 random(2024);
  // In the third alphabet 0x01 and 0xff both count as 1, so windows with equal hashes but
  // different bytes turn up often.
  for (const std::string alphabet : {"ab", "abc", "\x01\xff\x80", "AC GT"}) {
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    auto random_string = [&](std::size_t length) {
      std::string s(length, '\0');
      for (char& c : s) c = alphabet[letter(random)];
      return s;
    };
    for (int round = 0; round < 2000; ++round) {
      const std::string text = random_string(random() % 200);
      // Patterns have 1 to 8 bytes while texts may be empty, so some patterns are longer than
      // their text.
      const std::string pattern = random_string(1 + random() % 8);
      ASSERT_EQ(find_occurrences(pattern, text), naive_occurrences(pattern, text))
          << testing::PrintToString(pattern) << " in " << testing::PrintToString(text);
    }
  }
}

// The positions of the streaming search over `text` cut at `cuts` (ascending
// offsets), in the order the calls report them, as offsets in the whole text.
position_list stream_positions(std::string_view pattern, std::string_view text,
                               const std::vector<std::size_t>& cuts) {
  const matcher::pattern_set set = matcher::prepare_set({pattern});
  matcher::text_carry carry;
  std::vector<matcher::text_hit> found;
  matcher::block_hits hits;
  matcher::begin_text(set, carry, found);
  std::size_t start = 0;
  // There is one block more than there are cuts, the last one running to the end of the text. Two
  // equal cuts give an empty block.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : text.size();
    const std::string_view block = text.substr(start, end - start);
    // Must be read before find_across_boundary, the only call in the loop that is given the carry
    // and so the one that moves it on. Until then text_size is the offset at which this block
    // starts.
    const std::uint64_t offset = carry.text_size;
    // Matches that began in earlier blocks go into the list before those of the block itself,
    // which keeps the positions ascending without a sort.
    matcher::find_across_boundary(set, carry, block, found);
    matcher::find_in_block(set, block, hits);
    // A one-pattern set marks its hits in a bitmap of the block's windows.
    EXPECT_EQ(matcher::internal::block_hits_access::marks_windows(hits), !pattern.empty());
    matcher::for_each(hits, [&](const matcher::block_hit& hit) {
      // A hit's window is relative to its block and must start inside it, so an empty block may
      // report none here. The position 0 of an empty pattern in an empty text has to come from the
      // calls that fill the list directly.
      EXPECT_LT(hit.window, block.size());
      found.push_back({offset + hit.window, hit.pattern});
    });
    start = end;
  }
  position_list positions;
  for (const matcher::text_hit& hit : found) {
    EXPECT_EQ(hit.pattern, 0u);
    positions.push_back(static_cast<std::int64_t>(hit.position));
  }
  return positions;
}

// One cut at every offset, and the text cut into equal blocks of every size.
void expect_every_split_agrees(const std::string& pattern, const std::string& text) {
  const position_list expected = find_occurrences(pattern, text);
  const std::size_t n = text.size();
  // Cuts at 0 and n are included, which make the first or the last block empty.
  for (std::size_t cut = 0; cut <= n; ++cut) {
    ASSERT_EQ(stream_positions(pattern, text, {cut}), expected) << "cut at " << cut;
  }
  for (std::size_t block = 1; block <= n; ++block) {
    std::vector<std::size_t> cuts;
    // Stopping below n keeps the last block non-empty: 10 bytes in blocks of 4 are cut at 4 and 8,
    // giving 4, 4 and 2. A block of n bytes gives no cuts at all.
    for (std::size_t c = block; c < n; c += block) cuts.push_back(c);
    ASSERT_EQ(stream_positions(pattern, text, cuts), expected) << "in blocks of " << block;
  }
}

TEST(StreamingSearch, EverySplitOfShortTextsGivesTheWholeTextsPositions) {
  // Texts over a small alphabet match often, so boundaries fall inside
  // matches; NUL bytes give the empty pattern later positions.
  std::mt19937 random(17);
  for (std::size_t n = 0; n <= 24; ++n) {
    for (int round = 0; round < 4; ++round) {
      std::string text(n, 'a');
      for (char& c : text) c = "ab\0"[random() % 3];
      for (std::size_t m = 0; m <= n + 1; ++m) {
        // Even rounds take the pattern from the text, so it is sure to match. The check on m comes
        // first because n - m + 1 would be 0 for m = n + 1, and a remainder by 0 is undefined.
        const bool taken_from_text = m <= n && round % 2 == 0;
        const std::string pattern =
            taken_from_text ? text.substr(random() % (n - m + 1), m) : std::string(m, 'a');
        SCOPED_TRACE(testing::PrintToString(pattern) + " in " + testing::PrintToString(text));
        expect_every_split_agrees(pattern, text);
      }
    }
  }
}

TEST(StreamingSearch, RandomSplitsOfLongTextsIncludingEmptyBlocks) {
  std::mt19937 random(23);
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 3000 + random() % 3000;
    std::string text(n, 'a');
    for (char& c : text) c = "ACGT"[random() % 4];
    for (std::size_t m : {0u, 1u, 2u, 5u, 12u, 64u, 65u, 300u, 1000u, 2500u}) {
      const std::string pattern = text.substr(random() % (n - m + 1), m);
      std::vector<std::size_t> cuts;
      // Steps run from 0 to 399. A step of 0 repeats a cut and so makes an empty block, while
      // patterns of 1000 and 2500 bytes always span at least three blocks.
      for (std::size_t at = random() % 400; at < n; at += random() % 400) cuts.push_back(at);
      ASSERT_EQ(stream_positions(pattern, text, cuts), find_occurrences(pattern, text))
          << "m " << m << ", n " << n << ", round " << round;
    }
  }
}

TEST(StreamingSearch, EmptyPatternFollowsTheSerialChainAcrossBlocks) {
  const std::string text = "\0\0a\0"s;
  // The two NUL bytes keep the empty pattern's hash at 0 for positions 0 to 2. The 'a' changes it,
  // and the NUL after it does not bring it back, so 3 and 4 are absent. The repeated cut adds an
  // empty block, which must not report a position twice.
  EXPECT_EQ(stream_positions("", text, {1, 1, 2, 3}), (position_list{0, 1, 2}));
  EXPECT_EQ(stream_positions("", "", {}), position_list{0});
  EXPECT_EQ(stream_positions("abc", "", {}), position_list{});
}

}  // namespace

TEST(SearchPath, ShortTextsGoSeriallyLongOnesToTheFastestKernel) {
  using matcher::internal::LANES_MIN_TEXT;
  using matcher::internal::path_for;
  // The sizes on either side of LANES_MIN_TEXT fix the limit as inclusive: a text of exactly that
  // size already takes the lanes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, LANES_MIN_TEXT - 1}) {
    EXPECT_FALSE(path_for(size).lanes) << "size " << size;
  }
  for (const std::size_t size : {LANES_MIN_TEXT, std::size_t{1} << 20}) {
#if defined(RKFIND_FAST_PATH)
    EXPECT_TRUE(path_for(size).lanes) << "size " << size;
    EXPECT_EQ(path_for(size).kernel, matcher::internal::fastest_lane_kernel()) << "size " << size;
#else
    // The fast path is compiled out: every text goes serially.
    EXPECT_FALSE(path_for(size).lanes) << "size " << size;
#endif
  }
}

#if defined(RKFIND_FAST_PATH)
namespace {

using matcher::internal::find_occurrences_lanes;
using matcher::internal::lane_kernel;
using matcher::internal::lane_kernel_supported;

std::vector<lane_kernel> supported_kernels() {
  std::vector<lane_kernel> kernels;
  for (lane_kernel k :
       {lane_kernel::portable, lane_kernel::avx2, lane_kernel::avx512, lane_kernel::neon}) {
    // Kernels the processor lacks are left out, since their instructions could not run there.
    // Which kernels get tested thus depends on the machine.
    if (lane_kernel_supported(k)) kernels.push_back(k);
  }
  return kernels;
}

std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t length) {
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  std::string s(length, '\0');
  for (char& c : s) c = alphabet[letter(random)];
  return s;
}

// Every kernel against the serial reference.
void expect_lanes_agree(std::string_view pattern, std::string_view text) {
  // A failed ASSERT returns from this helper only, so the calling test goes on with its next
  // pattern.
  const position_list expected = find_occurrences_scalar(pattern, text);
  for (lane_kernel kernel : supported_kernels()) {
    ASSERT_EQ(find_occurrences_lanes(pattern, text, kernel), expected)
        << "kernel " << static_cast<int>(kernel) << ", m " << pattern.size() << ", n "
        << text.size();
  }
  ASSERT_EQ(find_occurrences(pattern, text), expected);
}

TEST(FastPath, AgreesWithSerialAtEveryLengthAroundLanesBlocksAndSplits) {
  // Lengths cover 0, 1, a lane (4), a block (64), the chain splits (4 blocks)
  // and both sides of each, with matches planted at every boundary.
  std::mt19937 random(99);
  for (std::size_t n = 0; n <= 1200; ++n) {
    std::string text = random_text(random, "ab", n);
    for (std::size_t m :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
          std::size_t{12}, std::size_t{63}, std::size_t{64}, std::size_t{65}, n}) {
      // Lets m = n + 1 through on purpose, as the case of a pattern just too long for its text.
      if (m == 0 || m > n + 1) continue;
      const std::string pattern = random_text(random, "ab", m);
      expect_lanes_agree(pattern, text);
      // Without the min, n - m would wrap around for m = n + 1. With it the pattern is the whole
      // text, which for n = 0 means an empty pattern in an empty text.
      expect_lanes_agree(text.substr(n - std::min(m, n)), text);  // a match at the very end
    }
  }
}

TEST(FastPath, AgreesWithSerialOnAllByteValues) {
  std::mt19937 random(5);
  std::string all_bytes(256, '\0');
  for (int b = 0; b < 256; ++b) all_bytes[static_cast<std::size_t>(b)] = static_cast<char>(b);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = random() % 5000;
    std::string text = random_text(random, all_bytes, n);
    const std::size_t m = 1 + random() % 40;
    // With m above n, the n - m + 1 used below would be 0 or wrap around to a huge offset.
    if (m > n) continue;
    // Plant copies, some overlapping, some as hash twins (b and 256 - b).
    const std::string pattern = text.substr(random() % (n - m + 1), m);
    for (int copy = 0; copy < 5; ++copy) text.replace(random() % (n - m + 1), m, pattern);
    std::string twin = pattern;
    // For example 0x61 becomes 0x9f, and both count as 97, so the twin has the pattern's hash.
    // 0x00 and 0x80 map to themselves, so a pattern made only of those is its own twin and a real
    // match.
    for (char& c : twin) c = static_cast<char>(256 - static_cast<unsigned char>(c));
    text.replace(random() % (n - m + 1), m, twin);
    expect_lanes_agree(pattern, text);
  }
}

TEST(FastPath, DenseMatchesAcrossTheChainSplits) {
  // Every window matches: each split point lies inside a run of matches.
  const std::string text(100003, 'a');
  for (std::size_t m : {1u, 2u, 7u, 64u, 1000u}) expect_lanes_agree(std::string(m, 'a'), text);
  std::mt19937 random(11);
  const std::string dna = random_text(random, "ACGT", 300001);
  for (std::size_t m : {1u, 4u, 12u, 64u, 1024u}) {
    expect_lanes_agree(dna.substr(150000 - m / 2, m), dna);  // straddles the middle
    expect_lanes_agree(random_text(random, "ACGT", m), dna);
  }
}

TEST(FastPath, PatternsWhoseHashIsBelowFive) {
  // A lane may hold such a hash h as h + q, which must match as well.
  std::mt19937 random(17);
  const std::string text = random_text(random, "\0\x01\x02\x03\x04"s, 5000);
  const std::string patterns[] = {"\x03"s, "\0\x02"s, std::string(11, '\0') + "\x04",
                                  std::string(70, '\0') + "\x01", "\0"s};
  for (const std::string& pattern : patterns) {
    // Below 5, h + q still fits in 32 bits: 4 + 4294967291 is 4294967295, while 5 would give 2^32.
    // Leading NUL bytes add nothing to a hash, so even the 71-byte pattern hashes to 1. The check
    // keeps new patterns within this range.
    ASSERT_LT(window_hash(pattern, pattern.size()), 5u);
    expect_lanes_agree(pattern, text);
  }
}

#if defined(__aarch64__)
TEST(FastPath, EveryArm64ProcessorRunsTheNeonKernel) {
  // Otherwise the tables above would test the portable kernel twice.
  EXPECT_EQ(matcher::internal::fastest_lane_kernel(), lane_kernel::neon);
}
#endif

TEST(FastPath, StartHashEqualsTheWindowHash) {
  std::mt19937 random(31);
  std::string text(5000, '\0');
  for (char& c : text) c = static_cast<char>(random());
  for (std::size_t m = 0; m <= 300; ++m) {
    for (std::size_t at : {0u, 1u, 7u, 100u}) {
      ASSERT_EQ(matcher::internal::start_hash(text, at, m), window_hash(text.substr(at), m))
          << "m " << m << " at " << at;
    }
  }
  // The window of 4999 bytes from offset 1 ends exactly at the end of the text.
  for (std::size_t m : {1000u, 4095u, 4999u}) {
    ASSERT_EQ(matcher::internal::start_hash(text, 1, m), window_hash(text.substr(1), m));
  }
  // The largest byte values in every position of the groups.
  const std::string high(200, '\x80');
  // 128 is the largest value char_value gives, so the sums formed along the way are as large as
  // they can get.
  EXPECT_EQ(matcher::internal::start_hash(high, 0, 200), window_hash(high, 200));
}

TEST(FastPath, HandsOtherPatternsToTheSerialSearch) {
  for (lane_kernel kernel : supported_kernels()) {
    // Over 300 NUL bytes the empty pattern's hash stays 0, so it is reported at 0 to 300, the end
    // of the text included.
    EXPECT_EQ(find_occurrences_lanes("", std::string(300, '\0'), kernel).size(), 301u);
    EXPECT_EQ(find_occurrences_lanes("abc", "ab", kernel), position_list{});
    EXPECT_EQ(find_occurrences_lanes("ab", "ab", kernel), position_list{0});
  }
}

}  // namespace
#endif
