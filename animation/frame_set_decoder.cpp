// Frame-set decoding (both encodings) and the checks a block and a skeleton blob pass before evaluation.
#include "animation/frame_set_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "animation/animation_block.h"
#include "animation/channel_packing.h"
#include "trvcore/skeleton_blob.h"

namespace tarvi {

namespace {

// Kinds in block order.
enum Kind : uint32_t { kR = 0, kT = 1, kS = 2, kU = 3 };
constexpr const char* kKindNames[4] = {"rotation", "translation", "scale", "user channel"};

// Value sizes of the default encoding, in bytes: smallest-three rotation, three floats, one float.
constexpr uint32_t kDefaultValueBytes[4] = {6, 12, 12, 4};

// Header fields (offsets from the block start).
constexpr std::size_t kHeaderSizeField = 12;
constexpr std::size_t kJointCountField = 14;
constexpr std::size_t kFrameCountField = 16;
constexpr std::size_t kFrameSetCountField = 18;
constexpr std::size_t kConstantCountFields = 22;  // four u16: R, T, S, U
constexpr std::size_t kAnimatedCountFields = 30;  // four u16: R, T, S, U
constexpr std::size_t kPackingFlagsField = 38;
constexpr std::size_t kWeightsSizeField = 40;
constexpr std::size_t kWeightsOffsetField = 44;
constexpr std::size_t kDmaEntriesField = 48;
constexpr std::size_t kFrameSetInfoField = 52;
constexpr std::size_t kConstantDataFields = 56;  // four u32: R, T, S, U
constexpr std::size_t kPackingSpecsField = 72;
constexpr std::size_t kCustomDataField = 76;
constexpr std::size_t kCustomDataSizeField = 88;
constexpr std::size_t kChannelIndexTables = 96;

// Bytes [0, size) of a copy; reads past size give zero bytes.
struct Bytes {
  const uint8_t* data;
  uint64_t size;

  uint32_t U8(uint64_t at) const { return at < size ? data[at] : 0u; }
  uint32_t U16(uint64_t at) const { return U8(at) | U8(at + 1) << 8; }
  uint32_t U32(uint64_t at) const { return U16(at) | U16(at + 2) << 16; }
  float F32(uint64_t at) const { return std::bit_cast<float>(U32(at)); }
  Quat Smallest3(uint64_t at) const {
    std::array<std::byte, 6> six;
    for (uint64_t i = 0; i < 6; ++i) six[i] = std::byte(static_cast<uint8_t>(U8(at + i)));
    return DecodeSmallest3Quat(six);
  }
};

// `count` (<= 32) bits at bit address `address`, most significant first; zero bits past `size` bytes.
uint32_t ReadBits32(const uint8_t* bits, std::size_t size, uint64_t address, uint32_t count) {
  if (count == 0) return 0;
  const uint64_t first = address >> 3;
  uint64_t window = 0;  // five bytes cover any 32 bits at any bit offset
  for (uint64_t i = 0; i < 5; ++i) {
    const uint64_t at = first + i;
    window = (window << 8) | (at < size && at >= first ? bits[at] : 0u);
  }
  const uint32_t shift = 40u - static_cast<uint32_t>(address & 7u) - count;
  return static_cast<uint32_t>((window >> shift) & ((uint64_t{1} << count) - 1));
}

// `count` (<= 64) bits as ReadBits32 reads them.
uint64_t ReadBits64(const uint8_t* bits, std::size_t size, uint64_t address, uint32_t count) {
  if (count <= 32) return ReadBits32(bits, size, address, count);
  const uint32_t high = count - 32;
  return uint64_t{ReadBits32(bits, size, address, high)} << 32 | ReadBits32(bits, size, address + high, 32);
}

// Fields of one component of a packing-spec word, read from its x position (bits 31 / 30-27 / 26-22).
struct ComponentFields {
  uint32_t s, e, m;
  uint32_t Width() const { return s + e + m; }
};
ComponentFields XFields(uint32_t spec) {
  return {(spec >> 31) & 1u, (spec >> 27) & 15u, (spec >> 22) & 31u};
}
ComponentFields Fields(uint32_t spec, uint32_t component) {
  return XFields(spec << (10u * component));
}

// Bits of one stored value of `kind` under `spec`: three components, one for user channels.
uint32_t PackedWidth(uint32_t spec, uint32_t kind) {
  if (kind == kU) return Fields(spec, 0).Width();
  return Fields(spec, 0).Width() + Fields(spec, 1).Width() + Fields(spec, 2).Width();
}

uint64_t RoundUp(uint64_t v, uint64_t multiple) {
  return (v + multiple - 1) / multiple * multiple;
}

// Index-table layout: offset of each of the eight tables from the block start and their end.
struct IndexTables {
  uint64_t at[8];
  uint64_t end;
};
IndexTables LayoutIndexTables(const uint32_t constantCounts[4], const uint32_t animatedCounts[4]) {
  IndexTables t{};
  uint64_t at = kChannelIndexTables;
  for (uint32_t i = 0; i < 8; ++i) {
    t.at[i] = at;
    const uint32_t count = i < 4 ? constantCounts[i] : animatedCounts[i - 4];
    at += 2 * RoundUp(count, i == 0 ? 8 : 4);
  }
  t.end = at;
  return t;
}

// The header fields DecompressFrameSet and CheckAnimationBlock share.
struct HeaderView {
  Bytes header;
  uint32_t constantCounts[4];
  uint32_t animatedCounts[4];
  uint32_t frameSetCount;
  bool packed;
  uint64_t constantData[4];  // from the block start
  uint64_t specs;            // from the block start; 0 when not bit-packed
  IndexTables tables;

