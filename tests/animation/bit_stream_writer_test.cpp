/*
 * Checks that BitStreamWriter packs values most significant bit first, refuses writes of more than
 * 57 bits, grows its storage by doubling from 256 bytes, and keeps its state when a storage
 * request is refused. It then checks that AppendBitStream places the flushed bytes after a
 * LabelWriter buffer's existing data. Write keeps the low `count` bits of a value as pending bits
 * and moves each completed byte into storage. Flush pads the remaining pending bits with zeros
 * into one last byte. The random test reads every write back through MsbBitReader to confirm the
 * bit order.
 */
#include "animation/bit_stream_writer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "animation/label_writer.h"
#include "tests/support/msb_bit_reader.h"

namespace tarvi {
namespace {

// Only completed bytes appear in Bytes, so unflushed pending bits are absent; this is why the
// unflushed case expects an empty vector.
std::vector<uint8_t> BytesOf(const BitStreamWriter& bits) {
  std::vector<uint8_t> out;
  for (std::byte b : bits.Bytes()) out.push_back(std::to_integer<uint8_t>(b));
  return out;
}

TEST(BitStreamWriter, WritesMostSignificantBitFirst) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, unsigned>> writes;  // (value, bit count)
    bool flush;
    std::vector<uint8_t> expected;
  };
  // Each case lists (value, count) writes and the exact bytes. For example, 5 in three bits is
  // 101, which lands at the top of the flushed byte as 1010 0000 = 0xA0. The straddling case
  // writes 1, then nine ones, then 00: twelve bits 1111 1111 1100, padded to 0xFF 0xC0. Seven ones
  // followed by 57 ones are 64 bits, which fill exactly eight bytes and leave nothing for the
  // flush.
  const Case cases[] = {
      {"three bits of 5, flushed", {{5, 3}}, true, {0xA0}},
      {"three bits of 5, not flushed", {{5, 3}}, false, {}},
      {"48 bits are six bytes, no flush byte",
       {{0x123456789ABCull, 48}},
       true,
       {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
      {"bits above the count are ignored", {{0xFFF5, 3}}, true, {0xA0}},
      {"zero bits change nothing", {{0xFF, 0}, {5, 3}, {0xFF, 0}}, true, {0xA0}},
      {"flush with nothing pending", {{0xAB, 8}}, true, {0xAB}},
      {"nothing at all", {}, true, {}},
      {"value straddles bytes", {{1, 1}, {0x1FF, 9}, {0, 2}}, true, {0xFF, 0xC0}},
      {"57 bits after 7 pending",
       {{0x7F, 7}, {(uint64_t{1} << 57) - 1, 57}},
       true,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitStreamWriter bits;
    for (const auto& [value, count] : c.writes) ASSERT_TRUE(bits.Write(value, count));
    if (c.flush) {
      ASSERT_TRUE(bits.Flush());
    }
    EXPECT_EQ(BytesOf(bits), c.expected);
  }
}

// Both 58 and 64 bits are rejected, and the three pending bits of 5 survive them, so the flush
// still gives 0xA0.
TEST(BitStreamWriter, RefusesMoreThan57BitsWithoutChange) {
  BitStreamWriter bits;
  ASSERT_TRUE(bits.Write(5, 3));
  EXPECT_FALSE(bits.Write(1, 58));
  EXPECT_FALSE(bits.Write(1, 64));
  EXPECT_EQ(bits.pendingBits(), 3u);
  ASSERT_TRUE(bits.Flush());
  EXPECT_EQ(BytesOf(bits), std::vector<uint8_t>{0xA0});
}

TEST(BitStreamWriter, DoublesItsStorageWithTheContentIntact) {
  BitStreamWriter bits;
  EXPECT_EQ(bits.capacity(), 256u);
  // 300 one-byte writes pass the 256-byte initial capacity, so storage doubles once to 512. Only
  // the low 8 bits of i * 7 + 3 are kept, which is why each byte is compared after a cast to
  // uint8_t.
  for (unsigned i = 0; i < 300; ++i) ASSERT_TRUE(bits.Write(i * 7 + 3, 8));
  EXPECT_EQ(bits.capacity(), 512u);
  const std::vector<uint8_t> bytes = BytesOf(bits);
  ASSERT_EQ(bytes.size(), 300u);
  for (unsigned i = 0; i < 300; ++i) EXPECT_EQ(bytes[i], static_cast<uint8_t>(i * 7 + 3)) << "byte " << i;
}

// Hands out the first 256 bytes; every larger request is refused.
std::unique_ptr<std::byte[]> FirstStorageOnly(std::size_t bytes) {
  // Requests up to kInitialCapacity succeed, so the constructor gets its first storage. Every
  // doubling request returns null.
  if (bytes > BitStreamWriter::kInitialCapacity) return nullptr;
  return std::make_unique<std::byte[]>(bytes);
}

TEST(BitStreamWriter, RefusedStorageLeavesTheStreamAsItWas) {
  BitStreamWriter bits(&FirstStorageOnly);
  ASSERT_EQ(bits.capacity(), 256u);
  // Leaves 255 full bytes in storage and 4 bits (0011) pending.
  for (unsigned i = 0; i < 255; ++i) ASSERT_TRUE(bits.Write(0x5A, 8));
  ASSERT_TRUE(bits.Write(0x3, 4));
  // 12 more bits complete two bytes; only one fits.
  EXPECT_FALSE(bits.Write(0xFFF, 12));
  EXPECT_EQ(bits.capacity(), 256u);
  EXPECT_EQ(bits.Bytes().size(), 255u);
  EXPECT_EQ(bits.pendingBits(), 4u);
  // What still fits goes on as if the refused write had never been made.
  ASSERT_TRUE(bits.Write(0xC, 4));
  // A full byte needs a 257th byte and is refused. A single bit stays pending, so it needs no
  // storage.
  EXPECT_FALSE(bits.Write(0, 8));
  EXPECT_TRUE(bits.Write(1, 1));  // pending only
  // Flushing the one pending bit would need a 257th byte, so it fails and the 256 stored bytes are
  // unchanged.
  EXPECT_FALSE(bits.Flush());
  const std::vector<uint8_t> bytes = BytesOf(bits);
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(bytes[254], 0x5A);
  EXPECT_EQ(bytes[255], 0x3C);
}

TEST(BitStreamWriter, StartsWithoutStorageWhenTheFirstIsRefused) {
  // Every request, including the first, is refused, so capacity is 0 and only writes that complete
  // no byte can succeed.
  BitStreamWriter bits([](std::size_t) -> std::unique_ptr<std::byte[]> { return nullptr; });
  EXPECT_EQ(bits.capacity(), 0u);
  EXPECT_TRUE(bits.Write(5, 3));  // no byte completed, no storage needed
  EXPECT_FALSE(bits.Flush());
  EXPECT_FALSE(bits.Write(0, 5));
  EXPECT_TRUE(bits.Bytes().empty());
  EXPECT_EQ(bits.pendingBits(), 3u);
}

TEST(BitStreamWriter, RandomWritesReadBackInOrder) {
  std::mt19937_64 random(1234);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // The fixed seed 1234 makes all 50 rounds repeat exactly. Counts run from 0 to 57, the largest
    // accepted width.
    std::vector<std::pair<uint64_t, unsigned>> writes(random() % 400);
    BitStreamWriter bits;
    uint64_t total = 0;
    for (auto& [value, count] : writes) {
      count = static_cast<unsigned>(random() % 58);
      value = random();
      total += count;
      ASSERT_TRUE(bits.Write(value, count));
    }
    ASSERT_TRUE(bits.Flush());
    ASSERT_EQ(bits.Bytes().size(), (total + 7) / 8);
    testing::MsbBitReader reader(bits.Bytes());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const auto& [value, count] = writes[i];
      uint64_t read = 0;
      ASSERT_TRUE(reader.Read(count, &read));
      // The mask keeps the low `count` bits. A count of 0 is handled separately because shifting a
      // 64-bit value by 64 is undefined.
      const uint64_t expected = count == 0 ? 0 : value & (~uint64_t{0} >> (64 - count));
      ASSERT_EQ(read, expected) << "write " << i << " of " << count << " bits";
    }
    uint64_t padding = 1;
    // Whatever follows the last write is the flush padding, read in one go and expected to be
    // zero.
    ASSERT_TRUE(reader.Read(static_cast<unsigned>(reader.bitsLeft()), &padding));
    EXPECT_EQ(padding, 0u) << "the flush byte is padded with zeros";
  }
}

}  // namespace
}  // namespace tarvi

