#include "animation/animation_compiler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "animation/animation_block.h"
#include "animation/channel_packing.h"
#include "animation/key_sampling.h"
#include "tests/support/animation_block_goldens.h"
#include "tests/support/animation_block_invariants.h"
#include "tests/support/animation_block_reference.h"
#include "tests/support/frame_set_sampling.h"
#include "tests/support/log_capture.h"
#include "tests/support/msb_bit_reader.h"

namespace tarvi {
namespace {

constexpr float kPeriod = 0.25f;
constexpr float kTolerance = 3e-4f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

AnimKey Key(float time, float x, float y = 0.0f, float z = 0.0f, float w = 0.0f) {
  return AnimKey{time, x, y, z, w};
}

float At(int frame) {
  return static_cast<float>(frame) * kPeriod;
}

EditableSkeleton Skeleton(uint32_t joints) {
  EditableSkeleton skeleton;
  skeleton.numJoints = joints;
  skeleton.parents.assign(joints, -1);
  skeleton.basePose.resize(joints);
  return skeleton;
}

EditableAnimation Clip(int frames, std::size_t joints) {
  EditableAnimation animation;
  animation.period = kPeriod;
  animation.numFrames = frames;
  animation.endTime = At(frames - 1);
  animation.jointTracks.resize(joints);
  for (JointTrack& track : animation.jointTracks) track.weight = 1.0f;
  return animation;
}

// A joint that turns, moves and scales on every one of three frames (nothing to drop or reduce).
JointTrack Busy() {
  JointTrack track;
  track.weight = 1.0f;
  track.rotationKeys = {Key(0.0f, 0, 0, 0, 1), Key(0.25f, 0.6f, 0, 0, 0.8f), Key(0.5f, 0, 0.6f, 0, 0.8f)};
  track.translationKeys = {Key(0.0f, 0), Key(0.25f, 1), Key(0.5f, 0)};
  track.scaleKeys = {Key(0.0f, 1, 1, 1, 1), Key(0.25f, 2, 2, 2, 1), Key(0.5f, 1, 1, 1, 1)};
  return track;
}

// Two joints and one user channel over three frames: joint 0 turns and holds a translation, joint 1 has
// no keys, the user channel goes 0, 1, 0.
struct Inputs {
  EditableAnimation animation = Clip(3, 2);
  EditableSkeleton skeleton = Skeleton(2);
  CompressionSettings settings;
  bool reduce = true;
  float tolerance = kTolerance;
  CustomDataWriter custom = nullptr;

