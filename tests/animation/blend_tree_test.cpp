// Blend trees without blocks: the blend kernels, mirroring, flattening of the figures' 64 blend shapes and
// the trees EvaluateBlendTree refuses.
#include "animation/blend_tree.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "animation/detail/blend_tree_scalar.h"
#include "tests/support/log_capture.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviFigureBase.h"

namespace tarvi {
namespace {

// Filler written into outputs and into the unused fourth translation float, so a test can tell
// whether a kernel wrote a float or left it alone.
constexpr float kSentinel = -77.0f;

// Returns the unit quaternion (x, y, z, w) for a turn about a unit axis; the axis must already be
// unit length, because it is not normalised here.
Quat AxisAngle(float x, float y, float z, float degrees) {
  // Half the angle, in radians: for 90 degrees, half = π/4, so a turn about z gives (0, 0, 0.7071,
  // 0.7071).
  const float half = degrees * 3.14159265f / 360.0f;
  return Quat(x * std::sin(half), y * std::sin(half), z * std::sin(half), std::cos(half));
}

// Scale takes a fourth component of 1, so the lerps and products in the expected values leave it
// at 1.
Joint MakeJoint(const Quat& r, float t0, float t1, float t2, float s0, float s1, float s2) {
  Joint j;
  j.rotation = r;
  j.translation = Vec<3>(t0, t1, t2);
  // Index 7 of the joint's twelve floats; every expectation built here carries the sentinel there,
  // which ExpectJointNear demands back unchanged.
  j.translation.P()[3] = kSentinel;
  j.scale = Vec<4>(s0, s1, s2, 1.0f);
  return j;
}

// An output joint whose twelve floats are all kSentinel, so an untouched case can check every
// float, the fourth scale float included.
Joint SentinelJoint() {
  Joint j = MakeJoint(Quat(kSentinel, kSentinel, kSentinel, kSentinel), kSentinel, kSentinel, kSentinel,
                      kSentinel, kSentinel, kSentinel);
  // MakeJoint sets the fourth scale float to 1; it is overwritten so that all twelve floats match.
  j.scale[3] = kSentinel;
  return j;
}

// Compares the twelve floats as rotation 0–3, translation 4–7 and scale 8–11, using the same
// tolerance for each.
void ExpectJointNear(const Joint& got, const Joint& want, float tolerance, const std::string& what) {
  for (int i = 0; i < 12; ++i) {
    if (i == 7) continue;  // the fourth translation float
    EXPECT_NEAR(got.P()[i], want.P()[i], tolerance) << what << ", float " << i;
  }
  // Read from got, not want, so the kernel must neither write nor carry over the fourth
  // translation float.
  EXPECT_EQ(got.P()[7], kSentinel) << what << ": the fourth translation float is never written";
}

// The three additive entries stand for kAdditiveWeighted, kAdditiveFull and kAdditiveRemove, which
// the case names call kinds 0, 16 and 17.
enum class Kernel { kLinear, kAdd0, kAdd16, kAdd17 };

// Blends exactly one joint, passing the count of 1 to each kernel, so the table can run every
// kernel with the same arguments.
void RunJointKernel(Kernel kernel, Joint* out, uint8_t* ow, const Joint& f, const uint8_t* fw, const Joint& s,
                    const uint8_t* sw, float factor) {
  switch (kernel) {
    case Kernel::kLinear:
      BlendJointsLinear(out, ow, &f, fw, &s, sw, factor, 1);
      break;
    case Kernel::kAdd0:
      BlendJointsAdditive(out, ow, &f, fw, &s, sw, factor, kAdditiveWeighted, 1);
      break;
    case Kernel::kAdd16:
      BlendJointsAdditive(out, ow, &f, fw, &s, sw, factor, kAdditiveFull, 1);
      break;
    case Kernel::kAdd17:
      BlendJointsAdditive(out, ow, &f, fw, &s, sw, factor, kAdditiveRemove, 1);
      break;
  }
}

// Each row blends one joint pair and checks the output weight, and then the joint itself unless
// the row marks it untouched or gives a tolerance of 1e30.
TEST(BlendKernels, JointCasesTable) {
  const Joint f = MakeJoint(Quat(), 0.0f, 2.0f, -1.0f, 1.0f, 2.0f, 4.0f);
  // Differs from f in every channel: a 90-degree turn about z, different translations and
  // different scales.
  const Joint s = MakeJoint(AxisAngle(0, 0, 1, 90), 1.0f, 4.0f, 3.0f, 3.0f, 0.5f, 2.0f);
  const Joint fz30 = MakeJoint(AxisAngle(0, 0, 1, 30), 1.0f, 2.0f, 3.0f, 2.0f, 3.0f, 4.0f);
  const Joint sx90 = MakeJoint(AxisAngle(1, 0, 0, 90), -1.0f, 0.5f, 2.0f, 0.5f, 2.0f, 3.0f);
  // A rotation of -90 degrees about z written with w < 0: dot with identity is negative.
  const Joint sNeg = MakeJoint(Quat(0.0f, 0.0f, -std::sin(0.785398f), -std::cos(0.785398f)), 1.0f, 4.0f, 3.0f,
                               3.0f, 0.5f, 2.0f);
  // Rotations about x with cos(half angle) just below and just above 0.999.
  const float below = 2.0f * std::acos(0.9985f) * 180.0f / 3.14159265f;
  // A dot of 0.9995 with the identity, which lies above the 0.999 threshold; below uses 0.9985,
  // which lies under it.
  const float above = 2.0f * std::acos(0.9995f) * 180.0f / 3.14159265f;
  const Joint sBelow = MakeJoint(AxisAngle(1, 0, 0, below), 0, 0, 0, 1, 1, 1);
  const Joint sAbove = MakeJoint(AxisAngle(1, 0, 0, above), 0, 0, 0, 1, 1, 1);
  // The identity pose, used as the first joint where only the rotation or a single translation
  // axis should move.
  const Joint id = MakeJoint(Quat(), 0, 0, 0, 1, 1, 1);

  // Expected linear result: translation and scale lerped by e, with the rotation supplied by the
  // caller because it comes from either slerp or the linear mix.
  auto lerpJoint = [](const Joint& a, const Joint& b, const Quat& r, float e) {
    Joint j = a;
    j.rotation = r;
    for (int i = 0; i < 3; ++i)
      j.translation[i] = a.translation[i] + (b.translation[i] - a.translation[i]) * e;
    for (int i = 0; i < 4; ++i) j.scale[i] = a.scale[i] + (b.scale[i] - a.scale[i]) * e;
    return j;
  };
  // The linear-weight result above the 0.999 dot: not normalised.
  const float ha = std::acos(0.9995f);
  // At factor 0.5 between (0, 0, 0, 1) and (sin ha, 0, 0, 0.9995), the component-wise mix is (0.5
  // sin ha, 0, 0, 0.99975); this is slightly shorter than unit length, and the 2e-7 tolerance
  // catches any renormalisation.
  const Quat linearAbove(0.5f * std::sin(ha), 0.0f, 0.0f, 0.5f + 0.5f * 0.9995f);

  const Quat fs = fz30.rotation * sx90.rotation;  // Hamilton product F ⊗ S
  // Translation F + S = (1 − 1, 2 + 0.5, 3 + 2) = (0, 2.5, 5); scale F × S = (2 × 0.5, 3 × 2, 4 ×
  // 3) = (1, 6, 12).
  Joint add16 = MakeJoint(fs, 0.0f, 2.5f, 5.0f, 1.0f, 6.0f, 12.0f);
  // Kind 0 at d = 128 / 255 × 0.5 from the identity: a quarter-ish of the 90-degree layer.
  const float d0 = 128.0f / 255.0f * 0.5f;
  // With f's rotation at identity, the result is s's 90-degree turn scaled by d0 ≈ 0.251.
  // Translation adds d0 × S. Scale moves from F toward F × S = (3, 1, 8) by d0; for example, 1 + 2
  // × 0.251 ≈ 1.502.
  const Joint add0 =
      MakeJoint(AxisAngle(0, 0, 1, 90.0f * d0), f.translation[0] + d0 * s.translation[0],
                f.translation[1] + d0 * s.translation[1], f.translation[2] + d0 * s.translation[2],
                1.0f + (3.0f - 1.0f) * d0, 2.0f + (1.0f - 2.0f) * d0, 4.0f + (8.0f - 4.0f) * d0);

  // One row per kernel call; rows that share inputs differ only in weights or factor, so each
  // branch of a kernel is isolated.
  const struct {
    const char* name;
    Kernel kernel;
    Joint first, second;
    int wf, ws;  // -1: null weight pointer (255)
    float factor;
    bool untouched;  // the output joint keeps its sentinel contents
    Joint want;
    // The expected output weight, checked for every row, including untouched rows, where the
    // kernel still writes 0 over the initial 99.
    int weight;
    // A tolerance of 1e30 skips the joint comparison; the clamp rows use it because they test only
    // the weight.
    float tolerance;
  } cases[] = {
      {"linear 255/255 at 0.25", Kernel::kLinear, f, s, 255, 255, 0.25f, false,
       lerpJoint(f, s, AxisAngle(0, 0, 1, 22.5f), 0.25f), 255, 2e-6f},
      {"linear null weights at 0.25", Kernel::kLinear, f, s, -1, -1, 0.25f, false,
       lerpJoint(f, s, AxisAngle(0, 0, 1, 22.5f), 0.25f), 255, 2e-6f},
      {"linear 255/0 copies the first", Kernel::kLinear, f, s, 255, 0, 0.25f, false, f, 255, 0.0f},
      {"linear 0/200 copies the second", Kernel::kLinear, f, s, 0, 200, 0.25f, false, s, 200, 0.0f},
      {"linear 0/0 leaves the output", Kernel::kLinear, f, s, 0, 0, 0.25f, true, {}, 0, 0.0f},
      // b > a: e = (b - a + a × 0.5) / b = 1 - a / 2 with a = 64 / 255.
      {"linear e with b above a", Kernel::kLinear, id, MakeJoint(Quat(), 1, 0, 0, 1, 1, 1), 64, 255, 0.5f,
       false, MakeJoint(Quat(), 1.0f - 32.0f / 255.0f, 0, 0, 1, 1, 1), 231, 2e-6f},
      // b <= a: e = b × 0.5 / a = 64 / 255.
      {"linear e with b at most a", Kernel::kLinear, id, MakeJoint(Quat(), 1, 0, 0, 1, 1, 1), 255, 128, 0.5f,
       false, MakeJoint(Quat(), 64.0f / 255.0f, 0, 0, 1, 1, 1), 223, 2e-6f},
      {"linear negative dot negates the first", Kernel::kLinear, f, sNeg, 255, 255, 0.25f, false,
       lerpJoint(f, sNeg,
                 Quat(0.0f, 0.0f, -std::sin(11.25f * 3.14159265f / 180.0f),
                      -std::cos(11.25f * 3.14159265f / 180.0f)),
                 0.25f),
       255, 2e-6f},
      {"linear dot below 0.999 slerps", Kernel::kLinear, id, sBelow, 255, 255, 0.5f, false,
       MakeJoint(AxisAngle(1, 0, 0, below / 2.0f), 0, 0, 0, 1, 1, 1), 255, 2e-6f},
      {"linear dot above 0.999 mixes linearly", Kernel::kLinear, id, sAbove, 255, 255, 0.5f, false,
       MakeJoint(linearAbove, 0, 0, 0, 1, 1, 1), 255, 2e-7f},
      {"linear weight clamped at 0", Kernel::kLinear, id, id, 255, 1, 1000.0f, false, id, 0, 1e30f},
      {"linear weight clamped at 255", Kernel::kLinear, id, id, 255, 1, -1000.0f, false, id, 255, 1e30f},
      {"kind 16 = F ⊗ S, F + S, F × S", Kernel::kAdd16, fz30, sx90, 255, 255, 0.3f, false, add16, 255, 2e-6f},
      {"kind 16 ignores the factor", Kernel::kAdd16, fz30, sx90, 255, 255, 0.0f, false, add16, 255, 2e-6f},
      {"kind 0 by ws / 255 × factor", Kernel::kAdd0, f, s, 255, 128, 0.5f, false, add0, 255, 2e-6f},
      {"kind 0 weights sum below 255", Kernel::kAdd0, f, s, 100, 50, 0.0f, false, f, 150, 2e-6f},
      {"kind 16 0/200 takes the second", Kernel::kAdd16, f, s, 0, 200, 0.5f, false, s, 200, 0.0f},
      {"kind 0 0/200 leaves the output", Kernel::kAdd0, f, s, 0, 200, 0.5f, true, {}, 0, 0.0f},
      {"kind 17 0/200 leaves the output", Kernel::kAdd17, f, s, 0, 200, 0.5f, true, {}, 0, 0.0f},
      {"kind 0 200/0 copies the first", Kernel::kAdd0, f, s, 200, 0, 0.5f, false, f, 200, 0.0f},
      {"kind 16 200/0 copies the first", Kernel::kAdd16, f, s, 200, 0, 0.5f, false, f, 200, 0.0f},
      {"kind 17 with ws = 0 leaves the output", Kernel::kAdd17, f, s, 200, 0, 0.5f, true, {}, 0, 0.0f},
  };
  // Every row starts from a fresh sentinel joint and weight, so no state carries between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joint out = SentinelJoint();
    // 99 is not the expected weight of any row, so a weight the kernel failed to write shows up as
    // a failure.
    uint8_t ow = 99;
    const uint8_t fw = static_cast<uint8_t>(c.wf), sw = static_cast<uint8_t>(c.ws);
    RunJointKernel(c.kernel, &out, &ow, c.first, c.wf < 0 ? nullptr : &fw, c.second, c.ws < 0 ? nullptr : &sw,
                   c.factor);
    EXPECT_EQ(ow, c.weight);
    // Untouched rows check all twelve floats, including index 7, against the sentinel.
    if (c.untouched) {
      for (int i = 0; i < 12; ++i) EXPECT_EQ(out.P()[i], kSentinel) << i;
    } else if (c.tolerance < 1e29f) {
      ExpectJointNear(out, c.want, c.tolerance, c.name);
    }
  }
}

// The vector linear kernel against the scalar one, bit for bit: joint counts around the groups of four,
// no weights, full weights, weights with zeros in some groups and groups mixing joints of no weight, of
// one zero weight and of two weights (kManyZero: every pattern of four), rotations close together (the linear
// weights) and far apart (the sines, and the shorter arc), factors at and between the ends, the output
// over the first pose as the evaluator passes it, and a fourth translation float that must stay.
TEST(BlendKernels, VectorLinearKernelMatchesScalar) {
  // The comparison only means something when a vector kernel exists alongside the scalar one.
  if (!detail::BlendKernelsUseSimd()) GTEST_SKIP() << "built without the vector path";
  // A fixed seed makes the joints, weights and mixes identical on every run, so a mismatch can be
  // reproduced.
  std::mt19937 random(23);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // Perturbs each component of near by up to ±spread and normalises; a spread of 2 gives
  // essentially any rotation, and 0.001 keeps the dot above the linear-mix threshold.
  auto rotation = [&](float spread, const Quat& near) {
    Quat q(near[0] + spread * unit(random), near[1] + spread * unit(random), near[2] + spread * unit(random),
           near[3] + spread * unit(random));
    q.Normalize();
    return q;
  };
  enum Weights { kNone, kFull, kSomeZero, kManyZero };
  struct Row {
    uint32_t n;
    Weights weights;
    float spread;  // how far the second rotation lies from the first
    float factor;
    bool overFirst;
  };
  // Counts of 1, 3, 4, 5, 8, 9, 13, 64, 67 and 1024 cover partial groups, exact groups and tails;
  // overFirst rows alias the output with the first pose.
  const Row rows[] = {
      {1, kNone, 0.01f, 0.3f, false},       {3, kFull, 1.0f, 0.7f, true},
      {4, kNone, 0.5f, 0.3f, true},         {5, kSomeZero, 2.0f, 0.5f, true},
      {8, kFull, 0.001f, 0.0f, false},      {9, kNone, 2.0f, 1.0f, true},
      {13, kSomeZero, 0.2f, 0.25f, false},  {64, kNone, 1.0f, 0.3f, true},
      {67, kSomeZero, 2.0f, 0.9f, true},    {1024, kManyZero, 2.0f, 0.4f, true},
      {1024, kManyZero, 0.3f, 0.6f, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << row.n << " joints, weights " << row.weights << ", spread " << row.spread);
    std::vector<Joint> first(row.n), second(row.n);
    std::vector<uint8_t> firstWeights(row.n), secondWeights(row.n);
    for (uint32_t i = 0; i < row.n; ++i) {
      const Quat a = rotation(1.0f, Quat(0, 0, 0, 1));
      first[i] =
          MakeJoint(a, unit(random), unit(random), unit(random), 1 + unit(random), 1, 1 + unit(random));
      // Every third joint's second rotation is drawn near −a, so its dot with the first is usually
      // negative and the shorter-arc negation runs in both kernels.
      second[i] = MakeJoint(rotation(row.spread, i % 3 == 0 ? Quat(-a[0], -a[1], -a[2], -a[3]) : a),
                            unit(random), unit(random), unit(random), 1, 1 + unit(random), 1);
      // Distinct fourth translation floats make the memcmp fail if either kernel writes that float
      // or copies it from the second pose.
      first[i].translation.P()[3] = 7.0f + static_cast<float>(i);
      second[i].translation.P()[3] = -3.0f;
      // kSomeZero zeroes first weights at i % 5 == 1 and second weights at i % 7 == 2; every other
      // weight is drawn from 1 to 255.
      firstWeights[i] = row.weights == kSomeZero && i % 5 == 1 ? 0 : static_cast<uint8_t>(1 + random() % 255);
      secondWeights[i] =
          row.weights == kSomeZero && i % 7 == 2 ? 0 : static_cast<uint8_t>(1 + random() % 255);
      if (row.weights == kFull) firstWeights[i] = secondWeights[i] = 255;
      if (row.weights == kManyZero) {
        // Lane l of group g takes case (g >> 2l) & 3 (0 no weight, 1 the first only, 2 the second only,
        // 3 both), so the 256 groups show every mix of four.
        const uint32_t group = i / 4, lane = i % 4;
        // For example, group 6 (binary 0110): lane 0 gets (6 >> 0) & 3 = 2, the second pose only,
        // and lane 1 gets (6 >> 2) & 3 = 1, the first pose only.
        const uint32_t kind = (group >> (2 * lane)) & 3u;
        if ((kind & 1u) == 0) firstWeights[i] = 0;
        if ((kind & 2u) == 0) secondWeights[i] = 0;
      }
    }
    // kNone rows pass null for all three weight pointers, so both output weight arrays stay at
    // 0xAB.
    const bool weights = row.weights != kNone;
    // overFirst rows start from a copy of the first poses and pass that copy as the first input,
    // as the evaluator does; the other rows start from sentinels.
    std::vector<Joint> vector(row.overFirst ? first : std::vector<Joint>(row.n, SentinelJoint()));
    std::vector<Joint> scalar(vector);
    // 0xAB filler shows any weight that one kernel writes and the other does not.
    std::vector<uint8_t> vectorWeights(row.n, 0xAB), scalarWeights(row.n, 0xAB);
    BlendJointsLinear(vector.data(), weights ? vectorWeights.data() : nullptr,
                      row.overFirst ? vector.data() : first.data(), weights ? firstWeights.data() : nullptr,
                      second.data(), weights ? secondWeights.data() : nullptr, row.factor, row.n);
    detail::BlendJointsLinearScalar(scalar.data(), weights ? scalarWeights.data() : nullptr,
                                    row.overFirst ? scalar.data() : first.data(),
                                    weights ? firstWeights.data() : nullptr, second.data(),
                                    weights ? secondWeights.data() : nullptr, row.factor, row.n);
    // A bitwise comparison of all twelve floats of every joint, so even rounding differences
    // between the two paths fail.
    ASSERT_EQ(0, std::memcmp(vector.data(), scalar.data(), row.n * sizeof(Joint)));
    ASSERT_EQ(vectorWeights, scalarWeights);
  }
}

// Adds a random layer at full weight, removes the base again, and expects the layer back for
// joints and for user channels.
TEST(BlendKernels, RemovingALayerGivesItBack) {
  std::mt19937 random(17);
  // Scales stay between 0.25 and 3, so no base scale is near zero when the removal has to undo the
  // F × S product.
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), positive(0.25f, 3.0f);
  auto randomJoint = [&] {
    Quat q(u(random), u(random), u(random), u(random));
    q.Normalize();
    return MakeJoint(q, u(random), u(random), u(random), positive(random), positive(random),
                     positive(random));
  };
  for (int i = 0; i < 200; ++i) {
    const Joint base = randomJoint(), layer = randomJoint();
    Joint posed = SentinelJoint(), back = SentinelJoint();
    // w1 receives the weight of the posed joint and feeds it as the first weight of the removal.
    uint8_t w1 = 0, w2 = 0;
    const uint8_t full = 255;
    // Kind 16 ignores the factor (see the table rows), so the 0.5 has no effect here.
    BlendJointsAdditive(&posed, &w1, &base, &full, &layer, &full, 0.5f, kAdditiveFull, 1);
    BlendJointsAdditive(&back, &w2, &posed, &w1, &base, &full, 0.5f, kAdditiveRemove, 1);
    // conj(B) ⊗ (B ⊗ L) = L, possibly negated by the shorter-arc slerp.
    const float sign =
        back.rotation[3] * layer.rotation[3] + back.rotation[0] * layer.rotation[0] < 0 ? -1.0f : 1.0f;
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(sign * back.rotation[k], layer.rotation[k], 2e-5f) << i;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(back.translation[k], layer.translation[k], 2e-5f) << i;
    // The scale tolerance is relative, because scales reach 3 × 3 = 9 in the posed joint before
    // they are divided back out.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(back.scale[k], layer.scale[k], 2e-5f * layer.scale[k]) << i;

    float channel = 0.0f;
    const float b = u(random), l = u(random);
    float sum = 0.0f;
    // With null weights and flags, kind 16 gives sum = b + l, and kind 17 then gives sum − b = l.
    BlendUserChannelsAdditive(&sum, nullptr, &b, nullptr, &l, nullptr, nullptr, 0.5f, kAdditiveFull, 1);
    BlendUserChannelsAdditive(&channel, nullptr, &sum, nullptr, &b, nullptr, nullptr, 0.5f, kAdditiveRemove,
                              1);
    EXPECT_NEAR(channel, l, 1e-6f);
  }
}

