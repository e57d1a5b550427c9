// ETC2 RGB blocks (OpenGL ES 3.0 and the Khronos Data Format, "ETC2"): the 64-bit block with its
// five modes, the block decoder and an encoder that searches every mode for the least squared error.
#pragma once

#include <cstdint>
#include <span>

#include "platform/pvrtex/bit_field.h"

namespace tarvi::pvrtex {

// The block as one 64-bit word: byte 0 of the stored block is bits 63..56 (big-endian).
//
//  individual  | R1:4 R2:4 | G1:4 G2:4 | B1:4 B2:4 | table1:3 table2:3 diff:1=0 flip:1 | msb:16 | lsb:16 |
//  differential| R:5 dR:3  | G:5 dG:3  | B:5 dB:3  | table1:3 table2:3 diff:1=1 flip:1 | msb:16 | lsb:16 |
//  T (R+dR overflows)    63-61:- 60-59:R1a 58:- 57-56:R1b 55-52:G1 51-48:B1 47-44:R2 43-40:G2 39-36:B2
//                        35-34:da 33:diff=1 32:db
//  H (G+dG overflows)    63:- 62-59:R1 58-56:G1a 55-53:- 52:G1b 51:B1a 50:- 49-47:B1b 46-43:R2 42-39:G2
//                        38-35:B2 34:da 33:diff=1 32:db
//  planar (B+dB overflows) 63:- 62-57:RO 56:GO1 55:- 54-49:GO2 48:BO1 47-45:- 44-43:BO2 42:- 41-39:BO3
//                        38-34:RH1 33:diff=1 32:RH2 31-25:GH 24-19:BH 18-13:RV 12-6:GV 5-0:BV
//
// Pixel (x, y) of the 4x4 block has index i = 4x + y (column-major): its index MSB is bit 16 + i and its
// LSB bit i. Bits marked '-' are free; the encoder sets them so that the chosen mode's overflow holds.
struct Etc2RgbBlock {
  uint64_t word = 0;

  // Individual mode.
  static constexpr BitField kIndR1{60, 4}, kIndR2{56, 4}, kIndG1{52, 4}, kIndG2{48, 4}, kIndB1{44, 4},
      kIndB2{40, 4};
  // Differential mode (dR, dG, dB are 3-bit two's complement).
  static constexpr BitField kDiffR{59, 5}, kDiffDR{56, 3}, kDiffG{51, 5}, kDiffDG{48, 3}, kDiffB{43, 5},
      kDiffDB{40, 3};
  // Shared by the individual and differential modes.
  static constexpr BitField kTable1{37, 3}, kTable2{34, 3}, kFlip{32, 1};
  static constexpr BitField kDiffBit{33, 1};
  static constexpr BitField kIndexMsb{16, 16}, kIndexLsb{0, 16};
  // T mode.
  static constexpr BitField kTR1a{59, 2}, kTR1b{56, 2}, kTG1{52, 4}, kTB1{48, 4}, kTR2{44, 4}, kTG2{40, 4},
      kTB2{36, 4}, kTDa{34, 2}, kTDb{32, 1};
  // H mode.
  static constexpr BitField kHR1{59, 4}, kHG1a{56, 3}, kHG1b{52, 1}, kHB1a{51, 1}, kHB1b{47, 3}, kHR2{43, 4},
      kHG2{39, 4}, kHB2{35, 4}, kHDa{34, 1}, kHDb{32, 1};
  // Planar mode.
  static constexpr BitField kPRO{57, 6}, kPGO1{56, 1}, kPGO2{49, 6}, kPBO1{48, 1}, kPBO2{43, 2}, kPBO3{39, 3},
      kPRH1{34, 5}, kPRH2{32, 1}, kPGH{25, 7}, kPBH{19, 6}, kPRV{13, 6}, kPGV{6, 7}, kPBV{0, 6};
  // Free bits of the T, H and planar modes, listed from the most significant.
  static constexpr BitField kTFree1{61, 3}, kTFree2{58, 1};
  static constexpr BitField kHFree1{63, 1}, kHFree2{53, 3}, kHFree3{50, 1};
  static constexpr BitField kPFree1{63, 1}, kPFree2{55, 1}, kPFree3{45, 3}, kPFree4{42, 1};

  uint32_t get(BitField f) const { return getBits(word, f); }
  void set(BitField f, uint32_t value) { word = setBits(word, f, value); }

  // The 2-bit index (MSB << 1 | LSB) of pixel (x, y).
  uint32_t pixelIndex(int x, int y) const;
  void setPixelIndex(int x, int y, uint32_t index);

  static Etc2RgbBlock fromBytes(const uint8_t* in8);
  void toBytes(uint8_t* out8) const;
};

enum class Etc2Mode : uint8_t { kIndividual, kDifferential, kT, kH, kPlanar };

// The mode a block decodes in (from the diff bit and the overflows of R, G and B).
Etc2Mode etc2BlockMode(const Etc2RgbBlock& block);

// Decodes one 8-byte ETC2 RGB block into 16 RGBA pixels (row-major, alpha 255).
void decodeEtc2RgbBlock(const uint8_t* in8, uint8_t* out_rgba64);

// Search effort of the block encoders: 1 fastest .. 4 most thorough.
inline constexpr int kMinEffort = 1;
inline constexpr int kMaxEffort = 4;

// Encodes 16 RGBA pixels (row-major, alpha ignored) as an ETC2 RGB block. Efforts 2..4 are
// encodeEtc2RgbBlockSearched. Effort 1 is the fast path: a block of one colour comes from tables (exact
// when a mode holds it exactly, else within 2 levels per channel); any other block gets a direct fit of
// the differential or individual mode from its sub-block means (both flips), the planar mode only when a
// plane fits the block clearly better than that, and the T and H modes only when the error left is
// large. Deterministic; any thread. If out_mode is given it receives the mode chosen.
Etc2RgbBlock encodeEtc2RgbBlock(const uint8_t* rgba64, int effort, Etc2Mode* out_mode = nullptr);

// The searching encoder: the ETC2 RGB block of least squared RGB error among the modes the effort searches
// (every effort tries all five modes; more effort widens each search). A block of one colour that a mode
// reproduces exactly decodes exactly. At effort 1 it is some ten times slower than the fast path and kept
// for comparison with it. Deterministic; any thread.
Etc2RgbBlock encodeEtc2RgbBlockSearched(const uint8_t* rgba64, int effort, Etc2Mode* out_mode = nullptr);

// Squared RGB error of an encoded block against its 16 source pixels.
uint32_t etc2RgbBlockError(const Etc2RgbBlock& block, const uint8_t* rgba64);

}  // namespace tarvi::pvrtex
