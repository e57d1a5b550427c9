// Mesa's ETC2 and EAC decoders against ours, block for block: random block bits reach every mode
// (individual, differential, T, H, planar) and every EAC table and multiplier; the fast path's blocks
// (effort 1) of synthetic images are checked too.
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pvrtex/etc2_block.h"
#include "platform/pvrtex/pixel_type.h"
#include "platform/pvrtex/transcoder.h"
#include "tests/platform/pvrtex/synthetic_images.h"
#include "tests/support/gl_test_context.h"

namespace tarvi {
namespace {

using EtcOnMesa = testing::GlContextTest;

constexpr uint32_t kSize = 128;  // 32 x 32 = 1024 blocks

// Uploads kSize x kSize texels of compressed blocks, reads them back as RGBA8 and decodes the same blocks
// with our decoder; the two must agree exactly.
void expectMesaDecodesLikeUs(GLenum gl_format, uint64_t format, std::size_t block_bytes,
                             const std::vector<uint8_t>& blocks) {
  ASSERT_EQ(blocks.size(), (kSize / 4) * (kSize / 4) * block_bytes);

  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, gl_format, kSize, kSize, 0, static_cast<GLsizei>(blocks.size()),
                         blocks.data());
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  std::vector<uint8_t> mesa(kSize * kSize * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, mesa.data());
  glDeleteTextures(1, &texture);
  ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  std::vector<uint8_t> ours;
  std::string error;
  ASSERT_TRUE(pvrtex::decodeTexture(pvrtex::PixelType(format), kSize, kSize, blocks, ours, &error)) << error;
  ASSERT_EQ(ours.size(), mesa.size());
  int mismatched_blocks = 0;
  for (uint32_t by = 0; by < kSize / 4; ++by) {
    for (uint32_t bx = 0; bx < kSize / 4; ++bx) {
      bool same = true;
      for (uint32_t y = by * 4; y < by * 4 + 4; ++y) {
        for (uint32_t x = bx * 4; x < bx * 4 + 4; ++x) {
          for (uint32_t c = 0; c < 4; ++c) {
            const std::size_t i = (static_cast<std::size_t>(y) * kSize + x) * 4 + c;
            same = same && ours[i] == mesa[i];
          }
        }
      }
      if (!same && mismatched_blocks++ < 3) {
        const std::size_t offset = (static_cast<std::size_t>(by) * (kSize / 4) + bx) * block_bytes;
        std::string bytes;
        for (std::size_t k = 0; k < block_bytes; ++k) bytes += std::to_string(blocks[offset + k]) + " ";
        ADD_FAILURE() << "block (" << bx << ", " << by << ") bytes " << bytes;
      }
    }
  }
  EXPECT_EQ(mismatched_blocks, 0);
}

std::vector<uint8_t> randomBlocks(std::size_t block_bytes, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> blocks((kSize / 4) * (kSize / 4) * block_bytes);
  for (uint8_t& b : blocks) b = static_cast<uint8_t>(random());
  return blocks;
}

TEST_F(EtcOnMesa, RandomEtc2RgbBlocksDecodeIdentically) {
  expectMesaDecodesLikeUs(GL_COMPRESSED_RGB8_ETC2, pvrtex::kFormatETC2RGB, 8, randomBlocks(8, 1));
  expectMesaDecodesLikeUs(GL_COMPRESSED_RGB8_ETC2, pvrtex::kFormatETC2RGB, 8, randomBlocks(8, 2));
}

TEST_F(EtcOnMesa, RandomEtc2RgbaBlocksDecodeIdentically) {
  expectMesaDecodesLikeUs(GL_COMPRESSED_RGBA8_ETC2_EAC, pvrtex::kFormatETC2RGBA, 16, randomBlocks(16, 3));
  expectMesaDecodesLikeUs(GL_COMPRESSED_RGBA8_ETC2_EAC, pvrtex::kFormatETC2RGBA, 16, randomBlocks(16, 4));
}

// The fast path's blocks of an image of four bands (noise, edges, waves, alpha), which between them hold
// blocks of every mode (checked, so that the comparison reaches each one).
TEST_F(EtcOnMesa, FastPathBlocksDecodeIdentically) {
  pvrtex::testing::Image im{kSize, kSize, {}};
  for (const char* kind : {"noise", "edges", "waves", "alpha"}) {
    const pvrtex::testing::Image band = pvrtex::testing::makeImage(kind, kSize, kSize / 4);
    im.rgba.insert(im.rgba.end(), band.rgba.begin(), band.rgba.end());
  }
  for (const auto& [gl_format, format, block_bytes] :
       {std::tuple{GLenum{GL_COMPRESSED_RGB8_ETC2}, pvrtex::kFormatETC2RGB, std::size_t{8}},
        std::tuple{GLenum{GL_COMPRESSED_RGBA8_ETC2_EAC}, pvrtex::kFormatETC2RGBA, std::size_t{16}}}) {
    pvrtex::TranscodeJob job;
    job.width = job.height = kSize;
    job.pixels = im.rgba;
    job.target = pvrtex::PixelType(format);
    job.quality = 1;
    std::vector<uint8_t> blocks;
    std::string error;
    ASSERT_TRUE(job.run(blocks, &error)) << error;
    bool seen[5] = {};
    for (std::size_t offset = block_bytes - 8; offset < blocks.size(); offset += block_bytes)
      seen[static_cast<int>(pvrtex::etc2BlockMode(pvrtex::Etc2RgbBlock::fromBytes(&blocks[offset])))] = true;
    for (int mode = 0; mode < 5; ++mode) EXPECT_TRUE(seen[mode]) << "no block of mode " << mode;
    expectMesaDecodesLikeUs(gl_format, format, block_bytes, blocks);
  }
}

}  // namespace
}  // namespace tarvi