  explicit HeaderView(const uint8_t* data, uint64_t size) : header{data, size} {
    header.size = std::min<uint64_t>(size, header.U16(kHeaderSizeField));
    for (uint32_t k = 0; k < 4; ++k) {
      constantCounts[k] = header.U16(kConstantCountFields + 2 * k);
      animatedCounts[k] = header.U16(kAnimatedCountFields + 2 * k);
      const uint64_t field = kConstantDataFields + 4 * k;
      constantData[k] = field + header.U32(field);
    }
    frameSetCount = header.U16(kFrameSetCountField);
    const uint32_t specField = header.U32(kPackingSpecsField);
    packed = specField != 0;
    specs = packed ? kPackingSpecsField + specField : 0;
    tables = LayoutIndexTables(constantCounts, animatedCounts);
  }

  uint32_t AnimatedTotal() const {
    return animatedCounts[0] + animatedCounts[1] + animatedCounts[2] + animatedCounts[3];
  }
  // Spec words: the shared constant spec of a kind, then one per animated channel, kind after kind.
  uint32_t SpecIndex(uint32_t kind) const {
    uint32_t index = 0;
    for (uint32_t k = 0; k < kind; ++k) index += 1 + animatedCounts[k];
    return index;
  }
  uint32_t ConstantSpec(uint32_t kind) const { return header.U32(specs + 4 * uint64_t{SpecIndex(kind)}); }
  uint32_t AnimatedSpec(uint32_t kind, uint32_t channel) const {
    return header.U32(specs + 4 * (uint64_t{SpecIndex(kind)} + 1 + channel));
  }
  uint32_t Index(uint32_t table, uint32_t i) const { return header.U16(tables.at[table] + 2 * uint64_t{i}); }
};

// Where the parts of one frame set lie, in bytes from the set's start, read from the set header and the
// next set's header found after it.
struct FrameSetLayout {
  uint32_t sizes[8];
  uint32_t nextSizes[4];
  uint64_t initial[4];
  uint64_t keyBits;
  uint64_t intra[4];
  uint64_t next;  // the next set's header
  uint64_t nextInitial[4];
  uint64_t end;  // the end of the next set's initial data
};
FrameSetLayout LayoutFrameSet(Bytes set, uint32_t animatedTotal, uint32_t n) {
  FrameSetLayout l{};
  for (uint32_t i = 0; i < 8; ++i) l.sizes[i] = set.U16(2 * i);
  uint64_t at = sizeof(FrameSetHeader);
  for (uint32_t k = 0; k < 4; ++k) {
    l.initial[k] = at;
    at += l.sizes[k];
  }
  l.keyBits = at;
  at += (uint64_t{animatedTotal} * n + 7) / 8;
  for (uint32_t k = 0; k < 4; ++k) {
    if (k == kU) at = RoundUp(at, 4);
    l.intra[k] = at;
    at += l.sizes[4 + k];
  }
  l.next = RoundUp(at, 16);
  at = l.next + sizeof(FrameSetHeader);
  for (uint32_t k = 0; k < 4; ++k) {
    l.nextSizes[k] = set.U16(l.next + 2 * k);
    l.nextInitial[k] = at;
    at += l.nextSizes[k];
  }
  l.end = at;
  return l;
}

// One value of a kind read at a cursor (bytes in the default encoding, bits in the packed one).
struct Value {
  float v[4];
};
Value ReadValue(Bytes from, bool packed, uint32_t kind, uint32_t spec, uint64_t cursor) {
  Value out{{0.0f, 0.0f, 0.0f, 0.0f}};
  if (packed) {
    if (kind == kR) {
      Quat q;
      DecodePackedQuat(&q, from.data, from.size, cursor, spec);
      for (int i = 0; i < 4; ++i) out.v[i] = q[i];
    } else if (kind == kU) {
      out.v[0] = DecodePackedFloat(from.data, from.size, cursor, spec, nullptr);
    } else {
      Vec<3> v;
      DecodePackedVector3(&v, from.data, from.size, cursor, spec);
      for (int i = 0; i < 3; ++i) out.v[i] = v[i];
    }
    return out;
  }
  if (kind == kR) {
    const Quat q = from.Smallest3(cursor);
    for (int i = 0; i < 4; ++i) out.v[i] = q[i];
  } else {
    for (uint64_t i = 0; i < (kind == kU ? 1u : 3u); ++i) out.v[i] = from.F32(cursor + 4 * i);
  }
  return out;
}

void Store(Joint* joints, float* channels, uint32_t kind, uint32_t index, const Value& value) {
  switch (kind) {
    case kR:
      joints[index].rotation = Quat(value.v[0], value.v[1], value.v[2], value.v[3]);
      break;
    case kT:
      for (int i = 0; i < 3; ++i) joints[index].translation[i] = value.v[i];
      break;
    case kS:
      for (int i = 0; i < 3; ++i) joints[index].scale[i] = value.v[i];
      joints[index].scale[3] = 1.0f;
      break;
    default:
      channels[index] = value.v[0];
      break;
  }
}

// The value between previous (fraction 0) and next (fraction 1) as the kind interpolates.
Value Interpolate(uint32_t kind, Value previous, const Value& next, float x) {
  Value r{{0.0f, 0.0f, 0.0f, 0.0f}};
  if (kind == kR) {
    float d = previous.v[0] * next.v[0] + previous.v[1] * next.v[1] + previous.v[2] * next.v[2]
              + previous.v[3] * next.v[3];
    if (d < 0.0f) {
      for (float& c : previous.v) c = -c;
      d = -d;
    }
    float wp = 1.0f - x, wn = x;
    if (d < 0.999f) {
      const float theta = std::acos(d);
      const float s = std::sin(theta);
      wp = std::sin((1.0f - x) * theta) / s;
      wn = std::sin(x * theta) / s;
    }
    for (int i = 0; i < 4; ++i) r.v[i] = next.v[i] * wn + previous.v[i] * wp;
  } else if (kind == kU) {
    r.v[0] = (1.0f - x) * previous.v[0] + x * next.v[0];
  } else {
    for (int i = 0; i < 3; ++i) r.v[i] = previous.v[i] + (next.v[i] - previous.v[i]) * x;
  }
  return r;
}

// Position (0 = most significant) of the first set bit of a 128-bit value; 128 when none.
int32_t FirstSetBit(const uint32_t w[4]) {
  for (int32_t i = 0; i < 4; ++i)
    if (w[i] != 0) return 32 * i + static_cast<int32_t>(CountLeadingZeros(w[i]));
  return 128;
}

// Position of the last set bit of a 128-bit value; -1 when none.
int32_t LastSetBit(const uint32_t w[4]) {
  for (int32_t i = 3; i >= 0; --i) {
    if (w[i] != 0) {
      const uint32_t lowest = w[i] & (~w[i] + 1u);
      return 32 * i + static_cast<int32_t>(CountLeadingZeros(lowest));
    }
  }
  return -1;
}

}  // namespace

float DecodePackedFloat(const uint8_t* bits, std::size_t size, uint64_t address, uint32_t spec,
                        uint32_t* width) {
  const ComponentFields c = XFields(spec);
  if (width != nullptr) *width = c.Width();
  const uint64_t v = ReadBits64(bits, size, address, c.Width());
  if (c.e > 0) {
    const int64_t biased =
        static_cast<int64_t>((v >> c.m) & ((uint64_t{1} << c.e) - 1)) + (128 - (int64_t{1} << (c.e - 1)));
    if (biased < 0) return 0.0f;
    const uint64_t sign = (v >> (c.m + c.e)) & ((uint64_t{1} << c.s) - 1);
    uint64_t mantissa = v & ((uint64_t{1} << c.m) - 1);
    mantissa = c.m <= 23 ? mantissa << (23 - c.m) : mantissa >> (c.m - 23);
    const uint64_t word = biased >= 256 ? (sign << 31) | 0x7F800000u | 0x7FFFFFu
                                        : (sign << 31) | (static_cast<uint64_t>(biased) << 23) | mantissa;
    return std::bit_cast<float>(static_cast<uint32_t>(word));
  }
  if (c.m == 0) return 0.0f;
  const uint64_t limit = (uint64_t{1} << c.m) - 1;
  const float scale = static_cast<float>(limit);
  if (c.s == 0) return static_cast<float>(v & limit) / scale;
  const uint64_t field = v & ((uint64_t{1} << (c.m + 1)) - 1);
  const int64_t value = ((field >> c.m) & 1) != 0 ? static_cast<int64_t>(field) - (int64_t{1} << (c.m + 1))
                                                  : static_cast<int64_t>(field);
  return static_cast<float>(value) / scale;
}

void DecodePackedVector3(Vec<3>* out, const uint8_t* bits, std::size_t size, uint64_t address,
                         uint32_t spec) {
  for (int i = 0; i < 3; ++i) {
    uint32_t width = 0;
    (*out)[i] = DecodePackedFloat(bits, size, address, spec, &width);
    address += width;
    spec <<= 10;
  }
}

void DecodePackedQuat(Quat* out, const uint8_t* bits, std::size_t size, uint64_t address, uint32_t spec) {
  Vec<3> abc;
  DecodePackedVector3(&abc, bits, size, address, spec);
  const float sum = std::min(1.0f, abc[0] * abc[0] + abc[1] * abc[1] + abc[2] * abc[2]);
  const uint32_t dropped = spec & 3u;
  int next = 0;
  for (uint32_t i = 0; i < 4; ++i)
    (*out)[static_cast<int>(i)] = i == dropped ? std::sqrt(1.0f - sum) : abc[next++];
}

void MakeFrameMask(uint32_t out[4], uint32_t k) {
  k = std::min(k, 128u);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t bitsHere = std::min(32u, k - std::min(k, 32 * i));
    out[i] = bitsHere == 0 ? 0u : ~uint32_t{0} << (32 - bitsHere);
  }
}

