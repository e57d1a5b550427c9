// The BPTC encoders against the plain decoder of the tests (bptc_reference.h) and against Mesa's BPTC
// decoder: layouts, exact solid and opaque blocks, the error of each test image at each quality, the same
// bytes on every run.
#include "platform/nvtt/bptc_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/image_file.h"
#include "tests/platform/nvtt/bptc_reference.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/interrupt_at.h"
#include "tests/support/requirements.h"

namespace tarvi::nvtt::bptc {
namespace {

using testing::DecodeBc6hImage;
using testing::DecodeBc7Image;
using testing::HalfToFloat;
using testing::Psnr8;

struct Image8 {
  std::string name;
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

Image8 makeImage(const std::string& name, int w, int h, auto texel) {
  Image8 image{name, w, h, {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::array<int, 4> t = texel(x, y);
      for (int c = 0; c < 4; ++c) image.rgba.push_back(static_cast<std::uint8_t>(std::clamp(t[c], 0, 255)));
    }
  }
  return image;
}

// The synthetic images; the minimum PSNR (dB, all four channels) each must reach at quality 0..3.
struct Image8Case {
  Image8 image;
  double min_psnr[4];
};

std::vector<Image8Case> syntheticImages() {
  std::mt19937 random(7);
  std::vector<Image8Case> cases;
  // 4 x 4 blocks of one colour each, opaque and translucent, 0 and 255 among them.
  const std::array<int, 4> solid[16] = {
      {0, 0, 0, 255},       {255, 255, 255, 255}, {0, 0, 0, 0},         {1, 2, 3, 4},
      {128, 127, 129, 200}, {255, 0, 0, 255},     {0, 255, 0, 128},     {0, 0, 255, 1},
      {17, 99, 201, 255},   {254, 253, 252, 251}, {64, 64, 64, 64},     {3, 250, 7, 255},
      {100, 0, 200, 33},    {9, 8, 7, 255},       {200, 201, 202, 203}, {77, 66, 55, 44}};
  cases.push_back(
      {makeImage("solid blocks", 16, 16, [&](int x, int y) { return solid[(y / 4) * 4 + x / 4]; }),
       {99, 99, 99, 99}});
  cases.push_back({makeImage("gradient", 64, 64,
                             [](int x, int y) {
                               return std::array<int, 4>{x * 4, y * 4, (x + y) * 2, 255};
                             }),
                   {40, 40, 45.5, 46}});
  std::vector<int> noise(32 * 32 * 4);
  for (int& v : noise) v = static_cast<int>(random() % 256);
  cases.push_back({makeImage("noise", 32, 32,
                             [&](int x, int y) {
                               const int* t = &noise[static_cast<std::size_t>(y * 32 + x) * 4];
                               return std::array<int, 4>{t[0], t[1], t[2], t[3]};
                             }),
                   {13, 13, 14.5, 15}});
  // A disc of soft colour on transparent black, with a one-texel ring of half alpha: alpha edges through
  // blocks whose colour stays smooth.
  cases.push_back({makeImage("alpha edges", 64, 64,
                             [](int x, int y) {
                               const double d = std::hypot(x - 31.5, y - 31.5);
                               const int alpha = d < 20 ? 255 : d < 21 ? 128 : 0;
                               return std::array<int, 4>{120 + x, 60 + 2 * y, 200 - x - y, alpha};
                             }),
                   {47, 47, 48.5, 50}});
  // Grey noise under alpha noise of its own: the texels of a block fill a plane, which one line of four
  // channels cannot follow, while separate colour and alpha lines can.
  cases.push_back({makeImage("independent alpha", 32, 32,
                             [&](int, int) {
                               const int grey = static_cast<int>(random() % 256);
                               return std::array<int, 4>{grey, grey, grey, static_cast<int>(random() % 256)};
                             }),
                   {17, 17, 23, 23.5}});
  return cases;
}

// Every texel of a block whose 16 source alphas are 255 decodes to alpha 255.
void expectOpaqueBlocksStayOpaque(const std::vector<std::uint8_t>& source,
                                  const std::vector<std::uint8_t>& decoded, int w, int h) {
  int opaque_blocks = 0;
  for (int by = 0; by < h; by += 4) {
    for (int bx = 0; bx < w; bx += 4) {
      bool opaque = true;
      for (int y = by; y < std::min(h, by + 4); ++y) {
        for (int x = bx; x < std::min(w, bx + 4); ++x)
          opaque = opaque && source[(static_cast<std::size_t>(y) * w + x) * 4 + 3] == 255;
      }
      if (!opaque) continue;
      ++opaque_blocks;
      for (int y = by; y < std::min(h, by + 4); ++y) {
        for (int x = bx; x < std::min(w, bx + 4); ++x)
          ASSERT_EQ(decoded[(static_cast<std::size_t>(y) * w + x) * 4 + 3], 255)
              << "texel " << x << ", " << y;
      }
    }
  }
  std::printf("  %d opaque blocks checked\n", opaque_blocks);
}

std::vector<std::uint8_t> decode7(const std::vector<std::uint8_t>& blocks, int w, int h) {
  std::vector<std::uint8_t> rgba;
  EXPECT_TRUE(DecodeBc7Image(blocks, w, h, &rgba)) << "a block of a mode the encoder does not write";
  return rgba;
}

TEST(BptcEncoder, BlockFieldsSitAtTheirBits) {
  Block128 block;
  block.set(Bc7Mode6::kMode, Bc7Mode6::kModeValue);
  block.set(Bc7Mode6::kA1, 0x7F);     // bits 56-62
  block.set(Bc7Mode6::kP1, 1);        // bit 64
  block.set(Bc6hMode11::kBx, 0x3FF);  // bits 55-64, over the two halves
  EXPECT_EQ(block.get(Bc6hMode11::kBx), 0x3FFu);
  block.set(Bc6hMode11::kBx, 0x201);  // bits 55 and 64
  std::uint8_t bytes[16];
  block.store(bytes);
  EXPECT_EQ(bytes[0], 0x40);
  EXPECT_EQ(bytes[6], 0x80);  // bit 55
  EXPECT_EQ(bytes[7], 0x00);  // bits 56-62 cleared by the 10-bit field, 63 clear
  EXPECT_EQ(bytes[8], 0x01);  // bit 64
  EXPECT_EQ(block.get(Bc7Mode6::kA1), 0u);
  EXPECT_EQ(block.get(Bc7Mode6::kP1), 1u);
}

TEST(BptcEncoder, HalfConversionWorkedValues) {
  const struct {
    float value;
    std::uint16_t half;
  } cases[] = {
      {1.0f, 0x3C00},
      {0.5f, 0x3800},
      {2.0f, 0x4000},
      {65504.0f, 0x7BFF},
      {1e9f, 0x7BFF},
      {INFINITY, 0x7BFF},
      {-1.0f, 0},
      {-0.0f, 0},
      {NAN, 0},
      {std::ldexp(1.0f, -24), 0x0001},     // the smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},     // half way to it: ties to even
      {std::ldexp(3.0f, -26), 0x0001},     // above half way
      {std::ldexp(1.0f, -14), 0x0400},     // the smallest normal
      {std::ldexp(1023.5f, -24), 0x0400},  // rounds up into the smallest normal
      {1.0f + std::ldexp(1.0f, -10), 0x3C01},
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},  // tie, even stays
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},  // tie, odd rounds up
      {2047.5f / 1024.0f, 0x4000},             // carry into the exponent
      {100.0f, 0x5640},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToUnsignedHalf(c.value), c.half) << c.value;
  }
}

