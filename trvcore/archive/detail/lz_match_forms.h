// The LZ match item forms: the one table of their tags, sizes and length/offset bit layouts that the
// compressor's size estimate, its encoder and the decoder's loops all read.
#pragma once

#include <array>
#include <cstdint>

namespace tarvi::detail {

// A match item is a little-endian word of item_size bytes:
//   bits 0 .. tag_bits-1                     tag
//   bits length_shift .. +length_bits-1      length - 3 (no field when length_bits is 0: length 3)
//   bits offset_shift .. 8 x item_size - 1   offset (1 .. max_offset)
//
//   form  bytes  tag      length      offset           bit layout, most significant first
//   0     1      0b00     3           1 .. 63          oooooo|00
//   1     2      0b01     3           1 .. 16383       oooooooooooooo|01
//   2     2      0b10     4 .. 18     1 .. 1023        oooooooooo|llll|10
//   3     3      0b011    3 .. 34     1 .. 65535       o x 16|lllll|011
//   4     4      0b111    3 .. 258    1 .. 2097151     o x 21|llllllll|111
// The encoder takes the first form, in table order, that holds the match (the last holds every match the
// compressor finds); the decoder tells the form from the low three bits of the word.
struct LzMatchForm {
  std::uint8_t tag;
  std::uint8_t tag_bits;
  std::uint8_t item_size;  // bytes
  std::uint8_t length_shift;
  std::uint8_t length_bits;
  std::uint8_t offset_shift;
  std::uint32_t min_length, max_length;  // what the encoder puts in this form
  std::uint32_t max_offset;
};

inline constexpr LzMatchForm kLzMatchForms[] = {
    {0b00, 2, 1, 0, 0, 2, 3, 3, (1u << 6) - 1},      {0b01, 2, 2, 0, 0, 2, 3, 3, (1u << 14) - 1},
    {0b10, 2, 2, 2, 4, 6, 4, 18, (1u << 10) - 1},    {0b011, 3, 3, 3, 5, 8, 3, 34, (1u << 16) - 1},
    {0b111, 3, 4, 3, 8, 11, 3, 258, (1u << 21) - 1},
};
inline constexpr unsigned kLzMatchFormCount = sizeof(kLzMatchForms) / sizeof(kLzMatchForms[0]);

// Each form's fields fill its item exactly, and its lengths fit its length field.
constexpr bool lzMatchFormsConsistent() {
  for (const LzMatchForm& f : kLzMatchForms) {
    if (f.length_bits == 0
            ? f.length_shift != 0 || f.offset_shift != f.tag_bits
            : f.length_shift != f.tag_bits || f.offset_shift != f.length_shift + f.length_bits) {
      return false;
    }
    if (f.max_length - 3 >= (1u << f.length_bits) || f.min_length < 3) return false;
    if (static_cast<std::uint64_t>(f.max_offset) + 1
        != (std::uint64_t{1} << (8 * f.item_size - f.offset_shift)))
      return false;
  }
  return true;
}
static_assert(lzMatchFormsConsistent());

// The form the encoder uses for a match of length and offset (the last one when none before holds it).
constexpr const LzMatchForm& LzMatchFormFor(std::uint32_t length, std::uint32_t offset) {
  for (unsigned i = 0; i + 1 < kLzMatchFormCount; ++i) {
    const LzMatchForm& f = kLzMatchForms[i];
    if (length >= f.min_length && length <= f.max_length && offset <= f.max_offset) return f;
  }
  return kLzMatchForms[kLzMatchFormCount - 1];
}

// LzMatchFormFor(length, offset).item_size without the table walk, for the match finder's and the parser's
// inner loops; lengths 0 (no match: 4) and 3-258.
constexpr unsigned LzMatchItemSize(std::uint32_t length, std::uint32_t offset) {
  if (length == 3) return offset < 64 ? 1 : offset < 16384 ? 2 : offset <= 65535 ? 3 : 4;
  if (length - 4 <= 14) return offset < 1024 ? 2 : offset <= 65535 ? 3 : 4;  // 4-18
  if (length - 19 <= 15) return offset <= 65535 ? 3 : 4;                     // 19-34
  return 4;
}

// LzMatchItemSize(length, offset) < length: the match codes in fewer bytes than it covers.
constexpr bool LzMatchSavesBytes(std::uint32_t length, std::uint32_t offset) {
  return length >= 5 || (length == 4 && offset <= 65535) || (length == 3 && offset < 16384);
}

// Both agree with the table at every length and at the offsets around each form's bounds.
constexpr bool lzMatchItemSizesAgree() {
  constexpr std::uint32_t kOffsets[] = {1,     62,    63,    64,    1022,  1023,    1024,   16382,
                                        16383, 16384, 65534, 65535, 65536, 2097150, 2097151};
  for (std::uint32_t length = 0; length <= 258; ++length) {
    if (length == 1 || length == 2) continue;
    for (const std::uint32_t offset : kOffsets) {
      const unsigned size = length == 0 ? 4u : LzMatchFormFor(length, offset).item_size;
      if (LzMatchItemSize(length, offset) != size) return false;
      if (length != 0 && LzMatchSavesBytes(length, offset) != (size < length)) return false;
    }
  }
  return true;
}
static_assert(lzMatchItemSizesAgree());

// The item word of a match in form f (its low item_size bytes are stored).
constexpr std::uint32_t LzMatchWord(const LzMatchForm& f, std::uint32_t length, std::uint32_t offset) {
  return (offset << f.offset_shift) | ((length - 3) << f.length_shift) | f.tag;
}

// The decoder's view, per low three bits of the word at a match: offset = (word & value_mask) >>
// offset_shift, length = ((word >> length_shift) & length_mask) + 3, item_size bytes.
struct LzMatchDecode {
  std::uint32_t value_mask;
  std::uint8_t offset_shift;
  std::uint8_t length_mask;
  std::uint8_t length_shift;
  std::uint8_t item_size;
};

constexpr std::array<LzMatchDecode, 8> lzMatchDecodeTable() {
  std::array<LzMatchDecode, 8> table{};
  for (unsigned low = 0; low < 8; ++low) {
    for (const LzMatchForm& f : kLzMatchForms) {
      if ((low & ((1u << f.tag_bits) - 1)) != f.tag) continue;
      table[low].value_mask = static_cast<std::uint32_t>((std::uint64_t{1} << (8 * f.item_size)) - 1);
      table[low].offset_shift = f.offset_shift;
      table[low].length_mask = static_cast<std::uint8_t>((1u << f.length_bits) - 1);
      table[low].length_shift = f.length_shift;
      table[low].item_size = f.item_size;
    }
  }
  return table;
}
inline constexpr std::array<LzMatchDecode, 8> kLzMatchDecode = lzMatchDecodeTable();

// Every low-three-bit value names exactly one form.
constexpr bool lzTagsCoverEveryValue() {
  for (unsigned low = 0; low < 8; ++low) {
    unsigned forms = 0;
    for (const LzMatchForm& f : kLzMatchForms) forms += (low & ((1u << f.tag_bits) - 1)) == f.tag ? 1u : 0u;
    if (forms != 1) return false;
  }
  return true;
}
static_assert(lzTagsCoverEveryValue());

// Item size per low three bits, one nibble each, for the decoder's fast loop.
constexpr std::uint32_t lzItemSizeNibbles() {
  std::uint32_t nibbles = 0;
  for (unsigned low = 0; low < 8; ++low) nibbles |= std::uint32_t{kLzMatchDecode[low].item_size} << (4 * low);
  return nibbles;
}
inline constexpr std::uint32_t kLzItemSizeNibbles = lzItemSizeNibbles();

}  // namespace tarvi::detail
