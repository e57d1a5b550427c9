#include "platform/os/file_system.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_directory.h"

namespace tarvi::os {
namespace {

TEST(MatchFileNamePattern, WindowsRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.*", "a.b", true},
      {"*.*", "README", true},  // "*.*" matches dotless names too
      {"*.*", ".hidden", true},
      {"*.trvd", "pack.trvd", true},
      {"*.trvd", "PACK.TrVd", true},  // letters compare without case
      {"*.trvd", "pack.trvdx", false},
      {"*.trvd", "trvd", false},
      {"*.trvd", "a.trvd.bak", false},
      {"*.trvd", ".trvd", true},
      {"a.*", "a", true},
      {"a.*", "ab", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b", "xaxxb", true},
      {"*a*b", "xaxxbc", false},
      {"*", "", true},
      {"", "x", false},
      {"**.x", "a.b.x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchFileNamePattern(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
  }
}

TEST(SearchDirectory, SortedEntriesWithTheirKinds) {
  testing::ScratchDirectory scratch;
  for (const char* file : {"b.txt", "A.txt", "c.bin", "dir/inner.txt"}) scratch.write(file, "x");
  std::filesystem::create_directory_symlink("dir", scratch.path() / "dirlink");
  std::filesystem::create_symlink("b.txt", scratch.path() / "filelink");
  std::filesystem::create_symlink("nowhere", scratch.path() / "dangling");

  std::vector<DirectoryEntry> entries;
  ASSERT_TRUE(SearchDirectory(scratch.path().c_str(), "*.*", &entries));
  std::vector<std::string> names;
  for (const DirectoryEntry& entry : entries) names.push_back(entry.name);
  EXPECT_EQ(names,
            std::vector<std::string>({"A.txt", "b.txt", "c.bin", "dangling", "dir", "dirlink", "filelink"}));
  EXPECT_EQ(entries[0].kind, DirectoryEntryKind::File);
  EXPECT_EQ(entries[3].kind, DirectoryEntryKind::File);
  EXPECT_EQ(entries[4].kind, DirectoryEntryKind::Directory);
  EXPECT_EQ(entries[5].kind, DirectoryEntryKind::LinkedDirectory);
  EXPECT_EQ(entries[6].kind, DirectoryEntryKind::File);

  ASSERT_TRUE(SearchDirectory((scratch.path().string() + "/").c_str(), "*.TXT", &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "A.txt");

  EXPECT_FALSE(SearchDirectory((scratch.path() / "missing").c_str(), "*.*", &entries));
  EXPECT_TRUE(entries.empty());
}

TEST(StatPath, KindsAndSizes) {
  testing::ScratchDirectory scratch;
  scratch.write("five.bin", "12345");
  PathStatus status;
  EXPECT_TRUE(StatPath((scratch.path() / "five.bin").c_str(), &status));
  EXPECT_EQ(status.kind, PathKind::File);
  EXPECT_EQ(status.size, 5u);
  EXPECT_TRUE(StatPath(scratch.path().c_str(), &status));
  EXPECT_EQ(status.kind, PathKind::Directory);
  EXPECT_FALSE(StatPath((scratch.path() / "missing").c_str(), &status));
  EXPECT_EQ(status.kind, PathKind::Missing);
  EXPECT_TRUE(MakeDirectory((scratch.path() / "made").c_str()));
  EXPECT_FALSE(MakeDirectory((scratch.path() / "made").c_str()));
}

}  // namespace
}  // namespace tarvi::os
