/*
 * Packs animation channel values into small bit fields. FloatFormat turns a float into a code of
 * up to 32 bits and back, either as fixed point scaled by 2^m - 1 (no exponent bits) or as a
 * reduced float whose exponent is shifted by ExponentBias. FindChannelFormat starts from a given
 * packing and takes bits away one at a time for as long as every key still decodes within
 * tolerance; for rotations it also tries each quaternion component as the one left out.
 * PackConstantChannels and PackAnimatedChannels collect keys from an EditableAnimation, run that
 * search, and write their outputs only when every search succeeds. The smallest-three helpers and
 * the Write* functions emit the chosen codes in the same component order FormatFitsKeys checks.
 */
#include "animation/channel_packing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_log.h"

namespace tarvi {
namespace {

// The low n bits set, n = 0..63.
constexpr uint64_t LowMask(uint32_t n) {
  // Any n above 63 would be an undefined shift; the callers here pass at most m + e or m + 1,
  // which IsValid keeps at 32 or below.
  return (uint64_t{1} << n) - 1;
}

constexpr uint32_t kFloatMantissaBits = 23;
constexpr uint32_t kFloatMantissaMask = 0x7FFFFF;

// max |a_i + sign * b_i| over four words; NaN when any term is NaN.
float MaxAbsCombination(std::span<const float, 4> a, std::span<const float, 4> b, float sign) {
  float largest = 0.0f;
  // Each term is tested for NaN because std::max(largest, NaN) returns largest, so a NaN would
  // otherwise drop out of the maximum.
  for (std::size_t i = 0; i < 4; ++i) {
    const float d = std::fabs(a[i] + sign * b[i]);
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    largest = std::max(largest, d);
  }
  return largest;
}

float EncodeDecode(const FloatFormat& format, float value) {
  return format.Decode(format.Encode(value));
}

const std::vector<AnimKey>& JointKeys(const JointTrack& track, ChannelKind kind) {
  switch (kind) {
    case ChannelKind::kRotation:
      return track.rotationKeys;
    case ChannelKind::kTranslation:
      return track.translationKeys;
    case ChannelKind::kScale:
    case ChannelKind::kUser:
      break;
  }
  // Scale falls through to scaleKeys; user channels also land here, but the user path in this file
  // reads userChannelTracks and never calls this.
  return track.scaleKeys;
}

const char* KindName(ChannelKind kind) {
  switch (kind) {
    case ChannelKind::kRotation:
      return "rotation";
    case ChannelKind::kTranslation:
      return "translation";
    case ChannelKind::kScale:
      return "scale";
    case ChannelKind::kUser:
      break;
  }
  return "user";
}

// A fresh packing for a channel of `kind`: user channels store one value, so their second and third formats
// start at 0 bits.
ChannelPackingSpec FreshPacking(ChannelKind kind) {
  ChannelPackingSpec packing;
  // User channels encode only formats[0] (WritePackedFloat), so zero bits in the other two keep
  // their unused bits out of TotalBits during the search.
  if (kind == ChannelKind::kUser) packing.formats[1] = packing.formats[2] = FloatFormat{0, 0, 0};
  return packing;
}

}  // namespace

bool FloatFormat::IsValid() const {
  return signBits <= 1 && exponentBits <= 15 && mantissaBits <= 31 && Bits() <= 32;
}

int32_t FloatFormat::ExponentBias(uint32_t exponentBits) {
  if (exponentBits == 0 || exponentBits > 15) return 0;
  // Chosen so the stored exponent plus the bias is the IEEE exponent. With e = 8 the bias is 0;
  // with e = 5 it is 112, so IEEE exponents 112..143 fit, lower ones flush to zero and higher ones
  // saturate.
  return 128 - (int32_t{1} << (exponentBits - 1));
}

uint32_t FloatFormat::Encode(float value) const {
  const uint32_t truncated = EncodeTruncated(value);
  // An invalid format or a NaN keeps the truncated code, since no other code can be compared
  // against it.
  if (!IsValid() || std::isnan(value)) return truncated;
  const uint32_t m = mantissaBits, e = exponentBits;
  // The codes that can decode nearer to the value than the truncated one: the next one away from zero,
  // and, for a value below the floating range or a negative one the format cannot hold, the smallest
  // magnitude of either sign.
  uint32_t candidates[3] = {truncated, truncated, truncated};
  if (e == 0) {
    if (m == 0) return truncated;
    if (signBits == 0) {
      // Unsigned fixed point with m = 8 gives S = 255. For 0.713, v = 181.815 truncates to 181,
      // but code 182 decodes nearer, so the loop below picks it.
      if (value > 0.0f && truncated < LowMask(m)) candidates[1] = truncated + 1;
    } else {
      const uint64_t v = truncated & LowMask(m + 1);
      const int64_t t =
          ((v >> m) & 1) != 0 ? static_cast<int64_t>(v) - (int64_t{1} << (m + 1)) : static_cast<int64_t>(v);
      const int64_t limit = static_cast<int64_t>(LowMask(m));
      const int64_t away = value > 0.0f ? t + 1 : t - 1;
      // The decoder also reads the pattern of -2^m, one step past -S.
      if (value != 0.0f && away >= -limit - 1 && away <= limit)
        candidates[1] = static_cast<uint32_t>(static_cast<uint64_t>(away) & LowMask(m + 1));
    }
  } else {
    const uint32_t signField = signBits != 0 && std::signbit(value) ? uint32_t{1} << (m + e) : 0;
    const uint64_t magnitude = truncated & LowMask(m + e);
    // Codes grow with magnitude, so magnitude + 1 is the next value away from zero even when the
    // mantissa carries into the exponent. Positive zero is skipped because it is already exact.
    if (magnitude + 1 <= LowMask(m + e) && std::bit_cast<uint32_t>(value) != 0)
      candidates[1] = static_cast<uint32_t>((truncated & ~LowMask(m + e)) | (magnitude + 1));
    // The smallest magnitude, with the value's sign when the format has one: nearer only below the range
    // or for a negative value the format cannot hold.
    if (magnitude == 0 || (signBits == 0 && std::signbit(value))) candidates[2] = signField;
  }
  // Of equally near codes the truncated one is kept.
  uint32_t best = truncated;
  // Distances are taken in double so that two nearly equal float errors are compared without extra
  // rounding.
  double distance = std::fabs(static_cast<double>(Decode(truncated)) - value);
  for (const uint32_t code : candidates) {
    if (code == truncated) continue;
    const double d = std::fabs(static_cast<double>(Decode(code)) - value);
    if (d < distance) {
      best = code;
      distance = d;
    }
  }
  return best;
}

uint32_t FloatFormat::EncodeTruncated(float value) const {
  if (!IsValid()) return 0;
  const uint32_t m = mantissaBits, e = exponentBits;
  if (e == 0) {
    if (m == 0 || std::isnan(value)) return 0;
    // Scale and value are in float, so for m above 24 the products lose low bits before
    // truncation.
    const float scale = static_cast<float>(LowMask(m));  // S = 2^m - 1, rounded up to 2^m past m = 24
    const float v = scale * value;
    if (signBits != 0) {
      const int64_t limit = static_cast<int64_t>(LowMask(m));
      // Clamped in float first so the conversion is defined, then to the integer range, which the float S
      // can exceed by one past m = 24.
      const int64_t t = std::clamp(static_cast<int64_t>(std::clamp(v, -scale, scale)), -limit, limit);
      return static_cast<uint32_t>(static_cast<uint64_t>(t) & LowMask(m + 1));
    }
    // Negative values clamp to code 0, and values above 1 clamp to code S.
    const uint64_t t = static_cast<uint64_t>(std::clamp(v, 0.0f, scale));
    return static_cast<uint32_t>(std::min(t, LowMask(m)));
  }
  const uint32_t a = std::bit_cast<uint32_t>(value);
  // Only +0 takes this early exit. A -0 continues and gets exponent 0 - bias, which is below the
  // range whenever the bias is positive.
  if (a == 0) return 0;
  uint64_t mantissa = a & kFloatMantissaMask;
  mantissa =
      m <= kFloatMantissaBits ? mantissa >> (kFloatMantissaBits - m) : mantissa << (m - kFloatMantissaBits);
  int64_t exponent = static_cast<int64_t>((a >> 23) & 0xFF) - ExponentBias(e);
  if (exponent < 0) return 0;  // below the range: flushed to zero, sign included
  // Beyond the largest stored exponent the code saturates to the largest finite pattern instead of
  // wrapping.
  if (exponent >= (int64_t{1} << e)) {
    exponent = static_cast<int64_t>(LowMask(e));
    mantissa = LowMask(m);
  }
  const uint64_t sign = (signBits != 0 && (a >> 31) != 0) ? 1 : 0;
  return static_cast<uint32_t>((sign << (m + e)) | ((static_cast<uint64_t>(exponent) & LowMask(e)) << m)
                               | (mantissa & LowMask(m)));
}

float FloatFormat::Decode(uint32_t bits) const {
  if (!IsValid()) return 0.0f;
  const uint32_t m = mantissaBits, e = exponentBits;
  if (e == 0) {
    if (m == 0) return 0.0f;
    const float scale = static_cast<float>(LowMask(m));
    // The inverse of the fixed-point encode: the code divided by S, so code 182 with m = 8 reads
    // back as 182 / 255 ≈ 0.7137.
    if (signBits == 0) return static_cast<float>(bits & LowMask(m)) / scale;
    const uint64_t v = bits & LowMask(m + 1);
    // Signed fixed point is two's complement over m + 1 bits, so the top bit carries the sign.
    const int64_t signedValue =
        ((v >> m) & 1) != 0 ? static_cast<int64_t>(v) - (int64_t{1} << (m + 1)) : static_cast<int64_t>(v);
    return static_cast<float>(signedValue) / scale;
  }
  const int64_t exponent = static_cast<int64_t>((bits >> m) & LowMask(e)) + ExponentBias(e);
  if (exponent < 0) return 0.0f;
  uint64_t mantissa = bits & LowMask(m);
  // The mantissa goes back to 23 bits; for m above 23 the low extra bits are dropped.
  mantissa =
      m <= kFloatMantissaBits ? mantissa << (kFloatMantissaBits - m) : mantissa >> (m - kFloatMantissaBits);
  uint64_t ieeeExponent = static_cast<uint64_t>(exponent);
  if (exponent >= 256) {
    ieeeExponent = 255;
    mantissa = kFloatMantissaMask;
  }
  const uint64_t sign = signBits != 0 ? (uint64_t{bits} >> (m + e)) & 1 : 0;
  return std::bit_cast<float>(static_cast<uint32_t>((sign << 31) | (ieeeExponent << 23) | mantissa));
}

// PackSpecWord and UnpackSpecWord are inverses over the fields PackingSpecWord defines: three
// formats and the dropped index.
uint32_t PackSpecWord(const ChannelPackingSpec& packing) {
  PackingSpecWord word;
  for (std::size_t i = 0; i < 3; ++i) {
    word.set(PackingSpecWord::kSign[i], packing.formats[i].signBits);
    word.set(PackingSpecWord::kExponent[i], packing.formats[i].exponentBits);
    word.set(PackingSpecWord::kMantissa[i], packing.formats[i].mantissaBits);
  }
  word.set(PackingSpecWord::kDroppedIndex, packing.droppedIndex);
  return word.word;
}

ChannelPackingSpec UnpackSpecWord(uint32_t bits) {
  const PackingSpecWord word{bits};
  ChannelPackingSpec packing;
  for (std::size_t i = 0; i < 3; ++i) {
    packing.formats[i] = {word.get(PackingSpecWord::kSign[i]), word.get(PackingSpecWord::kExponent[i]),
                          word.get(PackingSpecWord::kMantissa[i])};
  }
  packing.droppedIndex = word.get(PackingSpecWord::kDroppedIndex);
  return packing;
}

float RotationError(std::span<const float, 4> a, std::span<const float, 4> b) {
  // q and -q are the same rotation, so the error is the smaller of the distances to b and to -b.
  const float same = MaxAbsCombination(a, b, -1.0f);
  const float negated = MaxAbsCombination(a, b, 1.0f);
  if (std::isnan(same) || std::isnan(negated)) return std::numeric_limits<float>::quiet_NaN();
  return std::min(same, negated);
}

float VectorError(std::span<const float, 4> a, std::span<const float, 4> b) {
  return MaxAbsCombination(a, b, -1.0f);
}

void AbsFloats(const float* src, int count, float* dst) {
  // Bit operations act on NaN and -0 as well, so NegateFloats turns 0 into -0.
  for (int i = 0; i < count; ++i)
    dst[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(src[i]) & 0x7FFFFFFFu);
}

void NegateFloats(const float* src, int count, float* dst) {
  for (int i = 0; i < count; ++i)
    dst[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(src[i]) ^ 0x80000000u);
}

uint64_t PackSmallest3(std::span<const float, 4> q, bool tiesUp) {
  std::array<float, 4> v;
  // Infinite or NaN components become 0 so that they cannot win the dropped-index choice or poison
  // the fields.
  for (std::size_t i = 0; i < 4; ++i) v[i] = std::isfinite(q[i]) ? q[i] : 0.0f;
  std::array<float, 4> magnitude;
  AbsFloats(v.data(), 4, magnitude.data());
  uint32_t dropped = 0;
  // The comparisons are strict, so on equal magnitudes the lowest index is dropped: for (0.5, 0.5,
  // 0.5, 0.5), index 0 is dropped.
  if (magnitude[3] > std::max({magnitude[0], magnitude[1], magnitude[2]})) {
    dropped = 3;
  } else if (magnitude[2] > std::max(magnitude[0], magnitude[1])) {
    dropped = 2;
  } else if (magnitude[1] > magnitude[0]) {
    dropped = 1;
  }
  // Making the dropped component non-negative lets it be rebuilt as the positive root of 1 - sum
  // of squares; the sign flip keeps the same rotation.
  if (v[dropped] < 0.0f) NegateFloats(v.data(), 4, v.data());
  // The dropped index sits in bits 0-1, and the three 15-bit fields sit at bits 32-46, 17-31 and
  // 2-16, so the whole value fits in 47 bits.
  uint64_t packed = dropped;
  unsigned shift = 32;  // the first kept component's lowest bit; each next one 15 bits lower
  for (uint32_t c = 0; c < 4; ++c) {
    if (c == dropped) continue;
    packed |= uint64_t{NearestSmallest3Field(v[c], tiesUp)} << shift;
    shift -= 15;
  }
  return packed;
}

uint32_t NearestSmallest3Field(float v, bool tiesUp) {
  // A unit quaternion's kept components lie within 1/sqrt(2); the clamp keeps any other input in its field.
  const double position = static_cast<double>(v) * kSmallest3Scale + kSmallest3Offset;
  // Only the two neighbouring field values are tested. The one whose Smallest3Component lies
  // nearer to v wins, and an exact tie goes up only when tiesUp is set.
  const auto lower = static_cast<uint32_t>(std::clamp(std::floor(position), 0.0, 32767.0));
  const uint32_t upper = std::min(lower + 1, uint32_t{32767});
  const double below = std::fabs(static_cast<double>(Smallest3Component(lower)) - v);
  const double above = std::fabs(static_cast<double>(Smallest3Component(upper)) - v);
  return above < below || (above == below && tiesUp) ? upper : lower;
}

Quat DecodeSmallest3Quat(std::span<const std::byte, 6> bytes) {
  uint64_t packed = 0;
  // The bytes are read big-endian: the first byte becomes the most significant of the 48 bits.
  for (std::byte b : bytes) packed = (packed << 8) | std::to_integer<uint64_t>(b);
  return DecodeSmallest3Bits(packed);
}

bool WritePackedFloat(BitStreamWriter& bits, float value, const ChannelPackingSpec& packing) {
  const FloatFormat& f = packing.formats[0];
  // Only formats[0] is written, matching the single value FormatFitsKeys checks for user channels.
  return bits.Write(f.Encode(value), f.Bits());
}

bool WritePackedVector3(BitStreamWriter& bits, float x, float y, float z, const ChannelPackingSpec& packing) {
  const float values[3] = {x, y, z};
  for (std::size_t i = 0; i < 3; ++i) {
    const FloatFormat& f = packing.formats[i];
    // The write stops at the first failing component and returns false.
    if (!bits.Write(f.Encode(values[i]), f.Bits())) return false;
  }
  return true;
}

bool WritePackedQuat(BitStreamWriter& bits, std::span<const float, 4> q, const ChannelPackingSpec& packing) {
  std::array<float, 4> v{q[0], q[1], q[2], q[3]};
  // The kept components take formats 0, 1 and 2 in index order, skipping the dropped one; this is
  // the order FormatFitsKeys decodes in.
  const uint32_t dropped = packing.droppedIndex & 3;
  if (v[dropped] < 0.0f) NegateFloats(v.data(), 4, v.data());
  std::size_t format = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    if (c == dropped) continue;
    const FloatFormat& f = packing.formats[format++];
    if (!bits.Write(f.Encode(v[c]), f.Bits())) return false;
  }
  return true;
}

