// The tables of the pattern-set search, shared between matcher_set.cpp and
// the kernels that hash a class's windows. Not part of the matcher's
// interface: the driver includes matcher.h only.
//
// The patterns of a set are grouped by length into classes. A class hashes
// windows of one length with the usual window hash, and files each of its
// patterns under the hashes of its first bytes. A window's hash goes first
// through a bit filter small enough to stay in the first-level cache, which
// turns away almost every window; the few that pass look their hash up in an
// exact table and are compared byte by byte with each pattern filed under
// it.
//
// Where the shortest pattern of a class, L, is long enough, only every
// fourth window is looked up: its windows are L - 3 bytes long, and each
// pattern is filed four times, under the hashes of its bytes [j, j + L - 3)
// for j = 0..3. An occurrence at p contains the window that starts at the
// one p + j (j < 4) divisible by 4, and is found there as the entry of offset
// j. That takes three quarters of the lookups, the costly part, away.
#ifndef RKFIND_MATCHER_MATCHER_SET_H
#define RKFIND_MATCHER_MATCHER_SET_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "matcher/matcher.h"
#include "matcher/matcher_internal.h"

namespace matcher::internal {

// Hashes are spread over the filter and the table's buckets by their low 32
// bits times this odd constant, modulo 2^32: a slot is the top bits of that
// product. The hash's own low bits would be a poor index: for windows of up
// to four bytes they are the last bytes themselves, and beyond that they
// depend on every fourth byte only (256^4 = 5 mod q), so DNA windows would
// crowd a few slots.
inline constexpr std::uint32_t SLOT_MIX = 0x9E3779B9u;

inline std::uint32_t mixed_hash(hash_value hash) {
  return static_cast<std::uint32_t>(hash) * SLOT_MIX;
}

// A pattern filed under the hash of its bytes [offset, offset + window).
struct set_entry {
  std::uint32_t hash;  // < HASH_MODULUS < 2^32
  std::uint32_t pattern;
  std::uint32_t offset;
};

struct length_class {
  std::size_t shortest = 0;
  std::size_t longest = 0;
  // Windows are `window` bytes long, and those at multiples of `stride` are
  // looked up (stride 1 or 4).
  std::size_t window = 0;
  std::size_t stride = 1;
  // The bytes of a window of the class: the kernels set their chains up for
  // windows of its length.
  std::string_view window_pattern;
  hash_value power = 1;          // leading_power(window)
  hash_value shifted_power = 1;  // 256^window mod q
  // Filter bit mixed_hash(h) >> filter_shift is set for the hash h of every
  // entry, and for h + q too where that stays below 2^32 + 65: the SIMD
  // kernels keep their lanes' hashes up to q too large, and look them up as
  // they are.
  unsigned filter_shift = 0;
  std::vector<std::uint64_t> filter;
  // Entries of bucket b are entries[bucket_starts[b] .. bucket_starts[b+1]),
  // with b = mixed_hash(h) >> bucket_shift, by descending offset, then in
  // the order of their patterns: so a window reports its occurrences by
  // ascending position, then pattern.
  unsigned bucket_shift = 0;
  std::vector<std::uint32_t> bucket_starts;
  std::vector<set_entry> entries;
  // A class of one pattern is searched with the one-pattern kernels.
  bool single_pattern = false;
  pattern_search single;
};

struct set_tables {
  std::vector<length_class> classes;
  // Patterns whose caller no longer wants their occurrences (mute_pattern):
  // their hash hits are not confirmed. Written while other threads search.
  std::unique_ptr<std::atomic<bool>[]> muted;
};

// The SIMD kernels keep a lane's hash h lazily reduced, as h or h + q, below
// this bound; the filters admit both forms.
inline constexpr hash_value LAZY_HASH_BOUND = (hash_value{1} << 32) + 65;

// Slot s of a filter is bit 63 - s % 64 of its word s / 64: the SIMD kernels
// bring it to the sign bit by shifting or rotating the word left by s % 64.
inline std::uint64_t filter_bit(std::uint32_t slot) {
  return std::uint64_t{1} << (63 - slot % 64);
}

inline bool filter_admits(const length_class& group, hash_value hash) {
  const std::uint32_t slot = mixed_hash(hash) >> group.filter_shift;
  return (group.filter[slot / 64] & filter_bit(slot)) != 0;
}

// One class of a set over a text: the occurrences that begin in [0, end),
// found in the windows [0, windows), where windows = min(n - window + 1,
// end + stride - 1). Those begin at most stride - 1 bytes after the last
// occurrence, and end in the text.
struct set_scan {
  const length_class& group;
  const std::vector<std::string_view>& patterns;
  const std::atomic<bool>* muted;
  std::string_view text;
  std::size_t end;
  std::size_t windows;
};

// The references' frame: the hits of search(pattern, text) for each
// pattern, ordered by position, then by pattern index.
std::vector<text_hit> hits_of_each_pattern(
    const std::vector<std::string_view>& patterns, std::string_view text,
    const std::function<position_list(std::string_view, std::string_view)>&
        search);

// Appends to `hits` the patterns filed under the hash of the window at `w`
// that occur where their entry says (at w - offset, below scan.end), by
// position, then pattern. `hash` is the window's hash, or that plus q.
void confirm_set_window(const set_scan& scan, std::size_t w, hash_value hash,
                        std::vector<block_hit>& hits);

// Rolls one hash from window `first` up to `end` serially and confirms the
// windows at multiples of the stride that the filter lets through. `hash` is
// window_hash of the window at `first`.
void scan_set_serially(const set_scan& scan, std::size_t first, std::size_t end,
                       hash_value hash, std::vector<block_hit>& hits);

// prepare_set for exact patterns: a set of one non-empty pattern is of
// set_kind::one_pattern, any other of set_kind::exact.
pattern_set prepare_exact_set(const std::vector<std::string_view>& patterns);

// mute_pattern's flag, which every kind of set keeps.
void mute_exact_pattern(const pattern_set& set, std::uint32_t pattern);

// Replaces `hits` with the occurrences of the exact set's patterns that lie
// wholly inside `block`, ordered by window, then by pattern index, with
// `path`.
void scan_set_block(const pattern_set& set, std::string_view block,
                    scan_path path, std::vector<block_hit>& hits);

// Replaces `hits` with the occurrences in `block` of the one pattern of a
// one-pattern set, as a list (the set search within the near search wants
// them so).
void list_one_pattern(const pattern_set& set, std::string_view block,
                      std::vector<block_hit>& hits);

// Appends the occurrences of the exact set's patterns that begin in the
// carried tail and end in `block`, ordered by position, then by pattern.
void scan_set_seam(const pattern_set& set, text_carry& carry,
                   std::string_view block, std::vector<text_hit>& hits);

// The fast path: the windows split into chains as the one-pattern kernels
// split them, each chain's hits in window order, the chains appended in
// turn. All give the results of scan_set_serially.
void scan_set_portable(const set_scan& scan, std::vector<block_hit>& hits);
void scan_set_avx2(const set_scan& scan, std::vector<block_hit>& hits);
void scan_set_avx512(const set_scan& scan, std::vector<block_hit>& hits);
void scan_set_neon(const set_scan& scan, std::vector<block_hit>& hits);

// The set kernel of `kernel`: the one set search of each path_for choice.
void scan_set_lanes(const set_scan& scan, lane_kernel kernel,
                    std::vector<block_hit>& hits);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_MATCHER_SET_H
