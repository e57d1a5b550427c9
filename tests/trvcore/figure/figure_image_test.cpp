// The figure image: the binary16 decoder, attribute sizes, the test writer pinned against the format's
// offsets, and the validating relocator (corruption table, truncations, relocation across 4 GiB).
#include "trvcore/figure/figure_image.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/name_hash.h"
#include "platform/gl/gl_enums.h"
#include "tests/support/figure_image_fixtures.h"
#include "tests/support/figure_image_writer.h"

namespace tarvi {
namespace {

using testing::AlignedImage;
using testing::FigureImageLayout;
using testing::FigureImageOptions;
using testing::WriteFigureImage;

// Reads a little-endian 16-bit value byte by byte, so the result depends neither on the host's
// byte order nor on alignment; U32 and U64 below build on it, e.g. bytes 0D 00 00 00 at offset 0
// give U32 = 13.
uint16_t U16(const std::vector<uint8_t>& b, uint64_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
// The low half comes from `at` and the high half from `at + 2`; it is widened to 32 bits before
// the shift so the high bits survive.
uint32_t U32(const std::vector<uint8_t>& b, uint64_t at) {
  return U16(b, at) | uint32_t{U16(b, at + 2)} << 16;
}
// The same composition one size up; widening to 64 bits before `<< 32` is what keeps the high
// word.
uint64_t U64(const std::vector<uint8_t>& b, uint64_t at) {
  return U32(b, at) | uint64_t{U32(b, at + 4)} << 32;
}
// Reads the 32 bits little-endian and copies them into a float with memcpy, which reinterprets the
// bits without an aliasing cast.
float F32(const std::vector<uint8_t>& b, uint64_t at) {
  const uint32_t w = U32(b, at);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}
template <typename T>
void Poke(std::vector<uint8_t>& b, uint64_t at, T value) {
  // Writes the value's sizeof bytes at `at` in the host's own byte order. The vector must already
  // hold at + sizeof(T) bytes, and the U16/U32/U64 readers see the same value only on a
  // little-endian host.
  std::memcpy(b.data() + at, &value, sizeof value);
}
// Reads up to the first NUL, so the bytes from `at` on must contain one.
std::string Str(const std::vector<uint8_t>& b, uint64_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at));
}

// binary16 by its definition: (-1)^s x 2^(e-15) x (1 + m/1024), subnormals 2^-14 x m/1024.
float ReferenceHalf(uint16_t h) {
  // Splits the code into a sign (bit 15), a 5-bit exponent and a 10-bit mantissa; 0x3C00 gives s =
  // 0, e = 15, m = 0, which the normal branch turns into 1.0.
  const int s = h >> 15, e = (h >> 10) & 31, m = h & 1023;
  const float sign = s ? -1.0f : 1.0f;
  // Exponent 0 covers zero and the subnormals: m x 2^-24 equals 2^-14 x m/1024, e.g. code 1 gives
  // 2^-24, and code 0x8000 gives -0.0.
  if (e == 0) return sign * std::ldexp(static_cast<float>(m), -24);
  // Exponent 31 is infinity when the mantissa is zero and NaN otherwise.
  if (e == 31) return m == 0 ? sign * INFINITY : NAN;
  // For example, 0x3800 has e = 14 and m = 0, giving 2^-1 = 0.5.
  return sign * std::ldexp(1.0f + static_cast<float>(m) / 1024.0f, e - 15);
}

// Walks all 65536 codes, so the decoder, and the writer's encoder as its inverse, are checked on
// every input, including NaNs, subnormals and both zeros.
TEST(FigureImageHalf, EveryCodeMatchesTheDefinition) {
  for (uint32_t code = 0; code < 65536; ++code) {
    const uint16_t h = static_cast<uint16_t>(code);
    const float got = HalfToFloat(h), want = ReferenceHalf(h);
    if (std::isnan(want)) {
      // NaN compares unequal to itself, so a NaN is checked by its bits: the half's 10-bit payload
      // must land in float mantissa bits 13 to 22, shifted left by 23 - 10.
      uint32_t bits;
      std::memcpy(&bits, &got, 4);
      ASSERT_TRUE(std::isnan(got)) << code;
      EXPECT_EQ(bits >> 31, code >> 15) << code;                // sign kept
      EXPECT_EQ((bits >> 13) & 0x3FFu, code & 0x3FFu) << code;  // payload kept
      continue;
    }
    // Exact equality is meant, since every finite half is representable as a float.
    ASSERT_EQ(got, want) << "code " << code;
    // The sign is checked apart from the value because 0.0 == -0.0 holds: code 0x8000 must still
    // decode to a negative zero.
    ASSERT_EQ(std::signbit(got), (code >> 15) != 0) << code;
    // The writer's encoder inverts it exactly.
    ASSERT_EQ(testing::FloatToHalf(got), h) << code;
  }
}

TEST(FigureImageHalf, EncoderRoundsToNearestEven) {
  // Each row names a float and the half it must encode to. Near the top the step between halves is
  // 32, so 65519 lies below the midpoint 65520 and stays at 0x7BFF. 65520 itself is the tie
  // between 0x7BFF (odd) and the next code, and ties go to even, here 0x7C00, which is infinity.
  const struct {
    float value;
    uint16_t half;
  } cases[] = {
      {1.0f + 1.0f / 2048.0f, 0x3C00},  // halfway between 1 and 1+2^-10: even (down)
      {1.0f + 3.0f / 2048.0f, 0x3C02},  // halfway: even (up)
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},  // largest finite
      {65520.0f, 0x7C00},
      {1e9f, 0x7C00},                    // infinity
      {std::ldexp(1.0f, -25), 0x0000},   // half the smallest subnormal: even (zero)
      {std::ldexp(3.0f, -25), 0x0002},   // 1.5 subnormals: even (2)
      {-std::ldexp(1.0f, -14), 0x8400},  // smallest normal, negative
  };
  for (const auto& c : cases) EXPECT_EQ(testing::FloatToHalf(c.value), c.half) << c.value;
}

