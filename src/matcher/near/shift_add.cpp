// The shift-add scan of the patterns no seed serves (see shift_add.h).
#include "matcher/near/shift_add.h"

#include <bit>

#include "matcher/near/confirm.h"
#include "matcher/near/iupac.h"

namespace matcher::internal {
namespace {

// Counters of `field_bits` bits hold up to K below their top bit, which
// marks a count that passed 2^(field_bits - 1) > K.
unsigned field_bits_for(std::size_t max_mismatches) {
  return static_cast<unsigned>(std::bit_width(max_mismatches)) + 1;
}

}  // namespace

void prepare_scan(near_motif& motif) {
  const std::size_t m = motif.pattern.size();
  motif.field_bits = field_bits_for(motif.max_mismatches);
  if (m * motif.field_bits > 64) return;
  motif.mismatch_fields.assign(256, 0);
  for (unsigned c = 0; c < 256; ++c) {
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint8_t bases = motif.bases.empty() ? 0 : motif.bases[j];
      const bool match = bases == 0
                             ? static_cast<unsigned char>(motif.pattern[j]) == c
                             : (bases & base_of(c)) != 0;
      if (!match) {
        motif.mismatch_fields[c] |= std::uint64_t{1} << (j * motif.field_bits);
      }
    }
  }
}

namespace {

// Shift-add: one word holds a counter per position of the pattern, that of
// position j counting the differing bytes of the window that ends at the
// current byte in its first j + 1 bytes. Each byte shifts every counter one
// field up, to the next position, and adds its own mismatches; a counter's
// top bit is moved out to `over` before it could carry into the next field.
void shift_add_scan(const near_motif& motif, std::uint32_t index,
                    std::string_view text, window_range range,
                    std::vector<block_hit>& hits) {
  const std::size_t m = motif.pattern.size();
  const unsigned bits = motif.field_bits;
  std::uint64_t tops = 0;
  for (unsigned field = 0; (field + 1) * bits <= 64; ++field) {
    tops |= std::uint64_t{1} << (field * bits + bits - 1);
  }
  const unsigned last_field = static_cast<unsigned>((m - 1) * bits);
  const std::uint64_t field_mask = (std::uint64_t{1} << bits) - 1;
  const std::uint64_t* const fields = motif.mismatch_fields.data();
  std::uint64_t counts = 0;
  std::uint64_t over = 0;
  for (std::size_t x = range.first; x < range.end + m - 1; ++x) {
    counts = (counts << bits) + fields[static_cast<unsigned char>(text[x])];
    over = (over << bits) | (counts & tops);
    counts &= ~tops;
    if (x + 1 >= range.first + m && ((over >> last_field) & field_mask) == 0 &&
        ((counts >> last_field) & field_mask) <= motif.max_mismatches) {
      hits.push_back({static_cast<std::uint32_t>(x + 1 - m), index});
    }
  }
}

}  // namespace

void scan_motif(const near_motif& motif, std::uint32_t index,
                std::string_view text, window_range range,
                std::vector<block_hit>& hits) {
  if (range.first >= range.end) return;
  if (!motif.mismatch_fields.empty()) {
    shift_add_scan(motif, index, text, range, hits);
    return;
  }
  for (std::size_t w = range.first; w < range.end; ++w) {
    if (within_budget(motif, text.data() + w)) {
      hits.push_back({static_cast<std::uint32_t>(w), index});
    }
  }
}

}  // namespace matcher::internal
