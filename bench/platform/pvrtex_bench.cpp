// The transcoder's ETC2 and PVRTC encoders against stb_dxt's BC1 and BC3 and Debian's ETC1 encoder
// (android-libetc1, etc1_encode_image) on the same photographs (assimp test models, read at run time):
// megapixels per second and PSNR of encode then decode. Inputs are in memory and warm; each image is
// cropped to its largest power-of-two rectangle (at most 1024 texels a side, 2048 for the earth map, which
// is also run whole as a 2048 x 2048 image of two copies) so that every format takes the same texels.
// etc2Mips/<image>/<encoder>: ETC2 RGB quality 0 (effort 1) of each whole image with its mip chain on one
// thread: the fast path (Fast), the searching encoder it replaced at that effort (Searched) and Debian's
// ETC1 encoder (Etc1); PSNR of level 0 and of all levels together.
// etc2RgbaMips/<image>/<encoder>: the same for ETC2 RGBA quality 0 on the images with alpha: the fast path
// (Fast) against the searching RGB encoder with the plain alpha encoder it replaced (Searched); PSNR of
// colour and of alpha at level 0, and of all four channels over all levels.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_DXT_IMPLEMENTATION
#include <android/ETC1/etc1.h>
#include <stb/stb_dxt.h>

#include "platform/pvrtex/etc2_block.h"
#include "platform/pvrtex/transcoder.h"
#include "tests/platform/pvrtex/eac_reference.h"

