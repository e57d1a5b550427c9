// The pose stack: scratch layout, ring pushes and pops with spill and restore through the pose cache.
#include "animation/pose_stack.h"

#include <cassert>
#include <cstring>
#include <string>

#include "animation/frame_set_decoder.h"

namespace tarvi {

namespace {

// The flags word takes four bytes and twelve more stay unused, so the weight areas after it start
// on a 16-byte boundary like the joints and channels before it.
constexpr uint64_t kFlagsBytes = 16;

uint64_t Round16(uint64_t v) {
  return (v + 15u) & ~uint64_t{15};
}

// Whole groups of four with at least one spare: (n + 4) & ~3.
uint64_t GroupRoom(uint64_t n) {
  // For example 0 gives 4, 8 gives 12 and 10 gives 12.
  return (n + 4u) & ~uint64_t{3};
}

uint64_t WeightRoom(uint64_t n) {
  // Rounds up to a multiple of four without a spare: 8 stays 8, 10 gives 12.
  return (n + 3u) & ~uint64_t{3};
}

// Always false, so a caller can return its result directly; a null out_error only drops the
// message.
bool Fail(std::string* out_error, const std::string& message) {
  if (out_error != nullptr) *out_error = "pose stack: " + message;
  return false;
}

bool Overlaps(const uint8_t* a, uint64_t aSize, const uint8_t* b, uint64_t bSize) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  // Half-open ranges compared as addresses: a range ending exactly where the other starts does not
  // overlap, nor does one of size 0.
  return pa < pb + bSize && pb < pa + aSize;
}

}  // namespace

// The size is worked out in 64 bits and only its low 32 bits are returned.
uint32_t PoseJointBytes(uint32_t jointCount) {
  return static_cast<uint32_t>(GroupRoom(jointCount) * sizeof(Joint));
}
uint32_t PoseChannelBytes(uint32_t userChannelCount) {
  return static_cast<uint32_t>(GroupRoom(userChannelCount) * sizeof(float));
}
uint32_t PoseJointWeightBytes(uint32_t jointCount) {
  return static_cast<uint32_t>(WeightRoom(jointCount));
}
uint32_t PoseChannelWeightBytes(uint32_t userChannelCount) {
  return static_cast<uint32_t>(WeightRoom(userChannelCount));
}
uint32_t PoseSlotSize(uint32_t jointCount, uint32_t userChannelCount) {
  return static_cast<uint32_t>(GroupRoom(jointCount) * sizeof(Joint)
                               + GroupRoom(userChannelCount) * sizeof(float) + kFlagsBytes
                               + Round16(WeightRoom(jointCount) + WeightRoom(userChannelCount)));
}

bool InitPoseStack(PoseStack* stack, const PoseCacheTable* table, uint32_t cacheIndex, uint8_t* scratch,
                   uint32_t scratchSize, uint32_t jointCount, uint32_t userChannelCount, uint32_t bufferSize,
                   uint32_t extraSize, std::string* out_error) {
  if (stack == nullptr) return Fail(out_error, "no stack record");
  *stack = PoseStack{};
  // Zeroing alone would leave cacheIndex 0, which names a real table entry.
  stack->cacheIndex = kNoPoseCache;
  if (scratch == nullptr) return Fail(out_error, "no scratch block");
  // Every stride and slot size is a multiple of 16, so an aligned scratch keeps each block buffer
  // and each pose slot 16-byte aligned.
  if ((reinterpret_cast<uintptr_t>(scratch) & 15u) != 0)
    return Fail(out_error, "scratch block is not 16-byte aligned");

  // Every size in 64 bits first: J and U are at most 32-bit, so none of these products overflows.
  const uint64_t buffer = Round16(bufferSize) + kPoseBufferSpareBytes;
  const uint64_t extra = Round16(extraSize);
  const uint64_t stride = buffer + extra;
  const uint64_t jointBytes = GroupRoom(jointCount) * sizeof(Joint);
  const uint64_t channelBytes = GroupRoom(userChannelCount) * sizeof(float);
  const uint64_t jointWeightBytes = WeightRoom(jointCount);
  const uint64_t channelWeightBytes = WeightRoom(userChannelCount);
  // With 10 joints and 3 channels: 12 × 48 = 576 joint bytes (a Joint being 48 bytes), 4 × 4 = 16
  // channel bytes, 16 flag bytes and Round16(12 + 4) = 16 weight bytes, 624 in all.
  const uint64_t slot =
      jointBytes + channelBytes + kFlagsBytes + Round16(jointWeightBytes + channelWeightBytes);
  if (stride > 0xFFFFFFFFu || slot > 0xFFFFFFFFu) {
    return Fail(out_error, "buffer size " + std::to_string(bufferSize) + ", extra size "
                               + std::to_string(extraSize) + " or slot size " + std::to_string(slot)
                               + " does not fit 32 bits");
  }
  // After the 32-bit check this sum cannot overflow 64 bits; requiring one full slot makes
  // slotCount below at least 1.
  if (3 * stride + slot > scratchSize) {
    return Fail(out_error, "scratch of " + std::to_string(scratchSize)
                               + " bytes cannot hold three block buffers of " + std::to_string(stride)
                               + " bytes and one pose slot of " + std::to_string(slot) + " bytes");
  }

  // A single slot cannot spill: the slot after the new top would be the new top itself, saved before the
  // caller fills it, so a pop would restore a stale pose. Such a stack runs without its cache.
  const uint64_t slotCount = (scratchSize - 3 * stride) / slot;
  const PoseCacheEntry* entry = nullptr;
  // The index test keeps the lookup inside the six entries; an entry whose memory is null counts
  // as no cache.
  if (cacheIndex < kNoPoseCache && table != nullptr && table->entries[cacheIndex].memory != nullptr
      && slotCount > 1)
    entry = &table->entries[cacheIndex];
  if (entry != nullptr && Overlaps(entry->memory, entry->size, scratch, scratchSize))
    return Fail(out_error, "pose cache " + std::to_string(cacheIndex) + " overlaps the scratch block");

  stack->cacheIndex = cacheIndex;
  for (int i = 0; i < 3; ++i) {
    stack->buffers[i] = scratch + static_cast<uint64_t>(i) * stride;
    ClearPlanArea(stack->buffers[i]);  // whatever the scratch held before is no plan of this stack's
  }
  stack->bufferSize = static_cast<uint32_t>(buffer);
  stack->extraSize = static_cast<uint32_t>(extra);
  stack->slots = scratch + 3 * stride;
  stack->slotSize = static_cast<uint32_t>(slot);
  stack->slotCount = static_cast<uint32_t>(slotCount);
  stack->cache = entry != nullptr ? entry->memory : nullptr;
  // A remainder smaller than one slot goes unused: an entry of 2000 bytes with 624-byte slots
  // holds 3.
  stack->cacheSlotCount = entry != nullptr ? static_cast<uint32_t>(entry->size / slot) : 0;
  stack->jointBytes = static_cast<uint32_t>(jointBytes);
  stack->channelBytes = static_cast<uint32_t>(channelBytes);
  stack->jointWeightBytes = static_cast<uint32_t>(jointWeightBytes);
  stack->channelWeightBytes = static_cast<uint32_t>(channelWeightBytes);
  stack->flagsBytes = static_cast<uint32_t>(kFlagsBytes);
  stack->depth = 0;
  // The first push wraps top to slot 0.
  stack->top = stack->slotCount - 1;
  return true;
}

