// The line that reports how long the run took.
#include "driver/run_timer.h"

#include <cstdio>

namespace driver {

double elapsed_seconds(const run_timer& timer) {
  const std::int64_t nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(timer.stop -
                                                           timer.start)
          .count();
  return static_cast<double>(nanoseconds) / 1000000000.0;
}

std::string format_duration_line(double seconds) {
  // "%g" is the default floating-point format of an output stream: six
  // significant digits, fixed or scientific, whichever is shorter.
  char number[32];
  const int length = std::snprintf(number, sizeof number, "%g", seconds);
  return std::string(DURATION_LABEL) +
         std::string(number, static_cast<std::size_t>(length));
}

}  // namespace driver
