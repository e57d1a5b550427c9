/*
 * Tests tarviTexture and its format helpers, first without OpenGL: the pixel-format tables,
 * in-memory KTX images from MakeTextureImage, and building from files, where the name picks the
 * file and the decoder and every malformed input must end in a logged error. With a context from
 * GlContextTest, textures are uploaded and every level is read back through glGetTexImage. Inputs
 * come from gradient, writePng and the image converter. A converted file is checked against the
 * test decoder's view of the file and, by PSNR, against its source image. The last tests cover
 * Release and Restore, clones sharing one GL texture, and Resize.
 */
#include "trvcore/render/tarviTexture.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "platform/gl/gl_api.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"
#include "tests/support/requirements.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/texture_test_support.h"
#include "trvcore/render/ktx_reader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviImageConv.h"

namespace tarvi {
namespace {

using testing::LogCapture;
using testing::ScratchDirectory;

// kAllBits is the state after a successful build and upload; kBuilt is a successful build not yet
// uploaded. A failed build leaves ResourceStateBuildEnd alone, and these tests expect 0 before a
// file texture builds and after Release.
constexpr std::uint32_t kAllBits = ResourceStateBuildEnd | ResourceStateBuildSuccess
                                   | ResourceStateInitializeEnd | ResourceStateInitializeSuccess;
constexpr std::uint32_t kBuilt = ResourceStateBuildEnd | ResourceStateBuildSuccess;
constexpr std::uint32_t kBc1 = 0x83F0;       // GL_COMPRESSED_RGB_S3TC_DXT1_EXT
constexpr std::uint32_t kBc3 = 0x83F3;       // GL_COMPRESSED_RGBA_S3TC_DXT5_EXT
constexpr std::uint32_t kEtc2Rgb = 0x9274;   // GL_COMPRESSED_RGB8_ETC2
constexpr std::uint32_t kEtc2Rgba = 0x9278;  // GL_COMPRESSED_RGBA8_ETC2_EAC

// Textures are engine objects (malloc allocation): deleted through delete, never on the stack.
struct TextureDeleter {
  void operator()(tarviTexture* texture) const { delete texture; }
};
using TexturePtr = std::unique_ptr<tarviTexture, TextureDeleter>;

// Only names the file; nothing is read until Build, so State() is 0 at first
// (TheNameChoosesTheFileAndTheDecoder).
TexturePtr fileTexture(const char* name) {
  return TexturePtr(new tarviTexture(name));
}

// A smooth image of the given channels with alpha varying too, so every channel carries information.
// A file texture, built on this thread.
TexturePtr builtTexture(const char* name) {
  TexturePtr texture = fileTexture(name);
  texture->Build();
  return texture;
}

// Red rises left to right and green top to bottom, from 0 to 255; for w = 5 red runs 0, 63, 127,
// 191, 255. max(1, w - 1) keeps a one-pixel-wide image from dividing by zero. Alpha is 255 where x
// + y < (w + h) / 2 and 96 elsewhere, so a 5 x 3 image switches at x + y = 4.
std::vector<std::uint8_t> gradient(int w, int h, int channels) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto r = static_cast<std::uint8_t>(x * 255 / std::max(1, w - 1));
      const auto g = static_cast<std::uint8_t>(y * 255 / std::max(1, h - 1));
      const auto a = static_cast<std::uint8_t>(x + y < (w + h) / 2 ? 255 : 96);
      switch (channels) {
        case 1:
          out.push_back(r);
          break;
        case 2:
          out.insert(out.end(), {r, a});
          break;
        case 3:
          out.insert(out.end(), {r, g, 160});
          break;
        default:
          out.insert(out.end(), {r, g, 160, a});
          break;
      }
    }
  }
  return out;
}

void writePng(const std::string& path, int w, int h, int channels, const std::vector<std::uint8_t>& pixels) {
  // A bare file name has an empty parent path, so "." is passed instead, which already exists.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path().empty()
                                          ? std::filesystem::path(".")
                                          : std::filesystem::path(path).parent_path());
  // The row stride is w * channels because gradient packs rows tightly. An ASSERT in a void helper
  // returns only from the helper, but the test is still marked failed.
  ASSERT_NE(stbi_write_png(path.c_str(), w, h, channels, pixels.data(), w * channels), 0) << path;
}

