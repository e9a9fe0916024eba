// The near-match search, behind the pattern-set calls of matcher.h: a set
// prepared with active near options is searched here. Not part of the
// matcher's interface: the driver includes matcher.h only.
//
// A window matches a pattern of m bytes when at most K of its bytes differ
// (K = max_mismatches). Cut the pattern into K + 1 disjoint pieces: such a
// window holds at least one piece exactly, as K differing bytes spoil at most
// K pieces. So the pieces of all the set's patterns (the seeds) are found
// with one exact set search, and each window a seed places is compared with
// its whole pattern. A piece holding IUPAC codes matches several strings,
// each a seed of its own while they are few; the pieces are placed to leave
// out the codes that stand for most bases. A pattern that cannot be cut into
// pieces worth searching for (pieces under four bytes, or too many strings)
// is compared at every window by a bit-parallel scan, and one no longer than
// K matches every window of its length. Thousands of plain DNA motifs of a
// length go to the paired index instead (see paired.h).
//
// Windows that cross from one block into the next are found in the seam, the
// carried tail and the head of the next block, searched the same way.
#ifndef RKFIND_MATCHER_NEAR_NEAR_H
#define RKFIND_MATCHER_NEAR_NEAR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"
#include "matcher/matcher_set.h"

namespace matcher::internal {

// Bases as bits, for the codes' sets and the bytes of a text.
inline constexpr std::uint8_t BASE_A = 1;
inline constexpr std::uint8_t BASE_C = 2;
inline constexpr std::uint8_t BASE_G = 4;
inline constexpr std::uint8_t BASE_T = 8;

inline constexpr std::size_t CODE_VECTOR_BYTES = 32;

enum class near_route {
  every_window,  // K >= m
  seeded,        // its pieces are seeds of the set search
  scanned,       // compared at every window
  paired,        // in the paired index of its length (see paired.h)
  floor,         // compared at every window as bit planes (see floor_scan.h)
};

// Where a piece of a seeded pattern lies in it: bytes [begin, end).
struct seed_piece {
  std::size_t begin;
  std::size_t end;
};

struct near_motif {
  std::string_view pattern;
  std::size_t max_mismatches = 0;  // differing bytes allowed
  near_route route = near_route::scanned;
  // The bases each position matches, 0 where it matches its own byte alone;
  // empty when every position does (no codes, or only A, C and G). With
  // them, each position's own byte, or NO_BYTE where it holds a code.
  std::vector<std::uint8_t> bases;
  std::vector<std::uint16_t> own_bytes;
  // For a pattern with codes of up to CODE_VECTOR_BYTES bytes, what the
  // AVX2 confirmation compares: each position's own byte and bases, and
  // bit j set in one of the masks as position j is compared as a byte or
  // through its bases.
  bool code_vectors = false;
  std::array<std::uint8_t, 32> own_vector{};
  std::array<std::uint8_t, 32> bases_vector{};
  std::uint32_t exact_positions = 0;
  std::uint32_t code_positions = 0;
  // For a scanned pattern whose counters fit one 64-bit word: field_bits per
  // position, and for each byte value a 1 in the field of every position
  // the byte does not match. Empty where the scan compares byte by byte.
  unsigned field_bits = 0;
  std::vector<std::uint64_t> mismatch_fields;
  // For a seeded pattern, its disjoint pieces from left to right. A window
  // that holds several of them exactly is reported through the first only.
  std::vector<seed_piece> pieces;
};

// Where a seed lies in its pattern.
struct seed_origin {
  std::uint32_t motif;
  std::uint32_t offset;
  std::uint32_t piece;  // of the motif's pieces
};

// A few seeds are found faster by comparing their first bytes with every
// position, a vector of positions at a time, than by hashing every window
// (as the set search must for seeds under 11 bytes, with a filter lookup for
// each): up to FEW_SEEDS seeds, of which up to COMPARED_SEED_BYTES bytes
// each and MOST_COMPARED_BYTES in all are compared, half a comparison per
// position at most.
inline constexpr std::size_t FEW_SEEDS = 8;
inline constexpr std::size_t COMPARED_SEED_BYTES = 8;
inline constexpr std::size_t MOST_COMPARED_BYTES = 32;

// Short seeds over a small alphabet (DNA's four letters, say) are looked up
// in a direct index instead of the hashed set: each byte of the seeds'
// alphabet has a code of code_bits bits, the codes of the L bytes that end
// at a text position make a key, and the seeds of L bytes are filed under
// their own key, a table for each length L. There is no hash to roll, no
// filter, and no comparison of the seed's bytes: where hundreds of seeds of
// five bytes start a window at almost every position, that was most of the
// set search's work.
inline constexpr std::uint8_t NO_CODE = 0xFF;
inline constexpr std::uint16_t NO_BYTE = 0x100;

// Marks an indexed seed filed under a key shorter than itself.
inline constexpr std::uint32_t KEYED_IN_PART = std::uint32_t{1} << 31;

struct seed_index {
  unsigned code_bits = 0;
  std::array<std::uint8_t, 256> codes{};  // NO_CODE: in no indexed seed
  // The seeds of lengths[t] bytes whose key is k are seeds[starts[firsts[t]
  // + k] .. starts[firsts[t] + k + 1]). No lengths: nothing is indexed.
  std::vector<std::size_t> lengths;  // ascending
  std::vector<std::uint32_t> firsts;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> seeds;
  // Bit k: slot k files a seed. Small enough for the first-level cache,
  // where the starts of keys of seven bytes are not.
  std::vector<std::uint64_t> filed;
};

// Two pieces of the paired motifs of a length: `first` and `second`, and
// the low bit of each of their bases.
struct motif_pair {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint64_t pieces_mask = 0;
};

// One table of the paired index: the pairs whose keyed bases lie alike,
// `first_bases` at the first piece's start and `second_bases` from
// `distance` bases further, filed under the key of those bases. At text
// position x the key is (code >> 0) & first_mask, then (code >> 2 *
// distance) & second_mask above the first's bits, the code read from x;
// keyed_mask has the low bit of each keyed base.
//
// A key's motifs are kept apart by pair, so that each pair's windows (from
// x - its begin) are read once for all its motifs, which are then only their
// codes: with a library of 100,000 motifs a key files several, and the
// bytes read per position are what the scan pays for. The lists of one key
// lie side by side, a cache line or two for all its pairs.
struct pair_shape {
  std::size_t first_bases = 0;
  std::size_t second_bases = 0;
  std::size_t distance = 0;
  unsigned first_bits = 0;
  std::uint64_t first_mask = 0;
  std::uint64_t second_mask = 0;
  std::uint64_t keyed_mask = 0;
  // The group's pairs of this shape, and where the first piece of each
  // begins in the motifs.
  std::vector<std::uint32_t> pairs;
  std::vector<std::size_t> begins;
  // With P pairs, the motifs of pair j under key k are codes[starts[k * P +
  // j] .. starts[k * P + j + 1]), their pattern indexes the same stretch of
  // patterns; bit k of `filed` is set where key k has any. The bits stay in
  // the first-level cache, where the starts of 2^16 keys do not.
  std::vector<std::uint32_t> starts;
  std::vector<std::uint64_t> filed;
  std::vector<std::uint64_t> codes;
  std::vector<std::uint32_t> patterns;
};

// The paired motifs of one length: the low bit of each base of each of
// their K + 2 pieces, the pairs of pieces, and the tables. A motif's code
// has base j in bits 2j and 2j + 1.
struct paired_group {
  std::size_t length = 0;
  std::size_t max_mismatches = 0;
  std::size_t last_begin = 0;  // of a first piece
  // Whether the tables outgrow the caches, so that the text's positions
  // are sorted into stretches of keys before they are looked up.
  bool partitioned = false;
  std::uint64_t window_mask = 0;
  std::vector<std::uint64_t> piece_masks;
  std::vector<motif_pair> pairs;
  std::vector<pair_shape> shapes;
};

// The motifs the floor scan compares with every window (see floor_scan.h),
// entry e of each: the low and the high bits of its bases' codes, bit j
// set in `compared` where position j holds a base, its pattern index, and
// whether a window within max_mismatches matches it with no confirmation (all
// its positions compared).
inline constexpr std::size_t FLOOR_TILE = 256;

struct floor_table {
  std::size_t max_mismatches = 0;
  std::size_t shortest = SIZE_MAX;
  std::size_t longest = 0;
  std::vector<std::uint64_t> low;
  std::vector<std::uint64_t> high;
  std::vector<std::uint64_t> compared;
  std::vector<std::uint32_t> patterns;
  std::vector<std::uint8_t> exact;
};

struct near_tables {
  std::vector<near_motif> motifs;
  // The seeds' bytes and their places.
  std::vector<std::string> seed_bytes;
  std::vector<seed_origin> origins;
  // At most FEW_SEEDS seeds: the SIMD kernels compare them all instead.
  bool few_seeds = false;
  // Otherwise the short ones are indexed, and the others (the seeds
  // set_seeds lists) searched as an exact set, which refers to the seeds'
  // bytes: they are not touched once it is made.
  seed_index index;
  std::vector<std::uint32_t> set_seeds;
  // The seeds the kernels or the set search list are found a stretch of
  // candidate_chunk positions at a time (each stretch read up to
  // longest_seed - 1 bytes further), so that their list stays bounded
  // where a run in the text holds many seeds at every position.
  std::size_t candidate_chunk = 1;
  std::size_t longest_seed = 1;
  pattern_set seeds;
  // The set's patterns that are each motif's seeds.
  std::vector<std::vector<std::uint32_t>> set_seeds_of_motif;
  // The paired index, a group for each length; it reads a text U as a T
  // where codes are read.
  std::vector<paired_group> paired;
  bool paired_u_as_t = false;
  // Where codes are read, a text U matches exactly what a T matches (see
  // iupac.h): the search reads a copy of the text with each U turned into a
  // T (see text_as_read), and each motif is made from its pattern with the
  // same change, which `folded` keeps. So a pattern of plain bases takes
  // the routes it takes without codes, and a T in a seed is one string.
  bool u_as_t = false;
  std::vector<std::string> folded;
  // The patterns of the floor scan.
  floor_table floor;
  // The patterns of the other routes, in index order.
  std::vector<std::uint32_t> scanned;
  std::vector<std::uint32_t> every_window;
};

// Replaces `hits` with every occurrence of the seeds that lies wholly in
// `text` ({window, seed index}, in no particular order), comparing up to
// COMPARED_SEED_BYTES bytes of each seed with a vector of positions at a
// time; near.few_seeds must hold. The scalar one starts at `first`.
void find_few_seeds_avx2(const near_tables& near, std::string_view text,
                         std::vector<block_hit>& hits);
void find_few_seeds_avx512(const near_tables& near, std::string_view text,
                           std::vector<block_hit>& hits);
void find_few_seeds_from(const near_tables& near, std::string_view text,
                         std::size_t first, std::vector<block_hit>& hits);

// Whether the CODE_VECTOR_BYTES bytes at `window` (all of them readable)
// match the motif, which has code_vectors, within max_mismatches: the text
// bytes' bases found with two table lookups a nibble, all positions at
// once.
bool codes_within_budget_avx2(const near_motif& motif, const char* window);

pattern_set prepare_near_set(const std::vector<std::string_view>& patterns,
                             const near_options& options);

// Mutes the pattern's seeds too, so that the set search stops reporting
// them.
void mute_near_pattern(const pattern_set& set, std::uint32_t pattern);

// Replaces `hits` with the near matches that lie wholly inside `block`,
// ordered by window, then by pattern index; the seeds are searched on `path`.
void scan_near_block(const pattern_set& set, std::string_view block,
                     scan_path path, std::vector<block_hit>& hits);

// Replaces `hits` with the near matches of the windows that lie wholly
// inside `text` and start before the returned window, ordered by window,
// then by pattern index: all of them, or so many that the list holds at
// most `most_hits` (more only where one window has more). The returned
// window is past the first; the rest are found by searching on from it.
std::size_t list_near_part(const pattern_set& set, std::string_view text,
                           std::size_t most_hits, std::vector<block_hit>& hits);

// Appends the near matches that begin in the carried tail and end in
// `block`, ordered by position, then by pattern index. Leaves the carry's
// tail and size alone.
void scan_near_seam(const pattern_set& set, text_carry& carry,
                    std::string_view block, std::vector<text_hit>& hits);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_NEAR_NEAR_H
