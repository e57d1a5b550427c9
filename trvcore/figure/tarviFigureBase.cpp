// The figure base (animator slots, blend shapes, posing) and the animator resource.
#include "trvcore/figure/tarviFigureBase.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "animation/blend_tree.h"
#include "animation/frame_set_decoder.h"
#include "animation/pose_stack.h"
#include "animation/world_matrices.h"
#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

// Tags a leaf index with kBlendLeafRef so a branch can tell a leaf child from a branch child; B
// below does the same with kBlendBranchRef.
constexpr uint16_t L(int k) {
  return static_cast<uint16_t>(kBlendLeafRef | k);
}
constexpr uint16_t B(int k) {
  return static_cast<uint16_t>(kBlendBranchRef | k);
}
// Both makers leave the branch's factor at 0; Pose writes the factor of every weighted branch
// before each blend, so the 0 is never blended with.
constexpr BlendTreeBranch add(uint16_t first, uint16_t second) {
  return BlendTreeBranch{kBlendModeAdditive, first, second, 0, 0.0f, 0};
}
constexpr BlendTreeBranch lerp(uint16_t first, uint16_t second) {
  return BlendTreeBranch{kBlendModeLerp, first, second, 0, 0.0f, 0};
}

// The distinct branch arrays, B0 (the root) first.
constexpr BlendTreeBranch kS1[] = {add(L(0), L(1))};
// Each array is one tree shape: slots paired as (1,2), (3,4) or (5,6) are lerped by one weight
// when both are present, and every other slot is added. For example, kS4 (mask 7: slots 1, 2, 3)
// lerps leaves 1 and 2 in branch 2, adds leaf 3 in branch 1 and adds that onto the base leaf 0 at
// the root.
constexpr BlendTreeBranch kS2[] = {add(L(0), B(1)), lerp(L(1), L(2))};
constexpr BlendTreeBranch kS3[] = {add(L(0), B(1)), add(L(1), L(2))};
constexpr BlendTreeBranch kS4[] = {add(L(0), B(1)), add(B(2), L(3)), lerp(L(1), L(2))};
constexpr BlendTreeBranch kS5[] = {add(L(0), B(1)), add(L(1), B(2)), lerp(L(2), L(3))};
constexpr BlendTreeBranch kS6[] = {add(L(0), B(1)), add(B(2), B(3)), lerp(L(1), L(2)), lerp(L(3), L(4))};
constexpr BlendTreeBranch kS7[] = {add(L(0), B(1)), add(L(1), B(2)), add(L(2), L(3))};
constexpr BlendTreeBranch kS8[] = {add(L(0), B(1)), add(B(2), L(4)), add(B(3), L(3)), lerp(L(1), L(2))};
constexpr BlendTreeBranch kS9[] = {add(L(0), B(1)), add(B(2), L(3)), add(L(1), L(2))};
constexpr BlendTreeBranch kS10[] = {add(L(0), B(1)), add(B(2), L(4)), add(L(1), B(3)), lerp(L(2), L(3))};
constexpr BlendTreeBranch kS11[] = {add(L(0), B(1)), add(B(2), L(5)), add(B(3), B(4)), lerp(L(1), L(2)),
                                    lerp(L(3), L(4))};
constexpr BlendTreeBranch kS12[] = {add(L(0), B(1)), add(B(2), B(3)), add(L(1), L(2)), lerp(L(3), L(4))};
constexpr BlendTreeBranch kS13[] = {add(L(0), B(1)), add(B(2), B(4)), add(B(3), L(3)), lerp(L(1), L(2)),
                                    lerp(L(4), L(5))};
constexpr BlendTreeBranch kS14[] = {add(L(0), B(1)), add(B(2), B(4)), add(L(1), B(3)), lerp(L(2), L(3)),
                                    lerp(L(4), L(5))};
constexpr BlendTreeBranch kS15[] = {add(L(0), B(1)),  add(B(2), B(5)),  add(B(3), B(4)),
                                    lerp(L(1), L(2)), lerp(L(3), L(4)), lerp(L(5), L(6))};

