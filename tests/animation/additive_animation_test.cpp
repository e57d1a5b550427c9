/*
 * Tests MakeAdditiveAnimation, which rewrites a clip's joint and user-channel keys relative to a
 * reference animation and a skeleton base pose. Small builders (Key, Track, Channel, Skeleton,
 * Animation) make records field by field. Each test then checks results either against hand-worked
 * numbers or by undoing the layer with ReferenceValue and Layer. The hand-worked cases cover
 * record fields, the reference-time flag, track matching, base-pose fallback, division by zero and
 * non-finite input, and output aliasing. The last test does the same round trip on random
 * skeletons and clips, seeded so that every run sees the same data.
 */
#include "animation/additive_animation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "animation/key_sampling.h"
#include "base/math_types.h"

namespace tarvi {
namespace {

using Value4 = std::array<float, 4>;

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Doubles as a block index: BaseValue multiplies it by 4 to find a part's words in Joint::P(), so
// the order of the enumerators must stay rotation, translation, scale.
enum Kind { kRotation, kTranslation, kScale };

// Packs four words into a key in x, y, z, w order; Of reads them back in the same order, so
// Of(Key(t, v)) == v.
AnimKey Key(float time, const Value4& v) {
  return {time, v[0], v[1], v[2], v[3]};
}
Value4 Of(const AnimKey& k) {
  return {k.x, k.y, k.z, k.w};
}
Value4 Of(const Quat& q) {
  return {q.X(), q.Y(), q.Z(), q.W()};
}

std::string Show(const Value4& v) {
  return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ", "
         + std::to_string(v[3]) + ")";
}

// Compares word by word so that a failure names the word and shows both whole values; a tolerance
// of 0 demands exact equality.
void ExpectNear(const Value4& actual, const Value4& expected, float tolerance) {
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance)
        << "word " << i << ": " << Show(actual) << " vs " << Show(expected);
  }
}

// Returns the track's own vector by reference, so a test can fill one kind of key through a Kind
// value instead of naming the member.
std::vector<AnimKey>& Keys(JointTrack& track, Kind kind) {
  return kind == kRotation      ? track.rotationKeys
         : kind == kTranslation ? track.translationKeys
                                : track.scaleKeys;
}
const std::vector<AnimKey>& Keys(const JointTrack& track, Kind kind) {
  return kind == kRotation      ? track.rotationKeys
         : kind == kTranslation ? track.translationKeys
                                : track.scaleKeys;
}

JointTrack Track(uint32_t hash, float weight) {
  JointTrack track;
  track.jointNameHash = hash;
  track.weight = weight;
  return track;
}

UserChannelTrack Channel(uint32_t node, uint32_t channel, float weight, std::vector<AnimKey> keys) {
  UserChannelTrack track;
  track.nodeNameHash = node;
  track.channelNameHash = channel;
  track.weight = weight;
  track.keys = std::move(keys);
  return track;
}

// The base pose gets one default Joint per joint; tests that need other base values overwrite them
// afterwards.
EditableSkeleton Skeleton(std::size_t joints) {
  EditableSkeleton skeleton;
  skeleton.numJoints = static_cast<uint32_t>(joints);
  skeleton.basePose.resize(joints);
  return skeleton;
}

// Frame count covers both ends of the clip: for example 2 s at 1/30 s is 60 periods, so numFrames
// is 61.
EditableAnimation Animation(float end_time, float period) {
  EditableAnimation animation;
  animation.endTime = end_time;
  animation.period = period;
  animation.numFrames = static_cast<int32_t>(std::lround(end_time / period)) + 1;
  return animation;
}

// Joint word offsets: rotation 0-3, translation 4-7 (the fourth word spare), scale 8-11.
Value4 BaseValue(const Joint& joint, Kind kind) {
  // The kind selects a block of four floats: rotation starts at word 0, translation at 4, scale at
  // 8.
  const float* p = joint.P() + 4 * static_cast<int>(kind);
  return {p[0], p[1], p[2], p[3]};
}

// The reference value of a key as an additive layer sees it: the reference track sampled at the key's
// time (limited to the reference's end for flag 0, time 0 otherwise), or the base pose.
Value4 ReferenceValue(const std::vector<AnimKey>& ref_keys, const Value4& base, float time,
                      const EditableAnimation& reference, int flag, bool spherical) {
  // A reference track with no keys of this kind falls back on the base-pose value passed in, for
  // example zero for user channels.
  if (ref_keys.empty()) return base;
  Value4 value{};
  const float at = flag == 0 ? std::min(time, reference.endTime) : 0.0f;
  // SampleTrack is asked for spherical sampling only for rotations; a false return fails the test
  // but the value is still returned.
  EXPECT_TRUE(SampleTrack(value, ref_keys, at, reference.period, spherical));
  return value;
}

// Layers an additive value back onto its reference value: rotation ref * add (Hamilton), translation and
// user channels ref + add, scale ref * add.
Value4 Layer(Kind kind, const Value4& ref, const Value4& add) {
  if (kind == kRotation) {
    // Undoes the additive rotation conj(ref) * key by multiplying the reference back on the left.
    return Of(Quat(ref[0], ref[1], ref[2], ref[3]) * Quat(add[0], add[1], add[2], add[3]));
  }
  Value4 r;
  // Scale layers multiply and everything else adds, matching the division and subtraction that
  // built the additive key.
  for (std::size_t i = 0; i < 4; ++i) r[i] = kind == kScale ? ref[i] * add[i] : ref[i] + add[i];
  return r;
}

