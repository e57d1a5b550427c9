// Compiled animation blocks read back by the reference decoder: generated clips of every channel shape,
// sampled at every frame and between frames against the source keys, compiled a second time from what the
// first block decodes to, and every block checked against the layout invariants.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "animation/animation_compiler.h"
#include "animation/channel_packing.h"
#include "animation/key_sampling.h"
#include "tests/support/animation_block_invariants.h"
#include "tests/support/animation_block_reference.h"

namespace tarvi::testing {
namespace {

constexpr float kPeriod = 1.0f / 30.0f;
constexpr float kTolerance = 3e-4f;

// The shapes a generated channel takes, cycled over joints and kinds.
enum class Shape { kBasePose, kConstant, kAnimated, kEmpty, kSparse, kOffGrid };
constexpr int kShapes = 6;

struct Clip {
  EditableAnimation animation;
  EditableSkeleton skeleton;
  std::vector<bool> offGrid[4];  // per joint (R, T, S) or user channel: sampled at frames only
};

BlockValue BaseValue(const Joint& joint, int kind) {
  const float* p = joint.P() + 4 * kind;
  return {p[0], p[1], p[2], p[3]};
}

// A smooth value of channel `seed` at frame position `f`: slow enough that key reduction and the two
// samplers agree within the bounds between frames.
BlockValue Smooth(int kind, uint32_t seed, float f) {
  const float s = static_cast<float>(seed % 17);
  const float a = 0.5f * std::sin(0.012f * f + 0.3f * s), b = 0.4f * std::cos(0.009f * f + 0.7f * s);
  if (kind == 0) {
    const float half = 0.5f * (0.6f + a), len = std::sqrt(1.0f + b * b + 0.25f);
    const float sh = std::sin(half) / len;
    return {sh, b * sh, 0.5f * sh, std::cos(half)};
  }
  if (kind == 2) return {1.0f + 0.5f * a, 1.2f + b, 0.8f, 1.0f};
  return {a + 0.1f * s, b - 2.0f, 3.0f * a * b, kind == 1 ? 0.0f : 0.0f};
}

// A value far from the channel's neighbours, for sparse keys.
BlockValue Jump(int kind, uint32_t seed, uint32_t i) {
  const float v = static_cast<float>((seed * 7 + i * 13) % 11) / 11.0f - 0.5f;
  if (kind == 0) {
    const float n = std::sqrt(v * v + 0.04f + 0.81f);
    return {v / n, 0.2f / n, 0.0f, 0.9f / n};
  }
  if (kind == 2) return {1.0f + v, 1.0f - v, 1.5f, 1.0f};
  return {4.0f * v, -v, 2.0f, 0.0f};
}

std::vector<AnimKey> MakeKeys(Shape shape, int kind, uint32_t seed, int32_t frames, const BlockValue& base) {
  std::vector<AnimKey> keys;
  // A user-channel key holds its value in x alone: the packing search measures every word against formats
  // of 0 bits for y and z.
  auto key = [&](float frame, const BlockValue& v) {
    if (kind == 3)
      keys.push_back({frame * kPeriod, v[0], 0.0f, 0.0f, 0.0f});
    else
      keys.push_back({frame * kPeriod, v[0], v[1], v[2], v[3]});
  };
  const int32_t last = std::max(frames - 1, 0);
  switch (shape) {
    case Shape::kBasePose:
      for (int32_t f = 0; f <= last; ++f) {
        BlockValue v = base;
        if (kind == 0 && f % 2 == 1)
          for (float& c : v) c = -c;  // the same rotation
        key(static_cast<float>(f), v);
      }
      break;
    case Shape::kConstant:
      key(0.0f, Smooth(kind, seed, 0.0f));
      break;
    case Shape::kAnimated:
      for (int32_t f = 0; f <= last; ++f)
        key(static_cast<float>(f), Smooth(kind, seed, static_cast<float>(f)));
      break;
    case Shape::kEmpty:
      break;
    case Shape::kSparse:
      for (int32_t f = 0, i = 0; f <= last; f += 3 + static_cast<int32_t>((seed + i) % 5), ++i)
        key(static_cast<float>(f), Jump(kind, seed, static_cast<uint32_t>(i)));
      break;
    case Shape::kOffGrid:
      // Keyed every 1/sqrt(2) frames: sharing no period with the frames, the keys are resampled at them.
      for (int32_t h = 0; static_cast<float>(h) * std::sqrt(0.5f) <= static_cast<float>(last); ++h) {
        const float f = static_cast<float>(h) * std::sqrt(0.5f);
        key(f, Smooth(kind, seed, 20.0f * f));
      }
      break;
  }
  return keys;
}

Clip MakeClip(uint32_t joints, int32_t frames, uint32_t userChannels, uint32_t variant) {
  Clip clip;
  EditableSkeleton& s = clip.skeleton;
  s.numJoints = joints;
  s.numUserChannels = userChannels;
  for (uint32_t j = 0; j < joints; ++j) {
    Joint pose;
    const float a = 0.3f * static_cast<float>(j % 5);
    pose.rotation = Quat(std::sin(a), 0.0f, 0.0f, std::cos(a));
    pose.translation = Vec<3>(0.1f * static_cast<float>(j % 3), 0.05f, 0.0f);
    s.parents.push_back(static_cast<int32_t>(j) - 1);
    s.basePose.push_back(pose);
    s.noScaleCompensation.push_back(false);
    s.jointNameHashes.push_back(j + 1);
    s.jointNames.push_back("j" + std::to_string(j));
  }
  for (uint32_t u = 0; u < userChannels; ++u) s.userChannels.push_back({u, u + 100, 0, 0});

  EditableAnimation& a = clip.animation;
  a.period = kPeriod;
  a.numFrames = frames;
  a.endTime = static_cast<float>(std::max(frames - 1, 0)) * kPeriod;
  for (uint32_t j = 0; j < joints; ++j) {
    JointTrack t;
    t.jointNameHash = j + 1;
    t.weight = j == 1 ? 0.003f : j == 2 ? 0.5f : 1.0f;
    std::vector<AnimKey>* lists[3] = {&t.rotationKeys, &t.translationKeys, &t.scaleKeys};
    for (int k = 0; k < 3; ++k) {
      const Shape shape = static_cast<Shape>((j * 3 + static_cast<uint32_t>(k) + variant) % kShapes);
      *lists[k] = MakeKeys(shape, k, j * 3 + static_cast<uint32_t>(k), frames, BaseValue(s.basePose[j], k));
      clip.offGrid[k].push_back(shape == Shape::kOffGrid);
    }
    a.jointTracks.push_back(std::move(t));
  }
  for (uint32_t u = 0; u < userChannels; ++u) {
    UserChannelTrack t;
    t.nodeNameHash = u;
    t.channelNameHash = u + 100;
    t.weight = 1.0f;
    const Shape shape = static_cast<Shape>((u * 2 + variant + 1) % kShapes);
    t.keys = MakeKeys(shape == Shape::kBasePose ? Shape::kAnimated : shape, 3, 50 + u, frames, {});
    clip.offGrid[3].push_back(shape == Shape::kOffGrid);
    a.userChannelTracks.push_back(std::move(t));
  }
  return clip;
}

CompressionSettings AllPacked() {
  CompressionSettings s;
  s.rotationType = s.translationType = s.scaleType = s.userChannelType = COMPRESSION_TYPE_BITPACKED;
  return s;
}

bool Compile(const EditableAnimation& a, const EditableSkeleton& s, const CompressionSettings& settings,
             std::vector<uint8_t>* bytes) {
  ByteBuffer buffer;
  if (!CompileAnimation(&buffer, a, s, settings, true, kTolerance, nullptr, 0)) return false;
  bytes->assign(buffer.Data(), buffer.Data() + buffer.Size());
  return true;
}

// The source's value of a channel at frame f + x: the base pose (0 for a user channel) when it has no keys.
BlockValue SourceValue(const std::vector<AnimKey>& keys, const BlockValue& base, bool rotation, uint32_t f,
                       float x) {
  if (keys.empty()) return base;
  BlockValue v;
  // Without the half-period reach: between frames it would switch to the next key's segment exactly at the
  // midpoint, and with keys closer than a period it would extrapolate back from a key ahead of the time.
  SampleTrack(v, keys, (static_cast<float>(f) + x) * kPeriod, 0.0f, rotation);
  return v;
}

// A pose at frame f + x: joints and user values.
struct Pose {
  std::vector<Joint> joints;
  std::vector<float> user;
};

// Compares the decoded block at every frame and midpoint with `expected(f, x, &pose)`.
template <typename Expected>
void CompareSampled(const DecodedBlock& d, const Clip& clip, bool packed, const Expected& expected,
                    const std::string& label) {
  const float bound = packed ? 2.0f * kTolerance + 1e-5f : kTolerance;
  Pose got, want;
  int failures = 0;
  auto check = [&](bool ok, const std::string& what, uint32_t f, float x, float error) {
    if (!ok && ++failures <= 5)
      ADD_FAILURE() << label << ": " << what << " at frame " << f << " + " << x << ": error " << error;
  };
  for (uint32_t f = 0; f < d.frameCount; ++f) {
    for (float x : {0.0f, 0.5f}) {
      SampleDecodedPose(d, clip.skeleton.basePose, f, x, &got.joints, &got.user);
      expected(f, x, &want);
      for (uint32_t j = 0; j < d.jointCount; ++j) {
        for (int k = 0; k < 3; ++k) {
          if (x != 0.0f && clip.offGrid[k][j]) continue;
          const BlockValue w = BaseValue(want.joints[j], k), g = BaseValue(got.joints[j], k);
          const std::string what = "joint " + std::to_string(j) + " kind " + std::to_string(k);
          if (k == 0) {
            const float error = RotationError(g, w);
            check(error <= bound + (packed ? 0.0f : 1.5e-4f), what, f, x, error);
            continue;
          }
          for (std::size_t i = 0; i < 3; ++i) {
            const float error = std::fabs(g[i] - w[i]);
            check(error <= (packed ? bound : bound + 1e-6f * (1.0f + std::fabs(w[i]))), what, f, x, error);
          }
        }
      }
      for (uint32_t u = 0; u < d.userChannelCount; ++u) {
        if (x != 0.0f && clip.offGrid[3][u]) continue;
        const float error = std::fabs(got.user[u] - want.user[u]);
        check(error <= (packed ? bound : bound + 1e-6f * (1.0f + std::fabs(want.user[u]))),
              "user channel " + std::to_string(u), f, x, error);
      }
    }
  }
}

// The source animation's pose at frame f + x: SampleTrack of every keyed channel over the base pose; joints
// under weight 1/255 (whose keys key reduction drops) at the base pose.
void SourcePose(const Clip& clip, uint32_t f, float x, Pose* out) {
  out->joints = clip.skeleton.basePose;
  out->user.assign(clip.animation.userChannelTracks.size(), 0.0f);
  for (std::size_t j = 0; j < out->joints.size(); ++j) {
    const JointTrack& t = clip.animation.jointTracks[j];
    if (t.weight < 1.0f / 255.0f) continue;
    const std::vector<AnimKey>* lists[3] = {&t.rotationKeys, &t.translationKeys, &t.scaleKeys};
    for (int k = 0; k < 3; ++k) {
      const BlockValue v = SourceValue(*lists[k], {}, k == 0, f, x);
      if (lists[k]->empty()) continue;
      float* p = out->joints[j].P() + 4 * k;
      for (int i = 0; i < 3; ++i) p[i] = v[static_cast<std::size_t>(i)];
      if (k == 0) p[3] = v[3];
    }
  }
  for (std::size_t u = 0; u < out->user.size(); ++u) {
    const std::vector<AnimKey>& keys = clip.animation.userChannelTracks[u].keys;
    if (!keys.empty()) out->user[u] = SourceValue(keys, {}, false, f, x)[0];
  }
}

// The decoded block as an animation again: every keyed frame a key.
EditableAnimation Recompose(const DecodedBlock& d, const Clip& clip) {
  EditableAnimation a = clip.animation;
  for (uint32_t j = 0; j < d.jointCount; ++j) {
    std::vector<AnimKey>* lists[3] = {&a.jointTracks[j].rotationKeys, &a.jointTracks[j].translationKeys,
                                      &a.jointTracks[j].scaleKeys};
    for (int k = 0; k < 3; ++k) {
      const DecodedChannel& c = d.joints[j][static_cast<std::size_t>(k)];
      const BlockValue base = BaseValue(clip.skeleton.basePose[j], k);
      lists[k]->clear();
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        const BlockValue& v = c.values[i];
        lists[k]->push_back(
            {static_cast<float>(c.frames[i]) * kPeriod, v[0], v[1], v[2], k == 0 ? v[3] : base[3]});
      }
    }
  }
  for (uint32_t u = 0; u < d.userChannelCount; ++u) {
    const DecodedChannel& c = d.userChannels[u];
    a.userChannelTracks[u].keys.clear();
    for (std::size_t i = 0; i < c.values.size(); ++i)
      a.userChannelTracks[u].keys.push_back(
          {static_cast<float>(c.frames[i]) * kPeriod, c.values[i][0], 0, 0, 0});
  }
  return a;
}

TEST(AnimationRoundTrip, GeneratedClipsDecodeToTheirKeys) {
  const uint32_t jointCounts[] = {1, 4, 5, 40};
  const int32_t frameCounts[] = {0, 1, 2, 3, 129, 130, 131, 300};
  for (uint32_t joints : jointCounts) {
    for (int32_t frames : frameCounts) {
      for (uint32_t variant = 0; variant < 2; ++variant) {
        const Clip clip = MakeClip(joints, frames, joints == 5 ? 0 : 3, variant + joints);
        for (bool packed : {false, true}) {
          const std::string label = std::to_string(joints) + " joints, " + std::to_string(frames)
                                    + " frames, variant " + std::to_string(variant)
                                    + (packed ? ", packed" : "");
          SCOPED_TRACE(label);
          const CompressionSettings settings = packed ? AllPacked() : CompressionSettings{};
          std::vector<uint8_t> bytes;
          ASSERT_TRUE(Compile(clip.animation, clip.skeleton, settings, &bytes));
          std::string error;
          ASSERT_TRUE(CheckAnimationBlockInvariants(bytes, clip.animation, &error)) << error;
          DecodedBlock d;
          ASSERT_TRUE(DecodeAnimationBlock(std::span<const uint8_t>(bytes), clip.skeleton.numUserChannels, &d,
                                           &error))
              << error;
          ASSERT_EQ(d.frameCount, static_cast<uint32_t>(frames));
          ASSERT_EQ(d.jointCount, joints);

          CompareSampled(
              d, clip, packed, [&](uint32_t f, float x, Pose* out) { SourcePose(clip, f, x, out); }, label);

          // Compile what the block holds and read it back.
          const EditableAnimation again = Recompose(d, clip);
          std::vector<uint8_t> bytes2;
          ASSERT_TRUE(Compile(again, clip.skeleton, settings, &bytes2));
          ASSERT_TRUE(CheckAnimationBlockInvariants(bytes2, again, &error)) << error;
          DecodedBlock d2;
          ASSERT_TRUE(DecodeAnimationBlock(std::span<const uint8_t>(bytes2), clip.skeleton.numUserChannels,
                                           &d2, &error))
              << error;
          CompareSampled(
              d2, clip, packed,
              [&](uint32_t f, float x, Pose* out) {
                SampleDecodedPose(d, clip.skeleton.basePose, f, x, &out->joints, &out->user);
              },
              label + ", recompiled");
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvi::testing
