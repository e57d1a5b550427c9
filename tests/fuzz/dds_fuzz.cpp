// libFuzzer target: the DDS reader on arbitrary bytes. A file it accepts must have every image sized to
// its level.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/image/dds_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvi::DdsImage image;
  std::string error;
  if (tarvi::readDds(std::span<const std::uint8_t>(data, size), &image, &error) != tarvi::DdsResult::kOk)
    return 0;
  // One image per face and mip level: a cube map with 6 faces and 10 mips must hold 60.
  if (image.images.size() != static_cast<std::size_t>(image.face_count) * image.mip_count) std::abort();
  for (std::uint32_t face = 0; face < image.face_count; ++face) {
    for (std::uint32_t mip = 0; mip < image.mip_count; ++mip) {
      const tarvi::RgbaImage& level = image.image(face, mip);
      // Each mip halves the top-level size, clamped to 1: a width of 5 at mip 3 gives 5>>3 = 0, so
      // 1.
      const std::uint32_t w = image.width >> mip, h = image.height >> mip;
      if (level.width != (w == 0 ? 1 : w) || level.height != (h == 0 ? 1 : h)) std::abort();
      // Four bytes per pixel, so an 8x4 level holds 128 bytes.
      if (level.pixels.size() != static_cast<std::size_t>(level.width) * level.height * 4) std::abort();
    }
  }
  return 0;
}
