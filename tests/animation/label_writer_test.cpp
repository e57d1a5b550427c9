/*
 * Tests LabelWriter and its ByteBuffer. The writer appends bytes, records named label positions,
 * and leaves fix-up slots for the difference between a target label and a base label. With an
 * empty base name the difference is taken from the slot's own position. ResolveFixups later
 * patches those slots. Each fix-up case writes a block through a callback, resolves it, and reads
 * back one little-endian slot. Allocation hooks that always move or always refuse storage show two
 * things: fix-ups are patched by offset after the storage has moved, and a refused growth leaves
 * the buffer unchanged.
 */
#include "animation/label_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

// Reads width bytes starting at offset at, least significant byte first. The bytes 0x54 0x00 read
// as 84.
uint32_t readSlot(const ByteBuffer& buffer, std::size_t at, std::size_t width) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= uint32_t{buffer.start[at + i]} << (8 * i);
  return value;
}

// The ASSERT ends only this helper. That is why the cases check w.ok() after writing.
void appendBytes(LabelWriter& w, std::size_t count, uint8_t value) {
  const std::vector<uint8_t> bytes(count, value);
  ASSERT_TRUE(w.Append(bytes.data(), bytes.size()));
}

// Every case writes a block, resolves it, and reads back one slot.
struct FixupCase {
  const char* name;
  std::function<void(LabelWriter&)> write;
  std::size_t slot;
  std::size_t width;
  uint32_t expected;
  // The count ResolveFixups returns. The cases expect 1 where a 16-bit difference falls outside
  // 0..65535, and 0 everywhere else.
  int cut;  // what ResolveFixups reports
};

TEST(LabelWriter, ResolvesFixupsAsTheBlockFormatsExpect) {
  const FixupCase cases[] = {
      {"16-bit self-relative: label at 96, slot at 12",
       [](LabelWriter& w) {
         // The slot takes bytes 12 and 13, and 82 more bytes bring the end to 96. 96 - 12 = 84.
         appendBytes(w, 12, 0xAA);
         w.WriteLabelDifference16("t", "");
         appendBytes(w, 82, 0xAA);
         w.DefineLabel("t", 1);
       },
       12, 2, 84, 0},
      {"16-bit with a base label at 4",
       [](LabelWriter& w) {
         // Base b lies at 4, the slot at 12, and target t at 12 + 2 + 82 = 96. 96 - 4 = 92.
         appendBytes(w, 4, 0xAA);
         w.DefineLabel("b", 1);
         appendBytes(w, 8, 0xAA);
         w.WriteLabelDifference16("t", "b");
         appendBytes(w, 82, 0xAA);
         w.DefineLabel("t", 1);
       },
       12, 2, 92, 0},
      {"a redefined target takes the later position",
       [](LabelWriter& w) {
         // The slot takes bytes 0..3. t is first defined at 4, then again at 4 + 20 = 24, and
         // resolution uses 24.
         w.WriteLabelDifference32("t", "");
         w.DefineLabel("t", 1);
         appendBytes(w, 20, 0xAA);
         w.DefineLabel("t", 1);
       },
       0, 4, 24, 0},
      {"a target before its base gives a negative 32-bit difference",
       [](LabelWriter& w) {
         // t lies at 0 and b at 10. 0 - 10 = -10, stored in 32-bit two's complement as 0xFFFFFFF6.
         w.DefineLabel("t", 1);
         appendBytes(w, 10, 0xAA);
         w.DefineLabel("b", 1);
         w.WriteLabelDifference32("t", "b");
       },
       10, 4, 0xFFFFFFF6u, 0},
      {"a 16-bit difference of 70000 wraps to 4464 and is reported",
       [](LabelWriter& w) {
         // b lies at 0 and t at 2 + 69998 = 70000. Only 70000 - 65536 = 4464 fits in 16 bits, so
         // the slot keeps the wrapped value and the case counts once.
         w.DefineLabel("b", 1);
         w.WriteLabelDifference16("t", "b");
         appendBytes(w, 69998, 0);
         w.DefineLabel("t", 1);
       },
       0, 2, 4464, 1},
      {"a negative 16-bit difference is reported",
       [](LabelWriter& w) {
         // A self-relative slot at 4 with t at 0 gives -4. In 16 bits that is 0xFFFC, which is
         // also counted.
         w.DefineLabel("t", 1);
         appendBytes(w, 4, 0);
         w.WriteLabelDifference16("t", "");
       },
       4, 2, 0xFFFC, 1},
      {"an undefined target keeps 0",
       [](LabelWriter& w) {
         // Neither undefined name is resolved, so the slot keeps 0.
         appendBytes(w, 8, 0);
         w.WriteLabelDifference32("missing", "");
       },
       8, 4, 0, 0},
      {"an undefined named base keeps 0",
       [](LabelWriter& w) {
         w.DefineLabel("t", 1);
         w.WriteLabelDifference32("t", "missing");
       },
       0, 4, 0, 0},
      {"a label defined with alignment 16 after 17 bytes lies at 32",
       [](LabelWriter& w) {
         // The 4-byte slot plus 13 bytes makes 17. The next multiple of 16 is 32, which becomes
         // the label's position, while the buffer stays at 17 bytes.
         w.WriteLabelDifference32("t", "");
         appendBytes(w, 13, 0xAA);
         EXPECT_EQ(w.DefineLabel("t", 16), 32);
         EXPECT_EQ(w.buffer->Size(), 17u);  // defining writes nothing
       },
       0, 4, 32, 0},
  };
  for (const FixupCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer buffer;
    LabelWriter w(&buffer);
    c.write(w);
    // Resolving must leave the fix-up list empty, keep the size and put the cursor back at the
    // data end.
    ASSERT_TRUE(w.ok());
    const std::size_t size = buffer.Size();
    EXPECT_EQ(w.ResolveFixups(), c.cut);
    EXPECT_TRUE(w.fixups.empty());  // skipped fix-ups leave the list too
    EXPECT_EQ(buffer.Size(), size);
    EXPECT_EQ(buffer.cursor, buffer.dataEnd);
    EXPECT_EQ(readSlot(buffer, c.slot, c.width), c.expected);
  }
}

