// The compressor seam for formats the 2.0.8 library cannot encode (ETC2, PVRTC): the facade hands each
// RGBA8 image of the mip chain to the level compressor of the chosen format.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/nvtt/texture_tools.h"

namespace tarvi::nvtt {

// One (face, mip) image: width x height texels, 4 bytes each in the order red, green, blue, alpha, rows
// tightly packed in the order the input gave them.
struct LevelImage {
  const std::uint8_t* rgba = nullptr;
  int width = 0;
  int height = 0;
};

// Encodes one image into blocks of the format, appending exactly imageSize(format, 0, w, h) bytes to
// out_blocks. Returns false when the image cannot be encoded.
using LevelCompressFn = bool (*)(Format format, Quality quality, const LevelImage& image,
                                 std::vector<std::uint8_t>* out_blocks);

// The level compressor for a format, or null when this build has none (every format but the BC ones and
// uncompressed needs one). Thread-safe: the table is fixed at build time.
LevelCompressFn findLevelCompressor(Format format);

// True when process can write the format: a BC or uncompressed format, or one with a level compressor.
bool canCompress(Format format);

}  // namespace tarvi::nvtt
