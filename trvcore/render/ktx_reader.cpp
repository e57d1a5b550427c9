#include "trvcore/render/ktx_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/gl/gl_enums.h"
#include "platform/os/byte_io.h"

namespace tarvi {
namespace {

constexpr std::uint32_t kMaxArrayElements = 2048;

bool fail(std::string* out_error, std::string text) {
  if (out_error != nullptr) *out_error = "KTX: " + std::move(text);
  return false;
}

// Face sizes this large or larger fit no 32-bit imageSize: they are kept from overflowing 64 bits (six of
// them included) by capping the counts they are made of here.
constexpr std::uint64_t kFaceBytesCap = std::uint64_t{1} << 40;

// Bytes of one face of a cube level as a KTX 1.1 writer lays it out: 4 x 4 blocks for the block formats
// below, rows padded to 4 bytes for uncompressed pixels; 0 when the format's layout is not known here.
// Sizes of kFaceBytesCap or more come back as some value from kFaceBytesCap to 16 times it.
std::uint64_t expectedFaceBytes(const KtxHeader& h, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t blocks =
      std::min(kFaceBytesCap, (std::uint64_t{width} + 3) / 4 * ((std::uint64_t{height} + 3) / 4));
  if (h.gl_type != 0) {
    const std::uint32_t pixel = KtxUploadBytesPerPixel(h.gl_format, h.gl_type);
    const std::uint64_t row = (std::uint64_t{width} * pixel + 3) / 4 * 4;  // at most 2^36
    if (row != 0 && height > kFaceBytesCap / row) return kFaceBytesCap;
    return row * height;
  }
  switch (h.gl_internal_format) {
    case kGlCompressedRgbDxt1:
    case kGlCompressedRgbaDxt1:
    case kGlCompressedSrgbDxt1:
    case kGlCompressedSrgbAlphaDxt1:
    case kGlCompressedRgb8Etc2:
    case kGlCompressedSrgb8Etc2:
    case 0x8DBB:  // RGTC1 (BC4) unsigned and signed
    case 0x8DBC:
      return blocks * 8;
    case kGlCompressedRgbaDxt3:
    case kGlCompressedRgbaDxt5:
    case kGlCompressedSrgbAlphaDxt3:
    case kGlCompressedSrgbAlphaDxt5:
    case kGlCompressedRgba8Etc2Eac:
    case kGlCompressedSrgb8Alpha8Etc2Eac:
    case 0x8DBD:  // RGTC2 (BC5) unsigned and signed
    case 0x8DBE:
    case 0x8E8C:  // BPTC (BC7, BC6H) in all four variants
    case 0x8E8D:
    case 0x8E8E:
    case 0x8E8F:
      return blocks * 16;
    default:
      return 0;
  }
}

}  // namespace

std::uint32_t KtxUploadBytesPerPixel(std::uint32_t format, std::uint32_t type) {
  switch (type) {
    case kGlUnsignedShort565:
    case kGlUnsignedShort565Rev:
    case kGlUnsignedShort4444:
    case kGlUnsignedShort4444Rev:
    case kGlUnsignedShort5551:
    case kGlUnsignedShort1555Rev:
      return 2;
    case kGlUnsignedInt8888:
    case kGlUnsignedInt8888Rev:
    case kGlUnsignedInt1010102:
    case kGlUnsignedInt2101010Rev:
    case kGlUnsignedInt10F11F11FRev:
    case kGlUnsignedInt5999Rev:
      return 4;
    default:
      break;
  }
  std::uint32_t size = 0;
  switch (type) {
    case kGlByte:
    case kGlUnsignedByte:
      size = 1;
      break;
    case kGlShort:
    case kGlUnsignedShort:
    case kGlHalfFloat:
      size = 2;
      break;
    case kGlInt:
    case kGlUnsignedInt:
    case kGlFloat:
      size = 4;
      break;
    default:
      return 0;
  }
  switch (format) {
    case kGlRed:
    case kGlRedInteger:
    case kGlDepthComponent:
      return size;
    case kGlRg:
    case kGlRgInteger:
      return 2 * size;
    case kGlRgb:
    case kGlBgr:
    case kGlRgbInteger:
      return 3 * size;
    case kGlRgba:
    case kGlBgra:
    case kGlRgbaInteger:
      return 4 * size;
    default:
      return 0;
  }
}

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
  const std::uint32_t chain =
      static_cast<std::uint32_t>(std::bit_width(std::max(h.pixel_width, h.pixel_height)));
  if (k.levels > chain) {
    return fail(out_error, "number_of_mipmap_levels is " + std::to_string(k.levels) + " (at most "
                               + std::to_string(chain) + " for this size)");
  }
  if (!in.Skip(h.bytes_of_key_value_data)) return fail(out_error, "key/value data runs past the end");

  const std::uint32_t elements = std::max(1u, h.number_of_array_elements);
  k.images_per_level = elements * h.number_of_faces;
  const bool size_is_one_face = h.number_of_faces == 6 && h.number_of_array_elements == 0;
  k.image_size_fields.reserve(k.levels);
  for (std::uint32_t level = 0; level < k.levels; ++level) {
    const std::uint32_t image_size = in.U32();
    if (in.failed()) return fail(out_error, "file ends before level " + std::to_string(level));
    k.image_size_fields.push_back(image_size);
    const std::uint32_t w = std::max(1u, h.pixel_width >> level);
    const std::uint32_t hh = std::max(1u, h.pixel_height >> level);
    // A cube map's imageSize is one face (KTX 1.1, and what our writer stores) or, in files written the
    // other way, all six faces together: the face size the format gives for the level tells which.
    bool whole_level = !size_is_one_face;
    if (size_is_one_face) {
      const std::uint64_t face = expectedFaceBytes(h, w, hh);
      if (face != 0 && image_size != face) {
        if (image_size != 6 * face) {
          return fail(out_error, "imageSize of cube level " + std::to_string(level) + " is "
                                     + std::to_string(image_size) + " where one face takes "
                                     + std::to_string(face) + " bytes and six take "
                                     + std::to_string(6 * face));
        }
        whole_level = true;
      }
    }
    std::uint64_t per_image = image_size;
    if (whole_level) {
      if (image_size % k.images_per_level != 0) {
        return fail(out_error,
                    "imageSize of level " + std::to_string(level) + " does not divide into its images");
      }
      per_image = image_size / k.images_per_level;
    }
    for (std::uint32_t i = 0; i < k.images_per_level; ++i) {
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
  *out_file = std::move(k);
  return true;
}

}  // namespace tarvi