// Walks every key word of every joint track and user channel, so a single NaN or infinity anywhere
// in the output fails the test and reports its kind and time.
void ExpectAllFinite(const EditableAnimation& animation) {
  auto check = [](const std::vector<AnimKey>& keys, const char* what) {
    for (const AnimKey& key : keys) {
      for (const float word : Of(key)) {
        EXPECT_TRUE(std::isfinite(word)) << what << " key at " << key.time << ": " << Show(Of(key));
      }
    }
  };
  for (const JointTrack& track : animation.jointTracks) {
    check(track.rotationKeys, "rotation");
    check(track.translationKeys, "translation");
    check(track.scaleKeys, "scale");
  }
  for (const UserChannelTrack& track : animation.userChannelTracks) check(track.keys, "user channel");
}

TEST(MakeAdditiveAnimation, CopiesTheInputsRecordFields) {
  EditableAnimation reference = Animation(4.0f, 0.5f);
  reference.nameIndex = 9;
  reference.startTime = 1.0f;
  EditableAnimation input = Animation(2.0f, 1.0f / 30.0f);
  input.dirty = 0;
  input.startTime = 0.25f;
  input.nameIndex = 3;
  input.jointTracks.push_back(Track(11, 1.0f));
  // The output starts with unrelated values and leftover tracks, so the expectations below show
  // they were replaced rather than merged.
  EditableAnimation out = Animation(99.0f, 1.0f);
  out.jointTracks.resize(5);
  out.userChannelTracks.resize(2);

  ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, Skeleton(1), 0));
  EXPECT_EQ(out.dirty, 0);
  EXPECT_EQ(out.startTime, 0.25f);
  // End time, period and frame count come from the input, not from the reference, which ends at 4
  // s with 0.5 s periods.
  EXPECT_EQ(out.endTime, 2.0f);
  EXPECT_EQ(out.period, 1.0f / 30.0f);
  EXPECT_EQ(out.numFrames, input.numFrames);
  EXPECT_EQ(out.nameIndex, 3);
  // The five stale joint tracks are gone: the output has exactly as many joint tracks as the
  // input, and the two stale user channels are cleared because the input has none.
  ASSERT_EQ(out.jointTracks.size(), 1u);
  EXPECT_EQ(out.jointTracks[0].jointNameHash, 11u);
  EXPECT_TRUE(out.userChannelTracks.empty());
}

// Made against itself, with keys on the reference's key times, every key is the layer's identity.
TEST(MakeAdditiveAnimation, AgainstItselfGivesIdentityKeys) {
  const float period = 1.0f / 30.0f;
  EditableAnimation clip = Animation(10 * period, period);
  for (uint32_t hash : {101u, 202u}) {
    JointTrack track = Track(hash, 1.0f);
    for (int frame = 0; frame <= 10; ++frame) {
      const float t = static_cast<float>(frame) * period;
      track.rotationKeys.push_back(
          Key(t, Of(Quat::Rotation(0.3f * static_cast<float>(frame) + static_cast<float>(hash),
                                   Vec<3>(0.6f, 0.0f, 0.8f)))));
      track.translationKeys.push_back(Key(t, {float(frame), -2.0f * float(frame), 0.5f, 0.0f}));
      track.scaleKeys.push_back(Key(t, {1.0f + float(frame), 2.0f, 0.25f * float(frame + 1), 1.0f}));
    }
    clip.jointTracks.push_back(track);
  }
  // User channels take part too: the same clip as reference makes each channel key subtract itself
  // to zero.
  clip.userChannelTracks.push_back(Channel(7, 8, 1.0f, {Key(0.0f, {3, 0, 0, 0}), Key(period, {5, 0, 0, 0})}));

  EditableAnimation out;
  ASSERT_TRUE(MakeAdditiveAnimation(out, clip, clip, Skeleton(2), 0));
  for (const JointTrack& track : out.jointTracks) {
    EXPECT_EQ(track.weight, 1.0f);
    for (const AnimKey& key : track.rotationKeys) ExpectNear(Of(key), {0, 0, 0, 1}, 1e-6f);
    // A value minus itself is exactly zero, so translations and channels are checked with no
    // tolerance, while quaternion products and scale quotients get 1e-6.
    for (const AnimKey& key : track.translationKeys) ExpectNear(Of(key), {0, 0, 0, 0}, 0.0f);
    for (const AnimKey& key : track.scaleKeys) ExpectNear(Of(key), {1, 1, 1, 1}, 1e-6f);
  }
  for (const AnimKey& key : out.userChannelTracks[0].keys) ExpectNear(Of(key), {0, 0, 0, 0}, 0.0f);
}

