#include "base/name_hash.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/detail/name_hash_scalar.h"

namespace tarvi {
namespace {

TEST(NameHash, WorkedValuesAndEmptyInputs) {
  EXPECT_EQ(NameHash("abc"), 0xCADBBE3Du);
  EXPECT_EQ(NameHash(""), 0xFFFFFFFFu);
  EXPECT_EQ(NameHash(nullptr), 0xFFFFFFFFu);
}

// The hash is the complement of zlib's CRC-32, whatever the length and the start address (the word step
// begins at the next 4-byte boundary).
TEST(NameHash, ComplementOfCrc32AtEveryAlignment) {
  std::mt19937 random(7);
  std::vector<char> buffer(80 + 8);
  for (size_t length = 0; length <= 70; ++length) {
    for (size_t offset = 0; offset < 8; ++offset) {
      char* text = buffer.data() + offset;
      for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(1 + random() % 255);
      text[length] = '\0';
      const uint32_t expected =
          ~static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text), static_cast<uInt>(length)));
      ASSERT_EQ(NameHash(text), expected) << "length " << length << " offset " << offset;
    }
  }
}

TEST(NameHash, BytesContinueFromAPreviousHash) {
  const char text[] = "Skeleton/Hips";
  const uint32_t head = NameHashBytes(text, 5);
  EXPECT_EQ(NameHashBytes(text + 5, std::strlen(text) - 5, head), NameHash(text));
}

}  // namespace
}  // namespace tarvi

namespace tarvi {
namespace {

// Long buffers take the carry-less-multiply path where the processor has it: it agrees with the table
// path and with zlib at every length up to a few blocks of 64 bytes, at every start alignment, and when
// continuing from a previous hash.
TEST(NameHash, LongBuffersAgreeWithTheTablePathAndZlib) {
  std::mt19937 random(8);
  std::vector<unsigned char> buffer(4096 + 16);
  for (auto& b : buffer) b = static_cast<unsigned char>(random());
  int failures = 0;
  for (size_t length = 100; length <= 700; ++length) {
    for (size_t offset : {0u, 1u, 7u, 13u}) {
      const unsigned char* p = buffer.data() + offset;
      const uint32_t zlib = ~static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(length)));
      if (NameHashBytes(p, length) != zlib) ++failures;
      if (detail::NameHashBytesScalar(p, length, 0x12345678u) != NameHashBytes(p, length, 0x12345678u)) {
        ++failures;
      }
    }
  }
  EXPECT_EQ(failures, 0);
  const uint32_t whole = NameHashBytes(buffer.data(), 4096);
  EXPECT_EQ(NameHashBytes(buffer.data() + 1000, 3096, NameHashBytes(buffer.data(), 1000)), whole);
  EXPECT_EQ(whole, ~static_cast<uint32_t>(crc32(0, buffer.data(), 4096)));
}

}  // namespace
}  // namespace tarvi