  Inputs() {
    animation.jointTracks[0].rotationKeys = Busy().rotationKeys;
    animation.jointTracks[0].translationKeys = {Key(0.0f, 1, 2, 3, 0)};
    UserChannelTrack user;
    user.weight = 1.0f;
    user.keys = {Key(0.0f, 0), Key(0.25f, 1), Key(0.5f, 0)};
    animation.userChannelTracks = {user};
  }
};

void PackAll(CompressionSettings* settings) {
  settings->rotationType = settings->translationType = settings->scaleType = settings->userChannelType =
      COMPRESSION_TYPE_BITPACKED;
}

std::vector<uint8_t> Compile(const Inputs& in, bool* ok = nullptr) {
  ByteBuffer buffer;
  const bool compiled = CompileAnimation(&buffer, in.animation, in.skeleton, in.settings, in.reduce,
                                         in.tolerance, in.custom, 0);
  if (ok != nullptr) *ok = compiled;
  EXPECT_TRUE(ok != nullptr || compiled);
  std::vector<uint8_t> block(buffer.Data(), buffer.Data() + buffer.Size());
  std::string broken;
  if (compiled) {
    EXPECT_TRUE(testing::CheckAnimationBlockInvariants(block, in.animation, &broken)) << broken;
  }
  return block;
}

uint16_t U16(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

uint32_t U32(const std::vector<uint8_t>& b, std::size_t at) {
  return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

// Header counts: constant R, T, S, U then animated R, T, S, U.
std::array<uint16_t, 8> Counts(const std::vector<uint8_t>& block) {
  std::array<uint16_t, 8> counts{};
  for (std::size_t i = 0; i < 8; ++i) counts[i] = U16(block, 22 + 2 * i);
  return counts;
}

bool SameKeys(const std::vector<AnimKey>& a, const std::vector<AnimKey>& b) {
  return a.size() == b.size()
         && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(AnimKey)) == 0);
}

// Field by field, floats by their bits (so NaN inputs compare equal to themselves).
bool SameAnimation(const EditableAnimation& a, const EditableAnimation& b) {
  if (a.dirty != b.dirty || std::memcmp(&a.startTime, &b.startTime, 4) != 0
      || std::memcmp(&a.endTime, &b.endTime, 4) != 0 || std::memcmp(&a.period, &b.period, 4) != 0
      || a.numFrames != b.numFrames || a.nameIndex != b.nameIndex
      || a.jointTracks.size() != b.jointTracks.size()
      || a.userChannelTracks.size() != b.userChannelTracks.size()) {
    return false;
  }
  for (std::size_t j = 0; j < a.jointTracks.size(); ++j) {
    const JointTrack& x = a.jointTracks[j];
    const JointTrack& y = b.jointTracks[j];
    if (x.jointNameHash != y.jointNameHash || std::memcmp(&x.weight, &y.weight, 4) != 0
        || !SameKeys(x.rotationKeys, y.rotationKeys) || !SameKeys(x.translationKeys, y.translationKeys)
        || !SameKeys(x.scaleKeys, y.scaleKeys)) {
      return false;
    }
  }
  for (std::size_t c = 0; c < a.userChannelTracks.size(); ++c) {
    const UserChannelTrack& x = a.userChannelTracks[c];
    const UserChannelTrack& y = b.userChannelTracks[c];
    if (x.nodeNameHash != y.nodeNameHash || x.channelNameHash != y.channelNameHash
        || std::memcmp(&x.weight, &y.weight, 4) != 0 || !SameKeys(x.keys, y.keys)) {
      return false;
    }
  }
  return true;
}

bool SameSkeleton(const EditableSkeleton& a, const EditableSkeleton& b) {
  return a.dirty == b.dirty && a.numJoints == b.numJoints && a.numUserChannels == b.numUserChannels
         && a.parents == b.parents && a.basePose.size() == b.basePose.size()
         && (a.basePose.empty()
             || std::memcmp(a.basePose.data(), b.basePose.data(), a.basePose.size() * sizeof(Joint)) == 0)
         && a.noScaleCompensation == b.noScaleCompensation && a.jointNameHashes == b.jointNameHashes
         && a.jointNames == b.jointNames && a.userChannels.size() == b.userChannels.size();
}

// Storage that never grows past 64 bytes.
void* SmallStorageOnly(void* block, std::size_t bytes) {
  return bytes <= 64 ? std::realloc(block, bytes) : nullptr;
}

// ---- golden blocks ----

TEST(CompileAnimation, GoldenBlocksByteForByteWhereverTheBufferIsAligned) {
  for (const testing::GoldenBlock& g : testing::AllGoldenBlocks()) {
    SCOPED_TRACE(g.name);
    for (const std::size_t before : {std::size_t{0}, std::size_t{16}, std::size_t{48}}) {
      ByteBuffer buffer;
      ASSERT_TRUE(buffer.AppendZeros(before));
      testing::LogCapture log;
      ASSERT_TRUE(CompileAnimation(&buffer, g.animation, g.skeleton, g.settings, g.reduce, g.tolerance,
                                   g.custom, g.user));
      EXPECT_EQ(log.text(), "");
      const std::vector<uint8_t> block(buffer.Data() + before, buffer.Data() + buffer.Size());
      EXPECT_EQ(block, g.bytes) << "after " << before << " bytes";
      for (std::size_t i = 0; i < before; ++i) EXPECT_EQ(buffer.Data()[i], 0) << "other data at " << i;
      std::string broken;
      EXPECT_TRUE(testing::CheckAnimationBlockInvariants(block, g.animation, &broken)) << broken;
    }
    // Off the 16-byte grid the offsets would no longer be what the layout promises.
    ByteBuffer misaligned;
    ASSERT_TRUE(misaligned.AppendZeros(8));
    testing::LogCapture log;
    EXPECT_FALSE(CompileAnimation(&misaligned, g.animation, g.skeleton, g.settings, g.reduce, g.tolerance,
                                  g.custom, g.user));
    EXPECT_EQ(
        log.text(),
        "animation compiler: the block would start at byte 8 of its buffer, not on a 16-byte boundary\n");
    EXPECT_EQ(misaligned.Size(), 8u);
  }
}

// ---- refusals ----

// `joints` joints, each turning between two keys 2184 s apart, at frames of 1/30 s: 65521 frames.
void TurnOver2184Seconds(Inputs* in, std::size_t joints) {
  in->animation = Clip(1, joints);
  in->animation.period = 1.0f / 30.0f;
  in->animation.numFrames = 65521;
  in->animation.endTime = 2184.0f;
  for (JointTrack& track : in->animation.jointTracks)
    track.rotationKeys = {Key(0.0f, 0, 0, 0, 1), Key(2184.0f, 0, 0.6f, 0, 0.8f)};
  in->skeleton = Skeleton(static_cast<uint32_t>(joints));
}

TEST(CompileAnimation, RefusalsLogTheirMessageAndLeaveEverythingAsItWas) {
  const std::string kRotationNone =
      "COMPRESSION_TYPE_NONE is not a valid compression mode for rotation channels\n";
  const std::string kSmallest3 =
      "COMPRESSION_TYPE_SMALLEST_3 is not a valid compression mode for non-rotation channels\n";
  const std::string kPacking = "Error: unable to compress channel, tolerance is too low\n";
  struct Case {
    std::string name;
    std::function<void(Inputs*)> change;
    std::string log;
    std::size_t before = 0;  // bytes of other data in the buffer
    ByteBufferReallocate reallocate = &ByteBufferDefaultReallocate;
  };
  const std::vector<Case> cases = {
      {"rotations raw", [](Inputs* in) { in->settings.rotationType = COMPRESSION_TYPE_NONE; }, kRotationNone},
      {"translations smallest-3",
       [](Inputs* in) { in->settings.translationType = COMPRESSION_TYPE_SMALLEST_3; }, kSmallest3},
      {"scales smallest-3", [](Inputs* in) { in->settings.scaleType = COMPRESSION_TYPE_SMALLEST_3; },
       kSmallest3},
      {"user smallest-3", [](Inputs* in) { in->settings.userChannelType = COMPRESSION_TYPE_SMALLEST_3; },
       kSmallest3},
      {"undefined type", [](Inputs* in) { in->settings.scaleType = static_cast<CompressionType>(7); },
       "animation compiler: compression type 7 of scale channels is not defined\n"},
      {"track count", [](Inputs* in) { in->skeleton = Skeleton(3); }, "\n"},
      {"rotation tolerances", [](Inputs* in) { in->settings.jointRotationTolerances = {1e-3f}; }, "\n"},
      {"scale tolerances",
       [](Inputs* in) {
         in->settings.jointScaleTolerances = {1e-3f, 1e-3f, 1e-3f};
       },
       "\n"},
      {"user tolerances",
       [](Inputs* in) {
         in->settings.userChannelTolerances = {1e-3f, 1e-3f};
       },
       "\n"},
      {"negative packing tolerance",
       [](Inputs* in) {
         in->settings.translationType = COMPRESSION_TYPE_BITPACKED;
         in->settings.translationTolerance = -1.0f;
       },
       kPacking},
      {"300 busy joints",
       [](Inputs* in) {
         in->animation = Clip(3, 300);
         for (JointTrack& track : in->animation.jointTracks) track = Busy();
         in->skeleton = Skeleton(300);
       },
       "animation compiler: a frame set holding only its initial pose (900 animated channels: 300 rotations, "
       "300 translations, 300 scales, 0 user channels) takes 20080 bytes, more than the frame-set transfer "
       "limit of 16384 bytes\n"},
      // Refused from the frame count and the channels, before a set is built: built, its 65521 sets of
      // 1150 joints would take gigabytes.
      {"1150 joints turning over 2184 s", [](Inputs* in) { TurnOver2184Seconds(in, 1150); },
       "animation compiler: 65521 frames of 0.0333333 s need at least 65521 frame sets, whose entries make "
       "the "
       "block header at least 788656 bytes; at 127 bytes of offset it passes the evaluator's block buffer of "
       "16640 bytes\n"},
      {"1154 joints turning over 2184 s", [](Inputs* in) { TurnOver2184Seconds(in, 1154); },
       "animation compiler: a frame set holding only its initial pose (1154 animated channels: 1154 "
       "rotations, "
       "0 translations, 0 scales, 0 user channels) takes 16432 bytes, more than the frame-set transfer limit "
       "of 16384 bytes\n"},
      {"non-finite rotation", [](Inputs* in) { in->animation.jointTracks[0].rotationKeys[1].y = kNaN; },
       "animation compiler: joint track 0, rotation key 1: value (0.6, nan, 0, 0.8) is not finite\n"},
      {"non-finite time", [](Inputs* in) { in->animation.jointTracks[0].translationKeys[0].time = kInf; },
       "animation compiler: joint track 0, translation key 0: time inf is not finite\n"},
      {"times not increasing", [](Inputs* in) { in->animation.userChannelTracks[0].keys[2].time = 0.25f; },
       "animation compiler: user-channel track 0, value key 2: time 0.25 does not follow the previous key's "
       "0.25\n"},
      {"non-finite scale",
       [](Inputs* in) { in->animation.jointTracks[1].scaleKeys = {Key(0.0f, 1, 1, 1, -kInf)}; },
       "animation compiler: joint track 1, scale key 0: value (1, 1, 1, -inf) is not finite\n"},
      {"non-finite weight", [](Inputs* in) { in->animation.jointTracks[1].weight = kNaN; },
       "animation compiler: joint track 1: weight nan is not finite\n"},
      {"non-finite base pose", [](Inputs* in) { in->skeleton.basePose[1].translation[2] = kInf; },
       "animation compiler: skeleton joint 1: base pose translation is not finite\n"},
      {"base pose missing", [](Inputs* in) { in->skeleton.basePose.resize(1); },
       "animation compiler: the skeleton of 2 joints has 1 base-pose joints\n"},
      {"zero period", [](Inputs* in) { in->animation.period = 0.0f; },
       "animation compiler: period 0 s is not finite and positive\n"},
      {"NaN period", [](Inputs* in) { in->animation.period = kNaN; },
       "animation compiler: period nan s is not finite and positive\n"},
      {"negative frames", [](Inputs* in) { in->animation.numFrames = -1; },
       "animation compiler: frame count -1 lies outside 0 to 65535\n"},
      {"65536 frames", [](Inputs* in) { in->animation.numFrames = 65536; },
       "animation compiler: frame count 65536 lies outside 0 to 65535\n"},
      {"65536 user channels", [](Inputs* in) { in->animation.userChannelTracks.resize(65536); },
       "animation compiler: 65536 user-channel tracks, more than the block's 16-bit indices address "
       "(65535)\n"},
      {"after 8 bytes", [](Inputs*) {},
       "animation compiler: the block would start at byte 8 of its buffer, not on a 16-byte boundary\n", 8},
      {"header past the block buffer",
       [](Inputs* in) {
         // 440 constant joints fill the header to 15936 bytes before the 12 bytes per set of the set
         // directory; 8000 frames make 64 sets.
         in->animation = Clip(8000, 440);
         for (JointTrack& track : in->animation.jointTracks) {
           track.rotationKeys = {Key(0.0f, 0.6f, 0, 0, 0.8f)};
           track.translationKeys = {Key(0.0f, 1, 2, 3, 0)};
           track.scaleKeys = {Key(0.0f, 2, 2, 2, 1)};
         }
         in->skeleton = Skeleton(440);
       },
       "animation compiler: 8000 frames of 0.25 s need at least 64 frame sets, whose entries make the block "
       "header at least 16704 bytes; at 127 bytes of offset it passes the evaluator's block buffer of 16640 "
       "bytes\n"},
      {"custom 16-bit offset cut",
       [](Inputs* in) {
         in->custom = [](LabelWriter* writer, int) {
           writer->WriteLabelDifference16("StartHeader", "CustomData");
         };
       },
       "animation compiler: 1 of the block's 16-bit offsets or sizes do not fit 16 bits\n"},
      {"custom data failed",
       [](Inputs* in) { in->custom = [](LabelWriter* writer, int) { writer->MarkFailed(); }; },
       "animation compiler: the custom-data writer failed\n"},
      {"storage refused", [](Inputs*) {}, "animation compiler: out of memory writing the block\n", 16,
       &SmallStorageOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    c.change(&in);
    const EditableAnimation animation = in.animation;
    const EditableSkeleton skeleton = in.skeleton;
    ByteBuffer buffer;
    buffer.reallocate = c.reallocate;
    ASSERT_TRUE(buffer.Reserve(64));
    ASSERT_TRUE(buffer.AppendZeros(c.before));
    testing::LogCapture log;
    EXPECT_FALSE(CompileAnimation(&buffer, in.animation, in.skeleton, in.settings, in.reduce, in.tolerance,
                                  in.custom, 0));
    EXPECT_EQ(log.text(), c.log);
    EXPECT_EQ(buffer.Size(), c.before);
    EXPECT_TRUE(SameAnimation(in.animation, animation));
    EXPECT_TRUE(SameSkeleton(in.skeleton, skeleton));
  }
}

// ---- cleaning through the compiler ----

TEST(CompileAnimation, BasePoseChannelsAreDroppedAndRepeatedValuesBecomeConstant) {
  struct Case {
    std::string name;
    std::vector<AnimKey> rotations;
    uint16_t constantR, animatedR;
  };
  const float s = 1e-4f;  // within the cleaning tolerance
  const std::vector<Case> cases = {
      {"base pose", {Key(0.0f, 0, 0, 0, 1), Key(0.25f, s, 0, 0, 1), Key(0.5f, 0, -s, 0, 1)}, 0, 0},
      {"negated base pose", {Key(0.0f, 0, 0, 0, -1), Key(0.25f, 0, 0, s, -1), Key(0.5f, 0, 0, 0, -1)}, 0, 0},
      {"held away from the base", {Key(0.0f, 0.6f, 0, 0, 0.8f), Key(0.25f, 0.6f, s, 0, 0.8f)}, 1, 0},
      {"q then -q", {Key(0.0f, 0.6f, 0, 0, 0.8f), Key(0.25f, -0.6f, 0, 0, -0.8f)}, 1, 0},
      {"turning", {Key(0.0f, 0.6f, 0, 0, 0.8f), Key(0.5f, 0, 0.6f, 0, 0.8f)}, 0, 1},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.animation.jointTracks[0].rotationKeys = c.rotations;
    const std::array<uint16_t, 8> counts = Counts(Compile(in));
    EXPECT_EQ(counts[0], c.constantR) << c.name;
    EXPECT_EQ(counts[4], c.animatedR) << c.name;
  }
}

TEST(CompileAnimation, ALightJointLosesItsKeysOnlyWithReduction) {
  for (const bool reduce : {true, false}) {
    Inputs in;
    in.reduce = reduce;
    in.animation.jointTracks[1] = Busy();
    in.animation.jointTracks[1].weight = 0.003f;
    const std::vector<uint8_t> block = Compile(in);
    const std::array<uint16_t, 8> counts = Counts(block);
    // Joint 0: animated R, constant T; joint 1 adds animated R, T, S unless its keys are dropped.
    EXPECT_EQ(counts[4], reduce ? 1 : 2) << reduce;
    EXPECT_EQ(counts[5], reduce ? 0 : 1) << reduce;
    EXPECT_EQ(counts[6], reduce ? 0 : 1) << reduce;
    const uint32_t weightsAt = U32(block, 44);
    ASSERT_NE(weightsAt, 0u);
    EXPECT_EQ(block[weightsAt], 255);
    EXPECT_EQ(block[weightsAt + 1], 0);  // 0.003 x 255 truncates to 0
  }
}

TEST(CompileAnimation, ZeroFramesMakeABlockWithoutFrameSets) {
  Inputs in;
  in.animation.numFrames = 0;
  const std::vector<uint8_t> block = Compile(in);
  ASSERT_GE(block.size(), 96u);
  EXPECT_EQ(U16(block, 16), 0);                         // frames
  EXPECT_EQ(U16(block, 18), 0);                         // frame sets
  EXPECT_EQ(block.size(), U16(block, 12));              // nothing after the header
  EXPECT_EQ(48 + U32(block, 48), 52 + U32(block, 52));  // empty DMA table ends where the empty info starts
}

TEST(CompileAnimation, AZeroLengthRotationCompilesAsTheIdentity) {
  Inputs zero;
  zero.animation.jointTracks[0].rotationKeys[0] = Key(0.0f, 0, 0, 0, 0);
  Inputs identity;
  identity.animation.jointTracks[0].rotationKeys[0] = Key(0.0f, 0, 0, 0, 1);
  EXPECT_EQ(Compile(zero), Compile(identity));
  Inputs scaled;  // any length normalises to the same block
  scaled.animation.jointTracks[0].rotationKeys[0] = Key(0.0f, 0, 0, 0, 7);
  EXPECT_EQ(Compile(scaled), Compile(identity));
}

TEST(CompileAnimation, MixedEncodingsCompileWithTheirFlags) {
  struct Case {
    CompressionType types[4];
    uint16_t flags;
  };
  const Case cases[] = {
      {{COMPRESSION_TYPE_BITPACKED, COMPRESSION_TYPE_NONE, COMPRESSION_TYPE_NONE, COMPRESSION_TYPE_NONE},
       0x1},
      {{COMPRESSION_TYPE_SMALLEST_3, COMPRESSION_TYPE_BITPACKED, COMPRESSION_TYPE_NONE,
        COMPRESSION_TYPE_BITPACKED},
       0xA},
      {{COMPRESSION_TYPE_SMALLEST_3, COMPRESSION_TYPE_NONE, COMPRESSION_TYPE_NONE, COMPRESSION_TYPE_NONE},
       0x0},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.settings.rotationType = c.types[0];
    in.settings.translationType = c.types[1];
    in.settings.scaleType = c.types[2];
    in.settings.userChannelType = c.types[3];
    const std::vector<uint8_t> block = Compile(in);
    EXPECT_EQ(U16(block, 38), c.flags);
    EXPECT_EQ(U32(block, 72) == 0, c.flags == 0) << c.flags;
  }
}

TEST(CompileAnimation, SameBytesEveryTime) {
  for (const bool packed : {false, true}) {
    Inputs in;
    in.animation.jointTracks[1] = Busy();
    if (packed) PackAll(&in.settings);
    EXPECT_EQ(Compile(in), Compile(in)) << packed;
  }
}

// ---- keys off the frame grid ----

// The animation with every channel replaced by its samples at the frames.
EditableAnimation SampledAtFrames(const EditableAnimation& source) {
  EditableAnimation out = source;
  const auto sample = [&](std::vector<AnimKey>* keys, bool spherical) {
    if (keys->size() < 2) return;
    std::vector<AnimKey> sampled;
    for (int f = 0; f < source.numFrames; ++f) {
      std::array<float, 4> v{};
      EXPECT_TRUE(SampleTrack(v, *keys, At(f), 0.0f, spherical));
      sampled.push_back(Key(At(f), v[0], v[1], v[2], v[3]));
    }
    *keys = sampled;
  };
  for (JointTrack& track : out.jointTracks) {
    sample(&track.rotationKeys, true);
    sample(&track.translationKeys, false);
    sample(&track.scaleKeys, false);
  }
  for (UserChannelTrack& track : out.userChannelTracks) sample(&track.keys, false);
  return out;
}

// Keys that share no period with the frames and the end (times a root of 2 apart) leave the frames where
// they are, four of 0.25 s through the end of 1 s, and are resampled at them.
TEST(CompileAnimation, ChannelsOffTheFrameGridCompileAsTheirSamplesAtTheFrames) {
  struct Case {
    std::string name;
    std::vector<float> times;  // of a translation's keys, values 0, 1, 2, ... squared
  };
  const float root = std::sqrt(2.0f);
  const std::vector<Case> cases = {
      {"keyed about twice per frame",
       {0.0f, 0.1f * root, 0.2f * root, 0.3f * root, 0.4f * root, 0.6f * root, 1.0f}},
      {"two keys near frame 1", {0.0f, 0.25f, 0.2f * root, 0.75f, 1.0f}},
      {"a key before frame 0", {-0.5f, 0.25f, 1.0f}},
  };
  for (const Case& c : cases) {
    for (const bool reduce : {true, false}) {
      Inputs in;
      in.reduce = reduce;
      in.animation = Clip(5, 2);
      for (std::size_t k = 0; k < c.times.size(); ++k) {
        const auto v = static_cast<float>(k * k);
        in.animation.jointTracks[1].translationKeys.push_back(Key(c.times[k], v, -v, 0.5f * v, 0));
      }
      Inputs grid = in;
      grid.animation = SampledAtFrames(in.animation);
      const std::vector<uint8_t> block = Compile(in);
      EXPECT_EQ(block, Compile(grid)) << c.name << " reduce " << reduce;
      EXPECT_EQ(Counts(block)[5], 1) << c.name;  // the channel stays animated to its end
    }
  }
}

TEST(CompileAnimation, ChannelsOffTheFrameGridHoldTheirValuesAtTheFrameTimes) {
  // Translation keys k at `first` + k x `step` with x = k squared, sharing no period with the frames and the
  // end; the block's value at each frame is the track's value at that frame's time, never one extrapolated
  // from a key ahead of it.
  struct Case {
    std::string name;
    float first, step;
  };
  const float root = std::sqrt(2.0f);
  const std::vector<Case> cases = {
      {"keyed about twice per frame", 0.0f, 0.0625f * root},
      {"keyed between frames", 0.1f * root, 0.25f},
  };
  for (const Case& c : cases) {
    Inputs in;
    in.reduce = false;
    in.animation = Clip(4, 1);
    in.skeleton = Skeleton(1);
    for (int k = 0; c.first + static_cast<float>(k) * c.step <= At(3); ++k) {
      const auto v = static_cast<float>(k * k);
      in.animation.jointTracks[0].translationKeys.push_back(
          Key(c.first + static_cast<float>(k) * c.step, v, -v, 0.5f * v, 0));
    }
    const std::vector<uint8_t> block = Compile(in);
    testing::DecodedBlock decoded;
    std::string error;
    ASSERT_TRUE(testing::DecodeAnimationBlock(std::span<const uint8_t>(block), 0, &decoded, &error)) << error;
    const testing::DecodedChannel& channel = decoded.joints[0][1];
    ASSERT_EQ(channel.frames, (std::vector<uint32_t>{0, 1, 2, 3})) << c.name;
    for (std::size_t f = 0; f < 4; ++f) {
      // The keys' own interpolation at the frame's time: the first key's value before it, the last after.
      const auto last = static_cast<float>(in.animation.jointTracks[0].translationKeys.size() - 1);
      const float position = std::clamp((At(static_cast<int>(f)) - c.first) / c.step, 0.0f, last);
      const float k = std::floor(position), fraction = position - k;
      const float x = k * k + fraction * (2.0f * k + 1.0f);
      EXPECT_NEAR(channel.values[f][0], x, 1e-5f * (1.0f + x)) << c.name << ", frame " << f;
      EXPECT_NEAR(channel.values[f][1], -x, 1e-5f * (1.0f + x)) << c.name << ", frame " << f;
      EXPECT_NEAR(channel.values[f][2], 0.5f * x, 1e-5f * (1.0f + x)) << c.name << ", frame " << f;
    }
  }
}

TEST(CompileAnimation, SparseKeysOnTheGridAreNotResampled) {
  Inputs in;
  in.reduce = false;
  in.animation = Clip(5, 1);
  in.skeleton = Skeleton(1);
  in.animation.jointTracks[0].translationKeys = {Key(0.0f, 0), Key(0.75f, 3), Key(1.0f, 1)};
  Inputs sampled = in;
  sampled.animation = SampledAtFrames(in.animation);
  const std::vector<uint8_t> block = Compile(in);
  ASSERT_GE(block.size(), 96u);
  // One set {0, 3} then {4, 0}: the sparse channel claims one intra key (frame 3), the sampled one three.
  EXPECT_LT(block.size(), Compile(sampled).size());
  const uint32_t set0 = U32(block, 48 + U32(block, 48) + 4);
  EXPECT_EQ(U16(block, set0 + 4 * 2 + 2), 12);  // intra T: one key of 3 floats
}

// ---- one frame ----

// A one-frame animation is one frame set, whose animated channels the evaluator never reads: channels keyed
// on past the clip's end compile as constants holding their frame-0 value, which the evaluator shows.
TEST(CompileAnimation, OneFrameClipShowsItsFirstKeys) {
  const float s = std::sin(0.3f), c = std::cos(0.3f);
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "bit-packed" : "default encodings");
    Inputs in;
    in.animation = Clip(1, 2);
    in.animation.jointTracks[0].rotationKeys = {Key(0.0f, 0, 0, s, c), Key(At(4), 0, s, 0, c)};
    in.animation.jointTracks[0].translationKeys = {Key(0.0f, 1, 2, 3, 0), Key(At(2), 4, 5, 6, 0)};
    // The first key a little after frame 0, still the frame's own.
    in.animation.jointTracks[1].scaleKeys = {Key(0.1f * kPeriod, 2, 0.5f, 3, 1), Key(At(7), 1, 3, 1, 1)};
    UserChannelTrack channel;
    channel.weight = 1.0f;
    channel.keys = {Key(0.0f, 0.75f), Key(At(1), -1), Key(At(3), 2)};
    in.animation.userChannelTracks = {channel};
    if (packed) PackAll(&in.settings);
    const std::vector<uint8_t> block = Compile(in);
    ASSERT_EQ(U16(block, 18), 1);  // one frame set
    // Constant R, T, S, U, nothing animated.
    EXPECT_EQ(Counts(block), (std::array<uint16_t, 8>{1, 1, 1, 1, 0, 0, 0, 0}));

    std::vector<Joint> joints;
    std::vector<float> user;
    testing::SampleBlockFrame(block, in.skeleton.basePose, 1, 0, 0.0f, &joints, &user);
    const float bound = packed ? 2.0f * kTolerance : 1e-4f;
    const float* r = joints[0].rotation.P();
    EXPECT_LE(RotationError(std::array<float, 4>{r[0], r[1], r[2], r[3]}, std::array<float, 4>{0, 0, s, c}),
              bound);
    const std::array<float, 3> translation = {1, 2, 3}, scale = {2, 0.5f, 3};
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(joints[0].translation[i], translation[static_cast<std::size_t>(i)], bound) << i;
      EXPECT_NEAR(joints[1].scale[i], scale[static_cast<std::size_t>(i)], bound) << i;
    }
    ASSERT_EQ(user.size(), 1u);
    EXPECT_NEAR(user[0], 0.75f, bound);
  }
}

