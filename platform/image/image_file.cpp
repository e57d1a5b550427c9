/*
 * Reads image files from disk or memory and decodes them with stb_image into 8-bit or float
 * pixels, or with OpenEXR into float RGBA. Each stb_image path first runs probeForDecoder, which
 * requires the byte count to fit in an int, lets probeImage check the header against the bytes
 * present, and then caps each side at kMaxExtent. Only after that does stb_image see the bytes.
 * Failures go through fail, which sets out_error when it is given and returns false, so steps
 * chain with &&. The EXR path opens the file itself and turns library exceptions into messages.
 */
#include "platform/image/image_file.h"

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <stb_image.h>

#include "platform/image/image_probe.h"
#include "platform/os/file_system.h"

namespace tarvi {
namespace {

// The largest width or height accepted, in pixels, by both the stb_image paths and the EXR path:
// 65536 passes, 65537 fails.
constexpr std::uint32_t kMaxExtent = 65536;

// Deleter for the float buffer from stbi_loadf_from_memory in decodeHdrImage, so it is released
// with stb_image's own free.
struct StbFree {
  void operator()(void* p) const { stbi_image_free(p); }
};

// stb_image keeps the last failure reason globally; when it has none, a fixed text is used so
// messages never append a null pointer.
const char* stbReason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown";
}

// out_error may be null, in which case the text is dropped; returning false lets each check read
// as a single return statement.
bool fail(std::string* out_error, const std::string& text) {
  if (out_error != nullptr) *out_error = text;
  return false;
}

// The probe's verdict and the decoders' own size limit, before the decoder sees the bytes.
bool probeForDecoder(std::span<const std::uint8_t> bytes, ImageProbe* out_probe, std::string* out_error) {
  // stb_image takes the length as an int, so larger inputs are refused here rather than cut short
  // by the casts to int in the decoders.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return fail(out_error, "image decoder: file larger than 2 GiB");
  if (!probeImage(bytes, out_probe, out_error)) return false;
  // probeImage bounds each side only by INT_MAX, so this is the tighter limit; for example, a
  // 70000 x 10 PNG passes the probe but stops here.
  if (out_probe->width > kMaxExtent || out_probe->height > kMaxExtent) {
    return fail(out_error, "image decoder: size " + std::to_string(out_probe->width) + " x "
                               + std::to_string(out_probe->height) + " is outside 1-"
                               + std::to_string(kMaxExtent));
  }
  return true;
}

bool readFile(const char* path, std::vector<std::uint8_t>* out_bytes, std::string* out_error) {
  std::string why;
  if (os::ReadWholeFile(path, out_bytes, &why)) return true;
  // The system's reason alone ("open '<path>': <reason>"): the caller names the file.
  const std::size_t cause = why.rfind(": ");
  return fail(out_error, "image file: " + (cause != std::string::npos ? why.substr(cause + 2) : why));
}

}  // namespace

bool decodeRgba8(std::span<const std::uint8_t> bytes, DecodedPixels* out_pixels, std::uint32_t* out_width,
                 std::uint32_t* out_height, int* out_channels, std::string* out_error) {
  ImageProbe probe;
  if (!probeForDecoder(bytes, &probe, out_error)) return false;
  int w = 0, h = 0, channels = 0;
  // Requesting 4 components makes stb_image expand every image to RGBA8, while channels still
  // receives the count the file stores.
  DecodedPixels pixels(
      stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4));
  // Width and height are checked as well as the pointer, because both are cast to unsigned below.
  if (!pixels || w <= 0 || h <= 0) return fail(out_error, std::string("image decoder: ") + stbReason());
  *out_pixels = std::move(pixels);
  *out_width = static_cast<std::uint32_t>(w);
  *out_height = static_cast<std::uint32_t>(h);
  *out_channels = channels;
  return true;
}

bool readImage8(const char* path, DecodedPixels* out_pixels, std::uint32_t* out_width,
                std::uint32_t* out_height, int* out_channels, std::string* out_error) {
  std::vector<std::uint8_t> bytes;
  // bytes lives only for this call, but the decoded pixels are in stb_image's own buffer and
  // outlive it.
  return readFile(path, &bytes, out_error)
         && decodeRgba8(bytes, out_pixels, out_width, out_height, out_channels, out_error);
}

// Releases buffers returned by stbi_load_from_memory; DecodedPixels uses it as its deleter.
void DecodedPixelsFree::operator()(std::uint8_t* pixels) const noexcept {
  stbi_image_free(pixels);
}

