// The pose stack: slot sizes, the scratch layout, refusals, and pushes and pops spilling to and restoring
// from the pose cache.
#include "animation/pose_stack.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

// A 16-byte aligned byte block.
struct AlignedBlock {
  // The 16 spare bytes guarantee that size bytes still fit after the start is moved up to an
  // aligned address.
  explicit AlignedBlock(std::size_t size) : storage(size + 16, 0) {}
  uint8_t* data() const {
    const auto p = reinterpret_cast<uintptr_t>(storage.data());
    // Moves the start up to the next multiple of 16. An address ending in 9 moves by 7; an aligned
    // one moves by 0 because of the final & 15.
    return const_cast<uint8_t*>(storage.data()) + ((16 - (p & 15)) & 15);
  }
  std::vector<uint8_t> storage;
};

// Joints round up to the next multiple of 4 above the count, at 48 bytes each: 3 takes 4 × 48 =
// 192, 4 takes 8 × 48 = 384. Channels work the same at 4 bytes each. Each weight count rounds up
// to a multiple of 4 with no spare, and the two weight sizes together round up to 16. For J 5, U
// 13: 384 + 64 + 16 + (8 + 16 → 32) = 496.
TEST(PoseStackSizes, RoundJointsAndChannelsToGroupsOfFourWithASpare) {
  const struct {
    uint32_t j, u;
    uint32_t jointBytes, channelBytes, jointWeightBytes, channelWeightBytes, slotSize;
  } cases[] = {
      {3, 0, 192, 16, 4, 0, 240},                                    // 192 + 16 + 16 flags + 16 weights
      {4, 0, 384, 16, 4, 0, 432},                                    // four joints take room for eight
      {0, 0, 192, 16, 0, 0, 224},                                    // weights round to 0
      {1, 1, 192, 16, 4, 4, 240},   {5, 13, 384, 64, 8, 16, 496},    // weights 24 -> 32
      {13, 3, 768, 16, 16, 4, 832}, {12, 12, 768, 64, 12, 12, 880},  // weights 24 -> 32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "J " << c.j << " U " << c.u);
    EXPECT_EQ(PoseJointBytes(c.j), c.jointBytes);
    EXPECT_EQ(PoseChannelBytes(c.u), c.channelBytes);
    EXPECT_EQ(PoseJointWeightBytes(c.j), c.jointWeightBytes);
    EXPECT_EQ(PoseChannelWeightBytes(c.u), c.channelWeightBytes);
    EXPECT_EQ(PoseSlotSize(c.j, c.u), c.slotSize);

    AlignedBlock scratch(4096);
    PoseStack stack;
    std::string error;
    // Takes the table, the cache index, the scratch and its size, J, U, the requested buffer size
    // and the extra size. With no table and kNoPoseCache, the stack runs without a cache.
    ASSERT_TRUE(InitPoseStack(&stack, nullptr, kNoPoseCache, scratch.data(), 4096, c.j, c.u, 0, 0, &error))
        << error;
    EXPECT_EQ(stack.jointBytes, c.jointBytes);
    EXPECT_EQ(stack.channelBytes, c.channelBytes);
    EXPECT_EQ(stack.jointWeightBytes, c.jointWeightBytes);
    EXPECT_EQ(stack.channelWeightBytes, c.channelWeightBytes);
    EXPECT_EQ(stack.flagsBytes, 16u);
    EXPECT_EQ(stack.slotSize, c.slotSize);
    EXPECT_EQ(stack.slotSize % 16, 0u);
  }
}

