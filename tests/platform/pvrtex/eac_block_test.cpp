#include "platform/pvrtex/eac_block.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "platform/pvrtex/detail/eac_search.h"
#include "platform/pvrtex/etc2_block.h"
#include "tests/platform/pvrtex/eac_reference.h"

namespace tarvi::pvrtex {
namespace {

// Base 0x80, multiplier 3, table 5; texel i (= 4x + y) has index i mod 8, so the index bits read
// 000 001 010 011 100 101 110 111 twice (0x053977 0x053977).
TEST(EacBlock, DecodesHandBuiltBlock) {
  const uint8_t bytes[8] = {0x80, 0x35, 0x05, 0x39, 0x77, 0x05, 0x39, 0x77};
  uint8_t out[16];
  decodeEacBlock(bytes, out);
  const uint8_t column0[4] = {119, 107, 101, 95};   // 128 + 3 * {-3, -7, -9, -11}
  const uint8_t column1[4] = {134, 146, 152, 158};  // 128 + 3 * {2, 6, 8, 10}
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(out[4 * y + 0], column0[y]);
    EXPECT_EQ(out[4 * y + 1], column1[y]);
    EXPECT_EQ(out[4 * y + 2], column0[y]);
    EXPECT_EQ(out[4 * y + 3], column1[y]);
  }
}

// The corners of the modifier tables, with the clamp at both ends and a zero multiplier.
TEST(EacBlock, DecodesEveryTableCorner) {
  struct Case {
    uint32_t base, mult, table, index;
    int expected;
  };
  const Case cases[] = {
      {0, 15, 0, 3, 0},       // 0 - 15 * 15 clamps to 0
      {0, 15, 0, 7, 210},     // 0 + 15 * 14
      {255, 15, 13, 3, 105},  // 255 - 15 * 10
      {255, 15, 13, 7, 255},  // clamps to 255
      {100, 1, 13, 4, 100},   // the zero modifier
      {100, 0, 0, 3, 100},    // multiplier 0 keeps the base
      {128, 1, 15, 0, 125},  {128, 2, 14, 3, 110}, {128, 4, 1, 7, 176}, {10, 1, 6, 0, 6},
  };
  for (const Case& c : cases) {
    EacBlock b;
    b.set(EacBlock::kBase, c.base);
    b.set(EacBlock::kMultiplier, c.mult);
    b.set(EacBlock::kTable, c.table);
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y) b.setPixelIndex(x, y, c.index);
    uint8_t bytes[8], out[16];
    b.toBytes(bytes);
    EXPECT_EQ(bytes[0], c.base);
    EXPECT_EQ(bytes[1], (c.mult << 4) | c.table);
    decodeEacBlock(bytes, out);
    for (uint8_t v : out)
      EXPECT_EQ(v, c.expected) << c.base << " " << c.mult << " " << c.table << " " << c.index;
  }
}

// Every table's four corners (indices 0, 3, 4, 7: the smallest and largest steps down and up), as the
// format's modifier table lists them, at base 128 and multiplier 7.
TEST(EacBlock, DecodesTheCornersOfEveryTable) {
  const int corners[16][4] = {{-3, -15, 2, 14}, {-3, -13, 2, 12}, {-2, -13, 1, 12}, {-2, -13, 1, 12},
                              {-3, -12, 2, 11}, {-3, -11, 2, 10}, {-4, -11, 3, 10}, {-3, -11, 2, 10},
                              {-2, -10, 1, 9},  {-2, -10, 1, 9},  {-2, -10, 1, 9},  {-2, -10, 1, 9},
                              {-3, -10, 2, 9},  {-1, -10, 0, 9},  {-4, -9, 3, 8},   {-3, -9, 2, 8}};
  const uint32_t indices[4] = {0, 3, 4, 7};
  for (uint32_t table = 0; table < 16; ++table) {
    EacBlock b;
    b.set(EacBlock::kBase, 128);
    b.set(EacBlock::kMultiplier, 7);
    b.set(EacBlock::kTable, table);
    // Texels (0, y) take the four corners, the rest index 4.
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y) b.setPixelIndex(x, y, x == 0 ? indices[y] : 4);
    uint8_t bytes[8], out[16];
    b.toBytes(bytes);
    decodeEacBlock(bytes, out);
    for (int y = 0; y < 4; ++y)
      EXPECT_EQ(out[4 * y], 128 + 7 * corners[table][y]) << "table " << table << " corner " << y;
    EXPECT_EQ(out[1], 128 + 7 * corners[table][2]) << "table " << table;
  }
}

