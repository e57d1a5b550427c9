// The frame-set decoder: packed-value readers against the formats the compiler writes, the mask and bit
// helpers, the key search, two hand-assembled blocks, and every golden and compiled block sampled against
// the reference decoder.
#include "animation/frame_set_decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "animation/animation_block.h"
#include "animation/animation_compiler.h"
#include "animation/bit_stream_writer.h"
#include "animation/channel_packing.h"
#include "animation/detail/frame_set_decoder_scalar.h"
#include "tests/support/animation_block_goldens.h"
#include "tests/support/animation_block_reference.h"
#include "tests/support/frame_set_sampling.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

// `value`'s low `width` bits placed at bit `offset` of a buffer of exactly the bytes they touch.
std::vector<uint8_t> PlaceBits(uint64_t value, uint32_t width, uint32_t offset) {
  std::vector<uint8_t> bytes((offset + width + 7) / 8, 0);
  for (uint32_t i = 0; i < width; ++i) {
    if (((value >> (width - 1 - i)) & 1) == 0) continue;
    const uint32_t a = offset + i;
    bytes[a / 8] |= static_cast<uint8_t>(0x80u >> (a % 8));
  }
  return bytes;
}

uint32_t Next(std::mt19937& random) {
  return static_cast<uint32_t>(random());
}

// The x fields of a packing-format word.
uint32_t XPacking(uint32_t s, uint32_t e, uint32_t m) {
  return s << 31 | e << 27 | m << 22;
}

TEST(FrameSetDecoder, Smallest3BytesOfTheRotationEncoding) {
  const std::byte six[6] = {std::byte{0x40}, std::byte{0x00}, std::byte{0x80},
                            std::byte{0x01}, std::byte{0x00}, std::byte{0x03}};
  const Quat q = DecodeSmallest3Quat(six);
  const float c = 0.5f / 23169.768f;
  EXPECT_FLOAT_EQ(q.X(), c);
  EXPECT_FLOAT_EQ(q.Y(), c);
  EXPECT_FLOAT_EQ(q.Z(), c);
  EXPECT_FLOAT_EQ(q.W(), std::sqrt(1.0f - 3.0f * c * c));
  // Fields whose squares pass 1 give w = 0, not NaN.
  const std::byte wide[6] = {std::byte{0x7F}, std::byte{0xFF}, std::byte{0xFF},
                             std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}};
  EXPECT_EQ(DecodeSmallest3Quat(wide).W(), 0.0f);
}

TEST(FrameSetDecoder, PackedFloatCases) {
  struct Row {
    const char* name;
    uint32_t packing;
    uint64_t bits;
    uint32_t width;
    uint32_t expected;  // float bits
  };
  const Row rows[] = {
      {"fixed, signed, -256/255", XPacking(1, 0, 8), 0x100, 9, std::bit_cast<uint32_t>(-256.0f / 255.0f)},
      {"fixed, signed, 255/255", XPacking(1, 0, 8), 0x0FF, 9, std::bit_cast<uint32_t>(1.0f)},
      {"fixed, unsigned, full scale", XPacking(0, 0, 8), 0xFF, 8, std::bit_cast<uint32_t>(1.0f)},
      {"fixed, unsigned, one step", XPacking(0, 0, 3), 1, 3, std::bit_cast<uint32_t>(1.0f / 7.0f)},
      {"no mantissa, sign bit only", XPacking(1, 0, 0), 1, 1, 0},
      {"nothing stored", XPacking(0, 0, 0), 0, 0, 0},
      // e = 9 (bias -128): E = 0 gives X = -128 < 0: +0.0 whatever the sign.
      {"exponent below the range", XPacking(1, 9, 4), 1u << 13 | 0x5, 14, 0},
      // E = 511 gives X = 383 >= 256: sign | 0x7f800000 | 0x7fffff.
      {"exponent above the range", XPacking(1, 9, 4), 1u << 13 | 0x1FFu << 4, 14, 0xFFFFFFFFu},
      {"exponent above the range, no sign", XPacking(0, 10, 0), 0x3FF, 10, 0x7FFFFFFFu},
      // e = 1 (bias 127): E = 1 -> exponent 128, mantissa 1 of 2 bits -> 0.01b: 2.5.
      {"short float", XPacking(0, 1, 2), 0b101, 3, std::bit_cast<uint32_t>(2.5f)},
      // m = 31 > 23: the mantissa loses its 8 low bits (E = 1: exponent 128).
      {"mantissa wider than 23 bits", XPacking(0, 1, 31), uint64_t{1} << 31 | 0x400001FFu, 32,
       std::bit_cast<uint32_t>(3.0f) + 1},
      // s = 0 and e + m = 32: the sign field is read without a 32-bit shift.
      {"32 bits without a sign", XPacking(0, 1, 31), uint64_t{1} << 31, 32, std::bit_cast<uint32_t>(2.0f)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (uint32_t offset = 0; offset < 8; ++offset) {
      const std::vector<uint8_t> bytes = PlaceBits(row.bits, row.width, offset);
      uint32_t width = 99;
      const float v = DecodePackedFloat(bytes.data(), bytes.size(), offset, row.packing, &width);
      EXPECT_EQ(std::bit_cast<uint32_t>(v), row.expected) << "offset " << offset;
      EXPECT_EQ(width, row.width);
    }
  }
}

// e = 8, m = 23, s = 1 is the single-precision layout: every float comes back bit for bit.
TEST(FrameSetDecoder, SinglePrecisionFormatIsBitExact) {
  const uint32_t packing = XPacking(1, 8, 23);
  std::mt19937 random(7);
  std::vector<uint32_t> words = {0u,          0x80000000u, 1u,          0x007FFFFFu,
                                 0x00800000u, 0x7F7FFFFFu, 0x7F800000u, 0xFF800000u,
                                 0x7FC00000u, 0x7F800001u, 0xFFFFFFFFu, 0x3F800000u};
  for (int i = 0; i < 4000; ++i) words.push_back(Next(random));
  for (uint32_t word : words) {
    const uint32_t offset = word % 8;
    const std::vector<uint8_t> bytes = PlaceBits(word, 32, offset);
    uint32_t width = 0;
    const float v = DecodePackedFloat(bytes.data(), bytes.size(), offset, packing, &width);
    ASSERT_EQ(std::bit_cast<uint32_t>(v), word);
    ASSERT_EQ(width, 32u);
  }
}

// Every format of every width 0..32 at every bit offset 0..7 matches FloatFormat::Decode, in a buffer of
// exactly the bytes the value touches; cut one byte short, the missing bits read as zero.
TEST(FrameSetDecoder, EveryWidthAtEveryBitOffset) {
  std::mt19937 random(11);
  for (uint32_t s = 0; s <= 1; ++s) {
    for (uint32_t e = 0; e <= 10; ++e) {
      for (uint32_t m = 0; m <= 31; ++m) {
        const FloatFormat format{s, e, m};
        if (!format.IsValid()) continue;
        const uint32_t w = format.Bits();
        for (uint32_t offset = 0; offset < 8; ++offset) {
          const uint64_t value = w == 0 ? 0 : Next(random) & ((uint64_t{1} << w) - 1);
          std::vector<uint8_t> bytes = PlaceBits(value, w, offset);
          const float expected = format.Decode(static_cast<uint32_t>(value));
          const float v = DecodePackedFloat(bytes.data(), bytes.size(), offset, XPacking(s, e, m), nullptr);
          ASSERT_EQ(std::bit_cast<uint32_t>(v), std::bit_cast<uint32_t>(expected))
              << "s " << s << " e " << e << " m " << m << " offset " << offset;
          if (bytes.empty()) continue;
          const int64_t kept = 8 * static_cast<int64_t>(bytes.size() - 1) - offset;  // value bits left
          const uint32_t drop = w - static_cast<uint32_t>(std::max<int64_t>(kept, 0));
          const uint64_t cut = drop >= w ? 0 : value >> drop << drop;
          bytes.pop_back();
          const float shortened =
              DecodePackedFloat(bytes.data(), bytes.size(), offset, XPacking(s, e, m), nullptr);
          ASSERT_EQ(std::bit_cast<uint32_t>(shortened),
                    std::bit_cast<uint32_t>(format.Decode(static_cast<uint32_t>(cut))))
              << "cut: s " << s << " e " << e << " m " << m << " offset " << offset;
        }
      }
    }
  }
}

// The compiler's packers write what these readers read: vectors, quaternions and single values after a
// run of other bits, with random formats.
TEST(FrameSetDecoder, CompilerPackersRoundTrip) {
  std::mt19937 random(23);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  auto randomFormat = [&] {
    FloatFormat f;
    do {
      f = {Next(random) % 2u, Next(random) % 11u, Next(random) % 32u};
    } while (!f.IsValid());
    return f;
  };
  for (int trial = 0; trial < 2000; ++trial) {
    ChannelPackingSpec packing;
    packing.droppedIndex = Next(random) % 4u;
    for (FloatFormat& f : packing.formats) f = randomFormat();
    const uint32_t word = PackSpecWord(packing);
    const uint32_t lead = Next(random) % 13u;
    const float v[4] = {value(random), value(random), value(random), value(random)};
    BitStreamWriter bits;
    ASSERT_TRUE(bits.Write(0x1555, lead));
    const int what = trial % 3;
    bool written = false;
    if (what == 0) written = WritePackedFloat(bits, v[0], packing);
    if (what == 1) written = WritePackedVector3(bits, v[0], v[1], v[2], packing);
    if (what == 2) written = WritePackedQuat(bits, std::span<const float, 4>(v), packing);
    ASSERT_TRUE(written);
    ASSERT_TRUE(bits.Flush());
    const std::span<const std::byte> stream = bits.Bytes();
    const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(stream.data()),
                                     reinterpret_cast<const uint8_t*>(stream.data()) + stream.size());
    SCOPED_TRACE("packing " + std::to_string(word) + " lead " + std::to_string(lead));
    auto expect = [&](int i, float in) { return packing.formats[i].Decode(packing.formats[i].Encode(in)); };
    if (what == 0) {
      uint32_t width = 0;
      const float got = DecodePackedFloat(bytes.data(), bytes.size(), lead, word, &width);
      ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expect(0, v[0])));
      ASSERT_EQ(width, packing.formats[0].Bits());
    } else if (what == 1) {
      Vec<3> got;
      DecodePackedVector3(&got, bytes.data(), bytes.size(), lead, word);
      for (int i = 0; i < 3; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(expect(i, v[i])));
    } else {
      Quat got;
      DecodePackedQuat(&got, bytes.data(), bytes.size(), lead, word);
      const float sign = v[packing.droppedIndex] < 0.0f ? -1.0f : 1.0f;
      float sum = 0.0f;
      int k = 0;
      for (uint32_t i = 0; i < 4; ++i) {
        if (i == packing.droppedIndex) continue;
        const float e = expect(k++, sign * v[i]);
        ASSERT_EQ(std::bit_cast<uint32_t>(got[static_cast<int>(i)]), std::bit_cast<uint32_t>(e)) << i;
        sum += e * e;
      }
      const float missing = std::sqrt(1.0f - std::min(1.0f, sum));
      if (!std::isnan(missing)) {
        ASSERT_EQ(got[static_cast<int>(packing.droppedIndex)], missing);
      }
    }
  }
}

