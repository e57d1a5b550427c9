/*
 * Drives ImageConv end to end through its setters and DoConvert, then reads each written texture
 * back with the KTX or DDS reader and checks header fields, byte sizes, decoded pixels, both
 * captured streams and the directory's contents. The helpers build source images with stb or
 * OpenEXR and model what the converter hands its encoder: a vertically flipped image padded to
 * powers of two with transparent black, and a gamma-correct 2x2 mip filter. Decoded levels are
 * compared with these models against PSNR floors. The failure cases expect DoConvert to return
 * true, print a message and a reason, and leave the directory as it was. Two globals feed an
 * interrupt callback, which its test must reset before each run and unset at the end.
 */
#include "trvtools/tarviImageConv.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>

#include <ImfRgbaFile.h>
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "platform/image/dds_reader.h"
#include "platform/os/interrupt_check.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/requirements.h"
#include "tests/support/texture_test_support.h"
#include "trvcore/render/ktx_reader.h"

namespace tarvi {
namespace {

using testing::crop;
using testing::DdsSpec;
using testing::TempDir;

// Result of one DoConvert call together with everything it printed. out holds stdout, where
// progress, the elapsed time and library errors appear; err holds stderr, where the converter's
// failure messages and their reasons appear.
struct Outcome {
  bool result = false;
  std::string out, err;
};

// Configures the converter as convertTextureToPlatform does and runs it, capturing both streams.
Outcome convert(const std::string& input, const std::string& output, int platform, bool only_alpha = false,
                bool auto_detect_alpha = true, int quality = 0, bool dds10 = false) {
  // A fresh converter for each call, so no setting carries over between cases.
  ImageConv conv;
  // The DDS10 switch is set even in alpha-only mode; only the settings inside the branch below
  // depend on the mode.
  conv.SetOutputFormatDDS10(dds10);
  conv.SetInputFile(input.c_str());
  // In alpha-only mode no output, platform, quality or alpha detection is set, and DoConvert(true)
  // only reports whether the input has alpha, which isAlpha relies on.
  if (!only_alpha) {
    conv.SetOutputFile(output.c_str());
    conv.SetIsNormalmap(false);
    conv.SetTargetPlatform(platform);
    conv.SetWrapRepeat(false);
    conv.SetAutoDetectAlpha(auto_detect_alpha);
    conv.SetQuality(quality);
  }
  Outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both streams are captured around DoConvert alone, so the checks see only what the conversion
  // printed.
  o.result = conv.DoConvert(only_alpha);
  // Flushing first moves text still held in the C stdio buffer into the capture before it is read
  // back.
  std::fflush(stdout);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// Alpha-only run, so the empty output name and platform 0 are never used. The AlphaDetection cases
// expect true for missing and undecodable inputs as well as for images with alpha.
bool isAlpha(const std::string& input) {
  return convert(input, "", 0, true).result;
}

// A smooth w x h image of the given channels; alpha (when present) follows `alpha(x, y)`.
template <typename AlphaFn>
std::vector<std::uint8_t> gradient(int w, int h, int channels, AlphaFn alpha) {
  // Texels are interleaved: 1 channel gives red, 2 red then alpha, 3 red, green, blue, and 4 adds
  // alpha after blue.
  std::vector<std::uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red ramps over x and green over y from 0 to 255; for w = 300, x = 0 gives 0 and x = 299
      // gives 299 * 255 / 299 = 255. max(1, ...) keeps a one-texel side from dividing by zero.
      const std::uint8_t r = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
      const std::uint8_t g = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
      const std::uint8_t b = static_cast<std::uint8_t>(128);
      if (channels == 1 || channels == 2) out.push_back(r);
      if (channels >= 3) out.insert(out.end(), {r, g, b});
      if (channels == 2 || channels == 4) out.push_back(alpha(x, y));
    }
  }
  return out;
}
// Alpha function for fully opaque sources; it is also passed where the channel count has no alpha,
// and then it is never called.
auto opaque = [](int, int) -> std::uint8_t { return 255; };

void writePng(const std::string& path, int w, int h, int channels, const std::vector<std::uint8_t>& pixels) {
  // The row stride is w * channels because the pixels are packed with no row padding; a failed
  // write is a fatal failure of this helper.
  ASSERT_NE(stbi_write_png(path.c_str(), w, h, channels, pixels.data(), w * channels), 0);
}

// Keeps the raw bytes next to the parsed texture, so tests can compare file sizes and whole files
// as well as header fields and images.
struct Texture {
  std::vector<std::uint8_t> file;
  KtxFile ktx;
};

// Reads and validates a written texture.
void readTexture(const std::string& path, Texture* out) {
  out->file = testing::readFileBytes(path);
  std::string error;
  // ASSERT here leaves only this helper, so the reader's error text and the path go into the
  // failure message.
  ASSERT_TRUE(readKtx(out->file, &out->ktx, &error)) << path << ": " << error;
}

// A written texture's header and size. Every texture here is compressed (type and format 0, type size 1),
// two-dimensional with one face and no key/value data; levels follow from the imageSize fields.
struct ExpectedHeader {
  std::uint32_t internal_format, base_internal_format;
  std::uint32_t width, height;
  // One imageSize value per mip level, largest first; its length is also the expected level count.
  std::vector<std::uint32_t> image_size_fields;
  // Whole file: a 64-byte header, then a 4-byte imageSize for each level followed by that level's
  // blocks, e.g. 64 + 9 * 4 + 43704 for the 256 x 256 BC1 chain.
  std::size_t file_size;
};

// The header of each texture the conversions below write.
const std::vector<std::uint32_t> k512x256Blocks16 = {131072, 32768, 8192, 2048, 512, 128, 32, 16, 16, 16};
// 8 bytes per 4x4 block from 256 x 256 down to 1 x 1: 64 * 64 blocks give 32768 at level 0, and
// each level from 4 x 4 down is one block, so the last three are 8. The nine sum to 43704.
const std::vector<std::uint32_t> k256Blocks8 = {32768, 8192, 2048, 512, 128, 32, 8, 8, 8};
// A 300 x 200 source is padded to 512 x 256, giving ten levels of 16-byte blocks: level 0 has 128
// * 64 blocks = 131072 bytes, and the ten sizes in k512x256Blocks16 sum to 174800.
const ExpectedHeader kRgba300x200Bc3 = {.internal_format = 0x83F3,       // GL_COMPRESSED_RGBA_S3TC_DXT5_EXT
                                        .base_internal_format = 0x1908,  // GL_RGBA
                                        .width = 512,
                                        .height = 256,
                                        .image_size_fields = k512x256Blocks16,
                                        .file_size = 174904};       // 64 + 10 * 4 + 174800 bytes of blocks
// The same 256 x 256 chain and size as the ETC2 RGB header below; only the internal format
// differs.
const ExpectedHeader kRgb256Bc1 = {.internal_format = 0x83F0,       // GL_COMPRESSED_RGB_S3TC_DXT1_EXT
                                   .base_internal_format = 0x1907,  // GL_RGB
                                   .width = 256,
                                   .height = 256,
                                   .image_size_fields = k256Blocks8,
                                   .file_size = 64u + 9 * 4 + 43704};
const ExpectedHeader kRgb256Etc2 = {.internal_format = 0x9274,       // GL_COMPRESSED_RGB8_ETC2
                                    .base_internal_format = 0x1907,  // GL_RGB
                                    .width = 256,
                                    .height = 256,
                                    .image_size_fields = k256Blocks8,
                                    .file_size = 64u + 9 * 4 + 43704};
// 16 bytes per 4x4 block; 512 x 256 down to 1 x 1.
const ExpectedHeader kRgba300x200Etc2 = {.internal_format = 0x9278,       // GL_COMPRESSED_RGBA8_ETC2_EAC
                                         .base_internal_format = 0x1908,  // GL_RGBA
                                         .width = 512,
                                         .height = 256,
                                         .image_size_fields = k512x256Blocks16,
                                         .file_size = 174904};

// Checks the values shared by every written texture together with the ones in want. The level
// count is compared with the imageSize list's length, so a chain one level short fails both the
// count and the list.
void expectHeader(const Texture& t, const ExpectedHeader& want) {
  const KtxHeader& h = t.ktx.header;
  EXPECT_EQ(h.gl_type, 0u);
  EXPECT_EQ(h.gl_type_size, 1u);
  EXPECT_EQ(h.gl_format, 0u);
  EXPECT_EQ(h.gl_internal_format, want.internal_format);
  EXPECT_EQ(h.gl_base_internal_format, want.base_internal_format);
  EXPECT_EQ(h.pixel_width, want.width);
  EXPECT_EQ(h.pixel_height, want.height);
  EXPECT_EQ(h.pixel_depth, 0u);
  EXPECT_EQ(h.number_of_array_elements, 0u);
  EXPECT_EQ(h.number_of_faces, 1u);
  EXPECT_EQ(h.number_of_mipmap_levels, want.image_size_fields.size());
  EXPECT_EQ(h.bytes_of_key_value_data, 0u);
  EXPECT_EQ(t.ktx.image_size_fields, want.image_size_fields);
  EXPECT_EQ(t.file.size(), want.file_size);
}

// The source as the converter hands it over: flipped vertically and padded with transparent black.
RgbaImage flippedPadded(const std::uint8_t* rgba, std::uint32_t w, std::uint32_t h, std::uint32_t pw,
                        std::uint32_t ph) {
  RgbaImage out;
  out.width = pw;
  out.height = ph;
  // Zero-filling the whole padded buffer first leaves every texel right of w or below h
  // transparent black; pw and ph must be at least w and h.
  out.pixels.assign(static_cast<std::size_t>(pw) * ph * 4, 0);
  // Output row y takes source row h - 1 - y, so row 0 holds the source's bottom row; with h = 200,
  // output row 199 is source row 0.
  for (std::uint32_t y = 0; y < h; ++y) {
    std::copy_n(rgba + static_cast<std::size_t>(h - 1 - y) * w * 4, w * 4,
                out.pixels.data() + static_cast<std::size_t>(y) * pw * 4);
  }
  return out;
}

TEST(ImageConv, Rgba300x200PngBecomesPaddedBc3) {
  TempDir dir;
  // Opaque except a half-transparent band, so alpha is carried and checked inside the image too.
  const auto pixels =
      gradient(300, 200, 4, [](int x, int) -> std::uint8_t { return x >= 100 && x < 140 ? 128 : 255; });
  writePng(dir.file("a.png"), 300, 200, 4, pixels);
  // Alpha of 128 in one band gives BC3, padded to 512 x 256 with ten levels, as kRgba300x200Bc3
  // records.
  const Outcome o = convert(dir.file("a.png"), dir.file("a.trvi"), 0);
  EXPECT_EQ(o.err, "");
  Texture t;
  readTexture(dir.file("a.trvi"), &t);
  expectHeader(t, kRgba300x200Bc3);

  RgbaImage level0;
  ASSERT_TRUE(testing::decodeKtxImage(t.ktx, 0, 0, &level0));
  const RgbaImage expected = flippedPadded(pixels.data(), 300, 200, 512, 256);
  // Only the 300 x 200 source area is compared here, with a 34 dB floor; the padding is checked
  // exactly below.
  EXPECT_GT(testing::psnr(crop(level0, 300, 200), crop(expected, 300, 200), 4), 34.0);
  // Counts the texels of the padding, right of x = 300 or below y = 200, whose four bytes are not
  // all 0.
  int outside_not_zero = 0;
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 512; ++x) {
      if (x < 300 && y < 200) continue;
      const std::uint8_t* p = level0.pixels.data() + (static_cast<std::size_t>(y) * 512 + x) * 4;
      if (p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0) ++outside_not_zero;
    }
  }
  EXPECT_EQ(outside_not_zero, 0) << "the padding is transparent black";
  // The first row of the texture is the image's bottom row.
  EXPECT_NEAR(level0.pixels[1], 255, 8);
  // Texture row 199 is source row 0, whose green is 0 * 255 / 199 = 0, while the first row checked
  // above is source row 199 with green 255. The tolerance of 8 allows for block compression.
  EXPECT_NEAR(level0.pixels[(199u * 512) * 4 + 1], 0, 8);
}