// Sizes are padded to a multiple of 4 bytes. Three halves take 6 bytes and pad to 8, and one short
// takes 2 and pads to 4. An unknown type (0x1234) and zero components both give 0, and 65535
// floats give 262140 without overflowing the 32-bit result.
TEST(FigureImageAttributes, PaddedSizes) {
  const struct {
    uint16_t components, type;
    uint32_t bytes;
  } cases[] = {
      {3, kGlHalfFloat, 8}, {2, kGlHalfFloat, 4},      {4, kGlUnsignedByte, 4}, {2, kGlUnsignedByte, 4},
      {1, kGlShort, 4},     {3, kGlShort, 8},          {3, kGlFloat, 12},       {0, kGlFloat, 0},
      {5, 0x1234, 0},       {65535, kGlFloat, 262140},
  };
  for (const auto& c : cases) {
    // Only the component count and the type vary between rows; the other fields stay fixed.
    VertexAttribute a{1, 0, c.components, c.type, 0};
    EXPECT_EQ(FigureAttributeBytes(a), c.bytes) << c.components << " x " << c.type;
  }
}

// An image together with the writer's layout, whose offsets locate the fields the tests read or
// corrupt.
struct Written {
  std::vector<uint8_t> bytes;
  FigureImageLayout layout;
};

// The one image most tests use: the tiny figure with Texcoord0 stored as half floats. EXPECT is
// used because gtest's ASSERT cannot appear in a function that returns a value; a failed write
// leaves the bytes empty, and the caller's own checks then fail.
Written WriteTiny() {
  auto figure = testing::TinyFigure();
  FigureImageOptions options;
  options.storedTypes[AttributeTexcoord0] = kGlHalfFloat;
  Written w;
  std::string error;
  EXPECT_TRUE(WriteFigureImage(figure.get(), options, &w.bytes, &w.layout, &error)) << error;
  return w;
}

