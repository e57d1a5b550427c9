// The editable figure's animation update: which records are compiled when, the blocks and the settings they
// are compiled with, the animators that play them (names, registration, reuse) and who frees what.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "animation/animation_block.h"
#include "animation/animation_compiler.h"
#include "base/name_hash.h"
#include "platform/os/aligned_memory.h"
#include "tests/support/animation_block_invariants.h"
#include "tests/support/figure_test_resources.h"
#include "tests/support/log_capture.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

using testing::LogCapture;
using testing::NewFigure;

constexpr float kPeriod = 1.0f / 30.0f;

// A figure with a chain of `joints` joints ("j0", "j1", ...), each one unit above its parent.
std::unique_ptr<tarviEditableFigure> FigureWithJoints(int joints, const char* name = nullptr) {
  auto figure = NewFigure();
  if (name != nullptr) figure->SetResourceName(name);
  for (int j = 0; j < joints; ++j) {
    Joint pose;
    if (j > 0) pose.translation = Vec<3>(0, 1, 0);
    EXPECT_TRUE(figure->AddJoint(j - 1, pose, false, ("j" + std::to_string(j)).c_str()));
  }
  return figure;
}

// A clip of `frames` frames for the figure's joints: every joint turns about z by `turn` radians per frame
// and slides along x, keyed on every frame.
std::unique_ptr<EditableAnimation> Clip(const tarviEditableFigure& figure, int frames, float turn = 0.05f) {
  return testing::TurningClip(figure, frames, turn, kPeriod);
}

void AddClip(tarviEditableFigure& figure, const char* name, std::unique_ptr<EditableAnimation> clip) {
  figure.animations.push_back(std::move(clip));
  figure.animationNames.emplace_back(name);
}

tarviAnimator* AnimatorOf(tarviEditableFigure& figure, uint32_t hash) {
  const auto found = figure.animatorMap.find(hash);
  return found != figure.animatorMap.end() ? found->second : nullptr;
}

uint16_t U16At(const uint8_t* block, std::size_t offset) {
  uint16_t value;
  std::memcpy(&value, block + offset, 2);
  return value;
}

// The block written by the compiler itself for the same records, with the figure's settings spelled out.
std::vector<uint8_t> DirectCompile(const EditableAnimation& clip, const EditableSkeleton& skeleton) {
  CompressionSettings settings;
  settings.rotationType = static_cast<CompressionType>(1);
  settings.translationType = settings.scaleType = settings.userChannelType = static_cast<CompressionType>(0);
  const float tolerance = std::bit_cast<float>(0x399D4952u);
  settings.rotationTolerance = settings.translationTolerance = tolerance;
  settings.scaleTolerance = settings.userChannelTolerance = tolerance;
  ByteBuffer bytes;
  if (!CompileAnimation(&bytes, clip, skeleton, settings, true, tolerance, nullptr, 0)) return {};
  return std::vector<uint8_t>(bytes.Data(), bytes.Data() + bytes.Size());
}

// Drops the registry's unreferenced resources (animators of figures destroyed by earlier tests).
void Collect() {
  tarviResourceManager::Create();
  tarviResourceManager::Instance()->CollectGarbage();
}

// ---- When records are compiled ----

TEST(EditableFigureAnimationUpdate, NothingHappensWithoutSkeletonOrAnimations) {
  auto figure = NewFigure();
  figure->UpdateAnimationInfo();
  EXPECT_EQ(figure->skeletonBlob, nullptr);
  EXPECT_TRUE(figure->animatorMap.empty());
  EXPECT_EQ(figure->animators[AnimatorSlotBase], nullptr);
  EXPECT_TRUE(figure->GetAnimationBlock(BaseAnimationNameHash()).empty());
}

