// Figures posing for real: the base pose without animators, slot 0 alone, layered slots with their weight,
// the change test, attachment to another figure's joint, local joints, and the mends that keep a figure from
// reading blocks its animators no longer hold (emptied slots, refused blocks, recompiled animations, clones
// of a figure that goes away).
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/name_hash.h"
#include "platform/os/aligned_memory.h"
#include "tests/support/base_pose_world.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "tests/support/render_table_snapshot.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

constexpr float kPeriod = 1.0f / 30.0f;
constexpr int kFrames = 31;
constexpr double kTolerance = 2e-3;  // the compile tolerance, carried along a short chain

// Key values of a test clip: joint j at frame f turns about z by Angle and sits at Offset from its parent.
struct ClipShape {
  double turn;   // radians per frame
  double phase;  // radians per joint index
  double slide;  // root translation along x per frame
  bool layer;    // a layer: no translation of its own
  double Angle(int j, double f) const { return turn * f + phase * j; }
  std::array<double, 3> Offset(int j, double f) const {
    if (layer) return {0, 0, 0};
    return {j == 0 ? slide * f : 0.0, j > 0 ? 1.0 : 0.0, 0};
  }
};

constexpr ClipShape kBase{0.02, 0.1, 0.05, false};
constexpr ClipShape kLayerA{0.01, -0.2, 0, true};
constexpr ClipShape kLayerB{-0.03, 0.05, 0, true};

std::unique_ptr<EditableAnimation> MakeClip(const EditableSkeleton& skeleton, const ClipShape& shape) {
  auto clip = std::make_unique<EditableAnimation>();
  clip->period = kPeriod;
  clip->numFrames = kFrames;
  clip->endTime = static_cast<float>(kFrames - 1) * kPeriod;
  clip->jointTracks.resize(skeleton.numJoints);
  for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
    JointTrack& track = clip->jointTracks[j];
    track.jointNameHash = skeleton.jointNameHashes[j];
    track.weight = 1.0f;
    for (int f = 0; f < kFrames; ++f) {
      const float t = static_cast<float>(f) * kPeriod;
      const double half = 0.5 * shape.Angle(static_cast<int>(j), f);
      track.rotationKeys.push_back(
          AnimKey{t, 0.0f, 0.0f, static_cast<float>(std::sin(half)), static_cast<float>(std::cos(half))});
      const auto offset = shape.Offset(static_cast<int>(j), f);
      track.translationKeys.push_back(AnimKey{t, static_cast<float>(offset[0]), static_cast<float>(offset[1]),
                                              static_cast<float>(offset[2]), 0.0f});
    }
  }
  return clip;
}

// A chain of joints "j0", "j1", ..., each one unit above its parent, turned a little in its base pose.
std::unique_ptr<tarviEditableFigure> ChainFigure(int joints, bool animated, const char* name) {
  auto figure = testing::NewFigure();
  figure->SetResourceName(name);
  for (int j = 0; j < joints; ++j) {
    Joint pose;
    if (j > 0) pose.translation = Vec<3>(0, 1, 0);
    pose.rotation =
        Quat(0, 0, std::sin(0.05f * static_cast<float>(j + 1)), std::cos(0.05f * static_cast<float>(j + 1)));
    EXPECT_TRUE(figure->AddJoint(j - 1, pose, false, ("j" + std::to_string(j)).c_str()));
  }
  if (animated) figure->baseAnimation = MakeClip(*figure->skeleton, kBase);
  return figure;
}

void AddClip(tarviEditableFigure& figure, const char* name, const ClipShape& shape) {
  figure.animations.push_back(MakeClip(*figure.skeleton, shape));
  figure.animationNames.emplace_back(name);
}