// Index 0 (mask 0, the base alone) has no branches, so it has no array; rebuildLeaves copies
// nothing for it.
constexpr const BlendTreeBranch* kShapes[16] = {nullptr, kS1, kS2,  kS3,  kS4,  kS5,  kS6,  kS7,
                                                kS8,     kS9, kS10, kS11, kS12, kS13, kS14, kS15};

// Per mask: shape number and the branch of weights 0, 1, 2 (-1 none).
struct ShapeRow {
  // Index into kShapes.
  int8_t shape;
  // w[i] is the branch whose factor takes blendingWeights[i]; only a row whose pair of slots is
  // both present names one. For example, mask 12 (slots 3 and 4) sets branch 1 from weight 1.
  int8_t w[3];
};
// Bit k of the mask is animator slot k+1, as rebuildLeaves builds it.
constexpr ShapeRow kRows[64] = {
    {0, {-1, -1, -1}}, {1, {-1, -1, -1}}, {1, {-1, -1, -1}}, {2, {1, -1, -1}},  // 0-3
    {1, {-1, -1, -1}}, {3, {-1, -1, -1}}, {3, {-1, -1, -1}}, {4, {2, -1, -1}},  // 4-7
    {1, {-1, -1, -1}}, {3, {-1, -1, -1}}, {3, {-1, -1, -1}}, {4, {2, -1, -1}},  // 8-11
    {2, {-1, 1, -1}},  {5, {-1, 2, -1}},  {5, {-1, 2, -1}},  {6, {2, 3, -1}},   // 12-15
    {1, {-1, -1, -1}}, {3, {-1, -1, -1}}, {3, {-1, -1, -1}}, {4, {2, -1, -1}},  // 16-19
    {3, {-1, -1, -1}}, {7, {-1, -1, -1}}, {7, {-1, -1, -1}}, {8, {3, -1, -1}},  // 20-23
    {3, {-1, -1, -1}}, {9, {-1, -1, -1}}, {9, {-1, -1, -1}}, {8, {3, -1, -1}},  // 24-27
    {4, {-1, 2, -1}},  {10, {-1, 3, -1}}, {10, {-1, 3, -1}}, {11, {3, 4, -1}},  // 28-31
    {1, {-1, -1, -1}}, {3, {-1, -1, -1}}, {3, {-1, -1, -1}}, {4, {2, -1, -1}},  // 32-35
    {3, {-1, -1, -1}}, {9, {-1, -1, -1}}, {9, {-1, -1, -1}}, {8, {3, -1, -1}},  // 36-39
    {3, {-1, -1, -1}}, {9, {-1, -1, -1}}, {9, {-1, -1, -1}}, {8, {3, -1, -1}},  // 40-43
    {4, {-1, 2, -1}},  {10, {-1, 3, -1}}, {10, {-1, 3, -1}}, {11, {3, 4, -1}},  // 44-47
    {2, {-1, -1, 1}},  {5, {-1, -1, 2}},  {5, {-1, -1, 2}},  {6, {2, -1, 3}},   // 48-51
    {5, {-1, -1, 2}},  {12, {-1, -1, 3}}, {12, {-1, -1, 3}}, {13, {3, -1, 4}},  // 52-55
    {5, {-1, -1, 2}},  {12, {-1, -1, 3}}, {12, {-1, -1, 3}}, {13, {3, -1, 4}},  // 56-59
    {6, {-1, 2, 3}},   {14, {-1, 3, 4}},  {14, {-1, 3, 4}},  {15, {3, 4, 5}},   // 60-63
};

// The full table of 64 rows, built once from kRows and kShapes.
struct BlendShapeTable {
  BlendShape rows[64];
  BlendShapeTable() {
    for (int mask = 0; mask < 64; ++mask) {
      // With n bits set, the row gets n+1 leaves (the base and one per set bit) and n branches,
      // matching the arrays' lengths: mask 63 gives 7 leaves and kS15's 6 branches.
      const uint32_t bound = static_cast<uint32_t>(__builtin_popcount(static_cast<unsigned>(mask)));
      rows[mask] = BlendShape{bound + 1,
                              bound,
                              {kRows[mask].w[0], kRows[mask].w[1], kRows[mask].w[2]},
                              kShapes[static_cast<int>(kRows[mask].shape)]};
    }
  }
};

