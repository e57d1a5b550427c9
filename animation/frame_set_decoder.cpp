// Frame-set decoding (both encodings) and the checks a block and a skeleton blob pass before evaluation.
#include "animation/frame_set_decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "animation/animation_block.h"
#include "animation/channel_packing.h"
#include "animation/detail/frame_set_decoder_scalar.h"

#if !defined(TRV_NO_SIMD) && defined(__SSE2__)
#define TRV_FRAME_SET_SSE 1
#include <emmintrin.h>

#include "animation/detail/quat_lanes.h"
#else
#define TRV_FRAME_SET_SSE 0
#endif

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

// The skeleton blob's header (trvcore/figure/skeleton_blob.h, which this library does not include): the bytes
// "20SE", 64 bytes, joint and user-channel counts at 16 and 18, 16-byte hierarchy entries after it.
constexpr uint32_t kBlobTag = 0x45533032u;
constexpr uint64_t kBlobHeaderBytes = 64;

// Whether `count` bytes at `at` lie inside `size` bytes.
bool Inside(uint64_t at, uint64_t count, uint64_t size) {
  return at <= size && size - at >= count;
}

// Count (2 or 4) bytes at `at` as a little-endian number; zero bytes past `size`.
template <uint32_t Count>
[[gnu::always_inline]] inline uint32_t LoadLittle(const uint8_t* bytes, uint64_t size, uint64_t at) {
  using Word = std::conditional_t<Count == 2, uint16_t, uint32_t>;
  if (std::endian::native == std::endian::little && Inside(at, Count, size)) {
    Word v;
    std::memcpy(&v, bytes + at, Count);
    return v;
  }
  uint32_t v = 0;
  for (uint32_t i = Count; i-- > 0;) v = (v << 8) | (at + i < size && at + i >= at ? bytes[at + i] : 0u);
  return v;
}

// Eight bytes at `at` as a big-endian number; zero bytes past `size`.
[[gnu::always_inline]] inline uint64_t LoadBig64(const uint8_t* bytes, uint64_t size, uint64_t at) {
  uint64_t v = 0;
  if (Inside(at, 8, size)) [[likely]] {
    std::memcpy(&v, bytes + at, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
  }
  for (uint64_t i = 0; i < 8; ++i) v = (v << 8) | (at + i < size && at + i >= at ? bytes[at + i] : 0u);
  return v;
}

// Bytes [0, size) of a copy; reads past size give zero bytes.
struct Bytes {
  const uint8_t* data;
  uint64_t size;

  uint32_t U8(uint64_t at) const { return at < size ? data[at] : 0u; }
  uint32_t U16(uint64_t at) const { return LoadLittle<2>(data, size, at); }
  uint32_t U32(uint64_t at) const { return LoadLittle<4>(data, size, at); }
  float F32(uint64_t at) const { return std::bit_cast<float>(U32(at)); }
  Quat Smallest3(uint64_t at) const { return DecodeSmallest3Bits(LoadBig64(data, size, at) >> 16); }
  uint64_t Big64(uint64_t at) const { return LoadBig64(data, size, at); }
};

// Reads for places whose every byte is known to lie inside the copy (little-endian hosts only).
struct Direct {
  const uint8_t* data;

  uint32_t U16(uint64_t at) const {
    uint16_t v;
    std::memcpy(&v, data + at, 2);
    return v;
  }
  uint32_t U32(uint64_t at) const {
    uint32_t v;
    std::memcpy(&v, data + at, 4);
    return v;
  }
  float F32(uint64_t at) const {
    float v;
    std::memcpy(&v, data + at, 4);
    return v;
  }
  uint64_t Big64(uint64_t at) const {
    uint64_t v;
    std::memcpy(&v, data + at, 8);
    return __builtin_bswap64(v);
  }
  // ReadBitsAt64 without the bounds.
  uint64_t BitsAt64(uint64_t address) const {
    const uint32_t shift = static_cast<uint32_t>(address & 7u);
    const uint64_t high = Big64(address >> 3);
    return high << shift | uint64_t{data[(address >> 3) + 8]} >> 1 >> (7 - shift);  // 0 for shift 0
  }
};
constexpr bool kDirectReads = std::endian::native == std::endian::little;

// 64 bits at bit address `address`, most significant first; zero bits past `size` bytes.
[[gnu::always_inline]] inline uint64_t ReadBitsAt64(const uint8_t* bits, std::size_t size, uint64_t address) {
  const uint64_t first = address >> 3;
  const uint32_t shift = static_cast<uint32_t>(address & 7u);
  const uint64_t high = LoadBig64(bits, size, first);
  if (shift == 0) return high;
  const uint64_t next = first + 8;
  const uint32_t low = next >= first && next < size ? bits[next] : 0u;
  return high << shift | low >> (8 - shift);
}

// `count` (<= 32) bits at bit address `address`, most significant first; zero bits past `size` bytes.
uint32_t ReadBits32(const uint8_t* bits, std::size_t size, uint64_t address, uint32_t count) {
  if (count == 0) return 0;
  // Eight bytes from the first cover any 32 bits at any bit offset.
  const uint64_t window = LoadBig64(bits, size, address >> 3) << (address & 7u);
  return static_cast<uint32_t>(window >> (64 - count));
}

// Set bits of a 64-bit word.
uint32_t PopCount64(uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555u);
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<uint32_t>((v * 0x0101010101010101u) >> 56);
}

// Set bits of a 64-bit word: the processor's count instruction where the caller is compiled for it
// (HwCount), else PopCount64.
template <bool HwCount>
[[gnu::always_inline]] inline uint32_t Ones(uint64_t v) {
  if constexpr (HwCount) {
    return static_cast<uint32_t>(__builtin_popcountll(v));
  } else {
    return PopCount64(v);
  }
}

// A 128-bit value as two words, most significant first (bit position 0 is the top bit of `high`).
struct Bits128 {
  uint64_t high, low;
};
Bits128 Mask128(uint32_t k) {
  k = std::min(k, 128u);
  const uint64_t all = ~uint64_t{0};
  return {k == 0 ? 0 : k >= 64 ? all : all << (64 - k), k <= 64 ? 0 : k == 128 ? all : all << (128 - k)};
}
Bits128 FromWords(const uint32_t w[4]) {
  return {uint64_t{w[0]} << 32 | w[1], uint64_t{w[2]} << 32 | w[3]};
}

// The keys of one channel's run around local frame f (frameMask = its first f bits): keys before, keys in
// all, the position of the last key before f (-1 when none) and of the first at or after f, counting the
// positions past the run as keys (128 when none).
struct KeyCounts {
  uint32_t before, total;
  int32_t last, first;
};
template <bool HwCount = false>
[[gnu::always_inline]] inline KeyCounts CountKeys(Bits128 keys, Bits128 setMask, Bits128 frameMask) {
  const Bits128 before{keys.high & frameMask.high, keys.low & frameMask.low};
  const Bits128 after{~setMask.high | (keys.high & ~frameMask.high),
                      ~setMask.low | (keys.low & ~frameMask.low)};
  KeyCounts c{};
  c.before = Ones<HwCount>(before.high) + Ones<HwCount>(before.low);
  c.total = Ones<HwCount>(keys.high) + Ones<HwCount>(keys.low);
  c.last = before.low != 0    ? 127 - std::countr_zero(before.low)
           : before.high != 0 ? 63 - std::countr_zero(before.high)
                              : -1;
  c.first = after.high != 0  ? std::countl_zero(after.high)
            : after.low != 0 ? 64 + std::countl_zero(after.low)
                             : 128;
  return c;
}

// The fraction of the way from the key before frame f + x to the key after it.
float KeyFraction(const KeyCounts& c, uint32_t f, float x) {
  return (static_cast<float>(static_cast<int32_t>(f) - c.last - 1) + x)
         / static_cast<float>(c.first - c.last);
}

// `count` (<= 64) bits as ReadBits32 reads them.
uint64_t ReadBits64(const uint8_t* bits, std::size_t size, uint64_t address, uint32_t count) {
  if (count <= 32) return ReadBits32(bits, size, address, count);
  const uint32_t high = count - 32;
  return uint64_t{ReadBits32(bits, size, address, high)} << 32 | ReadBits32(bits, size, address + high, 32);
}

// Fields of one component of a packing-format word, read from its x position (bits 31 / 30-27 / 26-22).
struct ComponentFields {
  uint32_t s, e, m;
  uint32_t Width() const { return s + e + m; }
};
[[gnu::always_inline]] inline ComponentFields XFields(uint32_t packing) {
  return {(packing >> 31) & 1u, (packing >> 27) & 15u, (packing >> 22) & 31u};
}
[[gnu::always_inline]] inline ComponentFields Fields(uint32_t packing, uint32_t component) {
  return XFields(packing << (10u * component));
}

// Bits of one stored value of `kind` under `packing`: three components, one for user channels.
[[gnu::always_inline]] inline uint32_t PackedWidth(uint32_t packing, uint32_t kind) {
  if (kind == kU) return Fields(packing, 0).Width();
  return Fields(packing, 0).Width() + Fields(packing, 1).Width() + Fields(packing, 2).Width();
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
  uint64_t packings;         // from the block start; 0 when not bit-packed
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
    const uint32_t packingField = header.U32(kPackingSpecsField);
    packed = packingField != 0;
    packings = packed ? kPackingSpecsField + packingField : 0;
    tables = LayoutIndexTables(constantCounts, animatedCounts);
  }

  uint32_t AnimatedTotal() const {
    return animatedCounts[0] + animatedCounts[1] + animatedCounts[2] + animatedCounts[3];
  }
  // Packing words: the shared constant packing of a kind, then one per animated channel, kind after kind.
  uint32_t PackingIndex(uint32_t kind) const {
    uint32_t index = 0;
    for (uint32_t k = 0; k < kind; ++k) index += 1 + animatedCounts[k];
    return index;
  }
  uint32_t ConstantPacking(uint32_t kind) const {
    return header.U32(packings + 4 * uint64_t{PackingIndex(kind)});
  }
  uint32_t AnimatedPacking(uint32_t kind, uint32_t channel) const {
    return header.U32(packings + 4 * (uint64_t{PackingIndex(kind)} + 1 + channel));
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
template <uint32_t Kind, bool Packed>
[[gnu::always_inline]] inline Value ReadValue(Bytes from, uint32_t packing, uint64_t cursor) {
  Value out{{0.0f, 0.0f, 0.0f, 0.0f}};
  if constexpr (Packed) {
    if constexpr (Kind == kR) {
      Quat q;
      DecodePackedQuat(&q, from.data, from.size, cursor, packing);
      out = {{q[0], q[1], q[2], q[3]}};
    } else if constexpr (Kind == kU) {
      out.v[0] = DecodePackedFloat(from.data, from.size, cursor, packing, nullptr);
    } else {
      Vec<3> v;
      DecodePackedVector3(&v, from.data, from.size, cursor, packing);
      out = {{v[0], v[1], v[2], 0.0f}};
    }
  } else if constexpr (Kind == kR) {
    const Quat q = from.Smallest3(cursor);
    out = {{q[0], q[1], q[2], q[3]}};
  } else if constexpr (Kind == kU) {
    out.v[0] = from.F32(cursor);
  } else {
    out = {{from.F32(cursor), from.F32(cursor + 4), from.F32(cursor + 8), 0.0f}};
  }
  return out;
}

template <uint32_t Kind>
void Store(Joint* joints, float* channels, uint32_t index, const Value& value) {
  if constexpr (Kind == kR) {
    joints[index].rotation = Quat(value.v[0], value.v[1], value.v[2], value.v[3]);
  } else if constexpr (Kind == kT) {
    Vec<3>& t = joints[index].translation;
    t[0] = value.v[0];
    t[1] = value.v[1];
    t[2] = value.v[2];
  } else if constexpr (Kind == kS) {
    joints[index].scale = Vec<4>(value.v[0], value.v[1], value.v[2], 1.0f);
  } else {
    channels[index] = value.v[0];
  }
}

// The value between previous (fraction 0) and next (fraction 1) as the kind interpolates.
template <uint32_t Kind>
[[gnu::always_inline]] inline Value Interpolate(Value previous, const Value& next, float x) {
  Value r{{0.0f, 0.0f, 0.0f, 0.0f}};
  if constexpr (Kind == kR) {
    float d = previous.v[0] * next.v[0] + previous.v[1] * next.v[1] + previous.v[2] * next.v[2]
              + previous.v[3] * next.v[3];
    if (d < 0.0f) {
      previous = {{-previous.v[0], -previous.v[1], -previous.v[2], -previous.v[3]}};
      d = -d;
    }
    float wp = 1.0f - x, wn = x;
    if (d < 0.999f) {
      const float theta = std::acos(d);
      const float s = std::sin(theta);
      wp = std::sin((1.0f - x) * theta) / s;
      wn = std::sin(x * theta) / s;
    }
    r = {{next.v[0] * wn + previous.v[0] * wp, next.v[1] * wn + previous.v[1] * wp,
          next.v[2] * wn + previous.v[2] * wp, next.v[3] * wn + previous.v[3] * wp}};
  } else if constexpr (Kind == kU) {
    r.v[0] = (1.0f - x) * previous.v[0] + x * next.v[0];
  } else {
    r = {{previous.v[0] + (next.v[0] - previous.v[0]) * x, previous.v[1] + (next.v[1] - previous.v[1]) * x,
          previous.v[2] + (next.v[2] - previous.v[2]) * x, 0.0f}};
  }
  return r;
}

}  // namespace