TEST(ImageConv, Rgb256JpegBecomesBc1WithFullMipChain) {
  TempDir dir;
  const auto pixels = gradient(256, 256, 3, opaque);
  ASSERT_NE(stbi_write_jpg(dir.file("b.jpg").c_str(), 256, 256, 3, pixels.data(), 95), 0);
  const Outcome o = convert(dir.file("b.jpg"), dir.file("b.trvi"), 0);
  EXPECT_EQ(o.err, "");
  Texture t;
  readTexture(dir.file("b.trvi"), &t);
  expectHeader(t, kRgb256Bc1);

  int w = 0, h = 0, n = 0;
  // JPEG is lossy, so the reference comes from decoding the written file rather than from the
  // generated pixels.
  stbi_uc* decoded = stbi_load(dir.file("b.jpg").c_str(), &w, &h, &n, 4);
  ASSERT_NE(decoded, nullptr);
  const RgbaImage expected = flippedPadded(decoded, 256, 256, 256, 256);
  stbi_image_free(decoded);
  // All nine levels, 256 down to 1 wide, must decode at the right width; only level 0 is compared
  // with the source.
  for (std::uint32_t m = 0; m < 9; ++m) {
    RgbaImage level;
    ASSERT_TRUE(testing::decodeKtxImage(t.ktx, m, 0, &level));
    EXPECT_EQ(level.width, 256u >> m);
    if (m == 0) {
      EXPECT_GT(testing::psnr(level, expected), 34.0);
    }
  }
}

// The next mip level of an 8-bit colour image as the library builds it: a 2x2 box filter in linear light
// (gamma 2.2 in and out); alpha averaged.
RgbaImage halveGamma(const RgbaImage& image) {
  // Each output texel averages a 2x2 block. Colour goes to linear light with x^2.2, is averaged
  // and comes back with x^(1/2.2); alpha is a plain mean. Two texels of 255 and two of 0 give 0.5
  // in linear light and round(255 * 0.5^(1/2.2)) = 186, not 128.
  RgbaImage out;
  out.width = std::max(1u, image.width / 2);
  out.height = std::max(1u, image.height / 2);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      double sum[4] = {0, 0, 0, 0};
      int count = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          // At an odd or one-texel side the coordinates clamp to the last column or row, so count
          // is always 4 and edge texels are reused instead of skipped.
          const std::uint32_t sx = std::min(image.width - 1, 2 * x + dx);
          const std::uint32_t sy = std::min(image.height - 1, 2 * y + dy);
          const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(sy) * image.width + sx) * 4;
          for (int c = 0; c < 3; ++c) sum[c] += std::pow(p[c] / 255.0, 2.2);
          sum[3] += p[3];
          ++count;
        }
      }
      std::uint8_t* o = out.pixels.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      for (int c = 0; c < 3; ++c)
        o[c] = static_cast<std::uint8_t>(std::lround(255.0 * std::pow(sum[c] / count, 1 / 2.2)));
      o[3] = static_cast<std::uint8_t>(std::lround(sum[3] / count));
    }
  }
  return out;
}