// The tiny image read with the format's offsets: the writer's structs are not used to read it.
TEST(FigureImageWriter, TinyImageFieldByField) {
  const Written w = WriteTiny();
  const std::vector<uint8_t>& b = w.bytes;
  // The header spans 88 bytes: a 32-bit version, 16-bit counts from offset 4, then eight 64-bit
  // slots from 24 to 88. Every read below stays inside that span.
  ASSERT_GE(b.size(), 88u);
  EXPECT_EQ(U32(b, 0), 13u);  // version
  EXPECT_EQ(U16(b, 4), 1u);   // meshes
  EXPECT_EQ(U16(b, 6), 2u);   // materials
  EXPECT_EQ(U16(b, 8), 0u);   // lights
  EXPECT_EQ(U16(b, 10), 0u);  // cameras
  EXPECT_EQ(U16(b, 18), 1u);  // A
  EXPECT_EQ(U16(b, 20), 1u);  // T
  // Each slot is a 64-bit offset whose high word must be 0 and whose value must be a multiple of
  // 16; an absent section's slot is 0, which passes both checks.
  for (uint64_t slot = 24; slot < 88; slot += 8) {
    EXPECT_EQ(U32(b, slot + 4), 0u) << "high word of slot " << slot;
    EXPECT_EQ(U64(b, slot) % 16, 0u) << "slot " << slot;
  }
  // The light and camera slots are 0 because the tiny figure has neither.
  EXPECT_EQ(U64(b, 72), 0u);
  EXPECT_EQ(U64(b, 80), 0u);

  // Skeleton blob, then directly the animation table.
  const uint64_t blob = U64(b, 24), table = U64(b, 32);
  // The blob's 32-bit size at +4 places the animation table directly after it, with no padding
  // between them.
  EXPECT_EQ(blob, w.layout.skeletonBlob);
  EXPECT_EQ(U32(b, blob), 0x45533032u);  // "20SE"
  EXPECT_EQ(table, blob + U32(b, blob + 4));
  EXPECT_EQ(U16(b, blob + 16), 1u);  // J
  // Table entry 0 is the 64-bit offset of the base animation's block, which must sit on a 16-byte
  // boundary.
  const uint64_t block = U64(b, table);
  EXPECT_EQ(block % 16, 0u);
  EXPECT_EQ(U32(b, block), 0x45413034u);  // "40AE"
  EXPECT_EQ(U16(b, block + 14), 1u);      // joint count
  EXPECT_EQ(U16(b, block + 16), 3u);      // frames
  EXPECT_EQ(U32(b, block + 92), 0u);      // the base animation stores no name hash

  // Mesh record and the data it designates, between the records and the inverse binds.
  const uint64_t mesh = U64(b, 40), binds = U64(b, 48);
  // Slot 40 holds the mesh records and slot 48 the inverse bind matrices, which must come after
  // them.
  EXPECT_LT(mesh, binds);
  EXPECT_EQ(U32(b, mesh + 32), NameHash("tri"));
  EXPECT_EQ(U32(b, mesh + 36), 3u);
  EXPECT_EQ(U32(b, mesh + 40), 3u);
  EXPECT_EQ(U32(b, mesh + 44), NameHash("matA"));
  EXPECT_EQ(U16(b, mesh + 48), 1u);   // palette size
  EXPECT_EQ(U16(b, mesh + 50), 20u);  // stride: 12 + 4 + 4
  EXPECT_EQ(U16(b, mesh + 52), 3u);   // attributes
  EXPECT_EQ(b[mesh + 54], 1u);        // bone influences
  EXPECT_EQ(b[mesh + 55], 0x08u);     // palette {0} is a run
  // Each mesh record opens with four 64-bit offsets at +0, +8, +16 and +24. Every one must point
  // past the record and before the inverse binds.
  const uint64_t vertices = U64(b, mesh), indices = U64(b, mesh + 8), palette = U64(b, mesh + 16),
                 attributes = U64(b, mesh + 24);
  for (const uint64_t at : {vertices, indices, palette, attributes}) {
    EXPECT_GT(at, mesh);
    EXPECT_LT(at, binds);
  }
  // Each attribute has an 8-byte descriptor: an id byte at +0, the 16-bit component count at +2,
  // the GL type at +4 (0x1406 float, 0x140B half float, 0x1401 unsigned byte) and the byte offset
  // within the vertex at +6. Offsets 0, 12 and 16, plus 4 bytes for the last attribute, make the
  // stride of 20.
  const uint16_t expected[3][4] = {{1, 3, 0x1406, 0}, {5, 2, 0x140B, 12}, {10, 4, 0x1401, 16}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b[attributes + 8 * i], expected[i][0]) << i;
    EXPECT_EQ(U16(b, attributes + 8 * i + 2), expected[i][1]) << i;
    EXPECT_EQ(U16(b, attributes + 8 * i + 4), expected[i][2]) << i;
    EXPECT_EQ(U16(b, attributes + 8 * i + 6), expected[i][3]) << i;
  }
  // Vertex 2: Position (0, 1, 0), Texcoord0 (0.5, 1.0) as halves, Indices byte 0.
  EXPECT_EQ(F32(b, vertices + 40), 0.0f);
  // Vertex 2 begins at 2 x 20 = 40 and its y at 44. Its halves sit at 40 + 12 and 40 + 14, where
  // 0x3800 is 0.5 and 0x3C00 is 1.0, and its byte sits at 40 + 16.
  EXPECT_EQ(F32(b, vertices + 44), 1.0f);
  EXPECT_EQ(U16(b, vertices + 52), 0x3800u);
  EXPECT_EQ(U16(b, vertices + 54), 0x3C00u);
  EXPECT_EQ(b[vertices + 56], 0u);
  // Vertex 1 starts one stride in, at byte 20.
  EXPECT_EQ(F32(b, vertices + 20), 1.0f);  // vertex 1's x
  // One triangle of 16-bit indices 0, 1 and 2.
  EXPECT_EQ(U16(b, indices), 0u);
  EXPECT_EQ(U16(b, indices + 2), 1u);
  EXPECT_EQ(U16(b, indices + 4), 2u);
  EXPECT_EQ(U32(b, palette), 0u);

  // Inverse bind of joint 0: row-major 3x4.
  EXPECT_EQ(F32(b, binds + 12), -1.0f);
  // A row-major 3x4 matrix of floats puts the translation at elements 3, 7 and 11, that is bytes
  // 12, 28 and 44, which hold -1, -2 and -3.
  EXPECT_EQ(F32(b, binds + 28), -2.0f);
  EXPECT_EQ(F32(b, binds + 44), -3.0f);

  // Materials at the stride 40 + 24 x entries.
  const uint64_t a = U64(b, 56);
  // The material slot at 56 points at the first record; here its 40 fixed bytes are followed by 4
  // entries of 24 bytes.
  EXPECT_EQ(U32(b, a + 28), 1u);  // descriptor word 7
  EXPECT_EQ(U32(b, a + 32), NameHash("matA"));
  EXPECT_EQ(b[a + 36], 2u);
  EXPECT_EQ(b[a + 37], 1u);
  EXPECT_EQ(b[a + 38], 1u);
  EXPECT_EQ(b[a + 40], 2u);                             // pass
  EXPECT_EQ(U64(b, a + 48), 0u);                        // sampler texture: filled by readers
  EXPECT_EQ(U32(b, a + 56), 0u);                        // texture name: string 0
  EXPECT_EQ(U16(b, a + 60), 0x0012u);                   // sampler bits
  EXPECT_EQ(U32(b, a + 64), NameHash("ColorSampler"));  // entry 0 name hash
  EXPECT_EQ(U32(b, a + 68), 0u);                        // sampler type
  EXPECT_EQ(F32(b, a + 72 + 4), 0.5f);                  // DiffuseColor g
  EXPECT_EQ(U32(b, a + 96 + 16), 224u);                 // blend_enable state id
  EXPECT_EQ(U32(b, a + 96 + 20), 100u);
  // The first record spans 40 + 24 x 4 = 136 bytes, so the second starts directly after it, which
  // is also where the writer's layout puts it.
  const uint64_t second = a + 40 + 24 * 4;
  EXPECT_EQ(second, w.layout.materials[1]);
  EXPECT_EQ(U32(b, second + 32), NameHash("matB"));
  EXPECT_EQ(b[second + 36], 1u);
  EXPECT_EQ(b[second + 38], 1u);  // one spare added: its last entry would overlap otherwise
  EXPECT_EQ(F32(b, second + 48), 8.0f);
  EXPECT_EQ(U32(b, second + 64), NameHash("SpecularPower"));

  // Strings: T = 1, L = 0, J = 1, M = 1, two materials.
  const uint64_t strings = U64(b, 64);
  // The table opens with one 32-bit offset per string, counted from the table's start, followed by
  // the text. The five offsets take 20 bytes, and the names come in the order T, L, J, M, then the
  // materials.
  const char* names[] = {"tex/stone", "root", "tri", "matA", "matB"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Str(b, strings + U32(b, strings + 4 * i)), names[i]) << i;
}