float DecodePackedFloat(const uint8_t* bits, std::size_t size, uint64_t address, uint32_t packing,
                        uint32_t* width) {
  const ComponentFields c = XFields(packing);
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
                         uint32_t packing) {
  for (int i = 0; i < 3; ++i) {
    uint32_t width = 0;
    (*out)[i] = DecodePackedFloat(bits, size, address, packing, &width);
    address += width;
    packing <<= 10;
  }
}

void DecodePackedQuat(Quat* out, const uint8_t* bits, std::size_t size, uint64_t address, uint32_t packing) {
  Vec<3> abc;
  DecodePackedVector3(&abc, bits, size, address, packing);
  const float sum = std::min(1.0f, abc[0] * abc[0] + abc[1] * abc[1] + abc[2] * abc[2]);
  const uint32_t dropped = packing & 3u;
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
  const Bits128 b = FromWords(words);
  return PopCount64(b.high) + PopCount64(b.low);
}

uint32_t CountLeadingZeros(uint32_t word) {
  return static_cast<uint32_t>(std::countl_zero(word));
}

float FindKeyInterval(uint64_t* previous, uint64_t* next, uint32_t f, float x, const uint32_t setMask[4],
                      const uint32_t frameMask[4], uint64_t keySize, const uint8_t* bits, std::size_t size,
                      uint64_t bitOffset, uint64_t initialCursor, uint64_t intraCursor,
                      uint64_t nextInitialCursor, uint32_t* keyCount) {
  const Bits128 set = FromWords(setMask);
  Bits128 keys{0, 0};
  if (set.high != 0 || set.low != 0) {  // an empty run (n = 0) reads nothing
    keys.high = ReadBitsAt64(bits, size, bitOffset) & set.high;
    keys.low = ReadBitsAt64(bits, size, bitOffset + 64) & set.low;
  }
  const KeyCounts c = CountKeys(keys, set, FromWords(frameMask));
  *previous = c.before > 0 ? intraCursor + keySize * (c.before - 1) : initialCursor;
  *next = c.total == c.before ? nextInitialCursor : intraCursor + keySize * c.before;
  if (keyCount != nullptr) *keyCount = c.total;
  return KeyFraction(c, f, x);
}

