// The texture transcoder: source conversion, block-row scheduling and the per-format encoders and decoders.
#include "platform/pvrtex/transcoder.h"

#include <algorithm>
#include <cstring>

#include "platform/os/interrupt_check.h"
#include "platform/pvrtex/detail/parallel_for.h"
#include "platform/pvrtex/eac_block.h"
#include "platform/pvrtex/etc2_block.h"
#include "platform/pvrtex/pvrtc_block.h"

#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
#include <emmintrin.h>
#endif

namespace tarvi::pvrtex {
namespace {

// The largest width or height that validate and decodeTexture accept; it matches the 65536 ceiling
// that isValidPvrtcImage puts on the PVRTC grid.
constexpr uint32_t kMaxSide = 65536;

bool isEtc2(PixelType f) {
  return f.id == kFormatETC2RGB || f.id == kFormatETC2RGBA;
}

bool isPvrtc(PixelType f) {
  return f.id <= kFormatPVRTC4bppRGBA;
}  // ids 0..3

bool isPowerOfTwo(uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// The block grid of a PVRTC level: the level's size raised to the format's minimum.
PvrtcImageDesc pvrtcDesc(PixelType f, uint32_t width, uint32_t height) {
  PvrtcImageDesc d;
  d.two_bpp = f.id == kFormatPVRTC2bppRGB || f.id == kFormatPVRTC2bppRGBA;
  // Raising the size here lets encodePvrtc tile a small level into the grid and lets decodeTexture
  // crop it back; for example, a 4x4 level becomes 8x8 at 4 bpp and 16x8 at 2 bpp.
  d.width = std::max(width, d.two_bpp ? 16u : 8u);
  d.height = std::max(height, 8u);
  return d;
}

bool pvrtcWithAlpha(PixelType f) {
  return f.id == kFormatPVRTC2bppRGBA || f.id == kFormatPVRTC4bppRGBA;
}

size_t etcBlockBytes(PixelType f) {
  // An ETC2 RGBA block is an 8-byte EAC alpha block followed by the 8-byte RGB block, which is why
  // both the encoder and the decoder step their pointer by 8 after the alpha half.
  return f.id == kFormatETC2RGBA ? 16 : 8;
}

size_t sourceBytesPerTexel(PixelType t) {
  if (t == kPixelTypeRGBA8 || t == kPixelTypeBGRA8) return 4;
  if (t == kPixelTypeRGB8) return 3;
  // A result of 0 marks an unsupported source, and validate rejects it before it is ever used as a
  // divisor.
  return 0;
}

bool fail(std::string* out_error, std::string message) {
  // out_error may be null, in which case the message is dropped; returning false lets callers
  // write `return fail(...)`.
  if (out_error) *out_error = std::move(message);
  return false;
}

std::string formatName(PixelType f) {
  // This is used only to build error messages; ids without a named case fall back to their number.
  if (!f.isCompressed()) return "an uncompressed pixel type";
  switch (f.id) {
    case kFormatETC1:
      return "ETC1";
    case kFormatETC2RGBA1:
      return "ETC2 RGB with 1-bit alpha";
    case kFormatEACR11:
      return "EAC R11";
    case kFormatEACRG11:
      return "EAC RG11";
    default:
      return "format " + std::to_string(f.id);
  }
}

// The source as RGBA8, rows top first (a BGRA8 or RGB8 source is converted into `scratch`).
const uint8_t* toRgba8(const TranscodeJob& job, std::vector<uint8_t>& scratch) {
  // An RGBA8 source is returned without a copy, so the pointer lives only as long as job.pixels; a
  // converted source lives only as long as scratch.
  if (job.source_type == kPixelTypeRGBA8) return job.pixels.data();
  const size_t count = size_t{job.width} * job.height;
  std::vector<uint8_t>& rgba = scratch;
  rgba.resize(count * 4);
  const uint8_t* in = job.pixels.data();
  if (job.source_type == kPixelTypeBGRA8) {
    for (size_t i = 0; i < count; ++i) {
      rgba[4 * i + 0] = in[4 * i + 2];
      rgba[4 * i + 1] = in[4 * i + 1];
      rgba[4 * i + 2] = in[4 * i + 0];
      rgba[4 * i + 3] = in[4 * i + 3];
    }
  } else {
    // RGB8 is the only other type that validate lets through, and it gets alpha 255.
    for (size_t i = 0; i < count; ++i) {
      rgba[4 * i + 0] = in[3 * i + 0];
      rgba[4 * i + 1] = in[3 * i + 1];
      rgba[4 * i + 2] = in[3 * i + 2];
      rgba[4 * i + 3] = 255;
    }
  }
  return rgba.data();
}

// The 4x4 block at block (bx, by), texels outside the image repeating it.
void gatherBlock(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t bx, uint32_t by,
                 uint8_t* out64) {
  if (bx * 4 + 4 <= width && by * 4 + 4 <= height) {
    // Inside the image: four rows of four texels, no repeats.
    for (uint32_t y = 0; y < 4; ++y)
      std::memcpy(out64 + 16 * y, rgba + 4 * ((size_t{by} * 4 + y) * width + size_t{bx} * 4), 16);
    return;
  }
  // Edge blocks wrap modulo the image size. For example, with width 6 and bx 1, columns 4..7 read
  // source columns 4, 5, 0 and 1.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      const uint32_t sx = (bx * 4 + x) % width, sy = (by * 4 + y) % height;
      std::memcpy(out64 + 4 * (4 * y + x), rgba + 4 * (size_t{sy} * width + sx), 4);
    }
}

// The alpha bytes of 16 RGBA texels, written as one 16-byte store (the encoder reads them as one load).
void alphaOf(const uint8_t* texels64, uint8_t* alpha16) {
#if defined(__SSE2__) && !defined(TRV_NO_SIMD)
  __m128i rows[4];
  for (int y = 0; y < 4; ++y)
    rows[y] = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(texels64 + 16 * y)), 24);
  const __m128i words =
      _mm_packus_epi16(_mm_packs_epi32(rows[0], rows[1]), _mm_packs_epi32(rows[2], rows[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(alpha16), words);
#else
  for (int p = 0; p < 16; ++p) alpha16[p] = texels64[4 * p + 3];
#endif
}

// Each row asks for a stop at bx 63, 127 and so on, so a row of fewer than 64 blocks never asks
// mid-row.
constexpr uint32_t kBlocksPerStopCheck = 64;

bool encodeEtc2(const TranscodeJob& job, const uint8_t* rgba, uint8_t* out) {
  // Sizes round up to whole blocks, and gatherBlock fills the partial blocks at the right and
  // bottom edges by wrapping.
  const uint32_t bw = (job.width + 3) / 4, bh = (job.height + 3) / 4;
  const bool with_alpha = job.target.id == kFormatETC2RGBA;
  const size_t block_bytes = etcBlockBytes(job.target);
  // A row that returns early leaves its remaining blocks unwritten; run also checks the stop flag
  // afterwards to catch this.
  return detail::parallelFor(bh, job.threads, [&](size_t row) {
    uint8_t texels[64], alpha[16];
    const uint32_t by = static_cast<uint32_t>(row);
    for (uint32_t bx = 0; bx < bw; ++bx) {
      // The slowest efforts take a millisecond a block: a row of a large level is asked within too.
      if (bx % kBlocksPerStopCheck == kBlocksPerStopCheck - 1 && os::StopRequested()) return;
      // ETC blocks are stored row-major, unlike PVRTC's twiddled order, which is why the same
      // index formula appears in decodeEtc2.
      uint8_t* dst = out + (size_t{by} * bw + bx) * block_bytes;
      gatherBlock(rgba, job.width, job.height, bx, by, texels);
      if (with_alpha) {
        alphaOf(texels, alpha);
        encodeEacBlock(alpha, job.quality).toBytes(dst);
        dst += 8;
      }
      encodeEtc2RgbBlock(texels, job.quality).toBytes(dst);
    }
  });
}

void decodeEtc2(PixelType format, uint32_t width, uint32_t height, const uint8_t* data, uint8_t* out) {
  const uint32_t bw = (width + 3) / 4, bh = (height + 3) / 4;
  const bool with_alpha = format.id == kFormatETC2RGBA;
  const size_t block_bytes = etcBlockBytes(format);
  // The buffers are reused for every block; each decode overwrites all of their entries.
  uint8_t texels[64], alpha[16];
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      const uint8_t* src = data + (size_t{by} * bw + bx) * block_bytes;
      if (with_alpha) {
        decodeEacBlock(src, alpha);
        src += 8;
      }
      decodeEtc2RgbBlock(src, texels);
      for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
          const uint32_t px = bx * 4 + x, py = by * 4 + y;
          // Texels of a partial block that fall outside the level are decoded but dropped.
          if (px >= width || py >= height) continue;
          uint8_t* o = out + 4 * (size_t{py} * width + px);
          std::memcpy(o, texels + 4 * (4 * y + x), 4);
          if (with_alpha) o[3] = alpha[4 * y + x];
        }
    }
}

