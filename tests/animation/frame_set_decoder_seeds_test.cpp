// The fuzz seeds of the animation-block and skeleton-blob targets: blocks compiled in both encodings and
// the blob of their skeleton, kept in tests/fixtures. Each must pass its check; the files must hold what the
// compiler and blob writer produce now (TRV_WRITE_FIXTURES=1 rewrites them).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "animation/animation_block.h"
#include "animation/animation_compiler.h"
#include "animation/frame_set_decoder.h"
#include "tests/support/animation_block_goldens.h"
#include "tests/support/stored_fixture.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

TEST(FrameSetDecoderSeeds, FixturesAreCheckedCompiledBlocks) {
  // Three joints, two user channels (the fuzz target's skeleton); a 150-frame clip over three sets.
  EditableSkeleton skeleton = testing::golden_detail::ChainSkeleton(3, 2);
  EditableAnimation animation = testing::golden_detail::Frames(150);
  for (uint32_t j = 0; j < 3; ++j) {
    JointTrack track = testing::golden_detail::Track(j);
    for (int k = 0; k < 150; k += 7 + static_cast<int>(j)) {
      const float t = 0.25f * static_cast<float>(k), a = 0.02f * static_cast<float>(k);
      track.rotationKeys.push_back({t, std::sin(a) * 0.5f, 0.0f, 0.0f, std::cos(a)});
      track.translationKeys.push_back({t, a, 1.0f, -a, 0.0f});
    }
    track.scaleKeys = {{0.0f, 2.0f, 2.0f, 2.0f, 0.0f}};
    track.weight = j == 2 ? 0.5f : 1.0f;
    animation.jointTracks.push_back(track);
  }
  for (uint32_t u = 0; u < 2; ++u) {
    UserChannelTrack track;
    track.nodeNameHash = 0x200u + u;
    track.channelNameHash = 0x300u + u;
    track.weight = 1.0f;
    track.keys = {{0.0f, 0.0f, 0, 0, 0}, {10.0f, 1.0f, 0, 0, 0}, {37.25f, 0.25f, 0, 0, 0}};
    animation.userChannelTracks.push_back(track);
  }
  std::vector<uint8_t> blob;
  ASSERT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&blob, &skeleton));
  std::string error;
  ASSERT_TRUE(CheckSkeletonBlob(blob, &error)) << error;
  testing::MatchOrWriteFixture(std::string(TRV_FIXTURES_DIR) + "/skeleton_blob/three_joints.blob", blob);
  for (bool packed : {false, true}) {
    CompressionSettings settings;
    if (packed) {
      settings.rotationType = settings.translationType = COMPRESSION_TYPE_BITPACKED;
      settings.scaleType = settings.userChannelType = COMPRESSION_TYPE_BITPACKED;
    }
    ByteBuffer buffer;
    ASSERT_TRUE(CompileAnimation(&buffer, animation, skeleton, settings, true, 3e-4f, nullptr, 0));
    const std::vector<uint8_t> block(buffer.Data(), buffer.Data() + buffer.Size());
    ASSERT_TRUE(CheckAnimationBlock(block, blob, kFrameSetTransferLimit + kEvaluatorSpareBytes, &error))
        << error;
    testing::MatchOrWriteFixture(
        std::string(TRV_FIXTURES_DIR) + "/animation_block/" + (packed ? "packed.block" : "default.block"),
        block);
  }
}

}  // namespace
}  // namespace tarvi
