#include "base/path_utils.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tarvi {
namespace {

// Each row lists the expected result of the same path under all four modes.
struct SplitCase {
  const char* path;
  const char* base;       // mode 0
  const char* extension;  // mode 1
  const char* file;       // mode 2
  const char* directory;  // mode 3
};

TEST(SplitPath, PartsByMode) {
  // Edge rows: a dot in a directory name is not an extension, a leading dot makes the whole name
  // an extension with an empty base, and a trailing separator leaves the file parts empty.
  const SplitCase cases[] = {
      {"models/hero/hero.lod0.dae", "hero.lod0", ".dae", "hero.lod0.dae", "models/hero"},
      {"hero.dae", "hero", ".dae", "hero.dae", ""},
      {"C:\\art\\rock", "rock", "", "rock", "C:\\art"},
      {"C:rock.png", "rock", ".png", "rock.png", ""},
      {"C:/", "", "", "", "C:"},
      {"/abs/dir/", "", "", "", "/abs/dir"},
      {"a.b/c", "c", "", "c", "a.b"},
      {"dir/.hidden", "", ".hidden", ".hidden", "dir"},
      {"\\\\host\\share\\x.trvi", "x", ".trvi", "x.trvi", "\\\\host\\share"},
      {"", "", "", "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.path);
    char out[kPathBufferSize];
    SplitPath(c.path, SplitPathBaseName, out);
    EXPECT_STREQ(out, c.base);
    SplitPath(c.path, SplitPathExtension, out);
    EXPECT_STREQ(out, c.extension);
    SplitPath(c.path, SplitPathFileName, out);
    EXPECT_STREQ(out, c.file);
    SplitPath(c.path, SplitPathDirectory, out);
    EXPECT_STREQ(out, c.directory);
  }
}

TEST(SplitPath, OtherModesLeaveTheBufferAlone) {
  char out[kPathBufferSize] = "untouched";
  // Modes outside 0 to 3 must not write to out.
  SplitPath("a/b.c", 4, out);
  SplitPath("a/b.c", -1, out);
  EXPECT_STREQ(out, "untouched");
}

TEST(SplitPath, LongPartsAreCutToTheBuffer) {
  const std::string name(400, 'n');
  const std::string path = "dir/" + name + ".ext";
  // The eight extra bytes are pre-filled with 'x' to catch any write past kPathBufferSize.
  char out[kPathBufferSize + 8];
  std::memset(out, 'x', sizeof(out));
  SplitPath(path.c_str(), SplitPathFileName, out);
  // The 404-character file name is cut to kPathBufferSize - 1 characters plus the terminator.
  EXPECT_EQ(std::strlen(out), kPathBufferSize - 1);
  EXPECT_EQ(out[kPathBufferSize], 'x');  // nothing written past the buffer
}

TEST(SplitDirectory, FillsOnlyTheBuffersGiven) {
  char directory[kPathBufferSize];
  char name[kPathBufferSize];
  char extension[kPathBufferSize];
  // Only the last dot splits off the extension, and mixed separators are accepted.
  SplitDirectory("D:/a/b\\c.tar.gz", directory, name, extension);
  EXPECT_STREQ(directory, "D:/a/b");
  EXPECT_STREQ(name, "c.tar");
  EXPECT_STREQ(extension, ".gz");
  // Null buffers are skipped.
  SplitDirectory("D:c.txt", directory, nullptr, nullptr);
  EXPECT_STREQ(directory, "");  // a drive alone
  SplitDirectory("x/y", nullptr, name, nullptr);
  EXPECT_STREQ(name, "y");
}

TEST(NormalizeSlashes, KeepsLeadingBackslashesOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\\\host\\share\\dir\\file.trvd", "\\\\host/share/dir/file.trvd"},
      {"a\\b\\c", "a/b/c"},
      {"\\a\\b", "\\a/b"},
      {"plain/path", "plain/path"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Copied into a std::string so that text.data() is writable.
    std::string text = c.in;
    NormalizeSlashes(text.data());
    EXPECT_EQ(text, c.out) << c.in;
  }
}

}  // namespace
}  // namespace tarvi
