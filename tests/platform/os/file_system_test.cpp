/*
 * Tests for the file system helpers: file name pattern matching, listing a folder with each
 * entry's kind, a path's status, making a folder, reading bytes at an offset and reading a whole
 * file. Each failure is checked by its exact message, which names the step, the path and the
 * system's reason.
 */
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
  // A star may match nothing: "*.trvd" takes ".trvd", and a trailing ".*" lets "a.*" take a bare
  // "a".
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
  // Only the folder's own entries are listed, sorted by name: "dir/inner.txt" stays out. A link is
  // judged by what it names: "filelink" is a File, "dirlink" a LinkedDirectory, and "dangling",
  // which names nothing, still comes back as a File.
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

  // A trailing slash on the folder is accepted, and the pattern's letters compare without case.
  // The list is replaced rather than appended to: the seven earlier entries give way to just A.txt
  // and b.txt.
  ASSERT_TRUE(SearchDirectory((scratch.path().string() + "/").c_str(), "*.TXT", &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "A.txt");

  // A failed search leaves the list empty, not holding the previous results.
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
  // A failed stat still reports the kind Missing, so callers can read the kind without checking
  // the result first.
  EXPECT_FALSE(StatPath((scratch.path() / "missing").c_str(), &status));
  EXPECT_EQ(status.kind, PathKind::Missing);
  EXPECT_TRUE(MakeDirectory((scratch.path() / "made").c_str()));
  // Making a folder that already exists counts as a failure.
  EXPECT_FALSE(MakeDirectory((scratch.path() / "made").c_str()));
}

TEST(ReadFileAt, ExactBytesOrTheReason) {
  testing::ScratchDirectory scratch;
  const std::string file = scratch.write("eight.bin", "01234567").string();
  const std::string missing = (scratch.path() / "missing").string();
  char buffer[8] = {};
  std::string error;
  EXPECT_TRUE(ReadFileAt(file.c_str(), 3, buffer, 4, &error)) << error;
  EXPECT_EQ(std::string(buffer, 4), "3456");
  // A zero-length read exactly at the end of the file succeeds.
  EXPECT_TRUE(ReadFileAt(file.c_str(), 8, buffer, 0, &error)) << "nothing at the end";

  struct Case {
    const char* name;
    std::string path;
    uint64_t offset;
    std::size_t length;
    std::string error;
  };
  // A short read counts what it got: at offset 5 of the eight bytes, only 3 of the 8 asked for
  // remain. A folder opens but fails at the read step.
  const Case cases[] = {
      {"short file", file, 5, 8, "read '" + file + "': ended after 3 of 8 bytes"},
      {"past the end", file, 9, 1, "read '" + file + "': ended after 0 of 1 bytes"},
      {"missing file", missing, 0, 1, "open '" + missing + "': No such file or directory"},
      {"a folder", scratch.path().string(), 0, 1, "read '" + scratch.path().string() + "': Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadFileAt(c.path.c_str(), c.offset, buffer, c.length, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ReadWholeFile, EveryByteOrTheReason) {
  testing::ScratchDirectory scratch;
  const std::string file = scratch.write("five.bin", std::string("ab\0cd", 5)).string();
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(ReadWholeFile(file.c_str(), &bytes, &error)) << error;
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 0, 'c', 'd'}));
  // Unlike ReadFileAt, which fails on a folder, ReadWholeFile succeeds there with no bytes.
  EXPECT_TRUE(ReadWholeFile(scratch.path().c_str(), &bytes, &error)) << "a folder reads as empty";
  EXPECT_TRUE(bytes.empty());
  const std::string missing = (scratch.path() / "missing").string();
  // Filled first, so the test shows that a failed read clears the output.
  bytes = {1};
  EXPECT_FALSE(ReadWholeFile(missing.c_str(), &bytes, &error));
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(error, "open '" + missing + "': No such file or directory");
}

}  // namespace
}  // namespace tarvi::os
