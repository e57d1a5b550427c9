/*
 * Checks readKtx against KTX 1.1 files that makeKtx builds in memory. It covers where each level's
 * images sit and how big they are, cube and array imageSize fields in both of their layouts, bytes
 * left after the last level, and corrupt headers, bad imageSize words and truncated prefixes,
 * which must fail with an error beginning "KTX: ". The images come back as views into the file's
 * own buffer, so the tests compare pointers into an image with pointers into the file.
 */
#include "trvcore/render/ktx_reader.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

// Writes v little-endian, low byte first, at pos; out must already hold pos + 4 bytes.
void putU32(std::vector<std::uint8_t>& out, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Grows the buffer by one word and writes into it, so each imageSize goes out little-endian like
  // the header words.
  out.resize(out.size() + 4);
  putU32(out, out.size() - 4, v);
}

// A KTX 1.1 file: header fields from offset 12 as given, then per level imageSize and the images, each
// image filled with its level and index so a test can see which bytes it got.
std::vector<std::uint8_t> makeKtx(std::uint32_t width, std::uint32_t height, std::uint32_t faces,
                                  std::uint32_t arrays, std::vector<std::uint32_t> image_bytes,
                                  std::uint32_t kv_bytes = 0) {
  // Sixty-four zero bytes: the 12-byte identifier followed by thirteen four-byte header words.
  std::vector<std::uint8_t> out(64, 0);
  std::memcpy(out.data(), kKtxIdentifier, 12);
  // The words land at 12 endianness, 16 glType, 20 glTypeSize, 24 glFormat, 28 glInternalFormat,
  // 32 glBaseInternalFormat, 36 width, 40 height, 44 depth, 48 arrays, 52 faces, 56 levels and 60
  // key/value length; the tests below patch fields by these offsets.
  const std::uint32_t fields[13] = {0x04030201, 0,      1,     0,
                                    0x83F0,     0x1907, width, height,
                                    0,          arrays, faces, static_cast<std::uint32_t>(image_bytes.size()),
                                    kv_bytes};
  for (int i = 0; i < 13; ++i) putU32(out, 12 + 4 * i, fields[i]);
  // The key/value block is filled with 0xEE, so a reader that fails to skip it would read those
  // bytes as level data.
  out.resize(out.size() + kv_bytes, 0xEE);
  // A zero array count counts as one, so a cube has 6 images per level and a three-entry array has
  // 3.
  const std::uint32_t images = faces * std::max(1u, arrays);
  // Only a cube that is not an array stores one face's size in imageSize; every other layout
  // stores the whole level, e.g. 8 bytes times 3 array entries gives 24.
  const bool one_face = faces == 6 && arrays == 0;
  for (std::size_t level = 0; level < image_bytes.size(); ++level) {
    appendU32(out, one_face ? image_bytes[level] : image_bytes[level] * images);
    for (std::uint32_t i = 0; i < images; ++i) {
      // Each image's bytes are level * 16 + image index, e.g. 33 for level 2, face 1.
      out.insert(out.end(), image_bytes[level], static_cast<std::uint8_t>(level * 16 + i));
      // Rounds the end up to a multiple of four after each image, e.g. a 15-byte image gets one
      // byte of padding.
      out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    }
  }
  return out;
}

// With 12 key/value bytes, level 0's imageSize sits at 76 and its data at 80 to 96; the 8-byte
// levels follow with data at 100, 112 and 124, and the file ends at 132.
TEST(KtxReader, LocatesEveryImageOfEveryLevel) {
  // BC1 8 x 4: level sizes 16, 8, 8, 8.
  const std::vector<std::uint8_t> file = makeKtx(8, 4, 1, 0, {16, 8, 8, 8}, 12);
  KtxFile ktx;
  std::string error;
  ASSERT_TRUE(readKtx(file, &ktx, &error)) << error;
  EXPECT_EQ(ktx.header.gl_internal_format, 0x83F0u);
  EXPECT_EQ(ktx.levels, 4u);
  EXPECT_EQ(ktx.image_size_fields, (std::vector<std::uint32_t>{16, 8, 8, 8}));
  // Each level halves width and height, stopping at 1.
  const std::uint32_t sizes[4][2] = {{8, 4}, {4, 2}, {2, 1}, {1, 1}};
  for (std::uint32_t m = 0; m < 4; ++m) {
    const KtxImage& image = ktx.image(m, 0);
    EXPECT_EQ(image.width, sizes[m][0]);
    EXPECT_EQ(image.height, sizes[m][1]);
    // Image 0 of level m begins with m * 16, as makeKtx filled it.
    EXPECT_EQ(image.bytes.front(), m * 16);
    EXPECT_EQ(image.bytes.data() + image.bytes.size() <= file.data() + file.size(), true);
  }
}

