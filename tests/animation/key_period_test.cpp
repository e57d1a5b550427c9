#include "animation/key_period.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The period search written step by step as the animation tools describe it: each reduction either jumps
// by a multiple of the smaller value or subtracts it once. Quadratic on long lists; the test oracle only.
float StepwiseKeyPeriod(std::vector<float> times, double seed) {
  std::sort(times.begin(), times.end());
  const double eps = 1.0 / 1024.0;
  const double first = times.empty() ? 0.0 : times.front();
  double p = seed;
  bool found = false;
  for (const float time : times) {
    double c = time - first;
    if (!found) {
      if (c > eps) {
        p = c;
        found = true;
      }
      continue;
    }
    while (std::fabs(c - p) > eps) {
      if (p > c) {
        const double k = std::floor(p / c);
        const double jumped = p - (k - 1) * c;
        p = (k > 1 && jumped > c) ? jumped : p - c;
      } else {
        const double k = std::floor(c / p);
        const double jumped = c - (k - 1) * p;
        c = (k > 1 && jumped < p) ? jumped : c - p;
      }
    }
  }
  return static_cast<float>(p);
}

TEST(ComputeKeyPeriod, WorkedValues) {
  struct Case {
    const char* name;
    std::vector<float> times;
    double seed;
    double expected;
    double tolerance;
  };
  const double eps = kKeyPeriodEpsilon;
  const Case cases[] = {
      {"halves, small seed", {0.0f, 0.5f, 1.0f}, 0.04, 0.5, 0.0},
      {"halves, large seed", {0.0f, 0.5f, 1.0f}, 7.0, 0.5, 0.0},
      {"tenths within the epsilon", {0.0f, 0.3f, 1.0f}, 1.0 / 30.0, 0.1, eps},
      {"one time gives the seed", {2.0f}, 1.0 / 30.0, static_cast<float>(1.0 / 30.0), 0.0},
      {"times within the epsilon give the seed", {1.0f, 1.0005f}, 0.25, 0.25, 0.0},
      {"quarters from a non-zero start", {1.0f, 1.25f, 1.5f}, 1.0 / 30.0, 0.25, 0.0},
      {"empty list gives the seed", {}, 0.125, 0.125, 0.0},
      {"unsorted times", {1.0f, 0.0f, 0.5f}, 0.04, 0.5, 0.0},
      // Measured from 0.1 the offsets are 0.25 and 0.5; measured from 0 they would have no common step.
      {"offsets from the smallest time", {0.35f, 0.1f, 0.6f}, 1.0, 0.25, 1e-6},
      {"times near the smallest are ignored", {0.0f, 0.0004f, 0.5f, 1.0f}, 0.04, 0.5, 0.0},
      {"a later time refines the period", {0.0f, 1.0f, 1.5f, 1.75f}, 0.04, 0.25, 0.0},
      {"a large first period against a small remainder", {0.0f, 1000.0f, 1000.25f}, 0.04, 0.25, 1e-6},
      {"NaN and infinities are not key times", {0.0f, kNaN, 0.5f, kInf, -kInf, 1.0f}, 0.04, 0.5, 0.0},
      {"only NaN gives the seed", {kNaN, kNaN}, 0.2, 0.2, 1e-7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float period = ComputeKeyPeriod(c.times, c.seed);
    EXPECT_NEAR(period, c.expected, c.tolerance + 1e-7);
  }
}

// Key lists of real animations: keys on some of the frames at a frame rate, from a start time, each time
// rounded to a float as exporters store it.
TEST(ComputeKeyPeriod, FindsTheFrameStepOfExportedClips) {
  std::mt19937 random(8);
  for (const double rate : {24.0, 25.0, 30.0, 60.0}) {
    SCOPED_TRACE(std::to_string(rate) + " frames per second");
    std::vector<float> times;
    for (int frame = 0; frame < 600; frame += 1 + static_cast<int>(random() % 3)) {
      times.push_back(static_cast<float>(2.0 + frame / rate));
    }
    EXPECT_NEAR(ComputeKeyPeriod(times, 1.0), 1.0 / rate, kKeyPeriodEpsilon);
  }
}

// The remainder form agrees with the step-by-step search on small random lists (where the steps are few).
TEST(ComputeKeyPeriod, AgreesWithTheStepwiseSearch) {
  std::mt19937 random(106);
  const double steps[] = {1.0 / 24, 1.0 / 30, 0.1, 0.25, 0.0625, 0.37};
  std::uniform_real_distribution<float> jitter(-3e-4f, 3e-4f);
  std::uniform_real_distribution<float> start(-5.0f, 5.0f);
  int disagreements = 0;
  for (int trial = 0; trial < 1000; ++trial) {
    const double step = steps[random() % std::size(steps)];
    const float origin = start(random);
    std::vector<float> times{origin};
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      times.push_back(origin + static_cast<float>(step * static_cast<int>(random() % 60)) + jitter(random));
    }
    const float fast = ComputeKeyPeriod(times, 0.5);
    const float stepwise = StepwiseKeyPeriod(times, 0.5);
    if (std::fabs(fast - stepwise) > 1e-6f) {
      if (++disagreements < 5) ADD_FAILURE() << "trial " << trial << ": " << fast << " vs " << stepwise;
    }
  }
  EXPECT_EQ(disagreements, 0);
}

// A long clip whose period is far below its length: 200,000 keys at 1/60 s (almost an hour). A search that
// subtracts the period once per step would take tens of billions of steps here.
TEST(ComputeKeyPeriod, LongClipAtAShortPeriod) {
  std::vector<float> times;
  times.reserve(200000);
  for (int frame = 0; frame < 200000; ++frame) times.push_back(static_cast<float>(frame / 60.0));
  EXPECT_NEAR(ComputeKeyPeriod(times, 1.0), 1.0 / 60.0, kKeyPeriodEpsilon);
}

// The largest float against short periods: the reduction stays exact and ends.
TEST(ComputeKeyPeriod, ExtremeTimesEnd) {
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(ComputeKeyPeriod(std::vector<float>{0.0f, 0.5f, max}, 1.0), 0.5f);
  const float period = ComputeKeyPeriod(std::vector<float>{-max, 0.3f, max}, 1.0);
  EXPECT_TRUE(std::isfinite(period));
  EXPECT_GT(period, kKeyPeriodEpsilon);
}

}  // namespace
}  // namespace tarvi