TEST(ImageConv, Rgb256JpegOnPlatform2BecomesEtc2RgbWithFullMipChain) {
  TempDir dir;
  const auto pixels = gradient(256, 256, 3, opaque);
  ASSERT_NE(stbi_write_jpg(dir.file("e.jpg").c_str(), 256, 256, 3, pixels.data(), 95), 0);
  // Platform 2 with an opaque source gives ETC2 RGB over the same 256 x 256 chain as BC1.
  const Outcome o = convert(dir.file("e.jpg"), dir.file("e.trvi"), 2);
  EXPECT_EQ(o.err, "");
  // A successful conversion reports its elapsed time on stdout.
  EXPECT_NE(o.out.find("time taken: "), std::string::npos);
  Texture t;
  readTexture(dir.file("e.trvi"), &t);
  expectHeader(t, kRgb256Etc2);

  int w = 0, hh = 0, n = 0;
  stbi_uc* decoded = stbi_load(dir.file("e.jpg").c_str(), &w, &hh, &n, 4);
  ASSERT_NE(decoded, nullptr);
  RgbaImage expected = flippedPadded(decoded, 256, 256, 256, 256);
  stbi_image_free(decoded);
  // The floors fall as the levels shrink towards the sizes named below; the 1 x 1 level has a
  // single texel and is held to a high floor again.
  constexpr double kFloor[9] = {42, 42, 42, 40, 38, 33, 25, 16, 45};  // dB
  for (std::uint32_t m = 0; m < 9; ++m) {
    SCOPED_TRACE("level " + std::to_string(m));
    RgbaImage level;
    ASSERT_TRUE(testing::decodeKtxImage(t.ktx, m, 0, &level));
    EXPECT_EQ(level.width, 256u >> m);
    EXPECT_EQ(level.height, 256u >> m);
    // Each level is the source's mip level within the encoder's error. At 4x4 and 2x2 a block holds the
    // whole ramp (steps of 62 and 121 levels per texel), more than any ETC2 mode can follow.
    EXPECT_GT(testing::psnr(level, expected), kFloor[m]);
    // The next reference is built from this reference, not from the decoded level, so encoder
    // error is not carried down the chain.
    expected = halveGamma(expected);
  }
  // Platforms 1 and 3 write the same format.
  for (int platform : {1, 3}) {
    // Each platform's output must equal platform 2's file byte for byte.
    const std::string out = dir.file("p" + std::to_string(platform) + ".trvi");
    EXPECT_EQ(convert(dir.file("e.jpg"), out, platform).err, "");
    EXPECT_EQ(testing::readFileBytes(out), t.file) << "platform " << platform;
  }
}

TEST(ImageConv, RgbaPngOnPlatform1BecomesPaddedEtc2Rgba) {
  TempDir dir;
  const auto pixels =
      gradient(300, 200, 4, [](int x, int) -> std::uint8_t { return x >= 100 && x < 140 ? 128 : 255; });
  writePng(dir.file("a.png"), 300, 200, 4, pixels);
  // Platform 1 with alpha gives ETC2 RGBA with EAC alpha, padded to 512 x 256 like the BC3 case.
  const Outcome o = convert(dir.file("a.png"), dir.file("a.trvi"), 1);
  EXPECT_EQ(o.err, "");
  Texture t;
  readTexture(dir.file("a.trvi"), &t);
  expectHeader(t, kRgba300x200Etc2);

  RgbaImage level0;
  ASSERT_TRUE(testing::decodeKtxImage(t.ktx, 0, 0, &level0));
  const RgbaImage expected = flippedPadded(pixels.data(), 300, 200, 512, 256);
  EXPECT_GT(testing::psnr(crop(level0, 300, 200), crop(expected, 300, 200), 3), 36.0);
  // Alpha alone: opaque with one half-transparent band, which EAC keeps almost exactly.
  RgbaImage alpha_got = crop(level0, 300, 200), alpha_want = crop(expected, 300, 200);
  // Copies alpha into the first byte of each texel of both crops, so the one-channel comparison
  // below looks at alpha.
  for (RgbaImage* image : {&alpha_got, &alpha_want}) {
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) image->pixels[i] = image->pixels[i + 3];
  }
  EXPECT_GT(testing::psnr(alpha_got, alpha_want, 1), 45.0);
  int outside_not_zero = 0;
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 512; ++x) {
      if (x < 300 && y < 200) continue;
      const std::uint8_t* p = level0.pixels.data() + (static_cast<std::size_t>(y) * 512 + x) * 4;
      if (p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0) ++outside_not_zero;
    }
  }
  EXPECT_EQ(outside_not_zero, 0) << "the padding is transparent black";
  EXPECT_NEAR(level0.pixels[1], 255, 8);  // the first row of the texture is the image's bottom row
  // The other nine levels, 256 x 128 down to 1 x 1, must at least decode.
  for (std::uint32_t m = 1; m < 10; ++m) {
    RgbaImage level;
    EXPECT_TRUE(testing::decodeKtxImage(t.ktx, m, 0, &level)) << "level " << m;
  }
}

TEST(ImageConv, AlphaDetection) {
  TempDir dir;
  // A single texel at (3, 5) with alpha 254 is expected to count as alpha.
  auto one_translucent = [](int x, int y) -> std::uint8_t { return x == 3 && y == 5 ? 254 : 255; };
  writePng(dir.file("opaque.png"), 256, 256, 4, gradient(256, 256, 4, opaque));
  writePng(dir.file("one_translucent.png"), 64, 64, 4, gradient(64, 64, 4, one_translucent));
  // The same opaque content as opaque.png but at 300 x 200, which is padded with transparent
  // black; the table expects it to count as alpha, while the RGB image of the same size does not.
  writePng(dir.file("opaque_padded.png"), 300, 200, 4, gradient(300, 200, 4, opaque));
  writePng(dir.file("rgb_padded.png"), 300, 200, 3, gradient(300, 200, 3, opaque));
  writePng(dir.file("grey_alpha.png"), 16, 16, 2,
           gradient(16, 16, 2, [](int, int) -> std::uint8_t { return 128; }));
  writePng(dir.file("grey_opaque.png"), 16, 16, 2, gradient(16, 16, 2, opaque));
  const float hdr[2 * 2 * 3] = {1, 2, 3, 0.5f, 0.5f, 0.5f, 0, 0, 0, 4, 4, 4};
  ASSERT_NE(stbi_write_hdr(dir.file("sky.hdr").c_str(), 2, 2, 3, hdr), 0);
  DdsSpec bc3;
  bc3.four_cc = testing::fourCc("DXT5");
  bc3.data = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xF8, 0, 0, 0, 0, 0, 0};  // alpha 0 everywhere
  testing::writeFileBytes(dir.file("alpha.dds"), testing::makeDds(bc3));
  testing::writeFileBytes(dir.file("garbage.png"), {1, 2, 3, 4, 5});
  testing::writeFileBytes(dir.file("garbage.dds"), {1, 2, 3, 4, 5});

  struct Case {
    const char* file;
    bool has_alpha;
  };
  // Missing and undecodable inputs are expected to report alpha, since DoConvert returns true on
  // its failure paths.
  const Case cases[] = {
      {"opaque.png", false},     {"one_translucent.png", true}, {"opaque_padded.png", true},
      {"rgb_padded.png", false}, {"grey_alpha.png", true},      {"grey_opaque.png", false},
      {"sky.hdr", false},        {"alpha.dds", false},  // auto-detection is off in alpha mode
      {"missing.png", true},     {"garbage.png", true},         {"garbage.dds", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(isAlpha(dir.file(c.file)), c.has_alpha);
  }

  // Converting with auto-detection on finds the DDS's alpha: BC3.
  convert(dir.file("alpha.dds"), dir.file("alpha.trvi"), 0);
  Texture t;
  readTexture(dir.file("alpha.trvi"), &t);
  // 0x83F3 is the DXT5 format of kRgba300x200Bc3; 0x83F0 below is the DXT1 format of kRgb256Bc1.
  EXPECT_EQ(t.ktx.header.gl_internal_format, 0x83F3u);
  // An all-opaque 256 x 256 PNG stays BC1.
  convert(dir.file("opaque.png"), dir.file("opaque.trvi"), 0);
  readTexture(dir.file("opaque.trvi"), &t);
  EXPECT_EQ(t.ktx.header.gl_internal_format, 0x83F0u);
}