// A function-local static, so the table is built on first use, and C++ makes that first build
// happen once even across threads.
const BlendShapeTable& blendShapeTable() {
  static const BlendShapeTable table;
  return table;
}

}  // namespace

// The & 63 keeps any int within the 64 rows; since -1 would map to row 63, Pose checks blendShape
// against -1 before calling here.
const BlendShape& GetBlendShape(int mask) {
  return blendShapeTable().rows[mask & 63];
}

// Hashed once and kept.
uint32_t BaseAnimationNameHash() {
  static const uint32_t hash = NameHash(".BaseAnime");
  return hash;
}

// ---- tarviFigureBase ----

tarviFigureBase::tarviFigureBase() {
  // Each instance, original or clone, gets blend records of its own, so posing one never rewrites
  // another's tree.
  allocateBlendRecords();
}

// Same as the original's constructor: a clone's blend records are its own, not the original's.
tarviFigureBase::tarviFigureBase(tarviFigureBase& original) : tarviDrawable(original) {
  allocateBlendRecords();
}

// FLT_MAX in lastPosedTime makes the first Pose see every bound animator's time as changed. Six
// branches and seven leaves are the most any row needs (mask 63).
void tarviFigureBase::allocateBlendRecords() {
  for (float& t : lastPosedTime) t = FLT_MAX;
  blendBranches = static_cast<BlendTreeBranch*>(os::AlignedAlloc(6 * sizeof(BlendTreeBranch), 16));
  blendLeaves = static_cast<BlendTreeLeaf*>(os::AlignedAlloc(7 * sizeof(BlendTreeLeaf), 16));
  if (blendBranches == nullptr || blendLeaves == nullptr) throw std::bad_alloc();
  std::memset(static_cast<void*>(blendBranches), 0, 6 * sizeof(BlendTreeBranch));
  std::memset(static_cast<void*>(blendLeaves), 0, 7 * sizeof(BlendTreeLeaf));
}

tarviFigureBase::~tarviFigureBase() {
  // Drops the reference each slot took in BindAnimator; the count check keeps a count already at 0
  // from going lower.
  for (tarviAnimator*& animator : animators) {
    if (animator != nullptr && animator->ReferenceCount() > 0) animator->DecReference();
    animator = nullptr;
  }
  // Drops the map's reference; for an animator the figure keeps itself, this is the one
  // EnterAnimator took.
  for (auto& [hash, animator] : animatorMap) {
    if (animator != nullptr && animator->ReferenceCount() > 0) animator->DecReference();
  }
  animatorMap.clear();
  // An animator of the figure's own that someone still references (bound to another figure, say) cannot be
  // deleted here: the registry takes it when it accepts the name now, holding no reference of its own, so
  // it is collected once its last holder lets go. Otherwise it is left to its holders.
  tarviResourceManager* manager = tarviResourceManager::Instance();
  for (std::unique_ptr<tarviAnimator>& owned : ownedAnimators_) {
    // An unreferenced animator stays in the vector and is deleted by the clear below.
    if (owned->ReferenceCount() == 0) continue;
    tarviAnimator* animator = owned.release();
    if (manager != nullptr && manager->AddResource(animator)) animator->DecReference();
  }
  ownedAnimators_.clear();
  os::AlignedFree(blendBranches);
  os::AlignedFree(blendLeaves);
}

void tarviFigureBase::UpdateAnimationInfo() {}

// slot is not range-checked; it must be below AnimatorSlotCount.
tarviAnimator* tarviFigureBase::GetBindedAnimator(int slot) {
  UpdateAnimationInfo();
  return animators[slot];
}

float tarviFigureBase::GetBlendingWeight(uint32_t index) {
  UpdateAnimationInfo();
  return blendingWeights[index];
}