bool FormatFitsKeys(std::span<const AnimKey> keys, const ChannelPackingSpec& candidate, float tolerance,
                    bool isRotation) {
  for (const AnimKey& key : keys) {
    const std::array<float, 4> given{key.x, key.y, key.z, key.w};
    std::array<float, 4> decoded;
    if (isRotation) {
      std::array<float, 4> v = given;
      const uint32_t dropped = candidate.droppedIndex & 3;
      if (v[dropped] < 0.0f) NegateFloats(v.data(), 4, v.data());
      float sum = 0.0f;
      std::size_t format = 0;
      for (uint32_t c = 0; c < 4; ++c) {
        if (c == dropped) continue;
        decoded[c] = EncodeDecode(candidate.formats[format++], v[c]);
        sum += decoded[c] * decoded[c];
      }
      // Clamping the sum to 1 keeps the square root real when rounding pushes the kept components
      // past unit length.
      decoded[dropped] = std::sqrt(1.0f - std::min(1.0f, sum));
      // The comparison is written with ! so that a NaN error counts as a failure.
      if (!(RotationError(decoded, given) <= tolerance)) return false;
    } else {
      for (std::size_t i = 0; i < 3; ++i) decoded[i] = EncodeDecode(candidate.formats[i], given[i]);
      // The fourth component is copied unchanged, so it never adds error for vector channels.
      decoded[3] = given[3];
      if (!(VectorError(decoded, given) <= tolerance)) return false;
    }
  }
  return true;
}

