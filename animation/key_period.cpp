// Key period: a subtractive greatest-common-divisor search over key-time offsets, in double precision.
#include "animation/key_period.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvi {
namespace {

// The value that subtracting `smaller` from `larger` again and again reaches, where `larger` exceeds
// `smaller` by more than the epsilon: the steps go on while the value still exceeds `smaller` by more than
// the epsilon, so they stop either within the epsilon above `smaller` (remainder + smaller, when the
// remainder is at most the epsilon) or at the remainder itself. fmod is exact, so one call replaces up to
// larger / smaller subtractions, each of which would also add its own rounding.
double ReduceBy(double larger, double smaller) {
  const double remainder = std::fmod(larger, smaller);
  return remainder <= kKeyPeriodEpsilon ? remainder + smaller : remainder;
}

}  // namespace

float ComputeKeyPeriod(std::span<const float> times, double seed) {
  std::vector<double> sorted;
  sorted.reserve(times.size());
  for (const float t : times) {
    // A NaN would break the sort's ordering and an infinity would never reduce: neither is a key time.
    if (std::isfinite(t)) sorted.push_back(t);
  }
  std::sort(sorted.begin(), sorted.end());

  const double first = sorted.empty() ? 0.0 : sorted.front();
  double period = seed;
  bool found = false;
  for (const double t : sorted) {
    double offset = t - first;
    if (!found) {
      // The times are sorted, so every later offset is at least this one: all values below stay above
      // the epsilon, and no reduction divides by zero.
      if (offset > kKeyPeriodEpsilon) {
        period = offset;
        found = true;
      }
      continue;
    }
    // Euclid's algorithm, stopping once the two values agree within the epsilon; the larger value is
    // reduced by the smaller each round, so the values fall at least geometrically every two rounds.
    while (std::fabs(offset - period) > kKeyPeriodEpsilon) {
      if (period > offset) {
        period = ReduceBy(period, offset);
      } else {
        offset = ReduceBy(offset, period);
      }
    }
  }
  return static_cast<float>(period);
}

}  // namespace tarvi
