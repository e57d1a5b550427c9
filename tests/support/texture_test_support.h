// Helpers for the texture tests: a scratch folder, whole-file IO, a DDS writer for fixtures, decoding of
// written KTX levels with our own block decoders, cropping and PSNR.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/image/bc_decode.h"
#include "platform/pvrtex/transcoder.h"
#include "trvcore/render/ktx_reader.h"

namespace tarvi::testing {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path()
            / ("trv_tex_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Names of the entries, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void putU32(std::vector<std::uint8_t>& out, std::size_t pos, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[pos + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t fourCc(const char (&s)[5]) {
  return static_cast<std::uint32_t>(s[0]) | (static_cast<std::uint32_t>(s[1]) << 8)
         | (static_cast<std::uint32_t>(s[2]) << 16) | (static_cast<std::uint32_t>(s[3]) << 24);
}

// Fields of a DDS file as the public DDS_HEADER / DDS_HEADER_DXT10 lay them out.
struct DdsSpec {
  std::uint32_t width = 4, height = 4, depth = 0, mips = 1;
  std::uint32_t flags = 0x1007;  // caps, height, width, pixel format
  std::uint32_t pf_flags = 0x4;  // FourCC
  std::uint32_t four_cc = fourCc("DXT1");
  std::uint32_t bitcount = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};
  std::uint32_t caps2 = 0;
  bool dx10 = false;
  std::uint32_t dxgi = 0, dimension = 3, misc = 0, array_size = 1;
  std::vector<std::uint8_t> data;
};

inline std::vector<std::uint8_t> makeDds(const DdsSpec& s) {
  std::vector<std::uint8_t> out(s.dx10 ? 148 : 128, 0);
  putU32(out, 0, 0x20534444);
  putU32(out, 4, 124);
  putU32(out, 8, s.flags | (s.mips > 1 ? 0x20000u : 0u));
  putU32(out, 12, s.height);
  putU32(out, 16, s.width);
  putU32(out, 24, s.depth);
  putU32(out, 28, s.mips);
  putU32(out, 76, 32);
  putU32(out, 80, s.dx10 ? 0x4 : s.pf_flags);
  putU32(out, 84, s.dx10 ? fourCc("DX10") : s.four_cc);
  putU32(out, 88, s.bitcount);
  for (int i = 0; i < 4; ++i) putU32(out, 92 + 4 * i, s.masks[i]);
  putU32(out, 108, 0x1000);
  putU32(out, 112, s.caps2);
  if (s.dx10) {
    putU32(out, 128, s.dxgi);
    putU32(out, 132, s.dimension);
    putU32(out, 136, s.misc);
    putU32(out, 140, s.array_size);
  }
  out.insert(out.end(), s.data.begin(), s.data.end());
  return out;
}

// A BC1 block of one colour (R5G6B5 given); decodes exactly to the colour's 8-bit expansion.
inline void appendSolidBc1(std::vector<std::uint8_t>& out, std::uint16_t color565) {
  const std::uint8_t block[8] = {
      static_cast<std::uint8_t>(color565), static_cast<std::uint8_t>(color565 >> 8), 0, 0, 0, 0, 0, 0};
  out.insert(out.end(), block, block + 8);
}

// Decodes one KTX image of a BC1, BC3, ETC2 RGB or ETC2 RGBA texture into RGBA8 (rows in file order).
inline bool decodeKtxImage(const KtxFile& ktx, std::uint32_t level, std::uint32_t index, RgbaImage* out) {
  const KtxImage& image = ktx.image(level, index);
  const std::uint32_t f = ktx.header.gl_internal_format;
  if (f == 0x9274 || f == 0x9275 || f == 0x9278 || f == 0x9279) {
    const bool rgba = f == 0x9278 || f == 0x9279;
    const pvrtex::PixelType type(rgba ? pvrtex::kFormatETC2RGBA : pvrtex::kFormatETC2RGB);
    out->width = image.width;
    out->height = image.height;
    return pvrtex::decodeTexture(type, image.width, image.height, image.bytes, out->pixels, nullptr);
  }
  const BlockFormat format = (f == 0x83F0 || f == 0x83F1) ? BlockFormat::kBc1
                             : f == 0x8DBB                ? BlockFormat::kBc4
                             : f == 0x8DBD                ? BlockFormat::kBc5
                                                          : BlockFormat::kBc3;
  return decodeBlockImage(format, image.bytes, image.width, image.height, out);
}

