#include "platform/pvrtex/etc2_block.h"

#include <array>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

namespace tarvi::pvrtex {
namespace {

struct Texel {
  int x, y;
  uint8_t r, g, b;
};

// A hand-built block (bytes written from the ETC2 bit layout), the mode it decodes in, the colour of every
// texel not listed, and the listed texels.
struct HandBlock {
  const char* name;
  std::array<uint8_t, 8> bytes;
  Etc2Mode mode;
  std::array<uint8_t, 3> rest_left_or_top;  // texels not listed, x < 2 (flip 0) or y < 2 (flip 1)
  std::array<uint8_t, 3> rest_right_or_bottom;
  bool flip;
  std::vector<Texel> texels;
};

std::array<uint8_t, 64> decode(const std::array<uint8_t, 8>& bytes) {
  std::array<uint8_t, 64> out{};
  decodeEtc2RgbBlock(bytes.data(), out.data());
  return out;
}

// Individual: R1 G1 B1 = A 5 0, R2 G2 B2 = 1 F 8, tables 0 (2, 8) and 7 (47, 183), flip 0.
// Differential: R G B = 16 0 31 (5 bits), deltas -1 +3 -4, tables 2 (9, 29) and 5 (24, 80), flip 1.
// T: C1 = 9 3 C (R1a 2, R1b 1; free bits 000 and 1 make R overflow), C2 = 4 8 F, distance 5 (32).
// H: C1 = 2 5 9, C2 = 2 5 3 (C1 > C2 gives the distance's low bit 1), da 1 db 0: distance 5 (32).
// The T and H blocks share the index words: (1,0) index 1, (2,0) index 2, (3,0) index 3, others 0.
const HandBlock kHandBlocks[] = {
    {"individual",
     {0xA1, 0x5F, 0x08, 0x1C, 0x01, 0x22, 0x81, 0x30},
     Etc2Mode::kIndividual,
     {172, 87, 2},
     {64, 255, 183},
     false,
     {{0, 0, 172, 87, 2},
      {1, 0, 178, 93, 8},
      {0, 1, 168, 83, 0},
      {1, 1, 162, 77, 0},
      {2, 0, 0, 72, 0},
      {3, 3, 200, 255, 255}}},
    {"differential",
     {0x87, 0x03, 0xFC, 0x57, 0x00, 0x05, 0xA0, 0x01},
     Etc2Mode::kDifferential,
     {141, 9, 255},
     {147, 48, 246},
     true,
     {{0, 0, 103, 0, 226}, {3, 1, 161, 29, 255}, {0, 2, 99, 0, 198}, {3, 3, 203, 104, 255}}},
    {"T",
     {0x15, 0x3C, 0x48, 0xFB, 0x11, 0x00, 0x10, 0x10},
     Etc2Mode::kT,
     {153, 51, 204},
     {153, 51, 204},
     false,
     {{1, 0, 100, 168, 255}, {2, 0, 68, 136, 255}, {3, 0, 36, 104, 223}}},
    {"H",
     {0x12, 0x1C, 0x92, 0x9E, 0x11, 0x00, 0x10, 0x10},
     Etc2Mode::kH,
     {66, 117, 185},
     {66, 117, 185},
     false,
     {{1, 0, 2, 53, 121}, {2, 0, 66, 117, 83}, {3, 0, 2, 53, 19}}},
};

TEST(Etc2RgbBlock, DecodesHandBuiltBlocksOfEachMode) {
  for (const HandBlock& c : kHandBlocks) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(etc2BlockMode(Etc2RgbBlock::fromBytes(c.bytes.data())), c.mode);
    const auto out = decode(c.bytes);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const bool second = c.flip ? y >= 2 : x >= 2;
        std::array<uint8_t, 3> want = second ? c.rest_right_or_bottom : c.rest_left_or_top;
        for (const Texel& t : c.texels)
          if (t.x == x && t.y == y) want = {t.r, t.g, t.b};
        const uint8_t* o = &out[4 * (4 * y + x)];
        EXPECT_EQ((std::array<uint8_t, 3>{o[0], o[1], o[2]}), want) << "texel " << x << "," << y;
        EXPECT_EQ(o[3], 255);
      }
  }
}