// Reference translation 2 → 10 over its 1 s; input keys at 0.5, 1.5 and 2 s, all at 20.
//   reference  2 ------- 10 | (ends at 1 s)
//   input         20         20    20
//                0.5        1.5   2.0
TEST(MakeAdditiveAnimation, FlagChoosesTheReferenceTime) {
  // Reference ends at 1 s, so with flag 0 any key after 1 s is compared against the reference's
  // last value, 10.
  EditableAnimation reference = Animation(1.0f, 0.1f);
  JointTrack ref_track = Track(5, 1.0f);
  ref_track.translationKeys = {Key(0.0f, {2, 0, 0, 0}), Key(1.0f, {10, 0, 0, 0})};
  reference.jointTracks.push_back(ref_track);

  EditableAnimation input = Animation(2.0f, 0.1f);
  JointTrack track = Track(5, 0.7f);
  track.translationKeys = {Key(0.5f, {20, 0, 0, 0}), Key(1.5f, {20, 0, 0, 0}), Key(2.0f, {20, 0, 0, 0})};
  input.jointTracks.push_back(track);

  struct Case {
    const char* name;
    int flag;
    std::array<float, 3> expected_x;
  };
  // Flag 0 at 0.5 s samples the reference halfway, 2 + 0.5 * 8 = 6, giving 20 - 6 = 14; at 1.5 and
  // 2 s the sample time is held at 1 s, giving 20 - 10 = 10. Flags 1 and -3 always use time 0,
  // giving 20 - 2 = 18.
  const Case cases[] = {
      {"flag 0: at the key's time, held at the reference's end", 0, {14.0f, 10.0f, 10.0f}},
      {"flag 1: against the reference's first pose", 1, {18.0f, 18.0f, 18.0f}},
      {"any other flag: as flag 1", -3, {18.0f, 18.0f, 18.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditableAnimation out;
    ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, Skeleton(1), c.flag));
    const JointTrack& result = out.jointTracks[0];
    // The additive track keeps the input track's weight, here 0.7, whichever flag is used.
    EXPECT_EQ(result.weight, 0.7f);
    ASSERT_EQ(result.translationKeys.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(result.translationKeys[k].time, input.jointTracks[0].translationKeys[k].time);
      EXPECT_NEAR(result.translationKeys[k].x, c.expected_x[k], 1e-5f) << "key " << k;
    }
  }
}

// Tracks are matched on the joint's name hash, not on their position; the first match wins.
TEST(MakeAdditiveAnimation, MatchesJointTracksByNameHash) {
  EditableAnimation reference = Animation(1.0f, 0.1f);
  // Reference order is 30, 10, 30, so matching cannot work by position; the second track for 30
  // carries 300 to expose a last-match rule.
  for (const auto& [hash, x] :
       std::vector<std::pair<uint32_t, float>>{{30, 3.0f}, {10, 1.0f}, {30, 300.0f}}) {
    JointTrack track = Track(hash, 1.0f);
    track.translationKeys = {Key(0.0f, {x, 0, 0, 0})};
    reference.jointTracks.push_back(track);
  }
  EditableAnimation input = Animation(1.0f, 0.1f);
  for (const uint32_t hash : {10u, 20u, 30u}) {
    JointTrack track = Track(hash, 0.5f);
    track.translationKeys = {Key(0.0f, {100, 0, 0, 0})};
    track.rotationKeys = {Key(0.0f, Of(Quat::RotationX(1.0f)))};
    input.jointTracks.push_back(track);
  }
  EditableAnimation out;
  ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, Skeleton(3), 0));
  EXPECT_EQ(out.jointTracks[0].weight, 0.5f);
  // Joint 10 matches the reference track whose x is 1: 100 - 1 = 99.
  EXPECT_EQ(out.jointTracks[0].translationKeys[0].x, 99.0f);
  // Joint 20 is not in the reference: weight 0, keys as they were.
  EXPECT_EQ(out.jointTracks[1].weight, 0.0f);
  EXPECT_EQ(out.jointTracks[1].translationKeys[0].x, 100.0f);
  ExpectNear(Of(out.jointTracks[1].rotationKeys[0]), Of(Quat::RotationX(1.0f)), 0.0f);
  EXPECT_EQ(out.jointTracks[2].weight, 0.5f);
  // Joint 30 matches the first of its two reference tracks, x = 3: 100 - 3 = 97 rather than 100 -
  // 300.
  EXPECT_EQ(out.jointTracks[2].translationKeys[0].x, 97.0f);

  // A reference without joint tracks matches nothing.
  EditableAnimation empty_reference = Animation(1.0f, 0.1f);
  // The same output is reused, so this run also shows that earlier results do not survive into the
  // next call.
  ASSERT_TRUE(MakeAdditiveAnimation(out, empty_reference, input, Skeleton(3), 0));
  for (const JointTrack& track : out.jointTracks) {
    EXPECT_EQ(track.weight, 0.0f);
    EXPECT_EQ(track.translationKeys[0].x, 100.0f);
  }
}