TEST(FrameSetDecoder, MakeFrameMask) {
  struct Row {
    uint32_t k;
    uint32_t words[4];
  };
  const Row rows[] = {
      {0, {0, 0, 0, 0}},
      {1, {0x80000000u, 0, 0, 0}},
      {31, {0xFFFFFFFEu, 0, 0, 0}},
      {32, {0xFFFFFFFFu, 0, 0, 0}},
      {63, {0xFFFFFFFFu, 0xFFFFFFFEu, 0, 0}},
      {64, {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0}},
      {65, {0xFFFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0}},
      {127, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu}},
      {128, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}},
  };
  for (const Row& row : rows) {
    uint32_t mask[4] = {1, 2, 3, 4};
    MakeFrameMask(mask, row.k);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mask[i], row.words[i]) << "k " << row.k << " word " << i;
    EXPECT_EQ(CountBits128(mask), row.k);
  }
}

TEST(FrameSetDecoder, CountLeadingZerosAndBits) {
  std::mt19937 random(3);
  std::vector<uint32_t> words = {0u, 1u, 0xFFFFFFFFu, 0x0000FFFFu};
  for (uint32_t b = 0; b < 32; ++b) words.push_back(1u << b), words.push_back((1u << b) | 1u);
  for (int i = 0; i < 1000; ++i) words.push_back(Next(random) >> (Next(random) % 32));
  for (uint32_t w : words) {
    ASSERT_EQ(CountLeadingZeros(w), static_cast<uint32_t>(std::countl_zero(w))) << w;
    const uint32_t four[4] = {w, ~w, w & 0xF0F0F0F0u, 0};
    ASSERT_EQ(CountBits128(four),
              static_cast<uint32_t>(std::popcount(w) + std::popcount(~w) + std::popcount(w & 0xF0F0F0F0u)));
  }
}