TEST(ImageConv, DdsCubeMapGivesSixFacesPerLevel) {
  TempDir dir;
  DdsSpec cube;
  // 4 x 4 faces, one BC1 block each, six in face order.
  cube.width = cube.height = 4;
  cube.caps2 = 0x200 | 0xFC00;
  const std::uint16_t faces[6] = {0xF800, 0x07E0, 0x001F, 0xFFE0, 0x07FF, 0xF81F};
  // One solid block per face, so every texel of every face at every level has a single colour.
  for (std::uint16_t c : faces) testing::appendSolidBc1(cube.data, c);
  testing::writeFileBytes(dir.file("cube.dds"), testing::makeDds(cube));
  const Outcome o = convert(dir.file("cube.dds"), dir.file("cube.trvi"), 0);
  EXPECT_EQ(o.err, "");
  Texture t;
  readTexture(dir.file("cube.trvi"), &t);
  EXPECT_EQ(t.ktx.header.number_of_faces, 6u);
  // The file holds one level per face; the converter builds the rest, giving 4 x 4, 2 x 2 and 1 x
  // 1.
  ASSERT_EQ(t.ktx.levels, 3u);
  EXPECT_EQ(t.ktx.image_size_fields, (std::vector<std::uint32_t>{8, 8, 8}));  // one face's size
  const std::uint8_t rgb[6][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                  {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  for (std::uint32_t m = 0; m < 3; ++m) {
    for (std::uint32_t f = 0; f < 6; ++f) {
      RgbaImage face;
      ASSERT_TRUE(testing::decodeKtxImage(t.ktx, m, f, &face));
      // A solid face keeps its colour through the mip filter, so texel 0 of each level must match
      // the face exactly.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(face.pixels[c], rgb[f][c]) << "level " << m << " face " << f;
    }
  }
}

TEST(ImageConv, DdsMipChainIsKeptAndFlipped) {
  TempDir dir;
  // A8R8G8B8, 8 x 2 with 4 levels; level 0 has a red top row and a blue bottom row, levels 1-3 are
  // green, white and yellow, so each level of the texture shows where it came from.
  DdsSpec s;
  s.width = 8;
  s.height = 2;
  s.mips = 4;
  s.pf_flags = 0x41;
  s.bitcount = 32;
  s.masks[0] = 0xFF0000;
  s.masks[1] = 0xFF00;
  s.masks[2] = 0xFF;
  s.masks[3] = 0xFF000000;
  // Appends n texels of one colour in B, G, R, A byte order to match the masks above; the calls
  // below follow the file's layout, level 0 row by row, then each smaller level.
  auto texels = [&s](int n, std::array<std::uint8_t, 3> rgb) {
    for (int i = 0; i < n; ++i) s.data.insert(s.data.end(), {rgb[2], rgb[1], rgb[0], 255});
  };
  texels(8, {255, 0, 0});
  texels(8, {0, 0, 255});
  texels(4, {0, 255, 0});
  texels(2, {255, 255, 255});
  texels(1, {255, 255, 0});
  testing::writeFileBytes(dir.file("chain.dds"), testing::makeDds(s));
  convert(dir.file("chain.dds"), dir.file("chain.trvi"), 0);
  Texture t;
  readTexture(dir.file("chain.trvi"), &t);
  EXPECT_EQ(t.ktx.header.gl_internal_format, 0x83F0u) << "opaque: BC1";
  // The file's four levels are kept, 8 x 2, 4 x 1, 2 x 1 and 1 x 1.
  ASSERT_EQ(t.ktx.levels, 4u);
  const std::uint32_t sizes[4][2] = {{8, 2}, {4, 1}, {2, 1}, {1, 1}};
  // Level 0 starts with blue because the flip puts the file's bottom row first. Levels 1 to 3 show
  // the file's own green, white and yellow, which a chain rebuilt from red and blue level 0 would
  // not give.
  const std::array<int, 3> first_texel[4] = {{0, 0, 255}, {0, 255, 0}, {255, 255, 255}, {255, 255, 0}};
  for (std::uint32_t m = 0; m < 4; ++m) {
    RgbaImage level;
    ASSERT_TRUE(testing::decodeKtxImage(t.ktx, m, 0, &level));
    EXPECT_EQ(level.width, sizes[m][0]);
    EXPECT_EQ(level.height, sizes[m][1]);
    EXPECT_EQ((std::array<int, 3>{level.pixels[0], level.pixels[1], level.pixels[2]}), first_texel[m])
        << "level " << m;
  }
  RgbaImage level0;
  ASSERT_TRUE(testing::decodeKtxImage(t.ktx, 0, 0, &level0));
  // Texel 8 starts row 1 of the 8-wide level, at 4 bytes per texel.
  EXPECT_EQ(level0.pixels[8 * 4 + 0], 255) << "the second row is the file's top row (red)";
}

TEST(ImageConv, FloatImagesReachTheCompressor) {
  TempDir dir;
  // 4 x 2: top row bright red (clamped), bottom row mid grey.
  const float hdr[4 * 2 * 3] = {4,    0,    0,    4,    0,    0,    4,    0,    0,    4,    0,    0,
                                0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  ASSERT_NE(stbi_write_hdr(dir.file("f.hdr").c_str(), 4, 2, 3, hdr), 0);
  {
    // An OpenEXR file of the same content, written with a row stride of 4 texels; the closing
    // scope finishes the file before it is converted.
    Imf::RgbaOutputFile exr(dir.file("f.exr").c_str(), 4, 2, Imf::WRITE_RGBA);
    Imf::Rgba texels[8];
    for (int i = 0; i < 8; ++i)
      texels[i] = i < 4 ? Imf::Rgba(4.0f, 0.0f, 0.0f, 1.0f) : Imf::Rgba(0.5f, 0.5f, 0.5f, 1.0f);
    exr.setFrameBuffer(texels, 1, 4);
    exr.writePixels(2);
  }
  for (const char* name : {"f.hdr", "f.exr"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.file(std::string(name) + ".trvi");
    const Outcome o = convert(dir.file(name), out, 0);
    EXPECT_EQ(o.err, "");
    Texture t;
    readTexture(out, &t);
    // Both formats give opaque BC1 with three levels: 4 x 2, 2 x 1 and 1 x 1.
    EXPECT_EQ(t.ktx.header.gl_internal_format, 0x83F0u);
    EXPECT_EQ(t.ktx.header.pixel_width, 4u);
    EXPECT_EQ(t.ktx.header.pixel_height, 2u);
    EXPECT_EQ(t.ktx.levels, 3u);
    RgbaImage level0;
    ASSERT_TRUE(testing::decodeKtxImage(t.ktx, 0, 0, &level0));
    // Flipped like every other input: the texture's first row is the grey bottom row.
    EXPECT_NEAR(level0.pixels[0], 128, 6);
    EXPECT_NEAR(level0.pixels[1], 128, 6);
    // Texel 4 opens the second row: red 4.0 clamps to 255 and green stays 0 exactly.
    EXPECT_EQ(level0.pixels[4 * 4 + 0], 255);
    EXPECT_EQ(level0.pixels[4 * 4 + 1], 0);
  }
}

// Runs the RGBM road as a caller that sets the RGBM flag would, capturing both streams.
Outcome convertRgbm(const std::string& input, const std::string& output, int platform, bool range_scale) {
  // Unlike convert, sets no quality, wrap, normal-map or alpha-detection options; only the RGBM
  // flag and range scaling are added to input, output and platform.
  ImageConv conv;
  conv.SetInputFile(input.c_str());
  conv.SetOutputFile(output.c_str());
  conv.SetTargetPlatform(platform);
  conv.SetRGBMformat(true);
  conv.SetRangeScale(range_scale);
  Outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  o.result = conv.DoConvert(false);
  std::fflush(stdout);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// The RGBM road: one level of BC3 RGBM (platform 0) or ETC2 RGBM (platform 2) at the image's own size, not
// flipped; decoded and un-RGBM'd (colour * (0.15 + 0.85 * alpha)) it gives the image back, scaled by
// 1 / min(16, its largest colour value) when range scaling is on, in gamma 2.0, within the format's error.
TEST(ImageConv, RgbmRoadWritesOneLevelThatDecodesBack) {
  TempDir dir;
  constexpr int kW = 16, kH = 8;
  // A smooth float image whose colours reach 6 (bright top-left) and a smooth 8-bit one.
  std::vector<float> hdr(kW * kH * 3);
  std::vector<std::uint8_t> png(kW * kH * 3);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const int i = (y * kW + x) * 3;
      // Red falls from 6.0 at (0, 0) by 0.1 per step of x + y, so the largest float colour is 6.0;
      // in the PNG the largest is red 40 + 10 * 15 = 190.
      hdr[i] = 6.0f - 0.1f * static_cast<float>(x + y);
      hdr[i + 1] = 0.25f + 0.05f * static_cast<float>(y);
      hdr[i + 2] = 0.5f;
      png[i] = static_cast<std::uint8_t>(40 + 10 * x);
      png[i + 1] = static_cast<std::uint8_t>(200 - 12 * y);
      png[i + 2] = 90;
    }
  }
  ASSERT_NE(stbi_write_hdr(dir.file("h.hdr").c_str(), kW, kH, 3, hdr.data()), 0);
  ASSERT_NE(stbi_write_png(dir.file("p.png").c_str(), kW, kH, 3, png.data(), kW * 3), 0);
  // A source value in the units of the check: floats as stored, 8-bit values divided by 255.
  auto source = [&](bool is_hdr, int x, int y, int c) {
    const int i = (y * kW + x) * 3 + c;
    return is_hdr ? static_cast<double>(hdr[static_cast<std::size_t>(i)])
                  : png[static_cast<std::size_t>(i)] / 255.0;
  };
  struct Case {
    const char* file;
    bool is_hdr;
    bool range_scale;
    int platform;
    std::uint32_t gl_format;
    double tolerance;  // per decoded colour value, after un-RGBM
  };
  // BC3 puts a block's colours on one line of four, so the colours that make up for a multiplier varying
  // across the block are met less closely than by ETC2; the 8-bit image's steeper steps show it most.
  const Case cases[] = {
      {"h.hdr", true, true, 0, 0x83F3u, 0.03},   {"h.hdr", true, true, 2, 0x9278u, 0.03},
      {"p.png", false, false, 0, 0x83F3u, 0.06}, {"p.png", false, false, 2, 0x9278u, 0.04},
      {"p.png", false, true, 0, 0x83F3u, 0.06},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " platform " + std::to_string(c.platform)
                 + (c.range_scale ? " scaled" : ""));
    const std::string out = dir.file("rgbm.trvi");
    const Outcome o = convertRgbm(dir.file(c.file), out, c.platform, c.range_scale);
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("time taken: "), std::string::npos) << o.out;
    Texture t;
    readTexture(out, &t);
    EXPECT_EQ(t.ktx.header.gl_internal_format, c.gl_format);
    EXPECT_EQ(t.ktx.header.pixel_width, static_cast<std::uint32_t>(kW));
    EXPECT_EQ(t.ktx.header.pixel_height, static_cast<std::uint32_t>(kH));
    EXPECT_EQ(t.ktx.header.number_of_mipmap_levels, 1u);
    // A 64-byte header, one 4-byte imageSize and 4 * 2 blocks of 16 bytes: 196 bytes.
    EXPECT_EQ(t.file.size(), 64u + 4u + (kW / 4) * (kH / 4) * 16u);
    RgbaImage level0;
    ASSERT_TRUE(testing::decodeKtxImage(t.ktx, 0, 0, &level0));
    double scale = 1.0;
    if (c.range_scale) {
      double largest = 0.0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
          for (int ch = 0; ch < 3; ++ch) largest = std::max(largest, source(c.is_hdr, x, y, ch));
      // The float image's largest value is 6.0, so scale is 1/6 and its brightest red maps to 1;
      // the PNG's is 190 / 255, so scale is 255 / 190. Values above 16 are capped by the min.
      scale = 1.0 / std::min(16.0, largest);
    }
    double worst = 0.0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const std::uint8_t* texel = &level0.pixels[static_cast<std::size_t>(y * kW + x) * 4];
        // The multiplier runs from 0.15 at alpha 0 to 1.0 at alpha 255; the decoded colour times
        // it is compared with the square root of the scaled source, clamped at 1.
        const double multiplier = 0.15 + 0.85 * texel[3] / 255.0;
        for (int ch = 0; ch < 3; ++ch) {
          const double expected = std::sqrt(std::min(1.0, source(c.is_hdr, x, y, ch) * scale));
          worst = std::max(worst, std::abs(texel[ch] / 255.0 * multiplier - expected));
        }
      }
    }
    // The largest error over every texel and channel must stay within the case's tolerance.
    EXPECT_LE(worst, c.tolerance);
  }
}