// The compiled records, per case: which records are dirty after the update and which hashes have blocks.
TEST(EditableFigureAnimationUpdate, CompilesOnlyAgainstACleanSkeleton) {
  struct Case {
    const char* what;
    bool skeleton;
    bool circular;
    bool stays_dirty;
  };
  const Case cases[] = {
      {"clean skeleton", true, false, false},
      {"circular skeleton", true, true, true},  // no block against a blob that does not match
      {"no skeleton", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    auto figure = c.skeleton ? FigureWithJoints(2) : NewFigure();
    figure->baseAnimation = Clip(*figure, 3);
    AddClip(*figure, "update_walk", Clip(*figure, 4));
    if (c.circular) figure->skeleton->parents = {1, 0};
    figure->UpdateAnimationInfo();
    EXPECT_EQ(figure->baseAnimation->dirty, c.stays_dirty ? 1 : 0);
    EXPECT_EQ(figure->animations[0]->dirty, c.stays_dirty ? 1 : 0);
    EXPECT_EQ(figure->GetAnimationBlock(BaseAnimationNameHash()).empty(), c.stays_dirty);
    EXPECT_EQ(figure->GetAnimationBlock(NameHash("update_walk")).empty(), c.stays_dirty);
    EXPECT_EQ(figure->animatorMap.size(), c.stays_dirty ? 0u : 2u);
    EXPECT_EQ(figure->animators[AnimatorSlotBase] != nullptr, !c.stays_dirty);
    if (c.circular) {
      // Once the parentage is mended, the waiting animations compile.
      figure->skeleton->parents = {-1, 0};
      figure->UpdateAnimationInfo();
      EXPECT_EQ(figure->animations[0]->dirty, 0);
      EXPECT_FALSE(figure->GetAnimationBlock(NameHash("update_walk")).empty());
    }
  }
}

TEST(EditableFigureAnimationUpdate, BlocksAreTheCompilersAlignedAndBoundOnlyForTheBase) {
  auto figure = FigureWithJoints(3);
  figure->baseAnimation = Clip(*figure, 2);
  AddClip(*figure, "blocks_wave", Clip(*figure, 40, 0.2f));
  figure->UpdateAnimationInfo();

  const struct {
    const char* what;
    uint32_t hash;
    const EditableAnimation* clip;
  } blocks[] = {{"base", BaseAnimationNameHash(), figure->baseAnimation.get()},
                {"wave", NameHash("blocks_wave"), figure->animations[0].get()}};
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.what);
    const std::span<const uint8_t> block = figure->GetAnimationBlock(b.hash);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % 16, 0u);
    const std::vector<uint8_t> direct = DirectCompile(*b.clip, *figure->skeleton);
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), direct);
    std::string error;
    EXPECT_TRUE(testing::CheckAnimationBlockInvariants(block, *b.clip, &error)) << error;
    EXPECT_EQ(U16At(block.data(), 16), b.clip->numFrames);
    tarviAnimator* animator = AnimatorOf(*figure, b.hash);
    ASSERT_NE(animator, nullptr);
    EXPECT_EQ(animator->block, block.data());
    EXPECT_EQ(animator->externalBlock, 1);  // the figure frees it
    EXPECT_FLOAT_EQ(animator->duration, b.clip->endTime - b.clip->startTime);
    EXPECT_EQ(animator->State() & 0xFu, 0xFu);
  }
  // Slot 0 plays the base animation; the other animation waits to be bound.
  EXPECT_EQ(figure->animators[AnimatorSlotBase], AnimatorOf(*figure, BaseAnimationNameHash()));
  EXPECT_EQ(figure->Leaves()[0].source, figure->GetAnimationBlock(BaseAnimationNameHash()).data());
  EXPECT_EQ(figure->NumLeaves(), 1);
  for (int s = 1; s < AnimatorSlotCount; ++s) EXPECT_EQ(figure->animators[s], nullptr) << s;
}

TEST(EditableFigureAnimationUpdate, FigureSettingsAreSmallestThreeRotationsAndRawValues) {
  const CompressionSettings settings = FigureCompressionSettings();
  EXPECT_EQ(settings.rotationType, 1);
  EXPECT_EQ(settings.translationType, 0);
  EXPECT_EQ(settings.scaleType, 0);
  EXPECT_EQ(settings.userChannelType, 0);
  for (float tolerance : {settings.rotationTolerance, settings.translationTolerance, settings.scaleTolerance,
                          settings.userChannelTolerance, kFigureAnimationTolerance}) {
    EXPECT_EQ(std::bit_cast<uint32_t>(tolerance), 0x399D4952u);
  }
  EXPECT_TRUE(settings.jointRotationTolerances.empty() && settings.jointTranslationTolerances.empty()
              && settings.jointScaleTolerances.empty() && settings.userChannelTolerances.empty());
}

