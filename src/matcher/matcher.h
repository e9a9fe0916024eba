// The pattern matcher: every occurrence of a byte pattern in a byte text,
// found with a rolling polynomial hash (Rabin–Karp) and confirmed byte by byte.
//
// This is the only header the driver includes. It performs no I/O and starts
// no threads: a caller that wants several cores searches several blocks at
// once.
//
// Example:
//   matcher::position_list p = matcher::find_occurrences("abc", "xxabcxabc");
//   // p == {2, 6}
//   p = matcher::find_occurrences("aa", "aaaa");
//   // p == {0, 1, 2}   (overlapping occurrences are all reported)
#ifndef RKFIND_MATCHER_MATCHER_H
#define RKFIND_MATCHER_MATCHER_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace matcher {

// Hashes are kept reduced into [0, HASH_MODULUS); intermediate arithmetic is
// unsigned 64-bit and never exceeds 2^41.
using hash_value = std::uint64_t;

// 2^32 - 5, a prime: windows that differ collide with probability about 2^-32.
inline constexpr hash_value HASH_MODULUS = 4294967291u;
inline constexpr hash_value HASH_RADIX = 256;

// 0-based byte offsets of occurrences, ascending. Signed 64-bit so that
// positions in texts of 2 GiB and more are exact.
using position_list = std::vector<std::int64_t>;

// Returns the start of every occurrence of `pattern` in `text`, ascending,
// overlapping occurrences included. Bytes are compared as they are.
//
//   find_occurrences("ab", "xabab")   == {1, 3}
//   find_occurrences("abcd", "abc")   == {}         (pattern longer than text)
//   find_occurrences("", "abc")       == {0}
//   find_occurrences("", "\0\0x")     == {0, 1, 2}
//
// The empty pattern follows the rolling hash literally: position 0 always,
// and position i (1 <= i <= text.size()) exactly when the first i bytes of the
// text hash to 0, which in practice means they are all NUL bytes.
position_list find_occurrences(std::string_view pattern, std::string_view text);

// --- The streaming search: any patterns, over a text that arrives block by
// block, so that no more of it than one block need be held.
//
// A set of patterns (one of them, or many, the empty pattern included) is
// searched in one pass over the blocks. Example, for the set {"ab", "b",
// "abc"} and the text "xabcab" in the blocks "xab" and "cab":
//
//   const pattern_set set = prepare_set({"ab", "b", "abc"});
//   text_carry carry;
//   std::vector<text_hit> across;  // occurrences that began in earlier blocks
//   block_hits inside;             // occurrences wholly inside one block
//   begin_text(set, carry, across);
//   for (std::string_view block : {"xab", "cab"}) {
//     const std::uint64_t offset = carry.text_size;
//     across.clear();
//     find_across_boundary(set, carry, block, across);
//     find_in_block(set, block, inside);
//     // read `inside` with read_hits: window w is at offset + w
//   }
//   // "xab":  across {},        inside {{1, 0}, {2, 1}}          ({window,
//   pattern})
//   // "cab":  across {{1, 2}},  inside {{1, 0}, {2, 1}}
//
// find_in_block needs nothing but the block, so different blocks may be
// searched at the same time on different threads; find_across_boundary must
// see the blocks one after another, in the order of the text. A block's
// occurrences come in that order too: first those find_across_boundary
// reports (they begin before the block), then those of find_in_block. Each
// list is ordered by position, then by pattern index; so each pattern's own
// positions come in ascending order, but not the hits of different patterns:
// an occurrence of a long pattern that crosses into a block is reported with
// that block, after shorter patterns' later occurrences in the block before.

// An occurrence inside one block: where it begins in the block, and the
// index of its pattern in the set.
struct block_hit {
  std::uint32_t window;
  std::uint32_t pattern;
  friend bool operator==(const block_hit&, const block_hit&) = default;
};

// An occurrence at an offset in the whole text.
struct text_hit {
  std::uint64_t position;
  std::uint32_t pattern;
  friend bool operator==(const text_hit&, const text_hit&) = default;
};

namespace internal {
struct set_tables;
struct near_tables;

// One pattern with the hashes every block's search of it needs. Refers to
// the pattern's bytes.
struct pattern_search {
  std::string_view pattern;
  hash_value hash = 0;           // window_hash(pattern, m)
  hash_value power = 1;          // leading_power(m)
  hash_value shifted_power = 1;  // 256^m mod HASH_MODULUS
};
pattern_search prepare_search(std::string_view pattern);
}  // namespace internal

