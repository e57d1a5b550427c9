// The reference block decoder on the hand-worked golden blocks: the values it reads back, every
// truncation and a table of corrupted fields it must refuse.
#include "tests/support/animation_block_reference.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/animation_block_goldens.h"

namespace tarvi::testing {
namespace {

using Kind = DecodedChannel::Kind;

// Largest absolute difference over the first `count` components; it returns 0 when count is 0, so
// only the components that are named are compared.
float MaxDiff(const BlockValue& a, const BlockValue& b, int count) {
  float m = 0.0f;
  for (int i = 0; i < count; ++i)
    m = std::max(m, std::fabs(a[static_cast<std::size_t>(i)] - b[static_cast<std::size_t>(i)]));
  return m;
}

// A failed decode is a nonfatal expectation: d is still returned, so the caller's later assertions
// run on it and report their own failures.
DecodedBlock Decode(const GoldenBlock& g) {
  DecodedBlock d;
  std::string error;
  // The user-channel count comes from the skeleton, because the decoder checks user-channel
  // indices against it.
  EXPECT_TRUE(DecodeAnimationBlock(std::span<const uint8_t>(g.bytes), g.skeleton.numUserChannels, &d, &error))
      << g.name << ": " << error;
  return d;
}

TEST(AnimationBlockReference, G1HoldsThreeConstantJoints) {
  const DecodedBlock d = Decode(GoldenG1());
  ASSERT_EQ(d.jointCount, 3u);
  EXPECT_EQ(d.frameCount, 1u);
  EXPECT_EQ(d.headerSize, 272u);
  ASSERT_EQ(d.frameSets.size(), 1u);
  EXPECT_EQ(d.frameSets[0].firstFrame, 0u);
  EXPECT_EQ(d.frameSets[0].intraFrameCount, 0u);
  // An empty weight list means the block carries no weight table.
  EXPECT_TRUE(d.jointWeights.empty());
  for (uint32_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    for (const DecodedChannel& c : d.joints[j]) ASSERT_EQ(c.kind, Kind::kConstant);
    // The rotation is allowed 1.5e-4 of rounding from its encoding, while translation and scale
    // must match exactly.
    EXPECT_LE(MaxDiff(d.joints[j][0].values[0], {0.6f, 0, 0, 0.8f}, 4), 1.5e-4f);
    EXPECT_EQ(MaxDiff(d.joints[j][1].values[0], {1, 2, 3, 0}, 3), 0.0f);
    EXPECT_EQ(MaxDiff(d.joints[j][2].values[0], {2, 2, 2, 0}, 3), 0.0f);
  }
}

// G2 and its variants: joint 0's rotation and the user channel at frames 0, 1, 2 and between them, its
// constant translation, joint 1 absent.
TEST(AnimationBlockReference, G2FamilyDecodesTheKeys) {
  struct Row {
    GoldenBlock golden;
    // A userBound of 0 requires the user channel to reproduce its keys exactly; G3's packed
    // rotations get twice G2's bound.
    float rotationBound;  // the encoding's step
    float userBound;
  };
  const Row rows[] = {
      {GoldenG2(), 1.5e-4f, 0.0f},
      {GoldenG2HalfWeight(), 1.5e-4f, 0.0f},
      {GoldenG3(), 3e-4f, 0.0f},
      {GoldenG2CustomData(), 1.5e-4f, 0.0f},
  };
  // Expected rotations at frames 0, 1 and 2, written as x, y, z, w.
  const BlockValue rotations[3] = {{0, 0, 0, 1}, {0.6f, 0, 0, 0.8f}, {0, 0.6f, 0, 0.8f}};
  const float user[3] = {0, 1, 0};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.golden.name);
    const DecodedBlock d = Decode(row.golden);
    ASSERT_EQ(d.jointCount, 2u);
    ASSERT_EQ(d.frameSets.size(), 2u);
    EXPECT_EQ(d.frameSets[0].intraFrameCount, 1u);
    EXPECT_EQ(d.frameSets[1].firstFrame, 2u);
    EXPECT_EQ(d.joints[0][0].kind, Kind::kAnimated);
    EXPECT_EQ(d.joints[0][1].kind, Kind::kConstant);
    EXPECT_EQ(d.joints[0][2].kind, Kind::kAbsent);
    for (const DecodedChannel& c : d.joints[1]) EXPECT_EQ(c.kind, Kind::kAbsent);
    EXPECT_EQ(MaxDiff(d.joints[0][1].values[0], {1, 2, 3, 0}, 3), 0.0f);

