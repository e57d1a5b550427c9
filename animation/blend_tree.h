// Blend tree evaluation: a tree of branches (two poses combined) and leaves (one animation block sampled at
// one time, or a stored pose) flattened into a post-order operation list and run through a three-stage
// pipeline over a PoseStack, leaving one local pose on top of the stack. Plain functions; one thread per
// PoseStack.
#pragma once

#include <cstdint>
#include <type_traits>

#include "animation/blend_tree_records.h"
#include "animation/pose_stack.h"
#include "base/math_types.h"

namespace tarvi {

// Operation codes of an AnimOp.
inline constexpr uint16_t kAnimOpEnd = 0;
inline constexpr uint16_t kAnimOpEvaluateLeaf = 1;    // evaluate a leaf into the top pose (no push)
inline constexpr uint16_t kAnimOpPushLeaf = 2;        // push a pose and evaluate a leaf into it
inline constexpr uint16_t kAnimOpBlend = 3;           // blend the two top poses by a branch, then pop
inline constexpr uint16_t kAnimOpMirror = 4;          // mirror the top pose
inline constexpr uint16_t kAnimOpPushStoredPose = 5;  // push a pose and copy a leaf's stored pose into it
inline constexpr uint16_t kAnimOpFirstUser = 6;       // this and above: handed to the user-op callback

// One operation: its code and its node (BlendTreeLeaf for 1, 2 and 5, BlendTreeBranch for 3, the node
// mirrored for 4, the caller's own record for user ops).
struct AnimOp {
  uint16_t op;
  const void* node;
};
static_assert(std::is_trivially_copyable_v<AnimOp>);

// The room EvaluateBlendTree keeps for an operation list, the end op included; a tree that flattens to
// more is refused.
inline constexpr uint32_t kMaxBlendTreeOps = 512;

// Leaf flag bits (BlendTreeLeaf::flags) and the branch flag bit (BlendTreeBranch::flags).
inline constexpr uint16_t kLeafMirror = 1u << 0;
inline constexpr uint16_t kLeafStoredSlot = 1u << 1;     // source is a stored pose of slotSize bytes
inline constexpr uint16_t kLeafStoredRounded = 1u << 2;  // source is a stored pose of slotSize & ~15 bytes
inline constexpr uint16_t kBranchMirror = 1u << 0;

// Blend modes 1-6 (0 and 3 are in blend_tree_records.h). Odd modes take the first child as the base and
// the second as the layer; even modes swap them. Modes above 6 blend nothing.
inline constexpr uint16_t kBlendModeWeightedAdd = 1;         // additive kind 0
inline constexpr uint16_t kBlendModeWeightedAddSwapped = 2;  // additive kind 0, children swapped
inline constexpr uint16_t kBlendModeAdditiveSwapped = 4;     // additive kind 16, children swapped
inline constexpr uint16_t kBlendModeSubtract = 5;            // additive kind 17
inline constexpr uint16_t kBlendModeSubtractSwapped = 6;     // additive kind 17, children swapped
inline constexpr uint16_t kBlendModeLast = 6;

// Kinds of the additive kernels.
inline constexpr uint32_t kAdditiveWeighted = 0;  // layer amount = second weight / 255 × factor
inline constexpr uint32_t kAdditiveFull = 16;     // F ⊗ S, F + S, F × S at full amount
inline constexpr uint32_t kAdditiveRemove = 17;   // conj(S) ⊗ F, F - S, F / S: the layer back from a pose

// One mirror pair. Control word, one 4-bit field per component (selector = which component 0-3 of the
// other joint's quaternion or translation, negate = its sign flips):
//   bits 31 30..28 | 27 26..24 | 23 22..20 | 19 18..16 | 15 14..12 | 11 10..8 | 7 6..4 | 3..0
//        neg - sel    neg - sel   neg - sel   neg - sel   neg - sel   neg - sel  neg - sel  unused
//        rot x        trans x     rot y       trans y     rot z       trans z    rot w
// (bits 30, 26, 22, 18, 14, 10, 6 and 3-0 unused).
struct MirrorEntry {
  uint16_t jointA;
  uint16_t jointB;
  uint32_t control;
};
static_assert(sizeof(MirrorEntry) == 8 && std::is_trivially_copyable_v<MirrorEntry>);

// Shift of a component's field in the control word: selector = (control >> shift) & 3, negate = bit
// shift + 3.
inline constexpr uint32_t kMirrorRotationShift[4] = {28, 20, 12, 4};  // x, y, z, w
inline constexpr uint32_t kMirrorTranslationShift[3] = {24, 16, 8};   // x, y, z
inline constexpr uint32_t MirrorField(uint32_t selector, bool negate, uint32_t shift) {
  return ((selector & 3u) | (negate ? 8u : 0u)) << shift;
}

// Pipeline stages handed to callbacks, and the tag of block buffer i (0-2): kBlockBufferTag + i.
inline constexpr int32_t kStagePrefetch = -2;
inline constexpr int32_t kStageFetch = -1;
inline constexpr int32_t kStageProcess = 0;
inline constexpr uint32_t kBlockBufferTag = 25;

// Optional callbacks, called once per stage of each op of their kind with the block buffer's tag and its
// extra area (PoseStack::extraSize bytes after the buffer; null when extraSize is 0). The leaf callback
// receives the copy of the block's header at the process stage of ops 1 and 2, null otherwise.
using BranchCallback = void (*)(PoseStack* stack, const BlendTreeBranch* branch, const uint8_t* skeletonBlob,
                                int32_t stage, uint32_t tag, uint8_t* extra);
using LeafCallback = void (*)(PoseStack* stack, const BlendTreeLeaf* leaf, const uint8_t* headerCopy,
                              const uint8_t* skeletonBlob, int32_t stage, uint32_t tag, uint8_t* extra);
using UserOpCallback = void (*)(PoseStack* stack, const AnimOp* op, const uint8_t* skeletonBlob,
                                int32_t stage, uint32_t tag, uint8_t* extra);

// Evaluates the tree named by `root` (bit 14: branch root, bit 15: leaf root, index root & 0x3fff; with
// neither bit the tree is empty, nothing happens and the result is true) and pushes its pose onto *stack
// once. skeletonBlob is a checked skeleton blob (CheckSkeletonBlob); every leaf's block was checked against
// it with a buffer size no larger than the stack's bufferSize (CheckAnimationBlock). The mirror table may
// be null when mirrorCount is 0.
//
// Before any push the tree is checked; false, with an EngineLog line naming the node and value and the
// stack untouched, when: a node reference names a node at or above its count or names nothing where a
// child is needed; a branch is its own descendant; a leaf has no source or its header size is not its
// block's; a mirror entry names a joint outside the skeleton; the tree flattens to more than
// kMaxBlendTreeOps - 1 operations; the stack's slots are too small for the skeleton; the tree's peak depth
// plus the stack's current depth exceeds slotCount + cacheSlotCount.
bool EvaluateBlendTree(PoseStack* stack, uint32_t root, const BlendTreeBranch* branches, uint32_t branchCount,
                       const BlendTreeLeaf* leaves, uint32_t leafCount, const uint8_t* skeletonBlob,
                       const MirrorEntry* mirrorTable, uint32_t mirrorCount, BranchCallback branchCallback,
                       LeafCallback leafCallback);

// Appends the post-order operations of branch `branchIndex` at cursor and returns the new cursor: per
// child, a branch recurses, a leaf gives op 5 (stored pose, flags & 6) or op 2 and then op 4 when its
// mirror bit is set; then op 3 for the branch and op 4 when its mirror bit is set. Returns at once (with
// limit) whenever the cursor reaches limit, also when the recursion gets deeper than the room left (a
// cycle). Node indices are trusted: EvaluateBlendTree checks them first.
AnimOp* FlattenBlendTree(AnimOp* cursor, const AnimOp* limit, uint32_t branchIndex,
                         const BlendTreeBranch* branches, const BlendTreeLeaf* leaves);

// The most poses an end-terminated op list holds at once (pushes of ops 2 and 5 less the pops of op 3).
uint32_t PeakPoseDepth(const AnimOp* ops);

// Runs an end-terminated op list (from FlattenBlendTree over a checked tree) through the three-stage
// pipeline: op i is prefetched (its block's header copied), op i - 1 fetched (its frame set copied) and
// op i - 2 processed in one step, each op keeping its block buffer from prefetch to process; every copy
// keeps its source's offset modulo 128. When no callback is given nothing can look at the block buffers,
// so the header and the frame set are then read where they lie in the block (with the sizes the copies
// would have had) and nothing is copied.
//
// Read in place, the idle block buffers hold, between evaluations, what bit-packed headers give: the k-th
// leaf evaluation of the list (k from 0) uses buffer k mod 3 as the plan area of DecompressFrameSet
// (frame_set_decoder.h), of the stack's bufferSize bytes. A buffer holds a tag word (its first 8 bytes),
// a full copy of one header's bytes as the key and, once a header with the key's bytes has come back to
// it, the plans worked out from that header (each animated channel's key reading, each four channels'
// plan vectors, the constant channels' values); the tag is written last and only says "key" or "key and
// plans" while both are whole. What a buffer holds is given up: when InitPoseStack lays the stack out (the
// tags cleared); when a run with any callback (staged) starts, which clears the three tags before its
// first copy or callback, so bytes copied there never pass for plans; and when a header whose bytes differ
// from the key (a block changed in place, another block at the same address, another leaf taking turns at
// the buffer) is evaluated there, which makes its own bytes the key. A header whose key and plans do not fit
// the buffer is decoded without it, leaving it as it is. The poses are the same bit for bit either way.
// Staged runs read only their copies.
//
// A block whose tag is not "40AE" is reported with
// "anim: unexpected animation tag\n" on standard output and still evaluated. Time × sample rate is
// clamped to [0, frame count - 1] (NaN as 0) before use; a block without frame sets writes its constants
// over the base pose. Weights come from the block's weights section (header word 44). Copies that would
// pass the end of a block buffer are cut short (the decoder then reads zero bits).
void RunAnimationOps(PoseStack* stack, const AnimOp* ops, const uint8_t* skeletonBlob,
                     const MirrorEntry* mirrorTable, uint32_t mirrorCount, BranchCallback branchCallback,
                     LeafCallback leafCallback, UserOpCallback userOpCallback);

// Blends the poses `first` and `second` slots below the top into the pose `out` slots below the top by
// `mode` (0 or outside 1-6: linear by factor; 1-2: additive kind 0, 3-4: kind 16, 5-6: kind 17) over the
// blob's joints and, when it has any, user channels (with its UserChannelFlags bytes). A pose's weight
// bytes apply when its flag bit says so (else 255 everywhere). The out pose's flags word gains bits 0, 1
// and the stored bit of either input.
void BlendPoses(PoseStack* stack, uint32_t out, uint32_t first, uint32_t second, uint32_t mode, float factor,
                const uint8_t* skeletonBlob);

// Kernels over n items. A null weight pointer reads as 255 for every item; a null output weight pointer
// is not written. Outputs may alias either input.
//
// Linear: with a = wf / 255, b = ws / 255 and e = (b - a + a × factor) / b when b > a, else
// b × factor / a: rotation slerped from first to second by e (shorter arc, linear above a dot of 0.999,
// not normalised), translation x y z and scale lerped; weight ((1 - e) a + e b) × 255 rounded, clamped to
// 0-255. A zero weight on one side copies the other joint (rotation, translation x y z, scale); both zero
// leave the output joint untouched with weight 0.
void BlendJointsLinear(Joint* out, uint8_t* outWeights, const Joint* first, const uint8_t* firstWeights,
                       const Joint* second, const uint8_t* secondWeights, float factor, uint32_t n);
// Additive: amount d = 1 for kinds 16 and 17, else ws / 255 × factor; target rotation F ⊗ S (kinds 0,
// 16) or conj(S) ⊗ F (17), slerped from F by d; translation F ± d × S; scale F + (F × S - F) × d (17:
// F / S); weight min(wf + ws, 255). With wf = 0 only kind 16 takes the second joint; with ws = 0 kind 17
// gives weight 0 and the others copy the first joint.
void BlendJointsAdditive(Joint* out, uint8_t* outWeights, const Joint* first, const uint8_t* firstWeights,
                         const Joint* second, const uint8_t* secondWeights, float factor, uint32_t kind,
                         uint32_t n);
// User channels, linear; channelFlags (bit 0: clamp the value to [0, 1]) may be null.
void BlendUserChannels(float* out, uint8_t* outWeights, const float* first, const uint8_t* firstWeights,
                       const float* second, const uint8_t* secondWeights, const uint8_t* channelFlags,
                       float factor, uint32_t n);
// User channels, additive; channelFlags bit 1 makes the result max(F, S) (kind 17: min), bit 0 clamps.
void BlendUserChannelsAdditive(float* out, uint8_t* outWeights, const float* first,
                               const uint8_t* firstWeights, const float* second, const uint8_t* secondWeights,
                               const uint8_t* channelFlags, float factor, uint32_t kind, uint32_t n);

// For each entry reads joints a and b, then writes into a the components of b the control word selects
// (negated where it says) and into b those of a; scales and the fourth translation float stay. Weights are
// not read. count below 1 does nothing; joint indices are trusted (EvaluateBlendTree checks them).
void MirrorJoints(Joint* joints, const uint8_t* jointWeights, const MirrorEntry* entries, int count);

}  // namespace tarvi
