// The figure base: a drawable that binds up to seven animators to fixed slots, blends them through a fixed
// blend shape with three weights, and keeps its animations by name hash; and the animator resource ('trva')
// that plays one animation block.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "animation/blend_tree_records.h"
#include "trvcore/figure/tarviDrawable.h"

namespace tarvi {

class tarviAnimator;
struct PoseCacheTable;

// Slot 0 is the base animation; slots 1-6 are three pairs of layers added on top of it (weight 0 blends
// slots 1 and 2, weight 1 slots 3 and 4, weight 2 slots 5 and 6).
enum AnimatorSlot : int {
  AnimatorSlotBase = 0,
  AnimatorSlotCount = 7,
};
inline constexpr int kBlendingWeightCount = 3;

// One row of the blend-shape table: for the mask of bound slots 1-6 (bit k-1 = slot k), the leaves (base plus
// one per bound slot), the branch array and which branch receives each weight (-1 = none).
struct BlendShape {
  uint32_t numLeaves;
  uint32_t numBranches;
  int32_t weightBranch[kBlendingWeightCount];
  const BlendTreeBranch* branches;
};

// The 64 rows, by mask: a pair whose two slots are bound is lerped by its weight, a lone slot of a pair
// enters as it is, and every such term is added onto the base animation of slot 0.
const BlendShape& GetBlendShape(int mask);

// The animation name hash of the base animation's entry in the animator map: NameHash(".BaseAnime").
uint32_t BaseAnimationNameHash();

// The block buffer size of the figures' pose stacks; a bound block must fit it (CheckAnimationBlock).
inline constexpr uint32_t kFigureBlockBufferSize = 0x4000;

// Threads: the caller's thread only. Posing is not reentrant across figures (the blend runtime shares one
// scratch block).
class tarviFigureBase : public tarviDrawable {
 public:
  tarviFigureBase();
  explicit tarviFigureBase(tarviFigureBase& original);
  // Releases the bound slots' and the map's animators, deletes the animators the figure keeps itself that
  // nothing else references (one still referenced elsewhere goes to the registry when it accepts it), frees
  // the blend records.
  ~tarviFigureBase() override;

  tarviFigureBase(const tarviFigureBase&) = delete;
  tarviFigureBase& operator=(const tarviFigureBase&) = delete;

  // With copy_built: shares the drawable part, clones every animator of the original's map into this map
  // (registered with the resource manager) and binds the base animation to slot 0. A clone's animators
  // follow the original's blocks and lose them when the original goes; the shared skeleton blob is dropped
  // at the next Pose after the original has gone (the clone then stays unposed).
  void Clone(bool copy_built) override;
  // Evaluates the pose matrices when the transform, a joint, a weight, a bound animator's time or the parent
  // joint's matrix changed (by 1e-5 or more): without leaves the blob's base pose (LocalToWorld3x4), else
  // BlendAnimators on the render context's pose-stack scratch and cache table. Each leaf's block is taken
  // from its animator every time (a block switched or detached since the last Pose is checked again or
  // dropped first). Nothing, and the pose stays invalid, when the figure's build failed, it has no
  // skeleton blob, the blob failed its check, there are no pose matrices, leaves are bound but there is no
  // render context, or the evaluation refused the tree (logged).
  void Pose() override;
  // Brings compiled forms (skeleton blob, animation blocks) up to date. Empty here.
  virtual void UpdateAnimationInfo();

  // The animator bound to slot (null when empty).
  tarviAnimator* GetBindedAnimator(int slot);
  float GetBlendingWeight(uint32_t index);
  // Stores w; a change of 1e-5 or more marks TransformDirty.
  void SetBlendingWeight(uint32_t index, float w);
  // Binds animator (null empties the slot) to slot 0-6, moving one reference from the old animator to the
  // new one, and reselects the blend shape from the slots whose animators have usable blocks when slot 0
  // has one; an empty slot 0 or an unusable block there clears the leaves (the figure shows its base pose).
  // A block is usable once it has passed CheckAnimationBlock against the figure's (checked) skeleton blob
  // with its animator's blockSize; a failing block counts as no block and is reported once, naming the
  // animator. The slot's next Pose evaluates whatever its time.
  void BindAnimator(int slot, tarviAnimator* animator, bool update);

  // One run of the animation runtime: sets up a pose stack over scratch (block buffers of
  // kFigureBlockBufferSize, spill cache cacheIndex of cacheTable), evaluates the tree (root branch 0 when
  // there are branches, else leaf 0), writes the world matrices of the result under root into poseMatrices
  // (LocalToWorld4x4, joint count × 12 floats) and, when not null, the blended user channels (user-channel
  // count floats) and local joints (joint count). skeletonBlob passed CheckSkeletonBlob and every leaf's
  // block CheckAnimationBlock against it. False, with an EngineLog line and nothing written, when there is
  // no leaf, the stack cannot be set up or the tree is refused. Not reentrant (the thread's matrix scratch).
  static bool BlendAnimators(float* poseMatrices, const PoseCacheTable* cacheTable, uint32_t cacheIndex,
                             const uint8_t* skeletonBlob, const BlendTreeBranch* branches,
                             uint32_t branchCount, const BlendTreeLeaf* leaves, uint32_t leafCount,
                             const Joint& root, uint8_t* scratch, uint32_t scratchSize,
                             float* userChannelsOut, Joint* localJointsOut);

  // The skeleton blob was replaced or edited in place (possibly at the same address): it and every bound
  // block are checked again before the next evaluation.
  void SkeletonBlobChanged();

