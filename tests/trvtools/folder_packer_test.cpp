// Folder packer: golden archives, the layout of a packed tree, and packs that must fail without leaving
// a partial archive behind.
#include "trvtools/folder_packer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/atomic_file.h"
#include "platform/os/interrupt_check.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_folder.h"
#include "trvcore/archive/database_file.h"
#include "trvcore/archive/tarviStaticDictionary.h"
#include "trvcore/archive/zlibFormat.h"

namespace tarvi {
namespace {

using testing::TempFolder;

uint32_t u32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  return v;
}

// The archive's tables, copied into aligned storage.
struct ParsedArchive {
  DatabaseHeader header{};
  std::vector<DatabaseEntry> entries;
  std::vector<DictionaryNode> nodes;
  std::string blob;
  uint64_t data_start = 0;
};

ParsedArchive parse(const std::vector<uint8_t>& bytes) {
  ParsedArchive a;
  EXPECT_GE(bytes.size(), 16u);
  if (bytes.size() < 16) return a;
  std::memcpy(&a.header, bytes.data(), 16);
  const uint64_t count = a.header.count;
  a.data_start = DatabaseTableBlockSize(count, a.header.blob_size);
  EXPECT_LE(a.data_start, bytes.size());
  if (a.data_start > bytes.size()) return a;
  a.entries.resize(count);
  a.nodes.resize(count);
  std::memcpy(a.entries.data(), bytes.data() + 16, 12 * count);
  std::memcpy(a.nodes.data(), bytes.data() + 16 + 12 * count, 12 * count);
  a.blob.assign(reinterpret_cast<const char*>(bytes.data()) + 16 + 24 * count, a.header.blob_size);
  return a;
}

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Names in directory that start with prefix, sorted.
std::vector<std::string> leftovers(const std::filesystem::path& directory, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(FolderPacker, EmptyFolderGivesThe41ByteArchive) {
  TempFolder work;
  std::filesystem::create_directories(work.path() / "empty");
  work.write("empty/zero.txt", std::string());  // an empty file is left out
  ASSERT_TRUE(ContractDatabase((work / "empty").c_str(), (work / "out").c_str(), nullptr));
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x00, 0x00,                                                  // header
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // entry 0
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // head node
      0x00,                                                                    // blob
  };
  EXPECT_EQ(TempFolder::read(work / "out.trvd"), expected);
}

TEST(FolderPacker, OneByteFileGivesThe71ByteArchive) {
  TempFolder work;
  work.write("in/a", std::string("x"));
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), (work / "out").c_str(), nullptr));
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x00, 0x00, 0x47, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
      0x03, 0x00, 0x00, 0x00,                                                  // header
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // entry 0
      0x43, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // entry 1
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,  // head
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00,  // "a"
      0x00, 0x61, 0x00,                                                        // blob
      0x80, 0x01, 0x04, 0x78,  // stored block: W = 1, size 1, block size 4, 'x'
  };
  EXPECT_EQ(TempFolder::read(work / "out.trvd"), expected);
}

TEST(FolderPacker, SmallTreeLayout) {
  TempFolder work;
  const std::vector<uint8_t> text(3000, 'q');
  const std::vector<uint8_t> noise = randomBytes(777, 1);
  work.write("in/top.txt", text);
  work.write("in/sub/deep.bin", noise);
  work.write("in/sub/nothing", std::string());
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), (work / "out").c_str(), nullptr));
  const std::vector<uint8_t> bytes = TempFolder::read(work / "out.trvd");
  const ParsedArchive a = parse(bytes);

  EXPECT_EQ(a.header.reserved, 0u);
  EXPECT_EQ(a.header.file_size, bytes.size());
  ASSERT_EQ(a.header.count, 3u);
  EXPECT_EQ(a.header.blob_size, 1 + 8 + 13);
  EXPECT_EQ(a.entries[0].offset, 0u);
  EXPECT_EQ(a.entries[0].original_size, 0u);
  EXPECT_EQ(a.entries[0].packed_size, 0u);
  // Listing order: a folder's files, then its subfolders. The blocks follow the blob back to back.
  const tarviStaticDictionary index(a.nodes.data(), a.blob.data(), 3);
  EXPECT_EQ(index.Find("top.txt"), 1);
  EXPECT_EQ(index.Find("sub/deep.bin"), 2);
  EXPECT_EQ(index.Find("sub/nothing"), -1);
  EXPECT_EQ(a.entries[1].offset, a.data_start);
  EXPECT_EQ(a.entries[1].original_size, 3000u);
  EXPECT_LT(a.entries[1].packed_size, 100u);
  EXPECT_EQ(bytes[a.entries[1].offset], 0x08);  // compressed block with 2-byte size fields
  EXPECT_EQ(a.entries[2].offset, a.entries[1].offset + a.entries[1].packed_size);
  EXPECT_EQ(a.entries[2].original_size, 777u);
  EXPECT_EQ(a.entries[2].offset + a.entries[2].packed_size, bytes.size());
}

