// LzDecompress: the error table, every truncation in exact-size buffers, and agreement with the stepwise
// decoder on damaged blocks.
#include "trvcore/archive/lz_decompress.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/lz_block_walk.h"
#include "trvcore/archive/detail/lz_decompress_stepwise.h"
#include "trvcore/archive/lz_compressor.h"

namespace tarvi {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::compressBlock;

// Decodes into a fresh heap buffer of exactly dst_size bytes, so AddressSanitizer sees any overrun.
int decode(const Bytes& block, size_t dst_size) {
  const Bytes in(block);  // exact-size copy of the input too
  Bytes out(dst_size);
  return LzDecompress(in.empty() ? nullptr : in.data(), static_cast<unsigned>(in.size()),
                      out.empty() ? nullptr : out.data(), static_cast<unsigned>(dst_size));
}

uint8_t byteOf(uint32_t v, int i) {
  return static_cast<uint8_t>(v >> (8 * i));
}

// Block of 100 'A's: header, control 0x80000002, literal, 4-byte match (offset 1, length 91), 8 literals.
Bytes hundredAs(uint32_t match_word = 1u * 2048 + 88 * 8 + 7) {
  Bytes b = {0x00, 100, 24, 0x02, 0x00, 0x00, 0x80, 0x41};
  for (int i = 0; i < 4; ++i) b.push_back(byteOf(match_word, i));
  b.insert(b.end(), 8, 0x41);
  b.insert(b.end(), 4, 0x00);
  return b;
}

TEST(LzDecompress, ErrorTable) {
  struct Case {
    std::string name;
    Bytes block;
    size_t dst;
    int expected;
  };
  Bytes truncated = hundredAs();
  truncated.pop_back();
  Bytes trailing = hundredAs();
  trailing.push_back(0);
  Bytes trailing_counted = hundredAs();  // a byte after the end marker, counted in the block size
  trailing_counted[2] = 25;
  trailing_counted.push_back(0);
  Bytes marker = hundredAs();
  marker[23] = 1;
  Bytes missing_marker = hundredAs();
  missing_marker.resize(20);
  missing_marker[2] = 20;
  Bytes version = hundredAs();
  version[0] = 0x01;
  Bytes bad_width = hundredAs();
  bad_width[0] = 0x10;  // W = 3
  Bytes upper_bits = {0x38, 1, 0, 0, 0, 0, 0, 0, 0,
                      18,   0, 0, 0, 1, 0, 0, 0, 0x41};  // W = 8, block size > 2^32
  const Case cases[] = {
      {"valid compressed block", hundredAs(), 100, kLzOk},
      {"valid stored block", {0x80, 1, 4, 0x41}, 1, kLzOk},
      {"stored block with 8-byte sizes",
       {0x38 | 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0, 0x41},
       1,
       kLzOk},
      {"empty stored block", {0x80, 0, 3}, 0, kLzOk},
      {"empty input", {}, 0, kLzSizeMismatch},
      {"header cut short", {0x08, 1, 0, 6}, 1, kLzSizeMismatch},
      {"width of 3 bytes", bad_width, 100, kLzCorrupt},
      {"version 1", version, 100, kLzUnsupportedVersion},
      {"block truncated by one byte", truncated, 100, kLzSizeMismatch},
      {"byte after the block", trailing, 100, kLzSizeMismatch},
      {"block size above 32 bits", upper_bits, 1, kLzSizeMismatch},
      {"destination one byte short", hundredAs(), 99, kLzSizeMismatch},
      {"destination one byte long", hundredAs(), 101, kLzSizeMismatch},
      {"block with a destination of 0", hundredAs(), 0, kLzSizeMismatch},
      {"stored sizes beyond the block", {0x80, 5, 4, 0x41}, 5, kLzCorrupt},
      {"stored sizes short of the block", {0x80, 1, 5, 0x41, 0x42}, 1, kLzCorrupt},
      {"match offset 0", hundredAs(0u * 2048 + 88 * 8 + 7), 100, kLzCorrupt},
      {"match before the output start", hundredAs(2u * 2048 + 88 * 8 + 7), 100, kLzCorrupt},
      {"match into the literal tail", hundredAs(1u * 2048 + 89 * 8 + 7), 100, kLzCorrupt},
      {"bytes after the end marker", trailing_counted, 100, kLzCorrupt},
      {"end marker not zero", marker, 100, kLzCorrupt},
      {"end marker missing", missing_marker, 100, kLzCorrupt},
      {"literals past the input", {0x00, 20, 11, 0x00, 0x00, 0x00, 0x80, 1, 2, 3, 4}, 20, kLzCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.block, c.dst), c.expected);
    Bytes out(c.dst);
    EXPECT_EQ(detail::LzDecompressStepwise(c.block.data(), static_cast<unsigned>(c.block.size()), out.data(),
                                           static_cast<unsigned>(c.dst)),
              c.expected);
  }
}