void tarviFigureBase::SetBlendingWeight(uint32_t index, float w) {
  UpdateAnimationInfo();
  // The negated comparison also dirties the transform when either value is NaN. The new value is
  // stored even when the change is below the threshold.
  if (!(std::fabs(blendingWeights[index] - w) < kDrawableChangeThreshold)) MarkTransformDirty();
  blendingWeights[index] = w;
}

// The old animator is released and the new one stored before rebuildLeaves, so the leaves are
// built from the new binding. lastPosedTime is reset so the next Pose evaluates again.
void tarviFigureBase::BindAnimator(int slot, tarviAnimator* animator, bool update) {
  if (update) UpdateAnimationInfo();
  if (animators[slot] != nullptr) animators[slot]->DecReference();
  animators[slot] = animator;
  rebuildLeaves();
  lastPosedTime[slot] = FLT_MAX;
  if (animator != nullptr) animator->IncReference();
  MarkTransformDirty();
}

// Gives the fallback both when there is no resource and when it has no name.
static const char* resourceNameOr(const tarviResource* resource, const char* fallback) {
  const char* name = resource != nullptr ? resource->ResourceName() : nullptr;
  return name != nullptr ? name : fallback;
}

// The result is cached per blob pointer. Each new check bumps blobVersion_, which makes every slot
// check made against an earlier blob stale in blockUsable and leavesStale.
bool tarviFigureBase::blobUsable() {
  if (blobCheckValid_ && checkedBlob_ == skeletonBlob) return blobUsable_;
  ++blobVersion_;
  checkedBlob_ = skeletonBlob;
  blobCheckValid_ = true;
  blobUsable_ = false;
  if (skeletonBlob == nullptr) return false;
  const auto* header = reinterpret_cast<const SkeletonBlobHeader*>(skeletonBlob);
  std::string error;
  blobUsable_ = CheckSkeletonBlob(std::span<const uint8_t>(skeletonBlob, header->totalSize), &error);
  if (!blobUsable_) {
    EngineLog("Error: figure %s: skeleton blob not used: %s\n", resourceNameOr(this, "(unnamed)"),
              error.c_str());
  }
  return blobUsable_;
}

// For a blob changed in place under the same pointer: the next blobUsable checks it again and
// bumps blobVersion_.
void tarviFigureBase::SkeletonBlobChanged() {
  blobCheckValid_ = false;
}

// An empty slot or an unusable blob returns false without touching the slot's cache.
bool tarviFigureBase::blockUsable(int s) {
  const tarviAnimator* animator = animators[s];
  if (animator == nullptr || animator->block == nullptr || !blobUsable()) return false;
  SlotCheck& seen = slotCheck_[s];
  if (seen.animator == animator && seen.blockVersion == animator->blockVersion
      && seen.block == animator->block && seen.blobVersion == blobVersion_) {
    return seen.usable;
  }
  // The key is stored with usable false before the check, so a refused block is logged once and
  // stays refused until the animator, its block, its blockVersion or the blob version changes.
  seen = SlotCheck{animator, animator->blockVersion, animator->block, blobVersion_, false};
  std::string error;
  // A size of 0 (a block given without its size) cannot be bounds-checked, so it is refused.
  if (animator->blockSize == 0) {
    error = "the block's size is unknown";
  } else {
    const auto* header = reinterpret_cast<const SkeletonBlobHeader*>(skeletonBlob);
    seen.usable = CheckAnimationBlock(
        std::span<const uint8_t>(static_cast<const uint8_t*>(animator->block), animator->blockSize),
        std::span<const uint8_t>(skeletonBlob, header->totalSize), kFigureBlockBufferSize, &error);
  }
  if (!seen.usable) {
    EngineLog("Error: animator %s in slot %d of figure %s: animation block not used: %s\n",
              resourceNameOr(animator, "(unnamed)"), s, resourceNameOr(this, "(unnamed)"), error.c_str());
  }
  return seen.usable;
}

// Uses the same key as blockUsable but runs no check. An empty slot is skipped because
// BindAnimator already rebuilt the leaves when it was emptied.
bool tarviFigureBase::leavesStale() const {
  for (int s = 0; s < AnimatorSlotCount; ++s) {
    const tarviAnimator* animator = animators[s];
    const SlotCheck& seen = slotCheck_[s];
    if (animator == nullptr) continue;
    if (seen.animator != animator || seen.blockVersion != animator->blockVersion
        || seen.block != animator->block || seen.blobVersion != blobVersion_) {
      return true;
    }
  }
  return false;
}

