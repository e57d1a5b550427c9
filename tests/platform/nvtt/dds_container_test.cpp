/*
 * Checks how the texture facade writes DDS and DDS10 files: the header words, the DX10 extension,
 * the order of faces and levels, the size estimate, and which formats and layouts each container
 * refuses. Each test builds InputOptions and CompressionOptions and calls run. run estimates the
 * size and then processes through an OutputOptions that points at a Recorder and an Errors
 * collector, both held in one Written. The recorded bytes are then read as little-endian words or
 * handed to the DDS reader. Read-back tests compare against the KTX output of the same input,
 * decoded by the block decoder. A surface-path test writes one level through outputHeader and
 * compress.
 */
#include "platform/nvtt/dds_container.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "platform/image/bc_decode.h"
#include "platform/image/dds_format.h"
#include "platform/image/dds_reader.h"
#include "platform/nvtt/texture_tools.h"
#include "tests/support/texture_test_support.h"
#include "trvcore/render/ktx_reader.h"

namespace tarvi::nvtt {
namespace {

// Records every call of the facade's output.
class Recorder final : public OutputHandler {
 public:
  // Keeps only the byte size, face and mip level of each image start; the order of these entries
  // shows how the container lays out faces and levels.
  void beginImage(int size, int, int, int, int face, int miplevel) override {
    begins.push_back({size, face, miplevel});
  }
  // Appends the bytes to one flat stream and notes the size of every call, so tests can check both
  // the file and how it was split into writes; it always reports success.
  bool writeData(const void* data, int size) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    sizes.push_back(static_cast<std::size_t>(size));
    return true;
  }
  void endImage() override {}
  std::vector<std::array<int, 3>> begins;  // size, face, mip
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> sizes;
};

class Errors final : public ErrorHandler {
 public:
  void error(Error e) override { errors.push_back(e); }
  std::vector<Error> errors;
};

// One run's result: what process returned, every byte and error it produced, and what estimateSize
// answered for the same options.
struct Written {
  bool ok = false;
  Recorder out;
  Errors errors;
  std::int64_t estimate = 0;
};

// Each call uses fresh Compressor objects; the estimate is taken before process with the same
// three option sets, and only process's bytes reach the Recorder.
void run(const InputOptions& in, const CompressionOptions& co, Container container, Written* w,
         bool srgb = false) {
  OutputOptions oo;
  oo.setOutputHandler(&w->out);
  oo.setErrorHandler(&w->errors);
  oo.setContainer(container);
  oo.setSrgbFlag(srgb);
  w->estimate = Compressor().estimateSize(in, co, oo);
  w->ok = Compressor().process(in, co, oo);
}

// The little-endian 32-bit word at byte offset `at`.
std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // The first three bytes promote to int, where shifts up to 16 fit; the top byte is widened to
  // unsigned first, so a value of 128 or more shifted by 24 does not overflow a signed int.
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)
         | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}
std::vector<std::uint32_t> words(const std::vector<std::uint8_t>& bytes, std::size_t from,
                                 std::size_t count) {
  std::vector<std::uint32_t> out;
  // Reads count words from byte offset from; for example, words(b, 128, 5) takes bytes 128 to 147,
  // the five words after a 128-byte DDS header.
  for (std::size_t i = 0; i < count; ++i) out.push_back(word(bytes, from + 4 * i));
  return out;
}

// w x h BGRA texels: a pattern with every channel varying.
std::vector<std::uint8_t> patternBgra(int w, int h, int seed = 0) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Values wrap modulo 256 through the uint8 casts; seed shifts blue and alpha so faces or
      // elements built with different seeds differ, e.g. texel (1, 0) with seed 2 is blue 54,
      // green 3, red 225, alpha 202.
      out.insert(out.end(), {std::uint8_t(40 * x + 7 * seed), std::uint8_t(60 * y + 3 * x),
                             std::uint8_t(255 - 30 * x), std::uint8_t(200 + 10 * y + seed)});
    }
  }
  return out;
}

// One level of pattern texels; with mips true the facade builds the rest of the chain down to 1 x
// 1.
InputOptions input2d(int w, int h, bool mips = true) {
  InputOptions in;
  in.setTextureLayout(TextureType_2D, w, h);
  const auto bgra = patternBgra(w, h);
  EXPECT_TRUE(in.setMipmapData(bgra.data(), w, h));
  in.setMipmapGeneration(mips);
  return in;
}