// After a successful relocation, each header slot, mesh slot and animation table entry reads as
// the base address plus the offset the writer stored, and absent slots stay 0. The view's
// accessors then resolve the string, material and matrix lookups over the relocated image.
TEST(FigureImageRelocate, RelocatesEverySlotAndAnimationEntry) {
  const Written w = WriteTiny();
  AlignedImage image(w.bytes);
  FigureImage view;
  std::string error;
  ASSERT_EQ(FigureImage::Relocate(image.Data(), image.Size(), &view, &error), ResourceErrorNone) << error;
  // Held as 64 bits so it compares directly with the 64-bit slots.
  const uint64_t base = reinterpret_cast<uintptr_t>(image.Data());
  const FigureHeader* h = view.Header();
  EXPECT_EQ(h->skeletonBlob, base + w.layout.skeletonBlob);
  EXPECT_EQ(h->animationTable, base + w.layout.animationTable);
  EXPECT_EQ(h->meshes, base + w.layout.meshes);
  EXPECT_EQ(h->inverseBindMatrices, base + w.layout.inverseBinds);
  EXPECT_EQ(h->materials, base + w.layout.materials[0]);
  EXPECT_EQ(h->strings, base + w.layout.strings);
  EXPECT_EQ(h->lights, 0u);
  EXPECT_EQ(view.AnimationBlock(0), image.Data() + w.layout.animationBlocks[0]);
  // The only block is the last thing in the image, so its extent runs to the image's end.
  EXPECT_EQ(view.AnimationBlockExtent(0), image.Size() - w.layout.animationBlocks[0]);
  EXPECT_EQ(view.SkeletonBlobExtent(), w.layout.animationTable - w.layout.skeletonBlob);
  const FigureMeshRecord* mesh = view.Mesh(0);
  EXPECT_EQ(mesh->vertices, base + w.layout.meshData[0].vertices);
  EXPECT_EQ(mesh->indices, base + w.layout.meshData[0].indices);
  EXPECT_EQ(mesh->palette, base + w.layout.meshData[0].palette);
  EXPECT_EQ(mesh->attributes, base + w.layout.meshData[0].attributes);
  EXPECT_EQ(view.NumJoints(), 1u);
  EXPECT_EQ(view.NumStrings(), 5u);
  EXPECT_STREQ(view.String(view.JointNameIndex(0)), "root");
  EXPECT_STREQ(view.String(view.MeshNameIndex(0)), "tri");
  EXPECT_STREQ(view.String(view.MaterialNameIndex(1)), "matB");
  EXPECT_EQ(reinterpret_cast<uint8_t*>(view.Material(1)), image.Data() + w.layout.materials[1]);
  // The first record takes 40 + 24 x 4 = 136 bytes; the area adds the second record's 40 + 24 x 2
  // = 88, for 224 in all.
  EXPECT_EQ(view.MaterialRecordBytes(0), 40u + 24 * 4);
  EXPECT_EQ(view.MaterialAreaSize(), 40u + 24 * 4 + 40 + 24 * 2);
  // Element 3 is row 0's translation, the -1 the writer stored.
  EXPECT_EQ(view.InverseBindMatrix(0)[3], -1.0f);
}

TEST(FigureImageRelocate, OtherVersionsAreRefusedUntouched) {
  // 0x0D000000 is 13 with its bytes reversed, so an image of the right version read in the wrong
  // byte order is refused as well.
  for (const uint32_t version : {12u, 14u, 0u, 0x0D000000u}) {
    Written w = WriteTiny();
    Poke(w.bytes, 0, version);
    AlignedImage image(w.bytes);
    FigureImage view;
    std::string error;
    // A wrong version gets its own code rather than the invalid-format one, and the message must
    // name the version in decimal.
    EXPECT_EQ(FigureImage::Relocate(image.Data(), image.Size(), &view, &error), ResourceErrorFileVersion);
    EXPECT_NE(error.find("version " + std::to_string(version)), std::string::npos) << error;
    EXPECT_FALSE(view.Valid());
    // The comparison is against the patched bytes, so nothing may be written before the version is
    // refused.
    EXPECT_EQ(std::memcmp(image.Data(), w.bytes.data(), w.bytes.size()), 0);
  }
}