TEST(KtxReader, CubeImageSizeIsOneFaceAndArraysShareTheLevelSize) {
  // Here the cube's imageSize is one face (8), and face f of level 2 begins with 32 + f.
  const std::vector<std::uint8_t> cube = makeKtx(4, 4, 6, 0, {8, 8, 8});
  KtxFile ktx;
  std::string error;
  ASSERT_TRUE(readKtx(cube, &ktx, &error)) << error;
  ASSERT_EQ(ktx.images_per_level, 6u);
  EXPECT_EQ(ktx.image_size_fields[0], 8u);
  for (std::uint32_t f = 0; f < 6; ++f) EXPECT_EQ(ktx.image(2, f).bytes[0], 32 + f);

  const std::vector<std::uint8_t> array = makeKtx(4, 4, 1, 3, {8, 8, 8});
  ASSERT_TRUE(readKtx(array, &ktx, &error)) << error;
  // The array's imageSize covers all three 8-byte images, yet each image is still 8 bytes; image 2
  // of level 1 holds 16 + 2 = 18.
  EXPECT_EQ(ktx.image_size_fields[0], 24u);
  EXPECT_EQ(ktx.image(1, 2).bytes.size(), 8u);
  EXPECT_EQ(ktx.image(1, 2).bytes[0], 18u);

  // An RGB8 image of 5 x 1 texels (15 bytes) is followed by a byte of padding.
  std::vector<std::uint8_t> padded = makeKtx(5, 1, 1, 0, {15});
  // 64 header bytes, plus 4 for imageSize, plus 15 texel bytes and 1 padding byte, gives 84.
  EXPECT_EQ(padded.size(), 64u + 4 + 16);
  ASSERT_TRUE(readKtx(padded, &ktx, &error)) << error;
  EXPECT_EQ(ktx.image(0, 0).bytes.size(), 15u);
}