TEST(FolderPacker, TrailingSlashAndNullOutputNameGiveTheSameArchive) {
  TempFolder work;
  work.write("in/a.txt", std::string("alpha alpha alpha alpha"));
  work.write("in/d/b.txt", std::string("beta"));
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), (work / "one").c_str(), nullptr));
  ASSERT_TRUE(ContractDatabase((work / "in/").c_str(), (work / "two").c_str(), nullptr));
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), nullptr, nullptr));
  const std::vector<uint8_t> one = TempFolder::read(work / "one.trvd");
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(TempFolder::read(work / "two.trvd"), one);
  EXPECT_EQ(TempFolder::read(work / "in.trvd"), one);
}

TEST(FolderPacker, OutputNameEndingInSlashWritesDotTrvdInsideThatFolder) {
  TempFolder work;
  work.write("in/a.txt", std::string("alpha"));
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), (work / "in/").c_str(), nullptr));
  EXPECT_EQ(parse(TempFolder::read(work / "in/.trvd")).header.count, 2u);
}

TEST(FolderPacker, PackingTwiceIntoTheFolderPacksThePreviousArchive) {
  TempFolder work;
  work.write("in/a.txt", std::string("alpha"));
  const std::string out = work / "in/self";
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), out.c_str(), nullptr));
  const std::vector<uint8_t> first = TempFolder::read(out + ".trvd");
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), out.c_str(), nullptr));
  const ParsedArchive second = parse(TempFolder::read(out + ".trvd"));
  ASSERT_EQ(second.header.count, 3u);
  const tarviStaticDictionary index(second.nodes.data(), second.blob.data(), 3);
  EXPECT_EQ(index.Find("self.trvd"), 2);
  EXPECT_EQ(second.entries[2].original_size, first.size());
  EXPECT_EQ(leftovers(work.path() / "in", "self"), std::vector<std::string>{"self.trvd"});  // no temporary
}

// A pid that no process has: one of a child that has ended and been reaped.
pid_t deadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Temporaries of archives are never packed; of this archive's, the one a killed pack left is removed, and
// a live writer's and a file of the user's named like one stay.
TEST(FolderPacker, ArchiveTemporariesAreNotPackedAndStaleOnesAreRemoved) {
  TempFolder work;
  work.write("in/a.txt", std::string("alpha"));
  const std::string out = work / "in/self";
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), out.c_str(), nullptr));
  const std::vector<uint8_t> clean = TempFolder::read(out + ".trvd");

  const pid_t killed = ::fork();
  if (killed == 0) {  // a pack that ends without removing its temporary
    os::AtomicFile file;
    const std::string body(5000, 'x');
    ::_exit(file.Open(out + ".trvd", nullptr) && file.Write(body.data(), body.size(), nullptr) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(leftovers(work.path() / "in", "self").size(), 2u) << "the killed pack's temporary";
  os::AtomicFile live;
  ASSERT_TRUE(live.Open(out + ".trvd", nullptr));
  ASSERT_TRUE(live.Write("live", 4, nullptr));
  const std::string running = std::filesystem::path(live.temporary_path()).filename().string();
  const std::string dead = std::to_string(deadPid());
  const std::string users = "self.trvd." + dead + "-0.tmp";
  const std::string other = "d/other.trvd." + dead + "-2.tmp";
  for (const std::string& name : std::vector<std::string>{users, other})
    work.write("in/" + name, std::string(5000, 'x'));
  ::remove((out + ".trvd").c_str());
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), out.c_str(), nullptr));
  EXPECT_EQ(TempFolder::read(out + ".trvd"), clean);
  std::vector<std::string> kept{"self.trvd", running, users};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(leftovers(work.path() / "in", "self"), kept)
      << "the stale temporary is removed, the live one's and the user's stay";
  EXPECT_TRUE(std::filesystem::exists(work / ("in/" + other)))
      << "another archive's is not this pack's to remove";
}

