// The resource manager's database road: a file that is not on disk is read from the database file of
// one of its directories, mounted on demand or by MountDatabases.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/aligned_memory.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "trvcore/resource/resource_error.h"
#include "trvcore/resource/tarviDatabase.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/folder_packer.h"

namespace tarvi {
namespace {

using testing::TempFolder;

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Loads path through the manager; the result code goes to *result.
std::vector<uint8_t> load(const std::string& path, uint16_t* result, unsigned alignment = 1) {
  void* buffer = nullptr;
  unsigned size = 0;
  *result = tarviResourceManager::Instance()->LoadFile(path.c_str(), &buffer, &size, alignment);
  std::vector<uint8_t> bytes;
  if (buffer != nullptr) {
    if (alignment > 1) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % alignment, 0u);
    }
    bytes.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    if (alignment > 1) {
      os::AlignedFree(buffer);
    } else {
      std::free(buffer);
    }
  }
  return bytes;
}

// A folder packed into its own archive beside it, then emptied: only the archive can serve its files.
// One file stays on disk with 0 bytes, which reads as absent there.
struct PackedAssets {
  TempFolder work;
  PackedAssets() {
    work.write("assets/config.ini", std::string("scale = 0.01\n"));
    work.write("assets/dir/level.txt", std::string("courtyard courtyard courtyard tower\n"));
    work.write("assets/dir/sub/blank.bin", std::string("not blank in the archive"));
    EXPECT_TRUE(ContractDatabase((work / "assets").c_str(), (work / "assets").c_str(), nullptr));
    std::filesystem::remove_all(work.path() / "assets");
    work.write("assets/dir/sub/blank.bin", std::string());
  }
};

TEST(ResourceManagerDatabase, LoadFileReadsFromTheDatabaseOfADirectory) {
  tarviResourceManager::Create();
  PackedAssets assets;
  uint16_t result = 0;
  EXPECT_EQ(load(assets.work / "assets/config.ini", &result), bytesOf("scale = 0.01\n"));
  EXPECT_EQ(result, ResourceErrorNone);
  EXPECT_EQ(load(assets.work / "assets/dir/level.txt", &result, 16),
            bytesOf("courtyard courtyard courtyard tower\n"));
  EXPECT_EQ(result, ResourceErrorNone);
  // A 0-byte file on disk counts as absent there: the database's copy is read.
  EXPECT_EQ(load(assets.work / "assets/dir/sub/blank.bin", &result), bytesOf("not blank in the archive"));
  EXPECT_EQ(result, ResourceErrorNone);

  // The database was mounted once and registered as a 'trvd' resource.
  std::size_t prefix = 0;
  tarviDatabase* database =
      tarviResourceManager::Instance()->FindDatabase((assets.work / "assets/x").c_str(), &prefix);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(prefix, (assets.work / "assets/").size());
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource((assets.work / "assets.trvd").c_str(),
                                                           ResourceTypeDatabase, 1),
            database);
}

// A directory whose last part holds a '.' names its archive itself: pack.trvd/inner.txt is read from
// the archive pack.trvd, mounted on demand or by MountDatabases.
TEST(ResourceManagerDatabase, ADottedDirectoryIsItsOwnArchive) {
  for (const bool mount_first : {false, true}) {
    SCOPED_TRACE(mount_first);
    tarviResourceManager::Create();
    TempFolder work;
    work.write("src/inner.txt", std::string("inside the pack"));
    std::filesystem::create_directories(work.path() / "packs");
    ASSERT_TRUE(ContractDatabase((work / "src").c_str(), (work / "packs/pack").c_str(), nullptr));
    if (mount_first) tarviResourceManager::Instance()->MountDatabases((work / "packs").c_str());
    uint16_t result = 0;
    EXPECT_EQ(load(work / "packs/pack.trvd/inner.txt", &result), bytesOf("inside the pack"));
    EXPECT_EQ(result, ResourceErrorNone);
    // The undotted name still reaches it through ".trvd" appended.
    EXPECT_EQ(load(work / "packs/pack/inner.txt", &result), bytesOf("inside the pack"));
    EXPECT_EQ(result, ResourceErrorNone);
  }
}

TEST(ResourceManagerDatabase, NamesTheDatabaseDoesNotHoldFail) {
  tarviResourceManager::Create();
  PackedAssets assets;
  testing::LogCapture log;
  uint16_t result = 0;
  EXPECT_TRUE(load(assets.work / "assets/missing.txt", &result).empty());
  EXPECT_EQ(result, ResourceErrorLoadFailed);
  EXPECT_TRUE(load(assets.work / "assets/CONFIG.INI", &result).empty());
  EXPECT_EQ(result, ResourceErrorLoadFailed);
  // No database covers a sibling folder.
  EXPECT_TRUE(load(assets.work / "other/config.ini", &result).empty());
  EXPECT_EQ(result, ResourceErrorFileNotFound);
}

TEST(ResourceManagerDatabase, MountDatabasesRegistersEveryArchiveUnderAFolder) {
  tarviResourceManager::Create();
  TempFolder work;
  work.write("src/a.txt", std::string("alpha"));
  std::filesystem::create_directories(work.path() / "packs/deep");
  ASSERT_TRUE(ContractDatabase((work / "src").c_str(), (work / "packs/deep/one").c_str(), nullptr));
  ASSERT_TRUE(ContractDatabase((work / "src").c_str(), (work / "packs/two").c_str(), nullptr));
  tarviResourceManager& manager = *tarviResourceManager::Instance();
  manager.MountDatabases((work / "packs").c_str());
  EXPECT_NE(manager.FindResource((work / "packs/deep/one.trvd").c_str(), ResourceTypeDatabase, 1), nullptr);
  EXPECT_NE(manager.FindResource((work / "packs/two.trvd").c_str(), ResourceTypeDatabase, 1), nullptr);
  uint16_t result = 0;
  EXPECT_EQ(load(work / "packs/deep/one/a.txt", &result), bytesOf("alpha"));
  EXPECT_EQ(result, ResourceErrorNone);
  EXPECT_EQ(load(work / "packs/two/a.txt", &result), bytesOf("alpha"));
  EXPECT_EQ(result, ResourceErrorNone);
}

// A database built on the build thread while the caller reads from it.
TEST(ResourceManagerDatabase, BuildThreadAndReaderShareOneBuild) {
  tarviResourceManager::Create();
  PackedAssets assets;
  tarviResourceManager& manager = *tarviResourceManager::Instance();
  std::size_t prefix = 0;
  tarviDatabase* database = manager.FindDatabase((assets.work / "assets/config.ini").c_str(), &prefix);
  ASSERT_NE(database, nullptr);
  manager.RequestBuild(database);
  uint16_t result = 0;
  EXPECT_EQ(load(assets.work / "assets/config.ini", &result), bytesOf("scale = 0.01\n"));
  EXPECT_EQ(result, ResourceErrorNone);
  EXPECT_TRUE(database->WaitBuild());
  EXPECT_EQ(database->NumFiles(), 4u);
}

}  // namespace
}  // namespace tarvi