// Key runs written at bit offset 3 of a 20-byte stream, with bytes of other runs around them set.
TEST(FrameSetDecoder, FindKeyInterval) {
  struct Row {
    const char* name;
    uint32_t n, f;
    float x;
    std::vector<uint32_t> keyFrames;  // 1..n
    uint64_t previous, next;
    uint32_t keyCount;
    float fraction;
  };
  // Cursors: initial 1000, intra 2000, next initial 3000, key size 10.
  const Row rows[] = {
      {"no intra key, f = 0", 5, 0, 0.5f, {}, 1000, 3000, 0, 0.5f / 6.0f},
      {"no intra key, last frame", 5, 5, 0.5f, {}, 1000, 3000, 0, 5.5f / 6.0f},
      {"key exactly at f", 6, 3, 0.25f, {3, 5}, 2000, 2010, 2, 0.25f / 2.0f},
      {"keys at 2 and 5, f = 3", 6, 3, 0.5f, {2, 5}, 2000, 2010, 2, 0.5f},
      {"past the last key", 6, 6, 0.0f, {2, 5}, 2010, 3000, 2, 1.0f / 2.0f},
      {"before the first key", 6, 1, 0.5f, {2, 5}, 1000, 2000, 2, 1.5f / 2.0f},
      {"n = 0", 0, 0, 0.75f, {}, 1000, 3000, 0, 0.75f},
      {"n = 128, f = 0, no keys", 128, 0, 0.5f, {}, 1000, 3000, 0, 0.5f / 129.0f},
      {"n = 128, key at 128, f = 127", 128, 127, 0.5f, {64, 128}, 2000, 2010, 2, 63.5f / 64.0f},
      {"n = 128, f = 128 on the last key", 128, 128, 0.5f, {1, 128}, 2010, 3000, 2, 0.5f},
      {"n = 128, every frame a key", 128, 70, 0.5f, {}, 2690, 2700, 128, 0.5f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint32_t> frames = row.keyFrames;
    if (row.keyCount == 128 && frames.empty())
      for (uint32_t k = 1; k <= 128; ++k) frames.push_back(k);
    std::vector<uint8_t> stream(20, 0);
    const uint32_t offset = 3;
    for (uint32_t b = 0; b < offset; ++b) stream[0] |= static_cast<uint8_t>(0x80u >> b);  // other runs
    for (uint32_t b = offset + row.n; b < 160; ++b) stream[b / 8] |= static_cast<uint8_t>(0x80u >> (b % 8));
    for (uint32_t k : frames) {
      const uint32_t a = offset + k - 1;
      stream[a / 8] |= static_cast<uint8_t>(0x80u >> (a % 8));
    }
    uint32_t setMask[4], frameMask[4];
    MakeFrameMask(setMask, row.n);
    MakeFrameMask(frameMask, row.f);
    uint64_t previous = 0, next = 0;
    uint32_t keyCount = 0;
    const float fraction = FindKeyInterval(&previous, &next, row.f, row.x, setMask, frameMask, 10,
                                           stream.data(), stream.size(), offset, 1000, 2000, 3000, &keyCount);
    EXPECT_EQ(previous, row.previous);
    EXPECT_EQ(next, row.next);
    EXPECT_EQ(keyCount, row.keyCount);
    EXPECT_FLOAT_EQ(fraction, row.fraction);
  }
  // n = 0 reads no bits: a null stream of size 0 is fine.
  uint32_t zero[4] = {0, 0, 0, 0};
  uint64_t previous = 0, next = 0;
  EXPECT_FLOAT_EQ(FindKeyInterval(&previous, &next, 0, 0.5f, zero, zero, 6, nullptr, 0, 0, 1, 2, 3, nullptr),
                  0.5f);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(next, 3u);
}

// ---- two hand-assembled blocks: one joint, one user channel, frames 0-3 in sets {0, 2} and {3, 0} ----
//
// Joint 0: constant translation (1, 2, 3); rotation keys identity at frame 0, (0.6, 0, 0, 0.8) at 2,
// (0, 0.6, 0, 0.8) at 3 (the second set's initial value). User channel 0: 0 at frame 0, 2 at 1, 4 at 3.
// Key bits of set 0 (n = 2): rotation 0 1, user 1 0 -> 0110 0000.

// Default encoding (smallest-three rotations, raw floats):
//   0    header (96)          header size 176, J 1, 4 frames, 2 sets, constant T 1, animated R 1 and U 1
//   96   index tables         constant T [0 1 1 1], animated R [0 1 1 1], animated U [0 1 1 1]
//   128  ConstantTData        1.0 2.0 3.0            (R data, empty, also at 128; S and U at 144)
//   144  FrameSetDmaEntries   set 0: 80 bytes at 176; set 1: 0 bytes at 224
//   160  FrameSetInfo         (0, 2) (3, 0)
//   176  set 0                sizes 6 0 2 4 | 6 0 1 12
//   192                       initial R identity | pad 2 | initial U 0.0 | key bits 0x60
//   205                       intra R (0.6, 0, 0, 0.8) | pad 1 | intra U 2.0 | pad 8
//   224  set 1                sizes 6 0 2 4 | 0 0 0 4
//   240                       initial R (0, 0.6, 0, 0.8) | pad 2 | initial U 4.0 | pad 4
const std::vector<uint8_t> kDefaultBlock = {
    // clang-format off
    0x34, 0x30, 0x41, 0x45, 0x00, 0x00, 0x40, 0x3F, 0x00, 0x00, 0x80, 0x40,
    0xB0, 0x00, 0x01, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x40,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x6C, 0x00, 0x00, 0x00,
    0x48, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00, 0x4C, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 96
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 128
    0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x00, 0x00,
    // 144
    0x00, 0x00, 0x50, 0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00,
    // 160
    0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 176
    0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0C, 0x00,
    0x3F, 0xFF, 0x7F, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60,
    0x76, 0x4D, 0x7F, 0xFE, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00,
    // 224
    0x06, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
    0x3F, 0xFF, 0xEC, 0x9A, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x00, 0x00,
    // clang-format on
};

// Every kind bit-packed. Packings: constant R 0 (none); joint 0 R 0x81E0781F: x, y, z signed 7-bit fixed
// point (v / 127), w dropped, 24 bits; constant T 0x40501407: x, y, z unsigned floats e8 m1, 27 bits;
// constant S and U 3 (none); user channel 0 0x40000003: unsigned float e8 m0, 8 bits (0 -> 00, 2 -> 80,
// 4 -> 81). 0.6 packs as trunc(0.6 x 127) = 76 = 0x4C.
//   0    header (96)          header size 192, packing flags 0xF
//   96   index tables         as above
//   120  ConstantTData        0111 1111 0 | 1000 0000 0 | 1000 0000 1 | pad: 7F 40 20 20
//   124  PackingSpecs         0, 0x81E0781F, 0x40501407, 3, 3, 0x40000003
//   160  FrameSetDmaEntries   set 0: 64 bytes at 192; set 1: 0 bytes at 224
//   176  FrameSetInfo         (0, 2) (3, 0)
//   192  set 0                sizes 3 0 1 1 | 3 0 3 4
//   208                       initial R 00 00 00 | pad | initial U 00 | key bits 60
//   214                       intra R 4C 00 00 | pad 3 | intra U 80 | pad 3
//   224  set 1                sizes 3 0 1 1 | 0 0 3 8
//   240                       initial R 00 4C 00 | pad | initial U 81 | pad 11
const std::vector<uint8_t> kPackedBlock = {
    // clang-format off
    0x34, 0x30, 0x41, 0x45, 0x00, 0x00, 0x40, 0x3F, 0x00, 0x00, 0x80, 0x40,
    0xC0, 0x00, 0x01, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x40,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x0F, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x00, 0x00, 0x00, 0x7C, 0x00, 0x00, 0x00,
    0x40, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00,
    0x34, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 96
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00,
    // 120
    0x7F, 0x40, 0x20, 0x20,
    // 124
    0x00, 0x00, 0x00, 0x00, 0x1F, 0x78, 0xE0, 0x81, 0x07, 0x14, 0x50, 0x40, 0x03, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x40,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 160
    0x00, 0x00, 0x40, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00,
    // 176
    0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 192
    0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x60,
    0x4C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,
    // 224
    0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x08, 0x00,
    0x00, 0x4C, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // clang-format on
};

TEST(FrameSetDecoder, HandAssembledBlocks) {
  struct Row {
    const char* name;
    const std::vector<uint8_t>* block;
    float a;      // the stored 0.6
    float bound;  // rotation quantisation
  };
  const Row rows[] = {{"default", &kDefaultBlock, 0.6f, 1e-4f},
                      {"packed", &kPackedBlock, 76.0f / 127.0f, 1e-6f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.block->size(), 256u);
    const float b = std::sqrt(1.0f - row.a * row.a);
    const Quat keys[3] = {Quat(0, 0, 0, 1), Quat(row.a, 0, 0, b), Quat(0, row.a, 0, b)};
    auto slerpMid = [](const Quat& p, const Quat& q) {  // the halfway rotation
      Quat m(p.X() + q.X(), p.Y() + q.Y(), p.Z() + q.Z(), p.W() + q.W());
      m.Normalize();
      return m;
    };
    struct Sample {
      uint32_t frame;
      float x;
      Quat rotation;
      float user;
    };
    const Sample samples[] = {
        {0, 0.0f, keys[0], 0.0f},
        {0, 0.5f, Quat(), 1.0f},  // rotation: a quarter of the way to key 1, checked by its angle below
        {1, 0.0f, slerpMid(keys[0], keys[1]), 2.0f},
        {2, 0.0f, keys[1], 3.0f},
        {2, 0.5f, slerpMid(keys[1], keys[2]), 3.5f},
        {3, 0.0f, keys[2], 4.0f},
    };
    const Joint base[1];
    for (const Sample& s : samples) {
      SCOPED_TRACE("frame " + std::to_string(s.frame) + " + " + std::to_string(s.x));
      std::vector<Joint> joints;
      std::vector<float> user;
      testing::SampleBlockFrame(*row.block, base, 1, s.frame, s.x, &joints, &user);
      EXPECT_FLOAT_EQ(user[0], s.user);
      EXPECT_EQ(joints[0].translation[0], 1.0f);
      EXPECT_EQ(joints[0].translation[1], 2.0f);
      EXPECT_EQ(joints[0].translation[2], 3.0f);
      EXPECT_EQ(joints[0].scale[0], 1.0f);
      const Quat& r = joints[0].rotation;
      if (s.frame == 0 && s.x == 0.5f) {
        // A quarter of the angle between key 0 and key 1, about x.
        EXPECT_NEAR(std::atan2(r.X(), r.W()), 0.25f * std::atan2(row.a, b), row.bound);
        EXPECT_NEAR(r.Y(), 0.0f, row.bound);
        continue;
      }
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[i], s.rotation[i], row.bound) << i;
    }
  }
}