TEST(BlendKernels, UserChannelCasesTable) {
  // Any value outside the additive kinds tells the loop to call the linear channel kernel.
  enum { kLinear = -1 };
  const struct {
    const char* name;
    int kind;  // kLinear or an additive kind
    float first, second;
    int wf, ws;
    // From the rows: 1 clamps the result into [0, 1]; 2 makes kind 16 take the maximum and kind 17
    // the minimum, as in max(2, 3) = 3 and min(2, 3) = 2.
    uint8_t flags;
    float factor;
    float want;
    // For kind 0, two nonzero weights give their sum, capped at 255: 100 + 51 = 151, and 255 + 128
    // in the joint table gives 255.
    int weight;
  } cases[] = {
      {"linear 255/255 at 0.25", kLinear, 2.0f, 6.0f, 255, 255, 0, 0.25f, 3.0f, 255},
      {"linear 255/0", kLinear, 2.0f, 6.0f, 255, 0, 0, 0.25f, 2.0f, 255},
      {"linear 0/90", kLinear, 2.0f, 6.0f, 0, 90, 0, 0.25f, 6.0f, 90},
      {"linear 0/0 gives 0", kLinear, 2.0f, 6.0f, 0, 0, 0, 0.25f, 0.0f, 0},
      {"linear e with b at most a", kLinear, 0.0f, 1.0f, 255, 128, 0, 0.5f, 64.0f / 255.0f, 223},
      {"linear 1.3 clamped to 1.0", kLinear, 1.3f, 1.3f, 255, 255, 1, 0.5f, 1.0f, 255},
      {"linear -0.5 clamped to 0.0", kLinear, -0.5f, -0.5f, 255, 255, 1, 0.5f, 0.0f, 255},
      {"linear weight clamped", kLinear, 0.0f, 0.0f, 255, 1, 0, 1000.0f, 0.0f, 0},
      {"kind 16 adds", kAdditiveFull, 2.0f, 0.5f, 255, 255, 0, 0.1f, 2.5f, 255},
      {"kind 0 by ws / 255 × factor", kAdditiveWeighted, 2.0f, 1.0f, 100, 51, 0, 0.5f, 2.1f, 151},
      {"kind 17 subtracts", kAdditiveRemove, 2.0f, 0.5f, 255, 255, 0, 0.1f, 1.5f, 255},
      {"kind 16 max", kAdditiveFull, 2.0f, 3.0f, 255, 255, 2, 0.1f, 3.0f, 255},
      {"kind 17 min", kAdditiveRemove, 2.0f, 3.0f, 255, 255, 2, 0.1f, 2.0f, 255},
      {"kind 16 1.3 clamped", kAdditiveFull, 0.8f, 0.5f, 255, 255, 1, 0.1f, 1.0f, 255},
      {"kind 16 0/40 takes the second", kAdditiveFull, 2.0f, 3.0f, 0, 40, 0, 0.1f, 3.0f, 40},
      {"kind 0 0/40 gives 0", kAdditiveWeighted, 2.0f, 3.0f, 0, 40, 0, 0.1f, 0.0f, 0},
      {"kind 17 40/0 gives 0", kAdditiveRemove, 2.0f, 3.0f, 40, 0, 0, 0.1f, 0.0f, 0},
      {"kind 0 40/0 keeps the first", kAdditiveWeighted, 2.0f, 3.0f, 40, 0, 0, 0.1f, 2.0f, 40},
  };
  // The row "kind 0 by ws / 255 × factor" gives 2 + 1 × 51 / 255 × 0.5 = 2.1; the linear 255/255
  // row gives 2 + (6 − 2) × 0.25 = 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at the sentinel, so rows that expect 0 prove the kernel wrote its result rather than
    // leaving the output as it was.
    float out = kSentinel;
    uint8_t ow = 99;
    const uint8_t fw = static_cast<uint8_t>(c.wf), sw = static_cast<uint8_t>(c.ws);
    if (c.kind == kLinear) {
      BlendUserChannels(&out, &ow, &c.first, &fw, &c.second, &sw, &c.flags, c.factor, 1);
    } else {
      BlendUserChannelsAdditive(&out, &ow, &c.first, &fw, &c.second, &sw, &c.flags, c.factor,
                                static_cast<uint32_t>(c.kind), 1);
    }
    EXPECT_NEAR(out, c.want, 1e-6f);
    EXPECT_EQ(ow, c.weight);
  }
}