TEST(LabelWriter, AlignPadsWithZerosToTheNextMultiple) {
  struct Case {
    std::size_t written;
    int32_t alignment;
    std::size_t size;
  } const cases[] = {{17, 16, 32}, {16, 16, 16}, {8, 4, 8}, {9, 4, 12}, {5, 1, 5}, {0, 16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.written << " bytes, alignment " << c.alignment);
    ByteBuffer buffer;
    LabelWriter w(&buffer);
    appendBytes(w, c.written, 0xAA);
    ASSERT_TRUE(w.Align(c.alignment));
    ASSERT_EQ(buffer.Size(), c.size);
    // Only the added padding is checked, and it must be zeros.
    for (std::size_t i = c.written; i < c.size; ++i) EXPECT_EQ(buffer.start[i], 0) << i;
  }
}

TEST(LabelWriter, EachResolveHandlesOnlyTheFixupsAddedSince) {
  ByteBuffer buffer;
  LabelWriter w(&buffer);
  w.WriteLabelDifference32("t", "");
  w.DefineLabel("t", 1);
  // The first slot at 0 resolves to 4, the position of t.
  ASSERT_EQ(w.ResolveFixups(), 0);
  ASSERT_EQ(readSlot(buffer, 0, 4), 4u);
  // The cursor is back at the end: further writes continue there.
  ASSERT_TRUE(w.AppendU32(0x11223344));
  EXPECT_EQ(readSlot(buffer, 4, 4), 0x11223344u);
  // The slot lies at 8..11. Four more bytes reach 16, where t is defined again, so the slot gets
  // 16 - 8 = 8.
  w.WriteLabelDifference32("t", "");  // slot at 8, target still 4
  appendBytes(w, 4, 0xAA);
  w.DefineLabel("t", 1);  // moves the target to 16 for the new fix-up only
  ASSERT_EQ(w.ResolveFixups(), 0);
  // The slot resolved earlier stays at 4, because each fix-up is patched only in the resolve that
  // follows it.
  EXPECT_EQ(readSlot(buffer, 0, 4), 4u);  // not rewritten
  EXPECT_EQ(readSlot(buffer, 8, 4), 8u);
  EXPECT_EQ(buffer.Size(), 16u);
}

TEST(ByteBuffer, GrowsByWholeMebibytesLeavingOneSpareByte) {
  ByteBuffer buffer;
  ASSERT_TRUE(buffer.AppendU8(1));
  // The first allocation takes one mebibyte.
  EXPECT_EQ(buffer.Capacity(), 0x100000u);
  // Up to one byte short of the end: no growth.
  ASSERT_TRUE(buffer.AppendZeros(0x100000 - 2));
  EXPECT_EQ(buffer.Capacity(), 0x100000u);
  // An append that exactly fills the storage grows it.
  ASSERT_TRUE(buffer.AppendU8(2));
  EXPECT_EQ(buffer.Capacity(), 0x200000u);
  EXPECT_EQ(buffer.Size(), 0x100000u);
  EXPECT_EQ(buffer.start[0], 1);
  EXPECT_EQ(buffer.start[0xFFFFF], 2);

  // One append larger than several steps takes them all at once.
  ByteBuffer large;
  // 0x250000 bytes round up to 0x300000. An append of exactly 0x100000 bytes also takes 0x200000,
  // by the spare-byte rule.
  ASSERT_TRUE(large.AppendZeros(0x250000));
  EXPECT_EQ(large.Capacity(), 0x300000u);
  ByteBuffer exact;
  ASSERT_TRUE(exact.AppendZeros(0x100000));
  EXPECT_EQ(exact.Capacity(), 0x200000u);
}

