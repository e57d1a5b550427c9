#include "base/name_hash.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/detail/name_hash_scalar.h"

#if !defined(TRV_NO_SIMD) && defined(__x86_64__)
#define TRV_NAME_HASH_CLMUL 1
#include <immintrin.h>
#else
#define TRV_NAME_HASH_CLMUL 0
#endif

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

inline uint32_t byteStep(uint32_t h, unsigned char byte) {
  return (h >> 8) ^ kTables[0][(h ^ byte) & 0xFFu];
}

}  // namespace

uint32_t detail::NameHashBytesScalar(const void* data, std::size_t size, uint32_t hash) {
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

#if TRV_NAME_HASH_CLMUL
namespace {

// CRC-32 (reflected 0xEDB88320) of whole 16-byte blocks by carry-less multiplication: four 128-bit lanes
// folded across 64 bytes at a time, folded into one, reduced to 64 and then 32 bits by Barrett reduction
// (V. Gopal et al., "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ Instruction", Intel,
// 2009). Each constant is x^k mod P for the fold distance k, bit-reflected, or the Barrett pair (P, mu).
#define TRV_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

TRV_CLMUL_TARGET inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x (128 bits) carried forward by the distance of k and added to next.
TRV_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}

// size >= 64 and a multiple of 16; h is the running register.
TRV_CLMUL_TARGET uint32_t foldBlocks(uint32_t h, const unsigned char* p, std::size_t size) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);  // 4 x 128-bit fold
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);  // 128-bit fold
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);               // 64 to 32 bits
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);  // Barrett: mu (high), P (low)
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(h)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  p += 64;
  size -= 64;
  for (; size >= 64; p += 64, size -= 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; size >= 16; p += 16, size -= 16) x1 = fold(x1, k3k4, load(p));

  // 128 to 64 bits, 64 to 32 bits, then Barrett reduction.
  x2 = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), x2);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

const bool kHasClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

}  // namespace
#endif

uint32_t NameHashBytes(const void* data, std::size_t size, uint32_t hash) {
#if TRV_NAME_HASH_CLMUL
  // Long buffers (file contents) through the folding path; names are short and stay scalar.
  if (size >= 128 && kHasClmul) {
    const std::size_t blocks = size & ~std::size_t{15};
    const auto* p = static_cast<const unsigned char*>(data);
    return detail::NameHashBytesScalar(p + blocks, size - blocks, foldBlocks(hash, p, blocks));
  }
#endif
  return detail::NameHashBytesScalar(data, size, hash);
}

uint32_t NameHash(const char* text) {
  if (text == nullptr) return 0xFFFFFFFFu;
  return NameHashBytes(text, std::strlen(text));
}

}  // namespace tarvi
