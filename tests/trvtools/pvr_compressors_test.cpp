/*
 * Tests the nvtt compressor facade: which compressor SelectCompressorForFormat returns for each
 * format number, and whether CompressorPVRETC and CompressorPVR write the same bytes that pvrtex's
 * transcoder gives for the same texels. Writes records each writeData chunk, so a test can count
 * the writes and compare their bytes. randomPlanes builds planar float input, indexed as planes[ch
 * * n + i] by the PVR reference. transcode runs a TranscodeJob to produce the reference bytes. The
 * failure cases check that the error text holds a given phrase and that nothing reached the
 * output.
 */
#include "trvtools/pvr_compressors.h"

#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "platform/pvrtex/transcoder.h"
#include "trvtools/pvr_compressor_support.h"

namespace tarvi {
namespace {

using nvtt::AlphaMode;
using nvtt::CompressionOptions;
using nvtt::Format;

// Keeps every writeData call.
class Writes final : public nvtt::OutputHandler {
 public:
  void beginImage(int, int, int, int, int, int) override {}
  // Returning false while refuse is set lets a test make the compressor fail at its write step.
  // Each accepted chunk is copied whole into calls, so a successful level shows up as exactly one
  // entry.
  bool writeData(const void* data, int size) override {
    if (refuse) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    calls.emplace_back(p, p + size);
    return true;
  }
  void endImage() override {}
  std::vector<std::vector<uint8_t>> calls;
  bool refuse = false;
};

// Quality defaults to normal, which the ETC reference encodes at transcoder quality 2.
CompressionOptions options(Format format, nvtt::Quality quality = nvtt::Quality_Normal) {
  CompressionOptions co;
  co.setFormat(format);
  co.setQuality(quality);
  return co;
}

// Four planes of random values in [0, 1] on 1/255 steps, alpha too; a few out of range when `wild`.
std::vector<float> randomPlanes(uint32_t width, uint32_t height, unsigned seed, bool wild = false) {
  // A fixed seed makes the planes reproducible, so the compressor and the reference see the same
  // values; the ETC cases seed with w * 31 + h.
  std::mt19937 random(seed);
  std::vector<float> planes(size_t{width} * height * 4);
  for (float& v : planes) v = static_cast<float>(random() % 256) / 255.0f;
  if (wild) {
    // Every seventh float is replaced, cycling by index mod 3: i = 0 gets 1.75, i = 7 gets -0.5
    // and i = 14 gets NaN, so each of the four planes receives some of each.
    for (size_t i = 0; i < planes.size(); i += 7)
      planes[i] = (i % 3 == 0) ? 1.75f : (i % 3 == 1 ? -0.5f : std::numeric_limits<float>::quiet_NaN());
  }
  return planes;
}

std::vector<uint8_t> transcode(pvrtex::PixelType source, uint32_t w, uint32_t h,
                               const std::vector<uint8_t>& px, uint64_t target, int quality) {
  pvrtex::TranscodeJob job;
  job.source_type = source;
  job.width = w;
  job.height = h;
  job.pixels = px;
  job.target = pvrtex::PixelType(target);
  job.quality = quality;
  std::vector<uint8_t> out;
  std::string error;
  // An ASSERT cannot be used in a function that returns a value. A failed run is therefore
  // reported with its error, and the caller goes on with whatever out holds.
  EXPECT_TRUE(job.run(out, &error)) << error;
  return out;
}

// BC4 and BC5 (6, 7) have the facade's own RGTC encoder and BC6 and BC7 (10, 11) its own BPTC encoder; the
// formats the library encodes itself and the unknown numbers have none.
TEST(SelectCompressorForFormat, EtcAndPvrtcFormatsGoToTheirCompressors) {
  // The loop runs past the named formats to 30, so unknown numbers are checked to yield null.
  for (int f = 0; f <= 30; ++f) {
    SCOPED_TRACE(f);
    const auto compressor = nvtt::SelectCompressorForFormat(options(static_cast<Format>(f)));
    const bool etc = f >= 13 && f <= 18, pvr = f >= 20 && f <= 23,
               own = f == 6 || f == 7 || f == 10 || f == 11;
    // The dynamic_casts check the concrete compressor type, not just that some compressor came
    // back.
    EXPECT_EQ(dynamic_cast<CompressorPVRETC*>(compressor.get()) != nullptr, etc);
    EXPECT_EQ(dynamic_cast<CompressorPVR*>(compressor.get()) != nullptr, pvr);
    // A null result is expected exactly when the format is in none of the ETC, PVRTC or
    // own-encoder groups.
    EXPECT_EQ(compressor != nullptr, etc || pvr || own);
  }
}

// The level's blocks are those of its square (rows repeated when wide, columns when tall) encoded whole and
// cropped, at every shape including sizes that are not multiples of 4 (block rows of the square round up).
TEST(CompressorPVRETC, WritesTheCroppedBlocksOfTheSquareOnce) {
  struct Case {
    uint32_t w, h;
    Format format;
    size_t bytes;
  };
  // Worked sizes: 256x128 ETC2 RGB is 64x32 blocks of 8 bytes, giving 16384. 5x3 RGBA rounds up to
  // 2x1 blocks of 16 bytes, giving 32. 13x6 RGB is 4x2 blocks of 8 bytes, giving 64.
  const Case cases[] = {
      {256, 128, nvtt::Format_ETC2_RGB, 16384}, {128, 256, nvtt::Format_ETC2_RGBA, 32768},
      {1, 1, nvtt::Format_ETC2_RGB, 8},         {6, 2, nvtt::Format_ETC2_RGB, 16},
      {2, 6, nvtt::Format_ETC2_RGBA, 32},       {5, 3, nvtt::Format_ETC2_RGBA, 32},
      {3, 9, nvtt::Format_ETC2_RGB, 24},        {13, 6, nvtt::Format_ETC2_RGB, 64},
      {7, 7, nvtt::Format_ETC2_RGBA, 64},       {1, 8, nvtt::Format_ETC2_RGB, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(c.format));
    const std::vector<float> planes = randomPlanes(c.w, c.h, c.w * 31 + c.h);
    const CompressionOptions co = options(c.format);
    Writes out;
    std::string error;
    ASSERT_TRUE(CompressorPVRETC().compress(nvtt::AlphaMode_None, static_cast<int>(c.w),
                                            static_cast<int>(c.h), 1, planes, co, out, &error))
        << error;
    // One level must arrive as a single writeData call, never split into chunks.
    ASSERT_EQ(out.calls.size(), 1u);
    EXPECT_EQ(out.calls[0].size(), c.bytes);

    // Reference: the square, encoded whole at the mapped quality (normal -> 2), then cropped.
    const uint32_t side = std::max(c.w, c.h);
    std::vector<uint8_t> square, cropped;
    ASSERT_TRUE(packSquareRGBA8(c.w, c.h, 1, planes, square, nullptr));
    pvrtex::PixelType target;
    size_t block_bytes = 0;
    ASSERT_TRUE(etcTargetForFormat(c.format, target, block_bytes, nullptr));
    // The whole square is encoded before cropping; cropSquareBlocks then keeps the block rows and
    // columns that cover w by h.
    const std::vector<uint8_t> encoded = transcode(kPixelTypeRGBA8, side, side, square, target.id, 2);
    ASSERT_TRUE(cropSquareBlocks(encoded, side, c.w, c.h, block_bytes, cropped, nullptr));
    EXPECT_EQ(out.calls[0], cropped);
  }
}

TEST(CompressorPVRETC, QualityMapsOntoTheTranscoderAndValuesAreClamped) {
  const uint32_t w = 8, h = 8;
  // The wild values check the clamping. packRGBA8 gives the reference bytes directly, because an
  // 8x8 level is already square and needs no padding or cropping.
  const std::vector<float> planes = randomPlanes(w, h, 7, /*wild=*/true);
  std::vector<uint8_t> packed;
  ASSERT_TRUE(packRGBA8(w, h, planes, packed, nullptr));
  for (int quality = 0; quality <= 3; ++quality) {
    SCOPED_TRACE(quality);
    Writes out;
    ASSERT_TRUE(CompressorPVRETC().compress(
        nvtt::AlphaMode_Transparency, w, h, 1, planes,
        options(nvtt::Format_ETC2_RGBA, static_cast<nvtt::Quality>(quality)), out, nullptr));
    ASSERT_EQ(out.calls.size(), 1u);
    // 0, 1, 2 -> 1, 2, 3; highest (3) -> 4. Out-of-range and NaN values encode as their clamped bytes.
    EXPECT_EQ(out.calls[0], transcode(kPixelTypeRGBA8, w, h, packed, pvrtex::kFormatETC2RGBA, quality + 1));
  }
}

TEST(CompressorPVRETC, RefusesWhatItCannotEncodeAndWritesNothing) {
  const std::vector<float> planes = randomPlanes(4, 4, 3);
  struct Case {
    const char* name;
    Format format;
    int w, h, depth;
    size_t floats;
    bool refuse_write;
    const char* message;
  };
  // The short-planes case passes 63 floats where 16 texels need 64. In the refused-write case, a
  // 4x4 ETC2 RGB level is one 8-byte block, which matches the refused byte count in the message.
  const Case cases[] = {
      {"ETC1", nvtt::Format_ETC1, 4, 4, 1, 64, false, "format 13 (ETC1) is not supported"},
      {"EAC R11", nvtt::Format_ETC2_R, 4, 4, 1, 64, false, "format 14 (ETC2 R, EAC R11) is not supported"},
      {"EAC RG11", nvtt::Format_ETC2_RG, 4, 4, 1, 64, false,
       "format 15 (ETC2 RG, EAC RG11) is not supported"},
      {"RGB A1", nvtt::Format_ETC2_RGB_A1, 4, 4, 1, 64, false, "1-bit alpha) is not supported"},
      {"BC1", nvtt::Format_BC1, 4, 4, 1, 64, false, "format 1 is not an ETC format"},
      {"depth 2", nvtt::Format_ETC2_RGB, 4, 2, 2, 64, false, "depth 2 is not supported"},
      {"zero width", nvtt::Format_ETC2_RGB, 0, 4, 1, 0, false, "size 0x4 is outside 1..65536"},
      {"short planes", nvtt::Format_ETC2_RGB, 4, 4, 1, 63, false, "63 floats for 16 texels"},
      {"refused write", nvtt::Format_ETC2_RGB, 4, 4, 1, 64, true, "the output refused 8 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writes out;
    out.refuse = c.refuse_write;
    std::string error;
    // first(c.floats) trims the planes passed in, so the zero-width and short cases see exactly
    // that many floats.
    EXPECT_FALSE(CompressorPVRETC().compress(nvtt::AlphaMode_None, c.w, c.h, c.depth,
                                             std::span<const float>(planes).first(c.floats),
                                             options(c.format), out, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(out.calls.empty());
  }
}

// Output sizes by the PVRTC formula (8 bytes per block; levels below the format's minimum count as the
// minimum), and the source packing: BGRA rounded with alpha, RGB truncated without.
TEST(CompressorPVR, SizesAndSourcePacking) {
  struct Case {
    Format format;
    int w, h;
    size_t bytes;
  };
  // Worked sizes: a 1x1 4bpp level counts as 8x8, which is 2x2 blocks of 8 bytes, giving 32. A
  // 64x4 2bpp level counts its height as 8, giving 8x2 blocks of 8 bytes, so 128.
  const Case cases[] = {
      {nvtt::Format_PVR_4BPP_RGB, 1, 1, 32},     {nvtt::Format_PVR_4BPP_RGB, 16, 8, 64},
      {nvtt::Format_PVR_4BPP_RGBA, 32, 32, 512}, {nvtt::Format_PVR_4BPP_RGBA, 4, 16, 64},
      {nvtt::Format_PVR_2BPP_RGB, 8, 8, 32},     {nvtt::Format_PVR_2BPP_RGB, 32, 16, 128},
      {nvtt::Format_PVR_2BPP_RGBA, 64, 4, 128},  {nvtt::Format_PVR_2BPP_RGBA, 16, 16, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const uint32_t w = static_cast<uint32_t>(c.w), h = static_cast<uint32_t>(c.h);
    const size_t n = size_t{w} * h;
    // Wild planes show that the compressor clamps out-of-range and NaN values the same way the
    // reference loop below does.
    const std::vector<float> planes = randomPlanes(w, h, static_cast<unsigned>(c.w + c.h), /*wild=*/true);
    const bool alpha = c.format == nvtt::Format_PVR_4BPP_RGBA || c.format == nvtt::Format_PVR_2BPP_RGBA;
    Writes out;
    std::string error;
    ASSERT_TRUE(CompressorPVR().compress(alpha ? nvtt::AlphaMode_Transparency : nvtt::AlphaMode_None, c.w,
                                         c.h, 1, planes, options(c.format, nvtt::Quality_Highest), out,
                                         &error))
        << error;
    ASSERT_EQ(out.calls.size(), 1u);
    EXPECT_EQ(out.calls[0].size(), c.bytes);
    const uint64_t target = c.format == nvtt::Format_PVR_2BPP_RGB    ? pvrtex::kFormatPVRTC2bppRGB
                            : c.format == nvtt::Format_PVR_4BPP_RGB  ? pvrtex::kFormatPVRTC4bppRGB
                            : c.format == nvtt::Format_PVR_2BPP_RGBA ? pvrtex::kFormatPVRTC2bppRGBA
                                                                     : pvrtex::kFormatPVRTC4bppRGBA;
    // The expected sizes are also checked against pvrtex's own size formula, not only against what
    // the compressor wrote.
    EXPECT_EQ(c.bytes, pvrtex::transcodedSize(pvrtex::PixelType(target), w, h));
    // Reference bytes: clamped channels, rounded (with alpha) or truncated (without); quality always 2.
    std::vector<uint8_t> px;
    for (size_t i = 0; i < n; ++i) {
      float v[4];
      for (int ch = 0; ch < 4; ++ch) {
        const float f = planes[ch * n + i];
        // f > 0 is false for NaN, so NaN and negative values both become 0, while values above 1
        // cap at 255.
        v[ch] = f > 0.0f ? std::min(f, 1.0f) * 255.0f : 0.0f;
      }
      // With alpha each channel is rounded to the nearest byte; without alpha the conversion
      // truncates and the alpha channel is dropped, leaving 3 bytes per texel for the RGB8 source.
      if (alpha) {
        px.insert(px.end(), {uint8_t(std::nearbyint(v[0])), uint8_t(std::nearbyint(v[1])),
                             uint8_t(std::nearbyint(v[2])), uint8_t(std::nearbyint(v[3]))});
      } else {
        px.insert(px.end(), {uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2])});
      }
    }
    EXPECT_EQ(out.calls[0],
              transcode(alpha ? pvrtex::kPixelTypeRGBA8 : pvrtex::kPixelTypeRGB8, w, h, px, target, 2));
  }
}

// Without alpha a value above 1 is clamped: truncated unclamped, 1.5 * 255 would wrap a byte to 126.
TEST(CompressorPVR, RgbValuesAboveOneStayWhite) {
  const int w = 8, h = 8;
  // Every channel of every texel is 1.5, so any value that wrapped instead of clamping would show
  // up as a dark texel.
  std::vector<float> planes(size_t{w} * h * 4, 1.5f);
  Writes out;
  ASSERT_TRUE(CompressorPVR().compress(nvtt::AlphaMode_None, w, h, 1, planes,
                                       options(nvtt::Format_PVR_4BPP_RGB), out, nullptr));
  ASSERT_EQ(out.calls.size(), 1u);
  std::vector<uint8_t> decoded;
  ASSERT_TRUE(pvrtex::decodeTexture(pvrtex::PixelType(pvrtex::kFormatPVRTC4bppRGB), w, h, out.calls[0],
                                    decoded, nullptr));
  // The decoded texels are 4 bytes each. Only the RGB channels are checked, and the bound of 250
  // leaves room for PVRTC's lossy encoding.
  for (size_t i = 0; i < decoded.size(); i += 4)
    for (int ch = 0; ch < 3; ++ch) EXPECT_GE(decoded[i + ch], 250) << "texel " << i / 4;
}

TEST(CompressorPVR, RefusesWhatItCannotEncodeAndWritesNothing) {
  const std::vector<float> planes = randomPlanes(12, 12, 5);
  struct Case {
    const char* name;
    Format format;
    int w, h;
    const char* message;
  };
  // 12x12 is a valid multiple of 4 but not a power of two, which PVRTC requires.
  const Case cases[] = {
      {"ETC2", nvtt::Format_ETC2_RGB, 8, 8, "format 16 is not a PVRTC format"},
      {"not a power of two", nvtt::Format_PVR_4BPP_RGB, 12, 12, "power-of-two sizes, not 12x12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writes out;
    std::string error;
    // The span is trimmed to w * h * 4 floats, so the float count always matches the texel count
    // and only the format or size can cause the refusal.
    EXPECT_FALSE(CompressorPVR().compress(nvtt::AlphaMode_None, c.w, c.h, 1,
                                          std::span<const float>(planes).first(size_t(c.w * c.h * 4)),
                                          options(c.format), out, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(out.calls.empty());
  }
}

}  // namespace
}  // namespace tarvi
