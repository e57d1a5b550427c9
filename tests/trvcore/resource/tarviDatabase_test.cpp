// Database reader: pack-then-read round trips, the name walk, aligned reads, clones, concurrent first
// reads, and a table of corrupt archives that must each fail cleanly with 0x8005.
#include "trvcore/resource/tarviDatabase.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/aligned_memory.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "trvcore/resource/resource_error.h"
#include "trvtools/folder_packer.h"

namespace tarvi {
namespace {

using testing::TempFolder;

// Returns n bytes from a Mersenne Twister seeded with seed, so the same seed always rebuilds the
// same content; CorruptEntriesFailTheirReadWith8005 depends on this when it compares b.bin with
// randomBytes(300, 9) made afresh.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(n);
  // Each byte keeps only the low 8 bits of a 32-bit draw, so the data has no structure a packer
  // could shrink.
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Text-like bytes that compress: words from a small vocabulary.
std::vector<uint8_t> wordyBytes(size_t n, unsigned seed) {
  // Seven entries; the modulus at 43 must match this count.
  static const char* const kWords[] = {"mesh ", "joint ", "texture ", "shader ", "figure ", "\n", "0.25 "};
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes;
  // Whole words are appended until the size reaches n, so the last word can overshoot; for n = 300
  // the loop may stop at 305 bytes, and the resize below trims back to exactly 300.
  while (bytes.size() < n) {
    const char* word = kWords[random() % 7];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
  }
  bytes.resize(n);
  return bytes;
}

// Reads name out of database into a vector; the result code goes to *result.
std::vector<uint8_t> readAll(tarviDatabase& database, const char* name, uint16_t* result) {
  // Buffer starts null so nothing is released first; size starts at 12345, a value no expected
  // file has, so a read that left it unset cannot pass.
  void* buffer = nullptr;
  unsigned size = 12345;
  *result = database.ReadFile(name, &buffer, &size, 1);
  std::vector<uint8_t> bytes;
  // A failed read leaves the buffer null and yields an empty vector, which the callers check with
  // empty() or compare against the expected bytes.
  if (buffer != nullptr) bytes.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
  std::free(buffer);
  return bytes;
}

// A packed tree and the files that went into it.
struct PackedTree {
  TempFolder work;
  // Names relative to in/ mapped to their contents; the tests read back exactly these names.
  std::map<std::string, std::vector<uint8_t>> files;
  // Path of the packed result, tree.trvd inside the work folder.
  std::string archive;