// The pose a block gives at `time` as the evaluator finds it: frame position time x sample rate, clamped
// to the last frame.
void SampleBlockAt(const std::vector<uint8_t>& block, std::span<const Joint> basePose, float time,
                   std::vector<Joint>* joints) {
  float rate = 0.0f;
  std::memcpy(&rate, block.data() + 8, 4);
  const float last = static_cast<float>(U16(block, 16) - 1);
  const float position = std::clamp(time * rate, 0.0f, last);
  const float frame = std::floor(position);
  std::vector<float> user;
  testing::SampleBlockFrame(block, basePose, 0, static_cast<uint32_t>(frame), position - frame, joints,
                            &user);
}

TEST(CompileAnimation, ClipsPassThroughEveryKeyAndEndOnTheLast) {
  // A joint turning about z by 0.15 rad per unit and moving by (v, -v, v / 2) through values v that change
  // fast between keys (corners at every key), in clips made with the default period of 1/30 s.
  constexpr float kFrame = 1.0f / 30.0f;
  const auto value = [](std::size_t k) { return 2.0f * std::sin(0.9f * static_cast<float>(k)); };
  const auto every = [](float step, float end) {
    std::vector<float> times;
    for (int k = 0; static_cast<float>(k) * step <= end + 1e-6f; ++k)
      times.push_back(static_cast<float>(k) * step);
    return times;
  };
  struct Case {
    std::string name;
    std::vector<float> times;
    float end;
    float rate;     // the block's sample rate; 0: none the keys share, the one nearest 30 through the end
    bool everyKey;  // every key is reproduced (a shared period); otherwise only the first and the end
  };
  std::vector<Case> cases = {
      {"keys on the 1/30 s grid",
       {0, 3 * kFrame, 7 * kFrame, 12 * kFrame, 20 * kFrame, 30 * kFrame},
       1.0f,
       30.0f,
       true},
      {"1/24 s keys ending between 1/30 s frames", every(1.0f / 24.0f, 1.625f), 1.625f, 24.0f, true},
      {"1/25 s keys", every(1.0f / 25.0f, 1.0f), 1.0f, 25.0f, true},
      {"1/60 s keys", every(1.0f / 60.0f, 0.5f), 0.5f, 60.0f, true},
      // STEP keys at 1/24 s as a loader writes them: each held value keyed again 1/24 s before the next.
      {"STEP holds at 1/24 s", {0, 9.0f / 24, 10.0f / 24, 19.0f / 24, 20.0f / 24}, 1.0f, 24.0f, true},
      {"keys on the 1/30 s grid, the last between frames",
       {0, 3 * kFrame, 10 * kFrame, 30.5f * kFrame},
       30.5f * kFrame,
       60.0f,
       true},
      {"keys at 1/24 s and 1/25 s",
       {0, 1.0f / 25, 1.0f / 24, 3.0f / 25, 3.0f / 24, 0.5f},
       0.5f,
       600.0f,
       true},
      {"keys sharing no period",
       {0, 0.1f * std::sqrt(2.0f), 0.3f * std::sqrt(3.0f), 0.77f * std::sqrt(1.5f)},
       0.77f * std::sqrt(1.5f),
       0.0f,
       false},
  };
  for (const Case& c : cases) {
    for (const bool packed : {false, true}) {
      SCOPED_TRACE(c.name + (packed ? ", bit-packed" : ""));
      Inputs in;
      in.animation = Clip(1, 1);
      in.animation.period = kFrame;
      in.animation.endTime = c.end;
      in.animation.numFrames = static_cast<int32_t>(std::ceil(c.end / kFrame + 0.5f));
      in.skeleton = Skeleton(1);
      JointTrack& track = in.animation.jointTracks[0];
      for (std::size_t k = 0; k < c.times.size(); ++k) {
        // STEP holds repeat the previous value at the first key of each pair.
        const float v = value(c.name == "STEP holds at 1/24 s" ? (k + 1) / 2 : k);
        track.rotationKeys.push_back(Key(c.times[k], 0, 0, std::sin(0.15f * v), std::cos(0.15f * v)));
        track.translationKeys.push_back(Key(c.times[k], v, -v, 0.5f * v, 0));
      }
      if (packed) PackAll(&in.settings);
      const std::vector<uint8_t> block = Compile(in);
      ASSERT_GE(block.size(), 96u);
      float rate = 0.0f;
      std::memcpy(&rate, block.data() + 8, 4);
      // The keys' period, or when they share none the frames nearest 1/30 s through the end.
      if (c.rate != 0.0f) {
        EXPECT_NEAR(rate, c.rate, 1e-3f * c.rate);
      } else {
        EXPECT_EQ(U16(block, 16) - 1, static_cast<int>(std::round(c.end / kFrame)));
      }
      // The last frame lies on the end.
      EXPECT_NEAR(static_cast<float>(U16(block, 16) - 1) / rate, c.end, 1e-5f);

      const float bound = packed ? 2.0f * kTolerance : kTolerance + 1e-5f;
      std::vector<std::pair<float, std::size_t>> checks;  // time, key
      for (std::size_t k = 0; k < c.times.size(); ++k) {
        if (c.everyKey || k == 0 || k + 1 == c.times.size()) checks.emplace_back(c.times[k], k);
      }
      checks.emplace_back(c.end, c.times.size() - 1);
      for (const auto& [t, k] : checks) {
        std::vector<Joint> joints;
        SampleBlockAt(block, in.skeleton.basePose, t, &joints);
        const AnimKey& r = track.rotationKeys[k];
        const AnimKey& x = track.translationKeys[k];
        const float* q = joints[0].rotation.P();
        EXPECT_LE(RotationError(std::array<float, 4>{q[0], q[1], q[2], q[3]},
                                std::array<float, 4>{r.x, r.y, r.z, r.w}),
                  bound)
            << "t = " << t << ", key " << k;
        const float want[3] = {x.x, x.y, x.z};
        for (int i = 0; i < 3; ++i)
          EXPECT_NEAR(joints[0].translation[i], want[i], bound) << "t = " << t << ", key " << k << ", " << i;
      }
    }
  }
}