bool FindChannelFormat(std::span<const AnimKey> keys, ChannelPackingSpec* packing, float tolerance,
                       bool isRotation) {
  ChannelPackingSpec best = *packing;
  // Rotations try each component as the dropped one. Other channels use 3, which their writers
  // ignore.
  const uint32_t passes = isRotation ? 4 : 1;
  for (uint32_t pass = 0; pass < passes; ++pass) {
    ChannelPackingSpec candidate = *packing;
    candidate.droppedIndex = isRotation ? pass : 3;
    // Lowers one count while the whole candidate still fits; the count it ends on is the last that fitted
    // (or the starting one, which is never tested here).
    const auto lower = [&](uint32_t& count) {
      while (count > 0) {
        --count;
        if (!FormatFitsKeys(keys, candidate, tolerance, isRotation)) {
          ++count;
          break;
        }
      }
    };
    for (FloatFormat& format : candidate.formats) {
      lower(format.exponentBits);
      lower(format.mantissaBits);
      lower(format.signBits);
      const FloatFormat remembered = format;
      // The reduced float is then traded for fixed point with the same exponent + mantissa bits.
      // It is kept only if lowering makes it strictly smaller.
      format = {remembered.signBits, 0, remembered.exponentBits + remembered.mantissaBits};
      lower(format.mantissaBits);
      if (format.Bits() >= remembered.Bits()) format = remembered;
    }
    // The comparison is strict, so on equal totals the earlier pass (the lower dropped index) is
    // kept. If no pass is smaller, the starting packing remains.
    if (candidate.TotalBits() < best.TotalBits()) best = candidate;
  }
  // Needed because lower() never tests the starting counts: a starting packing that already fails
  // survives every pass unchanged.
  if (!FormatFitsKeys(keys, best, tolerance, isRotation)) {
    EngineLog("Error: unable to compress channel, tolerance is too low\n");
    return false;
  }
  *packing = best;
  return true;
}

