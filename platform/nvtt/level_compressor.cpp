// The facade's choice of block compressor: the ETC and PVRTC formats go to the compressors registered for
// their family (the converter's own).
#include "platform/nvtt/level_compressor.h"

#include <atomic>

namespace tarvi::nvtt {
namespace {

// One slot per family. Constant-initialised, so a registration made while the library loads finds it ready.
std::atomic<CompressorFactory> g_factories[kCompressorFamilyCount] = {};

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