// The golden blocks and compiled blocks (both encodings) sampled at every frame and midpoint equal the
// reference decoder's samples.
void ExpectMatchesReference(std::span<const uint8_t> block, const EditableSkeleton& skeleton,
                            const std::string& name) {
  SCOPED_TRACE(name);
  testing::DecodedBlock decoded;
  std::string error;
  ASSERT_TRUE(testing::DecodeAnimationBlock(block, skeleton.numUserChannels, &decoded, &error)) << error;
  for (uint32_t frame = 0; frame < std::max(decoded.frameCount, 1u); ++frame) {
    for (float x : {0.0f, 0.5f}) {
      std::vector<Joint> joints, expectedJoints;
      std::vector<float> user, expectedUser;
      testing::SampleBlockFrame(block, skeleton.basePose, skeleton.numUserChannels, frame, x, &joints, &user);
      testing::SampleDecodedPose(decoded, skeleton.basePose, frame, x, &expectedJoints, &expectedUser);
      for (std::size_t j = 0; j < joints.size(); ++j)
        for (int i = 0; i < 12; ++i)
          ASSERT_EQ(joints[j].P()[i], expectedJoints[j].P()[i])
              << "frame " << frame << " + " << x << " joint " << j << " float " << i;
      for (std::size_t u = 0; u < user.size(); ++u)
        ASSERT_EQ(user[u], expectedUser[u]) << "frame " << frame << " + " << x << " user " << u;
    }
  }
}

TEST(FrameSetDecoder, GoldenBlocksMatchTheReference) {
  for (const testing::GoldenBlock& g : testing::AllGoldenBlocks())
    ExpectMatchesReference(g.bytes, g.skeleton, g.name);
}

// Random clips of 1-300 frames (sets of up to 128 intra frames), sparse keys off the base pose, weights and
// user channels, compiled with the default and the all-packed settings.
TEST(FrameSetDecoder, CompiledBlocksMatchTheReference) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int trial = 0; trial < 24; ++trial) {
    const uint32_t joints = 1 + Next(random) % 5, users = Next(random) % 3;
    const int32_t frames = trial < 2 ? 1 + trial : static_cast<int32_t>(2 + Next(random) % 300);
    EditableSkeleton skeleton;
    skeleton.numJoints = joints;
    skeleton.numUserChannels = users;
    EditableAnimation animation;
    animation.period = 1.0f / 30.0f;
    animation.numFrames = frames;
    animation.endTime = static_cast<float>(frames - 1) * animation.period;
    auto keys = [&](int kind) {
      std::vector<AnimKey> k;
      const uint32_t count = Next(random) % 6 == 0 ? 1 : Next(random) % 9;
      for (uint32_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(Next(random) % static_cast<uint32_t>(frames)) * animation.period;
        AnimKey key{t, unit(random), unit(random), unit(random), unit(random)};
        // w largest: constant rotations share one packing, so one dropped component.
        if (kind == 0) key.w += 2.0f;
        if (kind == 1) key.x *= 20.0f, key.w = 0.0f;
        if (kind == 2) key.x += 1.5f, key.y += 1.5f, key.z += 1.5f, key.w = 1.0f;
        if (kind == 3) key.y = key.z = key.w = 0.0f;  // a user value is x alone
        k.push_back(key);
      }
      std::sort(k.begin(), k.end(), [](const AnimKey& a, const AnimKey& b) { return a.time < b.time; });
      k.erase(std::unique(k.begin(), k.end(),
                          [](const AnimKey& a, const AnimKey& b) { return a.time == b.time; }),
              k.end());
      return k;
    };
    for (uint32_t j = 0; j < joints; ++j) {
      skeleton.parents.push_back(static_cast<int32_t>(j) - 1);
      Joint pose;
      pose.translation = Vec<3>(0.5f, 0.0f, 0.0f);
      skeleton.basePose.push_back(pose);
      skeleton.noScaleCompensation.push_back(false);
      skeleton.jointNameHashes.push_back(j);
      skeleton.jointNames.push_back("j" + std::to_string(j));
      JointTrack track;
      track.jointNameHash = j;
      track.weight = Next(random) % 4 == 0 ? 0.5f : 1.0f;
      track.rotationKeys = keys(0);
      track.translationKeys = keys(1);
      track.scaleKeys = keys(2);
      animation.jointTracks.push_back(track);
    }
    for (uint32_t u = 0; u < users; ++u) {
      skeleton.userChannels.push_back({u, u, 0, 0});
      UserChannelTrack track;
      track.weight = 1.0f;
      track.keys = keys(3);
      animation.userChannelTracks.push_back(track);
    }
    for (bool packed : {false, true}) {
      CompressionSettings settings;
      if (packed) {
        settings.rotationType = settings.translationType = COMPRESSION_TYPE_BITPACKED;
        settings.scaleType = settings.userChannelType = COMPRESSION_TYPE_BITPACKED;
      }
      ByteBuffer buffer;
      ASSERT_TRUE(
          CompileAnimation(&buffer, animation, skeleton, settings, trial % 2 == 0, 3e-4f, nullptr, 0));
      const std::vector<uint8_t> block(buffer.Data(), buffer.Data() + buffer.Size());
      ExpectMatchesReference(block, skeleton,
                             "trial " + std::to_string(trial) + (packed ? " packed" : " default"));
    }
  }
}

// A 16-byte aligned plan area of `size` bytes, filled with `fill`.
class PlanArea {
 public:
  explicit PlanArea(std::size_t size, uint8_t fill = 0) : storage_(size + 16, fill), size_(size) {}
  uint8_t* data() {
    return storage_.data() + ((16 - (reinterpret_cast<uintptr_t>(storage_.data()) & 15)) & 15);
  }
  std::size_t size() const { return size_; }
  std::vector<uint8_t> Bytes() { return std::vector<uint8_t>(data(), data() + size_); }

 private:
  std::vector<uint8_t> storage_;
  std::size_t size_;
};

