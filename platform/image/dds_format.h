// DDS file records (Microsoft's public DDS_HEADER, DDS_PIXELFORMAT and DDS_HEADER_DXT10) with their flag
// values, shared by the DDS reader and the texture writers, and the records' byte-wise writing. Every field
// is a little-endian 32-bit word.
//
//   bytes   0-3    magic "DDS "
//   bytes   4-127  DDS_HEADER (124 bytes), its DDS_PIXELFORMAT at bytes 76-107
//   bytes 128-147  DDS_HEADER_DXT10, present when the pixel format's FourCC is "DX10"
//   then the images: face after face, each face's mip levels from the largest down
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/os/byte_io.h"

namespace tarvi {

// The magic and DDS_HEADER, in file order (bytes 0 to 127).
struct DdsHeader {
  std::uint32_t magic;        // kDdsMagic
  std::uint32_t header_size;  // 124
  std::uint32_t flags;        // kDdsd*
  std::uint32_t height, width;
  std::uint32_t pitch;  // bytes per row (kDdsdPitch) or of the whole level 0 image (kDdsdLinearSize)
  std::uint32_t depth;  // of a volume texture (kDdsdDepth)
  std::uint32_t mip_count;
  std::uint32_t reserved1[11];
  // DDS_PIXELFORMAT (32 bytes)
  std::uint32_t pf_size;   // 32
  std::uint32_t pf_flags;  // kDdpf*
  std::uint32_t four_cc;   // with kDdpfFourCc
  std::uint32_t bitcount;  // bits per pixel of an uncompressed layout
  std::uint32_t masks[4];  // red, green, blue, alpha masks of the little-endian pixel word
  std::uint32_t caps;      // kDdsCaps*
  std::uint32_t caps2;     // kDdsCaps2*
  std::uint32_t caps3, caps4, reserved2;
};
static_assert(sizeof(DdsHeader) == 128 && offsetof(DdsHeader, flags) == 8 && offsetof(DdsHeader, pitch) == 20
              && offsetof(DdsHeader, mip_count) == 28 && offsetof(DdsHeader, pf_size) == 76
              && offsetof(DdsHeader, pf_flags) == 80 && offsetof(DdsHeader, four_cc) == 84
              && offsetof(DdsHeader, bitcount) == 88 && offsetof(DdsHeader, masks) == 92
              && offsetof(DdsHeader, caps) == 108 && offsetof(DdsHeader, caps2) == 112
              && offsetof(DdsHeader, reserved2) == 124);
static_assert(std::is_trivially_copyable_v<DdsHeader>);

// DDS_HEADER_DXT10 (bytes 128 to 147).
struct Dx10Header {
  std::uint32_t dxgi_format;  // a DXGI_FORMAT value
  std::uint32_t dimension;    // kDx10Dimension*
  std::uint32_t misc_flag;    // kDx10MiscTextureCube
  std::uint32_t array_size;   // elements of an array; cubes (not faces) of a cube map
  std::uint32_t misc_flags2;  // low 3 bits: kDx10Alpha*
};
static_assert(sizeof(Dx10Header) == 20 && offsetof(Dx10Header, dimension) == 4
              && offsetof(Dx10Header, misc_flag) == 8 && offsetof(Dx10Header, array_size) == 12
              && offsetof(Dx10Header, misc_flags2) == 16);
static_assert(std::is_trivially_copyable_v<Dx10Header>);

inline constexpr std::size_t kDdsHeaderEnd = sizeof(DdsHeader);                        // 128
inline constexpr std::size_t kDx10HeaderEnd = sizeof(DdsHeader) + sizeof(Dx10Header);  // 148

constexpr std::uint32_t DdsFourCc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a))
         | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8)
         | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16)
         | (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24);
}

inline constexpr std::uint32_t kDdsMagic = DdsFourCc('D', 'D', 'S', ' ');  // 0x20534444

// DDS_HEADER flags.
inline constexpr std::uint32_t kDdsdCaps = 0x1, kDdsdHeight = 0x2, kDdsdWidth = 0x4, kDdsdPitch = 0x8,
                               kDdsdPixelFormat = 0x1000, kDdsdMipmapCount = 0x20000,
                               kDdsdLinearSize = 0x80000, kDdsdDepth = 0x800000;
// DDS_PIXELFORMAT flags.
inline constexpr std::uint32_t kDdpfAlphaPixels = 0x1, kDdpfAlpha = 0x2, kDdpfFourCc = 0x4, kDdpfRgb = 0x40,
                               kDdpfYuv = 0x200, kDdpfLuminance = 0x20000, kDdpfBumpDuDv = 0x80000;
// caps and caps2.
inline constexpr std::uint32_t kDdsCapsComplex = 0x8, kDdsCapsTexture = 0x1000, kDdsCapsMipmap = 0x400000;
inline constexpr std::uint32_t kDdsCaps2Cubemap = 0x200, kDdsCaps2AllFaces = 0xFC00,
                               kDdsCaps2Volume = 0x200000;
// DDS_HEADER_DXT10 values.
inline constexpr std::uint32_t kDx10Dimension1D = 2, kDx10Dimension2D = 3, kDx10Dimension3D = 4;
inline constexpr std::uint32_t kDx10MiscTextureCube = 0x4;
inline constexpr std::uint32_t kDx10AlphaUnknown = 0, kDx10AlphaStraight = 1, kDx10AlphaPremultiplied = 2,
                               kDx10AlphaOpaque = 3, kDx10AlphaCustom = 4;

// Appends a record's 32-bit words in order, each little-endian.
template <typename Record>
void WriteDdsRecord(const Record& record, ByteWriter* out) {
  static_assert(sizeof(Record) % 4 == 0 && std::is_trivially_copyable_v<Record>);
  std::uint32_t words[sizeof(Record) / 4];
  std::memcpy(words, &record, sizeof(Record));
  for (const std::uint32_t word : words) out->U32(word);
}

}  // namespace tarvi
