// zlibFormat: the worked blocks, the empty and tiny inputs, and failures that leave nothing behind.
#include "trvcore/zlibFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "trvcore/lz_compressor.h"

namespace tarvi {
namespace {

std::vector<uint8_t> pack(const std::vector<uint8_t>& input) {
  zlibFormat format;
  void* block = nullptr;
  unsigned size = 0;
  EXPECT_TRUE(format.Compress(input.data(), &block, static_cast<unsigned>(input.size()), &size));
  std::vector<uint8_t> out(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
  std::free(block);
  return out;
}

bool unpack(const std::vector<uint8_t>& block, size_t size, std::vector<uint8_t>* out) {
  out->assign(size, 0xCD);
  return zlibFormat().Decompress(block.data(), out->data(), static_cast<unsigned>(block.size()),
                                 static_cast<unsigned>(size));
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST(zlibFormat, OneByteIsAFourByteStoredBlock) {
  const std::vector<uint8_t> block = pack({0x41});
  EXPECT_EQ(block, (std::vector<uint8_t>{0x80, 0x01, 0x04, 0x41}));
  std::vector<uint8_t> out;
  ASSERT_TRUE(unpack(block, 1, &out));
  EXPECT_EQ(out[0], 0x41);
}

// 100 bytes of 'A': header, one control word, a literal, a 4-byte match of length 91 at offset 1, the
// 8 tail literals and the end marker.
TEST(zlibFormat, HundredEqualBytesPackToTwentyFourBytes) {
  const std::vector<uint8_t> input(100, 0x41);
  const std::vector<uint8_t> block = pack(input);
  const uint32_t match = 1u * 2048 + (91 - 3) * 8 + 7;
  const std::vector<uint8_t> expected = {
      0x00, 100, 24,                                        // attribute (compressed, W = 1), sizes
      0x02, 0x00, 0x00, 0x80,                               // control: item 1 is a match, guard bit
      0x41,                                                 // literal
      static_cast<uint8_t>(match), static_cast<uint8_t>(match >> 8), static_cast<uint8_t>(match >> 16),
      static_cast<uint8_t>(match >> 24),                    // match: offset 1, length 91
      0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41,       // tail literals
      0x00, 0x00, 0x00, 0x00};                              // end marker
  EXPECT_EQ(block, expected);
  std::vector<uint8_t> out;
  ASSERT_TRUE(unpack(block, input.size(), &out));
  EXPECT_EQ(out, input);
}

// Incompressible inputs are stored; the size-field width follows the bound n + 17: 1 byte up to 255,
// 2 bytes up to 65535, else 4.
TEST(zlibFormat, StoredBlocksTakeTheirWidthFromTheBound) {
  struct Case {
    size_t n;
    uint8_t attribute;
    size_t header;
  };
  const Case cases[] = {{238, 0x80, 3}, {239, 0x88, 5}, {65518, 0x88, 5}, {65519, 0x98, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::vector<uint8_t> input = randomBytes(c.n, static_cast<unsigned>(c.n));
    const std::vector<uint8_t> block = pack(input);
    ASSERT_EQ(block.size(), c.n + c.header);
    EXPECT_EQ(block[0], c.attribute);
    const size_t width = (c.header - 1) / 2;
    uint64_t uncompressed = 0, size = 0;
    for (size_t i = 0; i < width; ++i) {
      uncompressed |= uint64_t{block[1 + i]} << (8 * i);
      size |= uint64_t{block[1 + width + i]} << (8 * i);
    }
    EXPECT_EQ(uncompressed, c.n);
    EXPECT_EQ(size, block.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), block.begin() + static_cast<long>(c.header)));
    std::vector<uint8_t> out;
    ASSERT_TRUE(unpack(block, c.n, &out));
    EXPECT_EQ(out, input);
  }
}

}  // namespace
}  // namespace tarvi