TEST(PoseStack, SetUpLaysOutBuffersSlotsAndCache) {
  AlignedBlock scratch(8192);
  AlignedBlock cacheMemory(1000);
  PoseCacheTable table;
  // Only entry 1 is masked, with 820 bytes that round up to 832.
  ASSERT_TRUE(InitPoseCacheTable(&table, 2, 0b10, 3 * 240 + 100, cacheMemory.data()));
  PoseStack stack;
  std::string error;
  // Buffer 100 -> 112 + 256 = 368, extra 5 -> 16: stride 384.
  ASSERT_TRUE(InitPoseStack(&stack, &table, 1, scratch.data(), 3 * 384 + 7 * 240 + 239, 3, 0, 100, 5, &error))
      << error;
  EXPECT_EQ(stack.cacheIndex, 1u);
  EXPECT_EQ(stack.bufferSize, 368u);
  EXPECT_EQ(stack.extraSize, 16u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stack.buffers[i], scratch.data() + 384 * i);
  EXPECT_EQ(stack.slots, scratch.data() + 3 * 384);
  EXPECT_EQ(stack.slotCount, 7u);
  EXPECT_EQ(stack.cache, cacheMemory.data());
  EXPECT_EQ(stack.cacheSlotCount, 3u);  // 832 bytes hold three slots of 240
  EXPECT_EQ(stack.depth, 0u);
  // top starts at the last slot, so the first push wraps around to slot 0.
  EXPECT_EQ(stack.top, 6u);

  // Cache index 6 (or an empty entry) gives no cache.
  for (uint32_t index : {0u, 6u, 9u}) {
    // Entry 0 is empty, and 6 and 9 lie past the table. None of them gives a cache.
    ASSERT_TRUE(InitPoseStack(&stack, &table, index, scratch.data(), 8192, 3, 0, 100, 0, &error)) << error;
    EXPECT_EQ(stack.cache, nullptr) << index;
    EXPECT_EQ(stack.cacheSlotCount, 0u) << index;
    EXPECT_EQ(stack.extraSize, 0u);
  }
}

TEST(PoseStack, SlotPointersOneBelowTheTopAfterSetUp) {
  AlignedBlock scratch(4096);
  PoseStack stack;
  std::string error;
  // With no buffer size requested, each buffer takes 256 bytes. J 5 and U 13 make 496-byte slots,
  // and five of them fit.
  ASSERT_TRUE(
      InitPoseStack(&stack, nullptr, kNoPoseCache, scratch.data(), 3 * 256 + 5 * 496, 5, 13, 0, 0, &error))
      << error;
  ASSERT_EQ(stack.slotCount, 5u);
  PoseSlot slot;
  // Counting one below top 4 gives slot 3. Both calls here return that slot index plus 2.
  EXPECT_EQ(GetPoseSlotPointers(&stack, &slot, 1), 3u + 2u);  // top 4: slot 3
  uint8_t* base = stack.slots + 3 * 496;
  // Within a slot: joints at 0, channels after 384 joint bytes, flags after 64 channel bytes, then
  // 16 flag bytes, then 8 joint-weight bytes, then the channel weights.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(slot.joints), base);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(slot.channels), base + 384);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(slot.flags), base + 384 + 64);
  EXPECT_EQ(slot.jointWeights, base + 384 + 64 + 16);
  EXPECT_EQ(slot.channelWeights, base + 384 + 64 + 16 + 8);
  EXPECT_EQ(GetPoseSlotPointers(&stack, &slot, 0), 4u + 2u);
  PushPose(&stack);
  // The push moves top from 4 around to 0, so one below the top is now slot 4.
  EXPECT_EQ(GetPoseSlotPointers(&stack, &slot, 1), 4u + 2u);  // wraps back to slot 4
  EXPECT_EQ(reinterpret_cast<uint8_t*>(slot.joints), stack.slots + 4 * 496);
}

