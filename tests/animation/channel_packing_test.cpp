/*
 * Checks the channel-packing layer end to end: FloatFormat encoding and decoding of single values,
 * the 32-bit word that stores a ChannelPackingSpec, the rotation and vector error measures,
 * smallest-three quaternion packing, and the search that picks a spec for a channel.
 * FindChannelFormat fills a ChannelPackingSpec (a dropped index plus three FloatFormats) that
 * FormatFitsKeys must then accept. PackSpecWord stores that spec, and WritePackedQuat,
 * WritePackedVector3 and WritePackedFloat emit keys in it. Reading back field by field with each
 * format's Decode must land within the tolerance. PackConstantChannels and PackAnimatedChannels
 * run the same search over an EditableAnimation's tracks.
 */
#include "animation/channel_packing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/msb_bit_reader.h"

namespace tarvi {
namespace {

using Value4 = std::array<float, 4>;

// Failure cases expect this exact text once in the captured log, so a second log line or different
// wording fails them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr char kToleranceMessage[] = "Error: unable to compress channel, tolerance is too low\n";

// Drops the key's time and keeps its four components, the shape RotationError and VectorError
// take.
Value4 Of(const AnimKey& k) {
  return {k.x, k.y, k.z, k.w};
}

// The first aggregate member is the time, as SmoothKeys shows by passing t first, so every key
// built here sits at time 0.
AnimKey Key(float x, float y, float z, float w) {
  return {0.0f, x, y, z, w};
}

// Renders a spec as "dropped N {s,e,m} {s,e,m} {s,e,m}" for failure messages.
std::string Show(const ChannelPackingSpec& s) {
  std::string out = "dropped " + std::to_string(s.droppedIndex);
  for (const FloatFormat& f : s.formats) {
    out += " {" + std::to_string(f.signBits) + "," + std::to_string(f.exponentBits) + ","
           + std::to_string(f.mantissaBits) + "}";
  }
  return out;
}

// Starting spec for user channels: only format 0 keeps its default, and formats 1 and 2 get zero
// width, which the searches are expected to leave at zero bits.
ChannelPackingSpec UserPacking() {
  ChannelPackingSpec packing;
  packing.formats[1] = packing.formats[2] = FloatFormat{0, 0, 0};
  return packing;
}

// ---- FloatFormat ----

TEST(FloatFormat, FullFormatIsTheFloatItself) {
  // With one sign, eight exponent and 23 mantissa bits the format has the layout of a float, so
  // Encode and Decode must both be the identity on the bit pattern.
  const FloatFormat full{1, 8, 23};
  const uint32_t specials[] = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00800000, 0x3F800000,
                               0x7F7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFFFFFFF};
  for (uint32_t bits : specials) {
    EXPECT_EQ(full.Encode(std::bit_cast<float>(bits)), bits) << std::hex << bits;
    // Compared as bits rather than floats so signed zeros and NaN payloads must survive, and NaN
    // != NaN cannot hide a mismatch.
    EXPECT_EQ(std::bit_cast<uint32_t>(full.Decode(bits)), bits) << std::hex << bits;
  }
  // A stride prime to 2^32 visits every exponent and mantissa region without a full sweep.
  uint64_t failures = 0, first = 0;
  // The counter is 64-bit so the loop can pass 0xFFFFFFFF and stop; a uint32_t would wrap and
  // never end. The step gives about 1.05 million samples.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4099) {
    const uint32_t b = static_cast<uint32_t>(bits);
    if (full.Encode(std::bit_cast<float>(b)) != b || std::bit_cast<uint32_t>(full.Decode(b)) != b) {
      // Every failure is counted but only the first pattern is kept, so one message reports the
      // whole sweep.
      if (failures++ == 0) first = bits;
    }
  }
  EXPECT_EQ(failures, 0u) << "first at 0x" << std::hex << first;
}

