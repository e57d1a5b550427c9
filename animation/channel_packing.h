// Channel bit-packing: the small float and fixed-point formats animation blocks store channel values in,
// their 32-bit packing-format word, the 48-bit smallest-three quaternion, and the search for the narrowest
// format that keeps every key of a channel within a tolerance.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "animation/bit_stream_writer.h"
#include "animation/editable_animation.h"
#include "base/math_types.h"

namespace tarvi {

// A value format of signBits + exponentBits + mantissaBits bits. {1, 8, 23} is the IEEE single-precision
// layout and encodes every float, NaNs included, as its own bits.
//
// Floating (exponentBits e > 0): the stored exponent is the IEEE exponent minus ExponentBias(e); values
// below the range flush to 0, values above saturate to the largest exponent with an all-ones mantissa; the
// mantissa is truncated, never rounded; the field value 0 decodes to 2^(bias - 127), not to zero, except
// that the float whose bits are all zero encodes as 0. Without a sign bit a negative value stores its
// magnitude.
//
// Fixed point (e = 0): with S = 2^m - 1, value x S is clamped to 0..S (no sign bit) or -S..S (sign bit,
// stored as an (m + 1)-bit two's-complement number) and truncated toward zero; NaN stores 0; m = 0 stores
// nothing and decodes to 0.
//
// Valid formats (IsValid) fit the packing-format word and a 32-bit value: signBits <= 1, exponentBits <= 15,
// mantissaBits <= 31, at most 32 bits in all. Encode and Decode of any other format return 0.
struct FloatFormat {
  uint32_t signBits = 1;
  uint32_t exponentBits = 8;   // 0 = fixed point
  uint32_t mantissaBits = 23;  // fixed point: the magnitude's width

  uint32_t Bits() const { return signBits + exponentBits + mantissaBits; }
  bool IsValid() const;

  // 128 - 2^(e - 1): 127, 126, 124, 120, 112, 96, 64, 0, -128, -384 for e = 1..10.
  static int32_t ExponentBias(uint32_t exponentBits);

  // The bits of the code whose Decode lies nearest to the value, in the low Bits() bits of the result; of
  // two equally near codes the one EncodeTruncated gives. A negative value in a format without a sign bit
  // takes the smallest code (nothing nearer is representable); a signed fixed-point value below -1 may take
  // the pattern of -2^m, which decodes to -2^m / S; NaN encodes as EncodeTruncated does.
  uint32_t Encode(float value) const;
  // The value's bits with the fields cut as described above (mantissa truncated, fixed point truncated
  // toward zero, a negative value without a sign bit stored as its magnitude).
  uint32_t EncodeTruncated(float value) const;
  // The value of `bits` (bits above Bits() are ignored). A floating exponent that decodes past 255 (only
  // possible with 9 or more exponent bits) gives exponent 255 with an all-ones mantissa.
  float Decode(uint32_t bits) const;

  bool operator==(const FloatFormat&) const = default;
};

// How one channel's values are packed: three formats for the first, second and third stored component and,
// for a rotation, the quaternion component not stored (0 x, 1 y, 2 z, 3 w); the three formats then apply to
// the others in ascending order. Translations and scales store x, y, z; a user channel only the first
// format (the search gives the other two 0 bits). Constructed as {0, {1, 8, 23} x 3}.
struct ChannelPackingSpec {
  uint32_t droppedIndex = 0;  // 0..3
  FloatFormat formats[3];

  uint32_t TotalBits() const { return formats[0].Bits() + formats[1].Bits() + formats[2].Bits(); }
  bool operator==(const ChannelPackingSpec&) const = default;
};

// A field of the packing-format word: offset of its lowest bit and its width.
struct PackingWordField {
  unsigned offset;
  unsigned width;
};

// The packing-format word stored per channel in an animation block (sN, eN, mN: sign, exponent and mantissa
// bits of format N; d: dropped index):
//
//   31  30   27 26   22  21  20   17 16   12  11  10    7 6      2 1  0
//  +--+-------+-------+--+-------+-------+--+--------+--------+----+
//  |s0|  e0   |  m0   |s1|  e1   |  m1   |s2|   e2   |   m2   | d  |
//  +--+-------+-------+--+-------+-------+--+--------+--------+----+
struct PackingSpecWord {
  uint32_t word = 0;

