#include "platform/os/scratch_memory.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

constexpr std::size_t kKiB = 1024;

// Gives back a block of bytes on destruction (test cases hold several at once).
struct Held {
  explicit Held(std::size_t n) : bytes(n), block(os::ScratchAllocate(n)) {}
  ~Held() { os::ScratchFree(block, bytes); }
  std::size_t bytes;
  void* block;
};

class ScratchMemory : public testing::Test {
 protected:
  void SetUp() override { os::ScratchRelease(); }
  void TearDown() override { os::ScratchRelease(); }
};

TEST_F(ScratchMemory, AGivenBackBlockServesTheNextRequestItFits) {
  void* first = os::ScratchAllocate(100 * kKiB);
  ASSERT_NE(first, nullptr);
  std::memset(first, 0xAB, 100 * kKiB);
  os::ScratchFree(first, 100 * kKiB);
  EXPECT_EQ(os::ScratchKeptBlockCount(), 1u);
  EXPECT_GE(os::ScratchKeptBytes(), 100 * kKiB);

  void* again = os::ScratchAllocate(90 * kKiB);
  EXPECT_EQ(again, first);
  EXPECT_EQ(os::ScratchKeptBytes(), 0u);
  void* larger = os::ScratchAllocate(200 * kKiB);  // the kept block is too small: a new one
  EXPECT_NE(larger, first);
  os::ScratchFree(larger, 200 * kKiB);
  os::ScratchFree(again, 90 * kKiB);
  EXPECT_EQ(os::ScratchKeptBlockCount(), 2u);
}

TEST_F(ScratchMemory, TheSmallestFittingBlockIsChosen) {
  const std::size_t sizes[] = {80 * kKiB, 300 * kKiB, 150 * kKiB};
  void* blocks[3];
  for (int i = 0; i < 3; ++i) blocks[i] = os::ScratchAllocate(sizes[i]);
  for (int i = 0; i < 3; ++i) os::ScratchFree(blocks[i], sizes[i]);
  void* fit = os::ScratchAllocate(120 * kKiB);
  EXPECT_EQ(fit, blocks[2]);
  void* next = os::ScratchAllocate(70 * kKiB);
  EXPECT_EQ(next, blocks[0]);
  os::ScratchFree(fit, 120 * kKiB);
  os::ScratchFree(next, 70 * kKiB);
}

TEST_F(ScratchMemory, SmallBlocksAreNotKept) {
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, os::kScratchKeptMinimum - 1}) {
    void* block = os::ScratchAllocate(bytes);
    ASSERT_NE(block, nullptr) << bytes;
    os::ScratchFree(block, bytes);
    EXPECT_EQ(os::ScratchKeptBlockCount(), 0u) << bytes;
  }
  os::ScratchFree(nullptr, 100 * kKiB);
  EXPECT_EQ(os::ScratchKeptBlockCount(), 0u);
}

TEST_F(ScratchMemory, EveryBlockIsAlignedAndWritableToItsEnd) {
  for (const std::size_t bytes : {std::size_t{24}, os::kScratchKeptMinimum, 100 * kKiB + 3, 1000 * kKiB}) {
    for (int round = 0; round < 2; ++round) {  // a new block, then the kept one
      auto* block = static_cast<unsigned char*>(os::ScratchAllocate(bytes));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % os::kScratchAlignment, 0u) << bytes;
      std::memset(block, round, bytes);  // the sanitizer build reports a short block
      os::ScratchFree(block, bytes);
    }
  }
}

// The bytes a new block of n bytes holds: whole pages less its header.
std::size_t CapacityOf(std::size_t n) {
  return ((n + os::kScratchAlignment + 4095) & ~std::size_t{4095}) - os::kScratchAlignment;
}