// {0,4,3} has bias 120 (see ExponentBias), so 1.0 has exponent field 127 - 120 = 7 and code 7 << 3
// = 56. For 1.99 the mantissa 0.99 x 8 = 7.92 rounds to 8 and carries into the exponent, giving 8
// << 3 = 64. Fixed formats truncate 0.5 x 127 = 63.5 to 63, and -63 is 0xC1 in eight bits. Widths
// above 32 bits, or two sign bits, make Encode return 0.
TEST(FloatFormat, EncodesWorkedValues) {
  struct Case {
    const char* name;
    FloatFormat format;
    float value;
    uint32_t expected;
  };
  const Case cases[] = {
      {"1.0: exponent 127 - bias 120", {0, 4, 3}, 1.0f, 56},
      {"below the range flushes", {0, 4, 3}, 0.001f, 0},
      {"above the range saturates", {0, 4, 3}, 1000.0f, 127},
      {"no sign bit: a negative value takes the smallest code", {0, 4, 3}, -1.0f, 0},
      {"the nearest mantissa, carried into the exponent", {0, 4, 3}, 1.99f, 64},
      {"a mantissa nearer below stays", {0, 4, 3}, 1.05f, 56},
      {"signed saturation keeps the sign", {1, 4, 3}, -1000.0f, 0xFF},
      {"fixed 127 x 0.5 truncated", {1, 0, 7}, 0.5f, 63},
      {"fixed negative in 8-bit two's complement", {1, 0, 7}, -0.5f, 0xC1},
      {"fixed clamps above", {1, 0, 7}, 2.0f, 127},
      {"fixed below -1: the pattern of -128, -128/127", {1, 0, 7}, -2.0f, 0x80},
      {"fixed just below -1 stays at -1", {1, 0, 7}, -1.003f, 0x81},
      {"fixed unsigned clamps a negative to 0", {0, 0, 7}, -0.5f, 0},
      {"fixed NaN stores 0", {1, 0, 7}, kNaN, 0},
      {"fixed unsigned NaN stores 0", {0, 0, 7}, kNaN, 0},
      {"fixed infinity clamps", {0, 0, 7}, kInf, 127},
      {"zero mantissa bits store nothing", {1, 0, 0}, 0.75f, 0},
      {"31 magnitude bits do not wrap", {1, 0, 31}, 1.0f, 0x7FFFFFFF},
      {"31 magnitude bits, negative", {1, 0, 31}, -1.0f, 0x80000001},
      {"31 unsigned bits do not wrap", {0, 0, 31}, 1.0f, 0x7FFFFFFF},
      {"mantissa wider than a float's", {0, 5, 25}, 1.5f, (15u << 25) | (1u << 24)},
      {"a format wider than 32 bits", {1, 8, 24}, 1.0f, 0},
      {"more than one sign bit", {2, 8, 8}, 1.0f, 0},
  };
  // SCOPED_TRACE names the failing case, because the expectations inside the loop are otherwise
  // identical.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.format.Encode(c.value), c.expected);
  }
}

// The exponent field has no subnormal or zero case: field 0 of {0,4,3} is 2^(0 + 120 - 127) =
// 2^-7, and field 127 is 2^8 x 1.875 = 480. Fixed formats divide by the largest magnitude, so
// {0,0,3} field 7 is 7 / 7 = 1.
TEST(FloatFormat, DecodesWorkedValues) {
  struct Case {
    const char* name;
    FloatFormat format;
    uint32_t bits;
    float expected;
  };
  const Case cases[] = {
      {"saturated field", {0, 4, 3}, 127, 480.0f},
      {"a floating format has no zero", {0, 4, 3}, 0, 0.0078125f},
      {"field 56", {0, 4, 3}, 56, 1.0f},
      {"signed floating", {1, 4, 3}, 0x80 | 56, -1.0f},
      {"fixed 63", {1, 0, 7}, 63, 63.0f / 127.0f},
      {"fixed sign-extended from bit m", {1, 0, 7}, 0xC1, -63.0f / 127.0f},
      {"fixed unsigned", {0, 0, 3}, 7, 1.0f},
      {"zero mantissa bits", {1, 0, 0}, 1, 0.0f},
      {"31 unsigned bits", {0, 0, 31}, 0x7FFFFFFF, 1.0f},
      {"past 255 with nine exponent bits", {0, 9, 0}, 511, std::bit_cast<float>(0x7FFFFFFFu)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float got = c.format.Decode(c.bits);
    // Compared by bit pattern so a sign on zero, or a NaN where a number is expected, counts as a
    // difference.
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(c.expected))
        << got << " vs " << c.expected;
  }
}

// The decoded value of the code Encode chooses is the nearest any code of the format decodes to: every
// code of small floating and fixed-point formats tried against values at, between and around their
// decoded values, values outside their ranges and random ones.
TEST(FloatFormat, EncodeChoosesTheNearestDecodedValue) {
  // Of these, only {1,5,25} is wider than 14 bits, so it alone takes the neighbour check instead
  // of the exhaustive one.
  const FloatFormat formats[] = {{0, 4, 3}, {1, 4, 3}, {1, 3, 6}, {0, 2, 0}, {1, 9, 2},  {0, 8, 4},
                                 {1, 0, 7}, {0, 0, 8}, {1, 0, 1}, {0, 0, 1}, {1, 5, 25}, {1, 1, 10}};
  // Fixed seed, so a failing random value reproduces on every run.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> anywhere(-3.0f, 3.0f);
  for (const FloatFormat& f : formats) {
    SCOPED_TRACE(::testing::Message()
                 << "{" << f.signBits << "," << f.exponentBits << "," << f.mantissaBits << "}");
    // Wide formats: the codes around each tried value stand for the whole (codes further off decode
    // further off, as the small formats show).
    const uint32_t codes = f.Bits() <= 14 ? 1u << f.Bits() : 0;
    std::vector<float> decoded;
    for (uint32_t b = 0; b < codes; ++b) decoded.push_back(f.Decode(b));
    std::vector<float> values = {0.0f, -0.0f, 1e-30f, -1e-30f, 1e9f, -1e9f, 0.5f, -0.5f, 1.0f / 3.0f};
    for (const float d : decoded) {
      // nextafter and the scaled copies of an infinite or NaN decode would give no useful test
      // values.
      if (!std::isfinite(d)) continue;
      for (const float v : {d, std::nextafter(d, kInf), std::nextafter(d, -kInf), 0.999f * d, 1.001f * d, -d})
        values.push_back(v);
    }
    // Midpoints of neighbouring decodes are the tie cases, where either neighbour is an accepted
    // answer.
    for (std::size_t i = 0; i + 1 < decoded.size(); ++i)
      values.push_back(0.5f * (decoded[i] + decoded[i + 1]));
    for (int i = 0; i < 2000; ++i) values.push_back(anywhere(random));
    for (const float v : values) {
      if (!std::isfinite(v)) continue;
      const uint32_t chosen = f.Encode(v);
      // The difference is taken in double so subtracting two floats adds no rounding of its own.
      const double distance = std::fabs(static_cast<double>(f.Decode(chosen)) - v);
      if (codes != 0) {
        double nearest = std::numeric_limits<double>::infinity();
        for (const float d : decoded) {
          // NaN decodes are not candidates, because no value can be nearest to a NaN.
          if (!std::isnan(d)) nearest = std::min(nearest, std::fabs(static_cast<double>(d) - v));
        }
        // Exact equality: the chosen code must be as near as the nearest code, and on a tie either
        // nearest code passes.
        ASSERT_EQ(distance, nearest) << "value " << v << ", code " << chosen;
      } else {
        // The neighbours of the chosen code and of the truncated one decode no nearer.
        for (const uint32_t b : {chosen - 1, chosen + 1, f.EncodeTruncated(v), f.EncodeTruncated(v) + 1}) {
          // The mask is built in 64 bits so a 32-bit format shifts by 32 without undefined
          // behaviour.
          const float d = f.Decode(static_cast<uint32_t>(b & ((uint64_t{1} << f.Bits()) - 1)));
          if (!std::isnan(d)) {
            ASSERT_LE(distance, std::fabs(static_cast<double>(d) - v)) << "value " << v;
          }
        }
      }
    }
  }
}

