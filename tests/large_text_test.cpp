// Positions past 2^31 in a text of more than 2 GiB: a 32-bit position would
// wrap there. Needs about 2.2 GiB of memory and runs under the label "large".
#include <gtest/gtest.h>

#include <string>

#include "matcher/matcher.h"

namespace {

TEST(LargeText, PositionsBeyondTwoGibibytesAreExact) {
  const std::size_t two_gib = std::size_t{1} << 31;
  std::string text(two_gib + 4096, 'a');
  const std::string pattern = "needle";
  const std::size_t planted[] = {1000, two_gib - 3, two_gib + 17, text.size() - pattern.size()};
  for (std::size_t at : planted) text.replace(at, pattern.size(), pattern);
  const matcher::position_list expected = {1000, 2147483645, 2147483665, 2147487738};
  EXPECT_EQ(matcher::find_occurrences(pattern, text), expected);
}

}  // namespace
