// LzCompressor against the plain reference compressor (tests/support/lz_reference_compressor.h): the same
// block, byte for byte, on generated inputs, on the LZ fixtures and on real model files, with one
// compressor's tables kept from input to input as the folder packer keeps them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/lz_block_walk.h"
#include "tests/support/lz_reference_compressor.h"
#include "tests/support/requirements.h"
#include "trvcore/archive/lz_block.h"
#include "trvcore/archive/lz_compressor.h"
#include "trvcore/archive/lz_decompress.h"

namespace tarvi {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Random bytes drawn from the first `alphabet` values: 256 gives incompressible data, small alphabets
// give many short matches and deep walks.
Bytes randomBytes(size_t n, unsigned alphabet, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random() % alphabet);
  return bytes;
}

Bytes text(const std::string& pattern, int count, int modulus) {
  std::string s;
  for (int i = 0; i < count; ++i) s += pattern + std::to_string(i % modulus) + ";";
  return Bytes(s.begin(), s.end());
}

// Copies from up to `reach` bytes back with small edits: every match form and length.
Bytes editedCopies(size_t n, size_t reach, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes = randomBytes(n, 256, seed);
  for (size_t i = 20000; i < n; ++i) {
    const size_t back = 1 + random() % std::min(reach, i);
    bytes[i] = static_cast<uint8_t>(bytes[i - back] + (random() % 61 == 0));
  }
  return bytes;
}

// Runs of every length from 1 to 300 of one byte, each after a few random bytes: walks that end on a
// candidate as long as the longest possible match (258) and runs just shorter and longer than it.
Bytes runsBetweenRandomBytes(unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes;
  for (unsigned length = 1; length <= 300; ++length) {
    for (int i = 0; i < 5; ++i) bytes.push_back(static_cast<uint8_t>(random()));
    bytes.insert(bytes.end(), length, static_cast<uint8_t>(length % 3));
  }
  return bytes;
}

struct GeneratedCase {
  const char* name;
  std::function<Bytes()> make;
};

void expectSameBlock(LzCompressor& compressor, testing::LzReferenceCompressor& reference,
                     const Bytes& input) {
  Bytes block(input.size() + 17);
  unsigned size = 0;
  ASSERT_EQ(compressor.Compress(input.data(), static_cast<unsigned>(input.size()), block.data(),
                                static_cast<unsigned>(block.size()), &size),
            kLzCompressOk);
  block.resize(size);
  const Bytes expected = reference.Compress(input);
  ASSERT_EQ(block.size(), expected.size());
  EXPECT_TRUE(block == expected) << "first difference at byte "
                                 << std::mismatch(block.begin(), block.end(), expected.begin()).first
                                        - block.begin();
  Bytes back(input.size());
  ASSERT_EQ(LzDecompress(block.data(), size, back.data(), static_cast<unsigned>(back.size())), kLzOk);
  EXPECT_TRUE(back == input);
}