// Every frame set of `block` sampled by the vector decoder and by the scalar one, from exact-size copies of
// the header and the transfer, at every local frame and fractions 0, 0.3, 0.5 and 1, and the requests the
// decoder clamps (f past n, x outside 0..1); the two equal bit for bit, except that any NaN equals any NaN
// (formats of 9 or more exponent bits decode fields to NaN, whose payloads the two orders of operands carry
// differently). The vector decoder runs without a plan area and with one kept over the whole block (its
// first call writes the key, its second works the plans out, the others use them).
void ExpectVectorMatchesScalar(std::span<const uint8_t> block, const std::vector<Joint>& basePose,
                               uint32_t users) {
  const uint32_t headerSize = testing::BlockU16(block, 12), setCount = testing::BlockU16(block, 18);
  const std::vector<uint8_t> header(block.begin(), block.begin() + headerSize);
  PlanArea area(PlanAreaBytes(header.data()));
  const std::size_t dma = 48 + testing::BlockU32(block, 48), info = 52 + testing::BlockU32(block, 52);
  for (uint32_t set = 0; set + 1 < std::max(setCount, 2u); ++set) {
    std::vector<uint8_t> transfer;
    uint32_t n = 0;
    if (setCount > 0) {
      const uint32_t size = testing::BlockU16(block, dma + 8 * set + 2);
      const uint32_t offset = testing::BlockU32(block, dma + 8 * set + 4);
      transfer.assign(block.begin() + offset, block.begin() + offset + size);
      n = testing::BlockU16(block, info + 4 * set + 2);
    }
    for (uint32_t f = 0; f <= n + 1; ++f) {
      for (const float x : {0.0f, 0.3f, 0.5f, 1.0f, -0.25f, 1.5f}) {
        std::vector<Joint> scalar(basePose);
        std::vector<float> scalarUser(users, 0.0f);
        detail::DecompressFrameSetScalar(scalar.data(), scalarUser.data(), header.data(), transfer.data(),
                                         transfer.size(), n, f, x);
        for (bool kept : {false, true}) {
          std::vector<Joint> vector(basePose);
          std::vector<float> vectorUser(users, 0.0f);
          DecompressFrameSet(vector.data(), vectorUser.data(), header.data(), transfer.data(),
                             transfer.size(), n, f, x, kept ? area.data() : nullptr, kept ? area.size() : 0);
          auto bits = [](float v, float other) {
            return std::isnan(v) && std::isnan(other) ? 0x7FC00000u : std::bit_cast<uint32_t>(v);
          };
          const char* how = kept ? " (plan area)" : "";
          for (std::size_t j = 0; j < vector.size(); ++j)
            for (int i = 0; i < 12; ++i)
              ASSERT_EQ(bits(vector[j].P()[i], scalar[j].P()[i]), bits(scalar[j].P()[i], vector[j].P()[i]))
                  << "set " << set << " frame " << f << " + " << x << " joint " << j << " float " << i << how;
          for (std::size_t u = 0; u < vectorUser.size(); ++u)
            ASSERT_EQ(bits(vectorUser[u], scalarUser[u]), bits(scalarUser[u], vectorUser[u]))
                << "set " << set << " frame " << f << " + " << x << " user " << u << how;
        }
      }
    }
  }
}

// The vector decoder against the scalar one, bit for bit, on compiled clips: joint counts around the
// four-channel groups and the 64-channel batches, key runs up to 128 frames (both words of the run),
// rotations that turn slowly (the linear weights) and fast (the sines), sparse and dense keys, weights and
// user channels, both encodings; every frame at fractions 0, 0.3, 0.5 and 1, and the clamped requests.
TEST(FrameSetDecoder, VectorPathMatchesScalar) {
  if (!detail::FrameSetDecoderUsesSimd()) GTEST_SKIP() << "built without the vector path";
  struct Row {
    uint32_t joints, users;
    int32_t frames;
    float turn;         // radians per frame of the rotations
    uint32_t keyEvery;  // a key every this many frames (1 = every frame)
  };
  const Row rows[] = {
      {1, 0, 2, 0.01f, 1},   {3, 1, 40, 0.2f, 1},  {4, 2, 130, 0.05f, 3}, {5, 0, 300, 0.5f, 7},
      {63, 3, 61, 0.02f, 1}, {64, 0, 61, 0.3f, 2}, {65, 1, 200, 0.1f, 1}, {130, 2, 140, 0.7f, 5},
      {17, 5, 129, 1.5f, 1}, {7, 0, 1, 0.1f, 1},
  };
  std::mt19937 random(17);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Row& row : rows) {
    EditableSkeleton skeleton;
    skeleton.numJoints = row.joints;
    skeleton.numUserChannels = row.users;
    EditableAnimation animation;
    animation.period = 1.0f / 30.0f;
    animation.numFrames = row.frames;
    animation.endTime = static_cast<float>(row.frames - 1) * animation.period;
    auto times = [&](uint32_t salt) {
      std::vector<float> t;
      for (int32_t f = 0; f < row.frames; ++f)
        if (f == 0 || f == row.frames - 1 || (static_cast<uint32_t>(f) + salt) % row.keyEvery == 0)
          t.push_back(static_cast<float>(f) * animation.period);
      return t;
    };
    for (uint32_t j = 0; j < row.joints; ++j) {
      skeleton.parents.push_back(static_cast<int32_t>(j) - 1);
      skeleton.basePose.emplace_back();
      skeleton.noScaleCompensation.push_back(false);
      skeleton.jointNameHashes.push_back(j);
      skeleton.jointNames.push_back("j" + std::to_string(j));
      JointTrack track;
      track.jointNameHash = j;
      track.weight = j % 5 == 3 ? 0.5f : 1.0f;
      const float axis[3] = {unit(random), unit(random), unit(random)};
      const float phase = unit(random) * 3.0f, speed = row.turn * (1.0f + 0.5f * unit(random));
      const float norm = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) + 1e-3f;
      for (const float t : times(j)) {
        const float half = 0.5f * (phase + speed * t / animation.period);
        const float s = std::sin(half) / norm;
        track.rotationKeys.push_back({t, axis[0] * s, axis[1] * s, axis[2] * s, std::cos(half)});
      }
      if (j % 3 != 1) {
        for (const float t : times(j + 1))
          track.translationKeys.push_back({t, unit(random), unit(random) * 4.0f, unit(random), 0.0f});
      }
      if (j % 4 == 2) {
        for (const float t : times(j + 2))
          track.scaleKeys.push_back({t, 1.5f + unit(random), 1.5f + unit(random), 1.5f + unit(random), 1.0f});
      } else if (j % 4 == 3) {
        track.scaleKeys.push_back({0.0f, 2.0f, 0.5f, 1.25f, 1.0f});
      }
      animation.jointTracks.push_back(track);
    }
    for (uint32_t u = 0; u < row.users; ++u) {
      skeleton.userChannels.push_back({u, u, 0, 0});
      UserChannelTrack track;
      track.weight = 1.0f;
      for (const float t : times(u)) track.keys.push_back({t, unit(random), 0.0f, 0.0f, 0.0f});
      animation.userChannelTracks.push_back(track);
    }
    for (bool packed : {false, true}) {
      SCOPED_TRACE(std::to_string(row.joints) + " joints, " + std::to_string(row.frames) + " frames"
                   + (packed ? ", packed" : ", figure settings"));
      CompressionSettings settings;
      if (packed) {
        settings.rotationType = settings.translationType = COMPRESSION_TYPE_BITPACKED;
        settings.scaleType = settings.userChannelType = COMPRESSION_TYPE_BITPACKED;
      }
      ByteBuffer buffer;
      ASSERT_TRUE(CompileAnimation(&buffer, animation, skeleton, settings, true, 3e-4f, nullptr, 0));
      ASSERT_NO_FATAL_FAILURE(ExpectVectorMatchesScalar(
          std::span<const uint8_t>(buffer.Data(), buffer.Size()), skeleton.basePose, row.users));
    }
  }
}