CompressionOptions formatOf(Format format) {
  CompressionOptions co;
  co.setFormat(format);
  // Only the RGB layout needs masks; these put red in the lowest byte, so an uncompressed texel is
  // stored as R, G, B, A bytes.
  if (format == Format_RGB) co.setPixelFormat(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
  return co;
}

// The magic and DDS_HEADER of an 8 x 2 BC1 texture with its 4 levels (8x2, 4x1, 2x1, 1x1), word by word.
std::vector<std::uint32_t> bc1Header8x2(std::uint32_t four_cc) {
  return {0x20534444,  // "DDS "
          124,
          0xA1007,  // caps, height, width, pixel format, mipmap count, linear size
          2,          8,
          16,  // linear size: level 0 is two 8-byte blocks
          0,          4,   0,       0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // reserved
          32,         0x4, four_cc, 0, 0, 0, 0, 0,                 // pixel format: FourCC only
          0x401008,                                                // caps: complex, texture, mipmap
          0,          0,   0,       0};
}

TEST(DdsContainer, Bc1HeaderAndFaceMajorLevels) {
  const InputOptions in = input2d(8, 2);
  Written dds;
  run(in, formatOf(Format_BC1), Container_DDS, &dds);
  ASSERT_TRUE(dds.ok);
  EXPECT_TRUE(dds.errors.errors.empty());
  // BC1 blocks are 8 bytes: 8x2 takes two blocks (16), and 4x1, 2x1 and 1x1 take one each, so 40
  // bytes follow the 128-byte magic and header, 168 in all; the estimate counts only the 40.
  EXPECT_EQ(dds.out.sizes, (std::vector<std::size_t>{128, 16, 8, 8, 8}));  // header, one write per level
  ASSERT_EQ(dds.out.bytes.size(), 168u);
  EXPECT_EQ(words(dds.out.bytes, 0, 32), bc1Header8x2(0x31545844));  // "DXT1"
  EXPECT_EQ(dds.estimate, 168 - 128);

  // DDS10: the same header but for FourCC "DX10", then BC1_UNORM (71), TEXTURE2D (3), no flags, one
  // element, alpha mode unknown; then the same blocks.
  Written dx10;
  // The DX10 extension adds 20 bytes, so the blocks start at 148 and the file is 188 bytes.
  run(in, formatOf(Format_BC1), Container_DDS10, &dx10);
  ASSERT_TRUE(dx10.ok);
  ASSERT_EQ(dx10.out.bytes.size(), 188u);
  EXPECT_EQ(words(dx10.out.bytes, 0, 32), bc1Header8x2(0x30315844));  // "DX10"
  EXPECT_EQ(words(dx10.out.bytes, 128, 5), (std::vector<std::uint32_t>{71, 3, 0, 1, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(dx10.out.bytes.begin() + 148, dx10.out.bytes.end()),
            std::vector<std::uint8_t>(dds.out.bytes.begin() + 128, dds.out.bytes.end()));
  EXPECT_EQ(dx10.estimate, 188 - 148);

  // sRGB picks BC1_UNORM_SRGB; alpha given as transparency is stored as straight alpha.
  InputOptions transparent = input2d(8, 2);
  transparent.setAlphaMode(AlphaMode_Transparency);
  Written srgb;
  // Compared with the plain DDS10 run, two extension words move: the format code follows the sRGB
  // flag and the last word follows the alpha mode.
  run(transparent, formatOf(Format_BC1), Container_DDS10, &srgb, true);
  ASSERT_TRUE(srgb.ok);
  EXPECT_EQ(words(srgb.out.bytes, 128, 5), (std::vector<std::uint32_t>{72, 3, 0, 1, 1}));
}

TEST(DdsContainer, CubeFacesEachWithTheirLevels) {
  InputOptions in;
  in.setTextureLayout(TextureType_Cube, 4, 4);
  // Each face gets a different seed, so a mix-up of faces would show in the read-back below.
  for (int f = 0; f < 6; ++f) {
    const auto bgra = patternBgra(4, 4, f);
    ASSERT_TRUE(in.setMipmapData(bgra.data(), 4, 4, 1, f, 0));
  }
  for (Container container : {Container_DDS, Container_DDS10}) {
    SCOPED_TRACE(container);
    Written w;
    run(in, formatOf(Format_RGB), container, &w);
    ASSERT_TRUE(w.ok);
    // 128 bytes of magic and header, plus 20 for the DX10 extension.
    const std::size_t header = container == Container_DDS ? 128 : 148;
    // RGB at 32 bits per texel: 4x4 is 64 bytes, 2x2 is 16 and 1x1 is 4, for each of six faces, so
    // 504 bytes follow the header.
    ASSERT_EQ(w.out.bytes.size(), header + 6 * (64 + 16 + 4));
    EXPECT_EQ(w.estimate, 6 * (64 + 16 + 4));
    // Flags with the pitch (16 bytes a row); caps complex, texture, mipmap; all six cube faces.
    EXPECT_EQ(words(w.out.bytes, 8, 6), (std::vector<std::uint32_t>{0x2100F, 4, 4, 16, 0, 3}));
    EXPECT_EQ(words(w.out.bytes, 108, 2), (std::vector<std::uint32_t>{0x401008, 0xFE00}));
    if (container == Container_DDS) {
      // RGB with alpha pixels, 32 bits, the masks of R8G8B8A8.
      EXPECT_EQ(words(w.out.bytes, 76, 8),
                (std::vector<std::uint32_t>{32, 0x41, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000}));
    } else {
      // R8G8B8A8_UNORM (28), TEXTURE2D, TEXTURECUBE, one cube.
      EXPECT_EQ(words(w.out.bytes, 128, 5), (std::vector<std::uint32_t>{28, 3, 4, 1, 0}));
    }
    // Face after face, each with its three levels.
    ASSERT_EQ(w.out.begins.size(), 18u);
    // Entry i is face i / 3, level i % 3: all levels of face 0 come before any level of face 1.
    for (int i = 0; i < 18; ++i) {
      const int size = (i % 3) == 0 ? 64 : (i % 3) == 1 ? 16 : 4;
      EXPECT_EQ(w.out.begins[static_cast<std::size_t>(i)], (std::array<int, 3>{size, i / 3, i % 3})) << i;
    }
    DdsImage image;
    std::string error;
    // DdsImage::image takes the face first, then the level; the reader returns RGBA, so red at
    // offset 0 must match the BGRA source's red at offset 2.
    ASSERT_EQ(readDds(w.out.bytes, &image, &error), DdsResult::kOk) << error;
    EXPECT_EQ(image.layout, DdsLayout::kCube);
    for (std::uint32_t f = 0; f < 6; ++f) {
      const auto bgra = patternBgra(4, 4, static_cast<int>(f));
      for (std::size_t t = 0; t < 16; ++t) {
        EXPECT_EQ(image.image(f, 0).pixels[t * 4 + 0], bgra[t * 4 + 2]);
        EXPECT_EQ(image.image(f, 0).pixels[t * 4 + 3], bgra[t * 4 + 3]);
      }
    }
  }
}

TEST(DdsContainer, ArraysInDds10Only) {
  InputOptions in;
  // Three elements of 4x4 with mip generation off, so each element has only level 0.
  in.setTextureLayout(TextureType_Array, 4, 4, 1, 3);
  for (int e = 0; e < 3; ++e) {
    const auto bgra = patternBgra(4, 4, e);
    ASSERT_TRUE(in.setMipmapData(bgra.data(), 4, 4, 1, e, 0));
  }
  in.setMipmapGeneration(false);
  Written dx10;
  run(in, formatOf(Format_BC3), Container_DDS10, &dx10);
  ASSERT_TRUE(dx10.ok);
  // BC3 blocks are 16 bytes: one 4x4 block per element, three elements after the 148-byte header.
  ASSERT_EQ(dx10.out.bytes.size(), 148u + 3 * 16);
  EXPECT_EQ(word(dx10.out.bytes, 8), 0xA1007u);
  EXPECT_EQ(word(dx10.out.bytes, 108), 0x1000u) << "one level: texture only";
  // The fourth extension word carries the element count 3 where the 2D and cube files carry 1.
  EXPECT_EQ(words(dx10.out.bytes, 128, 5), (std::vector<std::uint32_t>{77, 3, 0, 3, 0}));
  DdsImage image;
  std::string error;
  ASSERT_EQ(readDds(dx10.out.bytes, &image, &error), DdsResult::kOk) << error;
  EXPECT_EQ(image.layout, DdsLayout::kArray);
  EXPECT_EQ(image.face_count, 3u);

  // Plain DDS is run on the same array input: one error and no bytes at all, header included.
  Written dds;
  run(in, formatOf(Format_BC3), Container_DDS, &dds);
  EXPECT_FALSE(dds.ok);
  EXPECT_EQ(dds.errors.errors, (std::vector<Error>{Error_UnsupportedOutputFormat}));
  EXPECT_TRUE(dds.out.bytes.empty());
}

// Rows of an uncompressed layout are not padded in DDS; the estimate follows the container.
TEST(DdsContainer, UncompressedRowsAreTight) {
  // 2 x 3 with one level, so row padding shows on a single image.
  InputOptions in = input2d(2, 3, false);
  CompressionOptions r8;
  r8.setFormat(Format_RGB);
  r8.setPixelFormat(8, 0xFF, 0, 0, 0);
  Written ktx, dds, dx10;
  run(in, r8, Container_KTX, &ktx);
  run(in, r8, Container_DDS, &dds);
  run(in, r8, Container_DDS10, &dx10);
  ASSERT_TRUE(ktx.ok && dds.ok && dx10.ok);
  EXPECT_EQ(ktx.estimate, 12);  // rows of 2 bytes padded to 4
  EXPECT_EQ(dds.estimate, 6);
  // DDS keeps rows tight: 2 bytes a row, 3 rows, 6 bytes after the 128-byte header.
  ASSERT_EQ(dds.out.bytes.size(), 128u + 6);
  EXPECT_EQ(words(dds.out.bytes, 16, 1), (std::vector<std::uint32_t>{2}));  // pitch
  // The pixel format words are size 32, flags 0x40 (the cube case's 0x41 bit is absent, matching
  // the zero alpha mask), no FourCC, 8 bits, then a red mask only.
  EXPECT_EQ(words(dds.out.bytes, 76, 8), (std::vector<std::uint32_t>{32, 0x40, 0, 8, 0xFF, 0, 0, 0}));
  EXPECT_EQ(word(dx10.out.bytes, 128), 61u);  // R8_UNORM
  const auto bgra = patternBgra(2, 3);
  for (std::size_t i = 0; i < 6; ++i) {
    // Only the red byte of each texel is stored; in the BGRA source it sits at offset 2.
    EXPECT_EQ(dds.out.bytes[128 + i], bgra[i * 4 + 2]) << "red of texel " << i;
    EXPECT_EQ(dx10.out.bytes[148 + i], bgra[i * 4 + 2]) << "red of texel " << i;
  }
  DdsImage image;
  std::string error;
  ASSERT_EQ(readDds(dds.out.bytes, &image, &error), DdsResult::kOk) << error;
  // Texel 5 read back through the reader lands in the red byte of an RGBA texel.
  EXPECT_EQ(image.image(0, 0).pixels[4 * 5], bgra[4 * 5 + 2]);
}

TEST(DdsContainer, FormatsAndLayoutsTheContainersCannotName) {
  CompressionOptions rgb565;
  rgb565.setFormat(Format_RGB);
  rgb565.setPixelFormat(16, 0xF800, 0x07E0, 0x001F, 0);
  CompressionOptions r8;
  r8.setFormat(Format_RGB);
  r8.setPixelFormat(8, 0xFF, 0, 0, 0);
  struct Case {
    const char* name;
    CompressionOptions co;
    Container container;
    bool srgb;
  };
  // Every case is expected to fail before any byte is written: ETC2 and PVRTC in either container,
  // the sRGB flag in plain DDS, and in DDS10 an R8 layout with sRGB or the 565 mask layout, which
  // plain DDS accepts below.
  const Case cases[] = {
      {"ETC2 RGB in DDS", formatOf(Format_ETC2_RGB), Container_DDS, false},
      {"ETC2 RGB in DDS10", formatOf(Format_ETC2_RGB), Container_DDS10, false},
      {"ETC2 RGBA in DDS10", formatOf(Format_ETC2_RGBA), Container_DDS10, false},
      {"PVRTC 4 bpp in DDS", formatOf(Format_PVR_4BPP_RGBA), Container_DDS, false},
      {"PVRTC 2 bpp in DDS10", formatOf(Format_PVR_2BPP_RGB), Container_DDS10, false},
      {"sRGB in DDS", formatOf(Format_BC1), Container_DDS, true},
      {"R8 as sRGB in DDS10", r8, Container_DDS10, true},
      {"RGB565 in DDS10", rgb565, Container_DDS10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written w;
    run(input2d(4, 4), c.co, c.container, &w, c.srgb);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.errors.errors, (std::vector<Error>{Error_UnsupportedOutputFormat}));
    // The refusal comes before the header, so nothing reaches the output handler.
    EXPECT_TRUE(w.out.bytes.empty());
  }
  // The DDS pixel format names any mask layout.
  Written w;
  // Without mips there is one 4 x 4 level of 16-bit texels: 32 bytes after the header.
  run(input2d(4, 4, false), rgb565, Container_DDS, &w);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(words(w.out.bytes, 76, 8),
            (std::vector<std::uint32_t>{32, 0x40, 0, 16, 0xF800, 0x07E0, 0x001F, 0}));
  EXPECT_EQ(w.out.bytes.size(), 128u + 32);
}

// The DXGI and FourCC names of every block format, with the sRGB forms where DXGI has them.
TEST(DdsContainer, NamesOfTheBlockFormats) {
  struct Case {
    Format format;
    PixelType pixel_type;
    std::uint32_t four_cc, linear, srgb;
  };
  // A 0 in four_cc, linear or srgb is the value each function is expected to return; e.g. BC7 has
  // DXGI codes but no FourCC, and ETC2 and PVRTC have neither.
  const Case cases[] = {
      {Format_BC1, PixelType_UnsignedNorm, 0x31545844, 71, 72},
      {Format_BC1a, PixelType_UnsignedNorm, 0x31545844, 71, 72},
      {Format_BC2, PixelType_UnsignedNorm, 0x33545844, 74, 75},
      {Format_BC3, PixelType_UnsignedNorm, 0x35545844, 77, 78},
      {Format_BC3_RGBM, PixelType_UnsignedNorm, 0x35545844, 77, 78},
      {Format_BC4, PixelType_UnsignedNorm, 0x31495441, 80, 0},  // "ATI1"
      {Format_BC5, PixelType_UnsignedNorm, 0x32495441, 83, 0},  // "ATI2"
      {Format_BC6, PixelType_UnsignedFloat, 0, 95, 0},
      {Format_BC6, PixelType_Float, 0, 96, 0},
      {Format_BC7, PixelType_UnsignedNorm, 0, 98, 99},
      {Format_ETC2_RGB, PixelType_UnsignedNorm, 0, 0, 0},
      {Format_ETC2_RGBM, PixelType_UnsignedNorm, 0, 0, 0},
      {Format_PVR_4BPP_RGB, PixelType_UnsignedNorm, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    DdsTexture t;
    t.format = c.format;
    t.pixel_type = c.pixel_type;
    EXPECT_EQ(DdsFourCcOf(c.format), c.four_cc);
    // The two BC6 rows differ only in pixel type, which alone picks between codes 95 and 96.
    EXPECT_EQ(DxgiFormatOf(t), c.linear);
    t.srgb = true;
    EXPECT_EQ(DxgiFormatOf(t), c.srgb);
  }
}

// What the facade writes in DDS and DDS10 reads back through the DDS reader as the KTX blocks decode.
TEST(DdsContainer, WrittenFilesReadBackThroughTheDdsReader) {
  // RGB uses formatOf's 32-bit masks, so the KTX rows of 8 x 4 bytes need no padding and the KTX
  // image bytes are already RGBA texels.
  const Format formats[] = {Format_RGB, Format_BC1, Format_BC3, Format_BC4, Format_BC5};
  for (Format format : formats) {
    SCOPED_TRACE(format);
    const InputOptions in = input2d(8, 4);
    Written ktx;
    run(in, formatOf(format), Container_KTX, &ktx);
    ASSERT_TRUE(ktx.ok);
    KtxFile file;
    std::string error;
    // The KTX file of the same input is the reference: its level count and each level's decoded
    // texels must match the DDS reading.
    ASSERT_TRUE(readKtx(ktx.out.bytes, &file, &error)) << error;
    for (Container container : {Container_DDS, Container_DDS10}) {
      SCOPED_TRACE(container);
      Written w;
      run(in, formatOf(format), container, &w);
      ASSERT_TRUE(w.ok);
      DdsImage image;
      ASSERT_EQ(readDds(w.out.bytes, &image, &error), DdsResult::kOk) << error;
      ASSERT_EQ(image.mip_count, file.levels);
      for (std::uint32_t m = 0; m < file.levels; ++m) {
        // KtxFile::image takes the level first, then the face, the opposite order of
        // DdsImage::image.
        const KtxImage& level = file.image(m, 0);
        RgbaImage expected;
        if (format == Format_RGB) {
          expected.width = level.width;
          expected.height = level.height;
          expected.pixels.assign(level.bytes.begin(), level.bytes.end());
        } else {
          // formats holds only RGB and these four block formats, so the last branch is BC5.
          const BlockFormat block = format == Format_BC1   ? BlockFormat::kBc1
                                    : format == Format_BC3 ? BlockFormat::kBc3
                                    : format == Format_BC4 ? BlockFormat::kBc4
                                                           : BlockFormat::kBc5;
          ASSERT_TRUE(decodeBlockImage(block, level.bytes, level.width, level.height, &expected));
        }
        EXPECT_EQ(image.image(0, m).pixels, expected.pixels) << "level " << m;
      }
    }
  }
}

// Writes a surface's header and level 0 through the surface road; the whole file.
std::vector<std::uint8_t> surfaceFile(const Surface& surface, Format format, Container container,
                                      Errors* errors) {
  // Writes one level: the header is written for a single mip level, then level 0 of face 0.
  Recorder out;
  OutputOptions oo;
  oo.setOutputHandler(&out);
  oo.setErrorHandler(errors);
  oo.setContainer(container);
  const CompressionOptions co = formatOf(format);
  if (!Compressor().outputHeader(surface, 1, co, oo) || !Compressor().compress(surface, 0, 0, co, oo))
    return {};
  // Header bytes: KTX has 64 plus one 4-byte imageSize, and DDS10 has 128 plus 20; the estimate
  // covers only the blocks.
  EXPECT_EQ(static_cast<std::int64_t>(out.bytes.size()),
            Compressor().estimateSize(surface, 1, co, oo) + (container == Container_KTX ? 68 : 148));
  return out.bytes;
}

// The surface road writes DDS10 too: the header of one level, then the blocks without a size field.
TEST(DdsContainer, SurfaceRoadWritesDds10) {
  testing::TempDir dir;
  const auto bgra = patternBgra(8, 4);
  std::vector<std::uint8_t> rgba;
  // The PNG is written as RGBA, so the BGRA pattern is reordered first.
  for (std::size_t i = 0; i < bgra.size(); i += 4)
    rgba.insert(rgba.end(), {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]});
  ASSERT_NE(stbi_write_png(dir.file("s.png").c_str(), 8, 4, 4, rgba.data(), 8 * 4), 0);
  Surface surface;
  ASSERT_TRUE(surface.load(dir.file("s.png").c_str()));
  // Changes the surface's texels in place to the RGBM form that Format_BC3_RGBM then encodes.
  surface.toRGBM(1.0f, 0.15f);
  Errors errors;
  const std::vector<std::uint8_t> ktx = surfaceFile(surface, Format_BC3_RGBM, Container_KTX, &errors);
  const std::vector<std::uint8_t> dx10 = surfaceFile(surface, Format_BC3_RGBM, Container_DDS10, &errors);
  EXPECT_TRUE(errors.errors.empty());
  // 8 x 4 in 16-byte BC3 blocks is two blocks, 32 bytes after the 148-byte header.
  ASSERT_EQ(dx10.size(), 148u + 32);
  EXPECT_EQ(words(dx10, 28, 1), (std::vector<std::uint32_t>{1}));  // one level
  // RGBM blocks are named with the same DXGI code as BC3, 77.
  EXPECT_EQ(words(dx10, 128, 5), (std::vector<std::uint32_t>{77, 3, 0, 1, 0}));
  ASSERT_EQ(ktx.size(), 64u + 4 + 32);
  // Both containers carry the same block bytes; only the headers differ.
  EXPECT_EQ(std::vector<std::uint8_t>(dx10.begin() + 148, dx10.end()),
            std::vector<std::uint8_t>(ktx.begin() + 68, ktx.end()));
  DdsImage image;
  std::string error;
  ASSERT_EQ(readDds(dx10, &image, &error), DdsResult::kOk) << error;
  EXPECT_EQ(image.width, 8u);
  // ETC2 RGBM has no DDS name: the header is refused and nothing is written.
  Errors refused;
  // The refusal comes from outputHeader, so surfaceFile returns its empty vector without calling
  // compress.
  EXPECT_TRUE(surfaceFile(surface, Format_ETC2_RGBM, Container_DDS10, &refused).empty());
  EXPECT_EQ(refused.errors, (std::vector<Error>{Error_UnsupportedOutputFormat}));
}

}  // namespace
}  // namespace tarvi::nvtt