// The expected biases follow 128 - 2^(e - 1): e = 4 gives 128 - 8 = 120, and e = 9 gives 128 - 256
// = -128.
TEST(FloatFormat, ExponentBiasHalvesTheRangeAroundOne) {
  const int32_t expected[] = {127, 126, 124, 120, 112, 96, 64, 0, -128, -384};
  for (uint32_t e = 1; e <= 10; ++e) EXPECT_EQ(FloatFormat::ExponentBias(e), expected[e - 1]) << "e " << e;
}

// Every floating format of up to 16 bits with one or no sign bit: each code that decodes to a
// number must encode back to itself, so no two codes decode to the same value.
TEST(FloatFormat, SmallFloatingFormatsReencodeEveryPattern) {
  for (uint32_t s = 0; s <= 1; ++s) {
    for (uint32_t e = 1; e <= 8; ++e) {
      for (uint32_t m = 0; s + e + m <= 16; ++m) {
        const FloatFormat f{s, e, m};
        uint32_t failures = 0, first = 0;
        for (uint32_t b = 0; b < (1u << f.Bits()); ++b) {
          const float value = f.Decode(b);
          if (std::isnan(value)) continue;
          if (f.Encode(value) != b && failures++ == 0) first = b;
        }
        EXPECT_EQ(failures, 0u) << "{" << s << "," << e << "," << m << "} first at " << first;
      }
    }
  }
}

// ---- Packing-packing word ----

