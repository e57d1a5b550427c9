// Blend trees over compiled blocks: the pipeline against a plain reference (each leaf decoded straight from
// its block, kernels in post-order), copies placed modulo 128, the callbacks' stages, time clamping, round
// trips of compiled clips through one leaf, and an additive layer restoring its clip.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "animation/additive_animation.h"
#include "animation/animation_block.h"
#include "animation/animation_compiler.h"
#include "animation/blend_tree.h"
#include "animation/detail/frame_set_decoder_scalar.h"
#include "animation/frame_set_decoder.h"
#include "animation/key_sampling.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureBase.h"

namespace tarvi {
namespace {

// Thirty frames per second. It sets key times, endTime and the frame positions that the round-trip
// test samples.
constexpr float kPeriod = 1.0f / 30.0f;
// The compile tolerance given to CompileAnimation, and the basis of the error bounds in the
// round-trip tests.
constexpr float kTolerance = 3e-4f;
// Block buffer size requested from InitPoseStack. ClipSet checks each block against this size plus
// kPoseBufferSpareBytes.
constexpr uint32_t kBufferRequest = 0x4000;

// Bytes at a chosen offset modulo 128 from a 128-byte boundary.
class PlacedBytes {
 public:
  // The 256 extra bytes cover up to 127 bytes to reach a 128-byte boundary plus an offset of up to
  // 127 after it.
  PlacedBytes(const std::vector<uint8_t>& bytes, std::size_t offset128) : storage_(bytes.size() + 256) {
    const auto p = reinterpret_cast<uintptr_t>(storage_.data());
    // ((128 - (p & 127)) & 127) is the distance to the next 128-byte boundary, 0 if p is already
    // on one. With p & 127 = 80 it is 48, and the data starts `offset128` bytes past that
    // boundary.
    data_ = storage_.data() + ((128 - (p & 127)) & 127) + offset128;
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }

 private:
  std::vector<uint8_t> storage_;
  uint8_t* data_;
};

// A chain skeleton: joint j has parent j - 1, with the root at -1. Name hashes are 100 + j, which
// MakeClip copies into the tracks. User channel u gets node hash u + 1 and channel hash u + 50.
EditableSkeleton MakeSkeleton(uint32_t joints, uint32_t userChannels) {
  EditableSkeleton s;
  s.numJoints = joints;
  s.numUserChannels = userChannels;
  for (uint32_t j = 0; j < joints; ++j) {
    Joint pose;
    const float a = 0.2f * static_cast<float>(j);
    pose.rotation = Quat(0.0f, std::sin(a), 0.0f, std::cos(a));
    pose.translation = Vec<3>(0.5f, 0.1f * static_cast<float>(j), 0.0f);
    s.parents.push_back(static_cast<int32_t>(j) - 1);
    s.basePose.push_back(pose);
    s.noScaleCompensation.push_back(false);
    s.jointNameHashes.push_back(100 + j);
    s.jointNames.push_back("joint" + std::to_string(j));
  }
  for (uint32_t u = 0; u < userChannels; ++u) s.userChannels.push_back({u + 1, u + 50, 0, 0});
  return s;
}

// Channel shapes: smooth keys on every frame, sparse keys, one constant key, no key.
enum class Shape { kSmooth, kSparse, kConstant, kEmpty };

// Builds one channel's keys. `kind` is 0 for rotation, 1 for translation, 2 for scale and 3 for a
// user channel, and `seed` shifts the phase so channels differ.
std::vector<AnimKey> MakeKeys(Shape shape, int kind, uint32_t seed, int32_t frames) {
  std::vector<AnimKey> keys;
  const float s = static_cast<float>(seed % 13);
  // Rotations are normalized quaternions and scales stay near 1. All values are smooth functions
  // of the frame position `f`.
  auto value = [&](float f) -> std::array<float, 4> {
    const float a = 0.6f * std::sin(0.05f * f + 0.4f * s), b = 0.5f * std::cos(0.07f * f + s);
    if (kind == 0) {
      Quat q(a, b, 0.3f, 1.0f);
      q.Normalize();
      return {q[0], q[1], q[2], q[3]};
    }
    if (kind == 2) return {1.0f + 0.3f * a, 1.1f + b * 0.2f, 0.9f, 1.0f};
    if (kind == 3) return {a + 0.2f * s - b, 0.0f, 0.0f, 0.0f};  // a user channel's value is its x alone
    return {a + 0.2f * s, b - 1.0f, a * b, 0.0f};
  };
  auto key = [&](int32_t f, float at) {
    const auto v = value(at);
    keys.push_back({static_cast<float>(f) * kPeriod, v[0], v[1], v[2], v[3]});
  };
  switch (shape) {
    case Shape::kSmooth:
      for (int32_t f = 0; f < frames; ++f) key(f, static_cast<float>(f));
      break;
    case Shape::kSparse:
      // The step is 4 + (i + seed) % 5, between 4 and 8 frames, with i taken before its increment.
      // For seed 0 the key frames are 0, 4, 9, 15, 22, 30, 34.
      for (int32_t f = 0, i = 0; f < frames; f += 4 + (i++ + static_cast<int32_t>(seed)) % 5)
        key(f, static_cast<float>(f) * 7.0f);  // far-apart values: interpolation stays between keys
      break;
    case Shape::kConstant:
      // A single key at time 0, valued at position 3, stands for a constant channel.
      key(0, 3.0f);
      break;
    case Shape::kEmpty:
      break;
  }
  return keys;
}

// Channel shapes cycle over joints, kinds and variants; `smooth` keys every channel on every frame.
EditableAnimation MakeClip(const EditableSkeleton& skeleton, int32_t frames, uint32_t variant,
                           bool smooth = false) {
  EditableAnimation a;
  a.period = kPeriod;
  a.numFrames = frames;
  a.endTime = static_cast<float>(std::max(frames - 1, 0)) * kPeriod;
  for (uint32_t j = 0; j < skeleton.numJoints; ++j) {
    JointTrack t;
    t.jointNameHash = skeleton.jointNameHashes[j];
    // Every third joint, shifted by the variant, gets weight 0.5, so blocks carry per-joint
    // weights that the blends must respect.
    t.weight = (j + variant) % 3 == 1 ? 0.5f : 1.0f;
    std::vector<AnimKey>* lists[3] = {&t.rotationKeys, &t.translationKeys, &t.scaleKeys};
    for (int k = 0; k < 3; ++k) {
      // (j × 3 + k + variant) % 4 cycles the four shapes over joints and kinds, and a new variant
      // rotates which channel gets which shape.
      const auto shape =
          smooth ? Shape::kSmooth : static_cast<Shape>((j * 3 + static_cast<uint32_t>(k) + variant) % 4);
      *lists[k] = MakeKeys(shape, k, j * 3 + static_cast<uint32_t>(k) + 7 * variant, frames);
    }
    a.jointTracks.push_back(std::move(t));
  }
  for (uint32_t u = 0; u < skeleton.numUserChannels; ++u) {
    UserChannelTrack t;
    t.nodeNameHash = skeleton.userChannels[u].nodeNameHash;
    t.channelNameHash = skeleton.userChannels[u].channelNameHash;
    t.weight = 1.0f;
    // (u + variant) % 3 picks only smooth, sparse or constant, so a user channel is never left
    // without keys unless `smooth` is set.
    t.keys = MakeKeys(smooth ? Shape::kSmooth : static_cast<Shape>((u + variant) % 3), 3, 40 + u + variant,
                      frames);
    a.userChannelTracks.push_back(std::move(t));
  }
  return a;
}

// The default settings give the block's default encoding; `packed` sets all four channel types to
// bit-packed.
CompressionSettings Settings(bool packed) {
  CompressionSettings s;
  if (packed)
    s.rotationType = s.translationType = s.scaleType = s.userChannelType = COMPRESSION_TYPE_BITPACKED;
  return s;
}

// Uses EXPECT rather than ASSERT, so a failed compile is reported and the test goes on with
// whatever the buffer holds.
std::vector<uint8_t> Compile(const EditableAnimation& a, const EditableSkeleton& s, bool packed) {
  ByteBuffer buffer;
  EXPECT_TRUE(CompileAnimation(&buffer, a, s, Settings(packed), true, kTolerance, nullptr, 0));
  return std::vector<uint8_t>(buffer.Data(), buffer.Data() + buffer.Size());
}

// Builds the skeleton blob that evaluation reads and runs CheckSkeletonBlob on it before any test
// uses it.
std::vector<uint8_t> Blob(const EditableSkeleton& s) {
  std::vector<uint8_t> blob;
  EXPECT_TRUE(tarviEditableFigure::BuildSkeletonBlob(&blob, &s));
  std::string error;
  EXPECT_TRUE(CheckSkeletonBlob(blob, &error)) << error;
  return blob;
}

// The pose stack of one evaluation, in its own scratch.
class Evaluator {
 public:
  Evaluator(const uint8_t* blob, uint32_t extraSize = 0, uint32_t bufferRequest = kBufferRequest)
      : blob_(blob), scratch_(0x40000 + 16) {
    // Rounds the scratch start up to a 16-byte boundary, which the extra 16 bytes allow for. For
    // example, an address ending in 0x9 moves forward 7 bytes.
    uint8_t* aligned = scratch_.data() + ((16 - (reinterpret_cast<uintptr_t>(scratch_.data()) & 15)) & 15);
    const SkeletonBlobView view(blob);
    std::string error;
    // The stack is built without a pose cache, over 0x40000 bytes of scratch. It uses the blob's
    // joint and user-channel counts and the requested block buffer size and extra size.
    EXPECT_TRUE(InitPoseStack(
        &stack_, nullptr, kNoPoseCache, aligned, 0x40000, static_cast<uint32_t>(view.NumJoints()),
        static_cast<uint32_t>(view.NumUserChannels()), bufferRequest, extraSize, &error))
        << error;
  }
  PoseStack& stack() { return stack_; }