namespace {

// The frame set's part every channel of the set shares.
struct SetRuns {
  Bytes set;
  FrameSetLayout layout;
  Bits128 setMask, frameMask;
  uint32_t n, f;
  float x;
};

// The constant channels of one kind.
template <uint32_t Kind, bool Packed>
void DecodeConstants(Joint* joints, float* channels, const HeaderView& h) {
  const uint32_t packing = Packed ? h.ConstantPacking(Kind) : 0;
  const uint64_t step = Packed ? PackedWidth(packing, Kind) : kDefaultValueBytes[Kind];
  uint64_t cursor = Packed ? h.constantData[Kind] * 8 : h.constantData[Kind];
  for (uint32_t i = 0; i < h.constantCounts[Kind]; ++i, cursor += step)
    Store<Kind>(joints, channels, h.Index(Kind, i), ReadValue<Kind, Packed>(h.header, packing, cursor));
}

// The animated channels of one kind, whose key runs start at *bitOffset (moved past them).
template <uint32_t Kind, bool Packed>
void DecodeAnimated(Joint* joints, float* channels, const HeaderView& h, const SetRuns& r,
                    uint64_t* bitOffset) {
  const uint64_t unit = Packed ? 8 : 1;  // cursors: bits or bytes
  uint64_t initial = r.layout.initial[Kind] * unit, intra = r.layout.intra[Kind] * unit;
  uint64_t nextInitial = r.layout.nextInitial[Kind] * unit;
  const uint64_t packings = Packed ? h.packings + 4 * (uint64_t{h.PackingIndex(Kind)} + 1) : 0;
  for (uint32_t c = 0; c < h.animatedCounts[Kind]; ++c, *bitOffset += r.n) {
    const uint32_t packing = Packed ? h.header.U32(packings + 4 * uint64_t{c}) : 0;
    const uint64_t keySize = Packed ? PackedWidth(packing, Kind) : kDefaultValueBytes[Kind];
    // The run's bits: none when n = 0, the second word only past 64 frames.
    Bits128 keys{0, 0};
    if (r.n > 0) keys.high = ReadBitsAt64(r.set.data, r.set.size, *bitOffset) & r.setMask.high;
    if (r.n > 64) keys.low = ReadBitsAt64(r.set.data, r.set.size, *bitOffset + 64) & r.setMask.low;
    const KeyCounts counts = CountKeys(keys, r.setMask, r.frameMask);
    const uint64_t previous = counts.before > 0 ? intra + keySize * (counts.before - 1) : initial;
    const uint64_t next = counts.total == counts.before ? nextInitial : intra + keySize * counts.before;
    const Value a = ReadValue<Kind, Packed>(r.set, packing, previous);
    const Value b = ReadValue<Kind, Packed>(r.set, packing, next);
    Store<Kind>(joints, channels, h.Index(4 + Kind, c),
                Interpolate<Kind>(a, b, KeyFraction(counts, r.f, r.x)));
    initial += keySize;
    intra += keySize * counts.total;
    nextInitial += keySize;
  }
}

template <bool Packed>
void DecodeKinds(Joint* joints, float* channels, const HeaderView& h, const uint8_t* frameSet,
                 std::size_t frameSetSize, uint32_t n, uint32_t f, float x) {
  DecodeConstants<kR, Packed>(joints, channels, h);
  DecodeConstants<kT, Packed>(joints, channels, h);
  DecodeConstants<kS, Packed>(joints, channels, h);
  if (channels != nullptr) DecodeConstants<kU, Packed>(joints, channels, h);
  if (h.frameSetCount < 2) return;  // one set: no animated channels

  const Bytes set{frameSet, frameSetSize};
  const SetRuns r{set, LayoutFrameSet(set, h.AnimatedTotal(), n), Mask128(n), Mask128(f), n, f, x};
  uint64_t bitOffset = r.layout.keyBits * 8;
  DecodeAnimated<kR, Packed>(joints, channels, h, r, &bitOffset);
  DecodeAnimated<kT, Packed>(joints, channels, h, r, &bitOffset);
  DecodeAnimated<kS, Packed>(joints, channels, h, r, &bitOffset);
  if (channels != nullptr)
    DecodeAnimated<kU, Packed>(joints, channels, h, r, &bitOffset);  // user channels come last
}

// ---- the vector path: four channels at a time ----
//
// Each kind's animated channels go through in batches. A first pass per channel finds the two keys around
// the frame and reads their stored fields into component-major lanes (smallest-three fields as floats,
// packed components decoded); a second pass turns four lanes at a time into values, interpolates and
// stores them. Every float operation is the one the scalar form does, in the same order, so the results
// are the same bits; the sines and arc cosines of the rotations that need them are the same library calls
// made per lane.

#if TRV_FRAME_SET_SSE

using detail::Select;
using detail::SlerpFour;

constexpr uint32_t kBatch = 64;  // channels per batch, a multiple of 4

struct Batch {
  alignas(16) float a[4][kBatch];     // the previous key, component-major
  alignas(16) float b[4][kBatch];     // the next key
  alignas(16) int32_t since[kBatch];  // the fraction (since + x) / span
  alignas(16) int32_t span[kBatch];
  alignas(16) int32_t dropA[kBatch];  // rotations: the dropped component of each key
  alignas(16) int32_t dropB[kBatch];
  // Translations and scales of the default encoding: each key's x, y, z and the float after them.
  alignas(16) float rowA[kBatch][4];
  alignas(16) float rowB[kBatch][4];
  uint16_t index[kBatch];  // the joint or channel indices, where they are not read from the header
  // Packed: each channel's plan (a ComponentPlan) for each component.
  const uint32_t* lanes[3][kBatch];
};

// Index i of a run of 16-bit indices in the host's order (the header's table where it is read in place,
// else Batch::index).
[[gnu::always_inline]] inline uint32_t IndexAt(const uint8_t* indices, uint32_t i) {
  uint16_t v;
  std::memcpy(&v, indices + 2 * i, 2);
  return v;
}

// Translations and scales of the default encoding go through as rows (one channel's x, y, z per vector);
// every other kind component-major.
template <uint32_t Kind, bool Packed>
constexpr bool kRows = !Packed && (Kind == kT || Kind == kS);

// One packed component from a window whose most significant bits hold it (at least `width` of them
// valid): DecodePackedFloat's arithmetic on the same integers.
[[gnu::always_inline]] inline float PackedComponent(uint64_t window, uint32_t s, uint32_t e, uint32_t m) {
  const uint32_t width = s + e + m;
  const uint64_t v = (window >> 1) >> (63 - width);  // 0 for width 0
  if (e > 0) {
    const int64_t biased =
        static_cast<int64_t>((v >> m) & ((uint64_t{1} << e) - 1)) + (128 - (int64_t{1} << (e - 1)));
    const uint64_t sign = (v >> (m + e)) & ((uint64_t{1} << s) - 1);
    uint64_t mantissa = v & ((uint64_t{1} << m) - 1);
    mantissa = m <= 23 ? mantissa << (23 - m) : mantissa >> (m - 23);
    const uint64_t word = biased >= 256 ? (sign << 31) | 0x7F800000u | 0x7FFFFFu
                                        : (sign << 31) | (static_cast<uint64_t>(biased) << 23) | mantissa;
    return biased < 0 ? 0.0f : std::bit_cast<float>(static_cast<uint32_t>(word));
  }
  if (m == 0) return 0.0f;
  const uint64_t limit = (uint64_t{1} << m) - 1;
  const float scale = static_cast<float>(limit);
  if (s == 0) return static_cast<float>(static_cast<int64_t>(v & limit)) / scale;
  const uint64_t field = v & ((uint64_t{1} << (m + 1)) - 1);
  const int64_t value = ((field >> m) & 1) != 0 ? static_cast<int64_t>(field) - (int64_t{1} << (m + 1))
                                                : static_cast<int64_t>(field);
  return static_cast<float>(value) / scale;
}

// How one packed component decodes: PackedComponent's arithmetic worked out for each of the 1024 formats
// (sign, exponent and mantissa widths) once. Fixed point and floats of at most 8 exponent and 23 mantissa
// bits (every exponent field value then lands inside 0..255) decode from the field's bits (`raw`, at most
// 32) four lanes at a time without a branch (DecodeLanes): the IEEE word of a float, the integer of a
// fixed-point value, one of the two kept (a float's fields are read with the mantissa's lowest bit at bit
// 23 - m, where the IEEE word wants it; fixed point's at bit 0). Any other floating format is `general`:
// PackedComponent gives the value and its bits go through as the raw bits of a float whose fields are the
// whole word.
struct ComponentPlan {
  // DecodeLanes's numbers, one meaning for floats and one for fixed point (the other half's result is
  // dropped, so its numbers there only have to be harmless):
  //   mask: floats, the exponent and mantissa fields in place (bits 23 - m to 22 + e); fixed point,
  //     the field's bits (none without mantissa bits).
  //   top: floats, the sign bit (bit 23 + e); fixed point with a sign bit, 2^m, the bit whose value is
  //     negative.
  //   isFloat: floats, all ones; fixed point, 0.
  //   offset: floats, (128 - 2^(e - 1)) << 23, the IEEE exponent's offset in place; fixed point, 2^m - 1
  //     (1 without mantissa bits) as a float, the divisor.
  alignas(16) uint32_t lanes[4];
  uint8_t width;    // s + e + m: the component's bits
  uint8_t rotate;   // raw = window rotated right by this: 64 - width (63 for width 0), less 23 - m
                    // for a float that is not general
  uint16_t format;  // the format's 10 bits: s, e (4), m (5)
  bool general;
};
enum PlanLane : uint32_t {
  kMask,
  kTop,
  kIsFloat,
  kOffset,
};
constexpr ComponentPlan PlanFormat(uint32_t format) {
  ComponentPlan p{};
  const uint32_t s = (format >> 9) & 1u, e = (format >> 5) & 15u, m = format & 31u;
  p.format = static_cast<uint16_t>(format);
  p.width = static_cast<uint8_t>(s + e + m);
  p.rotate = static_cast<uint8_t>(64 - std::max(p.width, uint8_t{1}));
  if (e == 0) {
    // v / (2^m - 1), v the m-bit field or, with a sign bit, the (m + 1)-bit two's complement: the field
    // minus twice its sign bit, modulo 2^32 (the field itself at 32 bits); no mantissa bits give +0
    // (0 / 1).
    p.lanes[kMask] = m == 0 ? 0u : static_cast<uint32_t>((uint64_t{1} << (s + m)) - 1);
    p.lanes[kTop] = m == 0 || s == 0 ? 0u : 1u << m;
    p.lanes[kOffset] = std::bit_cast<uint32_t>(m == 0 ? 1.0f : static_cast<float>((uint64_t{1} << m) - 1));
  } else if (e <= 8 && m <= 23) {
    // The IEEE word: the exponent and mantissa fields (in place as read) plus the exponent's offset, and
    // the sign bit (raw's bit 23 + e, when there is one) above them.
    p.rotate = static_cast<uint8_t>(p.rotate - (23 - m));
    p.lanes[kMask] = ((1u << (e + m)) - 1) << (23 - m);
    p.lanes[kTop] = s << (23 + e);
    p.lanes[kIsFloat] = ~0u;
    p.lanes[kOffset] = (128u - (1u << (e - 1))) << 23;
  } else {
    // The float's own bits.
    p.general = true;
    p.lanes[kMask] = ~0u;
    p.lanes[kIsFloat] = ~0u;
  }
  return p;
}
constexpr auto kComponentPlans = [] {
  std::array<ComponentPlan, 1024> plans{};
  for (uint32_t format = 0; format < 1024; ++format) plans[format] = PlanFormat(format);
  return plans;
}();

// The plans of a channel's Count (1 or 3) components, the bits of one key, how far each component lies
// from the end of a 64-bit window holding the key at its top, and whether any component is general.
template <uint32_t Count>
struct ChannelPlan {
  const ComponentPlan* c[Count];
  uint32_t rotate[Count];  // the component's ComponentPlan::rotate less its start (modulo 2^32, which
                           // std::rotr takes modulo 64)
  uint32_t drop;           // rotations: the dropped component
  uint32_t keyBits;
  bool general;
};
template <uint32_t Count>
[[gnu::always_inline]] inline ChannelPlan<Count> PlanChannel(uint32_t packing) {
  ChannelPlan<Count> plan;  // every field set below
  plan.drop = packing & 3u;
  plan.keyBits = 0;
  bool general = false;
#pragma GCC unroll 4
  for (uint32_t k = 0; k < Count; ++k, packing <<= 10) {
    plan.c[k] = &kComponentPlans[packing >> 22];
    plan.rotate[k] = plan.c[k]->rotate - plan.keyBits;
    plan.keyBits += plan.c[k]->width;
    general |= plan.c[k]->general;
  }
  plan.general = general;
  return plan;
}

// Four components from their raw bits and their plans' lanes (the four numbers of ComponentPlan::lanes
// as four vectors, lane by lane): PackedComponent's results. The fixed-point integer is converted and
// divided as the scalar form does it.
inline __m128 DecodeLanes(__m128i raw, const __m128i lanes[4]) {
  const __m128i field = _mm_and_si128(raw, lanes[kMask]);
  const __m128i top = _mm_and_si128(raw, lanes[kTop]);
  const __m128i signless = _mm_cmpeq_epi32(top, _mm_setzero_si128());
  const __m128i word = _mm_or_si128(_mm_add_epi32(field, lanes[kOffset]),
                                    _mm_andnot_si128(signless, _mm_set1_epi32(INT32_MIN)));
  const __m128i isFloat = lanes[kIsFloat];
  // A float lane's divisor gets 1's exponent bits: finite and not 0, its quotient dropped.
  const __m128i divisor =
      _mm_or_si128(lanes[kOffset], _mm_and_si128(isFloat, _mm_castps_si128(_mm_set1_ps(1.0f))));
  const __m128i value = _mm_sub_epi32(field, _mm_add_epi32(top, top));
  const __m128 fixed = _mm_div_ps(_mm_cvtepi32_ps(value), _mm_castsi128_ps(divisor));
  return Select(_mm_castsi128_ps(isFloat), _mm_castsi128_ps(word), fixed);
}

// The four plan vectors of lanes [lane, lane + 4) of one component's ComponentPlan::lanes: the same
// plan's numbers in every lane when the four channels share a format, otherwise the four rows
// transposed.
[[gnu::always_inline]] inline void LoadPlanLanes(__m128i out[4], const uint32_t* const* rows, uint32_t lane) {
  const uint32_t* first = rows[lane];
  if (rows[lane + 1] == first && rows[lane + 2] == first && rows[lane + 3] == first) {
    const __m128i plan = _mm_load_si128(reinterpret_cast<const __m128i*>(first));
    out[0] = _mm_shuffle_epi32(plan, _MM_SHUFFLE(0, 0, 0, 0));
    out[1] = _mm_shuffle_epi32(plan, _MM_SHUFFLE(1, 1, 1, 1));
    out[2] = _mm_shuffle_epi32(plan, _MM_SHUFFLE(2, 2, 2, 2));
    out[3] = _mm_shuffle_epi32(plan, _MM_SHUFFLE(3, 3, 3, 3));
    return;
  }
  __m128 v[4];
#pragma GCC unroll 4
  for (uint32_t l = 0; l < 4; ++l) v[l] = _mm_load_ps(reinterpret_cast<const float*>(rows[lane + l]));
  _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
#pragma GCC unroll 4
  for (uint32_t l = 0; l < 4; ++l) out[l] = _mm_castps_si128(v[l]);
}

// Lanes [lane, lane + 4) of Count components of raw bits in `fields` (as ReadPacked left them) decoded
// in place with the channels' plans.
template <uint32_t Count>
[[gnu::always_inline]] inline void DecodePackedLanes(float (*a)[kBatch], float (*b)[kBatch],
                                                     const uint32_t* const (*rows)[kBatch], uint32_t lane) {
#pragma GCC unroll 4
  for (uint32_t k = 0; k < Count; ++k) {
    __m128i plan[4];
    LoadPlanLanes(plan, rows[k], lane);
    _mm_store_ps(a[k] + lane,
                 DecodeLanes(_mm_load_si128(reinterpret_cast<const __m128i*>(a[k] + lane)), plan));
    if (b != nullptr)
      _mm_store_ps(b[k] + lane,
                   DecodeLanes(_mm_load_si128(reinterpret_cast<const __m128i*>(b[k] + lane)), plan));
  }
}

// The raw bits of `Count` (1 or 3) packed components at bit address `address` into out[0][lane],
// out[1][lane], ...: the field's bits where ComponentPlan::rotate puts them (the bits around them are the
// key's other bits or zero, which DecodeLanes masks off), or a general component's float. One 8-byte read
// covers a key of at most 57 bits.
template <uint32_t Count, typename Source>
[[gnu::always_inline]] inline void ReadPacked(float (*out)[kBatch], uint32_t lane, const Source& from,
                                              const ChannelPlan<Count>& plan, uint64_t address) {
  if (plan.general) [[unlikely]] {
    for (uint32_t k = 0; k < Count; ++k) {
      const ComponentPlan& c = *plan.c[k];
      const uint64_t window = from.Big64(address >> 3) << (address & 7u);
      out[k][lane] = c.general ? PackedComponent(window, c.format >> 9, (c.format >> 5) & 15u, c.format & 31u)
                               : std::bit_cast<float>(static_cast<uint32_t>(std::rotr(window, c.rotate)));
      address += c.width;
    }
    return;
  }
  if (plan.keyBits <= 57) {
    const uint64_t window = from.Big64(address >> 3) << (address & 7u);
#pragma GCC unroll 4
    for (uint32_t k = 0; k < Count; ++k)
      out[k][lane] =
          std::bit_cast<float>(static_cast<uint32_t>(std::rotr(window, static_cast<int>(plan.rotate[k]))));
    return;
  }
#pragma GCC unroll 4
  for (uint32_t k = 0; k < Count; ++k) {
    const uint64_t window = from.Big64(address >> 3) << (address & 7u);
    out[k][lane] = std::bit_cast<float>(static_cast<uint32_t>(std::rotr(window, plan.c[k]->rotate)));
    address += plan.c[k]->width;
  }
}

template <uint32_t Kind>
using KindPlan = ChannelPlan<Kind == kU ? 1 : 3>;

// ---- what a bit-packed header gives, kept in the caller's plan area between calls ----
//
// The plans of a bit-packed block's animated channels and the values of its constant channels follow from
// its header alone. When the caller hands over a plan area, a call whose header is not the area's key
// writes a copy of the header's bytes there as the key and decodes as without an area; the next call with a
// header of the key's bytes works the plans out next to the key, and the calls after it use them. Any
// other header (a block changed in place or another block at the same address included) takes the area
// over as a new key. So a header that comes back to its area costs the working out once, and headers that
// take turns at one area cost a copy of their bytes each.
//
// Plan area layout (16-byte aligned; offsets from its start; PlanLayout gives the offsets of the rest):
//   0    tag (u64): kKeyTag once the key is written, kPlansTag once everything after it is written too,
//        anything else before
//   8    key size (u32): the header's size in bytes
//   12   one byte per kind: whether each of its animated channels is plain (ChannelSteps::Plain)
//   16   key: the header's bytes, up to a multiple of 16
//   ...  ChannelSteps of every animated channel, kind after kind, up to a multiple of 16
//   ...  GroupPlan of every four animated channels, kind after kind (a kind's last group repeats its last
//        channel in the lanes past it)
//   ...  each constant channel's value as DecodeConstantsFour computes it (16 bytes), kind after kind

// "hdrplans" and "hdrkeyed": every byte nonzero, so a copy that starts anywhere in bytes 1-7 of a cleared
// tag leaves it cleared, and the first four are not "40AE", so a header copied to the area's start never
// reads as either.
constexpr uint64_t kPlansTag = 0x736E616C70726468u;
constexpr uint64_t kKeyTag = 0x646579656B726468u;
static_assert(static_cast<uint32_t>(kPlansTag) != kAnimationBlockTag
              && static_cast<uint32_t>(kKeyTag) != kAnimationBlockTag);

struct PlanAreaHead {
  uint64_t tag;
  uint32_t keySize;
  uint8_t plain[4];
};
static_assert(sizeof(PlanAreaHead) == 16 && offsetof(PlanAreaHead, keySize) == 8
              && offsetof(PlanAreaHead, plain) == 12);

// How one animated channel's keys are read: ReadPacked's numbers for its ChannelPlan.
struct ChannelSteps {
  uint8_t rotate[3];  // ChannelPlan::rotate modulo 64
  uint8_t start[3];   // the component's first bit in the key
  uint8_t keyBits;    // at most 3 × 47
  uint8_t general;
  // No general component and one 8-byte read covers the key.
  bool Plain() const { return general == 0 && keyBits <= 57; }
};
static_assert(sizeof(ChannelSteps) == 8);

// What the four lanes of one component are: DecodeLanes's two halves, or only one of them.
enum LaneForm : uint8_t { kMixedLanes, kFixedLanes, kFloatLanes };

// Four channels' plan vectors: each component's ComponentPlan::lanes other than kIsFloat transposed (lane
// l the numbers of the group's channel l), which lanes are floats, each component's LaneForm and, for
// rotations, the dropped components.
struct GroupPlan {
  __m128i lanes[3][3];  // component, then kMask, kTop, kOffset
  uint8_t floats[3];    // bit l: lane l of the component is a float
  uint8_t form[3];      // LaneForm
  uint8_t drop[4];
};
static_assert(sizeof(GroupPlan) == 160 && alignof(GroupPlan) == 16);

// Where the parts of a header's plans lie in a plan area, from the header's counts.
struct PlanLayout {
  uint32_t firstChannel[4], firstGroup[4], firstConstant[4];
  uint64_t steps, groups, constants, end;
};
PlanLayout LayOutPlans(const HeaderView& h) {
  PlanLayout l{};
  uint32_t channels = 0, groups = 0, constants = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    l.firstChannel[k] = channels;
    l.firstGroup[k] = groups;
    l.firstConstant[k] = constants;
    channels += h.animatedCounts[k];
    groups += (h.animatedCounts[k] + 3) / 4;
    constants += h.constantCounts[k];
  }
  l.steps = sizeof(PlanAreaHead) + RoundUp(h.header.size, 16);
  l.groups = l.steps + RoundUp(uint64_t{channels} * sizeof(ChannelSteps), 16);
  l.constants = l.groups + uint64_t{groups} * sizeof(GroupPlan);
  l.end = l.constants + uint64_t{constants} * sizeof(__m128);
  return l;
}