// One row per check of the relocator: each corrupts one field of a sound image, found with the writer's
// offsets, and must fail with 0x8007 naming the place, the image unchanged.
TEST(FigureImageRelocate, CorruptionTable) {
  using Patch = std::function<void(std::vector<uint8_t>&, const FigureImageLayout&)>;
  // Each row corrupts a fresh tiny image. Descriptors are 8 bytes, so attributes + 8i + 2, + 4 and
  // + 6 reach descriptor i's components, type and offset. Thus + 14 moves descriptor 1 to 18 (18 +
  // 4 > 20), + 18 gives descriptor 2 five bytes from 16, past the stride of 20, and + 20 gives it
  // type 0x1402. The byte at vertices + 20 + 16 is vertex 1's byte.
  const struct {
    const char* name;
    Patch patch;
    const char* message;  // a part of the reason
  } rows[] = {
      {"slot high word", [](auto& b, auto&) { Poke<uint32_t>(b, 40 + 4, 1); }, "high word 1"},
      {"slot past the end", [](auto& b, auto&) { Poke<uint64_t>(b, 64, b.size() + 16); },
       "string table: offset"},
      {"slot inside the header", [](auto& b, auto&) { Poke<uint64_t>(b, 72, 8); }, "light records: offset 8"},
      {"blob past the end without animations",
       [](auto& b, auto& l) {
         // With A at 0 the skeleton blob is checked on its own; a size equal to the whole image,
         // counted from a nonzero blob offset, must reach past the end.
         Poke<uint16_t>(b, 18, 0);
         Poke<uint32_t>(b, l.skeletonBlob + 4, static_cast<uint32_t>(b.size()));
       },
       "skeleton blob"},
      {"mesh records absent", [](auto& b, auto&) { Poke<uint64_t>(b, 40, 0); }, "mesh records: absent"},
      {"vertices of stride 0", [](auto& b, auto& l) { Poke<uint16_t>(b, l.meshData[0].record + 50, 0); },
       "vertices of stride 0"},
      {"attribute type without size",
       [](auto& b, auto& l) { Poke<uint16_t>(b, l.meshData[0].attributes + 4, 0x1234); },
       "type 4660 has no size"},
      {"sampler name in an entry past the stride",
       [](auto& b, auto& l) {
         b[l.materials[1] + 38] = 0;  // no spare: the last entry's type lies past the record
         Poke<uint32_t>(b, l.materials[1] + 56, 5);
       },
       "material 1 sampler entry 0: texture name string 5"},
      {"no skeleton", [](auto& b, auto&) { Poke<uint64_t>(b, 24, 0); }, "skeleton blob: absent"},
      {"blob misaligned", [](auto& b, auto& l) { Poke<uint64_t>(b, 24, l.skeletonBlob + 8); },
       "multiple of 16"},
      {"blob tag", [](auto& b, auto& l) { b[l.skeletonBlob] ^= 1; }, "tag"},
      {"blob parent",
       [](auto& b, auto& l) {
         // The parent table lies at an offset stored at blob + 28 and counted from that field; its
         // first entry becomes 5 while the skeleton has one joint.
         const uint64_t parents = l.skeletonBlob + 28 + U32(b, l.skeletonBlob + 28);
         Poke<uint16_t>(b, parents, 5);
       },
       "skeleton blob"},
      {"blob larger than its extent",
       [](auto& b, auto& l) { Poke<uint32_t>(b, l.skeletonBlob + 4, U32(b, l.skeletonBlob + 4) + 16); },
       "total size"},
      {"table not after the blob", [](auto& b, auto& l) { Poke<uint64_t>(b, 32, l.skeletonBlob); },
       "does not follow"},
      {"table misaligned", [](auto& b, auto& l) { Poke<uint64_t>(b, 32, l.animationTable + 4); },
       "multiple of 8"},
      {"entry high word", [](auto& b, auto& l) { Poke<uint32_t>(b, l.animationTable + 4, 2); },
       "animation 0: entry high word"},
      {"entry zero", [](auto& b, auto& l) { Poke<uint64_t>(b, l.animationTable, 0); },
       "animation 0: entry is 0"},
      {"block misaligned",
       [](auto& b, auto& l) { Poke<uint64_t>(b, l.animationTable, l.animationBlocks[0] + 8); },
       "animation 0: offset"},
      {"block tag", [](auto& b, auto& l) { b[l.animationBlocks[0]] ^= 1; }, "animation 0: animation block"},
      {"block joints", [](auto& b, auto& l) { Poke<uint16_t>(b, l.animationBlocks[0] + 14, 2); },
       "joint count"},
      {"sample rate NaN", [](auto& b, auto& l) { Poke<float>(b, l.animationBlocks[0] + 8, NAN); },
       "sample rate"},
      {"sample rate 0", [](auto& b, auto& l) { Poke<float>(b, l.animationBlocks[0] + 8, 0.0f); },
       "sample rate"},
      {"sample rate negative", [](auto& b, auto& l) { Poke<float>(b, l.animationBlocks[0] + 8, -30.0f); },
       "sample rate"},
      {"sample rate infinite", [](auto& b, auto& l) { Poke<float>(b, l.animationBlocks[0] + 8, INFINITY); },
       "sample rate"},
      {"binds before the meshes", [](auto& b, auto& l) { Poke<uint64_t>(b, 48, l.meshes); }, "do not follow"},
      {"binds past the end", [](auto& b, auto&) { Poke<uint64_t>(b, 48, b.size() - 16); }, "inverse binds"},
      {"mesh slot high word", [](auto& b, auto& l) { Poke<uint32_t>(b, l.meshData[0].record + 4, 1); },
       "mesh 0 vertex data: high word"},
      {"vertices outside the mesh area",
       [](auto& b, auto& l) { Poke<uint64_t>(b, l.meshData[0].record, l.inverseBinds); },
       "mesh 0 vertex data"},
      {"vertices absent", [](auto& b, auto& l) { Poke<uint64_t>(b, l.meshData[0].record, 0); },
       "mesh 0 vertex data: absent"},
      {"indices misaligned",
       [](auto& b, auto& l) { Poke<uint64_t>(b, l.meshData[0].record + 8, l.meshData[0].indices + 1); },
       "multiple of 2"},
      {"attributes misaligned",
       [](auto& b, auto& l) { Poke<uint64_t>(b, l.meshData[0].record + 24, l.meshData[0].attributes + 1); },
       "mesh 0 attributes"},
      {"palette outside", [](auto& b, auto& l) { Poke<uint16_t>(b, l.meshData[0].record + 48, 0xFFFF); },
       "mesh 0 palette"},
      {"attribute id 13", [](auto& b, auto& l) { b[l.meshData[0].attributes + 8] = 13; }, "id 13"},
      {"attribute past the stride",
       [](auto& b, auto& l) { Poke<uint16_t>(b, l.meshData[0].attributes + 14, 18); }, "past the stride"},
      {"attribute components past the stride",
       [](auto& b, auto& l) { Poke<uint16_t>(b, l.meshData[0].attributes + 18, 5); }, "past the stride"},
      {"Indices not bytes",
       [](auto& b, auto& l) { Poke<uint16_t>(b, l.meshData[0].attributes + 20, 0x1402); },
       "not UNSIGNED_BYTE"},
      {"index past the vertices", [](auto& b, auto& l) { Poke<uint16_t>(b, l.meshData[0].indices + 4, 3); },
       "index 2: 3"},
      {"palette joint past J", [](auto& b, auto& l) { Poke<uint32_t>(b, l.meshData[0].palette, 1); },
       "joint 1"},
      {"contiguous run past J", [](auto& b, auto& l) { Poke<uint16_t>(b, l.meshData[0].record + 48, 2); },
       "contiguous run"},
      {"Indices byte past the palette", [](auto& b, auto& l) { b[l.meshData[0].vertices + 20 + 16] = 1; },
       "vertex 1: Indices byte 0 value 1"},
      {"influences above 4", [](auto& b, auto& l) { b[l.meshData[0].record + 54] = 5; }, "bone influences 5"},
      {"influences above the components",
       [](auto& b, auto& l) {
         // Descriptor 2's component count drops to 1 while the record asks for 2 influences.
         Poke<uint16_t>(b, l.meshData[0].attributes + 18, 1);
         b[l.meshData[0].record + 54] = 2;
       },
       "bone influences 2"},
      {"sampler name past T", [](auto& b, auto& l) { Poke<uint32_t>(b, l.materials[0] + 56, 1); },
       "texture name string 1"},
      {"material past the end", [](auto& b, auto& l) { b[l.materials[1] + 38] = 255; }, "material 1"},
      {"materials absent", [](auto& b, auto&) { Poke<uint64_t>(b, 56, 0); }, "material records: absent"},
      {"string past the end",
       [](auto& b, auto& l) { Poke<uint32_t>(b, l.strings + 8, static_cast<uint32_t>(b.size())); },
       "string 2"},
      {"string without NUL",
       [](auto& b, auto& l) {
         // The final NUL becomes 'x', and entry 4's offset (strings + 16) is set to that last
         // byte, so string 4 runs to the end of the image without a terminator.
         b.back() = 'x';
         Poke<uint32_t>(b, l.strings + 16, static_cast<uint32_t>(b.size() - 1 - l.strings));
       },
       "no NUL"},
      {"strings absent", [](auto& b, auto&) { Poke<uint64_t>(b, 64, 0); }, "string table: absent"},
      {"light without records", [](auto& b, auto&) { Poke<uint16_t>(b, 8, 1); }, "light records: absent"},
      {"cameras past the end",
       [](auto& b, auto&) {
         // Two cameras need 80 bytes, but the slot leaves only 48 before the end.
         Poke<uint16_t>(b, 10, 2);
         Poke<uint64_t>(b, 80, b.size() - 48);
       },
       "camera records"},
  };
  // A fresh image per row keeps the patches from adding up. Every row must fail with the
  // invalid-format code, a message containing its fragment, an invalid view and unchanged bytes,
  // so all checks must finish before relocation writes anything.
  for (const auto& row : rows) {
    Written w = WriteTiny();
    row.patch(w.bytes, w.layout);
    AlignedImage image(w.bytes);
    FigureImage view;
    std::string error;
    EXPECT_EQ(FigureImage::Relocate(image.Data(), image.Size(), &view, &error), ResourceErrorInvalidFormat)
        << row.name;
    EXPECT_NE(error.find(row.message), std::string::npos) << row.name << ": " << error;
    EXPECT_FALSE(view.Valid()) << row.name;
    EXPECT_EQ(std::memcmp(image.Data(), w.bytes.data(), w.bytes.size()), 0) << row.name << ": image changed";
  }
}