// An entry naming two joints exchanges them and mirrors each one; an entry naming one joint twice
// permutes components within that joint.
TEST(MirrorJoints, SwapsSelectedComponentsAndKeepsScales) {
  Joint joints[3] = {MakeJoint(Quat(0.1f, 0.2f, 0.3f, 0.9f), 1, 2, 3, 5, 6, 7),
                     MakeJoint(Quat(-0.4f, 0.5f, -0.6f, 0.7f), 4, 5, 6, 8, 9, 10),
                     MakeJoint(Quat(), 0, 0, 0, 1, 1, 1)};
  // A copy of the inputs, because MirrorJoints rewrites the array in place.
  const Joint before[3] = {joints[0], joints[1], joints[2]};
  // Mirror across the x = 0 plane: rotation (x, -y, -z, w), translation (-x, y, z).
  const uint32_t plane =
      MirrorField(0, false, kMirrorRotationShift[0]) | MirrorField(1, true, kMirrorRotationShift[1])
      | MirrorField(2, true, kMirrorRotationShift[2]) | MirrorField(3, false, kMirrorRotationShift[3])
      | MirrorField(0, true, kMirrorTranslationShift[0]) | MirrorField(1, false, kMirrorTranslationShift[1])
      | MirrorField(2, false, kMirrorTranslationShift[2]);
  // Within one joint: rotation (w, z, y, x), translation (z, y, x).
  const uint32_t reverse =
      MirrorField(3, false, kMirrorRotationShift[0]) | MirrorField(2, false, kMirrorRotationShift[1])
      | MirrorField(1, false, kMirrorRotationShift[2]) | MirrorField(0, false, kMirrorRotationShift[3])
      | MirrorField(2, false, kMirrorTranslationShift[0]) | MirrorField(1, false, kMirrorTranslationShift[1])
      | MirrorField(0, false, kMirrorTranslationShift[2]);
  // Checks how MirrorField packs source component, negation and shift into the control word.
  EXPECT_EQ(plane, 0x0891A230u);  // the field layout, bit for bit
  // The first entry exchanges joints 0 and 1 under the plane word; the second applies control word
  // 0 to joint 2 on its own.
  const MirrorEntry entries[] = {{0, 1, plane}, {2, 2, 0}};
  MirrorJoints(joints, nullptr, entries, 2);
  // Joint 0 receives joint 1's rotation with y and z negated, and joint 1 receives joint 0's.
  const Quat wantA(before[1].rotation[0], -before[1].rotation[1], -before[1].rotation[2],
                   before[1].rotation[3]);
  const Quat wantB(before[0].rotation[0], -before[0].rotation[1], -before[0].rotation[2],
                   before[0].rotation[3]);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(joints[0].rotation[i], wantA[i]);
    EXPECT_EQ(joints[1].rotation[i], wantB[i]);
  }
  // Joint 1's translation (4, 5, 6) arrives at joint 0 as (−4, 5, 6).
  EXPECT_EQ(joints[0].translation[0], -4.0f);
  EXPECT_EQ(joints[0].translation[1], 5.0f);
  EXPECT_EQ(joints[1].translation[0], -1.0f);
  EXPECT_EQ(joints[1].translation[2], 3.0f);
  // Mirroring touches neither the fourth translation float nor any scale component.
  for (int j = 0; j < 2; ++j) {
    EXPECT_EQ(joints[j].translation.P()[3], kSentinel);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(joints[j].scale[i], before[j].scale[i]);
  }
  // Control word 0 on joint 2 with itself: every component becomes component 0.
  EXPECT_EQ(joints[2].rotation[3], 0.0f);

  // The reverse word maps (0.1, 0.2, 0.3, 0.4) to (0.4, 0.3, 0.2, 0.1) and the translation (1, 2,
  // 3) to (3, 2, 1).
  Joint self = MakeJoint(Quat(0.1f, 0.2f, 0.3f, 0.4f), 1, 2, 3, 1, 1, 1);
  const MirrorEntry swap{0, 0, reverse};
  MirrorJoints(&self, nullptr, &swap, 1);
  EXPECT_EQ(self.rotation[0], 0.4f);
  EXPECT_EQ(self.rotation[3], 0.1f);
  EXPECT_EQ(self.translation[0], 3.0f);
  EXPECT_EQ(self.translation[2], 1.0f);
  MirrorJoints(&self, nullptr, &swap, 0);
  MirrorJoints(&self, nullptr, &swap, -1);
  EXPECT_EQ(self.rotation[0], 0.4f);
}

