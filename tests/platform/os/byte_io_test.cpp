#include "platform/os/byte_io.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

// Every width at offsets 0-7: the writer's exact bytes, least significant first, and the cursor's read back.
TEST(ByteIo, EveryWidthAtEveryOffsetIsLittleEndian) {
  struct Case {
    unsigned width;
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {1, 0xA5, {0xA5}},
      {2, 0xBEEF, {0xEF, 0xBE}},
      {4, 0x04030201u, {0x01, 0x02, 0x03, 0x04}},
      {8, 0x8877665544332211ull, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
      {0, 0x3F800000u, {0x00, 0x00, 0x80, 0x3F}},  // width 0 stands for f32: 1.0f
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 8; ++at) {
      SCOPED_TRACE(testing::Message() << "width " << c.width << " at offset " << at);
      ByteWriter w;
      w.Zeros(at);
      switch (c.width) {
        case 1:
          w.U8(static_cast<std::uint8_t>(c.value));
          break;
        case 2:
          w.U16(static_cast<std::uint16_t>(c.value));
          break;
        case 4:
          w.U32(static_cast<std::uint32_t>(c.value));
          break;
        case 8:
          w.U64(c.value);
          break;
        default:
          w.F32(1.0f);
          break;
      }
      w.U8(0x5A);  // a sentinel after the value
      std::vector<std::uint8_t> expected(at, 0);
      expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
      expected.push_back(0x5A);
      ASSERT_EQ(w.bytes(), expected);

      ByteCursor r(w.bytes());
      ASSERT_TRUE(r.Skip(at));
      switch (c.width) {
        case 1:
          EXPECT_EQ(r.U8(), c.value);
          break;
        case 2:
          EXPECT_EQ(r.U16(), c.value);
          break;
        case 4:
          EXPECT_EQ(r.U32(), c.value);
          break;
        case 8:
          EXPECT_EQ(r.U64(), c.value);
          break;
        default:
          EXPECT_EQ(r.F32(), 1.0f);
          break;
      }
      EXPECT_EQ(r.offset(), expected.size() - 1);
      EXPECT_EQ(r.U8(), 0x5A);
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.remaining(), 0u);
    }
  }
}

// A read that would pass the end fails at its own offset, reads nothing, and every later read fails and
// returns zero, even one that would fit; a short Skip or Sub fails the same way.
TEST(ByteIo, ReadsPastTheEndFailOnceAndStayFailed) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    std::size_t skip_first;  // bytes read successfully first
    int op;                  // 0 U16, 1 U32, 2 U64, 3 Skip(4), 4 Sub(4)
  };
  const Case cases[] = {
      {"u16 at 5", 5, 0}, {"u32 at 3", 3, 1}, {"u64 at 0", 0, 2}, {"skip at 3", 3, 3}, {"sub at 3", 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteCursor r(bytes);
    ASSERT_TRUE(r.Skip(c.skip_first));
    switch (c.op) {
      case 0:
        EXPECT_EQ(r.U16(), 0u);
        break;
      case 1:
        EXPECT_EQ(r.U32(), 0u);
        break;
      case 2:
        EXPECT_EQ(r.U64(), 0u);
        break;
      case 3:
        EXPECT_FALSE(r.Skip(4));
        break;
      default:
        EXPECT_TRUE(r.Sub(4).empty());
        break;
    }
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.failure_offset(), c.skip_first);
    EXPECT_EQ(r.offset(), c.skip_first);
    // A byte remains (or more), yet the cursor stays failed.
    EXPECT_EQ(r.U8(), 0u);
    EXPECT_TRUE(r.Sub(0).empty());
    EXPECT_FALSE(r.Skip(0));
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.failure_offset(), c.skip_first);
  }
}

TEST(ByteIo, SubAndSkipWithinTheBytes) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  ByteCursor r(bytes);
  EXPECT_TRUE(r.Skip(2));
  const std::span<const std::uint8_t> sub = r.Sub(4);
  ASSERT_EQ(sub.size(), 4u);
  EXPECT_EQ(sub.data(), bytes.data() + 2);
  EXPECT_EQ(r.offset(), 6u);
  EXPECT_EQ(r.remaining(), 2u);
  EXPECT_EQ(r.U16(), 0x0807);
  EXPECT_TRUE(r.Sub(0).empty());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(ByteCursor(std::span<const std::uint8_t>()).remaining(), 0u);
}

// A patch that would pass the end writes nothing, at every width; one inside rewrites only its bytes.
TEST(ByteIo, PatchOutOfRangeIsRefusedAndLeavesTheBytes) {
  std::vector<std::uint8_t> bytes = {9, 9, 9};
  ByteWriter w(&bytes);
  w.U8(7);  // borrowed: appended after the bytes already there
  const std::vector<std::uint8_t> before = {9, 9, 9, 7};
  ASSERT_EQ(bytes, before);
  EXPECT_FALSE(w.PatchU8(4, 1));
  EXPECT_FALSE(w.PatchU16(3, 1));
  EXPECT_FALSE(w.PatchU32(1, 1));
  EXPECT_FALSE(w.PatchU64(0, 1));
  EXPECT_FALSE(w.PatchU32(static_cast<std::size_t>(-2), 1));  // no wrap of at + width
  EXPECT_EQ(bytes, before);
  EXPECT_TRUE(w.PatchU16(2, 0x0102));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{9, 9, 2, 1}));
  EXPECT_TRUE(w.PatchU32(0, 0xA1B2C3D4u));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
}

// A mixed record with alignment and a patched size field reads back field by field.
TEST(ByteIo, MixedRecordRoundTrip) {
  ByteWriter w;
  w.U32(0);  // size, patched
  w.U8(0xC1);
  w.AlignTo(4);
  w.U16(0xFFFE);
  w.Uint(0x0A0B0C, 3);
  w.AlignTo(8);
  w.F32(-2.5f);
  const std::uint8_t blob[] = {'a', 'b', 'c'};
  w.Bytes(blob);
  w.U64(0x0123456789ABCDEFull);
  w.AlignTo(16);
  ASSERT_TRUE(w.PatchU32(0, static_cast<std::uint32_t>(w.size())));
  const std::vector<std::uint8_t> bytes = w.Take();
  ASSERT_EQ(bytes.size(), 32u);

  ByteCursor r(bytes);
  EXPECT_EQ(r.U32(), 32u);
  EXPECT_EQ(r.U8(), 0xC1);
  EXPECT_EQ(r.Uint(3), 0u);  // the padding
  EXPECT_EQ(r.U16(), 0xFFFE);
  EXPECT_EQ(r.Uint(3), 0x0A0B0Cu);
  EXPECT_EQ(r.Uint(3), 0u);  // the padding
  EXPECT_EQ(r.F32(), -2.5f);
  std::uint8_t back[3] = {};
  EXPECT_TRUE(r.Bytes(back, sizeof(back)));
  EXPECT_EQ(back[2], 'c');
  EXPECT_EQ(r.U64(), 0x0123456789ABCDEFull);
  EXPECT_TRUE(r.Skip(r.remaining()));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.U8(), 0u);
  EXPECT_EQ(r.failure_offset(), 32u);
}

}  // namespace
}  // namespace tarvi