// Sections and records that relocation or a reader writes into (the animation table, mesh, material,
// light and camera records) may share no byte with another: each row places one over another and must fail
// with 0x8007 and a reason naming both with their bytes, the image unchanged.
TEST(FigureImageRelocate, OverlapTable) {
  using Layout = FigureImageLayout;
  // Lights (80 bytes each) and cameras (40) at the given offsets.
  const auto place = [](std::vector<uint8_t>& b, uint16_t lights, uint64_t lightsAt, uint16_t cameras,
                        uint64_t camerasAt) {
    // The light count goes at 8 with its slot at 72, and the camera count at 10 with its slot at
    // 80.
    Poke<uint16_t>(b, 8, lights);
    Poke<uint64_t>(b, 72, lightsAt);
    Poke<uint16_t>(b, 10, cameras);
    Poke<uint64_t>(b, 80, camerasAt);
  };
  const auto range = [](uint64_t at, uint64_t bytes) {
    // The byte range as the reasons print it, end exclusive, e.g. range(96, 80) gives "96..176".
    return std::to_string(at) + ".." + std::to_string(at + bytes);
  };
  const struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const Layout&)> patch;
    std::function<std::string(const std::vector<uint8_t>&, const Layout&)> reason;
  } rows[] = {
      {"a light over the mesh records", [&](auto& b, const Layout& l) { place(b, 1, l.meshes, 0, 0); },
       [&](auto&, const Layout& l) {
         // One mesh record takes 64 bytes.
         return "light records at " + range(l.meshes, 80) + " overlaps mesh records at "
                + range(l.meshes, 64);
       }},
      {"a camera over the second material record",
       [&](auto& b, const Layout& l) { place(b, 0, 0, 1, l.materials[1]); },
       [&](auto&, const Layout& l) {
         // Material records are reported as the whole area from the first record, 136 + 88 = 224
         // bytes, although the camera reaches only the second.
         return "camera records at " + range(l.materials[1], 40) + " overlaps material records at "
                + range(l.materials[0], 40 + 24 * 4 + 40 + 24 * 2);
       }},
      {"a camera reaching into the lights",
       [&](auto& b, const Layout&) {
         // The image end is rounded up to 16, e.g. 1000 becomes 1008. The light fills end..end+80,
         // and the camera at end + 48 overlaps its last 32 bytes.
         const uint64_t end = (b.size() + 15) & ~uint64_t{15};
         b.resize(end + 128);
         place(b, 1, end, 1, end + 48);
       },
       [&](auto& b, const Layout&) {
         // end is recovered from the size the patch left, which is 128 bytes past it.
         const uint64_t end = b.size() - 128;
         return "camera records at " + range(end + 48, 40) + " overlaps light records at " + range(end, 80);
       }},
      {"a light over the animation table",
       [&](auto& b, const Layout& l) { place(b, 1, l.animationTable, 0, 0); },
       [&](auto&, const Layout& l) {
         // There is one animation, so the table is a single 8-byte entry.
         return "light records at " + range(l.animationTable, 80) + " overlaps animation table at "
                + range(l.animationTable, 8);
       }},
      {"a light over the skeleton blob", [&](auto& b, const Layout& l) { place(b, 1, l.skeletonBlob, 0, 0); },
       [&](auto&, const Layout& l) {
         return "light records at " + range(l.skeletonBlob, 80) + " overlaps skeleton blob at "
                + range(l.skeletonBlob, l.animationTable - l.skeletonBlob);
       }},
      {"a light over an animation block's header",
       [&](auto& b, const Layout& l) { place(b, 1, l.animationBlocks[0], 0, 0); },
       [&](auto&, const Layout& l) {
         // An animation block's header counts as 96 bytes.
         return "light records at " + range(l.animationBlocks[0], 80) + " overlaps animation 0 header at "
                + range(l.animationBlocks[0], 96);
       }},
      {"a light over a mesh's vertex data",
       [&](auto& b, const Layout& l) { place(b, 1, l.meshData[0].vertices, 0, 0); },
       [&](auto& b, const Layout& l) {
         // Vertex data spans 3 vertices of the record's stride.
         const uint64_t stride = U16(b, l.meshData[0].record + 50);
         return "light records at " + range(l.meshData[0].vertices, 80) + " overlaps mesh 0 vertex data at "
                + range(l.meshData[0].vertices, 3 * stride);
       }},
      {"a camera over the string table", [&](auto& b, const Layout& l) { place(b, 0, 0, 1, l.strings); },
       [&](auto&, const Layout& l) {
         // Only the 20 bytes of offsets, five 4-byte entries, count as the string table here.
         return "camera records at " + range(l.strings, 40) + " overlaps string table at "
                + range(l.strings, 20);
       }},
  };
  for (const auto& row : rows) {
    Written w = WriteTiny();
    row.patch(w.bytes, w.layout);
    AlignedImage image(w.bytes);
    FigureImage view;
    std::string error;
    EXPECT_EQ(FigureImage::Relocate(image.Data(), image.Size(), &view, &error), ResourceErrorInvalidFormat)
        << row.name;
    // The whole message must match, prefix included, so the reason names both parties with their
    // exact ranges.
    EXPECT_EQ(error, "figure image: " + row.reason(w.bytes, w.layout)) << row.name;
    EXPECT_FALSE(view.Valid()) << row.name;
    EXPECT_EQ(std::memcmp(image.Data(), w.bytes.data(), w.bytes.size()), 0) << row.name << ": image changed";
  }
  // The same records apart from everything else pass.
  Written w = WriteTiny();
  // The same light and camera are moved past the image: the light fills end..end+80 and the camera
  // starts exactly at end + 80, touching without sharing a byte, which must pass. Relocate is
  // called with a null view here and still succeeds.
  const uint64_t end = (w.bytes.size() + 15) & ~uint64_t{15};
  w.bytes.resize(end + 128);
  Poke<uint16_t>(w.bytes, 8, 1);
  Poke<uint64_t>(w.bytes, 72, end);
  Poke<uint16_t>(w.bytes, 10, 1);
  Poke<uint64_t>(w.bytes, 80, end + 80);
  AlignedImage image(w.bytes);
  std::string error;
  EXPECT_EQ(FigureImage::Relocate(image.Data(), image.Size(), nullptr, &error), ResourceErrorNone) << error;
}