// The RGBM road's failures print their message, write nothing and report true.
TEST(ImageConv, RgbmRoadFailuresPrintTheirMessage) {
  TempDir dir;
  // Three bytes that no image decoder accepts.
  testing::writeFileBytes(dir.file("junk.png"), {'n', 'o', 't'});
  writePng(dir.file("a.png"), 8, 8, 3, gradient(8, 8, 3, opaque));
  struct Case {
    std::string input;
    std::string output;
    std::string message_start;
  };
  const Case cases[] = {
      {dir.file("missing.png"), dir.file("o.trvi"),
       "The file '" + dir.file("missing.png") + "' does not exist.\n"},
      {dir.file("junk.png"), dir.file("o.trvi"),
       "Error opening input file '" + dir.file("junk.png") + "'.\n"},
      {dir.file("a.png"), dir.file("nowhere/o.trvi"),
       "Error opening '" + dir.file("nowhere/o.trvi") + "' for writting\n"},
  };
  // Taken before the cases, so each case must leave the directory exactly as it was.
  const std::vector<std::string> before = dir.entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_start);
    const Outcome o = convertRgbm(c.input, c.output, 0, true);
    // DoConvert reports true even when the RGBM road fails; only the stderr text shows the
    // failure.
    EXPECT_TRUE(o.result);
    EXPECT_EQ(o.err.substr(0, c.message_start.size()), c.message_start) << o.err;
    EXPECT_EQ(dir.entries(), before);
  }
}