TEST(EditableFigureAnimationUpdate, ASecondCallWithNothingChangedCompilesNothing) {
  auto figure = FigureWithJoints(2);
  figure->baseAnimation = Clip(*figure, 5);
  AddClip(*figure, "idle_twice", Clip(*figure, 6));
  figure->UpdateAnimationInfo();
  const uint8_t* base = figure->GetAnimationBlock(BaseAnimationNameHash()).data();
  const uint8_t* idle = figure->GetAnimationBlock(NameHash("idle_twice")).data();
  const uint8_t* blob = figure->skeletonBlob;
  ASSERT_NE(base, nullptr);
  ASSERT_NE(idle, nullptr);
  LogCapture log;
  figure->UpdateAnimationInfo();
  EXPECT_EQ(figure->skeletonBlob, blob);
  EXPECT_EQ(figure->GetAnimationBlock(BaseAnimationNameHash()).data(), base);
  EXPECT_EQ(figure->GetAnimationBlock(NameHash("idle_twice")).data(), idle);
  EXPECT_EQ(log.text(), "");
}

TEST(EditableFigureAnimationUpdate, ASkeletonRebuildRecompilesAndRebindsTheBaseAnimationOnly) {
  auto figure = FigureWithJoints(2);
  figure->baseAnimation = Clip(*figure, 5);
  AddClip(*figure, "rebuild_walk", Clip(*figure, 6));
  figure->UpdateAnimationInfo();
  tarviAnimator* base = figure->animators[AnimatorSlotBase];
  ASSERT_NE(base, nullptr);
  const uint8_t* walk_block = figure->GetAnimationBlock(NameHash("rebuild_walk")).data();
  const std::vector<uint8_t> before(figure->GetAnimationBlock(BaseAnimationNameHash()).begin(),
                                    figure->GetAnimationBlock(BaseAnimationNameHash()).end());

  // A dirty skeleton and a clean base animation: the base pose changes, so does the base block.
  Joint moved;
  moved.translation = Vec<3>(0, 2, 0);
  ASSERT_TRUE(figure->AddJoint(0, moved, false, "j1"));
  ASSERT_EQ(figure->baseAnimation->dirty, 0);
  figure->UpdateAnimationInfo();
  EXPECT_EQ(figure->baseAnimation->dirty, 0);
  const std::span<const uint8_t> after = figure->GetAnimationBlock(BaseAnimationNameHash());
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.end()),
            DirectCompile(*figure->baseAnimation, *figure->skeleton));
  EXPECT_EQ(figure->animators[AnimatorSlotBase], base);  // the same animator, rebound
  EXPECT_EQ(base->block, after.data());
  EXPECT_EQ(figure->Leaves()[0].source, after.data());
  EXPECT_EQ(base->ReferenceCount(), 2);  // the registry's (or the figure's) and slot 0's
  // The other animation is recompiled only when it is marked dirty.
  EXPECT_EQ(figure->GetAnimationBlock(NameHash("rebuild_walk")).data(), walk_block);
}

