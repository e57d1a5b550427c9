// The pose cache table: sizes and the carving of one block into caches.
#include "animation/pose_cache.h"

#include <array>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

// Each masked entry's size rounds up to a multiple of 16: 100 becomes 112. Only mask bits below
// the count, and below 32, add to the sum. With a size of 1, each of the 32 entries takes 16
// bytes.
TEST(PoseCacheSize, SumsTheRoundedSizesOfTheMaskedEntries) {
  const struct {
    uint32_t count, mask, size, expected;
  } cases[] = {
      {3, 0b101, 100, 224},  // entries 0 and 2, 112 bytes each
      {1, 0xFFFFFFFF, 0x80000, 0x80000},
      {6, 0xFFFFFFFF, 16, 96},
      {2, 0b100, 100, 0},  // the mask bit of entry 2 lies past the count
      {0, 0xFFFFFFFF, 100, 0},
      {40, 0xFFFFFFFF, 1, 32 * 16},  // no bit past 31
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPoseCacheSize(c.count, c.mask, c.size), c.expected)
        << c.count << " " << c.mask << " " << c.size;
  }
}

TEST(PoseCacheTable, CarvesTheMaskedEntriesOneAfterAnotherAndZeroesTheRest) {
  alignas(16) std::array<uint8_t, 224> block{};
  PoseCacheTable table;
  // Fills every entry with stale values, so the test shows that set-up rewrites entries it does
  // not carve as well.
  for (PoseCacheEntry& e : table.entries) e = {0xDEAD, block.data() + 7};  // stale contents
  // Masked entries are laid out back to back from the block's start. Entry 0 lies at offset 0, and
  // entry 2 follows at 112 because the skipped entry 1 takes no room.
  ASSERT_TRUE(InitPoseCacheTable(&table, 3, 0b101, 100, block.data()));
  EXPECT_EQ(table.entries[0].size, 112u);
  EXPECT_EQ(table.entries[0].memory, block.data());
  EXPECT_EQ(table.entries[2].size, 112u);
  EXPECT_EQ(table.entries[2].memory, block.data() + 112);
  for (uint32_t i : {1u, 3u, 4u, 5u}) {
    EXPECT_EQ(table.entries[i].size, 0u) << i;
    EXPECT_EQ(table.entries[i].memory, nullptr) << i;
  }
}

TEST(PoseCacheTable, RefusesMoreThanSixEntriesLeavingTheTableZeroed) {
  alignas(16) std::array<uint8_t, 7 * 16> block{};
  PoseCacheTable table;
  for (PoseCacheEntry& e : table.entries) e = {1, block.data()};
  // A count of 7 is refused and every entry is zeroed. A null table is refused too. A count of 6
  // is accepted, with entry 5 at 5 × 16 = 80.
  EXPECT_FALSE(InitPoseCacheTable(&table, 7, 0xFFFFFFFF, 16, block.data()));
  for (const PoseCacheEntry& e : table.entries) {
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.memory, nullptr);
  }
  EXPECT_FALSE(InitPoseCacheTable(nullptr, 1, 1, 16, block.data()));
  EXPECT_TRUE(InitPoseCacheTable(&table, 6, 0xFFFFFFFF, 16, block.data()));
  EXPECT_EQ(table.entries[5].memory, block.data() + 80);
}

}  // namespace
}  // namespace tarvi
