// KTX 1.1 file header record and identifier, shared by the texture writers and the texture reader, with
// the header's byte-wise reading and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/os/byte_io.h"

namespace tarvi {

struct KtxHeader {  // KTX 1.1 file header, 64 bytes, little-endian fields
  std::uint8_t identifier[12];
  std::uint32_t endianness;  // 0x04030201 as the producer wrote it
  std::uint32_t gl_type, gl_type_size, gl_format, gl_internal_format, gl_base_internal_format;
  std::uint32_t pixel_width, pixel_height, pixel_depth;
  std::uint32_t number_of_array_elements, number_of_faces, number_of_mipmap_levels, bytes_of_key_value_data;
};
static_assert(sizeof(KtxHeader) == 64 && offsetof(KtxHeader, endianness) == 12
              && offsetof(KtxHeader, gl_type) == 16 && offsetof(KtxHeader, gl_internal_format) == 28
              && offsetof(KtxHeader, pixel_width) == 36 && offsetof(KtxHeader, number_of_faces) == 52
              && offsetof(KtxHeader, bytes_of_key_value_data) == 60);
static_assert(std::is_trivially_copyable_v<KtxHeader>);

inline constexpr std::uint8_t kKtxIdentifier[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31,
                                                    0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
// The endianness word as a little-endian producer writes it.
inline constexpr std::uint32_t kKtxEndianness = 0x04030201u;

// A header with the identifier and the little-endian endianness word filled in, every other field 0.
inline KtxHeader MakeKtxHeader() {
  KtxHeader h{};
  std::memcpy(h.identifier, kKtxIdentifier, sizeof(kKtxIdentifier));
  h.endianness = kKtxEndianness;
  return h;
}

// The thirteen 32-bit fields after the identifier, in file order.
inline constexpr std::uint32_t KtxHeader::*kKtxHeaderWords[13] = {
    &KtxHeader::endianness,
    &KtxHeader::gl_type,
    &KtxHeader::gl_type_size,
    &KtxHeader::gl_format,
    &KtxHeader::gl_internal_format,
    &KtxHeader::gl_base_internal_format,
    &KtxHeader::pixel_width,
    &KtxHeader::pixel_height,
    &KtxHeader::pixel_depth,
    &KtxHeader::number_of_array_elements,
    &KtxHeader::number_of_faces,
    &KtxHeader::number_of_mipmap_levels,
    &KtxHeader::bytes_of_key_value_data,
};

// Appends the 64 header bytes: the identifier as stored in header, then each field little-endian.
inline void WriteKtxHeader(const KtxHeader& header, ByteWriter* out) {
  out->Bytes(header.identifier);
  for (std::uint32_t KtxHeader::*field : kKtxHeaderWords) out->U32(header.*field);
}

// Reads the 64 header bytes into out (fields as stored, nothing checked); false when the cursor runs out.
inline bool ReadKtxHeader(ByteCursor* in, KtxHeader* out) {
  in->Bytes(out->identifier, sizeof(out->identifier));
  for (std::uint32_t KtxHeader::*field : kKtxHeaderWords) out->*field = in->U32();
  return in->ok();
}

}  // namespace tarvi