  PackedTree() {
    files["readme.txt"] = wordyBytes(5000, 1);
    files["a"] = {'x'};
    files["dir/noise.bin"] = randomBytes(70000, 2);
    files["dir/sub/deep.txt"] = wordyBytes(300, 3);
    files["dir/sub/big.dat"] = wordyBytes(200000, 4);  // 4-byte size fields
    files[".hidden"] = {'h', 'i'};
    for (const auto& [name, bytes] : files) work.write("in/" + name, bytes);
    // empty.txt is packed but kept out of files, so it never counts as expected content;
    // MissingNamesFailWith8005 expects its read to fail.
    work.write("in/empty.txt", std::vector<uint8_t>());
    // ContractDatabase is given the output name without extension and writes tree.trvd, the name
    // stored here.
    archive = work / "tree.trvd";
    EXPECT_TRUE(ContractDatabase((work / "in").c_str(), (work / "tree").c_str(), nullptr));
  }
};

TEST(tarviDatabase, PackThenReadGivesBackEveryFile) {
  PackedTree tree;
  tarviDatabase database(tree.archive.c_str());
  // The database has no tables before its first read, so NumFiles is 0 until ReadFile builds them.
  EXPECT_EQ(database.NumFiles(), 0u);
  EXPECT_EQ(database.ResourceType(), ResourceTypeDatabase);
  for (const auto& [name, bytes] : tree.files) {
    SCOPED_TRACE(name);
    uint16_t result = 0;
    EXPECT_EQ(readAll(database, name.c_str(), &result), bytes);
    EXPECT_EQ(result, ResourceErrorNone);
  }
  // Six packed names give NumFiles 7; the extra entry is the head whose empty name NextFileName
  // does not return at cursor 0.
  EXPECT_EQ(database.NumFiles(), tree.files.size() + 1);
  EXPECT_TRUE(database.IsBuidSuccess());
  EXPECT_TRUE(database.IsInitializeSuccess());
}

TEST(tarviDatabase, MissingNamesFailWith8005) {
  PackedTree tree;
  tarviDatabase database(tree.archive.c_str());
  // Lookup is exact and case-sensitive: folder names with or without a slash, leading or trailing
  // slashes, the empty name and the empty file all miss.
  for (const char* name : {"empty.txt", "README.TXT", "", "dir", "dir/", "dir/sub", "/a", "a/", "missing"}) {
    SCOPED_TRACE(name);
    void* buffer = nullptr;
    unsigned size = 7;
    EXPECT_EQ(database.ReadFile(name, &buffer, &size, 1), ResourceErrorLoadFailed);
    // A failed read hands out no buffer, so the caller has nothing to release.
    EXPECT_EQ(buffer, nullptr);
  }
}

TEST(tarviDatabase, NextFileNameWalksTheNamesFromCursorOne) {
  PackedTree tree;
  tarviDatabase database(tree.archive.c_str());
  // Cursor 0 yields nothing and is left at 0, so a walk that started there would end at once.
  unsigned cursor = 0;
  EXPECT_EQ(database.NextFileName(&cursor), nullptr);  // the head's empty name comes first
  EXPECT_EQ(cursor, 0u);
  cursor = 1;
  std::map<std::string, int> seen;
  while (const char* name = database.NextFileName(&cursor)) ++seen[name];
  std::map<std::string, int> expected;
  for (const auto& entry : tree.files) expected[entry.first] = 1;
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(database.NextFileName(&cursor), nullptr);
  // A cursor far past the end returns null as well.
  cursor = 0xFFFFFFFFu;
  EXPECT_EQ(database.NextFileName(&cursor), nullptr);
}

TEST(tarviDatabase, AlignedReadsAndReplacedBuffers) {
  PackedTree tree;
  tarviDatabase database(tree.archive.c_str());
  void* buffer = os::AlignedAlloc(64, 16);  // a buffer the caller already had is released first
  unsigned size = 0;
  ASSERT_EQ(database.ReadFile("dir/sub/deep.txt", &buffer, &size, 16), ResourceErrorNone);
  // An alignment of 16 means the returned address is a multiple of 16.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 16, 0u);
  EXPECT_EQ(size, 300u);
  EXPECT_EQ(std::memcmp(buffer, tree.files["dir/sub/deep.txt"].data(), 300), 0);
  // A failing read releases the buffer with the aligned release (the sanitizers check the pairing).
  EXPECT_EQ(database.ReadFile("missing", &buffer, &size, 16), ResourceErrorLoadFailed);
  os::AlignedFree(buffer);

  // A block from malloc with alignment 1 is replaced the same way and then freed with std::free,
  // so each alignment is paired with its own release.
  void* plain = std::malloc(8);
  ASSERT_EQ(database.ReadFile("a", &plain, &size, 1), ResourceErrorNone);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(*static_cast<uint8_t*>(plain), 'x');
  std::free(plain);
}

TEST(tarviDatabase, MissingFileFailsTheBuildWith8001) {
  TempFolder work;
  testing::LogCapture log;
  // none.trvd is never created, so the build fails to open it.
  tarviDatabase database((work / "none.trvd").c_str());
  database.Build();
  EXPECT_TRUE(database.IsBuidEnd());
  EXPECT_FALSE(database.IsBuidSuccess());
  EXPECT_EQ(database.GetErrorCode(), ResourceErrorFileNotFound);
  uint16_t result = 0;
  // After a failed build every read fails with the load-failed code, not with the build's
  // not-found code.
  EXPECT_TRUE(readAll(database, "a", &result).empty());
  EXPECT_EQ(result, ResourceErrorLoadFailed);
  EXPECT_EQ(database.NumFiles(), 0u);
  // LogCapture collects what the build logs, so the test can look for the not-found message.
  EXPECT_NE(log.text().find("File not found"), std::string::npos) << log.text();
}

// Such a path leaves the database without a name; it must not read the file ".trvd" of the current
// directory instead.
TEST(tarviDatabase, PathTooLongForThePlatformIsAMissingFile) {
  PackedTree tree;
  // Packing into work / "" writes an archive named just .trvd in the work folder; with the current
  // directory moved there, a database that lost its name would open that file.
  ASSERT_TRUE(ContractDatabase((tree.work / "in").c_str(), (tree.work / "").c_str(), nullptr));
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(tree.work.path());
  testing::LogCapture log;
  // 5000 characters exceed the platform's path limit.
  const std::string path = "/tmp/" + std::string(5000, 'p');
  tarviDatabase database(path.c_str());
  database.Build();
  // The current directory goes back right after the build, before the checks, so the rest of the
  // run does not stay in a folder that TempFolder removes.
  std::filesystem::current_path(previous);
  EXPECT_EQ(database.GetErrorCode(), ResourceErrorFileNotFound);
  EXPECT_FALSE(database.IsBuidSuccess());
}

TEST(tarviDatabase, NameWithoutExtensionReadsTheTrvdFile) {
  PackedTree tree;
  // No extension is given; the database must add .trvd to find tree.trvd.
  tarviDatabase database((tree.work / "tree").c_str());
  uint16_t result = 0;
  EXPECT_EQ(readAll(database, "a", &result), std::vector<uint8_t>{'x'});
  EXPECT_EQ(result, ResourceErrorNone);
}

TEST(tarviDatabase, ClonesShareTheTablesAndOutliveTheOriginal) {
  PackedTree tree;
  auto* original = new tarviDatabase(tree.archive.c_str());
  auto* clone = new tarviDatabase(*original);
  // A copy of a database is its second instance, so InstanceID reports 2.
  EXPECT_EQ(clone->InstanceID(), 2);
  // Only the original is built; the clone's WaitBuild waits for that build.
  original->Build();
  ASSERT_TRUE(clone->WaitBuild());  // copies the original's tables
  EXPECT_EQ(clone->NumFiles(), tree.files.size() + 1);
  // The original is deleted before the clone reads, so the tables the clone holds must not depend
  // on the original staying alive.
  delete original;
  uint16_t result = 0;
  EXPECT_EQ(readAll(*clone, "dir/sub/deep.txt", &result), tree.files["dir/sub/deep.txt"]);
  EXPECT_EQ(result, ResourceErrorNone);
  delete clone;
}

// Several threads make the first read at once: one builds, the others wait for that build.
TEST(tarviDatabase, ConcurrentFirstReadsBuildOnce) {
  PackedTree tree;
  // A fresh database each round replays the race for the first read four times.
  for (int round = 0; round < 4; ++round) {
    tarviDatabase database(tree.archive.c_str());
    std::vector<std::thread> readers;
    // One slot per thread, so no thread writes another's; the vector is read only after every
    // join.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, t] {
        // Even threads read the compressible readme.txt, odd threads the random dir/noise.bin.
        const std::string name = t % 2 == 0 ? "readme.txt" : "dir/noise.bin";
        uint16_t result = 0;
        wrong[t] =
            readAll(database, name.c_str(), &result) != tree.files[name] || result != ResourceErrorNone;
        // After its read each thread walks the names from cursor 1 and must see all six.
        unsigned cursor = 1;
        int names = 0;
        while (database.NextFileName(&cursor) != nullptr) ++names;
        wrong[t] += names != static_cast<int>(tree.files.size());
      });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0)) << "round " << round;
  }
}

