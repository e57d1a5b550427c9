// KTX 1.1 reader: validates a texture file (.trvi) and locates every image of every mip level in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/image/ktx_format.h"  // KtxHeader, kKtxIdentifier

namespace tarvi {

struct KtxImage {
  std::uint32_t level = 0;
  std::uint32_t index = 0;              // array element * faces + face; cube faces +X, -X, +Y, -Y, +Z, -Z
  std::uint32_t width = 0, height = 0;  // texels of the level
  std::span<const std::uint8_t> bytes;  // inside the file given to readKtx
};

struct KtxFile {
  KtxHeader header{};
  std::uint32_t levels = 0;                      // number_of_mipmap_levels, 0 read as 1
  std::uint32_t images_per_level = 0;            // faces * max(1, array elements)
  std::vector<std::uint32_t> image_size_fields;  // each level's imageSize as stored
  std::vector<KtxImage> images;                  // level-major, images_per_level per level

  const KtxImage& image(std::uint32_t level, std::uint32_t index) const {
    return images[static_cast<std::size_t>(level) * images_per_level + index];
  }
};

// Checks the header (length, identifier, little-endian producer, faces 1 or 6, a 2D size, levels within
// the size's mip chain, key/value data inside the file) and every level's imageSize and images against
// the bytes present, in 64-bit arithmetic; every level lies inside the file. A non-array cube map's
// imageSize is one face's size (KTX 1.1) or all six faces' together, told apart by the face size the
// format gives for the level (4 x 4 block formats, uncompressed pixels with rows padded to 4 bytes); an
// imageSize matching neither is refused, and for formats of unknown layout it is one face's. Otherwise
// imageSize is the whole level's. Images start on 4-byte boundaries; bytes after the last level are
// allowed and ignored. On failure returns false with out_error naming the field; out_file is then
// unspecified. The spans in out_file borrow file.
bool readKtx(std::span<const std::uint8_t> file, KtxFile* out_file, std::string* out_error);

// Bytes per pixel of an uncompressed upload of (glFormat, glType), for the pixel layouts an OpenGL core
// context accepts; 0 for any other pair.
std::uint32_t KtxUploadBytesPerPixel(std::uint32_t format, std::uint32_t type);

}  // namespace tarvi