void tarviFigureBase::rebuildLeaves() {
  for (int s = 0; s < AnimatorSlotCount; ++s) {
    tarviAnimator* animator = animators[s];
    // Initialising may load the block, as in tarviAnimator::Build, so the checks below see it.
    if (animator != nullptr && !animator->IsInitializeSuccess()) animator->EnsureInitialized();
  }
  // The leaf is zeroed first so no field from an earlier binding survives; time is taken again by
  // each Pose.
  auto fill_leaf = [](BlendTreeLeaf& leaf, const tarviAnimator& from) {
    std::memset(static_cast<void*>(&leaf), 0, sizeof(leaf));
    leaf.source = from.block;
    leaf.headerSize = tarviAnimator::BlockHeaderSize(from.block);
    leaf.time = from.time;
  };
  // Every bound slot is looked at (and its block checked), so a later Pose sees nothing stale.
  bool usable[AnimatorSlotCount];
  for (int s = 0; s < AnimatorSlotCount; ++s) usable[s] = blockUsable(s);
  if (!usable[AnimatorSlotBase]) {
    // No base animation to add onto: the figure shows its base pose, and no leaf keeps a block that its
    // animator may release.
    blendShape = -1;
    numBranches = 0;
    numLeaves = 0;
    return;
  }
  fill_leaf(blendLeaves[0], *animators[AnimatorSlotBase]);
  // leafSlot_ maps each leaf back to its slot so Pose can refresh the leaf's time.
  leafSlot_[0] = AnimatorSlotBase;
  int leaves = 1;
  int mask = 0;
  for (int s = 1; s < AnimatorSlotCount; ++s) {
    if (!usable[s]) continue;
    leafSlot_[leaves] = static_cast<int8_t>(s);
    fill_leaf(blendLeaves[leaves++], *animators[s]);
    // For example, usable slots 1 and 2 give leaves [base, slot 1, slot 2] and mask 3, which
    // selects kS2.
    mask |= 1 << (s - 1);
  }
  // The branch shape is copied only when the mask changes, or after an earlier call emptied the
  // counts; copying resets the factors, and Pose rewrites them.
  if (mask != blendShape || numLeaves == 0) {
    const BlendShape& row = GetBlendShape(mask);
    blendShape = mask;
    if (row.numBranches > 0) {
      std::memcpy(static_cast<void*>(blendBranches), row.branches, row.numBranches * sizeof(BlendTreeBranch));
    }
    numBranches = static_cast<uint16_t>(row.numBranches);
    numLeaves = static_cast<uint16_t>(row.numLeaves);
  }
}

// Only slots holding this animator are reset, and their checks cleared so the block is checked
// again. With none bound, or a null animator, nothing is rebuilt.
void tarviFigureBase::RefreshBoundAnimator(const tarviAnimator* animator) {
  bool bound = false;
  for (int s = 0; s < AnimatorSlotCount; ++s) {
    if (animator == nullptr || animators[s] != animator) continue;
    lastPosedTime[s] = FLT_MAX;
    slotCheck_[s] = SlotCheck{};
    bound = true;
  }
  if (!bound) return;
  rebuildLeaves();
  MarkTransformDirty();
}

// A registry that takes the animator owns it and holds no reference of its own here. Otherwise the
// figure keeps it in ownedAnimators_ with one reference, which the destructor drops.
tarviAnimator* tarviFigureBase::EnterAnimator(uint32_t name_hash, std::unique_ptr<tarviAnimator> animator) {
  tarviAnimator* entered = animator.get();
  animatorMap[name_hash] = entered;
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager != nullptr && manager->AddResource(entered)) {
    animator.release();  // the registry owns it now
    return entered;
  }
  // The map entry's reference is the figure's own; the destructor releases it and deletes the animator.
  entered->IncReference();
  ownedAnimators_.push_back(std::move(animator));
  return entered;
}

