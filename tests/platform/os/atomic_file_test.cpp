// The atomic file writer: a committed file replaces the old one whole; every road that does not commit
// leaves the old file as it was and no temporary behind.
#include "platform/os/atomic_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/file_size_limit.h"
#include "tests/support/temp_folder.h"

namespace tarvi::os {
namespace {

using testing::FileSizeLimit;
using testing::TempFolder;

std::vector<std::string> names(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    found.push_back(entry.path().filename().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string text(const std::filesystem::path& file) {
  const std::vector<uint8_t> bytes = TempFolder::read(file);
  return std::string(bytes.begin(), bytes.end());
}

TEST(AtomicFile, CommitReplacesTheOldFileWhole) {
  TempFolder work;
  work.write("t.bin", std::string("old contents"));
  const std::string target = work / "t.bin";
  AtomicFile file;
  std::string error;
  ASSERT_TRUE(file.Open(target, &error)) << error;
  ASSERT_TRUE(file.Write("new", 3, &error)) << error;
  // Until the commit the old file is what readers see; the temporary sits beside it.
  EXPECT_EQ(text(target), "old contents");
  const std::string temporary = std::filesystem::path(file.temporary_path()).filename().string();
  EXPECT_EQ(temporary.rfind("t.bin.", 0), 0u) << temporary;
  EXPECT_EQ(names(work.path()), (std::vector<std::string>{"t.bin", temporary}));
  ASSERT_TRUE(file.Commit(&error)) << error;
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(names(work.path()), std::vector<std::string>{"t.bin"});
  EXPECT_EQ(text(target), "new");

  // The new file gets the mode any new file gets here.
  work.write("plain", std::string("x"));
  struct stat committed {
  }, plain{};
  ASSERT_EQ(::stat(target.c_str(), &committed), 0);
  ASSERT_EQ(::stat((work / "plain").c_str(), &plain), 0);
  EXPECT_EQ(committed.st_mode, plain.st_mode);
}

TEST(AtomicFile, EveryRoadWithoutACommitKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(const std::string& target)> write;  // expects its own failures
  };
  const Case cases[] = {
      {"destroyed after a write",
       [](const std::string& target) {
         AtomicFile file;
         ASSERT_TRUE(file.Open(target, nullptr));
         ASSERT_TRUE(file.Write("partial", 7, nullptr));
       }},
      {"abandoned",
       [](const std::string& target) {
         AtomicFile file;
         ASSERT_TRUE(file.Open(target, nullptr));
         ASSERT_TRUE(file.Write("partial", 7, nullptr));
         file.Abandon();
         EXPECT_FALSE(file.IsOpen());
         std::string error;
         EXPECT_FALSE(file.Commit(&error));
       }},
      {"an exception mid-way",
       [](const std::string& target) {
         EXPECT_THROW(
             {
               AtomicFile file;
               ASSERT_TRUE(file.Open(target, nullptr));
               ASSERT_TRUE(file.Write("partial", 7, nullptr));
               throw std::runtime_error("interrupted");
             },
             std::runtime_error);
       }},
      {"a large write that fails",
       [](const std::string& target) {
         FileSizeLimit limit(4096);
         AtomicFile file;
         std::string error;
         ASSERT_TRUE(file.Open(target, &error)) << error;
         const std::vector<char> block(1 << 20, 'z');
         EXPECT_FALSE(file.Write(block.data(), block.size(), &error));
         EXPECT_EQ(error, "write '" + file.temporary_path() + "': File too large");
         // The failure sticks: later writes and the commit report it again.
         const std::string first = error;
         EXPECT_FALSE(file.Write("x", 1, &error));
         EXPECT_EQ(error, first);
         EXPECT_FALSE(file.Commit(&error));
         EXPECT_EQ(error, first);
       }},
      {"small writes that fail when flushed at the commit",
       [](const std::string& target) {
         FileSizeLimit limit(4096);
         AtomicFile file;
         std::string error;
         ASSERT_TRUE(file.Open(target, &error)) << error;
         const std::string temporary = file.temporary_path();
         for (int i = 0; i < 5000; ++i) ASSERT_TRUE(file.Write("y", 1, &error)) << error;
         EXPECT_FALSE(file.Commit(&error));
         EXPECT_EQ(error, "write '" + temporary + "': File too large");
       }},
      {"a patch that fails",
       [](const std::string& target) {
         AtomicFile file;
         std::string error;
         ASSERT_TRUE(file.Open(target, &error)) << error;
         ASSERT_TRUE(file.Write("0123", 4, &error)) << error;
         EXPECT_FALSE(file.WriteAt(2, "abc", 3, &error)) << "past the bytes written";
         EXPECT_NE(error.find("pass the 4 written"), std::string::npos) << error;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder work;
    work.write("t.bin", std::string("old contents"));
    c.write(work / "t.bin");
    EXPECT_EQ(names(work.path()), std::vector<std::string>{"t.bin"});
    EXPECT_EQ(text(work / "t.bin"), "old contents");

    // Without an old file nothing at all is left.
    TempFolder fresh;
    c.write(fresh / "t.bin");
    EXPECT_TRUE(names(fresh.path()).empty());
  }
}

TEST(AtomicFile, FailuresNameThePathAndTheSystemsReason) {
  TempFolder work;
  std::string error;
  AtomicFile file;
  // A folder that is not there: nothing can be created.
  const std::string missing = work / "missing/t.bin";
  EXPECT_FALSE(file.Open(missing, &error));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(error.rfind("create '" + missing + ".", 0), 0u) << error;
  EXPECT_NE(error.find(".tmp': No such file or directory"), std::string::npos) << error;
  EXPECT_FALSE(file.Open("", &error));
  EXPECT_FALSE(file.Write("x", 1, &error));

  // A folder in the target's place: the rename fails, the temporary goes and the folder stays.
  std::filesystem::create_directories(work.path() / "taken" / "inside");
  const std::string taken = work / "taken";
  ASSERT_TRUE(file.Open(taken, &error)) << error;
  ASSERT_TRUE(file.Write("data", 4, &error)) << error;
  const std::string temporary = file.temporary_path();
  EXPECT_FALSE(file.Commit(&error));
  EXPECT_EQ(error, "rename '" + temporary + "' to '" + taken + "': Is a directory");
  EXPECT_EQ(names(work.path()), std::vector<std::string>{"taken"});
  EXPECT_TRUE(std::filesystem::is_directory(work.path() / "taken" / "inside"));
}

// Writing through a symbolic link writes the file it names: the temporary goes beside that file and the
// link stays a link, whether it is relative, absolute, chained, or names a file not made yet.
TEST(AtomicFile, ALinkedTargetWritesTheFileTheLinkNames) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it holds ("@" = the folder)
    bool file_exists;
  };
  const Case cases[] = {
      {"relative", {{"out.bin", "real/t.bin"}}, true},
      {"absolute", {{"out.bin", "@/real/t.bin"}}, true},
      {"chained", {{"out.bin", "mid.bin"}, {"mid.bin", "real/t.bin"}}, true},
      {"to a file not made yet", {{"out.bin", "real/t.bin"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder work;
    std::filesystem::create_directories(work.path() / "real");
    if (c.file_exists) work.write("real/t.bin", std::string("old contents"));
    for (const auto& [link, to] : c.links) {
      const std::string held = to.front() == '@' ? work.str() + to.substr(1) : to;
      std::filesystem::create_symlink(held, work.path() / link);
    }
    AtomicFile file;
    std::string error;
    ASSERT_TRUE(file.Open(work / "out.bin", &error)) << error;
    EXPECT_EQ(std::filesystem::path(file.temporary_path()).parent_path(), work.path() / "real");
    ASSERT_TRUE(file.Write("new", 3, &error)) << error;
    ASSERT_TRUE(file.Commit(&error)) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(work.path() / "out.bin"));
    EXPECT_EQ(text(work / "real/t.bin"), "new");
    EXPECT_EQ(names(work.path() / "real"), std::vector<std::string>{"t.bin"});
  }
}

TEST(AtomicFile, AReplacedFileKeepsItsPermissionBits) {
  for (const mode_t mode : {0600, 0640, 0755, 0444}) {
    SCOPED_TRACE(mode);
    TempFolder work;
    work.write("t.bin", std::string("old contents"));
    const std::string target = work / "t.bin";
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    AtomicFile file;
    std::string error;
    ASSERT_TRUE(file.Open(target, &error)) << error;
    ASSERT_TRUE(file.Write("new", 3, &error)) << error;
    ASSERT_TRUE(file.Commit(&error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_EQ(text(target), "new");
  }
}

// A file whose name leaves no room for the temporary's suffix (the system refuses names past 255 bytes,
// for every user, root included) stands for any folder that takes no new file: the existing file is
// written in place, as a plain write would; without one, Open reports the temporary it could not make.
TEST(AtomicFile, WritesInPlaceWhereNoTemporaryCanBeMade) {
  TempFolder work;
  const std::string name(250, 'n');
  work.write(name, std::string("old contents that are longer"));
  const std::string target = work / name;
  std::filesystem::create_symlink(name, work.path() / "link");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  for (const std::string& path : {target, work / "link"}) {
    SCOPED_TRACE(path);
    AtomicFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, &error)) << error;
    EXPECT_TRUE(file.in_place());
    EXPECT_TRUE(file.temporary_path().empty());
    ASSERT_TRUE(file.Write("........", 8, &error)) << error;
    ASSERT_TRUE(file.WriteAt(0, "new", 3, &error)) << error;
    ASSERT_TRUE(file.Commit(&error)) << error;
    EXPECT_FALSE(file.in_place());
    EXPECT_EQ(text(target), "new.....");
  }
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, written over";
  EXPECT_EQ(names(work.path()), (std::vector<std::string>{"link", name}));

  const std::string missing = work / std::string(250, 'm');
  AtomicFile file;
  std::string error;
  EXPECT_FALSE(file.Open(missing, &error));
  EXPECT_EQ(error.rfind("create '" + missing + ".", 0), 0u) << error;
  EXPECT_NE(error.find(".tmp': File name too long"), std::string::npos) << error;
}

TEST(AtomicFile, TwoWritersOfOneTargetGetDistinctTemporaries) {
  TempFolder work;
  const std::string target = work / "t.bin";
  AtomicFile first, second;
  std::string error;
  ASSERT_TRUE(first.Open(target, &error)) << error;
  ASSERT_TRUE(second.Open(target, &error)) << error;
  EXPECT_NE(first.temporary_path(), second.temporary_path());
  ASSERT_TRUE(first.Write("first", 5, &error));
  ASSERT_TRUE(second.Write("second", 6, &error));
  EXPECT_EQ(names(work.path()).size(), 2u);
  ASSERT_TRUE(second.Commit(&error)) << error;
  ASSERT_TRUE(first.Commit(&error)) << error;
  EXPECT_EQ(text(target), "first") << "the last commit wins, whole";
  EXPECT_EQ(names(work.path()), std::vector<std::string>{"t.bin"});
}

TEST(AtomicFile, WriteAtPatchesWrittenBytesAndKeepsAppending) {
  TempFolder work;
  const std::string target = work / "t.bin";
  AtomicFile file;
  std::string error;
  ASSERT_TRUE(file.Open(target, &error)) << error;
  // A placeholder head, a body larger than the write buffer, then the head patched in place.
  const std::string body(200000, 'b');
  ASSERT_TRUE(file.Write("........", 8, &error));
  ASSERT_TRUE(file.Write(body.data(), body.size(), &error));
  ASSERT_TRUE(file.Write("tail", 4, &error));
  EXPECT_EQ(file.size(), 8u + body.size() + 4);
  ASSERT_TRUE(file.WriteAt(0, "HEAD", 4, &error)) << error;
  ASSERT_TRUE(file.WriteAt(4, "ab", 2, &error)) << error;
  ASSERT_TRUE(file.WriteAt(8 + body.size(), "TA", 2, &error)) << error;  // the end, still buffered
  ASSERT_TRUE(file.Write("!", 1, &error)) << "appending goes on at the end";
  EXPECT_TRUE(file.WriteAt(file.size(), "", 0, &error)) << "an empty patch at the end";
  EXPECT_FALSE(file.WriteAt(file.size(), "x", 1, &error));
  ASSERT_TRUE(file.Commit(&error)) << error;
  EXPECT_EQ(text(target), "HEADab.." + body + "TAil!");
}

}  // namespace
}  // namespace tarvi::os

namespace tarvi::os {
namespace {

TEST(AtomicFile, TemporaryNamesAreKnownByTheirForm) {
  struct Case {
    const char* path;
    const char* suffix;
    bool temporary;
  };
  const Case cases[] = {
      {"a.trvd.123-0.tmp", "", true},
      {"dir/a.trvd.123-45.tmp", ".trvd", true},
      {"/abs/.trvd.9-9.tmp", ".trvd", true},  // the archive of a folder named with a trailing '/'
      {"a.trvi.123-0.tmp", ".trvd", false},   // another target's temporary
      {"a.trvd.123-0.tmp", ".trvi", false},
      {"a.trvd.123-.tmp", "", false},
      {"a.trvd.-4.tmp", "", false},
      {"a.trvd.12x-4.tmp", "", false},
      {"a.trvd.123-4.tmpx", "", false},
      {"a.trvd.123_4.tmp", "", false},
      {".123-4.tmp", "", false},  // no target before the pid
      {"d/.123-4.tmp", "", false},
      {"a.trvd.1234567890-4.tmp", "", false},  // no pid has ten digits
      {"notes.tmp", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(AtomicFile::IsTemporaryName(c.path, c.suffix), c.temporary);
  }
}

// A writer in a child process, which opens its temporary of target, writes into it and then either ends
// without a word, as a killed pack does (hold false), or keeps it open until told to end (hold true).
struct ChildWriter {
  ChildWriter(const std::string& target, bool hold) {
    int ready[2], done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    pid = ::fork();
    if (pid == 0) {
      AtomicFile file;
      std::string error;
      const std::string body(100000, 'x');
      const bool opened = file.Open(target, &error) && file.Write(body.data(), body.size(), &error);
      const char answer = opened ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1 || !hold) ::_exit(0);  // no Abandon: a killed writer
      ::close(done[1]);
      char end = 0;
      while (::read(done[0], &end, 1) < 0) {
      }
      ::_exit(0);
    }
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(done[0]);
    release = done[1];
    if (!hold) end();
  }
  ~ChildWriter() { end(); }
  // Closing the pipe tells a holding child to end (its read sees the end of the pipe).
  void end() {
    if (release >= 0) {
      ::close(release);
      release = -1;
    }
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  pid_t pid = -1;
  int release = -1;
};

// The clean-up removes only what a writer made and left: a killed writer's temporary. A live writer's,
// in another process or this one, is kept, even where its pid is not ours to see (a writer in another pid
// namespace: the same file under a pid that no process here has), and so is a user's file of the same
// name form, or anything under such a name that is not a plain file.
TEST(AtomicFile, StaleTemporariesAreRemovedOnlyWhenAWriterMadeAndLeftThem) {
  TempFolder folder;
  const std::string target = folder / "out.trvd";
  folder.write("out.trvd", std::string("the archive"));
  { ChildWriter killed(target, false); }
  const std::vector<std::string> killed_names = names(folder.path());
  ASSERT_EQ(killed_names.size(), 2u) << "the killed writer's temporary";
  ChildWriter live(target, true);
  AtomicFile own;
  std::string error;
  ASSERT_TRUE(own.Open(target, &error)) << error;
  ASSERT_TRUE(own.Write("mine", 4, &error));
  // A live writer whose pid means nothing here: a temporary of a dead pid, held open by a writer.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string foreign_name = "out.trvd." + std::to_string(child) + "-0.tmp";
  AtomicFile foreign;
  ASSERT_TRUE(foreign.Open(folder / "scratch", &error)) << error;
  ASSERT_TRUE(foreign.Write("theirs", 6, &error));
  ASSERT_EQ(std::rename(foreign.temporary_path().c_str(), (folder / foreign_name).c_str()), 0);
  // The user's files of the same form: any content, even an empty one, and a folder.
  folder.write("out.trvd." + std::to_string(child) + "-1.tmp", std::string("notes of the user"));
  folder.write("out.trvd." + std::to_string(child) + "-2.tmp", std::string());
  std::filesystem::create_directory(folder.path() / ("out.trvd." + std::to_string(child) + "-3.tmp"));
  const std::vector<std::string> before = names(folder.path());

  EXPECT_EQ(AtomicFile::RemoveStaleTemporaries(target), 1);
  std::vector<std::string> expected = before;
  for (const std::string& name : killed_names) {
    if (name != "out.trvd") expected.erase(std::find(expected.begin(), expected.end(), name));
  }
  EXPECT_EQ(names(folder.path()), expected);
  EXPECT_EQ(AtomicFile::RemoveStaleTemporaries(target), 0);
  EXPECT_EQ(AtomicFile::RemoveStaleTemporaries(folder / "missing/out.trvd"), 0);
  ASSERT_TRUE(own.Commit(&error)) << error;
  EXPECT_EQ(text(target), "mine") << "a file shorter than the mark loses the mark's rest";
  live.end();  // its writer ends as a killed one: now its temporary is stale
  EXPECT_EQ(AtomicFile::RemoveStaleTemporaries(target), 1);
}

// Written in place, the old file is not touched before Commit: a writer that stops (an interrupt, a failed
// step of its caller) leaves it byte for byte; a Commit that fails says that the old contents are lost.
TEST(AtomicFile, InPlaceWritingTouchesTheFileOnlyAtCommit) {
  TempFolder work;
  const std::string name(250, 'n');
  const std::string old = "old contents that are longer than the limit below";
  work.write(name, old);
  const std::string target = work / name;
  {
    AtomicFile file;
    std::string error;
    ASSERT_TRUE(file.Open(target, &error)) << error;
    ASSERT_TRUE(file.in_place());
    ASSERT_TRUE(file.Write(std::string(200000, 'n').data(), 200000, &error)) << error;
    ASSERT_TRUE(file.WriteAt(0, "new", 3, &error)) << error;
    EXPECT_EQ(text(target), old);
  }
  EXPECT_EQ(text(target), old) << "abandoned";
  AtomicFile file;
  std::string error;
  ASSERT_TRUE(file.Open(target, &error)) << error;
  ASSERT_TRUE(file.Write(std::string(200000, 'n').data(), 200000, &error)) << error;
  {
    const FileSizeLimit limit(4096);
    EXPECT_FALSE(file.Commit(&error));
  }
  EXPECT_EQ(error, "write '" + target + "' in place: File too large (its old contents are lost)");
  EXPECT_EQ(names(work.path()), std::vector<std::string>{name});
}

}  // namespace
}  // namespace tarvi::os
