// A plain reference decoder for animation blocks (animation/animation_block.h), the oracle the compiler's
// tests, the fuzz target and the benchmark read blocks with. It reads a block from a span, checking every
// count, offset and size against the block's bounds, expands every channel into its keyed frames (each
// set's initial value, the flagged intra keys, and so on to the last set; in a one-set block an animated
// channel holds only its initial value) and samples frame f + x the way the evaluator does: between the
// last keyed frame at or before f and the first after it. Deliberately one bit and one value at a time;
// of the library it uses only FloatFormat::Decode and DecodeSmallest3Quat.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "animation/animation_block.h"
#include "animation/channel_packing.h"
#include "base/math_types.h"
#include "tests/support/msb_bit_reader.h"

namespace tarvi::testing {

using BlockValue = std::array<float, 4>;

// One channel of a decoded block. Absent: no keys (the base pose, or 0 for a user channel). Constant: one
// value at frame 0. Animated: values at rising keyed frames, the first at frame 0 (none in a block without
// frames, which has no frame sets).
struct DecodedChannel {
  enum class Kind { kAbsent, kConstant, kAnimated };
  Kind kind = Kind::kAbsent;
  std::vector<uint32_t> frames;
  std::vector<BlockValue> values;  // rotations x y z w; translations and scales x y z; user values in x
};

struct DecodedBlock {
  float duration = 0.0f;
  float sampleRate = 0.0f;
  uint32_t headerSize = 0;
  uint32_t jointCount = 0;
  uint32_t userChannelCount = 0;
  uint32_t frameCount = 0;
  uint16_t packingFlags = 0;
  uint32_t constantCounts[4] = {0, 0, 0, 0};
  uint32_t animatedCounts[4] = {0, 0, 0, 0};
  std::vector<FrameSetInfoEntry> frameSets;
  std::vector<std::array<DecodedChannel, 3>> joints;  // R, T, S per joint
  std::vector<DecodedChannel> userChannels;
  std::vector<uint8_t> jointWeights;  // empty without a weights section
  std::vector<uint8_t> userWeights;
  uint32_t customDataOffset = 0;  // from the block start; 0 without custom data
  uint32_t customDataSize = 0;
};

namespace reference_detail {

enum Kind : int { kR = 0, kT = 1, kS = 2, kU = 3 };
inline constexpr const char* kKindNames[4] = {"rotation", "translation", "scale", "user channel"};

inline bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = "animation block: " + message;
  return false;
}

inline std::string Num(uint64_t v) {
  return std::to_string(v);
}

// Little-endian reads at an offset already checked against the block's size.
inline uint32_t U16(std::span<const std::byte> b, std::size_t at) {
  return std::to_integer<uint32_t>(b[at]) | std::to_integer<uint32_t>(b[at + 1]) << 8;
}
inline uint32_t U32(std::span<const std::byte> b, std::size_t at) {
  return U16(b, at) | U16(b, at + 2) << 16;
}

// The three formats of a packing-format word, read field by field.
struct PackingFormats {
  FloatFormat formats[3];
  uint32_t dropped = 0;
  uint32_t Bits() const { return formats[0].Bits() + formats[1].Bits() + formats[2].Bits(); }
};

inline bool ReadPackingWord(uint32_t word, PackingFormats* out, std::string* why) {
  for (int i = 0; i < 3; ++i) {
    const unsigned shift = 22u - 10u * static_cast<unsigned>(i);  // mantissa field's lowest bit
    FloatFormat& f = out->formats[i];
    f.signBits = (word >> (shift + 9)) & 1u;
    f.exponentBits = (word >> (shift + 5)) & 15u;
    f.mantissaBits = (word >> shift) & 31u;
    if (f.Bits() > 32) {
      *why = "component " + Num(static_cast<uint64_t>(i)) + " of " + Num(f.Bits()) + " bits";
      return false;
    }
  }
  out->dropped = word & 3u;
  return true;
}

// How one kind's values are read: raw (rotations smallest-three) or with a packing.
struct ValueReader {
  int kind = kR;
  bool packed = false;

