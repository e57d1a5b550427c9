#include "platform/pvrtex/transcoder.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "platform/pvrtex/etc2_block.h"
#include "tests/platform/pvrtex/synthetic_images.h"
#include "tests/support/interrupt_at.h"

namespace tarvi::pvrtex {
namespace {

using testing::Image;
using testing::makeImage;
using testing::psnr;

const PixelType kEtc2Rgb(kFormatETC2RGB);
const PixelType kEtc2Rgba(kFormatETC2RGBA);

TranscodeJob makeJob(const Image& im, PixelType target, int quality, unsigned threads) {
  TranscodeJob job;
  job.width = im.width;
  job.height = im.height;
  job.pixels = im.rgba;
  job.target = target;
  job.quality = quality;
  job.threads = threads;
  return job;
}

std::vector<uint8_t> encode(const Image& im, PixelType target, int quality, unsigned threads = 0) {
  const TranscodeJob job = makeJob(im, target, quality, threads);
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(job.run(out, &error)) << error;
  return out;
}

std::vector<uint8_t> decode(const Image& im, PixelType format, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(decodeTexture(format, im.width, im.height, data, out, &error)) << error;
  return out;
}

TEST(TranscodeJob, RejectsInvalidJobs) {
  const Image im = makeImage("gradient", 8, 8);
  struct Case {
    const char* name;
    void (*edit)(TranscodeJob&);
    const char* message;
  };
  const Case cases[] = {
      {"source type", [](TranscodeJob& j) { j.source_type = kPixelTypeRGBA16; }, "source pixel type"},
      {"zero width", [](TranscodeJob& j) { j.width = 0; }, "size 0x8 is outside"},
      {"too tall", [](TranscodeJob& j) { j.height = 70000; }, "size 8x70000 is outside"},
      {"short pixels", [](TranscodeJob& j) { j.pixels = j.pixels.first(255); }, "255 pixel bytes"},
      {"RGB8 byte count", [](TranscodeJob& j) { j.source_type = kPixelTypeRGB8; }, "256 pixel bytes"},
      {"ETC1", [](TranscodeJob& j) { j.target = PixelType(kFormatETC1); }, "target ETC1 is not supported"},
      {"EAC R11", [](TranscodeJob& j) { j.target = PixelType(kFormatEACR11); }, "EAC R11 is not supported"},
      {"EAC RG11", [](TranscodeJob& j) { j.target = PixelType(kFormatEACRG11); },
       "EAC RG11 is not supported"},
      {"punch-through", [](TranscodeJob& j) { j.target = PixelType(kFormatETC2RGBA1); }, "1-bit alpha"},
      {"uncompressed target", [](TranscodeJob& j) { j.target = kPixelTypeRGBA8; }, "uncompressed"},
      {"quality 0", [](TranscodeJob& j) { j.quality = 0; }, "quality 0 is outside"},
      {"quality 5", [](TranscodeJob& j) { j.quality = 5; }, "quality 5 is outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscodeJob job;
    job.width = im.width;
    job.height = im.height;
    job.pixels = im.rgba;
    job.target = kEtc2Rgb;
    c.edit(job);
    std::string error;
    std::vector<uint8_t> out = {1, 2, 3};
    EXPECT_FALSE(job.run(out, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
}

// Sizes: whole blocks of 4x4, rounded up for sizes that are not multiples of 4.
TEST(TranscodeJob, LevelSizes) {
  EXPECT_EQ(transcodedSize(kEtc2Rgb, 256, 128), 16384u);
  EXPECT_EQ(transcodedSize(kEtc2Rgba, 128, 256), 32768u);
  EXPECT_EQ(transcodedSize(kEtc2Rgb, 1, 1), 8u);
  EXPECT_EQ(transcodedSize(kEtc2Rgba, 1, 1), 16u);
  EXPECT_EQ(transcodedSize(kEtc2Rgb, 13, 7), 4u * 2 * 8);
  EXPECT_EQ(transcodedSize(kEtc2Rgba, 3, 5), 1u * 2 * 16);
  EXPECT_EQ(transcodedSize(PixelType(kFormatETC1), 4, 4), 0u);
  // PVRTC: the PVRTC compressor's output size, 8 x hb x wb bytes with hb = 2 below 12 texels of height,
  // else height / 4, and wb = 2 or width / 8 (2 bpp, above 23 texels) or width / 4 (4 bpp, from 12).
  for (uint32_t w = 1; w <= 512; w *= 2)
    for (uint32_t h = 1; h <= 512; h *= 2) {
      const size_t hb = h < 12 ? 2 : h / 4;
      EXPECT_EQ(transcodedSize(PixelType(kFormatPVRTC2bppRGBA), w, h), 8 * hb * (w > 23 ? w / 8 : 2))
          << w << "x" << h;
      EXPECT_EQ(transcodedSize(PixelType(kFormatPVRTC4bppRGB), w, h), 8 * hb * (w < 12 ? 2 : w / 4))
          << w << "x" << h;
    }
  EXPECT_EQ(transcodedSize(PixelType(kFormatPVRTC4bppRGB), 24, 8), 0u);  // not a power of two
}

// Encode then decode, pinned per (image, format, quality): the PSNR (dB, RGB and alpha) each combination
// reaches. Regenerate after a deliberate encoder change with
//   build/bin/trv_tests --gtest_filter=TranscodeJob.GoldenQualityTable | grep "^    {"
// which prints the measured rows; a drop below a row's PSNR by more than the tolerance is a regression,
// a gain is reported so the table can be raised.
struct GoldenRow {
  const char* image;
  uint64_t format;
  int quality;
  double rgb_psnr;
  double alpha_psnr;  // 0 for ETC2 RGB
};
#include "tests/platform/pvrtex/transcoder_golden.inl"

TEST(TranscodeJob, GoldenQualityTable) {
  constexpr double kToleranceDb = 0.05;
  for (const GoldenRow& row : kGoldenRows) {
    const Image im = makeImage(row.image, 32, 32);
    const PixelType format(row.format);
    const std::vector<uint8_t> data = encode(im, format, row.quality);
    EXPECT_EQ(data.size(), transcodedSize(format, 32, 32));
    const std::vector<uint8_t> back = decode(im, format, data);
    const double rgb = psnr(im.rgba, back, 0, 2);
    const bool has_alpha = format.id == kFormatETC2RGBA || format.id == kFormatPVRTC2bppRGBA
                           || format.id == kFormatPVRTC4bppRGBA;
    const double alpha = has_alpha ? psnr(im.rgba, back, 3, 3) : 0.0;
    std::printf("    {\"%s\", %llu, %d, %.2f, %.2f},\n", row.image,
                static_cast<unsigned long long>(row.format), row.quality, rgb, alpha);
    EXPECT_GE(rgb, row.rgb_psnr - kToleranceDb) << row.image << " " << row.format << " q" << row.quality;
    EXPECT_LE(rgb, row.rgb_psnr + kToleranceDb) << "better than pinned: raise the row";
    EXPECT_NEAR(alpha, row.alpha_psnr, kToleranceDb) << row.image << " " << row.format << " q" << row.quality;
  }
}

// The same bytes for any thread count (and run to run).
TEST(TranscodeJob, DeterministicAcrossThreadCounts) {
  const Image im = makeImage("alpha", 40, 36);
  for (PixelType format : {kEtc2Rgb, kEtc2Rgba}) {
    const std::vector<uint8_t> one = encode(im, format, 3, 1);
    for (unsigned threads : {2u, 3u, 8u, 0u}) EXPECT_EQ(encode(im, format, 3, threads), one) << threads;
  }
}

// Sizes that are not multiples of the block decode close to their source (blocks that overhang the edge
// repeat the image, so an edge block can hold a jump from the last column back to the first).
TEST(TranscodeJob, OddSizes) {
  struct Size {
    uint32_t w, h;
  };
  for (Size s : {Size{1, 1}, Size{3, 5}, Size{13, 7}, Size{4, 1}, Size{1, 9}}) {
    for (PixelType format : {kEtc2Rgb, kEtc2Rgba}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " format " + std::to_string(format.id));
      const Image im = makeImage("ramp", s.w, s.h);
      const std::vector<uint8_t> data = encode(im, format, 2);
      ASSERT_EQ(data.size(), transcodedSize(format, s.w, s.h));
      const std::vector<uint8_t> back = decode(im, format, data);
      ASSERT_EQ(back.size(), im.rgba.size());
      EXPECT_GE(psnr(im.rgba, back, 0, 2), 34.0);
      if (format == kEtc2Rgba) {
        EXPECT_GE(psnr(im.rgba, back, 3, 3), 40.0);
      }
    }
  }
  // A single texel of a colour on the planar grid is exact.
  const Image one{1, 1, {0x82, 0x81, 0x41, 0xFF}};
  EXPECT_EQ(decode(one, kEtc2Rgba, encode(one, kEtc2Rgba, 1)), one.rgba);
}

// Encoding a level directly gives the same bytes as encoding the square that repeats its rows or columns
// and keeping the level's blocks, so a wide or tall level never needs its square encoded.
TEST(TranscodeJob, DirectEncodingMatchesTheRepeatedSquare) {
  struct Size {
    uint32_t w, h;
  };
  for (Size s : {Size{16, 8}, Size{8, 16}, Size{12, 5}, Size{3, 10}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const Image im = makeImage("noise", s.w, s.h);
    const uint32_t side = std::max(s.w, s.h);
    Image square{side, side, std::vector<uint8_t>(size_t{side} * side * 4)};
    for (uint32_t y = 0; y < side; ++y)
      for (uint32_t x = 0; x < side; ++x)
        for (int c = 0; c < 4; ++c)
          square.rgba[(y * side + x) * 4 + c] = im.rgba[((y % s.h) * s.w + (x % s.w)) * 4 + c];
    const std::vector<uint8_t> whole = encode(square, kEtc2Rgba, 1);
    const size_t square_row = (side + 3) / 4 * 16, row = (s.w + 3) / 4 * 16;
    std::vector<uint8_t> kept;
    for (uint32_t r = 0; r < (s.h + 3) / 4; ++r)
      kept.insert(kept.end(), whole.begin() + r * square_row, whole.begin() + r * square_row + row);
    EXPECT_EQ(encode(im, kEtc2Rgba, 1), kept);
  }
}

TEST(TranscodeJob, SourceLayoutsGiveTheSameBlocks) {
  const Image im = makeImage("gradient", 8, 8);
  std::vector<uint8_t> bgra(im.rgba.size()), rgb;
  for (size_t i = 0; i < im.rgba.size(); i += 4) {
    bgra[i] = im.rgba[i + 2], bgra[i + 1] = im.rgba[i + 1], bgra[i + 2] = im.rgba[i],
    bgra[i + 3] = im.rgba[i + 3];
    rgb.insert(rgb.end(), {im.rgba[i], im.rgba[i + 1], im.rgba[i + 2]});
  }
  for (PixelType format : {kEtc2Rgba, PixelType(kFormatPVRTC4bppRGBA), PixelType(kFormatPVRTC2bppRGB)}) {
    const std::vector<uint8_t> expected = encode(im, format, 1);
    for (auto [type, pixels] : {std::pair{kPixelTypeBGRA8, &bgra}, std::pair{kPixelTypeRGB8, &rgb}}) {
      TranscodeJob job;
      job.source_type = type;
      job.width = job.height = 8;
      job.pixels = *pixels;
      job.target = format;
      job.quality = 1;
      std::vector<uint8_t> out;
      ASSERT_TRUE(job.run(out, nullptr));
      EXPECT_EQ(out, expected) << format.id;  // the gradient is opaque: RGB8's alpha of 255 changes nothing
    }
  }
}

TEST(DecodeTexture, RejectsWrongSizesAndFormats) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_FALSE(decodeTexture(kEtc2Rgb, 4, 4, std::vector<uint8_t>(7), out, &error));
  EXPECT_NE(error.find("7 bytes (expected 8)"), std::string::npos) << error;
  EXPECT_FALSE(decodeTexture(kEtc2Rgb, 4, 4, std::vector<uint8_t>(9), out, &error));
  EXPECT_FALSE(decodeTexture(PixelType(kFormatEACR11), 4, 4, std::vector<uint8_t>(8), out, &error));
  EXPECT_FALSE(decodeTexture(kEtc2Rgb, 0, 4, {}, out, &error));
  EXPECT_TRUE(out.empty());
}

// Asked to stop between block rows, an ETC2 job stops there (on one thread or several) and fails with the
// interrupted message, leaving the output as it was.
TEST(TranscodeJob, AStopBetweenBlockRowsFailsTheJob) {
  const Image im = makeImage("noise", 64, 64);
  for (const unsigned threads : {1u, 4u}) {
    for (const PixelType target : {PixelType(kFormatETC2RGB), PixelType(kFormatETC2RGBA)}) {
      SCOPED_TRACE(threads);
      const TranscodeJob job = makeJob(im, target, 2, threads);
      std::vector<uint8_t> out{1, 2, 3};
      std::string error;
      {
        const tarvi::testing::InterruptAt interrupt(3);
        EXPECT_FALSE(job.run(out, &error));
        if (threads == 1) {
          EXPECT_EQ(tarvi::testing::InterruptAt::questions(), 3) << "the third of 16 rows";
        }
      }
      EXPECT_EQ(error, TranscodeJob::kInterrupted);
      EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
      const tarvi::testing::InterruptAt never(1 << 30);
      EXPECT_TRUE(job.run(out, &error)) << error;
      EXPECT_EQ(out.size(), transcodedSize(target, im.width, im.height));
    }
  }
}

}  // namespace
}  // namespace tarvi::pvrtex