TEST(PackSpecWord, PlacesEachFieldAlone) {
  struct Case {
    const char* name;
    int format;  // -1: droppedIndex
    FloatFormat value;
    uint32_t dropped;
    uint32_t expected;
  };
  const Case cases[] = {
      {"first sign", 0, {1, 0, 0}, 0, 0x80000000},       {"first exponent", 0, {0, 15, 0}, 0, 0x78000000},
      {"first mantissa", 0, {0, 0, 31}, 0, 0x07C00000},  {"second sign", 1, {1, 0, 0}, 0, 0x00200000},
      {"second exponent", 1, {0, 15, 0}, 0, 0x001E0000}, {"second mantissa", 1, {0, 0, 31}, 0, 0x0001F000},
      {"third sign", 2, {1, 0, 0}, 0, 0x00000800},       {"third exponent", 2, {0, 15, 0}, 0, 0x00000780},
      {"third mantissa", 2, {0, 0, 31}, 0, 0x0000007C},  {"dropped index", -1, {}, 3, 0x00000003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPackingSpec packing;
    // All formats are zeroed so only the field under test reaches the word.
    for (FloatFormat& f : packing.formats) f = {0, 0, 0};
    if (c.format >= 0) packing.formats[c.format] = c.value;
    packing.droppedIndex = c.dropped;
    EXPECT_EQ(PackSpecWord(packing), c.expected);
    // Unpacking must give back the same spec, so the layout is checked in both directions.
    EXPECT_EQ(UnpackSpecWord(c.expected), packing);
  }
  // {1,8,23} packs to the ten bits 0x317; at shifts 22, 12 and 2 these sum to 0xC5C00000 +
  // 0x317000 + 0xC5C = 0xC5F17C5C.
  EXPECT_EQ(PackSpecWord(ChannelPackingSpec{}), 0xC5F17C5Cu) << "{0, {1, 8, 23} x 3}";
}

// ---- Error measures and float helpers ----

TEST(ChannelErrors, MeasureTheLargestComponentDifference) {
  struct Case {
    const char* name;
    Value4 a, b;
    float rotation, vector;
  };
  // A quaternion and its negation are the same rotation, so RotationError is 0 while VectorError
  // sees the full difference of 1. The fourth case shows the result is the smaller of the direct
  // difference (0.3) and the difference to the negation (0.1).
  const Case cases[] = {
      {"equal", {0.1f, 0.2f, 0.3f, 0.4f}, {0.1f, 0.2f, 0.3f, 0.4f}, 0.0f, 0.0f},
      {"negation is the same rotation", {0.5f, -0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, -0.5f, -0.5f}, 0.0f, 1.0f},
      {"fourth word counts", {0, 0, 0, 1}, {0, 0, 0, 0.75f}, 0.25f, 0.25f},
      {"smaller of the two", {0.2f, 0, 0, 0}, {-0.1f, 0, 0, 0}, 0.1f, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(RotationError(c.a, c.b), c.rotation);
    EXPECT_FLOAT_EQ(VectorError(c.a, c.b), c.vector);
  }
  // A NaN component must make both measures NaN rather than being skipped.
  const Value4 nan{0, kNaN, 0, 1}, identity{0, 0, 0, 1};
  EXPECT_TRUE(std::isnan(RotationError(nan, identity)));
  EXPECT_TRUE(std::isnan(VectorError(identity, nan)));
}

TEST(ChannelErrors, AbsAndNegateWorkOnTheSignBit) {
  // -kNaN gives a NaN with the sign bit set, so the expected outputs check that only that bit
  // changes.
  const float src[] = {-0.0f, 0.0f, -2.5f, 3.0f, -kNaN};
  float abs[5], neg[5];
  AbsFloats(src, 5, abs);
  NegateFloats(src, 5, neg);
  const uint32_t absBits[] = {0, 0, std::bit_cast<uint32_t>(2.5f), std::bit_cast<uint32_t>(3.0f), 0x7FC00000};
  const uint32_t negBits[] = {0, 0x80000000, std::bit_cast<uint32_t>(2.5f), std::bit_cast<uint32_t>(-3.0f),
                              0x7FC00000};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>(abs[i]), absBits[i]) << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(neg[i]), negBits[i]) << i;
  }
  // A count of 0 or below must write nothing into the output.
  float untouched[1] = {7.0f};
  AbsFloats(src, 0, untouched);
  NegateFloats(src, -1, untouched);
  EXPECT_EQ(untouched[0], 7.0f);
}

// ---- Smallest three ----

std::array<std::byte, 6> BigEndian48(uint64_t v) {
  // Writes the low 48 bits most significant byte first: byte i is v >> (40 - 8i).
  std::array<std::byte, 6> out;
  for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::byte>(v >> (40 - 8 * i));
  return out;
}