// ---- flattening ----

// The ops as text: "2L0 2L1 3B1 4B1 ...", nodes named by their index in the given arrays.
std::string OpsText(const AnimOp* ops, const BlendTreeBranch* branches, std::size_t branchCount,
                    const BlendTreeLeaf* leaves, std::size_t leafCount) {
  // Each op is written as its number followed by B or L and the node's index, found from its
  // address range; an address outside both arrays prints "?".
  std::string text;
  // Reads until kAnimOpEnd, so every list given to it must be terminated.
  for (; ops->op != kAnimOpEnd; ++ops) {
    if (!text.empty()) text += ' ';
    text += std::to_string(ops->op);
    const auto* node = static_cast<const uint8_t*>(ops->node);
    const auto* b0 = reinterpret_cast<const uint8_t*>(branches);
    const auto* l0 = reinterpret_cast<const uint8_t*>(leaves);
    if (node >= b0 && node < b0 + branchCount * sizeof(BlendTreeBranch))
      text += "B" + std::to_string((node - b0) / static_cast<std::ptrdiff_t>(sizeof(BlendTreeBranch)));
    else if (node >= l0 && node < l0 + leafCount * sizeof(BlendTreeLeaf))
      text += "L" + std::to_string((node - l0) / static_cast<std::ptrdiff_t>(sizeof(BlendTreeLeaf)));
    else
      text += "?";
  }
  return text;
}

