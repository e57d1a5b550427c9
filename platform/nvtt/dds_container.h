// The texture facade's DDS and DDS10 containers: how each format is named there (a FourCC or channel masks
// in the DDS pixel format, a DXGI format in the DDS10 extension), the header of a texture and the size of
// its images as the container stores them. The records themselves are in platform/image/dds_format.h.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/nvtt/texture_tools.h"
#include "platform/os/byte_io.h"

namespace tarvi::nvtt {

// A texture as its DDS or DDS10 header describes it.
struct DdsTexture {
  Container container = Container_DDS;  // Container_DDS or Container_DDS10
  Format format = Format_DXT1;
  unsigned bitcount = 32;            // uncompressed layout: bits per pixel
  unsigned masks[4] = {0, 0, 0, 0};  // uncompressed layout: red, green, blue, alpha masks
  PixelType pixel_type = PixelType_UnsignedNorm;
  bool srgb = false;
  TextureType type = TextureType_2D;  // 2D, cube or array
  int width = 0, height = 0;
  int faces = 1;  // 6 for a cube, the element count of an array, else 1
  int mips = 1;
  AlphaMode alpha_mode = AlphaMode_None;
};

// The DXGI format of the texture's format in DDS10 (the _SRGB form when srgb is asked for), 0 when there
// is none: DXGI has no ETC or PVRTC format, no sRGB form of BC4, BC5, BC6H or single-channel layouts, and
// names the uncompressed layouts RGBA8, BGRA8 and R8 only.
std::uint32_t DxgiFormatOf(const DdsTexture& texture);

// The FourCC of a block format in a DDS pixel format ("DXT1", "DXT3", "DXT5", "ATI1", "ATI2"), 0 for a
// format the DDS pixel format cannot name (it has no FourCC for BC6H, BC7, ETC or PVRTC).
std::uint32_t DdsFourCcOf(Format format);

// Whether the container can hold the texture: DDS10 needs a DXGI format; DDS needs a FourCC or an
// uncompressed layout, and can say neither sRGB nor an array. Both take 2D textures, cube maps of six
// square faces and (DDS10 only) arrays.
bool CanWriteDds(const DdsTexture& texture);

// Appends the magic, DDS_HEADER and, for DDS10, DDS_HEADER_DXT10 (128 or 148 bytes). CanWriteDds must hold.
void WriteDdsHeader(const DdsTexture& texture, ByteWriter* out);

// Bytes of one w x h image as DDS stores it: whole blocks, or rows of (w * bitcount + 7) / 8 bytes with no
// padding between them.
std::int64_t DdsImageSize(Format format, unsigned bitcount, int w, int h);

// Turns one uncompressed w x h image whose rows are padded to 4 bytes (the facade's images) into the DDS
// rows of DdsImageSize; other formats stay as they are.
void ToDdsRows(Format format, unsigned bitcount, int w, int h, std::vector<std::uint8_t>* image);

}  // namespace tarvi::nvtt