TEST(EacBlock, IndexFieldsAreColumnMajorFromBit47) {
  EXPECT_EQ(EacBlock::indexField(0, 0).offset, 45u);
  EXPECT_EQ(EacBlock::indexField(0, 1).offset, 42u);
  EXPECT_EQ(EacBlock::indexField(1, 0).offset, 33u);
  EXPECT_EQ(EacBlock::indexField(3, 3).offset, 0u);
}

TEST(EacBlock, EverySingleValueIsExact) {
  for (int effort = kMinEffort; effort <= kMaxEffort; ++effort)
    for (int a = 0; a < 256; ++a) {
      uint8_t in[16], bytes[8], out[16];
      std::fill(in, in + 16, static_cast<uint8_t>(a));
      encodeEacBlock(in, effort).toBytes(bytes);
      decodeEacBlock(bytes, out);
      for (uint8_t v : out) ASSERT_EQ(v, a) << "effort " << effort;
    }
}

// Blocks a table reproduces exactly (a base, a multiplier, levels of one table including both of its
// extremes) come back exactly at every effort; random blocks stay within a bound that tightens with effort.
TEST(EacBlock, EncodesRepresentableAndRandomBlocks) {
  std::mt19937 random(3);
  for (int i = 0; i < 50; ++i) {
    const int table = static_cast<int>(random() % 16), mult = 1 + static_cast<int>(random() % 4);
    const int base = 60 + static_cast<int>(random() % 136);
    uint8_t in[16], bytes[8], out[16];
    for (int p = 0; p < 16; ++p) {
      const int index = p == 0 ? 3 : (p == 9 ? 7 : static_cast<int>(random() % 8));
      in[p] = static_cast<uint8_t>(base + kEacModifiers[table][index] * mult);
    }
    encodeEacBlock(in, 1 + i % kMaxEffort).toBytes(bytes);
    decodeEacBlock(bytes, out);
    int err = 0;
    for (int p = 0; p < 16; ++p) err += (out[p] - in[p]) * (out[p] - in[p]);
    EXPECT_EQ(err, 0) << "table " << table << " mult " << mult << " base " << base;
  }
  uint64_t total[kMaxEffort + 1] = {};
  for (int i = 0; i < 200; ++i) {
    uint8_t in[16];
    for (uint8_t& v : in) v = static_cast<uint8_t>(random() % 256);
    for (int effort = kMinEffort; effort <= kMaxEffort; ++effort) {
      uint8_t bytes[8], out[16];
      encodeEacBlock(in, effort).toBytes(bytes);
      decodeEacBlock(bytes, out);
      for (int p = 0; p < 16; ++p)
        total[effort] += static_cast<uint64_t>((out[p] - in[p]) * (out[p] - in[p]));
    }
  }
  for (int effort = kMinEffort + 1; effort <= kMaxEffort; ++effort)
    EXPECT_LE(total[effort], total[effort - 1]);
  // Full-range noise: 8 levels over 0..255 leave at most about 16 levels of error per texel.
  EXPECT_LT(total[kMaxEffort] / (200 * 16), 16u * 16u);
}

// Effort 1 against the plain encoder, on blocks of every spread, including ones that clamp at 0 and 255,
// through each search this processor runs.
TEST(EacBlock, EffortOneIsThePlainEncoder) {
  for (const bool wide : {false, true}) {
    if (wide && !detail::wideEacSearchAvailable()) continue;
    const bool was = detail::useWideEacSearch(wide);
    std::mt19937 random(11);
    for (int i = 0; i < 20000; ++i) {
      // Centre anywhere, spread from 0 to 255: narrow blocks, wide ones and ones clamped at either end.
      const int spread = static_cast<int>(random() % 256) >> static_cast<int>(random() % 8);
      const int centre = static_cast<int>(random() % 256);
      uint8_t in[16];
      for (uint8_t& v : in)
        v = static_cast<uint8_t>(
            std::clamp(centre - spread / 2 + static_cast<int>(random() % (spread + 1)), 0, 255));
      ASSERT_EQ(encodeEacBlock(in, 1).word, testing::referenceEacEffortOne(in).word)
          << "block " << i << (wide ? " (wide search)" : "");
    }
    detail::useWideEacSearch(was);
  }
}

}  // namespace
}  // namespace tarvi::pvrtex
