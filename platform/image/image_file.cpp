#include "platform/image/image_file.h"

#include <climits>
#include <cstring>
#include <exception>
#include <memory>

#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <stb_image.h>

namespace tarvi {
namespace {

constexpr int kMaxExtent = 65536;

struct StbFree {
  void operator()(void* p) const { stbi_image_free(p); }
};

const char* stbReason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown";
}

}  // namespace

bool readImage8(const char* path, DecodedPixels* out_pixels, std::uint32_t* out_width,
                std::uint32_t* out_height, int* out_channels, std::string* out_error) {
  int w = 0, h = 0, channels = 0;
  DecodedPixels pixels(stbi_load(path, &w, &h, &channels, 4));
  if (!pixels || w <= 0 || h <= 0) {
    if (out_error != nullptr) *out_error = std::string("image decoder: ") + stbReason();
    return false;
  }
  *out_pixels = std::move(pixels);
  *out_width = static_cast<std::uint32_t>(w);
  *out_height = static_cast<std::uint32_t>(h);
  *out_channels = channels;
  return true;
}

void DecodedPixelsFree::operator()(std::uint8_t* pixels) const noexcept {
  stbi_image_free(pixels);
}

namespace {

// Decodes bytes with stb_image into wanted(stored channels) channels (0: as stored); see
// decodeImage8InMemory.
template <typename Wanted>
bool decodeInMemory(std::span<const std::uint8_t> bytes, Wanted wanted_of, DecodedPixels* out_pixels,
                    std::uint32_t* out_width, std::uint32_t* out_height, int* out_channels,
                    std::string* out_error) {
  auto fail = [out_error](const std::string& text) {
    if (out_error != nullptr) *out_error = "image decoder: " + text;
    return false;
  };
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return fail("file larger than 2 GiB");
  const int length = static_cast<int>(bytes.size());
  int w = 0, h = 0, stored = 0;
  if (stbi_info_from_memory(bytes.data(), length, &w, &h, &stored) == 0) return fail(stbReason());
  if (w <= 0 || h <= 0 || w > kMaxExtent || h > kMaxExtent) {
    return fail("size " + std::to_string(w) + " x " + std::to_string(h) + " is outside 1-"
                + std::to_string(kMaxExtent));
  }
  const int wanted = wanted_of(stored);
  int channels = 0;
  DecodedPixels pixels(stbi_load_from_memory(bytes.data(), length, &w, &h, &channels, wanted));
  if (!pixels || w <= 0 || h <= 0) return fail(stbReason());
  *out_pixels = std::move(pixels);
  *out_width = static_cast<std::uint32_t>(w);
  *out_height = static_cast<std::uint32_t>(h);
  *out_channels = wanted != 0 ? wanted : channels;
  return true;
}

}  // namespace

bool decodeImage8InMemory(std::span<const std::uint8_t> bytes, DecodedPixels* out_pixels,
                          std::uint32_t* out_width, std::uint32_t* out_height, int* out_channels,
                          std::string* out_error) {
  return decodeInMemory(
      bytes, [](int stored) { return stored == 2 ? 4 : 0; }, out_pixels, out_width, out_height, out_channels,
      out_error);
}

bool decodeRgba8InMemory(std::span<const std::uint8_t> bytes, DecodedPixels* out_pixels,
                         std::uint32_t* out_width, std::uint32_t* out_height, std::string* out_error) {
  int channels = 0;
  return decodeInMemory(
      bytes, [](int) { return 4; }, out_pixels, out_width, out_height, &channels, out_error);
}

bool readHdrImage(const char* path, FloatImage* out_image, std::string* out_error) {
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<float, StbFree> pixels(stbi_loadf(path, &w, &h, &channels, 4));
  if (!pixels || w <= 0 || h <= 0) {
    if (out_error != nullptr) *out_error = std::string("HDR decoder: ") + stbReason();
    return false;
  }
  out_image->width = static_cast<std::uint32_t>(w);
  out_image->height = static_cast<std::uint32_t>(h);
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  out_image->pixels.assign(pixels.get(), pixels.get() + count);
  return true;
}

bool readExrImage(const char* path, FloatImage* out_image, std::string* out_error) {
  try {
    Imf::RgbaInputFile file(path);
    const Imath::Box2i window = file.dataWindow();
    const long long w = static_cast<long long>(window.max.x) - window.min.x + 1;
    const long long h = static_cast<long long>(window.max.y) - window.min.y + 1;
    if (w <= 0 || h <= 0 || w > kMaxExtent || h > kMaxExtent) {
      if (out_error != nullptr)
        *out_error = "EXR: data window of " + std::to_string(w) + " x " + std::to_string(h);
      return false;
    }
    Imf::Array2D<Imf::Rgba> pixels(h, w);
    // The frame buffer is addressed from the data window's origin, so the window's first texel is at
    // pixels[0][0].
    file.setFrameBuffer(&pixels[0][0] - window.min.x - window.min.y * w, 1, static_cast<std::size_t>(w));
    file.readPixels(window.min.y, window.max.y);
    out_image->width = static_cast<std::uint32_t>(w);
    out_image->height = static_cast<std::uint32_t>(h);
    out_image->pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    float* dst = out_image->pixels.data();
    for (long long y = 0; y < h; ++y) {
      for (long long x = 0; x < w; ++x) {
        const Imf::Rgba& p = pixels[y][x];
        *dst++ = p.r;
        *dst++ = p.g;
        *dst++ = p.b;
        *dst++ = p.a;
      }
    }
    return true;
  } catch (const std::exception& e) {
    if (out_error != nullptr) *out_error = std::string("EXR: ") + e.what();
  } catch (...) {
    if (out_error != nullptr) *out_error = "EXR: unreadable file";
  }
  return false;
}

}  // namespace tarvi
