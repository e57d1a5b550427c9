// The ETC2 encoders' bytes pinned by digest: efforts 2..4 of the transcoder (RGB and RGBA) and every effort
// of the searching block encoder must give exactly the bytes they gave when these rows were taken. Print
// the measured rows with
//   build/bin/trv_tests --gtest_filter='Etc2StableBytes.*' | grep "^    {"
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pvrtex/etc2_block.h"
#include "platform/pvrtex/transcoder.h"
#include "tests/platform/pvrtex/synthetic_images.h"

namespace tarvi::pvrtex {
namespace {

using testing::Image;
using testing::makeImage;

// 64-bit FNV-1a of a byte string.
uint64_t digest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
  return h;
}

// 60 x 44 texels: whole blocks and, on the right and bottom, blocks that overhang the edge.
constexpr uint32_t kWidth = 60, kHeight = 44;

struct TranscodeRow {
  const char* image;
  uint64_t format;
  int effort;
  uint64_t digest;
};

// clang-format off
const TranscodeRow kTranscodeRows[] = {
    {"gradient", 22, 2, 0x8CDF2249965C3F8Eull},
    {"gradient", 22, 3, 0x8CDF2249965C3F8Eull},
    {"gradient", 22, 4, 0x8CDF2249965C3F8Eull},
    {"gradient", 23, 2, 0xCE3D633ADFCE4290ull},
    {"gradient", 23, 3, 0xCE3D633ADFCE4290ull},
    {"gradient", 23, 4, 0xCE3D633ADFCE4290ull},
    {"waves", 22, 2, 0x2236F015E6409B14ull},
    {"waves", 22, 3, 0x2236F015E6409B14ull},
    {"waves", 22, 4, 0x2236F015E6409B14ull},
    {"waves", 23, 2, 0x90A93ECDBF579CD6ull},
    {"waves", 23, 3, 0xCE04A810429C775Cull},
    {"waves", 23, 4, 0x92F0EC01873834EFull},
    {"noise", 22, 2, 0x668503256B6003F9ull},
    {"noise", 22, 3, 0x1CBE2C980F724A84ull},
    {"noise", 22, 4, 0x16207AD10A386201ull},
    {"noise", 23, 2, 0x540DBD4DB600DB2Bull},
    {"noise", 23, 3, 0x3312BD360071648Full},
    {"noise", 23, 4, 0x68CDBDCF7C3CFC3Full},
    {"edges", 22, 2, 0x318DCBAC5FEDFF6Full},
    {"edges", 22, 3, 0xCD7AEFBD11F1424Aull},
    {"edges", 22, 4, 0xCD7AEFBD11F1424Aull},
    {"edges", 23, 2, 0xE77556ED9F5A0191ull},
    {"edges", 23, 3, 0x91D605B4CB5CE2D4ull},
    {"edges", 23, 4, 0x91D605B4CB5CE2D4ull},
    {"alpha", 22, 2, 0x46293FFC3B441E02ull},
    {"alpha", 22, 3, 0x46293FFC3B441E02ull},
    {"alpha", 22, 4, 0x46293FFC3B441E02ull},
    {"alpha", 23, 2, 0xD5705B9BB2CB19BBull},
    {"alpha", 23, 3, 0x1B7FA7E7F2913F85ull},
    {"alpha", 23, 4, 0x2EEC74DCD2DFCEE5ull},
};
// clang-format on

// Transcodes each row's image and compares the digest of the output with the row's.
void expectTranscodeDigests(const TranscodeRow* rows, size_t count) {
  for (const TranscodeRow& row : std::span(rows, count)) {
    const Image im = makeImage(row.image, kWidth, kHeight);
    TranscodeJob job;
    job.width = im.width;
    job.height = im.height;
    job.pixels = im.rgba;
    job.target = PixelType(row.format);
    job.quality = row.effort;
    job.threads = 2;
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(job.run(out, &error)) << error;
    const uint64_t got = digest(out);
    std::printf("    {\"%s\", %llu, %d, 0x%016llXull},\n", row.image,
                static_cast<unsigned long long>(row.format), row.effort,
                static_cast<unsigned long long>(got));
    EXPECT_EQ(got, row.digest) << row.image << " format " << row.format << " effort " << row.effort;
  }
}

TEST(Etc2StableBytes, TranscoderEffortsTwoToFour) {
  expectTranscodeDigests(kTranscodeRows, std::size(kTranscodeRows));
}

// The fast path of effort 1: its bytes change only when the fast path is changed on purpose (then these
// rows and the effort 1 rows of the PSNR table are taken again). Its SSE2 and plain forms (a build with
// TRV_NO_SIMD) must both give these bytes.
// clang-format off
const TranscodeRow kFastPathRows[] = {
    {"gradient", 22, 1, 0x872EACC8A649522Aull},
    {"waves", 22, 1, 0xC14B8DB7AC672F4Eull},
    {"noise", 22, 1, 0xA2E476907D3690F4ull},
    {"edges", 22, 1, 0x4610B0AFF0A8BAB3ull},
    {"alpha", 22, 1, 0xFD71865DD9C07D96ull},
    {"alpha", 23, 1, 0xFD9D8AF6D6A1C439ull},
};
// clang-format on

TEST(Etc2StableBytes, FastPathOfEffortOne) {
  expectTranscodeDigests(kFastPathRows, std::size(kFastPathRows));
}

// The searching encoder at the lowest effort, block by block over the image (edge blocks repeating it).
struct BlockRow {
  const char* image;
  uint64_t digest;
};

// clang-format off
const BlockRow kSearchedEffortOneRows[] = {
    {"gradient", 0x872EACC8A649522Aull},
    {"waves", 0xC14B8DB7AC672F4Eull},
    {"noise", 0x658A633E0BEDE15Bull},
    {"edges", 0xF0DA0FCD0CC5B8BFull},
    {"alpha", 0xFD71865DD9C07D96ull},
};
// clang-format on

TEST(Etc2StableBytes, SearchingEncoderAtEffortOne) {
  for (const BlockRow& row : kSearchedEffortOneRows) {
    const Image im = makeImage(row.image, kWidth, kHeight);
    std::vector<uint8_t> out;
    uint8_t texels[64], bytes[8];
    for (uint32_t by = 0; by < (kHeight + 3) / 4; ++by)
      for (uint32_t bx = 0; bx < (kWidth + 3) / 4; ++bx) {
        for (uint32_t p = 0; p < 16; ++p) {
          const uint32_t x = (bx * 4 + p % 4) % kWidth, y = (by * 4 + p / 4) % kHeight;
          for (int c = 0; c < 4; ++c) texels[4 * p + c] = im.rgba[(size_t{y} * kWidth + x) * 4 + c];
        }
        encodeEtc2RgbBlockSearched(texels, 1).toBytes(bytes);
        out.insert(out.end(), bytes, bytes + 8);
      }
    const uint64_t got = digest(out);
    std::printf("    {\"%s\", 0x%016llXull},\n", row.image, static_cast<unsigned long long>(got));
    EXPECT_EQ(got, row.digest) << row.image;
  }
}

}  // namespace
}  // namespace tarvi::pvrtex
