/*
 * Tests four-float key values and track sampling. LerpKeyValue blends each word on a straight
 * line. SlerpKeyValue blends quaternions along the shorter arc, and along the chord when they are
 * nearly equal. SampleTrack picks the last key reached, counting a key as reached half a period
 * early, and blends it with the following key. The local helpers format, compare and blend values
 * on their own, so each expectation is built apart from the code under test. The cases mix worked
 * values with a randomized check against a front-to-back scan.
 */
#include "animation/key_sampling.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/math_types.h"
#include "tests/support/log_capture.h"

namespace tarvi {
namespace {

using Value4 = std::array<float, 4>;

constexpr float kPi = std::numbers::pi_v<float>;

// Formats a value for failure messages, so a mismatch in one word still shows both values whole.
std::string Show(const Value4& v) {
  return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ", "
         + std::to_string(v[3]) + ")";
}

// Checks each of the four words against its own tolerance, so a failure names the word that is
// off. A tolerance of 0 demands an exact match.
void ExpectNear(const Value4& actual, const Value4& expected, float tolerance) {
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance)
        << "word " << i << ": " << Show(actual) << " vs " << Show(expected);
  }
}

// Reference linear blend used to build expectations. A fraction outside 0..1 extrapolates; for
// example a = 0, b = 10 and f = 0.25 gives 2.5.
Value4 Lerp(const Value4& a, const Value4& b, float f) {
  Value4 r;
  for (std::size_t i = 0; i < 4; ++i) r[i] = a[i] + (b[i] - a[i]) * f;
  return r;
}

// Puts a quaternion's parts in x, y, z, w order, the order in which these tests store key values.
Value4 Of(const Quat& q) {
  return {q.X(), q.Y(), q.Z(), q.W()};
}

TEST(LerpKeyValue, InterpolatesAllFourWordsAndMayWriteOverAnInput) {
  const Value4 a{1.0f, -2.0f, 4.0f, 10.0f};
  const Value4 b{3.0f, 2.0f, 4.0f, 0.0f};
  Value4 out{};
  // Word 0 is 1 + (3 - 1) × 0.25 = 1.5 and word 3 is 10 + (0 - 10) × 0.25 = 7.5. Word 2 stays 4
  // because both inputs are 4.
  LerpKeyValue(out, a, b, 0.25f);
  ExpectNear(out, {1.5f, -1.0f, 4.0f, 7.5f}, 1e-6f);
  LerpKeyValue(out, a, b, -0.5f);  // extrapolates behind a
  // At -0.5, word 0 is 1 + 2 × -0.5 = 0 and word 3 is 10 + (-10) × (-0.5) = 15.
  ExpectNear(out, {0.0f, -4.0f, 4.0f, 15.0f}, 1e-6f);
  Value4 in_place = a;
  // The output also serves as the first input. At fraction 1 the result must still equal b
  // exactly, which holds only if no word of a is overwritten before it is read.
  LerpKeyValue(in_place, in_place, b, 1.0f);
  ExpectNear(in_place, b, 0.0f);
}

TEST(SlerpKeyValue, OwnNegationGivesTheFirstNegated) {
  // q and -q stand for the same rotation. Their dot product is -1, so the first input is flipped
  // onto b and every fraction, even one past 1, gives b.
  const Quat q = Quat::Normalize(Quat(0.2f, -0.4f, 0.1f, 0.8f));
  const Value4 a = Of(q);
  const Value4 b{-a[0], -a[1], -a[2], -a[3]};
  for (const float fraction : {0.0f, 0.3f, 0.5f, 1.0f, 1.7f}) {
    SCOPED_TRACE(fraction);
    Value4 out{};
    SlerpKeyValue(out, a, b, fraction);
    ExpectNear(out, b, 1e-6f);
  }
}

// a = identity, b = a rotation about x whose dot product with a is d.
TEST(SlerpKeyValue, LinearWeightsAtAndAbove0999SphericalBelow) {
  // spherical says which formula builds the expectation, the arc or the chord.
  struct Case {
    const char* name;
    float dot;
    bool spherical;
  };
  // 0.9995 lies at or above the 0.999 threshold named by the test, so its expectation is the
  // chord. 0.5 and 0.0 lie below it and expect the arc.
  const Case cases[] = {{"dot 0.9995", 0.9995f, false}, {"dot 0.5", 0.5f, true}, {"dot 0.0", 0.0f, true}};
  const Value4 a{0.0f, 0.0f, 0.0f, 1.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float theta = std::acos(c.dot);
    // A unit quaternion about x whose dot product with the identity is cos(theta), which is the
    // requested dot.
    const Value4 b{std::sin(theta), 0.0f, 0.0f, c.dot};
    for (const float fraction : {0.25f, 0.5f, 0.9f}) {
      SCOPED_TRACE(fraction);
      Value4 out{};
      SlerpKeyValue(out, a, b, fraction);
      // Spherical: the rotation a fraction of the way along the arc, a unit quaternion. Linear: the chord.
      const Value4 expected = c.spherical
                                  ? Value4{std::sin(fraction * theta), 0.0f, 0.0f, std::cos(fraction * theta)}
                                  : Lerp(a, b, fraction);
      ExpectNear(out, expected, 1e-6f);
    }
  }
  // At dot 0.5 the half-way weights are sin(30°) / sin(60°) each.
  Value4 out{};
  // Dot 0.5 means theta = 60°. At fraction 0.5 each input is weighted sin(30°) / sin(60°) ≈ 0.577.
  // Then x is 0.577 × 0.866 = 0.5 = sin(30°), and w is 0.577 × (1 + 0.5).
  const Value4 b{std::sin(kPi / 3.0f), 0.0f, 0.0f, 0.5f};
  SlerpKeyValue(out, a, b, 0.5f);
  const float w = std::sin(kPi / 6.0f) / std::sin(kPi / 3.0f);
  ExpectNear(out, {w * b[0], 0.0f, 0.0f, w * (1.0f + 0.5f)}, 1e-6f);
}