// A reference track without keys of a kind stands for joint j's base pose, all four words of each part.
TEST(MakeAdditiveAnimation, EmptyReferenceTrackUsesTheBasePose) {
  EditableSkeleton skeleton = Skeleton(2);
  Joint& base = skeleton.basePose[1];
  base.rotation = Quat::RotationY(0.5f);
  base.translation = Vec<3>(1.0f, 2.0f, 3.0f);
  // The translation's fourth word is set through the raw words, since Vec<3> leaves it out; it
  // must still be subtracted.
  base.P()[7] = 0.5f;  // the translation's fourth word
  base.scale = Vec<4>(2.0f, 4.0f, 0.5f, 8.0f);

  EditableAnimation reference = Animation(1.0f, 0.1f);
  reference.jointTracks = {Track(1, 1.0f), Track(2, 1.0f)};
  EditableAnimation input = Animation(1.0f, 0.1f);
  input.jointTracks = {Track(1, 1.0f), Track(2, 1.0f)};
  JointTrack& track = input.jointTracks[1];
  const Quat key_rotation = Quat::RotationY(1.25f);
  track.rotationKeys = {Key(0.0f, Of(key_rotation))};
  track.translationKeys = {Key(0.0f, {5.0f, 5.0f, 5.0f, 1.0f})};
  track.scaleKeys = {Key(0.0f, {1.0f, 1.0f, 1.0f, 1.0f}), Key(0.5f, {4.0f, 2.0f, 2.0f, 4.0f})};

  EditableAnimation out;
  ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, skeleton, 0));
  const JointTrack& result = out.jointTracks[1];
  // Both rotations turn about y, so conj(RotationY(0.5)) * RotationY(1.25) is RotationY(0.75).
  ExpectNear(Of(result.rotationKeys[0]), Of(Quat::RotationY(0.75f)), 1e-6f);
  // Word by word, (5, 5, 5, 1) - (1, 2, 3, 0.5) = (4, 3, 2, 0.5), including the spare fourth word.
  ExpectNear(Of(result.translationKeys[0]), {4.0f, 3.0f, 2.0f, 0.5f}, 0.0f);
  // Scale divides word by word: (1, 1, 1, 1) / (2, 4, 0.5, 8) = (0.5, 0.25, 2, 0.125); the next
  // key gives (4, 2, 2, 4) / (2, 4, 0.5, 8) = (2, 0.5, 4, 0.5).
  ExpectNear(Of(result.scaleKeys[0]), {0.5f, 0.25f, 2.0f, 0.125f}, 0.0f);
  ExpectNear(Of(result.scaleKeys[1]), {2.0f, 0.5f, 4.0f, 0.5f}, 0.0f);
  EXPECT_EQ(result.scaleKeys[1].time, 0.5f);

  // A skeleton without entry j stands in with the identity joint.
  ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, Skeleton(1), 0));
  ExpectNear(Of(out.jointTracks[1].rotationKeys[0]), Of(key_rotation), 0.0f);
  ExpectNear(Of(out.jointTracks[1].translationKeys[0]), {5.0f, 5.0f, 5.0f, 1.0f}, 0.0f);
  ExpectNear(Of(out.jointTracks[1].scaleKeys[1]), {4.0f, 2.0f, 2.0f, 4.0f}, 0.0f);
}

// The rotation key becomes conj(ref) * key with the reference sampled spherically.
TEST(MakeAdditiveAnimation, RotationIsRelativeToTheSphericallySampledReference) {
  EditableAnimation reference = Animation(2.0f, 0.1f);
  JointTrack ref_track = Track(1, 1.0f);
  // Sampled spherically at 1 s, halfway between identity and a quarter turn about z, the reference
  // is an eighth turn about z.
  ref_track.rotationKeys = {Key(0.0f, Of(Quat())), Key(2.0f, Of(Quat::RotationZ(kPi / 2.0f)))};
  reference.jointTracks.push_back(ref_track);
  EditableAnimation input = Animation(2.0f, 0.1f);
  JointTrack track = Track(1, 1.0f);
  // At 1 s the reference is a 45° turn about z; the key turns 45° about z and then 30° about x.
  const Quat key = Quat::RotationZ(kPi / 4.0f) * Quat::RotationX(kPi / 6.0f);
  track.rotationKeys = {Key(1.0f, Of(key))};
  input.jointTracks.push_back(track);

  EditableAnimation out;
  ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, Skeleton(1), 0));
  // conj(Rz(pi/4)) * Rz(pi/4) * Rx(pi/6) leaves only the turn about x; a linear blend of the two
  // reference keys would not be a unit quaternion and would not cancel exactly.
  ExpectNear(Of(out.jointTracks[0].rotationKeys[0]), Of(Quat::RotationX(kPi / 6.0f)), 1e-6f);
}

