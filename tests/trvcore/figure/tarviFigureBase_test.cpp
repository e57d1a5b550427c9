// The figure base (blend shapes, animator slots, weights, posing tests) and the animator resource.
#include "trvcore/figure/tarviFigureBase.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "animation/animation_compiler.h"
#include "base/name_hash.h"
#include "platform/os/aligned_memory.h"
#include "tests/support/log_capture.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

// An animation block as far as the figure base reads it: duration (float at 4) and header size (u16 at 12).
void* newBlock(float duration, uint16_t header_size) {
  auto* block = static_cast<uint8_t*>(os::AlignedAlloc(64, 16));
  std::memset(block, 0, 64);
  std::memcpy(block + 4, &duration, 4);
  std::memcpy(block + 12, &header_size, 2);
  return block;
}

// The value a blend tree gives when every leaf is a number, add is a sum and lerp is first + w (second -
// first), w being the factor stored in the branch.
float evaluate(uint16_t node, const BlendTreeBranch* branches, const float* leaves) {
  if ((node & kBlendBranchRef) != 0) {
    const BlendTreeBranch& b = branches[node & ~kBlendBranchRef];
    const float x = evaluate(b.firstChild, branches, leaves);
    const float y = evaluate(b.secondChild, branches, leaves);
    return b.mode == kBlendModeAdditive ? x + y : x + b.factor * (y - x);
  }
  return leaves[node & 0x7FFF];
}

// Every row: leaves and branches counted from the mask; each bound pair lerped by its weight, each lone slot
// added as it is, all onto the base.
TEST(BlendShapeTable, EveryRowBlendsPairsAndAddsOntoTheBase) {
  const float weights[3] = {0.25f, 0.5f, 0.75f};
  for (int mask = 0; mask < 64; ++mask) {
    SCOPED_TRACE(mask);
    const BlendShape& row = GetBlendShape(mask);
    const int bound = __builtin_popcount(static_cast<unsigned>(mask));
    ASSERT_EQ(row.numLeaves, static_cast<uint32_t>(bound + 1));
    ASSERT_EQ(row.numBranches, static_cast<uint32_t>(bound));
    if (mask == 0) continue;

    BlendTreeBranch branches[6];
    std::memcpy(branches, row.branches, bound * sizeof(BlendTreeBranch));
    for (int w = 0; w < 3; ++w) {
      const bool pair = ((mask >> (2 * w)) & 3) == 3;
      EXPECT_EQ(row.weightBranch[w] >= 0, pair) << "weight " << w;
      if (row.weightBranch[w] >= 0) {
        EXPECT_EQ(branches[row.weightBranch[w]].mode, kBlendModeLerp);
        branches[row.weightBranch[w]].factor = weights[w];
      }
    }
    // Leaf values: base 1000, then slot s contributes 10^(s-1) scaled so terms stay distinguishable.
    float leaves[7] = {1000.0f};
    float slot_value[7] = {};
    int leaf = 1;
    for (int s = 1; s <= 6; ++s) {
      if ((mask & (1 << (s - 1))) == 0) continue;
      slot_value[s] = static_cast<float>(s * s + 3 * s);
      leaves[leaf++] = slot_value[s];
    }
    float expected = 1000.0f;
    for (int w = 0; w < 3; ++w) {
      const int a = 2 * w + 1;
      const int b = 2 * w + 2;
      const bool has_a = (mask & (1 << (a - 1))) != 0;
      const bool has_b = (mask & (1 << (b - 1))) != 0;
      if (has_a && has_b) {
        expected += slot_value[a] + weights[w] * (slot_value[b] - slot_value[a]);
      } else {
        expected += slot_value[a] + slot_value[b];
      }
    }
    EXPECT_FLOAT_EQ(evaluate(kBlendBranchRef, branches, leaves), expected);
    for (int b = 0; b < bound; ++b) {
      EXPECT_EQ(row.branches[b].flags, 0);
      EXPECT_EQ(row.branches[b].factor, 0.0f);
    }
  }
}