  // The slot whose animator gave leaf i (i below NumLeaves()).
  int LeafSlot(int leaf) const { return leafSlot_[leaf]; }
  int BlendShapeMask() const { return blendShape; }
  uint16_t NumBranches() const { return numBranches; }
  uint16_t NumLeaves() const { return numLeaves; }
  const BlendTreeBranch* Branches() const { return blendBranches; }
  const BlendTreeLeaf* Leaves() const { return blendLeaves; }

  tarviAnimator* animators[AnimatorSlotCount] = {};
  float lastPosedTime[AnimatorSlotCount];
  float blendingWeights[kBlendingWeightCount] = {};
  int32_t blendShape = -1;
  BlendTreeBranch* blendBranches = nullptr;  // room for 6, 16-byte aligned
  BlendTreeLeaf* blendLeaves = nullptr;      // room for 7, 16-byte aligned
  uint16_t numBranches = 0;
  uint16_t numLeaves = 0;
  float* userChannelValues = nullptr;  // optional output of the blended user channels
  // Every animation of the figure by the NameHash of its name. Entries hold the one reference that their
  // registration with the resource manager added (or, for an animator the registry refused, the figure's
  // own); the destructor releases it.
  std::map<uint32_t, tarviAnimator*> animatorMap;

 protected:
  // Enters animator in the map under name_hash (which must be free) and registers it with the resource
  // manager, which then owns it. When there is no manager or it refuses the name (two unnamed figures give
  // their animators the same name), the figure keeps the animator itself, holds the map entry's reference
  // and deletes it at destruction. Returns the animator.
  tarviAnimator* EnterAnimator(uint32_t name_hash, std::unique_ptr<tarviAnimator> animator);
  // Rebuilds the blend leaves when animator is bound to a slot (its block changed) and marks the pose for
  // evaluation.
  void RefreshBoundAnimator(const tarviAnimator* animator);

 private:
  // What the last check of a slot's block saw, and its result.
  struct SlotCheck {
    const tarviAnimator* animator = nullptr;
    uint32_t blockVersion = 0;
    const void* block = nullptr;
    uint32_t blobVersion = 0;
    bool usable = false;
  };

  void allocateBlendRecords();
  // Step 3 of a binding: when slot 0 holds an animator with a usable block, the leaves of every bound slot
  // with a usable block and, when the mask of those slots changed, the blend shape's branches; otherwise no
  // leaves.
  void rebuildLeaves();
  // Checks the skeleton blob when it is new to the figure; whether it may be used.
  bool blobUsable();
  // Whether slot s holds an animator whose block passed its check against the current blob (checking it
  // when block, version or blob changed since the last look).
  bool blockUsable(int s);
  // Whether a bound animator's block changed since the leaves were made.
  bool leavesStale() const;

  int8_t leafSlot_[AnimatorSlotCount] = {};
  bool blobBorrowed_ = false;  // skeletonBlob is the original's (a clone's): dropped when the original goes
  SlotCheck slotCheck_[AnimatorSlotCount];
  const uint8_t* checkedBlob_ = nullptr;
  bool blobCheckValid_ = false;
  bool blobUsable_ = false;
  uint32_t blobVersion_ = 0;

  // The animators the registry did not take; each also sits in animatorMap.
  std::vector<std::unique_ptr<tarviAnimator>> ownedAnimators_;
};

// The resource that wraps one animation block and the time at which it is evaluated.
//
// Threads: built on the build thread (from a file) or at construction (from a block); read on the caller's
// thread.
class tarviAnimator : public tarviResource {
 public:
  // An original named name; with a block it is built and initialised at once (state 0xf). external marks a
  // block that belongs to someone else (a figure image, or a figure that owns its compiled blocks). size is
  // the block's length in bytes (0 = unknown: the block is never evaluated).
  tarviAnimator(const char* name, const void* block, uint8_t external, uint32_t size = 0);
  // A clone of original, without a block until Clone fills it.
  explicit tarviAnimator(tarviAnimator& original);
  // The last live instance frees a block that is its own. An original detaches itself from its clones;
  // when its block belongs to someone else, the clones lose the block too (its owner no longer reaches
  // them), so no clone keeps a pointer the owner may free.
  ~tarviAnimator() override;

  tarviAnimator(const tarviAnimator&) = delete;
  tarviAnimator& operator=(const tarviAnimator&) = delete;

  // Loads the block from the file of the resource's name and type letters, 16-byte aligned.
  void Build() override;
  void Initialize() override { InitializeSuccess(); }
  // Shares the original's block and fields and marks this clone built and initialised. The clone follows
  // the original's later SetAnimationBlock calls until either goes.
  void Clone(bool copy_built) override;
  ResourceTypeCode ResourceType() const override { return ResourceTypeAnimator; }

  // Stores block, its size and its duration (null detaches the block and keeps the duration) here and in
  // every live clone of this animator, with this animator's externalBlock; bumps blockVersion. An earlier
  // block is not freed (its owner frees it).
  void SetAnimationBlock(const void* block, uint32_t size = 0);

  // The block's duration in seconds (float at byte 4) and its header size (u16 at byte 12).
  static float BlockDuration(const void* block);
  static uint16_t BlockHeaderSize(const void* block);

  uint8_t flag = 1;  // not read in this system
  uint8_t externalBlock = 0;
  uint32_t reserved0 = 0;
  float time = 0.0f;  // evaluation time in seconds, set by the host application
  uint32_t reserved1[2] = {};
  float duration = 0.0f;
  float reserved2 = 1.0f;
  const void* block = nullptr;
  uint32_t blockSize = 0;     // the block's length in bytes; 0 = unknown
  uint32_t blockVersion = 0;  // counts the block changes, so a figure sees a block switched in place

 private:
  tarviAnimator* cloneOf_ = nullptr;    // the original this clone follows, while it lives
  std::vector<tarviAnimator*> clones_;  // the live clones that follow this animator
};

}  // namespace tarvi