// ---- rotations near the identity down a deep chain ----

// The end of a chain of joints (each the child of the one before, scale 1): every joint's translation turned
// by its ancestors' rotations, in double precision.
std::array<double, 3> ChainEnd(const std::vector<std::array<float, 4>>& rotations,
                               const std::vector<std::array<float, 3>>& translations) {
  std::array<double, 4> world{0, 0, 0, 1};  // x y z w
  std::array<double, 3> end{0, 0, 0};
  for (std::size_t j = 0; j < rotations.size(); ++j) {
    // end += world x translation x world^-1
    const double x = world[0], y = world[1], z = world[2], w = world[3];
    const double t[3] = {translations[j][0], translations[j][1], translations[j][2]};
    const double c[3] = {y * t[2] - z * t[1], z * t[0] - x * t[2], x * t[1] - y * t[0]};
    const double cc[3] = {y * c[2] - z * c[1], z * c[0] - x * c[2], x * c[1] - y * c[0]};
    for (int i = 0; i < 3; ++i) end[static_cast<std::size_t>(i)] += t[i] + 2.0 * (w * c[i] + cc[i]);
    const std::array<double, 4>& r = {rotations[j][0], rotations[j][1], rotations[j][2], rotations[j][3]};
    world = {w * r[0] + x * r[3] + y * r[2] - z * r[1], w * r[1] - x * r[2] + y * r[3] + z * r[0],
             w * r[2] + x * r[1] - y * r[0] + z * r[3], w * r[3] - x * r[0] - y * r[1] - z * r[2]};
  }
  return end;
}