std::vector<Bytes> sampleInputs() {
  std::vector<Bytes> inputs;
  inputs.push_back(Bytes(100, 0x41));
  inputs.push_back({1, 2, 3, 4, 5});  // stored
  std::string text;
  for (int i = 0; i < 40; ++i) text += "node_" + std::to_string(i % 7) + " ";
  inputs.emplace_back(text.begin(), text.end());
  Bytes period(300);
  for (size_t i = 0; i < period.size(); ++i) period[i] = static_cast<uint8_t>(i % 3);
  inputs.push_back(period);
  return inputs;
}

// Every prefix of a valid block, in an exact-size buffer, fails: once as it is (the block size no longer
// fits), once with its block-size field rewritten to the prefix length, so the payload itself runs out.
TEST(LzDecompress, RejectsEveryTruncation) {
  for (const Bytes& input : sampleInputs()) {
    const Bytes whole = compressBlock(input);
    ASSERT_EQ(decode(whole, input.size()), kLzOk);
    const unsigned width = ((whole[0] >> 3) & 7u) + 1;
    for (size_t n = 0; n < whole.size(); ++n) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
      EXPECT_NE(decode(cut, input.size()), kLzOk) << "prefix " << n << " of " << whole.size();
      if (n < 1 + 2 * width) continue;
      Bytes relabelled = cut;
      for (unsigned i = 0; i < width; ++i) relabelled[1 + width + i] = static_cast<uint8_t>(n >> (8 * i));
      EXPECT_NE(decode(relabelled, input.size()), kLzOk) << "relabelled prefix " << n;
    }
  }
}