namespace tarvi {
namespace {

// A reallocate hook that never grows the buffer, so any append that needs room fails.
void* RefuseGrowth(void*, std::size_t) {
  return nullptr;
}

// n bits land in the label writer's buffer as ceil(n / 8) bytes, after what was there, pending bits
// padded with zeros; a buffer that cannot grow fails the writer and keeps its size.
TEST(AppendBitStream, AppendsWholeBytesAfterTheBufferData) {
  struct Case {
    unsigned bits;
    std::vector<uint8_t> expected;
  };
  // Each case writes `bits` bits as whole or partial copies of 0xA5: 0xA5 >> (8 - n) keeps the top
  // n bits. For 12 bits that gives 0xA5 and then 1010, padded to 0xA0.
  const Case cases[] = {
      {0, {}}, {3, {0xA0}}, {8, {0xA5}}, {12, {0xA5, 0xA0}}, {48, {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}}};
  for (const Case& c : cases) {
    ByteBuffer buffer;
    LabelWriter writer(&buffer);
    // The leading 0x11 checks that the stream goes after existing buffer data rather than over it.
    ASSERT_TRUE(writer.AppendU8(0x11));
    BitStreamWriter bits;
    for (unsigned done = 0; done < c.bits;) {
      const unsigned n = std::min(8u, c.bits - done);
      ASSERT_TRUE(bits.Write(0xA5u >> (8 - n), n));
      done += n;
    }
    ASSERT_TRUE(AppendBitStream(&writer, bits)) << c.bits;
    std::vector<uint8_t> expected = {0x11};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size()), expected) << c.bits;
    EXPECT_TRUE(writer.ok());
  }

  // With growth refused, AppendBitStream fails, marks the writer not ok, and leaves the buffer at
  // size 0.
  ByteBuffer refusing;
  refusing.reallocate = &RefuseGrowth;
  LabelWriter writer(&refusing);
  BitStreamWriter bits;
  ASSERT_TRUE(bits.Write(5, 3));
  EXPECT_FALSE(AppendBitStream(&writer, bits));
  EXPECT_FALSE(writer.ok());
  EXPECT_EQ(refusing.Size(), 0u);
}

}  // namespace
}  // namespace tarvi