  // Reads one value; false when the bits run out.
  bool Read(MsbBitReader& bits, const PackingFormats& packing, BlockValue* out) const {
    *out = {0.0f, 0.0f, 0.0f, 0.0f};
    uint64_t v = 0;
    if (!packed) {
      if (kind == kR) {
        if (!bits.Read(48, &v)) return false;
        std::array<std::byte, 6> six;
        for (int i = 0; i < 6; ++i) six[static_cast<std::size_t>(i)] = std::byte((v >> (40 - 8 * i)) & 0xFF);
        const Quat q = DecodeSmallest3Quat(six);
        *out = {q.X(), q.Y(), q.Z(), q.W()};
        return true;
      }
      const int count = kind == kU ? 1 : 3;
      for (int c = 0; c < count; ++c) {
        uint32_t word = 0;
        for (int byte = 0; byte < 4; ++byte) {
          if (!bits.Read(8, &v)) return false;
          word |= static_cast<uint32_t>(v) << (8 * byte);
        }
        (*out)[static_cast<std::size_t>(c)] = std::bit_cast<float>(word);
      }
      return true;
    }
    const int count = kind == kU ? 1 : 3;
    float c3[3] = {0.0f, 0.0f, 0.0f};
    for (int c = 0; c < count; ++c) {
      const FloatFormat& f = packing.formats[c];
      if (!bits.Read(f.Bits(), &v)) return false;
      c3[c] = f.Decode(static_cast<uint32_t>(v));
    }
    if (kind != kR) {
      for (int c = 0; c < 3; ++c) (*out)[static_cast<std::size_t>(c)] = c3[c];
      return true;
    }
    const float sum = std::min(1.0f, c3[0] * c3[0] + c3[1] * c3[1] + c3[2] * c3[2]);
    int next = 0;
    for (uint32_t i = 0; i < 4; ++i) (*out)[i] = i == packing.dropped ? std::sqrt(1.0f - sum) : c3[next++];
    return true;
  }
};

// The bytes [begin, begin + size) of the block, or false when they lie outside it.
inline bool Sub(std::span<const std::byte> block, uint64_t begin, uint64_t size,
                std::span<const std::byte>* out) {
  if (begin > block.size() || size > block.size() - begin) return false;
  *out = block.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(size));
  return true;
}

}  // namespace reference_detail