// Planar: O = (32, 64, 0), H = (63, 0, 10), V = (0, 127, 63) in 6/7/6 bits; the free bits make B overflow.
TEST(Etc2RgbBlock, DecodesHandBuiltPlanarBlock) {
  const std::array<uint8_t, 8> bytes = {0x41, 0x00, 0x04, 0x7F, 0x00, 0x50, 0x1F, 0xFF};
  EXPECT_EQ(etc2BlockMode(Etc2RgbBlock::fromBytes(bytes.data())), Etc2Mode::kPlanar);
  const auto out = decode(bytes);
  struct Corner {
    int x, y;
    uint8_t r, g, b;
  };
  const Corner corners[] = {
      {0, 0, 130, 129, 0}, {3, 0, 224, 32, 30}, {0, 3, 33, 224, 191}, {3, 3, 126, 127, 221}};
  for (const Corner& c : corners) {
    const uint8_t* o = &out[4 * (4 * c.y + c.x)];
    EXPECT_EQ((std::array<int, 3>{o[0], o[1], o[2]}), (std::array<int, 3>{c.r, c.g, c.b}))
        << c.x << "," << c.y;
  }
}

TEST(Etc2RgbBlock, FieldAccessorsFollowTheBitLayout) {
  Etc2RgbBlock b;
  b.set(Etc2RgbBlock::kDiffR, 31);
  EXPECT_EQ(b.word, uint64_t{0xF8} << 56);
  b.word = 0;
  b.setPixelIndex(3, 3, 2);  // texel index 15: MSB is bit 31
  EXPECT_EQ(b.word, uint64_t{1} << 31);
  b.setPixelIndex(0, 1, 1);  // texel index 1: LSB is bit 1
  EXPECT_EQ(b.word, (uint64_t{1} << 31) | 2);
  EXPECT_EQ(b.pixelIndex(3, 3), 2u);
  EXPECT_EQ(b.pixelIndex(0, 1), 1u);
  uint8_t bytes[8];
  b.toBytes(bytes);
  EXPECT_EQ(Etc2RgbBlock::fromBytes(bytes).word, b.word);
  EXPECT_EQ(bytes[4], 0x80);
  EXPECT_EQ(bytes[7], 0x02);
}

std::array<uint8_t, 64> solid(int r, int g, int b) {
  std::array<uint8_t, 64> px{};
  for (int p = 0; p < 16; ++p) {
    px[4 * p] = static_cast<uint8_t>(r);
    px[4 * p + 1] = static_cast<uint8_t>(g);
    px[4 * p + 2] = static_cast<uint8_t>(b);
    px[4 * p + 3] = 255;
  }
  return px;
}

// Colours on the planar grid (6/7/6 bits) are reproduced exactly at every effort; any other single colour
// comes within a few levels per channel.
TEST(Etc2RgbBlock, SingleColourBlocks) {
  std::mt19937 random(11);
  for (int effort = kMinEffort; effort <= kMaxEffort; ++effort) {
    for (int i = 0; i < 64; ++i) {
      const int r = static_cast<int>(random() % 64), g = static_cast<int>(random() % 128),
                b = static_cast<int>(random() % 64);
      const auto px = solid((r << 2) | (r >> 4), (g << 1) | (g >> 6), (b << 2) | (b >> 4));
      EXPECT_EQ(etc2RgbBlockError(encodeEtc2RgbBlock(px.data(), effort), px.data()), 0u)
          << r << " " << g << " " << b;
    }
    int worst = 0;
    for (int i = 0; i < 256; ++i) {
      const auto px = solid(static_cast<int>(random() % 256), static_cast<int>(random() % 256),
                            static_cast<int>(random() % 256));
      const Etc2RgbBlock block = encodeEtc2RgbBlock(px.data(), effort);
      uint8_t bytes[8], out[64];
      block.toBytes(bytes);
      decodeEtc2RgbBlock(bytes, out);
      for (int p = 0; p < 16; ++p)
        for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, std::abs(out[4 * p + ch] - px[4 * p + ch]));
    }
    EXPECT_LE(worst, 2) << "effort " << effort;
  }
}

