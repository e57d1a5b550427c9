// The resource creator's textures: the in-memory image, reuse, resizing, races and failures.
#include "trvcore/render/tarviResourceCreator.h"

#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gl/gl_enums.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

class ResourceCreatorTexture : public ::testing::Test {
 protected:
  // Each test gets a fresh registry; TearDown deletes it, so no texture outlives a test.
  void SetUp() override { tarviResourceManager::Create(); }
  void TearDown() override { delete tarviResourceManager::Instance(); }
  static tarviResourceCreator& Creator() { return *tarviResourceCreator::Instance(); }
};

TEST_F(ResourceCreatorTexture, PixelsBecomeAOneLevelKtxImageWithPaddedRows) {
  // 3 x 2 RGB: rows of 9 bytes padded to 12, image size 24, 92 bytes in all.
  std::vector<uint8_t> pixels(24);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(0xA0 + i);
  const uint8_t header[68] = {
      0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A,  // identifier
      0x01, 0x02, 0x03, 0x04,                                                  // endianness
      0x01, 0x14, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                          // glType, glTypeSize
      0x07, 0x19, 0x00, 0x00, 0x51, 0x80, 0x00, 0x00, 0x51, 0x80, 0x00, 0x00,  // GL_RGB, GL_RGB8 twice
      0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 3 x 2 x 1
      0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // elements, faces, levels
      0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00,                          // no key/value, 24 bytes
  };
  std::size_t size = 0;
  // MakeTextureImage writes the total image size through its last argument.
  MallocBytes image = MakeTextureImage(3, 2, kGlRgb, kGlUnsignedByte, pixels.data(), &size);
  ASSERT_EQ(size, 92u);
  std::vector<uint8_t> expected(header, header + 68);
  expected.insert(expected.end(), pixels.begin(), pixels.end());
  EXPECT_EQ(std::vector<uint8_t>(image.get(), image.get() + size), expected);

  // The last argument false keeps the unsigned-byte type, while true gives half-float, as the
  // "half" request below shows.
  tarviTexture* texture = Creator().CreateTexture("rgb", pixels.data(), 3, 2, kGlRgb, false);
  ASSERT_NE(texture, nullptr);
  ASSERT_TRUE(texture->WaitBuild());
  EXPECT_EQ(texture->ReferenceCount(), 1);  // the registry's
  EXPECT_EQ(texture->GetTextureWidth(), 3u);
  EXPECT_EQ(texture->GetTextureHeight(), 2u);
  EXPECT_EQ(texture->GetFormat(), 0x8051u);  // the image's sized format
  EXPECT_EQ(texture->GetType(), kGlUnsignedByte);
  EXPECT_EQ(texture->GetNumMips(), 1u);
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource("rgb", ResourceTypeTexture, 1), texture);

  // The same request again is the same texture with its image, one reference more.
  EXPECT_EQ(Creator().CreateTexture("rgb", pixels.data(), 3, 2, kGlRgb, false), texture);
  EXPECT_EQ(texture->ReferenceCount(), 2);
  EXPECT_EQ(texture->GetFormat(), 0x8051u);  // not resized into a blank one

  tarviTexture* half = Creator().CreateTexture("half", pixels.data(), 1, 1, kGlRgba, true);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->GetType(), kGlHalfFloat);
}

TEST_F(ResourceCreatorTexture, ReuseAddsAReferenceAndAnotherSizeResizes) {
  // Null pixels make a blank texture of the requested format and size.
  tarviTexture* blank = Creator().CreateTexture("target", nullptr, 8, 8, kGlRgba, false);
  ASSERT_NE(blank, nullptr);
  EXPECT_TRUE(blank->WaitBuild());
  EXPECT_EQ(blank->ReferenceCount(), 1);
  EXPECT_EQ(blank->GetFormat(), kGlRgba);
  EXPECT_EQ(blank->GetType(), kGlUnsignedByte);
  EXPECT_EQ(Creator().CreateTexture("target", nullptr, 8, 8, kGlRgba, false), blank);
  EXPECT_EQ(blank->ReferenceCount(), 2);
  const struct {
    uint32_t width, height, format;
  } requests[] = {{16, 8, kGlRgba}, {16, 4, kGlRgba}, {16, 4, kGlRgb}};
  int references = 2;
  for (const auto& r : requests) {
    EXPECT_EQ(Creator().CreateTexture("target", nullptr, r.width, r.height, r.format, false), blank);
    EXPECT_EQ(blank->ReferenceCount(), ++references);
    EXPECT_EQ(blank->GetTextureWidth(), r.width);
    EXPECT_EQ(blank->GetTextureHeight(), r.height);
    EXPECT_EQ(blank->GetFormat(), r.format);
  }
}

TEST_F(ResourceCreatorTexture, FailuresGiveAFailedTextureOrNull) {
  const uint8_t pixels[16] = {};
  // An unknown format still registers a texture, but its build fails and leaves an error code.
  tarviTexture* unknown = Creator().CreateTexture("unknown", pixels, 2, 2, 0x1234, false);
  ASSERT_NE(unknown, nullptr);  // registered, without an image
  EXPECT_FALSE(unknown->WaitBuild());
  EXPECT_EQ(unknown->GetErrorCode(), 0x800Au);
  // For a blank texture the error code is already set when CreateTexture returns, without waiting
  // for a build.
  tarviTexture* blank = Creator().CreateTexture("unknown blank", nullptr, 2, 2, 0x1234, false);
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->GetErrorCode(), 0x800Au);

  const std::string tooLong(5000, 'n');  // no registry key can hold it
  EXPECT_EQ(Creator().CreateTexture(tooLong.c_str(), nullptr, 2, 2, kGlRgba, false), nullptr);
  EXPECT_EQ(Creator().CreateTexture(nullptr, nullptr, 2, 2, kGlRgba, false), nullptr);
  // Past 4 GiB of image data: refused before any allocation.
  EXPECT_EQ(Creator().CreateTexture("huge", pixels, 0x10000, 0x10000, kGlRgba, false), nullptr);
  EXPECT_EQ(tarviResourceManager::Instance()->FindResource("huge", ResourceTypeTexture, 1), nullptr);
}

TEST_F(ResourceCreatorTexture, RacingThreadsGetOneTexturePerName) {
  constexpr int kThreads = 8;
  const uint8_t pixels[16] = {1, 2, 3, 4};
  std::vector<tarviTexture*> got(kThreads, nullptr);
  // The barrier releases all eight threads together, so their requests overlap as much as the
  // scheduler allows.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[static_cast<std::size_t>(t)] =
          Creator().CreateTexture("race", t % 2 == 0 ? pixels : nullptr, 2, 2, kGlRgba, false);
    });
  }
  for (std::thread& thread : threads) thread.join();
  tarviResource* registered = tarviResourceManager::Instance()->FindResource("race", ResourceTypeTexture, 1);
  ASSERT_NE(registered, nullptr);
  for (tarviTexture* texture : got) EXPECT_EQ(texture, registered);
  // The registry's reference plus seven reused requests make eight, the thread count.
  EXPECT_EQ(registered->ReferenceCount(), kThreads);  // the registry's and one per reused request
}

}  // namespace
}  // namespace tarvi