TEST(FolderPacker, ALinkedArchiveIsWrittenThroughTheLinkAndKeepsItsMode) {
  TempFolder work;
  work.write("in/a.txt", std::string("alpha"));
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), (work / "plain").c_str(), nullptr));
  const std::vector<uint8_t> expected = TempFolder::read(work / "plain.trvd");
  // out.trvd is a link into another folder, to an archive of an older pack readable by its owner only.
  work.write("store/kept.trvd", std::string("an older archive"));
  ASSERT_EQ(::chmod((work / "store/kept.trvd").c_str(), 0600), 0);
  std::filesystem::create_symlink("store/kept.trvd", work.path() / "out.trvd");
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), (work / "out").c_str(), nullptr));
  EXPECT_TRUE(std::filesystem::is_symlink(work.path() / "out.trvd"));
  EXPECT_EQ(TempFolder::read(work / "store/kept.trvd"), expected);
  struct stat info {};
  ASSERT_EQ(::stat((work / "store/kept.trvd").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(leftovers(work.path() / "store", ""), std::vector<std::string>{"kept.trvd"});  // no temporary
}

TEST(FolderPacker, NamesOf259BytesPackAnd260AreRefused) {
  TempFolder work;
  const std::string dir(200, 'd');
  work.write("ok/" + dir + "/" + std::string(58, 'f'), std::string("fits"));    // 259 bytes
  work.write("long/" + dir + "/" + std::string(59, 'f'), std::string("long"));  // 260 bytes
  EXPECT_TRUE(ContractDatabase((work / "ok").c_str(), (work / "ok").c_str(), nullptr));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ContractDatabase((work / "long").c_str(), (work / "long").c_str(), nullptr));
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("259"), std::string::npos) << message;
  EXPECT_FALSE(std::filesystem::exists(work / "long.trvd"));
  EXPECT_EQ(leftovers(work.path(), "long.trvd").size(), 0u);
}

// A file the packer cannot read, whoever runs the test: a mode-000 file for an ordinary user; for root,
// who reads such files anyway, a link to a write-only kernel attribute that reports a size. Empty when
// neither works here.
std::string makeUnreadable(const TempFolder& work, const std::string& relative) {
  work.write(relative, std::string("secret"));
  const std::string file = work / relative;
  ::chmod(file.c_str(), 0);
  if (std::ifstream(file).good() == false) return file;
  std::filesystem::remove(file);
  for (const char* target : {"/sys/bus/cpu/uevent", "/sys/bus/pci/rescan"}) {
    struct stat info {};
    if (::stat(target, &info) != 0 || info.st_size == 0) continue;
    std::ifstream probe(target, std::ios::binary);
    char c;
    if (probe && probe.read(&c, 1)) continue;  // readable after all
    std::error_code error;
    std::filesystem::create_symlink(target, file, error);
    if (!error) return file;
  }
  return {};
}

