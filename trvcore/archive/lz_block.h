// LZ block header: the attribute byte and the two size fields in front of every LZ block, and the bounds
// the writer and the reader derive from them.
//
// Block layout (little-endian):
//   byte 0        attribute   bit 7: stored flag | bit 6: unused (0) | bits 3-5: W - 1 | bits 0-2: version
//   1 .. W        uncompressed size
//   1+W .. 2W     block size (header, payload and end marker)
//   1+2W ..       payload: the raw input (stored) or the LZ stream of control words and items
// W is 1, 2, 4 or 8 bytes; the header is 2W + 1 bytes (3, 5, 9 or 17).
#pragma once

#include <cstdint>

namespace tarvi {

// Results of LzDecodeHeader and LzDecompress.
inline constexpr int kLzOk = 0;
inline constexpr int kLzSizeMismatch = 1;  // a size does not fit the block or the destination
inline constexpr int kLzCorrupt = 2;       // the block contradicts its own format
inline constexpr int kLzUnsupportedVersion = 3;

inline constexpr uint8_t kLzVersion = 0;         // the only version written and read
inline constexpr uint8_t kLzVersionMask = 0x07;  // attribute bits 0-2
inline constexpr unsigned kLzWidthShift = 3;     // attribute bits 3-5 hold W - 1
inline constexpr uint8_t kLzWidthMask = 0x07;
inline constexpr uint8_t kLzStoredFlag = 0x80;  // attribute bit 7

// The block's header fields as numbers.
struct LzHeader {
  uint8_t version = kLzVersion;
  bool stored = false;             // the payload is the raw input
  uint64_t uncompressed_size = 0;  // bytes
  uint64_t block_size = 0;         // bytes, the whole block including header and end marker
};

// The largest block that n input bytes can produce: n + 17.
uint64_t LzMaxCompressedSize(uint64_t n);

// Header size in bytes for a block whose bound (LzMaxCompressedSize of the input) is bound: 3 when
// bound < 256, 5 when bound <= 65535, else 9; 17 when the bound overflowed 32 bits.
unsigned LzHeaderSize(uint64_t bound, bool overflow);

// Writes header into out with the size-field width that LzHeaderSize chooses for bound and overflow;
// returns the number of bytes written (the header size). out holds at least that many bytes.
unsigned LzEncodeHeader(const LzHeader& header, uint64_t bound, bool overflow, uint8_t* out);

// Reads the header at the start of block (length bytes) into out_header and its size into
// out_header_size. Returns kLzSizeMismatch when length is 0 or shorter than the header, kLzCorrupt when
// the width field is not 1, 2, 4 or 8 bytes, else kLzOk. The version and the sizes are not checked here.
int LzDecodeHeader(LzHeader* out_header, const uint8_t* block, unsigned length, unsigned* out_header_size);

}  // namespace tarvi