TEST(BptcEncoder, SolidBlocksAreExactAtEveryQuality) {
  std::vector<std::array<int, 4>> colours;
  for (int v = 0; v < 256; ++v) {
    colours.push_back({v, v, v, 255});
    colours.push_back({v, 255 - v, (v * 7) % 256, v});
  }
  for (int quality = 0; quality < 4; ++quality) {
    for (const auto& colour : colours) {
      std::uint8_t texels[64];
      for (int i = 0; i < 16; ++i) {
        for (int c = 0; c < 4; ++c) texels[i * 4 + c] = static_cast<std::uint8_t>(colour[c]);
      }
      std::uint8_t block[16];
      EncodeBc7Block(texels, quality, block);
      std::uint8_t decoded[64];
      ASSERT_TRUE(testing::DecodeBc7Block(block, decoded));
      ASSERT_EQ(std::vector<std::uint8_t>(decoded, decoded + 64),
                std::vector<std::uint8_t>(texels, texels + 64))
          << "colour " << colour[0] << " " << colour[1] << " " << colour[2] << " " << colour[3] << " quality "
          << quality;
    }
  }
}

TEST(BptcEncoder, ImagesReachTheirPsnrAndQualityNeverAddsError) {
  for (const Image8Case& c : syntheticImages()) {
    SCOPED_TRACE(c.image.name);
    double last_psnr = 0.0;
    for (int quality = 0; quality < 4; ++quality) {
      const auto blocks = EncodeBc7Image(c.image.rgba.data(), c.image.width, c.image.height, quality);
      ASSERT_EQ(blocks.size(),
                static_cast<std::size_t>((c.image.width + 3) / 4 * ((c.image.height + 3) / 4) * 16));
      const auto decoded = decode7(blocks, c.image.width, c.image.height);
      const double psnr = Psnr8(c.image.rgba, decoded);
      std::printf("BC7 %-18s quality %d: PSNR %.2f dB\n", c.image.name.c_str(), quality, psnr);
      EXPECT_GE(psnr, c.min_psnr[quality]) << "quality " << quality;
      EXPECT_GE(psnr, last_psnr - 1e-9) << "quality " << quality;
      last_psnr = psnr;
      expectOpaqueBlocksStayOpaque(c.image.rgba, decoded, c.image.width, c.image.height);
      // The same bytes on a second run.
      EXPECT_EQ(EncodeBc7Image(c.image.rgba.data(), c.image.width, c.image.height, quality), blocks);
    }
  }
}