TEST(MakeAdditiveAnimation, UserChannelsMatchOnNodeAndChannel) {
  EditableAnimation reference = Animation(1.0f, 0.1f);
  // Both the node hash and the channel hash must match: (1, 3) shares the node with (1, 2) but is
  // a separate channel with no keys.
  reference.userChannelTracks = {
      Channel(1, 2, 1.0f, {Key(0.0f, {0, 0, 0, 0}), Key(1.0f, {10, 20, 0, 1})}), Channel(1, 3, 1.0f, {}),
      Channel(1, 2, 1.0f, {Key(0.0f, {500, 0, 0, 0})}),  // a second match is never used
  };
  EditableAnimation input = Animation(1.0f, 0.1f);
  input.userChannelTracks = {
      Channel(1, 2, 0.8f, {Key(0.5f, {7, 7, 7, 7}), Key(3.0f, {7, 7, 7, 7})}),
      Channel(1, 3, 0.6f, {Key(0.5f, {7, 7, 7, 7})}),
      Channel(2, 2, 1.0f, {Key(0.5f, {7, 7, 7, 7})}),  // node differs
      Channel(1, 4, 1.0f, {Key(0.5f, {7, 7, 7, 7})}),  // channel differs
  };
  EditableAnimation out;
  // A skeleton with no joints is enough here, since only user channels are present.
  ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, Skeleton(0), 0));
  ASSERT_EQ(out.userChannelTracks.size(), 4u);
  EXPECT_EQ(out.userChannelTracks[0].weight, 0.8f);
  // At 0.5 s the reference is halfway, (5, 10, 0, 0.5), and 7 minus that is (2, -3, 7, 6.5).
  ExpectNear(Of(out.userChannelTracks[0].keys[0]), {2.0f, -3.0f, 7.0f, 6.5f}, 1e-5f);
  // The key at 3 s lies past the reference's 1 s end, so flag 0 holds the reference at (10, 20, 0,
  // 1), giving (-3, -13, 7, 6).
  ExpectNear(Of(out.userChannelTracks[0].keys[1]), {-3.0f, -13.0f, 7.0f, 6.0f}, 1e-5f);
  // A matched reference channel without keys stands for zero.
  EXPECT_EQ(out.userChannelTracks[1].weight, 0.6f);
  ExpectNear(Of(out.userChannelTracks[1].keys[0]), {7, 7, 7, 7}, 0.0f);
  // Unmatched channels keep their keys but get weight 0, the same as unmatched joint tracks.
  for (std::size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.userChannelTracks[i].weight, 0.0f);
    ExpectNear(Of(out.userChannelTracks[i].keys[0]), {7, 7, 7, 7}, 0.0f);
  }
}

TEST(MakeAdditiveAnimation, EmptyTracksAndSingleKeys) {
  // No tracks at all.
  EditableAnimation nothing = Animation(0.0f, 1.0f / 30.0f);
  EditableAnimation out;
  out.jointTracks.resize(3);
  // The output is cleared to match an input with no tracks; its three stale joint tracks are
  // removed.
  ASSERT_TRUE(MakeAdditiveAnimation(out, nothing, nothing, Skeleton(0), 0));
  EXPECT_TRUE(out.jointTracks.empty());
  EXPECT_TRUE(out.userChannelTracks.empty());

  // Matched tracks with no keys stay empty; a single reference key is the reference at every time.
  EditableAnimation reference = Animation(1.0f, 0.1f);
  JointTrack ref_track = Track(1, 1.0f);
  // A lone key at 0.5 s is returned at every sample time, both before and after it.
  ref_track.scaleKeys = {Key(0.5f, {2, 2, 2, 1})};
  reference.jointTracks.push_back(ref_track);
  EditableAnimation input = Animation(3.0f, 0.1f);
  JointTrack track = Track(1, 1.0f);
  track.scaleKeys = {Key(0.0f, {4, 1, 2, 1}), Key(3.0f, {8, 8, 8, 1})};
  input.jointTracks.push_back(track);
  ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, Skeleton(1), 0));
  const JointTrack& result = out.jointTracks[0];
  EXPECT_TRUE(result.rotationKeys.empty());
  EXPECT_TRUE(result.translationKeys.empty());
  // Divided by the held reference (2, 2, 2, 1): (4, 1, 2, 1) gives (2, 0.5, 1, 1) and (8, 8, 8, 1)
  // gives (4, 4, 4, 1).
  ExpectNear(Of(result.scaleKeys[0]), {2.0f, 0.5f, 1.0f, 1.0f}, 0.0f);
  ExpectNear(Of(result.scaleKeys[1]), {4.0f, 4.0f, 4.0f, 1.0f}, 0.0f);
}

// A zero reference scale cannot be divided out: whatever the layer holds, ref * layer is 0. Such a word
// becomes the unit scale (the layer leaves the reference as it is), as does a word whose quotient
// overflows. Nothing infinite or NaN reaches the layer.
TEST(MakeAdditiveAnimation, ZeroReferenceScaleGivesUnitScale) {
  struct Case {
    const char* name;
    Value4 reference;  // empty reference track: the base pose's scale
    Value4 key;
    Value4 expected;
  };
  // The smallest positive denormal float: its reciprocal is far beyond the float range.
  const float tiny = std::numeric_limits<float>::denorm_min();
  const Case cases[] = {
      {"zero against non-zero",
       {0.0f, 2.0f, 0.0f, 1.0f},
       {3.0f, 4.0f, -1.0f, 1.0f},
       {1.0f, 2.0f, 1.0f, 1.0f}},
      {"zero against zero", {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"negative zero", {-0.0f, 1.0f, 1.0f, 1.0f}, {5.0f, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}},
      {"a reciprocal that overflows",
       {tiny, 1e-30f, 1.0f, 1.0f},
       {1.0f, 1e20f, 1.0f, 1.0f},
       {1.0f, 1.0f, 1.0f, 1.0f}},
      {"a small but fine reference",
       {1e-3f, 1.0f, 1.0f, 1.0f},
       {2e-3f, 1.0f, 1.0f, 1.0f},
       {2.0f, 1.0f, 1.0f, 1.0f}},
  };
  // Each case runs twice, once with the reference scale in a reference key and once through an
  // empty reference track that falls back on the base pose, so both sources are guarded.
  for (const bool from_base_pose : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (from_base_pose ? ", base pose" : ", reference track"));
      EditableSkeleton skeleton = Skeleton(1);
      EditableAnimation reference = Animation(1.0f, 0.1f);
      JointTrack ref_track = Track(1, 1.0f);
      if (from_base_pose) {
        skeleton.basePose[0].scale = Vec<4>(c.reference[0], c.reference[1], c.reference[2], c.reference[3]);
      } else {
        ref_track.scaleKeys = {Key(0.0f, c.reference)};
      }
      reference.jointTracks.push_back(ref_track);
      EditableAnimation input = Animation(1.0f, 0.1f);
      JointTrack track = Track(1, 1.0f);
      track.scaleKeys = {Key(0.0f, c.key)};
      input.jointTracks.push_back(track);

      EditableAnimation out;
      ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, skeleton, 0));
      ExpectNear(Of(out.jointTracks[0].scaleKeys[0]), c.expected, 1e-6f);
      ExpectAllFinite(out);
    }
  }
}

