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
//     for_each(inside, [&](const block_hit& hit) { ... });  // at offset +
//     window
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

// The kinds of set, told apart once, by prepare_set: one non-empty exact
// pattern runs the one-pattern kernels, and find_in_block marks its
// occurrences in a bitmap (a dense pattern would otherwise list a million
// hits a block); any other exact set runs the set search; a set with active
// near options runs the near search, which uses the set search for its seeds.
enum class set_kind { one_pattern, exact, near };

// The patterns, in the order given, and what their search needs. Patterns
// are shorter than 2^31 bytes; duplicates are allowed and each is reported.
// Refers to the patterns' bytes, which the caller keeps.
//
// The empty pattern follows the rolling hash as find_occurrences does: it
// occurs at 0, and at i when the first i bytes of the text hash to 0.
// With active near options the non-empty patterns' near matches are found,
// through the same calls and with the same contracts (`near` then holds the
// plan, see near/near.h); the options need every pattern non-empty.
struct pattern_set {
  std::vector<std::string_view> patterns;
  std::size_t longest = 0;
  std::vector<std::uint32_t> empty_patterns;  // their indexes
  set_kind kind = set_kind::exact;
  internal::pattern_search single;  // for set_kind::one_pattern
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

// The occurrences wholly inside one block, read through for_each. A set of
// one exact pattern marks them in a bitmap (a dense pattern would otherwise
// list a million hits a block), any other set lists them; which, is the
// matcher's own affair.
class block_hits;

// Calls visit(hit), a block_hit, for each occurrence in `hits`, ordered by
// window, then by pattern.
//
//   for_each(hits, [&](const block_hit& hit) { ... offset + hit.window ... });
template <typename visitor>
void for_each(const block_hits& hits, visitor visit);

// Gives back the memory of a block's hits when it has room for more than
// `most_kept` of them: a dense block can leave room for millions behind.
void release_hits_over(block_hits& hits, std::size_t most_kept);

namespace internal {
struct block_hits_access;
}

class block_hits {
 private:
  // Calls visit(w) for each bit w set in `marks`, a bit per window (bit
  // w % 64 of word w / 64), in ascending order: the one-pattern fast path.
  template <typename visitor>
  static void for_each_mark(const std::uint64_t* marks, std::size_t words,
                            visitor visit) {
    for (std::size_t word = 0; word < words; ++word) {
      for (std::uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
        visit(64 * word + static_cast<std::size_t>(__builtin_ctzll(bits)));
      }
    }
  }

  bool is_bitmap = false;
  std::vector<std::uint64_t> bitmap;
  std::vector<block_hit> list;

  template <typename visitor>
  friend void for_each(const block_hits& hits, visitor visit);
  friend void release_hits_over(block_hits& hits, std::size_t most_kept);
  friend void find_in_block(const pattern_set& set, std::string_view block,
                            block_hits& hits);
  friend std::size_t find_in_block_part(const pattern_set& set,
                                        std::string_view block,
                                        std::size_t first,
                                        std::size_t most_hits,
                                        block_hits& hits);
  friend struct internal::block_hits_access;
};

template <typename visitor>
void for_each(const block_hits& hits, visitor visit) {
  if (hits.is_bitmap) {
    block_hits::for_each_mark(
        hits.bitmap.data(), hits.bitmap.size(), [&visit](std::size_t w) {
          visit(block_hit{static_cast<std::uint32_t>(w), 0});
        });
    return;
  }
  for (const block_hit& hit : hits.list) visit(hit);
}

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

// A text searched block by block, as a stream: the set it is searched for,
// and what each block leaves to the next (the carry, the matcher's own),
// the offset of the next block in the text with it. find_in_block needs none
// of it, so blocks may be searched inside on several threads at once; the
// stream must see them one after another, in the order of the text.
//
//   text_stream stream = begin_stream(set, across);
//   for (std::string_view block : blocks) {
//     find_in_block(set, block, inside);  // on any thread
//     const std::uint64_t offset = search_across(stream, block, across);
//     for_each(inside, [&](const block_hit& hit) { ... offset + hit.window ...
//     });
//   }
struct text_stream {
  const pattern_set* set = nullptr;
  text_carry carry;
};

// Starts a text of `set` (which the stream refers to): begin_text.
text_stream begin_stream(const pattern_set& set, std::vector<text_hit>& hits);

// find_across_boundary for the stream's next block; returns the offset in the
// text at which `block` begins.
std::uint64_t search_across(text_stream& stream, std::string_view block,
                            std::vector<text_hit>& hits);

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

}  // namespace matcher

#endif  // RKFIND_MATCHER_MATCHER_H
