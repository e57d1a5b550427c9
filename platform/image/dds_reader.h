// DDS reader (DirectDraw Surface, DX9 header with the optional DX10 extension): 2D textures, cube maps and
// 2D arrays with their mip chains, uncompressed mask formats and BC1-BC5, decoded to RGBA8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/image/pixel_image.h"

namespace tarvi {

enum class DdsResult : std::uint8_t {
  kOk,
  kInvalid,      // not a DDS file, or its header or data is inconsistent or truncated
  kUnsupported,  // a DDS file this reader cannot decode (volume, cube array, unknown pixel format)
};

enum class DdsLayout : std::uint8_t { k2D, kCube, kArray };

struct DdsImage {
  DdsLayout layout = DdsLayout::k2D;
  std::uint32_t width = 0;       // level 0, texels
  std::uint32_t height = 0;      // level 0, texels
  std::uint32_t face_count = 0;  // 1 for 2D, 6 for a cube (+X, -X, +Y, -Y, +Z, -Z), else the array size
  std::uint32_t mip_count = 0;   // levels stored in the file, halving down to at least 1x1
  bool has_alpha_channel = false;
  std::vector<RgbaImage> images;  // face-major: images[face * mip_count + mip], rows top first

  const RgbaImage& image(std::uint32_t face, std::uint32_t mip) const {
    return images[static_cast<std::size_t>(face) * mip_count + mip];
  }
};

// Reads a whole DDS file from memory. Every size and count is checked against the bytes present before
// use; nothing is read past file. On failure out_image is left empty and out_error names the problem.
DdsResult readDds(std::span<const std::uint8_t> file, DdsImage* out_image, std::string* out_error);

}  // namespace tarvi
