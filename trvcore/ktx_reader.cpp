/*
 * Validates a KTX 1.1 texture in memory and cuts it into per-level image spans. The header is
 * checked, the key/value data skipped, then each level's imageSize word is read and its images are
 * taken from the bytes after it, each followed by padding to 4 bytes. out_file is written only
 * after every byte has been consumed, so a failed read leaves it untouched.
 */
#include "trvcore/ktx_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/os/byte_io.h"

namespace tarvi {
namespace {

// Upper bound on number_of_array_elements; with at most 6 faces it keeps images_per_level at 12288
// or less, well inside 32 bits.
constexpr std::uint32_t kMaxArrayElements = 2048;

bool fail(std::string* out_error, std::string text) {
  if (out_error != nullptr) *out_error = "KTX: " + std::move(text);
  return false;
}

}  // namespace

bool readKtx(std::span<const std::uint8_t> file, KtxFile* out_file, std::string* out_error) {
  KtxFile k;
  if (file.size() < sizeof(KtxHeader)) {
    return fail(out_error,
                "file of " + std::to_string(file.size()) + " bytes is shorter than the 64-byte header");
  }
  ByteCursor in(file);
  ReadKtxHeader(&in, &k.header);  // the header length was checked
  if (std::memcmp(k.header.identifier, kKtxIdentifier, sizeof(kKtxIdentifier)) != 0)
    return fail(out_error, "no KTX 1.1 identifier");

  const KtxHeader& h = k.header;
  if (h.endianness != kKtxEndianness) return fail(out_error, "endianness is not little-endian");
  if (h.number_of_faces != 1 && h.number_of_faces != 6) {
    return fail(out_error, "number_of_faces is " + std::to_string(h.number_of_faces) + " (expected 1 or 6)");
  }
  if (h.pixel_width == 0 || h.pixel_height == 0 || h.pixel_depth > 1) {
    return fail(out_error, "size " + std::to_string(h.pixel_width) + " x " + std::to_string(h.pixel_height)
                               + " x " + std::to_string(h.pixel_depth) + " is not a 2D texture");
  }
  if (h.number_of_faces == 6 && h.pixel_width != h.pixel_height)
    return fail(out_error, "cube map faces are not square");
  if (h.number_of_array_elements > kMaxArrayElements) {
    return fail(out_error, "number_of_array_elements is " + std::to_string(h.number_of_array_elements));
  }
  k.levels = std::max(1u, h.number_of_mipmap_levels);
  // A full mip chain for the larger side has bit_width levels: 256 x 128 gives bit_width(256) = 9
  // (256 down to 1), so at most 9 levels, and a header count of 0 is read as 1.
  const std::uint32_t chain =
      static_cast<std::uint32_t>(std::bit_width(std::max(h.pixel_width, h.pixel_height)));
  if (k.levels > chain) {
    return fail(out_error, "number_of_mipmap_levels is " + std::to_string(k.levels) + " (at most "
                               + std::to_string(chain) + " for this size)");
  }
  if (!in.Skip(h.bytes_of_key_value_data)) return fail(out_error, "key/value data runs past the end");

  const std::uint32_t elements = std::max(1u, h.number_of_array_elements);
  k.images_per_level = elements * h.number_of_faces;
  // Only a non-array cube map stores one face's size in imageSize; arrays and single-face textures
  // store the whole level, which is divided below.
  const bool size_is_one_face = h.number_of_faces == 6 && h.number_of_array_elements == 0;
  k.image_size_fields.reserve(k.levels);
  for (std::uint32_t level = 0; level < k.levels; ++level) {
    const std::uint32_t image_size = in.U32();
    if (in.failed()) return fail(out_error, "file ends before level " + std::to_string(level));
    k.image_size_fields.push_back(image_size);
    std::uint64_t per_image = image_size;
    if (!size_is_one_face) {
      // Example: 3 array elements of one face with imageSize 300 give 100 bytes each; 301 is
      // refused.
      if (image_size % k.images_per_level != 0) {
        return fail(out_error,
                    "imageSize of level " + std::to_string(level) + " does not divide into its images");
      }
      per_image = image_size / k.images_per_level;
    }
    // Level sizes halve and stop at 1: level 8 of a 256 x 128 texture is 1 x 1.
    const std::uint32_t w = std::max(1u, h.pixel_width >> level);
    const std::uint32_t hh = std::max(1u, h.pixel_height >> level);
    for (std::uint32_t i = 0; i < k.images_per_level; ++i) {
      // per_image is 64-bit and is compared with what remains before Sub, so a span never reaches
      // past the file.
      if (per_image > in.remaining()) {
        return fail(out_error, "level " + std::to_string(level) + " image " + std::to_string(i) + " of "
                                   + std::to_string(per_image) + " bytes runs past the end");
      }
      k.images.push_back(KtxImage{level, i, w, hh, in.Sub(static_cast<std::size_t>(per_image))});
      // Cube and mip padding to the next 4-byte boundary.
      if (!in.Skip(static_cast<std::size_t>((4 - per_image % 4) % 4)))
        return fail(out_error, "file ends inside the padding of level " + std::to_string(level));
    }
  }
  // Any byte left after the last level's padding is refused.
  if (in.remaining() != 0)
    return fail(out_error, std::to_string(in.remaining()) + " bytes after the last level");
  *out_file = std::move(k);
  return true;
}

}  // namespace tarvi
