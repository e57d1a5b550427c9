// The compressor seam for the formats the 2.0.8 library cannot encode (BC4-BC7, ETC, PVRTC): the facade asks
// SelectCompressorForFormat for a compressor and hands it each (face, mip) image of the RGBA8 mip chain that
// 2.0.8 builds, as four planes of floats. BC4 and BC5 (rgtc_block.h), BC6 and BC7 (bptc_encoder.h) are the
// facade's own; ETC and PVRTC compressors are registered per format family.
#pragma once

#include <memory>
#include <optional>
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

// Format families whose block compressors are registered from outside the facade: the facade knows the
// compressor interface only, and the converter (trvtools/pvr_compressors.h) registers its compressors.
enum class CompressorFamily : int {
  kEtc = 0,    // 13-18: ETC1, ETC2 R, ETC2 RG, ETC2 RGB, ETC2 RGBA, ETC2 RGB with 1-bit alpha
  kPvrtc = 1,  // 20-23: PVRTC 2 bpp RGB, 4 bpp RGB, 2 bpp RGBA, 4 bpp RGBA
};
inline constexpr int kCompressorFamilyCount = 2;

// Makes a fresh compressor for one compression.
using CompressorFactory = std::unique_ptr<CompressorInterface> (*)();

// The family of format, or nullopt for a format without a registered compressor (the uncompressed and
// BC1-BC3 formats, which the 2.0.8 library encodes inside Compressor::process; BC4-BC7, whose encoders are
// the facade's own; ETC2 RGBM, which the surface road writes as ETC2 RGBA blocks).
std::optional<CompressorFamily> CompressorFamilyOf(Format format);

// Makes factory the maker of family's compressors and returns the factory it replaces (null when none was
// registered). Registering the factory already registered changes nothing; null unregisters the family.
// Any thread, at any time: a compression that has already made its compressor keeps it.
CompressorFactory RegisterCompressor(CompressorFamily family, CompressorFactory factory);

// The texture library's choice of block compressor for compression.format(): for BC4 and BC5 the facade's
// RGTC encoder (rgtc_block.h), its thorough search at quality 2 (production) or more, else the fast one; for
// BC6 and BC7 the facade's BPTC encoder (bptc_encoder.h); otherwise a fresh compressor from the factory
// registered for the format's family, or null when the format
// has no family or its family has no registered factory (the compression of that format then fails, naming
// the format). Any thread.
std::unique_ptr<CompressorInterface> SelectCompressorForFormat(const CompressionOptions& compression);

// True when process can write the format: uncompressed, BC1, BC1 with 1-bit alpha, BC2, BC3, BC4, BC5,
// BC6 (unsigned), BC7, ETC2 RGB, ETC2 RGBA and the four PVRTC formats.
bool canCompress(Format format);

}  // namespace tarvi::nvtt
