/*
 * Decodes BC1 to BC5 block-compressed data into RGBA8. decodeColor expands the 8-byte colour block
 * (two 565 endpoints and 2-bit indices), and decodeChannel expands the 8-byte single-channel block
 * through channelBlockPalette's eight values and 3-bit indices. decodeBlock combines these per
 * format into 16 texels of 4 bytes. decodeBlockImage first checks the input length against
 * blockImageBytes. It then walks the blocks row by row and copies each block's texels into the
 * image, clipping blocks on the right and bottom edges to the image size. Every multi-byte field
 * is read little-endian.
 */
#include "platform/image/bc_decode.h"

#include <algorithm>

namespace tarvi {
namespace {

std::uint16_t readU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void expand565(std::uint16_t c, int out[3]) {
  const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
  // Widening by bit replication maps 0 to 0 and the largest value to 255. For example, r = 16
  // gives 128 | 4 = 132, and r = 31 gives 248 | 7 = 255.
  out[0] = (r << 3) | (r >> 2);
  out[1] = (g << 2) | (g >> 4);
  out[2] = (b << 3) | (b >> 2);
}

// Colour block (8 bytes) into the RGB of 16 texels; alpha 255 except BC1's transparent index.
void decodeColor(const std::uint8_t* block, bool allow_three_color, std::uint8_t out[64]) {
  const std::uint16_t c0 = readU16(block), c1 = readU16(block + 2);
  int palette[4][4];
  expand565(c0, palette[0]);
  expand565(c1, palette[1]);
  palette[0][3] = palette[1][3] = palette[2][3] = palette[3][3] = 255;
  // The mode is chosen by comparing the raw 16-bit endpoints, not the expanded colours, so equal
  // endpoints also select three colours. BC2 and BC3 pass false and always get four.
  const bool three = allow_three_color && c0 <= c1;
  for (int ch = 0; ch < 3; ++ch) {
    if (three) {
      palette[2][ch] = (palette[0][ch] + palette[1][ch]) / 2;
      palette[3][ch] = 0;
    } else {
      // With endpoint channels 255 and 0, integer division gives 170 for index 2 and 85 for index
      // 3.
      palette[2][ch] = (2 * palette[0][ch] + palette[1][ch]) / 3;
      palette[3][ch] = (palette[0][ch] + 2 * palette[1][ch]) / 3;
    }
  }
  // Only index 3 in three-colour mode gets alpha 0, and its RGB was set to 0 above, so it decodes
  // as transparent black.
  if (three) palette[3][3] = 0;
  const std::uint32_t indices =
      static_cast<std::uint32_t>(block[4]) | (static_cast<std::uint32_t>(block[5]) << 8)
      | (static_cast<std::uint32_t>(block[6]) << 16) | (static_cast<std::uint32_t>(block[7]) << 24);
  for (int i = 0; i < 16; ++i) {
    // Texel i uses bits 2i and 2i+1, so texel 0 comes from the two lowest bits of block[4] and
    // texel 15 from the two highest bits of block[7].
    const int* c = palette[(indices >> (2 * i)) & 3];
    for (int ch = 0; ch < 4; ++ch) out[i * 4 + ch] = static_cast<std::uint8_t>(c[ch]);
  }
}

// BC3 alpha / BC4 channel block (8 bytes) into one channel of 16 texels.
void decodeChannel(const std::uint8_t* block, std::uint8_t* out, int stride) {
  int palette[8];
  channelBlockPalette(block[0], block[1], palette);
  std::uint64_t bits = 0;
  // The 48 index bits follow the two endpoint bytes. Texel i takes bits 3i to 3i+2, so texel 0
  // comes from the lowest bits of block[2].
  for (int i = 0; i < 6; ++i) bits |= static_cast<std::uint64_t>(block[2 + i]) << (8 * i);
  // The stride lets the same loop fill byte 3 (alpha) or byte 0 or 1 of each 4-byte texel,
  // depending on the pointer the caller passes.
  for (int i = 0; i < 16; ++i) out[i * stride] = static_cast<std::uint8_t>(palette[(bits >> (3 * i)) & 7]);
}

}  // namespace

void channelBlockPalette(int end0, int end1, int out_palette[8]) {
  out_palette[0] = end0;
  out_palette[1] = end1;
  if (end0 > end1) {
    // With end0 = 255 and end1 = 0 this yields 218, 182, 145, 109, 72 and 36, each rounded down.
    for (int k = 1; k < 7; ++k) out_palette[k + 1] = ((7 - k) * end0 + k * end1) / 7;
  } else {
    for (int k = 1; k < 5; ++k) out_palette[k + 1] = ((5 - k) * end0 + k * end1) / 5;
    // Slots 6 and 7 hold the fixed extremes 0 and 255 whatever the endpoints are.
    out_palette[6] = 0;
    out_palette[7] = 255;
  }
}

std::size_t blockBytes(BlockFormat format) {
  return format == BlockFormat::kBc1 || format == BlockFormat::kBc4 ? 8 : 16;
}

std::uint64_t blockImageBytes(BlockFormat format, std::uint32_t width, std::uint32_t height) {
  // Partial blocks count whole. For example, a 5 x 5 BC1 image needs 2 x 2 blocks of 8 bytes,
  // which is 32. The 64-bit arithmetic keeps the largest 32-bit sizes from wrapping.
  return ((static_cast<std::uint64_t>(width) + 3) / 4) * ((static_cast<std::uint64_t>(height) + 3) / 4)
         * blockBytes(format);
}

void decodeBlock(BlockFormat format, const std::uint8_t* block, std::uint8_t out[64]) {
  switch (format) {
    case BlockFormat::kBc1:
      decodeColor(block, true, out);
      break;
    case BlockFormat::kBc2:
      decodeColor(block + 8, false, out);
      for (int i = 0; i < 16; ++i) {
        // Alpha takes 4 bits per texel from the first 8 bytes, low nibble first. Multiplying by 17
        // maps 15 to 255 and 8 to 136.
        const int a = (block[i / 2] >> (4 * (i & 1))) & 15;
        out[i * 4 + 3] = static_cast<std::uint8_t>(a * 17);
      }
      break;
    case BlockFormat::kBc3:
      decodeColor(block + 8, false, out);
      // In BC3 the alpha block comes first and the colour block second. Its values overwrite byte
      // 3 of each texel that decodeColor set to 255.
      decodeChannel(block, out + 3, 4);
      break;
    case BlockFormat::kBc4:
      decodeChannel(block, out, 4);
      for (int i = 0; i < 16; ++i) {
        // The single channel is copied into green and blue, so the texel is grey.
        out[i * 4 + 1] = out[i * 4 + 2] = out[i * 4];
        out[i * 4 + 3] = 255;
      }
      break;
    case BlockFormat::kBc5:
      decodeChannel(block, out, 4);
      // The second channel block holds green and is written one byte further into each texel than
      // the first.
      decodeChannel(block + 8, out + 1, 4);
      for (int i = 0; i < 16; ++i) {
        out[i * 4 + 2] = 0;
        out[i * 4 + 3] = 255;
      }
      break;
  }
}

bool decodeBlockImage(BlockFormat format, std::span<const std::uint8_t> blocks, std::uint32_t width,
                      std::uint32_t height, RgbaImage* out_image) {
  // This check comes before out_image is touched, so on false the caller's image keeps its
  // previous contents.
  if (blocks.size() < blockImageBytes(format, width, height)) return false;
  out_image->width = width;
  out_image->height = height;
  out_image->pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
  const std::uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
  const std::size_t step = blockBytes(format);
  std::uint8_t texels[64];
  for (std::uint32_t by = 0; by < bh; ++by) {
    for (std::uint32_t bx = 0; bx < bw; ++bx) {
      decodeBlock(format, blocks.data() + (static_cast<std::size_t>(by) * bw + bx) * step, texels);
      // Edge blocks are clipped. With height 5, the second block row copies only 5 - 4 = 1 row,
      // and the same clipping applies to columns.
      const std::uint32_t rows = std::min<std::uint32_t>(4, height - by * 4);
      const std::uint32_t cols = std::min<std::uint32_t>(4, width - bx * 4);
      for (std::uint32_t y = 0; y < rows; ++y) {
        std::uint8_t* dst =
            out_image->pixels.data() + ((static_cast<std::size_t>(by) * 4 + y) * width + bx * 4) * 4;
        // Each block row of texels is 16 bytes, and only cols * 4 of them reach the image row.
        std::copy_n(texels + y * 16, cols * 4, dst);
      }
    }
  }
  return true;
}

}  // namespace tarvi