// Mode 6 alone below quality 2; from quality 2 separate alpha (mode 5) where alpha varies on its own and
// two subsets (mode 1) where a block's colours fill a plane.
TEST(BptcEncoder, ModesByQualityAndEdgesRepeatTheBlock) {
  const std::vector<Image8Case> cases = syntheticImages();
  const struct {
    const Image8* image;
    int mode;
  } uses[] = {{&cases[4].image, 5}, {&cases[1].image, 1}};
  for (const auto& use : uses) {
    SCOPED_TRACE(use.image->name);
    for (int quality = 0; quality < 4; ++quality) {
      const auto blocks =
          EncodeBc7Image(use.image->rgba.data(), use.image->width, use.image->height, quality);
      int count = 0;
      for (std::size_t b = 0; b < blocks.size(); b += 16) count += testing::Bc7Mode(&blocks[b]) == use.mode;
      if (quality < 2) {
        EXPECT_EQ(count, 0) << "quality " << quality;
      } else {
        EXPECT_GT(count, 0) << "quality " << quality;
      }
    }
  }
  // A 5 x 3 image: its second block column repeats column 4, its rows repeat rows 0-2.
  const Image8& gradient = cases[1].image;
  std::vector<std::uint8_t> small;
  for (int y = 0; y < 3; ++y) {
    small.insert(small.end(), gradient.rgba.begin() + y * 64 * 4, gradient.rgba.begin() + (y * 64 + 5) * 4);
  }
  const auto blocks = EncodeBc7Image(small.data(), 5, 3, 1);
  ASSERT_EQ(blocks.size(), 32u);
  std::vector<std::uint8_t> padded;
  for (int y = 0; y < 4; ++y) {
    for (int x = 4; x < 8; ++x) {
      const std::uint8_t* t = &small[static_cast<std::size_t>((y % 3) * 5 + 4) * 4];
      padded.insert(padded.end(), t, t + 4);
    }
  }
  std::uint8_t alone[16];
  EncodeBc7Block(padded.data(), 1, alone);
  EXPECT_EQ(std::vector<std::uint8_t>(blocks.begin() + 16, blocks.end()),
            std::vector<std::uint8_t>(alone, alone + 16));
}

// ---- BC6H ----

struct FloatImage {
  std::string name;
  int width = 0, height = 0;
  std::vector<float> rgba;
};

FloatImage makeFloatImage(const std::string& name, int w, int h, auto texel) {
  FloatImage image{name, w, h, {}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::array<float, 3> t = texel(x, y);
      image.rgba.insert(image.rgba.end(), {t[0], t[1], t[2], 1.0f});
    }
  }
  return image;
}

