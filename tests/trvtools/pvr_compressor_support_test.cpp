/*
 * Tests the helpers that let an ETC compressor work on square images. The data path is: float
 * planes are packed into a square RGBA8 image, a format number picks the ETC2 target and its block
 * size, and the encoded square is cropped back to the level's own blocks. The last test runs that
 * whole path through the transcoder's `TranscodeJob` and compares it with encoding the level
 * directly. Each helper reports failure with false and can take an error string.
 */
#include "trvtools/pvr_compressor_support.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/pvrtex/transcoder.h"

namespace tarvi {
namespace {

// Four planes whose texel (x, y) holds red = x, green = y, blue = 0.25, alpha = 1, in 1/255 steps.
std::vector<float> coordinatePlanes(uint32_t width, uint32_t height) {
  // The planes are stored one after another (red, green, blue, alpha), each n texels long. The
  // product is taken in `size_t` so that it is not done in 32 bits.
  const size_t n = size_t{width} * height;
  std::vector<float> planes(4 * n);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = size_t{y} * width + x;
      // Red is x / 255, so it packs back to the byte x for any x below 256. The test sizes stay
      // well under that.
      planes[i] = static_cast<float>(x) / 255.0f;
      planes[n + i] = static_cast<float>(y) / 255.0f;
      planes[2 * n + i] = 0.25f;
      planes[3 * n + i] = 1.0f;
    }
  return planes;
}

TEST(PackSquareRGBA8, SquaresRepeatRowsOrColumns) {
  struct Case {
    uint32_t w, h;
  };
  // The cases cover a square, a wide size, a tall size, a single texel, a single row and a single
  // column.
  for (Case c : {Case{4, 4}, Case{8, 3}, Case{3, 8}, Case{1, 1}, Case{5, 1}, Case{1, 6}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> out;
    ASSERT_TRUE(packSquareRGBA8(c.w, c.h, 1, coordinatePlanes(c.w, c.h), out, nullptr));
    // The packed square's side is the larger of the two dimensions, for example 8 for 8x3.
    const uint32_t s = std::max(c.w, c.h);
    ASSERT_EQ(out.size(), size_t{s} * s * 4);
    for (uint32_t y = 0; y < s; ++y)
      for (uint32_t x = 0; x < s; ++x) {
        const uint8_t* p = &out[(size_t{y} * s + x) * 4];
        // Wide: row height + k is row k; tall: texel (x mod width, y).
        EXPECT_EQ(p[0], x % c.w) << x << "," << y;
        EXPECT_EQ(p[1], y % c.h) << x << "," << y;
        EXPECT_EQ(p[2], 64);  // 0.25 * 255 = 63.75
        EXPECT_EQ(p[3], 255);
      }
  }
}

TEST(PackSquareRGBA8, ClampsAndRounds) {
  const float values[] = {-0.5f,
                          0.0f,
                          0.5f,
                          1.0f,
                          1.5f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          0.998f};
  // These are traced from the values: -0.5 and NaN give 0; 0.5 * 255 = 127.5 rounds to 128; 1.5
  // and infinity clamp to 255; 0.998 * 255 = 254.49 gives 254.
  const uint8_t expected[] = {0, 0, 128, 255, 255, 0, 255, 254};
  std::vector<float> planes;
  // The same eight values fill all four planes, so every channel goes through the same clamping.
  for (int ch = 0; ch < 4; ++ch) planes.insert(planes.end(), std::begin(values), std::end(values));
  std::vector<uint8_t> out;
  ASSERT_TRUE(packSquareRGBA8(8, 1, 1, planes, out, nullptr));
  for (size_t i = 0; i < 8; ++i)
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(out[i * 4 + ch], expected[i]) << "value " << values[i];
}

TEST(PackSquareRGBA8, RejectsEmptySizesAndWrongPlaneCounts) {
  // The output is filled beforehand so the check below can show that a refused call leaves it
  // untouched.
  std::vector<uint8_t> out = {7};
  std::string error;
  EXPECT_FALSE(packSquareRGBA8(0, 4, 1, {}, out, &error));
  EXPECT_NE(error.find("is empty"), std::string::npos);
  // A 2x2 image needs 4 planes × 4 texels = 16 floats, and only 15 are given.
  EXPECT_FALSE(packSquareRGBA8(2, 2, 1, std::vector<float>(15), out, &error));
  EXPECT_NE(error.find("15 floats for 4 texels"), std::string::npos) << error;
  EXPECT_EQ(out, std::vector<uint8_t>{7});
}

TEST(PvrCompressorSupport, QualityMapping) {
  EXPECT_EQ(pvrQualityForCompressionQuality(0), 1);
  EXPECT_EQ(pvrQualityForCompressionQuality(1), 2);
  EXPECT_EQ(pvrQualityForCompressionQuality(2), 3);
  EXPECT_EQ(pvrQualityForCompressionQuality(3), 4);
  // A quality below 0 or above 3 maps to the same value as 3.
  EXPECT_EQ(pvrQualityForCompressionQuality(-1), 4);
  EXPECT_EQ(pvrQualityForCompressionQuality(9), 4);
}

// ETC2 RGB and RGBA are encoded; the formats the ETC compressor cannot write with the right block size are
// refused rather than written as ETC2 RGBA blocks counted at 8 bytes.
TEST(PvrCompressorSupport, EtcTargets) {
  pvrtex::PixelType target;
  size_t block = 0;
  ASSERT_TRUE(etcTargetForFormat(16, target, block, nullptr));
  EXPECT_EQ(target.id, pvrtex::kFormatETC2RGB);
  EXPECT_EQ(block, 8u);
  ASSERT_TRUE(etcTargetForFormat(17, target, block, nullptr));
  EXPECT_EQ(target.id, pvrtex::kFormatETC2RGBA);
  EXPECT_EQ(block, 16u);
  for (int format : {13, 14, 15, 18, 19, 20, 0, -1}) {
    std::string error;
    EXPECT_FALSE(etcTargetForFormat(format, target, block, &error)) << format;
    EXPECT_NE(error.find("not"), std::string::npos) << error;
  }
}

TEST(PvrCompressorSupport, LevelBytes) {
  // 256x128 is 64 × 32 = 2048 blocks of 4x4, and 2048 × 8 bytes = 16384.
  EXPECT_EQ(etcLevelBytes(256, 128, 8), 16384u);
  EXPECT_EQ(etcLevelBytes(128, 256, 16), 32768u);
  EXPECT_EQ(etcLevelBytes(1, 1, 8), 8u);
  // 6x5 rounds up to 2 × 2 blocks, giving 4 × 8 bytes.
  EXPECT_EQ(etcLevelBytes(6, 5, 8), 4u * 8);  // rounded up, not 1 block
}

// Crop positions: block (column, row) of the square is numbered row * blocks_per_row + column.
TEST(PvrCompressorSupport, CropKeepsTheLevelsBlocks) {
  struct Case {
    uint32_t side, w, h;
  };
  for (Case c : {Case{256, 128, 256}, Case{256, 256, 128}, Case{16, 4, 16}, Case{6, 2, 6}, Case{7, 7, 3}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // This is the number of 4x4 blocks per row of the square, rounded up: side 7 gives 2.
    const uint32_t per_row = (c.side + 3) / 4;
    std::vector<uint8_t> square(size_t{per_row} * per_row * 2);
    // Each 2-byte block holds its own number, little-endian, so the output shows which source
    // block landed where.
    for (size_t b = 0; b < square.size() / 2; ++b)
      square[2 * b] = uint8_t(b), square[2 * b + 1] = uint8_t(b >> 8);
    std::vector<uint8_t> out;
    ASSERT_TRUE(cropSquareBlocks(square, c.side, c.w, c.h, 2, out, nullptr));
    const uint32_t cols = (c.w + 3) / 4, rows = (c.h + 3) / 4;
    ASSERT_EQ(out.size(), size_t{cols} * rows * 2);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t col = 0; col < cols; ++col) {
        const size_t at = (size_t{r} * cols + col) * 2;
        // Output block (col, r) must be source block r * per_row + col, so the crop keeps the
        // top-left blocks of the square.
        EXPECT_EQ(out[at] | (out[at + 1] << 8), int(r * per_row + col)) << col << "," << r;
      }
  }
  std::vector<uint8_t> out;
  std::string error;
  // Side 8 has 2 × 2 two-byte blocks, which is 8 bytes, so a 10-byte buffer is refused. Below it,
  // a width of 9 is larger than the side of 8.
  EXPECT_FALSE(cropSquareBlocks(std::vector<uint8_t>(10), 8, 8, 8, 2, out, &error));
  EXPECT_FALSE(cropSquareBlocks(std::vector<uint8_t>(8), 8, 9, 8, 2, out, &error));
}

// The compressor's road for a wide and a tall level (square, transcode, crop) gives the level's size, and
// the same bytes as transcoding the level directly.
TEST(PvrCompressorSupport, SquareRoadMatchesDirectEncoding) {
  struct Case {
    uint32_t w, h;
    int format;
    size_t bytes;
  };
  // For 6x9 in format 17, the level is 2 × 3 blocks of 16 bytes, which is 96 bytes.
  for (Case c :
       {Case{256, 128, 16, 16384}, Case{128, 256, 17, 32768}, Case{1, 1, 16, 8}, Case{6, 9, 17, 96}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<float> planes = coordinatePlanes(c.w, c.h);
    std::vector<uint8_t> square, level;
    ASSERT_TRUE(packSquareRGBA8(c.w, c.h, 1, planes, square, nullptr));
    pvrtex::PixelType target;
    size_t block = 0;
    ASSERT_TRUE(etcTargetForFormat(c.format, target, block, nullptr));
    const uint32_t side = std::max(c.w, c.h);
    pvrtex::TranscodeJob job;
    job.width = job.height = side;
    job.pixels = square;
    job.target = target;
    job.quality = 1;
    std::vector<uint8_t> encoded, cropped, direct;
    ASSERT_TRUE(job.run(encoded, nullptr));
    ASSERT_TRUE(cropSquareBlocks(encoded, side, c.w, c.h, block, cropped, nullptr));
    EXPECT_EQ(cropped.size(), c.bytes);
    EXPECT_EQ(cropped.size(), etcLevelBytes(c.w, c.h, block));
    // The level's own texels sit in the top-left w × h corner of the square. They are copied out
    // row by row, reading rows of side × 4 bytes and writing rows of w × 4 bytes.
    std::vector<uint8_t> level_pixels(size_t{c.w} * c.h * 4);
    for (uint32_t y = 0; y < c.h; ++y)
      std::copy_n(&square[size_t{y} * side * 4], size_t{c.w} * 4, &level_pixels[size_t{y} * c.w * 4]);
    job.width = c.w;
    job.height = c.h;
    job.pixels = level_pixels;
    ASSERT_TRUE(job.run(direct, nullptr));
    EXPECT_EQ(direct, cropped);
  }
}

}  // namespace
}  // namespace tarvi
