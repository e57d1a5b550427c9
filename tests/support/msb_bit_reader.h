// Reads values back from a bit stream whose first bit is bit 7 of its first byte and in which an n-bit
// value gives its bit n - 1 first: the oracle the bit-stream writer and the channel packers are tested by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvi::testing {

// Deliberately one bit at a time, with nothing in common with the writer's accumulator.
class MsbBitReader {
 public:
  explicit MsbBitReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  // Reads `count` bits (0..64) into *out, the first bit read ending up as the most significant. Returns
  // false, *out and the position unchanged, when fewer than `count` bits remain.
  bool Read(unsigned count, uint64_t* out) {
    if (count > 64 || bytes_.size() * 8 - position_ < count) return false;
    uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i, ++position_) {
      const unsigned byte = std::to_integer<unsigned>(bytes_[position_ / 8]);
      value = (value << 1) | ((byte >> (7 - position_ % 8)) & 1u);
    }
    *out = value;
    return true;
  }

  std::size_t bitPosition() const { return position_; }
  std::size_t bitsLeft() const { return bytes_.size() * 8 - position_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t position_ = 0;  // bits read
};

}  // namespace tarvi::testing