namespace {

using tarvi::pvrtex::PixelType;

struct Image {
  std::string name;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

constexpr const char* kModels = "/usr/share/assimp/models/";
constexpr const char* kFiles[] = {"IQM/Head.jpg",
                                  "3DS/CWALL02.jpg",
                                  "OBJ/drkwood2.jpg",
                                  "LWO/LWO2/MappingModes/earthSpherical.jpg",
                                  "glTF/CesiumMilkTruck/CesiumMilkTruck.png",
                                  "glTF2/ClearCoat-glTF/PartialCoating_Alpha.png",
                                  "Collada/teapots_reference.png"};

uint32_t floorPow2(uint32_t v) {
  uint32_t p = 1;
  while (p * 2 <= v) p *= 2;
  return p;
}

// The 2048 x 2048 image: the 2048 x 1024 earth map above a copy of itself.
Image doubledEarth(const Image& earth) {
  Image im;
  im.name = "earth2048x2048";
  im.width = earth.width;
  im.height = earth.height * 2;
  im.rgba = earth.rgba;
  im.rgba.insert(im.rgba.end(), earth.rgba.begin(), earth.rgba.end());
  return im;
}

std::vector<Image> loadImages() {
  std::vector<Image> images;
  for (const char* file : kFiles) {
    const std::string path = std::string(kModels) + file;
    int w = 0, h = 0, n = 0;
    stbi_uc* data = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!data) {
      std::fprintf(stderr, "pvrtex_bench: cannot read %s\n", path.c_str());
      continue;
    }
    Image im;
    const std::string base = file;
    im.name = base.substr(base.find_last_of('/') + 1);
    const uint32_t cap = base.find("earth") != std::string::npos ? 2048u : 1024u;
    im.width = std::min(cap, floorPow2(static_cast<uint32_t>(w)));
    im.height = std::min(cap, floorPow2(static_cast<uint32_t>(h)));
    im.rgba.resize(size_t{im.width} * im.height * 4);
    for (uint32_t y = 0; y < im.height; ++y)
      std::memcpy(&im.rgba[size_t{y} * im.width * 4], data + size_t{y} * static_cast<size_t>(w) * 4,
                  size_t{im.width} * 4);
    stbi_image_free(data);
    if (im.width == 2048 && im.height == 1024) images.push_back(doubledEarth(im));
    images.push_back(std::move(im));
  }
  return images;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int first, int last) {
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (int c = first; c <= last; ++c) {
      const double d = double(a[i + c]) - double(b[i + c]);
      sum += d * d, ++count;
    }
  return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

// ---- BC1 / BC3 through stb_dxt, and their decoders (DirectX block formats) ----

void rgb565(uint16_t v, int* out) {
  const int r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
  out[0] = (r << 3) | (r >> 2), out[1] = (g << 2) | (g >> 4), out[2] = (b << 3) | (b >> 2);
}

void decodeBc1Colour(const uint8_t* in, uint8_t* out64) {
  const uint16_t c0 = uint16_t(in[0] | (in[1] << 8)), c1 = uint16_t(in[2] | (in[3] << 8));
  int p[4][3];
  rgb565(c0, p[0]);
  rgb565(c1, p[1]);
  for (int ch = 0; ch < 3; ++ch) {
    if (c0 > c1) {
      p[2][ch] = (2 * p[0][ch] + p[1][ch]) / 3, p[3][ch] = (p[0][ch] + 2 * p[1][ch]) / 3;
    } else {
      p[2][ch] = (p[0][ch] + p[1][ch]) / 2, p[3][ch] = 0;
    }
  }
  const uint32_t bits =
      uint32_t(in[4]) | (uint32_t(in[5]) << 8) | (uint32_t(in[6]) << 16) | (uint32_t(in[7]) << 24);
  for (int i = 0; i < 16; ++i)
    for (int ch = 0; ch < 3; ++ch) out64[4 * i + ch] = uint8_t(p[(bits >> (2 * i)) & 3][ch]);
}

void decodeBc3Alpha(const uint8_t* in, uint8_t* out64) {
  int a[8] = {in[0], in[1]};
  for (int i = 2; i < 8; ++i)
    a[i] = a[0] > a[1] ? ((8 - i) * a[0] + (i - 1) * a[1]) / 7
                       : (i < 6 ? ((6 - i) * a[0] + (i - 1) * a[1]) / 5 : (i == 6 ? 0 : 255));
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= uint64_t(in[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) out64[4 * i + 3] = uint8_t(a[(bits >> (3 * i)) & 7]);
}

struct Codec {
  const char* name;
  uint64_t format;  // transcoder format, or ~0 for BC1 and ~1 for BC3
  int quality;
  bool alpha;
};
constexpr uint64_t kBc1 = ~uint64_t{0}, kBc3 = ~uint64_t{1}, kEtc1 = ~uint64_t{2};

// ETC1 through Debian's encoder, which reads 3-byte RGB texels: the RGB copy is made outside the timing.
std::vector<uint8_t> rgbOf(const Image& im) {
  std::vector<uint8_t> rgb(size_t{im.width} * im.height * 3);
  for (size_t i = 0; i < size_t{im.width} * im.height; ++i) std::memcpy(&rgb[3 * i], &im.rgba[4 * i], 3);
  return rgb;
}

std::vector<uint8_t> encodeEtc1(const Image& im, const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> out(etc1_get_encoded_data_size(im.width, im.height));
  etc1_encode_image(rgb.data(), im.width, im.height, 3, im.width * 3, out.data());
  return out;
}

std::vector<uint8_t> decodeEtc1(const Image& im, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> rgb(size_t{im.width} * im.height * 3);
  etc1_decode_image(data.data(), rgb.data(), im.width, im.height, 3, im.width * 3);
  std::vector<uint8_t> out(im.rgba.size(), 255);
  for (size_t i = 0; i < size_t{im.width} * im.height; ++i) std::memcpy(&out[4 * i], &rgb[3 * i], 3);
  return out;
}

std::vector<uint8_t> encodeBc(const Image& im, bool bc3) {
  const uint32_t bw = im.width / 4, bh = im.height / 4;
  const size_t block = bc3 ? 16 : 8;
  std::vector<uint8_t> out(size_t{bw} * bh * block);
  uint8_t texels[64];
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      for (uint32_t y = 0; y < 4; ++y)
        std::memcpy(texels + 16 * y, &im.rgba[((size_t{by} * 4 + y) * im.width + bx * 4) * 4], 16);
      stb_compress_dxt_block(&out[(size_t{by} * bw + bx) * block], texels, bc3 ? 1 : 0, STB_DXT_HIGHQUAL);
    }
  return out;
}

std::vector<uint8_t> decodeBc(const Image& im, const std::vector<uint8_t>& data, bool bc3) {
  const uint32_t bw = im.width / 4, bh = im.height / 4;
  const size_t block = bc3 ? 16 : 8;
  std::vector<uint8_t> out(im.rgba.size());
  uint8_t texels[64];
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      const uint8_t* in = &data[(size_t{by} * bw + bx) * block];
      std::fill(texels, texels + 64, uint8_t{255});
      if (bc3) decodeBc3Alpha(in, texels);
      decodeBc1Colour(in + (bc3 ? 8 : 0), texels);
      for (uint32_t y = 0; y < 4; ++y)
        std::memcpy(&out[((size_t{by} * 4 + y) * im.width + bx * 4) * 4], texels + 16 * y, 16);
    }
  return out;
}

std::vector<uint8_t> encodeOurs(const Image& im, const Codec& c, unsigned threads) {
  tarvi::pvrtex::TranscodeJob job;
  job.width = im.width;
  job.height = im.height;
  job.pixels = im.rgba;
  job.target = PixelType(c.format);
  job.quality = c.quality;
  job.threads = threads;
  std::vector<uint8_t> out;
  std::string error;
  if (!job.run(out, &error)) std::fprintf(stderr, "pvrtex_bench: %s\n", error.c_str());
  return out;
}

void run(benchmark::State& state, const Image* im, Codec c, unsigned threads) {
  const bool bc = c.format == kBc1 || c.format == kBc3;
  const bool etc1 = c.format == kEtc1;
  const std::vector<uint8_t> rgb = etc1 ? rgbOf(*im) : std::vector<uint8_t>();
  std::vector<uint8_t> data;
  for (auto _ : state) {
    data = etc1 ? encodeEtc1(*im, rgb) : (bc ? encodeBc(*im, c.format == kBc3) : encodeOurs(*im, c, threads));
    benchmark::DoNotOptimize(data.data());
  }
  std::vector<uint8_t> back;
  if (etc1) {
    back = decodeEtc1(*im, data);
  } else if (bc) {
    back = decodeBc(*im, data, c.format == kBc3);
  } else {
    std::string error;
    tarvi::pvrtex::decodeTexture(PixelType(c.format), im->width, im->height, data, back, &error);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * im->width * im->height);
  state.counters["psnr_rgb"] = back.size() == im->rgba.size() ? psnr(im->rgba, back, 0, 2) : 0.0;
  state.counters["psnr_a"] = c.alpha && back.size() == im->rgba.size() ? psnr(im->rgba, back, 3, 3) : 0.0;
  state.counters["threads"] = threads;
}

// ---- ETC2 quality 0 with mip levels, one thread ----

// The mip chain below an image: each level the 2x2 box mean of the one above, down to 1 x 1.
std::vector<Image> mipChain(const Image& top) {
  std::vector<Image> levels{top};
  while (levels.back().width > 1 || levels.back().height > 1) {
    const Image& up = levels.back();
    Image im;
    im.width = std::max(1u, up.width / 2), im.height = std::max(1u, up.height / 2);
    im.rgba.resize(size_t{im.width} * im.height * 4);
    for (uint32_t y = 0; y < im.height; ++y)
      for (uint32_t x = 0; x < im.width; ++x)
        for (int c = 0; c < 4; ++c) {
          int sum = 0;
          for (int k = 0; k < 4; ++k) {
            const uint32_t sx = std::min(up.width - 1, 2 * x + (k & 1)),
                           sy = std::min(up.height - 1, 2 * y + k / 2);
            sum += up.rgba[(size_t{sy} * up.width + sx) * 4 + c];
          }
          im.rgba[(size_t{y} * im.width + x) * 4 + c] = static_cast<uint8_t>((sum + 2) / 4);
        }
    levels.push_back(std::move(im));
  }
  return levels;
}

enum class MipEncoder { kFast, kSearched, kAndroidEtc1 };

// One level's blocks (8 bytes per 4x4 block, 16 with alpha: the alpha block first; edge blocks repeating
// the level).
std::vector<uint8_t> encodeLevel(const Image& im, const std::vector<uint8_t>& rgb, MipEncoder encoder,
                                 bool alpha) {
  if (encoder == MipEncoder::kAndroidEtc1) return encodeEtc1(im, rgb);
  const uint64_t format = alpha ? tarvi::pvrtex::kFormatETC2RGBA : tarvi::pvrtex::kFormatETC2RGB;
  if (encoder == MipEncoder::kFast) return encodeOurs(im, {"", format, 1, alpha}, 1);
  const uint32_t bw = (im.width + 3) / 4, bh = (im.height + 3) / 4;
  const size_t block = alpha ? 16 : 8;
  std::vector<uint8_t> out(size_t{bw} * bh * block);
  uint8_t texels[64], a[16];
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      for (uint32_t p = 0; p < 16; ++p) {
        const uint32_t x = (bx * 4 + p % 4) % im.width, y = (by * 4 + p / 4) % im.height;
        std::memcpy(texels + 4 * p, &im.rgba[(size_t{y} * im.width + x) * 4], 4);
        a[p] = texels[4 * p + 3];
      }
      uint8_t* dst = &out[(size_t{by} * bw + bx) * block];
      if (alpha) tarvi::pvrtex::testing::referenceEacEffortOne(a).toBytes(dst);
      tarvi::pvrtex::encodeEtc2RgbBlockSearched(texels, 1).toBytes(dst + block - 8);
    }
  return out;
}

