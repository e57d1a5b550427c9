#include "trvcore/archive/database_file.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/byte_io.h"
#include "tests/support/dictionary_table.h"

namespace tarvi {
namespace {

// A table block for two files, written field by field in little-endian order (whatever the host), one
// byte into its buffer so that no 32-bit field is aligned.
struct Block {
  std::vector<std::uint8_t> buffer;  // a pad byte, then the block
  std::uint64_t file_size = 0;
  std::span<const std::uint8_t> block() const { return std::span(buffer).subspan(1); }
};

Block makeBlock() {
  tarviDictionary dictionary;
  EXPECT_TRUE(dictionary.Insert("alpha.txt", 1));
  EXPECT_TRUE(dictionary.Insert("beta.bin", 2));
  const testing::DictionaryTable table = testing::serializeTable(dictionary);
  const std::uint32_t count = static_cast<std::uint32_t>(table.nodes.size());
  EXPECT_EQ(count, 3u);
  const std::uint32_t block_size =
      static_cast<std::uint32_t>(DatabaseTableBlockSize(count, table.blob.size()));

  Block b;
  ByteWriter w(&b.buffer);
  w.U8(0xEE);  // the pad byte
  w.U32(0);
  w.U32(block_size + 30 + 0x000A0B0C);
  w.U32(count);
  w.U32(static_cast<std::uint32_t>(table.blob.size()));
  const std::uint32_t entries[3][3] = {
      {0, 0, 0}, {block_size, 100, 30}, {block_size + 30, 0x01020304, 0x000A0B0C}};
  for (const auto& e : entries) {
    for (std::uint32_t word : e) w.U32(word);
  }
  for (const DictionaryNode& node : table.nodes) {
    w.U16(static_cast<std::uint16_t>(node.bit));
    w.U16(node.id);
    w.U16(node.link[0]);
    w.U16(node.link[1]);
    w.U32(node.name_offset);
  }
  w.Bytes(std::span(reinterpret_cast<const std::uint8_t*>(table.blob.data()), table.blob.size()));
  b.file_size = block_size + 30 + 0x000A0B0C;
  return b;
}

// The table block is decoded from little-endian bytes at any alignment: every field comes out with its
// value, and the dictionary over the decoded nodes finds the names.
TEST(DatabaseFile, TablesDecodeFromLittleEndianBytesAtAnyAlignment) {
  const Block b = makeBlock();
  DatabaseTables t;
  std::string error;
  ASSERT_TRUE(ReadDatabaseTables(b.block(), b.file_size, &t, &error)) << error;
  EXPECT_EQ(t.header.count, 3u);
  EXPECT_EQ(t.header.file_size, b.file_size);
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.entries[2].original_size, 0x01020304u);
  EXPECT_EQ(t.entries[2].packed_size, 0x000A0B0Cu);
  EXPECT_EQ(t.entries[1].offset, b.block().size());
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[0].bit, -1);
  EXPECT_EQ(t.nodes[0].id, 0xFFFF);
  EXPECT_EQ(t.blob.data(), b.block().data() + (b.block().size() - t.blob.size()));
  const tarviStaticDictionary dictionary(t.nodes.data(), reinterpret_cast<const char*>(t.blob.data()), 3);
  EXPECT_EQ(dictionary.Find("beta.bin"), 2);
  EXPECT_EQ(dictionary.Find("alpha.txt"), 1);
}

// Writing the decoded tables gives back the stored block byte for byte.
TEST(DatabaseFile, TablesWrittenBackAreTheStoredBytes) {
  const Block b = makeBlock();
  DatabaseTables t;
  std::string error;
  ASSERT_TRUE(ReadDatabaseTables(b.block(), b.file_size, &t, &error)) << error;
  const std::vector<std::uint8_t> written = WriteDatabaseTables(t.header, t.entries, t.nodes, t.blob);
  EXPECT_EQ(written, std::vector<std::uint8_t>(b.block().begin(), b.block().end()));
}

// Blocks shorter or longer than the header says, and headers shorter than 16 bytes, are refused with the
// stage named; nothing is read past the span given (a sanitizer build checks each exact-size copy).
TEST(DatabaseFile, BlockOfTheWrongSizeIsRefused) {
  const Block b = makeBlock();
  const std::span<const std::uint8_t> whole = b.block();
  for (std::size_t n = 0; n < whole.size(); ++n) {
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    DatabaseTables t;
    std::string error;
    EXPECT_FALSE(ReadDatabaseTables(cut, b.file_size, &t, &error)) << "prefix length " << n;
    EXPECT_EQ(error.rfind(n < kDatabaseHeaderSize ? "database header: " : "database tables: ", 0), 0u)
        << "prefix length " << n << ": " << error;
  }
  std::vector<std::uint8_t> longer(whole.begin(), whole.end());
  longer.push_back(0);
  DatabaseTables t;
  std::string error;
  EXPECT_FALSE(ReadDatabaseTables(longer, b.file_size, &t, &error));
  EXPECT_EQ(error, "database tables: block size does not match the header");

  DatabaseHeader header;
  EXPECT_FALSE(ReadDatabaseHeader(std::span(whole).first(15), &header));
  ASSERT_TRUE(ReadDatabaseHeader(whole, &header));
  EXPECT_EQ(header.count, 3u);
}

}  // namespace
}  // namespace tarvi