bool encodePvrtc(const TranscodeJob& job, const uint8_t* rgba, uint8_t* out) {
  const PvrtcImageDesc d = pvrtcDesc(job.target, job.width, job.height);
  const uint8_t* texels = rgba;
  std::vector<uint8_t> repeated;
  // As an example, a 4x4 level in a 4 bpp format becomes 8x8, and texel (5, 6) reads source texel
  // (1, 2).
  if (d.width != job.width || d.height != job.height) {
    // Below the minimum grid the level repeats, as it does when the texture wraps.
    repeated.resize(size_t{d.width} * d.height * 4);
    for (uint32_t y = 0; y < d.height; ++y)
      for (uint32_t x = 0; x < d.width; ++x)
        std::memcpy(&repeated[(size_t{y} * d.width + x) * 4],
                    &rgba[(size_t{y % job.height} * job.width + x % job.width) * 4], 4);
    texels = repeated.data();
  }
  // The effort comes from job.quality, which validate has already held within
  // kMinEffort..kMaxEffort.
  encodePvrtcImage(d, texels, pvrtcWithAlpha(job.target), job.quality, job.threads, out);
  return !os::StopFlagRaised();  // its passes skip their rows once a stop is asked for
}

}  // namespace

bool isTranscodeTargetSupported(PixelType format) {
  return isEtc2(format) || isPvrtc(format);
}

