// Small synthetic RGBA8 images for the block encoder tests, and the PSNR they are measured by.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tarvi::pvrtex::testing {

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // rows top first
};

// kind: "gradient" (smooth RGB ramps over the whole image, opaque), "waves" (smooth colour and alpha
// that tile, one period across the image), "ramp" (a few levels per texel
// whatever the size, alpha falling down the rows; up to 32x32), "noise" (uniform random RGBA), "edges" (8x8
// checker of two saturated colours crossed by a one-texel diagonal, opaque), "alpha" (soft colour ramp, alpha
// ramp across x with a hard cut-out disc).
inline Image makeImage(const std::string& kind, uint32_t width, uint32_t height) {
  Image im{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
  std::mt19937 random(1234);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &im.rgba[(size_t{y} * width + x) * 4];
      const double u = width > 1 ? double(x) / (width - 1) : 0, v = height > 1 ? double(y) / (height - 1) : 0;
      if (kind == "gradient") {
        p[0] = uint8_t(255 * u), p[1] = uint8_t(255 * v), p[2] = uint8_t(255 * (1 - u * v)), p[3] = 255;
      } else if (kind == "waves") {
        const double tau = 6.283185307179586;
        p[0] = uint8_t(128 + 100 * std::sin(tau * u * (width - 1) / width));
        p[1] = uint8_t(128 + 100 * std::cos(tau * v * (height - 1) / height));
        p[2] = uint8_t(128 + 60 * std::sin(tau * (u + v) * (width - 1) / width));
        p[3] = uint8_t(128 + 120 * std::cos(tau * u * (width - 1) / width));
      } else if (kind == "ramp") {
        p[0] = uint8_t(100 + 6 * x), p[1] = uint8_t(80 + 5 * y), p[2] = uint8_t(150 - 2 * x - 2 * y),
        p[3] = uint8_t(255 - 3 * y);
      } else if (kind == "noise") {
        for (int c = 0; c < 4; ++c) p[c] = uint8_t(random() & 0xFF);
      } else if (kind == "edges") {
        const bool a = ((x / 8) + (y / 8)) % 2 == 0;
        p[0] = a ? 230 : 20, p[1] = a ? 40 : 200, p[2] = a ? 30 : 240, p[3] = 255;
        if (x == y) p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = uint8_t(60 + 120 * v), p[1] = uint8_t(200 - 100 * u), p[2] = 90;
        const double dx = x - width / 2.0, dy = y - height / 2.0;
        p[3] = (dx * dx + dy * dy < width * height / 16.0) ? 0 : uint8_t(255 * u);
      }
    }
  return im;
}

// PSNR in dB over the given channels (first..last inclusive); 99 for identical images.
inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int first, int last) {
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i + 3 < a.size(); i += 4)
    for (int c = first; c <= last; ++c) {
      const double d = double(a[i + c]) - double(b[i + c]);
      sum += d * d;
      ++count;
    }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

}  // namespace tarvi::pvrtex::testing
