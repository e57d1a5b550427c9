/*
 * Exercises the texture facade's Compressor end to end: KTX headers and write order, mip chains,
 * cubes and arrays, float clamping, sRGB selection, RGTC, BPTC and ETC2 levels, error reporting,
 * the block compressor registry and Surface operations. process runs a Compressor over the given
 * options with an OutputOptions pointing at a Recorder and an Errors collector held in a
 * FacadeRun. It then joins the recorded writes into one file and parses it with the engine's KTX
 * reader. Recorder keeps each writeData call separate and can refuse a chosen write, so tests see
 * write granularity and write failure. Registry tests swap factories through RegistrationScope,
 * which restores the previous factory when it leaves scope.
 */
#include "platform/nvtt/texture_tools.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "platform/nvtt/level_compressor.h"
#include "platform/nvtt/rgtc_block.h"
#include "tests/platform/nvtt/bptc_reference.h"
#include "tests/support/texture_test_support.h"
#include "trvcore/render/ktx_reader.h"

namespace tarvi::nvtt {
namespace {

// Records every call of the facade's output, one entry per writeData.
class Recorder final : public OutputHandler {
 public:
  // Notes the byte size, width, height, depth, face and mip level of each image start.
  void beginImage(int size, int width, int height, int depth, int face, int miplevel) override {
    begins.push_back({size, width, height, depth, face, miplevel});
  }
  bool writeData(const void* data, int size) override {
    // fail_at is compared with the number of writes already kept: with 2, the header and the first
    // imageSize go through, and the third write is refused and not kept; the default -1 never
    // matches.
    if (static_cast<int>(writes.size()) == fail_at) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    writes.emplace_back(p, p + size);
    return true;
  }
  void endImage() override { ++ends; }

  // Concatenates every kept write in call order, giving the file as the facade produced it.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> s;
    for (const auto& w : writes) s.push_back(w.size());
    return s;
  }