// Near matches: a window of a pattern's length also matches when a few of
// its bytes differ from the pattern's, or when the pattern holds nucleotide
// codes that stand for several bases. With neither, a set is searched
// exactly.
//
//   max_mismatches  a window matches when at most this many of its bytes
//                   differ from the pattern's (substitutions only); from the
//                   pattern's length up, every window of that length matches.
//   iupac           the upper-case IUPAC codes in a pattern (A, C, G, T, U
//                   as T, R, Y, S, W, K, M, B, D, H, V, N) match a text byte
//                   that is one of their bases in upper case, a U read as a
//                   T; so a text N matches none of them. Every other pattern
//                   byte matches only itself.
//
// Each matching window's start is reported once, as an exact occurrence is.
// With -i the caller folds texts and patterns to upper case first.
struct near_options {
  std::uint64_t max_mismatches = 0;
  bool iupac = false;
  bool active() const { return max_mismatches > 0 || iupac; }
};

// The patterns, in the order given, and what their search needs. Patterns
// are shorter than 2^31 bytes; duplicates are allowed and each is reported.
// Refers to the patterns' bytes, which the caller keeps.
//
// The empty pattern follows the rolling hash as find_occurrences does: it
// occurs at 0, and at i when the first i bytes of the text hash to 0.
// With active near options the non-empty patterns' near matches are found,
// through the same calls and with the same contracts (`near` then holds the
// plan, see near/near.h); the options need every pattern non-empty.
//
// A set of one non-empty exact pattern runs the one-pattern kernels, and
// find_in_block marks its occurrences in a bitmap: a dense pattern would
// otherwise list a million hits a block.
struct pattern_set {
  std::vector<std::string_view> patterns;
  std::size_t longest = 0;
  std::vector<std::uint32_t> empty_patterns;  // their indexes
  bool one_pattern = false;                   // the bitmap case above
  internal::pattern_search single;            // for one_pattern
  // At most this many hits begin at one window of a block: for exact
  // patterns, those of one length that occur there are copies of one
  // pattern, so the most copies of a pattern of each length, summed; for
  // near ones, every pattern. What find_in_block_part sizes an exact set's
  // parts by.
  std::size_t most_hits_per_window = 0;
  std::shared_ptr<const internal::set_tables> tables;
  std::shared_ptr<const internal::near_tables> near;
};
pattern_set prepare_set(const std::vector<std::string_view>& patterns,
                        const near_options& near = {});

// Asks the search to stop confirming the hash hits of `pattern`, whose
// occurrences the caller no longer wants: where they are dense, that is most
// of the cost. Blocks already being searched may still report some, so the
// caller keeps ignoring them. Safe while other threads search with the set.
void mute_pattern(const pattern_set& set, std::uint32_t pattern);

// The occurrences wholly inside one block, as the kernel left them: for a
// one-pattern set a bitmap (bit w % 64 of bitmap[w / 64]: the pattern at
// window w), for any other set a list ordered by window, then by pattern.
// Read either through read_hits.
struct block_hits {
  bool is_bitmap = false;
  std::vector<std::uint64_t> bitmap;
  std::vector<block_hit> list;
};

// Where a reading of a block_hits stands; start each reading with a fresh one.
struct hit_cursor {
  std::size_t next = 0;    // the next list entry, or the next bitmap word
  std::uint64_t bits = 0;  // the bitmap word being read, its read bits clear
  std::size_t word = 0;    // the index of that word
};

// What one block leaves to the next: the last longest - 1 bytes of the text
// so far (fewer while the text is shorter), and the empty pattern's one
// serial hash chain, whose later positions depend on every byte before them.
struct text_carry {
  std::string tail;
  std::uint64_t text_size = 0;  // bytes of text before the next block
  hash_value empty_pattern_hash = 0;
  std::string seam;                       // scratch: tail and the next head
  std::vector<block_hit> seam_hits;       // scratch
  std::vector<std::uint64_t> seam_marks;  // scratch
};

// Copies the next of `hits` into `out`, in order, as many as fit; returns
// how many, 0 once all are read.
std::size_t read_hits(const block_hits& hits, hit_cursor& cursor,
                      std::span<block_hit> out);

// Starts a text: resets `carry`, and appends position 0 for each empty
// pattern, which occurs at the start of every text, the empty one included.
void begin_text(const pattern_set& set, text_carry& carry,
                std::vector<text_hit>& hits);

