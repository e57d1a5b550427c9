// The converter's ETC2 and PVRTC block compressors: registered with the texture library for the ETC and PVRTC
// format families (RegisterCompressor in platform/nvtt/level_compressor.h), which hands them each mip level
// as float planes; they encode it through the transcoder of platform/pvrtex.
#pragma once

#include "platform/nvtt/level_compressor.h"

namespace tarvi {

// ETC2 RGB (format 16, 8-byte blocks) and ETC2 RGBA (17, 16-byte blocks: EAC alpha, then the colour).
// The level is packed to RGBA8 (each channel clamped to [0, 1], times 255, rounded to nearest with ties to
// even) and encoded at the transcoder quality pvrQualityForCompressionQuality(compression.quality()).
// Output: ceil(height / 4) block rows of ceil(width / 4) blocks, written once; these are exactly the blocks
// that the square of packSquareRGBA8, encoded whole, keeps after cropSquareBlocks, but only the level's own
// blocks are encoded (a level that overhangs a block repeats itself, as the square does).
// Refuses (writes nothing): ETC1, ETC2 R, ETC2 RG and ETC2 RGB with 1-bit alpha (13, 14, 15, 18) and any
// other format; a depth other than 1; sizes outside 1..65536; planes of the wrong count; a refused write.
class CompressorPVRETC final : public nvtt::CompressorInterface {
 public:
  bool compress(nvtt::AlphaMode alpha_mode, int width, int height, int depth, std::span<const float> planes,
                const nvtt::CompressionOptions& compression, nvtt::OutputHandler& output,
                std::string* out_error) override;
};

// PVRTC 2 bpp RGB (20), 4 bpp RGB (21), 2 bpp RGBA (22), 4 bpp RGBA (23), always at transcoder quality 2.
// With alpha (alpha_mode not none) the source is BGRA8, each channel clamped to [0, 1], times 255 and
// rounded; without, RGB8, each channel clamped to [0, 1] and times 255 truncated towards zero.
// Output: 8 * hb * wb bytes, hb = 2 when height < 12, else height / 4; wb = width / 8 when width > 23,
// else 2 (2 bpp), or 2 when width < 12, else width / 4 (4 bpp); written once, blocks in twiddled order.
// Refuses (writes nothing): other formats, sizes that are not powers of two, a depth other than 1, planes
// of the wrong count, a refused write.
class CompressorPVR final : public nvtt::CompressorInterface {
 public:
  bool compress(nvtt::AlphaMode alpha_mode, int width, int height, int depth, std::span<const float> planes,
                const nvtt::CompressionOptions& compression, nvtt::OutputHandler& output,
                std::string* out_error) override;
};

// Registers CompressorPVRETC for the ETC family and CompressorPVR for the PVRTC family with the texture
// library. Idempotent, any thread. The engine library does it once as it loads, and the converter again
// before each conversion, so every user of the texture library finds them.
void RegisterPvrCompressors();

}  // namespace tarvi