  std::vector<std::array<int, 6>> begins;
  std::vector<std::vector<std::uint8_t>> writes;
  int ends = 0;
  int fail_at = -1;
};

class Errors final : public ErrorHandler {
 public:
  void error(Error e) override { errors.push_back(e); }
  std::vector<Error> errors;
};

// w x h BGRA texels of one colour (given as RGBA).
std::vector<std::uint8_t> solidBgra(int w, int h, std::array<std::uint8_t, 4> rgba) {
  std::vector<std::uint8_t> out;
  // The colour is given as RGBA but stored in BGRA order, so blue comes first.
  for (int i = 0; i < w * h; ++i) out.insert(out.end(), {rgba[2], rgba[1], rgba[0], rgba[3]});
  return out;
}

struct FacadeRun {
  Recorder out;
  Errors errors;
  bool ok = false;
  KtxFile ktx;
  bool parsed = false;
  std::vector<std::uint8_t> file;  // the KTX spans borrow it
};

// Parses only after a successful process; the file is first copied out of the Recorder into
// run->file, so the parsed spans point into storage owned by run.
void process(const InputOptions& in, const CompressionOptions& co, FacadeRun* run,
             Container container = Container_KTX, bool srgb = false) {
  OutputOptions oo;
  oo.setOutputHandler(&run->out);
  oo.setErrorHandler(&run->errors);
  oo.setContainer(container);
  oo.setSrgbFlag(srgb);
  run->ok = Compressor().process(in, co, oo);
  run->file = run->out.bytes();
  std::string error;
  run->parsed = run->ok && readKtx(run->file, &run->ktx, &error);
}

CompressionOptions rgba8() {
  CompressionOptions co;
  co.setFormat(Format_RGBA);
  // A red mask in the lowest byte makes each stored texel R, G, B, A.
  co.setPixelFormat(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
  return co;
}

TEST(TextureTools, UncompressedImageIsWrittenExactlyInKtxOrder) {
  // 4 x 2 texels, every texel different, no mipmaps.
  std::vector<std::uint8_t> bgra;
  for (std::uint8_t i = 0; i < 8; ++i)
    bgra.insert(bgra.end(), {std::uint8_t(3 * i), std::uint8_t(2 * i), i, std::uint8_t(255 - i)});
  InputOptions in;
  in.setTextureLayout(TextureType_2D, 4, 2);
  ASSERT_TRUE(in.setMipmapData(bgra.data(), 4, 2));
  in.setMipmapGeneration(false);
  FacadeRun run;
  process(in, rgba8(), &run);
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.out.sizes(), (std::vector<std::size_t>{64, 4, 32}));  // header, imageSize, the image
  ASSERT_TRUE(run.parsed);
  const KtxHeader& h = run.ktx.header;
  EXPECT_EQ(h.gl_type, 0x1401u);
  EXPECT_EQ(h.gl_type_size, 1u);
  EXPECT_EQ(h.gl_format, 0x1908u);
  EXPECT_EQ(h.gl_internal_format, 0x8058u);
  EXPECT_EQ(h.gl_base_internal_format, 0x1908u);
  EXPECT_EQ(h.pixel_width, 4u);
  EXPECT_EQ(h.pixel_height, 2u);
  EXPECT_EQ(h.pixel_depth, 0u);
  EXPECT_EQ(h.number_of_array_elements, 0u);
  EXPECT_EQ(h.number_of_faces, 1u);
  EXPECT_EQ(h.number_of_mipmap_levels, 1u);
  EXPECT_EQ(h.bytes_of_key_value_data, 0u);
  const auto& image = run.ktx.image(0, 0).bytes;
  for (std::size_t i = 0; i < 8; ++i) {
    // The stored order is RGBA, so stored byte 0 is the source's red at BGRA offset 2, and stored
    // byte 2 is its blue.
    EXPECT_EQ(image[i * 4 + 0], bgra[i * 4 + 2]);
    EXPECT_EQ(image[i * 4 + 1], bgra[i * 4 + 1]);
    EXPECT_EQ(image[i * 4 + 2], bgra[i * 4 + 0]);
    EXPECT_EQ(image[i * 4 + 3], bgra[i * 4 + 3]);
  }
}

TEST(TextureTools, Bc1MipChainOneWritePerImage) {
  InputOptions in;
  in.setTextureLayout(TextureType_2D, 8, 8);
  const auto bgra = solidBgra(8, 8, {255, 0, 0, 255});
  ASSERT_TRUE(in.setMipmapData(bgra.data(), 8, 8));
  CompressionOptions co;
  co.setFormat(Format_BC1);
  // estimateSize without output options counts block bytes only: 8 x 8 is four 8-byte BC1 blocks
  // (32), then 4x4, 2x2 and 1x1 take one block each.
  EXPECT_EQ(Compressor().estimateSize(in, co), 32 + 8 + 8 + 8);
  FacadeRun run;
  process(in, co, &run);
  ASSERT_TRUE(run.ok);
  // After the 64-byte header, each level is written as its 4-byte imageSize followed by one write
  // of its blocks.
  EXPECT_EQ(run.out.sizes(), (std::vector<std::size_t>{64, 4, 32, 4, 8, 4, 8, 4, 8}));
  ASSERT_TRUE(run.parsed);
  EXPECT_EQ(run.ktx.header.gl_type, 0u);
  EXPECT_EQ(run.ktx.header.gl_format, 0u);
  EXPECT_EQ(run.ktx.header.gl_internal_format, 0x83F0u);
  EXPECT_EQ(run.ktx.header.gl_base_internal_format, 0x1907u);
  EXPECT_EQ(run.ktx.header.number_of_mipmap_levels, 4u);
  EXPECT_EQ(run.out.begins.size(), 4u);
  EXPECT_EQ(run.out.ends, 4);
  for (std::uint32_t m = 0; m < 4; ++m) {
    RgbaImage decoded;
    ASSERT_TRUE(testing::decodeKtxImage(run.ktx, m, 0, &decoded));
    // Every level decodes to the solid red source; the width halves from 8 down to 1.
    EXPECT_EQ(decoded.width, 8u >> m);
    for (std::size_t i = 0; i < decoded.pixels.size(); i += 4) {
      ASSERT_EQ(decoded.pixels[i], 255) << "level " << m;
      ASSERT_EQ(decoded.pixels[i + 1], 0) << "level " << m;
    }
  }
}

TEST(TextureTools, CubeFacesInKtxOrderWithOneFaceImageSize) {
  const std::array<std::uint8_t, 4> colours[6] = {{255, 0, 0, 255},   {0, 255, 0, 255},   {0, 0, 255, 255},
                                                  {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}};
  InputOptions in;
  in.setTextureLayout(TextureType_Cube, 4, 4);
  for (int f = 0; f < 6; ++f) {
    const auto bgra = solidBgra(4, 4, colours[f]);
    ASSERT_TRUE(in.setMipmapData(bgra.data(), 4, 4, 1, f, 0));
  }
  CompressionOptions co;
  co.setFormat(Format_BC1);
  FacadeRun run;
  process(in, co, &run);
  ASSERT_TRUE(run.ok);
  ASSERT_TRUE(run.parsed);
  EXPECT_EQ(run.ktx.header.number_of_faces, 6u);
  // 4 x 4 gives levels 4x4, 2x2 and 1x1, each one 8-byte BC1 block per face.
  ASSERT_EQ(run.ktx.levels, 3u);
  EXPECT_EQ(run.ktx.image_size_fields, (std::vector<std::uint32_t>{8, 8, 8}));  // one face each
  for (std::uint32_t m = 0; m < 3; ++m) {
    for (std::uint32_t f = 0; f < 6; ++f) {
      RgbaImage decoded;
      ASSERT_TRUE(testing::decodeKtxImage(run.ktx, m, f, &decoded));
      EXPECT_EQ(decoded.pixels[0], colours[f][0]) << "level " << m << " face " << f;
      EXPECT_EQ(decoded.pixels[1], colours[f][1]) << "level " << m << " face " << f;
      EXPECT_EQ(decoded.pixels[2], colours[f][2]) << "level " << m << " face " << f;
    }
  }
  // beginImage names each face of each level, level by level.
  ASSERT_EQ(run.out.begins.size(), 18u);
  // Begins are level-major with six faces per level, so entry 7 is level 1, face 1: 8 bytes, 2 x 2
  // x 1.
  EXPECT_EQ(run.out.begins[7], (std::array<int, 6>{8, 2, 2, 1, 1, 1}));
}

TEST(TextureTools, GivenMipLevelsAndArrayElementsAreKept) {
  InputOptions in;
  in.setTextureLayout(TextureType_Array, 2, 2, 1, 3);
  for (int e = 0; e < 3; ++e) {
    // Element e's red is 10e at level 0 and 100 + e at level 1, so the read-back tells given
    // levels apart from generated ones.
    const auto level0 = solidBgra(2, 2, {std::uint8_t(10 * e), 1, 2, 255});
    const auto level1 = solidBgra(1, 1, {std::uint8_t(100 + e), 3, 4, 255});
    ASSERT_TRUE(in.setMipmapData(level0.data(), 2, 2, 1, e, 0));
    ASSERT_TRUE(in.setMipmapData(level1.data(), 1, 1, 1, e, 1));
  }
  // Element index 3 is out of range for three elements, and level 1 of a 2 x 2 texture must be 1 x
  // 1.
  EXPECT_FALSE(in.setMipmapData(solidBgra(2, 2, {}).data(), 2, 2, 1, 3, 0)) << "no element 3";
  EXPECT_FALSE(in.setMipmapData(solidBgra(2, 2, {}).data(), 2, 2, 1, 0, 1)) << "level 1 is 1 x 1";
  FacadeRun run;
  process(in, rgba8(), &run);
  ASSERT_TRUE(run.ok);
  ASSERT_TRUE(run.parsed);
  EXPECT_EQ(run.ktx.header.number_of_array_elements, 3u);
  // 2 x 2 x 4 bytes x 3 elements = 48, and 1 x 1 x 4 x 3 = 12.
  EXPECT_EQ(run.ktx.image_size_fields, (std::vector<std::uint32_t>{48, 12}));  // the whole level
  for (std::uint32_t e = 0; e < 3; ++e) {
    EXPECT_EQ(run.ktx.image(0, e).bytes[0], 10 * e);
    EXPECT_EQ(run.ktx.image(1, e).bytes[0], 100 + e) << "level 1 comes from the given data";
  }
}

TEST(TextureTools, FloatInputIsClampedToUnitRange) {
  InputOptions in;
  in.setFormat(InputFormat_RGBA_32F);
  in.setTextureLayout(TextureType_2D, 1, 1);
  // Channels 0.5, 2.0, -1.0 and 1.0 in RGBA order are expected as 128, 255, 0 and 255:
  // out-of-range values clamp, and 0.5 x 255 = 127.5 becomes 128.
  const float texel[4] = {0.5f, 2.0f, -1.0f, 1.0f};
  ASSERT_TRUE(in.setMipmapData(texel, 1, 1));
  FacadeRun run;
  process(in, rgba8(), &run);
  ASSERT_TRUE(run.parsed);
  const auto& image = run.ktx.image(0, 0).bytes;
  EXPECT_EQ((std::vector<int>(image.begin(), image.end())), (std::vector<int>{128, 255, 0, 255}));
}

TEST(TextureTools, SrgbFlagSelectsSrgbInternalFormats) {
  struct Case {
    Format format;
    std::uint32_t linear, srgb, base;
  };
  // For each format, the sRGB flag changes only the internal format; the base internal format
  // stays the same.
  const Case cases[] = {{Format_BC1, 0x83F0, 0x8C4C, 0x1907},
                        {Format_BC1a, 0x83F1, 0x8C4D, 0x1908},
                        {Format_BC2, 0x83F2, 0x8C4E, 0x1908},
                        {Format_BC3, 0x83F3, 0x8C4F, 0x1908},
                        {Format_BC7, 0x8E8C, 0x8E8D, 0x1908}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    InputOptions in;
    in.setTextureLayout(TextureType_2D, 4, 4);
    const auto bgra = solidBgra(4, 4, {1, 2, 3, 4});
    ASSERT_TRUE(in.setMipmapData(bgra.data(), 4, 4));
    CompressionOptions co;
    co.setFormat(c.format);
    for (bool srgb : {false, true}) {
      FacadeRun run;
      process(in, co, &run, Container_KTX, srgb);
      ASSERT_TRUE(run.parsed);
      EXPECT_EQ(run.ktx.header.gl_internal_format, srgb ? c.srgb : c.linear);
      EXPECT_EQ(run.ktx.header.gl_base_internal_format, c.base);
    }
  }
}

// BC4 (red) and BC5 (red, green) levels come from the facade's own RGTC encoder: the KTX texture names
// them, reads back through the texture reader and decodes close to the mip chain; the production qualities
// search further and are never worse over a level; sRGB has no RGTC form.
TEST(TextureTools, Bc4AndBc5LevelsAreEncodedAndNamed) {
  const int w = 16, h = 8;
  std::vector<std::uint8_t> bgra;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      bgra.insert(bgra.end(),
                  {std::uint8_t(3), std::uint8_t(255 - 13 * y - x), std::uint8_t(x * 17), std::uint8_t(255)});
  InputOptions in;
  in.setTextureLayout(TextureType_2D, w, h);
  ASSERT_TRUE(in.setMipmapData(bgra.data(), w, h));
  // Gamma 1 in and out and no mip generation leave one level built from the given texels, so the
  // facade's blocks can equal encodeRgtcImage's output on the RGBA copy below.
  in.setGamma(1.0f, 1.0f);
  in.setMipmapGeneration(false);
  std::vector<std::uint8_t> rgba;
  for (std::size_t i = 0; i < bgra.size(); i += 4)
    rgba.insert(rgba.end(), {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]});
  // The level's blocks as the facade writes them.
  auto run_bytes = [](const InputOptions& input, const CompressionOptions& co) {
    FacadeRun run;
    process(input, co, &run);
    EXPECT_TRUE(run.parsed);
    if (!run.parsed) return std::vector<std::uint8_t>();
    const std::span<const std::uint8_t> bytes = run.ktx.image(0, 0).bytes;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  };
  struct Case {
    Format format;
    std::uint32_t internal, base;
    int channels;
  };
  const Case cases[] = {{Format_BC4, 0x8DBB, 0x1903, 1}, {Format_BC5, 0x8DBD, 0x8227, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Index 0 sums the squared error of Quality_Fastest and index 1 that of Quality_Production;
    // Normal and Highest skip the detailed checks below.
    long long error_by_quality[2] = {0, 0};
    for (Quality quality : {Quality_Fastest, Quality_Normal, Quality_Production, Quality_Highest}) {
      CompressionOptions co;
      co.setFormat(c.format);
      co.setQuality(quality);
      EXPECT_NE(SelectCompressorForFormat(co), nullptr);
      // The fast encoder below quality 2, the thorough one from 2 on.
      EXPECT_EQ(run_bytes(in, co), encodeRgtcImage(rgba, w, h, c.channels, quality >= Quality_Production));
      if (quality == Quality_Normal || quality == Quality_Highest) continue;
      FacadeRun run;
      process(in, co, &run);
      ASSERT_TRUE(run.ok);
      ASSERT_TRUE(run.parsed);
      EXPECT_EQ(run.ktx.header.gl_internal_format, c.internal);
      EXPECT_EQ(run.ktx.header.gl_base_internal_format, c.base);
      // 16 x 8 is 4 x 2 blocks of 8 bytes per channel: 64 for BC4, 128 for BC5.
      EXPECT_EQ(run.ktx.image_size_fields,
                (std::vector<std::uint32_t>{static_cast<std::uint32_t>(8 * 4 * 2 * c.channels)}));
      EXPECT_EQ(Compressor().estimateSize(in, co), 8 * 4 * 2 * c.channels);
      RgbaImage decoded;
      ASSERT_TRUE(testing::decodeKtxImage(run.ktx, 0, 0, &decoded));
      for (int i = 0; i < w * h; ++i) {
        for (int ch = 0; ch < c.channels; ++ch) {
          // Decoded channel 0 is red and channel 1 green; in the BGRA source these sit at offsets
          // 2 and 1.
          const int source = bgra[static_cast<std::size_t>(i) * 4 + 2 - static_cast<std::size_t>(ch)];
          const int got = decoded.pixels[static_cast<std::size_t>(i) * 4 + static_cast<std::size_t>(ch)];
          EXPECT_LE(std::abs(got - source), 6) << "texel " << i << " channel " << ch;
          error_by_quality[quality == Quality_Production] += (got - source) * (got - source);
        }
      }
    }
    // Over the whole level, Production's thorough search must not add error over Fastest.
    EXPECT_LE(error_by_quality[1], error_by_quality[0]);
    CompressionOptions co;
    co.setFormat(c.format);
    FacadeRun srgb;
    // Same input and format with the sRGB flag set; the run must be refused with one error.
    process(in, co, &srgb, Container_KTX, true);
    EXPECT_FALSE(srgb.ok);
    EXPECT_EQ(srgb.errors.errors, (std::vector<Error>{Error_UnsupportedOutputFormat}));
  }
}

// BC7 and BC6 in the KTX container: header fields, a level of 16-byte blocks per 4 x 4 texels (at least one
// block), each level's imageSize, every face and level encoded, the same bytes on every run.
TEST(TextureTools, BptcLevelsInKtxLayout) {
  struct Case {
    Format format;
    InputFormat input;
    std::uint32_t internal_format, base;
  };
  const Case cases[] = {{Format_BC7, InputFormat_BGRA_8UB, 0x8E8C, 0x1908},
                        {Format_BC6, InputFormat_RGBA_32F, 0x8E8F, 0x1907}};
  const std::array<std::uint8_t, 4> colours[6] = {{255, 0, 0, 255}, {0, 255, 0, 128},   {0, 0, 255, 255},
                                                  {255, 255, 0, 0}, {0, 255, 255, 255}, {255, 0, 255, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    for (bool cube : {false, true}) {
      InputOptions in;
      in.setFormat(c.input);
      // The 2D texture is 16 x 8; cube faces are square, so they are 8 x 8.
      const int side = cube ? 8 : 16;
      in.setTextureLayout(cube ? TextureType_Cube : TextureType_2D, cube ? 8 : 16, 8);
      for (int f = 0; f < (cube ? 6 : 1); ++f) {
        const auto bgra = solidBgra(side, 8, colours[f]);
        std::vector<float> floats;
        for (std::size_t i = 0; i < bgra.size(); i += 4) {
          // Float input carries the same colour scaled to [0, 1], with alpha 1.
          floats.insert(floats.end(), {bgra[i + 2] / 255.0f, bgra[i + 1] / 255.0f, bgra[i] / 255.0f, 1.0f});
        }
        if (c.input == InputFormat_RGBA_32F) {
          ASSERT_TRUE(in.setMipmapData(floats.data(), side, 8, 1, f, 0));
        } else {
          ASSERT_TRUE(in.setMipmapData(bgra.data(), side, 8, 1, f, 0));
        }
      }
      CompressionOptions co;
      co.setFormat(c.format);
      // Set for both formats; BC6 needs the unsigned float form, since the signed one is refused
      // below.
      co.setPixelType(PixelType_UnsignedFloat);
      // 16x8 is 4 x 2 blocks (128 bytes) and 8x4 is 2 x 1 (32); 4x2, 2x1 and 1x1 round up to one
      // 16-byte block; a cube's 8x8 faces give 64, then three levels of one block.
      const std::vector<std::uint32_t> level_sizes =
          cube ? std::vector<std::uint32_t>{64, 16, 16, 16} : std::vector<std::uint32_t>{128, 32, 16, 16, 16};
      std::int64_t total = 0;
      // Each cube level counts six faces, e.g. (64 + 16 + 16 + 16) x 6 = 672; the 2D total is 208.
      for (std::uint32_t size : level_sizes) total += size * (cube ? 6 : 1);
      EXPECT_EQ(Compressor().estimateSize(in, co), total);
      FacadeRun run;
      process(in, co, &run);
      ASSERT_TRUE(run.ok);
      ASSERT_TRUE(run.parsed) << "the engine's KTX reader takes the file";
      const KtxHeader& h = run.ktx.header;
      EXPECT_EQ(h.gl_type, 0u);
      EXPECT_EQ(h.gl_type_size, 1u);
      EXPECT_EQ(h.gl_format, 0u);
      EXPECT_EQ(h.gl_internal_format, c.internal_format);
      EXPECT_EQ(h.gl_base_internal_format, c.base);
      EXPECT_EQ(h.number_of_faces, cube ? 6u : 1u);
      EXPECT_EQ(h.number_of_mipmap_levels, static_cast<std::uint32_t>(level_sizes.size()));
      // imageSize of a cube level is one face's size.
      EXPECT_EQ(run.ktx.image_size_fields, level_sizes);
      EXPECT_EQ(run.out.begins.size(), level_sizes.size() * (cube ? 6 : 1));
      // Every face of every level is its colour, exactly (BC7) or within the half grid (BC6).
      for (std::uint32_t m = 0; m < level_sizes.size(); ++m) {
        for (std::uint32_t f = 0; f < (cube ? 6u : 1u); ++f) {
          const KtxImage& image = run.ktx.image(m, f);
          const std::vector<std::uint8_t> blocks(image.bytes.begin(), image.bytes.end());
          for (std::size_t b = 0; b < blocks.size(); b += 16) {
            if (c.format == Format_BC7) {
              std::uint8_t texels[64];
              ASSERT_TRUE(testing::DecodeBc7Block(&blocks[b], texels));
              for (int i = 0; i < 16; ++i) {
                // BC7 must reproduce each colour exactly, alpha included (values 128 and 0 occur).
                for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(texels[i * 4 + ch], colours[f][ch]) << m << " " << f;
              }
            } else {
              std::uint16_t halves[48];
              ASSERT_TRUE(testing::DecodeBc6hBlock(&blocks[b], halves));
              // The 48 halves are 16 texels of RGB, so only channels 0 to 2 of the colour are
              // compared.
              for (int i = 0; i < 48; ++i)
                ASSERT_NEAR(testing::HalfToFloat(halves[i]), colours[f][i % 3] / 255.0f, 0.002f)
                    << m << " " << f;
            }
          }
        }
      }
      // A second run with the same options must give an identical file.
      FacadeRun again;
      process(in, co, &again);
      EXPECT_EQ(again.file, run.file);
    }
  }
  // BC6 has no sRGB form, and its signed form is not encoded.
  InputOptions in;
  in.setTextureLayout(TextureType_2D, 4, 4);
  const auto bgra = solidBgra(4, 4, {1, 2, 3, 255});
  ASSERT_TRUE(in.setMipmapData(bgra.data(), 4, 4));
  CompressionOptions co;
  co.setFormat(Format_BC6);
  FacadeRun srgb;
  process(in, co, &srgb, Container_KTX, true);
  EXPECT_FALSE(srgb.ok);
  EXPECT_EQ(srgb.errors.errors, (std::vector<Error>{Error_UnsupportedOutputFormat}));
  // Signed float BC6 fails with a different code than sRGB and writes nothing, not even the
  // header.
  co.setPixelType(PixelType_Float);
  FacadeRun signed_float;
  process(in, co, &signed_float);
  EXPECT_FALSE(signed_float.ok);
  EXPECT_EQ(signed_float.errors.errors, (std::vector<Error>{Error_UnsupportedFeature}));
  EXPECT_TRUE(signed_float.out.writes.empty());
}

TEST(TextureTools, ErrorTexts) {
  const std::pair<Error, const char*> texts[] = {
      {Error_Unknown, "Unknown error"},
      {Error_InvalidInput, "Invalid input"},
      {Error_UnsupportedFeature, "Unsupported feature"},
      {Error_CudaError, "CUDA error"},
      {Error_FileOpen, "Error opening file"},
      {Error_FileWrite, "Error writing through output handler"},
      {Error_UnsupportedOutputFormat, "The container file does not support the selected output format"},
  };
  for (const auto& [code, text] : texts) EXPECT_STREQ(errorString(code), text);
  // Codes outside the known set fall back to the unknown text.
  EXPECT_STREQ(errorString(static_cast<Error>(99)), "Unknown error");
}

TEST(TextureTools, FailuresReachTheErrorHandler) {
  const auto bgra = solidBgra(4, 4, {9, 9, 9, 255});
  auto make_input = [&](bool with_data) {
    InputOptions in;
    in.setTextureLayout(TextureType_2D, 4, 4);
    // Without data, level 0 is never set, and the case below expects invalid input.
    if (with_data) in.setMipmapData(bgra.data(), 4, 4);
    return in;
  };
  CompressionOptions bc1;
  bc1.setFormat(Format_BC1);
  CompressionOptions rgb565;
  rgb565.setFormat(Format_RGB);
  rgb565.setPixelFormat(16, 0xF800, 0x07E0, 0x001F, 0);
  CompressionOptions etc2;
  etc2.setFormat(Format_ETC2_RGB);
  InputOptions volume;
  volume.setTextureLayout(TextureType_3D, 4, 4, 4);
  InputOptions too_large;
  // A width of 32768 exceeds the 16384 limit named by the case.
  too_large.setTextureLayout(TextureType_2D, 32768, 4);

  struct Case {
    const char* name;
    InputOptions in;
    CompressionOptions co;
    Container container;
    Error expected;
  };
  // Each case must fail with exactly one error and no writes, so every check happens before the
  // header is written.
  const Case cases[] = {
      {"ETC2 in a DDS10 container", make_input(true), etc2, Container_DDS10, Error_UnsupportedOutputFormat},
      {"mask layout KTX cannot name", make_input(true), rgb565, Container_KTX, Error_UnsupportedOutputFormat},
      {"no level 0", make_input(false), bc1, Container_KTX, Error_InvalidInput},
      {"volume", std::move(volume), bc1, Container_KTX, Error_UnsupportedFeature},
      {"larger than 16384", std::move(too_large), bc1, Container_KTX, Error_InvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FacadeRun run;
    process(c.in, c.co, &run, c.container);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.errors.errors, (std::vector<Error>{c.expected}));
    EXPECT_TRUE(run.out.writes.empty());
  }
  // Formats the block compressors cannot encode correctly are refused before anything is written.
  for (Format refused : {Format_ETC1, Format_ETC2_R, Format_ETC2_RG, Format_ETC2_RGB_A1, Format_ETC2_RGBM}) {
    SCOPED_TRACE(static_cast<int>(refused));
    CompressionOptions co;
    co.setFormat(refused);
    FacadeRun run;
    process(make_input(true), co, &run);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.errors.errors, (std::vector<Error>{Error_UnsupportedFeature}));
    EXPECT_TRUE(run.out.writes.empty());
    EXPECT_FALSE(canCompress(refused));
  }
  // Every format listed must report as compressible, ETC2 RGB and RGBA and all four PVRTC forms
  // included.
  for (Format format : {Format_RGB, Format_BC1, Format_BC1a, Format_BC2, Format_BC3, Format_BC4, Format_BC5,
                        Format_BC6, Format_BC7, Format_ETC2_RGB, Format_ETC2_RGBA, Format_PVR_2BPP_RGB,
                        Format_PVR_4BPP_RGB, Format_PVR_2BPP_RGBA, Format_PVR_4BPP_RGBA}) {
    EXPECT_TRUE(canCompress(format)) << static_cast<int>(format);
  }

  // A refused write stops the output at once and reports the write error.
  FacadeRun run;
  // Writes 0 and 1 (the header and level 0's imageSize) go through; the third is refused, and the
  // run stops there with Error_FileWrite.
  run.out.fail_at = 2;
  process(make_input(true), bc1, &run);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.errors.errors, (std::vector<Error>{Error_FileWrite}));
  EXPECT_EQ(run.out.writes.size(), 2u);
}

}  // namespace
}  // namespace tarvi::nvtt