size_t transcodedSize(PixelType format, uint32_t width, uint32_t height) {
  // For example, ETC2 RGB at 5x3 is 2x1 blocks, which is 16 bytes.
  if (isEtc2(format)) return size_t{(width + 3) / 4} * ((height + 3) / 4) * etcBlockBytes(format);
  if (isPvrtc(format)) {
    const PvrtcImageDesc d = pvrtcDesc(format, width, height);
    // A level whose sizes are not powers of two gives 0. Otherwise, 16x16 at 4 bpp is 4x4 blocks
    // (128 bytes), and 4x4 at 2 bpp, raised to 16x8, is 2x2 blocks (32 bytes).
    return isPowerOfTwo(width) && isPowerOfTwo(height) && isValidPvrtcImage(d) ? pvrtcImageBytes(d) : 0;
  }
  return 0;
}

bool TranscodeJob::validate(std::string* out_error) const {
  const size_t texel_bytes = sourceBytesPerTexel(source_type);
  if (texel_bytes == 0) return fail(out_error, "transcode: source pixel type is not RGBA8, BGRA8 or RGB8");
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return fail(out_error, "transcode: size " + std::to_string(width) + "x" + std::to_string(height)
                               + " is outside 1..65536");
  // Both parts of the test are needed. For example, a 2x2 RGB8 image given 13 bytes passes the
  // count (13 / 3 = 4) but fails the remainder.
  if (pixels.size() / texel_bytes != size_t{width} * height || pixels.size() % texel_bytes != 0)
    return fail(out_error, "transcode: " + std::to_string(pixels.size()) + " pixel bytes for a "
                               + std::to_string(width) + "x" + std::to_string(height) + " image (expected "
                               + std::to_string(size_t{width} * height * texel_bytes) + ")");
  if (!isTranscodeTargetSupported(target))
    return fail(out_error, "transcode: target " + formatName(target) + " is not supported");
  if (isPvrtc(target) && (!isPowerOfTwo(width) || !isPowerOfTwo(height)))
    return fail(out_error, "transcode: PVRTC needs power-of-two sizes, not " + std::to_string(width) + "x"
                               + std::to_string(height));
  if (quality < kMinEffort || quality > kMaxEffort)
    return fail(out_error, "transcode: quality " + std::to_string(quality) + " is outside 1..4");
  return true;
}

