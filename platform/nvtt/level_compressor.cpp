// The facade's choice of block compressor: BC4 and BC5 go to the facade's own RGTC encoders, BC6 and BC7
// to its own BPTC encoder, the ETC and PVRTC formats to the compressors registered for their family (the
// converter's own).
#include "platform/nvtt/level_compressor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "platform/nvtt/bptc_encoder.h"
#include "platform/nvtt/rgtc_block.h"

namespace tarvi::nvtt {
namespace {

// One slot per family. Constant-initialised, so a registration made while the library loads finds it ready.
std::atomic<CompressorFactory> g_factories[kCompressorFamilyCount] = {};

// BC4 (red) and BC5 (red, green) blocks of unsigned values: the thorough endpoint search for the production
// qualities, the block's extremes otherwise.
class RgtcCompressor final : public CompressorInterface {
 public:
  explicit RgtcCompressor(bool thorough) : thorough_(thorough) {}

  bool compress(AlphaMode, int width, int height, int depth, std::span<const float> planes,
                const CompressionOptions& compression, OutputHandler& output,
                std::string* out_error) override {
    auto fail = [out_error](const std::string& why) {
      if (out_error != nullptr) *out_error = why;
      return false;
    };
    const Format format = compression.format();
    if (format != Format_BC4 && format != Format_BC5) return fail("not an RGTC format");
    if (width < 1 || height < 1 || depth != 1) return fail("an image of no texels or of depth other than 1");
    const std::size_t texels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    if (planes.size() < texels * 4) return fail("fewer values than texels");
    // Each value in [0, 1] to the nearest byte (NaN as 0).
    std::vector<std::uint8_t> rgba(texels * 4);
    for (std::size_t i = 0; i < texels; ++i) {
      for (std::size_t c = 0; c < 4; ++c) {
        const float v = planes[c * texels + i];
        rgba[i * 4 + c] =
            static_cast<std::uint8_t>(std::lround((v > 0.0f ? std::min(v, 1.0f) : 0.0f) * 255.0f));
      }
    }
    const std::vector<std::uint8_t> blocks =
        encodeRgtcImage(rgba, width, height, format == Format_BC4 ? 1 : 2, thorough_);
    if (!output.writeData(blocks.data(), static_cast<int>(blocks.size())))
      return fail("the write was refused");
    return true;
  }

 private:
  bool thorough_;
};

}  // namespace

std::optional<CompressorFamily> CompressorFamilyOf(Format format) {
  switch (format) {
    case Format_ETC1:
    case Format_ETC2_R:
    case Format_ETC2_RG:
    case Format_ETC2_RGB:
    case Format_ETC2_RGBA:
    case Format_ETC2_RGB_A1:
      return CompressorFamily::kEtc;
    case Format_PVR_2BPP_RGB:
    case Format_PVR_4BPP_RGB:
    case Format_PVR_2BPP_RGBA:
    case Format_PVR_4BPP_RGBA:
      return CompressorFamily::kPvrtc;
    default:
      return std::nullopt;
  }
}

CompressorFactory RegisterCompressor(CompressorFamily family, CompressorFactory factory) {
  const int slot = static_cast<int>(family);
  if (slot < 0 || slot >= kCompressorFamilyCount) return nullptr;
  return g_factories[slot].exchange(factory, std::memory_order_acq_rel);
}

std::unique_ptr<CompressorInterface> SelectCompressorForFormat(const CompressionOptions& compression) {
  if (compression.format() == Format_BC4 || compression.format() == Format_BC5)
    return std::make_unique<RgtcCompressor>(compression.quality() >= Quality_Production);
  if (compression.format() == Format_BC6 || compression.format() == Format_BC7)
    return bptc::MakeBptcCompressor();
  const std::optional<CompressorFamily> family = CompressorFamilyOf(compression.format());
  if (!family) return nullptr;
  const CompressorFactory factory = g_factories[static_cast<int>(*family)].load(std::memory_order_acquire);
  return factory != nullptr ? factory() : nullptr;
}

bool canCompress(Format format) {
  switch (format) {
    case Format_RGB:
    case Format_DXT1:
    case Format_DXT1a:
    case Format_DXT3:
    case Format_DXT5:
    case Format_BC4:
    case Format_BC5:
    case Format_BC6:
    case Format_BC7:
    case Format_ETC2_RGB:
    case Format_ETC2_RGBA:
    case Format_PVR_2BPP_RGB:
    case Format_PVR_4BPP_RGB:
    case Format_PVR_2BPP_RGBA:
    case Format_PVR_4BPP_RGBA:
      return true;
    default:
      return false;
  }
}

}  // namespace tarvi::nvtt