namespace tarvi::nvtt {
namespace {

// Collects the library's debug messages.
class Messages final : public MessageHandler {
 public:
  void log(const char* format, va_list arguments) override {
    char buffer[512];
    // vsnprintf truncates any message past 511 characters; each call appends to text.
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    text += buffer;
  }
  std::string text;
};

// A run with the library's message handler capturing what it reports, expected to fail with one error
// and nothing written; returns the messages.
std::string processExpectingFailure(const InputOptions& in, const CompressionOptions& co) {
  Messages messages;
  // The handler is set only around this run and reset before messages goes out of scope.
  setMessageHandler(&messages);
  FacadeRun run;
  process(in, co, &run);
  resetMessageHandler();
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.errors.errors, (std::vector<Error>{Error_Unknown}));
  EXPECT_TRUE(run.out.writes.empty());
  return messages.text;
}

// ETC2 levels reach the block compressor and come back in KTX order, level sizes in whole blocks (a level
// under 4 texels a side still takes one block).
TEST(TextureTools, Etc2LevelsGoThroughTheBlockCompressor) {
  std::vector<std::uint8_t> bgra;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      bgra.insert(bgra.end(),
                  {static_cast<std::uint8_t>(40 + 8 * y), 90, static_cast<std::uint8_t>(10 * x), 255});
  InputOptions in;
  in.setTextureLayout(TextureType_2D, 16, 8);
  ASSERT_TRUE(in.setMipmapData(bgra.data(), 16, 8));
  for (Format format : {Format_ETC2_RGB, Format_ETC2_RGBA}) {
    SCOPED_TRACE(static_cast<int>(format));
    CompressionOptions co;
    co.setFormat(format);
    FacadeRun run;
    process(in, co, &run);
    ASSERT_TRUE(run.parsed);
    // ETC2 RGB blocks are 8 bytes and RGBA blocks 16; 16 x 8 is 8 blocks, 8 x 4 is 2, and 4x2, 2x1
    // and 1x1 each round up to one.
    const std::uint32_t block = format == Format_ETC2_RGB ? 8 : 16;
    EXPECT_EQ(run.ktx.header.gl_internal_format, format == Format_ETC2_RGB ? 0x9274u : 0x9278u);
    EXPECT_EQ(run.ktx.image_size_fields,
              (std::vector<std::uint32_t>{8 * block, 2 * block, block, block, block}));  // 16x8 .. 1x1
    // Header, then per level its imageSize and its image: one write each.
    EXPECT_EQ(run.out.writes.size(), 1u + 2 * 5);
    RgbaImage level0;
    ASSERT_TRUE(testing::decodeKtxImage(run.ktx, 0, 0, &level0));
    // The BGRA source reordered as RGBA for the PSNR comparison.
    RgbaImage source{16, 8, {}};
    for (std::size_t i = 0; i < bgra.size(); i += 4)
      source.pixels.insert(source.pixels.end(), {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]});
    EXPECT_GT(testing::psnr(level0, source), 40.0);
  }
}

