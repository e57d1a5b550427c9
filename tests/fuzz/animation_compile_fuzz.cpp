// Fuzz target for the animation compiler: builds a skeleton and an animation from the input (joint and
// user-channel counts, frames, settings, key times on and off the frame grid, values, weights, empty and
// unordered tracks) and compiles it. Any block it compiles must pass the reference decoder and the layout
// invariants; a refused input must leave the buffer as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "animation/animation_compiler.h"
#include "tests/support/animation_block_invariants.h"
#include "tests/support/animation_block_reference.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Reads the input a byte at a time; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A value in -range..range in 256 steps, with the odd exact extreme.
  float Value(float range) { return (static_cast<float>(Byte()) - 127.5f) / 127.5f * range; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::vector<tarvi::AnimKey> Keys(Input& in, int kind, float period) {
  std::vector<tarvi::AnimKey> keys;
  const uint32_t count = in.Byte() % 12;
  float time = 0.0f;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t step = in.Byte();
    // Mostly forward on the grid (1 to 8 whole frames), sometimes by quarters of a frame; rarely at the
    // same time or backwards (refused). A zero byte, as after the input's end, steps one frame.
    if (step == 255)
      time -= period;
    else if (step != 254)
      time += static_cast<float>(1 + step % 8) * period * (step & 0x80 ? 0.25f : 1.0f);
    if (i == 0 && (step & 0x40) == 0) time = 0.0f;
    tarvi::AnimKey k{time, in.Value(1.0f), in.Value(1.0f), in.Value(1.0f), in.Value(1.0f)};
    if (kind == 1) k.x *= 50.0f, k.w = 0.0f;
    if (kind == 2) k.x += 1.0f, k.y += 1.0f, k.z += 1.0f, k.w = 1.0f;
    if (kind == 3) k.y = k.z = k.w = 0.0f;  // a user channel's value is its x
    keys.push_back(k);
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint32_t joints = 1 + in.Byte() % 8;
  const uint32_t users = in.Byte() % 4;
  const int32_t frames = in.Byte() % 160;
  const uint8_t mode = in.Byte();
  const float period = (mode & 0x40) != 0 ? 0.25f : 1.0f / 30.0f;

  tarvi::CompressionSettings settings;
  if ((mode & 1) != 0) settings.rotationType = tarvi::COMPRESSION_TYPE_BITPACKED;
  if ((mode & 2) != 0) settings.translationType = tarvi::COMPRESSION_TYPE_BITPACKED;
  if ((mode & 4) != 0) settings.scaleType = tarvi::COMPRESSION_TYPE_BITPACKED;
  if ((mode & 8) != 0) settings.userChannelType = tarvi::COMPRESSION_TYPE_BITPACKED;
  const bool reduce = (mode & 0x10) != 0;
  const float tolerance = (mode & 0x20) != 0 ? 1e-2f : 3e-4f;

  tarvi::EditableSkeleton skeleton;
  skeleton.numJoints = joints;
  skeleton.numUserChannels = users;
  tarvi::EditableAnimation animation;
  animation.period = period;
  animation.numFrames = frames;
  animation.endTime = static_cast<float>(frames > 0 ? frames - 1 : 0) * period;
  for (uint32_t j = 0; j < joints; ++j) {
    tarvi::Joint pose;
    if ((in.Byte() & 1) != 0) pose.rotation = tarvi::Quat(0.6f, 0.0f, 0.0f, 0.8f);
    skeleton.parents.push_back(static_cast<int32_t>(j) - 1);
    skeleton.basePose.push_back(pose);
    skeleton.noScaleCompensation.push_back(false);
    skeleton.jointNameHashes.push_back(j);
    skeleton.jointNames.push_back(std::to_string(j));
    tarvi::JointTrack track;
    track.jointNameHash = j;
    track.weight = static_cast<float>(in.Byte()) / 200.0f;
    track.rotationKeys = Keys(in, 0, period);
    track.translationKeys = Keys(in, 1, period);
    track.scaleKeys = Keys(in, 2, period);
    animation.jointTracks.push_back(std::move(track));
  }
  for (uint32_t u = 0; u < users; ++u) {
    skeleton.userChannels.push_back({u, u, 0, 0});
    tarvi::UserChannelTrack track;
    track.weight = static_cast<float>(in.Byte()) / 200.0f;
    track.keys = Keys(in, 3, period);
    animation.userChannelTracks.push_back(std::move(track));
  }

  tarvi::ByteBuffer buffer;
  const uint8_t lead = in.Byte() % 3 == 0 ? 16 : 0;  // a block after other data
  check(buffer.AppendZeros(lead));
  if (!tarvi::CompileAnimation(&buffer, animation, skeleton, settings, reduce, tolerance, nullptr, 0)) {
    check(buffer.Size() == lead);
    return 0;
  }
  const std::span<const uint8_t> block(buffer.Data() + lead, buffer.Size() - lead);
  std::string error;
  tarvi::testing::DecodedBlock decoded;
  check(tarvi::testing::DecodeAnimationBlock(block, users, &decoded, &error));
  check(tarvi::testing::CheckAnimationBlockInvariants(block, animation, &error));
  // Every frame and midpoint samples to finite values.
  std::vector<tarvi::Joint> pose;
  std::vector<float> values;
  for (uint32_t f = 0; f < decoded.frameCount; ++f) {
    for (float x : {0.0f, 0.5f}) {
      tarvi::testing::SampleDecodedPose(decoded, skeleton.basePose, f, x, &pose, &values);
      for (const tarvi::Joint& joint : pose)
        for (int i = 0; i < 12; ++i) check(std::isfinite(joint.P()[i]));
      for (float v : values) check(std::isfinite(v));
    }
  }
  return 0;
}
