#include "platform/nvtt/level_compressor.h"

namespace tarvi::nvtt {

LevelCompressFn findLevelCompressor(Format format) {
  switch (format) {
    // TODO(#10): the ETC2 and PVRTC encoders of platform/pvrtex register here.
    case Format_ETC2_RGB:
    case Format_ETC2_RGBA:
    case Format_ETC2_RGBM:
    case Format_PVR_4BPP_RGB:
    case Format_PVR_4BPP_RGBA:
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
      return true;
    default:
      return findLevelCompressor(format) != nullptr;
  }
}

}  // namespace tarvi::nvtt