// A level that does not encode fails the whole texture: nothing is written, the error handler hears of it
// and the message handler says which level and why (here PVRTC, which needs power-of-two sizes).
TEST(TextureTools, ALevelThatFailsToEncodeWritesNothing) {
  const auto bgra = solidBgra(12, 12, {9, 9, 9, 255});
  InputOptions in;
  in.setTextureLayout(TextureType_2D, 12, 12);
  ASSERT_TRUE(in.setMipmapData(bgra.data(), 12, 12));
  CompressionOptions co;
  co.setFormat(Format_PVR_4BPP_RGB);
  // The message names level 0, face 0 and the 12x12 size; the run stops there with nothing
  // written.
  EXPECT_EQ(processExpectingFailure(in, co),
            "Compression of mip level 0 (12 x 12), face 0 failed: transcode: PVRTC needs power-of-two sizes, "
            "not 12x12\n");

  // The same texture at 16 x 16 writes every level.
  const auto square = solidBgra(16, 16, {9, 9, 9, 255});
  InputOptions ok;
  ok.setTextureLayout(TextureType_2D, 16, 16);
  ASSERT_TRUE(ok.setMipmapData(square.data(), 16, 16));
  FacadeRun written;
  process(ok, co, &written);
  ASSERT_TRUE(written.parsed);
  // PVRTC 4 bpp: 16 x 16 / 2 = 128 bytes, and each level up to 8 x 8 takes the 32-byte minimum.
  EXPECT_EQ(written.ktx.image_size_fields, (std::vector<std::uint32_t>{128, 32, 32, 32, 32}));
}

