// LZ block decoder: unpacks one LZ block (format in lz_block.h) into a caller's buffer.
#pragma once

#include <cstdint>

#include "trvcore/archive/lz_block.h"

namespace tarvi {

// Unpacks the LZ block block[0, length) into dst[0, dstLen). Results are the kLz... codes of lz_block.h.
//
// Compressed payload: groups of a 32-bit control word (bit i: item i is a literal (0) or a match (1);
// bit 31 is the guard bit) followed by its items, then four zero bytes. A literal is one byte; a match is
// one to four bytes whose low bits select the form (detail::kLzMatchForms, lz_match_forms.h):
//   low bits  bytes  length              offset
//   00        1      3                   bits 2-7
//   01        2      3                   bits 2-15
//   10        2      bits 2-5, plus 3    bits 6-15
//   011       3      bits 3-7, plus 3    bits 8-23
//   111       4      bits 3-10, plus 3   bits 11-31
// The last 8 bytes of the output (all of it when it is 8 bytes or shorter) are literals.
//
// Returns kLzOk when the block decodes to exactly dstLen bytes and ends with its end marker.
// kLzSizeMismatch: the block is shorter than its header, length differs from its block size, a size
// exceeds 32 bits, or the uncompressed size differs from dstLen. kLzCorrupt: a bad width field, a stored
// block whose block size is not its header plus its uncompressed size, a match with offset 0 or reaching
// before the output start, a match ending past the literal tail, an item past the input, or anything but
// the end marker after the last item. kLzUnsupportedVersion: a version other than 0.
// The decoder reads only block[0, length) and writes only dst[0, dstLen), whatever the bytes; after a
// failure dst may hold partial output. Any thread; no allocation.
int LzDecompress(const uint8_t* block, unsigned length, uint8_t* dst, unsigned dstLen);

}  // namespace tarvi