  // Evaluates and returns the top pose's slot pointers; the stack is left empty again.
  bool Run(uint32_t root, const BlendTreeBranch* branches, uint32_t branchCount, const BlendTreeLeaf* leaves,
           uint32_t leafCount, PoseSlot* out, BranchCallback bc = nullptr, LeafCallback lc = nullptr) {
    // Evaluation must push exactly one pose. Its slot pointers are read as index 0 before the pop,
    // so they point at a popped slot that the next Run can overwrite.
    const uint32_t depth = stack_.depth;
    if (!EvaluateBlendTree(&stack_, root, branches, branchCount, leaves, leafCount, blob_, nullptr, 0, bc,
                           lc))
      return false;
    EXPECT_EQ(stack_.depth, depth + 1);
    GetPoseSlotPointers(&stack_, out, 0);
    PopPose(&stack_);
    return true;
  }

 private:
  const uint8_t* blob_;
  std::vector<uint8_t> scratch_;
  PoseStack stack_{};
};

BlendTreeLeaf LeafOf(const uint8_t* block, float time) {
  BlendTreeLeaf leaf{};
  leaf.source = block;
  // headerSize is copied from the block's header with memcpy, because the block may sit at any
  // alignment.
  std::memcpy(&leaf.headerSize, block + offsetof(AnimationBlockHeader, headerSize), 2);
  leaf.time = time;
  return leaf;
}

// ---- the plain reference ----

struct RefPose {
  // `weighted` is false when a leaf's block has no weight table. ExpectSamePose compares weights
  // only when it is true.
  std::vector<Joint> joints;
  std::vector<float> channels;
  std::vector<uint8_t> jointWeights, channelWeights;
  bool weighted = false;
};

template <typename T>
T Read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One leaf decoded straight from its block: no copies, no buffers.
RefPose ReferenceLeaf(const BlendTreeLeaf& leaf, const uint8_t* blob) {
  const SkeletonBlobView view(blob);
  const auto* block = static_cast<const uint8_t*>(leaf.source);
  const auto J = static_cast<std::size_t>(view.NumJoints()),
             U = static_cast<std::size_t>(view.NumUserChannels());
  RefPose p;
  // Joints start at the base pose, so channels the block leaves alone keep it. Joints and channels
  // get four spare entries past the skeleton's counts, which the comparisons never read.
  p.joints.assign(view.BasePose(), view.BasePose() + J);
  p.joints.resize(J + 4);
  p.channels.assign(U + 4, 0.0f);
  // A nonzero word at offset 40 marks a weighted block, and the word at 44 gives the offset of its
  // weights from the block start.
  const uint32_t weightsSize = Read<uint32_t>(block + 40);
  p.weighted = weightsSize != 0;
  if (p.weighted) {
    const uint8_t* w = block + Read<uint32_t>(block + 44);
    p.jointWeights.assign(w, w + J);
    // Channel weights follow the joint weights, whose count is rounded up to a multiple of 4. With
    // 6 joints they start at byte 8.
    p.channelWeights.assign(w + ((J + 3) & ~std::size_t{3}), w + ((J + 3) & ~std::size_t{3}) + U);
  }
  // The header fields at 8, 16 and 18 are read as rate, frame count and set count, matching how
  // they are used below.
  const float rate = Read<float>(block + 8);
  const uint32_t frames = Read<uint16_t>(block + 16), sets = Read<uint16_t>(block + 18);
  // time × rate clamped to [0, frames - 1], NaN as 0.
  float frame = leaf.time * rate;
  // A negated comparison, so NaN as well as zero and negative values become frame 0.
  if (!(frame > 0.0f)) frame = 0.0f;
  frame = std::min(frame, static_cast<float>(frames > 0 ? frames - 1 : 0));
  // The words at 52 and 48 are offsets from their own positions, giving the per-set info table
  // (first frame and count, 4 bytes each) and the per-set size and offset table (8 bytes each).
  const uint8_t* info = block + 52 + Read<uint32_t>(block + 52);
  const uint8_t* dma = block + 48 + Read<uint32_t>(block + 48);
  // Linear scan for the last set starting at or before the frame, never the last set unless alone.
  uint32_t set = 0;
  // Set 0 is the default. With three sets only set 1 is checked, so a frame in the last set's
  // range still resolves to set 1.
  for (uint32_t i = 1; i + 1 < sets; ++i)
    if (Read<uint16_t>(info + 4 * i) <= static_cast<uint32_t>(frame)) set = i;
  const uint8_t* frameSet = nullptr;
  uint32_t size = 0, first = 0, n = 0;
  // A block with no sets decodes with a null frame set, size 0 and n = 0.
  if (sets > 0) {
    first = Read<uint16_t>(info + 4 * set);
    n = Read<uint16_t>(info + 4 * set + 2);
    size = Read<uint16_t>(dma + 8 * set + 2);
    frameSet = block + Read<uint32_t>(dma + 8 * set + 4);
  }
  // Frame 130.25 in a set starting at 128 gives local 2.25, c = 2 and x = 0.25. When c passes n, x
  // becomes 1 and the frame index is capped at n.
  const float local = std::max(frame - static_cast<float>(first), 0.0f);
  const auto c = static_cast<uint32_t>(local);
  const float x = c > n ? 1.0f : local - static_cast<float>(c);
  DecompressFrameSet(p.joints.data(), p.channels.data(), block, frameSet, size, n, std::min(n, c), x);
  return p;
}

RefPose ReferenceNode(uint16_t ref, const BlendTreeBranch* branches, const BlendTreeLeaf* leaves,
                      const uint8_t* blob) {
  // A ref without kBlendBranchRef is a leaf, indexed by its low 15 bits. A branch is indexed by
  // its low 14 bits.
  if ((ref & kBlendBranchRef) == 0) return ReferenceLeaf(leaves[ref & 0x7FFF], blob);
  const BlendTreeBranch& b = branches[ref & 0x3FFF];
  // Both children are evaluated before their branch, which is the post-order the evaluator's
  // kernels also follow.
  RefPose first = ReferenceNode(b.firstChild, branches, leaves, blob);
  const RefPose second = ReferenceNode(b.secondChild, branches, leaves, blob);
  if (b.mode > 6) return first;
  const SkeletonBlobView view(blob);
  const auto J = static_cast<uint32_t>(view.NumJoints()), U = static_cast<uint32_t>(view.NumUserChannels());
  // Modes 2, 4 and 6 swap the children's roles as kernel inputs. The output still starts as a copy
  // of the first child.
  const bool swapped = b.mode == 2 || b.mode == 4 || b.mode == 6;
  const RefPose& f = swapped ? second : first;
  const RefPose& s = swapped ? first : second;
  RefPose out = first;  // the result replaces the first child
  out.jointWeights.resize(J);
  out.channelWeights.resize(U);
  // An unweighted input gives its kernel null weight pointers.
  const uint8_t* fw = f.weighted ? f.jointWeights.data() : nullptr;
  const uint8_t* sw = s.weighted ? s.jointWeights.data() : nullptr;
  const uint8_t* fc = f.weighted ? f.channelWeights.data() : nullptr;
  const uint8_t* sc = s.weighted ? s.channelWeights.data() : nullptr;
  const auto* header = reinterpret_cast<const SkeletonBlobHeader*>(blob);
  // userChannelFlagsOffset is relative to the field's own address; 0 means the blob has no
  // user-channel flags.
  const uint8_t* flags =
      header->userChannelFlagsOffset != 0
          ? reinterpret_cast<const uint8_t*>(&header->userChannelFlagsOffset) + header->userChannelFlagsOffset
          : nullptr;
  if (b.mode == 0) {
    BlendJointsLinear(out.joints.data(), out.jointWeights.data(), f.joints.data(), fw, s.joints.data(), sw,
                      b.factor, J);
    if (U > 0)
      BlendUserChannels(out.channels.data(), out.channelWeights.data(), f.channels.data(), fc,
                        s.channels.data(), sc, flags, b.factor, U);
  } else {
    // Modes 1 and 2 pass additive kind 0, modes 3 and 4 pass 16, and modes 5 and 6 pass 17.
    const uint32_t kind = b.mode <= 2 ? 0 : b.mode <= 4 ? 16 : 17;
    BlendJointsAdditive(out.joints.data(), out.jointWeights.data(), f.joints.data(), fw, s.joints.data(), sw,
                        b.factor, kind, J);
    if (U > 0)
      BlendUserChannelsAdditive(out.channels.data(), out.channelWeights.data(), f.channels.data(), fc,
                                s.channels.data(), sc, flags, b.factor, kind, U);
  }
  // Any blended result carries weights, whatever its inputs had.
  out.weighted = true;
  return out;
}

// Bit-for-bit comparison of an evaluated slot with a reference pose (weights where they apply).
void ExpectSamePose(const PoseSlot& got, const RefPose& want, uint32_t J, uint32_t U,
                    const std::string& what) {
  EXPECT_EQ(std::memcmp(got.joints, want.joints.data(), J * sizeof(Joint)), 0) << what << ": joints";
  EXPECT_EQ(std::memcmp(got.channels, want.channels.data(), U * sizeof(float)), 0)
      << what << ": user channels";
  // Bits 0 and 1 of the slot's flags both set must match the reference being weighted.
  EXPECT_EQ((*got.flags & 3u) == 3u, want.weighted) << what;
  if (want.weighted) {
    EXPECT_EQ(std::memcmp(got.jointWeights, want.jointWeights.data(), J), 0) << what << ": joint weights";
    EXPECT_EQ(std::memcmp(got.channelWeights, want.channelWeights.data(), U), 0)
        << what << ": channel weights";
  }
}

struct Rig {
  Rig(uint32_t joints, uint32_t channels) : skeleton(MakeSkeleton(joints, channels)), blob(Blob(skeleton)) {}
  EditableSkeleton skeleton;
  std::vector<uint8_t> blob;
};

// Seven clips of both encodings and several lengths (one and two sets, across a 128-frame set boundary),
// each placed at its own offset modulo 128 and checked once.
struct ClipSet {
  // Odd-indexed clips are bit-packed. The offsets (i × 48) % 128 are 0, 48, 96, 16, 64, 112 and
  // 32, so each clip has its own alignment.
  explicit ClipSet(const Rig& rig) {
    const int32_t frames[7] = {45, 2, 160, 1, 31, 200, 7};
    for (uint32_t i = 0; i < 7; ++i) {
      clips.push_back(MakeClip(rig.skeleton, frames[i], i));
      bytes.push_back(Compile(clips.back(), rig.skeleton, i % 2 == 1));
      placed.push_back(std::make_unique<PlacedBytes>(bytes.back(), (i * 48) % 128));
      std::string error;
      // The check takes the buffer size the Evaluator requests plus kPoseBufferSpareBytes.
      EXPECT_TRUE(CheckAnimationBlock(std::span<const uint8_t>(placed.back()->data(), bytes.back().size()),
                                      rig.blob, kBufferRequest + kPoseBufferSpareBytes, &error))
          << "clip " << i << ": " << error;
    }
  }
  std::vector<EditableAnimation> clips;
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::unique_ptr<PlacedBytes>> placed;
};

TEST(EvaluateBlendTree, EqualsThePlainReferenceOverEveryBlendShape) {
  const Rig rig(6, 3);
  const ClipSet clips(rig);
  Evaluator evaluator(rig.blob.data());
  std::mt19937 random(4);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int mask = 0; mask < 64; ++mask) {
    const BlendShape& row = GetBlendShape(mask);
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << "mask " << mask << " round " << round);
      std::vector<BlendTreeBranch> branches(row.branches, row.branches + row.numBranches);
      for (BlendTreeBranch& b : branches) {
        b.factor = unit(random);
        // Rounds 0 and 1 keep each shape's own modes, and rounds 2 and 3 draw modes 0 to 7, so
        // mode 7 also appears.
        if (round >= 2) b.mode = static_cast<uint16_t>(random() % 8);  // modes 0-7: 7 blends nothing
      }
      std::vector<BlendTreeLeaf> leaves;
      for (uint32_t l = 0; l < row.numLeaves; ++l) {
        const uint32_t clip = (l + static_cast<uint32_t>(round)) % 7;
        const float duration = Read<float>(clips.placed[clip]->data() + 4);
        // Times run from -10% to 110% of the clip's duration, read as a float at offset 4, so both
        // clamps are exercised.
        leaves.push_back(LeafOf(clips.placed[clip]->data(), (unit(random) * 1.2f - 0.1f) * duration));
      }
      // With no branches the tree is just leaf 0; otherwise evaluation starts at branch 0.
      const uint16_t root = row.numBranches > 0 ? kBlendBranchRef : kBlendLeafRef;
      PoseSlot got;
      ASSERT_TRUE(evaluator.Run(root, branches.data(), row.numBranches, leaves.data(), row.numLeaves, &got));
      const RefPose want = ReferenceNode(root, branches.data(), leaves.data(), rig.blob.data());
      ExpectSamePose(got, want, 6, 3, "");
      // Stops at the first failing shape to keep the output short.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Without callbacks the evaluator reads each block's header and frame set where they lie; with a callback
// it reads the copies in its block buffers. Both give the same bytes over every blend shape.
void NoLeafWork(PoseStack*, const BlendTreeLeaf*, const uint8_t*, const uint8_t*, int32_t, uint32_t,
                uint8_t*) {}

TEST(EvaluateBlendTree, ReadingBlocksInPlaceEqualsReadingTheCopies) {
  const Rig rig(6, 3);
  const ClipSet clips(rig);
  Evaluator inPlace(rig.blob.data()), staged(rig.blob.data());
  std::mt19937 random(9);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // Collects every part of a slot (joints, channels, both weight arrays and the flags word) so
  // that two evaluations compare byte for byte.
  auto bytes = [](const PoseSlot& slot) {
    std::vector<uint8_t> out;
    auto add = [&](const void* p, std::size_t n) {
      out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    add(slot.joints, 6 * sizeof(Joint));
    add(slot.channels, 3 * sizeof(float));
    add(slot.jointWeights, 6);
    add(slot.channelWeights, 3);
    add(slot.flags, sizeof(uint32_t));
    return out;
  };
  for (int mask = 0; mask < 64; ++mask) {
    SCOPED_TRACE(::testing::Message() << "mask " << mask);
    const BlendShape& row = GetBlendShape(mask);
    std::vector<BlendTreeBranch> branches(row.branches, row.branches + row.numBranches);
    for (BlendTreeBranch& b : branches) b.factor = unit(random);
    std::vector<BlendTreeLeaf> leaves;
    for (uint32_t l = 0; l < row.numLeaves; ++l) {
      const uint32_t clip = (l + static_cast<uint32_t>(mask)) % 7;
      const float duration = Read<float>(clips.placed[clip]->data() + 4);
      leaves.push_back(LeafOf(clips.placed[clip]->data(), (unit(random) * 1.2f - 0.1f) * duration));
    }
    const uint16_t root = row.numBranches > 0 ? kBlendBranchRef : kBlendLeafRef;
    PoseSlot a, b;
    ASSERT_TRUE(inPlace.Run(root, branches.data(), row.numBranches, leaves.data(), row.numLeaves, &a));
    ASSERT_TRUE(staged.Run(root, branches.data(), row.numBranches, leaves.data(), row.numLeaves, &b, nullptr,
                           NoLeafWork));
    ASSERT_EQ(bytes(a), bytes(b));
  }
}

TEST(EvaluateBlendTree, TheSameBlockAtEveryOffsetModulo128GivesTheSamePose) {
  const Rig rig(5, 2);
  const EditableAnimation clip = MakeClip(rig.skeleton, 150, 1);
  for (bool packed : {false, true}) {
    const std::vector<uint8_t> bytes = Compile(clip, rig.skeleton, packed);
    std::vector<std::vector<uint8_t>> poses;
    // Eight placements, 16 bytes apart, each on a fresh Evaluator. The times include 4.9 s, past
    // the end of the 150-frame clip.
    for (std::size_t offset = 0; offset < 128; offset += 16) {
      const PlacedBytes placed(bytes, offset);
      Evaluator evaluator(rig.blob.data());
      std::vector<uint8_t> pose;
      for (float time : {0.0f, 1.3f, 2.05f, 4.9f}) {
        const BlendTreeLeaf leaf = LeafOf(placed.data(), time);
        PoseSlot slot;
        ASSERT_TRUE(evaluator.Run(kBlendLeafRef, nullptr, 0, &leaf, 1, &slot));
        const auto* p = reinterpret_cast<const uint8_t*>(slot.joints);
        pose.insert(pose.end(), p, p + 5 * sizeof(Joint));
        const auto* c = reinterpret_cast<const uint8_t*>(slot.channels);
        pose.insert(pose.end(), c, c + 2 * sizeof(float));
      }
      poses.push_back(pose);
    }
    for (std::size_t i = 1; i < poses.size(); ++i) EXPECT_EQ(poses[i], poses[0]) << "offset " << 16 * i;
  }
}

// ---- the block buffers as plan areas ----
//
// Read in place, leaf evaluation k of a list keeps its bit-packed header's plans in block buffer k mod 3
// between evaluations; the poses are those of the plain reference (each leaf decoded with no area) however
// the buffers were used before.

// One leaf's pose evaluated on `evaluator` equals the reference.
void ExpectLeafMatchesReference(Evaluator& evaluator, const BlendTreeLeaf& leaf, const Rig& rig, uint32_t J,
                                uint32_t U, const std::string& what) {
  PoseSlot slot;
  ASSERT_TRUE(evaluator.Run(kBlendLeafRef, nullptr, 0, &leaf, 1, &slot));
  ExpectSamePose(slot, ReferenceLeaf(leaf, rig.blob.data()), J, U, what);
}

// A header changed in place (a constant value, an animated rotation's dropped component) between
// evaluations on one stack gives the changed block's pose at once, and on the evaluations after it.
TEST(EvaluateBlendTree, AHeaderChangedInPlaceIsEvaluatedAsChanged) {
  const Rig rig(6, 2);
  const std::vector<uint8_t> bytes = Compile(MakeClip(rig.skeleton, 45, 1), rig.skeleton, true);
  PlacedBytes placed(bytes, 48);
  uint8_t* block = placed.data();
  // The header words at 22 and 24 count constant rotations and translations, and the word at 30
  // counts animated rotations. Each must be nonzero for its change to exist.
  ASSERT_GT(Read<uint16_t>(block + 22) + Read<uint16_t>(block + 24), 0)
      << "constant rotations or translations";
  ASSERT_GT(Read<uint16_t>(block + 30), 0) << "animated rotations";
  // Self-relative offsets at 56 and 60 locate the first constant rotation or translation. The flip
  // hits the first byte of that value.
  const std::size_t constant =
      Read<uint16_t>(block + 22) > 0 ? 56 + Read<uint32_t>(block + 56) : 60 + Read<uint32_t>(block + 60);
  // Reaches 4 bytes into the data that the offset at 72 points to.
  const std::size_t firstAnimatedRotation = 72 + Read<uint32_t>(block + 72) + 4;
  Evaluator evaluator(rig.blob.data());
  const BlendTreeLeaf leaf = LeafOf(block, 0.7f);
  // Three rounds run the leaf through each of the three buffers (k mod 3) before the header is
  // changed.
  for (int round = 0; round < 3; ++round)
    ASSERT_NO_FATAL_FAILURE(ExpectLeafMatchesReference(evaluator, leaf, rig, 6, 2, "before"));
  const struct {
    const char* name;
    std::size_t at;
    uint8_t flip;
  } changes[] = {{"a constant value's first bit", constant, 0x80},
                 {"an animated rotation's dropped component", firstAnimatedRotation, 0x01}};
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    const RefPose before = ReferenceLeaf(leaf, rig.blob.data());
    block[change.at] ^= change.flip;
    const RefPose after = ReferenceLeaf(leaf, rig.blob.data());
    // Confirms that the flipped bit really changes the reference pose, so a stale cached plan
    // could not pass unnoticed.
    ASSERT_NE(std::memcmp(before.joints.data(), after.joints.data(), 6 * sizeof(Joint)), 0)
        << "the change moves the pose";
    for (int round = 0; round < 3; ++round)
      ASSERT_NO_FATAL_FAILURE(ExpectLeafMatchesReference(evaluator, leaf, rig, 6, 2, "after"));
  }
}

// A staged evaluation (a callback asks for the buffers) between evaluations in place on one stack: the
// staged copies land where the kept header and plans lie (the block placed so that its header copy falls
// exactly on the kept copy of it, and its frame set over the plans), and the next evaluation in place
// still gives the reference pose.
TEST(EvaluateBlendTree, AStagedEvaluationBetweenInPlaceOnesLeavesNoPlansBehind) {
  const Rig rig(6, 2);
  const EditableAnimation clip = MakeClip(rig.skeleton, 45, 1, true);
  const std::vector<uint8_t> bytes = Compile(clip, rig.skeleton, true);
  Evaluator evaluator(rig.blob.data());
  // Buffer 0's address decides the placement, which sets where the staged copy of the header
  // lands.
  const auto buffer = reinterpret_cast<uintptr_t>(evaluator.stack().buffers[0]);
  const PlacedBytes placed(bytes, (buffer + 16) & 127);
  const uint8_t* block = placed.data();
  // The check that the plans fit in one buffer runs only when the frame-set decoder uses SIMD.
  if (detail::FrameSetDecoderUsesSimd()) {
    ASSERT_LE(PlanAreaBytes(block), std::size_t{evaluator.stack().bufferSize}) << "the plans are kept";
  }
  for (float time : {0.3f, 0.9f}) {
    SCOPED_TRACE(::testing::Message() << "time " << time);
    const BlendTreeLeaf leaf = LeafOf(block, time);
    for (int round = 0; round < 3; ++round)
      ASSERT_NO_FATAL_FAILURE(ExpectLeafMatchesReference(evaluator, leaf, rig, 6, 2, "in place"));
    PoseSlot staged;
    ASSERT_TRUE(evaluator.Run(kBlendLeafRef, nullptr, 0, &leaf, 1, &staged, nullptr, NoLeafWork));
    ExpectSamePose(staged, ReferenceLeaf(leaf, rig.blob.data()), 6, 2, "staged");
    for (int round = 0; round < 3; ++round)
      ASSERT_NO_FATAL_FAILURE(ExpectLeafMatchesReference(evaluator, leaf, rig, 6, 2, "in place again"));
  }
}

// Block buffers too small for a header's plans (but not for the block) are left as they are, and the
// poses are the reference's.
TEST(EvaluateBlendTree, BuffersTooSmallForThePlansAreNotWritten) {
  const Rig rig(40, 2);
  const std::vector<uint8_t> bytes = Compile(MakeClip(rig.skeleton, 3, 1, true), rig.skeleton, true);
  const PlacedBytes placed(bytes, 0);
  // Room for the whole block at any placement: no more.
  const auto request = static_cast<uint32_t>(bytes.size());
  Evaluator evaluator(rig.blob.data(), 0, request);
  PoseStack& stack = evaluator.stack();
  std::string error;
  ASSERT_TRUE(CheckAnimationBlock(std::span<const uint8_t>(placed.data(), bytes.size()), rig.blob,
                                  stack.bufferSize, &error))
      << error;
  if (detail::FrameSetDecoderUsesSimd()) {
    ASSERT_GT(PlanAreaBytes(placed.data()), std::size_t{stack.bufferSize});
  }
  // Fills every buffer with 0xEE, so the final check can show that no evaluation wrote to any of
  // them.
  for (uint8_t* buffer : stack.buffers) std::fill(buffer, buffer + stack.bufferSize, uint8_t{0xEE});
  // Time 0.15 appears twice, so the same leaf is evaluated again right after itself.
  for (float time : {0.0f, 0.15f, 0.15f, 0.3f}) {
    ASSERT_NO_FATAL_FAILURE(
        ExpectLeafMatchesReference(evaluator, LeafOf(placed.data(), time), rig, 40, 2, "small buffers"));
  }
  for (uint8_t* buffer : stack.buffers)
    EXPECT_TRUE(std::all_of(buffer, buffer + stack.bufferSize, [](uint8_t b) { return b == 0xEE; }));
}

// Trees of more leaves than block buffers: leaves 0 and 3 (and 1 and 4) take turns at one buffer. Five
// bit-packed clips and one of the default encoding, in trees of four and five leaves evaluated in turn on
// one stack, each time equal to the reference.
TEST(EvaluateBlendTree, MoreLeavesThanBlockBuffers) {
  const Rig rig(7, 2);
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::unique_ptr<PlacedBytes>> placed;
  for (uint32_t i = 0; i < 6; ++i) {
    bytes.push_back(Compile(MakeClip(rig.skeleton, 30 + 7 * static_cast<int32_t>(i), i, i % 2 == 0),
                            rig.skeleton, i != 5));
    placed.push_back(std::make_unique<PlacedBytes>(bytes.back(), (i * 32) % 128));
  }
  // lerp(lerp(L0, L1), lerp(L2, L3)), and lerp of that with L4: ops L0 L1 B L2 L3 B B [L4 B].
  const std::vector<BlendTreeBranch> branches = {
      {kBlendModeLerp, kBlendBranchRef | 1, kBlendBranchRef | 2, 0, 0.4f, 0},
      {kBlendModeLerp, kBlendLeafRef | 0, kBlendLeafRef | 1, 0, 0.3f, 0},
      {kBlendModeLerp, kBlendLeafRef | 2, kBlendLeafRef | 3, 0, 0.6f, 0},
      {kBlendModeLerp, kBlendBranchRef | 0, kBlendLeafRef | 4, 0, 0.5f, 0},
  };
  Evaluator evaluator(rig.blob.data());
  std::mt19937 random(31);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<BlendTreeLeaf> leaves;
    for (uint32_t l = 0; l < 5; ++l) {
      // Rounds 0-5 keep one clip per leaf; later rounds shuffle which clip each leaf plays.
      const uint32_t clip = round < 6 ? l : (l + static_cast<uint32_t>(random())) % 6;
      leaves.push_back(LeafOf(placed[clip]->data(), 0.05f * static_cast<float>(round + l)));
    }
    // Even rounds evaluate from branch 0 (four leaves) and odd rounds from branch 3 (five leaves).
    const uint16_t root = kBlendBranchRef | (round % 2 == 0 ? 0 : 3);
    PoseSlot got;
    ASSERT_TRUE(evaluator.Run(root, branches.data(), 4, leaves.data(), 5, &got));
    ExpectSamePose(got, ReferenceNode(root, branches.data(), leaves.data(), rig.blob.data()), 7, 2, "");
    if (::testing::Test::HasFailure()) return;
  }
}

// ---- callbacks ----

struct StageRecord {
  const void* node;
  int32_t stage;
  uint32_t tag;
  const uint8_t* header;
  uint8_t* extra;
};
// Callbacks are plain function pointers with no user argument, so records go through this global,
// which is set only around one Run.
std::vector<StageRecord>* g_records = nullptr;

void RecordBranch(PoseStack*, const BlendTreeBranch* branch, const uint8_t*, int32_t stage, uint32_t tag,
                  uint8_t* extra) {
  g_records->push_back({branch, stage, tag, nullptr, extra});
}
void RecordLeaf(PoseStack*, const BlendTreeLeaf* leaf, const uint8_t* header, const uint8_t*, int32_t stage,
                uint32_t tag, uint8_t* extra) {
  g_records->push_back({leaf, stage, tag, header, extra});
}

TEST(RunAnimationOps, EachOpMeetsItsThreeStagesInOrderOnOneBuffer) {
  const Rig rig(4, 0);
  const ClipSet clips(rig);
  // An extra size of 40, so each callback's `extra` pointer can be checked as the end of its op's
  // buffer.
  Evaluator evaluator(rig.blob.data(), 40);
  const PoseStack& stack = evaluator.stack();
  const BlendShape& row = GetBlendShape(3);  // add(L0, lerp(L1, L2)): 2L0 2L1 2L2 3B1 3B0
  std::vector<BlendTreeLeaf> leaves;
  for (int l = 0; l < 3; ++l)
    leaves.push_back(LeafOf(clips.placed[static_cast<std::size_t>(l)]->data(), 0.4f));
  std::vector<StageRecord> records;
  g_records = &records;
  PoseSlot slot;
  ASSERT_TRUE(evaluator.Run(kBlendBranchRef, row.branches, row.numBranches, leaves.data(), 3, &slot,
                            RecordBranch, RecordLeaf));
  g_records = nullptr;

  const void* ops[5] = {&leaves[0], &leaves[1], &leaves[2], &row.branches[1], &row.branches[0]};
  // Step k prefetches op k, fetches op k - 1 and processes op k - 2, in that order.
  std::vector<std::pair<int, int32_t>> expected;
  // Stage s of step k belongs to op k - s, with stage value s - 2. Step 2 therefore records op 2
  // at -2, op 1 at -1 and op 0 at 0, and five ops give 15 records.
  for (int step = 0; step < 7; ++step)
    for (int stage = 0; stage < 3; ++stage) {
      const int op = step - stage;
      if (op >= 0 && op < 5) expected.push_back({op, -2 + stage});
    }
  ASSERT_EQ(records.size(), expected.size());
  uint32_t tags[5] = {};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto [op, stage] = expected[i];
    SCOPED_TRACE(::testing::Message() << "record " << i << ", op " << op << ", stage " << stage);
    EXPECT_EQ(records[i].node, ops[op]);
    EXPECT_EQ(records[i].stage, stage);
    // The tag picks one of the three block buffers, and its distance from kBlockBufferTag indexes
    // stack.buffers.
    ASSERT_GE(records[i].tag, kBlockBufferTag);
    ASSERT_LT(records[i].tag, kBlockBufferTag + 3);
    if (stage == kStagePrefetch) tags[op] = records[i].tag;
    EXPECT_EQ(records[i].tag, tags[op]) << "the op keeps its buffer";
    uint8_t* buffer = stack.buffers[records[i].tag - kBlockBufferTag];
    EXPECT_EQ(records[i].extra, buffer + stack.bufferSize);
    // Only leaves, which are ops 0 to 2, get a header pointer, and only at the process stage.
    // Branches record null.
    const bool leafProcess = op < 3 && stage == kStageProcess;
    EXPECT_EQ(records[i].header != nullptr, leafProcess);
    if (leafProcess) {
      // The header copy lies in the op's buffer at the block's offset modulo 128.
      EXPECT_GE(records[i].header, buffer);
      EXPECT_LT(records[i].header, buffer + 128);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(records[i].header) & 127,
                reinterpret_cast<uintptr_t>(leaves[static_cast<std::size_t>(op)].source) & 127);
      EXPECT_EQ(Read<uint32_t>(records[i].header), kAnimationBlockTag);
    }
  }
  // Three ops in flight never share a buffer.
  for (int op = 0; op + 2 < 5; ++op) {
    EXPECT_NE(tags[op], tags[op + 1]);
    EXPECT_NE(tags[op], tags[op + 2]);
    EXPECT_NE(tags[op + 1], tags[op + 2]);
  }
}