// For all 64 masks, compares the flattened op list and its peak depth with hand-written text; in
// this text 2 pushes a leaf and 3 blends a branch.
TEST(FlattenBlendTree, EveryBlendShapeInPostOrderWithItsPeakDepth) {
  // The fifteen branch arrays of the figures' blend shapes, by hand.
  const struct {
    const char* ops;
    uint32_t peak;
  } shapes[16] = {
      {"2L0", 1},
      {"2L0 2L1 3B0", 2},
      {"2L0 2L1 2L2 3B1 3B0", 3},
      {"2L0 2L1 2L2 3B1 3B0", 3},
      {"2L0 2L1 2L2 3B2 2L3 3B1 3B0", 3},
      {"2L0 2L1 2L2 2L3 3B2 3B1 3B0", 4},
      {"2L0 2L1 2L2 3B2 2L3 2L4 3B3 3B1 3B0", 4},
      {"2L0 2L1 2L2 2L3 3B2 3B1 3B0", 4},
      {"2L0 2L1 2L2 3B3 2L3 3B2 2L4 3B1 3B0", 3},
      {"2L0 2L1 2L2 3B2 2L3 3B1 3B0", 3},
      {"2L0 2L1 2L2 2L3 3B3 3B2 2L4 3B1 3B0", 4},
      {"2L0 2L1 2L2 3B3 2L3 2L4 3B4 3B2 2L5 3B1 3B0", 4},
      {"2L0 2L1 2L2 3B2 2L3 2L4 3B3 3B1 3B0", 4},
      {"2L0 2L1 2L2 3B3 2L3 3B2 2L4 2L5 3B4 3B1 3B0", 4},
      {"2L0 2L1 2L2 2L3 3B3 3B2 2L4 2L5 3B4 3B1 3B0", 4},
      {"2L0 2L1 2L2 3B3 2L3 2L4 3B4 3B2 2L5 2L6 3B5 3B1 3B0", 4},
  };
  // The shape of each mask (0 = a lone leaf).
  const int shapeOfMask[64] = {0, 1,  1,  2,  1, 3, 3, 4,  1,  3,  3,  4,  2, 5,  5,  6,  1, 3,  3,  4, 3, 7,
                               7, 8,  3,  9,  9, 8, 4, 10, 10, 11, 1,  3,  3, 4,  3,  9,  9, 8,  3,  9, 9, 8,
                               4, 10, 10, 11, 2, 5, 5, 6,  5,  12, 12, 13, 5, 12, 12, 13, 6, 14, 14, 15};
  // Seven leaves, the most any shape uses (L0 to L6); zeroed leaves carry no mirror or stored
  // flags, so every leaf appears as a plain push.
  BlendTreeLeaf leaves[7] = {};
  for (int mask = 0; mask < 64; ++mask) {
    SCOPED_TRACE(::testing::Message() << "mask " << mask);
    const BlendShape& row = GetBlendShape(mask);
    // Two ops per node for up to 13 nodes (the largest shape has 6 branches and 7 leaves), plus
    // room for the end marker.
    AnimOp ops[2 * 13 + 2] = {};
    // A mask with no branches is a lone leaf, written by hand; otherwise the tree is flattened
    // from branch 0, with a limit of two ops per node.
    AnimOp* end = row.numBranches == 0 ? ops + 1
                                       : FlattenBlendTree(ops, ops + 2 * (row.numBranches + row.numLeaves), 0,
                                                          row.branches, leaves);
    if (row.numBranches == 0) ops[0] = {kAnimOpPushLeaf, &leaves[0]};
    *end = {kAnimOpEnd, nullptr};
    EXPECT_EQ(OpsText(ops, row.branches, row.numBranches, leaves, 7), shapes[shapeOfMask[mask]].ops);
    // Peak depth counts the poses held at once: in "2L0 2L1 3B0" two pushes reach depth 2, and the
    // blend brings it back to 1.
    EXPECT_EQ(PeakPoseDepth(ops), shapes[shapeOfMask[mask]].peak);
  }
}

