// Fuzz target for the texture decoders: arbitrary bytes as one level of ETC2 RGB, ETC2 RGBA or PVRTC. The
// first byte picks the format, the next two the size (1..64 texels a side); the rest is the level's data.
// Data of the right size must decode (PVRTC 2 bpp blocks with interpolated modulation aside); any other
// size must be refused. A decoded ETC2 level is re-encoded at the lowest effort and must decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/pvrtex/transcoder.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint64_t kFormats[] = {tarvi::pvrtex::kFormatETC2RGB,      tarvi::pvrtex::kFormatETC2RGBA,
                                 tarvi::pvrtex::kFormatPVRTC2bppRGB, tarvi::pvrtex::kFormatPVRTC2bppRGBA,
                                 tarvi::pvrtex::kFormatPVRTC4bppRGB, tarvi::pvrtex::kFormatPVRTC4bppRGBA};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const tarvi::pvrtex::PixelType format(kFormats[data[0] % 6]);
  const bool pvrtc = format.id <= tarvi::pvrtex::kFormatPVRTC4bppRGBA;
  uint32_t width = 1 + data[1] % 64, height = 1 + data[2] % 64;
  if (pvrtc) width = 1u << (data[1] % 7), height = 1u << (data[2] % 7);
  const std::span<const uint8_t> level(data + 3, size - 3);
  std::vector<uint8_t> rgba;
  std::string error;
  const bool ok = tarvi::pvrtex::decodeTexture(format, width, height, level, rgba, &error);
  const size_t expected = tarvi::pvrtex::transcodedSize(format, width, height);
  check(expected != 0);
  if (level.size() != expected) {
    check(!ok);
    return 0;
  }
  if (!ok) {
    check(format.id == tarvi::pvrtex::kFormatPVRTC2bppRGB
          || format.id == tarvi::pvrtex::kFormatPVRTC2bppRGBA);
    return 0;
  }
  check(rgba.size() == size_t{width} * height * 4);
  if (!pvrtc) {
    tarvi::pvrtex::TranscodeJob job;
    job.width = width;
    job.height = height;
    job.pixels = rgba;
    job.target = format;
    job.quality = 1;
    job.threads = 1;
    std::vector<uint8_t> again, back;
    check(job.run(again, &error));
    check(again.size() == expected);
    check(tarvi::pvrtex::decodeTexture(format, width, height, again, back, &error));
  }
  return 0;
}
