// The facade's choice of block compressor: the ETC and PVRTC formats go to the converter's own compressors.
#include "platform/nvtt/level_compressor.h"

#include "trvtools/pvr_compressors.h"

namespace tarvi::nvtt {

std::unique_ptr<CompressorInterface> SelectCompressorForFormat(const CompressionOptions& compression) {
  switch (compression.format()) {
    case Format_ETC1:
    case Format_ETC2_R:
    case Format_ETC2_RG:
    case Format_ETC2_RGB:
    case Format_ETC2_RGBA:
    case Format_ETC2_RGB_A1:
      return std::make_unique<CompressorPVRETC>();
    case Format_PVR_2BPP_RGB:
    case Format_PVR_4BPP_RGB:
    case Format_PVR_2BPP_RGBA:
    case Format_PVR_4BPP_RGBA:
      return std::make_unique<CompressorPVR>();
    default:
      return nullptr;
  }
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