// Leaf 1 is mirrored, leaf 2 comes from a stored slot, and branch 1 is mirrored, so three extra
// ops appear between pushes and blends.
TEST(FlattenBlendTree, MirrorsStoredPosesAndTheLimit) {
  BlendTreeLeaf leaves[3] = {};
  leaves[1].flags = kLeafMirror;
  leaves[2].flags = kLeafStoredSlot;
  // add(L0, lerp(L1, L2)) with the lerp mirrored.
  const BlendTreeBranch branches[2] = {
      {kBlendModeAdditive, kBlendLeafRef | 0, kBlendBranchRef | 1, 0, 0.0f, 0},
      {kBlendModeLerp, kBlendLeafRef | 1, kBlendLeafRef | 2, kBranchMirror, 0.5f, 0},
  };
  AnimOp ops[12] = {};
  AnimOp* end = FlattenBlendTree(ops, ops + 11, 0, branches, leaves);
  *end = {kAnimOpEnd, nullptr};
  // The expected text shows a mirror op (4) after the node it mirrors, and a stored leaf pushed by
  // op 5 in place of 2.
  EXPECT_EQ(OpsText(ops, branches, 2, leaves, 3), "2L0 2L1 4L1 5L2 3B1 4B1 3B0");
  // L0, L1 and L2 are all on the stack before B1 blends, giving a peak of 3.
  EXPECT_EQ(PeakPoseDepth(ops), 3u);
  // A limit inside the list stops there and returns it.
  for (std::ptrdiff_t room = 0; room < 7; ++room) {
    // The full list needs 7 ops, so every room from 0 to 6 ends exactly at the limit.
    EXPECT_EQ(FlattenBlendTree(ops, ops + room, 0, branches, leaves), ops + room) << room;
  }
  // A branch that is its own first child never recurses without end.
  const BlendTreeBranch loop[1] = {{kBlendModeLerp, kBlendBranchRef | 0, kBlendLeafRef | 0, 0, 0.0f, 0}};
  // The self-reference fills the output up to the limit and returns it, instead of recursing past
  // it.
  EXPECT_EQ(FlattenBlendTree(ops, ops + 11, 0, loop, leaves), ops + 11);
}