// A chain of nine joints (each the child of the one before; joint j named "j<j>", of hash j) in the base
// pose with two user channels, and an animation of `frames` frames at 30 per second without tracks yet.
void MakeNineJointChain(EditableSkeleton* skeleton, EditableAnimation* animation, int32_t frames) {
  skeleton->numJoints = 9;
  skeleton->numUserChannels = 2;
  for (uint32_t j = 0; j < skeleton->numJoints; ++j) {
    skeleton->parents.push_back(static_cast<int32_t>(j) - 1);
    skeleton->basePose.emplace_back();
    skeleton->noScaleCompensation.push_back(false);
    skeleton->jointNameHashes.push_back(j);
    skeleton->jointNames.push_back("j" + std::to_string(j));
  }
  for (uint32_t u = 0; u < skeleton->numUserChannels; ++u) skeleton->userChannels.push_back({u, u, 0, 0});
  animation->period = 1.0f / 30.0f;
  animation->numFrames = frames;
  animation->endTime = static_cast<float>(frames - 1) * animation->period;
}

// The animation compiled with every kind bit-packed; empty (with a failure) when it does not compile.
std::vector<uint8_t> CompileBitPacked(const EditableAnimation& animation, const EditableSkeleton& skeleton) {
  CompressionSettings settings;
  settings.rotationType = settings.translationType = COMPRESSION_TYPE_BITPACKED;
  settings.scaleType = settings.userChannelType = COMPRESSION_TYPE_BITPACKED;
  ByteBuffer buffer;
  if (!CompileAnimation(&buffer, animation, skeleton, settings, true, 3e-4f, nullptr, 0)) {
    ADD_FAILURE() << "the animation does not compile";
    return {};
  }
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

// A plan area follows the bytes of the header it is handed, not its address: a header changed in place (a
// constant value, an animated rotation's dropped component, a user channel's format of the same width)
// decodes as the changed header does, on the call right after the change and on the calls after it that
// keep its plans. An area too small for the plans, or not 16-byte aligned, is never written; one cleared
// with ClearPlanArea and then written over (as a block buffer is by a copy) is never read as plans.
TEST(FrameSetDecoder, PlanAreaFollowsTheBytesOfItsHeader) {
  if (!detail::FrameSetDecoderUsesSimd()) GTEST_SKIP() << "built without the vector path";
  EditableSkeleton skeleton;
  EditableAnimation animation;
  MakeNineJointChain(&skeleton, &animation, 30);
  for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
    JointTrack track;
    track.jointNameHash = j;
    track.weight = 1.0f;
    // Joints 0-5 turn and move; 6-8 hold one rotation and translation; every scale is constant.
    const int32_t keys = j < 6 ? animation.numFrames : 1;
    for (int32_t f = 0; f < keys; ++f) {
      const float t = static_cast<float>(f) * animation.period,
                  half = 0.04f * static_cast<float>(f * (j + 1));
      track.rotationKeys.push_back({t, std::sin(half), 0.1f, 0.0f, std::cos(half)});
      track.translationKeys.push_back({t, 0.5f * std::sin(half), 1.0f + static_cast<float>(j), 0.25f, 0.0f});
    }
    track.scaleKeys.push_back({0.0f, 1.0f + 0.1f * static_cast<float>(j), 1.0f, 2.0f, 1.0f});
    animation.jointTracks.push_back(track);
  }
  for (uint32_t u = 0; u < skeleton.numUserChannels; ++u) {
    UserChannelTrack track;
    track.weight = 1.0f;
    for (int32_t f = 0; f < animation.numFrames; f += 3)
      track.keys.push_back({static_cast<float>(f) * animation.period, 0.1f * static_cast<float>(f), 0, 0, 0});
    animation.userChannelTracks.push_back(track);
  }
  const std::vector<uint8_t> block = CompileBitPacked(animation, skeleton);
  ASSERT_FALSE(block.empty());
  std::vector<uint8_t> header(block.begin(), block.begin() + testing::BlockU16(block, 12));
  const uint32_t transferSize = testing::BlockU16(block, 48 + testing::BlockU32(block, 48) + 2);
  const uint32_t transferAt = testing::BlockU32(block, 48 + testing::BlockU32(block, 48) + 4);
  const std::vector<uint8_t> transfer(block.begin() + transferAt, block.begin() + transferAt + transferSize);
  const uint32_t n = testing::BlockU16(block, 52 + testing::BlockU32(block, 52) + 2);
  ASSERT_GT(n, 4u);
  ASSERT_GT(testing::BlockU16(block, 24), 0u) << "constant translations";
  ASSERT_GT(testing::BlockU16(block, 30), 0u) << "animated rotations";
  ASSERT_GT(testing::BlockU16(block, 36), 0u) << "animated user channels";

  // One sample's bytes, with the area or without one.
  auto sample = [&](uint8_t* area, std::size_t size) {
    std::vector<Joint> joints(skeleton.basePose);
    std::vector<float> user(skeleton.numUserChannels, 0.0f);
    DecompressFrameSet(joints.data(), user.data(), header.data(), transfer.data(), transfer.size(), n, n / 2,
                       0.3f, area, size);
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(joints.data()),
                             reinterpret_cast<const uint8_t*>(joints.data() + joints.size()));
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(user.data()),
               reinterpret_cast<const uint8_t*>(user.data() + user.size()));
    return out;
  };
  auto plain = [&] { return sample(nullptr, 0); };

  PlanArea area(PlanAreaBytes(header.data()));
  ASSERT_GT(area.size(), header.size());
  for (int call = 0; call < 3; ++call)
    ASSERT_EQ(sample(area.data(), area.size()), plain()) << "call " << call;
  const std::vector<uint8_t> kept = area.Bytes();
  ASSERT_EQ(sample(area.data(), area.size()), plain());
  EXPECT_EQ(area.Bytes(), kept) << "a header the area keeps leaves it as it is";

  const std::size_t constantT = 60 + testing::BlockU32(block, 60);
  const std::size_t packings = 72 + testing::BlockU32(block, 72);
  uint32_t userFormat = 0;  // the first animated user channel's packing word
  for (uint32_t k = 0; k < 3; ++k) userFormat += 1 + testing::BlockU16(block, 30 + 2 * k);
  userFormat += 1;
  struct Change {
    const char* name;
    std::size_t at;
    uint8_t flip;
  };
  // Bytes of the little-endian packing words: bits 1-0 (the dropped component) are in byte 0; a user
  // channel's x format is in byte 3 (sign bit 7) and byte 2: a sign bit traded for a mantissa bit keeps the
  // width (bit 22 is the mantissa's lowest).
  const uint32_t word = testing::BlockU32(block, packings + 4 * std::size_t{userFormat});
  const bool signed_ = (word >> 31) != 0;
  const Change changes[] = {
      {"a constant translation's first bit", constantT, 0x80},
      {"an animated rotation's dropped component", packings + 4, 0x01},
      {"a user channel's sign bit for a mantissa bit", packings + 4 * std::size_t{userFormat} + 3, 0x80},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::vector<uint8_t> before = plain();
    header[change.at] ^= change.flip;
    if (&change == &changes[2]) {
      // The mantissa grows by the bit the sign gave up, or gives one to the sign it gains.
      uint32_t changed = testing::BlockU32(header, packings + 4 * std::size_t{userFormat});
      const uint32_t m = (changed >> 22) & 31u;
      changed = (changed & ~(31u << 22)) | ((signed_ ? m + 1 : m - 1) << 22);
      for (uint32_t b = 0; b < 4; ++b)
        header[packings + 4 * std::size_t{userFormat} + b] = static_cast<uint8_t>(changed >> (8 * b));
      ASSERT_TRUE(signed_ ? m < 31 : m > 0);
    }
    const std::vector<uint8_t> after = plain();
    ASSERT_NE(after, before) << "the change moves the sample";
    ASSERT_EQ(PlanAreaBytes(header.data()), area.size());
    for (int call = 0; call < 3; ++call)
      ASSERT_EQ(sample(area.data(), area.size()), after) << "call " << call << " after the change";
  }

  // Too small or not aligned: the plain results, and not a byte written.
  PlanArea small(area.size() - 16, 0xAB);
  PlanArea unaligned(area.size() + 16, 0xCD);
  for (int call = 0; call < 3; ++call) {
    ASSERT_EQ(sample(small.data(), small.size()), plain());
    ASSERT_EQ(sample(unaligned.data() + 4, area.size()), plain());
  }
  EXPECT_EQ(small.Bytes(), std::vector<uint8_t>(small.size(), 0xAB));
  EXPECT_EQ(unaligned.Bytes(), std::vector<uint8_t>(unaligned.size(), 0xCD));

  // Cleared, then everything but the tag written over: the plans are worked out again.
  for (int call = 0; call < 3; ++call) ASSERT_EQ(sample(area.data(), area.size()), plain());
  ClearPlanArea(area.data());
  std::fill(area.data() + kPlanAreaTagBytes, area.data() + area.size(), uint8_t{0x5A});
  // Even with the key size (bytes 8-11) and the key (from byte 16) still those of the header.
  const auto keySize = static_cast<uint32_t>(header.size());
  std::memcpy(area.data() + 8, &keySize, 4);
  std::copy(header.begin(), header.end(), area.data() + 16);
  for (int call = 0; call < 3; ++call)
    ASSERT_EQ(sample(area.data(), area.size()), plain()) << "call " << call << " after the clear";
}