TEST(SlerpKeyValue, TakesTheShorterArcAndMayWriteOverAnInput) {
  // From the identity to the negation of a 90° turn about y.
  const Value4 a = Of(Quat());
  // A 90° turn about y is a quaternion whose half-angle is 45°. The dot product of the identity
  // with minus_b is negative, which is what triggers the flip.
  const Value4 b = Of(Quat::RotationY(kPi / 2.0f));
  const Value4 minus_b{-b[0], -b[1], -b[2], -b[3]};
  Value4 out{};
  SlerpKeyValue(out, a, minus_b, 0.5f);
  // The first quaternion is flipped towards -b, so the result is the negated 45° turn.
  const Value4 half = Of(Quat::RotationY(kPi / 4.0f));
  ExpectNear(out, {-half[0], -half[1], -half[2], -half[3]}, 1e-6f);
  Value4 in_place = a;
  // Writes over the first input while it is still being read. The result must match the
  // separate-output call.
  SlerpKeyValue(in_place, in_place, b, 0.5f);
  ExpectNear(in_place, half, 1e-6f);
}

// Keys at 0 s (value A) and 1 s (value B), period 0.1 s:
//   A ------------------------------ B
//   0           0.5            0.95 1.0
//   A key counts as reached half a period (0.05 s) early.
TEST(SampleTrack, WorkedValuesAroundTwoKeys) {
  const Value4 a{0.0f, 10.0f, -4.0f, 1.0f};
  const Value4 b{2.0f, 20.0f, 4.0f, 3.0f};
  // Key times are 0 and 1, and the four values follow each time.
  const std::vector<AnimKey> keys{{0.0f, a[0], a[1], a[2], a[3]}, {1.0f, b[0], b[1], b[2], b[3]}};
  struct Case {
    const char* name;
    float time;
    Value4 expected;
  };
  // A key counts as reached when key time <= time + 0.05. At 0.95, 1 <= 1.0 holds, so B is reached
  // and, being last, is held. At 0.94, 1 > 0.99, so the result blends A and B at 0.94. At -0.04, 0
  // <= 0.01 reaches A, so the result extrapolates at -0.04. At -0.2 nothing is reached, and the
  // first key's value is used.
  const Case cases[] = {
      {"half way", 0.5f, Lerp(a, b, 0.5f)},
      {"within half a period of the last key", 0.96f, b},
      {"exactly half a period before the last key", 0.95f, b},
      {"just outside half a period", 0.94f, Lerp(a, b, 0.94f)},
      {"before the first key", -0.2f, a},
      {"within half a period before the first key", -0.04f, Lerp(a, b, -0.04f)},
      {"on the first key", 0.0f, a},
      {"on the last key", 1.0f, b},
      {"after the last key", 7.0f, b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value4 out{};
    // Period 0.1 s and a linear blend, the false flag. The call must succeed for every case.
    ASSERT_TRUE(SampleTrack(out, keys, c.time, 0.1f, false));
    ExpectNear(out, c.expected, 1e-5f);
  }
}

// With a third key, a key reached early lies ahead of the time and the fraction is slightly negative.
TEST(SampleTrack, KeyReachedEarlyExtrapolatesBackwards) {
  const std::vector<AnimKey> keys{
      {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 10.0f, 0.0f, 0.0f, 0.0f}, {2.0f, 30.0f, 0.0f, 0.0f, 0.0f}};
  Value4 out{};
  // 1 <= 0.97 + 0.05 = 1.02, so key 1 counts as reached even though it lies ahead of 0.97.
  ASSERT_TRUE(SampleTrack(out, keys, 0.97f, 0.1f, false));
  // Keys 1 and 2 at the fraction (0.97 - 1) / (2 - 1) = -0.03: 10 + 20 × -0.03.
  EXPECT_NEAR(out[0], 9.4f, 1e-5f);
}

TEST(SampleTrack, SingleKeyHoldsEverywhere) {
  const std::vector<AnimKey> keys{{0.5f, 1.0f, 2.0f, 3.0f, 4.0f}};
  for (const bool spherical : {false, true}) {
    for (const float time : {-1.0f, 0.5f, 0.52f, 9.0f}) {
      SCOPED_TRACE(std::to_string(time) + (spherical ? " spherical" : " linear"));
      Value4 out{};
      // A single key gives its value exactly, with both blend modes and at any time, before, on or
      // after the key.
      ASSERT_TRUE(SampleTrack(out, keys, time, 1.0f / 30.0f, spherical));
      ExpectNear(out, {1.0f, 2.0f, 3.0f, 4.0f}, 0.0f);
    }
  }
}

TEST(SampleTrack, EmptyTrackFailsWithABareNewline) {
  // Captures log output, so the test can check that the empty track writes only a newline.
  testing::LogCapture log;
  Value4 out{7.0f, 7.0f, 7.0f, 7.0f};
  // An empty span makes the call fail. The output keeps its 7s, so the caller's buffer is not
  // touched.
  EXPECT_FALSE(SampleTrack(out, std::span<const AnimKey>(), 0.0f, 0.1f, true));
  EXPECT_EQ(log.text(), "\n");
  ExpectNear(out, {7.0f, 7.0f, 7.0f, 7.0f}, 0.0f);
}

TEST(SampleTrack, SphericalTrackFollowsTheArc) {
  const Value4 from = Of(Quat());
  const Value4 to = Of(Quat::RotationZ(kPi / 2.0f));
  const std::vector<AnimKey> keys{{0.0f, from[0], from[1], from[2], from[3]},
                                  {2.0f, to[0], to[1], to[2], to[3]}};
  Value4 out{};
  // Time 0.5 of a 2 s span is fraction 0.25. A quarter of the 90° turn about z is 22.5°, which is
  // pi / 8.
  ASSERT_TRUE(SampleTrack(out, keys, 0.5f, 1.0f / 30.0f, true));
  ExpectNear(out, Of(Quat::RotationZ(kPi / 8.0f)), 1e-6f);
  // The same track sampled linearly gives the chord at 0.25, not the rotation on the arc.
  ASSERT_TRUE(SampleTrack(out, keys, 0.5f, 1.0f / 30.0f, false));
  ExpectNear(out, Lerp(from, to, 0.25f), 1e-6f);
}

// Against a front-to-back scan for the last reached key, over random tracks, periods and times (including
// times on keys, half a period before keys, and outside the track).
TEST(SampleTrack, AgreesWithAScanForTheReachedKey) {
  // A fixed seed makes every run draw the same tracks.
  std::mt19937 random(2106);
  std::uniform_real_distribution<float> gap(0.01f, 0.5f);
  std::uniform_real_distribution<float> value(-5.0f, 5.0f);
  int failures = 0;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<AnimKey> keys;
    // Keys start anywhere in -5..5 and rise by gaps of 0.01..0.5, so their times are strictly
    // increasing.
    float time = value(random);
    const int count = 1 + static_cast<int>(random() % 20);
    for (int k = 0; k < count; ++k) {
      keys.push_back({time, value(random), value(random), value(random), value(random)});
      time += gap(random);
    }
    const float period = gap(random);
    // Probes one second outside each end, on each key, exactly half a period before each key, and
    // a little after each key. These are the points where the reached key changes or clamping
    // begins.
    std::vector<float> probes{keys.front().time - 1.0f, keys.back().time + 1.0f};
    for (const AnimKey& key : keys) {
      probes.push_back(key.time);
      probes.push_back(key.time - period / 2.0f);
      probes.push_back(key.time + gap(random) / 3.0f);
    }
    for (const float t : probes) {
      // The reference scan keeps the last key whose time is at most t plus half a period.
      // keys.size() marks that no key is reached.
      std::size_t reached = keys.size();  // none
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].time <= t + period / 2.0f) reached = k;
      }
      Value4 expected;
      // No key reached: the first key's value. Last key reached: that key's value. Otherwise a
      // blend with the next key, whose fraction is negative when that key is reached early.
      if (reached == keys.size()) {
        expected = {keys[0].x, keys[0].y, keys[0].z, keys[0].w};
      } else if (reached + 1 == keys.size()) {
        expected = {keys[reached].x, keys[reached].y, keys[reached].z, keys[reached].w};
      } else {
        const AnimKey& k0 = keys[reached];
        const AnimKey& k1 = keys[reached + 1];
        expected =
            Lerp({k0.x, k0.y, k0.z, k0.w}, {k1.x, k1.y, k1.z, k1.w}, (t - k0.time) / (k1.time - k0.time));
      }
      Value4 out{};
      ASSERT_TRUE(SampleTrack(out, keys, t, period, false));
      for (std::size_t i = 0; i < 4; ++i) {
        // Counts every mismatched word but reports only the first four, so a systematic error does
        // not flood the output.
        if (std::fabs(out[i] - expected[i]) > 1e-4f && ++failures < 5) {
          ADD_FAILURE() << "trial " << trial << " time " << t << ": " << Show(out) << " vs "
                        << Show(expected);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tarvi