// Layout: the three kept components are 15-bit fields at bits 32, 17 and 2, and the dropped index
// is at bits 0 and 1, so bit 47 stays 0. Identity drops w (index 3) and keeps three zeros as field
// 16383, giving 0x3FFF7FFEFFFF. For x = 0.6, 16383.5 + 0.6 x 23169.77 = 30285.36 becomes field
// 30285, 0x764D. A negated quaternion is flipped first, so it packs the same bytes.
TEST(PackSmallest3, WorkedBytes) {
  struct Case {
    const char* name;
    Value4 q;
    uint64_t expected;
  };
  const Case cases[] = {
      {"identity", {0, 0, 0, 1}, 0x3FFF7FFEFFFF},
      {"x 0.6", {0.6f, 0, 0, 0.8f}, 0x764D7FFEFFFF},
      {"y 0.6", {0, 0.6f, 0, 0.8f}, 0x3FFFEC9AFFFF},
      {"negated identity", {0, 0, 0, -1}, 0x3FFF7FFEFFFF},
      {"negated x 0.6", {-0.6f, 0, 0, -0.8f}, 0x764D7FFEFFFF},
      // Ties go to the lower index: x is dropped, y z w kept (16383 + 0.5 x 23169.77 = 27968).
      {"all equal drops x",
       {0.5f, 0.5f, 0.5f, 0.5f},
       (27968ull << 32) | (27968ull << 17) | (27968ull << 2) | 0},
      // w = -0.6 after the sign flip: 16383.5 - 0.6 x 23169.77 = 2481.64, nearest 2482.
      {"z largest", {0, 0, -0.8f, 0.6f}, (16383ull << 32) | (16383ull << 17) | (2482ull << 2) | 2},
      {"non-finite components pack as 0", {kNaN, 0, kInf, 1}, 0x3FFF7FFEFFFF},
      {"fields clamp", {-3.0f, 0, 3.0f, 5.0f}, (0ull << 32) | (16383ull << 17) | (32767ull << 2) | 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must also leave bit 47 clear.
    const uint64_t packed = PackSmallest3(c.q);
    EXPECT_EQ(packed, c.expected) << std::hex << packed;
    EXPECT_EQ(packed >> 47, 0u);
  }
}

// 0x400080010003 holds field 16384 in all three kept slots and index 3, so x, y and z each decode
// to half a step above zero and w is rebuilt close to 1.
TEST(DecodeSmallest3Quat, PlacesTheRebuiltComponent) {
  // A field decodes as (field - 16383.5) / kSmallest3Scale, so field 16384 is half a step.
  const float half = 0.5f / kSmallest3Scale;  // field 16384
  const Quat q = DecodeSmallest3Quat(BigEndian48(0x400080010003));
  EXPECT_NEAR(q.X(), 2.158e-5f, 1e-8f);
  EXPECT_FLOAT_EQ(q.X(), half);
  EXPECT_FLOAT_EQ(q.Y(), half);
  EXPECT_FLOAT_EQ(q.Z(), half);
  EXPECT_NEAR(q.W(), 1.0f, 1e-7f);
  // For each index the rebuilt component must land at that index, and the kept fields must fill
  // the others in order.
  for (uint64_t index = 0; index < 4; ++index) {
    SCOPED_TRACE(index);
    // Fields 0, 16384, 32767: about -0.7071, 2.2e-5, 0.7071; the rebuilt component about 0.
    const Quat r =
        DecodeSmallest3Quat(BigEndian48((0ull << 32) | (16384ull << 17) | (32767ull << 2) | index));
    Value4 kept;
    std::size_t k = 0;
    for (uint64_t c = 0; c < 4; ++c) {
      if (c == index) {
        // With kept values near -0.7071, 2.2e-5 and 0.7071 the squares sum to about 1, so the
        // rebuilt component is near 0.
        EXPECT_LT(r[static_cast<int>(c)], 1e-3f);
      } else {
        kept[k++] = r[static_cast<int>(c)];
      }
    }
    EXPECT_NEAR(kept[0], -0.70708f, 1e-4f);
    EXPECT_FLOAT_EQ(kept[1], half);
    EXPECT_NEAR(kept[2], 0.70708f, 1e-4f);
  }
  // Squares past 1: the radicand is clamped, never a NaN.
  const Quat over = DecodeSmallest3Quat(BigEndian48(0x7FFFFFFFFFFF));
  EXPECT_EQ(over.W(), 0.0f);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(over[c], 0.70709f, 1e-4f);
}

// Normalized Gaussian samples give unit quaternions spread over all rotations.
TEST(PackSmallest3, RandomUnitQuaternionsRoundTrip) {
  std::mt19937 random(77);
  std::normal_distribution<float> normal;
  const double step = 1.0 / kSmallest3Scale;
  const double slack = 1e-6;  // float rounding of the field's sum and of the decoder's division
  for (int i = 0; i < 20000; ++i) {
    const Quat q = Quat::Normalize(Quat(normal(random), normal(random), normal(random), normal(random)));
    const Value4 v{q.X(), q.Y(), q.Z(), q.W()};
    const uint64_t packed = PackSmallest3(v);
    const Quat r = DecodeSmallest3Quat(BigEndian48(packed));
    const Value4 back{r.X(), r.Y(), r.Z(), r.W()};
    // RotationError forgives the overall sign, so the flip before packing does not count as error.
    ASSERT_LE(RotationError(back, v), 1.3e-4f) << "quaternion " << i;
    const uint32_t dropped = packed & 3;
    // The encoder makes the dropped component non-negative, so kept components are compared with
    // the original times that component's sign.
    const float sign = v[dropped] < 0.0f ? -1.0f : 1.0f;
    for (uint32_t c = 0; c < 4; ++c) {
      if (c == dropped) continue;
      const double original = sign * v[c], decoded = back[c];
      // Each kept component may be off by at most half a step, about 2.16e-5, plus float slack.
      ASSERT_LE(std::fabs(decoded - original), 0.5 * step + slack)
          << "quaternion " << i << " component " << c;
    }
  }
}

// Each kept component's field is the one whose reconstruction by the decoder lies nearest: every field
// tried against values across the kept range, at and around the reconstructions and between them. A
// component of 0 lies halfway between fields 16383 and 16384, and the tie goes as asked.
TEST(PackSmallest3, EachFieldIsTheNearestReconstruction) {
  std::vector<float> reconstruction(32768);
  // Reconstructions for all 32768 fields are precomputed so the nearest one can be found by a full
  // scan.
  for (uint32_t field = 0; field < 32768; ++field) reconstruction[field] = Smallest3Component(field);
  std::vector<float> values = {0.0f, -0.0f, 1e-9f, -1e-9f, 0.7071f, -0.7071f, 1.0f, -1.0f};
  // A stride of 97 samples fields across the whole range without trying all of them.
  for (uint32_t field = 0; field < 32768; field += 97) {
    const float r = reconstruction[field];
    for (const float v : {r, std::nextafter(r, kInf), std::nextafter(r, -kInf), r + 0.25f / kSmallest3Scale,
                          r + 0.5f / kSmallest3Scale, r + 0.75f / kSmallest3Scale})
      values.push_back(v);
  }
  for (const float v : values) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const float r : reconstruction) nearest = std::min(nearest, std::fabs(static_cast<double>(r) - v));
    // Both tie modes must return a nearest field; they may differ only on exact ties.
    for (const bool tiesUp : {false, true}) {
      const uint32_t field = NearestSmallest3Field(v, tiesUp);
      ASSERT_EQ(std::fabs(static_cast<double>(reconstruction[field]) - v), nearest) << "value " << v;
    }
  }
  EXPECT_EQ(NearestSmallest3Field(0.0f, false), 16383u);
  EXPECT_EQ(NearestSmallest3Field(0.0f, true), 16384u);
  // Through the decoder: the identity decodes to -half or +half a step in each kept component.
  const float half = 0.5f / kSmallest3Scale;
  for (const bool tiesUp : {false, true}) {
    // PackSmallest3's second argument chooses the tie direction, so identity decodes to three half
    // steps below or above zero.
    const Quat q = DecodeSmallest3Quat(BigEndian48(PackSmallest3(Value4{0, 0, 0, 1}, tiesUp)));
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(q[c], tiesUp ? half : -half) << c;
  }
}