// ---- Corrupt archives ----

// Two files packed; offsets into the archive computed from its own header.
struct SmallArchive {
  // The whole archive as written by the packer; the cases corrupt a copy in memory.
  std::vector<uint8_t> bytes;
  // The file count stored at offset 8 of the header.
  uint32_t count = 0;
  // The blob size stored at offset 12 of the header.
  uint32_t blob_size = 0;
  // Entries are 12-byte records right after the 16-byte header; with count 3, entry(1) is at 28.
  size_t entry(uint32_t id) const { return 16 + 12 * id; }
  // Nodes follow the entries, 12 bytes each; with count 3, node(0) is at 52 and node(2) at 76.
  size_t node(uint32_t index) const { return 16 + 12 * count + 12 * index; }
  // The name blob follows both tables; with count 3 it starts at 16 + 72 = 88.
  size_t blob() const { return 16 + 24 * count; }
  // memcpy reads the value in host byte order without an unaligned load.
  uint32_t u32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  void put32(size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  void put16(size_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); }
  // The node whose name is name.
  uint32_t nodeOf(const std::string& name) const {
    for (uint32_t i = 0; i < count; ++i) {
      if (name == reinterpret_cast<const char*>(bytes.data() + blob() + u32(node(i) + 8))) return i;
    }
    // An unknown name marks the test failed and falls back to node 0 so the case still runs.
    ADD_FAILURE() << "no node " << name;
    return 0;
  }
};