  static constexpr PackingWordField kSign[3] = {{31, 1}, {21, 1}, {11, 1}};
  static constexpr PackingWordField kExponent[3] = {{27, 4}, {17, 4}, {7, 4}};
  static constexpr PackingWordField kMantissa[3] = {{22, 5}, {12, 5}, {2, 5}};
  static constexpr PackingWordField kDroppedIndex{0, 2};

  // The only code that shifts the word's bits. set keeps a value to its field's width.
  uint32_t get(PackingWordField f) const { return (word >> f.offset) & ((uint32_t{1} << f.width) - 1); }
  void set(PackingWordField f, uint32_t value) {
    const uint32_t mask = ((uint32_t{1} << f.width) - 1) << f.offset;
    word = (word & ~mask) | ((value << f.offset) & mask);
  }
};

// The packing's packing-format word. Counts wider than their fields (never produced by the search) are cut to
// the field.
uint32_t PackSpecWord(const ChannelPackingSpec& packing);
// The packing a packing-format word describes.
ChannelPackingSpec UnpackSpecWord(uint32_t word);

// Error between two key values of four floats. RotationError: the smaller of max |a_i - b_i| and
// max |a_i + b_i| (q and -q are the same rotation). VectorError: max |a_i - b_i| over all four words. A
// NaN in either value gives NaN, which no tolerance accepts.
float RotationError(std::span<const float, 4> a, std::span<const float, 4> b);
float VectorError(std::span<const float, 4> a, std::span<const float, 4> b);

// dst[i] = src[i] with the sign bit cleared (AbsFloats) or flipped (NegateFloats); count <= 0 does
// nothing. dst may be src.
void AbsFloats(const float* src, int count, float* dst);
void NegateFloats(const float* src, int count, float* dst);

// Smallest-three quaternion, 48 bits, written most significant bit first:
//
//   47  46        32 31        17 16         2 1   0
//  +--+------------+------------+------------+-----+
//  |0 |  kept 1    |  kept 2    |  kept 3    |drop |
//  +--+------------+------------+------------+-----+
//
// A kept component v is stored as trunc(v x 23169.767578125 + 16383.5), so -1/sqrt(2)..1/sqrt(2) maps onto
// 0..32767 (16383.5 x sqrt(2) as a float).
inline constexpr float kSmallest3Scale = 23169.767578125f;
inline constexpr float kSmallest3Offset = 16383.5f;

// The decoder's reconstruction of a kept component's field: (field - 16383.5) / 23169.768 in float.
inline float Smallest3Component(uint32_t field) {
  constexpr float kScale = 23169.768f;  // the same float as kSmallest3Scale
  return (static_cast<float>(field & 0x7FFF) - kSmallest3Offset) / kScale;
}

// The field (0..32767) whose reconstruction lies nearest to v. No field reconstructs 0: a component of 0
// lies halfway between 16383 and 16384, and `tiesUp` picks the upper of two equally near fields.
uint32_t NearestSmallest3Field(float v, bool tiesUp = false);

// Packs q (x, y, z, w) as a smallest-three quaternion. The dropped component is the largest in magnitude,
// ties going to the lower index; when it is negative all four are negated. The kept components follow in
// ascending order, each as its NearestSmallest3Field (ties by `tiesUp`: a caller alternating it down a
// chain of joints keeps the half-step of identity keys from adding up along the chain). A non-finite
// component packs as 0.0, and a field is clamped to 0..32767, so any input gives a well-formed value.
uint64_t PackSmallest3(std::span<const float, 4> q, bool tiesUp = false);

// Reads a smallest-three quaternion from six big-endian bytes: each field decodes as
// (field - 16383.5) / 23169.768, the dropped component as sqrt(1 - a^2 - b^2 - c^2) with the radicand
// clamped at 0 (bytes not written by PackSmallest3 can hold fields whose squares exceed 1).
Quat DecodeSmallest3Quat(std::span<const std::byte, 6> bytes);
// The same from the 48 bits as a number (bits 47-0 of `packed`; higher bits are ignored).
inline Quat DecodeSmallest3Bits(uint64_t packed) {
  const float a = Smallest3Component(static_cast<uint32_t>(packed >> 32));
  const float b = Smallest3Component(static_cast<uint32_t>(packed >> 17));
  const float c = Smallest3Component(static_cast<uint32_t>(packed >> 2));
  const float missing = std::sqrt(std::max(0.0f, 1.0f - a * a - b * b - c * c));
  switch (packed & 3) {
    case 0:
      return Quat(missing, a, b, c);
    case 1:
      return Quat(a, missing, b, c);
    case 2:
      return Quat(a, b, missing, c);
    default:
      return Quat(a, b, c, missing);
  }
}

// Encode the first format's value and write it with that format's bit count. False when the bit writer
// cannot grow.
bool WritePackedFloat(BitStreamWriter& bits, float value, const ChannelPackingSpec& packing);
// Writes x, y and z with the first, second and third format, in that order.
bool WritePackedVector3(BitStreamWriter& bits, float x, float y, float z, const ChannelPackingSpec& packing);
// Writes the quaternion q (x, y, z, w): negated when its droppedIndex component is negative, then the other
// three in ascending component order with the first, second and third format.
bool WritePackedQuat(BitStreamWriter& bits, std::span<const float, 4> q, const ChannelPackingSpec& packing);

// Whether every key survives the candidate within `tolerance`. Rotations: the quaternion as WritePackedQuat
// stores it, the dropped component rebuilt as sqrt(1 - min(1, a^2 + b^2 + c^2)), measured with
// RotationError against the key. Otherwise: x, y and z through the three formats and the fourth word kept,
// measured with VectorError. An empty list fits. A NaN error fails.
bool FormatFitsKeys(std::span<const AnimKey> keys, const ChannelPackingSpec& candidate, float tolerance,
                    bool isRotation);

// Narrows *packing to the fewest bits that keep every key within `tolerance`. One pass for translations,
// scales and user channels (droppedIndex 3), four for rotations (droppedIndex = pass 0..3). Each pass
// starts from the formats passed in and, format by format, lowers the exponent, the mantissa and the sign
// bits one at a time while the whole candidate fits; then tries the fixed-point format of exponent +
// mantissa magnitude bits, lowered the same way, kept only when strictly narrower. A pass replaces the best
// packing only when strictly narrower, so ties go to the earlier pass; a packing never improved keeps its
// droppedIndex. The best packing is checked once more at the end.
//
// Callers pass a freshly constructed packing (user channels: second and third formats 0 bits). On failure
// (the best packing does not fit, e.g. a negative tolerance or a non-finite key) logs "Error: unable to
// compress channel, tolerance is too low\n" through EngineLog, leaves *packing unchanged and returns false.
bool FindChannelFormat(std::span<const AnimKey> keys, ChannelPackingSpec* packing, float tolerance,
                       bool isRotation);

enum class ChannelKind : uint8_t { kRotation, kTranslation, kScale, kUser };

// Searches one packing shared by the constant channels of `kind`: the single key of every track of that kind
// that has exactly one key (joint order; user channels in track order). For user channels the second and
// third formats are set to 0 bits first. On success writes *packing; on failure leaves it unchanged, returns
// false and (when given) names the kind in *out_error.
bool PackConstantChannels(ChannelKind kind, ChannelPackingSpec* packing, const EditableAnimation& animation,
                          float tolerance, std::string* out_error = nullptr);

// Searches a fresh packing for every track of `kind` whatever its key count, with the track's entry of
// `tolerances` (indexed like the joint tracks, or like the user-channel tracks for kUser). On success
// *packings holds one packing per track. Fails at the first track whose search fails, or when `tolerances` is
// shorter than the tracks, leaving *packings unchanged and naming the track in *out_error.
bool PackAnimatedChannels(ChannelKind kind, std::vector<ChannelPackingSpec>* packings,
                          const EditableAnimation& animation, std::span<const float> tolerances,
                          std::string* out_error = nullptr);

}  // namespace tarvi