// Packed blocks whose packing words are all set to one format of a table that reaches every case of the
// vector path's component decoding: fixed point without mantissa bits, unsigned and signed up to 31 bits,
// floats of 1 to 8 exponent and up to 23 mantissa bits with and without a sign, and the formats beyond
// them (9 and 10 exponent bits, whose fields flush to zero or saturate; 24 to 31 mantissa bits). The key
// runs and values then read as whatever the bits give; both decoders read the same bits.
TEST(FrameSetDecoder, VectorPathMatchesScalarOnEveryPackingFormat) {
  if (!detail::FrameSetDecoderUsesSimd()) GTEST_SKIP() << "built without the vector path";
  EditableSkeleton skeleton;
  EditableAnimation animation;
  MakeNineJointChain(&skeleton, &animation, 40);
  std::mt19937 random(23);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
    JointTrack track;
    track.jointNameHash = j;
    track.weight = 1.0f;
    for (int32_t f = 0; f < animation.numFrames; f += 1 + static_cast<int32_t>(j % 3)) {
      const float t = static_cast<float>(f) * animation.period,
                  half = 0.05f * static_cast<float>(f) * static_cast<float>(j + 1);
      track.rotationKeys.push_back({t, std::sin(half), 0.0f, 0.0f, std::cos(half)});
      track.translationKeys.push_back({t, unit(random), unit(random) * 8.0f, unit(random), 0.0f});
      if (j % 2 == 0) track.scaleKeys.push_back({t, 1.5f + unit(random), 1.0f, 2.0f + unit(random), 1.0f});
    }
    animation.jointTracks.push_back(track);
  }
  for (uint32_t u = 0; u < skeleton.numUserChannels; ++u) {
    UserChannelTrack track;
    track.weight = 1.0f;
    for (int32_t f = 0; f < animation.numFrames; f += 2)
      track.keys.push_back({static_cast<float>(f) * animation.period, unit(random), 0.0f, 0.0f, 0.0f});
    animation.userChannelTracks.push_back(track);
  }
  const std::vector<uint8_t> compiled = CompileBitPacked(animation, skeleton);
  ASSERT_FALSE(compiled.empty());
  const uint32_t packingField = testing::BlockU32(compiled, 72);
  ASSERT_NE(packingField, 0u);
  uint32_t words = 4;
  for (uint32_t k = 0; k < 4; ++k) words += testing::BlockU16(compiled, 30 + 2 * k);
  struct Format {
    uint32_t s, e, m;
  };
  const Format formats[] = {
      {0, 0, 0},  {1, 0, 0},  {0, 0, 1},  {0, 0, 12}, {0, 0, 31}, {1, 0, 1},  {1, 0, 15},  {1, 0, 31},
      {1, 1, 0},  {0, 1, 5},  {1, 4, 10}, {0, 5, 18}, {1, 7, 23}, {1, 8, 23}, {0, 8, 23},  {1, 8, 0},
      {1, 9, 10}, {0, 9, 22}, {1, 10, 5}, {1, 5, 24}, {0, 1, 31}, {1, 6, 25}, {1, 10, 21},
  };
  for (const Format& a : formats) {
    for (const Format& b : {formats[0], formats[7], formats[12], formats[16]}) {
      // x from the table, y and z from a few others, each dropped index in turn.
      for (uint32_t drop = 0; drop < 4; ++drop) {
        const uint32_t word = XPacking(a.s, a.e, a.m) | (XPacking(b.s, b.e, b.m) >> 10)
                              | (XPacking(a.s, a.e, a.m) >> 20) | drop;
        std::vector<uint8_t> block = compiled;
        for (uint32_t i = 0; i < words; ++i) {
          const std::size_t at = 72 + packingField + 4 * std::size_t{i};
          for (uint32_t byte = 0; byte < 4; ++byte)
            block[at + byte] = static_cast<uint8_t>(word >> (8 * byte));
        }
        SCOPED_TRACE("packing word " + std::to_string(word));
        ASSERT_NO_FATAL_FAILURE(
            ExpectVectorMatchesScalar(block, skeleton.basePose, skeleton.numUserChannels));
      }
    }
  }
}

// ---- the checks ----

namespace checks {

constexpr std::size_t kBuffer = kFrameSetTransferLimit + kEvaluatorSpareBytes;

std::vector<uint8_t> Blob(const EditableSkeleton& skeleton) {
  std::vector<uint8_t> blob;
  EXPECT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&blob, &skeleton));
  return blob;
}