EditableSkeleton oneJointSkeleton() {
  EditableSkeleton s;
  s.parents.push_back(-1);
  s.basePose.emplace_back();
  s.noScaleCompensation.push_back(false);
  s.jointNameHashes.push_back(NameHash("root"));
  s.jointNames.emplace_back("root");
  s.numJoints = 1;
  return s;
}

// A compiled block for the one-joint skeleton: `frames` frames at 30 per second of a turn about z, in an
// aligned allocation of its own; *size receives its length.
void* newCompiledBlock(int frames, float turn, uint32_t* size) {
  const EditableSkeleton skeleton = oneJointSkeleton();
  EditableAnimation clip;
  clip.period = 1.0f / 30.0f;
  clip.numFrames = frames;
  clip.endTime = static_cast<float>(frames - 1) / 30.0f;
  clip.jointTracks.resize(1);
  clip.jointTracks[0].jointNameHash = skeleton.jointNameHashes[0];
  clip.jointTracks[0].weight = 1.0f;
  for (int f = 0; f < frames; ++f) {
    const float half = 0.5f * turn * static_cast<float>(f);
    clip.jointTracks[0].rotationKeys.push_back(
        AnimKey{static_cast<float>(f) / 30.0f, 0.0f, 0.0f, std::sin(half), std::cos(half)});
  }
  ByteBuffer bytes;
  EXPECT_TRUE(CompileAnimation(&bytes, clip, skeleton, FigureCompressionSettings(), true,
                               kFigureAnimationTolerance, nullptr, 0));
  auto* block = static_cast<uint8_t*>(os::AlignedAlloc(bytes.Size(), 16));
  std::memcpy(block, bytes.Data(), bytes.Size());
  *size = static_cast<uint32_t>(bytes.Size());
  return block;
}

// A figure base over a one-joint skeleton blob, built at once.
class TestFigure : public tarviFigureBase {
 public:
  TestFigure() {
    const EditableSkeleton s = oneJointSkeleton();
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&bytes, &s));
    blob_ = static_cast<uint8_t*>(os::AlignedAlloc(bytes.size(), 16));
    std::memcpy(blob_, bytes.data(), bytes.size());
    skeletonBlob = blob_;
    poseMatrices = static_cast<float*>(os::AlignedAlloc(4 * 12 * sizeof(float), 16));
    std::memset(poseMatrices, 0, 4 * 12 * sizeof(float));
    BuildSuccess();
  }
  ~TestFigure() override {
    os::AlignedFree(blob_);
    os::AlignedFree(poseMatrices);
  }
  void Build() override {}
  void Initialize() override { InitializeSuccess(); }
  ResourceTypeCode ResourceType() const override { return ResourceTypeFigure; }
  void UpdateAnimationInfo() override { ++updates; }

  uint8_t* blob_ = nullptr;
  int updates = 0;
};

// Animators with their own compiled blocks for TestFigure's skeleton, kept alive by the test (the slots add
// and drop references only).
struct Animators {
  std::unique_ptr<tarviAnimator> slot[7];
  Animators() {
    for (int s = 0; s < 7; ++s) {
      uint32_t size = 0;
      void* block = newCompiledBlock(31 + 15 * s, 0.01f * static_cast<float>(s + 1), &size);
      slot[s].reset(new tarviAnimator(("anim" + std::to_string(s)).c_str(), block, 0, size));
      slot[s]->time = 0.1f * static_cast<float>(s);
    }
  }
};

TEST(tarviFigureBase, StartsWithEmptySlotsAndNoShape) {
  TestFigure figure;
  EXPECT_EQ(figure.BlendShapeMask(), -1);
  EXPECT_EQ(figure.NumLeaves(), 0);
  EXPECT_EQ(figure.NumBranches(), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(figure.Branches()) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(figure.Leaves()) % 16, 0u);
  for (int s = 0; s < AnimatorSlotCount; ++s) EXPECT_EQ(figure.GetBindedAnimator(s), nullptr);
  EXPECT_EQ(figure.updates, AnimatorSlotCount);  // every accessor brings the compiled forms up to date
  EXPECT_EQ(BaseAnimationNameHash(), NameHash(".BaseAnime"));
}

