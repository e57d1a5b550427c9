// zlibFormat: the worked blocks, the empty and tiny inputs, and failures that leave nothing behind.
#include "trvcore/archive/zlibFormat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trvcore/archive/lz_compressor.h"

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
  const std::vector<uint8_t> expected = {0x00,
                                         100,
                                         24,  // attribute (compressed, W = 1), sizes
                                         0x02,
                                         0x00,
                                         0x00,
                                         0x80,  // control: item 1 is a match, guard bit
                                         0x41,  // literal
                                         static_cast<uint8_t>(match),
                                         static_cast<uint8_t>(match >> 8),
                                         static_cast<uint8_t>(match >> 16),
                                         static_cast<uint8_t>(match >> 24),  // match: offset 1, length 91
                                         0x41,
                                         0x41,
                                         0x41,
                                         0x41,
                                         0x41,
                                         0x41,
                                         0x41,
                                         0x41,  // tail literals
                                         0x00,
                                         0x00,
                                         0x00,
                                         0x00};  // end marker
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

TEST(zlibFormat, EmptyAndNullArguments) {
  const zlibFormat format;
  void* block = reinterpret_cast<void*>(0x1);
  unsigned size = 99;
  const uint8_t byte = 7;
  EXPECT_TRUE(format.Compress(&byte, &block, 0, &size));
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(format.Compress(nullptr, &block, 1, &size));
  EXPECT_FALSE(format.Compress(&byte, nullptr, 1, &size));
  EXPECT_FALSE(format.Compress(&byte, &block, 1, nullptr));

  const std::vector<uint8_t> one = {0x80, 0x01, 0x04, 0x41};
  uint8_t out[2] = {0xEE, 0xEE};
  EXPECT_FALSE(format.Decompress(nullptr, out, 4, 1));
  EXPECT_TRUE(format.Decompress(one.data(), out, 0, 0));   // an empty file
  EXPECT_FALSE(format.Decompress(one.data(), out, 0, 1));  // nothing to give the byte
  EXPECT_FALSE(format.Decompress(one.data(), out, 4, 0));  // the block holds a byte
  EXPECT_FALSE(format.Decompress(one.data(), out, 4, 2));  // and only one
  EXPECT_FALSE(format.Decompress(one.data(), nullptr, 4, 1));
  EXPECT_EQ(out[1], 0xEE);
  EXPECT_TRUE(format.Decompress(one.data(), out, 4, 1));
  EXPECT_EQ(out[0], 0x41);
}

// Every allocation Compress makes (work buffer, match-finder tables, result) may fail: each failure
// gives false with the outputs untouched, and everything already allocated is released (the leak
// checker of the sanitizer build sees any miss).
int g_allocations_left = 0;
int g_live_blocks = 0;
void* failingAllocate(std::size_t size) {
  if (g_allocations_left-- <= 0) return nullptr;
  ++g_live_blocks;
  return std::malloc(size);
}
void countingRelease(void* block) {
  if (block != nullptr) --g_live_blocks;
  std::free(block);
}

TEST(zlibFormat, AllocationFailureReturnsFalseAndReleasesEverything) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "mesh_" + std::to_string(i % 9);
  const zlibFormat format;
  bool succeeded = false;
  for (int allowed = 0; allowed < 8 && !succeeded; ++allowed) {
    SCOPED_TRACE(allowed);
    g_allocations_left = allowed;
    g_live_blocks = 0;
    zlibFormat::SetMemoryHooks(&failingAllocate, &countingRelease);
    void* block = reinterpret_cast<void*>(0x1);
    unsigned size = 99;
    succeeded = format.Compress(text.data(), &block, static_cast<unsigned>(text.size()), &size);
    zlibFormat::SetMemoryHooks(nullptr, nullptr);
    if (succeeded) {
      EXPECT_GE(allowed, 4);  // work buffer, two tables, result
      EXPECT_EQ(g_live_blocks, 1);
      std::vector<uint8_t> out(text.size());
      EXPECT_TRUE(format.Decompress(block, out.data(), size, static_cast<unsigned>(out.size())));
      EXPECT_TRUE(std::equal(out.begin(), out.end(), text.begin()));
      std::free(block);
    } else {
      EXPECT_EQ(block, reinterpret_cast<void*>(0x1));
      EXPECT_EQ(size, 99u);
      EXPECT_EQ(g_live_blocks, 0);
    }
  }
  EXPECT_TRUE(succeeded);
}

// A compressor kept by the caller gives the blocks of fresh ones.
TEST(zlibFormat, CallerCompressorGivesTheSameBlocks) {
  const zlibFormat format;
  LzCompressor compressor;
  for (unsigned seed = 0; seed < 6; ++seed) {
    std::string text;
    for (int i = 0; i < 50 + static_cast<int>(seed) * 300; ++i)
      text += "bone" + std::to_string((i * seed) % 13);
    void* fresh = nullptr;
    void* kept = nullptr;
    unsigned fresh_size = 0, kept_size = 0;
    ASSERT_TRUE(format.Compress(text.data(), &fresh, static_cast<unsigned>(text.size()), &fresh_size));
    ASSERT_TRUE(
        format.Compress(text.data(), &kept, static_cast<unsigned>(text.size()), &kept_size, compressor));
    ASSERT_EQ(fresh_size, kept_size);
    EXPECT_EQ(std::memcmp(fresh, kept, fresh_size), 0);
    std::free(fresh);
    std::free(kept);
  }
}

}  // namespace
}  // namespace tarvi