TEST(ImageConv, ErrorRoadsPrintTheirTextAndWriteNothing) {
  TempDir dir;
  writePng(dir.file("ok.png"), 4, 4, 3, gradient(4, 4, 3, opaque));
  testing::writeFileBytes(dir.file("bad.png"), {0x89, 'P', 'N', 'G', 0, 0});
  // 8 bytes in all, the length the expected reason below names.
  testing::writeFileBytes(dir.file("bad.dds"), {'D', 'D', 'S', ' ', 124, 0, 0, 0});
  // A DDS with volume bits and depth 2, which the reader refuses with the reason in the table.
  DdsSpec volume;
  volume.caps2 = 0x200000;
  volume.flags |= 0x800000;
  volume.depth = 2;
  testing::writeFileBytes(dir.file("volume.dds"), testing::makeDds(volume));
  // The inputs alone; after every case the directory must hold exactly these.
  const std::vector<std::string> inputs = dir.entries();

  // Each failure prints its own message, then the reason on a line of its own where one is known (the
  // temporary's name holds the process id, so the create reason is matched up to it).
  struct Case {
    const char* name;
    std::string input, output;
    int platform;
    std::string err, reason;
  };
  const Case cases[] = {
      {"missing input", dir.file("none.png"), dir.file("o.trvi"), 0,
       "The file '" + dir.file("none.png") + "' does not exist.\n", ""},
      {"invalid DDS", dir.file("bad.dds"), dir.file("o.trvi"), 0,
       "The file '" + dir.file("bad.dds") + "' is not a valid DDS file.\n",
       "DDS: file of 8 bytes is shorter than the header\n"},
      {"volume DDS", dir.file("volume.dds"), dir.file("o.trvi"), 0,
       "The file '" + dir.file("volume.dds") + "' is not a supported DDS file.\n",
       "DDS: volume textures are not supported\n"},
      {"undecodable image", dir.file("bad.png"), dir.file("o.trvi"), 0,
       "The file '" + dir.file("bad.png") + "' is not a supported image type.\n",
       "image decoder: unknown image type\n"},
      {"missing output folder", dir.file("ok.png"), dir.file("nowhere/o.trvi"), 0,
       "Error opening '" + dir.file("nowhere/o.trvi") + "' for writting\n",
       "create '" + dir.file("nowhere/o.trvi.")},
      {"platform outside 0-3", dir.file("ok.png"), dir.file("o.trvi"), 4,
       "The target platform 4 is not supported (0 to 3): '" + dir.file("o.trvi") + "' was not written.\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = convert(c.input, c.output, c.platform);
    EXPECT_TRUE(o.result);
    ASSERT_EQ(o.err.substr(0, c.err.size()), c.err);
    const std::string reason = o.err.substr(c.err.size());
    // An empty reason, or one ending in a newline, is matched whole; otherwise it is a prefix and
    // the rest must be the temporary name's tail, whose process id varies.
    if (c.reason.empty() || c.reason.back() == '\n') {
      EXPECT_EQ(reason, c.reason);
    } else {
      // rfind(prefix, 0) == 0 tests that reason starts with the prefix.
      EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
      EXPECT_TRUE(reason.ends_with(".tmp': No such file or directory\n")) << reason;
    }
    // No failure prints to stdout, not even progress.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(dir.entries(), inputs) << "nothing written, no temporary file left";
  }
}

// Where the cause of a failure is known, it follows the failure's message on a line of its own.
TEST(ImageConv, FailuresGiveTheirReasonOnTheirOwnLine) {
  TempDir dir;
  // The OpenEXR magic number and version, then a header cut inside its first attribute.
  testing::writeFileBytes(dir.file("bad.exr"), {0x76, 0x2F, 0x31, 0x01, 2, 0, 0, 0, 'c', 'h'});
  // A Radiance header without the format line the decoder needs.
  testing::writeFileBytes(dir.file("bad.hdr"),
                          {'#', '?', 'R', 'G', 'B', 'E', '\n', '\n', '-', 'Y', ' ', '1'});
  struct Case {
    const char* file;
    const char* reason_start;
  };
  for (const Case& c : {Case{"bad.exr", "EXR: "}, Case{"bad.hdr", "HDR: "}}) {
    SCOPED_TRACE(c.file);
    const Outcome o = convert(dir.file(c.file), dir.file("o.trvi"), 0);
    const std::string first = "The file '" + dir.file(c.file) + "' is not a supported image type.\n";
    ASSERT_EQ(o.err.substr(0, first.size()), first) << o.err;
    const std::string reason = o.err.substr(first.size());
    EXPECT_EQ(reason.rfind(c.reason_start, 0), 0u) << reason;
    // Longer than the prefix plus its newline, so some of the decoder's own text is present.
    EXPECT_GT(reason.size(), std::strlen(c.reason_start) + 1) << "the decoder's own text follows";
    EXPECT_EQ(reason.find('\n'), reason.size() - 1) << "one line";
  }

  // A texture that cannot be written whole: the library's error, then the system's reason.
  writePng(dir.file("a.png"), 300, 200, 4, gradient(300, 200, 4, opaque));
  const std::vector<std::string> before = dir.entries();
  Outcome o;
  {
    // Within this scope writes past 4096 bytes are expected to fail with "File too large", as
    // checked below; the opaque 300 x 200 source gives 512 x 256 BC1, about 87 KB of blocks.
    testing::FileSizeLimit limit(4096);
    o = convert(dir.file("a.png"), dir.file("a.trvi"), 0);
  }
  EXPECT_TRUE(o.result);
  EXPECT_NE(o.out.find("Error: 'Error writing through output handler'\n"), std::string::npos) << o.out;
  // The temporary's name is the target, a dot, two numbers joined by a dash, and .tmp.
  EXPECT_TRUE(
      std::regex_match(o.err, std::regex("write '.*/a\\.trvi\\.[0-9]+-[0-9]+\\.tmp': File too large\n")))
      << o.err;
  EXPECT_EQ(dir.entries(), before) << "nothing written, no temporary file left";

  // A texture written whole that cannot take its name: the rename is the cause, not a write.
  std::filesystem::create_directory(dir.file("taken.trvi"));
  o = convert(dir.file("a.png"), dir.file("taken.trvi"), 0);
  EXPECT_TRUE(o.result);
  // Every write succeeded, so no library error appears on stdout.
  EXPECT_EQ(o.out.find("Error: "), std::string::npos) << o.out;
  EXPECT_TRUE(std::regex_match(
      o.err,
      std::regex("Error giving the texture the name '.*/taken\\.trvi'\\.\n"
                 "rename '.*/taken\\.trvi\\.[0-9]+-[0-9]+\\.tmp' to '.*/taken\\.trvi': Is a directory\n")))
      << o.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken.trvi")));
  // The new directory is the only new entry; the temporary is removed after the failed rename.
  EXPECT_EQ(dir.entries().size(), before.size() + 1) << "no temporary file left";
}

// An interrupt check that answers "stop" from its n-th question on (counting from 1).
int g_questions = 0;
// 1-based index of the first question answered with stop; it and g_questions must be reset before
// each conversion.
int g_stop_at = 0;
bool stopAtTheNthQuestion() {
  // Counts each call; with g_stop_at = 1 the very first call already answers stop.
  return ++g_questions >= g_stop_at;
}

// Asked to stop after the image is read or between faces and levels, the conversion writes nothing and
// keeps the texture that was there. Asked never, it writes the texture it always writes.
TEST(ImageConv, AnInterruptStopsTheConversionAndKeepsTheOldTexture) {
  TempDir dir;
  writePng(dir.file("a.png"), 64, 32, 4, gradient(64, 32, 4, opaque));
  // A reference texture converted with no interrupt check set.
  ASSERT_TRUE(convert(dir.file("a.png"), dir.file("plain.trvi"), 0).result);
  g_questions = 0;
  // A threshold no conversion reaches, so the check is asked but never stops the run.
  g_stop_at = 1 << 30;
  os::SetInterruptCheck(stopAtTheNthQuestion);
  convert(dir.file("a.png"), dir.file("asked.trvi"), 0);
  // After the read, before the mip chain, and before each of the 7 levels and its one band of blocks.
  EXPECT_EQ(g_questions, 1 + 1 + 7 * 2);
  EXPECT_EQ(testing::readFileBytes(dir.file("asked.trvi")), testing::readFileBytes(dir.file("plain.trvi")));
  testing::writeFileBytes(dir.file("old.trvi"), {'o', 'l', 'd'});
  const std::vector<std::string> before = dir.entries();
  // Stopping at each of the 16 questions in turn covers every point where the conversion asks.
  for (int stop_at = 1; stop_at <= 16; ++stop_at) {
    SCOPED_TRACE(stop_at);
    g_questions = 0;
    g_stop_at = stop_at;
    const Outcome o = convert(dir.file("a.png"), dir.file("old.trvi"), 0);
    EXPECT_EQ(o.err, "Interrupted: '" + dir.file("old.trvi") + "' was not written.\n");
    EXPECT_EQ(o.out.find("Error"), std::string::npos) << o.out;
    EXPECT_EQ(testing::readFileBytes(dir.file("old.trvi")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir.entries(), before) << "no temporary file left";
  }
  // The check is global, so it is unset to keep it out of later tests.
  os::SetInterruptCheck(nullptr);
}

TEST(ImageConv, ProgressPrintsChangedPercentagesThenTheTime) {
  TempDir dir;
  writePng(dir.file("tiny.png"), 4, 4, 3, gradient(4, 4, 3, opaque));
  // Each percentage is bytes written over the estimate, rounded down: 64 / 152 gives 42, 68 / 152
  // gives 44, and the last 100 / 152 gives 65, since 64 header bytes and 4 per level are written
  // where the estimate counts 128.
  const Outcome o = convert(dir.file("tiny.png"), dir.file("tiny.trvi"), 0);
  // BC1 4x4, 2x2, 1x1: 24 bytes of blocks, estimate 24 + 128. Writes of 64, 4, 8, 4, 8, 4, 8 bytes.
  EXPECT_TRUE(std::regex_match(
      o.out, std::regex("\r42%\r44%\r50%\r52%\r57%\r60%\r65%\rtime taken: [0-9]+\\.[0-9]{3} seconds\n")))
      << o.out;
  // Only the source and the texture remain: no temporary name after a successful run.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"tiny.png", "tiny.trvi"}));

  // A bigger texture: percentages rise, are never 0 and end at or below 100.
  writePng(dir.file("big.png"), 300, 200, 4, gradient(300, 200, 4, opaque));
  const Outcome big = convert(dir.file("big.png"), dir.file("big.trvi"), 0);
  std::smatch m;
  std::string rest = big.out;
  int last = 0;
  int count = 0;
  // Walks each percentage after a carriage return in order; each must exceed the one before.
  while (std::regex_search(rest, m, std::regex("\r([0-9]+)%"))) {
    const int p = std::stoi(m[1]);
    EXPECT_GT(p, last);
    last = p;
    ++count;
    rest = m.suffix();
  }
  EXPECT_GT(count, 3);
  EXPECT_LE(last, 100);
}

// DDS10 output (a C++ setting; the module always writes KTX): the same blocks as the KTX texture, face 0's
// levels after the 148-byte header, read back by the DDS reader as the KTX levels decode.
TEST(ImageConv, Dds10OutputOfARealImage) {
  const char* path = "/usr/share/assimp/models/Collada/duck_sample.jpg";
  // Without the sample image, the macro decides whether the test is skipped or fails.
  if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels is not installed");
  TempDir dir;
  const Outcome ktx = convert(path, dir.file("duck.trvi"), 0);
  // Same source and platform as the KTX run, with only the DDS10 switch on.
  const Outcome dds = convert(path, dir.file("duck.dds"), 0, false, true, 0, true);
  EXPECT_EQ(dds.err, "");
  EXPECT_EQ(dds.out.find("Error"), std::string::npos) << dds.out;
  Texture t;
  readTexture(dir.file("duck.trvi"), &t);
  const std::vector<std::uint8_t> file = testing::readFileBytes(dir.file("duck.dds"));
  std::vector<std::uint8_t> blocks;
  // Concatenates face 0's levels in order; these must equal everything after the 148-byte DDS10
  // header.
  for (std::uint32_t m = 0; m < t.ktx.levels; ++m)
    blocks.insert(blocks.end(), t.ktx.image(m, 0).bytes.begin(), t.ktx.image(m, 0).bytes.end());
  ASSERT_EQ(file.size(), 148 + blocks.size());
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 148, file.end()), blocks);
  DdsImage image;
  std::string error;
  ASSERT_EQ(readDds(file, &image, &error), DdsResult::kOk) << error;
  EXPECT_EQ(image.width, t.ktx.header.pixel_width);
  EXPECT_EQ(image.height, t.ktx.header.pixel_height);
  ASSERT_EQ(image.mip_count, t.ktx.levels);
  for (std::uint32_t m = 0; m < t.ktx.levels; ++m) {
    RgbaImage level;
    ASSERT_TRUE(testing::decodeKtxImage(t.ktx, m, 0, &level));
    // The DDS reader's level must decode to the same pixels as the matching KTX level.
    EXPECT_EQ(image.image(0, m).pixels, level.pixels) << "level " << m;
  }
}

