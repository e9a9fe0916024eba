// Timing of the whole run, from before the first read of standard input to
// after the last query's output, waiting for input included.
#ifndef RKFIND_DRIVER_RUN_TIMER_H
#define RKFIND_DRIVER_RUN_TIMER_H

#include <chrono>
#include <cstdint>
#include <string>

namespace driver {

// A monotonic clock: never goes back, unmoved by changes of calendar time.
using run_clock = std::chrono::steady_clock;

struct run_timer {
  run_clock::time_point start;
  run_clock::time_point stop;
};

inline constexpr char DURATION_LABEL[] = "Czas trwania w sekundach: ";

// The duration in seconds: the nanoseconds between the readings as a double,
// divided by 1e9.
double elapsed_seconds(const run_timer& timer);

// The label and the seconds in general notation with 6 significant digits
// ("2.5", "12.3457", "1.2e-05"), with no line feed after the number.
std::string format_duration_line(double seconds);

}  // namespace driver

#endif  // RKFIND_DRIVER_RUN_TIMER_H