TEST(tarviFigureBase, BindingSelectsTheShapeOfTheBoundSlots) {
  Animators a;
  TestFigure figure;
  figure.BindAnimator(0, a.slot[0].get(), true);
  EXPECT_EQ(figure.updates, 1);
  EXPECT_EQ(figure.BlendShapeMask(), 0);
  EXPECT_EQ(figure.NumLeaves(), 1);
  EXPECT_EQ(figure.NumBranches(), 0);
  EXPECT_EQ(figure.Leaves()[0].source, a.slot[0]->block);
  EXPECT_EQ(figure.Leaves()[0].headerSize, tarviAnimator::BlockHeaderSize(a.slot[0]->block));
  EXPECT_EQ(a.slot[0]->ReferenceCount(), 1);
  EXPECT_EQ(figure.lastPosedTime[0], FLT_MAX);

  figure.BindAnimator(2, a.slot[2].get(), false);  // mask 2: slot 2 added with no weight
  EXPECT_EQ(figure.BlendShapeMask(), 2);
  EXPECT_EQ(figure.NumLeaves(), 2);
  EXPECT_EQ(figure.Branches()[0].mode, kBlendModeAdditive);
  EXPECT_EQ(figure.Leaves()[1].source, a.slot[2]->block);

  figure.BindAnimator(1, a.slot[1].get(), false);  // mask 3: base + lerp(slot 1, slot 2) by weight 0
  EXPECT_EQ(figure.BlendShapeMask(), 3);
  EXPECT_EQ(figure.NumLeaves(), 3);
  EXPECT_EQ(figure.NumBranches(), 2);
  EXPECT_EQ(figure.Branches()[1].mode, kBlendModeLerp);
  EXPECT_EQ(figure.Leaves()[1].source, a.slot[1]->block);  // leaves follow slot order
  EXPECT_EQ(figure.Leaves()[2].source, a.slot[2]->block);

  // Rebinding moves the slot's reference; an animator without a block adds no leaf.
  tarviAnimator empty("empty", nullptr, 0);
  empty.SetState(ResourceStateBuildEnd | ResourceStateBuildSuccess | ResourceStateInitializeEnd
                 | ResourceStateInitializeSuccess);
  figure.BindAnimator(2, &empty, false);
  EXPECT_EQ(a.slot[2]->ReferenceCount(), 0);
  EXPECT_EQ(empty.ReferenceCount(), 1);
  EXPECT_EQ(figure.BlendShapeMask(), 1);
  EXPECT_EQ(figure.NumLeaves(), 2);
  figure.BindAnimator(2, nullptr, false);
  EXPECT_EQ(empty.ReferenceCount(), 0);
}

TEST(tarviFigureBase, WithoutABaseBlockTheShapeStays) {
  Animators a;
  TestFigure figure;
  figure.BindAnimator(3, a.slot[3].get(), false);
  EXPECT_EQ(figure.BlendShapeMask(), -1);
  EXPECT_EQ(figure.NumLeaves(), 0);
  EXPECT_EQ(figure.lastPosedTime[3], FLT_MAX);
  EXPECT_EQ(figure.State() & (TransformDirty | PoseValid), TransformDirty);
}

TEST(tarviFigureBase, BlendingWeightsAndTheirThreshold) {
  TestFigure figure;
  figure.SetState(PoseValid);
  figure.SetBlendingWeight(1, 0.5f);
  EXPECT_EQ(figure.GetBlendingWeight(1), 0.5f);
  EXPECT_EQ(figure.State() & (TransformDirty | PoseValid), TransformDirty);
  figure.ResetState(TransformDirty);
  figure.SetState(PoseValid);
  figure.SetBlendingWeight(1, 0.500005f);  // stored, but too small a change to evaluate again
  EXPECT_EQ(figure.GetBlendingWeight(1), 0.500005f);
  EXPECT_EQ(figure.State() & (TransformDirty | PoseValid), PoseValid);
}