// ---- times ----

std::vector<uint8_t> PoseBytes(Evaluator& evaluator, const uint8_t* block, float time, uint32_t J) {
  const BlendTreeLeaf leaf = LeafOf(block, time);
  PoseSlot slot;
  EXPECT_TRUE(evaluator.Run(kBlendLeafRef, nullptr, 0, &leaf, 1, &slot));
  // Only the joints are compared. The rigs used with this helper have no user channels or ignore
  // them.
  const auto* p = reinterpret_cast<const uint8_t*>(slot.joints);
  return std::vector<uint8_t>(p, p + J * sizeof(Joint));
}

TEST(EvaluateBlendTree, TimesAreClampedToTheClip) {
  const Rig rig(4, 0);
  const struct {
    const char* name;
    int32_t frames;
    float time, sameAs;  // seconds
  } cases[] = {
      {"negative", 40, -3.0f, 0.0f},
      {"NaN", 40, std::nanf(""), 0.0f},
      {"past the end", 40, 100.0f, 39 * kPeriod},
      {"past 65536 frames", 40, 65537.0f * kPeriod, 39 * kPeriod},
      {"past 65536 frames, 200 frames", 200, 65540.0f * kPeriod, 199 * kPeriod},
      {"one set: any time", 1, 5.0f, 0.0f},
      {"two sets: past the end", 2, 9.0f, kPeriod},
  };
  for (bool packed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (packed ? ", packed" : ""));
      const std::vector<uint8_t> bytes = Compile(MakeClip(rig.skeleton, c.frames, 0), rig.skeleton, packed);
      const PlacedBytes placed(bytes, 32);
      Evaluator evaluator(rig.blob.data());
      EXPECT_EQ(PoseBytes(evaluator, placed.data(), c.time, 4),
                PoseBytes(evaluator, placed.data(), c.sameAs, 4));
    }
  }
  // In range nothing changes: the frames before the 16-bit wrap differ from the end pose.
  const std::vector<uint8_t> bytes = Compile(MakeClip(rig.skeleton, 40, 0), rig.skeleton, false);
  const PlacedBytes placed(bytes, 0);
  Evaluator evaluator(rig.blob.data());
  EXPECT_NE(PoseBytes(evaluator, placed.data(), 1 * kPeriod, 4),
            PoseBytes(evaluator, placed.data(), 39 * kPeriod, 4));
}