Bytes fixture(const char* name) {
  std::ifstream in(std::filesystem::path(TRV_FIXTURES_DIR) / "lz_block" / name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A control word of value 1 is a match flag (bit 0) with no guard bit above it: after the match the
// control value is 0, so everything up to the end is literals. Both loops read it so.
TEST(LzDecompress, AControlWordOfOneIsAMatchFlag) {
  const Bytes block = fixture("control_word_one.lzb");
  ASSERT_EQ(block.size(), 77u);
  Bytes expected;
  for (uint8_t b = 0x41; b <= 0x5F; ++b) expected.push_back(b);
  expected.insert(expected.end(), 3, 0x5F);  // offset 1, length 3
  expected.insert(expected.end(), 30, 'x');
  Bytes fast(64), stepwise(64);
  EXPECT_EQ(LzDecompress(block.data(), 77, fast.data(), 64), kLzOk);
  EXPECT_EQ(detail::LzDecompressStepwise(block.data(), 77, stepwise.data(), 64), kLzOk);
  EXPECT_EQ(fast, expected);
  EXPECT_EQ(stepwise, expected);
}

// Damaged blocks: the fast decoder gives the stepwise decoder's result and output for each, and neither
// touches memory outside the two buffers.
TEST(LzDecompress, AgreesWithTheStepwiseDecoderOnDamagedBlocks) {
  std::mt19937 random(17);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "Bip01_" + std::to_string(random() % 50) + "|";
  const Bytes names(text.begin(), text.end());
  struct Source {
    Bytes block;
    size_t size;
  };
  const Source sources[] = {{compressBlock(names), names.size()}, {fixture("control_word_one.lzb"), 64}};
  for (const Source& source : sources) {
    SCOPED_TRACE(source.size);
    int disagreements = 0, successes = 0;
    for (int round = 0; round < 3000; ++round) {
      Bytes damaged = source.block;
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int f = 0; f < flips; ++f) {
        damaged[3 + random() % (damaged.size() - 3)] ^= static_cast<uint8_t>(1u << (random() % 8));
      }
      Bytes fast(source.size, 0xAA), stepwise(source.size, 0xAA);
      const int a = LzDecompress(damaged.data(), static_cast<unsigned>(damaged.size()), fast.data(),
                                 static_cast<unsigned>(fast.size()));
      const int b = detail::LzDecompressStepwise(damaged.data(), static_cast<unsigned>(damaged.size()),
                                                 stepwise.data(), static_cast<unsigned>(stepwise.size()));
      if (a != b || (a == kLzOk && fast != stepwise)) ++disagreements;
      if (a == kLzOk) ++successes;
    }
    EXPECT_EQ(disagreements, 0);
    EXPECT_GT(successes, 0);  // some flips hit literals only: the check above compared real output too
  }
}

// Small blocks of every length, rich in matches of all offsets right up to the literal tail, each
// decoded into an exact-size buffer: the wide copies near the output end stay inside it.
TEST(LzDecompress, RoundTripsShortBlocksIntoExactBuffers) {
  std::mt19937 random(23);
  LzCompressor compressor;
  int failures = 0, compressed = 0;
  for (size_t n = 13; n < 700; ++n) {
    for (int variant = 0; variant < 3; ++variant) {
      Bytes input(n);
      for (size_t i = 0; i < n; ++i) {
        const size_t back = 1 + random() % (variant == 0 ? 4 : variant == 1 ? 24 : 200);
        input[i] = i >= back && random() % 8 != 0 ? input[i - back] : static_cast<uint8_t>(random());
      }
      Bytes block(n + 17);
      unsigned size = 0;
      ASSERT_EQ(compressor.Compress(input.data(), static_cast<unsigned>(n), block.data(),
                                    static_cast<unsigned>(block.size()), &size),
                kLzCompressOk);
      block.resize(size);
      compressed += (block[0] & 0x80) == 0;
      Bytes out(n);
      if (LzDecompress(block.data(), size, out.data(), static_cast<unsigned>(n)) != kLzOk || out != input) {
        ++failures;
      }
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_GT(compressed, 1000);
}

// The fuzz seeds and every input a fuzzer found (tests/fixtures/lz_block): each decodes like the
// stepwise decoder into a buffer of its claimed size, and round-trips as plain data.
TEST(LzDecompress, FixturesDecodeSafelyAndRoundTrip) {
  const std::filesystem::path folder = std::filesystem::path(TRV_FIXTURES_DIR) / "lz_block";
  int files = 0;
  LzCompressor compressor;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const Bytes block = fixture(entry.path().filename().c_str());
    ++files;
    const size_t claimed = block.size() > 2 ? block[1] : 0;  // every fixture has 1-byte size fields
    Bytes fast(claimed), stepwise(claimed);
    const int a = LzDecompress(block.data(), static_cast<unsigned>(block.size()), fast.data(),
                               static_cast<unsigned>(claimed));
    const int b = detail::LzDecompressStepwise(block.data(), static_cast<unsigned>(block.size()),
                                               stepwise.data(), static_cast<unsigned>(claimed));
    EXPECT_EQ(a, b);
    if (a == kLzOk) {
      EXPECT_EQ(fast, stepwise);
    }
    for (const Bytes& data : {block, fast}) {
      if (data.empty()) continue;
      Bytes packed(data.size() + 17), back(data.size());
      unsigned size = 0;
      ASSERT_EQ(compressor.Compress(data.data(), static_cast<unsigned>(data.size()), packed.data(),
                                    static_cast<unsigned>(packed.size()), &size),
                kLzCompressOk);
      packed.resize(size);
      ASSERT_EQ(LzDecompress(packed.data(), size, back.data(), static_cast<unsigned>(back.size())), kLzOk);
      EXPECT_EQ(back, data);
    }
  }
  EXPECT_GE(files, 7);
}

}  // namespace
}  // namespace tarvi
