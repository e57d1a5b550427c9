/*
 * Exercises the tarviFios singleton: joining paths to an empty root, stdio-style streams, exact
 * reads at an offset, file sizes, making directories for a path and listing files by pattern. The
 * fixture enters a fresh scratch directory, so every relative name in these tests lands inside it
 * and each test starts from an empty tree. The listing tests share one tree with symlinks, a
 * hidden folder and an empty folder to pin down which entries are skipped, how names are ordered
 * and how failures to open a directory are reported.
 */
#include "trvcore/resource/tarviFios.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_directory.h"

namespace tarvi {
namespace {

using testing::ScratchDirectory;
namespace fs = std::filesystem;

using Names = std::vector<std::string>;

class tarviFiosFiles : public ::testing::Test {
 protected:
  // Enter::Yes makes the scratch folder the current directory for the test's lifetime, which is
  // why names such as "notes.bin" or "out/v1.2" need no prefix.
  ScratchDirectory scratch_{ScratchDirectory::Enter::Yes};
  // A reference to the one shared instance; no fixture makes or deletes it.
  tarviFios& fios_ = tarviFios::Instance();
};

TEST(tarviFios, FullPathJoinsTheEmptyRootUnlessAbsolute) {
  const tarviFios& fios = tarviFios::Instance();
  // The root is empty, so every path in the loop comes back unchanged, relative ones included.
  EXPECT_STREQ(fios.RootDirectory(), "");
  // Unix, drive-letter and UNC forms count as absolute; the relative form and the empty path are
  // joined with the empty root and stay as they are.
  for (const char* path :
       {"textures/rock.trvi", "/usr/share/x", "C:/art/x", "d:\\art", "\\\\host\\share", ""}) {
    SCOPED_TRACE(path);
    char out[kFullPathSize];
    ASSERT_TRUE(fios.FullPath(path, out, sizeof(out)));
    EXPECT_STREQ(out, path);
    EXPECT_EQ(fios.FullPath(path), path);
  }
}

TEST(tarviFios, FullPathRefusesWhatDoesNotFit) {
  const tarviFios& fios = tarviFios::Instance();
  char small[8] = "garbage";
  // Seven characters plus the NUL fill the 8-byte buffer exactly; eight characters would need 9
  // bytes and are refused.
  EXPECT_TRUE(fios.FullPath("1234567", small, sizeof(small)));
  EXPECT_FALSE(fios.FullPath("12345678", small, sizeof(small)));
  EXPECT_STREQ(small, "");  // refused, not cut into another name
  // The string form refuses a path of kFullPathSize characters by returning an empty string, while
  // one character fewer fits whole.
  const std::string too_long(kFullPathSize, 'p');
  EXPECT_EQ(fios.FullPath(too_long.c_str()), "");
  EXPECT_EQ(fios.FullPath(too_long.substr(1).c_str()).size(), kFullPathSize - 1);
}

TEST_F(tarviFiosFiles, StreamsWriteAppendSeekAndRead) {
  // The second argument opens for writing; the third chooses truncation when true and appending
  // when false, as the calls at 438 and 455 show.
  std::FILE* out = fios_.Open("notes.bin", true, true);
  ASSERT_NE(out, nullptr);
  // Write reports whole blocks the way fwrite does: one 5-byte block gives 1.
  EXPECT_EQ(fios_.Write(out, "hello", 5), 1u);
  EXPECT_EQ(fios_.Write(out, "", 0), 0u);  // fwrite counts no whole block in an empty one
  fios_.Close(out);
  out = fios_.Open("notes.bin", true, false);  // appends
  EXPECT_EQ(fios_.Write(out, " world", 6), 1u);
  fios_.Close(out);

  std::FILE* in = fios_.Open("notes.bin", false, false);
  ASSERT_NE(in, nullptr);
  char buffer[16] = {};
  // The file now holds "hello world", 11 bytes; 5 back from the end is offset 6, so a 16-byte Read
  // returns only the 5 bytes of "world".
  EXPECT_TRUE(fios_.Seek(in, -5, SEEK_END));
  EXPECT_EQ(fios_.Read(in, buffer, sizeof(buffer)), 5u);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_TRUE(fios_.Seek(in, 0, SEEK_SET));
  // Offset 0 plus 2 from the current position is offset 2, where the next 3 bytes are "llo".
  EXPECT_TRUE(fios_.Seek(in, 2, SEEK_CUR));
  EXPECT_EQ(fios_.Read(in, buffer, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "llo");
  // A position before the file start is refused and Seek returns false.
  EXPECT_FALSE(fios_.Seek(in, -100, SEEK_SET));
  fios_.Close(in);

  out = fios_.Open("notes.bin", true, true);  // truncates
  fios_.Close(out);
  EXPECT_EQ(fios_.FileSize("notes.bin"), 0u);
  // Open makes no folders, so a path through a missing folder fails for reading and for writing
  // alike.
  EXPECT_EQ(fios_.Open("missing/notes.bin", false, false), nullptr);
  EXPECT_EQ(fios_.Open("missing/notes.bin", true, true), nullptr);
}

TEST_F(tarviFiosFiles, ReadFileReadsExactlyWhatIsAsked) {
  scratch_.write("five.bin", "abcde");
  char buffer[8] = {};
  // ReadFile(name, buffer, size, offset) succeeds only when all size bytes exist from offset;
  // reading 0 bytes at offset 5, the very end, still succeeds.
  EXPECT_TRUE(fios_.ReadFile("five.bin", buffer, 5, 0));
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  EXPECT_TRUE(fios_.ReadFile("five.bin", buffer, 2, 3));
  EXPECT_EQ(std::string(buffer, 2), "de");
  EXPECT_TRUE(fios_.ReadFile("five.bin", buffer, 0, 5));
  EXPECT_FALSE(fios_.ReadFile("five.bin", buffer, 3, 3));  // only 2 bytes after offset 3
  // Asking for 6 bytes of a 5-byte file fails rather than returning a short read.
  EXPECT_FALSE(fios_.ReadFile("five.bin", buffer, 6, 0));
  EXPECT_FALSE(fios_.ReadFile("missing.bin", buffer, 1, 0));
}

TEST_F(tarviFiosFiles, FileSizeOfFilesOnly) {
  scratch_.write("five.bin", "abcde");
  scratch_.write("dir/empty.bin", "");
  EXPECT_EQ(fios_.FileSize("five.bin"), 5u);
  EXPECT_EQ(fios_.FileSize((scratch_.path() / "five.bin").c_str()), 5u);  // absolute
  EXPECT_EQ(fios_.FileSize("dir/empty.bin"), 0u);
  // A directory reports 0, the same as a missing file, so 0 does not tell an empty file from an
  // absent one.
  EXPECT_EQ(fios_.FileSize("dir"), 0u);
  EXPECT_EQ(fios_.FileSize("missing.bin"), 0u);
  // A name longer than kFullPathSize also reports 0 instead of failing some other way.
  EXPECT_EQ(fios_.FileSize(std::string(kFullPathSize + 1, 'q').c_str()), 0u);

  // 150 + 1 + 150 + 6 = 307 bytes, so path lengths beyond 259 must work.
  const std::string deep = std::string(150, 'a') + "/" + std::string(150, 'b') + "/c.bin";  // past 259 bytes
  scratch_.write(deep, "xyz");
  EXPECT_EQ(fios_.FileSize(deep.c_str()), 3u);
}

TEST_F(tarviFiosFiles, MakeDirectoriesUpToTheFileName) {
  struct Case {
    const char* path;
    std::vector<const char*> made;      // directories that exist afterwards
    std::vector<const char*> not_made;  // paths that must not exist
  };
  // Two components of 200 characters each, 401 bytes before the file name is added.
  const std::string long_dir = std::string(200, 'L') + "/" + std::string(200, 'M');
  const std::string long_path = long_dir + "/f.trvi";
  const Case cases[] = {
      {"out/v1.2/a.trvi", {"out", "out/v1.2"}, {"out/v1.2/a.trvi"}},
      {"./dotted/a.trvi", {"dotted"}, {"dotted/a.trvi"}},
      {"x/y/z", {"x", "x/y", "x/y/z"}, {}},  // no dot at all: a directory, made whole
      {"p/q/", {"p", "p/q"}, {}},
      {"plain.txt", {}, {"plain.txt"}},
      {"a.b/c.d/e", {"a.b", "a.b/c.d"}, {"a.b/c.d/e"}},
      {long_path.c_str(), {long_dir.c_str()}, {long_path.c_str()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path).substr(0, 40));
    EXPECT_TRUE(fios_.MakeDirectories(c.path));
    for (const char* dir : c.made) EXPECT_TRUE(fs::is_directory(dir)) << dir;
    for (const char* path : c.not_made) EXPECT_FALSE(fs::exists(path)) << path;
    // A second call on a tree that already exists must still report success.
    EXPECT_TRUE(fios_.MakeDirectories(c.path));  // again: everything exists already
  }
  // An absolute path inside the scratch folder gives the same result as its relative form.
  const std::string absolute = (scratch_.path() / "abs" / "inner" / "f.trvi").string();
  EXPECT_TRUE(fios_.MakeDirectories(absolute.c_str()));
  EXPECT_TRUE(fs::is_directory("abs/inner"));
}

TEST_F(tarviFiosFiles, MakeDirectoriesFailsWhereADirectoryCannotBe) {
  scratch_.write("blocker", "file");
  EXPECT_FALSE(fios_.MakeDirectories("blocker/sub/a.trvi"));
  EXPECT_TRUE(fios_.MakeDirectories("blocker/a.trvi"));  // a file along the way counts as there
  // A single component of kFullPathSize characters is refused, and the check on "zzzz" shows
  // nothing was made before the refusal.
  EXPECT_FALSE(fios_.MakeDirectories(std::string(kFullPathSize, 'z').c_str()));
  EXPECT_FALSE(fs::exists("zzzz"));
}

// The tree of the listing tests; .git/, link/ and nowhere/ are never entered.
void makeTree(const ScratchDirectory& scratch) {
  // Names with an upper-case extension, a leading dot, no extension and a non-matching extension
  // test the pattern; .git/e.trvd checks that this folder is skipped.
  for (const char* file : {"top.trvd", "a.txt", "README", ".hidden.trvd", "B.TRVD", "sub/c.trvd", "sub/x.png",
                           "sub/deeper/d.trvd", ".git/e.trvd", "z/f.trvd"}) {
    scratch.write(file, "data");
  }
  fs::create_directory_symlink(".", scratch.path() / "link");  // a loop if it were followed
  fs::create_directory_symlink("sub", scratch.path() / "sublink");
  // A symlink to a file is listed like a file, unlike the directory links above.
  fs::create_symlink("top.trvd", scratch.path() / "filelink.trvd");
  fs::create_directory(scratch.path() / "empty");
}

TEST_F(tarviFiosFiles, ListFilesOfTheRootDirectory) {
  makeTree(scratch_);
  Names names;
  // Matching ignores case, so B.TRVD matches "*.trvd"; files of a folder come first in byte order,
  // then each subfolder's files under their relative path, and .git, link and sublink contribute
  // nothing.
  fios_.ListFiles("", "*.trvd", names);
  EXPECT_EQ(names, Names({".hidden.trvd", "B.TRVD", "filelink.trvd", "top.trvd", "sub/c.trvd",
                          "sub/deeper/d.trvd", "z/f.trvd"}));

  Names all;
  // "*.*" also matches README, which has no dot.
  fios_.ListFiles("", "*.*", all);
  EXPECT_EQ(all, Names({".hidden.trvd", "B.TRVD", "README", "a.txt", "filelink.trvd", "top.trvd",
                        "sub/c.trvd", "sub/x.png", "sub/deeper/d.trvd", "z/f.trvd"}));
}

TEST_F(tarviFiosFiles, ListFilesOfASubdirectoryWithOrWithoutItsSlash) {
  makeTree(scratch_);
  // The bare name, the name with a slash and the absolute path must all give names relative to
  // sub.
  for (const std::string& directory : Names{"sub", "sub/", (scratch_.path() / "sub").string()}) {
    SCOPED_TRACE(directory);
    Names names = {"kept"};  // the list is appended to
    fios_.ListFiles(directory.c_str(), "*.TRVD", names);
    EXPECT_EQ(names, Names({"kept", "c.trvd", "deeper/d.trvd"}));
  }
  Names none;
  fios_.ListFiles("missing", "*.*", none);
  fios_.ListFiles("empty", "*.*", none);
  // A file named as the directory lists nothing and does not fail outright.
  fios_.ListFiles("top.trvd", "*.*", none);
  EXPECT_TRUE(none.empty());
}

// A directory that cannot be opened is reported with the system's reason when the caller asks; the files of
// the others are listed as before.
TEST_F(tarviFiosFiles, ListFilesReportsTheDirectoriesItCannotOpen) {
  makeTree(scratch_);
  struct Case {
    const char* directory;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", "open 'missing/': No such file or directory"},
      {"top.trvd", "open 'top.trvd/': Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    Names names;
    std::vector<UnlistedDirectory> unlisted;
    fios_.ListFiles(c.directory, "*.*", names, &unlisted);
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(unlisted.size(), 1u);
    // The unlisted name is relative to the listed directory, so the directory itself is the empty
    // name; the reason is "open '<dir>/': " followed by the system's error text.
    EXPECT_EQ(unlisted[0].name, "");
    EXPECT_EQ(unlisted[0].reason, c.reason);
  }
  Names names;
  std::vector<UnlistedDirectory> unlisted;
  fios_.ListFiles("sub", "*.*", names, &unlisted);
  // A successful listing leaves unlisted empty, so the report vector is filled only on failures.
  EXPECT_EQ(names, Names({"c.trvd", "x.png", "deeper/d.trvd"}));
  EXPECT_TRUE(unlisted.empty());
}

}  // namespace
}  // namespace tarvi