TEST(KtxReader, BytesAfterTheLastLevelAreIgnored) {
  std::vector<std::uint8_t> file = makeKtx(8, 4, 1, 0, {16, 8, 8, 8});
  const std::size_t length = file.size();
  file.insert(file.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  KtxFile ktx;
  std::string error;
  ASSERT_TRUE(readKtx(file, &ktx, &error)) << error;
  ASSERT_EQ(ktx.images.size(), 4u);
  // Level 3's data ends exactly where the file ended before the four extra bytes, so the reader
  // stops after the last level's images.
  EXPECT_EQ(ktx.image(3, 0).bytes.data() + 8, file.data() + length);
  EXPECT_EQ(ktx.image(3, 0).bytes.size(), 8u);
}

// Cube maps whose imageSize is one face (KTX 1.1) or all six faces together, told apart by the face size
// of the level's format; the images are the same either way.
TEST(KtxReader, CubeImageSizeOfOneFaceOrOfAllSix) {
  struct Case {
    const char* name;
    std::uint32_t size, gl_type, gl_format;
    std::vector<std::uint32_t> face_bytes;  // per level
    std::vector<std::uint32_t> image_size;  // stored per level; empty: one face's as written
    bool loads;
  };
  const Case cases[] = {
      {"BC1, one face", 4, 0, 0, {8, 8, 8}, {}, true},
      {"BC1, six faces", 4, 0, 0, {8, 8, 8}, {48, 48, 48}, true},
      {"BC1, mixed per level", 4, 0, 0, {8, 8, 8}, {48, 8, 48}, true},
      {"RGBA8, six faces", 2, 0x1401, 0x1908, {16, 4}, {96, 24}, true},
      {"RGB8 rows padded, six faces", 1, 0x1401, 0x1907, {4}, {24}, true},
      {"BC1, two faces' worth", 4, 0, 0, {8, 8, 8}, {16, 8, 8}, false},
      {"RGBA8, matches neither", 2, 0x1401, 0x1908, {16, 4}, {16, 8}, false},
      {"RGBA8 of 2^31 square, no imageSize fits", 1u << 31, 0x1401, 0x1908, {16}, {}, false},
      {"BC1 of 2^31 square, no imageSize fits", 1u << 31, 0, 0, {8}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a one-face cube file and patches glType and glFormat. RGBA8 at 2 x 2
    // gives faces of 16 and then 4 bytes (96 and 24 for six faces); RGB8 at 1 x 1 pads 3 bytes to
    // 4 (24 for six). For the 2^31 squares, a face needs far more than any 32-bit imageSize can
    // hold, so neither the stored 16 nor the stored 8 matches.
    std::vector<std::uint8_t> file = makeKtx(c.size, c.size, 6, 0, c.face_bytes);
    putU32(file, 16, c.gl_type);
    putU32(file, 24, c.gl_format);
    // Faces of these sizes need no padding, so only the imageSize words differ between the two layouts.
    std::size_t at = 64;
    for (std::size_t level = 0; level < c.face_bytes.size(); ++level) {
      if (!c.image_size.empty()) putU32(file, at, c.image_size[level]);
      at += 4 + 6 * std::size_t{c.face_bytes[level]};
    }
    KtxFile ktx;
    std::string error;
    // Whether the file loads must match the case, and each rejection must name the cube level's
    // imageSize.
    ASSERT_EQ(readKtx(file, &ktx, &error), c.loads) << error;
    if (!c.loads) {
      EXPECT_NE(error.find("imageSize of cube level"), std::string::npos) << error;
      continue;
    }
    // Whichever layout was stored, each face comes back at its one-face size and is filled end to
    // end with its own marker.
    for (std::uint32_t level = 0; level < c.face_bytes.size(); ++level) {
      for (std::uint32_t face = 0; face < 6; ++face) {
        const KtxImage& image = ktx.image(level, face);
        EXPECT_EQ(image.bytes.size(), c.face_bytes[level]);
        EXPECT_EQ(image.bytes.front(), level * 16 + face);
        EXPECT_EQ(image.bytes.back(), level * 16 + face);
      }
    }
  }
}

// Without key/value bytes the imageSize words sit at 64, 84, 96 and 108, and the last level's data
// runs from 112 to 120. So storing 12 at 108 reaches 124, past the end, and 5 levels exceeds the
// 4-level chain of an 8 x 4 image.
TEST(KtxReader, RejectsCorruptHeadersAndLevels) {
  const std::vector<std::uint8_t> good = makeKtx(8, 4, 1, 0, {16, 8, 8, 8});
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"identifier", 0, 0x58544BAB + 1},
      {"big-endian producer", 12, 0x01020304},
      {"two faces", 52, 2},
      {"zero width", 36, 0},
      {"zero height", 40, 0},
      {"volume", 44, 4},
      {"more levels than the chain", 56, 5},
      {"huge level count", 56, 0xFFFFFFFF},
      {"key/value data past the end", 60, 0xFFFFFFF0},
      {"imageSize past the end", 64, 0xFFFFFFFF},
      {"last level past the end", 108, 12},
      {"array count out of range", 48, 0x10000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    putU32(bad, c.offset, c.value);
    KtxFile ktx;
    std::string error;
    EXPECT_FALSE(readKtx(bad, &ktx, &error));
    // rfind from position 0 succeeds only if the error starts with "KTX: ".
    EXPECT_EQ(error.rfind("KTX: ", 0), 0u) << error;
  }
  KtxFile ktx;
  // Cube faces must be square, so an 8 x 4 cube fails; readKtx is also called here with a null
  // error pointer.
  std::vector<std::uint8_t> not_square = makeKtx(8, 4, 6, 0, {16, 8, 8, 8});
  EXPECT_FALSE(readKtx(not_square, &ktx, nullptr));
  std::vector<std::uint8_t> uneven_array = makeKtx(4, 4, 1, 3, {8});
  // 23 bytes cannot be split evenly among 3 array entries.
  putU32(uneven_array, 64, 23);
  EXPECT_FALSE(readKtx(uneven_array, &ktx, nullptr));
}

TEST(KtxReader, RejectsEveryTruncation) {
  // This cube file has 8 key/value bytes and is 64 + 8 + 3 * (4 + 48) = 228 bytes long; every
  // shorter prefix must fail, the empty one included.
  const std::vector<std::uint8_t> whole = makeKtx(4, 4, 6, 0, {8, 8, 8}, 8);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    KtxFile ktx;
    EXPECT_FALSE(readKtx(cut, &ktx, nullptr)) << "prefix length " << n;
  }
  KtxFile ktx;
  EXPECT_TRUE(readKtx(whole, &ktx, nullptr));
}

}  // namespace
}  // namespace tarvi