bool PackConstantChannels(ChannelKind kind, ChannelPackingSpec* packing, const EditableAnimation& animation,
                          float tolerance, std::string* out_error) {
  std::vector<AnimKey> keys;
  if (kind == ChannelKind::kUser) {
    for (const UserChannelTrack& track : animation.userChannelTracks) {
      // Only tracks with exactly one key count as constant, and all of them share one packing.
      // With no such tracks every candidate fits, so the counts fall to zero bits.
      if (track.keys.size() == 1) keys.push_back(track.keys[0]);
    }
  } else {
    for (const JointTrack& track : animation.jointTracks) {
      const std::vector<AnimKey>& trackKeys = JointKeys(track, kind);
      if (trackKeys.size() == 1) keys.push_back(trackKeys[0]);
    }
  }
  ChannelPackingSpec found = *packing;
  // A user packing is given zero bits here as well, whatever the caller passed.
  if (kind == ChannelKind::kUser) found.formats[1] = found.formats[2] = FloatFormat{0, 0, 0};
  if (!FindChannelFormat(keys, &found, tolerance, kind == ChannelKind::kRotation)) {
    if (out_error != nullptr) {
      *out_error = std::string("channel packing: constant ") + KindName(kind) + " channels ("
                   + std::to_string(keys.size()) + "): no format within tolerance "
                   + std::to_string(tolerance);
    }
    return false;
  }
  *packing = found;
  return true;
}