// A header's plans in a plan area.
struct KeptPlans {
  const ChannelSteps* steps;
  const GroupPlan* groups;
  const __m128* constants;
  PlanLayout layout;
  bool plain[4];
};

// The plan vectors of one component of a group, as DecodeLanes takes them.
[[gnu::always_inline]] inline void GroupLanes(__m128i out[4], const GroupPlan& g, uint32_t k) {
  const __m128i bit = _mm_setr_epi32(1, 2, 4, 8);
  out[kMask] = g.lanes[k][0];
  out[kTop] = g.lanes[k][1];
  out[kIsFloat] = _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(g.floats[k]), bit), bit);
  out[kOffset] = g.lanes[k][2];
}

// DecodeLanes where every lane is fixed point (kFixedLanes) or every lane a float (kFloatLanes, general
// ones included: their numbers leave the raw bits as they are): the half it keeps, the same operations.
template <LaneForm Form>
[[gnu::always_inline]] inline __m128 DecodeLanesAs(__m128i raw, const GroupPlan& g, uint32_t k) {
  const __m128i field = _mm_and_si128(raw, g.lanes[k][0]);
  const __m128i top = _mm_and_si128(raw, g.lanes[k][1]);
  if constexpr (Form == kFloatLanes) {
    const __m128i signless = _mm_cmpeq_epi32(top, _mm_setzero_si128());
    return _mm_castsi128_ps(_mm_or_si128(_mm_add_epi32(field, g.lanes[k][2]),
                                         _mm_andnot_si128(signless, _mm_set1_epi32(INT32_MIN))));
  } else {
    const __m128i value = _mm_sub_epi32(field, _mm_add_epi32(top, top));
    return _mm_div_ps(_mm_cvtepi32_ps(value), _mm_castsi128_ps(g.lanes[k][2]));
  }
}

// DecodePackedLanes with a group's kept plan vectors, as their forms allow.
template <uint32_t Count>
[[gnu::always_inline]] inline void DecodeKeptLanes(float (*a)[kBatch], float (*b)[kBatch], const GroupPlan& g,
                                                   uint32_t lane) {
#pragma GCC unroll 4
  for (uint32_t k = 0; k < Count; ++k) {
    const __m128i rawA = _mm_load_si128(reinterpret_cast<const __m128i*>(a[k] + lane));
    const __m128i rawB = _mm_load_si128(reinterpret_cast<const __m128i*>(b[k] + lane));
    if (g.form[k] == kFixedLanes) {
      _mm_store_ps(a[k] + lane, DecodeLanesAs<kFixedLanes>(rawA, g, k));
      _mm_store_ps(b[k] + lane, DecodeLanesAs<kFixedLanes>(rawB, g, k));
    } else if (g.form[k] == kFloatLanes) {
      _mm_store_ps(a[k] + lane, DecodeLanesAs<kFloatLanes>(rawA, g, k));
      _mm_store_ps(b[k] + lane, DecodeLanesAs<kFloatLanes>(rawB, g, k));
    } else {
      __m128i lanes[4];
      GroupLanes(lanes, g, k);
      _mm_store_ps(a[k] + lane, DecodeLanes(rawA, lanes));
      _mm_store_ps(b[k] + lane, DecodeLanes(rawB, lanes));
    }
  }
}

// A group's dropped components as four 32-bit lanes.
[[gnu::always_inline]] inline __m128i GroupDrop(const GroupPlan& g) {
  uint32_t bytes;
  std::memcpy(&bytes, g.drop, 4);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int32_t>(bytes)), zero), zero);
}

// ReadPacked for a channel whose steps are kept: one 8-byte read per key of at most 57 bits, else one per
// component; a channel with a general component through its ChannelPlan (made from `packing`).
template <uint32_t Count, typename Source>
[[gnu::always_inline]] inline void ReadPackedKept(float (*out)[kBatch], uint32_t lane, const Source& from,
                                                  const ChannelSteps& steps, uint32_t packing,
                                                  uint64_t address) {
  if (steps.general != 0) [[unlikely]] {
    ReadPacked(out, lane, from, PlanChannel<Count>(packing), address);
    return;
  }
  if (steps.keyBits <= 57) {
    const uint64_t window = from.Big64(address >> 3) << (address & 7u);
#pragma GCC unroll 4
    for (uint32_t k = 0; k < Count; ++k)
      out[k][lane] = std::bit_cast<float>(static_cast<uint32_t>(std::rotr(window, steps.rotate[k])));
    return;
  }
#pragma GCC unroll 4
  for (uint32_t k = 0; k < Count; ++k) {
    const uint64_t at = address + steps.start[k];
    const uint64_t window = from.Big64(at >> 3) << (at & 7u);
    out[k][lane] = std::bit_cast<float>(
        static_cast<uint32_t>(std::rotr(window, static_cast<int>(steps.rotate[k] + steps.start[k]))));
  }
}

// The stored fields of one key of `Kind` at a cursor into lane `lane`: smallest-three fields as floats
// with the dropped index, packed components decoded, raw floats as they are.
template <uint32_t Kind, bool Packed, typename Source>
[[gnu::always_inline]] inline void ReadFields(float (*out)[kBatch], int32_t* drop, uint32_t lane,
                                              const Source& from, const KindPlan<Kind>& plan,
                                              uint64_t cursor) {
  if constexpr (Packed) {
    ReadPacked(out, lane, from, plan, cursor);
    if constexpr (Kind == kR) drop[lane] = static_cast<int32_t>(plan.drop);
  } else if constexpr (Kind == kR) {
    // The 48 bits' low and high words as they are; DecodeRotations takes the fields out of them.
    const uint64_t bits = from.Big64(cursor) >> 16;
    out[0][lane] = std::bit_cast<float>(static_cast<uint32_t>(bits));
    out[1][lane] = std::bit_cast<float>(static_cast<uint32_t>(bits >> 32));
    static_cast<void>(drop);
  } else {
    for (uint32_t k = 0; k < (Kind == kU ? 1u : 3u); ++k) out[k][lane] = from.F32(cursor + 4 * k);
  }
}

// Four rotations from their three kept components (abc) and dropped indices: the missing component put
// in its place.
inline void PlaceMissing(__m128 q[4], __m128 a, __m128 b, __m128 c, __m128 missing, __m128i drop) {
  const __m128 e0 = _mm_castsi128_ps(_mm_cmpeq_epi32(drop, _mm_setzero_si128()));
  const __m128 e1 = _mm_castsi128_ps(_mm_cmpeq_epi32(drop, _mm_set1_epi32(1)));
  const __m128 e2 = _mm_castsi128_ps(_mm_cmpeq_epi32(drop, _mm_set1_epi32(2)));
  const __m128 e3 = _mm_castsi128_ps(_mm_cmpeq_epi32(drop, _mm_set1_epi32(3)));
  q[0] = Select(e0, missing, a);
  q[1] = Select(e0, a, Select(e1, missing, b));
  q[2] = Select(_mm_or_ps(e0, e1), b, Select(e2, missing, c));
  q[3] = Select(e3, missing, c);
}

// Four rotations from lanes [lane, lane + 4) of `fields` (as ReadFields left them); packed, with the four
// dropped components `drop`.
template <bool Packed>
inline void DecodeRotations(__m128 q[4], const float (*fields)[kBatch], __m128i drop, uint32_t lane) {
  const __m128 one = _mm_set1_ps(1.0f);
  if constexpr (Packed) {
    const __m128 a = _mm_load_ps(fields[0] + lane), b = _mm_load_ps(fields[1] + lane);
    const __m128 c = _mm_load_ps(fields[2] + lane);
    const __m128i d = drop;
    // sqrt(1 - min(1, a² + b² + c²)); _mm_min_ps(s, 1) is std::min(1.0f, s), NaN included.
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)), _mm_mul_ps(c, c));
    PlaceMissing(q, a, b, c, _mm_sqrt_ps(_mm_sub_ps(one, _mm_min_ps(sum, one))), d);
  } else {
    // Fields of the 48 bits: high word bits 0-14, low word bits 17-31 and 2-16, the dropped index in bits
    // 0-1; each field converted as the integer it is.
    const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(fields[0] + lane));
    const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(fields[1] + lane));
    const __m128i field = _mm_set1_epi32(0x7FFF);
    const __m128i d = _mm_and_si128(low, _mm_set1_epi32(3));
    __m128 a = _mm_cvtepi32_ps(_mm_and_si128(high, field));
    __m128 b = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(low, 17), field));
    __m128 c = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(low, 2), field));
    const __m128 offset = _mm_set1_ps(kSmallest3Offset), scale = _mm_set1_ps(23169.768f);
    a = _mm_div_ps(_mm_sub_ps(a, offset), scale);
    b = _mm_div_ps(_mm_sub_ps(b, offset), scale);
    c = _mm_div_ps(_mm_sub_ps(c, offset), scale);
    // sqrt(max(0, 1 - a² - b² - c²)); _mm_max_ps(r, 0) is std::max(0.0f, r), NaN included.
    const __m128 r =
        _mm_sub_ps(_mm_sub_ps(_mm_sub_ps(one, _mm_mul_ps(a, a)), _mm_mul_ps(b, b)), _mm_mul_ps(c, c));
    PlaceMissing(q, a, b, c, _mm_sqrt_ps(_mm_max_ps(r, _mm_setzero_ps())), d);
  }
}