TEST(FolderPacker, UnreadableFileFailsThePackAndKeepsTheOldArchive) {
  TempFolder work;
  work.write("in/a.txt", std::string("alpha"));
  const std::string out = work / "out";
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), out.c_str(), nullptr));
  const std::vector<uint8_t> old = TempFolder::read(out + ".trvd");

  const std::string bad = makeUnreadable(work, "in/z/locked.bin");
  if (bad.empty()) GTEST_SKIP() << "no unreadable file can be made here";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ContractDatabase((work / "in").c_str(), out.c_str(), nullptr));
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("cannot read"), std::string::npos) << message;
  EXPECT_NE(message.find("locked.bin"), std::string::npos) << message;
  EXPECT_EQ(TempFolder::read(out + ".trvd"), old);
  EXPECT_EQ(leftovers(work.path(), "out"), std::vector<std::string>{"out.trvd"});  // no temporary file

  // Without an old archive, nothing is left at all.
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ContractDatabase((work / "in").c_str(), (work / "fresh").c_str(), nullptr));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(leftovers(work.path(), "fresh").size(), 0u);
}

// Runs body in a child process as an ordinary user (nobody, 65534, when this process is root, since root
// opens any folder), with its standard error in the file err_path: body's result as the exit code (0 for
// true, 1 for false), 2 when the child cannot drop its privileges, -1 when it cannot be started.
int runUnprivileged(const std::function<bool()>& body, const std::string& err_path) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (std::freopen(err_path.c_str(), "w", stderr) == nullptr) ::_exit(2);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    const bool result = body();
    std::fflush(stderr);
    ::_exit(result ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A folder the packer cannot open fails the pack as an unreadable file does: its files are not left out
// of an archive reported as written. With the folder readable again the archive is the same whoever packs.
TEST(FolderPacker, AFolderThatCannotBeOpenedFailsThePack) {
  TempFolder work;
  ::chmod(work.path().c_str(), 0777);  // the child writes its archives and its messages here
  work.write("in/a.txt", std::string("alpha"));
  work.write("in/locked/b.txt", std::string("bravo"));
  work.write("in/z/c.txt", std::string("charlie"));
  const std::string in = work / "in";
  const std::string out = work / "out";
  const std::string err = work / "err.txt";
  ASSERT_TRUE(ContractDatabase(in.c_str(), out.c_str(), nullptr));
  const std::vector<uint8_t> whole = TempFolder::read(out + ".trvd");

  struct Case {
    const char* name;
    std::string locked;   // relative to in, made mode 000
    std::string message;  // the whole of standard error
  };
  const Case cases[] = {
      {"a subfolder", "locked",
       "ContractDatabase: cannot list '" + in + "/locked/'\nContractDatabase: open '" + in
           + "/locked/': Permission denied\n"},
      {"the folder itself", "",
       "ContractDatabase: cannot list '" + in + "/'\nContractDatabase: open '" + in
           + "/': Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string locked = c.locked.empty() ? in : work / ("in/" + c.locked);
    ::chmod(locked.c_str(), 0);
    const int result =
        runUnprivileged([&] { return ContractDatabase(in.c_str(), out.c_str(), nullptr); }, err);
    ::chmod(locked.c_str(), 0755);
    ASSERT_NE(result, 2) << "cannot run as an ordinary user here";
    EXPECT_EQ(result, 1);
    const std::vector<uint8_t> message = TempFolder::read(err);
    EXPECT_EQ(std::string(message.begin(), message.end()), c.message);
    EXPECT_EQ(TempFolder::read(out + ".trvd"), whole);  // the old archive is kept
    EXPECT_EQ(leftovers(work.path(), "out"), std::vector<std::string>{"out.trvd"});  // no temporary file
  }

  // Readable, the tree packs as an ordinary user into the archive root wrote.
  EXPECT_EQ(
      runUnprivileged([&] { return ContractDatabase(in.c_str(), (work / "mine").c_str(), nullptr); }, err),
      0);
  EXPECT_EQ(TempFolder::read(work / "mine.trvd"), whole);
}

TEST(FolderPacker, RefusesWhatItCannotPack) {
  TempFolder work;
  work.write("in/a.txt", std::string("alpha"));
  const std::string in = work / "in";
  const std::string out = work / "x";
  const std::string missing = work / "missing";
  const std::string file = work / "in/a.txt";
  struct Case {
    const char* name;
    const char* folder;
    std::string out;
    const char* message;
  };
  const Case cases[] = {
      {"null folder", nullptr, out, "no folder"},
      {"empty folder path", "", out, "no folder"},
      {"output in a missing directory", in.c_str(), work / "missing/dir/x", "cannot create"},
      {"missing folder", missing.c_str(), out, "is not a folder"},
      {"a file given as the folder", file.c_str(), out, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ContractDatabase(c.folder, c.out.c_str(), nullptr));
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_FALSE(std::filesystem::exists(out + ".trvd"));
}

// Text as a regular expression that matches it literally.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A failure whose cause the system names gives that cause on a second line, and the old archive stays.
TEST(FolderPacker, ReadAndWriteFailuresGiveTheSystemsReason) {
  TempFolder work;
  const std::vector<uint8_t> noise = randomBytes(100000, 2);  // does not pack below the limit below
  work.write("in/noise.bin", noise);
  const std::string out = work / "out";
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), out.c_str(), nullptr));
  const std::vector<uint8_t> old = TempFolder::read(out + ".trvd");

  struct Case {
    const char* name;
    std::string out;
    std::string pattern;  // the whole of standard error
  };
  const std::string missing = work / "missing/x";
  const Case cases[] = {
      {"output in a missing directory", missing,
       literal("ContractDatabase: cannot create '" + missing + ".trvd'\n") + "ContractDatabase: create '"
           + literal(missing) + R"(\.trvd\.[0-9]+-[0-9]+\.tmp': No such file or directory\n)"},
      {"archive larger than a file may grow", out,
       literal("ContractDatabase: cannot write '" + out + ".trvd'\n") + "ContractDatabase: write '"
           + literal(out) + R"(\.trvd\.[0-9]+-[0-9]+\.tmp': File too large\n)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    {
      testing::FileSizeLimit limit(50000);
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(ContractDatabase((work / "in").c_str(), c.out.c_str(), nullptr));
      message = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_TRUE(std::regex_match(message, std::regex(c.pattern))) << message;
    EXPECT_EQ(TempFolder::read(out + ".trvd"), old);
    EXPECT_EQ(leftovers(work.path(), "out"), std::vector<std::string>{"out.trvd"});
  }

  const std::string bad = makeUnreadable(work, "in/z/locked.bin");
  if (bad.empty()) GTEST_SKIP() << "no unreadable file can be made here";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ContractDatabase((work / "in").c_str(), out.c_str(), nullptr));
  const std::string message = ::testing::internal::GetCapturedStderr();
  const std::string first = "ContractDatabase: cannot read '" + bad + "'\n";
  ASSERT_EQ(message.substr(0, first.size()), first) << message;
  const std::string reason = message.substr(first.size());
  EXPECT_TRUE(reason.rfind("ContractDatabase: open '" + bad + "': ", 0) == 0
              || reason.rfind("ContractDatabase: read '" + bad + "': ", 0) == 0)
      << reason;
  EXPECT_EQ(TempFolder::read(out + ".trvd"), old);
}

