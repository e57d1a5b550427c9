/*
 * Names textures for the DDS and DDS10 containers and writes their headers. DxgiFormatOf and
 * DdsFourCcOf look formats up in two tables: block formats by format, uncompressed layouts by bit
 * count and exact masks. CanWriteDds checks extents, layout type and whether the chosen container
 * can name the format. WriteDdsHeader relies on that check having passed, and it writes the DDS
 * record and, for DDS10, the DXT10 record. DdsImageSize gives the container's unpadded row sizes,
 * and ToDdsRows repacks the facade's 4-byte-padded rows to match them.
 */
#include "platform/nvtt/dds_container.h"

#include <algorithm>
#include <cstring>

#include "platform/image/dds_format.h"

namespace tarvi::nvtt {
namespace {

// The DXGI_FORMAT values the containers name.
constexpr std::uint32_t kDxgiR8G8B8A8Unorm = 28, kDxgiR8G8B8A8UnormSrgb = 29, kDxgiR8Unorm = 61,
                        kDxgiBc1Unorm = 71, kDxgiBc1UnormSrgb = 72, kDxgiBc2Unorm = 74,
                        kDxgiBc2UnormSrgb = 75, kDxgiBc3Unorm = 77, kDxgiBc3UnormSrgb = 78,
                        kDxgiBc4Unorm = 80, kDxgiBc5Unorm = 83, kDxgiB8G8R8A8Unorm = 87,
                        kDxgiB8G8R8A8UnormSrgb = 91, kDxgiBc6hUf16 = 95, kDxgiBc6hSf16 = 96,
                        kDxgiBc7Unorm = 98, kDxgiBc7UnormSrgb = 99;

// Each block format's names: the DDS FourCC (0: none) and the DXGI format for linear and sRGB data (0: none).
struct BlockRow {
  Format format;
  std::uint32_t four_cc, dxgi_linear, dxgi_srgb;
};
// DXT1 and DXT1a share a FourCC and DXGI format, as do DXT5 and BC3_RGBM, so the header does not
// tell them apart; BC6 and BC7 have FourCC 0, so plain DDS refuses them.
constexpr BlockRow kBlockRows[] = {
    {Format_DXT1, DdsFourCc('D', 'X', 'T', '1'), kDxgiBc1Unorm, kDxgiBc1UnormSrgb},
    {Format_DXT1a, DdsFourCc('D', 'X', 'T', '1'), kDxgiBc1Unorm, kDxgiBc1UnormSrgb},
    {Format_DXT3, DdsFourCc('D', 'X', 'T', '3'), kDxgiBc2Unorm, kDxgiBc2UnormSrgb},
    {Format_DXT5, DdsFourCc('D', 'X', 'T', '5'), kDxgiBc3Unorm, kDxgiBc3UnormSrgb},
    {Format_BC3_RGBM, DdsFourCc('D', 'X', 'T', '5'), kDxgiBc3Unorm, kDxgiBc3UnormSrgb},
    {Format_BC4, DdsFourCc('A', 'T', 'I', '1'), kDxgiBc4Unorm, 0},
    {Format_BC5, DdsFourCc('A', 'T', 'I', '2'), kDxgiBc5Unorm, 0},
    // BC6H: unsigned half floats; the signed form (pixel type Float) is chosen in DxgiFormatOf.
    {Format_BC6, 0, kDxgiBc6hUf16, 0},
    {Format_BC7, 0, kDxgiBc7Unorm, kDxgiBc7UnormSrgb},
};

// The uncompressed layouts DXGI names, by pixel size and red, green, blue and alpha masks.
struct PixelRow {
  unsigned bitcount;
  unsigned masks[4];
  std::uint32_t dxgi_linear, dxgi_srgb;
};
// A layout matches only when bit count and all four masks are equal; for example, 32 bits with red
// 0xFF0000 selects BGRA8, and any other set of masks leaves DxgiFormatOf returning 0.
constexpr PixelRow kPixelRows[] = {
    {32, {0xFFu, 0xFF00u, 0xFF0000u, 0xFF000000u}, kDxgiR8G8B8A8Unorm, kDxgiR8G8B8A8UnormSrgb},
    {32, {0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u}, kDxgiB8G8R8A8Unorm, kDxgiB8G8R8A8UnormSrgb},
    {8, {0xFFu, 0, 0, 0}, kDxgiR8Unorm, 0},
};

const BlockRow* blockRowOf(Format format) {
  for (const BlockRow& row : kBlockRows) {
    if (row.format == format) return &row;
  }
  return nullptr;
}

// An uncompressed layout DDS can describe: a pixel of 8, 16, 24 or 32 bits with at least one mask, every
// mask inside the pixel.
bool ddsCanDescribeLayout(unsigned bitcount, const unsigned masks[4]) {
  if (bitcount != 8 && bitcount != 16 && bitcount != 24 && bitcount != 32) return false;
  // The limit is the largest mask that fits the pixel; for example, 16 bits gives 0xFFFF, so a
  // mask of 0x10000 is refused.
  const std::uint64_t limit = bitcount == 32 ? 0xFFFFFFFFull : (std::uint64_t{1} << bitcount) - 1;
  bool any = false;
  for (int c = 0; c < 4; ++c) {
    if (masks[c] > limit) return false;
    any = any || masks[c] != 0;
  }
  // All-zero masks are refused, because such a header would name no channel.
  return any;
}

std::uint32_t dxgiAlphaMode(AlphaMode mode) {
  switch (mode) {
    case AlphaMode_Transparency:
      return kDx10AlphaStraight;
    case AlphaMode_Premultiplied:
      return kDx10AlphaPremultiplied;
    default:
      return kDx10AlphaUnknown;  // alpha that is not transparency: readers take it as it is
  }
}

}  // namespace

std::uint32_t DxgiFormatOf(const DdsTexture& texture) {
  if (texture.format == Format_RGB) {
    for (const PixelRow& row : kPixelRows) {
      if (row.bitcount == texture.bitcount && std::equal(row.masks, row.masks + 4, texture.masks))
        return texture.srgb ? row.dxgi_srgb : row.dxgi_linear;
    }
    return 0;
  }
  const BlockRow* row = blockRowOf(texture.format);
  if (row == nullptr) return 0;
  // The signed BC6H form has no sRGB form, so an sRGB request for Float BC6 yields 0 and the
  // texture cannot be written.
  if (texture.format == Format_BC6 && texture.pixel_type == PixelType_Float)
    return texture.srgb ? 0 : kDxgiBc6hSf16;
  return texture.srgb ? row->dxgi_srgb : row->dxgi_linear;
}

std::uint32_t DdsFourCcOf(Format format) {
  const BlockRow* row = blockRowOf(format);
  return row != nullptr ? row->four_cc : 0;
}

bool CanWriteDds(const DdsTexture& t) {
  // Each extent, the mip count and the face count must be at least 1 before the layout type is
  // checked.
  if (t.width < 1 || t.height < 1 || t.mips < 1 || t.faces < 1) return false;
  switch (t.type) {
    case TextureType_2D:
      if (t.faces != 1) return false;
      break;
    case TextureType_Cube:
      if (t.faces != 6 || t.width != t.height) return false;
      break;
    case TextureType_Array:
      if (t.container != Container_DDS10) return false;  // DDS has no array size
      break;
    default:
      return false;
  }
  // DDS10 accepts whatever DxgiFormatOf can name, sRGB included; plain DDS must name the format by
  // FourCC or by masks.
  if (t.container == Container_DDS10) return DxgiFormatOf(t) != 0;
  if (t.container != Container_DDS || t.srgb) return false;  // DDS cannot say sRGB
  if (t.format == Format_RGB) return ddsCanDescribeLayout(t.bitcount, t.masks);
  return DdsFourCcOf(t.format) != 0;
}

void WriteDdsHeader(const DdsTexture& t, ByteWriter* out) {
  const bool compressed = t.format != Format_RGB;
  const bool cube = t.type == TextureType_Cube;
  DdsHeader h{};
  h.magic = kDdsMagic;
  h.header_size = 124;
  h.flags = kDdsdCaps | kDdsdHeight | kDdsdWidth | kDdsdPixelFormat | kDdsdMipmapCount
            | (compressed ? kDdsdLinearSize : kDdsdPitch);
  h.height = static_cast<std::uint32_t>(t.height);
  h.width = static_cast<std::uint32_t>(t.width);
  // Pitch: the bytes of a row; linear size: the bytes of one face's level 0 image.
  h.pitch = compressed ? static_cast<std::uint32_t>(DdsImageSize(t.format, t.bitcount, t.width, t.height))
                       : static_cast<std::uint32_t>(DdsImageSize(Format_RGB, t.bitcount, t.width, 1));
  h.depth = 0;
  h.mip_count = static_cast<std::uint32_t>(t.mips);
  h.pf_size = 32;
  if (t.container == Container_DDS10) {
    h.pf_flags = kDdpfFourCc;
    h.four_cc = DdsFourCc('D', 'X', '1', '0');
  } else if (compressed) {
    h.pf_flags = kDdpfFourCc;
    h.four_cc = DdsFourCcOf(t.format);
  } else {
    // Without a colour mask the layout is alpha-only, so it is flagged alpha rather than RGB, and
    // the alpha-pixels flag is added only beside colour.
    const bool colour = t.masks[0] != 0 || t.masks[1] != 0 || t.masks[2] != 0;
    h.pf_flags = (colour ? kDdpfRgb : kDdpfAlpha) | (colour && t.masks[3] != 0 ? kDdpfAlphaPixels : 0u);
    h.bitcount = t.bitcount;
    std::copy(t.masks, t.masks + 4, h.masks);
  }
  // Complex marks a texture with more than one image (levels or cube faces); mipmap is set only
  // when levels follow the first.
  h.caps = kDdsCapsTexture | (t.mips > 1 || cube ? kDdsCapsComplex : 0u) | (t.mips > 1 ? kDdsCapsMipmap : 0u);
  h.caps2 = cube ? kDdsCaps2Cubemap | kDdsCaps2AllFaces : 0u;
  WriteDdsRecord(h, out);
  if (t.container != Container_DDS10) return;
  Dx10Header x{};
  x.dxgi_format = DxgiFormatOf(t);
  x.dimension = kDx10Dimension2D;
  x.misc_flag = cube ? kDx10MiscTextureCube : 0u;
  x.array_size = cube ? 1u : static_cast<std::uint32_t>(t.faces);  // a cube map is one cube
  x.misc_flags2 = dxgiAlphaMode(t.alpha_mode);
  WriteDdsRecord(x, out);
}

std::int64_t DdsImageSize(Format format, unsigned bitcount, int w, int h) {
  // For example, w = 10 at 24 bits and h = 3 gives 30 * 3 = 90 bytes, where imageSize would pad
  // each row to 32 bytes for 96.
  if (format == Format_RGB) return (static_cast<std::int64_t>(w) * bitcount + 7) / 8 * h;
  return imageSize(format, bitcount, w, h);
}

void ToDdsRows(Format format, unsigned bitcount, int w, int h, std::vector<std::uint8_t>* image) {
  if (format != Format_RGB) return;
  // For example, a 30-byte row padded to 32 moves row y from offset 32y to 30y. Row 0 is already
  // in place, and each destination lies before its source, so the forward order reads bytes not
  // yet overwritten. The resize then drops the 2h trailing bytes.
  const std::size_t row = static_cast<std::size_t>((static_cast<std::int64_t>(w) * bitcount + 7) / 8);
  const std::size_t padded = (row + 3) & ~std::size_t{3};
  if (row == padded) return;
  for (std::size_t y = 1; y < static_cast<std::size_t>(h); ++y)
    std::memmove(image->data() + y * row, image->data() + y * padded, row);
  image->resize(row * static_cast<std::size_t>(h));
}

}  // namespace tarvi::nvtt