// A reallocation that always moves the block, so a pointer kept across growth reads freed memory (which
// AddressSanitizer reports).
std::map<void*, std::size_t>& movingSizes() {
  // malloc does not report a block's size, so sizes are kept here for the copy on the next move.
  static std::map<void*, std::size_t> sizes;
  return sizes;
}
// Always returns a new block, so any pointer kept into the old storage becomes stale.
void* movingReallocate(void* block, std::size_t bytes) {
  void* moved = std::malloc(bytes);
  if (moved == nullptr) return nullptr;
  if (block != nullptr) {
    // Copies no more than the smaller of the old size and the new size.
    std::memcpy(moved, block, std::min(bytes, movingSizes()[block]));
    movingSizes().erase(block);
    std::free(block);
  }
  movingSizes()[moved] = bytes;
  return moved;
}
void* refuseReallocate(void*, std::size_t) {
  return nullptr;
}

TEST(ByteBuffer, FixupWrittenBeforeGrowthResolvesIntoTheMovedStorage) {
  ByteBuffer buffer;
  buffer.reallocate = &movingReallocate;
  LabelWriter w(&buffer);
  appendBytes(w, 12, 0xAA);
  w.WriteLabelDifference32("end", "");
  // Kept only to compare addresses, never read through.
  const uint8_t* first = buffer.start;
  // 12 + 4 + 0x180000 bytes pass one mebibyte, so the storage grows to two mebibytes and moves.
  appendBytes(w, 0x180000, 0x55);
  ASSERT_NE(buffer.start, first);
  EXPECT_EQ(buffer.Capacity(), 0x200000u);
  w.DefineLabel("end", 1);
  ASSERT_EQ(w.ResolveFixups(), 0);
  // end lies at 16 + 0x180000. Its distance from the slot at 12 is 0x180000 + 4.
  EXPECT_EQ(readSlot(buffer, 12, 4), 0x180000u + 4);
  EXPECT_EQ(buffer.start[16], 0x55);
  EXPECT_EQ(buffer.cursor, buffer.dataEnd);
  buffer.Release();
  // Clearing the size map keeps stale addresses out of later tests, since the map is static.
  movingSizes().clear();
}

TEST(ByteBuffer, RefusedGrowthLeavesTheBufferAsItWas) {
  ByteBuffer empty;
  empty.reallocate = &refuseReallocate;
  // The first allocation is refused. The buffer keeps no storage and the append reports failure.
  EXPECT_FALSE(empty.AppendU32(7));
  EXPECT_EQ(empty.start, nullptr);
  EXPECT_EQ(empty.Size(), 0u);

  ByteBuffer buffer;
  // These 16 bytes are reserved with the default allocator, before the refusing hook is installed.
  ASSERT_TRUE(buffer.Reserve(16));
  ASSERT_TRUE(buffer.AppendU32(0x01020304));
  ASSERT_TRUE(buffer.AppendZeros(8));
  buffer.reallocate = &refuseReallocate;
  LabelWriter w(&buffer);
  const uint8_t* start = buffer.start;
  EXPECT_FALSE(w.AppendZeros(4));  // 12 + 4 reaches the end of the 16 bytes: needs growth
  EXPECT_FALSE(w.ok());
  // The slot cannot be written, so no fix-up is recorded.
  EXPECT_FALSE(w.WriteLabelDifference32("t", ""));
  EXPECT_TRUE(w.fixups.empty());  // no fix-up without its slot
  EXPECT_EQ(buffer.start, start);
  EXPECT_EQ(buffer.Capacity(), 16u);
  EXPECT_EQ(buffer.Size(), 12u);
  EXPECT_EQ(buffer.cursor, buffer.dataEnd);
  EXPECT_EQ(readSlot(buffer, 0, 4), 0x01020304u);
  // Appends that fit keep working; the writer stays marked failed.
  EXPECT_TRUE(w.AppendU8(5));
  EXPECT_EQ(buffer.Size(), 13u);
  EXPECT_FALSE(w.ok());
}

TEST(LabelWriter, OwnedBufferIsFreedByFinish) {
  // A default-constructed writer owns its buffer.
  LabelWriter w;
  ASSERT_TRUE(w.ownsBuffer);
  ASSERT_NE(w.buffer, nullptr);
  w.WriteLabelDifference16("t", "");
  w.DefineLabel("t", 1);
  // Finish resolves the pending fix-up, with t at 2 and the slot at 0, reports 0 and drops the
  // owned buffer.
  EXPECT_EQ(w.Finish(), 0);
  EXPECT_EQ(w.buffer, nullptr);
  LabelWriter unfinished;  // freed by the destructor (LeakSanitizer would report it otherwise)
  ASSERT_TRUE(unfinished.AppendU32(1));
}

}  // namespace
}  // namespace tarvi
