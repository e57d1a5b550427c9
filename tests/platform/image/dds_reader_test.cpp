/*
 * Tests the DDS reader on files that makeDds builds from a DdsSpec: a BC1 mip chain, a cube map,
 * uncompressed formats given by channel masks, and DX10 headers with arrays and cubes. Each image
 * is fetched with image(face, mip), and its texels are checked in RGBA order. Further tests patch
 * single header words or set unsupported features. They expect kInvalid or kUnsupported, a
 * non-empty error and no images. The last test cuts each file at every length and checks that each
 * cut is refused with a message naming where the file ends.
 */
#include "platform/image/dds_reader.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/texture_test_support.h"

namespace tarvi {
namespace {

using testing::appendSolidBc1;
using testing::DdsSpec;
using testing::fourCc;
using testing::makeDds;

using Texel = std::array<int, 4>;
Texel texelAt(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Row-major, four bytes per texel; the size_t cast keeps y * width from being computed in 32
  // bits.
  const std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// BC1, 8 x 2 texels with 4 levels (8x2, 4x1, 2x1, 1x1), each level one colour.
DdsSpec bc1MipChain() {
  // Level 0 at 8 x 2 needs two 4 x 4 blocks across and one down, and the three smaller levels each
  // fit in one block: five 8-byte blocks, 40 bytes in all.
  DdsSpec s;
  s.width = 8;
  s.height = 2;
  s.mips = 4;
  appendSolidBc1(s.data, 0xF800);  // level 0: two red blocks
  appendSolidBc1(s.data, 0xF800);
  appendSolidBc1(s.data, 0x07E0);  // level 1: green
  appendSolidBc1(s.data, 0x001F);  // level 2: blue
  appendSolidBc1(s.data, 0xFFE0);  // level 3: yellow
  return s;
}

TEST(DdsReader, Bc1MipChainHalvesDownToOneTexel) {
  const std::vector<std::uint8_t> file = makeDds(bc1MipChain());
  DdsImage dds;
  std::string error;
  ASSERT_EQ(readDds(file, &dds, &error), DdsResult::kOk) << error;
  EXPECT_EQ(dds.layout, DdsLayout::k2D);
  EXPECT_EQ(dds.face_count, 1u);
  ASSERT_EQ(dds.mip_count, 4u);
  EXPECT_TRUE(dds.has_alpha_channel);  // BC1 may carry 1-bit alpha
  const std::uint32_t sizes[4][2] = {{8, 2}, {4, 1}, {2, 1}, {1, 1}};
  const Texel colours[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
  // Sampling the last texel of each level checks both the declared size and that the level's data
  // came from the right block.
  for (std::uint32_t m = 0; m < 4; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(dds.image(0, m).width, sizes[m][0]);
    EXPECT_EQ(dds.image(0, m).height, sizes[m][1]);
    EXPECT_EQ(texelAt(dds.image(0, m), sizes[m][0] - 1, sizes[m][1] - 1), colours[m]);
  }
}

TEST(DdsReader, CubeMapHasSixFacesInDdsOrder) {
  DdsSpec s;
  // caps2 sets the flags the reader takes as a full cube; the six solid blocks give one block per
  // face, read back in stored order.
  s.caps2 = 0x200 | 0xFC00;
  const std::uint16_t faces[6] = {0xF800, 0x07E0, 0x001F, 0xFFE0, 0x07FF, 0xF81F};
  for (std::uint16_t c : faces) appendSolidBc1(s.data, c);
  DdsImage dds;
  std::string error;
  ASSERT_EQ(readDds(makeDds(s), &dds, &error), DdsResult::kOk) << error;
  EXPECT_EQ(dds.layout, DdsLayout::kCube);
  ASSERT_EQ(dds.face_count, 6u);
  // Faces 0, 2 and 5 were written red, blue and magenta, and each is sampled at a different texel.
  EXPECT_EQ(texelAt(dds.image(0, 0), 0, 0), (Texel{255, 0, 0, 255}));
  EXPECT_EQ(texelAt(dds.image(2, 0), 3, 3), (Texel{0, 0, 255, 255}));
  EXPECT_EQ(texelAt(dds.image(5, 0), 1, 2), (Texel{255, 0, 255, 255}));
}

TEST(DdsReader, UncompressedMaskFormats) {
  struct Case {
    const char* name;
    std::uint32_t pf_flags, bitcount, masks[4];
    std::vector<std::uint8_t> pixel;  // one texel as stored
    Texel expected;
    bool has_alpha;
  };
  // Stored bytes are little-endian. For A8R8G8B8 the bytes 0x30, 0x20, 0x10, 0x80 form 0x80102030,
  // so the red mask 0xFF0000 picks 0x10 and alpha is 0x80. For R5G6B5 the bytes 0x1F, 0xF8 form
  // 0xF81F: the red and blue fields are full and scale to 255, and green is 0. In A1R5G5B5 the
  // clear top bit gives alpha 0.
  const Case cases[] = {
      {"A8R8G8B8",
       0x41,
       32,
       {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
       {0x30, 0x20, 0x10, 0x80},
       {0x10, 0x20, 0x30, 0x80},
       true},
      {"X8R8G8B8",
       0x40,
       32,
       {0xFF0000, 0xFF00, 0xFF, 0},
       {0x30, 0x20, 0x10, 0x80},
       {0x10, 0x20, 0x30, 255},
       false},
      {"A8B8G8R8", 0x41, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, {1, 2, 3, 4}, {1, 2, 3, 4}, true},
      {"R8G8B8", 0x40, 24, {0xFF0000, 0xFF00, 0xFF, 0}, {0x30, 0x20, 0x10}, {0x10, 0x20, 0x30, 255}, false},
      {"R5G6B5", 0x40, 16, {0xF800, 0x07E0, 0x001F, 0}, {0x1F, 0xF8}, {255, 0, 255, 255}, false},
      {"A1R5G5B5", 0x41, 16, {0x7C00, 0x03E0, 0x001F, 0x8000}, {0x00, 0x7C}, {255, 0, 0, 0}, true},
      {"L8", 0x20000, 8, {0xFF, 0, 0, 0}, {0x7F}, {0x7F, 0x7F, 0x7F, 255}, false},
      {"A8L8", 0x20001, 16, {0xFF, 0, 0, 0xFF00}, {0x40, 0xC0}, {0x40, 0x40, 0x40, 0xC0}, true},
      {"A8", 0x2, 8, {0, 0, 0, 0xFF}, {0x55}, {0, 0, 0, 0x55}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DdsSpec s;
    s.width = s.height = 1;
    s.pf_flags = c.pf_flags;
    s.bitcount = c.bitcount;
    std::copy(c.masks, c.masks + 4, s.masks);
    // A 1 x 1 image, so the data is exactly one pixel of bitcount bits.
    s.data = c.pixel;
    DdsImage dds;
    std::string error;
    ASSERT_EQ(readDds(makeDds(s), &dds, &error), DdsResult::kOk) << error;
    EXPECT_EQ(texelAt(dds.image(0, 0), 0, 0), c.expected);
    EXPECT_EQ(dds.has_alpha_channel, c.has_alpha);
  }
}

TEST(DdsReader, Dx10HeaderArraysCubesAndFormats) {
  DdsSpec array;
  array.dx10 = true;
  array.dxgi = 28;  // R8G8B8A8_UNORM
  array.width = 2;
  array.height = 1;
  array.array_size = 3;
  for (std::uint8_t e = 0; e < 3; ++e) {
    // Element e holds texels {e, t, 0, 255}, so element 2, texel 1 reads back as {2, 1, 0, 255}.
    for (int t = 0; t < 2; ++t) array.data.insert(array.data.end(), {e, std::uint8_t(t), 0, 255});
  }
  DdsImage dds;
  std::string error;
  ASSERT_EQ(readDds(makeDds(array), &dds, &error), DdsResult::kOk) << error;
  EXPECT_EQ(dds.layout, DdsLayout::kArray);
  ASSERT_EQ(dds.face_count, 3u);
  EXPECT_EQ(texelAt(dds.image(2, 0), 1, 0), (Texel{2, 1, 0, 255}));

  DdsSpec cube;
  cube.dx10 = true;
  cube.dxgi = 71;  // BC1_UNORM
  // Here the cube comes from the misc flag, and the six blocks give each face one block.
  cube.misc = 0x4;
  for (int f = 0; f < 6; ++f) appendSolidBc1(cube.data, 0x07E0);
  ASSERT_EQ(readDds(makeDds(cube), &dds, &error), DdsResult::kOk) << error;
  EXPECT_EQ(dds.layout, DdsLayout::kCube);
  EXPECT_EQ(dds.face_count, 6u);
}

TEST(DdsReader, RefusesWhatItCannotDecode) {
  struct Case {
    const char* name;
    DdsSpec fields;
  };
  std::vector<Case> cases;
  {
    DdsSpec s;
    s.caps2 = 0x200000;
    s.flags |= 0x800000;
    s.depth = 4;
    cases.push_back({"DX9 volume", s});
  }
  {
    DdsSpec s;
    s.dx10 = true;
    s.dxgi = 71;
    s.dimension = 4;
    cases.push_back({"DX10 volume", s});
  }
  {
    DdsSpec s;
    s.dx10 = true;
    s.dxgi = 98;  // BC7
    cases.push_back({"BC7", s});
  }
  {
    DdsSpec s;
    s.caps2 = 0x200 | 0x400;  // only +X
    cases.push_back({"partial cube", s});
  }
  {
    DdsSpec s;
    s.four_cc = fourCc("DXT2");
    cases.push_back({"premultiplied DXT2", s});
  }
  {
    DdsSpec s;
    s.dx10 = true;
    s.dxgi = 71;
    s.misc = 0x4;
    s.array_size = 2;
    cases.push_back({"cube array", s});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ample block data, so a short file cannot be the reason for the refusal; only the named
    // feature can.
    for (int i = 0; i < 48; ++i) appendSolidBc1(c.fields.data, 0xF800);
    DdsImage dds;
    std::string error;
    EXPECT_EQ(readDds(makeDds(c.fields), &dds, &error), DdsResult::kUnsupported);
    EXPECT_FALSE(error.empty());
    // A refusal must leave no partial images in the output.
    EXPECT_TRUE(dds.images.empty());
  }
}

TEST(DdsReader, RefusesInconsistentHeaders) {
  const std::vector<std::uint8_t> good = makeDds(bc1MipChain());
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
  };
  // Each case overwrites one 32-bit header word of a valid file. The chain is 8 x 2, which halves
  // to 1 x 1 in four levels, so a mip count of 5 is one too many.
  const Case cases[] = {
      {"magic", 0, 0x20534443}, {"header size", 4, 100},  {"zero width", 16, 0},
      {"zero height", 12, 0},   {"too many mips", 28, 5}, {"huge width", 16, 0x80000000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    testing::putU32(bad, c.offset, c.value);
    DdsImage dds;
    std::string error;
    EXPECT_EQ(readDds(bad, &dds, &error), DdsResult::kInvalid);
  }
  DdsSpec cube;
  cube.width = 8;
  cube.caps2 = 0x200 | 0xFC00;
  // Twelve blocks cover six faces of two blocks each, so the data size is not at fault, only faces
  // 8 wide that are not square.
  for (int i = 0; i < 12; ++i) appendSolidBc1(cube.data, 0xF800);
  DdsImage dds;
  EXPECT_EQ(readDds(makeDds(cube), &dds, nullptr), DdsResult::kInvalid) << "cube faces not square";

  DdsSpec wide_mask;
  wide_mask.width = wide_mask.height = 1;
  wide_mask.pf_flags = 0x40;
  wide_mask.bitcount = 8;
  // An 8-bit pixel with a mask that reaches bits 8 to 15 must be refused.
  wide_mask.masks[0] = 0xFF00;
  wide_mask.data = {0};
  EXPECT_EQ(readDds(makeDds(wide_mask), &dds, nullptr), DdsResult::kInvalid) << "mask wider than the pixel";
}

// Every prefix of a DX9 block file, a DX10 array and an uncompressed mask file is refused, with the
// place it ends in named: every header word and every image is read through the bounds-checked cursor.
TEST(DdsReader, RejectsEveryTruncation) {
  DdsSpec dx10;
  dx10.dx10 = true;
  dx10.dxgi = 28;  // R8G8B8A8_UNORM
  dx10.width = 2;
  dx10.height = 1;
  dx10.array_size = 2;
  // 2 x 1 texels at four bytes each, for two elements: 16 bytes.
  dx10.data.assign(16, 0x7F);
  DdsSpec mask;
  mask.width = 3;
  mask.height = 2;
  mask.pf_flags = 0x40 | 0x1;  // RGB with alpha
  mask.bitcount = 16;
  mask.masks[0] = 0xF000;
  mask.masks[1] = 0x0F00;
  mask.masks[2] = 0x00F0;
  mask.masks[3] = 0x000F;
  // 3 x 2 texels of 16 bits each: 12 bytes.
  mask.data.assign(12, 0x5A);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> whole;
    std::size_t header_end;  // 128, or 148 with the DX10 header
  };
  const Case cases[] = {
      {"DX9 BC1 mip chain", makeDds(bc1MipChain()), 128},
      {"DX10 array", makeDds(dx10), 148},
      {"DX9 16-bit mask", makeDds(mask), 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n < c.whole.size(); ++n) {
      // A copy of exactly n bytes, so a read past it is a fault the sanitizer build reports.
      const std::vector<std::uint8_t> cut(c.whole.begin(), c.whole.begin() + static_cast<std::ptrdiff_t>(n));
      DdsImage dds;
      std::string error;
      ASSERT_EQ(readDds(cut, &dds, &error), DdsResult::kInvalid) << "prefix length " << n;
      // Prefixes under 128 bytes fail on the main header and those up to header_end fail on the
      // DX10 header; for DX9 files header_end is 128, so that band is empty. The rest fail on
      // image data.
      const char* expected = n < 128            ? "shorter than the header"
                             : n < c.header_end ? "file ends inside the DX10 header"
                                                : "file ends inside face";
      EXPECT_NE(error.find(expected), std::string::npos) << "prefix length " << n << ": " << error;
      EXPECT_TRUE(dds.images.empty());
    }
    DdsImage dds;
    std::string error;
    // The uncut file must still read, so the failures above come from the cut alone.
    EXPECT_EQ(readDds(c.whole, &dds, &error), DdsResult::kOk) << error;
  }
}

}  // namespace
}  // namespace tarvi
