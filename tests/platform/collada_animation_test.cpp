// Animation curves of the COLLADA document model: interpolations, infinities, and channel targets bound to
// transform values and morph weights.
#include <cmath>

#include <gtest/gtest.h>

#include "platform/collada/fcollada.h"
#include "tests/platform/collada_test_support.h"

namespace tarvi {
namespace {

using testing::FindNode;
using testing::LoadColladaFixture;

// Keys are appended in the order given, all with the same interpolation, and the curve is returned
// by value.
FCDAnimationCurve MakeCurve(std::initializer_list<std::pair<float, float>> keys, uint32_t interpolation) {
  FCDAnimationCurve curve;
  for (const auto& [time, value] : keys) {
    FCDAnimationKey* key = curve.AddKey(interpolation);
    key->input = time;
    key->output = value;
  }
  return curve;
}

TEST(ColladaAnimation, StepAndLinearKeysWithPostInfinityFromAnExtra) {
  auto doc = LoadColladaFixture("animation.dae");
  ASSERT_TRUE(doc);
  FCDTransform* translate = FindNode(*doc, "n")->GetTransform(0);
  ASSERT_TRUE(translate->IsAnimated());
  const auto& curves = translate->GetAnimated()->GetCurves();
  ASSERT_EQ(curves[0].size(), 1u);
  EXPECT_TRUE(curves[1].empty());
  const FCDAnimationCurve* curve = curves[0][0];
  EXPECT_EQ(curve->GetTargetElement(), 0);
  ASSERT_EQ(curve->GetKeyCount(), 3u);
  EXPECT_EQ(curve->GetKey(0)->interpolation, uint32_t{FUDaeInterpolation::STEP});
  EXPECT_EQ(curve->GetKey(1)->interpolation, uint32_t{FUDaeInterpolation::LINEAR});
  EXPECT_EQ(curve->GetPostInfinity(), FUDaeInfinity::CYCLE);
  EXPECT_EQ(curve->GetPreInfinity(), FUDaeInfinity::CONSTANT);
  const struct {
    float time, value;
  } kSamples[] = {{-1, 0}, {0, 0}, {0.5f, 0}, {1, 10}, {1.5f, 15}, {2, 20}, {2.5f, 0}, {3.5f, 15}};
  // The cycle post-infinity repeats the 0..2 span, so 2.5 reads 0.5 (still held by the step key at
  // 0) and 3.5 reads 1.5 (15, halfway between 10 and 20); the constant pre-infinity keeps -1 at
  // the first value.
  for (const auto& s : kSamples) EXPECT_FLOAT_EQ(curve->Evaluate(s.time), s.value) << "t = " << s.time;
  // Evaluating the animated writes each curve's value into its target element, here element 0,
  // which is the translation's x.
  translate->GetAnimated()->Evaluate(1.5f);
  EXPECT_FLOAT_EQ(static_cast<FCDTTranslation*>(translate)->GetTranslation().x, 15.0f);
  EXPECT_EQ(doc->GetAnimationLibrary()->GetEntity(0)->GetName(), "stepLinear");
}

TEST(ColladaAnimation, BezierKeysOnTheRotationAngle) {
  auto doc = LoadColladaFixture("animation.dae");
  ASSERT_TRUE(doc);
  FCDTransform* rotate = FindNode(*doc, "n")->GetTransform(1);
  const auto& curves = rotate->GetAnimated()->GetCurves();
  ASSERT_EQ(curves[3].size(), 1u);  // .ANGLE is value 3
  const FCDAnimationCurve* curve = curves[3][0];
  EXPECT_NEAR(curve->Evaluate(0.5f), 45.0f, 1e-3f);  // symmetric ease-in/ease-out
  EXPECT_LT(curve->Evaluate(0.25f), 22.5f);
  EXPECT_GT(curve->Evaluate(0.75f), 67.5f);
  // The two samples summing to 90 shows the curve is point-symmetric about (0.5, 45).
  EXPECT_NEAR(curve->Evaluate(0.25f) + curve->Evaluate(0.75f), 90.0f, 1e-3f);
  EXPECT_EQ(curve->GetKey(1)->inTangent.x, 0.6666667f);
}

TEST(ColladaAnimation, WholeMatrixAndSingleElementTargets) {
  auto doc = LoadColladaFixture("animation.dae");
  ASSERT_TRUE(doc);
  FCDTransform* matrix = FindNode(*doc, "n")->GetTransform(2);
  FCDAnimated* animated = matrix->GetAnimated();
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(animated->GetCurves()[i].size(), 1u) << i;
  animated->Evaluate(1.0f);
  // Evaluating at time 1 sets every matrix element from its own curve, and the translation column
  // reads 5.
  EXPECT_EQ(static_cast<FCDTMatrix*>(matrix)->GetTransform().GetTranslation().x, 5.0f);
  // The local transform's data holds the translation x at index 12.
  EXPECT_EQ(FindNode(*doc, "n")->CalculateLocalTransform().data()[12], 5.0f);

  FCDAnimated* element = FindNode(*doc, "n2")->GetTransform(0)->GetAnimated();
  // Only element 7 of n2 is animated: counted row by row, that is row 1, column 3, the
  // translation's y.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(element->GetCurves()[i].size(), i == 7 ? 1u : 0u) << i;
  element->Evaluate(1.0f);
  EXPECT_EQ(
      static_cast<FCDTMatrix*>(FindNode(*doc, "n2")->GetTransform(0))->GetTransform().GetTranslation().y,
      -7.0f);
  // The nested animation stays below its parent.
  FCDAnimation* outer = doc->GetAnimationLibrary()->FindDaeId("outer");
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->GetChannelCount(), 0u);
  ASSERT_EQ(outer->GetChildrenCount(), 1u);
  EXPECT_EQ(outer->GetChild(0)->GetChannel(0)->GetCurveCount(), 16u);
}

TEST(ColladaAnimation, MorphWeightTargetsInBothForms) {
  auto doc = LoadColladaFixture("animation.dae");
  ASSERT_TRUE(doc);
  FCDMorphController* morph = doc->GetControllerLibrary()->GetEntity(0)->GetMorphController();
  ASSERT_EQ(morph->GetTargetCount(), 2u);
  EXPECT_EQ(morph->GetTarget(0)->GetAnimated()->GetCurves()[0].size(), 1u);  // "morph/weights(0)"
  EXPECT_EQ(morph->GetTarget(1)->GetAnimated()->GetCurves()[0].size(), 1u);  // "morph-weights(1)"
  morph->GetTarget(1)->GetAnimated()->Evaluate(0.5f);
  // The second target's curve reads 0.5 at time 0.5, and evaluation stores it as that target's
  // weight.
  EXPECT_FLOAT_EQ(morph->GetTarget(1)->GetWeight(), 0.5f);
}

TEST(ColladaAnimation, InfinitiesBeforeAndAfterTheKeys) {
  // Keys (0,0), (1,10), (2,5); the first segment's slope is +10 and the last one's is -5.
  FCDAnimationCurve curve = MakeCurve({{0, 0}, {1, 10}, {2, 5}}, FUDaeInterpolation::LINEAR);
  const struct {
    const char* name;
    FUDaeInfinity::Infinity infinity;
    float before;  // at t = -0.5
    float after;   // at t = 3
  } kCases[] = {{"constant", FUDaeInfinity::CONSTANT, 0, 5},
                {"linear", FUDaeInfinity::LINEAR, -5, 0},
                {"cycle", FUDaeInfinity::CYCLE, 7.5f, 10},
                {"cycle relative", FUDaeInfinity::CYCLE_RELATIVE, 2.5f, 15},
                {"oscillate", FUDaeInfinity::OSCILLATE, 5, 10}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    curve.SetPreInfinity(c.infinity);
    curve.SetPostInfinity(c.infinity);
    EXPECT_FLOAT_EQ(curve.Evaluate(-0.5f), c.before);
    EXPECT_FLOAT_EQ(curve.Evaluate(3.0f), c.after);
    // Times inside the keys ignore the infinities.
    EXPECT_FLOAT_EQ(curve.Evaluate(1.5f), 7.5f);
  }
  curve.SetPostInfinity(FUDaeInfinity::OSCILLATE);
  EXPECT_FLOAT_EQ(curve.Evaluate(2.5f), 7.5f);  // mirrored: 2.5 reads 1.5
  // A NaN time evaluates to 0.
  EXPECT_FLOAT_EQ(curve.Evaluate(std::nanf("")), 0.0f);
  // A value compares equal to itself only when it is not NaN.
  EXPECT_FLOAT_EQ(curve.Evaluate(1e30f), curve.Evaluate(1e30f));  // huge times stay finite
}

TEST(ColladaAnimation, TcbKeysFollowKochanekBartels) {
  // Zero tension, continuity and bias (Catmull-Rom); the end tangents reuse the segment.
  FCDAnimationCurve curve = MakeCurve({{0, 0}, {1, 1}, {2, 0}}, FUDaeInterpolation::TCB);
  // Hermite at s = 0.5 with end tangent 1 (the segment's rise) and middle tangent (0 - 0) / 2 = 0:
  // 0.125 * 1 + 0.5 * 1 = 0.625.
  EXPECT_FLOAT_EQ(curve.Evaluate(0.5f), 0.625f);
  EXPECT_FLOAT_EQ(curve.Evaluate(1.5f), 0.625f);
  EXPECT_FLOAT_EQ(curve.Evaluate(1.0f), 1.0f);
  curve.GetKey(0)->tension = 1.0f;  // full tension: a zero tangent leaving the first key
  // With a zero tangent at both ends of the segment, the midpoint is the mean of 0 and 1.
  EXPECT_FLOAT_EQ(curve.Evaluate(0.5f), 0.5f);
}

TEST(ColladaAnimation, EdgeCurves) {
  FCDAnimationCurve empty;
  // A curve without keys evaluates to 0.
  EXPECT_EQ(empty.Evaluate(1.0f), 0.0f);
  FCDAnimationCurve single = MakeCurve({{3, 7}}, FUDaeInterpolation::LINEAR);
  // A single key is flat in both directions.
  EXPECT_EQ(single.Evaluate(-10.0f), 7.0f);
  EXPECT_EQ(single.Evaluate(10.0f), 7.0f);
  // Two keys at the same time give a zero-length span, so the cycle and linear infinities must not
  // divide by it: before the keys the first value holds, after them the last.
  FCDAnimationCurve same_time = MakeCurve({{1, 2}, {1, 4}}, FUDaeInterpolation::LINEAR);
  same_time.SetPreInfinity(FUDaeInfinity::CYCLE);
  same_time.SetPostInfinity(FUDaeInfinity::LINEAR);
  EXPECT_EQ(same_time.Evaluate(0.0f), 2.0f);
  EXPECT_EQ(same_time.Evaluate(2.0f), 4.0f);
}

}  // namespace
}  // namespace tarvi