TEST(tarviFigureBase, PoseWritesWeightsAndTimesIntoTheTree) {
  Animators a;
  TestFigure figure;
  figure.BindAnimator(0, a.slot[0].get(), false);
  figure.BindAnimator(3, a.slot[3].get(), false);
  figure.BindAnimator(4, a.slot[4].get(), false);  // mask 12: lerp by weight 1
  ASSERT_EQ(figure.BlendShapeMask(), 12);
  figure.SetBlendingWeight(1, 0.3f);
  a.slot[4]->time = 2.5f;
  figure.Pose();
  EXPECT_EQ(figure.Branches()[GetBlendShape(12).weightBranch[1]].factor, 0.3f);
  EXPECT_EQ(figure.Leaves()[0].time, a.slot[0]->time);
  EXPECT_EQ(figure.Leaves()[2].time, 2.5f);
  EXPECT_EQ(figure.lastPosedTime[4], 2.5f);  // the change test records the times it saw
}

TEST(tarviAnimator, BlockGivenAtConstructionBuildsAtOnce) {
  void* own = newBlock(2.5f, 48);
  {
    tarviAnimator animator("walk", own, 0);
    EXPECT_EQ(animator.State() & 0xF, 0xFu);
    EXPECT_EQ(animator.duration, 2.5f);
    EXPECT_EQ(animator.ResourceType(), ResourceTypeAnimator);
    EXPECT_STREQ(animator.ResourceName(), "walk");
    EXPECT_EQ(animator.reserved2, 1.0f);
    EXPECT_EQ(animator.flag, 1);
  }  // the last instance frees its own block (the leak check would see it otherwise)

  void* image_block = newBlock(1.0f, 16);
  {
    tarviAnimator original("run", image_block, 1);
    tarviAnimator clone(original);
    original.time = 0.75f;
    clone.Clone(false);
    EXPECT_EQ(clone.block, image_block);
    EXPECT_EQ(clone.time, 0.75f);
    EXPECT_EQ(clone.externalBlock, 1);
    EXPECT_EQ(clone.State() & 0xF, 0xFu);
    clone.SetAnimationBlock(nullptr);
    EXPECT_EQ(clone.duration, 1.0f);
  }
  // The external block belongs to its image: still ours to read and free.
  float duration;
  std::memcpy(&duration, static_cast<uint8_t*>(image_block) + 4, 4);
  EXPECT_EQ(duration, 1.0f);
  os::AlignedFree(image_block);
}

