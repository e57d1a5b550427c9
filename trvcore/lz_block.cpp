// LZ block header: attribute byte and size fields (layout in lz_block.h).
#include "trvcore/lz_block.h"

namespace tarvi {
namespace {

// Writes the low width bytes of value, least significant first; higher bytes are dropped, so each
// size must fit the width chosen from bound.
void writeUle(uint64_t value, unsigned width, uint8_t* out) {
  for (unsigned i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t readUle(const uint8_t* in, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

// n plus 17, the largest header size LzHeaderSize returns.
uint64_t LzMaxCompressedSize(uint64_t n) {
  return n + 17;
}

// Sizes 3, 5, 9 and 17 are one attribute byte plus two fields of 1, 2, 4 or 8 bytes; for example,
// bound 300 needs 2-byte fields, giving 5.
unsigned LzHeaderSize(uint64_t bound, bool overflow) {
  if (overflow) return 17;
  if (bound < 256) return 3;
  if (bound <= 65535) return 5;
  return 9;
}

unsigned LzEncodeHeader(const LzHeader& header, uint64_t bound, bool overflow, uint8_t* out) {
  const unsigned size = LzHeaderSize(bound, overflow);
  const unsigned width = (size - 1) / 2;
  out[0] = static_cast<uint8_t>((header.stored ? kLzStoredFlag : 0u) | ((width - 1) << kLzWidthShift)
                                | (header.version & kLzVersionMask));
  writeUle(header.uncompressed_size, width, out + 1);
  writeUle(header.block_size, width, out + 1 + width);
  return size;
}

int LzDecodeHeader(LzHeader* out_header, const uint8_t* block, unsigned length, unsigned* out_header_size) {
  // block[0] is read only once length is known to be nonzero, and length is checked against the
  // header size before the width is validated, so a short block reports a size mismatch even when
  // its width field is bad.
  if (length == 0) return kLzSizeMismatch;
  const uint8_t attribute = block[0];
  const unsigned width = ((attribute >> kLzWidthShift) & kLzWidthMask) + 1u;
  const unsigned header_size = 2 * width + 1;
  if (length < header_size) return kLzSizeMismatch;
  if (width != 1 && width != 2 && width != 4 && width != 8) return kLzCorrupt;
  out_header->version = attribute & kLzVersionMask;
  out_header->stored = (attribute & kLzStoredFlag) != 0;
  out_header->uncompressed_size = readUle(block + 1, width);
  out_header->block_size = readUle(block + 1 + width, width);
  *out_header_size = header_size;
  return kLzOk;
}

}  // namespace tarvi