uint32_t CountBits128(const uint32_t words[4]) {
  uint32_t total = 0;
  for (int i = 0; i < 4; ++i) total += static_cast<uint32_t>(std::popcount(words[i]));
  return total;
}

uint32_t CountLeadingZeros(uint32_t word) {
  // Leading zeros of each 4-bit value.
  static constexpr uint8_t kNibble[16] = {4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t count = 0;
  for (int shift = 28; shift >= 0; shift -= 4) {
    const uint32_t zeros = kNibble[(word >> shift) & 15u];
    count += zeros;
    if (zeros < 4) break;
  }
  return count;
}

float FindKeyInterval(uint64_t* previous, uint64_t* next, uint32_t f, float x, const uint32_t setMask[4],
                      const uint32_t frameMask[4], uint64_t keySize, const uint8_t* bits, std::size_t size,
                      uint64_t bitOffset, uint64_t initialCursor, uint64_t intraCursor,
                      uint64_t nextInitialCursor, uint32_t* keyCount) {
  uint32_t keys[4] = {0, 0, 0, 0};
  if (CountBits128(setMask) != 0) {  // an empty run (n = 0) reads nothing
    for (uint32_t i = 0; i < 4; ++i) keys[i] = ReadBits32(bits, size, bitOffset + 32 * i, 32) & setMask[i];
  }
  uint32_t before[4], after[4];
  for (int i = 0; i < 4; ++i) {
    before[i] = keys[i] & frameMask[i];
    after[i] = ~setMask[i] | (keys[i] & ~frameMask[i]);
  }
  const uint32_t total = CountBits128(keys);
  const uint32_t count = CountBits128(before);
  const int32_t g = LastSetBit(before);
  const int32_t h = FirstSetBit(after);
  *previous = count > 0 ? intraCursor + keySize * (count - 1) : initialCursor;
  *next = total == count ? nextInitialCursor : intraCursor + keySize * count;
  if (keyCount != nullptr) *keyCount = total;
  return (static_cast<float>(static_cast<int32_t>(f) - g - 1) + x) / static_cast<float>(h - g);
}

void DecompressFrameSet(Joint* joints, float* channels, const uint8_t* header, const uint8_t* frameSet,
                        std::size_t frameSetSize, uint32_t n, uint32_t f, float x) {
  // Out-of-range requests are clamped: a run holds at most 128 frames, f lies in the set, x in 0..1.
  n = std::min(n, kMaxIntraFrames);
  f = std::min(f, n);
  x = std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f);
  const HeaderView h(header, ~uint64_t{0});

  for (uint32_t k = 0; k < 4; ++k) {
    if (k == kU && channels == nullptr) continue;
    const uint32_t spec = h.packed ? h.ConstantSpec(k) : 0;
    const uint64_t step = h.packed ? PackedWidth(spec, k) : kDefaultValueBytes[k];
    uint64_t cursor = h.packed ? h.constantData[k] * 8 : h.constantData[k];
    for (uint32_t i = 0; i < h.constantCounts[k]; ++i, cursor += step)
      Store(joints, channels, k, h.Index(k, i), ReadValue(h.header, h.packed, k, spec, cursor));
  }
  if (h.frameSetCount < 2) return;  // one set: no animated channels

  const Bytes set{frameSet, frameSetSize};
  const FrameSetLayout l = LayoutFrameSet(set, h.AnimatedTotal(), n);
  uint32_t setMask[4], frameMask[4];
  MakeFrameMask(setMask, n);
  MakeFrameMask(frameMask, f);
  const uint64_t unit = h.packed ? 8 : 1;  // cursors: bits or bytes
  uint64_t bitOffset = l.keyBits * 8;
  for (uint32_t k = 0; k < 4; ++k) {
    if (k == kU && channels == nullptr) break;  // user channels come last
    uint64_t initial = l.initial[k] * unit, intra = l.intra[k] * unit, nextInitial = l.nextInitial[k] * unit;
    for (uint32_t c = 0; c < h.animatedCounts[k]; ++c, bitOffset += n) {
      const uint32_t spec = h.packed ? h.AnimatedSpec(k, c) : 0;
      const uint64_t keySize = h.packed ? PackedWidth(spec, k) : kDefaultValueBytes[k];
      uint64_t previous = 0, next = 0;
      uint32_t keys = 0;
      const float fraction = FindKeyInterval(&previous, &next, f, x, setMask, frameMask, keySize, frameSet,
                                             frameSetSize, bitOffset, initial, intra, nextInitial, &keys);
      const Value a = ReadValue(set, h.packed, k, spec, previous);
      const Value b = ReadValue(set, h.packed, k, spec, next);
      Store(joints, channels, k, h.Index(4 + k, c), Interpolate(k, a, b, fraction));
      initial += keySize;
      intra += keySize * keys;
      nextInitial += keySize;
    }
  }
}

}  // namespace tarvi
