// BPTC blocks (ARB_texture_compression_bptc, OpenGL 4.2): BC7 for RGBA8 unorm texels and BC6H for RGB half
// floats, unsigned. The layouts of the modes this encoder writes, the block encoders and the image
// encoders the texture facade calls for formats 10 (BC6) and 11 (BC7).
//
// A block is 16 bytes read as one 128-bit little-endian number: bit 0 is the lowest bit of byte 0, bit 127
// the highest bit of byte 15. Each field below is (lowest bit, width), read low bit first. An index field
// holds the 16 texels in row order (texel i = x + 4 y); texel 0, the anchor, is stored one bit shorter, its
// top bit taken as 0.
//
// BC7 mode 6: one subset, RGBA endpoints of 7 bits with a p-bit each (8-bit value = c << 1 | p), 4-bit
// indices.
//
//   |0      6|7   13|14  20|21  27|28  34|35  41|42  48|49  55|56  62|63|64|65   67|68 ... 127|
//   | mode   | R0   | R1   | G0   | G1   | B0   | B1   | A0   | A1   |P0|P1|idx 0:3|idx i:4   |
//     mode = 0x40 (bit 6 set, bits 0-5 clear)                                texel i at 68 + 4 (i - 1)
//
// BC7 mode 5: one subset, colour and alpha with their own 2-bit indices; the rotation swaps alpha with a
// colour channel after decoding (0 none, 1 red, 2 green, 3 blue). 7-bit colour value = c << 1 | c >> 6.
//
//   |0    5|6 7|8  14|15 21|22 28|29 35|36 42|43 49|50  57|58  65|66      96|97       127|
//   | mode |rot| R0  | R1  | G0  | G1  | B0  | B1  | A0:8 | A1:8 |colour idx|alpha idx  |
//     mode = 0x20 (bit 5 set)                                idx 0 1 bit, texel i 2 bits at base+1+2(i-1)
//

// BC7 mode 1: two subsets (the partition table's 64 shapes: bit i of a shape is the subset of texel i), RGB
// endpoints of 6 bits with one p-bit per subset (7-bit value = c << 1 | p, then c << 1 | c >> 6 as in mode
// 5), 3-bit indices; alpha decodes to 255. Endpoints 0 and 1 belong to subset 0, 2 and 3 to subset 1.
//
//   |0 1|2      7|8 ... 31      |32 ... 55      |56 ... 79      |80|81|82 ........ 127|
//   |mode|partition|R0 R1 R2 R3 6 each|G0 G1 G2 G3 |B0 B1 B2 B3   |P0|P1|indices        |
//     mode = 0x2 (bit 1 set)           indices 3 bits each, 2 bits for texel 0 and for the
//                                       anchor texel of subset 1 (a table by partition)
//
// BC6H mode 11 (mode field 0x03: bits 0 and 1 set): one region, 10-bit endpoints, no transform, 4-bit
// indices.
//
//   |0   4|5   14|15  24|25  34|35  44|45  54|55  64|65   67|68 ... 127|
//   |mode | RW   | GW   | BW   | RX   | GX   | BX   |idx 0:3|idx i:4   |
//
// Interpolation: value = ((64 - w) e0 + w e1 + 32) >> 6 with w from the weight table of the index size.
// BC6H unsigned: an endpoint e (10 bits) becomes u = 0 for e = 0, 0xFFFF for e = 1023, else
// (e << 16 | 0x8000) >> 10; the interpolated u gives the half-float bits (u * 31) >> 6.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvi::nvtt {
class CompressorInterface;
}