TEST(RunAnimationOps, AWrongTagIsReportedAndStillEvaluated) {
  const Rig rig(3, 0);
  std::vector<uint8_t> bytes = Compile(MakeClip(rig.skeleton, 20, 0), rig.skeleton, false);
  const PlacedBytes good(bytes, 0);
  // Flipping bit 0x20 of the first byte corrupts the tag. The evaluator is expected to print one
  // line to stdout and still give the correct pose.
  bytes[0] ^= 0x20;
  const PlacedBytes bad(bytes, 0);
  Evaluator evaluator(rig.blob.data());
  const std::vector<uint8_t> want = PoseBytes(evaluator, good.data(), 0.3f, 3);
  ::testing::internal::CaptureStdout();
  const std::vector<uint8_t> got = PoseBytes(evaluator, bad.data(), 0.3f, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "anim: unexpected animation tag\n");
  EXPECT_EQ(got, want);
}

TEST(RunAnimationOps, ReplacementWeightsWordIsNeverFollowed) {
  const Rig rig(3, 0);
  EditableAnimation clip = MakeClip(rig.skeleton, 20, 0);
  clip.jointTracks[1].weight = 0.25f;
  std::vector<uint8_t> bytes = Compile(clip, rig.skeleton, false);
  // The clip must carry a weight table (word at 40 nonzero) for overwriting the
  // replacement-weights word to matter.
  ASSERT_NE(Read<uint32_t>(bytes.data() + 40), 0u);
  const uint32_t wild = 0xFFFFFFF0u;
  std::memcpy(bytes.data() + offsetof(AnimationBlockHeader, replacementWeights), &wild, 4);
  const PlacedBytes placed(bytes, 0);
  Evaluator evaluator(rig.blob.data());
  const BlendTreeLeaf leaf = LeafOf(placed.data(), 0.2f);
  PoseSlot slot;
  ASSERT_TRUE(evaluator.Run(kBlendLeafRef, nullptr, 0, &leaf, 1, &slot));
  EXPECT_EQ(*slot.flags & 3u, 3u);
  EXPECT_EQ(slot.jointWeights[0], 255);
  // With the word pointing far outside the block, the weights still come out as 255 and 0.25 × 255
  // = 63.75 truncated to 63, so the evaluator never follows that word.
  EXPECT_EQ(slot.jointWeights[1], 63);  // 0.25 × 255 truncated
}