    // Joint 1 has no channels, so the checks below expect its pose to show base's identity
    // rotation and unit scale.
    const std::vector<Joint> base(2);
    std::vector<Joint> pose;
    std::vector<float> values;
    for (uint32_t f = 0; f < 3; ++f) {
      SCOPED_TRACE(f);
      // Samples frame f with a fraction of 0, so each value must land on its key.
      SampleDecodedPose(d, base, f, 0.0f, &pose, &values);
      const Quat& q = pose[0].rotation;
      EXPECT_LE(MaxDiff({q.X(), q.Y(), q.Z(), q.W()}, rotations[f], 4), row.rotationBound);
      EXPECT_EQ(pose[0].translation[2], 3.0f);
      EXPECT_EQ(pose[1].rotation.W(), 1.0f);
      EXPECT_EQ(pose[1].scale[0], 1.0f);
      ASSERT_EQ(values.size(), 1u);
      EXPECT_LE(std::fabs(values[0] - user[f]), row.userBound);
    }
    // Halfway between frames 0 and 1, and at the last frame with a fraction (the end pose).
    SampleDecodedPose(d, base, 0, 0.5f, &pose, &values);
    EXPECT_FLOAT_EQ(values[0], 0.5f);
    // The slerp weight on the second key at t = 0.5: with θ = acos(0.8) ≈ 0.6435, sin(θ/2)/sin θ ≈
    // 0.3162/0.6 ≈ 0.527. The first key is the identity with x = 0, so x ≈ 0.6 × 0.527 ≈ 0.316,
    // within twice the rounding of one key.
    const float half = std::sin(0.5f * std::acos(0.8f)) / std::sin(std::acos(0.8f));
    EXPECT_NEAR(pose[0].rotation.X(), 0.6f * half, 2.0f * row.rotationBound);
    // Frame 2 is the last; a fraction there must give the end pose (y 0.6, user 0), not a value
    // extrapolated past it.
    SampleDecodedPose(d, base, 2, 0.75f, &pose, &values);
    EXPECT_NEAR(pose[0].rotation.Y(), 0.6f, row.rotationBound);
    EXPECT_EQ(values[0], 0.0f);
  }
}

TEST(AnimationBlockReference, WeightsAndCustomData) {
  const DecodedBlock weighted = Decode(GoldenG2HalfWeight());
  // Weights are stored as bytes, one per joint and one per user channel.
  EXPECT_EQ(weighted.jointWeights, (std::vector<uint8_t>{255, 127}));
  EXPECT_EQ(weighted.userWeights, (std::vector<uint8_t>{255}));

  const GoldenBlock custom = GoldenG2CustomData();
  const DecodedBlock d = Decode(custom);
  // G2CustomData's payload sits at byte 256 and is 16 bytes long; only its first five bytes are
  // compared.
  EXPECT_EQ(d.customDataOffset, 256u);
  EXPECT_EQ(d.customDataSize, 16u);
  EXPECT_EQ(std::vector<uint8_t>(custom.bytes.begin() + 256, custom.bytes.begin() + 261),
            (std::vector<uint8_t>{0xC0, 0xFF, 0xEE, 0x12, 0x34}));
  // An offset of 0 marks a block without custom data.
  EXPECT_EQ(Decode(GoldenG2()).customDataOffset, 0u);
}

// Every proper prefix, from 0 bytes up to one byte short, must be refused with a nonempty error;
// this is size decode calls per golden.
TEST(AnimationBlockReference, EveryTruncationIsRefused) {
  for (const GoldenBlock& g : AllGoldenBlocks()) {
    for (std::size_t size = 0; size < g.bytes.size(); ++size) {
      DecodedBlock d;
      std::string error;
      EXPECT_FALSE(DecodeAnimationBlock(std::span<const uint8_t>(g.bytes.data(), size),
                                        g.skeleton.numUserChannels, &d, &error))
          << g.name << " cut to " << size;
      EXPECT_FALSE(error.empty());
    }
  }
}

