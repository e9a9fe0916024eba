// Word checks: whether a window matches a motif within its budget, the
// bytes compared eight at a time, or through the text bytes' bases where
// the motif holds codes. What every seed's window goes through.
#ifndef RKFIND_MATCHER_NEAR_CONFIRM_H
#define RKFIND_MATCHER_NEAR_CONFIRM_H

#include <cstddef>
#include <cstdint>

#include "matcher/near/near.h"

namespace matcher::internal {

// The bytes of x that are not 0.
unsigned nonzero_bytes(std::uint64_t x);

// Whether the m bytes at `window` and `pattern` differ in at most `budget`
// bytes.
bool bytes_within_budget(const char* window, const char* pattern, std::size_t m,
                         std::size_t budget);

// Whether the window (m readable bytes) matches the motif within its
// budget.
bool within_budget(const near_motif& motif, const char* window);

}  // namespace matcher::internal

#endif  // RKFIND_MATCHER_NEAR_CONFIRM_H