TEST(RunAnimationOps, StoredPosesAndModesAboveSix) {
  const Rig rig(3, 1);
  Evaluator evaluator(rig.blob.data());
  const uint32_t slotSize = evaluator.stack().slotSize;
  // Two stored slots filled with distinct byte patterns, with 16 spare bytes past slotSize.
  std::vector<uint8_t> storedA(slotSize + 16), storedB(slotSize + 16);
  for (std::size_t i = 0; i < storedA.size(); ++i) {
    storedA[i] = static_cast<uint8_t>(i * 7);
    storedB[i] = static_cast<uint8_t>(i * 3 + 1);
  }
  // A stored pose must carry a flags word; clear the weight bits so the blend reads 255 everywhere.
  const uint32_t flagsAt = PoseJointBytes(3) + PoseChannelBytes(1);
  const uint32_t stored = kPoseStoredFlag;
  std::memcpy(storedA.data() + flagsAt, &stored, 4);
  std::memset(storedB.data() + flagsAt, 0, 4);
  // Three joints of 12 floats each get small finite values, so the lerp gives numbers rather than
  // the byte pattern read as floats.
  for (std::size_t i = 0; i < 3 * 12; ++i) {  // finite joint floats for the blend
    const float a = 0.01f * static_cast<float>(i), b = -0.02f * static_cast<float>(i);
    std::memcpy(storedA.data() + 4 * i, &a, 4);
    std::memcpy(storedB.data() + 4 * i, &b, 4);
  }
  BlendTreeLeaf leaves[2] = {};
  leaves[0].source = storedA.data();
  leaves[0].flags = kLeafStoredSlot;
  leaves[1].source = storedB.data();
  leaves[1].flags = kLeafStoredRounded;
  PoseSlot slot;
  ASSERT_TRUE(evaluator.Run(kBlendLeafRef, nullptr, 0, &leaves[0], 2, &slot));
  // Leaf 0 as the root loads storedA unchanged, including its flags word, over the full slot size.
  EXPECT_EQ(std::memcmp(slot.joints, storedA.data(), slotSize), 0);

  // Mode 9 blends nothing: the first child comes out as loaded.
  BlendTreeBranch branch{9, kBlendLeafRef | 0, kBlendLeafRef | 1, 0, 0.5f, 0};
  ASSERT_TRUE(evaluator.Run(kBlendBranchRef, &branch, 1, leaves, 2, &slot));
  EXPECT_EQ(std::memcmp(slot.joints, storedA.data(), slotSize), 0);
  // Mode 0 blends, and the result carries the stored bit of its input.
  branch.mode = kBlendModeLerp;
  ASSERT_TRUE(evaluator.Run(kBlendBranchRef, &branch, 1, leaves, 2, &slot));
  EXPECT_NE(std::memcmp(slot.joints, storedA.data(), 3 * sizeof(Joint)), 0);
  // The blended result has both weight bits and the third flag bit set, together 7.
  EXPECT_EQ(*slot.flags & 7u, 7u);
}