void runMips(benchmark::State& state, const std::vector<Image>* levels, MipEncoder encoder, bool alpha) {
  std::vector<std::vector<uint8_t>> rgb;
  size_t texels = 0;
  for (const Image& im : *levels) {
    rgb.push_back(encoder == MipEncoder::kAndroidEtc1 ? rgbOf(im) : std::vector<uint8_t>());
    texels += size_t{im.width} * im.height;
  }
  std::vector<std::vector<uint8_t>> data(levels->size());
  for (auto _ : state) {
    for (size_t l = 0; l < levels->size(); ++l) data[l] = encodeLevel((*levels)[l], rgb[l], encoder, alpha);
    benchmark::DoNotOptimize(data.back().data());
  }
  const int last_channel = alpha ? 3 : 2;
  double sum = 0;
  size_t count = 0;
  for (size_t l = 0; l < levels->size(); ++l) {
    const Image& im = (*levels)[l];
    std::vector<uint8_t> back;
    if (encoder == MipEncoder::kAndroidEtc1) {
      back = decodeEtc1(im, data[l]);
    } else {
      std::string error;
      const uint64_t format = alpha ? tarvi::pvrtex::kFormatETC2RGBA : tarvi::pvrtex::kFormatETC2RGB;
      tarvi::pvrtex::decodeTexture(PixelType(format), im.width, im.height, data[l], back, &error);
    }
    for (size_t i = 0; i < back.size(); i += 4)
      for (int c = 0; c <= last_channel; ++c) {
        const double d = double(back[i + c]) - double(im.rgba[i + c]);
        sum += d * d, ++count;
      }
    if (l == 0) {
      state.counters["psnr_rgb"] = psnr(im.rgba, back, 0, 2);
      if (alpha) state.counters["psnr_a"] = psnr(im.rgba, back, 3, 3);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * texels));
  state.counters["psnr_all_levels"] =
      sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

// Whether any texel is not opaque.
bool hasAlpha(const Image& im) {
  for (size_t i = 3; i < im.rgba.size(); i += 4)
    if (im.rgba[i] != 255) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Image> images = loadImages();
  const Codec codecs[] = {
      {"bc1_stb", kBc1, 0, false},
      {"bc3_stb", kBc3, 0, true},
      {"etc1_android", kEtc1, 0, false},
      {"etc2_rgb_q1", tarvi::pvrtex::kFormatETC2RGB, 1, false},
      {"etc2_rgb_q2", tarvi::pvrtex::kFormatETC2RGB, 2, false},
      {"etc2_rgb_q3", tarvi::pvrtex::kFormatETC2RGB, 3, false},
      {"etc2_rgb_q4", tarvi::pvrtex::kFormatETC2RGB, 4, false},
      {"etc2_rgba_q2", tarvi::pvrtex::kFormatETC2RGBA, 2, true},
      {"pvrtc4_rgb_q1", tarvi::pvrtex::kFormatPVRTC4bppRGB, 1, false},
      {"pvrtc4_rgb_q2", tarvi::pvrtex::kFormatPVRTC4bppRGB, 2, false},
      {"pvrtc4_rgb_q4", tarvi::pvrtex::kFormatPVRTC4bppRGB, 4, false},
      {"pvrtc4_rgba_q2", tarvi::pvrtex::kFormatPVRTC4bppRGBA, 2, true},
      {"pvrtc2_rgb_q2", tarvi::pvrtex::kFormatPVRTC2bppRGB, 2, false},
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (const Image& im : images)
    for (const Codec& c : codecs) {
      const bool theirs = c.format == kBc1 || c.format == kBc3 || c.format == kEtc1;
      // Past a megapixel only the efforts the converter uses most run, to keep the run short.
      const bool large = size_t{im.width} * im.height > size_t{1024} * 1024;
      if (large && (c.quality >= 3 || c.format <= tarvi::pvrtex::kFormatPVRTC4bppRGBA)) continue;
      for (unsigned threads : {1u, cores}) {
        if (theirs && threads != 1) continue;  // stb_dxt and libETC1 encode on the caller's thread
        const std::string name = "pvrtex/" + im.name + "/" + c.name + "/t" + std::to_string(threads);
        benchmark::RegisterBenchmark(name.c_str(), run, &im, c, threads)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(0.05);
      }
    }
  // Quality 0 of each whole image with its mip chain (the photographs as read: not cropped further).
  static std::vector<std::vector<Image>> chains;
  chains.reserve(images.size());
  for (const Image& im : images) chains.push_back(mipChain(im));
  for (size_t i = 0; i < images.size(); ++i)
    for (auto [name, encoder] :
         {std::pair{"Fast", MipEncoder::kFast}, std::pair{"Searched", MipEncoder::kSearched},
          std::pair{"Etc1", MipEncoder::kAndroidEtc1}}) {
      const std::string label = "etc2Mips/" + images[i].name + "/" + name;
      benchmark::RegisterBenchmark(label.c_str(), runMips, &chains[i], encoder, false)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.05);
    }
  for (size_t i = 0; i < images.size(); ++i) {
    if (!hasAlpha(images[i])) continue;
    for (auto [name, encoder] :
         {std::pair{"Fast", MipEncoder::kFast}, std::pair{"Searched", MipEncoder::kSearched}}) {
      const std::string label = "etc2RgbaMips/" + images[i].name + "/" + name;
      benchmark::RegisterBenchmark(label.c_str(), runMips, &chains[i], encoder, true)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.05);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