void Put16(std::vector<uint8_t>* b, std::size_t at, uint32_t v) {
  (*b)[at] = static_cast<uint8_t>(v);
  (*b)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>* b, std::size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

TEST(FrameSetDecoderChecks, ValidBlocksPassAndEveryPrefixFails) {
  std::vector<std::pair<std::vector<uint8_t>, EditableSkeleton>> blocks;
  for (const testing::GoldenBlock& g : testing::AllGoldenBlocks()) blocks.emplace_back(g.bytes, g.skeleton);
  const testing::GoldenBlock g2 = testing::GoldenG2();
  blocks.emplace_back(kDefaultBlock, testing::golden_detail::ChainSkeleton(1, 1));
  blocks.emplace_back(kPackedBlock, testing::golden_detail::ChainSkeleton(1, 1));
  for (const auto& [block, skeleton] : blocks) {
    const std::vector<uint8_t> blob = Blob(skeleton);
    std::string error;
    ASSERT_TRUE(CheckSkeletonBlob(blob, &error)) << error;
    ASSERT_TRUE(CheckAnimationBlock(block, blob, kBuffer, &error)) << error;
    for (std::size_t size = 0; size < block.size(); ++size) {
      const std::vector<uint8_t> prefix(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_FALSE(CheckAnimationBlock(prefix, blob, kBuffer, &error)) << "block prefix " << size;
    }
    for (std::size_t size = 0; size < blob.size(); ++size) {
      const std::vector<uint8_t> prefix(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_FALSE(CheckSkeletonBlob(prefix, &error)) << "blob prefix " << size;
    }
  }
}

TEST(FrameSetDecoderChecks, BlockRefusals) {
  struct Row {
    const char* name;
    bool packed;
    void (*change)(std::vector<uint8_t>*);
    std::size_t bufferSize;
    const char* message;
  };
  const Row rows[] = {
      {"tag", false, [](std::vector<uint8_t>* b) { (*b)[0] = 0; }, kBuffer, "is not \"40AE\""},
      {"header size past the block", false, [](std::vector<uint8_t>* b) { Put16(b, 12, 300); }, kBuffer,
       "header size 300"},
      {"joint count", false, [](std::vector<uint8_t>* b) { Put16(b, 14, 2); }, kBuffer, "joint count 2"},
      {"mixed encodings", true, [](std::vector<uint8_t>* b) { Put16(b, 38, 1); }, kBuffer, "packing flags 1"},
      {"joint index", false, [](std::vector<uint8_t>* b) { Put16(b, 104, 1); }, kBuffer,
       "animated rotation index 1"},
      {"user-channel index", false, [](std::vector<uint8_t>* b) { Put16(b, 112, 1); }, kBuffer,
       "animated user channel index 1"},
      {"constant data past the header", false, [](std::vector<uint8_t>* b) { Put32(b, 60, 200); }, kBuffer,
       "constant translation data"},
      {"packing of 33 bits", true, [](std::vector<uint8_t>* b) { Put32(b, 128, 0xFFC0781Fu); }, kBuffer,
       "component 0"},
      {"packing of 11 exponent bits", true,
       [](std::vector<uint8_t>* b) { Put32(b, 128, 0x81E0781Fu | 11u << 7); }, kBuffer, "11 exponent bits"},
      {"frame sets past the header", false, [](std::vector<uint8_t>* b) { Put16(b, 18, 40); }, kBuffer,
       "frame-set entries"},
      {"129 intra frames", false, [](std::vector<uint8_t>* b) { Put16(b, 162, 129); }, kBuffer,
       "does not continue"},
      {"gap between sets", false, [](std::vector<uint8_t>* b) { Put16(b, 164, 4); }, kBuffer,
       "does not continue"},
      {"set outside the block", false, [](std::vector<uint8_t>* b) { Put32(b, 148, 250); }, kBuffer,
       "outside the block size"},
      {"next set elsewhere", false, [](std::vector<uint8_t>* b) { Put32(b, 156, 208); }, kBuffer,
       "does not follow"},
      {"transfer too short", false, [](std::vector<uint8_t>* b) { Put16(b, 146, 64); }, kBuffer,
       "past its transfer"},
      {"initial data too short", false,
       [](std::vector<uint8_t>* b) {
         Put16(b, 176, 4);  // initial R 4 bytes, initial S 4 keeps the layout
         Put16(b, 180, 4);
       },
       kBuffer, "initial rotation data"},
      {"keys past the intra data", false, [](std::vector<uint8_t>* b) { (*b)[204] = 0xF0; }, kBuffer,
       "intra rotation data"},
      {"weights outside the block", false,
       [](std::vector<uint8_t>* b) {
         Put32(b, 40, 16);
         Put32(b, 44, 248);
       },
       kBuffer, "weights of 16 bytes"},
      {"weights past the slot's room", false,
       [](std::vector<uint8_t>* b) {
         Put32(b, 40, 32);
         Put32(b, 44, 176);
       },
       kBuffer, "weight bytes"},
      {"custom data outside the block", false, [](std::vector<uint8_t>* b) { Put32(b, 76, 200); }, kBuffer,
       "custom data"},
      {"buffer too small", false, [](std::vector<uint8_t>*) {}, 127 + 144 + 127 + 79, "buffer bytes"},
  };
  const std::vector<uint8_t> blob = Blob(testing::golden_detail::ChainSkeleton(1, 1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> block = row.packed ? kPackedBlock : kDefaultBlock;
    row.change(&block);
    std::string error;
    EXPECT_FALSE(CheckAnimationBlock(block, blob, row.bufferSize, &error));
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
    EXPECT_EQ(error.rfind("animation block: ", 0), 0u) << error;
  }
  std::string error;
  EXPECT_TRUE(CheckAnimationBlock(kDefaultBlock, blob, 127 + 144 + 127 + 80, &error)) << error;
}

// Where joint j's word of ParentIndices lies.
std::size_t ParentWordAt(const std::vector<uint8_t>& blob, std::size_t j) {
  return 28 + testing::BlockU32(blob, 28) + 2 * j;
}

TEST(FrameSetDecoderChecks, BlobRefusals) {
  // Joints 0 <- 1, 0 <- 2: entries {0 x4} at 64 and {1, 2, 2, 2} at 80.
  EditableSkeleton s = testing::golden_detail::ChainSkeleton(3, 1);
  s.parents = {-1, 0, 0};
  const std::vector<uint8_t> valid = Blob(s);
  struct Row {
    const char* name;
    void (*change)(std::vector<uint8_t>*);
    const char* message;
  };
  const Row rows[] = {
      {"tag", [](std::vector<uint8_t>* b) { (*b)[0] = 0; }, "is not \"20SE\""},
      {"total size", [](std::vector<uint8_t>* b) { Put32(b, 4, 4096); }, "total size 4096"},
      {"hierarchy entries", [](std::vector<uint8_t>* b) { Put16(b, 20, 200); }, "hierarchy entries run past"},
      {"base pose outside", [](std::vector<uint8_t>* b) { Put32(b, 24, 4000); }, "BasePose"},
      {"base pose misaligned", [](std::vector<uint8_t>* b) { Put32(b, 24, (*b)[24] + 4u); }, "BasePose"},
      {"parent indices absent", [](std::vector<uint8_t>* b) { Put32(b, 28, 0); }, "ParentIndices"},
      {"name hashes outside", [](std::vector<uint8_t>* b) { Put32(b, 32, 4000); }, "JointNameHashes"},
      {"user flags outside", [](std::vector<uint8_t>* b) { Put32(b, 44, 4000); }, "UserChannelFlags"},
      {"joint index", [](std::vector<uint8_t>* b) { Put16(b, 80, 3); }, "names joint 3"},
      {"joint placed twice", [](std::vector<uint8_t>* b) { Put16(b, 80, 0); }, "again"},
      {"joint not placed", [](std::vector<uint8_t>* b) { Put16(b, 20, 1); }, "in no hierarchy entry"},
      {"parent in the same entry", [](std::vector<uint8_t>* b) { Put16(b, 86, 1); }, "parent word 1"},
      {"parent outside", [](std::vector<uint8_t>* b) { Put16(b, 82, 7); }, "parent word 7"},
      {"parent index word", [](std::vector<uint8_t>* b) { Put16(b, ParentWordAt(*b, 1), 9); },
       "parent index 9"},
      {"parent of itself", [](std::vector<uint8_t>* b) { Put16(b, ParentWordAt(*b, 1), 1); },
       "parent index 1"},
  };
  std::string error;
  ASSERT_TRUE(CheckSkeletonBlob(valid, &error)) << error;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> blob = valid;
    row.change(&blob);
    EXPECT_FALSE(CheckSkeletonBlob(blob, &error));
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
  }
}

}  // namespace checks
}  // namespace
}  // namespace tarvi