// The estimate counts the DDS10 header's 20 bytes beyond the 128 spare ones: progress ends at 100. A format
// DDS10 cannot name fails with the library's text and writes nothing.
TEST(ImageConv, Dds10ProgressAndRefusal) {
  TempDir dir;
  writePng(dir.file("tiny.png"), 4, 4, 3, gradient(4, 4, 3, opaque));
  // BC1 4x4, 2x2, 1x1: 24 bytes of blocks, estimate 24 + 148. Writes of 148, 8, 8, 8 bytes.
  const Outcome o = convert(dir.file("tiny.png"), dir.file("tiny.dds"), 0, false, true, 0, true);
  EXPECT_TRUE(
      std::regex_match(o.out, std::regex("\r86%\r90%\r95%\r100%\rtime taken: [0-9]+\\.[0-9]{3} seconds\n")))
      << o.out;
  // 148 header bytes plus 24 of blocks: 148 / 172 gives 86%, then 156, 164 and 172 bytes give 90,
  // 95 and 100.
  EXPECT_EQ(testing::readFileBytes(dir.file("tiny.dds")).size(), 172u);

  const std::vector<std::string> before = dir.entries();
  // Platform 1 selects an ETC2 format, which DDS10 cannot name.
  const Outcome etc2 = convert(dir.file("tiny.png"), dir.file("etc2.dds"), 1, false, true, 0, true);
  EXPECT_TRUE(etc2.result);
  // The library's refusal appears on stdout, quoted after "Error:".
  EXPECT_EQ(etc2.out, "Error: 'The container file does not support the selected output format'\n");
  EXPECT_EQ(dir.entries(), before) << "nothing written, no temporary file left";
}

TEST(ImageConv, RealImagesConvertAndDecodeCloseToTheSource) {
  const char* files[] = {
      "/usr/share/assimp/models/Collada/duck_sample.jpg",
      "/usr/share/assimp/models/glTF/BoxTextured-glTF/CesiumLogoFlat.png",
      "/usr/share/assimp/models/SMD/holygrail.tga",
      "/usr/share/assimp/models/LWO/LWO2/white.bmp",
  };
  TempDir dir;
  for (const char* path : files) {
    SCOPED_TRACE(path);
    if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels is not installed");
    const std::string out = dir.file(std::filesystem::path(path).stem().string() + ".trvi");
    const Outcome o = convert(path, out, 0);
    EXPECT_EQ(o.err, "");
    Texture t;
    readTexture(out, &t);
    int w = 0, h = 0, n = 0;
    stbi_uc* source = stbi_load(path, &w, &h, &n, 4);
    ASSERT_NE(source, nullptr);
    // Each side is padded to the next power of two, and the chain runs to 1 x 1: a 512 x 256
    // texture has bit_width(512) = 10 levels.
    const std::uint32_t pw = std::bit_ceil(static_cast<std::uint32_t>(w));
    const std::uint32_t ph = std::bit_ceil(static_cast<std::uint32_t>(h));
    const RgbaImage expected =
        flippedPadded(source, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), pw, ph);
    stbi_image_free(source);
    EXPECT_EQ(t.ktx.header.pixel_width, pw);
    EXPECT_EQ(t.ktx.header.pixel_height, ph);
    EXPECT_EQ(t.ktx.levels, static_cast<std::uint32_t>(std::bit_width(std::max(pw, ph))));
    RgbaImage level0;
    ASSERT_TRUE(testing::decodeKtxImage(t.ktx, 0, 0, &level0));
    // Only the source's own area is compared, against a looser floor than the synthetic ramps.
    EXPECT_GT(testing::psnr(crop(level0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)),
                            crop(expected, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h))),
              28.0);
  }
}

