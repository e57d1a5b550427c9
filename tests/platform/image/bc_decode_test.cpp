#include "platform/image/bc_decode.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

using Texel = std::array<int, 4>;

Texel texel(const std::uint8_t* t, int i) {
  return {t[i * 4], t[i * 4 + 1], t[i * 4 + 2], t[i * 4 + 3]};
}

TEST(BcDecode, Bc1FourColourModeInterpolatesThirds) {
  // c0 = red (0xF800) > c1 = blue (0x001F); every row's indices 0, 1, 2, 3 (0b11100100).
  const std::uint8_t block[8] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4};
  std::uint8_t out[64];
  decodeBlock(BlockFormat::kBc1, block, out);
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(texel(out, row * 4 + 0), (Texel{255, 0, 0, 255}));
    EXPECT_EQ(texel(out, row * 4 + 1), (Texel{0, 0, 255, 255}));
    EXPECT_EQ(texel(out, row * 4 + 2), (Texel{170, 0, 85, 255}));
    EXPECT_EQ(texel(out, row * 4 + 3), (Texel{85, 0, 170, 255}));
  }
}

TEST(BcDecode, Bc1ThreeColourModeHasTransparentBlackButNotInsideBc3) {
  // c0 = blue (0x001F) <= c1 = red (0xF800): index 2 is the midpoint, index 3 transparent black.
  const std::uint8_t color[8] = {0x1F, 0x00, 0x00, 0xF8, 0xE4, 0xE4, 0xE4, 0xE4};
  std::uint8_t out[64];
  decodeBlock(BlockFormat::kBc1, color, out);
  EXPECT_EQ(texel(out, 2), (Texel{127, 0, 127, 255}));
  EXPECT_EQ(texel(out, 3), (Texel{0, 0, 0, 0}));

  // The same colour block inside BC3 keeps four colours; alpha block a0 = 255 > a1 = 0 with indices
  // 0..7 over the first eight texels: 255, 0, then sevenths.
  std::uint8_t bc3[16] = {255, 0, 0x88, 0xC6, 0xFA, 0, 0, 0};
  std::copy(color, color + 8, bc3 + 8);
  decodeBlock(BlockFormat::kBc3, bc3, out);
  EXPECT_EQ(texel(out, 3), (Texel{170, 0, 85, 182}));  // c3 = (c0 + 2 c1) / 3; alpha index 3
  const int alphas[8] = {255, 0, 218, 182, 145, 109, 72, 36};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i * 4 + 3], alphas[i]) << "texel " << i;
}

TEST(BcDecode, Bc3SixValueAlphaModeAndBc2Nibbles) {
  // a0 = 0 <= a1 = 255: indices 2..5 are fifths, 6 is 0 and 7 is 255.
  std::uint8_t bc3[16] = {0, 255, 0x88, 0xC6, 0xFA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::uint8_t out[64];
  decodeBlock(BlockFormat::kBc3, bc3, out);
  const int alphas[8] = {0, 255, 51, 102, 153, 204, 0, 255};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i * 4 + 3], alphas[i]) << "texel " << i;

  std::uint8_t bc2[16] = {0x10, 0xF2};  // texels 0..3: alpha nibbles 0, 1, 2, 15
  decodeBlock(BlockFormat::kBc2, bc2, out);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[7], 17);
  EXPECT_EQ(out[11], 34);
  EXPECT_EQ(out[15], 255);
}

TEST(BcDecode, Bc4GreyAndBc5RedGreen) {
  const std::uint8_t bc4[8] = {200, 100, 0x01, 0, 0, 0, 0, 0};  // texel 0: index 1 = 100; others 200
  std::uint8_t out[64];
  decodeBlock(BlockFormat::kBc4, bc4, out);
  EXPECT_EQ(texel(out, 0), (Texel{100, 100, 100, 255}));
  EXPECT_EQ(texel(out, 1), (Texel{200, 200, 200, 255}));
  const std::uint8_t bc5[16] = {10, 20, 0, 0, 0, 0, 0, 0, 30, 40, 1, 0, 0, 0, 0, 0};
  decodeBlock(BlockFormat::kBc5, bc5, out);
  EXPECT_EQ(texel(out, 0), (Texel{10, 40, 0, 255}));
  EXPECT_EQ(texel(out, 1), (Texel{10, 30, 0, 255}));
}

TEST(BcDecode, ImageCropsPartialBlocksAndRefusesShortInput) {
  // 5 x 3 texels: two blocks across, one down. Left block red, right block green.
  std::vector<std::uint8_t> blocks = {0x00, 0xF8, 0, 0, 0, 0, 0, 0, 0xE0, 0x07, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(blockImageBytes(BlockFormat::kBc1, 5, 3), 16u);
  RgbaImage image;
  ASSERT_TRUE(decodeBlockImage(BlockFormat::kBc1, blocks, 5, 3, &image));
  ASSERT_EQ(image.pixels.size(), 5u * 3 * 4);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const Texel expected = x < 4 ? Texel{255, 0, 0, 255} : Texel{0, 255, 0, 255};
      EXPECT_EQ(texel(image.pixels.data(), y * 5 + x), expected) << x << "," << y;
    }
  }
  blocks.pop_back();
  EXPECT_FALSE(decodeBlockImage(BlockFormat::kBc1, blocks, 5, 3, &image));
}

}  // namespace
}  // namespace tarvi
