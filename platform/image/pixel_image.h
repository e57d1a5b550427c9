// Decoded images handed to the texture converter: 8-bit RGBA and 32-bit float RGBA, rows top first.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvi {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes: red, green, blue, alpha
};

struct FloatImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> pixels;  // width * height * 4 floats: red, green, blue, alpha (linear)
};

}  // namespace tarvi