// Appends the occurrences that end in `block` but begin before it (and for
// the empty pattern, every position the block brings), as offsets in the
// whole text, ordered by position, then by pattern; then moves `carry` past
// the block.
void find_across_boundary(const pattern_set& set, text_carry& carry,
                          std::string_view block, std::vector<text_hit>& hits);

// Replaces `hits` with the occurrences that lie wholly inside `block`.
// block.size() < 2^32. The empty pattern has none here: find_across_boundary
// reports all of its positions.
void find_in_block(const pattern_set& set, std::string_view block,
                   block_hits& hits);

// A block's list can be too long to hold: under a set of thirty poly-A
// patterns a run of A gives thirty hits a byte, and one near pattern that
// every window of a run matches gives one. So a list is searched in parts,
// ranges of windows, and stops before the part that could take it past
// `most_hits`; the caller reads it, then goes on from where it stopped.
//
// Replaces `hits` with the occurrences wholly inside `block` that begin at
// windows [first, stop), windows counted from the block's start, and returns
// stop: block.size() once the block is done, and always past `first` while
// windows are left. An exact set's part spans at least BLOCK_PART_WINDOWS
// windows and the longest pattern's length, and at most most_hits / h
// windows while the list is empty (h = set.most_hits_per_window: for exact
// patterns at most one hit per length), so the list holds at most the
// larger of `most_hits` and h times a part's least span. A near set's
// search bounds its list as it takes its seeds: a sparse set is done in one
// part, and a dense one's list holds at most the larger of `most_hits` and
// BLOCK_PART_WINDOWS, or one window's hits where they are more. A
// one-pattern set's bitmap is bounded already: it is done at once.
//
//   find_in_block_part(set, block, 0, most_hits, hits)  // the first part
//   ... read hits ...
//   while (stop < block.size())
//     stop = find_in_block_part(set, block, stop, most_hits, hits);
inline constexpr std::size_t BLOCK_PART_WINDOWS = 4096;
std::size_t find_in_block_part(const pattern_set& set, std::string_view block,
                               std::size_t first, std::size_t most_hits,
                               block_hits& hits);

