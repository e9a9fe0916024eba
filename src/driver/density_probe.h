// The density probe: which patterns a shared pass should leave to search
// alone, judged by their count in a sample of the file, because their
// positions would not fit in their share of the cap on held positions.
#ifndef RKFIND_DRIVER_DENSITY_PROBE_H
#define RKFIND_DRIVER_DENSITY_PROBE_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "driver/text_file.h"
#include "matcher/matcher.h"

namespace driver {

// Bytes of a file that the probe reads: all of a file up to this size, and
// as many bytes in PROBE_PIECES pieces spread over a larger one.
inline constexpr std::size_t PROBE_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t PROBE_PIECES = 16;

// Patterns with their copies removed: the distinct ones in the order of
// their first copy, and for each pattern given the index of its distinct one.
//
//   distinct({"ab", "c", "ab"}) == {{"ab", "c"}, {0, 1, 0}}
struct distinct_patterns {
  std::vector<std::string_view> patterns;
  std::vector<std::uint32_t> index_of;
};
distinct_patterns distinct(const std::vector<std::string_view>& patterns);

// For each of `patterns` (non-empty; equal ones are judged once and alike),
// whether its positions in a file of `file_size` bytes would not fit in half
// its share of `cap` bytes, judged by its count in `sample`: the text of
// `sample_file_bytes` bytes of the file, its start or pieces of it. Equal
// patterns share one list of positions, so the cap is shared among the
// distinct ones. A pattern is counted only until it is found too dense, so
// the work and memory stay bounded however dense it is. With active `near`
// options, its near matches are counted.
std::vector<bool> too_dense_to_hold(
    std::string_view sample, std::uint64_t sample_file_bytes,
    std::uint64_t file_size, const std::vector<std::string_view>& patterns,
    std::size_t cap, const matcher::near_options& near = {});

// too_dense_to_hold judged on a sample read from `source`, a regular file:
// the whole of a small one, PROBE_PIECES pieces spread over a larger one.
std::vector<bool> too_dense_in_file(
    const text_source& source, bool fold_case,
    const std::vector<std::string_view>& patterns, std::size_t cap,
    const matcher::near_options& near);

}  // namespace driver

#endif  // RKFIND_DRIVER_DENSITY_PROBE_H
