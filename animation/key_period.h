// Key period: the common sampling period of a set of key times, found by a subtractive greatest-common-
// divisor search that tolerates 1/1024 s of jitter.
#pragma once

#include <span>

namespace tarvi {

// Differences at or below this many seconds count as equal (1/1024 s).
inline constexpr double kKeyPeriodEpsilon = 1.0 / 1024.0;

// Returns the period, in seconds, that approximates (within kKeyPeriodEpsilon) the greatest common divisor
// of the key times' offsets from the smallest time. Times are measured from the smallest, not from 0, and
// times within the epsilon of the smallest are ignored, so seed (seconds) comes back, as a float, only when
// no time lies more than the epsilon after the smallest (an empty list, one time, or times bunched within
// the epsilon). Times that are not finite (NaN, infinities) are ignored.
//
// Examples: {0, 0.5, 1.0} gives 0.5 and {1.0, 1.25, 1.5} gives 0.25 whatever the seed; {0, 0.3, 1.0} gives
// 0.1 within the epsilon; {2.0} and {1.0, 1.0005} give the seed.
//
// Work is O(n log n) for the sort plus a few remainder steps per time: long key lists and long animations
// at short periods stay cheap. The times are copied; the caller's list is not changed. Any thread.
float ComputeKeyPeriod(std::span<const float> times, double seed);

}  // namespace tarvi