// Stores four interpolated values of `Kind` (component-major in v) to their joints or channels.
template <uint32_t Kind>
inline void StoreFour(Joint* joints, float* channels, const uint8_t* indices, uint32_t lanes, __m128 v[4]) {
  if constexpr (Kind == kU) {
    alignas(16) float out[4];
    _mm_store_ps(out, v[0]);
    for (uint32_t l = 0; l < lanes; ++l) channels[IndexAt(indices, l)] = out[l];
  } else {
    if constexpr (Kind == kS) v[3] = _mm_set1_ps(1.0f);
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    auto store = [&](uint32_t l) {
      Joint& joint = joints[IndexAt(indices, l)];
      float* to = Kind == kR ? joint.rotation.P() : Kind == kT ? joint.translation.P() : joint.scale.P();
      if constexpr (Kind == kT) {
        // x, y, z; the fourth translation float keeps its value.
        const __m128 keep = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
        _mm_storeu_ps(to, Select(keep, _mm_loadu_ps(to), v[l]));
      } else {
        _mm_storeu_ps(to, v[l]);
      }
    };
    if (lanes == 4) {
      store(0);
      store(1);
      store(2);
      store(3);
    } else {
      for (uint32_t l = 0; l < lanes; ++l) store(l);
    }
  }
}

// A translation or scale of the default encoding at byte `cursor` as a row: x, y, z and the float after
// them (whatever it is: never stored). Direct reads take the 16 bytes at once.
template <typename Source>
[[gnu::always_inline]] inline __m128 ReadRow(const Source& from, uint64_t cursor) {
  if constexpr (std::is_same_v<Source, Direct>) {
    return _mm_loadu_ps(reinterpret_cast<const float*>(from.data + cursor));
  } else {
    return _mm_setr_ps(from.F32(cursor), from.F32(cursor + 4), from.F32(cursor + 8), from.F32(cursor + 12));
  }
}

// Stores a row's x, y, z as a joint's translation (its fourth float keeps its value) or scale (fourth 1).
template <uint32_t Kind>
[[gnu::always_inline]] inline void StoreRow(Joint* joints, uint32_t index, __m128 v) {
  const __m128 fourth = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  if constexpr (Kind == kT) {
    float* to = joints[index].translation.P();
    _mm_storeu_ps(to, Select(fourth, _mm_loadu_ps(to), v));
  } else {
    _mm_storeu_ps(joints[index].scale.P(), Select(fourth, _mm_set1_ps(1.0f), v));
  }
}

// Four values of `Kind` (component-major in v, as StoreFour takes them) as the rows StoreKeptConstants
// stores: a rotation's x, y, z, w, a translation's x, y, z and 0 (its fourth float is never stored), a
// scale's x, y, z and 1, a user channel's value and three zeros.
template <uint32_t Kind>
inline void KeepFour(__m128* out, uint32_t lanes, __m128 v[4]) {
  if constexpr (Kind == kU) {
    alignas(16) float values[4];
    _mm_store_ps(values, v[0]);
    for (uint32_t l = 0; l < lanes; ++l) out[l] = _mm_set_ss(values[l]);
  } else {
    if constexpr (Kind == kS) v[3] = _mm_set1_ps(1.0f);
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    for (uint32_t l = 0; l < lanes; ++l) out[l] = v[l];
  }
}

// The constant channels of one kind, four at a time, stored to their joints or channels, or with `keep`
// not null (bit-packed only) kept there as KeepFour's rows.
template <uint32_t Kind, bool Packed>
[[gnu::always_inline]] inline void DecodeConstantsFour(Joint* joints, float* channels, const HeaderView& h,
                                                       Batch& batch, __m128* keep = nullptr) {
  constexpr uint32_t kCount = Kind == kU ? 1 : 3;
  KindPlan<Kind> plan{};
  __m128i lanes[kCount][4];  // packed: the plan of every lane
  if constexpr (Packed) {
    plan = PlanChannel<kCount>(h.ConstantPacking(Kind));
    for (uint32_t k = 0; k < kCount; ++k) {
      for (uint32_t j = 0; j < 4; ++j)
        lanes[k][j] = _mm_set1_epi32(static_cast<int32_t>(plan.c[k]->lanes[j]));
    }
  }
  const uint64_t step = Packed ? plan.keyBits : kDefaultValueBytes[Kind];
  uint64_t cursor = Packed ? h.constantData[Kind] * 8 : h.constantData[Kind];
  const uint32_t count = h.constantCounts[Kind];
  // Whether the values (8 bytes of reading past the last one's start included) and the index table lie
  // inside the header.
  const uint64_t end = cursor + step * count;
  const bool directValues = kDirectReads && (Packed ? (end + 7) / 8 : end) + 8 <= h.header.size;
  const bool directIndex = kDirectReads && h.tables.at[Kind] + 2 * uint64_t{count} <= h.header.size;
  const Direct header{h.header.data};
  if constexpr (kRows<Kind, Packed>) {
    for (uint32_t i = 0; i < count; ++i, cursor += step) {
      const uint32_t index = directIndex ? header.U16(h.tables.at[Kind] + 2 * uint64_t{i}) : h.Index(Kind, i);
      StoreRow<Kind>(joints, index, directValues ? ReadRow(header, cursor) : ReadRow(h.header, cursor));
    }
    return;
  }
  for (uint32_t start = 0; start < count; start += kBatch) {
    const uint32_t size = std::min(kBatch, count - start);
    for (uint32_t i = 0; i < size; ++i, cursor += step) {
      if (directValues) {
        ReadFields<Kind, Packed>(batch.a, batch.dropA, i, header, plan, cursor);
      } else {
        ReadFields<Kind, Packed>(batch.a, batch.dropA, i, h.header, plan, cursor);
      }
      if (!directIndex) batch.index[i] = static_cast<uint16_t>(h.Index(Kind, start + i));
    }
    const uint8_t* indices = directIndex ? h.header.data + h.tables.at[Kind] + 2 * uint64_t{start}
                                         : reinterpret_cast<const uint8_t*>(batch.index);
    for (uint32_t i = size; i % 4 != 0; ++i) {  // spare lanes, computed and never stored
      for (uint32_t k = 0; k < (Kind == kU ? 1u : 3u); ++k) batch.a[k][i] = batch.a[k][size - 1];
      if constexpr (Kind == kR) batch.dropA[i] = batch.dropA[size - 1];
    }
    for (uint32_t lane = 0; lane < size; lane += 4) {
      if constexpr (Packed) {
        for (uint32_t k = 0; k < kCount; ++k) {
          _mm_store_ps(
              batch.a[k] + lane,
              DecodeLanes(_mm_load_si128(reinterpret_cast<const __m128i*>(batch.a[k] + lane)), lanes[k]));
        }
      }
      __m128 v[4];
      if constexpr (Kind == kR) {
        DecodeRotations<Packed>(v, batch.a,
                                _mm_load_si128(reinterpret_cast<const __m128i*>(batch.dropA + lane)), lane);
      } else {
        for (int k = 0; k < 4; ++k)
          v[k] = k < (Kind == kU ? 1 : 3) ? _mm_load_ps(batch.a[k] + lane) : _mm_setzero_ps();
      }
      if (keep != nullptr) {
        KeepFour<Kind>(keep + start + lane, std::min(4u, size - lane), v);
      } else {
        StoreFour<Kind>(joints, channels, indices + 2 * lane, std::min(4u, size - lane), v);
      }
    }
  }
}

// The constant channels of one kind of a bit-packed header, stored from their kept rows.
template <uint32_t Kind>
[[gnu::always_inline]] inline void StoreKeptConstants(Joint* joints, float* channels, const HeaderView& h,
                                                      const KeptPlans& kept) {
  const uint32_t count = h.constantCounts[Kind];
  const __m128* values = kept.constants + kept.layout.firstConstant[Kind];
  const bool directIndex = kDirectReads && h.tables.at[Kind] + 2 * uint64_t{count} <= h.header.size;
  const Direct header{h.header.data};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = directIndex ? header.U16(h.tables.at[Kind] + 2 * uint64_t{i}) : h.Index(Kind, i);
    if constexpr (Kind == kR) {
      _mm_storeu_ps(joints[index].rotation.P(), values[i]);
    } else if constexpr (Kind == kT) {
      StoreRow<kT>(joints, index, values[i]);
    } else if constexpr (Kind == kS) {
      _mm_storeu_ps(joints[index].scale.P(), values[i]);
    } else {
      channels[index] = _mm_cvtss_f32(values[i]);
    }
  }
}

// Works out the plans of the bit-packed header `h`, the area's key, into `area` (16-byte aligned,
// layout.end bytes at least): the tag cleared first, the channels' steps, the groups' plan vectors and the
// constant values, the tag last.
void KeepPlans(uint8_t* area, const HeaderView& h, const PlanLayout& layout, Batch& batch) {
  auto* head = reinterpret_cast<PlanAreaHead*>(area);
  head->tag = 0;
  auto* steps = reinterpret_cast<ChannelSteps*>(area + layout.steps);
  auto* groups = reinterpret_cast<GroupPlan*>(area + layout.groups);
  const Direct header{h.header.data};
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t count = h.animatedCounts[k];
    const uint64_t packings = h.packings + 4 * (uint64_t{h.PackingIndex(k)} + 1);
    const bool directPackings = kDirectReads && packings + 4 * uint64_t{count} <= h.header.size;
    bool plain = true;
    // The plans of the current group's channels, by lane: the last channel again past the kind's end.
    const ComponentPlan* lanes[4][3];
    uint8_t drop[4];
    for (uint32_t c = 0; c < count; ++c) {
      const uint64_t at = packings + 4 * uint64_t{c};
      const uint32_t packing = directPackings ? header.U32(at) : h.header.U32(at);
      const ComponentPlan* x = &kComponentPlans[packing >> 22];
      const ComponentPlan* y = &kComponentPlans[(packing >> 12) & 1023u];
      const ComponentPlan* z = &kComponentPlans[(packing >> 2) & 1023u];
      // ChannelPlan's numbers: each component's rotate less its start (modulo 64), the key's bits.
      ChannelSteps& step = steps[layout.firstChannel[k] + c];
      step.start[0] = 0;
      step.start[1] = x->width;
      step.start[2] = static_cast<uint8_t>(x->width + y->width);
      step.rotate[0] = static_cast<uint8_t>(x->rotate & 63u);
      step.rotate[1] = static_cast<uint8_t>((y->rotate - step.start[1]) & 63u);
      step.rotate[2] = static_cast<uint8_t>((z->rotate - step.start[2]) & 63u);
      step.keyBits = static_cast<uint8_t>(k == kU ? x->width : step.start[2] + z->width);
      step.general = k == kU ? x->general : x->general || y->general || z->general;
      plain = plain && step.Plain();
      const uint32_t lane = c & 3u;
      lanes[lane][0] = x;
      lanes[lane][1] = y;
      lanes[lane][2] = z;
      drop[lane] = static_cast<uint8_t>(packing & 3u);
      if (lane != 3 && c + 1 != count) continue;
      for (uint32_t l = lane + 1; l < 4; ++l) {
        lanes[l][0] = x;
        lanes[l][1] = y;
        lanes[l][2] = z;
        drop[l] = drop[lane];
      }
      // Each component's ComponentPlan::lanes transposed, as LoadPlanLanes does it.
      GroupPlan& out = groups[layout.firstGroup[k] + c / 4];
#pragma GCC unroll 3
      for (uint32_t i = 0; i < 3; ++i) {
        __m128 v[4];
#pragma GCC unroll 4
        for (uint32_t l = 0; l < 4; ++l)
          v[l] = _mm_load_ps(reinterpret_cast<const float*>(lanes[l][i]->lanes));
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        out.lanes[i][0] = _mm_castps_si128(v[kMask]);
        out.lanes[i][1] = _mm_castps_si128(v[kTop]);
        out.lanes[i][2] = _mm_castps_si128(v[kOffset]);
        const auto floats = static_cast<uint8_t>(_mm_movemask_ps(v[kIsFloat]));
        out.floats[i] = floats;
        out.form[i] = floats == 0 ? kFixedLanes : floats == 15 ? kFloatLanes : kMixedLanes;
      }
      std::memcpy(out.drop, drop, 4);
    }
    head->plain[k] = plain ? 1 : 0;
  }
  auto* constants = reinterpret_cast<__m128*>(area + layout.constants);
  DecodeConstantsFour<kR, true>(nullptr, nullptr, h, batch, constants + layout.firstConstant[kR]);
  DecodeConstantsFour<kT, true>(nullptr, nullptr, h, batch, constants + layout.firstConstant[kT]);
  DecodeConstantsFour<kS, true>(nullptr, nullptr, h, batch, constants + layout.firstConstant[kS]);
  DecodeConstantsFour<kU, true>(nullptr, nullptr, h, batch, constants + layout.firstConstant[kU]);
  head->tag = kPlansTag;
}