// ---- refusals ----

// A blob of 2 joints and no user channels, laid out by hand: header, hierarchy, base pose, parent words.
struct TinyBlob {
  TinyBlob() {
    // 64 header bytes, 16 hierarchy bytes, two 48-byte joints for the base pose, and 16 bytes of
    // parent words: 192 bytes in all.
    bytes.assign(64 + 16 + 2 * 48 + 16, 0);
    SkeletonBlobHeader h{};
    h.tag = kSkeletonBlobTag;
    h.totalSize = static_cast<uint32_t>(bytes.size());
    h.numJoints = 2;
    h.numHierarchyEntries = 1;
    // Offsets count from the field's own position in the header, so the base pose at byte 80 is
    // stored as 80 minus the field's offset.
    h.basePoseOffset = 80 - offsetof(SkeletonBlobHeader, basePoseOffset);
    // The parent words start at 176 = 80 + 2 × 48 and stay zero.
    h.parentIndicesOffset = 176 - offsetof(SkeletonBlobHeader, parentIndicesOffset);
    std::memcpy(bytes.data(), &h, sizeof h);
    // Eight 16-bit values fill the hierarchy bytes 64 to 79.
    const uint16_t pairs[8] = {0, 0xFFFF, 1, 0, 1, 0, 1, 0};
    std::memcpy(bytes.data() + 64, pairs, sizeof pairs);
    // Two default-constructed joints form the base pose.
    const Joint base[2];
    std::memcpy(static_cast<void*>(bytes.data() + 80), base, sizeof base);
  }
  alignas(16) std::vector<uint8_t> bytes;
};