// A block of texels from a palette: texel (x, y) takes palette[pattern[y][x]].
std::array<uint8_t, 64> fromPalette(const std::vector<std::array<int, 3>>& palette,
                                    const int (&pattern)[4][4]) {
  std::array<uint8_t, 64> px{};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int ch = 0; ch < 4; ++ch)
        px[4 * (4 * y + x) + ch] = static_cast<uint8_t>(ch == 3 ? 255 : palette[pattern[y][x]][ch]);
  return px;
}

// Each mode wins on a block built to need it, and reproduces that block exactly:
//  individual: two hues far apart (beyond the differential deltas), four intensities each, 4-bit bases;
//  differential: two nearby 5-bit bases, four intensities each (8 colours: T and H have only 4);
//  T: one lone red and three blues on a line, every sub-block mixing both;
//  H: two pairs of colours (C1 +- d, C2 +- d) in a checkerboard;
//  planar: the hand-built plane above.
TEST(Etc2RgbBlock, EncoderChoosesTheModeABlockNeeds) {
  const int halves[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {1, 0, 5, 4}, {3, 2, 7, 6}};
  const int mixed[4][4] = {{0, 1, 2, 3}, {2, 3, 0, 1}, {1, 0, 3, 2}, {3, 2, 1, 0}};
  struct Case {
    const char* name;
    std::array<uint8_t, 64> texels;
    Etc2Mode mode;
  };
  auto etc1Palette = [](const std::array<int, 3>& a, const std::array<int, 3>& b, int small, int large) {
    std::vector<std::array<int, 3>> p;
    for (const auto& base : {a, b})
      for (int m : {small, large, -small, -large}) p.push_back({base[0] + m, base[1] + m, base[2] + m});
    return p;
  };
  const Case cases[] = {
      {"individual", fromPalette(etc1Palette({204, 34, 34}, {34, 204, 204}, 5, 17), halves),
       Etc2Mode::kIndividual},
      {"differential", fromPalette(etc1Palette({82, 165, 41}, {99, 148, 49}, 9, 29), halves),
       Etc2Mode::kDifferential},
      {"T", fromPalette({{255, 0, 0}, {100, 168, 236}, {68, 136, 204}, {36, 104, 172}}, mixed), Etc2Mode::kT},
      {"H", fromPalette({{66, 117, 185}, {2, 53, 121}, {66, 117, 83}, {2, 53, 19}}, mixed), Etc2Mode::kH},
      {"planar", decode({0x41, 0x00, 0x04, 0x7F, 0x00, 0x50, 0x1F, 0xFF}), Etc2Mode::kPlanar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int effort = kMinEffort; effort <= kMaxEffort; ++effort) {
      Etc2Mode mode{};
      const Etc2RgbBlock block = encodeEtc2RgbBlock(c.texels.data(), effort, &mode);
      EXPECT_EQ(static_cast<int>(mode), static_cast<int>(c.mode)) << "effort " << effort;
      EXPECT_EQ(etc2BlockMode(block), mode);
      EXPECT_EQ(etc2RgbBlockError(block, c.texels.data()), 0u) << "effort " << effort;
    }
  }
}

// The encoder's result is never worse than what it reports, and more effort never loses quality on noise.
TEST(Etc2RgbBlock, MoreEffortNeverWorseOnRandomBlocks) {
  std::mt19937 random(5);
  uint64_t total[kMaxEffort + 1] = {};
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 64> px{};
    const int base = static_cast<int>(random() % 200);
    for (auto& v : px) v = static_cast<uint8_t>(base + static_cast<int>(random() % 56));
    for (int effort = kMinEffort; effort <= kMaxEffort; ++effort)
      total[effort] += etc2RgbBlockError(encodeEtc2RgbBlock(px.data(), effort), px.data());
  }
  for (int effort = kMinEffort + 1; effort <= kMaxEffort; ++effort)
    EXPECT_LE(total[effort], total[effort - 1]);
}

}  // namespace
}  // namespace tarvi::pvrtex