TEST(LzCompressorOracle, GeneratedInputsGiveTheReferenceBlocks) {
  const GeneratedCase cases[] = {
      {"one byte", [] { return Bytes(1, 0x41); }},
      {"12 equal bytes (stored)", [] { return Bytes(12, 0x41); }},
      {"13 equal bytes", [] { return Bytes(13, 0x41); }},
      {"100 equal bytes", [] { return Bytes(100, 0x41); }},
      {"a run of 100000", [] { return Bytes(100000, 0); }},
      {"period 2", [] { return text("", 3000, 2); }},
      {"random, 300 bytes (stored)", [] { return randomBytes(300, 256, 1); }},
      {"random, 70000 bytes (stored)", [] { return randomBytes(70000, 256, 2); }},
      {"alphabet of 2", [] { return randomBytes(50000, 2, 3); }},
      {"alphabet of 4", [] { return randomBytes(200000, 4, 4); }},
      {"alphabet of 16", [] { return randomBytes(300000, 16, 5); }},
      {"joint names", [] { return text("<node id=\"joint", 3000, 97); }},
      {"names with few values", [] { return text("Bip01_", 20000, 11); }},
      {"copies within 3000", [] { return editedCopies(70000, 3000, 6); }},
      {"copies within 1 MiB", [] { return editedCopies(1500000, 1u << 20, 7); }},
      // Slots of the first 2 MiB taken over; copies from just inside and just outside the window.
      {"copies past the window", [] { return editedCopies(2600000, (1u << 21) + 100000, 8); }},
      {"runs of 1 to 300 bytes", [] { return runsBetweenRandomBytes(9); }},
      // The longest possible match is n - 8 - pos up to 258: equal bytes of lengths around 258 + 8 + 1.
      {"266 equal bytes", [] { return Bytes(266, 0x41); }},
      {"267 equal bytes", [] { return Bytes(267, 0x41); }},
      {"268 equal bytes", [] { return Bytes(268, 0x41); }},
      {"269 equal bytes", [] { return Bytes(269, 0x41); }},
      {"a 258-byte block repeated, one byte changed per copy",
       [] {
         Bytes bytes = randomBytes(258, 256, 10);
         for (unsigned copy = 1; copy < 40; ++copy) {
           bytes.insert(bytes.end(), bytes.end() - 258, bytes.end());
           bytes[bytes.size() - 1 - copy * 6] ^= 0x5A;
         }
         return bytes;
       }},
      // Inputs of the window's length and one byte either side: the first slot taken over, or not.
      {"window - 1 bytes of copies", [] { return editedCopies((1u << 21) - 1, 1u << 21, 11); }},
      {"window + 1 bytes of copies", [] { return editedCopies((1u << 21) + 1, 1u << 21, 12); }},
  };
  LzCompressor compressor;
  testing::LzReferenceCompressor reference;
  for (const GeneratedCase& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameBlock(compressor, reference, c.make());
  }
}

// Every fixture of the LZ tests, as bytes and (for the blocks) decoded.
TEST(LzCompressorOracle, FixturesGiveTheReferenceBlocks) {
  const fs::path folder = fs::path(TRV_FIXTURES_DIR) / "lz_block";
  LzCompressor compressor;
  testing::LzReferenceCompressor reference;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const Bytes block = readFile(entry.path());
    expectSameBlock(compressor, reference, block);
    LzHeader header;
    unsigned header_size = 0;
    if (LzDecodeHeader(&header, block.data(), static_cast<unsigned>(block.size()), &header_size) != kLzOk
        || header.uncompressed_size == 0 || header.uncompressed_size > (1u << 20)) {
      continue;
    }
    Bytes decoded(header.uncompressed_size);
    if (LzDecompress(block.data(), static_cast<unsigned>(block.size()), decoded.data(),
                     static_cast<unsigned>(decoded.size()))
        == kLzOk) {
      expectSameBlock(compressor, reference, decoded);
    }
  }
  EXPECT_GE(files, 7);
}

// Every file of the test models' COLLADA, FBX, OBJ and X folders (the folders the packer's benchmark
// packs): text and binary documents, their textures and a zipped document (incompressible).
TEST(LzCompressorOracle, ModelFilesGiveTheReferenceBlocks) {
  const fs::path models = "/usr/share/assimp/models";
  std::error_code error;
  if (!fs::is_directory(models / "Collada", error)) TRV_SKIP_OR_FAIL("assimp-testmodels not installed");
  std::vector<fs::path> paths;
  for (const char* folder : {"Collada", "FBX", "OBJ", "X"}) {
    for (const auto& entry : fs::recursive_directory_iterator(models / folder)) {
      if (entry.is_regular_file() && entry.file_size() > 0) paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_GE(paths.size(), 100u);
  LzCompressor compressor;
  testing::LzReferenceCompressor reference;
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    expectSameBlock(compressor, reference, readFile(path));
  }
}

}  // namespace
}  // namespace tarvi
