/*
 * Reads CLOCK_MONOTONIC and reports nanoseconds as ticks, so the frequency is a constant 1e9.
 */
#include "platform/os/perf_counter.h"

#include <time.h>

namespace tarvi::os {

int64_t QueryPerformanceCounterTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t QueryPerformanceCounterFrequency() {
  return 1000000000;
}

}  // namespace tarvi::os