TEST(PoseStack, RefusesScratchAndCacheItCannotUse) {
  AlignedBlock scratch(4096);
  // Buffers of 256 bytes (request 0), slot 240.
  const uint32_t fits = 3 * 256 + 240;
  AlignedBlock cacheMemory(480);
  PoseCacheTable overlapping, apart;
  // This cache lies at offset 1024 inside the 4096-byte scratch.
  ASSERT_TRUE(InitPoseCacheTable(&overlapping, 1, 1, 480, scratch.data() + 1024));
  ASSERT_TRUE(InitPoseCacheTable(&apart, 1, 1, 480, cacheMemory.data()));
  const struct {
    const char* name;
    uint8_t* scratch;
    uint32_t scratchSize;
    const PoseCacheTable* table;
    uint32_t bufferSize;
    const char* message;  // empty: accepted
  } cases[] = {
      {"exactly three buffers and one slot", scratch.data(), fits, nullptr, 0, ""},
      {"one byte short of a slot", scratch.data(), fits - 1, nullptr, 0, "cannot hold three block buffers"},
      {"no room for the buffers", scratch.data(), 100, nullptr, 0, "cannot hold three block buffers"},
      {"null scratch", nullptr, fits, nullptr, 0, "no scratch block"},
      {"unaligned scratch", scratch.data() + 8, fits, nullptr, 0, "not 16-byte aligned"},
      {"buffer size past 32 bits", scratch.data(), fits, nullptr, 0xFFFFFFF0u, "does not fit 32 bits"},
      {"cache inside the scratch", scratch.data(), 4096, &overlapping, 0,
       "pose cache 0 overlaps the scratch"},
      {"cache of its own", scratch.data(), 4096, &apart, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoseStack stack;
    // Garbage fill, so the test can see that a refused set-up resets the fields it checks.
    std::memset(&stack, 0xAB, sizeof(stack));
    std::string error;
    const bool ok =
        InitPoseStack(&stack, c.table, 0, c.scratch, c.scratchSize, 3, 0, c.bufferSize, 0, &error);
    // An empty message marks a case that must be accepted.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(ok) << error;
      EXPECT_GE(stack.slotCount, 1u);
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(stack.slotCount, 0u);
    EXPECT_EQ(stack.top, 0u);
    EXPECT_EQ(stack.depth, 0u);
  }
  std::string error;
  // A null stack is refused.
  EXPECT_FALSE(InitPoseStack(nullptr, nullptr, 0, scratch.data(), 4096, 3, 0, 0, 0, &error));
}

// Ring and cache contents against a model stack of marker bytes: every live pose still in the ring holds
// its marker, and nothing outside the ring and the cache's slots is written.
class PoseStackModel {
 public:
  // The scratch holds three 256-byte buffers, the slots and 64 bytes of slack. The cache holds its
  // slots, the extra bytes and 64 bytes of slack.
  PoseStackModel(uint32_t slotCount, uint32_t cacheSlots, uint32_t cacheExtraBytes)
      : scratch_(kStride * 3 + slotCount * kSlot + 64),
        cacheMemory_(cacheSlots * kSlot + cacheExtraBytes + 64) {
    // With nothing to cache, no entry is set up. The zero-initialized table then gives entry 0 no
    // memory, so the stack has no cache.
    if (cacheSlots + cacheExtraBytes > 0) {
      EXPECT_TRUE(
          InitPoseCacheTable(&table_, 1, 1, cacheSlots * kSlot + cacheExtraBytes, cacheMemory_.data()));
    }
    std::string error;
    // The added 15 bytes fall short of another 240-byte slot, so exactly slotCount slots fit. The
    // extra cache bytes used by the tests (100, 16 and 200, rounded to 112, 16 and 208) also fall
    // short of a slot.
    EXPECT_TRUE(InitPoseStack(&stack_, &table_, 0, scratch_.data(), 3 * kStride + slotCount * kSlot + 15, 3,
                              0, 0, 0, &error))
        << error;
    EXPECT_EQ(stack_.slotCount, slotCount);
    // One slot never spills: its stack runs without the cache.
    EXPECT_EQ(stack_.cacheSlotCount, slotCount > 1 ? cacheSlots : 0u);
    // Marker fills after set-up expose any write outside the ring slots and the cache slots.
    std::memset(scratch_.data(), 0xEE, 3 * kStride + slotCount * kSlot + 64);
    std::memset(cacheMemory_.data(), 0xCC, cacheSlots * kSlot + cacheExtraBytes + 64);
    // Bytes from cacheLimit_ up to cacheEnd_ lie past the cache slots and must keep their 0xCC.
    cacheLimit_ = cacheSlots * kSlot;
    cacheEnd_ = cacheSlots * kSlot + cacheExtraBytes + 64;
  }

  // Marks the whole new top slot with a fresh byte, starting from the joints pointer, which begins
  // the slot.
  void Push() {
    PushPose(&stack_);
    const uint8_t marker = next_++;
    PoseSlot slot;
    GetPoseSlotPointers(&stack_, &slot, 0);
    std::memset(reinterpret_cast<uint8_t*>(slot.joints), marker, kSlot);
    model_.push_back(marker);
  }
  void Pop() {
    PopPose(&stack_);
    model_.pop_back();
  }

  // The depth must match the model. Each of the top poses that still fit in the ring must hold its
  // marker byte. The buffers and the cache tail must stay untouched.
  void Check(const std::string& where) const {
    ASSERT_EQ(stack_.depth, model_.size()) << where;
    const std::size_t live = std::min<std::size_t>(model_.size(), stack_.slotCount);
    for (std::size_t n = 0; n < live; ++n) {
      PoseSlot slot;
      GetPoseSlotPointers(&stack_, &slot, static_cast<uint32_t>(n));
      const uint8_t want = model_[model_.size() - 1 - n];
      const auto* bytes = reinterpret_cast<const uint8_t*>(slot.joints);
      for (uint32_t i = 0; i < kSlot; ++i) {
        ASSERT_EQ(bytes[i], want) << where << ": pose " << n << " below the top, byte " << i;
      }
    }
    for (std::size_t i = 0; i < 3 * kStride; ++i)
      ASSERT_EQ(scratch_.data()[i], 0xEE) << where << " buffer byte " << i;
    for (std::size_t i = cacheLimit_; i < cacheEnd_; ++i)
      ASSERT_EQ(cacheMemory_.data()[i], 0xCC) << where << " cache byte " << i;
  }

  const PoseStack& stack() const { return stack_; }
  const uint8_t* cache() { return cacheMemory_.data(); }

  static constexpr uint32_t kStride = 256;
  static constexpr uint32_t kSlot = 240;  // J = 3, U = 0

 private:
  AlignedBlock scratch_;
  AlignedBlock cacheMemory_;
  PoseCacheTable table_{};
  PoseStack stack_{};
  std::vector<uint8_t> model_;
  uint8_t next_ = 1;
  std::size_t cacheLimit_ = 0, cacheEnd_ = 0;
};

TEST(PoseStack, SpillsTheOldestPoseAndRestoresItOnTheWayDown) {
  // Three slots, a cache of two: pushes 1-5 live in ring slots 0 1 2 0 1.
  PoseStackModel model(3, 2, 100);
  model.Check("set-up");
  model.Push();
  model.Push();
  model.Check("depth 2");
  model.Push();  // depth 3: push 1 (slot 0) saved at cache position 0
  EXPECT_EQ(model.cache()[0], 1);
  EXPECT_EQ(model.cache()[PoseStackModel::kSlot - 1], 1);
  EXPECT_EQ(model.cache()[PoseStackModel::kSlot], 0xCC);
  model.Check("depth 3");
  model.Push();  // depth 4: overwrites slot 0, saves push 2 (slot 1) at position 1
  // The fourth push wraps around to slot 0.
  EXPECT_EQ(model.stack().top, 0u);
  EXPECT_EQ(model.cache()[PoseStackModel::kSlot], 2);
  model.Check("depth 4");
  model.Push();  // depth 5: overwrites slot 1; position 2 lies past the cache: nothing saved
  model.Check("depth 5");
  model.Pop();  // back to 4: slot 1 gets push 2 back from position 1
  model.Check("popped to 4");
  model.Pop();  // back to 3: slot 0 gets push 1 back from position 0
  model.Check("popped to 3");
  model.Pop();
  model.Pop();
  model.Pop();
  model.Check("empty");
  // Back at the set-up value, slotCount - 1.
  EXPECT_EQ(model.stack().top, 2u);
}

TEST(PoseStack, RandomPushesAndPopsMatchAModelStack) {
  std::mt19937 random(20);
  const struct {
    uint32_t slots, cacheSlots, cacheExtra;
  } configs[] = {{1, 0, 0}, {1, 3, 16}, {2, 0, 0}, {2, 1, 0}, {3, 2, 100}, {4, 4, 200}, {5, 0, 0}};
  for (const auto& config : configs) {
    SCOPED_TRACE(::testing::Message() << config.slots << " slots, cache " << config.cacheSlots);
    PoseStackModel model(config.slots, config.cacheSlots, config.cacheExtra);
    // Depth is capped at ring plus cache. A pose pushed deeper would have nowhere to be saved, and
    // Check would then fail after the pops.
    const uint32_t limit = config.slots + model.stack().cacheSlotCount;
    std::size_t depth = 0;
    for (int step = 0; step < 400; ++step) {
      // Always pushes at depth 0 and never pushes past the limit, so a pop never meets an empty
      // stack.
      const bool push = depth == 0 || (depth < limit && random() % 2 == 0);
      if (push) {
        model.Push();
        ++depth;
      } else {
        model.Pop();
        --depth;
      }
      model.Check("step " + std::to_string(step));
      // Stops at the first fatal check, skipping the remaining configurations, so one fault does
      // not repeat for hundreds of steps.
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(PoseStack, PopOnAnEmptyStackChangesNothing) {
  AlignedBlock scratch(4096);
  PoseStack stack;
  std::string error;
  ASSERT_TRUE(InitPoseStack(&stack, nullptr, kNoPoseCache, scratch.data(), 4096, 3, 0, 0, 0, &error))
      << error;
  // A copy taken before the pop, so the test can show that popping an empty stack moves neither
  // depth nor top.
  const PoseStack before = stack;
  PopPose(&stack);
  EXPECT_EQ(stack.depth, before.depth);
  EXPECT_EQ(stack.top, before.top);
}

}  // namespace
}  // namespace tarvi