void tarviFigureBase::Clone(bool copy_built) {
  tarviDrawable::Clone(copy_built);
  if (!copy_built) return;
  auto* original = static_cast<tarviFigureBase*>(Original());
  if (original == nullptr || original == this) return;
  // Records that the blob pointer is the original's, so Pose can drop it once the original is
  // gone.
  blobBorrowed_ = skeletonBlob != nullptr && skeletonBlob == original->skeletonBlob;
  for (const auto& [hash, animator] : original->animatorMap) {
    if (animatorMap.count(hash) != 0 || animator == nullptr) continue;
    // Each of the original's animators not already present gets a clone of its own here
    // (tarviAnimator's clone constructor), entered under the same hash.
    EnterAnimator(hash, std::make_unique<tarviAnimator>(*animator));
  }
  if (!animatorMap.empty()) {
    const auto base = animatorMap.find(BaseAnimationNameHash());
    // Binds the base animation, or empties the base slot when the map has none.
    BindAnimator(AnimatorSlotBase, base != animatorMap.end() ? base->second : nullptr, true);
  }
}

void tarviFigureBase::Pose() {
  // Runs before the PoseValid test, so the parent joint matrix is synced even when nothing is
  // posed again.
  SyncParentJointMatrix();
  if (CheckState(PoseValid)) return;
  EnsureBuilt();
  // Every return before the end leaves PoseValid unset, so the next Pose tries again.
  if (!IsBuidSuccess()) return;
  if (blobBorrowed_ && Original() == nullptr) {
    // A clone whose original has gone: the skeleton blob was the original's and went with it.
    skeletonBlob = nullptr;
    blobBorrowed_ = false;
  }
  UpdateAnimationInfo();
  if (skeletonBlob == nullptr || !blobUsable()) return;

  // Each leaf's block comes from its animator now: one switched, detached or freed since the binding (a
  // recompiled animation, a released original) is checked again or dropped before anything reads it.
  if (leavesStale()) rebuildLeaves();
  if (blendShape != -1) {
    const BlendShape& row = GetBlendShape(blendShape);
    for (int i = 0; i < kBlendingWeightCount; ++i) {
      // Only branches named in the row's weight columns get a factor; every other branch keeps 0
      // from its copy in rebuildLeaves.
      if (row.weightBranch[i] >= 0) blendBranches[row.weightBranch[i]].factor = blendingWeights[i];
    }
    // Leaf times come from the animators on each pose, not only when the leaves were rebuilt.
    for (int leaf = 0; leaf < numLeaves; ++leaf) blendLeaves[leaf].time = animators[leafSlot_[leaf]]->time;
  }

  bool changed = CheckState(TransformDirty);
  for (int s = 0; s < AnimatorSlotCount; ++s) {
    if (animators[s] == nullptr) continue;
    // A time within kDrawableChangeThreshold of the last posed one does not count as a change; the
    // FLT_MAX start always does.
    if (!(std::fabs(animators[s]->time - lastPosedTime[s]) < kDrawableChangeThreshold)) {
      lastPosedTime[s] = animators[s]->time;
      changed = true;
    }
  }
  if (changed) {
    Joint root = transform;
    if (parentJointMatrix != nullptr) {
      // The parent is posed first so the joint matrix it supplies is current before it is folded
      // into the root.
      if (parentDrawable != nullptr) parentDrawable->Pose();
      root = JointFromMatrix4x4(
          MultiplyRowVector(JointToMatrix4x4(transform), ExpandMatrix3x4(parentJointMatrix)));
    }
    // Returns after the parent was posed but before PoseValid is set.
    if (poseMatrices == nullptr) return;  // nowhere to write: the pose stays invalid
    const SkeletonBlobView view(skeletonBlob);
    // With no leaves (no usable base block) the world matrices come straight from the blob's base
    // pose.
    if (numLeaves == 0) {
      LocalToWorld3x4(poseMatrices, view.BasePose(), &root, view.Hierarchy(),
                      static_cast<uint32_t>(view.NumHierarchyEntries()) * 4u);
    } else {
      tarviRenderContext* context = tarviRenderContext::Instance();
      uint8_t* scratch = context != nullptr ? context->GetPoseCacheMemory() : nullptr;
      if (scratch == nullptr) {
        EngineLog("Error: figure %s: no render context to pose in\n", resourceNameOr(this, "(unnamed)"));
        return;
      }
      if (!BlendAnimators(poseMatrices, context->GetPoseCacheTable(), 0, skeletonBlob, blendBranches,
                          numBranches, blendLeaves, numLeaves, root, scratch,
                          tarviRenderContext::GetPoseCacheCapacity(), userChannelValues, nullptr)) {
        // A failed blend leaves PoseValid unset, and the matrices written by an earlier pose are
        // kept.
        return;
      }
    }
  }
  // Reached also when nothing changed: the matrices from the last pose stand and are marked valid.
  ResetState(TransformDirty);
  SetState(PoseValid);
}