TEST(CompileAnimation, KeysAtTheBasePoseStayOnItDownADeepChain) {
  // 64 joints, each the child of the one before and 1.1 units from it, keyed at frame 0 at their base
  // pose and turned at frame 30. Posed at frame 0 the chain's end lies where the base pose puts it, within
  // the compile tolerance times the chain's size: a bias of the stored rotations (half a step of the
  // smallest-three fields at every identity) adds up down the chain.
  constexpr std::size_t kJoints = 64;
  std::mt19937 random(11);
  std::uniform_real_distribution<float> small(-2e-4f, 2e-4f);
  for (const bool nearIdentity : {false, true}) {
    for (const bool packed : {false, true}) {
      // Bit-packed rotations take formats that keep each key within the tolerance, no closer: keys of
      // 2e-4 may store as 0, and a chain adds such errors up as they come. Only the identity, which the
      // fixed-point formats hold exactly, is asked of them here.
      if (packed && nearIdentity) continue;
      SCOPED_TRACE(std::string(nearIdentity ? "near-identity keys" : "identity keys")
                   + (packed ? ", bit-packed" : ""));
      Inputs in;
      in.animation = Clip(31, kJoints);
      in.animation.period = 1.0f / 30.0f;
      in.animation.endTime = 1.0f;
      in.skeleton = Skeleton(static_cast<uint32_t>(kJoints));
      std::vector<std::array<float, 4>> base;
      std::vector<std::array<float, 3>> translations;
      for (std::size_t j = 0; j < kJoints; ++j) {
        in.skeleton.parents[j] = static_cast<int32_t>(j) - 1;
        std::array<float, 4> q{0, 0, 0, 1};
        if (nearIdentity) {
          q = {small(random), small(random), small(random), 1.0f};
          NormalizeRotation(q);
        }
        base.push_back(q);
        translations.push_back({0.8f, 0.6f, 0.45f});
        Joint& pose = in.skeleton.basePose[j];
        for (int c = 0; c < 4; ++c) pose.rotation[c] = q[static_cast<std::size_t>(c)];
        for (int c = 0; c < 3; ++c) pose.translation[c] = translations[j][static_cast<std::size_t>(c)];
        in.animation.jointTracks[j].rotationKeys = {Key(0.0f, q[0], q[1], q[2], q[3]),
                                                    Key(1.0f, std::sin(0.25f), 0, 0, std::cos(0.25f))};
      }
      if (packed) PackAll(&in.settings);
      const std::vector<uint8_t> block = Compile(in);
      std::vector<Joint> joints;
      std::vector<float> user;
      testing::SampleBlockFrame(block, in.skeleton.basePose, 0, 0, 0.0f, &joints, &user);
      std::vector<std::array<float, 4>> posed;
      for (const Joint& joint : joints) {
        const float* r = joint.rotation.P();
        posed.push_back({r[0], r[1], r[2], r[3]});
      }
      const std::array<double, 3> want = ChainEnd(base, translations), got = ChainEnd(posed, translations);
      const double size = std::sqrt(want[0] * want[0] + want[1] * want[1] + want[2] * want[2]);
      const double moved =
          std::sqrt((got[0] - want[0]) * (got[0] - want[0]) + (got[1] - want[1]) * (got[1] - want[1])
                    + (got[2] - want[2]) * (got[2] - want[2]));
      EXPECT_LE(moved, kTolerance * size) << "of " << size;
    }
  }
}

