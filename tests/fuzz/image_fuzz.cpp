// libFuzzer target: the image header probe on arbitrary bytes, and the 8-bit and float decoders behind it.
// Whatever the probe accepts decodes in bounded time to the size it declared, or is refused by the decoder;
// nothing the probe refuses reaches a decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/image/image_file.h"
#include "platform/image/image_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  tarvi::ImageProbe probe;
  std::string error;
  if (!tarvi::probeImage(bytes, &probe, &error)) {
    if (error.empty()) std::abort();  // a refusal says why
    tarvi::DecodedPixels pixels;
    std::uint32_t w = 0, h = 0;
    int channels = 0;
    if (tarvi::decodeRgba8(bytes, &pixels, &w, &h, &channels, &error)) std::abort();
    return 0;
  }
  if (probe.width == 0 || probe.height == 0) std::abort();
  // Small images only: the decoders allocate the declared size.
  if (static_cast<std::uint64_t>(probe.width) * probe.height > (1u << 20)) return 0;
  if (probe.kind == tarvi::ImageKind::kExr || probe.kind == tarvi::ImageKind::kDds) return 0;
  tarvi::DecodedPixels pixels;
  std::uint32_t w = 0, h = 0;
  int channels = 0;
  if (tarvi::decodeRgba8(bytes, &pixels, &w, &h, &channels, &error)
      && (w != probe.width || h != probe.height))
    std::abort();
  tarvi::FloatImage image;
  if (tarvi::decodeHdrImage(bytes, &image, &error)
      && (image.width != probe.width || image.height != probe.height))
    std::abort();
  return 0;
}