// The plans of the bit-packed header `h` in `area` (areaSize bytes, the caller's): kept there by an earlier
// call with a header of the same bytes, or worked out now when the area's key is the header's bytes. False
// when there are none: a header that is not the area's key becomes it (the tag cleared first, the key, the
// tag last), and an area that is null, not 16-byte aligned or too small for the plans is left untouched.
bool FindPlans(uint8_t* area, std::size_t areaSize, const HeaderView& h, Batch& batch, KeptPlans* out) {
  if (area == nullptr || (reinterpret_cast<uintptr_t>(area) & 15u) != 0) return false;
  const PlanLayout layout = LayOutPlans(h);
  if (layout.end > areaSize) return false;
  auto* head = reinterpret_cast<PlanAreaHead*>(area);
  const bool keyed = (head->tag == kPlansTag || head->tag == kKeyTag) && head->keySize == h.header.size
                     && std::memcmp(area + sizeof(PlanAreaHead), h.header.data, h.header.size) == 0;
  if (!keyed) {
    head->tag = 0;
    std::memcpy(area + sizeof(PlanAreaHead), h.header.data, h.header.size);
    head->keySize = static_cast<uint32_t>(h.header.size);
    head->tag = kKeyTag;
    return false;
  }
  if (head->tag != kPlansTag) KeepPlans(area, h, layout, batch);
  out->steps = reinterpret_cast<const ChannelSteps*>(area + layout.steps);
  out->groups = reinterpret_cast<const GroupPlan*>(area + layout.groups);
  out->constants = reinterpret_cast<const __m128*>(area + layout.constants);
  out->layout = layout;
  for (uint32_t k = 0; k < 4; ++k) out->plain[k] = head->plain[k] != 0;
  return true;
}

// The animated channels of one kind, whose key runs start at bit *runs (moved past them); Kept when the
// header's plans are `kept` (bit-packed only); Wide when the runs are longer than 64 frames; HwCount where
// the caller is compiled for the processor's bit count.
template <uint32_t Kind, bool Packed, bool Kept, bool Wide, bool HwCount>
[[gnu::always_inline]] inline void DecodeAnimatedFour(Joint* joints, float* channels, const HeaderView& h,
                                                      const SetRuns& r, uint64_t* runs, Batch& batch,
                                                      const KeptPlans* kept) {
  static_assert(Packed || !Kept);
  constexpr uint32_t kCount = Kind == kU ? 1 : 3;
  uint64_t bitOffset = *runs;
  const uint64_t unit = Packed ? 8 : 1;  // cursors: bits or bytes
  uint64_t initial = r.layout.initial[Kind] * unit, intra = r.layout.intra[Kind] * unit;
  uint64_t nextInitial = r.layout.nextInitial[Kind] * unit;
  const uint64_t packings = Packed ? h.packings + 4 * (uint64_t{h.PackingIndex(Kind)} + 1) : 0;
  const uint32_t count = h.animatedCounts[Kind];
  // Kept: the kind's channel steps and group plans, and whether every channel is plain.
  const ChannelSteps* steps = Kept ? kept->steps + kept->layout.firstChannel[Kind] : nullptr;
  const GroupPlan* groups = Kept ? kept->groups + kept->layout.firstGroup[Kind] : nullptr;
  const bool plain = Kept && kept->plain[Kind];
  // Whether the kind's key runs, index table and packing words lie inside their copies, 17 bytes of
  // reading included for the runs.
  const Direct set{r.set.data}, header{h.header.data};
  const bool directBits = kDirectReads && (bitOffset + uint64_t{count} * r.n) / 8 + 17 <= r.set.size;
  const bool narrow = r.n <= 57;
  const bool directIndex = kDirectReads && h.tables.at[4 + Kind] + 2 * uint64_t{count} <= h.header.size;
  const bool directPackings = kDirectReads && Packed && packings + 4 * uint64_t{count} <= h.header.size;
  // The most a key's fields reach past its cursor (bytes): 8 for a smallest-three read, 12 for three
  // floats; packed, three components of up to 47 bits and the 8 bytes read for each.
  constexpr uint64_t kReach = Packed ? 32 : 16;
  for (uint32_t start = 0; start < count; start += kBatch) {
    const uint32_t size = std::min(kBatch, count - start);
    for (uint32_t i = 0; i < size; ++i, bitOffset += r.n) {
      const uint64_t at = packings + 4 * uint64_t{start + i};
      const KindPlan<Kind> plan =
          Packed && !Kept ? PlanChannel<kCount>(directPackings ? header.U32(at) : h.header.U32(at))
                          : KindPlan<Kind>{};
      if constexpr (Packed && !Kept) {
#pragma GCC unroll 4
        for (uint32_t k = 0; k < kCount; ++k) batch.lanes[k][i] = plan.c[k]->lanes;
      }
      const uint64_t keySize = Kept     ? steps[start + i].keyBits
                               : Packed ? plan.keyBits
                                        : kDefaultValueBytes[Kind];
      KeyCounts counts;
      if constexpr (Wide) {
        Bits128 keys{
            directBits ? set.BitsAt64(bitOffset) : ReadBitsAt64(r.set.data, r.set.size, bitOffset),
            directBits ? set.BitsAt64(bitOffset + 64) : ReadBitsAt64(r.set.data, r.set.size, bitOffset + 64)};
        keys.high &= r.setMask.high;
        keys.low &= r.setMask.low;
        counts = CountKeys<HwCount>(keys, r.setMask, r.frameMask);
      } else {
        // At most 64 frames: the run's second word is empty, and so is every position past it. In place, a
        // run of at most 57 frames lies within the 8 bytes from its first (the bits beyond it are masked
        // off).
        const uint64_t run = r.n == 0      ? uint64_t{0}
                             : !directBits ? ReadBitsAt64(r.set.data, r.set.size, bitOffset)
                             : narrow      ? set.Big64(bitOffset >> 3) << (bitOffset & 7u)
                                           : set.BitsAt64(bitOffset);
        const uint64_t keys = run & r.setMask.high;
        const uint64_t before = keys & r.frameMask.high;
        const uint64_t after = ~r.setMask.high | (keys & ~r.frameMask.high);
        counts.before = Ones<HwCount>(before);
        counts.total = Ones<HwCount>(keys);
        counts.last = 63 - std::countr_zero(before);  // -1 when none
        counts.first = std::countl_zero(after);       // 64 when none
      }
      const uint64_t previous = counts.before > 0 ? intra + keySize * (counts.before - 1) : initial;
      const uint64_t next = counts.total == counts.before ? nextInitial : intra + keySize * counts.before;
      const uint64_t farthest = std::max(previous, next);
      if constexpr (kRows<Kind, Packed>) {
        const bool direct = kDirectReads && farthest + kReach <= r.set.size;
        _mm_store_ps(batch.rowA[i], direct ? ReadRow(set, previous) : ReadRow(r.set, previous));
        _mm_store_ps(batch.rowB[i], direct ? ReadRow(set, next) : ReadRow(r.set, next));
      } else if constexpr (Kept) {
        const ChannelSteps& step = steps[start + i];
        const bool direct = kDirectReads && farthest / 8 + kReach <= r.set.size;
        if (plain && direct) [[likely]] {
          // Each key out of one 8-byte read.
          const uint64_t a = set.Big64(previous >> 3) << (previous & 7u);
          const uint64_t b = set.Big64(next >> 3) << (next & 7u);
#pragma GCC unroll 4
          for (uint32_t k = 0; k < kCount; ++k) {
            batch.a[k][i] = std::bit_cast<float>(static_cast<uint32_t>(std::rotr(a, step.rotate[k])));
            batch.b[k][i] = std::bit_cast<float>(static_cast<uint32_t>(std::rotr(b, step.rotate[k])));
          }
        } else {
          const uint32_t packing = step.general != 0 ? h.AnimatedPacking(Kind, start + i) : 0;
          if (direct) {
            ReadPackedKept<kCount>(batch.a, i, set, step, packing, previous);
            ReadPackedKept<kCount>(batch.b, i, set, step, packing, next);
          } else {
            ReadPackedKept<kCount>(batch.a, i, r.set, step, packing, previous);
            ReadPackedKept<kCount>(batch.b, i, r.set, step, packing, next);
          }
        }
      } else if (kDirectReads && (Packed ? farthest / 8 : farthest) + kReach <= r.set.size) [[likely]] {
        ReadFields<Kind, Packed>(batch.a, batch.dropA, i, set, plan, previous);
        ReadFields<Kind, Packed>(batch.b, batch.dropB, i, set, plan, next);
      } else {
        ReadFields<Kind, Packed>(batch.a, batch.dropA, i, r.set, plan, previous);
        ReadFields<Kind, Packed>(batch.b, batch.dropB, i, r.set, plan, next);
      }
      // KeyFraction's integers; the conversions and the division are made four lanes at a time.
      batch.since[i] = static_cast<int32_t>(r.f) - counts.last - 1;
      batch.span[i] = counts.first - counts.last;
      initial += keySize;
      intra += keySize * counts.total;
      nextInitial += keySize;
    }
    if (!directIndex) {
      for (uint32_t i = 0; i < size; ++i)
        batch.index[i] = static_cast<uint16_t>(h.Index(4 + Kind, start + i));
    }
    const uint8_t* indices = directIndex ? h.header.data + h.tables.at[4 + Kind] + 2 * uint64_t{start}
                                         : reinterpret_cast<const uint8_t*>(batch.index);
    // The last group's spare lanes repeat the batch's last channel; they are computed, never stored.
    for (uint32_t i = size; i % 4 != 0; ++i) {
      for (uint32_t k = 0; k < (kRows<Kind, Packed> ? 0u : kCount); ++k) {
        batch.a[k][i] = batch.a[k][size - 1];
        batch.b[k][i] = batch.b[k][size - 1];
        if constexpr (Packed && !Kept) batch.lanes[k][i] = batch.lanes[k][size - 1];
      }
      batch.since[i] = batch.since[size - 1];
      batch.span[i] = batch.span[size - 1];
      if constexpr (Kind == kR && !Kept) {
        batch.dropA[i] = batch.dropA[size - 1];
        batch.dropB[i] = batch.dropB[size - 1];
      }
    }
    for (uint32_t lane = 0; lane < size; lane += 4) {
      const __m128 x = _mm_div_ps(
          _mm_add_ps(_mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(batch.since + lane))),
                     _mm_set1_ps(r.x)),
          _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(batch.span + lane))));
      if constexpr (kRows<Kind, Packed>) {
        // previous + (next - previous) × x, one channel's x, y, z at a time.
        alignas(16) float xl[4];
        _mm_store_ps(xl, x);
        for (uint32_t l = 0; l < std::min(4u, size - lane); ++l) {
          const __m128 p = _mm_load_ps(batch.rowA[lane + l]);
          const __m128 v =
              _mm_add_ps(p, _mm_mul_ps(_mm_sub_ps(_mm_load_ps(batch.rowB[lane + l]), p), _mm_set1_ps(xl[l])));
          StoreRow<Kind>(joints, IndexAt(indices, lane + l), v);
        }
        continue;
      }
      const GroupPlan* group = Kept ? groups + (start + lane) / 4 : nullptr;
      if constexpr (Kept) {
        DecodeKeptLanes<kCount>(batch.a, batch.b, *group, lane);
      } else if constexpr (Packed) {
        DecodePackedLanes<kCount>(batch.a, batch.b, batch.lanes, lane);
      }
      __m128 v[4];
      if constexpr (Kind == kR) {
        const __m128i dropA =
            Kept ? GroupDrop(*group) : _mm_load_si128(reinterpret_cast<const __m128i*>(batch.dropA + lane));
        const __m128i dropB =
            Kept ? dropA : _mm_load_si128(reinterpret_cast<const __m128i*>(batch.dropB + lane));
        __m128 p[4], q[4];
        DecodeRotations<Packed>(p, batch.a, dropA, lane);
        DecodeRotations<Packed>(q, batch.b, dropB, lane);
        SlerpFour(v, p, q, x);
      } else if constexpr (Kind == kU) {
        // (1 - x) × previous + x × next
        v[0] = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), x), _mm_load_ps(batch.a[0] + lane)),
                          _mm_mul_ps(x, _mm_load_ps(batch.b[0] + lane)));
      } else {
        // previous + (next - previous) × x
        for (int k = 0; k < 3; ++k) {
          const __m128 p = _mm_load_ps(batch.a[k] + lane);
          v[k] = _mm_add_ps(p, _mm_mul_ps(_mm_sub_ps(_mm_load_ps(batch.b[k] + lane), p), x));
        }
        v[3] = _mm_setzero_ps();
      }
      StoreFour<Kind>(joints, channels, indices + 2 * lane, std::min(4u, size - lane), v);
    }
  }
  *runs = bitOffset;
}

