// A plain BPTC decoder for the tests, of the modes the encoder writes (BC7 modes 1, 5 and 6, unsigned BC6H
// modes 11-14), read bit by bit from the block as the format defines it, with image helpers and error
// figures.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvi::testing {

// Reads the block's fields in order, lowest bit first.
class BlockBits {
 public:
  explicit BlockBits(const std::uint8_t* block) : block_(block) {}
  unsigned read(unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i, ++position_)
      value |= ((block_[position_ / 8] >> (position_ % 8)) & 1u) << i;
    return value;
  }

 private:
  const std::uint8_t* block_;
  unsigned position_ = 0;
};

inline int BptcInterpolate(int e0, int e1, int weight) {
  return ((64 - weight) * e0 + weight * e1 + 32) >> 6;
}

inline constexpr int kRefWeights2[4] = {0, 21, 43, 64};
inline constexpr int kRefWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// The mode of a BC7 block (the number of low zero bits before the first one bit), 8 for none.
inline int Bc7Mode(const std::uint8_t* block) {
  for (int m = 0; m < 8; ++m) {
    if ((block[0] >> m) & 1) return m;
  }
  return 8;
}

// BC7's two-subset shapes (bit i: the subset of texel i) and the anchor texel of subset 1 of each.
inline constexpr std::uint16_t kRefShapes2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};
inline constexpr int kRefAnchors2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                         15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                         15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                         6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};
inline constexpr int kRefWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};

// 16 RGBA8 texels in row order; false for a mode other than 1, 5 and 6.
inline bool DecodeBc7Block(const std::uint8_t* block, std::uint8_t out[64]) {
  const int mode = Bc7Mode(block);
  BlockBits bits(block);
  bits.read(static_cast<unsigned>(mode) + 1);
  if (mode == 1) {
    const unsigned shape = bits.read(6);
    int e[4][3];
    for (int ch = 0; ch < 3; ++ch) {
      for (int k = 0; k < 4; ++k) e[k][ch] = static_cast<int>(bits.read(6));
    }
    const int p[2] = {static_cast<int>(bits.read(1)), static_cast<int>(bits.read(1))};
    for (int k = 0; k < 4; ++k) {
      for (int ch = 0; ch < 3; ++ch) {
        const int v = e[k][ch] << 1 | p[k / 2];
        e[k][ch] = v << 1 | v >> 6;
      }
    }
    for (int i = 0; i < 16; ++i) {
      const int subset = (kRefShapes2[shape] >> i) & 1;
      const unsigned index = bits.read(i == 0 || i == kRefAnchors2[shape] ? 2 : 3);
      for (int ch = 0; ch < 3; ++ch) {
        out[i * 4 + ch] = static_cast<std::uint8_t>(
            BptcInterpolate(e[2 * subset][ch], e[2 * subset + 1][ch], kRefWeights3[index]));
      }
      out[i * 4 + 3] = 255;
    }
    return true;
  }
  if (mode == 6) {
    int e[2][4];
    for (int ch = 0; ch < 4; ++ch) {
      for (int j = 0; j < 2; ++j) e[j][ch] = static_cast<int>(bits.read(7));
    }
    const int p0 = static_cast<int>(bits.read(1)), p1 = static_cast<int>(bits.read(1));
    for (int ch = 0; ch < 4; ++ch) {
      e[0][ch] = e[0][ch] << 1 | p0;
      e[1][ch] = e[1][ch] << 1 | p1;
    }
    for (int i = 0; i < 16; ++i) {
      const unsigned index = bits.read(i == 0 ? 3 : 4);
      for (int ch = 0; ch < 4; ++ch)
        out[i * 4 + ch] = static_cast<std::uint8_t>(BptcInterpolate(e[0][ch], e[1][ch], kRefWeights4[index]));
    }
    return true;
  }
  if (mode == 5) {
    const unsigned rotation = bits.read(2);
    int e[2][4];
    for (int ch = 0; ch < 3; ++ch) {
      for (int j = 0; j < 2; ++j) {
        const int c = static_cast<int>(bits.read(7));
        e[j][ch] = c << 1 | c >> 6;
      }
    }
    for (int j = 0; j < 2; ++j) e[j][3] = static_cast<int>(bits.read(8));
    unsigned colour[16], alpha[16];
    for (int i = 0; i < 16; ++i) colour[i] = bits.read(i == 0 ? 1 : 2);
    for (int i = 0; i < 16; ++i) alpha[i] = bits.read(i == 0 ? 1 : 2);
    for (int i = 0; i < 16; ++i) {
      std::uint8_t* t = out + i * 4;
      for (int ch = 0; ch < 3; ++ch)
        t[ch] = static_cast<std::uint8_t>(BptcInterpolate(e[0][ch], e[1][ch], kRefWeights2[colour[i]]));
      t[3] = static_cast<std::uint8_t>(BptcInterpolate(e[0][3], e[1][3], kRefWeights2[alpha[i]]));
      if (rotation > 0) std::swap(t[rotation - 1], t[3]);
    }
    return true;
  }
  return false;
}