// Decodes `block`, compiled for a skeleton with a user-channel list of `userChannelCount` tracks (the
// block does not store that count). False, with a message naming the part and its value, when any count,
// index, offset or size does not fit the block.
inline bool DecodeAnimationBlock(std::span<const std::byte> block, uint32_t userChannelCount,
                                 DecodedBlock* out, std::string* error) {
  using namespace reference_detail;
  DecodedBlock d;
  if (block.size() < sizeof(AnimationBlockHeader))
    return Fail(error, "size " + Num(block.size()) + " is below the 96-byte header");
  if (U32(block, 0) != kAnimationBlockTag)
    return Fail(error, "tag " + Num(U32(block, 0)) + " is not \"40AE\"");
  d.duration = std::bit_cast<float>(U32(block, 4));
  d.sampleRate = std::bit_cast<float>(U32(block, 8));
  d.headerSize = U16(block, 12);
  d.jointCount = U16(block, 14);
  d.frameCount = U16(block, 16);
  const uint32_t setCount = U16(block, 18);
  d.userChannelCount = userChannelCount;
  for (int k = 0; k < 4; ++k) {
    d.constantCounts[k] = U16(block, 22 + 2 * static_cast<std::size_t>(k));
    d.animatedCounts[k] = U16(block, 30 + 2 * static_cast<std::size_t>(k));
  }
  d.packingFlags = static_cast<uint16_t>(U16(block, 38));
  if (d.headerSize < 96 || d.headerSize > block.size())
    return Fail(error, "header size " + Num(d.headerSize) + " outside 96.." + Num(block.size()));
  if (U16(block, 20) != kFrameSetTransferLimit)
    return Fail(error, "transfer limit " + Num(U16(block, 20)) + " is not 16384");
  if ((d.packingFlags & ~0xFu) != 0)
    return Fail(error, "packing flags " + Num(d.packingFlags) + " name no kind");
  const std::span<const std::byte> header = block.first(d.headerSize);

  // Channel index tables.
  std::vector<uint32_t> tables[8];
  std::size_t at = 96;
  for (int t = 0; t < 8; ++t) {
    const int kind = t % 4;
    const uint32_t count = t < 4 ? d.constantCounts[kind] : d.animatedCounts[kind];
    const uint32_t space = kind == kU ? userChannelCount : d.jointCount;
    const uint32_t multiple = t == 0 ? 8 : 4;
    const uint64_t entries = (uint64_t{count} + multiple - 1) / multiple * multiple;
    if (at + 2 * entries > header.size())
      return Fail(error, "channel index table " + Num(static_cast<uint64_t>(t)) + " of " + Num(entries)
                             + " entries runs past the header size " + Num(header.size()));
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t index = U16(header, at + 2 * i);
      if (index >= space)
        return Fail(error, std::string(t < 4 ? "constant " : "animated ") + kKindNames[kind] + " index "
                               + Num(index) + " is not below " + Num(space));
      tables[t].push_back(index);
    }
    at += 2 * entries;
  }
  d.joints.assign(d.jointCount, {});
  d.userChannels.assign(userChannelCount, {});
  auto channel = [&](int kind, uint32_t index) -> DecodedChannel& {
    return kind == kU ? d.userChannels[index] : d.joints[index][static_cast<std::size_t>(kind)];
  };
  for (int t = 0; t < 8; ++t) {
    for (uint32_t index : tables[t]) {
      DecodedChannel& c = channel(t % 4, index);
      if (c.kind != DecodedChannel::Kind::kAbsent)
        return Fail(error, std::string(kKindNames[t % 4]) + " channel " + Num(index) + " is listed twice");
      c.kind = t < 4 ? DecodedChannel::Kind::kConstant : DecodedChannel::Kind::kAnimated;
    }
  }

  // A self-relative offset field, resolved and checked against the header.
  auto selfRelative = [&](std::size_t field, const char* what, uint64_t* pos) {
    *pos = field + uint64_t{U32(header, field)};
    if (*pos > header.size())
      return Fail(
          error, std::string(what) + " at " + Num(*pos) + " lies past the header size " + Num(header.size()));
    return true;
  };

  // Packing formats.
  PackingFormats constantPackings[4];
  std::vector<PackingFormats> animatedPackings[4];
  ValueReader readers[4];
  const uint32_t packingField = U32(header, 72);
  if ((packingField == 0) != (d.packingFlags == 0))
    return Fail(error, "packing flags " + Num(d.packingFlags) + " disagree with the packing-format offset "
                           + Num(packingField));
  if (packingField != 0) {
    uint64_t pos = 0;
    if (!selfRelative(72, "PackingSpecs", &pos)) return false;
    for (int k = 0; k < 4; ++k) {
      if ((d.packingFlags & (1u << k)) == 0) continue;
      for (uint32_t i = 0; i <= d.animatedCounts[k]; ++i, pos += 4) {
        if (pos + 4 > header.size())
          return Fail(error, std::string(kKindNames[k]) + " packing format " + Num(i) + " at " + Num(pos)
                                 + " runs past the header size " + Num(header.size()));
        PackingFormats packing;
        std::string why;
        if (!ReadPackingWord(U32(header, static_cast<std::size_t>(pos)), &packing, &why))
          return Fail(error, std::string(kKindNames[k]) + " packing format " + Num(i) + " has a " + why);
        if (i == 0)
          constantPackings[k] = packing;
        else
          animatedPackings[k].push_back(packing);
      }
    }
  }
  for (int k = 0; k < 4; ++k) {
    readers[k] = {k, (d.packingFlags & (1u << k)) != 0};
    if (!readers[k].packed) animatedPackings[k].assign(d.animatedCounts[k], PackingFormats{});
  }

  // Constant data: each kind's values from its offset, within the header.
  for (int k = 0; k < 4; ++k) {
    uint64_t pos = 0;
    static const char* const kLabels[4] = {"ConstantRData", "ConstantTData", "ConstantSData",
                                           "ConstantUserData"};
    if (!selfRelative(56 + 4 * static_cast<std::size_t>(k), kLabels[k], &pos)) return false;
    MsbBitReader bits(header.subspan(static_cast<std::size_t>(pos)));
    for (uint32_t index : tables[k]) {
      BlockValue v;
      if (!readers[k].Read(bits, constantPackings[k], &v))
        return Fail(error, std::string("constant ") + kKindNames[k] + " of channel " + Num(index)
                               + " runs past the header size " + Num(header.size()));
      DecodedChannel& c = channel(k, index);
      c.frames = {0};
      c.values = {v};
    }
  }

  // Frame-set DMA entries and info.
  uint64_t dmaPos = 0, infoPos = 0;
  if (!selfRelative(48, "FrameSetDmaEntries", &dmaPos) || !selfRelative(52, "FrameSetInfo", &infoPos))
    return false;
  if (dmaPos + 8 * uint64_t{setCount} > header.size() || infoPos + 4 * uint64_t{setCount} > header.size())
    return Fail(error, Num(setCount) + " frame sets run past the header size " + Num(header.size()));
  if ((d.frameCount == 0) != (setCount == 0))
    return Fail(error, Num(setCount) + " frame sets for " + Num(d.frameCount) + " frames");
  uint32_t nextFirst = 0;
  for (uint32_t i = 0; i < setCount; ++i) {
    FrameSetInfoEntry e{static_cast<uint16_t>(U16(header, infoPos + 4 * i)),
                        static_cast<uint16_t>(U16(header, infoPos + 4 * i + 2))};
    const bool last = i + 1 == setCount;
    if (e.firstFrame != nextFirst || e.intraFrameCount > kMaxIntraFrames
        || (last ? e.firstFrame + 1u != d.frameCount || e.intraFrameCount != 0
                 : e.firstFrame + e.intraFrameCount + 1u >= d.frameCount))
      return Fail(error, "frame set " + Num(i) + " (" + Num(e.firstFrame) + ", " + Num(e.intraFrameCount)
                             + ") does not continue frame " + Num(nextFirst) + " of " + Num(d.frameCount));
    nextFirst = e.firstFrame + e.intraFrameCount + 1u;
    d.frameSets.push_back(e);
  }

  // Frame sets: initial values of every set, and intra keys of every set but the last.
  uint32_t animatedTotal = 0;
  for (int k = 0; k < 4; ++k) animatedTotal += d.animatedCounts[k];
  for (uint32_t i = 0; i < setCount; ++i) {
    const uint64_t setStart = U32(header, dmaPos + 8 * i + 4);
    std::span<const std::byte> setHeader;
    if (!Sub(block, setStart, 16, &setHeader))
      return Fail(error, "frame set " + Num(i) + " at " + Num(setStart) + " lies outside the block size "
                             + Num(block.size()));
    uint32_t sizes[8];
    for (int s = 0; s < 8; ++s) sizes[s] = U16(setHeader, 2 * static_cast<std::size_t>(s));
    const uint32_t n = d.frameSets[i].intraFrameCount;
    uint64_t pos = setStart + 16;
    std::span<const std::byte> initial[4], intra[4], flags;
    for (int k = 0; k < 4; ++k) {
      if (!Sub(block, pos, sizes[k], &initial[k]))
        return Fail(error, "frame set " + Num(i) + ": initial " + kKindNames[k] + " data of " + Num(sizes[k])
                               + " bytes at " + Num(pos) + " lies outside the block size "
                               + Num(block.size()));
      pos += sizes[k];
    }
    const uint64_t flagBytes = (uint64_t{animatedTotal} * n + 7) / 8;
    if (!Sub(block, pos, flagBytes, &flags))
      return Fail(error, "frame set " + Num(i) + ": " + Num(flagBytes) + " key-flag bytes at " + Num(pos)
                             + " lie outside the block size " + Num(block.size()));
    pos += flagBytes;
    for (int k = 0; k < 4; ++k) {
      if (!Sub(block, pos, sizes[4 + k], &intra[k]))
        return Fail(error, "frame set " + Num(i) + ": intra " + kKindNames[k] + " data of "
                               + Num(sizes[4 + k]) + " bytes at " + Num(pos) + " lies outside the block size "
                               + Num(block.size()));
      pos += sizes[4 + k];
    }
    MsbBitReader flagBits(flags);
    for (int k = 0; k < 4; ++k) {
      MsbBitReader initialBits(initial[k]);
      MsbBitReader intraBits(intra[k]);
      for (uint32_t c = 0; c < d.animatedCounts[k]; ++c) {
        const uint32_t index = tables[4 + k][c];
        DecodedChannel& ch = channel(k, index);
        BlockValue v;
        if (!readers[k].Read(initialBits, animatedPackings[k][c], &v))
          return Fail(error, "frame set " + Num(i) + ": initial " + kKindNames[k] + " of channel "
                                 + Num(index) + " runs past its " + Num(sizes[k]) + " bytes");
        ch.frames.push_back(d.frameSets[i].firstFrame);
        ch.values.push_back(v);
        for (uint32_t f = 0; f < n; ++f) {
          uint64_t bit = 0;
          flagBits.Read(1, &bit);  // within flagBytes by construction
          if (bit == 0) continue;
          if (!readers[k].Read(intraBits, animatedPackings[k][c], &v))
            return Fail(error, "frame set " + Num(i) + ": intra " + kKindNames[k] + " key of channel "
                                   + Num(index) + " at frame " + Num(d.frameSets[i].firstFrame + f + 1)
                                   + " runs past its " + Num(sizes[4 + k]) + " bytes");
          ch.frames.push_back(d.frameSets[i].firstFrame + f + 1);
          ch.values.push_back(v);
        }
      }
    }
  }
  // A one-set block: animated channels keep only their initial value.
  if (setCount == 1) {
    for (auto& joint : d.joints)
      for (auto& c : joint)
        if (c.kind == DecodedChannel::Kind::kAnimated) c.frames.resize(1), c.values.resize(1);
    for (auto& c : d.userChannels)
      if (c.kind == DecodedChannel::Kind::kAnimated) c.frames.resize(1), c.values.resize(1);
  }
  // Weights.
  const uint32_t weightsSize = U32(header, 40), weightsAt = U32(header, 44);
  if ((weightsSize == 0) != (weightsAt == 0))
    return Fail(error, "weights of " + Num(weightsSize) + " bytes at " + Num(weightsAt));
  if (weightsSize != 0) {
    std::span<const std::byte> w;
    const uint64_t userAt = (uint64_t{d.jointCount} + 3) / 4 * 4;
    if (!Sub(block, weightsAt, weightsSize, &w) || userAt + userChannelCount > weightsSize)
      return Fail(error, "weights of " + Num(weightsSize) + " bytes at " + Num(weightsAt)
                             + " do not hold the weights in the block size " + Num(block.size()));
    for (uint32_t j = 0; j < d.jointCount; ++j) d.jointWeights.push_back(std::to_integer<uint8_t>(w[j]));
    for (uint32_t u = 0; u < userChannelCount; ++u)
      d.userWeights.push_back(std::to_integer<uint8_t>(w[static_cast<std::size_t>(userAt) + u]));
  }

  // Custom data.
  const uint32_t customField = U32(header, 76);
  d.customDataSize = U32(header, 88);
  if (customField != 0) {
    const uint64_t customAt = 76 + uint64_t{customField};
    std::span<const std::byte> custom;
    if (!Sub(block, customAt, d.customDataSize, &custom))
      return Fail(error, "custom data of " + Num(d.customDataSize) + " bytes at " + Num(customAt)
                             + " lies outside the block size " + Num(block.size()));
    d.customDataOffset = static_cast<uint32_t>(customAt);
  } else if (d.customDataSize != 0) {
    return Fail(error, "custom data size " + Num(d.customDataSize) + " without custom data");
  }
  *out = std::move(d);
  return true;
}