// Every kind's animated channels, from bit *runs on.
template <bool Packed, bool Kept, bool Wide, bool HwCount>
[[gnu::always_inline]] inline void DecodeAnimatedKinds(Joint* joints, float* channels, const HeaderView& h,
                                                       const SetRuns& r, uint64_t* runs, Batch& batch,
                                                       const KeptPlans* kept) {
  DecodeAnimatedFour<kR, Packed, Kept, Wide, HwCount>(joints, channels, h, r, runs, batch, kept);
  DecodeAnimatedFour<kT, Packed, Kept, Wide, HwCount>(joints, channels, h, r, runs, batch, kept);
  DecodeAnimatedFour<kS, Packed, Kept, Wide, HwCount>(joints, channels, h, r, runs, batch, kept);
  if (channels != nullptr)
    DecodeAnimatedFour<kU, Packed, Kept, Wide, HwCount>(joints, channels, h, r, runs, batch, kept);  // last
}

// A plan area handed to the decoder: null when there is none.
struct PlanArea {
  uint8_t* data;
  std::size_t size;
};

template <bool Packed, bool HwCount>
[[gnu::always_inline]] inline void DecodeKindsFour(Joint* joints, float* channels, const HeaderView& h,
                                                   const uint8_t* frameSet, std::size_t frameSetSize,
                                                   uint32_t n, uint32_t f, float x, PlanArea area) {
  Batch batch;
  KeptPlans kept;
  const bool keeping = Packed && FindPlans(area.data, area.size, h, batch, &kept);
  if (keeping) {
    StoreKeptConstants<kR>(joints, channels, h, kept);
    StoreKeptConstants<kT>(joints, channels, h, kept);
    StoreKeptConstants<kS>(joints, channels, h, kept);
    if (channels != nullptr) StoreKeptConstants<kU>(joints, channels, h, kept);
  } else {
    DecodeConstantsFour<kR, Packed>(joints, channels, h, batch);
    DecodeConstantsFour<kT, Packed>(joints, channels, h, batch);
    DecodeConstantsFour<kS, Packed>(joints, channels, h, batch);
    if (channels != nullptr) DecodeConstantsFour<kU, Packed>(joints, channels, h, batch);
  }
  if (h.frameSetCount < 2) return;  // one set: no animated channels

  const Bytes set{frameSet, frameSetSize};
  const SetRuns r{set, LayoutFrameSet(set, h.AnimatedTotal(), n), Mask128(n), Mask128(f), n, f, x};
  uint64_t bitOffset = r.layout.keyBits * 8;
  if (keeping) {
    if (n > 64) {
      DecodeAnimatedKinds<Packed, Packed, true, HwCount>(joints, channels, h, r, &bitOffset, batch, &kept);
    } else {
      DecodeAnimatedKinds<Packed, Packed, false, HwCount>(joints, channels, h, r, &bitOffset, batch, &kept);
    }
  } else if (n > 64) {
    DecodeAnimatedKinds<Packed, false, true, HwCount>(joints, channels, h, r, &bitOffset, batch, nullptr);
  } else {
    DecodeAnimatedKinds<Packed, false, false, HwCount>(joints, channels, h, r, &bitOffset, batch, nullptr);
  }
}

// The vector decoding compiled twice: for processors with the bit-count instruction (asked once) and for
// any SSE2 processor; each encoding a function of its own.
template <bool Packed>
[[gnu::target("popcnt"), gnu::noinline]] void DecodeKindsFourCounting(Joint* joints, float* channels,
                                                                      const HeaderView& h,
                                                                      const uint8_t* frameSet,
                                                                      std::size_t frameSetSize, uint32_t n,
                                                                      uint32_t f, float x, PlanArea area) {
  DecodeKindsFour<Packed, true>(joints, channels, h, frameSet, frameSetSize, n, f, x, area);
}
template <bool Packed>
[[gnu::noinline]] void DecodeKindsFourPlain(Joint* joints, float* channels, const HeaderView& h,
                                            const uint8_t* frameSet, std::size_t frameSetSize, uint32_t n,
                                            uint32_t f, float x, PlanArea area) {
  DecodeKindsFour<Packed, false>(joints, channels, h, frameSet, frameSetSize, n, f, x, area);
}
const bool kHasBitCount = [] {
  __builtin_cpu_init();  // this may run before the library's own set-up of the processor's features
  return __builtin_cpu_supports("popcnt") != 0;
}();

#endif  // TRV_FRAME_SET_SSE

}  // namespace

namespace {

void Clamp(uint32_t* n, uint32_t* f, float* x) {
  // Out-of-range requests are clamped: a run holds at most 128 frames, f lies in the set, x in 0..1.
  *n = std::min(*n, kMaxIntraFrames);
  *f = std::min(*f, *n);
  *x = std::isnan(*x) ? 0.0f : std::clamp(*x, 0.0f, 1.0f);
}

}  // namespace

void detail::DecompressFrameSetScalar(Joint* joints, float* channels, const uint8_t* header,
                                      const uint8_t* frameSet, std::size_t frameSetSize, uint32_t n,
                                      uint32_t f, float x) {
  Clamp(&n, &f, &x);
  const HeaderView h(header, ~uint64_t{0});
  if (h.packed) {
    DecodeKinds<true>(joints, channels, h, frameSet, frameSetSize, n, f, x);
  } else {
    DecodeKinds<false>(joints, channels, h, frameSet, frameSetSize, n, f, x);
  }
}

bool detail::FrameSetDecoderUsesSimd() {
  return TRV_FRAME_SET_SSE != 0;
}

void DecompressFrameSet(Joint* joints, float* channels, const uint8_t* header, const uint8_t* frameSet,
                        std::size_t frameSetSize, uint32_t n, uint32_t f, float x) {
  DecompressFrameSet(joints, channels, header, frameSet, frameSetSize, n, f, x, nullptr, 0);
}

void DecompressFrameSet(Joint* joints, float* channels, const uint8_t* header, const uint8_t* frameSet,
                        std::size_t frameSetSize, uint32_t n, uint32_t f, float x, uint8_t* planArea,
                        std::size_t planAreaSize) {
#if TRV_FRAME_SET_SSE
  Clamp(&n, &f, &x);
  const HeaderView h(header, ~uint64_t{0});
  const PlanArea area{planArea, planAreaSize};
  if (kHasBitCount) {
    (h.packed ? DecodeKindsFourCounting<true> : DecodeKindsFourCounting<false>)(joints, channels, h, frameSet,
                                                                                frameSetSize, n, f, x, area);
  } else {
    (h.packed ? DecodeKindsFourPlain<true> : DecodeKindsFourPlain<false>)(joints, channels, h, frameSet,
                                                                          frameSetSize, n, f, x, area);
  }
#else
  static_cast<void>(planArea);
  static_cast<void>(planAreaSize);
  detail::DecompressFrameSetScalar(joints, channels, header, frameSet, frameSetSize, n, f, x);
#endif
}

std::size_t PlanAreaBytes(const uint8_t* header) {
#if TRV_FRAME_SET_SSE
  const HeaderView h(header, ~uint64_t{0});
  return h.packed ? static_cast<std::size_t>(LayOutPlans(h).end) : 0;
#else
  static_cast<void>(header);
  return 0;
#endif
}

void ClearPlanArea(uint8_t* planArea) {
  std::memset(planArea, 0, kPlanAreaTagBytes);
}

namespace {

bool Refuse(std::string* error, const char* what, const std::string& message) {
  if (error != nullptr) *error = std::string(what) + ": " + message;
  return false;
}

std::string Num(uint64_t v) {
  return std::to_string(v);
}

}  // namespace