// Puts a family's registered factory back when a test is done with it.
class RegistrationScope {
 public:
  // RegisterCompressor returns the factory it replaces; that one is kept and put back by the
  // destructor.
  RegistrationScope(CompressorFamily family, CompressorFactory factory)
      : family_(family), previous_(RegisterCompressor(family, factory)) {}
  ~RegistrationScope() { RegisterCompressor(family_, previous_); }
  // Not copyable, so the previous factory is restored exactly once.
  RegistrationScope(const RegistrationScope&) = delete;
  RegistrationScope& operator=(const RegistrationScope&) = delete;
  CompressorFactory previous() const { return previous_; }

 private:
  CompressorFamily family_;
  CompressorFactory previous_;
};

// A PVRTC stand-in: notes each level's size and writes one byte per texel holding the level's width.
struct StubLevels {
  // Shared across tests and runs, so each test clears it before use.
  static inline std::vector<std::array<int, 2>> sizes;
};
class StubCompressor final : public CompressorInterface {
 public:
  bool compress(AlphaMode, int width, int height, int, std::span<const float> planes,
                const CompressionOptions&, OutputHandler& output, std::string*) override {
    StubLevels::sizes.push_back({width, height});
    // planes must hold four floats per texel; any other length fails the level.
    if (planes.size() != static_cast<std::size_t>(width) * height * 4) return false;
    // PVRTC 4 bpp takes 32 bytes for any level up to 8 x 8 and width * height / 2 past it.
    const std::size_t bytes = std::max<std::size_t>(32, static_cast<std::size_t>(width) * height / 2);
    // Every byte is the width truncated to 8 bits, so a test can tell which level a block came
    // from.
    const std::vector<std::uint8_t> blocks(bytes, static_cast<std::uint8_t>(width));
    return output.writeData(blocks.data(), static_cast<int>(blocks.size()));
  }
};
std::unique_ptr<CompressorInterface> makeStub() {
  return std::make_unique<StubCompressor>();
}