// World matrices (3x4, column vectors) of a chain whose joint j turns by angle[j] about z and sits at
// offset[j] from its parent: angles add up the chain, each offset turns with the parent.
std::vector<testing::Affine> ChainWorld(const std::vector<double>& angle,
                                        const std::vector<std::array<double, 3>>& offset) {
  std::vector<testing::Affine> world;
  double total = 0, x = 0, y = 0, z = 0;
  for (std::size_t j = 0; j < angle.size(); ++j) {
    const double c = std::cos(total), s = std::sin(total);
    x += c * offset[j][0] - s * offset[j][1];
    y += s * offset[j][0] + c * offset[j][1];
    z += offset[j][2];
    total += angle[j];
    world.push_back(
        {std::cos(total), -std::sin(total), 0, x, std::sin(total), std::cos(total), 0, y, 0, 0, 1, z});
  }
  return world;
}

// The chain's world matrices at frame f of the base plus the lerp of layers a and b by w (a alone when w is
// negative).
std::vector<testing::Affine> Expected(int joints, double f, bool with_a, bool with_b, double w) {
  std::vector<double> angle;
  std::vector<std::array<double, 3>> offset;
  for (int j = 0; j < joints; ++j) {
    double a = kBase.Angle(j, f);
    if (with_a && with_b) {
      a += kLayerA.Angle(j, f) + w * (kLayerB.Angle(j, f) - kLayerA.Angle(j, f));
    } else if (with_a) {
      a += kLayerA.Angle(j, f);
    } else if (with_b) {
      a += kLayerB.Angle(j, f);
    }
    angle.push_back(a);
    offset.push_back(kBase.Offset(j, f));
  }
  return ChainWorld(angle, offset);
}

void ExpectPose(const float* pose, const std::vector<testing::Affine>& expected, double tolerance) {
  for (std::size_t j = 0; j < expected.size(); ++j) {
    for (std::size_t k = 0; k < 12; ++k) {
      EXPECT_NEAR(pose[12 * j + k], expected[j][k], tolerance) << "joint " << j << " element " << k;
    }
  }
}

void ExpectBasePose(tarviEditableFigure& figure) {
  const std::vector<Mat<3, 4>> base = testing::BasePoseWorld(*figure.skeleton);
  for (std::size_t j = 0; j < base.size(); ++j) {
    for (std::size_t k = 0; k < 12; ++k)
      EXPECT_EQ(figure.poseMatrices[12 * j + k], base[j].P()[k]) << j << "/" << k;
  }
}

// Sets the time of the animator in slot; a frame's Pose looks at the times again (PoseValid cleared).
void SetTime(tarviFigureBase& figure, int slot, float seconds) {
  figure.GetBindedAnimator(slot)->time = seconds;
  figure.ResetState(PoseValid);
}

tarviAnimator* AnimatorOf(tarviFigureBase& figure, const char* name) {
  const auto found = figure.animatorMap.find(NameHash(name));
  return found != figure.animatorMap.end() ? found->second : nullptr;
}

class FigurePosing : public ::testing::Test {
 protected:
  void SetUp() override {
    tarviResourceManager::Create();
    ASSERT_NE(tarviRenderContext::CreateInstance(nullptr), nullptr);
  }
  void TearDown() override { tarviRenderContext::DestroyInstance(); }

  testing::RenderTableSnapshot tables_;
};

TEST_F(FigurePosing, WithoutAnimatorTheFigureShowsItsBasePose) {
  auto figure = ChainFigure(5, false, "pose_base_only");
  figure->Pose();
  EXPECT_TRUE(figure->CheckState(PoseValid));
  EXPECT_FALSE(figure->CheckState(TransformDirty));
  EXPECT_EQ(figure->NumLeaves(), 0);
  ExpectBasePose(*figure);
}

