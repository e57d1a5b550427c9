// A named bit field of a 64-bit block word: offset of its lowest bit and its width.
#pragma once

#include <cstdint>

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

}  // namespace tarvi::pvrtex
