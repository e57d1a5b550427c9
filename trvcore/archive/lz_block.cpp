// LZ block header: attribute byte and size fields (layout in lz_block.h).
#include "trvcore/archive/lz_block.h"

#include <cstring>
#include <span>

#include "platform/os/byte_io.h"

namespace tarvi {
uint64_t LzMaxCompressedSize(uint64_t n) {
  // 17 is the widest header, so a stored block of n bytes always fits.
  return n + 17;
}

unsigned LzHeaderSize(uint64_t bound, bool overflow) {
  if (overflow) return 17;
  // The width must let both size fields hold bound; for example, bound 200 gives W 1 and a 3-byte
  // header.
  if (bound < 256) return 3;
  if (bound <= 65535) return 5;
  return 9;
}

unsigned LzEncodeHeader(const LzHeader& header, uint64_t bound, bool overflow, uint8_t* out) {
  const unsigned size = LzHeaderSize(bound, overflow);
  // size is 2W + 1, so 9 gives W 4.
  const unsigned width = (size - 1) / 2;
  ByteWriter w;
  // The attribute stores W - 1 in bits 3-5, and the version is cut to its three bits.
  w.U8(static_cast<uint8_t>((header.stored ? kLzStoredFlag : 0u) | ((width - 1) << kLzWidthShift)
                            | (header.version & kLzVersionMask)));
  w.Uint(header.uncompressed_size, width);
  w.Uint(header.block_size, width);
  std::memcpy(out, w.bytes().data(), size);
  return size;
}

int LzDecodeHeader(LzHeader* out_header, const uint8_t* block, unsigned length, unsigned* out_header_size) {
  ByteCursor in(std::span<const uint8_t>(block, length));
  const uint8_t attribute = in.U8();
  if (in.failed()) return kLzSizeMismatch;
  const unsigned width = ((attribute >> kLzWidthShift) & kLzWidthMask) + 1u;
  // This is checked before width validity, so a too-short block reports kLzSizeMismatch even with
  // an invalid width; a long enough block with W 3 gives kLzCorrupt.
  if (in.remaining() < 2 * width) return kLzSizeMismatch;
  if (width != 1 && width != 2 && width != 4 && width != 8) return kLzCorrupt;
  out_header->version = attribute & kLzVersionMask;
  out_header->stored = (attribute & kLzStoredFlag) != 0;
  out_header->uncompressed_size = in.Uint(width);
  out_header->block_size = in.Uint(width);
  *out_header_size = 2 * width + 1;
  return kLzOk;
}

}  // namespace tarvi
