// The compressor seam for the formats the 2.0.8 library cannot encode (ETC, PVRTC): the facade asks
// SelectCompressorForFormat for a block compressor and hands it each (face, mip) image of the RGBA8 mip
// chain that 2.0.8 builds, as four planes of floats.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/nvtt/texture_tools.h"

namespace tarvi::nvtt {

// A block compressor of the texture library: one image in, its blocks out through the output handler.
// A fresh instance serves one compression; any thread, one call at a time.
class CompressorInterface {
 public:
  virtual ~CompressorInterface() = default;

  // Encodes width x height x depth texels given as four planes of floats (red, green, blue, alpha; plane
  // after plane, width * height * depth values each, rows in the order the input gave them) into the blocks
  // of compression.format() and hands them to `output` with exactly one writeData call. alpha_mode is the
  // input's alpha mode. Returns false when the image cannot be encoded (an unsupported format or size, a
  // refused write); nothing is written then and out_error (when given) says why.
  virtual bool compress(AlphaMode alpha_mode, int width, int height, int depth, std::span<const float> planes,
                        const CompressionOptions& compression, OutputHandler& output,
                        std::string* out_error) = 0;
};

// The texture library's choice of block compressor for compression.format(), as this system changes it:
//   13-18 (ETC1, ETC2 R, ETC2 RG, ETC2 RGB, ETC2 RGBA, ETC2 RGB with 1-bit alpha) -> CompressorPVRETC,
//   20-23 (PVRTC 2 bpp RGB, 4 bpp RGB, 2 bpp RGBA, 4 bpp RGBA)                     -> CompressorPVR,
//   anything else -> null. The uncompressed and BC formats (0-4) have no compressor object here: the 2.0.8
//   library encodes them inside Compressor::process; BC4-BC7 and ETC2 RGBM have no encoder in this build.
// CompressorPVRETC refuses ETC1, ETC2 R, ETC2 RG and ETC2 RGB with 1-bit alpha when asked to compress.
std::unique_ptr<CompressorInterface> SelectCompressorForFormat(const CompressionOptions& compression);

// True when process can write the format: uncompressed, BC1, BC1 with 1-bit alpha, BC2, BC3, ETC2 RGB,
// ETC2 RGBA and the four PVRTC formats.
bool canCompress(Format format);

}  // namespace tarvi::nvtt
