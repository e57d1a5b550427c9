// EAC alpha blocks (the alpha half of ETC2 RGBA, OpenGL ES 3.0 and the Khronos Data Format): the
// 64-bit block, its decoder and an encoder searching tables, multipliers and base values.
#pragma once

#include <cstdint>

#include "platform/pvrtex/bit_field.h"

namespace tarvi::pvrtex {

// The block as one 64-bit word: byte 0 of the stored block is bits 63..56 (big-endian).
//
//  | base:8 (63-56) | multiplier:4 (55-52) | table:4 (51-48) | 16 x index:3 (47-0) |
//
// Pixel (x, y) has index i = 4x + y (column-major); its 3-bit index occupies bits 47-3i .. 45-3i. The value
// is clamp(base + modifier[table][index] * multiplier, 0, 255).
struct EacBlock {
  uint64_t word = 0;

  static constexpr BitField kBase{56, 8}, kMultiplier{52, 4}, kTable{48, 4};

  constexpr uint32_t get(BitField f) const { return getBits(word, f); }
  constexpr void set(BitField f, uint32_t value) { word = setBits(word, f, value); }

  constexpr uint32_t pixelIndex(int x, int y) const { return getBits(word, indexField(x, y)); }
  constexpr void setPixelIndex(int x, int y, uint32_t index) {
    word = setBits(word, indexField(x, y), index);
  }
  static constexpr BitField indexField(int x, int y) {
    return {45u - 3u * static_cast<unsigned>(4 * x + y), 3};
  }

  static EacBlock fromBytes(const uint8_t* in8);
  void toBytes(uint8_t* out8) const;
};

// The 16 modifier tables of EAC.
extern const int kEacModifiers[16][8];

// Decodes one 8-byte EAC block into 16 alpha values (row-major).
void decodeEacBlock(const uint8_t* in8, uint8_t* out_alpha16);

// Encodes 16 alpha values (row-major) with the least squared error the effort (1..4) finds. A block of one
// value decodes exactly at every effort. Deterministic; any thread.
EacBlock encodeEacBlock(const uint8_t* alpha16, int effort);

}  // namespace tarvi::pvrtex
