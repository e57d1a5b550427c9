// libFuzzer target: the KTX 1.1 reader on arbitrary bytes. Every image of an accepted file lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "trvcore/render/ktx_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvi::KtxFile ktx;
  std::string error;
  if (!tarvi::readKtx(std::span<const std::uint8_t>(data, size), &ktx, &error)) return 0;
  if (ktx.images.size() != static_cast<std::size_t>(ktx.levels) * ktx.images_per_level) std::abort();
  for (const tarvi::KtxImage& image : ktx.images) {
    if (image.bytes.data() < data || image.bytes.data() + image.bytes.size() > data + size) std::abort();
    if (image.width == 0 || image.height == 0) std::abort();
  }
  return 0;
}