// A noisy w x h BGRA image (face seeds the noise): smooth ramps plus noise, so that blocks hold several
// colours; alpha is a ramp through transparent and opaque when with_alpha, else 255; grey gives r = g = b.
std::vector<std::uint8_t> noisyBgra(int w, int h, int face, bool with_alpha, bool grey) {
  std::vector<std::uint8_t> out;
  // Linear congruential state seeded by face, so each cube face gets different noise and every run
  // gets the same noise.
  std::uint32_t s = 12345u + static_cast<std::uint32_t>(face) * 7919u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      // Red is a ramp in x plus 0 to 31 of noise, green a ramp in y plus 0 to 63 of noise, both
      // wrapping past 255.
      const auto r = static_cast<std::uint8_t>(x * 5 + static_cast<int>((s >> 16) & 31));
      const auto g = grey ? r : static_cast<std::uint8_t>(y * 6 + static_cast<int>((s >> 21) & 63));
      const auto b = grey ? r : static_cast<std::uint8_t>((x + y) * 3 + face * 40);
      // Alpha wraps through & 255, e.g. 0 at (0, 0) and 148 at (4, 2), so both transparent and
      // opaque values occur.
      const auto a = with_alpha ? static_cast<std::uint8_t>((x * 29 + y * 13) & 255) : std::uint8_t{255};
      out.insert(out.end(), {b, g, r, a});
    }
  }
  return out;
}

struct BlockCase {
  const char* name;
  int w, h;
  bool cube, alpha, grey;
};
// odd is 37 x 23, so its edge blocks and small levels are partial.
constexpr BlockCase kBlockCases[] = {
    {"opaque", 64, 64, false, false, false}, {"grey", 32, 32, false, false, true},
    {"alpha", 32, 32, false, true, false},   {"cube", 16, 16, true, false, false},
    {"odd", 37, 23, false, false, false},
};

InputOptions blockInput(const BlockCase& c) {
  InputOptions in;
  in.setTextureLayout(c.cube ? TextureType_Cube : TextureType_2D, c.w, c.h);
  for (int f = 0; f < (c.cube ? 6 : 1); ++f) {
    const auto bgra = noisyBgra(c.w, c.h, f, c.alpha, c.grey);
    EXPECT_TRUE(in.setMipmapData(bgra.data(), c.w, c.h, 1, f, 0));
  }
  // Only the inputs with varied alpha are marked as transparency.
  if (c.alpha) in.setAlphaMode(AlphaMode_Transparency);
  return in;
}

TEST(TextureTools, BlockFormatsGiveTheSameBytesOnEveryRun) {
  for (const BlockCase& c : kBlockCases) {
    const InputOptions in = blockInput(c);
    for (Format format : {Format_BC1, Format_BC1a, Format_BC2, Format_BC3}) {
      // Qualities 0 to 2, cast to Quality.
      for (int quality = 0; quality < 3; ++quality) {
        SCOPED_TRACE(std::string(c.name) + " format " + std::to_string(format) + " quality "
                     + std::to_string(quality));
        CompressionOptions co;
        co.setFormat(format);
        co.setQuality(static_cast<Quality>(quality));
        FacadeRun first;
        process(in, co, &first);
        ASSERT_TRUE(first.parsed);
        // Four more runs, each compared byte for byte with the first.
        for (int run = 1; run < 5; ++run) {
          FacadeRun again;
          process(in, co, &again);
          ASSERT_TRUE(again.ok);
          EXPECT_EQ(again.file, first.file) << "run " << run;
        }
      }
    }
  }
}

TEST(TextureTools, EveryColourIndexIsTheNearestEntryOfItsBlock) {
  struct Weights {
    float r, g, b;
  };
  for (const BlockCase& c : kBlockCases) {
    const InputOptions in = blockInput(c);
    // The texels the blocks are made from: the same chain written uncompressed (RGBA8).
    FacadeRun chain;
    process(in, rgba8(), &chain);
    ASSERT_TRUE(chain.parsed);
    for (Format format : {Format_BC1, Format_BC1a, Format_BC2, Format_BC3}) {
      for (int quality = 0; quality < 3; ++quality) {
        for (const Weights weights : {Weights{1, 1, 1}, Weights{1, 1, 0}, Weights{0.3f, 0.6f, 0.1f}}) {
          const std::string where = std::string(c.name) + " format " + std::to_string(format) + " quality "
                                    + std::to_string(quality) + " weights " + std::to_string(weights.r) + ","
                                    + std::to_string(weights.g) + "," + std::to_string(weights.b);
          CompressionOptions co;
          co.setFormat(format);
          co.setQuality(static_cast<Quality>(quality));
          co.setColorWeights(weights.r, weights.g, weights.b);
          FacadeRun run;
          process(in, co, &run);
          ASSERT_TRUE(run.parsed) << where;
          // The colour weights serve as the distance metric under which each index must pick its
          // block's nearest palette entry.
          const double metric[3] = {weights.r, weights.g, weights.b};
          for (std::uint32_t m = 0; m < run.ktx.levels; ++m) {
            for (std::uint32_t f = 0; f < run.ktx.header.number_of_faces; ++f) {
              const KtxImage& texels = chain.ktx.image(m, f);
              const KtxImage& blocks = run.ktx.image(m, f);
              const bool bc1 = format == Format_BC1 || format == Format_BC1a;
              // The first flag selects the BC1 layout and the second BC1a; the helper counts
              // texels whose stored index is not the nearest under the metric, and none are
              // expected.
              EXPECT_EQ(testing::nonNearestIndices(bc1, format == Format_BC1a, static_cast<int>(texels.width),
                                                   static_cast<int>(texels.height), texels.bytes,
                                                   blocks.bytes, metric),
                        0u)
                  << where << " level " << m << " face " << f;
            }
          }
        }
      }
    }
  }
}

