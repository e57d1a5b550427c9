#include "platform/pvrtex/pvrtc_block.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pvrtex/transcoder.h"
#include "tests/platform/pvrtex/synthetic_images.h"

namespace tarvi::pvrtex {
namespace {

using Bytes = std::array<uint8_t, 8>;

// An image of identical blocks (every texel's blend is then the block's own colours).
std::vector<uint8_t> repeatBlock(const Bytes& block, size_t count) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < count; ++i) data.insert(data.end(), block.begin(), block.end());
  return data;
}

std::array<int, 4> texelAt(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
  const uint8_t* p = &rgba[(size_t{y} * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// 4 bpp, colour word 0x83FFFC00: A opaque R5 31 G5 0 B4 0 (red), B opaque R5 0 G5 31 B5 31 (cyan), standard
// modulation. Modulation 0xE4E4E4E4 gives texel (x, y) the value x: weights 0, 3/8, 5/8, 1.
TEST(PvrtcBlock, DecodesHandBuiltOpaqueBlock) {
  const Bytes block = {0xE4, 0xE4, 0xE4, 0xE4, 0x00, 0xFC, 0xFF, 0x83};
  const PvrtcImageDesc desc{8, 8, false};
  std::vector<uint8_t> out(8 * 8 * 4);
  ASSERT_TRUE(decodePvrtcImage(desc, repeatBlock(block, 4).data(), out.data()));
  const std::array<int, 4> expected[4] = {
      {255, 0, 0, 255}, {159, 96, 96, 255}, {96, 159, 159, 255}, {0, 255, 255, 255}};
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(texelAt(out, 8, x, y), expected[x % 4]) << x << "," << y;
  const PvrtcBlock b = PvrtcBlock::fromBytes(block.data());
  EXPECT_EQ(b.get(PvrtcBlock::kAR5), 31u);
  EXPECT_EQ(b.get(PvrtcBlock::kBG5), 31u);
  EXPECT_EQ(b.get(PvrtcBlock::kBB5), 31u);
  EXPECT_EQ(b.get(PvrtcBlock::kModeFlag), 0u);
}

// Translucent A: A3 7, R4 15, G4 0, B3 7 (0x7F0E): alpha widens to 14 of 15 (238), R and B to 255.
// Punch-through (mode flag set): value 1 blends half way, value 2 blends half way with alpha 0.
TEST(PvrtcBlock, DecodesTranslucentAndPunchThroughBlocks) {
  const PvrtcImageDesc desc{8, 8, false};
  std::vector<uint8_t> out(8 * 8 * 4);
  const Bytes translucent = {0x00, 0x00, 0x00, 0x00, 0x0E, 0x7F, 0xFF, 0x83};
  ASSERT_TRUE(decodePvrtcImage(desc, repeatBlock(translucent, 4).data(), out.data()));
  EXPECT_EQ(texelAt(out, 8, 5, 6), (std::array<int, 4>{255, 0, 255, 238}));
  // Same colours as the opaque block above, mode flag set, modulation 0xE4 per row.
  const Bytes punch = {0xE4, 0xE4, 0xE4, 0xE4, 0x01, 0xFC, 0xFF, 0x83};
  ASSERT_TRUE(decodePvrtcImage(desc, repeatBlock(punch, 4).data(), out.data()));
  EXPECT_EQ(texelAt(out, 8, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(texelAt(out, 8, 1, 0), (std::array<int, 4>{128, 128, 128, 255}));
  EXPECT_EQ(texelAt(out, 8, 2, 0), (std::array<int, 4>{128, 128, 128, 0}));
  EXPECT_EQ(texelAt(out, 8, 3, 0), (std::array<int, 4>{0, 255, 255, 255}));
}

// Colours blend bilinearly between block centres and wrap at the edges: block (0, 0) red, the other three
// black (colour word 0x80008000), modulation 0.
TEST(PvrtcBlock, BlendsBetweenBlockCentresAndWraps) {
  const PvrtcImageDesc desc{8, 8, false};
  const Bytes red = {0, 0, 0, 0, 0x00, 0xFC, 0x00, 0x80};
  const Bytes black = {0, 0, 0, 0, 0x00, 0x80, 0x00, 0x80};
  std::vector<uint8_t> data = repeatBlock(red, 1);
  for (int i = 0; i < 3; ++i) data.insert(data.end(), black.begin(), black.end());
  std::vector<uint8_t> out(8 * 8 * 4);
  ASSERT_TRUE(decodePvrtcImage(desc, data.data(), out.data()));
  EXPECT_EQ(texelAt(out, 8, 2, 2)[0], 255);  // the block's centre: all weight on block (0, 0)
  EXPECT_EQ(texelAt(out, 8, 4, 2)[0], 127);  // half way to block (1, 0): 31 * 8 / 16 -> 124 | 124 >> 5
  EXPECT_EQ(texelAt(out, 8, 0, 0)[0], 63);   // a quarter, wrapping to blocks (1, 1), (1, 0), (0, 1)
  EXPECT_EQ(texelAt(out, 8, 0, 2)[0], 127);  // half way, wrapping to block (1, 0)
  EXPECT_EQ(texelAt(out, 8, 6, 6)[0], 0);    // the centre of block (1, 1)
}

// 2 bpp: one bit per texel of the 8x4 block (0 = A, 1 = B); the interpolated mode is refused.
TEST(PvrtcBlock, DecodesTwoBppAndRefusesInterpolatedModulation) {
  const PvrtcImageDesc desc{16, 8, true};
  const Bytes block = {0x0F, 0xF0, 0x00, 0xFF, 0x00, 0xFC, 0xFF, 0x83};
  std::vector<uint8_t> out(16 * 8 * 4);
  ASSERT_TRUE(decodePvrtcImage(desc, repeatBlock(block, 4).data(), out.data()));
  const std::array<int, 4> red = {255, 0, 0, 255}, cyan = {0, 255, 255, 255};
  EXPECT_EQ(texelAt(out, 16, 0, 0), cyan);   // bit 0
  EXPECT_EQ(texelAt(out, 16, 4, 0), red);    // bit 4
  EXPECT_EQ(texelAt(out, 16, 4, 1), cyan);   // bit 12
  EXPECT_EQ(texelAt(out, 16, 3, 1), red);    // bit 11
  EXPECT_EQ(texelAt(out, 16, 10, 2), red);   // bit 18 of the next block
  EXPECT_EQ(texelAt(out, 16, 15, 7), cyan);  // bit 31
  Bytes interpolated = block;
  interpolated[4] = 0x01;
  EXPECT_FALSE(decodePvrtcImage(desc, repeatBlock(interpolated, 4).data(), out.data()));
}

TEST(PvrtcBlock, TwiddledBlockOrder) {
  struct Case {
    uint32_t bx, by, wx, wy, index;
  };
  const Case cases[] = {{0, 0, 4, 4, 0}, {0, 1, 4, 4, 1}, {1, 0, 4, 4, 2},  {1, 1, 4, 4, 3},
                        {0, 2, 4, 4, 4}, {2, 0, 4, 4, 8}, {3, 3, 4, 4, 15}, {2, 0, 4, 2, 4},
                        {3, 1, 4, 2, 7}, {1, 3, 2, 4, 7}, {0, 5, 2, 8, 9}};
  for (const Case& c : cases)
    EXPECT_EQ(pvrtcBlockIndex(c.bx, c.by, c.wx, c.wy), c.index)
        << c.bx << "," << c.by << " of " << c.wx << "x" << c.wy;
}

std::vector<uint8_t> encodeImage(const testing::Image& im, uint64_t format, int quality, unsigned threads) {
  TranscodeJob job;
  job.width = im.width;
  job.height = im.height;
  job.pixels = im.rgba;
  job.target = PixelType(format);
  job.quality = quality;
  job.threads = threads;
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(job.run(out, &error)) << error;
  return out;
}

std::vector<uint8_t> decodeImage(const testing::Image& im, uint64_t format,
                                 const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(decodeTexture(PixelType(format), im.width, im.height, data, out, &error)) << error;
  return out;
}

// A texture of one colour on the 5-bit grid comes back exactly in every PVRTC format and at every quality;
// an opaque one stays opaque in the RGBA formats.
TEST(PvrtcEncoder, SingleColourRoundTrip) {
  for (uint64_t format :
       {kFormatPVRTC2bppRGB, kFormatPVRTC2bppRGBA, kFormatPVRTC4bppRGB, kFormatPVRTC4bppRGBA})
    for (int quality = 1; quality <= 4; ++quality) {
      testing::Image im{16, 8, {}};
      for (int i = 0; i < 16 * 8; ++i) im.rgba.insert(im.rgba.end(), {132, 33, 255, 255});  // 5-bit 16, 4, 31
      EXPECT_EQ(decodeImage(im, format, encodeImage(im, format, quality, 0)), im.rgba)
          << "format " << format << " quality " << quality;
    }
}

TEST(PvrtcEncoder, DeterministicAcrossThreadCounts) {
  const testing::Image im = testing::makeImage("alpha", 32, 64);
  for (uint64_t format : {kFormatPVRTC2bppRGBA, kFormatPVRTC4bppRGB}) {
    const std::vector<uint8_t> one = encodeImage(im, format, 3, 1);
    for (unsigned threads : {2u, 5u, 0u}) EXPECT_EQ(encodeImage(im, format, 3, threads), one) << threads;
  }
}

// Levels below the grid's minimum repeat up to it: 1x1 and 4x2 give one 8x8 (or 16x8) grid, and decode to
// their own size close to the source.
TEST(PvrtcEncoder, SmallAndNonSquareLevels) {
  struct Case {
    uint32_t w, h;
    uint64_t format;
    size_t bytes;
    double min_psnr;  // a 4x2 level repeats with a period of 4 x 2 texels: hard for blended colours
  };
  const Case cases[] = {{1, 1, kFormatPVRTC4bppRGBA, 32, 30},   {4, 2, kFormatPVRTC4bppRGB, 32, 12},
                        {1, 1, kFormatPVRTC2bppRGB, 32, 30},    {64, 8, kFormatPVRTC2bppRGBA, 128, 22},
                        {8, 32, kFormatPVRTC4bppRGBA, 128, 24}, {32, 8, kFormatPVRTC4bppRGB, 128, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(c.format));
    const testing::Image im = testing::makeImage("waves", c.w, c.h);
    const std::vector<uint8_t> data = encodeImage(im, c.format, 2, 0);
    EXPECT_EQ(data.size(), c.bytes);
    EXPECT_EQ(data.size(), transcodedSize(PixelType(c.format), c.w, c.h));
    const std::vector<uint8_t> back = decodeImage(im, c.format, data);
    ASSERT_EQ(back.size(), im.rgba.size());
    EXPECT_GE(testing::psnr(im.rgba, back, 0, 2), c.min_psnr);
  }
  TranscodeJob job;
  const testing::Image odd = testing::makeImage("waves", 3, 5);
  job.width = 3;
  job.height = 5;
  job.pixels = odd.rgba;
  job.target = PixelType(kFormatPVRTC4bppRGB);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(job.run(out, &error));
  EXPECT_NE(error.find("power-of-two"), std::string::npos) << error;
  EXPECT_EQ(transcodedSize(PixelType(kFormatPVRTC4bppRGB), 3, 5), 0u);
}

}  // namespace
}  // namespace tarvi::pvrtex