// What the thread keeps when it is full: a block larger than the smallest kept one evicts it, a block no
// larger than any kept one is freed, and a block over the byte limit is never kept.
TEST_F(ScratchMemory, AFullThreadKeepsItsLargestBlocks) {
  void* small = os::ScratchAllocate(90 * kKiB);
  std::vector<Held*> held;
  for (std::size_t i = 0; i < os::kScratchKeptBlocks; ++i) held.push_back(new Held((100 + i) * kKiB));
  for (Held* h : held) delete h;
  ASSERT_EQ(os::ScratchKeptBlockCount(), os::kScratchKeptBlocks);
  const std::size_t full = os::ScratchKeptBytes();

  os::ScratchFree(small, 90 * kKiB);  // smaller than every kept block: freed
  EXPECT_EQ(os::ScratchKeptBlockCount(), os::kScratchKeptBlocks);
  EXPECT_EQ(os::ScratchKeptBytes(), full);

  { Held larger(400 * kKiB); }  // evicts the 100 KiB block
  EXPECT_EQ(os::ScratchKeptBlockCount(), os::kScratchKeptBlocks);
  EXPECT_EQ(os::ScratchKeptBytes(), full - CapacityOf(100 * kKiB) + CapacityOf(400 * kKiB));

  { Held huge(os::kScratchKeptLimit + 1); }  // over the limit by itself: every kept block goes, and it too
  EXPECT_EQ(os::ScratchKeptBlockCount(), 0u);
  EXPECT_EQ(os::ScratchKeptBytes(), 0u);

  { Held a(os::kScratchKeptLimit / 2), b(os::kScratchKeptLimit / 2); }  // the second would pass the limit
  EXPECT_EQ(os::ScratchKeptBlockCount(), 1u);
  EXPECT_EQ(os::ScratchKeptBytes(), CapacityOf(os::kScratchKeptLimit / 2));
}

TEST_F(ScratchMemory, BlocksAreKeptByTheThreadThatGivesThemBack) {
  void* block = os::ScratchAllocate(128 * kKiB);
  std::size_t kept_there = 0;
  std::thread([&] {
    os::ScratchFree(block, 128 * kKiB);
    kept_there = os::ScratchKeptBlockCount();
  }).join();  // freed at that thread's exit
  EXPECT_EQ(kept_there, 1u);
  EXPECT_EQ(os::ScratchKeptBlockCount(), 0u);
}

TEST_F(ScratchMemory, RequestsThatCannotBeMetFail) {
  EXPECT_EQ(os::ScratchAllocate(static_cast<std::size_t>(-1)), nullptr);
  EXPECT_EQ(os::ScratchAllocate(static_cast<std::size_t>(-1) - 4096), nullptr);
  os::ScratchAllocator<std::uint32_t> allocator;
  EXPECT_THROW((void)allocator.allocate(static_cast<std::size_t>(-1) / 2), std::bad_array_new_length);
  EXPECT_THROW((void)allocator.allocate(static_cast<std::size_t>(-1) / 4), std::bad_alloc);
  EXPECT_THROW(os::ScratchBytes(static_cast<std::size_t>(-1)), std::bad_alloc);
}

// Vectors grow through kept and new blocks alike and keep their values; a run of jobs reuses the blocks.
TEST_F(ScratchMemory, VectorsKeepTheirValuesAcrossJobs) {
  const void* storage = nullptr;
  for (int job = 0; job < 3; ++job) {
    os::ScratchVector<std::uint32_t> values;
    for (std::uint32_t i = 0; i < 100000; ++i) values.push_back(i * 7u + static_cast<std::uint32_t>(job));
    for (std::uint32_t i = 0; i < 100000; ++i) {
      ASSERT_EQ(values[i], i * 7u + static_cast<std::uint32_t>(job));
    }
    if (job == 1) storage = values.data();
    if (job == 2) {
      EXPECT_EQ(values.data(), storage);
    }
  }
  os::ScratchBytes bytes(300 * kKiB);
  std::memset(bytes.data(), 1, bytes.size());
  os::ScratchBytes moved = std::move(bytes);
  EXPECT_EQ(bytes.data(), nullptr);
  EXPECT_EQ(moved.size(), 300 * kKiB);
}

}  // namespace
}  // namespace tarvi