TEST_F(FigurePosing, SlotZeroAloneFollowsTheBaseAnimationsKeys) {
  auto figure = ChainFigure(5, true, "pose_slot0");
  figure->UpdateAnimationInfo();
  ASSERT_NE(figure->GetBindedAnimator(AnimatorSlotBase), nullptr);
  for (const int f : {0, 1, 7, 15, 29, 30}) {
    SCOPED_TRACE(f);
    SetTime(*figure, AnimatorSlotBase, static_cast<float>(f) * kPeriod);
    figure->Pose();
    ASSERT_TRUE(figure->CheckState(PoseValid));
    EXPECT_EQ(figure->NumLeaves(), 1);
    EXPECT_EQ(figure->NumBranches(), 0);
    ExpectPose(figure->poseMatrices, Expected(5, f, false, false, 0), kTolerance);
  }
}

// Slots 1 and 2 form the pair of weight 0: base + lerp(slot 1, slot 2); a weight change shows at the next
// Pose.
TEST_F(FigurePosing, SlotsZeroToTwoLerpTheLayersByTheirWeight) {
  auto figure = ChainFigure(4, true, "pose_slots012");
  AddClip(*figure, "a", kLayerA);
  AddClip(*figure, "b", kLayerB);
  figure->UpdateAnimationInfo();
  tarviAnimator* a = AnimatorOf(*figure, "a");
  tarviAnimator* b = AnimatorOf(*figure, "b");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  figure->BindAnimator(1, a, true);
  figure->BindAnimator(2, b, true);
  ASSERT_EQ(figure->BlendShapeMask(), 3);
  figure->SetBlendingWeight(0, 0.5f);
  const float t = 12 * kPeriod;
  for (int s = 0; s < 3; ++s) SetTime(*figure, s, t);
  figure->Pose();
  ASSERT_TRUE(figure->CheckState(PoseValid));
  ExpectPose(figure->poseMatrices, Expected(4, 12, true, true, 0.5), kTolerance);

  figure->SetBlendingWeight(0, 0.25f);
  EXPECT_FALSE(figure->CheckState(PoseValid));
  figure->Pose();
  ExpectPose(figure->poseMatrices, Expected(4, 12, true, true, 0.25), kTolerance);

  // Slot 2 alone on the base: added with no weight.
  figure->BindAnimator(1, nullptr, false);
  figure->Pose();
  EXPECT_EQ(figure->BlendShapeMask(), 2);
  ExpectPose(figure->poseMatrices, Expected(4, 12, false, true, 0), kTolerance);
}

TEST_F(FigurePosing, NothingIsEvaluatedWhenNothingMoved) {
  auto figure = ChainFigure(3, true, "pose_unchanged");
  figure->Pose();
  tarviAnimator* base = figure->GetBindedAnimator(AnimatorSlotBase);
  SetTime(*figure, AnimatorSlotBase, 0.5f);
  figure->Pose();
  ASSERT_TRUE(figure->CheckState(PoseValid));
  // A marker in the pose matrices survives every Pose that has nothing to evaluate.
  figure->poseMatrices[3] = 1234.0f;
  figure->Pose();
  EXPECT_EQ(figure->poseMatrices[3], 1234.0f);
  figure->ResetState(PoseValid);
  base->time = 0.500001f;  // moved by less than 1e-5
  figure->Pose();
  EXPECT_EQ(figure->poseMatrices[3], 1234.0f);
  EXPECT_TRUE(figure->CheckState(PoseValid));
  figure->ResetState(PoseValid);
  base->time = 0.6f;
  figure->Pose();
  EXPECT_NE(figure->poseMatrices[3], 1234.0f);
  ExpectPose(figure->poseMatrices, Expected(3, 18, false, false, 0), kTolerance);
}