// ---- Format search ----

TEST(FindChannelFormat, WorkedChannels) {
  struct Case {
    const char* name;
    std::vector<AnimKey> keys;
    bool rotation;
    bool user;
    ChannelPackingSpec expected;
    uint32_t word;
    uint32_t bits;
  };
  // Translation: x in {0,1} fits a 1-bit fixed field; y uses {0,3,0} with bias 124, where fields 2
  // and 1 are 0.5 and 0.25; z uses {1,2,0} with bias 126, where field 1 is 1 and a signed field 0
  // is -0.5. That is 1 + 3 + 3 = 7 bits. Empty rotation input leaves dropped index 0, whereas
  // all-zero vectors give 3.
  const Case cases[] = {
      {"translation",
       {Key(0, 0.5f, 1, 0), Key(1, 0.25f, -0.5f, 0)},
       false,
       false,
       {3, {{0, 0, 1}, {0, 3, 0}, {1, 2, 0}}},
       0x00460903,
       7},
      {"constant translation",
       {Key(1, 2, 3, 0)},
       false,
       false,
       {3, {{0, 0, 1}, {0, 1, 0}, {0, 1, 1}}},
       0x00420087,
       4},
      {"user values",
       {Key(0.25f, 0, 0, 0), Key(0.75f, 0, 0, 0), Key(1.0f, 0, 0, 0)},
       false,
       true,
       {3, {{0, 3, 1}, {0, 0, 0}, {0, 0, 0}}},
       0x18400003,
       4},
      // 0.6 stored as the nearest 10-bit step, 614 / 1023, within 2.6e-4 (the truncated 613 would miss).
      {"rotations",
       {Key(0, 0, 0, 1), Key(0.6f, 0, 0, 0.8f), Key(0, 0.6f, 0, 0.8f)},
       true,
       false,
       {3, {{0, 0, 10}, {0, 0, 10}, {0, 0, 0}}},
       0x0280A003,
       20},
      {"all-zero keys",
       {Key(0, 0, 0, 0), Key(0, 0, 0, 0)},
       false,
       false,
       {3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
       3,
       0},
      {"no rotations", {}, true, false, {0, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPackingSpec packing = c.user ? UserPacking() : ChannelPackingSpec{};
    // 3e-4 is the tolerance every worked spec and word here is derived for.
    ASSERT_TRUE(FindChannelFormat(c.keys, &packing, 3e-4f, c.rotation));
    EXPECT_EQ(packing, c.expected) << Show(packing);
    EXPECT_EQ(PackSpecWord(packing), c.word) << std::hex << PackSpecWord(packing);
    EXPECT_EQ(packing.TotalBits(), c.bits);
    // The chosen spec must pass the same fit check the search uses.
    EXPECT_TRUE(FormatFitsKeys(c.keys, packing, 3e-4f, c.rotation));
  }
}

// Each failure must log the message once, return false and leave the spec as it was. Dropped index
// 2 differs from the default, so a write to it shows up.
TEST(FindChannelFormat, FailsOnceWithThePackingUnchanged) {
  struct Case {
    const char* name;
    std::vector<AnimKey> keys;
    float tolerance;
    bool rotation;
  };
  const Case cases[] = {
      {"negative tolerance", {Key(0, 0, 0, 1)}, -1.0f, true},
      {"NaN key", {Key(0, kNaN, 0, 0)}, 1.0f, false},
      {"infinite key", {Key(kInf, 0, 0, 0)}, 1.0f, false},
      {"zero rotation cannot be rebuilt", {Key(0, 0, 0, 0)}, 3e-4f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPackingSpec packing;
    // A non-default value, so a search that writes the spec before failing is caught.
    packing.droppedIndex = 2;
    const ChannelPackingSpec before = packing;
    testing::LogCapture log;
    EXPECT_FALSE(FindChannelFormat(c.keys, &packing, c.tolerance, c.rotation));
    EXPECT_EQ(log.text(), kToleranceMessage);
    EXPECT_EQ(packing, before);
  }
}

// Smooth random channels: a few sines per component, `count` keys at 30 per second.
std::vector<AnimKey> SmoothKeys(std::mt19937& random, std::size_t count, bool rotation, float amplitude) {
  // Each of the four components gets its own amplitude, frequency and phase, so channels are
  // smooth but differ.
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::array<std::array<float, 3>, 4> wave;  // amplitude, frequency, phase per component
  for (auto& w : wave) w = {amplitude * unit(random), 2.0f * unit(random), 3.0f * unit(random)};
  std::vector<AnimKey> keys;
  for (std::size_t i = 0; i < count; ++i) {
    const float t = static_cast<float>(i) / 30.0f;
    Value4 v;
    for (std::size_t c = 0; c < 4; ++c) v[c] = wave[c][0] * std::sin(wave[c][1] * t + wave[c][2]);
    // Adding 1 to w before normalizing keeps the rotations near identity when the amplitude is
    // small.
    if (rotation) {
      v[3] += 1.0f;
      const Quat q = Quat::Normalize(Quat(v[0], v[1], v[2], v[3]));
      v = {q.X(), q.Y(), q.Z(), q.W()};
    }
    keys.push_back({t, v[0], v[1], v[2], v[3]});
  }
  return keys;
}

// For each kind and tolerance, six random channels are searched, written with the packed writers,
// read back bit by bit through each format's Decode and compared with the keys.
TEST(FindChannelFormat, SmoothChannelsReadBackWithinTheTolerance) {
  enum class Kind { kRotation, kVector, kUser };
  std::mt19937 random(5);
  for (Kind kind : {Kind::kRotation, Kind::kVector, Kind::kUser}) {
    for (float tolerance : {3e-4f, 1e-3f, 1e-2f}) {
      for (int channel = 0; channel < 6; ++channel) {
        SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << " tolerance " << tolerance
                                          << " channel " << channel);
        const bool rotation = kind == Kind::kRotation;
        std::vector<AnimKey> keys = SmoothKeys(random, 40, rotation, rotation ? 0.6f : 3.0f);
        if (kind == Kind::kUser) {
          // User keys carry only x, matching UserPacking's zero-width formats 1 and 2.
          for (AnimKey& k : keys) k.y = k.z = k.w = 0.0f;
        }
        if (kind == Kind::kVector) {
          for (AnimKey& k : keys) k.w = 0.0f;
        }
        ChannelPackingSpec packing = kind == Kind::kUser ? UserPacking() : ChannelPackingSpec{};
        ASSERT_TRUE(FindChannelFormat(keys, &packing, tolerance, rotation));
        // 96 bits is three full floats, the default spec, so the search must never choose wider
        // than that.
        EXPECT_LE(packing.TotalBits(), 96u);
        EXPECT_TRUE(FormatFitsKeys(keys, packing, tolerance, rotation)) << Show(packing);
        if (kind == Kind::kUser) {
          EXPECT_EQ(packing.formats[1].Bits() + packing.formats[2].Bits(), 0u);
        }

        BitStreamWriter bits;
        for (const AnimKey& k : keys) {
          if (kind == Kind::kRotation) {
            // The span reads the four floats starting at k.x as x, y, z and w.
            ASSERT_TRUE(WritePackedQuat(bits, std::span<const float, 4>(&k.x, 4), packing));
          } else if (kind == Kind::kVector) {
            ASSERT_TRUE(WritePackedVector3(bits, k.x, k.y, k.z, packing));
          } else {
            ASSERT_TRUE(WritePackedFloat(bits, k.x, packing));
          }
        }
        ASSERT_TRUE(bits.Flush());
        testing::MsbBitReader reader(bits.Bytes());
        // User channels store only format 0; rotations and vectors store three fields.
        const int stored = kind == Kind::kUser ? 1 : 3;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          float read[3] = {0, 0, 0};
          for (int f = 0; f < stored; ++f) {
            uint64_t field = 0;
            // Fields are read in the order the writer emitted them, each exactly as wide as its
            // format.
            ASSERT_TRUE(reader.Read(packing.formats[f].Bits(), &field));
            read[f] = packing.formats[f].Decode(static_cast<uint32_t>(field));
          }
          // w is copied from the key because vector and user channels do not store it.
          Value4 back{read[0], read[1], read[2], keys[i].w};
          float error = 0.0f;
          if (kind == Kind::kRotation) {
            float sum = 0.0f;
            for (float r : read) sum += r * r;
            std::size_t f = 0;
            for (uint32_t c = 0; c < 4; ++c) {
              // The dropped component is rebuilt from the three read fields; min(1, sum) keeps the
              // radicand from going negative when rounding pushes the sum past 1.
              back[c] = c == packing.droppedIndex ? std::sqrt(1.0f - std::min(1.0f, sum)) : read[f++];
            }
            error = RotationError(back, Of(keys[i]));
          } else {
            error = VectorError(back, Of(keys[i]));
          }
          EXPECT_LE(error, tolerance) << "key " << i << " " << Show(packing);
        }
        // Only the padding Flush added to finish the last byte may remain, so the writer emitted
        // no extra bits.
        EXPECT_LT(reader.bitsLeft(), 8u);
      }
    }
  }
}

// ---- Constant and animated channel passes ----

EditableAnimation SmallAnimation() {
  // Joint 0 and user track 0 hold single keys, joint 1 and user track 1 match the WorkedChannels
  // animated cases, and joint 2 has one rotation key and no translation. No track has scale keys.
  EditableAnimation a;
  a.jointTracks.resize(3);
  a.jointTracks[0].rotationKeys = {Key(0, 0, 0, 1)};
  a.jointTracks[0].translationKeys = {Key(1, 2, 3, 0)};
  a.jointTracks[1].rotationKeys = {Key(0, 0, 0, 1), Key(0.6f, 0, 0, 0.8f), Key(0, 0.6f, 0, 0.8f)};
  a.jointTracks[1].translationKeys = {Key(0, 0.5f, 1, 0), Key(1, 0.25f, -0.5f, 0)};
  a.jointTracks[2].rotationKeys = {Key(0.6f, 0, 0, 0.8f)};
  a.userChannelTracks.resize(2);
  a.userChannelTracks[0].keys = {Key(0.25f, 0, 0, 0)};
  a.userChannelTracks[1].keys = {Key(0.25f, 0, 0, 0), Key(0.75f, 0, 0, 0), Key(1.0f, 0, 0, 0)};
  return a;
}

// PackConstantChannels must collect the single-key tracks of one kind and give the spec
// FindChannelFormat gives for just those keys. Rotation takes joints 0 and 2, translation only
// joint 0, and scale nothing.
TEST(PackConstantChannels, SearchesTheSingleKeysOfEachKind) {
  const EditableAnimation animation = SmallAnimation();
  struct Case {
    ChannelKind kind;
    std::vector<AnimKey> singles;
    bool rotation;
  };
  const Case cases[] = {
      {ChannelKind::kRotation, {Key(0, 0, 0, 1), Key(0.6f, 0, 0, 0.8f)}, true},
      {ChannelKind::kTranslation, {Key(1, 2, 3, 0)}, false},
      {ChannelKind::kScale, {}, false},
      {ChannelKind::kUser, {Key(0.25f, 0, 0, 0)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ChannelPackingSpec expected = c.kind == ChannelKind::kUser ? UserPacking() : ChannelPackingSpec{};
    ASSERT_TRUE(FindChannelFormat(c.singles, &expected, 3e-4f, c.rotation));
    ChannelPackingSpec packing;
    ASSERT_TRUE(PackConstantChannels(c.kind, &packing, animation, 3e-4f));
    EXPECT_EQ(packing, expected) << Show(packing);
  }
  ChannelPackingSpec packing;
  std::string error;
  testing::LogCapture log;
  // A negative tolerance makes the search fail; the spec must stay default and the error string
  // must name the user kind.
  EXPECT_FALSE(PackConstantChannels(ChannelKind::kUser, &packing, animation, -1.0f, &error));
  EXPECT_EQ(packing, ChannelPackingSpec{});
  EXPECT_EQ(log.text(), kToleranceMessage);
  EXPECT_NE(error.find("user"), std::string::npos) << error;
}

TEST(PackAnimatedChannels, OnePackingPerTrackWhateverItsKeyCount) {
  const EditableAnimation animation = SmallAnimation();
  // One tolerance per joint track, indexed like the tracks.
  const float tolerances[] = {3e-4f, 3e-4f, 3e-4f};
  std::vector<ChannelPackingSpec> packings;
  ASSERT_TRUE(PackAnimatedChannels(ChannelKind::kTranslation, &packings, animation, tolerances));
  ASSERT_EQ(packings.size(), 3u);
  // Packings stay in track order, and each track is searched on its own: joint 0's single key,
  // joint 1's two keys and joint 2's empty translation.
  EXPECT_EQ(PackSpecWord(packings[0]), 0x00420087u);
  EXPECT_EQ(PackSpecWord(packings[1]), 0x00460903u);
  EXPECT_EQ(PackSpecWord(packings[2]), 0x00000003u) << "no keys: 0 bits";
  ASSERT_TRUE(PackAnimatedChannels(ChannelKind::kRotation, &packings, animation, tolerances));
  ASSERT_EQ(packings.size(), 3u);
  EXPECT_EQ(PackSpecWord(packings[1]), 0x0280A003u);
  // Two user tracks take the first two tolerances.
  ASSERT_TRUE(PackAnimatedChannels(ChannelKind::kUser, &packings, animation, std::span(tolerances, 2)));
  ASSERT_EQ(packings.size(), 2u);
  EXPECT_EQ(PackSpecWord(packings[1]), 0x18400003u);

  struct Failure {
    const char* name;
    std::vector<float> tolerances;
    const char* message;
    bool logged;
  };
  // A failing track must be named in the error, with the log message from its search. A tolerance
  // count short of the track count fails before any search, so nothing is logged.
  const Failure failures[] = {
      {"second track too strict", {3e-4f, -1.0f, 3e-4f}, "joint track 1", true},
      {"too few tolerances", {3e-4f, 3e-4f}, "2 tolerances for 3 joint tracks", false},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    std::vector<ChannelPackingSpec> kept(1);
    std::string error;
    testing::LogCapture log;
    EXPECT_FALSE(PackAnimatedChannels(ChannelKind::kRotation, &kept, animation, f.tolerances, &error));
    // On failure the output vector keeps its previous size, so no partial result is written.
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_NE(error.find(f.message), std::string::npos) << error;
    EXPECT_EQ(log.text(), f.logged ? kToleranceMessage : "");
  }
}

}  // namespace
}  // namespace tarvi
