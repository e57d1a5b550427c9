// LZ block header: size-field widths at their bounds, and the header read back field by field.
#include "trvcore/archive/lz_block.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

TEST(LzBlockHeader, WidthFollowsTheBound) {
  struct Case {
    uint64_t bound;
    bool overflow;
    unsigned size;
  };
  // Header size is one flag byte plus two equal-width size fields: a bound below 256 gives 1-byte
  // fields (3 = 1 + 2×1), up to 65535 gives 2-byte fields, up to 0xFFFFFFFF gives 4-byte fields,
  // and the overflow flag gives 8-byte fields (17).
  const Case cases[] = {{18, false, 3},    {255, false, 3},         {256, false, 5},        {65535, false, 5},
                        {65536, false, 9}, {0xFFFFFFFFu, false, 9}, {0x100000010, true, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    EXPECT_EQ(LzHeaderSize(c.bound, c.overflow), c.size);
  }
  // The worst case for the largest 32-bit input is the input plus 17, which no longer fits in 32
  // bits, so it takes the 17-byte header.
  EXPECT_EQ(LzMaxCompressedSize(0xFFFFFFFFu), 0x100000010u);
}

TEST(LzBlockHeader, EncodesAndDecodesEveryWidth) {
  struct Case {
    uint64_t bound;
    bool overflow;
    bool stored;
    uint64_t uncompressed, block_size;
    std::vector<uint8_t> bytes;
  };
  // The first byte holds the stored flag in bit 7 and the field width minus one in bits 3 to 5.
  // The sizes follow little-endian. For example, 0x88 means stored with 2-byte fields, 239 bytes
  // uncompressed and a 244-byte block (239 + 5).
  const Case cases[] = {
      {18, false, true, 1, 4, {0x80, 0x01, 0x04}},
      {117, false, false, 100, 24, {0x00, 100, 24}},
      {256, false, true, 239, 244, {0x88, 0xEF, 0x00, 0xF4, 0x00}},
      {65536, false, true, 65519, 65528, {0x98, 0xEF, 0xFF, 0, 0, 0xF8, 0xFF, 0, 0}},
      {0x100000010, true, false, 2, 3, {0x38, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    LzHeader header;
    header.stored = c.stored;
    header.uncompressed_size = c.uncompressed;
    header.block_size = c.block_size;
    // The buffer is filled with 0xEE and has room for the largest header, so the comparison after
    // the resize catches any byte written short of the returned size.
    std::vector<uint8_t> out(17, 0xEE);
    ASSERT_EQ(LzEncodeHeader(header, c.bound, c.overflow, out.data()), c.bytes.size());
    out.resize(c.bytes.size());
    EXPECT_EQ(out, c.bytes);
    LzHeader back;
    unsigned size = 0;
    ASSERT_EQ(LzDecodeHeader(&back, out.data(), static_cast<unsigned>(out.size()), &size), kLzOk);
    EXPECT_EQ(size, c.bytes.size());
    EXPECT_EQ(back.stored, c.stored);
    EXPECT_EQ(back.version, 0);
    EXPECT_EQ(back.uncompressed_size, c.uncompressed);
    EXPECT_EQ(back.block_size, c.block_size);
  }
}

// Bit 6 is ignored; the version comes back for the decoder to judge; a short or bad header is refused.
TEST(LzBlockHeader, DecodeRejectsShortAndMalformedHeaders) {
  LzHeader header;
  unsigned size = 0;
  // 0xC5 sets bit 7 (stored) and bit 6, and has 5 in its low bits (the version). Its width bits
  // are zero, so the header takes 3 bytes.
  const uint8_t flagged[] = {0xC5, 1, 4};
  ASSERT_EQ(LzDecodeHeader(&header, flagged, 3, &size), kLzOk);
  EXPECT_TRUE(header.stored);
  EXPECT_EQ(header.version, 5);
  // Width bits 1 give 2-byte fields, so this header needs all 5 bytes.
  const uint8_t wide[] = {0x08, 1, 0, 6, 0};
  EXPECT_EQ(LzDecodeHeader(&header, wide, 0, &size), kLzSizeMismatch);
  EXPECT_EQ(LzDecodeHeader(&header, wide, 4, &size), kLzSizeMismatch);
  EXPECT_EQ(LzDecodeHeader(&header, wide, 5, &size), kLzOk);
  // Width codes 2, 4, 5 and 6 are refused as corrupt even with 17 bytes available, so the refusal
  // does not come from a short buffer.
  for (const uint8_t width_bits : {uint8_t{2}, uint8_t{4}, uint8_t{5}, uint8_t{6}}) {
    std::vector<uint8_t> bytes(17, 0);
    bytes[0] = static_cast<uint8_t>(width_bits << 3);
    EXPECT_EQ(LzDecodeHeader(&header, bytes.data(), 17, &size), kLzCorrupt) << int{width_bits};
  }
}

}  // namespace
}  // namespace tarvi