bool tarviFigureBase::BlendAnimators(float* pose_matrices, const PoseCacheTable* cache_table,
                                     uint32_t cache_index, const uint8_t* skeleton_blob,
                                     const BlendTreeBranch* branches, uint32_t branch_count,
                                     const BlendTreeLeaf* leaves, uint32_t leaf_count, const Joint& root,
                                     uint8_t* scratch, uint32_t scratch_size, float* user_channels_out,
                                     Joint* local_joints_out) {
  // Any of the three missing refuses the blend before the pose stack is touched.
  if (leaf_count == 0 || skeleton_blob == nullptr || pose_matrices == nullptr) {
    EngineLog("Error: blend animators: %s\n",
              leaf_count == 0 ? "no leaf to evaluate" : "no skeleton blob or pose matrices");
    return false;
  }
  const SkeletonBlobView view(skeleton_blob);
  const auto joints = static_cast<uint32_t>(view.NumJoints());
  const auto channels = static_cast<uint32_t>(view.NumUserChannels());
  PoseStack stack;
  std::string error;
  if (!InitPoseStack(&stack, cache_table, cache_index, scratch, scratch_size, joints, channels,
                     kFigureBlockBufferSize, 0, &error)) {
    EngineLog("Error: blend animators: %s\n", error.c_str());  // the error names the pose stack
    return false;
  }
  // With no branches, the tree is leaf 0 alone; otherwise evaluation starts at branch 0, the root.
  const uint32_t root_node = branch_count > 0 ? kBlendBranchRef : kBlendLeafRef;
  if (!EvaluateBlendTree(&stack, root_node, branches, branch_count, leaves, leaf_count, skeleton_blob,
                         nullptr, 0, nullptr, nullptr)) {
    return false;  // the refusal is in the engine log
  }
  PushPose(&stack);
  PoseSlot result;
  // The result is read from the stack and turned into world matrices before PopPose releases it.
  GetPoseSlotPointers(&stack, &result, 1);
  if (user_channels_out != nullptr && channels > 0) {
    std::memcpy(user_channels_out, result.channels, channels * sizeof(float));
  }
  LocalToWorld4x4(result.joints, &root, view.Hierarchy(),
                  static_cast<uint32_t>(view.NumHierarchyEntries()) * 4u, pose_matrices, joints);
  // The local joints are copied only when the caller asks for them.
  if (local_joints_out != nullptr) std::copy(result.joints, result.joints + joints, local_joints_out);
  PopPose(&stack);
  return true;
}

// ---- tarviAnimator ----

float tarviAnimator::BlockDuration(const void* block) {
  // Reads the float at byte 4 with memcpy, so the block needs no particular alignment; Build
  // checks that these first 16 bytes exist.
  float value;
  std::memcpy(&value, static_cast<const uint8_t*>(block) + 4, sizeof(value));
  return value;
}

uint16_t tarviAnimator::BlockHeaderSize(const void* block) {
  // The uint16 at byte 12, read the same way.
  uint16_t value;
  std::memcpy(&value, static_cast<const uint8_t*>(block) + 12, sizeof(value));
  return value;
}