// PSNR against the image's largest value, and the largest decoded-to-source error relative to
// max(source, floor). The encoder measures its error on the half-float bits (nearly a logarithm of the
// value), so that dark and bright texels of a block count alike.
struct HdrError {
  double psnr = 0.0;            // against the image's largest value
  double worst_relative = 0.0;  // largest |decoded - source| / max(source, floor) over every value
};

HdrError hdrError(const FloatImage& image, const std::vector<std::uint16_t>& decoded, double floor) {
  double peak = 0.0, sum = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const double source = image.rgba[(i / 3) * 4 + i % 3];
    const double value = HalfToFloat(decoded[i]);
    peak = std::max(peak, source);
    sum += (value - source) * (value - source);
    worst = std::max(worst, std::fabs(value - source) / std::max(source, floor));
  }
  const double rmse = std::sqrt(sum / static_cast<double>(decoded.size()));
  return {rmse > 0.0 ? 20.0 * std::log10(peak / rmse) : 99.0, worst};
}

struct FloatCase {
  FloatImage image;
  double min_psnr;      // at every quality
  double max_relative;  // at every quality
};

std::vector<FloatCase> floatImages() {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<FloatCase> cases;
  // One warm colour brightening from 0.03 to about 1300 across the image.
  cases.push_back(
      {makeFloatImage("hdr ramp", 32, 32,
                      [](int x, int y) {
                        const float brightness = 0.05f * std::exp2(static_cast<float>(x + y) / 4.25f);
                        return std::array<float, 3>{brightness, 0.6f * brightness, 0.3f * brightness};
                      }),
       50.0, 0.08});
  cases.push_back({makeFloatImage("sky and sun", 16, 16,
                                  [](int x, int y) {
                                    const bool sun = x >= 8 && x < 12 && y >= 4 && y < 8;
                                    return sun ? std::array<float, 3>{60.0f, 55.0f, 40.0f}
                                               : std::array<float, 3>{0.3f + 0.01f * static_cast<float>(y),
                                                                      0.5f, 0.9f};
                                  }),
                   55.0, 0.02});
  std::vector<float> noise(16 * 16 * 3);
  for (float& v : noise) v = 4.0f * unit(random);
  cases.push_back({makeFloatImage("noise 0-4", 16, 16,
                                  [&](int x, int y) {
                                    const float* t = &noise[static_cast<std::size_t>(y * 16 + x) * 3];
                                    return std::array<float, 3>{t[0], t[1], t[2]};
                                  }),
                   9.0, INFINITY});  // values near 0 beside values near 4: no relative bound
  return cases;
}

TEST(BptcEncoder, Bc6hImagesKeepValuesAboveOneWithinTheirError) {
  for (const FloatCase& c : floatImages()) {
    SCOPED_TRACE(c.image.name);
    int delta_blocks_at_0 = 0;
    for (int quality = 0; quality < 4; ++quality) {
      const auto blocks = EncodeBc6hImage(c.image.rgba.data(), c.image.width, c.image.height, quality);
      // Below quality 2 only blocks of one value take a delta mode (14); from quality 2 others may.
      int delta_blocks = 0;
      for (std::size_t b = 0; b < blocks.size(); b += 16) delta_blocks += (blocks[b] & 0x1F) != 0x03;
      if (quality == 0) delta_blocks_at_0 = delta_blocks;
      if (quality == 1) {
        EXPECT_EQ(delta_blocks, delta_blocks_at_0);
      }
      if (quality >= 2 && c.image.name == "sky and sun") {
        EXPECT_GT(delta_blocks, delta_blocks_at_0);
      }
      std::vector<std::uint16_t> decoded;
      ASSERT_TRUE(DecodeBc6hImage(blocks, c.image.width, c.image.height, &decoded));
      const HdrError e = hdrError(c.image, decoded, 1.0 / 64.0);
      std::printf("BC6H %-14s quality %d: PSNR %.2f dB (peak), worst relative error %.4f\n",
                  c.image.name.c_str(), quality, e.psnr, e.worst_relative);
      EXPECT_GE(e.psnr, c.min_psnr) << "quality " << quality;
      EXPECT_LE(e.worst_relative, c.max_relative) << "quality " << quality;
      EXPECT_EQ(EncodeBc6hImage(c.image.rgba.data(), c.image.width, c.image.height, quality), blocks);
    }
  }
  // A block of one value decodes to it exactly, every half value and colour at every quality.
  for (int quality = 0; quality < 4; ++quality) {
    for (int h = 0; h <= 0x7BFF; h += 7) {
      std::uint16_t halves[48];
      for (int i = 0; i < 16; ++i) {
        halves[i * 3] = static_cast<std::uint16_t>(h);
        halves[i * 3 + 1] = static_cast<std::uint16_t>(0x7BFF - h);
        halves[i * 3 + 2] = static_cast<std::uint16_t>((h * 5) % 0x7C00);
      }
      std::uint8_t block[16];
      EncodeBc6hBlock(halves, quality, block);
      std::uint16_t decoded[48];
      ASSERT_TRUE(testing::DecodeBc6hBlock(block, decoded));
      ASSERT_EQ(std::vector<std::uint16_t>(decoded, decoded + 48),
                std::vector<std::uint16_t>(halves, halves + 48))
          << "half " << h << " quality " << quality;
    }
  }
}