// Input or reference values that are not finite never reach the layer either: each such word (a whole
// rotation key) takes the value that leaves the reference unchanged. Unmatched tracks are cleaned too.
TEST(MakeAdditiveAnimation, NonFiniteValuesBecomeNeutral) {
  EditableAnimation reference = Animation(1.0f, 0.1f);
  JointTrack ref_track = Track(1, 1.0f);
  // The reference's infinite x makes that word neutral in the result even though the input's x of
  // 3 is finite.
  ref_track.translationKeys = {Key(0.0f, {kInf, 1.0f, 0.0f, 0.0f})};
  reference.jointTracks.push_back(ref_track);
  reference.userChannelTracks = {Channel(4, 5, 1.0f, {Key(0.0f, {1, 1, 1, 1})})};

  EditableAnimation input = Animation(1.0f, 0.1f);
  JointTrack track = Track(1, 1.0f);
  // A NaN in any word makes the whole rotation key the identity, while the second key, against the
  // identity base pose, passes through unchanged.
  track.rotationKeys = {Key(0.0f, {kNaN, 0.0f, 0.0f, 1.0f}), Key(0.5f, Of(Quat::RotationX(0.5f)))};
  track.translationKeys = {Key(0.0f, {3.0f, 3.0f, 3.0f, 0.0f})};
  track.scaleKeys = {Key(0.0f, {kInf, 2.0f, 1.0f, 1.0f})};
  input.jointTracks.push_back(track);
  JointTrack unmatched = Track(2, 1.0f);
  unmatched.rotationKeys = {Key(0.0f, {0.0f, kInf, 0.0f, 1.0f})};
  unmatched.translationKeys = {Key(0.0f, {kNaN, 2.0f, 0.0f, 0.0f})};
  unmatched.scaleKeys = {Key(0.0f, {kNaN, 2.0f, 1.0f, 1.0f})};
  input.jointTracks.push_back(unmatched);
  input.userChannelTracks = {Channel(4, 5, 1.0f, {Key(0.0f, {kNaN, 3, 3, 3})}),
                             Channel(6, 6, 1.0f, {Key(0.0f, {kInf, 3, 3, 3})})};

  EditableAnimation out;
  ASSERT_TRUE(MakeAdditiveAnimation(out, reference, input, Skeleton(2), 0));
  ExpectAllFinite(out);
  const JointTrack& result = out.jointTracks[0];
  ExpectNear(Of(result.rotationKeys[0]), {0, 0, 0, 1}, 0.0f);
  ExpectNear(Of(result.rotationKeys[1]), Of(Quat::RotationX(0.5f)), 1e-6f);  // identity base pose
  // Per word: x becomes the neutral 0 because the reference is infinite, y is 3 - 1 = 2, z is 3 -
  // 0, and w is 0 - 0.
  ExpectNear(Of(result.translationKeys[0]), {0.0f, 2.0f, 3.0f, 0.0f}, 0.0f);
  // The infinite word becomes the unit scale; the other words are divided by the identity base
  // pose and so stay as they are.
  ExpectNear(Of(result.scaleKeys[0]), {1.0f, 2.0f, 1.0f, 1.0f}, 0.0f);
  EXPECT_EQ(out.jointTracks[1].weight, 0.0f);
  ExpectNear(Of(out.jointTracks[1].rotationKeys[0]), {0, 0, 0, 1}, 0.0f);
  // The unmatched track is cleaned word by word too: only its NaN x becomes 0, and y keeps its
  // value of 2.
  ExpectNear(Of(out.jointTracks[1].translationKeys[0]), {0.0f, 2.0f, 0.0f, 0.0f}, 0.0f);
  ExpectNear(Of(out.jointTracks[1].scaleKeys[0]), {1.0f, 2.0f, 1.0f, 1.0f}, 0.0f);
  // The matched channel subtracts its reference of ones from the finite words, (3 - 1 = 2), and
  // its NaN word becomes 0.
  ExpectNear(Of(out.userChannelTracks[0].keys[0]), {0.0f, 2.0f, 2.0f, 2.0f}, 0.0f);
  ExpectNear(Of(out.userChannelTracks[1].keys[0]), {0.0f, 3.0f, 3.0f, 3.0f}, 0.0f);
}