// A compilation that fails registers nothing, clears the record's flag and is not retried.
TEST(EditableFigureAnimationUpdate, FailedCompilationsClearTheFlagAndRegisterNothing) {
  LogCapture log;
  auto figure = FigureWithJoints(3);
  figure->baseAnimation = Clip(*figure, 4);
  figure->baseAnimation->jointTracks.pop_back();  // two tracks for three joints
  auto broken = Clip(*figure, 4);
  broken->jointTracks.emplace_back();  // four tracks for three joints
  AddClip(*figure, "broken_clip", std::move(broken));
  figure->UpdateAnimationInfo();
  EXPECT_NE(log.text(), "");  // the compiler says why
  EXPECT_EQ(figure->baseAnimation->dirty, 0);
  EXPECT_EQ(figure->animations[0]->dirty, 0);
  EXPECT_TRUE(figure->animatorMap.empty());
  EXPECT_EQ(figure->animators[AnimatorSlotBase], nullptr);
  EXPECT_TRUE(figure->GetAnimationBlock(BaseAnimationNameHash()).empty());
  EXPECT_TRUE(figure->GetAnimationBlock(NameHash("broken_clip")).empty());

  const std::string logged = log.text();
  figure->UpdateAnimationInfo();
  EXPECT_EQ(log.text(), logged);  // not retried until marked dirty again
}

// ---- Animators: names, registration, reuse ----

TEST(EditableFigureAnimationUpdate, AnimatorsAreNamedByFigureAndSignedNameHash) {
  Collect();
  const struct {
    const char* animation;
    const char* expected;
  } cases[] = {{"walk", "named_figure/1919845802"}, {"run", "named_figure/-1349952705"}};
  auto figure = FigureWithJoints(2, "named_figure");
  for (const auto& c : cases) AddClip(*figure, c.animation, Clip(*figure, 3));
  figure->UpdateAnimationInfo();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.animation);
    tarviAnimator* animator = AnimatorOf(*figure, NameHash(c.animation));
    ASSERT_NE(animator, nullptr);
    EXPECT_STREQ(animator->ResourceName(), c.expected);
    EXPECT_EQ(tarviResourceManager::Instance()->FindResource(c.expected, ResourceTypeAnimator, 1), animator);
  }
}

TEST(EditableFigureAnimationUpdate, LongFigureNamesAreNotCut) {
  Collect();
  const std::string name(300, 'f');
  auto figure = FigureWithJoints(1, name.c_str());
  AddClip(*figure, "walk", Clip(*figure, 2));
  figure->UpdateAnimationInfo();
  tarviAnimator* animator = AnimatorOf(*figure, NameHash("walk"));
  ASSERT_NE(animator, nullptr);
  EXPECT_EQ(std::string(animator->ResourceName()), name + "/1919845802");
}

// A recompiled animation keeps its animator; the animator plays the new block and the old one is freed
// (AddressSanitizer reports a leak or a read of it).
TEST(EditableFigureAnimationUpdate, RecompilingReusesTheAnimatorAndItsSlots) {
  Collect();
  auto figure = FigureWithJoints(2, "recompile_figure");
  figure->baseAnimation = Clip(*figure, 3);
  AddClip(*figure, "walk", Clip(*figure, 3));
  figure->UpdateAnimationInfo();
  tarviAnimator* walk = AnimatorOf(*figure, NameHash("walk"));
  ASSERT_NE(walk, nullptr);
  figure->BindAnimator(1, walk, false);
  ASSERT_EQ(figure->NumLeaves(), 2);

  figure->animations[0] = Clip(*figure, 12, 0.3f);
  figure->UpdateAnimationInfo();
  const std::span<const uint8_t> block = figure->GetAnimationBlock(NameHash("walk"));
  EXPECT_EQ(AnimatorOf(*figure, NameHash("walk")), walk);
  EXPECT_EQ(figure->animatorMap.size(), 2u);
  EXPECT_EQ(walk->block, block.data());
  EXPECT_FLOAT_EQ(walk->duration, 11 * kPeriod);
  EXPECT_EQ(U16At(block.data(), 16), 12);               // frame count
  EXPECT_EQ(figure->Leaves()[1].source, block.data());  // the bound slot blends the new block
  EXPECT_EQ(walk->ReferenceCount(), 2);                 // the registry's and slot 1's
}