// ---- Mesa's decoder as the oracle ----

class BptcOnMesa : public testing::GlContextTest {
 protected:
  void SetUp() override {
    GlContextTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    bool bptc = false;
    for (GLint i = 0; i < count; ++i) {
      const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
      bptc = bptc || (name != nullptr && std::string(name) == "GL_ARB_texture_compression_bptc");
    }
    if (!bptc) TRV_SKIP_OR_FAIL("the GL driver does not decode BPTC (GL_ARB_texture_compression_bptc)");
  }

  // Uploads w x h texels of blocks and reads level 0 back as (format, type) values of `per` channels.
  template <typename T>
  static std::vector<T> mesaDecode(GLenum internal_format, const std::vector<std::uint8_t>& blocks, int w,
                                   int h, GLenum format, GLenum type, int per) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glCompressedTexImage2D(GL_TEXTURE_2D, 0, internal_format, w, h, 0, static_cast<GLsizei>(blocks.size()),
                           blocks.data());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    std::vector<T> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)
                       * static_cast<std::size_t>(per));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, format, type, out.data());
    glDeleteTextures(1, &texture);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    return out;
  }
  static std::vector<std::uint8_t> mesaBc7(const std::vector<std::uint8_t>& blocks, int w, int h) {
    return mesaDecode<std::uint8_t>(GL_COMPRESSED_RGBA_BPTC_UNORM, blocks, w, h, GL_RGBA, GL_UNSIGNED_BYTE,
                                    4);
  }
  static std::vector<std::uint16_t> mesaBc6h(const std::vector<std::uint8_t>& blocks, int w, int h) {
    return mesaDecode<std::uint16_t>(GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT, blocks, w, h, GL_RGB,
                                     GL_HALF_FLOAT, 3);
  }
};

// Random bits under each mode's mode field reach every field value: the plain decoder reads them as Mesa
// does.
TEST_F(BptcOnMesa, RandomBlocksOfEachModeDecodeLikeTheReference) {
  std::mt19937 random(3);
  constexpr int kSide = 128;  // 1024 blocks: every partition of mode 1
  const struct {
    const char* name;
    std::uint8_t mask, value;  // of byte 0
  } modes[] = {{"BC7 mode 6", 0x7F, 0x40},   {"BC7 mode 5", 0x3F, 0x20},   {"BC7 mode 1", 0x03, 0x02},
               {"BC6H mode 11", 0x1F, 0x03}, {"BC6H mode 12", 0x1F, 0x07}, {"BC6H mode 13", 0x1F, 0x0B},
               {"BC6H mode 14", 0x1F, 0x0F}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    std::vector<std::uint8_t> blocks(kSide / 4 * kSide / 4 * 16);
    for (std::uint8_t& b : blocks) b = static_cast<std::uint8_t>(random());
    for (std::size_t b = 0; b < blocks.size(); b += 16)
      blocks[b] = static_cast<std::uint8_t>((blocks[b] & ~mode.mask) | mode.value);
    if ((mode.value & 0x03) == 0x03) {
      std::vector<std::uint16_t> ours;
      ASSERT_TRUE(DecodeBc6hImage(blocks, kSide, kSide, &ours));
      EXPECT_EQ(mesaBc6h(blocks, kSide, kSide), ours);
    } else {
      EXPECT_EQ(mesaBc7(blocks, kSide, kSide), decode7(blocks, kSide, kSide));
    }
  }
}