// 65535 files fill the 16-bit ids; one more is refused and the archive already there is kept.
TEST(FolderPacker, RefusesMoreThan65535Files) {
  TempFolder work(TempFolder::memoryBase());
  const std::filesystem::path in = work.path() / "in";
  for (int d = 0; d < 64; ++d) std::filesystem::create_directories(in / std::to_string(d));
  for (int i = 0; i < 65535; ++i) {
    const std::string file = (in / std::to_string(i % 64) / std::to_string(i)).string();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  const std::string out = work / "out";
  ASSERT_TRUE(ContractDatabase(in.c_str(), out.c_str(), nullptr));
  const std::vector<uint8_t> full = TempFolder::read(out + ".trvd");
  EXPECT_EQ(u32(full, 8), 65536u);

  std::ofstream(in / "one-more") << 'y';
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ContractDatabase(in.c_str(), out.c_str(), nullptr));
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("65535"), std::string::npos) << message;
  EXPECT_EQ(TempFolder::read(out + ".trvd"), full);
}

// FNV-1a over the archive's bytes, to pin a whole archive in a line.
uint64_t digest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325u;
  for (const uint8_t b : bytes) h = (h ^ b) * 0x100000001B3u;
  return h;
}

// A tree of 48 files in 6 folders, from 1 byte to 1.2 MB (one past the compressor's 1 MiB lane threshold):
// text of a small vocabulary, noise, repeated records and runs, from a fixed seed.
void writeMixedTree(const TempFolder& work, const std::string& root) {
  static const char* const kWords[] = {"vertex", "joint", "0.5",    "-1.25",  "<node>",  "</node>",
                                       "\n",     "id=",   "matrix", "weight", "texture", "7"};
  std::mt19937 random(29);
  for (int i = 0; i < 48; ++i) {
    const size_t size = i == 20 ? 1200000 : i % 7 == 0 ? 1 + random() % 40 : 200 + random() % 90000;
    std::vector<uint8_t> content;
    content.reserve(size);
    switch (i % 4) {
      case 0:  // text
        while (content.size() < size) {
          const char* word = kWords[random() % 12];
          content.insert(content.end(), word, word + std::strlen(word));
          content.push_back(random() % 5 == 0 ? '\n' : ' ');
        }
        break;
      case 1:  // noise
        while (content.size() < size) content.push_back(static_cast<uint8_t>(random()));
        break;
      case 2:  // records of a few varying fields
        while (content.size() < size) {
          const uint32_t record[4] = {static_cast<uint32_t>(content.size() / 16),
                                      static_cast<uint32_t>(random() % 8), 0x3F800000u,
                                      static_cast<uint32_t>(random() % 3)};
          const auto* bytes = reinterpret_cast<const uint8_t*>(record);
          content.insert(content.end(), bytes, bytes + sizeof(record));
        }
        break;
      default:  // runs
        while (content.size() < size)
          content.insert(content.end(), 1 + random() % 300, static_cast<uint8_t>(random() % 4));
        break;
    }
    content.resize(size);
    work.write(
        root + "/d" + std::to_string(i % 6) + "/f" + std::to_string(i) + (i % 4 == 1 ? ".bin" : ".txt"),
        content);
  }
}

