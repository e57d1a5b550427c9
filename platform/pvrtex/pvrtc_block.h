// PVRTC 4 bpp and 2 bpp (PVRTC1, as publicly described by Imagination Technologies): the 64-bit block, the
// image decoder and an image encoder with endpoint fitting and a modulation search. Unlike ETC, PVRTC
// texels blend the colours of their four nearest blocks, so encoding and decoding work on whole images.
#pragma once

#include <cstdint>
#include <span>

#include "platform/pvrtex/bit_field.h"

namespace tarvi::pvrtex {

// The block as one 64-bit word stored little-endian (byte 0 is bits 7..0).
//
//  bits 0-31   modulation: 4 bpp, 2 bits per texel (x, y) of the 4x4 block at bit 2(4y + x);
//              2 bpp, 1 bit per texel (x, y) of the 8x4 block at bit 8y + x
//  bit  32     mode: 4 bpp, 1 = punch-through modulation; 2 bpp, 1 = interpolated modulation
//  bits 33-47  colour A, bit 47 set: opaque  R:5 (46-42) G:5 (41-37) B:4 (36-33)
//                        bit 47 clear: translucent  A:3 (46-44) R:4 (43-40) G:4 (39-36) B:3 (35-33)
//  bits 48-63  colour B, bit 63 set: opaque  R:5 (62-58) G:5 (57-53) B:5 (52-48)
//                        bit 63 clear: translucent  A:3 (62-60) R:4 (59-56) G:4 (55-52) B:4 (51-48)
//
// Decoding: each colour widens to 5 bits per RGB channel and 4 bits of alpha (opaque alpha 15,
// translucent 2 * A); a texel bilinearly blends A and B of the four blocks whose centres surround it (the
// image wraps), the results widen to 8 bits by repeating their top bits, and the texel is
// (A (8 - m) + B m + 4) / 8 with m = 0, 3, 5, 8 for 4 bpp modulation values 0-3 (punch-through: 0, 4,
// 4 with alpha 0, 8) and m = 0, 8 for 2 bpp bits. Blocks are stored in twiddled order: the bits of the
// block's y and x interleave from the lowest (y first), the longer side's remaining bits on top.
struct PvrtcBlock {
  uint64_t word = 0;

  static constexpr BitField kModulation{0, 32}, kModeFlag{32, 1};
  static constexpr BitField kAOpaque{47, 1}, kAR5{42, 5}, kAG5{37, 5}, kAB4{33, 4};
  static constexpr BitField kAA3{44, 3}, kAR4{40, 4}, kAG4{36, 4}, kAB3{33, 3};
  static constexpr BitField kBOpaque{63, 1}, kBR5{58, 5}, kBG5{53, 5}, kBB5{48, 5};
  static constexpr BitField kBA3{60, 3}, kBR4{56, 4}, kBG4{52, 4}, kBB4{48, 4};

  uint32_t get(BitField f) const { return getBits(word, f); }
  void set(BitField f, uint32_t value) { word = setBits(word, f, value); }

  static PvrtcBlock fromBytes(const uint8_t* in8);
  void toBytes(uint8_t* out8) const;
};

// Index of block (bx, by) in the twiddled order of a grid of blocks_x x blocks_y blocks (powers of two).
uint32_t pvrtcBlockIndex(uint32_t bx, uint32_t by, uint32_t blocks_x, uint32_t blocks_y);

struct PvrtcImageDesc {
  uint32_t width = 0;    // texels, a power of two, at least 8 (4 bpp) or 16 (2 bpp)
  uint32_t height = 0;   // texels, a power of two, at least 8
  bool two_bpp = false;  // 8x4 texel blocks instead of 4x4
};

// Whether desc's sizes are what the PVRTC block grid needs (see PvrtcImageDesc).
bool isValidPvrtcImage(const PvrtcImageDesc& desc);

// Bytes of an encoded image: 8 per block.
size_t pvrtcImageBytes(const PvrtcImageDesc& desc);

// Encodes width * height RGBA texels (rows top first) into out (pvrtcImageBytes). with_alpha false: every
// colour opaque and alpha ignored. effort 1..4 sets the endpoint refinement passes. Block rows run on
// `threads` threads (0: one per core); the bytes are the same for any count. Once os::StopRequested says
// so (asked before each block row) the rows not begun are skipped and out is incomplete. Caller guarantees
// isValidPvrtcImage(desc) and the span sizes.
void encodePvrtcImage(const PvrtcImageDesc& desc, const uint8_t* rgba, bool with_alpha, int effort,
                      unsigned threads, uint8_t* out);

// Decodes an image into width * height RGBA texels. Returns false on a 2 bpp block with interpolated
// modulation (mode flag set), which this decoder does not read and the encoder never writes. Caller
// guarantees isValidPvrtcImage(desc) and the span sizes.
bool decodePvrtcImage(const PvrtcImageDesc& desc, const uint8_t* data, uint8_t* out_rgba);

}  // namespace tarvi::pvrtex