// Each row either names the check that refuses the tree, expects that text in the log, and expects
// the stack unchanged, or is accepted with exactly one pose pushed.
TEST(EvaluateBlendTree, RefusesBrokenTreesBeforeAnyPush) {
  TinyBlob blob;
  std::vector<uint8_t> scratch(64 * 1024 + 16);
  // Rounds up to the next 16-byte boundary: an address ending in 8 moves forward 8, and an aligned
  // address moves 0; the spare 16 bytes cover the shift.
  uint8_t* aligned = scratch.data() + ((16 - (reinterpret_cast<uintptr_t>(scratch.data()) & 15)) & 15);
  alignas(16) uint8_t storedPose[4096] = {};
  alignas(16) uint8_t fakeBlock[128] = {};
  const uint16_t fakeHeaderSize = 112;
  // The refusal text "its block's 112" shows the block's header size is read from bytes 12 and 13.
  std::memcpy(fakeBlock + 12, &fakeHeaderSize, 2);

  auto leaf = [&](uint16_t headerSize, const void* source, uint16_t flags) {
    BlendTreeLeaf l{};
    l.source = source;
    l.headerSize = headerSize;
    l.flags = flags;
    return l;
  };
  const BlendTreeLeaf stored = leaf(0, storedPose, kLeafStoredSlot);
  // The skeleton has 2 joints, so joints 0 and 1 are valid and joint 2 is out of range.
  const MirrorEntry goodMirror{0, 1, 0}, badMirror{0, 2, 0};
  const struct {
    const char* name;
    uint32_t root;
    std::vector<BlendTreeBranch> branches;
    std::vector<BlendTreeLeaf> leaves;
    const MirrorEntry* mirror;
    // Rows with 2 slots and one earlier push leave room for 2, while the tree needs a peak of 2 on
    // top of that push, so 1 + 2 exceeds the room; with 3 slots the same tree fits.
    uint32_t slots;  // scratch sized for this many pose slots
    // Poses pushed before evaluation, to check that the room is measured from the current depth.
    uint32_t preDepth;
    // A substring expected in the captured log; an empty message marks a tree that must be
    // accepted.
    const char* message;
  } cases[] = {
      {"root branch past the count",
       kBlendBranchRef | 2,
       {{0, kBlendLeafRef, kBlendLeafRef, 0, 0, 0}},
       {stored},
       nullptr,
       4,
       0,
       "names branch 2 of 1"},
      {"root leaf past the count", kBlendLeafRef | 1, {}, {stored}, nullptr, 4, 0, "root names leaf 1 of 1"},
      {"child branch past the count",
       kBlendBranchRef,
       {{0, kBlendLeafRef, kBlendBranchRef | 5, 0, 0, 0}},
       {stored},
       nullptr,
       4,
       0,
       "branch 0 names branch 5 of 1"},
      {"child leaf past the count",
       kBlendBranchRef,
       {{0, kBlendLeafRef, kBlendLeafRef | 3, 0, 0, 0}},
       {stored},
       nullptr,
       4,
       0,
       "branch 0 names leaf 3 of 1"},
      {"a branch inside itself",
       kBlendBranchRef,
       {{0, kBlendLeafRef, kBlendBranchRef | 1, 0, 0, 0}, {0, kBlendBranchRef, kBlendLeafRef, 0, 0, 0}},
       {stored},
       nullptr,
       4,
       0,
       "branch 0 is its own descendant"},
      {"a missing child",
       kBlendBranchRef,
       {{0, kBlendLeafRef, 0, 0, 0, 0}},
       {stored},
       nullptr,
       4,
       0,
       "branch 0 has a missing child"},
      {"a leaf without source",
       kBlendLeafRef,
       {},
       {leaf(0, nullptr, 0)},
       nullptr,
       4,
       0,
       "leaf 0 has no source"},
      {"a header size not the block's",
       kBlendLeafRef,
       {},
       {leaf(96, fakeBlock, 0)},
       nullptr,
       4,
       0,
       "header size 96 is not its block's 112"},
      {"a mirror joint outside the skeleton",
       kBlendLeafRef,
       {},
       {stored},
       &badMirror,
       4,
       0,
       "mirror entry 0 names joint 2 of 2"},
      {"deeper than slots and cache",
       kBlendBranchRef,
       {{0, kBlendLeafRef, kBlendLeafRef, 0, 0, 0}},
       {stored},
       nullptr,
       2,
       1,
       "peak depth 2 over the stack's 1 pushes exceeds its room of 2"},
      {"a blend within one slot",
       kBlendBranchRef,
       {{0, kBlendLeafRef, kBlendLeafRef, 0, 0, 0}},
       {stored},
       nullptr,
       1,
       0,
       "peak depth 2"},
      {"accepted: a mirrored stored pose",
       kBlendLeafRef,
       {},
       {leaf(0, storedPose, kLeafStoredSlot | kLeafMirror)},
       &goodMirror,
       4,
       0,
       ""},
      {"accepted: the caller's push and the tree fit",
       kBlendBranchRef,
       {{0, kBlendLeafRef, kBlendLeafRef, 0, 0, 0}},
       {stored},
       nullptr,
       3,
       1,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoseStack stack;
    std::string error;
    const uint32_t slotSize = PoseSlotSize(2, 0);
    // No pose cache is given, so pose slots in scratch are the stack's only room.
    ASSERT_TRUE(InitPoseStack(&stack, nullptr, kNoPoseCache, aligned, 3 * 256 + c.slots * slotSize, 2, 0, 0,
                              0, &error))
        << error;
    for (uint32_t i = 0; i < c.preDepth; ++i) PushPose(&stack);
    // A copy of the stack state, so refusals can be shown to leave depth and top exactly as they
    // were.
    const PoseStack before = stack;
    testing::LogCapture log;
    const bool ok =
        EvaluateBlendTree(&stack, c.root, c.branches.data(), static_cast<uint32_t>(c.branches.size()),
                          c.leaves.data(), static_cast<uint32_t>(c.leaves.size()), blob.bytes.data(),
                          c.mirror, c.mirror != nullptr ? 1 : 0, nullptr, nullptr);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(ok) << log.text();
      // An accepted tree leaves one result pose, whatever its peak depth was.
      EXPECT_EQ(stack.depth, before.depth + 1);
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    // Depth and top unchanged show that refusal happens before the first push.
    EXPECT_EQ(stack.depth, before.depth);
    EXPECT_EQ(stack.top, before.top);
  }
}

TEST(EvaluateBlendTree, AnEmptyRootEvaluatesNothing) {
  TinyBlob blob;
  std::vector<uint8_t> scratch(8192 + 16);
  uint8_t* aligned = scratch.data() + ((16 - (reinterpret_cast<uintptr_t>(scratch.data()) & 15)) & 15);
  PoseStack stack;
  std::string error;
  ASSERT_TRUE(InitPoseStack(&stack, nullptr, kNoPoseCache, aligned, 8192, 2, 0, 0, 0, &error)) << error;
  // This root, with no branches or leaves, counts as success.
  EXPECT_TRUE(EvaluateBlendTree(&stack, 0x3FFF, nullptr, 0, nullptr, 0, blob.bytes.data(), nullptr, 0,
                                nullptr, nullptr));
  // Depth 0 with top at the last slot index shows that no pose was pushed.
  EXPECT_EQ(stack.depth, 0u);
  EXPECT_EQ(stack.top, stack.slotCount - 1);
}

}  // namespace
}  // namespace tarvi