// ---- the bit-packing search sees the values sets store between keys ----

TEST(CompileAnimation, PackedChannelHoldsTheValueASetStoresBetweenKeys) {
  // Keys 0 and 1 on frames 0 and 200: the keys alone fit one bit, but the set starting at frame 129 stores
  // 129/200.
  Inputs in;
  in.animation = Clip(201, 0);
  in.skeleton = Skeleton(0);
  UserChannelTrack user;
  user.weight = 1.0f;
  user.keys = {Key(0.0f, 0), Key(At(200), 1)};
  in.animation.userChannelTracks = {user};
  PackAll(&in.settings);
  const std::vector<uint8_t> block = Compile(in);
  ASSERT_EQ(U16(block, 18), 3);  // sets {0, 128} {129, 70} {200, 0}
  const uint32_t packings = 72 + U32(block, 72);
  // Constant R, T, S and U packings, then the user channel's.
  const ChannelPackingSpec packing = UnpackSpecWord(U32(block, packings + 16));
  EXPECT_GT(packing.TotalBits(), 1u);
  const uint32_t dma = 48 + U32(block, 48);
  ASSERT_EQ(U16(block, 52 + U32(block, 52) + 4), 129);
  const uint32_t set1 = U32(block, dma + 8 + 4);
  const uint32_t initialU = set1 + 16 + U16(block, set1) + U16(block, set1 + 2) + U16(block, set1 + 4);
  const auto* bytes = reinterpret_cast<const std::byte*>(block.data()) + initialU;
  testing::MsbBitReader reader(std::span<const std::byte>(bytes, U16(block, set1 + 6)));
  uint64_t stored = 0;
  ASSERT_TRUE(reader.Read(packing.formats[0].Bits(), &stored));
  std::array<float, 4> expected{};
  ASSERT_TRUE(SampleTrack(expected, in.animation.userChannelTracks[0].keys, At(129), kPeriod, false));
  EXPECT_NEAR(packing.formats[0].Decode(static_cast<uint32_t>(stored)), expected[0], kTolerance);
}