TEST(CompressorRegistration, FormatsMapOntoTheirFamilies) {
  // Checks every Format value from 0 to 30 against the family ranges below; the rest must have no
  // family.
  for (int f = 0; f <= 30; ++f) {
    SCOPED_TRACE(f);
    const std::optional<CompressorFamily> family = CompressorFamilyOf(static_cast<Format>(f));
    if (f >= 13 && f <= 18) {
      EXPECT_EQ(family, CompressorFamily::kEtc);
    } else if (f >= 20 && f <= 23) {
      EXPECT_EQ(family, CompressorFamily::kPvrtc);
    } else {
      EXPECT_EQ(family, std::nullopt);
    }
  }
  // A family value one past the last is refused and returns nullptr.
  EXPECT_EQ(RegisterCompressor(static_cast<CompressorFamily>(kCompressorFamilyCount), &makeStub), nullptr);
}

// The facade hands every level to the factory registered for the format's family, and only to it.
TEST(CompressorRegistration, TheRegisteredCompressorEncodesEveryLevel) {
  RegistrationScope scope(CompressorFamily::kPvrtc, &makeStub);
  // Registering the same factory again returns it as the previous one.
  EXPECT_EQ(RegisterCompressor(CompressorFamily::kPvrtc, &makeStub), &makeStub);  // again: no change
  StubLevels::sizes.clear();
  const auto bgra = solidBgra(16, 16, {9, 9, 9, 255});
  InputOptions in;
  in.setTextureLayout(TextureType_2D, 16, 16);
  ASSERT_TRUE(in.setMipmapData(bgra.data(), 16, 16));
  CompressionOptions co;
  co.setFormat(Format_PVR_4BPP_RGB);
  FacadeRun run;
  process(in, co, &run);
  ASSERT_TRUE(run.parsed);
  // 16 x 16 with generated mips reaches the stub once per level, 16 down to 1, in level order.
  EXPECT_EQ(StubLevels::sizes, (std::vector<std::array<int, 2>>{{16, 16}, {8, 8}, {4, 4}, {2, 2}, {1, 1}}));
  ASSERT_EQ(run.ktx.images.size(), 5u);
  for (const KtxImage& image : run.ktx.images) {
    SCOPED_TRACE(image.level);
    ASSERT_FALSE(image.bytes.empty());
    // The stub filled each level with its width, so byte 0 equals the level's width.
    EXPECT_EQ(image.bytes[0], image.width);
  }

  // ETC keeps its own compressor.
  CompressionOptions etc;
  etc.setFormat(Format_ETC2_RGB);
  StubLevels::sizes.clear();
  FacadeRun etc_run;
  process(in, etc, &etc_run);
  EXPECT_TRUE(etc_run.parsed);
  // Format_ETC2_RGB belongs to kEtc, so the PVRTC stub sees no level.
  EXPECT_TRUE(StubLevels::sizes.empty());
}

// A family without a compressor fails the texture with a message naming the format; nothing is written.
TEST(CompressorRegistration, AnUnregisteredFamilyFailsTheConversion) {
  const auto bgra = solidBgra(16, 16, {9, 9, 9, 255});
  InputOptions in;
  in.setTextureLayout(TextureType_2D, 16, 16);
  ASSERT_TRUE(in.setMipmapData(bgra.data(), 16, 16));
  CompressionOptions co;
  co.setFormat(Format_ETC2_RGBA);
  {
    // Registers nullptr for kEtc; the destructor puts the previous factory back at the end of this
    // block.
    RegistrationScope scope(CompressorFamily::kEtc, nullptr);
    EXPECT_NE(scope.previous(), nullptr);  // the converter's compressor is registered as the library loads
    EXPECT_EQ(SelectCompressorForFormat(co), nullptr);
    // Format_ETC2_RGBA shows as format 17 here, within the ETC range checked above.
    EXPECT_EQ(processExpectingFailure(in, co),
              "Compression of mip level 0 (16 x 16), face 0 failed: no block compressor for format 17\n");
  }
  // Registered again, the same texture converts.
  FacadeRun run;
  // After the scope ends the ETC factory is back, so the same input now converts.
  process(in, co, &run);
  EXPECT_TRUE(run.parsed);
}

}  // namespace
}  // namespace tarvi::nvtt