// ---- round trips ----

float ChannelError(const float* got, const std::array<float, 4>& want, int kind) {
  // q and -q are the same rotation, so a rotation's error is the smaller of its error against want
  // and against -want.
  if (kind == 0) {
    float plus = 0.0f, minus = 0.0f;
    for (int i = 0; i < 4; ++i) {
      plus = std::max(plus, std::fabs(got[i] - want[static_cast<std::size_t>(i)]));
      minus = std::max(minus, std::fabs(got[i] + want[static_cast<std::size_t>(i)]));
    }
    return std::min(plus, minus);
  }
  // Translation, scale and user values compare x, y and z only; the fourth float is ignored.
  float e = 0.0f;
  for (int i = 0; i < 3; ++i) e = std::max(e, std::fabs(got[i] - want[static_cast<std::size_t>(i)]));
  return e;
}

TEST(EvaluateBlendTree, CompiledClipsThroughOneLeafMatchTheirKeys) {
  const Rig rig(6, 3);
  for (int32_t frames : {1, 2, 45, 160}) {
    for (uint32_t variant = 0; variant < 4; ++variant) {
      const EditableAnimation clip = MakeClip(rig.skeleton, frames, variant);
      for (bool packed : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << frames << " frames, variant " << variant << (packed ? ", packed" : ""));
        const std::vector<uint8_t> bytes = Compile(clip, rig.skeleton, packed);
        const PlacedBytes placed(bytes, 80);
        Evaluator evaluator(rig.blob.data());
        // The bit-packed bound is twice the tolerance plus a little. The default bound adds
        // 1.5e-4.
        const float bound = packed ? 2.0f * kTolerance + 1e-5f : kTolerance + 1.5e-4f;
        int failures = 0;
        for (int32_t f = 0; f < frames; ++f) {
          for (float x : {0.0f, 0.5f}) {
            // A midpoint after the last frame would ask for a value past the end, so it is
            // skipped.
            if (x != 0.0f && f + 1 == frames) continue;
            const float time = (static_cast<float>(f) + x) * kPeriod;
            const BlendTreeLeaf leaf = LeafOf(placed.data(), time);
            PoseSlot slot;
            ASSERT_TRUE(evaluator.Run(kBlendLeafRef, nullptr, 0, &leaf, 1, &slot));
            for (uint32_t j = 0; j < 6; ++j) {
              const JointTrack& t = clip.jointTracks[j];
              const std::vector<AnimKey>* lists[3] = {&t.rotationKeys, &t.translationKeys, &t.scaleKeys};
              for (int k = 0; k < 3; ++k) {
                std::array<float, 4> want;
                if (lists[k]->empty()) {
                  const float* base = rig.skeleton.basePose[j].P() + 4 * k;
                  want = {base[0], base[1], base[2], base[3]};
                } else {
                  // At frames the keys are sampled with a reach of one period, and between frames
                  // with none.
                  SampleTrack(want, *lists[k], time, x == 0.0f ? kPeriod : 0.0f, k == 0);
                }
                const float error = ChannelError(slot.joints[j].P() + 4 * k, want, k);
                // Translation and scale bounds grow with the size of the expected x, as 1 +
                // |want[0]|.
                if (error > bound * (k == 0 ? 1.0f : 1.0f + std::fabs(want[0])) && ++failures < 6)
                  ADD_FAILURE() << "joint " << j << " kind " << k << " at frame " << f << " + " << x
                                << ": error " << error;
              }
              // The expected byte weight truncates: 0.5 × 255 = 127.5 gives 127. A weight of 1 or
              // more gives 255.
              const uint8_t weight = static_cast<uint8_t>(t.weight >= 1.0f ? 255 : t.weight * 255.0f);
              // Joint weights are compared only when the slot's flags mark it as weighted.
              if ((*slot.flags & 1u) != 0) {
                EXPECT_EQ(slot.jointWeights[j], weight) << j;
              }
            }
            for (uint32_t u = 0; u < 3; ++u) {
              const std::vector<AnimKey>& keys = clip.userChannelTracks[u].keys;
              std::array<float, 4> want = {0, 0, 0, 0};
              if (!keys.empty()) SampleTrack(want, keys, time, x == 0.0f ? kPeriod : 0.0f, false);
              const float error = std::fabs(slot.channels[u] - want[0]);
              if (error > bound * (1.0f + std::fabs(want[0])) && ++failures < 6)
                ADD_FAILURE() << "user channel " << u << " at frame " << f << " + " << x << ": error "
                              << error;
            }
          }
        }
        EXPECT_EQ(failures, 0);
      }
    }
  }
}

