// The pose stack: one caller-supplied scratch block laid out as three block buffers for the staged fetch of
// animation data and a ring of pose slots, with an optional spill cache from a PoseCacheTable. While the
// evaluator reads blocks in place the block buffers keep bit-packed headers' plans between evaluations
// (RunAnimationOps in blend_tree.h says what they hold and when it is given up); InitPoseStack clears them.
//
// Scratch layout (stride = bufferSize + extraSize):
//   scratch + 0 × stride    block buffer 0 (bufferSize bytes), then its extra area (extraSize bytes)
//   scratch + 1 × stride    block buffer 1, extra area
//   scratch + 2 × stride    block buffer 2, extra area
//   scratch + 3 × stride    pose slot 0, slot 1, ... slot slotCount - 1 (slotSize bytes each)
//
// Pose slot layout (from the slot's first byte):
//   0                                   joints: 48-byte Joint each, room for (J + 4) & ~3
//   jointBytes                          user channels: one float each, room for (U + 4) & ~3
//   jointBytes + channelBytes           flags word (u32), then 12 unused bytes
//   ... + 16                            joint weights: one byte per joint, room for (J + 3) & ~3
//   ... + jointWeightBytes              user-channel weights: one byte per channel, room for (U + 3) & ~3
//                                       padding to 16 over the two weight areas
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "animation/pose_cache.h"
#include "base/math_types.h"

namespace tarvi {

// Bits of a pose slot's flags word.
inline constexpr uint32_t kPoseJointWeightsValid = 1u << 0;    // the joint weight bytes apply
inline constexpr uint32_t kPoseChannelWeightsValid = 1u << 1;  // the user-channel weight bytes apply
// Never set by the evaluator itself: a blend result carries it when either input does, an evaluated leaf
// keeps whatever the slot held, a loaded stored pose brings its own.
inline constexpr uint32_t kPoseStoredFlag = 1u << 2;

// Extra bytes after each block buffer: a copy keeps its source's offset modulo 128, so the header and the
// frame set may each start up to 127 bytes into the buffer.
inline constexpr uint32_t kPoseBufferSpareBytes = 256u;
// A cacheIndex at or above this means "no spill cache".
inline constexpr uint32_t kNoPoseCache = kPoseCacheEntryCount;

struct PoseStack {
  uint32_t cacheIndex;          // PoseCacheTable entry used as spill cache; kNoPoseCache or more: none
  uint8_t* buffers[3];          // block buffers at scratch + 0, + stride, + 2 × stride
  uint32_t bufferSize;          // ((requested buffer size + 15) & ~15) + kPoseBufferSpareBytes
  uint32_t extraSize;           // (requested extra size + 15) & ~15; follows each buffer, handed to callbacks
  uint8_t* slots;               // scratch + 3 × stride: pose slot 0
  uint32_t slotCount;           // (scratch size - 3 × stride) / slotSize
  uint8_t* cache;               // the cache entry's memory; null without a cache
  uint32_t cacheSlotCount;      // cache entry size / slotSize; 0 without a cache
  uint32_t slotSize;            // jointBytes + channelBytes + flagsBytes + 16-rounded weight bytes
  uint32_t jointBytes;          // ((J + 4) & ~3) × 48: whole groups of four with at least one spare
  uint32_t channelBytes;        // ((U + 4) & ~3) × 4
  uint32_t jointWeightBytes;    // (J + 3) & ~3
  uint32_t channelWeightBytes;  // (U + 3) & ~3
  uint32_t flagsBytes;          // 16
  uint32_t depth;               // pushes not yet popped; 0 after set-up
  uint32_t top;                 // ring index of the top slot; slotCount - 1 after set-up
};
static_assert(std::is_trivially_copyable_v<PoseStack> && std::is_standard_layout_v<PoseStack>);

// Addresses of one pose slot's parts (GetPoseSlotPointers).
struct PoseSlot {
  Joint* joints;
  uint8_t* jointWeights;
  float* channels;
  uint8_t* channelWeights;
  uint32_t* flags;
};

// Sizes of one pose slot's parts for J joints and U user channels.
uint32_t PoseJointBytes(uint32_t jointCount);
uint32_t PoseChannelBytes(uint32_t userChannelCount);
uint32_t PoseJointWeightBytes(uint32_t jointCount);
uint32_t PoseChannelWeightBytes(uint32_t userChannelCount);
uint32_t PoseSlotSize(uint32_t jointCount, uint32_t userChannelCount);

// Lays out `scratch` (scratchSize bytes, 16-byte aligned) as a pose stack for jointCount joints and
// userChannelCount user channels and fills every field of *stack (PoseStack's comments give each value):
// depth 0, top slotCount - 1. Each block buffer's plan-area tag (its first 8 bytes) is cleared, so nothing
// the scratch held before passes for kept plans. The spill cache is entry cacheIndex of *table when that
// index is below kNoPoseCache, table is not null and the entry has memory; otherwise there is none. A stack
// of one slot has no cache either (its one slot cannot be saved before the next push overwrites it).
//
// False, with *stack zeroed (slotCount 0) and the reason in *out_error, when stack or scratch is null,
// scratch is not 16-byte aligned, a size does not fit 32 bits, the scratch cannot hold the three buffers
// and at least one pose slot, or the cache memory overlaps the scratch (a spill would overwrite live
// poses or block copies). The scratch and the cache stay the caller's; the stack borrows both.
bool InitPoseStack(PoseStack* stack, const PoseCacheTable* table, uint32_t cacheIndex, uint8_t* scratch,
                   uint32_t scratchSize, uint32_t jointCount, uint32_t userChannelCount, uint32_t bufferSize,
                   uint32_t extraSize, std::string* out_error);

// Makes the next ring slot the top (its contents are left as they are: the caller fills it) and counts one
// more push. Once depth reaches slotCount, the slot after the new top (the oldest live pose, which the next
// push overwrites) is first saved to cache position depth - slotCount while that position lies within the
// cache. A stack deeper than slotCount + cacheSlotCount loses its oldest poses: callers keep within it
// (EvaluateBlendTree refuses trees that would not). Requires a stack set up by InitPoseStack.
void PushPose(PoseStack* stack);

// Drops the top pose: the previous ring slot becomes the top. When depth was above slotCount, the old top
// slot is refilled from cache position depth - slotCount - 1 (within the cache), restoring the pose the
// matching push saved. A pop at depth 0 does nothing.
void PopPose(PoseStack* stack);

// Fills *out with the parts of the slot n places below the top (n = 0 is the top; n below slotCount):
// ring index c = top - n, wrapping. Returns (c & 15) + 2, a small tag callers may ignore.
uint32_t GetPoseSlotPointers(const PoseStack* stack, PoseSlot* out, uint32_t n);

}  // namespace tarvi