namespace tarvi::nvtt {
namespace {

// A 2 x 1 surface read from an 8-bit PNG of the two texels given (red, green, blue, alpha).
Surface TwoTexels(const testing::TempDir& dir, std::array<std::uint8_t, 8> texels) {
  const std::string path = dir.file("two.png");
  // The stride is 8 bytes: two RGBA texels in one row.
  EXPECT_NE(stbi_write_png(path.c_str(), 2, 1, 4, texels.data(), 8), 0);
  Surface surface;
  EXPECT_TRUE(surface.load(path.c_str()));
  return surface;
}

// The surface operations on worked values.
TEST(Surface, OperationsOnWorkedValues) {
  testing::TempDir dir;
  // Texel 0 is red 255, green 51, blue 0, alpha 255; texel 1 is 102, 204, 0, 0; surface values are
  // these over 255.
  Surface surface = TwoTexels(dir, {255, 51, 0, 255, 102, 204, 0, 0});
  ASSERT_EQ(surface.width(), 2);
  ASSERT_EQ(surface.height(), 1);
  // texel takes x, y, channel: green of texel 1 is 204 / 255 = 0.8.
  EXPECT_FLOAT_EQ(surface.texel(1, 0, 1), 0.8f);
  float low = -1.0f, high = -1.0f;
  // Red spans 102 / 255 = 0.4 to 255 / 255 = 1.
  surface.range(0, &low, &high);
  EXPECT_FLOAT_EQ(low, 0.4f);
  EXPECT_FLOAT_EQ(high, 1.0f);

  surface.scaleBias(0, 4.0f, 0.0f);  // red 4 and 1.6: the linear tone mapper divides colours by 4
  surface.toneMap(ToneMapper_Linear);
  EXPECT_FLOAT_EQ(surface.texel(0, 0, 0), 1.0f);
  // Green 51 / 255 = 0.2 is divided by 4 too, giving 0.05, and texel 1's red 1.6 gives 0.4.
  EXPECT_FLOAT_EQ(surface.texel(0, 0, 1), 0.05f);
  EXPECT_FLOAT_EQ(surface.texel(1, 0, 0), 0.4f);
  EXPECT_FLOAT_EQ(surface.texel(1, 0, 3), 0.0f);  // alpha untouched
  surface.toneMap(ToneMapper_Linear);             // within [0, 1] already: nothing
  EXPECT_FLOAT_EQ(surface.texel(1, 0, 0), 0.4f);

  // Alphas 1 and 0 become 2.5 and 1.5, which the clamp brings to 1.
  surface.scaleBias(3, 1.0f, 1.5f);
  surface.clamp(3, 0.0f, 1.0f);
  EXPECT_FLOAT_EQ(surface.texel(0, 0, 3), 1.0f);

  surface.toGamma(2.0f);
  EXPECT_FLOAT_EQ(surface.texel(1, 0, 0), std::sqrt(0.4f));
  EXPECT_FLOAT_EQ(surface.texel(0, 0, 1), std::sqrt(0.05f));

  // RGBM, range 1, threshold 0.15: texel 0 has m = 1, alpha 1, M = 1; texel 1 m = sqrt(0.4) = 0.632...,
  // alpha ceil(255 * 0.482 / 0.85) / 255 = 145 / 255, M = 0.15 + 0.85 * 145 / 255.
  surface.toRGBM(1.0f, 0.15f);
  EXPECT_FLOAT_EQ(surface.texel(0, 0, 3), 1.0f);
  EXPECT_FLOAT_EQ(surface.texel(0, 0, 0), 1.0f);
  EXPECT_FLOAT_EQ(surface.texel(1, 0, 3), 145.0f / 255.0f);
  const float multiplier = 0.15f + 0.85f * 145.0f / 255.0f;
  EXPECT_FLOAT_EQ(surface.texel(1, 0, 0), std::sqrt(0.4f) / multiplier);
  EXPECT_LE(surface.texel(1, 0, 0), 1.0f);
  EXPECT_NEAR(surface.texel(1, 0, 0) * multiplier, std::sqrt(0.4f), 1e-6f);  // decodes back
}

// The surface road hands BC6 the surface's floats: an HDR image keeps its values above 1.
TEST(Surface, Bc6KeepsValuesAboveOne) {
  testing::TempDir dir;
  constexpr int kW = 12, kH = 8;  // 3 x 2 blocks
  std::vector<float> hdr;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // exp2 of (x + y) / 3, with x + y from 0 to 18, spans 1 to 64.
      const float brightness = 0.2f * std::exp2(static_cast<float>(x + y) / 3.0f);  // 0.2 to 12.8
      hdr.insert(hdr.end(), {brightness, 0.5f * brightness, 0.25f * brightness});
    }
  }
  const std::string path = dir.file("sky.hdr");
  ASSERT_NE(stbi_write_hdr(path.c_str(), kW, kH, 3, hdr.data()), 0);
  Surface surface;
  ASSERT_TRUE(surface.load(path.c_str()));
  CompressionOptions co;
  co.setFormat(Format_BC6);
  co.setPixelType(PixelType_UnsignedFloat);
  // 12 x 8 is 3 x 2 blocks of 16 bytes: 96.
  EXPECT_EQ(Compressor().estimateSize(surface, 1, co), 3 * 2 * 16);
  Recorder out;
  Errors errors;
  OutputOptions oo;
  oo.setOutputHandler(&out);
  oo.setErrorHandler(&errors);
  ASSERT_TRUE(Compressor().outputHeader(surface, 1, co, oo));
  ASSERT_TRUE(Compressor().compress(surface, 0, 0, co, oo));
  EXPECT_TRUE(errors.errors.empty());
  // The KTX header, one imageSize, then one level of 96 bytes.
  EXPECT_EQ(out.sizes(), (std::vector<std::size_t>{64, 4, 96}));
  const std::vector<std::uint8_t> file = out.bytes();
  KtxFile ktx;
  std::string error;
  ASSERT_TRUE(readKtx(file, &ktx, &error)) << error;
  EXPECT_EQ(ktx.header.gl_internal_format, 0x8E8Fu);
  EXPECT_EQ(ktx.header.gl_base_internal_format, 0x1907u);
  EXPECT_EQ(ktx.image_size_fields, (std::vector<std::uint32_t>{96}));
  const KtxImage& image = ktx.image(0, 0);
  std::vector<std::uint16_t> halves;
  ASSERT_TRUE(testing::DecodeBc6hImage(std::vector<std::uint8_t>(image.bytes.begin(), image.bytes.end()), kW,
                                       kH, &halves));
  float largest = 0.0f;
  for (std::size_t i = 0; i < halves.size(); ++i) {
    const float decoded = testing::HalfToFloat(halves[i]);
    largest = std::max(largest, decoded);
    // Against the surface's texels (the file's RGBE values): the block's 16 steps span its range of half
    // bits, here a factor of 4 between the block's darkest and brightest texel.
    const int texel = static_cast<int>(i / 3);
    const float source = surface.texel(texel % kW, texel / kW, static_cast<int>(i % 3));
    // The tolerance is 8% of the source value per channel.
    EXPECT_NEAR(decoded, source, 0.08f * source) << "value " << i;
  }
  // The brightest texel is 12.8, so a decoded value above 12 shows the values were not clamped to
  // 1.
  EXPECT_GT(largest, 12.0f);

  // As process does, the surface road refuses BC6 with the sRGB flag and in its signed form, writing nothing.
  for (bool srgb : {true, false}) {
    CompressionOptions refused = co;
    // The sRGB case keeps the unsigned type; the other case switches to signed float without the
    // sRGB flag.
    if (!srgb) refused.setPixelType(PixelType_Float);
    Recorder none;
    Errors why;
    OutputOptions options;
    options.setOutputHandler(&none);
    options.setErrorHandler(&why);
    options.setSrgbFlag(srgb);
    // compress is called without outputHeader; the refusal comes first and nothing is written.
    EXPECT_FALSE(Compressor().compress(surface, 0, 0, refused, options));
    EXPECT_EQ(why.errors,
              (std::vector<Error>{srgb ? Error_UnsupportedOutputFormat : Error_UnsupportedFeature}));
    EXPECT_TRUE(none.writes.empty());
  }
}

// Below the threshold the multiplier stays at the threshold; a surface that cannot be read is empty.
TEST(Surface, DarkTexelsKeepTheThresholdAndUnreadableFilesLeaveItEmpty) {
  testing::TempDir dir;
  // Texel 0 is black; texel 1 is red 25 / 255, about 0.098, below the 0.15 threshold.
  Surface surface = TwoTexels(dir, {0, 0, 0, 255, 25, 0, 0, 255});
  surface.toRGBM(1.0f, 0.15f);
  EXPECT_FLOAT_EQ(surface.texel(0, 0, 3), 0.0f);
  EXPECT_FLOAT_EQ(surface.texel(1, 0, 3), 0.0f);
  // With the multiplier held at 0.15 and alpha 0, red becomes its value over 0.15.
  EXPECT_FLOAT_EQ(surface.texel(1, 0, 0), (25.0f / 255.0f) / 0.15f);

  // A two-byte file that is not a PNG.
  testing::writeFileBytes(dir.file("junk.png"), {'n', 'o'});
  std::string why;
  EXPECT_FALSE(surface.load(dir.file("junk.png").c_str(), &why));
  EXPECT_FALSE(why.empty());
  // The failed load leaves the previously loaded surface empty.
  EXPECT_TRUE(surface.isNull());
}

}  // namespace
}  // namespace tarvi::nvtt
