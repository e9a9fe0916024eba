// Fuzz target for the pattern matcher: arbitrary bytes become a pattern and a
// text, and every search path must return exactly the occurrences that a plain
// byte-by-byte comparison of every window finds.
//
// Input layout:
//   byte 0   low 2 bits: alphabet the pattern and text bytes are mapped onto
//            (raw bytes, or a two-letter alphabet that makes overlapping and
//            colliding windows common); bit 2: a set of patterns instead of
//            one; high 4 bits: pattern length / 256
//   byte 1   pattern length % 256 (cut to what is left of the input)
//   rest     the pattern, then the text
// For a set, the pattern's bytes are records: a byte n, then n + 1 bytes of
// a pattern (cut to what is left); every path of the set search must return
// the occurrences of each pattern that the plain comparison finds, whole and
// block by block.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"

namespace {

using matcher::position_list;

// Each pair is chosen to stress one part of the method: plain letters make
// matches and overlaps likely; 0x01 and 0xFF have the same hash value, so
// every window is a hash hit that only the byte comparison can reject; NUL
// and 0x80 exercise the empty pattern's NUL rule and the byte whose value is
// 128 both when hashed directly and when rolled in.
constexpr char ALPHABETS[3][2] = {{'a', 'b'}, {'\x01', '\xff'}, {'\0', '\x80'}};

std::string map_bytes(const std::uint8_t* data, std::size_t size, unsigned alphabet) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (alphabet == 0) return bytes;
  for (char& c : bytes) c = ALPHABETS[alphabet - 1][static_cast<unsigned char>(c) & 1];
  return bytes;
}

// The hash of a byte written from its definition, independently of the
// matcher: the magnitude of the byte read as a signed 8-bit integer.
std::uint64_t byte_value(char c) {
  return static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<signed char>(c))));
}

// The gold standard: every window compared byte by byte. The empty pattern
// has no bytes to compare; the rolling search reports position 0, and
// position i (1 <= i <= n) exactly when the first i bytes of the text hash
// to 0, so that rule is applied with prefix hashes computed here.
position_list naive_occurrences(std::string_view pattern, std::string_view text) {
  position_list found;
  if (pattern.empty()) {
    constexpr std::uint64_t q = 4294967291u;
    found.push_back(0);
    std::uint64_t prefix_hash = 0;
    for (std::size_t i = 1; i <= text.size(); ++i) {
      prefix_hash = (prefix_hash * 256 % q + byte_value(text[i - 1])) % q;
      if (prefix_hash == 0) found.push_back(static_cast<std::int64_t>(i));
    }
    return found;
  }
  for (std::size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    if (text.compare(i, pattern.size(), pattern) == 0) {
      found.push_back(static_cast<std::int64_t>(i));
    }
  }
  return found;
}

void report_and_abort(const char* path, std::string_view pattern, std::string_view text,
                      const position_list& got, const position_list& expected) {
  std::fprintf(stderr, "%s disagrees with the naive search: pattern %zu bytes, text %zu bytes\n",
               path, pattern.size(), text.size());
  std::fprintf(stderr, "  got %zu positions, expected %zu\n", got.size(), expected.size());
  for (std::size_t k = 0; k < got.size() || k < expected.size(); ++k) {
    if (k >= got.size() || k >= expected.size() || got[k] != expected[k]) {
      std::fprintf(stderr, "  first difference at index %zu\n", k);
      break;
    }
  }
  std::abort();
}

std::vector<std::string> split_records(std::string_view bytes) {
  std::vector<std::string> patterns;
  while (bytes.size() >= 2) {
    const std::size_t m =
        std::min<std::size_t>(1 + static_cast<unsigned char>(bytes[0]), bytes.size() - 1);
    patterns.emplace_back(bytes.substr(1, m));
    bytes.remove_prefix(1 + m);
  }
  return patterns;
}

using hit_list = std::vector<matcher::text_hit>;

// Every pattern's positions, in the order found.
std::vector<std::vector<std::uint64_t>> by_pattern(const hit_list& hits, std::size_t count) {
  std::vector<std::vector<std::uint64_t>> positions(count);
  for (const matcher::text_hit& hit : hits) positions.at(hit.pattern).push_back(hit.position);
  return positions;
}

hit_list as_text_hits(const std::vector<matcher::block_hit>& hits, std::uint64_t offset) {
  hit_list found;
  for (const matcher::block_hit& hit : hits) found.push_back({offset + hit.window, hit.pattern});
  return found;
}

hit_list as_text_hits(const matcher::block_hits& hits, std::uint64_t offset) {
  hit_list found;
  matcher::for_each(hits, [&](const matcher::block_hit& hit) {
    found.push_back({offset + hit.window, hit.pattern});
  });
  return found;
}

hit_list stream_in_blocks(const matcher::pattern_set& set, std::string_view text,
                          std::size_t block) {
  matcher::text_carry carry;
  hit_list found;
  matcher::block_hits inside;
  matcher::begin_text(set, carry, found);
  for (std::size_t at = 0; at < text.size(); at += block) {
    const std::string_view piece = text.substr(at, block);
    const std::uint64_t offset = carry.text_size;
    matcher::find_across_boundary(set, carry, piece, found);
    matcher::find_in_block(set, piece, inside);
    const hit_list hits = as_text_hits(inside, offset);
    found.insert(found.end(), hits.begin(), hits.end());
  }
  return found;
}