// The result may be written over the input or the reference.
TEST(MakeAdditiveAnimation, OutputMayBeTheInputOrTheReference) {
  EditableAnimation reference = Animation(1.0f, 0.1f);
  JointTrack ref_track = Track(1, 1.0f);
  ref_track.translationKeys = {Key(0.0f, {1, 2, 3, 0}), Key(1.0f, {3, 2, 1, 0})};
  reference.jointTracks.push_back(ref_track);
  EditableAnimation input = Animation(2.0f, 0.1f);
  JointTrack track = Track(1, 1.0f);
  track.translationKeys = {Key(0.25f, {9, 9, 9, 9}), Key(0.75f, {8, 8, 8, 8})};
  input.jointTracks.push_back(track);

  // Computed into a separate record first, so both aliased calls below have a result to compare
  // against.
  EditableAnimation separate;
  ASSERT_TRUE(MakeAdditiveAnimation(separate, reference, input, Skeleton(1), 0));
  EditableAnimation over_input = input;
  // The same record is passed as both output and input; the result must still equal the separate
  // one key for key.
  ASSERT_TRUE(MakeAdditiveAnimation(over_input, reference, over_input, Skeleton(1), 0));
  EditableAnimation over_reference = reference;
  // Here the output is the reference itself; the reference's own keys must still be read correctly
  // while the output is written.
  ASSERT_TRUE(MakeAdditiveAnimation(over_reference, over_reference, input, Skeleton(1), 0));
  for (const EditableAnimation* result : {&over_input, &over_reference}) {
    EXPECT_EQ(result->endTime, 2.0f);
    ASSERT_EQ(result->jointTracks[0].translationKeys.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      ExpectNear(Of(result->jointTracks[0].translationKeys[k]),
                 Of(separate.jointTracks[0].translationKeys[k]), 0.0f);
    }
  }
  // At 0.25 s the reference is (1.5, 2, 2.5, 0), and (9, 9, 9, 9) minus that gives (7.5, 7, 6.5,
  // 9).
  ExpectNear(Of(separate.jointTracks[0].translationKeys[0]), {7.5f, 7.0f, 6.5f, 9.0f}, 1e-6f);
}

// Random skeleton, reference and clip; the clip runs past the reference's end and some of its tracks
// and channels have no counterpart. Layering each additive key onto its reference value gives the
// clip's key back.
Quat RandomRotation(std::mt19937& random) {
  // Four independent normal words, then normalised, give a rotation drawn evenly over all
  // orientations.
  std::normal_distribution<float> normal;
  return Quat::Normalize(Quat(normal(random), normal(random), normal(random), normal(random)));
}

std::vector<AnimKey> RandomKeys(std::mt19937& random, Kind kind, float end_time, int max_count,
                                float min_gap) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uniform_real_distribution<float> translation(-10.0f, 10.0f);
  std::uniform_real_distribution<float> scale(0.25f, 4.0f);
  // Between 0 and max_count keys inclusive, so some tracks get none and exercise the empty-track
  // paths.
  const int count = static_cast<int>(random() % static_cast<unsigned>(max_count + 1));
  std::vector<AnimKey> keys;
  // The first key lands in [0, 0.2) s, and each next one follows after min_gap plus up to 0.3 s;
  // the loop also stops once the time passes end_time.
  float time = unit(random) * 0.2f;
  for (int k = 0; k < count && time <= end_time; ++k) {
    Value4 v;
    if (kind == kRotation) {
      // Neighbouring reference rotations stay far enough apart (|dot| < 0.99) for spherical weights, so
      // sampled reference rotations are unit quaternions.
      Quat q;
      // Draws again until the new rotation's absolute dot product with the previous key is at most
      // 0.99, which rules out near-equal and near-opposite neighbours.
      do {
        q = RandomRotation(random);
      } while (!keys.empty()
               && std::fabs(q.X() * keys.back().x + q.Y() * keys.back().y + q.Z() * keys.back().z
                            + q.W() * keys.back().w)
                      > 0.99f);
      v = Of(q);
    } else if (kind == kTranslation) {
      v = {translation(random), translation(random), translation(random), translation(random)};
    } else {
      v = {scale(random), scale(random), scale(random), scale(random)};
    }
    keys.push_back(Key(time, v));
    time += min_gap + unit(random) * 0.3f;
  }
  return keys;
}