TEST(CompileAnimation, PackedRotationBetweenNearbyKeysFitsItsPacking) {
  // Keys on frames 0 and 7 (past the last of 4 frames) 2.5 degrees apart, every component near 1/2: frames
  // 1 to 3 interpolate with linear weights to quaternions 2e-4 short of unit length, which no format
  // reproduces (the dropped component is rebuilt for unit length). The search takes them as rotations.
  const auto unit = [](float t, float x, float y, float z, float w) {
    const float n = std::sqrt(x * x + y * y + z * z + w * w);
    return Key(t, x / n, y / n, z / n, w / n);
  };
  const auto v = [](int byte) { return (static_cast<float>(byte) - 127.5f) / 127.5f; };
  Inputs in;
  in.animation = Clip(4, 1);
  in.skeleton = Skeleton(1);
  in.animation.jointTracks[0].rotationKeys = {unit(0.0f, v(4), v(0), v(2), v(0)),
                                              unit(At(7), v(46), v(46), v(46), v(38))};
  in.settings.rotationType = COMPRESSION_TYPE_BITPACKED;
  for (const bool reduce : {true, false}) {
    in.reduce = reduce;
    bool ok = false;
    testing::LogCapture log;
    const std::vector<uint8_t> block = Compile(in, &ok);
    ASSERT_TRUE(ok) << reduce << ": " << log.text();
    testing::DecodedBlock decoded;
    std::string error;
    ASSERT_TRUE(testing::DecodeAnimationBlock(std::span<const uint8_t>(block), 0, &decoded, &error)) << error;
    for (uint32_t f = 0; f < 4; ++f) {
      std::array<float, 4> want{};
      ASSERT_TRUE(
          SampleTrack(want, in.animation.jointTracks[0].rotationKeys, At(static_cast<int>(f)), 0.0f, true));
      const float n =
          std::sqrt(want[0] * want[0] + want[1] * want[1] + want[2] * want[2] + want[3] * want[3]);
      for (float& c : want) c /= n;
      const std::array<float, 4> got =
          testing::SampleDecodedChannel(decoded.joints[0][0], true, false, decoded.frameCount, f, 0.0f);
      EXPECT_LE(RotationError(got, want), 2.0f * kTolerance) << reduce << ", frame " << f;
    }
  }
}

TEST(CompileAnimation, SetsStartingBetweenRotationKeysStoreUnitRotations) {
  // Keys on frames 0 and 200 (dot 0.9992, so the set starting at frame 129 interpolates with linear
  // weights to a quaternion 2e-4 short of unit length) with every component near 1/2. Stored as it comes,
  // the rotation would be rebuilt with a dropped component 4e-4 too large.
  const auto unit = [](float t, float x, float y, float z, float w) {
    const float n = std::sqrt(x * x + y * y + z * z + w * w);
    return Key(t, x / n, y / n, z / n, w / n);
  };
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "bit-packed" : "smallest three");
    Inputs in;
    in.animation = Clip(201, 1);
    in.skeleton = Skeleton(1);
    std::vector<AnimKey>& keys = in.animation.jointTracks[0].rotationKeys;
    keys = {unit(0.0f, 0.48f, 0.5f, 0.52f, 0.5f), unit(At(200), 0.5f, 0.48f, 0.5f, 0.52f)};
    ASSERT_GT(keys[0].x * keys[1].x + keys[0].y * keys[1].y + keys[0].z * keys[1].z + keys[0].w * keys[1].w,
              0.999f);
    if (packed) in.settings.rotationType = COMPRESSION_TYPE_BITPACKED;
    const std::vector<uint8_t> block = Compile(in);
    ASSERT_EQ(U16(block, 18), 3);  // sets {0, 128} {129, 70} {200, 0}
    ASSERT_EQ(U16(block, 52 + U32(block, 52) + 4), 129);
    std::vector<Joint> joints;
    std::vector<float> user;
    testing::SampleBlockFrame(block, in.skeleton.basePose, 0, 129, 0.0f, &joints, &user);
    std::array<float, 4> want{};
    ASSERT_TRUE(SampleTrack(want, keys, At(129), 0.0f, true));
    NormalizeRotation(want);
    const float* r = joints[0].rotation.P();
    // Smallest three: the format's rounding; bit-packed: the channel's tolerance.
    EXPECT_LE(RotationError(std::array<float, 4>{r[0], r[1], r[2], r[3]}, want), packed ? kTolerance : 5e-5f);
  }
}

// ---- the cleaning functions ----