bool CheckAnimationBlock(std::span<const uint8_t> block, std::span<const uint8_t> blob,
                         std::size_t bufferSize, std::string* error) {
  constexpr const char* kWhat = "animation block";
  auto fail = [&](const std::string& message) { return Refuse(error, kWhat, message); };
  if (block.size() < sizeof(AnimationBlockHeader))
    return fail("size " + Num(block.size()) + " is below the 96-byte header");
  const Bytes whole{block.data(), block.size()};
  if (whole.U32(0) != kAnimationBlockTag) return fail("tag " + Num(whole.U32(0)) + " is not \"40AE\"");
  const uint32_t headerSize = whole.U16(kHeaderSizeField);
  if (headerSize < sizeof(AnimationBlockHeader) || headerSize > block.size())
    return fail("header size " + Num(headerSize) + " outside 96.." + Num(block.size()));
  if (blob.size() < kBlobHeaderBytes) return fail("skeleton blob of " + Num(blob.size()) + " bytes");
  const HeaderView h(block.data(), headerSize);
  const Bytes skeleton{blob.data(), blob.size()};
  const uint32_t joints = whole.U16(kJointCountField);
  const uint32_t users = static_cast<uint32_t>(skeleton.U16(18));
  if (joints != static_cast<uint32_t>(skeleton.U16(16)))
    return fail("joint count " + Num(joints) + " is not the skeleton's " + Num(skeleton.U16(16)));
  const uint32_t flags = whole.U16(kPackingFlagsField);
  if (h.packed ? flags != 0xF : flags != 0)
    return fail("packing flags " + Num(flags) + " with packing-format offset "
                + Num(whole.U32(kPackingSpecsField)) + " is neither encoding the evaluator reads");
  if (h.tables.end > headerSize)
    return fail("channel index tables end at " + Num(h.tables.end) + " past the header size "
                + Num(headerSize));
  for (uint32_t t = 0; t < 8; ++t) {
    const uint32_t kind = t % 4;
    const uint32_t count = t < 4 ? h.constantCounts[kind] : h.animatedCounts[kind];
    const uint32_t space = kind == kU ? users : joints;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t index = h.Index(t, i);
      if (index >= space)
        return fail(std::string(t < 4 ? "constant " : "animated ") + kKindNames[kind] + " index " + Num(index)
                    + " is not below " + Num(space));
    }
  }
  // The frame-set copy overwrites the header copy from the transfer table on: what the decoder reads from
  // the header lies before it.
  const uint64_t dma = kDmaEntriesField + uint64_t{whole.U32(kDmaEntriesField)};
  const uint64_t info = kFrameSetInfoField + uint64_t{whole.U32(kFrameSetInfoField)};
  const uint32_t setCount = h.frameSetCount;
  if (dma + 8 * uint64_t{setCount} > headerSize || info + 4 * uint64_t{setCount} > headerSize)
    return fail(Num(setCount) + " frame-set entries at " + Num(dma) + " and " + Num(info)
                + " run past the header size " + Num(headerSize));
  if (dma < h.tables.end)
    return fail("frame-set transfer table at " + Num(dma) + " overlaps the index tables");
  if (h.packed) {
    const uint64_t words = uint64_t{h.PackingIndex(4)};
    if (h.packings + 4 * words > dma)
      return fail(Num(words) + " packing formats at " + Num(h.packings) + " run past the transfer table at "
                  + Num(dma));
    for (uint32_t w = 0; w < words; ++w) {
      const uint32_t packing = h.header.U32(h.packings + 4 * uint64_t{w});
      for (uint32_t c = 0; c < 3; ++c) {
        const ComponentFields f = Fields(packing, c);
        if (f.Width() > 32 || f.e > 10)
          return fail("packing format " + Num(w) + " (" + Num(packing) + ") component " + Num(c) + " has "
                      + Num(f.e) + " exponent bits and " + Num(f.Width()) + " bits");
      }
    }
  }
  for (uint32_t k = 0; k < 4; ++k) {
    const uint64_t bits = h.packed ? uint64_t{PackedWidth(h.ConstantPacking(k), k)} * h.constantCounts[k]
                                   : uint64_t{kDefaultValueBytes[k]} * h.constantCounts[k] * 8;
    const uint64_t end = h.constantData[k] + (bits + 7) / 8;
    if (h.constantData[k] < h.tables.end || end > dma)
      return fail(std::string("constant ") + kKindNames[k] + " data at " + Num(h.constantData[k])
                  + " ending at " + Num(end) + " lies outside " + Num(h.tables.end) + ".." + Num(dma));
  }
  // Frames and sets: contiguous from frame 0, at most 128 intra frames, the last set the last frame.
  const uint32_t frameCount = whole.U16(kFrameCountField);
  if ((frameCount == 0) != (setCount == 0))
    return fail(Num(setCount) + " frame sets for " + Num(frameCount) + " frames");
  uint32_t nextFirst = 0;
  uint64_t largestTransfer = 0;
  for (uint32_t i = 0; i < setCount; ++i) {
    const uint32_t first = h.header.U16(info + 4 * i), n = h.header.U16(info + 4 * i + 2);
    const bool last = i + 1 == setCount;
    if (first != nextFirst || n > kMaxIntraFrames
        || (last ? first + 1 != frameCount || n != 0 : first + n + 1 >= frameCount))
      return fail("frame set " + Num(i) + " (" + Num(first) + ", " + Num(n) + ") does not continue frame "
                  + Num(nextFirst) + " of " + Num(frameCount));
    nextFirst = first + n + 1;
    const uint64_t size = h.header.U16(dma + 8 * i + 2), at = h.header.U32(dma + 8 * i + 4);
    if (at + (last ? sizeof(FrameSetHeader) : size) > block.size())
      return fail("frame set " + Num(i) + " of " + Num(size) + " bytes at " + Num(at)
                  + " lies outside the block size " + Num(block.size()));
    if (last) break;
    if (size > kFrameSetTransferLimit)
      return fail("frame set " + Num(i) + " transfer of " + Num(size) + " bytes is above 16384");
    largestTransfer = std::max(largestTransfer, size);
    const Bytes set{block.data() + at, size};
    const FrameSetLayout l = LayoutFrameSet(set, h.AnimatedTotal(), n);
    const uint64_t nextAt = h.header.U32(dma + 8 * (i + 1) + 4);
    if (nextAt != at + l.next)
      return fail("frame set " + Num(i + 1) + " at " + Num(nextAt) + " does not follow set " + Num(i) + " at "
                  + Num(at + l.next));
    if (l.end > size)
      return fail("frame set " + Num(i) + ": its parts and the next set's initial data end at " + Num(l.end)
                  + " past its transfer of " + Num(size) + " bytes");
    uint64_t bitOffset = l.keyBits * 8;
    for (uint32_t k = 0; k < 4; ++k) {
      uint64_t keyBits = 0, valueBits = 0;
      for (uint32_t c = 0; c < h.animatedCounts[k]; ++c, bitOffset += n) {
        const uint64_t width = h.packed ? PackedWidth(h.AnimatedPacking(k, c), k) : 8 * kDefaultValueBytes[k];
        uint32_t keys = 0;
        for (uint32_t b = 0; b < n; ++b) keys += ReadBits32(set.data, size, bitOffset + b, 1);
        keyBits += width * keys;
        valueBits += width;
      }
      if (valueBits > 8 * uint64_t{l.sizes[k]} || valueBits > 8 * uint64_t{l.nextSizes[k]})
        return fail("frame set " + Num(i) + ": initial " + kKindNames[k] + " data of " + Num(l.sizes[k])
                    + " and " + Num(l.nextSizes[k]) + " bytes hold less than " + Num((valueBits + 7) / 8));
      if (keyBits > 8 * uint64_t{l.sizes[4 + k]})
        return fail("frame set " + Num(i) + ": intra " + kKindNames[k] + " data of " + Num(l.sizes[4 + k])
                    + " bytes hold less than its " + Num((keyBits + 7) / 8) + " bytes of keys");
    }
  }
  // Weights: inside the block and within the pose slot's weight bytes.
  const uint64_t weightsSize = whole.U32(kWeightsSizeField), weightsAt = whole.U32(kWeightsOffsetField);
  const uint64_t room = (RoundUp(joints, 4) + RoundUp(users, 4) + 15) / 16 * 16;
  if ((weightsSize == 0) != (weightsAt == 0) || weightsAt + weightsSize > block.size() || weightsSize > room)
    return fail("weights of " + Num(weightsSize) + " bytes at " + Num(weightsAt)
                + " do not fit the block size " + Num(block.size()) + " and the slot's " + Num(room)
                + " weight bytes");
  const uint64_t customField = whole.U32(kCustomDataField), customSize = whole.U32(kCustomDataSizeField);
  if (customField != 0 ? kCustomDataField + customField + customSize > block.size() : customSize != 0)
    return fail("custom data of " + Num(customSize) + " bytes at offset field " + Num(customField)
                + " lies outside the block size " + Num(block.size()));
  // The evaluator copies the header and then a transfer each at up to 127 bytes past their place.
  const uint64_t needed = std::max<uint64_t>(127 + uint64_t{headerSize}, 127 + dma + 127 + largestTransfer);
  if (needed > bufferSize)
    return fail("header of " + Num(headerSize) + " bytes and a transfer of " + Num(largestTransfer)
                + " bytes need " + Num(needed) + " buffer bytes, above " + Num(bufferSize));
  return true;
}

bool CheckSkeletonBlob(std::span<const uint8_t> blob, std::string* error) {
  constexpr const char* kWhat = "skeleton blob";
  auto fail = [&](const std::string& message) { return Refuse(error, kWhat, message); };
  if (blob.size() < kBlobHeaderBytes)
    return fail("size " + Num(blob.size()) + " is below the 64-byte header");
  const Bytes b{blob.data(), blob.size()};
  if (b.U32(0) != kBlobTag) return fail("tag " + Num(b.U32(0)) + " is not \"20SE\"");
  const uint64_t total = b.U32(4);
  if (total < kBlobHeaderBytes || total > blob.size())
    return fail("total size " + Num(total) + " outside 64.." + Num(blob.size()));
  const uint32_t joints = b.U16(16), users = b.U16(18), entries = b.U16(20);
  if (kBlobHeaderBytes + 16 * uint64_t{entries} > total)
    return fail(Num(entries) + " hierarchy entries run past the size " + Num(total));
  struct Section {
    const char* name;
    std::size_t field;
    uint64_t bytes;
    uint64_t alignment;
  };
  const Section sections[] = {
      {"BasePose", 24, 48 * uint64_t{joints}, 16},
      {"ParentIndices", 28, 2 * uint64_t{joints}, 1},
      {"JointNameHashes", 32, 4 * uint64_t{joints}, 1},
      {"UserChannelNameHashes", 36, 4 * uint64_t{users}, 1},
      {"UserChannelNodeNameHashes", 40, 4 * uint64_t{users}, 1},
      {"UserChannelFlags", 44, users, 1},
  };
  for (const Section& s : sections) {
    const uint64_t value = b.U32(s.field), at = s.field + value;
    if (value == 0 || at + s.bytes > total || at % s.alignment != 0)
      return fail(std::string(s.name) + " of " + Num(s.bytes) + " bytes at " + Num(at)
                  + " lies outside the size " + Num(total));
  }
  const uint64_t customField = b.U32(48);
  if (customField != 0 && 48 + customField + b.U32(8) > total)
    return fail("custom data of " + Num(b.U32(8)) + " bytes at " + Num(48 + customField)
                + " lies outside the size " + Num(total));
  // Every joint placed once, its parent in an earlier entry (or the root); an entry repeats its last pair
  // as padding only.
  std::vector<uint32_t> placedIn(joints, ~uint32_t{0});
  for (uint32_t e = 0; e < entries; ++e) {
    const uint64_t at = kBlobHeaderBytes + 16 * uint64_t{e};
    for (uint32_t p = 0; p < 4; ++p) {
      const uint32_t joint = b.U16(at + 4 * p), parent = b.U16(at + 4 * p + 2);
      if (p > 0 && joint == b.U16(at + 4 * (p - 1)) && parent == b.U16(at + 4 * (p - 1) + 2)) continue;
      if (joint >= joints)
        return fail("hierarchy entry " + Num(e) + " names joint " + Num(joint) + " of " + Num(joints));
      if (placedIn[joint] != ~uint32_t{0})
        return fail("hierarchy entry " + Num(e) + " places joint " + Num(joint) + " again");
      if (parent != 0xFFFF && (parent & 0x4000u) == 0) {
        const uint32_t index = parent & 0x3FFFu;
        if (index >= joints || placedIn[index] >= e)
          return fail("hierarchy entry " + Num(e) + ": joint " + Num(joint) + "'s parent word " + Num(parent)
                      + " names no joint of an earlier entry");
      }
      placedIn[joint] = e;
    }
  }
  for (uint32_t j = 0; j < joints; ++j) {
    if (placedIn[j] == ~uint32_t{0}) return fail("joint " + Num(j) + " is in no hierarchy entry");
    const uint32_t word = b.U16(28 + uint64_t{b.U32(28)} + 2 * uint64_t{j});
    if (word != 0xFFFF && ((word & 0x7FFFu) >= joints || (word & 0x7FFFu) == j))
      return fail("parent index " + Num(word) + " of joint " + Num(j) + " is not another of " + Num(joints)
                  + " joints");
  }
  return true;
}

}  // namespace tarvi