// 16 texels of red, green and blue unsigned half-float bits; false for a mode other than the one-region
// modes 11 (0x03), 12 (0x07), 13 (0x0B) and 14 (0x0F).
inline bool DecodeBc6hBlock(const std::uint8_t* block, std::uint16_t out[48]) {
  BlockBits bits(block);
  const unsigned mode = bits.read(5);
  int endpoint_bits = 0, delta_bits = 0;
  switch (mode) {
    case 0x03:
      endpoint_bits = 10;
      break;
    case 0x07:
      endpoint_bits = 11;
      delta_bits = 9;
      break;
    case 0x0B:
      endpoint_bits = 12;
      delta_bits = 8;
      break;
    case 0x0F:
      endpoint_bits = 16;
      delta_bits = 4;
      break;
    default:
      return false;
  }
  int w[3], x[3];
  for (int& v : w) v = static_cast<int>(bits.read(10));
  for (int ch = 0; ch < 3; ++ch) {
    if (delta_bits == 0) {
      x[ch] = static_cast<int>(bits.read(10));
      continue;
    }
    x[ch] = static_cast<int>(bits.read(static_cast<unsigned>(delta_bits)));
    for (int bit = endpoint_bits - 1; bit >= 10; --bit) w[ch] |= static_cast<int>(bits.read(1)) << bit;
  }
  const int mask = (1 << endpoint_bits) - 1;
  auto unquantise = [&](int e) {
    if (endpoint_bits >= 15) return e;
    if (e == 0) return 0;
    if (e == mask) return 0xFFFF;
    return ((e << 16) + 0x8000) >> endpoint_bits;
  };
  int e[2][3];
  for (int ch = 0; ch < 3; ++ch) {
    if (delta_bits > 0) {
      const int sign = 1 << (delta_bits - 1);
      const int delta = (x[ch] & (sign - 1)) - (x[ch] & sign);
      x[ch] = (w[ch] + delta) & mask;
    }
    e[0][ch] = unquantise(w[ch]);
    e[1][ch] = unquantise(x[ch]);
  }
  for (int i = 0; i < 16; ++i) {
    const unsigned index = bits.read(i == 0 ? 3 : 4);
    for (int ch = 0; ch < 3; ++ch) {
      const int u = BptcInterpolate(e[0][ch], e[1][ch], kRefWeights4[index]);
      out[i * 3 + ch] = static_cast<std::uint16_t>((u * 31) >> 6);
    }
  }
  return true;
}

// A half float's value (any bits).
inline float HalfToFloat(std::uint16_t h) {
  const int exponent = (h >> 10) & 31;
  const int mantissa = h & 1023;
  float value = exponent == 0    ? std::ldexp(static_cast<float>(mantissa), -24)
                : exponent == 31 ? INFINITY
                                 : std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
  return (h & 0x8000) != 0 ? -value : value;
}

// Decodes a width x height image of BC7 blocks (modes 1, 5 and 6) into RGBA8; false on another mode.
inline bool DecodeBc7Image(const std::vector<std::uint8_t>& blocks, int width, int height,
                           std::vector<std::uint8_t>* rgba) {
  const int bw = (width + 3) / 4;
  rgba->assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  for (int by = 0; by * 4 < height; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      std::uint8_t texels[64];
      if (!DecodeBc7Block(blocks.data() + (static_cast<std::size_t>(by) * bw + bx) * 16, texels))
        return false;
      for (int y = 0; y < 4 && by * 4 + y < height; ++y) {
        for (int x = 0; x < 4 && bx * 4 + x < width; ++x) {
          std::memcpy(rgba->data() + (static_cast<std::size_t>(by * 4 + y) * width + bx * 4 + x) * 4,
                      texels + (y * 4 + x) * 4, 4);
        }
      }
    }
  }
  return true;
}

// Decodes a width x height image of BC6H one-region blocks into RGB half bits; false on another mode.
inline bool DecodeBc6hImage(const std::vector<std::uint8_t>& blocks, int width, int height,
                            std::vector<std::uint16_t>* rgb) {
  const int bw = (width + 3) / 4;
  rgb->assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);
  for (int by = 0; by * 4 < height; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      std::uint16_t texels[48];
      if (!DecodeBc6hBlock(blocks.data() + (static_cast<std::size_t>(by) * bw + bx) * 16, texels))
        return false;
      for (int y = 0; y < 4 && by * 4 + y < height; ++y) {
        for (int x = 0; x < 4 && bx * 4 + x < width; ++x) {
          std::memcpy(rgb->data() + (static_cast<std::size_t>(by * 4 + y) * width + bx * 4 + x) * 3,
                      texels + (y * 4 + x) * 3, 6);
        }
      }
    }
  }
  return true;
}

// PSNR (dB) of b against a over every value, peak 255; 99 for identical data.
inline double Psnr8(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  if (sum == 0.0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

}  // namespace tarvi::testing
