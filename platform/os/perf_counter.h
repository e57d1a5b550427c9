// The performance counter: a monotonic tick count and its frequency in ticks per second.
#pragma once

#include <cstdint>

namespace tarvi::os {

// Ticks of the monotonic clock (nanoseconds).
int64_t QueryPerformanceCounterTicks();

// Ticks per second of QueryPerformanceCounterTicks (1e9).
int64_t QueryPerformanceCounterFrequency();

}  // namespace tarvi::os