void check_set_hits(const char* path, const hit_list& got, const hit_list& expected) {
  if (got == expected) return;
  std::fprintf(stderr, "%s disagrees with the naive search: %zu hits, expected %zu\n", path,
               got.size(), expected.size());
  std::abort();
}

void check_set(const std::vector<std::string>& patterns, const std::string& text) {
  const std::vector<std::string_view> views(patterns.begin(), patterns.end());
  hit_list expected;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    for (const std::int64_t at : naive_occurrences(patterns[p], text)) {
      expected.push_back({static_cast<std::uint64_t>(at), static_cast<std::uint32_t>(p)});
    }
  }
  std::sort(expected.begin(), expected.end(),
            [](const matcher::text_hit& a, const matcher::text_hit& b) {
              return a.position != b.position ? a.position < b.position : a.pattern < b.pattern;
            });
  check_set_hits("find_set_scalar", matcher::internal::find_set_scalar(views, text), expected);
  const matcher::pattern_set set = matcher::prepare_set(views);
  matcher::block_hits chosen;
  matcher::find_in_block(set, text, chosen);
  check_set_hits("find_in_block", as_text_hits(chosen, 0), expected);
  std::vector<matcher::block_hit> hits;
  matcher::internal::find_set_in_block_serially(set, text, hits);
  check_set_hits("serial set search", as_text_hits(hits, 0), expected);
#if defined(RKFIND_FAST_PATH)
  using matcher::internal::lane_kernel;
  static const char* const names[] = {"portable set kernel", "AVX2 set kernel",
                                      "AVX-512 set kernel", "NEON set kernel"};
  for (const lane_kernel kernel :
       {lane_kernel::portable, lane_kernel::avx2, lane_kernel::avx512, lane_kernel::neon}) {
    if (!matcher::internal::lane_kernel_supported(kernel)) continue;
    matcher::internal::find_set_in_block_lanes(set, text, kernel, hits);
    check_set_hits(names[static_cast<int>(kernel)], as_text_hits(hits, 0), expected);
  }
#endif
  // Block by block, different patterns' hits interleave differently, but
  // each pattern's own positions must be the same, in the same order.
  const auto expected_by_pattern = by_pattern(expected, patterns.size());
  for (const std::size_t block : {std::size_t{1}, 2 + text.size() % 61, std::size_t{300}}) {
    if (by_pattern(stream_in_blocks(set, text, block), patterns.size()) != expected_by_pattern) {
      std::fprintf(stderr, "blocks of %zu disagree with the naive search\n", block);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;  // no layout bytes: nothing to learn from it
  const unsigned alphabet = data[0] & 3u;
  const bool many_patterns = (data[0] & 4u) != 0;
  std::size_t pattern_size = (static_cast<std::size_t>(data[0] >> 4) << 8) | data[1];
  data += 2;
  size -= 2;
  if (pattern_size > size) pattern_size = size;
  const std::string text = map_bytes(data + pattern_size, size - pattern_size, alphabet);
  if (many_patterns) {
    std::vector<std::string> patterns =
        split_records(std::string_view(reinterpret_cast<const char*>(data), pattern_size));
    for (std::string& pattern : patterns) {
      pattern = map_bytes(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size(),
                          alphabet);
    }
    if (!patterns.empty()) check_set(patterns, text);
    return 0;
  }
  const std::string pattern = map_bytes(data, pattern_size, alphabet);

  const position_list expected = naive_occurrences(pattern, text);
  const position_list scalar = matcher::internal::find_occurrences_scalar(pattern, text);
  if (scalar != expected) {
    report_and_abort("find_occurrences_scalar", pattern, text, scalar, expected);
  }
  const position_list chosen = matcher::find_occurrences(pattern, text);
  if (chosen != expected) {
    report_and_abort("find_occurrences", pattern, text, chosen, expected);
  }
#if defined(RKFIND_FAST_PATH)
  // Every kernel this processor runs, whatever the text's size
  // (find_occurrences alone keeps short texts serial). One thread: under the
  // sanitizers a second thread makes every unmapping interrupt the other
  // core, which cuts the executions per second tenfold; the split between
  // two threads is held against the serial search by the unit tests.
  using matcher::internal::lane_kernel;
  static const char* const names[] = {"portable kernel", "AVX2 kernel", "AVX-512 kernel",
                                      "NEON kernel"};
  for (const lane_kernel kernel :
       {lane_kernel::portable, lane_kernel::avx2, lane_kernel::avx512, lane_kernel::neon}) {
    if (!matcher::internal::lane_kernel_supported(kernel)) continue;
    const position_list lanes = matcher::internal::find_occurrences_lanes(pattern, text, kernel);
    if (lanes != expected) {
      report_and_abort(names[static_cast<int>(kernel)], pattern, text, lanes, expected);
    }
  }
#endif
  return 0;
}