TEST_F(FigurePosing, AnAttachedFigureFollowsItsParentsJoint) {
  auto parent = ChainFigure(3, true, "pose_parent");
  auto child = ChainFigure(2, false, "pose_child");
  parent->Pose();
  child->SetParentJoint(parent.get(), parent->poseMatrices + 12 * 2);
  for (const int f : {5, 20}) {
    SCOPED_TRACE(f);
    SetTime(*parent, AnimatorSlotBase, static_cast<float>(f) * kPeriod);
    child->Pose();  // poses the parent first
    ASSERT_TRUE(child->CheckState(PoseValid));
    const testing::Affine hook = Expected(3, f, false, false, 0)[2];
    const std::vector<Mat<3, 4>> own = testing::BasePoseWorld(*child->skeleton);
    for (std::size_t j = 0; j < own.size(); ++j) {
      const testing::Affine expected = testing::AffineProduct(hook, testing::AffineFromFloats(own[j].P()));
      for (std::size_t k = 0; k < 12; ++k)
        EXPECT_NEAR(child->poseMatrices[12 * j + k], expected[k], kTolerance);
    }
  }
  child->SetParentJoint(nullptr, nullptr);
}

// GetJoint in local space gives back the joints the blend produced.
TEST_F(FigurePosing, LocalJointsAreTheBlendedJoints) {
  auto figure = ChainFigure(5, true, "pose_local");
  AddClip(*figure, "a", kLayerA);
  figure->UpdateAnimationInfo();
  figure->BindAnimator(1, AnimatorOf(*figure, "a"), true);
  SetTime(*figure, 0, 0.3f);
  SetTime(*figure, 1, 0.3f);
  figure->Pose();
  ASSERT_TRUE(figure->CheckState(PoseValid));

  tarviRenderContext* context = tarviRenderContext::Instance();
  std::vector<Joint> local(5);
  std::vector<float> world(5 * 12);
  ASSERT_TRUE(tarviFigureBase::BlendAnimators(
      world.data(), context->GetPoseCacheTable(), 0, figure->skeletonBlob, figure->Branches(),
      figure->NumBranches(), figure->Leaves(), figure->NumLeaves(), figure->transform,
      context->GetPoseCacheMemory(), tarviRenderContext::GetPoseCacheCapacity(), nullptr, local.data()));
  for (int k = 0; k < 60; ++k) EXPECT_EQ(world[static_cast<std::size_t>(k)], figure->poseMatrices[k]);
  for (int j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    const Joint got = figure->GetJoint(j, 0);
    const Joint& want = local[static_cast<std::size_t>(j)];
    const float sign = got.rotation.W() * want.rotation.W() < 0 ? -1.0f : 1.0f;
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(sign * got.rotation[c], want.rotation[c], 1e-4f);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(got.translation[c], want.translation[c], 1e-4f);
      EXPECT_NEAR(got.scale[c], want.scale[c], 1e-4f);
    }
  }
}

// A pose stack that cannot be set up is named once in the log line.
TEST_F(FigurePosing, APoseStackFailureNamesThePoseStackOnce) {
  auto figure = ChainFigure(5, true, "pose_small_scratch");
  AddClip(*figure, "a", kLayerA);
  figure->UpdateAnimationInfo();
  figure->BindAnimator(1, AnimatorOf(*figure, "a"), true);
  tarviRenderContext* context = tarviRenderContext::Instance();
  std::vector<float> world(5 * 12);
  testing::LogCapture log;
  EXPECT_FALSE(tarviFigureBase::BlendAnimators(
      world.data(), context->GetPoseCacheTable(), 0, figure->skeletonBlob, figure->Branches(),
      figure->NumBranches(), figure->Leaves(), figure->NumLeaves(), figure->transform,
      context->GetPoseCacheMemory(), 64, nullptr, nullptr));
  const std::string text = log.text();
  EXPECT_EQ(text.rfind("Error: blend animators: pose stack: scratch of 64", 0), 0u) << text;
  EXPECT_EQ(text.find("pose stack: pose stack"), std::string::npos) << text;
}

// ---- Mends ----