TEST(ReduceKeys, KeepsWhatInterpolationCannotReproduce) {
  const float h = std::sqrt(0.5f);
  struct Case {
    std::string name;
    std::vector<AnimKey> keys;
    bool spherical;
    std::vector<float> keptTimes;
  };
  const std::vector<Case> cases = {
      {"none", {}, false, {}},
      {"one key", {Key(0.5f, 3)}, false, {0.5f}},
      {"a line", {Key(0, 0, 0), Key(1, 1, 2), Key(2, 2, 4), Key(3, 3, 6), Key(4, 4, 8)}, false, {0, 4}},
      {"a plateau", {Key(0, 1), Key(1, 1.0001f), Key(2, 0.9999f), Key(3, 1)}, false, {0}},
      {"a ramp onto a plateau", {Key(0, 0), Key(1, 1), Key(2, 2), Key(3, 2), Key(4, 2)}, false, {0, 2, 4}},
      {"a bridged quarter turn",
       {Key(0, 0, 0, 0, 1), Key(1, std::sin(0.25f), 0, 0, std::cos(0.25f)),
        Key(2, std::sin(0.5f), 0, 0, std::cos(0.5f))},
       true,
       {0, 2}},
      {"an unbridged half turn",
       {Key(0, 0, 0, 0, 1), Key(1, h, 0, 0, h), Key(2, 1, 0, 0, 0)},
       true,
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<AnimKey> keys = c.keys;
    if (c.spherical) {
      ReduceKeys(&keys, &SlerpKeyValue, &RotationError, kTolerance);
    } else {
      ReduceKeys(&keys, &LerpKeyValue, &VectorError, kTolerance);
    }
    std::vector<float> times;
    for (const AnimKey& key : keys) times.push_back(key.time);
    EXPECT_EQ(times, c.keptTimes) << c.name;
    // Kept keys keep their values.
    for (const AnimKey& key : keys) {
      for (const AnimKey& original : c.keys) {
        if (original.time == key.time) {
          EXPECT_EQ(std::memcmp(&key, &original, sizeof key), 0) << c.name;
        }
      }
    }
  }
}

TEST(CollapseConstantTrack, OneKeyRemainsWhenAllLieWithinTolerance) {
  struct Case {
    std::string name;
    std::vector<AnimKey> keys;
    bool rotation;
    std::size_t remaining;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false, 0},
      {"within", {Key(0, 1, 2), Key(1, 1.0002f, 2), Key(2, 1, 1.9998f)}, false, 1},
      {"one word beyond", {Key(0, 1, 2), Key(1, 1, 2, 0, 0.001f)}, false, 2},
      {"q and -q", {Key(0, 0.6f, 0, 0, 0.8f), Key(1, -0.6f, 0, 0, -0.8f)}, true, 1},
      {"q and -q as vectors", {Key(0, 0.6f, 0, 0, 0.8f), Key(1, -0.6f, 0, 0, -0.8f)}, false, 2},
  };
  for (const Case& c : cases) {
    std::vector<AnimKey> keys = c.keys;
    CollapseConstantTrack(&keys, c.rotation ? &RotationError : &VectorError, kTolerance);
    EXPECT_EQ(keys.size(), c.remaining) << c.name;
    if (!keys.empty()) {
      EXPECT_EQ(std::memcmp(&keys[0], &c.keys[0], sizeof(AnimKey)), 0) << c.name;
    }
  }
}

TEST(RemoveBasePoseChannels, EmptiesChannelsThatOnlyRepeatTheBasePose) {
  std::vector<Joint> base(1);
  base[0].rotation = Quat(0.6f, 0, 0, 0.8f);
  base[0].translation = Vec<3>(1, 2, 3);
  EditableAnimation animation = Clip(2, 1);
  JointTrack& track = animation.jointTracks[0];
  track.rotationKeys = {Key(0, -0.6f, 0, 0, -0.8f), Key(0.25f, 0.6f, 0.0001f, 0, 0.8f)};
  track.translationKeys = {Key(0, 1, 2, 3, 0), Key(0.25f, 1, 2, 3.01f, 0)};
  track.scaleKeys = {Key(0, 1, 1, 1, 0)};  // the base scale's fourth word is 1
  RemoveBasePoseChannels(&animation, base, kTolerance);
  EXPECT_TRUE(track.rotationKeys.empty());
  EXPECT_EQ(track.translationKeys.size(), 2u);
  EXPECT_EQ(track.scaleKeys.size(), 1u);
}

TEST(NormalizeRotationKeys, UnitLengthAndTheIdentityForZero) {
  EditableAnimation animation = Clip(1, 1);
  animation.jointTracks[0].rotationKeys = {Key(0, 0, 0, 0, 0), Key(1, 3, 0, 4, 0), Key(2, 0, 0, 0, -2)};
  animation.jointTracks[0].translationKeys = {Key(0, 3, 0, 4, 0)};
  NormalizeRotationKeys(&animation);
  const std::vector<AnimKey>& keys = animation.jointTracks[0].rotationKeys;
  const std::array<float, 4> expected[3] = {{0, 0, 0, 1}, {0.6f, 0, 0.8f, 0}, {0, 0, 0, -1}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(keys[k].x, expected[k][0]) << k;
    EXPECT_FLOAT_EQ(keys[k].y, expected[k][1]) << k;
    EXPECT_FLOAT_EQ(keys[k].z, expected[k][2]) << k;
    EXPECT_FLOAT_EQ(keys[k].w, expected[k][3]) << k;
  }
  EXPECT_EQ(animation.jointTracks[0].translationKeys[0].x, 3.0f);  // other kinds untouched
}

TEST(CheckRotationContinuity, WarnsOnceAtTheFirstQuarterTurnInQuaternionSpace) {
  EditableAnimation animation = Clip(3, 3);
  animation.jointTracks[0].rotationKeys = {Key(0, 0, 0, 0, 1), Key(1, 0.6f, 0, 0, 0.8f)};
  animation.jointTracks[1].rotationKeys = {Key(0, 0, 0, 0, 1), Key(1, 0, 0, 0, -1), Key(2, 1, 0, 0, 0),
                                           Key(3, 0, 0, 0, 1)};
  animation.jointTracks[2].rotationKeys = {Key(0, 0, 0, 0, 1), Key(1, 0, 1, 0, 0)};
  ::testing::internal::CaptureStdout();
  CheckRotationContinuity(animation, kTolerance);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: consecutive rotation keys are 180 degrees apart (joint 1, keys 1 & 2)\n");

  // Through the compiler the warning does not fail the block.
  Inputs in;
  in.animation.jointTracks[0].rotationKeys = {Key(0, 0, 0, 0, 1), Key(0.25f, 1, 0, 0, 0),
                                              Key(0.5f, 0, 0, 0, 1)};
  ::testing::internal::CaptureStdout();
  bool ok = false;
  Compile(in, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: consecutive rotation keys are 180 degrees apart (joint 0, keys 0 & 1)\n");
}

}  // namespace
}  // namespace tarvi