TEST_F(BptcOnMesa, EncodedImagesDecodeLikeTheReference) {
  for (const Image8Case& c : syntheticImages()) {
    for (int quality = 0; quality < 4; ++quality) {
      SCOPED_TRACE(c.image.name + " quality " + std::to_string(quality));
      const auto blocks = EncodeBc7Image(c.image.rgba.data(), c.image.width, c.image.height, quality);
      const auto mesa = mesaBc7(blocks, c.image.width, c.image.height);
      EXPECT_EQ(mesa, decode7(blocks, c.image.width, c.image.height));
      EXPECT_GE(Psnr8(c.image.rgba, mesa), c.min_psnr[quality]);
    }
  }
  for (const FloatCase& c : floatImages()) {
    for (int quality = 0; quality < 4; ++quality) {
      SCOPED_TRACE(c.image.name + " quality " + std::to_string(quality));
      const auto blocks = EncodeBc6hImage(c.image.rgba.data(), c.image.width, c.image.height, quality);
      const auto mesa = mesaBc6h(blocks, c.image.width, c.image.height);
      std::vector<std::uint16_t> ours;
      ASSERT_TRUE(DecodeBc6hImage(blocks, c.image.width, c.image.height, &ours));
      EXPECT_EQ(mesa, ours);
      EXPECT_GE(hdrError(c.image, mesa, 1.0 / 64.0).psnr, c.min_psnr);
    }
  }
}

// Real textures of assimp-testmodels; the minimum PSNR each must reach at qualities 0 and 2.
TEST_F(BptcOnMesa, RealTexturesDecodeCloseToTheSource) {
  const struct {
    const char* path;
    double min_psnr[2];
  } files[] = {
      {"/usr/share/assimp/models/Collada/duckCM.tga", {55.5, 56.0}},
      {"/usr/share/assimp/models/glTF/BoxTextured-glTF/CesiumLogoFlat.png", {55.0, 57.0}},
      {"/usr/share/assimp/models/SMD/holygrail.tga", {51.0, 52.5}},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    if (!std::filesystem::exists(file.path)) TRV_SKIP_OR_FAIL("assimp-testmodels is not installed");
    DecodedPixels pixels;
    std::uint32_t w = 0, h = 0;
    int channels = 0;
    std::string error;
    ASSERT_TRUE(readImage8(file.path, &pixels, &w, &h, &channels, &error)) << error;
    const std::vector<std::uint8_t> source(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * h * 4);
    for (int q = 0; q < 2; ++q) {
      const int quality = q * 2;
      const auto blocks = EncodeBc7Image(source.data(), static_cast<int>(w), static_cast<int>(h), quality);
      const auto mesa = mesaBc7(blocks, static_cast<int>(w), static_cast<int>(h));
      EXPECT_EQ(mesa, decode7(blocks, static_cast<int>(w), static_cast<int>(h)));
      const double psnr = Psnr8(source, mesa);
      std::printf("BC7 %s (%u x %u) quality %d: PSNR %.2f dB\n", file.path, w, h, quality, psnr);
      EXPECT_GE(psnr, file.min_psnr[q]) << "quality " << quality;
      expectOpaqueBlocksStayOpaque(source, mesa, static_cast<int>(w), static_cast<int>(h));
    }
  }
}

// Asked to stop between block rows, the image encoders give no bytes; asked never, every block.
TEST(BptcImage, AStopBetweenBlockRowsGivesNoBytes) {
  const std::vector<std::uint8_t> rgba(32 * 32 * 4, 100);
  const std::vector<float> floats(32 * 32 * 4, 0.5f);
  {
    const testing::InterruptAt interrupt(3);
    EXPECT_TRUE(EncodeBc7Image(rgba.data(), 32, 32, 0).empty());
    EXPECT_EQ(testing::InterruptAt::questions(), 3) << "the third of 8 rows";
  }
  {
    const testing::InterruptAt interrupt(5);
    EXPECT_TRUE(EncodeBc6hImage(floats.data(), 32, 32, 0).empty());
  }
  const testing::InterruptAt never(1 << 30);
  EXPECT_EQ(EncodeBc7Image(rgba.data(), 32, 32, 0).size(), 64u * 16);
  EXPECT_EQ(EncodeBc6hImage(floats.data(), 32, 32, 0).size(), 64u * 16);
}

}  // namespace
}  // namespace tarvi::nvtt::bptc
