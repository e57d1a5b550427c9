#include "platform/nvtt/rgtc_block.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/bc_decode.h"

namespace tarvi::nvtt {
namespace {

// A plain reading of one stored BC4 block: ends in bytes 0 and 1, the 48 index bits little-endian from
// byte 2, three per texel.
void plainDecode(const std::uint8_t* block, std::uint8_t out[16]) {
  const int e0 = block[0], e1 = block[1];
  int palette[8] = {e0, e1, 0, 0, 0, 0, 0, 255};
  if (e0 > e1) {
    for (int k = 1; k <= 6; ++k) palette[k + 1] = ((7 - k) * e0 + k * e1) / 7;
  } else {
    for (int k = 1; k <= 4; ++k) palette[k + 1] = ((5 - k) * e0 + k * e1) / 5;
  }
  for (int i = 0; i < 16; ++i) {
    const int bit = 16 + 3 * i;
    int index = 0;
    for (int b = 0; b < 3; ++b) index |= ((block[(bit + b) / 8] >> ((bit + b) % 8)) & 1) << b;
    out[i] = static_cast<std::uint8_t>(palette[index]);
  }
}

int squaredError(const std::uint8_t a[16], const std::uint8_t b[16]) {
  int sum = 0;
  for (int i = 0; i < 16; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

// Deterministic pseudo-random blocks of several kinds.
std::vector<std::array<std::uint8_t, 16>> testBlocks() {
  std::vector<std::array<std::uint8_t, 16>> blocks;
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 24;
  };
  for (int n = 0; n < 400; ++n) {
    std::array<std::uint8_t, 16> b{};
    const int kind = n % 4;
    const int base = static_cast<int>(next());
    for (int i = 0; i < 16; ++i) {
      int v = 0;
      if (kind == 0) v = static_cast<int>(next());                                  // noise
      if (kind == 1) v = base + (i % 4) * 9 - 10;                                   // gradient
      if (kind == 2) v = (next() & 7) == 0 ? ((next() & 1) != 0 ? 0 : 255) : base;  // extremes mixed in
      if (kind == 3) v = base + static_cast<int>(next() % 13) - 6;                  // narrow range
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
    blocks.push_back(b);
  }
  return blocks;
}

TEST(RgtcBlock, FieldsSitWhereTheBlockKeepsThem) {
  RgtcBlock b;
  b.set(RgtcBlock::kEnd0, 0xA5);
  b.set(RgtcBlock::kEnd1, 0x3C);
  b.set(RgtcBlock::indexField(0), 7);
  b.set(RgtcBlock::indexField(15), 5);
  std::uint8_t bytes[8];
  b.toBytes(bytes);
  EXPECT_EQ(bytes[0], 0xA5);
  EXPECT_EQ(bytes[1], 0x3C);
  EXPECT_EQ(bytes[2], 0x07);  // texel 0: bits 16-18
  EXPECT_EQ(bytes[7], 0xA0);  // texel 15: bits 61-63
  EXPECT_EQ(RgtcBlock::fromBytes(bytes).word, b.word);
}

TEST(RgtcBlock, OneAndTwoValueBlocksAreExact) {
  const std::uint8_t pairs[][2] = {{0, 0}, {255, 255}, {17, 17}, {0, 255}, {10, 11}, {200, 3}, {128, 129}};
  for (const auto& pair : pairs) {
    std::uint8_t values[16];
    for (int i = 0; i < 16; ++i) values[i] = pair[(i * 7) % 3 == 0 ? 1 : 0];
    for (bool thorough : {false, true}) {
      std::uint8_t bytes[8], decoded[16];
      encodeRgtcBlock(values, thorough).toBytes(bytes);
      plainDecode(bytes, decoded);
      EXPECT_EQ(squaredError(values, decoded), 0) << int(pair[0]) << ", " << int(pair[1]) << " " << thorough;
    }
  }
}

// Every texel of the fast encoding lies within half a palette step (plus the division's rounding) of its
// value; the thorough encoding is never worse than the fast one over a block, and better over the set.
TEST(RgtcBlock, ErrorBoundsPerBlock) {
  long long fast_total = 0, thorough_total = 0;
  for (const auto& b : testBlocks()) {
    const auto [lo, hi] = std::minmax_element(b.begin(), b.end());
    const int step_bound = (*hi - *lo + 13) / 14 + 1;
    std::uint8_t fast_bytes[8], thorough_bytes[8], fast[16], thorough[16];
    encodeRgtcBlock(b.data(), false).toBytes(fast_bytes);
    encodeRgtcBlock(b.data(), true).toBytes(thorough_bytes);
    plainDecode(fast_bytes, fast);
    plainDecode(thorough_bytes, thorough);
    for (int i = 0; i < 16; ++i) ASSERT_LE(std::abs(fast[i] - b[static_cast<std::size_t>(i)]), step_bound);
    const int fast_error = squaredError(b.data(), fast), thorough_error = squaredError(b.data(), thorough);
    ASSERT_LE(thorough_error, fast_error);
    fast_total += fast_error;
    thorough_total += thorough_error;
    // The same bytes on every run.
    std::uint8_t again[8];
    encodeRgtcBlock(b.data(), true).toBytes(again);
    ASSERT_TRUE(std::equal(again, again + 8, thorough_bytes));
  }
  EXPECT_LT(thorough_total, fast_total);
}

// Whole images: BC4 blocks of red, BC5 blocks of red then green, decoding (with the engine's decoder) within
// the block bounds; partial blocks repeat the edge.
TEST(RgtcBlock, ImagesDecodeThroughTheBlockDecoder) {
  const int w = 10, h = 6;
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      rgba.insert(rgba.end(),
                  {std::uint8_t(x * 25), std::uint8_t(255 - y * 40), std::uint8_t(7), std::uint8_t(9)});
  for (int channels : {1, 2}) {
    const std::vector<std::uint8_t> blocks = encodeRgtcImage(rgba, w, h, channels, true);
    ASSERT_EQ(blocks.size(), 3u * 2u * 8u * static_cast<std::size_t>(channels));
    RgbaImage decoded;
    ASSERT_TRUE(
        decodeBlockImage(channels == 1 ? BlockFormat::kBc4 : BlockFormat::kBc5, blocks, w, h, &decoded));
    for (int i = 0; i < w * h; ++i) {
      for (int c = 0; c < channels; ++c) {
        const std::size_t at = static_cast<std::size_t>(i) * 4 + static_cast<std::size_t>(c);
        EXPECT_LE(std::abs(decoded.pixels[at] - rgba[at]), 6) << "texel " << i << " channel " << c;
      }
    }
  }
}

}  // namespace
}  // namespace tarvi::nvtt