TEST(MakeAdditiveAnimation, LayeringOntoTheReferenceGivesTheClipBack) {
  // A fixed seed makes every run use the same skeletons and clips, so a failure can be reproduced
  // by trial number.
  std::mt19937 random(4104);
  int compared = 0;
  for (int trial = 0; trial < 40; ++trial) {
    // Even trials use flag 0 and odd trials flag 1, so both reference-time rules are checked.
    const int flag = trial % 2;
    const std::size_t joints = 1 + random() % 8;
    EditableSkeleton skeleton = Skeleton(joints);
    std::uniform_real_distribution<float> base_value(0.5f, 2.0f);
    for (Joint& joint : skeleton.basePose) {
      joint.rotation = RandomRotation(random);
      joint.translation = Vec<3>(base_value(random), -base_value(random), base_value(random));
      joint.P()[7] = base_value(random);
      joint.scale = Vec<4>(base_value(random), base_value(random), base_value(random), base_value(random));
    }
    const float period = 1.0f / 30.0f;
    // The reference lasts 1, 1.5, 2 or 2.5 s, and the clip runs 1 s longer, so flag 0 must hold
    // the reference at its end.
    EditableAnimation reference = Animation(1.0f + static_cast<float>(random() % 4) * 0.5f, period);
    EditableAnimation clip = Animation(reference.endTime + 1.0f, period);
    for (std::size_t j = 0; j < joints; ++j) {
      const uint32_t hash = 1000u + static_cast<uint32_t>(j);
      JointTrack ref_track = Track(hash, 1.0f);
      // Weights of 0.25 or 0.75 show that a matched track keeps its own weight and is not reset to
      // 1.
      JointTrack track = Track(hash, 0.25f + 0.5f * static_cast<float>(random() % 2));
      for (const Kind kind : {kRotation, kTranslation, kScale}) {
        Keys(ref_track, kind) = RandomKeys(random, kind, reference.endTime, 6, 0.1f);
        Keys(track, kind) = RandomKeys(random, kind, clip.endTime, 12, 0.01f);
      }
      // Every fourth joint has no reference track.
      if (j % 4 != 3) reference.jointTracks.push_back(ref_track);
      clip.jointTracks.push_back(track);
    }
    // Shuffling the reference tracks checks that matching is by name hash and not by position,
    // while base poses stay indexed by the clip track's position j.
    std::shuffle(reference.jointTracks.begin(), reference.jointTracks.end(), random);
    for (uint32_t c = 0; c < 3; ++c) {
      const std::vector<AnimKey> keys = RandomKeys(random, kTranslation, clip.endTime, 8, 0.01f);
      // Channel 2 of node 50 gets no reference channel; channels 0 and 1 get references with up to
      // four keys.
      clip.userChannelTracks.push_back(Channel(50, c, 1.0f, keys));
      if (c != 2) {
        reference.userChannelTracks.push_back(
            Channel(50, c, 1.0f, RandomKeys(random, kTranslation, reference.endTime, 4, 0.1f)));
      }
    }

    EditableAnimation additive;
    ASSERT_TRUE(MakeAdditiveAnimation(additive, reference, clip, skeleton, flag));
    ExpectAllFinite(additive);
    ASSERT_EQ(additive.jointTracks.size(), clip.jointTracks.size());
    for (std::size_t j = 0; j < joints; ++j) {
      SCOPED_TRACE("trial " + std::to_string(trial) + " joint " + std::to_string(j));
      const JointTrack& source = clip.jointTracks[j];
      const JointTrack& layer = additive.jointTracks[j];
      // Reference hashes are unique here, so the first match this search finds is the same one the
      // code under test should use.
      const auto ref =
          std::find_if(reference.jointTracks.begin(), reference.jointTracks.end(),
                       [&](const JointTrack& t) { return t.jointNameHash == source.jointNameHash; });
      if (ref == reference.jointTracks.end()) {
        EXPECT_EQ(layer.weight, 0.0f);
        continue;
      }
      EXPECT_EQ(layer.weight, source.weight);
      for (const Kind kind : {kRotation, kTranslation, kScale}) {
        const std::vector<AnimKey>& keys = Keys(source, kind);
        ASSERT_EQ(Keys(layer, kind).size(), keys.size());
        for (std::size_t k = 0; k < keys.size(); ++k) {
          const AnimKey& layered = Keys(layer, kind)[k];
          EXPECT_EQ(layered.time, keys[k].time);
          // Rebuilds the value the layer was made against, from the matched reference track or the
          // base-pose entry at the clip track's position.
          const Value4 ref_value = ReferenceValue(Keys(*ref, kind), BaseValue(skeleton.basePose[j], kind),
                                                  keys[k].time, reference, flag, kind == kRotation);
          // Layering the additive key back onto its reference must reproduce the clip's key within
          // 1e-5, which checks the subtraction, division and quaternion product for every kind.
          ExpectNear(Layer(kind, ref_value, Of(layered)), Of(keys[k]), 1e-5f);
          ++compared;
        }
      }
    }
    // Only the two channels with a reference counterpart are round-tripped; their reference
    // channels sit at the same positions 0 and 1.
    for (std::size_t c = 0; c < 2; ++c) {
      const UserChannelTrack& source = clip.userChannelTracks[c];
      for (std::size_t k = 0; k < source.keys.size(); ++k) {
        const Value4 ref_value = ReferenceValue(reference.userChannelTracks[c].keys, {0, 0, 0, 0},
                                                source.keys[k].time, reference, flag, false);
        ExpectNear(Layer(kTranslation, ref_value, Of(additive.userChannelTracks[c].keys[k])),
                   Of(source.keys[k]), 1e-5f);
        ++compared;
      }
    }
    // The unmatched channel keeps its keys but must carry weight 0.
    EXPECT_EQ(additive.userChannelTracks[2].weight, 0.0f);
  }
  // Guards against a silent pass: if random counts left almost no keys, too few comparisons would
  // have run.
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace tarvi