// 24 bytes of repeated text, which the packer can shrink.
const std::vector<uint8_t> kAlpha = {'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e', 'l', 'l', 'o', ' ',
                                     'h', 'e', 'l', 'l', 'o', ' ', 'h', 'e', 'l', 'l', 'o', '!'};

SmallArchive packSmall(const TempFolder& work) {
  work.write("small/a.txt", kAlpha);
  work.write("small/dir/b.bin", randomBytes(300, 9));
  // Folder and output share the name small, so the archive is small.trvd beside the folder.
  EXPECT_TRUE(ContractDatabase((work / "small").c_str(), (work / "small").c_str(), nullptr));
  SmallArchive a;
  a.bytes = TempFolder::read(work / "small.trvd");
  a.count = a.u32(8);
  a.blob_size = a.u32(12);
  // Two files plus the head give count 3; every offset in the cases below assumes it.
  EXPECT_EQ(a.count, 3u);
  return a;
}

TEST(tarviDatabase, CorruptTablesFailTheBuildWith8005) {
  TempFolder work;
  // Packed once; each case corrupts its own copy of these bytes.
  const SmallArchive good = packSmall(work);
  struct Case {
    const char* name;
    std::function<void(SmallArchive&)> corrupt;
  };
  const Case cases[] = {
      {"empty file", [](SmallArchive& a) { a.bytes.clear(); }},
      {"shorter than its header", [](SmallArchive& a) { a.bytes.resize(15); }},
      {"ends inside its tables", [](SmallArchive& a) { a.bytes.resize(60); }},
      {"count 0", [](SmallArchive& a) { a.put32(8, 0); }},
      {"count 65537", [](SmallArchive& a) { a.put32(8, 65537); }},
      {"count 0xFFFFFFFF", [](SmallArchive& a) { a.put32(8, 0xFFFFFFFFu); }},
      {"count whose tables pass the file end", [](SmallArchive& a) { a.put32(8, 100); }},
      {"blob size 0", [](SmallArchive& a) { a.put32(12, 0); }},
      {"blob size past the file end",
       [](SmallArchive& a) { a.put32(12, static_cast<uint32_t>(a.bytes.size())); }},
      {"blob size 0xFFFFFFF0", [](SmallArchive& a) { a.put32(12, 0xFFFFFFF0u); }},
      {"blob without its final NUL", [](SmallArchive& a) { a.bytes[a.blob() + a.blob_size - 1] = 'z'; }},
      {"link 0 at the count", [](SmallArchive& a) { a.put16(a.node(1) + 4, 3); }},
      {"link 1 at 0xFFFF", [](SmallArchive& a) { a.put16(a.node(0) + 6, 0xFFFF); }},
      {"name offset at the blob end", [](SmallArchive& a) { a.put32(a.node(2) + 8, a.blob_size); }},
      {"name offset 0xFFFFFFFF", [](SmallArchive& a) { a.put32(a.node(1) + 8, 0xFFFFFFFFu); }},
      {"entry offset at the file end",
       [](SmallArchive& a) { a.put32(a.entry(1), static_cast<uint32_t>(a.bytes.size())); }},
      {"entry block one byte past the end",
       [](SmallArchive& a) { a.put32(a.entry(2) + 8, a.u32(a.entry(2) + 8) + 1); }},
      {"entry offset and size that wrap 32 bits",
       [](SmallArchive& a) {
         a.put32(a.entry(1), 0xFFFFFFF0u);
         a.put32(a.entry(1) + 8, 0x20);
       }},
      {"entry inside the tables", [](SmallArchive& a) { a.put32(a.entry(1), 0); }},
      {"entry of an empty file", [](SmallArchive& a) { a.put32(a.entry(1) + 4, 0); }},
      {"entry with no packed bytes", [](SmallArchive& a) { a.put32(a.entry(2) + 8, 0); }},
      {"entry unpacking to more than 65 bytes per packed byte",
       [](SmallArchive& a) { a.put32(a.entry(1) + 4, 65 * a.u32(a.entry(1) + 8) + 1); }},
      {"entry of 4 GiB", [](SmallArchive& a) { a.put32(a.entry(2) + 4, 0xFFFFFFFFu); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallArchive bad = good;
    c.corrupt(bad);
    const std::string file = work / "bad.trvd";
    // Each case overwrites the same bad.trvd.
    work.write("bad.trvd", bad.bytes);
    testing::LogCapture log;
    tarviDatabase database(file.c_str());
    database.Build();
    EXPECT_TRUE(database.IsBuidEnd());
    EXPECT_FALSE(database.IsBuidSuccess());
    EXPECT_EQ(database.GetErrorCode(), ResourceErrorLoadFailed);
    EXPECT_NE(log.text().find("Failed to load file"), std::string::npos) << log.text();
    uint16_t result = 0;
    EXPECT_TRUE(readAll(database, "a.txt", &result).empty());
    EXPECT_EQ(result, ResourceErrorLoadFailed);
    // Even from cursor 1 a failed build yields no names, and NumFiles stays 0.
    unsigned cursor = 1;
    EXPECT_EQ(database.NextFileName(&cursor), nullptr);
    EXPECT_EQ(database.NumFiles(), 0u);
  }
}

// Tables that pass the build, but a file in them cannot be read: that read fails with 0x8005, hands out
// no buffer, and the other file still reads.
TEST(tarviDatabase, CorruptEntriesFailTheirReadWith8005) {
  TempFolder work;
  const SmallArchive good = packSmall(work);
  struct Case {
    const char* name;
    std::function<void(SmallArchive&)> corrupt;
  };
  const Case cases[] = {
      {"id at the count", [](SmallArchive& a) { a.put16(a.node(a.nodeOf("a.txt")) + 2, 3); }},
      {"id 0xFFFF", [](SmallArchive& a) { a.put16(a.node(a.nodeOf("a.txt")) + 2, 0xFFFF); }},
      {"id 0", [](SmallArchive& a) { a.put16(a.node(a.nodeOf("a.txt")) + 2, 0); }},
      {"block of an unsupported version", [](SmallArchive& a) { a.bytes[a.u32(a.entry(1))] |= 1; }},
      {"original size larger than the block's",
       [](SmallArchive& a) { a.put32(a.entry(1) + 4, a.u32(a.entry(1) + 4) + 1); }},
      {"original size smaller than the block's",
       [](SmallArchive& a) { a.put32(a.entry(1) + 4, a.u32(a.entry(1) + 4) - 1); }},
      {"packed size one byte short",
       [](SmallArchive& a) { a.put32(a.entry(1) + 8, a.u32(a.entry(1) + 8) - 1); }},
      {"block header claiming more than the entry",
       [](SmallArchive& a) { a.bytes[a.u32(a.entry(1)) + 2] += 5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallArchive bad = good;
    c.corrupt(bad);
    work.write("bad.trvd", bad.bytes);
    tarviDatabase database((work / "bad.trvd").c_str());
    void* buffer = nullptr;
    unsigned size = 99;
    // A failed aligned read also leaves the buffer null.
    EXPECT_EQ(database.ReadFile("a.txt", &buffer, &size, 16), ResourceErrorLoadFailed);
    EXPECT_EQ(buffer, nullptr);
    // The tables still pass: only this entry fails, not the whole build.
    EXPECT_TRUE(database.IsBuidSuccess());
    uint16_t result = 0;
    // b.bin must still read; its bytes are rebuilt from seed 9.
    EXPECT_EQ(readAll(database, "dir/b.bin", &result), randomBytes(300, 9));
    EXPECT_EQ(result, ResourceErrorNone);
  }
}

TEST(tarviDatabase, EveryTruncationFailsTheBuild) {
  TempFolder work(TempFolder::memoryBase());
  const SmallArchive good = packSmall(work);
  testing::LogCapture log;  // keeps the expected failures out of the test output
  // Every prefix length from 0 up to one byte short of the archive must fail the build, whatever
  // field the cut lands in.
  for (size_t n = 0; n < good.bytes.size(); ++n) {
    work.write("cut.trvd", std::vector<uint8_t>(good.bytes.begin(), good.bytes.begin() + n));
    tarviDatabase database((work / "cut.trvd").c_str());
    database.Build();
    EXPECT_FALSE(database.IsBuidSuccess()) << "prefix length " << n;
  }
}

}  // namespace
}  // namespace tarvi
