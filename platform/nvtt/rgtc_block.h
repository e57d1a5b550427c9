// RGTC blocks (BC4: one unsigned channel, BC5: two): the 8-byte channel block with its palette and two
// encoders, a fast one (the block's own extremes) and a searching one (endpoints around the extremes in
// both palette modes), and the encoding of whole images.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/pvrtex/bit_field.h"

namespace tarvi::nvtt {

// The block as one 64-bit word; byte 0 of the stored block is bits 7..0 (little-endian).
//
//  | 16 x index:3 (63-16) | end1:8 (15-8) | end0:8 (7-0) |
//
// Texel i (row-major, i = 4y + x) has its 3-bit index in bits 16+3i .. 18+3i. Palette: 0 = end0, 1 = end1;
// with end0 > end1 entries 2-7 are ((7-k) end0 + k end1) / 7 for k = 1..6; otherwise entries 2-5 are
// ((5-k) end0 + k end1) / 5 for k = 1..4, 6 is 0 and 7 is 255 (integer division).
struct RgtcBlock {
  std::uint64_t word = 0;

  static constexpr pvrtex::BitField kEnd0{0, 8}, kEnd1{8, 8};
  static constexpr pvrtex::BitField indexField(int texel) {
    return {16u + 3u * static_cast<unsigned>(texel), 3};
  }

  constexpr std::uint32_t get(pvrtex::BitField f) const { return pvrtex::getBits(word, f); }
  constexpr void set(pvrtex::BitField f, std::uint32_t value) { word = pvrtex::setBits(word, f, value); }

  static RgtcBlock fromBytes(const std::uint8_t* in8);
  void toBytes(std::uint8_t* out8) const;
};

// Encodes 16 values (row-major). Fast: end0 the largest value, end1 the smallest, each texel the nearest
// entry. Thorough: the endpoint pairs near the extremes in the eight-value mode and, around the extremes
// other than 0 and 255, in the six-value mode, keeping the pair of least squared error (never more than the
// fast encoder's). A block of one or two distinct values decodes exactly either way. Deterministic.
RgtcBlock encodeRgtcBlock(const std::uint8_t values[16], bool thorough);

// Encodes a w x h RGBA8 image (rows in the order given) into BC4 blocks of its red channel (channels = 1)
// or BC5 blocks of red then green (channels = 2), block rows top first; texels past the image's edge
// repeat its last column and row.
std::vector<std::uint8_t> encodeRgtcImage(std::span<const std::uint8_t> rgba, int w, int h, int channels,
                                          bool thorough);

}  // namespace tarvi::nvtt