// The archive of the mixed tree as the single-threaded packer wrote it, pinned for every worker count:
// blocks come back in listing order whichever worker packed them, and no compressor's earlier files
// change a later file's block.
TEST(FolderPacker, EveryWorkerCountGivesThePinnedArchive) {
  TempFolder work;
  writeMixedTree(work, "in");
  for (const unsigned workers : {1u, 2u, 3u, 8u, 0u}) {
    SCOPED_TRACE(workers);
    const std::string out = work / ("out" + std::to_string(workers));
    ASSERT_TRUE(ContractDatabaseWithWorkers((work / "in").c_str(), out.c_str(), workers));
    const std::vector<uint8_t> bytes = TempFolder::read(out + ".trvd");
    EXPECT_EQ(bytes.size(), 975400u);
    EXPECT_EQ(digest(bytes), 0x08071A493283DADBu);
  }
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), (work / "default").c_str(), nullptr));
  EXPECT_EQ(TempFolder::read(work / "default.trvd"), TempFolder::read(work / "out1.trvd"));
}

// A failure in the middle of a parallel pack, in a file or in the archive, is the one a single worker
// reports, and leaves no archive behind.
TEST(FolderPacker, FailuresInAParallelPackAreThoseOfOneWorker) {
  TempFolder work;
  writeMixedTree(work, "plain");
  writeMixedTree(work, "locked");
  // Folders list in name order: d3 is in the middle, and later files are being packed when it fails.
  if (makeUnreadable(work, "locked/d3/locked.bin").empty())
    GTEST_SKIP() << "no unreadable file can be made here";
  struct Case {
    const char* name;
    const char* folder;
    rlim_t file_size_limit;
    bool tables_fail;  // the compressors' match-finder tables cannot be allocated
    const char* message;
  };
  const Case cases[] = {
      {"unreadable file", "locked", RLIM_INFINITY, false, "cannot read '"},
      {"archive passes the file size limit", "plain", 400000, false, "cannot write '"},
      {"no memory for the compressors' tables", "plain", RLIM_INFINITY, true, "(out of memory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = work / c.folder;
    std::string single;
    for (const unsigned workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(workers);
      const std::string out = work / "out";  // the same name each time: the messages name it
      std::string message;
      {
        testing::FileSizeLimit limit(c.file_size_limit);
        if (c.tables_fail) zlibFormat::SetMemoryHooks([](std::size_t) -> void* { return nullptr; }, nullptr);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(ContractDatabaseWithWorkers(in.c_str(), out.c_str(), workers));
        zlibFormat::SetMemoryHooks(nullptr, nullptr);
        // The temporary's name counts up with every pack.
        message = std::regex_replace(::testing::internal::GetCapturedStderr(),
                                     std::regex(R"(\.[0-9]+-[0-9]+\.tmp)"), ".tmp");
      }
      if (workers == 1) single = message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_EQ(message, single);
      EXPECT_EQ(leftovers(work.path(), "out").size(), 0u);
    }
  }
}

// An interrupt check that answers "stop" from its n-th question on (counting from 1).
int g_questions = 0;
int g_stop_at = 0;
bool stopAtTheNthQuestion() {
  return ++g_questions >= g_stop_at;
}

// Asked to stop anywhere in a pack, at every worker count, the packer stops: the old archive stays and no
// temporary is left. Asked never, it packs the pinned archive.
TEST(FolderPacker, AnInterruptStopsThePackAndKeepsTheOldArchive) {
  TempFolder work;
  writeMixedTree(work, "in");
  const std::string out = work / "out";
  ASSERT_TRUE(ContractDatabaseWithWorkers((work / "in").c_str(), out.c_str(), 1));
  const std::vector<uint8_t> whole = TempFolder::read(out + ".trvd");
  g_questions = 0;
  g_stop_at = 1 << 30;
  os::SetInterruptCheck(stopAtTheNthQuestion);
  ASSERT_TRUE(ContractDatabaseWithWorkers((work / "in").c_str(), (work / "asked").c_str(), 1));
  const int questions = g_questions;  // one per file listed, one per file packed, one before the head
  EXPECT_EQ(TempFolder::read(work / "asked.trvd"), whole);
  std::filesystem::remove(work / "asked.trvd");
  ::remove((out + ".trvd").c_str());
  std::filesystem::copy_file(work / "in/d0/f0.txt", out + ".trvd");  // an old archive of other bytes
  const std::vector<uint8_t> old = TempFolder::read(out + ".trvd");
  for (const unsigned workers : {1u, 3u}) {
    for (const int stop_at : {1, 2, questions / 2, questions - 1, questions}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, stop at question " + std::to_string(stop_at));
      g_questions = 0;
      g_stop_at = stop_at;
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(ContractDatabaseWithWorkers((work / "in").c_str(), out.c_str(), workers));
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "ContractDatabase: interrupted: '" + out + ".trvd' is left as it was\n");
      EXPECT_EQ(TempFolder::read(out + ".trvd"), old);
      EXPECT_EQ(leftovers(work.path(), "out"), std::vector<std::string>{"out.trvd"});
    }
  }
  os::SetInterruptCheck(nullptr);
}

TEST(FolderPacker, ExpandDatabaseWalksWithoutWriting) {
  TempFolder work;
  work.write("in/a.txt", std::string("alpha"));
  ASSERT_TRUE(ContractDatabase((work / "in").c_str(), (work / "out").c_str(), nullptr));
  const auto before = std::distance(std::filesystem::recursive_directory_iterator(work.path()), {});
  EXPECT_TRUE(ExpandDatabase((work / "out.trvd").c_str(), nullptr));
  EXPECT_TRUE(ExpandDatabase((work / "missing.trvd").c_str(), nullptr));
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(work.path()), {}), before);
}

}  // namespace
}  // namespace tarvi
