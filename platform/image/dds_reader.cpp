/*
 * Parses a DDS file held in memory into RGBA8 images, one per face and mip level. readDds reads
 * the 128-byte header through a ByteCursor, and also the 20-byte DX10 header when the FourCC is
 * "DX10". It maps the DXGI value, or the legacy FourCC or channel masks, to a PixelFormat and
 * decides the layout and face count. Before decoding anything it checks the size and mip count and
 * confirms that every level of every face fits in the remaining bytes. Decoding then uses
 * decodeBlockImage for BC formats and decodeMaskImage for masked pixels. Any failure resets
 * out_image and returns kInvalid or kUnsupported.
 */
#include "platform/image/dds_reader.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>

#include "platform/image/bc_decode.h"
#include "platform/image/dds_format.h"
#include "platform/os/byte_io.h"

namespace tarvi {
namespace {

// Reads the words of a header record of 32-bit fields in order; false when the cursor runs out.
template <typename Record>
bool readWords(ByteCursor* in, Record* out) {
  static_assert(sizeof(Record) % 4 == 0 && std::is_trivially_copyable_v<Record>);
  std::uint32_t words[sizeof(Record) / 4];
  // Every word is read before ok() is consulted, so a short input is detected once, after the
  // loop.
  for (std::uint32_t& word : words) word = in->U32();
  // The memcpy is valid because of the trivially-copyable assertion. Word n becomes the field at
  // byte offset 4n, matching the static_asserts on the record layouts.
  std::memcpy(out, words, sizeof(Record));
  return in->ok();
}

// Upper bounds that readDds checks on width and height and on the DX10 array size.
constexpr std::uint32_t kMaxExtent = 65536;
constexpr std::uint32_t kMaxArraySize = 2048;

// An uncompressed pixel layout: bits per pixel and the channel masks of the little-endian pixel word.
struct MaskFormat {
  std::uint32_t bitcount = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha; 0 = channel absent
  bool luminance = false;                 // red mask is grey, copied to all three colour channels
};

struct PixelFormat {
  bool compressed = false;
  BlockFormat block = BlockFormat::kBc1;
  MaskFormat mask;
  bool has_alpha = false;
};

std::uint64_t maskImageBytes(const MaskFormat& f, std::uint32_t w, std::uint32_t h) {
  // Each row is rounded up to whole bytes, and the result is that row size times the height. For
  // example, 3 pixels at 16 bits give 6 bytes per row, so a height of 4 needs 24 bytes.
  return (static_cast<std::uint64_t>(w) * f.bitcount + 7) / 8 * h;
}

std::uint8_t maskChannel(std::uint32_t pixel, std::uint32_t mask) {
  // The shift moves the channel's lowest bit to bit 0, and max is the channel's all-ones value.
  // The only caller here passes only nonzero masks.
  const int shift = std::countr_zero(mask);
  const std::uint32_t max = mask >> shift;
  const std::uint32_t v = (pixel & mask) >> shift;
  if (max == 255) return static_cast<std::uint8_t>(v);
  // The value is rescaled to 0..255 with rounding. For a 5-bit channel (max 31), a value of 16
  // gives (4080 + 15) / 31 = 132. 8-bit channels skip the division.
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) * 255 + max / 2) / max);
}

// data holds exactly maskImageBytes(f, w, h) bytes.
void decodeMaskImage(const MaskFormat& f, std::span<const std::uint8_t> data, std::uint32_t w,
                     std::uint32_t h, RgbaImage* out) {
  out->width = w;
  out->height = h;
  out->pixels.resize(static_cast<std::size_t>(w) * h * 4);
  // Bytes per pixel. The formats readDds builds have 8, 16, 24 or 32 bits, so this division leaves
  // no remainder.
  const std::size_t bytes = f.bitcount / 8;
  const std::size_t pitch = (static_cast<std::size_t>(w) * f.bitcount + 7) / 8;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = data.data() + pitch * y;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t pixel = 0;
      for (std::size_t b = 0; b < bytes; ++b)
        pixel |= static_cast<std::uint32_t>(row[x * bytes + b]) << (8 * b);
      std::uint8_t* dst = out->pixels.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      for (int c = 0; c < 3; ++c) {
        // For luminance, the red mask supplies all three colour channels, which gives grey.
        const std::uint32_t m = f.luminance ? f.masks[0] : f.masks[c];
        dst[c] = m != 0 ? maskChannel(pixel, m) : 0;
      }
      // With no alpha mask the pixel is written fully opaque.
      dst[3] = f.masks[3] != 0 ? maskChannel(pixel, f.masks[3]) : 255;
    }
  }
}