// Converts an image into a texture file as convertTextureToPlatform does (platform 0: BC1/BC3, 1-3: ETC2).
void convertToTexture(const std::string& input, const std::string& output, int platform = 0) {
  // Alpha is auto-detected, so the converter chooses the block format from the image's alpha.
  ImageConv conv;
  conv.SetInputFile(input.c_str());
  conv.SetOutputFile(output.c_str());
  conv.SetTargetPlatform(platform);
  conv.SetAutoDetectAlpha(true);
  conv.SetQuality(0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The converter's output is captured. Any text on stderr fails the conversion, and stdout is
  // shown only when no output file appears.
  conv.DoConvert(false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(err, "") << input;
  ASSERT_TRUE(std::filesystem::exists(output)) << input << ": " << out;
}

// An in-memory image (rows padded to 4 bytes) of the given pixels (tightly packed rows).
MallocBytes memoryImage(std::uint32_t w, std::uint32_t h, std::uint32_t format, std::uint32_t type,
                        const std::vector<std::uint8_t>& tight, std::size_t* out_size) {
  // Example: 3 RGB bytes pixels make a 9-byte row padded to 12.
  const std::size_t row = static_cast<std::size_t>(w) * TextureBytesPerPixel(format, type);
  const std::size_t padded = (row + 3) / 4 * 4;
  // Padding is 0xEE rather than 0, so padding mistaken for pixel data would show in the read-back
  // comparisons.
  std::vector<std::uint8_t> rows(padded * h, 0xEE);  // padding bytes are never texels
  for (std::uint32_t y = 0; y < h; ++y) std::copy_n(tight.data() + y * row, row, rows.data() + y * padded);
  // MakeTextureImage is given the padded rows, the layout it stores in the image
  // (InMemoryImageHasTheKtxLayoutWithRowsPaddedToFourBytes).
  return MakeTextureImage(w, h, format, type, rows.data(), out_size);
}

// A texture of an in-memory image of the given tightly packed pixels.
TexturePtr memoryTexture(std::uint32_t w, std::uint32_t h, std::uint32_t format, std::uint32_t type,
                         const std::vector<std::uint8_t>& tight, const char* name) {
  std::size_t size = 0;
  MallocBytes image = memoryImage(w, h, format, type, tight, &size);
  // The texture takes ownership of the image and builds from it during construction.
  return TexturePtr(new tarviTexture(std::move(image), size, name));
}

// ---- format tables and in-memory images ----

TEST(TextureFormats, BytesPerPixelAndSizedInternalFormats) {
  const struct {
    std::uint32_t format, type, bytes, internal;
  } cases[] = {
      {kGlRed, kGlByte, 1, 0x8F94},
      {kGlRed, kGlUnsignedByte, 1, 0x8229},
      {kGlRed, kGlFloat, 4, 0x822E},
      {kGlRed, kGlHalfFloat, 2, 0x822D},
      {kGlRgb, kGlByte, 3, 0x8F96},
      {kGlRgb, kGlUnsignedByte, 3, 0x8051},
      {kGlRgb, kGlFloat, 12, 0x8815},
      {kGlRgb, kGlHalfFloat, 6, 0x881B},
      {kGlRgba, kGlByte, 4, 0x8F97},
      {kGlRgba, kGlUnsignedByte, 4, 0x8058},
      {kGlRgba, kGlFloat, 16, 0x8814},
      {kGlRgba, kGlHalfFloat, 8, 0x881A},
      {0x8227 /* GL_RG */, kGlUnsignedByte, 0, 0},
      {kGlRgba, 0x1403 /* GL_UNSIGNED_SHORT */, 0, 0},
      {0, 0, 0, 0},
  };
  // Each pair must give both its bytes per pixel and its sized internal format. An unsupported
  // pair, such as GL_RG, GL_UNSIGNED_SHORT or 0/0, gives 0 for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.format << " " << c.type);
    EXPECT_EQ(TextureBytesPerPixel(c.format, c.type), c.bytes);
    EXPECT_EQ(TextureInternalFormat(c.format, c.type), c.internal);
  }
}

TEST(TextureImage, InMemoryImageHasTheKtxLayoutWithRowsPaddedToFourBytes) {
  // 5 x 5 RGB: rows of 15 bytes padded to 16, 80 bytes of image.
  std::vector<std::uint8_t> pixels(80);
  // Bytes 0..79 as pixel data, padding included, so the byte-for-byte comparison after the header
  // catches any shift or reordering.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  std::size_t size = 0;
  MallocBytes image = MakeTextureImage(5, 5, kGlRgb, kGlUnsignedByte, pixels.data(), &size);
  ASSERT_NE(image, nullptr);
  // A 64-byte header, the 4-byte imageSize word, then the 80 image bytes, with no key/value data
  // between.
  ASSERT_EQ(size, 64u + 4u + 80u);
  const std::uint8_t expected_header[] = {
      0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A,  // identifier
      0x01, 0x02, 0x03, 0x04,                                                  // endianness
      0x01, 0x14, 0,    0,    1,    0,    0,    0,    0x07, 0x19, 0,    0,     // type, type size, format
      0x51, 0x80, 0,    0,    0x51, 0x80, 0,    0,                             // GL_RGB8 twice
      5,    0,    0,    0,    5,    0,    0,    0,    1,    0,    0,    0,    1,  0, 0, 0,
      1,    0,    0,    0,    1,    0,    0,    0,    0,    0,    0,    0,    80, 0, 0, 0};  // imageSize
  EXPECT_EQ(std::vector<std::uint8_t>(image.get(), image.get() + 68),
            std::vector<std::uint8_t>(std::begin(expected_header), std::end(expected_header)));
  EXPECT_EQ(std::vector<std::uint8_t>(image.get() + 68, image.get() + size), pixels);

  KtxFile k;
  std::string error;
  // The reader used for texture files must accept the in-memory layout as well.
  EXPECT_TRUE(readKtx(std::span<const std::uint8_t>(image.get(), size), &k, &error)) << error;

  // Null pixels give a zero-filled image: 3 half-float red texels are 6 bytes, padded to 8, so the
  // size is 68 + 8.
  MallocBytes zeros = MakeTextureImage(3, 1, kGlRed, kGlHalfFloat, nullptr, &size);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(size, 68u + 8u);
  EXPECT_TRUE(std::all_of(zeros.get() + 68, zeros.get() + size, [](std::uint8_t b) { return b == 0; }));

  // An unsupported format gives null and sets size to 0; a zero width also gives null.
  EXPECT_EQ(MakeTextureImage(4, 4, 0x8227 /* GL_RG */, kGlUnsignedByte, nullptr, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(MakeTextureImage(0, 4, kGlRgba, kGlUnsignedByte, nullptr, &size), nullptr);
  // 65536 x 65536 RGBA floats would not fit the 32-bit imageSize.
  EXPECT_EQ(MakeTextureImage(65536, 65536, kGlRgba, kGlFloat, nullptr, &size), nullptr);
}

// ---- construction and building (no OpenGL) ----

// A fresh resource manager whose working directory is an empty scratch folder.
class TextureBuild : public ::testing::Test {
 protected:
  // Unlike ShaderBuild, each test gets a new manager and deletes it afterwards.
  void SetUp() override { tarviResourceManager::Create(); }
  void TearDown() override { delete tarviResourceManager::Instance(); }

  ScratchDirectory scratch_{ScratchDirectory::Enter::Yes};
};

TEST_F(TextureBuild, BlankTextureIsBuiltAtConstructionOrFailsForAnUnknownFormat) {
  int owner = 0;
  // Blank-texture constructor: width, height, format, type, pixel owner, name. With no image to
  // load, the build ends in the constructor, so the state is kBuilt at once.
  TexturePtr blank(new tarviTexture(5, 3, kGlRgb, kGlHalfFloat, &owner, "target"));
  EXPECT_EQ(blank->State(), kBuilt);
  EXPECT_EQ(blank->GetTextureWidth(), 5u);
  EXPECT_EQ(blank->GetTextureHeight(), 3u);
  EXPECT_EQ(blank->GetFormat(), kGlRgb);
  EXPECT_EQ(blank->GetType(), kGlHalfFloat);
  EXPECT_EQ(blank->GetPixelOwner(), &owner);
  EXPECT_EQ(blank->ResourceType(), ResourceTypeTexture);

  LogCapture log;
  // GL_RG is outside the format tables, so the build ends without success and reports
  // ResourceErrorInvalidTexture.
  TexturePtr bad(new tarviTexture(4, 4, 0x8227 /* GL_RG */, kGlUnsignedByte, nullptr, "bad"));
  EXPECT_EQ(bad->State(), ResourceStateBuildEnd);
  EXPECT_EQ(bad->GetErrorCode(), ResourceErrorInvalidTexture);
  EXPECT_EQ(log.text(), "bad  bad : Invalid texture format\n");
}

TEST_F(TextureBuild, InMemoryImageIsBuiltAtConstructionOrFailsCleanly) {
  std::size_t size = 0;
  MallocBytes image = MakeTextureImage(6, 2, kGlRgba, kGlUnsignedByte, nullptr, &size);
  // GetFormat gives the image's sized internal format here, while a blank texture reports the base
  // format it was given.
  TexturePtr texture(new tarviTexture(std::move(image), size, "pixels"));
  EXPECT_EQ(texture->State(), kBuilt);
  EXPECT_EQ(texture->GetTextureWidth(), 6u);
  EXPECT_EQ(texture->GetTextureHeight(), 2u);
  EXPECT_EQ(texture->GetFormat(), 0x8058u);  // glInternalFormat: GL_RGBA8
  EXPECT_EQ(texture->GetType(), kGlUnsignedByte);
  EXPECT_EQ(texture->GetNumMips(), 1u);

  LogCapture log;
  // An empty image has nothing to parse: the error is InvalidTexture, not InvalidFormat.
  TexturePtr none(new tarviTexture(MallocBytes(), 0, "none"));
  EXPECT_EQ(none->GetErrorCode(), ResourceErrorInvalidTexture);
  EXPECT_EQ(none->State(), ResourceStateBuildEnd);
  none->Build();  // nothing to build from: stays failed, loads no file
  EXPECT_EQ(none->GetErrorCode(), ResourceErrorInvalidTexture);

  MallocBytes broken = MakeTextureImage(6, 2, kGlRgba, kGlUnsignedByte, nullptr, &size);
  // Byte 3 lies inside the 12-byte identifier, so the reader rejects the image with the identifier
  // message.
  broken[3] = 'Y';
  TexturePtr invalid(new tarviTexture(std::move(broken), size, "broken"));
  EXPECT_EQ(invalid->GetErrorCode(), ResourceErrorInvalidFormat);
  EXPECT_NE(log.text().find("broken : KTX: no KTX 1.1 identifier\n"), std::string::npos) << log.text();
}

TEST_F(TextureBuild, EveryTruncationOfAnInMemoryImageFails) {
  std::size_t size = 0;
  const MallocBytes whole = memoryImage(3, 3, kGlRgb, kGlUnsignedByte, gradient(3, 3, 3), &size);
  ASSERT_NE(whole, nullptr);
  LogCapture log;  // keeps the failures out of the test output
  // Every length from 0 to size - 1 is tried, and none may build.
  for (std::size_t n = 0; n < size; ++n) {
    // A fresh block of exactly n bytes, so AddressSanitizer sees any read past it.
    MallocBytes cut(static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(n, 1))));
    std::memcpy(cut.get(), whole.get(), n);
    TexturePtr texture(new tarviTexture(std::move(cut), n, "cut"));
    EXPECT_EQ(texture->GetErrorCode(), ResourceErrorInvalidFormat) << "length " << n;
    EXPECT_FALSE(texture->IsBuidSuccess()) << "length " << n;
  }
}

TEST_F(TextureBuild, TheNameChoosesTheFileAndTheDecoder) {
  std::size_t size = 0;
  const MallocBytes ktx = MakeTextureImage(4, 2, kGlRgba, kGlUnsignedByte, nullptr, &size);
  const std::string ktx_bytes(reinterpret_cast<const char*>(ktx.get()), size);
  // The KTX image is 4 x 2 RGBA and the PNG 3 x 5 RGB, so the width tells which decoder read a
  // file.
  writePng("image.png", 3, 5, 3, gradient(3, 5, 3));
  const std::vector<std::uint8_t> png_bytes = testing::readFileBytes("image.png");
  const std::string png(png_bytes.begin(), png_bytes.end());

  // A name ending in .png (any case) goes to stb_image, and one ending in .trvi (any case) to the
  // KTX reader. A name without a dot gets ".trvi" appended. The extension is everything after the
  // last dot, so "maps.hd/sky" has ".hd/sky", its file is read as named, and stb_image decodes it.
  // Content that does not suit the chosen decoder gives InvalidFormat. "absent" looks for
  // absent.trvi, while only other.trvi exists.
  const struct {
    const char* name;
    const char* file;  // written for the case
    const std::string* bytes;
    std::uint16_t error;  // 0x8000 for success
    std::uint32_t width, format;
  } cases[] = {
      {"sky.PNG", "sky.PNG", &png, ResourceErrorNone, 3, kGlRgb},            // stb_image, case-blind
      {"sky.TRVI", "sky.TRVI", &ktx_bytes, ResourceErrorNone, 4, 0x8058},    // KTX, case-blind
      {"sky", "sky.trvi", &ktx_bytes, ResourceErrorNone, 4, 0x8058},         // ".trvi" appended
      {"maps.hd/sky", "maps.hd/sky", &png, ResourceErrorNone, 3, kGlRgb},    // extension ".hd/sky"
      {"pic.trvi", "pic.trvi", &png, ResourceErrorInvalidFormat, 0, 0},      // not KTX
      {"pic.png", "pic.png", &ktx_bytes, ResourceErrorInvalidFormat, 0, 0},  // not an image
      {"absent", "other.trvi", &ktx_bytes, ResourceErrorFileNotFound, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_.write(c.file, *c.bytes);
    LogCapture log;
    TexturePtr texture = fileTexture(c.name);
    EXPECT_EQ(texture->State(), 0u);
    texture->Build();
    EXPECT_EQ(texture->GetErrorCode(), c.error) << log.text();
    if (c.error != ResourceErrorNone) {
      EXPECT_EQ(texture->State(), ResourceStateBuildEnd);
      continue;
    }
    EXPECT_EQ(texture->State(), kBuilt);
    EXPECT_EQ(texture->GetTextureWidth(), c.width);
    EXPECT_EQ(texture->GetFormat(), c.format);
    EXPECT_EQ(texture->GetNumMips(), 1u);
    // File textures report type 0 from either decoder, while blank and in-memory textures report
    // the type they were made with.
    EXPECT_EQ(texture->GetType(), 0u);
    // A successful build logs nothing.
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(TextureBuild, ImageChannelsGiveTheFormat) {
  const struct {
    int channels;
    std::uint32_t format;
  } cases[] = {{1, kGlRed}, {2, kGlRgba}, {3, kGlRgb}, {4, kGlRgba}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::string name = "c" + std::to_string(c.channels) + ".png";
    writePng(name, 5, 3, c.channels, gradient(5, 3, c.channels));
    TexturePtr texture = fileTexture(name.c_str());
    texture->Build();
    ASSERT_TRUE(texture->IsBuidSuccess());
    EXPECT_EQ(texture->GetFormat(), c.format);
    EXPECT_EQ(texture->GetTextureWidth(), 5u);
    EXPECT_EQ(texture->GetTextureHeight(), 3u);
  }
}

TEST_F(TextureBuild, AnImageTheDecoderRefusesFailsTheBuild) {
  // A PNG signature followed by text: stb_image refuses it. Two lines are logged, the decoder's
  // reason and the generic "Invalid file format".
  scratch_.write("noise.png", std::string("\x89PNG\r\n\x1a\n but nothing after the signature", 41));
  scratch_.write("empty.jpg", "");
  LogCapture log;
  TexturePtr noise = fileTexture("noise.png");
  noise->Build();
  EXPECT_EQ(noise->GetErrorCode(), ResourceErrorInvalidFormat);
  EXPECT_FALSE(noise->IsBuidSuccess());
  EXPECT_NE(log.text().find("noise.png : PNG: the first chunk is not a 13-byte IHDR\n"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("noise.png : Invalid file format\n"), std::string::npos) << log.text();
  // An empty file is no file at all for the loader.
  TexturePtr empty = fileTexture("empty.jpg");
  empty->Build();
  // An empty file reports ResourceErrorFileNotFound, not InvalidFormat.
  EXPECT_EQ(empty->GetErrorCode(), ResourceErrorFileNotFound);
}

// The corruption table starts from a file the converter writes: 16 x 8 BC1 with 5 levels.
TEST_F(TextureBuild, CorruptTextureFilesFailWithInvalidFormat) {
  writePng("source.png", 16, 8, 3, gradient(16, 8, 3));
  convertToTexture("source.png", "good.trvi");
  const std::vector<std::uint8_t> good = testing::readFileBytes("good.trvi");
  // BC1 keeps each 4 x 4 block in 8 bytes. The levels 16x8, 8x4, 4x2, 2x1 and 1x1 therefore take
  // 64, 16, 8, 8 and 8 bytes, each after a 4-byte imageSize, following the 64-byte header with no
  // key/value data.
  ASSERT_EQ(good.size(), 64u + (4 + 64) + (4 + 16) + (4 + 8) + (4 + 8) + (4 + 8));

  // Copies the good file and overwrites one 32-bit header word. The offsets used are 12
  // endianness, 16 glType, 24 glFormat, 36 width, 44 depth, 48 array elements, 52 faces, 56
  // levels, 60 key/value size and 64 the first imageSize.
  auto withU32 = [&good](std::size_t offset, std::uint32_t value) {
    std::vector<std::uint8_t> out = good;
    testing::putU32(out, offset, value);
    return out;
  };
  // One byte short, so the last level's data runs past the end of the file.
  std::vector<std::uint8_t> short_by_one(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> identifier = good;
  identifier[1] = 'X';
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"identifier", identifier, "no KTX 1.1 identifier"},
      {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 40),
       "shorter than the 64-byte header"},
      {"faces 5", withU32(52, 5), "number_of_faces is 5"},
      {"cube of 16x8", withU32(52, 6), "not square"},
      {"levels 40", withU32(56, 40), "number_of_mipmap_levels is 40"},
      {"key/value 4 GiB", withU32(60, 0xFFFFFFF0u), "key/value data runs past the end"},
      {"imageSize 4 GiB", withU32(64, 0xFFFFFFFCu), "runs past the end"},
      {"array of 2", withU32(48, 2), "texture arrays (2 elements) are not supported"},
      {"width 0", withU32(36, 0), "is not a 2D texture"},
      {"depth 2", withU32(44, 2), "is not a 2D texture"},
      {"big endian", withU32(12, 0x01020304u), "endianness"},
      {"short by one", short_by_one, "runs past the end"},
      // BC1 bytes declared as uncompressed RGBA: 64 bytes cannot hold 16 x 8 x 4.
      {"uncompressed too short",
       [&] {
         std::vector<std::uint8_t> out = withU32(16, kGlUnsignedByte);
         testing::putU32(out, 24, kGlRgba);
         return out;
       }(),
       "holds 64 bytes where its 16 x 8 pixels need 512"},
      {"unknown pixel layout", withU32(16, 0x1234),
       "glFormat 0x0 with glType 0x1234 is not an uploadable pixel layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is written to bad.trvi and loaded as "bad", so ".trvi" is appended.
    testing::writeFileBytes("bad.trvi", c.bytes);
    LogCapture log;
    TexturePtr texture = fileTexture("bad");
    texture->Build();
    EXPECT_EQ(texture->GetErrorCode(), ResourceErrorInvalidFormat);
    EXPECT_EQ(texture->State(), ResourceStateBuildEnd);
    // Each failure logs a "KTX: " line carrying the case's reason, then the generic "Invalid file
    // format" line.
    EXPECT_NE(log.text().find(std::string("bad : KTX: ")), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("bad : Invalid file format\n"), std::string::npos) << log.text();
  }

  // Bytes after the last level are no fault: the file loads as without them.
  std::vector<std::uint8_t> trailing = good;
  trailing.insert(trailing.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  // Both the file as written and the file with trailing bytes must load with all 5 BC1 levels.
  for (const std::vector<std::uint8_t>& bytes : {good, trailing}) {
    SCOPED_TRACE(bytes.size());
    testing::writeFileBytes("bad.trvi", bytes);
    TexturePtr texture = fileTexture("bad");
    texture->Build();
    EXPECT_TRUE(texture->IsBuidSuccess());
    EXPECT_EQ(texture->GetNumMips(), 5u);
    EXPECT_EQ(texture->GetFormat(), kBc1);
  }
}

TEST_F(TextureBuild, GettersWaitForTheBuildThread) {
  writePng("wait.png", 7, 2, 4, gradient(7, 2, 4));
  TexturePtr texture = fileTexture("wait.png");
  // The build is queued on the manager's build thread. The getters below wait for it, so they read
  // 7 x 2 RGBA without the test waiting.
  tarviResourceManager::Instance()->RequestBuild(texture.get());
  EXPECT_EQ(texture->GetTextureWidth(), 7u);
  EXPECT_EQ(texture->GetTextureHeight(), 2u);
  EXPECT_EQ(texture->GetFormat(), kGlRgba);
}

TEST_F(TextureBuild, InitializeWithoutAContextLeavesTheTextureUninitialised) {
  // This fixture has no context. Initialize logs and keeps only the build bits, and Release still
  // succeeds and clears the state to 0.
  ASSERT_FALSE(gl::IsReady());
  TexturePtr texture = memoryTexture(2, 2, kGlRgba, kGlUnsignedByte, std::vector<std::uint8_t>(16), "t");
  LogCapture log;
  texture->Initialize();
  EXPECT_EQ(texture->State(), kBuilt);
  EXPECT_EQ(log.text(), "t : no OpenGL context is current; the texture is not uploaded\n");
  EXPECT_TRUE(texture->Release());
  EXPECT_EQ(texture->State(), 0u);
}

// ---- with an OpenGL context ----

class TextureGl : public testing::GlContextTest {
 protected:
  // GlContextTest::SetUp may skip the test when it has no context; the manager is created only
  // when the test runs.
  void SetUp() override {
    GlContextTest::SetUp();
    if (IsSkipped()) return;
    tarviResourceManager::Create();
  }
  void TearDown() override { delete tarviResourceManager::Instance(); }

  ScratchDirectory scratch_{ScratchDirectory::Enter::Yes};
};

struct GlImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // tightly packed rows
};

// Reads one level of a texture through OpenGL (Mesa decodes compressed levels).
GlImage readTexImage(GLenum bind_target, GLuint name, GLenum image_target, int level, GLenum format,
                     int channels, GLenum type = GL_UNSIGNED_BYTE, int type_size = 1) {
  GlImage out;
  // bind_target is the texture's target (2D or cube map). image_target names the level image, a
  // single face for a cube map.
  glBindTexture(bind_target, name);
  glGetTexLevelParameteriv(image_target, level, GL_TEXTURE_WIDTH, &out.width);
  glGetTexLevelParameteriv(image_target, level, GL_TEXTURE_HEIGHT, &out.height);
  // type_size is the bytes per channel, such as 2 for half floats and 4 for floats, so the buffer
  // holds w * h * channels * type_size bytes.
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * channels * type_size, 0);
  // Pack alignment 1 makes the driver write rows without padding, matching the buffer size. It is
  // set back to 4, the GL default, afterwards.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(image_target, level, format, type, out.pixels.data());
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindTexture(bind_target, 0);
  return out;
}

RgbaImage asRgba(const GlImage& image) {
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(image.width);
  out.height = static_cast<std::uint32_t>(image.height);
  out.pixels = image.pixels;
  return out;
}

// The source as the converter hands it to the compressor: flipped vertically, padded with transparent
// black to powers of two.
RgbaImage flippedPadded(const std::uint8_t* rgba, std::uint32_t w, std::uint32_t h) {
  RgbaImage out;
  // Example: a 40 x 24 source becomes 64 x 32. Output row 0 is source row 23, and everything
  // outside 40 x 24 stays zero.
  out.width = std::bit_ceil(w);
  out.height = std::bit_ceil(h);
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::copy_n(rgba + static_cast<std::size_t>(h - 1 - y) * w * 4, w * 4,
                out.pixels.data() + static_cast<std::size_t>(y) * out.width * 4);
  }
  return out;
}

// Tightly packed rows of w pixels of channels bytes, top first, in the order a texture holds them: bottom
// row first.
std::vector<std::uint8_t> bottomFirst(const std::uint8_t* rows, int w, int h, int channels) {
  const std::size_t row = static_cast<std::size_t>(w) * static_cast<std::size_t>(channels);
  std::vector<std::uint8_t> out;
  // Rows are taken from y = h - 1 down to 0; for h = 3 the output holds rows 2, 1, 0.
  for (int y = h - 1; y >= 0; --y)
    out.insert(out.end(), rows + row * static_cast<std::size_t>(y),
               rows + row * static_cast<std::size_t>(y + 1));
  return out;
}

int maxDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // 256 is more than any byte difference (at most 255), so a size mismatch fails every tolerance.
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// Uploads a converted texture file and checks it against the file's own data (decoded by our block
// decoder) and against the source image. format 0 accepts the block format the file names. Mesa and our
// decoder may differ by max_difference per channel (BC rounding of interpolated colours; ETC2 and EAC
// decode exactly).
void checkConvertedTexture(const std::string& source, const std::string& texture_name, std::uint32_t format,
                           double min_psnr, int platform = 0, int max_difference = 2) {
  convertToTexture(source, texture_name + ".trvi", platform);
  KtxFile ktx;
  const std::vector<std::uint8_t> file = testing::readFileBytes(texture_name + ".trvi");
  std::string error;
  ASSERT_TRUE(readKtx(file, &ktx, &error)) << error;
  // With format 0 the expected format is whatever the converted file's header names.
  if (format == 0) format = ktx.header.gl_internal_format;
  // Only the four block formats are accepted, so a converter that wrote uncompressed data fails
  // here.
  ASSERT_TRUE(format == kBc1 || format == kBc3 || format == kEtc2Rgb || format == kEtc2Rgba) << format;

  LogCapture log;
  TexturePtr texture = builtTexture(texture_name.c_str());
  const GLuint name = texture->GetTextureHandle();  // builds and initialises
  ASSERT_NE(name, 0u) << log.text();
  EXPECT_EQ(texture->GetTextureType(), static_cast<std::uint32_t>(GL_TEXTURE_2D));
  EXPECT_EQ(texture->GetFormat(), format);
  EXPECT_EQ(texture->GetNumMips(), ktx.levels);
  // For each level, Mesa's decode of the uploaded data must match the test decoder's view of the
  // file, in size and within max_difference per byte.
  for (std::uint32_t level = 0; level < ktx.levels; ++level) {
    SCOPED_TRACE(::testing::Message() << "level " << level);
    const GlImage mesa =
        readTexImage(GL_TEXTURE_2D, name, GL_TEXTURE_2D, static_cast<int>(level), GL_RGBA, 4);
    RgbaImage ours;
    ASSERT_TRUE(testing::decodeKtxImage(ktx, level, 0, &ours));
    EXPECT_EQ(mesa.width, static_cast<int>(ours.width));
    EXPECT_EQ(mesa.height, static_cast<int>(ours.height));
    EXPECT_LE(maxDifference(mesa.pixels, ours.pixels), max_difference);
  }
  GLint internal = 0;
  glBindTexture(GL_TEXTURE_2D, name);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
  glBindTexture(GL_TEXTURE_2D, 0);
  // GL reports the block format as the internal format, so the texture was uploaded compressed.
  EXPECT_EQ(static_cast<std::uint32_t>(internal), format);

  int w = 0, h = 0, n = 0;
  // The source is loaded as RGBA and flipped and padded as the converter does. Level 0 is then
  // compared with it over the source's own w x h area only.
  stbi_uc* pixels = stbi_load(source.c_str(), &w, &h, &n, 4);
  ASSERT_NE(pixels, nullptr);
  const RgbaImage expected =
      flippedPadded(pixels, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  stbi_image_free(pixels);
  const RgbaImage level0 = asRgba(readTexImage(GL_TEXTURE_2D, name, GL_TEXTURE_2D, 0, GL_RGBA, 4));
  // For BC1 and RGB ETC2 only three channels are scored, so alpha takes no part in the PSNR.
  const int channels = (format == kBc3 || format == kEtc2Rgba) ? 4 : 3;
  EXPECT_GT(
      testing::psnr(testing::crop(level0, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)),
                    testing::crop(expected, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)),
                    channels),
      min_psnr);
  EXPECT_EQ(log.text(), "") << "no OpenGL error during the upload";
}

TEST_F(TextureGl, ConvertedBc3FileUploadsEveryLevelAndReadsBackCloseToTheSource) {
  writePng("rgba.png", 40, 24, 4, gradient(40, 24, 4));
  checkConvertedTexture("rgba.png", "rgba", kBc3, 30.0);
}

TEST_F(TextureGl, ConvertedBc1FileFromAJpegReadsBackCloseToTheSource) {
  const std::vector<std::uint8_t> rgb = gradient(32, 32, 3);
  // JPEG at quality 95 is lossy, so this case relies on the PSNR threshold rather than exact
  // pixels.
  ASSERT_NE(stbi_write_jpg("photo.jpg", 32, 32, 3, rgb.data(), 95), 0);
  checkConvertedTexture("photo.jpg", "photo", kBc1, 30.0);
}

TEST_F(TextureGl, ConvertedEtc2FilesDecodeOnMesaExactlyAsOurDecoderDoes) {
  writePng("rgba.png", 40, 24, 4, gradient(40, 24, 4));
  // Platform 1 with the alpha source is expected to give RGBA ETC2 and platform 2 with the JPEG
  // RGB ETC2. A max_difference of 0 demands Mesa and the test decoder agree exactly.
  checkConvertedTexture("rgba.png", "etc2_rgba", kEtc2Rgba, 30.0, /*platform=*/1, /*max_difference=*/0);
  const std::vector<std::uint8_t> rgb = gradient(32, 32, 3);
  ASSERT_NE(stbi_write_jpg("photo.jpg", 32, 32, 3, rgb.data(), 95), 0);
  checkConvertedTexture("photo.jpg", "etc2_rgb", kEtc2Rgb, 30.0, /*platform=*/2, /*max_difference=*/0);
}

TEST_F(TextureGl, RealImagesConvertUploadAndReadBack) {
  const char* files[] = {
      "/usr/share/assimp/models/Collada/duck_sample.jpg",
      "/usr/share/assimp/models/glTF/BoxTextured-glTF/CesiumLogoFlat.png",
      "/usr/share/assimp/models/SMD/holygrail.tga",
      "/usr/share/assimp/models/LWO/LWO2/white.bmp",
  };
  for (const char* path : files) {
    SCOPED_TRACE(path);
    if (!std::filesystem::exists(path)) TRV_SKIP_OR_FAIL("assimp-testmodels is not installed");
    const std::string stem = std::filesystem::path(path).stem().string();
    int w = 0, h = 0, n = 0;
    // stbi_info gives the file's channel count n, which picks the channel count for the direct
    // upload below.
    ASSERT_NE(stbi_info(path, &w, &h, &n), 0);
    // Opaque images with an alpha channel become BC1 too: the file says which.
    checkConvertedTexture(path, stem, 0, 28.0);

    // The same file through stb_image: uploaded as decoded, bottom row first as the converted file.
    LogCapture log;
    TexturePtr direct = builtTexture(path);
    const GLuint name = direct->GetTextureHandle();
    ASSERT_NE(name, 0u);
    // Two channels are read back as RGBA, since the texture holds grey-alpha as RGBA; 1, 3 and 4
    // channels read as RED, RGB and RGBA.
    const int channels = n == 2 ? 4 : n;
    const GLenum format = channels == 1 ? GL_RED : channels == 3 ? GL_RGB : GL_RGBA;
    stbi_uc* pixels = stbi_load(path, &w, &h, &n, channels);
    ASSERT_NE(pixels, nullptr);
    const GlImage read = readTexImage(GL_TEXTURE_2D, name, GL_TEXTURE_2D, 0, format, channels);
    // The direct path does not compress, so the read-back must equal the decoded pixels exactly,
    // rows reversed.
    EXPECT_EQ(read.pixels, bottomFirst(pixels, w, h, channels));
    stbi_image_free(pixels);
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(TextureGl, CubeMapFileUploadsSixFacesPerLevelInKtxOrder) {
  testing::DdsSpec cube;
  // A 4 x 4 cube map with one solid BC1 block per face. The converted file is expected to have 3
  // levels, 4, 2 and 1 pixels wide.
  cube.width = cube.height = 4;
  cube.caps2 = 0x200 | 0xFC00;
  const std::uint16_t faces[6] = {0xF800, 0x07E0, 0x001F, 0xFFE0, 0x07FF, 0xF81F};
  for (std::uint16_t c : faces) testing::appendSolidBc1(cube.data, c);
  testing::writeFileBytes("cube.dds", testing::makeDds(cube));
  convertToTexture("cube.dds", "cube.trvi");

  LogCapture log;
  TexturePtr texture = builtTexture("cube");
  const GLuint name = texture->GetTextureHandle();
  ASSERT_NE(name, 0u) << log.text();
  EXPECT_EQ(texture->GetTextureType(), static_cast<std::uint32_t>(GL_TEXTURE_CUBE_MAP));
  ASSERT_EQ(texture->GetNumMips(), 3u);
  const std::uint8_t rgb[6][3] = {{255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                                  {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  // Face i is read through GL_TEXTURE_CUBE_MAP_POSITIVE_X + i and must hold rgb[i] in every texel
  // at every level. Only the RGB bytes are compared.
  for (int level = 0; level < 3; ++level) {
    for (int face = 0; face < 6; ++face) {
      SCOPED_TRACE(::testing::Message() << "level " << level << " face " << face);
      const GlImage image =
          readTexImage(GL_TEXTURE_CUBE_MAP, name, GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, level, GL_RGBA, 4);
      ASSERT_EQ(image.width, 4 >> level);
      for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        ASSERT_EQ(image.pixels[i], rgb[face][0]);
        ASSERT_EQ(image.pixels[i + 1], rgb[face][1]);
        ASSERT_EQ(image.pixels[i + 2], rgb[face][2]);
      }
    }
  }
  EXPECT_EQ(log.text(), "");
}

TEST_F(TextureGl, ImagesWithRowsOfAnyLengthUploadRowForRow) {
  // 5 pixels a row: 5, 10, 15 and 20 bytes, only the last a multiple of 4.
  const struct {
    int channels;
    GLenum read_format;
    int read_channels;
  } cases[] = {{1, GL_RED, 1}, {2, GL_RGBA, 4}, {3, GL_RGB, 3}, {4, GL_RGBA, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    const std::string file = "rows" + std::to_string(c.channels) + ".png";
    const std::vector<std::uint8_t> source = gradient(5, 3, c.channels);
    writePng(file, 5, 3, c.channels, source);
    std::vector<std::uint8_t> expected;
    // The expected texels are the source pixels, except that each grey-alpha pixel becomes grey,
    // grey, grey, alpha.
    for (std::size_t i = 0; i < source.size(); i += c.channels) {
      if (c.channels == 2) {
        expected.insert(expected.end(), {source[i], source[i], source[i], source[i + 1]});  // grey, alpha
      } else {
        expected.insert(expected.end(), source.begin() + i, source.begin() + i + c.channels);
      }
    }
    LogCapture log;
    TexturePtr texture = builtTexture(file.c_str());
    const GLuint name = texture->GetTextureHandle();
    ASSERT_NE(name, 0u);
    const GlImage read = readTexImage(GL_TEXTURE_2D, name, GL_TEXTURE_2D, 0, c.read_format, c.read_channels);
    EXPECT_EQ(read.width, 5);
    EXPECT_EQ(read.height, 3);
    EXPECT_EQ(read.pixels, bottomFirst(expected.data(), 5, 3, c.read_channels));
    EXPECT_EQ(log.text(), "");
    GLint alignment = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 4) << "the upload puts the unpack alignment back";
  }
}

TEST_F(TextureGl, InMemoryImagesUploadAndComeBackAfterReleaseAndRestore) {
  const struct {
    const char* name;
    std::uint32_t w, h, format, type;
    int bytes_per_pixel;
  } cases[] = {
      {"rgb8", 3, 2, kGlRgb, kGlUnsignedByte, 3},  // rows of 9 bytes, padded to 12
      {"red8", 5, 3, kGlRed, kGlUnsignedByte, 1},  // rows of 5 bytes, padded to 8
      {"rgba16f", 3, 3, kGlRgba, kGlHalfFloat, 8},
      {"rgb32f", 2, 3, kGlRgb, kGlFloat, 12},  // not colour-renderable: read from the texture
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> tight(static_cast<std::size_t>(c.w) * c.h * c.bytes_per_pixel);
    // Bytes i * 7 + 3 make neighbouring bytes differ, so a shifted or padded row shows in the
    // comparison.
    for (std::size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<std::uint8_t>(i * 7 + 3);
    if (c.type == kGlHalfFloat) {
      for (std::size_t i = 1; i < tight.size(); i += 2) tight[i] &= 0x3B;  // finite halves
    } else if (c.type == kGlFloat) {
      for (std::size_t i = 3; i < tight.size(); i += 4) tight[i] = 0x3F;  // floats near 1
    }
    // With GL_UNSIGNED_BYTE the bytes per pixel equal the channel count. type_size follows:
    // rgba16f 8 / 4 = 2, rgb32f 12 / 3 = 4.
    const int channels = static_cast<int>(TextureBytesPerPixel(c.format, kGlUnsignedByte));
    const int type_size = c.bytes_per_pixel / channels;
    LogCapture log;
    TexturePtr texture = memoryTexture(c.w, c.h, c.format, c.type, tight, c.name);
    const GLuint first = texture->GetTextureHandle();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(
        readTexImage(GL_TEXTURE_2D, first, GL_TEXTURE_2D, 0, c.format, channels, c.type, type_size).pixels,
        tight);

    // Release deletes the GL texture and clears the state. Restore builds again from the kept
    // image and uploads it, reaching kAllBits with no handle request.
    EXPECT_TRUE(texture->Release());
    EXPECT_EQ(texture->State(), 0u);
    EXPECT_FALSE(glIsTexture(first));
    EXPECT_TRUE(texture->Restore());
    EXPECT_EQ(texture->State(), kAllBits);
    const GLuint second = texture->GetTextureHandle();
    ASSERT_NE(second, 0u);
    EXPECT_EQ(
        readTexImage(GL_TEXTURE_2D, second, GL_TEXTURE_2D, 0, c.format, channels, c.type, type_size).pixels,
        tight);
    GLint internal = 0;
    glBindTexture(GL_TEXTURE_2D, second);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
    glBindTexture(GL_TEXTURE_2D, 0);
    // GL's internal format for the restored texture must match TextureInternalFormat's table.
    EXPECT_EQ(static_cast<std::uint32_t>(internal), TextureInternalFormat(c.format, c.type));
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(TextureGl, BlankTextureKeepsWhatWasDrawnIntoItAcrossReleaseAndRestore) {
  LogCapture log;
  TexturePtr target(new tarviTexture(5, 5, kGlRgb, kGlUnsignedByte, nullptr, "target"));
  const GLuint first = target->GetTextureHandle();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(target->GetNumMips(), 1u);
  GlImage blank = readTexImage(GL_TEXTURE_2D, first, GL_TEXTURE_2D, 0, GL_RGB, 3);
  // 75 bytes = 5 * 5 * 3, all zero: a new blank texture starts black.
  EXPECT_EQ(blank.pixels, std::vector<std::uint8_t>(75, 0));

  // Draw into it: clear through a framebuffer, then a 2 x 1 patch.
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, first, 0);
  ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  const std::uint8_t patch[6] = {1, 2, 3, 250, 251, 252};
  glBindTexture(GL_TEXTURE_2D, first);
  // The patch row is 6 bytes, not a multiple of 4, so unpack alignment 1 is needed while it is
  // uploaded.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 3, 4, 2, 1, GL_RGB, GL_UNSIGNED_BYTE, patch);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  const GlImage drawn = readTexImage(GL_TEXTURE_2D, first, GL_TEXTURE_2D, 0, GL_RGB, 3);
  // Index (4 * 5 + 3) * 3 = 69 is the first byte of pixel x 3 in row 4, where the patch starts, so
  // it must hold 1.
  ASSERT_EQ(drawn.pixels[(4 * 5 + 3) * 3], 1);

  // Release from inside another framebuffer binding: the read-back puts it back.
  GLuint outer = 0;
  glGenFramebuffers(1, &outer);
  glBindFramebuffer(GL_FRAMEBUFFER, outer);
  // Releasing a blank texture reads its contents back before deleting it. The framebuffer bound
  // here must still be bound afterwards.
  EXPECT_TRUE(target->Release());
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(static_cast<GLuint>(bound), outer);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &outer);
  EXPECT_FALSE(glIsTexture(first));
  EXPECT_EQ(target->State(), 0u);

  EXPECT_TRUE(target->Restore());
  const GLuint second = target->GetTextureHandle();
  ASSERT_NE(second, 0u);
  // The restored texture holds the clear colour and the patch, byte for byte.
  EXPECT_EQ(readTexImage(GL_TEXTURE_2D, second, GL_TEXTURE_2D, 0, GL_RGB, 3).pixels, drawn.pixels);
  EXPECT_EQ(log.text(), "");
}

TEST_F(TextureGl, FileTextureIsBuiltAgainFromItsFileOnRestore) {
  writePng("wall.png", 4, 4, 3, gradient(4, 4, 3));
  TexturePtr texture = builtTexture("wall.png");
  const GLuint first = texture->GetTextureHandle();
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(texture->Release());
  EXPECT_EQ(texture->State(), 0u);
  EXPECT_FALSE(glIsTexture(first));

  // A changed file shows that Restore reads the file again instead of a kept copy.
  std::vector<std::uint8_t> changed = gradient(4, 4, 3);
  std::reverse(changed.begin(), changed.end());
  writePng("wall.png", 4, 4, 3, changed);
  EXPECT_TRUE(texture->Restore());
  EXPECT_EQ(texture->State(), kAllBits);
  const GLuint second = texture->GetTextureHandle();
  EXPECT_EQ(readTexImage(GL_TEXTURE_2D, second, GL_TEXTURE_2D, 0, GL_RGB, 3).pixels,
            bottomFirst(changed.data(), 4, 4, 3));

  // Gone from disk: Restore ends in the load's error.
  EXPECT_TRUE(texture->Release());
  std::filesystem::remove("wall.png");
  LogCapture log;
  EXPECT_TRUE(texture->Restore());
  EXPECT_EQ(texture->GetErrorCode(), ResourceErrorFileNotFound);
  EXPECT_EQ(texture->State(), ResourceStateBuildEnd);
}

TEST_F(TextureGl, ClonesShareTheOriginalsTextureAndTheLastOneDeletesIt) {
  // Raw pointers let the test choose the order of deletion. release() takes the original out of
  // its TexturePtr.
  auto* original = memoryTexture(2, 2, kGlRgba, kGlUnsignedByte, gradient(2, 2, 4), "shared").release();
  auto* clone = new tarviTexture(*original);
  EXPECT_FALSE(clone->IsOriginal());
  // A new clone is unbuilt; the handle request below fills it from the original.
  EXPECT_EQ(clone->State(), 0u);
  const GLuint name = clone->GetTextureHandle();  // waits for the original and copies it
  EXPECT_NE(name, 0u);
  EXPECT_EQ(name, original->GetTextureHandle());
  EXPECT_EQ(clone->GetTextureType(), static_cast<std::uint32_t>(GL_TEXTURE_2D));
  EXPECT_EQ(clone->GetTextureWidth(), 2u);
  EXPECT_EQ(clone->GetFormat(), 0x8058u);
  EXPECT_EQ(clone->GetType(), kGlUnsignedByte);

  auto* second_clone = new tarviTexture(*clone);
  EXPECT_EQ(second_clone->GetTextureHandle(), name);
  // Deleting second clone, then original, then clone: the GL texture must survive until the last
  // of the three is gone.
  delete second_clone;
  EXPECT_TRUE(glIsTexture(name)) << "a clone does not delete its original's texture";
  delete original;
  EXPECT_TRUE(glIsTexture(name)) << "the clone still uses it";
  delete clone;
  EXPECT_FALSE(glIsTexture(name)) << "the last member of the family deletes it";
}

TEST_F(TextureGl, CloneRestoresThroughItsOriginal) {
  const std::vector<std::uint8_t> pixels = gradient(2, 2, 4);
  TexturePtr original = memoryTexture(2, 2, kGlRgba, kGlUnsignedByte, pixels, "o");
  TexturePtr clone(new tarviTexture(*original));
  ASSERT_NE(clone->GetTextureHandle(), 0u);
  // Both are released. Restoring the clone restores the original too, so both reach kAllBits with
  // one shared texture holding the original pixels.
  EXPECT_TRUE(original->Release());
  EXPECT_TRUE(clone->Release());
  EXPECT_EQ(clone->State(), 0u);
  EXPECT_TRUE(clone->Restore());
  EXPECT_EQ(clone->State(), kAllBits);
  EXPECT_EQ(original->State(), kAllBits);
  const GLuint name = clone->GetTextureHandle();
  EXPECT_EQ(name, original->GetTextureHandle());
  EXPECT_EQ(readTexImage(GL_TEXTURE_2D, name, GL_TEXTURE_2D, 0, GL_RGBA, 4).pixels, pixels);
}

TEST_F(TextureGl, ResizeReplacesTheTextureWithABlankOneOfTheNewSize) {
  TexturePtr texture = memoryTexture(4, 4, kGlRgba, kGlUnsignedByte, gradient(4, 4, 4), "r");
  const GLuint first = texture->GetTextureHandle();
  ASSERT_NE(first, 0u);
  int owner = 0;
  // Resize deletes the old GL texture at once and leaves a blank 8 x 2 RGB texture built but not
  // uploaded (kBuilt). The handle request uploads it, and its 48 = 8 * 2 * 3 bytes read back as
  // zero.
  texture->Resize(8, 2, kGlRgb, &owner);
  EXPECT_FALSE(glIsTexture(first));
  EXPECT_EQ(texture->State(), kBuilt);
  EXPECT_EQ(texture->GetTextureWidth(), 8u);
  EXPECT_EQ(texture->GetTextureHeight(), 2u);
  EXPECT_EQ(texture->GetFormat(), kGlRgb);
  EXPECT_EQ(texture->GetPixelOwner(), &owner);
  const GLuint second = texture->GetTextureHandle();
  ASSERT_NE(second, 0u);
  const GlImage image = readTexImage(GL_TEXTURE_2D, second, GL_TEXTURE_2D, 0, GL_RGB, 3);
  EXPECT_EQ(image.width, 8);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.pixels, std::vector<std::uint8_t>(48, 0));
}

}  // namespace
}  // namespace tarvi