namespace {

uint8_t* SlotAt(const PoseStack* stack, uint32_t index) {
  return stack->slots + static_cast<std::size_t>(index) * stack->slotSize;
}

uint8_t* CacheAt(const PoseStack* stack, uint32_t position) {
  return stack->cache + static_cast<std::size_t>(position) * stack->slotSize;
}

}  // namespace

void PushPose(PoseStack* stack) {
  if (stack->slotCount == 0) return;
  stack->top = stack->top + 1 == stack->slotCount ? 0 : stack->top + 1;
  stack->depth += 1;
  // Saves only while depth - slotCount indexes the cache. With 4 slots and 2 cache positions, the
  // push to depth 4 saves ring slot 0 (the first pose pushed) to position 0 and the push to depth
  // 5 saves slot 1 to position 1; deeper pushes save nothing.
  if (stack->cache != nullptr && stack->depth >= stack->slotCount
      && stack->depth - stack->slotCount < stack->cacheSlotCount) {
    // The slot after the new top holds the oldest live pose; the next push overwrites it.
    const uint32_t oldest = stack->top + 1 == stack->slotCount ? 0 : stack->top + 1;
    std::memcpy(CacheAt(stack, stack->depth - stack->slotCount), SlotAt(stack, oldest), stack->slotSize);
  }
}

void PopPose(PoseStack* stack) {
  if (stack->depth == 0 || stack->slotCount == 0) return;
  const uint32_t oldTop = stack->top;
  stack->top = stack->top == 0 ? stack->slotCount - 1 : stack->top - 1;
  // Mirrors PushPose: the pop from depth d + 1 reads the position the push to depth d wrote. In
  // that example, popping at depth 5 moves top from 0 to 3 and copies position 0 back into slot 0.
  if (stack->cache != nullptr && stack->depth > stack->slotCount
      && stack->depth - stack->slotCount - 1 < stack->cacheSlotCount) {
    std::memcpy(SlotAt(stack, oldTop), CacheAt(stack, stack->depth - stack->slotCount - 1), stack->slotSize);
  }
  // Lowered after the copy because the cache position uses the depth before the pop.
  stack->depth -= 1;
}

uint32_t GetPoseSlotPointers(const PoseStack* stack, PoseSlot* out, uint32_t n) {
  // n must be below slotCount so one wrap suffices; this check runs only in builds with assertions
  // enabled.
  assert(n < stack->slotCount);
  const uint32_t c = stack->top >= n ? stack->top - n : stack->top + stack->slotCount - n;
  uint8_t* slot = SlotAt(stack, c);
  uint8_t* flags = slot + stack->jointBytes + stack->channelBytes;
  out->joints = reinterpret_cast<Joint*>(slot);
  out->channels = reinterpret_cast<float*>(slot + stack->jointBytes);
  out->flags = reinterpret_cast<uint32_t*>(flags);
  out->jointWeights = flags + stack->flagsBytes;
  out->channelWeights = out->jointWeights + stack->jointWeightBytes;
  // The tag runs 2..17: ring index 18 gives 4.
  return (c & 15u) + 2u;
}

}  // namespace tarvi
