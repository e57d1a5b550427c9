// The texture transcoder: encodes one 8-bit image into a compressed block format (ETC2 RGB, ETC2 RGBA,
// PVRTC 2/4 bpp) and decodes those formats back to 8-bit RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/pvrtex/pixel_type.h"

namespace tarvi::pvrtex {

// Encodes one image (one mip level, one face) into `target`.
//
// ETC2: blocks of 4x4 texels, row-major, ceil(width / 4) per row (8 bytes each for ETC2 RGB; 16 for ETC2
// RGBA, the EAC alpha block first). A block that overhangs the image edge is filled by repeating the image
// (texel (x mod width, y mod height)), which is exactly what the converter's square of repeated rows or
// columns holds there; so encoding a level directly gives the same bytes as encoding its square and
// keeping the level's blocks.
// PVRTC: width and height must be powers of two; a level below the format's minimum (8x8 at 4 bpp, 16x8 at
// 2 bpp) is repeated up to it. Blocks in twiddled (Morton) order.
//
// Threads: run() splits block rows over `threads` threads; the output is the same for any count. The job
// may be run from any thread; it owns nothing.
struct TranscodeJob {
  PixelType source_type = kPixelTypeRGBA8;  // kPixelTypeRGBA8, kPixelTypeBGRA8 or kPixelTypeRGB8
  uint32_t width = 0;                       // texels, 1 .. 65536
  uint32_t height = 0;                      // texels, 1 .. 65536
  std::span<const uint8_t> pixels;          // width * height texels, rows top first, no row padding
  PixelType target;                         // kFormatETC2RGB, kFormatETC2RGBA or one of kFormatPVRTC*
  int quality = 2;                          // search effort, 1 (fastest) .. 4 (best); default 2
  unsigned threads = 0;                     // worker threads; 0 = one per core

  // Rejects: a source type other than the three above; a zero or too large size; pixels not exactly
  // width * height * bytes per texel; a target that is not supported (ETC1, ETC2 RGB A1 and EAC R11/RG11
  // among them, named as unsupported); PVRTC sizes that are not powers of two; quality outside 1..4.
  bool validate(std::string* out_error) const;
  // Validates, then replaces out with the encoded level (transcodedSize bytes). On failure out is untouched.
  // Every block row asks os::StopRequested (platform/os/interrupt_check.h) whether to stop; when so run
  // fails with the message kInterrupted.
  static constexpr const char* kInterrupted = "transcode: interrupted";
  bool run(std::vector<uint8_t>& out, std::string* out_error) const;
};

// Whether the transcoder can encode and decode `format`.
bool isTranscodeTargetSupported(PixelType format);

// Bytes of one encoded level of width x height texels, 0 for an unsupported format. ETC2 rounds each size
// up to whole blocks; PVRTC rounds up to the format's minimum size.
size_t transcodedSize(PixelType format, uint32_t width, uint32_t height);

// Decodes one level of `format` into width * height RGBA texels (rows top first). Fails on an unsupported
// format, on data that is not exactly transcodedSize bytes, and on PVRTC blocks this decoder does not read
// (2 bpp interpolated modulation, which the encoder never writes).
bool decodeTexture(PixelType format, uint32_t width, uint32_t height, std::span<const uint8_t> data,
                   std::vector<uint8_t>& out_rgba, std::string* out_error);

}  // namespace tarvi::pvrtex
