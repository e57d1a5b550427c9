#include "trvcore/name_hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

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