tarviAnimator::tarviAnimator(const char* name, const void* animation_block, uint8_t external, uint32_t size) {
  SetResourceName(name);
  // Without a block the animator stays unbuilt, so Build loads "<name>" later.
  if (animation_block == nullptr) return;
  block = animation_block;
  blockSize = size;
  externalBlock = external;
  // A block given here is used at once: duration read and built and initialised without a file
  // load. external says whether the block is freed by someone other than this animator.
  if (!IsBuidEnd()) {
    duration = BlockDuration(block);
    BuildSuccess();
    Initialize();
  }
}

// Fields stay empty until Clone copies them from the original.
tarviAnimator::tarviAnimator(tarviAnimator& original) : tarviResource(original) {}

tarviAnimator::~tarviAnimator() {
  // Unlinks this animator from its original's list, so the original never reaches a freed clone.
  if (cloneOf_ != nullptr) std::erase(cloneOf_->clones_, this);
  for (tarviAnimator* clone : clones_) {
    clone->cloneOf_ = nullptr;
    // A block of someone else's is freed by its owner, who reaches the clones only through this animator.
    if (externalBlock != 0 && clone->block == block) {
      clone->block = nullptr;
      clone->blockSize = 0;
      ++clone->blockVersion;
    }
  }
  clones_.clear();
  // The block is freed only when it is not external and InstanceCount() is at most 1.
  if (InstanceCount() <= 1 && externalBlock == 0) os::AlignedFree(const_cast<void*>(block));
}

void tarviAnimator::Build() {
  if (IsBuidEnd()) return;
  if (block == nullptr) {
    tarviResourcePath path(*this);
    tarviResourceManager* manager = tarviResourceManager::Instance();
    if (manager == nullptr) {
      SetError(ResourceErrorFileNotFound);
      return;
    }
    void* loaded = nullptr;
    unsigned size = 0;
    const ResourceError result = manager->LoadFile(path.FileName(true), &loaded, &size, 16);
    if (result != ResourceErrorNone) {
      SetError(result);
      return;
    }
    // The header fields read here lie in the first 16 bytes.
    if (size < 16) {
      os::AlignedFree(loaded);
      SetError(ResourceErrorInvalidFormat);
      return;
    }
    block = loaded;
    blockSize = size;
    // A block loaded here is the animator's own, freed by its destructor.
    externalBlock = 0;
    // The bump makes any figure already bound to this animator check the new block.
    ++blockVersion;
  }
  duration = BlockDuration(block);
  BuildSuccess();
  Initialize();
}

void tarviAnimator::Clone(bool) {
  auto* original = static_cast<tarviAnimator*>(Original());
  if (original != nullptr && original != this) {
    flag = original->flag;
    reserved0 = original->reserved0;
    time = original->time;
    reserved1[0] = original->reserved1[0];
    reserved1[1] = original->reserved1[1];
    duration = original->duration;
    reserved2 = original->reserved2;
    block = original->block;
    blockSize = original->blockSize;
    externalBlock = original->externalBlock;
    // Bound figures check the shared block again through the version bump.
    ++blockVersion;
    // The cloneOf_ test keeps repeated Clone calls from listing this clone twice in the original's
    // list.
    if (cloneOf_ == nullptr) {
      cloneOf_ = original;
      original->clones_.push_back(this);
    }
  }
  // All four states are set whatever the original holds, even when there is no original.
  SetState(ResourceStateBuildEnd | ResourceStateInitializeEnd | ResourceStateBuildSuccess
           | ResourceStateInitializeSuccess);
}

void tarviAnimator::SetAnimationBlock(const void* animation_block, uint32_t size) {
  block = animation_block;
  // A null block keeps size 0, so blockUsable refuses it, and keeps the old duration.
  blockSize = animation_block != nullptr ? size : 0;
  ++blockVersion;
  if (block != nullptr) duration = BlockDuration(block);
  // Each clone receives the block and its external flag, and recursively its own clones do too.
  for (tarviAnimator* clone : clones_) {
    clone->externalBlock = externalBlock;
    clone->SetAnimationBlock(animation_block, size);
  }
}

}  // namespace tarvi