bool PackAnimatedChannels(ChannelKind kind, std::vector<ChannelPackingSpec>* packings,
                          const EditableAnimation& animation, std::span<const float> tolerances,
                          std::string* out_error) {
  const bool user = kind == ChannelKind::kUser;
  const std::size_t tracks = user ? animation.userChannelTracks.size() : animation.jointTracks.size();
  const char* trackName = user ? "user-channel track" : "joint track";
  // Each track needs its own tolerance, so fewer tolerances than tracks is refused before any
  // search runs.
  if (tolerances.size() < tracks) {
    if (out_error != nullptr) {
      *out_error = std::string("channel packing: ") + std::to_string(tolerances.size()) + " tolerances for "
                   + std::to_string(tracks) + " " + trackName + "s";
    }
    return false;
  }
  std::vector<ChannelPackingSpec> found;
  found.reserve(tracks);
  for (std::size_t i = 0; i < tracks; ++i) {
    const std::vector<AnimKey>& keys =
        user ? animation.userChannelTracks[i].keys : JointKeys(animation.jointTracks[i], kind);
    // Each animated track searches from a fresh packing instead of carrying over the previous
    // track's result.
    ChannelPackingSpec packing = FreshPacking(kind);
    if (!FindChannelFormat(keys, &packing, tolerances[i], kind == ChannelKind::kRotation)) {
      if (out_error != nullptr) {
        *out_error = std::string("channel packing: ") + KindName(kind) + " channel of " + trackName + " "
                     + std::to_string(i) + ": no format within tolerance " + std::to_string(tolerances[i]);
      }
      return false;
    }
    found.push_back(packing);
  }
  *packings = std::move(found);
  return true;
}

}  // namespace tarvi