// Rows overwrite fields the same way as the invariants test. userChannels is the count the decoder
// checks indices against. The "user count" row has width 0: it leaves the bytes intact and only
// passes 0 channels, so user channel index 0 falls out of range.
TEST(AnimationBlockReference, CorruptFieldsAreRefused) {
  struct Row {
    const char* what;
    GoldenBlock (*golden)();
    std::size_t at;  // little-endian field to overwrite
    int width;       // 1, 2 or 4 bytes
    uint32_t value;
    uint32_t userChannels;
    const char* message;
  };
  const Row rows[] = {
      {"tag", &GoldenG2, 0, 4, 0x45413035u, 1, "tag 1161900085 is not \"40AE\""},
      {"header size", &GoldenG2, 12, 2, 300, 1, "header size 300 outside 96..256"},
      {"transfer limit", &GoldenG2, 20, 2, 0x2000, 1, "transfer limit 8192 is not 16384"},
      {"table past the header", &GoldenG2, 24, 2, 48, 1, "channel index table 1 of 48 entries runs past"},
      {"joint index", &GoldenG2, 104, 2, 5, 1, "animated rotation index 5 is not below 2"},
      {"user index", &GoldenG2, 112, 2, 1, 1, "animated user channel index 1 is not below 1"},
      {"user count", &GoldenG2, 0, 0, 0, 0, "animated user channel index 0 is not below 0"},
      {"constant data", &GoldenG2, 60, 4, 200, 1, "ConstantTData at 260 lies past the header size 176"},
      {"constant values", &GoldenG2, 60, 4, 112, 1, "constant translation of channel 0 runs past"},
      {"set count", &GoldenG2, 18, 2, 3, 1, "frame set 1 (2, 0) does not continue"},
      {"set count 0", &GoldenG2, 18, 2, 0, 1, "0 frame sets for 3 frames"},
      {"set offset", &GoldenG2, 156, 4, 250, 1, "frame set 1 at 250 lies outside the block size 256"},
      {"intra frames", &GoldenG2, 162, 2, 3, 1, "frame set 0 (0, 3) does not continue frame 0 of 3"},
      {"last set", &GoldenG2, 166, 2, 1, 1, "frame set 1 (2, 1)"},
      {"initial size", &GoldenG2, 176, 2, 2, 1,
       "frame set 0: initial rotation of channel 0 runs past its 2 bytes"},
      {"intra size", &GoldenG2, 184, 2, 0, 1, "frame set 0: intra rotation key of channel 0 at frame 1"},
      {"set size", &GoldenG2, 190, 2, 60, 1, "frame set 0: intra user channel data of 60 bytes at 212"},
      {"weights size", &GoldenG2HalfWeight, 40, 4, 4, 1, "weights of 4 bytes at 176 do not hold"},
      {"weights without size", &GoldenG2HalfWeight, 40, 4, 0, 1, "weights of 0 bytes at 176"},
      {"packing width", &GoldenG3, 128, 4, 0xFFFFFFFCu, 1,
       "rotation packing format 1 has a component 0 of 47 bits"},
      {"flags", &GoldenG3, 38, 2, 0, 1, "packing flags 0 disagree with the packing-format offset 52"},
      {"flags 16", &GoldenG3, 38, 2, 0x1F, 1, "packing flags 31 name no kind"},
      {"custom size", &GoldenG2CustomData, 88, 4, 100, 1, "custom data of 100 bytes at 256 lies outside"},
      {"custom size alone", &GoldenG2, 88, 4, 8, 1, "custom data size 8 without custom data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GoldenBlock g = row.golden();
    for (int i = 0; i < row.width; ++i)
      g.bytes[row.at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(row.value >> (8 * i));
    DecodedBlock d;
    std::string error;
    // The whole block is passed each time, so every refusal comes from the corrupted field and not
    // from a truncation.
    const bool ok = DecodeAnimationBlock(std::span<const uint8_t>(g.bytes), row.userChannels, &d, &error);
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find(row.message), std::string::npos) << error;
  }
}

TEST(AnimationBlockReference, ChannelListedTwiceIsRefused) {
  // G1's constant T table rewritten to 0 0 2: joint 0's translation twice.
  GoldenBlock g = GoldenG1();
  g.bytes[114] = 0;  // constant T entries 0 0 2
  DecodedBlock d;
  std::string error;
  // G1 carries no user channels, so 0 is passed.
  EXPECT_FALSE(DecodeAnimationBlock(std::span<const uint8_t>(g.bytes), 0, &d, &error));
  EXPECT_NE(error.find("translation channel 0 is listed twice"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarvi::testing
