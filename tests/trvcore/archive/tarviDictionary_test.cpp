// Name dictionary builder: node tables of worked cases, limits, and a random-names property test
// through the serialised table.
#include "trvcore/archive/tarviDictionary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dictionary_table.h"
#include "trvcore/archive/tarviStaticDictionary.h"

namespace tarvi {
namespace {

using Table = testing::DictionaryTable;

// Every table test goes through this one helper, so the worked node lists and the
// `SerializeHandsOutPaddedArrays` check all compare against the same node array and name blob.
Table serialize(tarviDictionary& dictionary) {
  return testing::serializeTable(dictionary);
}

// One expected row per node, in table order. The fields mirror `DictionaryNode`'s bit, id,
// `link[0]`, `link[1]` and `name_offset`. The head row in these tests is always bit -1, id 0xFFFF,
// name offset 0.
struct ExpectedNode {
  int bit, id, link0, link1, name_offset;
};

// The count is checked with ASSERT first, so the loop never indexes past `table.nodes`. Each field
// is then compared under a trace naming the node index. `name_offset` is compared as `uint32_t`.
void expectNodes(const Table& table, const std::vector<ExpectedNode>& expected) {
  ASSERT_EQ(table.nodes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const DictionaryNode& n = table.nodes[i];
    EXPECT_EQ(n.bit, expected[i].bit);
    EXPECT_EQ(n.id, expected[i].id);
    EXPECT_EQ(n.link[0], expected[i].link0);
    EXPECT_EQ(n.link[1], expected[i].link1);
    EXPECT_EQ(n.name_offset, static_cast<uint32_t>(expected[i].name_offset));
  }
}

// Bit b is bit b % 8 of byte b / 8, lowest bit first. Bit 8 is bit 0 of byte 1, the terminator of
// "a", so it reads 0. Bit -1 gives 2, a value no real bit can have, and it does so even for the
// empty name.
TEST(tarviDictionary, TestBitReadsLowBitFirstAndZeroPastTheName) {
  // 'a' = 0x61 = 0110 0001: bits 0, 5 and 6 are set.
  const int expected[8] = {1, 0, 0, 0, 0, 1, 1, 0};
  for (int b = 0; b < 8; ++b) EXPECT_EQ(tarviDictionary::TestBit("a", b), expected[b]) << b;
  EXPECT_EQ(tarviDictionary::TestBit("a", 8), 0);     // the terminator
  EXPECT_EQ(tarviDictionary::TestBit("a", 4000), 0);  // far past it, without reading there
  EXPECT_EQ(tarviDictionary::TestBit("a", -1), 2);
  EXPECT_EQ(tarviDictionary::TestBit("", -1), 2);
}

// A fresh dictionary holds only the head. Both links point at itself (node 0), and its name offset
// 0 points at the blob's lone NUL, the empty name. Yet `Find("")` still answers -1.
TEST(tarviDictionary, EmptyDictionaryIsTheHeadAlone) {
  tarviDictionary dictionary;
  EXPECT_EQ(dictionary.NodeCount(), 1u);
  EXPECT_EQ(dictionary.Find(""), -1);
  EXPECT_EQ(dictionary.Find("a"), -1);
  EXPECT_FALSE(dictionary.Insert("", 3));  // the empty name is the head's
  const Table table = serialize(dictionary);
  expectNodes(table, {{-1, 0xFFFF, 0, 0, 0}});
  EXPECT_EQ(table.blob, std::string(1, '\0'));
}

TEST(tarviDictionary, OneLetterNameHangsBelowTheHead) {
  tarviDictionary dictionary;
  ASSERT_TRUE(dictionary.Insert("a", 5));
  EXPECT_EQ(dictionary.NodeCount(), 2u);
  const Table table = serialize(dictionary);
  // Root: bit 0 (set in 'a'), link 1 to itself, link 0 back to the head.
  expectNodes(table, {{-1, 0xFFFF, 0, 1, 0}, {0, 5, 0, 1, 1}});
  // The head's empty name sits at offset 0, then "a" and its NUL at offset 1, the root's
  // `name_offset`.
  EXPECT_EQ(table.blob, std::string("\0a\0", 3));
}

TEST(tarviDictionary, SecondInsertOfANameChangesNothing) {
  tarviDictionary dictionary;
  ASSERT_TRUE(dictionary.Insert("ab", 1));
  const Table before = serialize(dictionary);
  // The repeated insert reports false and keeps the first id: `Find` below still gives 1, not 9.
  EXPECT_FALSE(dictionary.Insert("ab", 9));
  EXPECT_EQ(dictionary.NodeCount(), 2u);
  EXPECT_EQ(dictionary.Find("ab"), 1);
  const Table after = serialize(dictionary);
  EXPECT_EQ(after.blob, before.blob);
  ASSERT_EQ(after.nodes.size(), before.nodes.size());
  // Comparing the node arrays byte for byte catches any changed field, links and bit indices
  // included, not just the ids.
  EXPECT_EQ(std::memcmp(after.nodes.data(), before.nodes.data(), after.nodes.size() * sizeof(DictionaryNode)),
            0);
}

TEST(tarviDictionary, PrefixNameDiffersAtTheTerminator) {
  tarviDictionary dictionary;
  ASSERT_TRUE(dictionary.Insert("ab", 1));
  ASSERT_TRUE(dictionary.Insert("abc", 2));
  EXPECT_EQ(dictionary.Find("ab"), 1);
  EXPECT_EQ(dictionary.Find("abc"), 2);
  EXPECT_EQ(dictionary.Find("abd"), -1);
  // "a" is a prefix of both stored names but was never inserted, so the search must reject it.
  EXPECT_EQ(dictionary.Find("a"), -1);
  const Table table = serialize(dictionary);
  // abc differs from ab in bit 0 of byte 2 ('c' against the NUL): bit index 16; its link 0 leads back up
  // to ab, and ab's link 0 to the head.
  expectNodes(table, {{-1, 0xFFFF, 0, 1, 0}, {0, 1, 0, 2, 1}, {16, 2, 1, 2, 4}});
  EXPECT_EQ(table.blob, std::string("\0ab\0abc\0", 8));

  // The reader is given only the serialised arrays and their count of 3, yet it gives the
  // builder's answers for the same names.
  const tarviStaticDictionary reader(table.nodes.data(), table.blob.data(), 3);
  EXPECT_EQ(reader.Find("ab"), 1);
  EXPECT_EQ(reader.Find("abc"), 2);
  EXPECT_EQ(reader.Find("abd"), -1);
}

TEST(tarviDictionary, RefusesNamesThatCannotBeStored) {
  tarviDictionary dictionary;
  EXPECT_FALSE(dictionary.Insert(nullptr, 1));
  // 259 bytes is accepted and 260 refused, so the length limit lies exactly between them. The null
  // name is refused too, and `NodeCount` stays at the head plus one name.
  EXPECT_TRUE(dictionary.Insert(std::string(259, 'x').c_str(), 1));
  EXPECT_FALSE(dictionary.Insert(std::string(260, 'y').c_str(), 2));
  EXPECT_EQ(dictionary.NodeCount(), 2u);
  EXPECT_EQ(dictionary.Find(std::string(259, 'x').c_str()), 1);
}

TEST(tarviDictionary, IdsAreCutTo16BitsInTheTable) {
  tarviDictionary dictionary;
  ASSERT_TRUE(dictionary.Insert("big", 0x12345));
  // The builder's `Find` returns the whole id 0x12345, while the serialised node keeps only its
  // low 16 bits, 0x2345.
  EXPECT_EQ(dictionary.Find("big"), 0x12345);
  const Table table = serialize(dictionary);
  EXPECT_EQ(table.nodes[1].id, 0x2345);
}

TEST(tarviDictionary, SerializeHandsOutPaddedArrays) {
  tarviDictionary dictionary;
  ASSERT_TRUE(dictionary.Insert("dir/x", 1));
  ASSERT_TRUE(dictionary.Insert("y", 2));
  void* nodes = nullptr;
  int* blob = nullptr;
  int blob_size = -1;
  // `Serialize` returns the node count and hands over both arrays. The caller frees them with
  // `delete[]`, casting the node array back to `DictionaryNode*` as done below.
  ASSERT_EQ(dictionary.Serialize(&nodes, &blob, &blob_size), 3u);
  // 1 for the head's NUL, plus 6 for "dir/x\0", plus 2 for "y\0", gives 9 bytes. The blob is
  // handed out as ints, hence the padding up to 12.
  ASSERT_EQ(blob_size, 1 + 6 + 2);
  // 9 bytes round up to 12; the padding is zero.
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob);
  for (int i = blob_size; i < 12; ++i) EXPECT_EQ(bytes[i], 0) << i;
  const Table table = serialize(dictionary);
  EXPECT_EQ(std::memcmp(nodes, table.nodes.data(), 3 * sizeof(DictionaryNode)), 0);
  EXPECT_EQ(std::memcmp(blob, table.blob.data(), 9), 0);
  delete[] static_cast<DictionaryNode*>(nodes);
  delete[] blob;
}

TEST(tarviDictionary, ClearEmptiesEverything) {
  tarviDictionary dictionary;
  ASSERT_TRUE(dictionary.Insert("a", 1));
  ASSERT_TRUE(dictionary.Insert("b", 2));
  // After `Clear` even the head is gone: `NodeCount` is 0, `Insert` refuses every name, and
  // `Serialize` returns 0 with both pointers null.
  dictionary.Clear();
  EXPECT_EQ(dictionary.NodeCount(), 0u);
  EXPECT_EQ(dictionary.Find("a"), -1);
  EXPECT_FALSE(dictionary.Insert("c", 3));
  void* nodes = nullptr;
  int* blob = nullptr;
  int blob_size = -1;
  EXPECT_EQ(dictionary.Serialize(&nodes, &blob, &blob_size), 0u);
  EXPECT_EQ(nodes, nullptr);
  EXPECT_EQ(blob, nullptr);
}

// Names like a folder listing: shared directory prefixes, names that are prefixes of others, and bytes
// across the whole range 1-255.
std::vector<std::string> randomNames(std::mt19937& random, size_t count) {
  // The empty directory and the nested ones make many names share long prefixes.
  static const char* const kDirs[] = {"", "dir/", "dir/sub/", "textures/", "t/", "dir/subdir/deeper/"};
  // `kind` comes out 0 one time in four. In that case a byte from 1 to 255 is added; 0 is never
  // drawn, since it would end the name early. Otherwise one of 'a' to 'd' is added, so names often
  // collide or share prefixes.
  std::uniform_int_distribution<int> dir_pick(0, 5), length_pick(1, 12), byte_pick(1, 255), kind(0, 3);
  std::set<std::string> unique;
  while (unique.size() < count) {
    std::string name = kDirs[dir_pick(random)];
    const int length = length_pick(random);
    for (int i = 0; i < length; ++i) {
      name +=
          kind(random) == 0 ? static_cast<char>(byte_pick(random)) : static_cast<char>('a' + random() % 4);
    }
    unique.insert(name);
    // A quarter of the names also get a ".png" twin, so one stored name is a prefix of another.
    if (kind(random) == 0) unique.insert(name + ".png");
  }
  std::vector<std::string> names(unique.begin(), unique.end());
  std::shuffle(names.begin(), names.end(), random);
  // The set removes duplicates. One pass can add two names and overshoot `count`, so the list is
  // trimmed only after shuffling. Shuffling also keeps insertion order from being sorted.
  names.resize(count);
  return names;
}

TEST(tarviDictionary, RandomNamesComeBackFromTheSerialisedTable) {
  std::mt19937 random(20261213);
  for (size_t count : {1u, 2u, 3u, 17u, 300u, 3000u}) {
    SCOPED_TRACE("names " + std::to_string(count));
    const std::vector<std::string> names = randomNames(random, count);
    tarviDictionary dictionary;
    // Ids are i + 1, so each name has a distinct id that is never 0.
    for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(dictionary.Insert(names[i].c_str(), int(i + 1)));
    const Table table = serialize(dictionary);
    // Every name adds exactly one node, plus the head.
    ASSERT_EQ(table.nodes.size(), count + 1);
    ASSERT_TRUE(tarviStaticDictionary::ValidateTable(table.nodes.data(), table.nodes.size(),
                                                     table.blob.data(), table.blob.size(), nullptr));

    // Every name appears once in the blob, in node order, and the table's shape is a pre-order walk:
    // a downward link leads to a later node, an upward one to an earlier node (or itself) with a bit index
    // that is not greater.
    size_t blob_size = 1;
    std::set<std::string> in_blob;
    for (size_t i = 0; i < table.nodes.size(); ++i) {
      const DictionaryNode& n = table.nodes[i];
      const std::string name = table.blob.data() + n.name_offset;
      // Names are laid out in node order: the head's at 0, each later one right after the previous
      // name's NUL. For "ab" and "abc" that gives offsets 0, 1, 4.
      EXPECT_EQ(n.name_offset, i == 0 ? 0u : blob_size) << i;
      if (i > 0) blob_size += name.size() + 1;
      in_blob.insert(name);
      for (int side = 0; side < 2; ++side) {
        const DictionaryNode& to = table.nodes[n.link[side]];
        // A link to a node with a larger bit index goes down the tree and must point later in the
        // array. Any other link goes back up and must point at an earlier node or itself.
        if (to.bit > n.bit) {
          EXPECT_GT(n.link[side], i);
        } else {
          EXPECT_LE(n.link[side], i);
        }
      }
    }
    EXPECT_EQ(table.blob.size(), blob_size);
    // `count + 1` distinct strings shows that no name is stored twice; the head's empty name is
    // the extra one.
    EXPECT_EQ(in_blob.size(), count + 1);

    const tarviStaticDictionary reader(table.nodes.data(), table.blob.data(), uint32_t(table.nodes.size()));
    int wrong = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      wrong += reader.Find(names[i].c_str()) != int(i + 1);
      wrong += dictionary.Find(names[i].c_str()) != int(i + 1);
      // Prefixes and extensions of stored names are absent unless stored themselves.
      for (const std::string& probe :
           {names[i].substr(0, names[i].size() - 1), names[i] + "x", names[i] + "/"}) {
        const bool stored = std::find(names.begin(), names.end(), probe) != names.end();
        if (!stored) wrong += reader.Find(probe.c_str()) != -1;
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(reader.Find(""), -1);
    EXPECT_EQ(reader.Find(nullptr), -1);
  }
}

// 65535 names fill the 16-bit node indices (the head makes 65536); one more is refused.
TEST(tarviDictionary, HoldsAtMost65536Nodes) {
  tarviDictionary dictionary;
  char name[16];
  for (int i = 1; i <= 65535; ++i) {
    // `"f%05d"` gives the six-byte names f00001 to f65535, all distinct.
    std::snprintf(name, sizeof(name), "f%05d", i);
    ASSERT_TRUE(dictionary.Insert(name, i)) << name;
  }
  // With 65535 names plus the head, all 65536 node indices are used.
  EXPECT_FALSE(dictionary.Insert("one-too-many", 65536));
  const Table table = serialize(dictionary);
  ASSERT_EQ(table.nodes.size(), 65536u);
  const tarviStaticDictionary reader(table.nodes.data(), table.blob.data(), 65536);
  int wrong = 0;
  for (int i = 1; i <= 65535; ++i) {
    std::snprintf(name, sizeof(name), "f%05d", i);
    wrong += reader.Find(name) != i;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tarvi