std::optional<PixelFormat> blockFormat(BlockFormat block) {
  PixelFormat p;
  p.compressed = true;
  p.block = block;
  // BC1 counts as having alpha because its three-colour mode can make texels transparent. BC4 and
  // BC5 have no alpha channel.
  p.has_alpha = block == BlockFormat::kBc1 || block == BlockFormat::kBc2 || block == BlockFormat::kBc3;
  return p;
}

std::optional<PixelFormat> maskFormat(std::uint32_t bitcount, std::uint32_t r, std::uint32_t g,
                                      std::uint32_t b, std::uint32_t a, bool luminance = false) {
  PixelFormat p;
  p.mask.bitcount = bitcount;
  p.mask.masks[0] = r;
  p.mask.masks[1] = g;
  p.mask.masks[2] = b;
  p.mask.masks[3] = a;
  p.mask.luminance = luminance;
  // has_alpha depends only on whether an alpha mask is present, so the X8 layouts below report no
  // alpha.
  p.has_alpha = a != 0;
  return p;
}

// DXGI_FORMAT values this reader decodes.
std::optional<PixelFormat> dxgiFormat(std::uint32_t dxgi) {
  // Values not listed return nullopt, which readDds reports as unsupported. Each group's variants
  // map to the same decoding.
  switch (dxgi) {
    case 27:
    case 28:
    case 29:  // R8G8B8A8 typeless, unorm, unorm sRGB
      // In R8G8B8A8 red is the lowest byte of the little-endian word, so it is the first byte of
      // each pixel.
      return maskFormat(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
    case 87:
    case 90:
    case 91:  // B8G8R8A8 unorm, typeless, unorm sRGB
      // In B8G8R8A8 blue is the lowest byte. Only the red and blue masks differ from the layout
      // above.
      return maskFormat(32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
    case 88:
    case 92:
    case 93:  // B8G8R8X8 unorm, typeless, unorm sRGB
      // The alpha mask is 0, so decodeMaskImage writes 255 in place of the unused fourth byte.
      return maskFormat(32, 0xFF0000, 0xFF00, 0xFF, 0);
    case 49:  // R8G8 unorm
      return maskFormat(16, 0xFF, 0xFF00, 0, 0);
    case 61:  // R8 unorm
      return maskFormat(8, 0xFF, 0, 0, 0);
    case 65:  // A8 unorm
      return maskFormat(8, 0, 0, 0, 0xFF);
    case 70:
    case 71:
    case 72:
      return blockFormat(BlockFormat::kBc1);
    case 73:
    case 74:
    case 75:
      return blockFormat(BlockFormat::kBc2);
    case 76:
    case 77:
    case 78:
      return blockFormat(BlockFormat::kBc3);
    case 79:
    case 80:
      return blockFormat(BlockFormat::kBc4);
    case 82:
    case 83:
      return blockFormat(BlockFormat::kBc5);
    default:
      return std::nullopt;
  }
}

std::uint32_t fullMipCount(std::uint32_t w, std::uint32_t h) {
  // This is the number of levels in a full chain. For example, 256 x 64 gives bit_width(256) = 9,
  // for levels 256 down to 1.
  return static_cast<std::uint32_t>(std::bit_width(std::max(w, h)));
}

DdsResult failWith(DdsResult result, std::string text, DdsImage* out_image, std::string* out_error) {
  *out_image = DdsImage{};
  if (out_error != nullptr) *out_error = std::move(text);
  return result;
}

}  // namespace

DdsResult readDds(std::span<const std::uint8_t> file, DdsImage* out_image, std::string* out_error) {
  DdsImage image;
  auto invalid = [&](const std::string& text) {
    return failWith(DdsResult::kInvalid, "DDS: " + text, out_image, out_error);
  };
  auto unsupported = [&](const std::string& text) {
    return failWith(DdsResult::kUnsupported, "DDS: " + text, out_image, out_error);
  };

  ByteCursor in(file);
  DdsHeader header;
  // readWords returns false when the file is shorter than the 128 bytes of magic and header.
  if (!readWords(&in, &header))
    return invalid("file of " + std::to_string(file.size()) + " bytes is shorter than the header");
  if (header.magic != kDdsMagic) return invalid("no DDS magic");
  if (header.header_size != 124)
    return invalid("header size is " + std::to_string(header.header_size) + " (expected 124)");

  const std::uint32_t flags = header.flags;
  image.width = header.width;
  image.height = header.height;
  const std::uint32_t depth = header.depth;
  const std::uint32_t stored_mips = header.mip_count;
  const std::uint32_t pf_flags = header.pf_flags;
  const std::uint32_t four_cc = header.four_cc;
  const std::uint32_t caps2 = header.caps2;

  std::optional<PixelFormat> format;
  image.layout = DdsLayout::k2D;
  image.face_count = 1;
  if ((pf_flags & kDdpfFourCc) != 0 && four_cc == DdsFourCc('D', 'X', '1', '0')) {
    Dx10Header dx10;
    if (!readWords(&in, &dx10)) return invalid("file ends inside the DX10 header");
    const std::uint32_t dxgi = dx10.dxgi_format;
    const std::uint32_t dimension = dx10.dimension;
    const std::uint32_t misc = dx10.misc_flag;
    const std::uint32_t array_size = dx10.array_size;
    // A 3D dimension is a valid texture that this reader does not handle, so it is reported as
    // unsupported. Any value other than 1D or 2D is reported as invalid.
    if (dimension == kDx10Dimension3D) return unsupported("volume textures are not supported");
    if (dimension != kDx10Dimension1D && dimension != kDx10Dimension2D) {
      return invalid("resource dimension " + std::to_string(dimension) + " is not a texture");
    }
    // Zero is invalid, and so is anything above 2048.
    if (array_size == 0 || array_size > kMaxArraySize)
      return invalid("array size " + std::to_string(array_size));
    format = dxgiFormat(dxgi);
    if (!format) return unsupported("DXGI format " + std::to_string(dxgi) + " is not supported");
    if ((misc & kDx10MiscTextureCube) != 0) {
      // Only a single cube is accepted, and its face_count of 6 counts faces rather than cubes.
      if (array_size != 1) return unsupported("cube map arrays are not supported");
      image.layout = DdsLayout::kCube;
      image.face_count = 6;
    } else if (array_size > 1) {
      image.layout = DdsLayout::kArray;
      image.face_count = array_size;
    }
  } else {
    // A depth flag with a depth of 0 or 1 is accepted as an ordinary 2D texture.
    if ((caps2 & kDdsCaps2Volume) != 0 || ((flags & kDdsdDepth) != 0 && depth > 1)) {
      return unsupported("volume textures are not supported");
    }
    if ((caps2 & kDdsCaps2Cubemap) != 0) {
      // All six face bits are required, so a cube missing any face is refused rather than decoded
      // with gaps.
      if ((caps2 & kDdsCaps2AllFaces) != kDdsCaps2AllFaces)
        return unsupported("cube maps without all six faces are not supported");
      image.layout = DdsLayout::kCube;
      image.face_count = 6;
    }
    if ((pf_flags & kDdpfFourCc) != 0) {
      switch (four_cc) {
        case DdsFourCc('D', 'X', 'T', '1'):
          format = blockFormat(BlockFormat::kBc1);
          break;
        case DdsFourCc('D', 'X', 'T', '3'):
          format = blockFormat(BlockFormat::kBc2);
          break;
        case DdsFourCc('D', 'X', 'T', '5'):
          format = blockFormat(BlockFormat::kBc3);
          break;
        case DdsFourCc('A', 'T', 'I', '1'):
        case DdsFourCc('B', 'C', '4', 'U'):
          format = blockFormat(BlockFormat::kBc4);
          break;
        case DdsFourCc('A', 'T', 'I', '2'):
        case DdsFourCc('B', 'C', '5', 'U'):
          format = blockFormat(BlockFormat::kBc5);
          break;
        default:
          return unsupported("pixel format with FourCC 0x" + std::to_string(four_cc) + " is not supported");
      }
    } else if ((pf_flags & (kDdpfYuv | kDdpfBumpDuDv)) != 0) {
      return unsupported("YUV and bump pixel formats are not supported");
    } else if ((pf_flags & (kDdpfRgb | kDdpfLuminance | kDdpfAlpha)) != 0) {
      const std::uint32_t bitcount = header.bitcount;
      if (bitcount != 8 && bitcount != 16 && bitcount != 24 && bitcount != 32) {
        return unsupported("pixel size of " + std::to_string(bitcount) + " bits is not supported");
      }
      std::uint32_t r = header.masks[0], g = header.masks[1], b = header.masks[2];
      // The alpha mask is used only when one of the two alpha flags is set; otherwise it is
      // ignored whatever it holds.
      std::uint32_t a = (pf_flags & (kDdpfAlphaPixels | kDdpfAlpha)) != 0 ? header.masks[3] : 0;
      const bool luminance = (pf_flags & kDdpfLuminance) != 0;
      // For an alpha-only format the colour masks are dropped, so the decoded RGB is 0 and only
      // alpha carries data.
      if ((pf_flags & kDdpfAlpha) != 0 && (pf_flags & (kDdpfRgb | kDdpfLuminance)) == 0) r = g = b = 0;
      // For luminance only the red mask is kept, and the decoder copies it into all three colour
      // channels.
      if (luminance) g = b = 0;
      // The limit is the largest value of the pixel's width; at 16 bits it is 0xFFFF, so a mask of
      // 0xFF0000 is rejected.
      const std::uint64_t limit = bitcount == 32 ? 0xFFFFFFFFull : (1ull << bitcount) - 1;
      if (r > limit || g > limit || b > limit || a > limit)
        return invalid("channel mask wider than the pixel");
      // At least one nonzero mask must remain after the clearing above.
      if (r == 0 && g == 0 && b == 0 && a == 0) return invalid("pixel format without channels");
      format = maskFormat(bitcount, r, g, b, a, luminance);
    } else {
      return unsupported("pixel format flags 0x" + std::to_string(pf_flags) + " are not supported");
    }
  }

  // The size is checked after the format, so a file whose format is unsupported is reported as
  // unsupported even if its size is also bad.
  if (image.width == 0 || image.height == 0 || image.width > kMaxExtent || image.height > kMaxExtent) {
    return invalid("size " + std::to_string(image.width) + " x " + std::to_string(image.height));
  }
  if (image.layout == DdsLayout::kCube && image.width != image.height)
    return invalid("cube map faces are not square");
  // A stored count of 0 is read as a single level.
  image.mip_count = stored_mips == 0 ? 1 : stored_mips;
  // A 4 x 4 image allows at most 3 levels (4, 2, 1), so a count of 4 is invalid.
  if (image.mip_count > fullMipCount(image.width, image.height)) {
    return invalid(std::to_string(image.mip_count) + " mip levels for size " + std::to_string(image.width)
                   + " x " + std::to_string(image.height));
  }
  image.has_alpha_channel = format->has_alpha;

  // Faces one after another, each with its whole mip chain (the DDS order).
  auto level_bytes = [&](std::uint32_t mip) {
    // Each level halves the size and stops at 1; an 8 x 2 image at level 2 gives 2 x 1.
    const std::uint32_t w = std::max(1u, image.width >> mip);
    const std::uint32_t h = std::max(1u, image.height >> mip);
    return format->compressed ? blockImageBytes(format->block, w, h) : maskImageBytes(format->mask, w, h);
  };
  // Every image lies in the file before any is decoded.
  std::uint64_t left = in.remaining();
  for (std::uint32_t face = 0; face < image.face_count; ++face) {
    for (std::uint32_t mip = 0; mip < image.mip_count; ++mip) {
      if (level_bytes(mip) > left) {
        return invalid("file ends inside face " + std::to_string(face) + " level " + std::to_string(mip));
      }
      left -= level_bytes(mip);
    }
  }
  // Images are stored face-major, so the entry for a face and level is at face * mip_count + mip.
  image.images.resize(static_cast<std::size_t>(image.face_count) * image.mip_count);
  for (std::uint32_t face = 0; face < image.face_count; ++face) {
    for (std::uint32_t mip = 0; mip < image.mip_count; ++mip) {
      const std::uint32_t w = std::max(1u, image.width >> mip);
      const std::uint32_t h = std::max(1u, image.height >> mip);
      // Slices are taken in the same order and with the same sizes as in the check loop above.
      const std::span<const std::uint8_t> data = in.Sub(static_cast<std::size_t>(level_bytes(mip)));
      RgbaImage& out = image.images[static_cast<std::size_t>(face) * image.mip_count + mip];
      if (format->compressed) {
        // data is sized by the same level_bytes(mip) value that decodeBlockImage's length check
        // compares against.
        decodeBlockImage(format->block, data, w, h, &out);
      } else {
        decodeMaskImage(format->mask, data, w, h, &out);
      }
    }
  }
  *out_image = std::move(image);
  // On success a stale message in out_error is cleared.
  if (out_error != nullptr) out_error->clear();
  return DdsResult::kOk;
}

}  // namespace tarvi
