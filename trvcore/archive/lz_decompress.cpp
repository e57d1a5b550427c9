// LZ block decoder: control-word-steered literal runs and matches copied as words, with a byte-wise
// literal tail (format in lz_block.h and lz_decompress.h).
#include "trvcore/archive/lz_decompress.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "trvcore/archive/detail/lz_decompress_stepwise.h"
#include "trvcore/archive/detail/lz_match_forms.h"
#include "trvcore/archive/lz_block.h"

namespace tarvi {
namespace {

static_assert(std::endian::native == std::endian::little, "control words and items are read as words");

// Per low 3 bits of the 32-bit word at a match, derived at compile time from the one table of match
// forms: offset = (word & value_mask) >> offset_shift, length = ((word >> length_shift) & length_mask) + 3.
// A copy of this file's own, as the loops below were tuned on.
using MatchForm = detail::LzMatchDecode;
constexpr std::array<MatchForm, 8> kMatchDecode = detail::lzMatchDecodeTable();
constexpr MatchForm kMatchForms[8] = {kMatchDecode[0], kMatchDecode[1], kMatchDecode[2], kMatchDecode[3],
                                      kMatchDecode[4], kMatchDecode[5], kMatchDecode[6], kMatchDecode[7]};

// For a match offset below 8: the smallest multiple of the offset that is at least 8.
constexpr uint8_t kPeriodStep[8] = {0, 8, 8, 9, 8, 10, 12, 14};

// Item size per low 3 bits, one nibble each (kMatchForms[i].item_size).
constexpr uint32_t kItemSizes = detail::kLzItemSizeNibbles;

// Number of literal flags at the bottom of a control value, at most 4 (a run of 4 is copied in one word).
constexpr int8_t kLiteralRun[16] = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

constexpr unsigned kTailBytes = 8;   // the output's last bytes, always literals
constexpr unsigned kEndMarker = 4;   // zero bytes after the last item
constexpr unsigned kStepInput = 8;   // worst-case input read of one step: control word + 4-byte item
constexpr unsigned kFastInput = 20;  // input margin of the fast loop: one step reads at most 16 bytes

inline uint32_t loadU32Unchecked(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void copy4Unchecked(uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, 4);
}
inline void copy8Unchecked(uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, 8);
}
inline void copy16Unchecked(uint8_t* to, const uint8_t* from) {
  std::memcpy(to, from, 16);
}

// Decodes the compressed payload in[0, in_end) into dst[0, size). Positions are indices, so a corrupt
// block never forms an out-of-range pointer.
//
// kFast adds a loop that runs while at least 20 input bytes and more than 8 output bytes before the tail
// remain. Each step takes a run of up to 8 literals (one 8-byte word) and the match after it, so the
// literal-or-match choice is no branch of its own; it copies matches at offsets of 8 or more as
// 8-byte words (16-byte ones from offset 16 when the output has room, and overlapping ones through a
// whole multiple of their period). Those
// margins keep every check of the stepwise loop true at the points where that loop would make it, so
// both give the same result and the same output for every input.
template <bool kFast>
int decodePayload(const uint8_t* in, size_t in_end, uint8_t* dst, size_t size) {
  // Invariant: ip <= in_end, op <= size.
  size_t ip = 0;
  size_t op = 0;
  const size_t tail = size > kTailBytes ? size - kTailBytes : 0;
  uint32_t c = 1;  // control bits still to use, above the guard bit; 1 = empty

  if constexpr (kFast) {
    while (in_end - ip >= kFastInput && op + kTailBytes < tail) {
      if (c == 1) {
        c = loadU32Unchecked(in + ip);
        ip += 4;
      }
      // A run of up to 8 literals (none when the next item is a match), copied as one word...
      const unsigned run = static_cast<unsigned>(std::countr_zero(c | 0x100u));
      copy8Unchecked(dst + op, in + ip);
      c >>= run;
      ip += run;
      op += run;
      // ...then the match that ends it, unless the run stopped at 8 or emptied the control word (a
      // control word of value 1 just read is a match flag, as in the stepwise loop).
      if ((c & 1u) == 0 || (c == 1 && run != 0)) continue;
      const uint32_t word = loadU32Unchecked(in + ip);
      const MatchForm& form = kMatchForms[word & 7u];
      const size_t offset = (word & form.value_mask) >> form.offset_shift;
      const size_t length = ((word >> form.length_shift) & form.length_mask) + 3u;
      ip += (kItemSizes >> ((word & 7u) * 4)) & 0xFu;  // sooner than through the table
      if (offset == 0 || offset > op || length > tail - op) return kLzCorrupt;
      uint8_t* to = dst + op;
      const uint8_t* from = to - offset;
      if (offset >= 16 && length + 16 <= size - op) {
        // Writes up to 15 bytes past the match, inside the output as checked.
        for (size_t done = 0; done < length; done += 16) copy16Unchecked(to + done, from + done);
      } else if (offset >= 8) {
        // Writes up to 7 bytes past the match, never past the tail's end.
        for (size_t done = 0; done < length; done += 8) copy8Unchecked(to + done, from + done);
      } else {
        // Overlapping match (a run or a short period): the first 8 bytes one by one, then 8-byte words
        // from a multiple of the period at least 8 back, which repeats the same bytes.
        for (size_t i = 0; i < 8; ++i) to[i] = from[i];
        const size_t step = kPeriodStep[offset];
        for (size_t done = 8; done < length; done += 8) copy8Unchecked(to + done, to + done - step);
      }
      c >>= 1;
      op += length;
    }
  }

  for (;;) {
    if (in_end - ip < kStepInput) return kLzCorrupt;
    if (c == 1) {
      c = loadU32Unchecked(in + ip);
      ip += 4;
    }
    if (c & 1u) {
      const uint32_t word = loadU32Unchecked(in + ip);
      const MatchForm& form = kMatchForms[word & 7u];
      const size_t offset = (word & form.value_mask) >> form.offset_shift;
      const size_t length = ((word >> form.length_shift) & form.length_mask) + 3u;
      if (offset == 0 || offset > op || op > tail || length > tail - op) return kLzCorrupt;
      uint8_t* to = dst + op;
      const uint8_t* from = to - offset;
      size_t left = length;
      if (offset < 4) {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
        // Step the source back by 2 + (offset & 1) so that it is 4 or 6 bytes behind: word copies
        // then repeat the period.
        from += 3 - (2 + (offset & 1u));
        to += 3;
        left -= 3;
      }
      // Writes up to 3 bytes past the match, never past the tail's end.
      for (size_t done = 0; done < left; done += 4) copy4Unchecked(to + done, from + done);
      c >>= 1;
      ip += form.item_size;
      op += length;
    } else if (op < tail) {
      copy4Unchecked(dst + op, in + ip);
      const int run = kLiteralRun[c & 15u];
      c >>= run;
      ip += static_cast<size_t>(run);
      op += static_cast<size_t>(run);
    } else {
      // The literal tail, byte by byte to the output end. Five bytes cover a control word and a byte;
      // match flags here count as literals.
      while (op < size) {
        if (in_end - ip < kEndMarker + 1) return kLzCorrupt;
        if (c == 1) {
          c = loadU32Unchecked(in + ip);
          ip += 4;
        }
        dst[op++] = in[ip++];
        c >>= 1;
      }
      // Exactly the end marker may follow: trailing bytes mean the block is not what it claims.
      if (in_end - ip != kEndMarker || loadU32Unchecked(in + ip) != 0) return kLzCorrupt;
      return kLzOk;
    }
  }
}

template <bool kFast>
int decompress(const uint8_t* block, unsigned length, uint8_t* dst, unsigned dstLen) {
  LzHeader header;
  unsigned header_size = 0;
  if (block == nullptr) return kLzSizeMismatch;
  const int result = LzDecodeHeader(&header, block, length, &header_size);
  if (result != kLzOk) return result;
  if (header.version != kLzVersion) return kLzUnsupportedVersion;
  // The caller passes the block's exact length and the exact original size: anything else is refused
  // rather than leaving unread input or unwritten output behind a success.
  if (header.block_size != length) return kLzSizeMismatch;
  if (header.uncompressed_size != dstLen) return kLzSizeMismatch;
  if (dstLen > 0 && dst == nullptr) return kLzSizeMismatch;
  if (header.stored) {
    if (header.block_size - header_size != header.uncompressed_size) return kLzCorrupt;
    if (dstLen > 0) std::memcpy(dst, block + header_size, dstLen);
    return kLzOk;
  }
  return decodePayload<kFast>(block + header_size, length - header_size, dst, dstLen);
}

}  // namespace

int LzDecompress(const uint8_t* block, unsigned length, uint8_t* dst, unsigned dstLen) {
  return decompress<true>(block, length, dst, dstLen);
}

namespace detail {

int LzDecompressStepwise(const uint8_t* block, unsigned length, uint8_t* dst, unsigned dstLen) {
  return decompress<false>(block, length, dst, dstLen);
}

}  // namespace detail
}  // namespace tarvi
