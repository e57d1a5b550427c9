// A named bit field of a 64-bit block word: offset of its lowest bit and its width.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tarvi::pvrtex {

struct BitField {
  unsigned offset;  // lowest bit, 0 = least significant bit of the word
  unsigned width;   // 1..32
};

// The only place that shifts block bits: every block type reads and writes its fields through these.
constexpr uint32_t getBits(uint64_t word, BitField f) {
  return static_cast<uint32_t>((word >> f.offset) & ((uint64_t{1} << f.width) - 1));
}
constexpr uint64_t setBits(uint64_t word, BitField f, uint32_t value) {
  const uint64_t mask = ((uint64_t{1} << f.width) - 1) << f.offset;
  return (word & ~mask) | ((static_cast<uint64_t>(value) << f.offset) & mask);
}

// A block word from its 8 stored bytes, byte 0 the most significant (ETC2 and EAC), and back.
inline uint64_t loadBigEndian64(const uint8_t* in8) {
  uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, in8, 8);
    word = __builtin_bswap64(word);
  } else {
    for (int i = 0; i < 8; ++i) word = (word << 8) | in8[i];
  }
  return word;
}
inline void storeBigEndian64(uint64_t word, uint8_t* out8) {
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t swapped = __builtin_bswap64(word);
    std::memcpy(out8, &swapped, 8);
  } else {
    for (int i = 0; i < 8; ++i) out8[i] = static_cast<uint8_t>(word >> (56 - 8 * i));
  }
}

}  // namespace tarvi::pvrtex