inline bool DecodeAnimationBlock(std::span<const uint8_t> block, uint32_t userChannelCount, DecodedBlock* out,
                                 std::string* error) {
  return DecodeAnimationBlock(std::as_bytes(block), userChannelCount, out, error);
}

// The value of an animated or constant channel at frame f + x (0 <= x <= 1) of a block of `frameCount`
// frames, as the evaluator samples it: a time at or past the last frame samples the last set but one at
// its last frame with fraction 1; between the last keyed frame at or before f and the first after it,
// rotations by the evaluator's slerp (shorter arc, linear weights at a dot product of 0.999 or more, not
// normalised), translations and scales by a + (b - a) x, user values by (1 - x) a + x b. Not for channels
// without values.
inline BlockValue SampleDecodedChannel(const DecodedChannel& c, bool rotation, bool user, uint32_t frameCount,
                                       uint32_t f, float x) {
  if (c.frames.size() == 1) return c.values[0];
  if (frameCount >= 2 && f >= frameCount - 1) {
    f = frameCount - 2;
    x = 1.0f;
  }
  std::size_t next = 0;
  while (next < c.frames.size() && c.frames[next] <= f) ++next;
  if (next == 0) return c.values[0];
  if (next == c.frames.size()) return c.values.back();
  const std::size_t prev = next - 1;
  const float fraction =
      (static_cast<float>(f - c.frames[prev]) + x) / static_cast<float>(c.frames[next] - c.frames[prev]);
  BlockValue a = c.values[prev];
  const BlockValue& b = c.values[next];
  BlockValue r{0.0f, 0.0f, 0.0f, 0.0f};
  if (rotation) {
    float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    if (dot < 0.0f) {
      for (float& v : a) v = -v;
      dot = -dot;
    }
    float wa = 1.0f - fraction, wb = fraction;
    if (dot < 0.999f) {
      const float theta = std::acos(dot);
      const float s = std::sin(theta);
      wa = std::sin((1.0f - fraction) * theta) / s;
      wb = std::sin(fraction * theta) / s;
    }
    for (std::size_t i = 0; i < 4; ++i) r[i] = b[i] * wb + a[i] * wa;
  } else if (user) {
    r[0] = (1.0f - fraction) * a[0] + fraction * b[0];
  } else {
    for (std::size_t i = 0; i < 3; ++i) r[i] = a[i] + (b[i] - a[i]) * fraction;
  }
  return r;
}