// The top-left w x h texels of an RGBA image (w and h at most the image's size).
inline RgbaImage crop(const RgbaImage& image, std::uint32_t w, std::uint32_t h) {
  RgbaImage out;
  out.width = w;
  out.height = h;
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4;
    out.pixels.insert(out.pixels.end(), row, row + w * 4);
  }
  return out;
}

// Peak signal-to-noise ratio over the given channels of two same-size images, in dB (99 when equal).
inline double psnr(const RgbaImage& a, const RgbaImage& b, int channels = 3) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) {
    for (int c = 0; c < channels; ++c) {
      const double d = double(a.pixels[i + c]) - double(b.pixels[i + c]);
      sum += d * d;
      ++count;
    }
  }
  if (sum == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(count)));
}

// The palette of a BC1 colour block (RGB of entries 0-3), read through the image decoder: the block with
// indices 0, 1, 2, 3 for texels 0-3. four_colour decodes it as the colour half of a BC3 block.
inline std::array<std::array<int, 3>, 4> decodedPalette(const std::uint8_t* colour_block, bool four_colour) {
  std::uint8_t block[16] = {};
  std::uint8_t* colour = four_colour ? block + 8 : block;
  std::copy_n(colour_block, 4, colour);
  colour[4] = 0xE4;  // texels 3, 2, 1, 0 take indices 3, 2, 1, 0
  std::uint8_t texels[64];
  decodeBlock(four_colour ? BlockFormat::kBc3 : BlockFormat::kBc1, block, texels);
  std::array<std::array<int, 3>, 4> palette;
  for (int k = 0; k < 4; ++k)
    for (int ch = 0; ch < 3; ++ch) palette[k][ch] = texels[k * 4 + ch];
  return palette;
}

// Counts the texels of a w x h BC1 (bc1) or BC2/BC3 image whose colour index is not the lowest index among
// the palette entries nearest to the texel in sum over channels of (weight * difference)^2; in three-colour
// BC1 blocks index 3 is right only for texels with alpha below 128 and only when transparent_index (BC1 with
// 1-bit alpha). rgba is the RGBA8 image the blocks were made from; texels past its edge repeat the block's
// columns and rows.
inline std::size_t nonNearestIndices(bool bc1, bool transparent_index, int w, int h,
                                     std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> blocks,
                                     const double weights[3]) {
  const std::size_t block_bytes = bc1 ? 8 : 16;
  std::size_t block_index = 0, wrong = 0;
  for (int by = 0; by < h; by += 4) {
    for (int bx = 0; bx < w; bx += 4, ++block_index) {
      const std::uint8_t* colour = blocks.data() + block_index * block_bytes + (bc1 ? 0 : 8);
      const bool three = bc1 && (colour[0] | colour[1] << 8) <= (colour[2] | colour[3] << 8);
      const auto palette = decodedPalette(colour, !bc1);
      const std::uint32_t indices =
          colour[4] | colour[5] << 8 | colour[6] << 16 | std::uint32_t{colour[7]} << 24;
      for (int t = 0; t < 16; ++t) {
        const int x = bx + (t % 4) % std::min(4, w - bx), y = by + (t / 4) % std::min(4, h - by);
        const std::uint8_t* texel = rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        const int index = static_cast<int>((indices >> (2 * t)) & 3);
        if (three && transparent_index && texel[3] < 128) {
          if (index != 3) ++wrong;
          continue;
        }
        // Errors of the entries; with non-integer weights entries within rounding of the least count as
        // nearest, with integer weights the errors are exact and the lowest nearest index is required.
        double errors[4] = {};
        double best = 1e300;
        for (int k = 0; k < (three ? 3 : 4); ++k) {
          for (int ch = 0; ch < 3; ++ch) {
            const double d = weights[ch] * (palette[k][ch] - texel[ch]);
            errors[k] += d * d;
          }
          best = std::min(best, errors[k]);
        }
        int want = 0;
        while (errors[want] != best) ++want;
        const bool exact = std::all_of(weights, weights + 3, [](double v) { return v == std::floor(v); });
        const bool nearest = index < (three ? 3 : 4) && errors[index] <= best * (1 + 1e-9);
        if (!nearest || (exact && index != want)) ++wrong;
      }
    }
  }
  return wrong;
}

}  // namespace tarvi::testing