TEST(tarviAnimator, BuildLoadsItsFile) {
  tarviResourceManager::Create();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "trv_animator_test";
  std::filesystem::create_directories(dir);
  const std::string base = (dir / "jump").string();
  {
    std::ofstream file(base + ".trva", std::ios::binary);
    std::vector<uint8_t> bytes(32, 0);
    const float duration = 3.25f;
    std::memcpy(bytes.data() + 4, &duration, 4);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  {
    std::ofstream file((dir / "short.trva").string(), std::ios::binary);
    file.write("abc", 3);
  }
  {
    tarviAnimator animator(base.c_str(), nullptr, 0);
    animator.Build();
    EXPECT_TRUE(animator.IsBuidSuccess());
    EXPECT_TRUE(animator.IsInitializeSuccess());
    EXPECT_EQ(animator.duration, 3.25f);
    ASSERT_NE(animator.block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(animator.block) % 16, 0u);
  }
  testing::LogCapture log;
  {
    tarviAnimator missing((dir / "none").string().c_str(), nullptr, 0);
    missing.Build();
    EXPECT_FALSE(missing.IsBuidSuccess());
    EXPECT_TRUE(missing.IsBuidEnd());
    EXPECT_EQ(missing.GetErrorCode(), ResourceErrorFileNotFound);
    EXPECT_EQ(missing.block, nullptr);
  }
  {
    tarviAnimator truncated((dir / "short").string().c_str(), nullptr, 0);
    truncated.Build();
    EXPECT_FALSE(truncated.IsBuidSuccess());
    EXPECT_EQ(truncated.GetErrorCode(), ResourceErrorInvalidFormat);
  }
  std::filesystem::remove_all(dir);
}

// A clone shares the original's skeleton and attachment and gets clone animators of its own, registered with
// the resource manager, with the base animation bound to slot 0.
TEST(tarviFigureBase, CloneSharesTheSkeletonAndClonesTheAnimators) {
  tarviResourceManager::Create();
  Animators a;
  TestFigure parent;
  TestFigure original;
  original.SetResourceName("clone_test_figure");
  original.SetParentJoint(&parent, parent.poseMatrices);
  original.animatorMap[BaseAnimationNameHash()] = a.slot[0].get();
  original.animatorMap[NameHash("walk")] = a.slot[1].get();

  class FigureClone : public tarviFigureBase {
   public:
    explicit FigureClone(tarviFigureBase& of) : tarviFigureBase(of) {}
    void Build() override {}
    void Initialize() override {}
    ResourceTypeCode ResourceType() const override { return ResourceTypeFigure; }
  };
  std::unique_ptr<FigureClone> clone(new FigureClone(original));
  clone->Clone(true);
  EXPECT_EQ(clone->skeletonBlob, original.skeletonBlob);
  EXPECT_EQ(clone->parentDrawable, &parent);
  EXPECT_EQ(parent.ReferenceCount(), 2);
  ASSERT_EQ(clone->animatorMap.size(), 2u);
  tarviAnimator* base = clone->animatorMap[BaseAnimationNameHash()];
  ASSERT_NE(base, nullptr);
  EXPECT_NE(base, a.slot[0].get());
  EXPECT_EQ(base->Original(), a.slot[0].get());
  EXPECT_EQ(base->block, a.slot[0]->block);  // shared, not copied
  EXPECT_EQ(clone->GetBindedAnimator(0), base);
  EXPECT_EQ(clone->BlendShapeMask(), 0);
  EXPECT_EQ(base->ReferenceCount(), 2);  // the registry's and slot 0's
  tarviResourcePath path(*base);
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource(path.Name(), ResourceTypeAnimator,
                                                           static_cast<uint32_t>(base->InstanceID())),
            base);
  clone.reset();
  EXPECT_EQ(parent.ReferenceCount(), 1);
  EXPECT_EQ(base->ReferenceCount(), 0);  // slot and map released: the registry may collect it
  tarviResourceManager::Instance()->CollectGarbage();
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource("anim0", ResourceTypeAnimator, 2), nullptr);
  EXPECT_EQ(a.slot[0]->InstanceCount(), 1);  // the original frees its block again
  original.animatorMap.clear();
  original.SetParentJoint(nullptr, nullptr);
}

TEST(tarviFigureBase, DestructorReleasesSlotsAndMapEntries) {
  Animators a;
  {
    TestFigure figure;
    figure.BindAnimator(0, a.slot[0].get(), false);
    figure.BindAnimator(5, a.slot[5].get(), false);
    a.slot[6]->IncReference();  // the registration's reference that the map entry stands for
    figure.animatorMap[NameHash("walk")] = a.slot[6].get();
    EXPECT_EQ(a.slot[0]->ReferenceCount(), 1);
  }
  EXPECT_EQ(a.slot[0]->ReferenceCount(), 0);
  EXPECT_EQ(a.slot[5]->ReferenceCount(), 0);
  EXPECT_EQ(a.slot[6]->ReferenceCount(), 0);
}

}  // namespace
}  // namespace tarvi