// The pose at frame f + x: `joints` starts as `basePose`, constant and animated channels overwrite the
// rotation, the translation's x y z (its fourth word kept) and the scale's x y z (w set to 1); user values
// start at 0.
inline void SampleDecodedPose(const DecodedBlock& d, std::span<const Joint> basePose, uint32_t f, float x,
                              std::vector<Joint>* joints, std::vector<float>* user) {
  joints->assign(basePose.begin(), basePose.end());
  joints->resize(d.jointCount);
  user->assign(d.userChannelCount, 0.0f);
  for (uint32_t j = 0; j < d.jointCount; ++j) {
    Joint& joint = (*joints)[j];
    for (int k = 0; k < 3; ++k) {
      const DecodedChannel& c = d.joints[j][static_cast<std::size_t>(k)];
      if (c.values.empty()) continue;
      const BlockValue v = SampleDecodedChannel(c, k == 0, false, d.frameCount, f, x);
      if (k == 0) {
        joint.rotation = Quat(v[0], v[1], v[2], v[3]);
      } else if (k == 1) {
        for (int i = 0; i < 3; ++i) joint.translation[i] = v[static_cast<std::size_t>(i)];
      } else {
        for (int i = 0; i < 3; ++i) joint.scale[i] = v[static_cast<std::size_t>(i)];
        joint.scale[3] = 1.0f;
      }
    }
  }
  for (uint32_t u = 0; u < d.userChannelCount; ++u) {
    const DecodedChannel& c = d.userChannels[u];
    if (!c.values.empty()) (*user)[u] = SampleDecodedChannel(c, false, true, d.frameCount, f, x)[0];
  }
}

}  // namespace tarvi::testing
