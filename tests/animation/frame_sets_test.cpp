#include "animation/frame_sets.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "animation/animation_block.h"
#include "animation/animation_compiler.h"
#include "tests/support/log_capture.h"

namespace tarvi {
namespace {

constexpr float kPeriod = 0.25f;

AnimKey Key(float time, float x, float y = 0.0f, float z = 0.0f, float w = 0.0f) {
  return AnimKey{time, x, y, z, w};
}

// A rotation key at frame f, a distinct quaternion per frame.
AnimKey TurnAt(int frame) {
  return Key(static_cast<float>(frame) * kPeriod, 0.6f, 0.0f, 0.0f, frame % 2 == 0 ? 0.8f : -0.8f);
}

EditableAnimation Clip(int frames, std::size_t joints = 1) {
  EditableAnimation animation;
  animation.period = kPeriod;
  animation.numFrames = frames;
  animation.jointTracks.resize(joints);
  for (JointTrack& track : animation.jointTracks) track.weight = 1.0f;
  return animation;
}

using Span = std::pair<uint32_t, uint32_t>;  // first frame, intra frame count

std::vector<Span> Spans(const std::vector<FrameSetRecord>& sets) {
  std::vector<Span> spans;
  for (const FrameSetRecord& set : sets) spans.emplace_back(set.startFrame, set.intraFrameCount);
  return spans;
}

std::vector<FrameSetRecord> Build(const EditableAnimation& animation, uint32_t limit = kFrameSetTransferLimit,
                                  const CompressionSettings& settings = {},
                                  const FrameSetPackings& packings = {}) {
  std::vector<FrameSetRecord> sets;
  EXPECT_TRUE(BuildFrameSets(&sets, animation, limit, settings, packings));
  return sets;
}

// The estimate of the first set of `animation` once it holds `intra` frames, each claiming one key of every
// animated rotation channel.
uint32_t EstimateWithKeys(const EditableAnimation& animation, uint32_t intra) {
  FrameSetRecord set;
  set.intraFrameCount = intra;
  set.jointData.resize(animation.jointTracks.size());
  FrameSetChannelCounts counts;
  for (std::size_t j = 0; j < animation.jointTracks.size(); ++j) {
    if (animation.jointTracks[j].rotationKeys.size() > 1) {
      ++counts.animated[0];
      set.jointData[j].intraKeyCount[0] = intra;
    }
  }
  return EstimateFrameSetSize(animation, set, counts, CompressionSettings{}, FrameSetPackings{});
}

TEST(BuildFrameSets, SetsCoverTheFramesAndTheLastFrameStandsAlone) {
  struct Case {
    int frames;
    bool animated;  // a rotation keyed on every frame
    std::vector<Span> expected;
  };
  const Case cases[] = {
      {0, true, {}},
      {1, true, {{0, 0}}},
      {2, true, {{0, 0}, {1, 0}}},
      {3, true, {{0, 1}, {2, 0}}},
      {5, true, {{0, 3}, {4, 0}}},
      {130, false, {{0, 128}, {129, 0}}},
      {131, false, {{0, 128}, {129, 0}, {130, 0}}},
      {300, false, {{0, 128}, {129, 128}, {258, 40}, {299, 0}}},
      {300, true, {{0, 128}, {129, 128}, {258, 40}, {299, 0}}},
  };
  for (const Case& c : cases) {
    EditableAnimation animation = Clip(c.frames);
    if (c.animated) {
      for (int f = 0; f < c.frames; ++f) animation.jointTracks[0].rotationKeys.push_back(TurnAt(f));
    } else {
      animation.jointTracks[0].rotationKeys = {TurnAt(0)};
    }
    const std::vector<FrameSetRecord> sets = Build(animation);
    EXPECT_EQ(Spans(sets), c.expected) << c.frames << " frames";
    for (const FrameSetRecord& set : sets) {
      ASSERT_EQ(set.jointData.size(), 1u);
      EXPECT_EQ(set.jointData[0].keyFlags[0].size(), set.intraFrameCount);
      // Every intra frame of a channel keyed on every frame claims its key.
      if (c.animated) {
        EXPECT_EQ(set.jointData[0].intraKeyCount[0], set.intraFrameCount);
      }
    }
  }
}

TEST(BuildFrameSets, EstimateAtTheLimitKeepsTheFrameOneByteOverGivesItBack) {
  EditableAnimation animation = Clip(20);
  for (int f = 0; f < 20; ++f) animation.jointTracks[0].rotationKeys.push_back(TurnAt(f));
  // The first intra frame count at which the estimate steps up by more than a byte.
  uint32_t k = 1;
  while (EstimateWithKeys(animation, k) < EstimateWithKeys(animation, k - 1) + 2) ++k;
  ASSERT_LT(k, 18u);
  const uint32_t atK = EstimateWithKeys(animation, k);

  const std::vector<FrameSetRecord> kept = Build(animation, atK);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept[0].intraFrameCount, k);
  EXPECT_EQ(kept[0].jointData[0].intraKeyCount[0], k);