TEST(EvaluateBlendTree, AnAdditiveLayerOnItsBaseReproducesTheClip) {
  const Rig rig(5, 2);
  const EditableAnimation base = MakeClip(rig.skeleton, 60, 0);
  // The layer holds the clip relative to the base at the clip's keys: with a key on every frame of every
  // channel (a channel the layer lacks would evaluate to the base pose, not to "no change").
  EditableAnimation clip = MakeClip(rig.skeleton, 60, 3, true);
  // Full weights, so the layer and the clip are compared without per-joint weighting.
  for (JointTrack& t : clip.jointTracks) t.weight = 1.0f;
  EditableAnimation layer;
  // The layer holds the clip relative to the base. The additive branch should add it back onto the
  // base.
  ASSERT_TRUE(MakeAdditiveAnimation(layer, base, clip, rig.skeleton, 0));
  for (bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "raw");
    const std::vector<uint8_t> baseBytes = Compile(base, rig.skeleton, packed);
    const std::vector<uint8_t> layerBytes = Compile(layer, rig.skeleton, packed);
    const std::vector<uint8_t> clipBytes = Compile(clip, rig.skeleton, packed);
    // Each of the three blocks gets its own alignment: 16, 96 and 48.
    const PlacedBytes b(baseBytes, 16), l(layerBytes, 96), c(clipBytes, 48);
    Evaluator evaluator(rig.blob.data());
    const BlendTreeBranch add{kBlendModeAdditive, kBlendLeafRef | 0, kBlendLeafRef | 1, 0, 0.0f, 0};
    float worst = 0.0f;
    for (int32_t f = 0; f < 60; ++f) {
      const float time = static_cast<float>(f) * kPeriod;
      const BlendTreeLeaf leaves[2] = {LeafOf(b.data(), time), LeafOf(l.data(), time)};
      PoseSlot layered, alone;
      ASSERT_TRUE(evaluator.Run(kBlendBranchRef, &add, 1, leaves, 2, &layered));
      // Copies the layered pose out of the slot, because the next Run for the clip alone reuses
      // the same stack.
      std::vector<Joint> got(layered.joints, layered.joints + 5);
      std::vector<float> gotChannels(layered.channels, layered.channels + 2);
      const BlendTreeLeaf single = LeafOf(c.data(), time);
      ASSERT_TRUE(evaluator.Run(kBlendLeafRef, nullptr, 0, &single, 1, &alone));
      for (uint32_t j = 0; j < 5; ++j)
        for (int k = 0; k < 3; ++k) {
          const float* w = alone.joints[j].P() + 4 * k;
          worst = std::max(worst, ChannelError(got[j].P() + 4 * k, {w[0], w[1], w[2], w[3]}, k));
        }
      for (uint32_t u = 0; u < 2; ++u) worst = std::max(worst, std::fabs(gotChannels[u] - alone.channels[u]));
    }
    // Two compiled clips against one: each within its own compile tolerance.
    EXPECT_LT(worst, 4.0f * kTolerance + 3e-4f);
  }
}

}  // namespace
}  // namespace tarvi