TEST(FigureImageRelocate, RefusesABlockThatIsNotAligned) {
  const Written w = WriteTiny();
  // Eight spare bytes let the image be copied 8 bytes into AlignedImage's buffer, so its base
  // falls off a 16-byte boundary.
  std::vector<uint8_t> bytes(w.bytes.size() + 8);
  AlignedImage image(bytes);
  std::memcpy(image.Data() + 8, w.bytes.data(), w.bytes.size());
  FigureImage view;
  std::string error;
  EXPECT_EQ(FigureImage::Relocate(image.Data() + 8, w.bytes.size(), &view, &error),
            ResourceErrorInvalidFormat);
  EXPECT_NE(error.find("not 16-byte aligned"), std::string::npos) << error;
  // Even a misaligned image must be left untouched.
  EXPECT_EQ(std::memcmp(image.Data() + 8, w.bytes.data(), w.bytes.size()), 0);
}

TEST(FigureImageRelocate, EveryTruncationFailsUntouched) {
  const Written w = WriteTiny();
  // Every proper prefix, from 0 bytes up, must be refused with a reason and left as it was.
  for (std::size_t size = 0; size < w.bytes.size(); ++size) {
    AlignedImage image(w.bytes.data(), size);
    FigureImage view;
    std::string error;
    ASSERT_EQ(FigureImage::Relocate(image.Data(), size, &view, &error), ResourceErrorInvalidFormat) << size;
    ASSERT_FALSE(error.empty()) << size;
    ASSERT_EQ(std::memcmp(image.Data(), w.bytes.data(), size), 0) << size;
  }
}