  const std::vector<FrameSetRecord> given = Build(animation, atK - 1);
  ASSERT_GE(given.size(), 2u);
  EXPECT_EQ(given[0].intraFrameCount, k - 1);
  EXPECT_EQ(given[0].jointData[0].intraKeyCount[0], k - 1);
  EXPECT_EQ(given[0].jointData[0].keyFlags[0], std::vector<uint8_t>(k - 1, 1));
  // The given-back frame starts the next set and its key is that set's initial value.
  EXPECT_EQ(given[1].startFrame, k);
  EXPECT_EQ(given[1].jointData[0].initialRotation[3], TurnAt(static_cast<int>(k)).w);
  EXPECT_EQ(given[1].jointData[0].firstKey[0], k + 1);
}

TEST(BuildFrameSets, ASetThatCannotHoldItsFirstFrameFails) {
  EditableAnimation animation = Clip(4);
  for (int f = 0; f < 4; ++f) animation.jointTracks[0].rotationKeys.push_back(TurnAt(f));
  const uint32_t alone = EstimateWithKeys(animation, 0);

  // Exactly at the limit every set holds its first frame only.
  const std::vector<FrameSetRecord> single = Build(animation, alone);
  EXPECT_EQ(Spans(single), (std::vector<Span>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));

  std::vector<FrameSetRecord> sets(1);
  sets[0].startFrame = 77;
  testing::LogCapture log;
  EXPECT_FALSE(BuildFrameSets(&sets, animation, alone - 1, CompressionSettings{}, FrameSetPackings{}));
  EXPECT_EQ(log.text(),
            "animation compiler: frame 0: a frame set holding only its initial pose (1 animated channels: 1 "
            "rotations, 0 translations, 0 scales, 0 user channels) takes "
                + std::to_string(alone) + " bytes, more than the frame-set transfer limit of "
                + std::to_string(alone - 1) + " bytes\n");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].startFrame, 77u);
}

TEST(BuildFrameSets, AFrameClaimsKeysLessThanHalfAPeriodAway) {
  struct Case {
    float keyTime;               // of the second key; the first lies on frame 0
    std::vector<uint8_t> flags;  // intra frames 1 and 2
  };
  const Case cases[] = {
      {0.375f, {0, 0}},   // exactly half a period from frames 1 and 2: nobody's
      {0.37f, {1, 0}},    // frame 1
      {0.38f, {0, 1}},    // frame 2
      {0.125f, {0, 0}},   // half a period after frame 0 (never claimed by the initial pose)
      {0.1249f, {0, 0}},  // a second key on frame 0: no intra frame claims it
  };
  for (const Case& c : cases) {
    EditableAnimation animation = Clip(4);
    animation.jointTracks[0].translationKeys = {Key(0.0f, 0.0f), Key(c.keyTime, 1.0f)};
    const std::vector<FrameSetRecord> sets = Build(animation);
    ASSERT_EQ(Spans(sets), (std::vector<Span>{{0, 2}, {3, 0}})) << c.keyTime;
    EXPECT_EQ(sets[0].jointData[0].keyFlags[1], c.flags) << c.keyTime;
  }
  // A key half a period after frame 0 is no initial key either: the initial pose takes key 0 only.
  EditableAnimation animation = Clip(4);
  animation.jointTracks[0].translationKeys = {Key(0.125f, 5.0f), Key(0.75f, 1.0f)};
  const std::vector<FrameSetRecord> sets = Build(animation);
  EXPECT_EQ(sets[0].jointData[0].firstKey[1], 0u);
  EXPECT_EQ(sets[0].jointData[0].initialTranslation[0], 5.0f);  // before the first key: its value
}