// Emptying slot 0 clears the leaves: the figure shows its base pose and reads no layer.
TEST_F(FigurePosing, EmptyingSlotZeroGoesBackToTheBasePose) {
  auto figure = ChainFigure(3, true, "pose_empty0");
  AddClip(*figure, "a", kLayerA);
  figure->UpdateAnimationInfo();
  figure->BindAnimator(1, AnimatorOf(*figure, "a"), true);
  figure->Pose();
  ASSERT_EQ(figure->NumLeaves(), 2);
  figure->BindAnimator(AnimatorSlotBase, nullptr, false);
  EXPECT_EQ(figure->NumLeaves(), 0);
  EXPECT_EQ(figure->NumBranches(), 0);
  EXPECT_EQ(figure->BlendShapeMask(), -1);
  figure->Pose();
  ASSERT_TRUE(figure->CheckState(PoseValid));
  ExpectBasePose(*figure);
}

// A block that fails its check is no block: in slot 0 it clears the leaves, in a layer slot it adds no leaf;
// the message names the animator.
TEST_F(FigurePosing, ARefusedBlockCountsAsNoBlock) {
  auto figure = ChainFigure(3, true, "pose_refused");
  AddClip(*figure, "a", kLayerA);
  figure->UpdateAnimationInfo();
  const std::span<const uint8_t> good = figure->GetAnimationBlock(NameHash("a"));
  const std::span<const uint8_t> base_block = figure->GetAnimationBlock(BaseAnimationNameHash());
  // Cut short by one byte: a prefix of a valid block never passes.
  tarviAnimator cut("cut_animator", good.data(), 1, static_cast<uint32_t>(good.size() - 1));
  tarviAnimator whole("whole_animator", good.data(), 1, static_cast<uint32_t>(good.size()));
  tarviAnimator base_cut("base_cut_animator", base_block.data(), 1,
                         static_cast<uint32_t>(base_block.size() - 1));
  tarviAnimator unsized("unsized_animator", base_block.data(), 1);

  testing::LogCapture log;
  figure->BindAnimator(1, &cut, false);
  EXPECT_NE(log.text().find("cut_animator"), std::string::npos) << log.text();
  EXPECT_EQ(figure->BlendShapeMask(), 0);
  figure->BindAnimator(2, &whole, false);  // slot 2's leaf is the second, its time slot 2's
  EXPECT_EQ(figure->BlendShapeMask(), 2);
  ASSERT_EQ(figure->NumLeaves(), 2);
  EXPECT_EQ(figure->LeafSlot(1), 2);
  whole.time = 0.25f;
  figure->Pose();
  EXPECT_EQ(figure->Leaves()[1].time, 0.25f);
  EXPECT_EQ(figure->Leaves()[1].source, good.data());

  for (tarviAnimator* refused : {&base_cut, &unsized}) {
    figure->BindAnimator(AnimatorSlotBase, refused, false);
    EXPECT_NE(log.text().find(refused->ResourceName()), std::string::npos) << log.text();
    EXPECT_EQ(figure->NumLeaves(), 0);
    figure->Pose();
    ASSERT_TRUE(figure->CheckState(PoseValid));
    ExpectBasePose(*figure);
  }
  for (int s = 0; s < AnimatorSlotCount; ++s) figure->BindAnimator(s, nullptr, false);
}

// A skeleton blob that fails its check is not used: Pose leaves the pose invalid.
TEST_F(FigurePosing, ARefusedSkeletonBlobIsNotPosed) {
  auto figure = ChainFigure(3, false, "pose_bad_blob");
  figure->Pose();
  ASSERT_TRUE(figure->CheckState(PoseValid));
  // A parent word naming a joint at or above the count, written in place.
  auto* blob = const_cast<uint8_t*>(figure->skeletonBlob);
  const auto* header = reinterpret_cast<const SkeletonBlobHeader*>(blob);
  const uint16_t bad = 7;
  std::memcpy(blob + offsetof(SkeletonBlobHeader, parentIndicesOffset) + header->parentIndicesOffset + 2,
              &bad, 2);
  figure->SkeletonBlobChanged();
  testing::LogCapture log;
  figure->MarkTransformDirty();
  figure->Pose();
  EXPECT_FALSE(figure->CheckState(PoseValid));
  EXPECT_NE(log.text().find("skeleton blob not used"), std::string::npos) << log.text();
}