bool decodeImage8InMemory(std::span<const std::uint8_t> bytes, DecodedPixels* out_pixels,
                          std::uint32_t* out_width, std::uint32_t* out_height, int* out_channels,
                          std::string* out_error) {
  ImageProbe probe;
  if (!probeForDecoder(bytes, &probe, out_error)) return false;
  const int length = static_cast<int>(bytes.size());
  int w = 0, h = 0, stored = 0;
  // The stored channel count is read first to choose the request. Only grey with alpha is
  // expanded: stored 2 gives wanted 4, while stored 3 gives 0, which keeps the file's own 3.
  if (stbi_info_from_memory(bytes.data(), length, &w, &h, &stored) == 0) {
    return fail(out_error, std::string("image decoder: ") + stbReason());
  }
  const int wanted = stored == 2 ? 4 : 0;
  int channels = 0;
  DecodedPixels pixels(stbi_load_from_memory(bytes.data(), length, &w, &h, &channels, wanted));
  if (!pixels || w <= 0 || h <= 0) return fail(out_error, std::string("image decoder: ") + stbReason());
  *out_pixels = std::move(pixels);
  *out_width = static_cast<std::uint32_t>(w);
  *out_height = static_cast<std::uint32_t>(h);
  *out_channels = wanted != 0 ? wanted : channels;
  return true;
}

bool decodeRgba8InMemory(std::span<const std::uint8_t> bytes, DecodedPixels* out_pixels,
                         std::uint32_t* out_width, std::uint32_t* out_height, std::string* out_error) {
  int channels = 0;
  // decodeRgba8 already requests 4 channels; the stored count it reports is discarded here.
  return decodeRgba8(bytes, out_pixels, out_width, out_height, &channels, out_error);
}

bool decodeHdrImage(std::span<const std::uint8_t> bytes, FloatImage* out_image, std::string* out_error) {
  ImageProbe probe;
  if (!probeForDecoder(bytes, &probe, out_error)) return false;
  int w = 0, h = 0, channels = 0;
  // With 4 channels requested, stb_image gives float RGBA for any format it reads, not only
  // Radiance HDR.
  std::unique_ptr<float, StbFree> pixels(
      stbi_loadf_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4));
  if (!pixels || w <= 0 || h <= 0) return fail(out_error, std::string("HDR decoder: ") + stbReason());
  out_image->width = static_cast<std::uint32_t>(w);
  out_image->height = static_cast<std::uint32_t>(h);
  // For example, 3 x 2 pixels give 24 floats to copy; the stb_image buffer is freed when pixels
  // leaves scope.
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  out_image->pixels.assign(pixels.get(), pixels.get() + count);
  return true;
}

bool readHdrImage(const char* path, FloatImage* out_image, std::string* out_error) {
  std::vector<std::uint8_t> bytes;
  return readFile(path, &bytes, out_error) && decodeHdrImage(bytes, out_image, out_error);
}

bool readExrImage(const char* path, FloatImage* out_image, std::string* out_error) {
  try {
    Imf::RgbaInputFile file(path);
    const Imath::Box2i window = file.dataWindow();
    // Computed in long long because the window bounds are int and max - min + 1 can exceed the int
    // range for extreme windows.
    const long long w = static_cast<long long>(window.max.x) - window.min.x + 1;
    const long long h = static_cast<long long>(window.max.y) - window.min.y + 1;
    if (w <= 0 || h <= 0 || w > kMaxExtent || h > kMaxExtent) {
      if (out_error != nullptr)
        *out_error = "EXR: data window of " + std::to_string(w) + " x " + std::to_string(h);
      return false;
    }
    // Sized rows by columns, so pixels[y][x] is row y, column x of the data window.
    Imf::Array2D<Imf::Rgba> pixels(h, w);
    // The frame buffer is addressed from the data window's origin, so the window's first texel is at
    // pixels[0][0].
    file.setFrameBuffer(&pixels[0][0] - window.min.x - window.min.y * w, 1, static_cast<std::size_t>(w));
    // Reads every scanline of the data window into the frame buffer; library errors surface as
    // exceptions caught below.
    file.readPixels(window.min.y, window.max.y);
    out_image->width = static_cast<std::uint32_t>(w);
    out_image->height = static_cast<std::uint32_t>(h);
    // Interleaved RGBA floats in the window's row order; each half channel converts to float on
    // assignment.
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
