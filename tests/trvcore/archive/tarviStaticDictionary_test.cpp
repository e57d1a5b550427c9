// Serialised dictionary reader: FindNext walks, null tables and names, and the table check that the
// database reader runs before searching a table in place.
#include "trvcore/archive/tarviStaticDictionary.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dictionary_table.h"
#include "trvcore/archive/tarviDictionary.h"

namespace tarvi {
namespace {

using Table = testing::DictionaryTable;

// The same helper as in the builder tests, so both files read identical serialised tables.
Table serialize(tarviDictionary& dictionary) {
  return testing::serializeTable(dictionary);
}

TEST(tarviStaticDictionary, FindNextWalksEveryNodeContainingThePattern) {
  tarviDictionary dictionary;
  const std::vector<std::string> names = {"a.txt", "dir/b", "dir/c/d", "xdir/e", "dirt", "f/dir/g"};
  for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(dictionary.Insert(names[i].c_str(), int(i + 1)));
  const Table table = serialize(dictionary);
  const tarviStaticDictionary reader(table.nodes.data(), table.blob.data(), uint32_t(table.nodes.size()));
  std::multiset<std::string> found;
  unsigned cursor = 0;
  // `FindNext` returns the first node at or after `*cursor` whose name contains the pattern, and
  // leaves `cursor` on it. The `++cursor` steps past each hit. The end is 0xFFFFFFFF, with
  // `cursor` left at the node count.
  for (unsigned hit; (hit = reader.FindNext("dir/", &cursor)) != 0xFFFFFFFFu; ++cursor) {
    EXPECT_EQ(hit, cursor);
    found.insert(table.blob.data() + table.nodes[hit].name_offset);
  }
  EXPECT_EQ(cursor, table.nodes.size());
  // "xdir/e" and "f/dir/g" hold "dir/" in mid-name, so any containing name is a hit, not only
  // prefixes. "dirt" lacks the slash and is skipped.
  EXPECT_EQ(found, (std::multiset<std::string>{"dir/b", "dir/c/d", "xdir/e", "f/dir/g"}));
}

TEST(tarviStaticDictionary, NullTablesAndNamesFindNothing) {
  // A default-built reader has no table: `Find` gives -1, and `FindNext` ends at once without
  // moving the cursor.
  const tarviStaticDictionary empty;
  EXPECT_EQ(empty.Find("a"), -1);
  unsigned cursor = 0;
  EXPECT_EQ(empty.FindNext("a", &cursor), 0xFFFFFFFFu);
  EXPECT_EQ(cursor, 0u);
}

TEST(tarviStaticDictionary, ValidateTableRejectsEveryBrokenField) {
  tarviDictionary dictionary;
  ASSERT_TRUE(dictionary.Insert("ab", 1));
  ASSERT_TRUE(dictionary.Insert("abc", 2));
  const Table good = serialize(dictionary);
  std::string error;
  ASSERT_TRUE(
      tarviStaticDictionary::ValidateTable(good.nodes.data(), 3, good.blob.data(), good.blob.size(), &error))
      << error;

  struct Case {
    const char* name;
    void (*mutate)(Table&, uint64_t& count, uint64_t& blob_size);
  };
  // Each case breaks one field of the valid three-node table. The blob "\0ab\0abc\0" is 8 bytes
  // long, so offset 8 already lies past its end.
  const Case cases[] = {
      {"no nodes", [](Table&, uint64_t& count, uint64_t&) { count = 0; }},
      {"too many nodes", [](Table&, uint64_t& count, uint64_t&) { count = 65537; }},
      {"empty blob", [](Table&, uint64_t&, uint64_t& blob_size) { blob_size = 0; }},
      {"blob without final NUL", [](Table& t, uint64_t&, uint64_t&) { t.blob.back() = 'z'; }},
      {"link 0 past the count", [](Table& t, uint64_t&, uint64_t&) { t.nodes[2].link[0] = 3; }},
      {"link 1 past the count", [](Table& t, uint64_t&, uint64_t&) { t.nodes[0].link[1] = 0xFFFF; }},
      {"name offset past the blob", [](Table& t, uint64_t&, uint64_t&) { t.nodes[1].name_offset = 8; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table = good;
    uint64_t count = 3;
    uint64_t blob_size = table.blob.size();
    c.mutate(table, count, blob_size);
    // The node array is grown to the claimed count, up to 70000 entries, so an oversized count
    // still describes readable memory.
    table.nodes.resize(std::max<uint64_t>(table.nodes.size(), std::min<uint64_t>(count, 70000)));
    error.clear();
    EXPECT_FALSE(tarviStaticDictionary::ValidateTable(table.nodes.data(), count, table.blob.data(), blob_size,
                                                      &error));
    // Each rejection also fills in the error text.
    EXPECT_NE(error, "");
  }
}

}  // namespace
}  // namespace tarvi