// An image whose base's low word is 0xFFFFFF00: every offset of 256 and more carries into the high word.
TEST(FigureImageRelocate, AddressesCarryAcross4GiB) {
  const Written w = WriteTiny();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // One page of headroom plus the image rounded up to whole pages.
  const std::size_t length = page + (w.bytes.size() + page - 1) / page * page;
  // One page below a 4 GiB boundary: at 12 GiB, or high up where sanitizers keep no shadow memory.
  void* mapped = MAP_FAILED;
  for (const uintptr_t boundary : {uintptr_t{0x300000000}, uintptr_t{0x7E0000000000}}) {
    // Without MAP_FIXED the address is only a hint; a mapping placed anywhere else is released and
    // the next boundary is tried.
    void* const hint = reinterpret_cast<void*>(boundary - page);
    mapped = mmap(hint, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == hint) break;
    if (mapped != MAP_FAILED) munmap(mapped, length);
    mapped = MAP_FAILED;
  }
  if (mapped == MAP_FAILED)
    GTEST_SKIP() << "the kernel placed no mapping at a hint just below a 4 GiB boundary";
  // The image starts 256 bytes below the boundary, so its low word is 0xFFFFFF00. For example, at
  // 0x2FFFFFF00 a section at offset 0x200 relocates to 0x300000100, whose high word is one more.
  uint8_t* base = static_cast<uint8_t*>(mapped) + page - 256;
  std::memcpy(base, w.bytes.data(), w.bytes.size());
  FigureImage view;
  std::string error;
  ASSERT_EQ(FigureImage::Relocate(base, w.bytes.size(), &view, &error), ResourceErrorNone) << error;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) & 0xFFFFFFFFu, 0xFFFFFF00u);
  const uint64_t b = reinterpret_cast<uintptr_t>(base);
  EXPECT_EQ(view.Header()->meshes, b + w.layout.meshes);
  // The mesh records lie at an offset of 256 or more, so their address must carry into the high
  // word.
  EXPECT_EQ(view.Header()->meshes >> 32, (b >> 32) + 1);
  EXPECT_EQ(view.Header()->strings, b + w.layout.strings);
  EXPECT_EQ(view.Mesh(0)->vertices, b + w.layout.meshData[0].vertices);
  EXPECT_EQ(view.AnimationBlock(0), base + w.layout.animationBlocks[0]);
  EXPECT_STREQ(view.String(view.MeshNameIndex(0)), "tri");
  // Element 11 is row 2's translation, joint 0's -3.
  EXPECT_EQ(view.InverseBindMatrix(0)[11], -3.0f);
  munmap(mapped, length);
}

// Each block builds a figure the format cannot hold and expects a refusal whose reason names the
// cause.
TEST(FigureImageWriter, RefusesWhatAnImageCannotHold) {
  {
    auto figure = testing::NewFigure();  // no skeleton
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(WriteFigureImage(figure.get(), {}, &bytes, nullptr, &error));
    EXPECT_NE(error.find("skeleton"), std::string::npos) << error;
  }
  {
    auto figure = testing::TinyFigure();
    figure->animations.push_back(testing::TurningClip(*figure, 2));
    figure->animationNames.emplace_back("wave");
    // An added clip with no base animation must be refused.
    figure->baseAnimation.reset();
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(WriteFigureImage(figure.get(), {}, &bytes, nullptr, &error));
    EXPECT_NE(error.find("base animation"), std::string::npos) << error;
  }
  {
    // 2^31 vertices of 20 bytes: refused before anything is read or allocated.
    auto figure = testing::TinyFigure();
    EditableMesh* mesh = figure->meshes[0];
    // At 20 bytes each, 0x80000000 vertices make 40 GiB, beyond the 4 GiB the error must name.
    // Triangles are set to 0, and a zeroed one-joint palette with one influence is supplied.
    mesh->numVertices = 0x80000000u;
    mesh->numTriangles = 0;
    mesh->palette = static_cast<uint32_t*>(std::calloc(1, 4));
    mesh->numPaletteJoints = 1;
    mesh->boneInfluences = 1;
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(WriteFigureImage(figure.get(), {}, &bytes, nullptr, &error));
    EXPECT_NE(error.find("4 GiB"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tarvi