namespace internal {

// The number a byte stands for in the hash: |c| for c read as a signed 8-bit
// integer, so 0x00..0x7F -> 0..127, 0x80 -> 128 and 0x81..0xFF -> 127..1.
constexpr hash_value char_value(unsigned char c) {
  return c <= 0x80 ? hash_value{c} : hash_value{256u - c};
}
constexpr hash_value char_value(char c) {
  return char_value(static_cast<unsigned char>(c));
}

// Hash of the first m bytes of s (s holds at least m bytes): the sum of
// char_value(s[k]) * 256^(m-1-k) mod HASH_MODULUS. 0 for m = 0.
constexpr hash_value window_hash(std::string_view s, std::size_t m) {
  hash_value h = 0;
  for (std::size_t k = 0; k < m; ++k) {
    h = (h * HASH_RADIX) % HASH_MODULUS;
    h = (h + char_value(s[k])) % HASH_MODULUS;
  }
  return h;
}

// Weight of the byte that leaves a window of m bytes: 256^(m-1) mod
// HASH_MODULUS, and 1 for m <= 1.
constexpr hash_value leading_power(std::size_t m) {
  hash_value p = 1;
  for (std::size_t k = 1; k < m; ++k) p = (p * HASH_RADIX) % HASH_MODULUS;
  return p;
}

// Moves the hash t of text[i .. i+m-1] to text[i+1 .. i+m], where leaving is
// text[i], entering is text[i+m] and power is leading_power(m). Adding
// HASH_MODULUS before subtracting keeps the value positive; the largest
// intermediate, (2q - 1) * 256 + 128, stays below 2^41.
constexpr hash_value roll_window(hash_value t, char leaving, char entering,
                                 hash_value power) {
  const hash_value r = (char_value(leaving) * power) % HASH_MODULUS;
  hash_value x = t + HASH_MODULUS - r;
  x = x * HASH_RADIX + char_value(entering);
  return x % HASH_MODULUS;
}

// Calls visit(w) for each bit w set in the `words` words of `marks`, a bit
// per window (bit w % 64 of word w / 64), in ascending order: how the
// kernels' bitmaps of windows turn back into positions.
template <typename visitor>
void for_each_marked(const std::uint64_t* marks, std::size_t words,
                     visitor visit) {
  for (std::size_t word = 0; word < words; ++word) {
    for (std::uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
      visit(64 * word + static_cast<std::size_t>(__builtin_ctzll(bits)));
    }
  }
}

// The order in which every search reports hits, that of one search per
// pattern merged: by where they begin, then by pattern index. An object
// rather than a function, so that sorts and merges inline it.
struct by_start_then_pattern {
  bool operator()(const block_hit& a, const block_hit& b) const {
    return a.window != b.window ? a.window < b.window : a.pattern < b.pattern;
  }
  bool operator()(const text_hit& a, const text_hit& b) const {
    return a.position != b.position ? a.position < b.position
                                    : a.pattern < b.pattern;
  }
};

// The plain serial search: one rolling hash across the text, exactly as the
// method is usually written. It is the reference every faster path is tested
// against, and it is the path for the empty pattern, whose results depend on
// that single chain.
position_list find_occurrences_scalar(std::string_view pattern,
                                      std::string_view text);

// The fast path for 1 <= m <= n, with the results of the serial search:
// independent rolling chains over parts of the text, in SIMD lanes where the
// processor has them. Other patterns are handed to the serial search.
enum class lane_kernel { portable, avx2, avx512, neon };
position_list find_occurrences_lanes(std::string_view pattern,
                                     std::string_view text, lane_kernel kernel);

// Sets in `hits` (zeroed by the caller, a bit per window) the occurrences
// that begin in the windows [0, end) of `text`, with the kernel chosen for
// the text's size; end <= n - m + 1 and m >= 1.
void mark_windows(const pattern_search& search, std::string_view text,
                  std::size_t end, std::uint64_t* hits);

// Sets in `hits` (zeroed by the caller, a bit per window) the occurrences
// that begin in the windows [0, end) of `text`, with `kernel`; end <= n - m +
// 1 and m >= 1.
void mark_occurrences(const pattern_search& search, std::string_view text,
                      std::size_t end, lane_kernel kernel, std::uint64_t* hits);

// The same for the windows [first, end), with one chain rolled from `hash`,
// the hash of the window at `first`: the serial path, and the exact finish
// of every kernel's chains.
void mark_occurrences_serially(const pattern_search& search,
                               std::string_view text, std::size_t first,
                               std::size_t end, hash_value hash,
                               std::uint64_t* hits);

// The reference for a set: one serial search per pattern over the whole
// text, the occurrences ordered by position, then by pattern index.
std::vector<text_hit> find_set_scalar(
    const std::vector<std::string_view>& patterns, std::string_view text);

// The reference for near matches: every window of the pattern's length
// compared byte by byte, its differing bytes counted. The empty pattern is
// searched exactly, by find_occurrences_scalar.
position_list find_near_occurrences_scalar(std::string_view pattern,
                                           std::string_view text,
                                           const near_options& near);

// The same for a set, the matches ordered by position, then by pattern.
std::vector<text_hit> find_near_set_scalar(
    const std::vector<std::string_view>& patterns, std::string_view text,
    const near_options& near);

// find_set_in_block with the windows hashed by one serial chain (the path
// for short blocks, and the only one when the fast path is compiled out), or
// by the chains of `kernel`.
void find_set_in_block_serially(const pattern_set& set, std::string_view block,
                                std::vector<block_hit>& hits);
void find_set_in_block_lanes(const pattern_set& set, std::string_view block,
                             lane_kernel kernel, std::vector<block_hit>& hits);

// The kernel this processor runs best, chosen once at run time.
lane_kernel fastest_lane_kernel();
bool lane_kernel_supported(lane_kernel kernel);

// Texts shorter than this are hashed by one serial chain: setting up the
// kernels' chains would cost more than it saves.
inline constexpr std::size_t LANES_MIN_TEXT = 256;

// How a text's windows are hashed: by one serial chain, or by the chains of
// a lane kernel.
struct scan_path {
  bool lanes;
  lane_kernel kernel;
};

// The path of every search over a text of `text_size` bytes (one pattern's
// marks and whole-text search, a set's classes, the near seeds): the
// fastest kernel of this processor, or the serial chain where the text is
// too short for the chains to pay or the fast path is compiled out.
scan_path path_for(std::size_t text_size);

}  // namespace internal
}  // namespace matcher

#endif  // RKFIND_MATCHER_MATCHER_H
