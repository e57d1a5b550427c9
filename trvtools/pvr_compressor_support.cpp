// Square packing, quality mapping, ETC target choice and block cropping for the block compressors.
#include "trvtools/pvr_compressor_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarvi {
namespace {

// Stores the message only when the caller passed somewhere to put it (out_error may be null) and
// always returns false, so each check can end with return fail(...).
bool fail(std::string* out_error, std::string message) {
  if (out_error) *out_error = std::move(message);
  return false;
}

uint8_t toUnorm8(float v) {
  // Written as !(v > 0) rather than v <= 0, so NaN also takes this branch: every comparison with
  // NaN is false.
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v >= 1.0f) return 255;
  // Example: 0.2 gives 51, and 0.999 gives 254.745, which rounds to 255. nearbyint follows the
  // current floating-point rounding mode.
  return static_cast<uint8_t>(std::nearbyint(v * 255.0f));  // default rounding: nearest, ties to even
}

// Number of 4-texel blocks that cover a side, rounded up: 1 to 4 give 1, 5 to 8 give 2, 9 gives 3.
uint32_t blocksOf(uint32_t texels) {
  return (texels + 3) / 4;
}

}  // namespace

bool packSquareRGBA8(uint32_t width, uint32_t height, uint32_t depth, std::span<const float> planes,
                     std::vector<uint8_t>& out, std::string* out_error) {
  if (width == 0 || height == 0 || depth == 0)
    return fail(out_error, "packSquareRGBA8: size " + std::to_string(width) + "x" + std::to_string(height)
                               + "x" + std::to_string(depth) + " is empty");
  // Texels per channel plane. The planes lie one after another, red first, so channel ch of texel
  // i is planes[ch * plane + i].
  const size_t plane = size_t{width} * height * depth;
  // Both tests together require exactly 4 * plane floats: the division alone would also accept up
  // to three extra floats.
  if (planes.size() / 4 != plane || planes.size() % 4 != 0)
    return fail(out_error, "packSquareRGBA8: " + std::to_string(planes.size()) + " floats for "
                               + std::to_string(plane) + " texels of 4 planes");
  // Example: a 3 x 2 image gives side 3 and a slice of 3 * 3 * 4 = 36 bytes, whose row 2 reads
  // image row 0.
  const uint32_t side = std::max(width, height);
  std::vector<uint8_t> square(size_t{side} * side * depth * 4);
  for (uint32_t z = 0; z < depth; ++z)
    for (uint32_t y = 0; y < side; ++y)
      for (uint32_t x = 0; x < side; ++x) {
        // Rows repeat from the top when the image is wide, columns sideways when it is tall.
        const uint32_t sx = x % width, sy = y % height;
        const size_t src = (size_t{z} * height + sy) * width + sx;
        uint8_t* dst = &square[((size_t{z} * side + y) * side + x) * 4];
        for (size_t ch = 0; ch < 4; ++ch) dst[ch] = toUnorm8(planes[ch * plane + src]);
      }
  // Assigned only once every texel is packed, so out keeps its old contents when any check above
  // fails.
  out = std::move(square);
  return true;
}

bool packRGBA8(uint32_t width, uint32_t height, std::span<const float> planes, std::vector<uint8_t>& out,
               std::string* out_error) {
  if (width == 0 || height == 0)
    return fail(out_error,
                "packRGBA8: size " + std::to_string(width) + "x" + std::to_string(height) + " is empty");
  const size_t plane = size_t{width} * height;
  if (planes.size() / 4 != plane || planes.size() % 4 != 0)
    return fail(out_error, "packRGBA8: " + std::to_string(planes.size()) + " floats for "
                               + std::to_string(plane) + " texels of 4 planes");
  std::vector<uint8_t> packed(plane * 4);
  // Walks the planes channel by channel, reading each plane in order and writing byte ch of each
  // 4-byte texel.
  for (size_t ch = 0; ch < 4; ++ch) {
    const float* src = planes.data() + ch * plane;
    for (size_t i = 0; i < plane; ++i) packed[i * 4 + ch] = toUnorm8(src[i]);
  }
  out = std::move(packed);
  return true;
}

int pvrQualityForCompressionQuality(int compression_quality) {
  // Example: 0 gives 1 and 2 gives 3, while -1 and 3 both give 4.
  return compression_quality >= 0 && compression_quality <= 2 ? compression_quality + 1 : 4;
}

bool etcTargetForFormat(int format, pvrtex::PixelType& out_target, size_t& out_block_bytes,
                        std::string* out_error) {
  // Each supported case sets both outputs. The failing cases leave out_target and out_block_bytes
  // as they were.
  switch (format) {
    case 16:
      out_target = pvrtex::PixelType(pvrtex::kFormatETC2RGB);
      out_block_bytes = 8;
      return true;
    case 17:
      out_target = pvrtex::PixelType(pvrtex::kFormatETC2RGBA);
      out_block_bytes = 16;
      return true;
    case 13:
      return fail(out_error, "ETC compressor: format 13 (ETC1) is not supported");
    case 14:
      return fail(out_error, "ETC compressor: format 14 (ETC2 R, EAC R11) is not supported");
    case 15:
      return fail(out_error, "ETC compressor: format 15 (ETC2 RG, EAC RG11) is not supported");
    case 18:
      return fail(out_error, "ETC compressor: format 18 (ETC2 RGB with 1-bit alpha) is not supported");
    default:
      return fail(out_error, "ETC compressor: format " + std::to_string(format) + " is not an ETC format");
  }
}

size_t etcLevelBytes(uint32_t width, uint32_t height, size_t block_bytes) {
  // Example: a 5 x 3 ETC2 RGBA level is 2 x 1 blocks of 16 bytes, which is 32 bytes.
  return size_t{blocksOf(width)} * blocksOf(height) * block_bytes;
}

bool cropSquareBlocks(std::span<const uint8_t> square, uint32_t side, uint32_t width, uint32_t height,
                      size_t block_bytes, std::vector<uint8_t>& out, std::string* out_error) {
  // Bytes in one block row of the square. The square must hold exactly blocksOf(side) such rows.
  const size_t square_row = size_t{blocksOf(side)} * block_bytes;  // rounded up: sides need not be 4k
  if (square.size() != square_row * blocksOf(side))
    return fail(out_error, "crop: " + std::to_string(square.size()) + " bytes for a square of side "
                               + std::to_string(side));
  // Rejecting zero sizes keeps an empty level from producing an empty output that would still
  // report success.
  if (width > side || height > side || width == 0 || height == 0)
    return fail(out_error, "crop: level " + std::to_string(width) + "x" + std::to_string(height)
                               + " does not fit a square of side " + std::to_string(side));
  const size_t row = size_t{blocksOf(width)} * block_bytes;
  std::vector<uint8_t> kept(row * blocksOf(height));
  // Each kept block row starts at the same row in the square and takes that row's leftmost bytes.
  // Example: side 16, level 5 x 3, 8-byte blocks: the square has 4 rows of 32 bytes (128 bytes),
  // and one row of 16 bytes is kept.
  for (uint32_t r = 0; r < blocksOf(height); ++r)
    std::memcpy(kept.data() + r * row, square.data() + r * square_row, row);
  out = std::move(kept);
  return true;
}

}  // namespace tarvi