// A recompiled animation frees its previous block: every figure that binds its animator, including one that
// was not told, takes the new block at its next Pose.
TEST_F(FigurePosing, ARecompiledBlockIsTakenAtTheNextPose) {
  auto figure = ChainFigure(3, true, "pose_recompiled");
  AddClip(*figure, "a", kLayerA);
  figure->UpdateAnimationInfo();
  auto other = ChainFigure(3, true, "pose_recompiled_other");
  other->UpdateAnimationInfo();
  tarviAnimator* a = AnimatorOf(*figure, "a");
  other->BindAnimator(1, a, false);  // same skeleton: the block passes against the other blob too
  SetTime(*other, 1, 0.4f);
  SetTime(*other, 0, 0.4f);
  other->Pose();
  ExpectPose(other->poseMatrices, Expected(3, 12, true, false, 0), kTolerance);
  const uint8_t* before = figure->GetAnimationBlock(NameHash("a")).data();

  figure->animations[0] = MakeClip(*figure->skeleton, kLayerB);  // recompiled as layer b's keys
  figure->UpdateAnimationInfo();
  ASSERT_NE(figure->GetAnimationBlock(NameHash("a")).data(), before);
  other->MarkTransformDirty();
  other->Pose();
  EXPECT_EQ(other->Leaves()[1].source, figure->GetAnimationBlock(NameHash("a")).data());
  ExpectPose(other->poseMatrices, Expected(3, 12, false, true, 0), kTolerance);
  other->BindAnimator(1, nullptr, false);
}

// A clone's animators follow the original's blocks and lose them when the original figure goes, and the
// clone drops the skeleton blob it shared: it stays unposed instead of reading freed blocks or blob.
TEST_F(FigurePosing, ACloneOutlivesItsOriginal) {
  class FigureClone : public tarviFigureBase {
   public:
    explicit FigureClone(tarviFigureBase& of) : tarviFigureBase(of) {
      poseMatrices = static_cast<float*>(os::AlignedAlloc(4 * 12 * sizeof(float), 16));
    }
    ~FigureClone() override { os::AlignedFree(poseMatrices); }
    // Built once it has shared its original's parts, as a figure clone is.
    void Clone(bool copy_built) override {
      tarviFigureBase::Clone(copy_built);
      if (copy_built && Original() != nullptr) BuildSuccess();
    }
    void Build() override {}
    void Initialize() override {}
    ResourceTypeCode ResourceType() const override { return ResourceTypeFigure; }
  };

  auto original = ChainFigure(3, true, "pose_clone_original");
  original->UpdateAnimationInfo();
  auto clone = std::make_unique<FigureClone>(*original);
  clone->Clone(true);
  ASSERT_EQ(clone->NumLeaves(), 1);
  tarviAnimator* cloned = clone->GetBindedAnimator(AnimatorSlotBase);
  ASSERT_NE(cloned, nullptr);
  SetTime(*clone, AnimatorSlotBase, 0.2f);
  clone->Pose();
  ASSERT_TRUE(clone->CheckState(PoseValid));
  ExpectPose(clone->poseMatrices, Expected(3, 6, false, false, 0), kTolerance);

  // A recompiled original block reaches the clone's animator too.
  original->baseAnimation->dirty = 1;
  original->UpdateAnimationInfo();
  EXPECT_EQ(cloned->block, original->GetAnimationBlock(BaseAnimationNameHash()).data());

  testing::LogCapture log;
  original.reset();
  EXPECT_EQ(cloned->block, nullptr);
  clone->MarkTransformDirty();
  clone->Pose();
  EXPECT_FALSE(clone->CheckState(PoseValid));
  EXPECT_EQ(clone->skeletonBlob, nullptr);
  clone.reset();
  tarviResourceManager::Instance()->CollectGarbage();
}

}  // namespace
}  // namespace tarvi