TEST(BuildFrameSets, FlagsFirstKeyAndIntraKeyCountOfASparseChannel) {
  EditableAnimation animation = Clip(7);
  animation.jointTracks[0].rotationKeys = {TurnAt(0), TurnAt(2), TurnAt(5)};
  animation.jointTracks[0].scaleKeys = {Key(0.0f, 2.0f, 2.0f, 2.0f, 1.0f)};  // constant: flags all 0
  const std::vector<FrameSetRecord> sets = Build(animation);
  ASSERT_EQ(Spans(sets), (std::vector<Span>{{0, 5}, {6, 0}}));
  const JointFrameData& data = sets[0].jointData[0];
  EXPECT_EQ(data.keyFlags[0], (std::vector<uint8_t>{0, 1, 0, 0, 1}));
  EXPECT_EQ(data.firstKey[0], 1u);
  EXPECT_EQ(data.intraKeyCount[0], 2u);
  EXPECT_EQ(data.keyFlags[2], (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(data.intraKeyCount[2], 0u);
  // Initial value on frame 0's key; the last set's cursor is exhausted and takes the last key.
  EXPECT_EQ(data.initialRotation[3], TurnAt(0).w);
  EXPECT_EQ(sets[1].jointData[0].firstKey[0], 3u);
  EXPECT_EQ(sets[1].jointData[0].initialRotation[3], TurnAt(5).w);
}

TEST(BuildFrameSets, InitialValuesBeforeBetweenAndAfterTheKeys) {
  // Keys on frames 1 and 5 only; a limit that holds one frame per set samples every frame as a set start.
  EditableAnimation animation = Clip(8);
  animation.jointTracks[0].translationKeys = {Key(0.25f, 0.0f, 0.0f), Key(1.25f, 4.0f, 8.0f)};
  UserChannelTrack user;
  user.weight = 1.0f;
  user.keys = {Key(0.25f, 0.0f), Key(1.25f, -4.0f)};
  animation.userChannelTracks = {user};
  FrameSetRecord empty;
  empty.jointData.resize(1);
  empty.userChannelData.resize(1);
  FrameSetChannelCounts counts;
  counts.animated[1] = 1;
  counts.animated[3] = 1;
  const uint32_t alone =
      EstimateFrameSetSize(animation, empty, counts, CompressionSettings{}, FrameSetPackings{});
  const std::vector<FrameSetRecord> sets = Build(animation, alone);
  ASSERT_EQ(sets.size(), 8u);
  const float expectedX[8] = {0, 0, 1, 2, 3, 4, 4, 4};
  const uint32_t expectedCursor[8] = {0, 1, 1, 1, 1, 2, 2, 2};
  for (std::size_t f = 0; f < 8; ++f) {
    const JointFrameData& data = sets[f].jointData[0];
    EXPECT_EQ(sets[f].intraFrameCount, 0u);
    EXPECT_FLOAT_EQ(data.initialTranslation[0], expectedX[f]) << "frame " << f;
    EXPECT_FLOAT_EQ(data.initialTranslation[1], 2.0f * expectedX[f]) << "frame " << f;
    EXPECT_EQ(data.firstKey[1], expectedCursor[f]) << "frame " << f;
    EXPECT_FLOAT_EQ(sets[f].userChannelData[0].initialValue, -expectedX[f]) << "frame " << f;
    EXPECT_EQ(sets[f].userChannelData[0].firstKey, expectedCursor[f]) << "frame " << f;
  }
}

TEST(EstimateFrameSetSize, FollowsTheSizeFormula) {
  // Worked by hand from the formula: unpacked (a G2-shaped set) and every kind bit-packed.
  EditableAnimation unpacked = Clip(3, 2);
  unpacked.jointTracks[0].rotationKeys = {TurnAt(0), TurnAt(1), TurnAt(2)};
  unpacked.jointTracks[0].translationKeys = {Key(0.0f, 1.0f, 2.0f, 3.0f)};
  UserChannelTrack user;
  user.keys = {Key(0.0f, 0.0f), Key(0.25f, 1.0f), Key(0.5f, 0.0f)};
  unpacked.userChannelTracks = {user};
  FrameSetRecord set;
  set.intraFrameCount = 1;
  set.jointData.resize(2);
  set.jointData[0].intraKeyCount[0] = 1;
  set.userChannelData.resize(1);
  set.userChannelData[0].intraKeyCount = 1;
  FrameSetChannelCounts counts;
  counts.constant[1] = 1;
  counts.animated[0] = 1;
  counts.animated[3] = 1;
  // H = 144; set: up4(144 + 144 + 6) = 296, up4(296 + 4 + 1 + 6) = 308, up16(308 + 4) = 320;
  // next initial pose: up4(320 + 16 + 6) = 344, up16(344 + 4) = 352.
  EXPECT_EQ(EstimateFrameSetSize(unpacked, set, counts, CompressionSettings{}, FrameSetPackings{}), 352u);

  EditableAnimation packed = Clip(4, 3);
  packed.jointTracks[0].rotationKeys = {TurnAt(0)};
  packed.jointTracks[1].rotationKeys = {TurnAt(1)};
  packed.jointTracks[2].rotationKeys = {TurnAt(0), TurnAt(1), TurnAt(2), TurnAt(3)};
  CompressionSettings settings;
  settings.rotationType = settings.translationType = settings.scaleType = settings.userChannelType =
      COMPRESSION_TYPE_BITPACKED;
  FrameSetPackings packings;
  packings.constant[0].formats[0] = {1, 4, 5};
  packings.constant[0].formats[1] = {0, 0, 5};
  packings.constant[0].formats[2] = {0, 0, 5};  // 20 bits
  packings.rotation.resize(3);
  packings.rotation[2].formats[0] = {1, 8, 5};
  packings.rotation[2].formats[1] = {1, 0, 7};
  packings.rotation[2].formats[2] = {0, 0, 8};  // 30 bits
  FrameSetRecord three;
  three.intraFrameCount = 3;
  three.jointData.resize(3);
  three.jointData[2].intraKeyCount[0] = 3;
  FrameSetChannelCounts packedCounts;
  packedCounts.constant[0] = 2;
  packedCounts.animated[0] = 1;
  // H: up16(96 + 2 x 12) = 128, up16(128 + 5) = 144, + 8 + 4 + 4 + 4 packing words, up16 = 176;
  // set: up4(176 + 144 + 4) = 324, up4(324 + 1 + 12) = 340, up16(340) = 352; next: up4(352 + 20) = 372,
  // up16(372) = 384.
  EXPECT_EQ(EstimateFrameSetSize(packed, three, packedCounts, settings, packings), 384u);
  // The same set unpacked: widths 48, no packing words.
  // H: 128, up16(128 + 12) = 144; set: up4(144 + 144 + 6) = 296, up4(296 + 1 + 18) = 316, 320;
  // next: up4(320 + 22) = 344, 352.
  EXPECT_EQ(EstimateFrameSetSize(packed, three, packedCounts, CompressionSettings{}, packings), 352u);
}

}  // namespace
}  // namespace tarvi