// An animator already in the map that owns its block (one loaded from a file, say) gives that block up
// when the figure compiles the animation: it is freed once, and the figure's copy is not freed twice.
TEST(EditableFigureAnimationUpdate, AnAnimatorsOwnBlockIsFreedWhenReplaced) {
  auto own = static_cast<uint8_t*>(os::AlignedAlloc(64, 16));
  ASSERT_NE(own, nullptr);
  std::memset(own, 0, 64);
  auto animator = std::make_unique<tarviAnimator>("loaded_walk", own, uint8_t{0});
  {
    auto figure = FigureWithJoints(2);
    animator->IncReference();  // the reference the map entry stands for
    figure->animatorMap[NameHash("own_walk")] = animator.get();
    AddClip(*figure, "own_walk", Clip(*figure, 3));
    figure->UpdateAnimationInfo();
    EXPECT_EQ(animator->block, figure->GetAnimationBlock(NameHash("own_walk")).data());
    EXPECT_EQ(animator->externalBlock, 1);
  }
  EXPECT_EQ(animator->block, nullptr);
  EXPECT_EQ(animator->ReferenceCount(), 0);
}

// ---- Lifetimes ----

// oruCore's figures have no names, so a second figure's animator of "walk" has the first one's name and
// the registry refuses it: each figure still releases its own (LeakSanitizer reports otherwise).
TEST(EditableFigureAnimationUpdate, TwoUnnamedFiguresEachKeepAndReleaseTheirAnimators) {
  Collect();
  ASSERT_EQ(tarviResourceManager::Instance()->FindResource("/1919845802", ResourceTypeAnimator, 1), nullptr);
  auto first = FigureWithJoints(2);
  auto second = FigureWithJoints(2);
  for (auto* figure : {first.get(), second.get()}) {
    figure->baseAnimation = Clip(*figure, 3);
    AddClip(*figure, "walk", Clip(*figure, 4));
    figure->UpdateAnimationInfo();
  }
  tarviAnimator* registered = AnimatorOf(*first, NameHash("walk"));
  tarviAnimator* kept = AnimatorOf(*second, NameHash("walk"));
  ASSERT_NE(registered, nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(registered, kept);
  EXPECT_STREQ(kept->ResourceName(), "/1919845802");
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource("/1919845802", ResourceTypeAnimator, 1),
            registered);
  EXPECT_EQ(kept->ReferenceCount(), 1);  // the second figure's own
  EXPECT_EQ(kept->block, second->GetAnimationBlock(NameHash("walk")).data());

  second.reset();  // deletes its unregistered animators
  first.reset();
  Collect();
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource("/1919845802", ResourceTypeAnimator, 1), nullptr);
}

// An animator that outlives its figure (someone still holds a reference) no longer has a block: the figure
// freed it. Whether the registry took the animator or the figure kept it.
TEST(EditableFigureAnimationUpdate, AnAnimatorOutlivingItsFigureHasNoBlock) {
  Collect();
  auto registered_owner = FigureWithJoints(2);
  auto keeping_owner = FigureWithJoints(2);
  for (auto* figure : {registered_owner.get(), keeping_owner.get()}) {
    AddClip(*figure, "outlive_walk", Clip(*figure, 4));
    figure->UpdateAnimationInfo();
  }
  tarviAnimator* registered = AnimatorOf(*registered_owner, NameHash("outlive_walk"));
  tarviAnimator* kept = AnimatorOf(*keeping_owner, NameHash("outlive_walk"));
  ASSERT_NE(registered, nullptr);
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(registered, kept);
  registered->IncReference();
  kept->IncReference();

  registered_owner.reset();
  EXPECT_EQ(registered->block, nullptr);
  EXPECT_EQ(registered->ReferenceCount(), 1);
  registered->DecReference();
  Collect();  // the registry deletes the first figure's animator: its name is free again

  // The second figure's animator is still referenced, so it is not deleted: the registry takes it now.
  keeping_owner.reset();
  EXPECT_EQ(kept->block, nullptr);
  const std::string name = kept->ResourceName();
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource(name.c_str(), ResourceTypeAnimator, 1), kept);
  EXPECT_EQ(kept->ReferenceCount(), 1);
  kept->DecReference();
  Collect();
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource(name.c_str(), ResourceTypeAnimator, 1), nullptr);
}

}  // namespace
}  // namespace tarvi
