#include "trvcore/name_hash.h"

#include <array>
#include <bit>
#include <cstring>

namespace tarvi {
namespace {

using HashTables = std::array<std::array<uint32_t, 256>, 4>;

// T0[i] is the reflected CRC of byte i; Tk[i] = (Tk-1[i] >> 8) ^ T0[Tk-1[i] & 0xFF] lets the word step
// consume four bytes at once. Built at compile time, so concurrent first use needs no lock.
constexpr HashTables makeTables() {
  HashTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 4; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  }
  return t;
}

constinit const HashTables kTables = makeTables();

inline uint32_t byteStep(uint32_t h, unsigned char byte) { return (h >> 8) ^ kTables[0][(h ^ byte) & 0xFFu]; }

}  // namespace

uint32_t NameHashBytes(const void* data, std::size_t size, uint32_t hash) {
  static_assert(std::endian::native == std::endian::little, "the word step reads little-endian words");
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t h = hash;
  // Bytes up to the next 4-byte boundary of the address, then whole words, then the tail.
  while (size > 0 && (reinterpret_cast<std::uintptr_t>(p) & 3u) != 0) {
    h = byteStep(h, *p++);
    --size;
  }
  for (; size >= 4; size -= 4, p += 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    h ^= w;
    h = kTables[3][h & 0xFFu] ^ kTables[2][(h >> 8) & 0xFFu] ^ kTables[1][(h >> 16) & 0xFFu]
        ^ kTables[0][h >> 24];
  }
  for (; size > 0; --size) h = byteStep(h, *p++);
  return h;
}

uint32_t NameHash(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  return NameHashBytes(text, std::strlen(text));
}

}  // namespace tarvi