bool TranscodeJob::run(std::vector<uint8_t>& out, std::string* out_error) const {
  // Validation comes first, so toRgba8 sees a known source type and transcodedSize is nonzero for
  // a PVRTC target.
  if (!validate(out_error)) return false;
  std::vector<uint8_t> scratch;
  const uint8_t* rgba = toRgba8(*this, scratch);
  std::vector<uint8_t> encoded(transcodedSize(target, width, height));
  const bool whole =
      isPvrtc(target) ? encodePvrtc(*this, rgba, encoded.data()) : encodeEtc2(*this, rgba, encoded.data());
  // A row left part-way is followed by no check of parallelFor's when it was the last.
  if (!whole || os::StopFlagRaised()) return fail(out_error, std::string(kInterrupted));
  // out is replaced only on success; any failure leaves the caller's vector untouched.
  out = std::move(encoded);
  return true;
}

bool decodeTexture(PixelType format, uint32_t width, uint32_t height, std::span<const uint8_t> data,
                   std::vector<uint8_t>& out_rgba, std::string* out_error) {
  if (!isTranscodeTargetSupported(format))
    return fail(out_error, "decode: " + formatName(format) + " is not supported");
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return fail(out_error, "decode: size " + std::to_string(width) + "x" + std::to_string(height)
                               + " is outside 1..65536");
  const size_t expected = transcodedSize(format, width, height);
  // The size check runs before the power-of-two check. For a PVRTC level whose sizes are not
  // powers of two, expected is 0, so any non-empty data is reported as a byte-count mismatch.
  if (data.size() != expected)
    return fail(out_error, "decode: " + std::to_string(data.size()) + " bytes (expected "
                               + std::to_string(expected) + ")");
  if (isPvrtc(format) && (!isPowerOfTwo(width) || !isPowerOfTwo(height)))
    return fail(out_error, "decode: PVRTC needs power-of-two sizes, not " + std::to_string(width) + "x"
                               + std::to_string(height));
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  if (isPvrtc(format)) {
    const PvrtcImageDesc d = pvrtcDesc(format, width, height);
    // The whole raised grid is decoded, then the top-left width x height texels are copied out row
    // by row. For example, a 4x4 level at 4 bpp decodes as 8x8, and the first 16 bytes of each of
    // its first 4 rows are kept.
    std::vector<uint8_t> whole(size_t{d.width} * d.height * 4);
    if (!decodePvrtcImage(d, data.data(), whole.data()))
      return fail(out_error, "decode: PVRTC 2 bpp block with interpolated modulation is not supported");
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(&rgba[size_t{y} * width * 4], &whole[size_t{y} * d.width * 4], size_t{width} * 4);
  } else {
    // ETC decodes straight into the level-sized buffer, since decodeEtc2 clips partial blocks
    // itself.
    decodeEtc2(format, width, height, data.data(), rgba.data());
  }
  out_rgba = std::move(rgba);
  return true;
}

}  // namespace tarvi::pvrtex
