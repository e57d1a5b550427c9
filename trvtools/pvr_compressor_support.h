// What the ETC and PVRTC block compressors share with the transcoder: the process-wide pixel types, the
// square 8-bit image they encode, the quality mapping, the choice of ETC target and the cropping of an
// encoded square back to the level's blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/pvrtex/pixel_type.h"

namespace tarvi {

// The three process-wide source pixel types, 'r' 'g' 'b' 'a' at 8, 16 and 32 bits per channel. The ETC
// compressor encodes from the 8-bit one; the other two exist for callers that want wider sources.
inline constexpr pvrtex::PixelType kPixelTypeRGBA8 = pvrtex::kPixelTypeRGBA8;
inline constexpr pvrtex::PixelType kPixelTypeRGBA16 = pvrtex::kPixelTypeRGBA16;
inline constexpr pvrtex::PixelType kPixelTypeRGBA32 = pvrtex::kPixelTypeRGBA32;

// Packs four float planes (red, green, blue, alpha; width * height * depth values each, plane after plane)
// into a square RGBA8 image of side s = max(width, height) per depth slice: each channel clamped to [0, 1]
// (NaN reads as 0), times 255, rounded to nearest with ties to even (0.5 gives 128).
//  - width == height: the image as it is;
//  - height < width: the image's rows, then its rows again from the top (row height + k is row k) until
//    the square is full;
//  - width < height: texel (x, y) of the square is the image's texel (x mod width, y).
// out receives s * s * depth * 4 bytes. Fails (out untouched) on a zero size or planes.size() other than
// 4 * width * height * depth.
bool packSquareRGBA8(uint32_t width, uint32_t height, uint32_t depth, std::span<const float> planes,
                     std::vector<uint8_t>& out, std::string* out_error);

// Packs four float planes (width * height values each) into width * height RGBA8 texels, each channel
// as packSquareRGBA8 packs it: the image of one depth slice without squaring. Fails (out untouched) on a
// zero size or planes.size() other than 4 * width * height.
bool packRGBA8(uint32_t width, uint32_t height, std::span<const float> planes, std::vector<uint8_t>& out,
               std::string* out_error);

// The transcoder quality for the compression options' quality level: 0, 1, 2 give 1, 2, 3; any other 4.
int pvrQualityForCompressionQuality(int compression_quality);

// The ETC target of a texture-library format number: 16 (ETC2 RGB, 8-byte blocks) and 17 (ETC2 RGBA,
// 16-byte blocks). ETC1 (13), ETC2 R and RG (14, 15, EAC alone) and ETC2 RGB with 1-bit alpha (18) are
// refused as unsupported, as is any other number.
bool etcTargetForFormat(int format, pvrtex::PixelType& out_target, size_t& out_block_bytes,
                        std::string* out_error);

// Bytes of one ETC level: ceil(height / 4) block rows of ceil(width / 4) blocks.
size_t etcLevelBytes(uint32_t width, uint32_t height, size_t block_bytes);

// Keeps, from an encoded square of side `side` (ceil(side / 4) blocks per row and per column), the first
// ceil(height / 4) block rows and of each its first ceil(width / 4) blocks: the blocks of the level
// width x height that packSquareRGBA8 squared. Fails (out untouched) when `square` is not exactly the
// square's size or the level does not fit in it.
bool cropSquareBlocks(std::span<const uint8_t> square, uint32_t side, uint32_t width, uint32_t height,
                      size_t block_bytes, std::vector<uint8_t>& out, std::string* out_error);

}  // namespace tarvi
