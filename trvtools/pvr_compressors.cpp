// ETC2 and PVRTC block compressors over the texture transcoder.
#include "trvtools/pvr_compressors.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "platform/pvrtex/transcoder.h"
#include "trvtools/pvr_compressor_support.h"

namespace tarvi {
namespace {

// Stores the message only when out_error is non-null and always returns false, so each check can
// end with return fail(...).
bool fail(std::string* out_error, std::string message) {
  if (out_error) *out_error = std::move(message);
  return false;
}

// Sizes and plane count shared by both compressors; 3D images are not a texture layout the converter makes.
bool checkImage(const char* who, int width, int height, int depth, std::span<const float> planes,
                std::string* out_error) {
  // Depth is checked first, so a 3D request reports its depth even when its size is also out of
  // range.
  if (depth != 1)
    return fail(out_error,
                std::string(who) + ": depth " + std::to_string(depth) + " is not supported (only 1)");
  // Once both sides are at most 65536, the later casts of width and height to uint32_t keep their
  // values.
  if (width < 1 || height < 1 || width > 65536 || height > 65536)
    return fail(out_error, std::string(who) + ": size " + std::to_string(width) + "x" + std::to_string(height)
                               + " is outside 1..65536");
  // Each side is widened before the product, so 65536 x 65536 does not overflow int.
  const size_t texels = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (planes.size() != texels * 4)
    return fail(out_error, std::string(who) + ": " + std::to_string(planes.size()) + " floats for "
                               + std::to_string(texels) + " texels of 4 planes");
  return true;
}

// Clamps to [0, 1] for both byte conversions below. Because the test is v > 0, NaN falls to the 0
// branch.
float unit(float v) {
  return v > 0.0f ? std::min(v, 1.0f) : 0.0f;  // NaN reads as 0
}

// Example: 0.5 gives 127.5, which rounds to 128. truncated8 gives 127 for the same value.
uint8_t rounded8(float v) {
  return static_cast<uint8_t>(std::nearbyint(unit(v) * 255.0f));
}

// Truncation towards zero, after clamping: unclamped, values above 1 would wrap around a byte.
uint8_t truncated8(float v) {
  // Example: 0.999 gives 254.745, which truncates to 254, whereas rounded8 gives 255.
  return static_cast<uint8_t>(unit(v) * 255.0f);
}

// The whole level goes to the handler in one writeData call. A false return from that call is the
// only failure reported here.
bool writeOnce(const char* who, nvtt::OutputHandler& output, const std::vector<uint8_t>& blocks,
               std::string* out_error) {
  if (!output.writeData(blocks.data(), static_cast<int>(blocks.size())))
    return fail(out_error,
                std::string(who) + ": the output refused " + std::to_string(blocks.size()) + " bytes");
  return true;
}

// Factories passed to the library's registry. Each call makes a new compressor.
std::unique_ptr<nvtt::CompressorInterface> makeEtcCompressor() {
  return std::make_unique<CompressorPVRETC>();
}

std::unique_ptr<nvtt::CompressorInterface> makePvrtcCompressor() {
  return std::make_unique<CompressorPVR>();
}

// Registers the compressors as the engine library loads.
[[maybe_unused]] const bool g_registered_at_load = (RegisterPvrCompressors(), true);

}  // namespace

void RegisterPvrCompressors() {
  nvtt::RegisterCompressor(nvtt::CompressorFamily::kEtc, &makeEtcCompressor);
  nvtt::RegisterCompressor(nvtt::CompressorFamily::kPvrtc, &makePvrtcCompressor);
}

// The alpha mode is ignored: whether alpha is encoded depends only on the format, 16 or 17.
bool CompressorPVRETC::compress(nvtt::AlphaMode, int width, int height, int depth,
                                std::span<const float> planes, const nvtt::CompressionOptions& compression,
                                nvtt::OutputHandler& output, std::string* out_error) {
  // Only std::bad_alloc becomes a failure return; any other exception propagates out of the
  // function.
  try {
    pvrtex::PixelType target;
    size_t block_bytes = 0;
    // The format is checked before the image, so an unsupported format is the reported reason even
    // when the image is also malformed.
    if (!etcTargetForFormat(static_cast<int>(compression.format()), target, block_bytes, out_error))
      return false;
    if (!checkImage("ETC compressor", width, height, depth, planes, out_error)) return false;
    const uint32_t w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
    std::vector<uint8_t> pixels;
    // packRGBA8 repeats the zero-size and plane-count checks that checkImage has already passed.
    if (!packRGBA8(w, h, planes, pixels, out_error)) return false;
    pvrtex::TranscodeJob job;
    job.source_type = kPixelTypeRGBA8;
    job.width = w;
    job.height = h;
    job.pixels = pixels;
    job.target = target;
    job.quality = pvrQualityForCompressionQuality(static_cast<int>(compression.quality()));
    std::vector<uint8_t> blocks;
    if (!job.run(blocks, out_error)) return false;
    // Checks the transcoder's output size. Example: a 5 x 3 ETC2 RGB level must come back as 2 x 1
    // blocks of 8 bytes, which is 16 bytes.
    if (blocks.size() != etcLevelBytes(w, h, block_bytes))
      return fail(out_error, "ETC compressor: " + std::to_string(blocks.size()) + " bytes encoded for a "
                                 + std::to_string(w) + "x" + std::to_string(h) + " level");
    return writeOnce("ETC compressor", output, blocks, out_error);
  } catch (const std::bad_alloc&) {
    return fail(out_error, "ETC compressor: out of memory");
  }
}

bool CompressorPVR::compress(nvtt::AlphaMode alpha_mode, int width, int height, int depth,
                             std::span<const float> planes, const nvtt::CompressionOptions& compression,
                             nvtt::OutputHandler& output, std::string* out_error) {
  try {
    uint64_t target_id = 0;
    bool two_bpp = false;
    // two_bpp affects only the expected output size below; the target id alone selects the
    // encoding.
    switch (compression.format()) {
      case nvtt::Format_PVR_2BPP_RGB:
        // The comma operator sets both variables in one statement.
        target_id = pvrtex::kFormatPVRTC2bppRGB, two_bpp = true;
        break;
      case nvtt::Format_PVR_4BPP_RGB:
        target_id = pvrtex::kFormatPVRTC4bppRGB;
        break;
      case nvtt::Format_PVR_2BPP_RGBA:
        target_id = pvrtex::kFormatPVRTC2bppRGBA, two_bpp = true;
        break;
      case nvtt::Format_PVR_4BPP_RGBA:
        target_id = pvrtex::kFormatPVRTC4bppRGBA;
        break;
      default:
        return fail(out_error, "PVRTC compressor: format "
                                   + std::to_string(static_cast<int>(compression.format()))
                                   + " is not a PVRTC format");
    }
    if (!checkImage("PVRTC compressor", width, height, depth, planes, out_error)) return false;
    const size_t texels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Any alpha mode other than none keeps alpha, giving four bytes per texel; otherwise there are
    // three.
    const bool with_alpha = alpha_mode != nvtt::AlphaMode_None;
    std::vector<uint8_t> pixels(texels * (with_alpha ? 4 : 3));
    // The planes lie red, green, blue, alpha, one after another, each texels floats long. The a
    // pointer is read only when alpha is kept.
    const float* r = planes.data();
    const float* g = r + texels;
    const float* b = g + texels;
    const float* a = b + texels;
    for (size_t i = 0; i < texels; ++i) {
      if (with_alpha) {
        // Blue and red swap places to match the BGRA8 source type given to the job below.
        pixels[4 * i + 0] = rounded8(b[i]);
        pixels[4 * i + 1] = rounded8(g[i]);
        pixels[4 * i + 2] = rounded8(r[i]);
        pixels[4 * i + 3] = rounded8(a[i]);
      } else {
        // Without alpha the channels are truncated, not rounded, so 0.5 gives 127 here but 128 in
        // the alpha branch.
        pixels[3 * i + 0] = truncated8(r[i]);
        pixels[3 * i + 1] = truncated8(g[i]);
        pixels[3 * i + 2] = truncated8(b[i]);
      }
    }
    pvrtex::TranscodeJob job;
    job.source_type = with_alpha ? pvrtex::kPixelTypeBGRA8 : pvrtex::kPixelTypeRGB8;
    job.width = static_cast<uint32_t>(width);
    job.height = static_cast<uint32_t>(height);
    job.pixels = pixels;
    job.target = pvrtex::PixelType(target_id);
    // The quality is fixed: compression.quality() is not used for PVRTC.
    job.quality = 2;
    std::vector<uint8_t> blocks;
    if (!job.run(blocks, out_error)) return false;
    // Expected block rows and columns of 8-byte blocks, never fewer than 2 of each. Examples: 4
    // bpp at 64 x 32 gives hb 8 and wb 16, so 1024 bytes; 2 bpp at 64 x 32 gives wb 8, so 512
    // bytes; 4 bpp at 4 x 4 gives 2 and 2, so 32 bytes.
    const size_t hb = height < 12 ? 2 : static_cast<size_t>(height) / 4;
    const size_t wb = two_bpp ? (width > 23 ? static_cast<size_t>(width) / 8 : 2)
                              : (width < 12 ? 2 : static_cast<size_t>(width) / 4);
    // If the size differs, the function fails before anything is written to the output.
    if (blocks.size() != 8 * hb * wb)
      return fail(out_error, "PVRTC compressor: " + std::to_string(blocks.size()) + " bytes encoded, "
                                 + std::to_string(8 * hb * wb) + " expected");
    return writeOnce("PVRTC compressor", output, blocks, out_error);
  } catch (const std::bad_alloc&) {
    return fail(out_error, "PVRTC compressor: out of memory");
  }
}

}  // namespace tarvi