// A w x h image of the given channels: ramps plus noise, so that 4x4 blocks hold several colours; alpha
// (with 2 or 4 channels) runs through transparent and opaque.
std::vector<std::uint8_t> noisy(int w, int h, int channels, std::uint32_t seed) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A linear congruential step per texel makes the noise depend only on the seed, so the same
      // seed gives the same image.
      seed = seed * 1103515245u + 12345u;
      // Red adds 0 to 31 and green 0 to 63 of noise to their ramps; the sums wrap modulo 256
      // through the uint8 casts.
      const auto r = static_cast<std::uint8_t>(x * 5 + static_cast<int>((seed >> 16) & 31));
      const auto g = static_cast<std::uint8_t>(y * 6 + static_cast<int>((seed >> 21) & 63));
      const auto b = static_cast<std::uint8_t>((x + y) * 3);
      // (x * 29 + y * 13) & 255 runs alpha from 0 to 255 across the image, so blocks mix
      // transparent and opaque texels.
      const auto a = static_cast<std::uint8_t>((x * 29 + y * 13) & 255);
      if (channels == 1 || channels == 2) out.push_back(r);
      if (channels >= 3) out.insert(out.end(), {r, g, b});
      if (channels == 2 || channels == 4) out.push_back(a);
    }
  }
  return out;
}

TEST(ImageConv, EveryQualityAndPlatformGivesTheSameBytesOnEveryRun) {
  TempDir dir;
  writePng(dir.file("opaque.png"), 64, 64, 3, noisy(64, 64, 3, 1));
  writePng(dir.file("grey.png"), 32, 32, 1, noisy(32, 32, 1, 2));
  writePng(dir.file("alpha.png"), 32, 32, 4, noisy(32, 32, 4, 3));
  // 37 x 23 is padded to 64 x 32, so padded blocks are part of the comparison.
  writePng(dir.file("odd.png"), 37, 23, 3, noisy(37, 23, 3, 4));
  DdsSpec cube;  // A8R8G8B8, 16 x 16 per face, one level
  cube.width = cube.height = 16;
  cube.caps2 = 0x200 | 0xFC00;
  cube.pf_flags = 0x41;
  cube.bitcount = 32;
  cube.masks[0] = 0xFF0000;
  cube.masks[1] = 0xFF00;
  cube.masks[2] = 0xFF;
  cube.masks[3] = 0xFF000000;
  // Each face is its own noisy RGB image, repacked as B, G, R, 255 to match the masks.
  for (std::uint32_t f = 0; f < 6; ++f) {
    std::vector<std::uint8_t> face = noisy(16, 16, 3, 10 + f);
    for (std::size_t i = 0; i < face.size(); i += 3)
      cube.data.insert(cube.data.end(), {face[i + 2], face[i + 1], face[i], 255});
  }
  testing::writeFileBytes(dir.file("cube.dds"), testing::makeDds(cube));
  // 5 sources x 4 platforms x 3 qualities, five runs each: every run must equal run 0 byte for
  // byte.
  for (const char* name : {"opaque.png", "grey.png", "alpha.png", "odd.png", "cube.dds"}) {
    for (int platform = 0; platform < 4; ++platform) {
      for (int quality = 0; quality < 3; ++quality) {
        SCOPED_TRACE(std::string(name) + " platform " + std::to_string(platform) + " quality "
                     + std::to_string(quality));
        std::vector<std::uint8_t> first;
        for (int run = 0; run < 5; ++run) {
          const std::string out = dir.file("out" + std::to_string(run) + ".trvi");
          const Outcome o = convert(dir.file(name), out, platform, false, true, quality);
          ASSERT_TRUE(o.result) << o.err;
          const std::vector<std::uint8_t> bytes = testing::readFileBytes(out);
          if (run == 0) {
            first = bytes;
          } else {
            EXPECT_EQ(bytes, first) << "run " << run;
          }
        }
      }
    }
  }
}

TEST(ImageConv, EveryBc1ColourIndexOfLevel0IsTheNearestEntry) {
  TempDir dir;
  struct Source {
    const char* name;
    int w, h, channels;
  };
  for (const Source& s : {Source{"opaque.png", 64, 64, 3}, Source{"grey.png", 32, 32, 1},
                          Source{"alpha.png", 32, 32, 4}, Source{"odd.png", 37, 23, 3}}) {
    const std::vector<std::uint8_t> pixels = noisy(s.w, s.h, s.channels, 7);
    writePng(dir.file(s.name), s.w, s.h, s.channels, pixels);
    int w = 0, h = 0, n = 0;
    stbi_uc* decoded = stbi_load(dir.file(s.name).c_str(), &w, &h, &n, 4);
    ASSERT_NE(decoded, nullptr);
    // The reference is flipped and padded like the converter's input, so it lines up block for
    // block with level 0.
    const std::uint32_t pw = std::bit_ceil(static_cast<std::uint32_t>(w));
    const std::uint32_t ph = std::bit_ceil(static_cast<std::uint32_t>(h));
    const RgbaImage source =
        flippedPadded(decoded, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), pw, ph);
    stbi_image_free(decoded);
    for (int quality = 0; quality < 3; ++quality) {
      SCOPED_TRACE(std::string(s.name) + " quality " + std::to_string(quality));
      const Outcome o = convert(dir.file(s.name), dir.file("out.trvi"), 0, false, true, quality);
      ASSERT_TRUE(o.result) << o.err;
      Texture t;
      readTexture(dir.file("out.trvi"), &t);
      // alpha.png may give BC3, so the helper is told which block layout to read.
      const bool bc1 = t.ktx.header.gl_internal_format == 0x83F0u;
      // Red, green and blue weigh the same.
      const double weights[3] = {1, 1, 1};
      EXPECT_EQ(testing::nonNearestIndices(bc1, false, static_cast<int>(pw), static_cast<int>(ph),
                                           source.pixels, t.ktx.image(0, 0).bytes, weights),
                0u);
    }
  }
}

TEST(MyOutputHandler, WritesUnderATemporaryNameUntilCommitted) {
  TempDir dir;
  const std::string path = dir.file("t.trvi");
  {
    // Data goes to a temporary file; the target name does not exist until Commit.
    MyOutputHandler handler(path);
    ASSERT_TRUE(handler.isOpen());
    EXPECT_TRUE(handler.writeData("abcd", 4));
    ASSERT_EQ(dir.entries().size(), 1u);
    EXPECT_NE(dir.entries()[0], "t.trvi");
  }
  EXPECT_TRUE(dir.entries().empty()) << "an uncommitted file is removed";
  {
    MyOutputHandler handler(path);
    EXPECT_TRUE(handler.writeData("abcd", 4));
    EXPECT_TRUE(handler.Commit());
    EXPECT_FALSE(handler.writeData("x", 1)) << "closed by the commit";
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"t.trvi"}));
  EXPECT_EQ(testing::readFileBytes(path), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  // A target in a missing folder leaves the handler closed.
  EXPECT_FALSE(MyOutputHandler(dir.file("missing/t.trvi")).isOpen());
}

}  // namespace
}  // namespace tarvi

namespace tarvi {
namespace {

TEST(MyAssertHandlerDeathTest, PrintsTheAssertionAndEndsWithExitCode1) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Expects exit code 1 and stderr matching the pattern: the condition on one line, then the file
  // and line number on the next; the function name is not part of the expected text.
  EXPECT_EXIT(MyAssertHandler().assertion("p >= 0", "conv.cpp", 12, "writeData"),
              ::testing::ExitedWithCode(1), "Assertion failed: p >= 0\nIn conv.cpp:12\n");
}

}  // namespace
}  // namespace tarvi
