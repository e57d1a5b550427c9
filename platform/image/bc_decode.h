// Block decoders for BC1-BC5 (S3TC/DXT and RGTC): each 4x4 block into RGBA8 texels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/image/pixel_image.h"

namespace tarvi {

enum class BlockFormat : std::uint8_t { kBc1, kBc2, kBc3, kBc4, kBc5 };

// Bytes per 4x4 block: 8 for BC1 and BC4, 16 for the others.
std::size_t blockBytes(BlockFormat format);

// Bytes of a width x height image in the format (partial blocks count whole), 64-bit.
std::uint64_t blockImageBytes(BlockFormat format, std::uint32_t width, std::uint32_t height);

// The eight values of a BC3 alpha, BC4 or BC5 channel block with endpoints end0 and end1: when end0 > end1
// the two and six between them in sevenths, else the two, four between them in fifths, 0 and 255.
void channelBlockPalette(int end0, int end1, int out_palette[8]);

// Decodes one block into out_texels (16 texels, row by row, 4 bytes each). BC1 takes its three-colour
// mode with transparent black when colour 0 <= colour 1; in BC2 and BC3 the colour block always has four
// colours. BC4 gives grey (red in all three colour channels) with alpha 255; BC5 red and green, blue 0.
void decodeBlock(BlockFormat format, const std::uint8_t* block, std::uint8_t out_texels[64]);

// Decodes a whole image; false when blocks is shorter than blockImageBytes (nothing is read past it).
bool decodeBlockImage(BlockFormat format, std::span<const std::uint8_t> blocks, std::uint32_t width,
                      std::uint32_t height, RgbaImage* out_image);

}  // namespace tarvi