namespace tarvi::nvtt::bptc {

struct BitField {
  unsigned offset;  // lowest bit of the 128-bit block
  unsigned width;   // 1..16
};

struct Bc7Mode6 {
  static constexpr BitField kMode{0, 7}, kR0{7, 7}, kR1{14, 7}, kG0{21, 7}, kG1{28, 7}, kB0{35, 7},
      kB1{42, 7}, kA0{49, 7}, kA1{56, 7}, kP0{63, 1}, kP1{64, 1};
  static constexpr std::uint32_t kModeValue = 0x40;
  static constexpr unsigned kIndices = 65;  // 4-bit indices, anchor 3 bits
};

struct Bc7Mode1 {
  static constexpr BitField kMode{0, 2}, kPartition{2, 6}, kP0{80, 1}, kP1{81, 1};
  static constexpr std::uint32_t kModeValue = 0x2;
  // Channel ch (0 red, 1 green, 2 blue) of endpoint k (0..3).
  static constexpr BitField endpoint(unsigned ch, unsigned k) { return {8 + 24 * ch + 6 * k, 6}; }
  static constexpr unsigned kIndices = 82;  // 3-bit indices, the two anchors 2 bits
};

struct Bc7Mode5 {
  static constexpr BitField kMode{0, 6}, kRotation{6, 2}, kR0{8, 7}, kR1{15, 7}, kG0{22, 7}, kG1{29, 7},
      kB0{36, 7}, kB1{43, 7}, kA0{50, 8}, kA1{58, 8};
  static constexpr std::uint32_t kModeValue = 0x20;
  static constexpr unsigned kColourIndices = 66;  // 2-bit indices, anchor 1 bit
  static constexpr unsigned kAlphaIndices = 97;   // 2-bit indices, anchor 1 bit
};

// BC6H modes 12 (0x07), 13 (0x0B) and 14 (0x0F): one region, the first endpoint of 11, 12 or 16 bits and the
// second as a two's-complement delta of 9, 8 or 4 bits (second = (first + delta) mod 2^bits). Bits 0-34 as
// in mode 11 (the first endpoint's bits 0-9); channel c's 10 bits from 35 + 10 c hold the delta and then
// the first endpoint's bits above 9, highest first:
//
//   mode 12: |rx:9     |rw10|        mode 13: |rx:8    |rw11 rw10|
//   mode 14: |rx:4|rw15 rw14 rw13 rw12 rw11 rw10|
//
// An unsigned endpoint of 16 bits is its own unquantised value.
struct Bc6hRegionMode {
  static constexpr std::uint32_t kMode12Value = 0x07, kMode13Value = 0x0B, kMode14Value = 0x0F;
  // Channel c of the second endpoint (mode 11, width 10) or of the delta (width 9, 8 or 4).
  static constexpr BitField second(unsigned c, unsigned width) { return {35 + 10 * c, width}; }
  // Bit `bit` (10 and above) of the first endpoint of channel c in the mode whose endpoints have `bits` bits.
  static constexpr BitField highBit(unsigned c, unsigned bits, unsigned bit) {
    return {35 + 10 * c + 10 - (bits - 10) + (bits - 1 - bit), 1};
  }
};

struct Bc6hMode11 {
  static constexpr BitField kMode{0, 5}, kRw{5, 10}, kGw{15, 10}, kBw{25, 10}, kRx{35, 10}, kGx{45, 10},
      kBx{55, 10};
  static constexpr std::uint32_t kModeValue = 0x03;
  static constexpr unsigned kIndices = 65;  // 4-bit indices, anchor 3 bits
};

inline constexpr int kWeights2[4] = {0, 21, 43, 64};
inline constexpr int kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
inline constexpr int kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// The 128-bit block under construction.
class Block128 {
 public:
  void set(BitField field, std::uint32_t value);
  std::uint32_t get(BitField field) const;
  void store(std::uint8_t out[16]) const;

 private:
  std::uint64_t words_[2] = {0, 0};  // bits 0-63, 64-127
};

// The bits of an unsigned half float nearest to value (round to nearest even): 0 for NaN, zero and negative
// values, 0x7BFF (65504, the largest finite half) for anything larger.
std::uint16_t FloatToUnsignedHalf(float value);

// Effort by the compression quality: 0 mode 6 from the principal axis; 1 adds least-squares refinement of
// the endpoints; 2 adds mode 5 for blocks whose alpha varies, mode 1 over the 2 partitions whose subsets lie
// nearest a line each for opaque blocks, and a second refinement; 3 tries mode 5 with every rotation on every
// block, mode 1 over 8 partitions and a search of the neighbouring endpoint values. A block of one colour is
// stored exactly in mode 5 at every quality. Every quality gives the
// same bytes on every run. A block whose 16 alphas are 255 decodes to alpha 255 everywhere.
void EncodeBc7Block(const std::uint8_t texels[64], int quality, std::uint8_t out[16]);

// halves: 16 texels of red, green and blue unsigned half-float bits (0..0x7BFF each), row order. Mode 11,
// principal axis; quality 1 and above refine the endpoints by least squares in the interpolation's domain,
// quality 2 also tries modes 12-14 (finer endpoints close together), quality 3 also searches the
// neighbouring endpoint values. A block of one value is stored exactly (mode 14) at every quality.
void EncodeBc6hBlock(const std::uint16_t halves[48], int quality, std::uint8_t out[16]);

// Whole images, blocks row by row, 16 bytes each. Texels past the right or bottom edge repeat the block's
// own columns and rows (x % block width, y % block height). rgba: 4 bytes a texel (red, green, blue,
// alpha); floats: 4 floats a texel (red, green, blue, alpha; alpha is not stored). Before each block row
// they ask os::StopRequested (platform/os/interrupt_check.h) whether to stop, and return no bytes when so.
std::vector<std::uint8_t> EncodeBc7Image(const std::uint8_t* rgba, int width, int height, int quality);
std::vector<std::uint8_t> EncodeBc6hImage(const float* rgba, int width, int height, int quality);

// The facade's block compressor of formats 10 (BC6, unsigned float; the signed pixel type is refused) and
// 11 (BC7).
std::unique_ptr<CompressorInterface> MakeBptcCompressor();

}  // namespace tarvi::nvtt::bptc
