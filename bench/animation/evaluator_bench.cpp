// The evaluator end to end: two clips lerped at t (a two-leaf, mode-0 blend tree on a pose stack) + world
// matrices (LocalToWorld4x4) + skinning matrices, t stepping 1/60 s, beside the same math written plainly
// on glm 0.9.9 (float keys per frame, slerp/mix, mat4 from T·R·S, parent products, world × inverse bind)
// and beside Cal3D 0.11 (core bones and tracks, two cycles blended 0.7/0.3 by CalMixer, updateAnimation +
// updateSkeleton, bone-space matrices per bone). Items are joints. Warm cache.
//
// Data: a 100-joint skeleton with two 2 s, 30 fps clips animating rotations and translations of every
// joint (scales keyed at 1: Cal3D has none), compiled with the editable figure's settings ("Figure") and
// all bit-packed ("Packed"); and anims_with_full_rotations_between_keys.DAE loaded into an editable
// figure, its base animation at t as both clips ("Dae", figure settings): its boxes turn once over the
// clip, and with a second clip run ahead Cal3D's pose strays from glm's beyond the agreement bound (by
// 0.0026 at t = 1/60 s with the clips 10 degrees apart).
// The glm and Cal3D peers hold the source keys sampled at every frame.
//
// Rows per data set: <data>/Ours|Glm/Whole, Cal3D/Whole, and the two stages Ours|Glm/Sample (the blended
// local pose) and Ours|Glm/World (world and skinning matrices from it). Counters on the Whole rows:
// clip_bytes (blocks, glm keys, Cal3D keyframes) and scratch_bytes (ours: the pose stack's scratch, its
// spill cache and the thread's matrix scratch list). The program first checks that the three give the same
// world matrices within the compile tolerance along each joint's chain, and stops otherwise.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <cal3d/cal3d.h>
#include <cal3d/corekeyframe.h>
#include <cal3d/coretrack.h>
#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "animation/animation_block.h"
#include "animation/animation_compiler.h"
#include "animation/blend_tree.h"
#include "animation/frame_set_decoder.h"
#include "animation/key_sampling.h"
#include "animation/pose_cache.h"
#include "animation/pose_stack.h"
#include "animation/world_matrices.h"
#include "bench/animation/benchmark_clip.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

using tarvi::EditableAnimation;
using tarvi::EditableSkeleton;
using tarvi::Joint;

const char kDaePath[] = "/usr/share/assimp/models/Collada/anims_with_full_rotations_between_keys.DAE";
constexpr float kStep = 1.0f / 60.0f;     // seconds per evaluation
constexpr float kFactor = 0.3f;           // the second clip's share: Cal3D's weights 0.7 and 0.3
constexpr int32_t kSyntheticFrames = 61;  // 2 s at 30 fps, both ends keyed
constexpr uint32_t kBufferRequest = 0x4000;
constexpr uint32_t kStackSlots = 4;  // the tree needs two; a third for a caller's pose, one spare
constexpr uint32_t kCacheSlots = 2;

[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "evaluator_bench: %s\n", message.c_str());
  std::exit(1);
}

// ---- keys per frame (the peers' data) ----

struct FrameKey {
  glm::quat rotation;
  glm::vec3 translation;
  glm::vec3 scale;
};

// A clip as float keys at every frame: keys[frame * joints + joint].
struct FrameKeys {
  uint32_t joints = 0;
  int32_t frames = 0;
  float rate = 30.0f;  // frames per second
  std::vector<FrameKey> keys;
  const FrameKey* Frame(int32_t f) const { return keys.data() + static_cast<std::size_t>(f) * joints; }
};

FrameKeys SampleFrames(const EditableAnimation& a, const EditableSkeleton& s) {
  FrameKeys out;
  out.joints = s.numJoints;
  out.frames = a.numFrames;
  out.rate = 1.0f / a.period;
  for (int32_t f = 0; f < a.numFrames; ++f) {
    const float time = a.startTime + static_cast<float>(f) * a.period;
    for (uint32_t j = 0; j < s.numJoints; ++j) {
      const tarvi::JointTrack& t = a.jointTracks[j];
      const std::vector<tarvi::AnimKey>* lists[3] = {&t.rotationKeys, &t.translationKeys, &t.scaleKeys};
      float v[3][4];
      for (int k = 0; k < 3; ++k) {
        std::span<float, 4> value(v[k], 4);
        if (lists[k]->empty()) {
          std::memcpy(v[k], s.basePose[j].P() + 4 * k, sizeof v[k]);
        } else {
          tarvi::SampleTrack(value, *lists[k], time, 0.0f, k == 0);
        }
      }
      out.keys.push_back({glm::normalize(glm::quat(v[0][3], v[0][0], v[0][1], v[0][2])),
                          glm::vec3(v[1][0], v[1][1], v[1][2]), glm::vec3(v[2][0], v[2][1], v[2][2])});
    }
  }
  return out;
}

// Frame position of `time` in a clip of `frames` frames: clamped to [0, frames - 1].
void FramePosition(float time, float rate, int32_t frames, int32_t* f0, int32_t* f1, float* x) {
  float f = std::clamp(time * rate, 0.0f, static_cast<float>(frames - 1));
  *f0 = static_cast<int32_t>(f);
  *f1 = std::min(*f0 + 1, frames - 1);
  *x = f - static_cast<float>(*f0);
}

// ---- one data set ----

struct Cal3dRig {
  std::unique_ptr<CalCoreModel> core;
  std::unique_ptr<CalModel> model;
  int first = -1, second = -1;
  bool secondAsync = false;  // the second cycle runs half a length ahead of the mixer's time
  std::size_t keyframeBytes = 0;
};

struct DataSet {
  std::string name;
  EditableSkeleton skeleton;
  std::vector<uint8_t> blob;
  std::vector<uint32_t> order;     // joints with parents first
  std::vector<uint32_t> depth;     // joints above each joint, itself included
  std::vector<float> inverseBind;  // 3x4 per joint
  std::vector<glm::mat4> glmInverseBind;
  float length = 0.0f;            // seconds; times wrap at it
  float shift = 0.0f;             // the second leaf's time is (t + shift) wrapped
  tarvi::AlignedBlock blocks[2];  // the second is empty when both leaves play the first
  FrameKeys keys[2];              // likewise
  Cal3dRig cal3d;
};

const tarvi::AlignedBlock& SecondBlock(const DataSet& d) {
  return d.blocks[1] ? d.blocks[1] : d.blocks[0];
}
const FrameKeys& SecondKeys(const DataSet& d) {
  return d.keys[1].frames != 0 ? d.keys[1] : d.keys[0];
}
float SecondTime(const DataSet& d, float t) {
  return d.shift == 0.0f ? t : std::fmod(t + d.shift, d.length);
}

glm::mat4 GlmJoint(const glm::quat& r, const glm::vec3& t, const glm::vec3& s) {
  return glm::translate(glm::mat4(1.0f), t) * glm::mat4_cast(r) * glm::scale(glm::mat4(1.0f), s);
}

void BindPose(DataSet* d) {
  const EditableSkeleton& s = d->skeleton;
  std::vector<bool> placed(s.numJoints, false);
  while (d->order.size() < s.numJoints) {
    const std::size_t before = d->order.size();
    for (uint32_t j = 0; j < s.numJoints; ++j) {
      const int32_t p = s.parents[j];
      if (!placed[j] && (p < 0 || placed[static_cast<std::size_t>(p)])) {
        placed[j] = true;
        d->order.push_back(j);
      }
    }
    if (d->order.size() == before) Stop(d->name + ": the skeleton's parents form a cycle");
  }
  std::vector<glm::mat4> world(s.numJoints);
  d->depth.assign(s.numJoints, 1);
  for (uint32_t j : d->order) {
    const Joint& b = s.basePose[j];
    const glm::mat4 local =
        GlmJoint(glm::quat(b.rotation.W(), b.rotation.X(), b.rotation.Y(), b.rotation.Z()),
                 glm::vec3(b.translation[0], b.translation[1], b.translation[2]),
                 glm::vec3(b.scale[0], b.scale[1], b.scale[2]));
    const int32_t p = s.parents[j];
    world[j] = p < 0 ? local : world[static_cast<std::size_t>(p)] * local;
    if (p >= 0) d->depth[j] = d->depth[static_cast<std::size_t>(p)] + 1;
  }
  for (const glm::mat4& m : world) {
    const glm::mat4 inverse = glm::inverse(m);
    d->glmInverseBind.push_back(inverse);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) d->inverseBind.push_back(inverse[c][r]);
  }
  if (!tarvi::tarviEditableFigure::BuildSkeletonBlob(&d->blob, &d->skeleton))
    Stop(d->name + ": no skeleton blob");
  std::string error;
  if (!tarvi::CheckSkeletonBlob(d->blob, &error)) Stop(d->name + ": " + error);
}

tarvi::AlignedBlock Compile(const DataSet& d, const EditableAnimation& a, bool packed) {
  tarvi::CompressionSettings settings = tarvi::FigureCompressionSettings();
  if (packed)
    settings.rotationType = settings.translationType = settings.scaleType = settings.userChannelType =
        tarvi::COMPRESSION_TYPE_BITPACKED;
  tarvi::ByteBuffer bytes;
  if (!tarvi::CompileAnimation(&bytes, a, d.skeleton, settings, true, tarvi::kFigureAnimationTolerance,
                               nullptr, 0))
    Stop(d.name + ": the clip does not compile");
  tarvi::AlignedBlock block = tarvi::AlignedBlock::CopyOf(bytes.Data(), bytes.Size());
  std::string error;
  if (!tarvi::CheckAnimationBlock(std::span<const uint8_t>(block.Data(), block.Size()), d.blob,
                                  kBufferRequest + tarvi::kPoseBufferSpareBytes, &error))
    Stop(d.name + ": " + error);
  return block;
}

// ---- Cal3D ----

// Cal3D's quaternions rotate by their conjugate (v' = q* v q): a rotation q is handed over as q*.
CalQuaternion ToCal(const glm::quat& q) {
  return CalQuaternion(-q.x, -q.y, -q.z, q.w);
}
glm::quat FromCal(const CalQuaternion& q) {
  return glm::quat(q.w, -q.x, -q.y, -q.z);
}

// The core animation of a clip: one track per bone, one keyframe per frame (translations and rotations).
// The core model takes the animation over through its reference-counted pointer; the animation owns its
// tracks and the tracks their keyframes.
int AddCal3dAnimation(Cal3dRig* rig, const FrameKeys& keys) {
  CalCoreAnimationPtr animation(new CalCoreAnimation());  // reference counted: its destructor is protected
  animation->setDuration(static_cast<float>(keys.frames - 1) / keys.rate);
  for (uint32_t j = 0; j < keys.joints; ++j) {
    auto track = std::make_unique<CalCoreTrack>();
    track->create();
    track->setCoreBoneId(static_cast<int>(j));
    for (int32_t f = 0; f < keys.frames; ++f) {
      const FrameKey& k = keys.Frame(f)[j];
      auto keyframe = std::make_unique<CalCoreKeyframe>();
      keyframe->create();
      keyframe->setTime(static_cast<float>(f) / keys.rate);
      keyframe->setTranslation(CalVector(k.translation.x, k.translation.y, k.translation.z));
      keyframe->setRotation(ToCal(k.rotation));
      track->addCoreKeyframe(keyframe.release());
      rig->keyframeBytes += sizeof(CalCoreKeyframe) + sizeof(CalCoreKeyframe*);
    }
    animation->addCoreTrack(track.release());
  }
  return rig->core->addCoreAnimation(animation.get());
}

void BuildCal3d(DataSet* d) {
  const EditableSkeleton& s = d->skeleton;
  Cal3dRig& rig = d->cal3d;
  rig.core = std::make_unique<CalCoreModel>(d->name);
  CalCoreSkeletonPtr skeleton(new CalCoreSkeleton());  // reference counted: its destructor is protected
  for (uint32_t j = 0; j < s.numJoints; ++j) {
    auto bone = std::make_unique<CalCoreBone>(s.jointNames.size() > j ? s.jointNames[j] : std::to_string(j));
    const Joint& b = s.basePose[j];
    const glm::mat4& ib = d->glmInverseBind[j];
    const glm::quat q(b.rotation.W(), b.rotation.X(), b.rotation.Y(), b.rotation.Z());
    bone->setParentId(s.parents[j]);
    bone->setTranslation(CalVector(b.translation[0], b.translation[1], b.translation[2]));
    bone->setRotation(ToCal(q));
    bone->setTranslationBoneSpace(CalVector(ib[3][0], ib[3][1], ib[3][2]));
    bone->setRotationBoneSpace(ToCal(glm::normalize(glm::quat_cast(glm::mat3(ib)))));
    bone->setCoreSkeleton(skeleton.get());
    if (skeleton->addCoreBone(bone.release()) != static_cast<int>(j)) Stop(d->name + ": Cal3D bone ids");
  }
  for (uint32_t j = 0; j < s.numJoints; ++j) {
    if (s.parents[j] >= 0) skeleton->getCoreBone(s.parents[j])->addChildId(static_cast<int>(j));
  }
  skeleton->calculateState();
  rig.core->setCoreSkeleton(skeleton.get());
  rig.first = AddCal3dAnimation(&rig, d->keys[0]);
  rig.second = AddCal3dAnimation(&rig, SecondKeys(*d));
  rig.secondAsync = d->shift != 0.0f;
  rig.model = std::make_unique<CalModel>(rig.core.get());
  CalMixer* mixer = rig.model->getMixer();
  if (!mixer->blendCycle(rig.first, 1.0f - kFactor, 0.0f) || !mixer->blendCycle(rig.second, kFactor, 0.0f))
    Stop(d->name + ": Cal3D refuses the cycles");
}

// Puts both cycles at time t (the second at its shifted time when it runs ahead).
void SetCal3dTime(DataSet* d, float t) {
  CalMixer* mixer = d->cal3d.model->getMixer();
  mixer->setAnimationTime(t);
  if (d->cal3d.secondAsync) {
    for (CalAnimationCycle* cycle : mixer->getAnimationCycle()) {
      if (cycle->getCoreAnimation() == d->cal3d.core->getCoreAnimation(d->cal3d.second))
        cycle->setAsync(SecondTime(*d, t), d->length);
    }
  }
}

// Reads the bone-space (skinning) matrices as 3x4 rows.
void Cal3dSkinning(CalModel* model, float* out) {
  for (CalBone* bone : model->getSkeleton()->getVectorBone()) {
    const CalMatrix& m = bone->getTransformMatrix();
    const CalVector& t = bone->getTranslationBoneSpace();
    const float row[12] = {m.dxdx, m.dxdy, m.dxdz, t.x,    m.dydx, m.dydy,
                           m.dydz, t.y,    m.dzdx, m.dzdy, m.dzdz, t.z};
    std::memcpy(out, row, sizeof row);
    out += 12;
  }
}

void Cal3dStep(DataSet* d, float dt, float* skin) {
  CalMixer* mixer = d->cal3d.model->getMixer();
  mixer->updateAnimation(dt);
  mixer->updateSkeleton();
  Cal3dSkinning(d->cal3d.model.get(), skin);
}

// ---- glm ----

struct GlmPose {
  std::vector<glm::quat> rotation;
  std::vector<glm::vec3> translation, scale;
  std::vector<glm::mat4> world, skin;
  explicit GlmPose(uint32_t n) : rotation(n), translation(n), scale(n), world(n), skin(n) {}
  std::size_t Bytes() const {
    return rotation.size() * (sizeof(glm::quat) + 2 * sizeof(glm::vec3) + 2 * sizeof(glm::mat4));
  }
};

void GlmSample(const DataSet& d, float t, GlmPose* pose) {
  const FrameKeys& a = d.keys[0];
  const FrameKeys& b = SecondKeys(d);
  int32_t a0, a1, b0, b1;
  float ax, bx;
  FramePosition(t, a.rate, a.frames, &a0, &a1, &ax);
  FramePosition(SecondTime(d, t), b.rate, b.frames, &b0, &b1, &bx);
  const FrameKey *ka0 = a.Frame(a0), *ka1 = a.Frame(a1), *kb0 = b.Frame(b0), *kb1 = b.Frame(b1);
  for (uint32_t j = 0; j < a.joints; ++j) {
    const glm::quat qa = glm::slerp(ka0[j].rotation, ka1[j].rotation, ax);
    const glm::quat qb = glm::slerp(kb0[j].rotation, kb1[j].rotation, bx);
    pose->rotation[j] = glm::slerp(qa, qb, kFactor);
    pose->translation[j] = glm::mix(glm::mix(ka0[j].translation, ka1[j].translation, ax),
                                    glm::mix(kb0[j].translation, kb1[j].translation, bx), kFactor);
    pose->scale[j] =
        glm::mix(glm::mix(ka0[j].scale, ka1[j].scale, ax), glm::mix(kb0[j].scale, kb1[j].scale, bx), kFactor);
  }
}

void GlmWorld(const DataSet& d, GlmPose* pose) {
  for (uint32_t j : d.order) {
    const glm::mat4 local = GlmJoint(pose->rotation[j], pose->translation[j], pose->scale[j]);
    const int32_t p = d.skeleton.parents[j];
    pose->world[j] = p < 0 ? local : pose->world[static_cast<std::size_t>(p)] * local;
  }
  for (std::size_t j = 0; j < pose->world.size(); ++j) pose->skin[j] = pose->world[j] * d.glmInverseBind[j];
}

// ---- ours ----

class Evaluator {
 public:
  explicit Evaluator(const DataSet& d) : d_(d), view_(d.blob.data()) {
    const auto joints = static_cast<uint32_t>(view_.NumJoints());
    const auto channels = static_cast<uint32_t>(view_.NumUserChannels());
    const uint32_t slot = tarvi::PoseSlotSize(joints, channels);
    const uint32_t stride = ((kBufferRequest + 15u) & ~15u) + tarvi::kPoseBufferSpareBytes;
    scratchSize_ = 3 * stride + kStackSlots * slot;
    cacheSize_ = tarvi::GetPoseCacheSize(1, 1, kCacheSlots * slot);
    memory_.resize(scratchSize_ + cacheSize_ + 16);
    uint8_t* aligned = memory_.data() + ((16 - (reinterpret_cast<uintptr_t>(memory_.data()) & 15)) & 15);
    std::string error;
    if (!tarvi::InitPoseCacheTable(&table_, 1, 1, kCacheSlots * slot, aligned + scratchSize_)
        || !tarvi::InitPoseStack(&stack_, &table_, 0, aligned, scratchSize_, joints, channels, kBufferRequest,
                                 0, &error))
      Stop(d.name + ": " + (error.empty() ? "no pose cache table" : error));
    branch_ = {tarvi::kBlendModeLerp, tarvi::kBlendLeafRef | 0, tarvi::kBlendLeafRef | 1, 0, kFactor, 0};
    for (int i = 0; i < 2; ++i) {
      const uint8_t* block = (i == 0 ? d.blocks[0] : SecondBlock(d)).Data();
      leaves_[i] = {};
      leaves_[i].source = block;
      std::memcpy(&leaves_[i].headerSize, block + offsetof(tarvi::AnimationBlockHeader, headerSize), 2);
    }
    world_.resize(12 * static_cast<std::size_t>(joints));
    skin_.resize(world_.size());
    pose_.resize(joints);
  }

  // The blended local pose at t, copied out of the stack (the stack is left empty).
  void Sample(float t) {
    if (!Push(t)) Stop(d_.name + ": the blend tree is refused");
    tarvi::PoseSlot slot;
    tarvi::GetPoseSlotPointers(&stack_, &slot, 0);
    std::copy(slot.joints, slot.joints + pose_.size(), pose_.begin());
    tarvi::PopPose(&stack_);
  }
  // The blended pose straight into world and skinning matrices.
  void Whole(float t) {
    if (!Push(t)) Stop(d_.name + ": the blend tree is refused");
    tarvi::PoseSlot slot;
    tarvi::GetPoseSlotPointers(&stack_, &slot, 0);
    World(slot.joints);
    tarvi::PopPose(&stack_);
  }
  void World(const Joint* local) {
    const auto joints = static_cast<uint32_t>(pose_.size());
    tarvi::LocalToWorld4x4(local, &root_, view_.Hierarchy(),
                           static_cast<uint32_t>(view_.NumHierarchyEntries()) * 4u, world_.data(), joints);
    tarvi::ComputeSkinningMatrices(skin_.data(), world_.data(), d_.inverseBind.data(), joints);
  }

  const std::vector<Joint>& pose() const { return pose_; }
  const std::vector<float>& world() const { return world_; }
  const std::vector<float>& skin() const { return skin_; }
  std::size_t ScratchBytes() const {
    return scratchSize_ + cacheSize_ + tarvi::MatrixScratchList::ThisThread().Size() * 16 * sizeof(float);
  }

 private:
  bool Push(float t) {
    leaves_[0].time = t;
    leaves_[1].time = SecondTime(d_, t);
    return tarvi::EvaluateBlendTree(&stack_, tarvi::kBlendBranchRef | 0, &branch_, 1, leaves_, 2,
                                    d_.blob.data(), nullptr, 0, nullptr, nullptr);
  }

  const DataSet& d_;
  tarvi::SkeletonBlobView view_;
  std::vector<uint8_t> memory_;
  uint32_t scratchSize_ = 0, cacheSize_ = 0;
  tarvi::PoseCacheTable table_{};
  tarvi::PoseStack stack_{};
  tarvi::BlendTreeBranch branch_{};
  tarvi::BlendTreeLeaf leaves_[2]{};
  Joint root_;
  std::vector<Joint> pose_;
  std::vector<float> world_, skin_;
};

// ---- data sets ----

DataSet Synthetic(bool packed) {
  DataSet d;
  d.name = packed ? "Packed" : "Figure";
  const tarvi::bench::BenchmarkClipShape shape{kSyntheticFrames, true};
  tarvi::bench::BenchmarkClip first = tarvi::bench::MakeBenchmarkClip(11, shape);
  const tarvi::bench::BenchmarkClip second = tarvi::bench::MakeBenchmarkClip(12, shape);
  d.skeleton = std::move(first.skeleton);
  d.length = static_cast<float>(kSyntheticFrames - 1) / tarvi::bench::kClipFramesPerSecond;
  BindPose(&d);
  d.blocks[0] = Compile(d, first.animation, packed);
  d.blocks[1] = Compile(d, second.animation, packed);
  d.keys[0] = SampleFrames(first.animation, d.skeleton);
  d.keys[1] = SampleFrames(second.animation, d.skeleton);
  BuildCal3d(&d);
  return d;
}

DataSet Dae() {
  DataSet d;
  d.name = "Dae";
  tarvi::tarviFigureExportConfigManager::Instance().Reset();
  auto figure = std::make_unique<tarvi::tarviEditableFigure>();
  figure->Build();
  if (!tarvi::tarviSceneLoader().LoadModel(kDaePath, figure.get()) || !figure->skeleton
      || !figure->baseAnimation)
    Stop(std::string("no skeleton and base animation from ") + kDaePath);
  d.skeleton = *figure->skeleton;
  const EditableAnimation& a = *figure->baseAnimation;
  d.length = static_cast<float>(a.numFrames - 1) * a.period;
  d.shift = 0.0f;
  BindPose(&d);
  d.blocks[0] = Compile(d, a, false);
  d.keys[0] = SampleFrames(a, d.skeleton);
  BuildCal3d(&d);
  return d;
}

std::vector<std::unique_ptr<DataSet>>& DataSets() {
  static std::vector<std::unique_ptr<DataSet>> sets;
  return sets;
}

// ---- agreement ----

// World matrices of the three within the compile tolerance: per joint, 2 × 3e-4 for each joint on its chain
// (both clips' errors, blended), in the rotation part and, per metre of the chain's reach, in the position.
// The skinning matrices the same way. Checked at 240 steps (two cycles of the synthetic clips).
void CheckAgreement(DataSet* d) {
  Evaluator ours(*d);
  GlmPose glm(d->skeleton.numJoints);
  const uint32_t n = d->skeleton.numJoints;
  std::vector<float> cal(12 * static_cast<std::size_t>(n));
  float worstOurs = 0.0f, worstCal = 0.0f;
  for (int step = 0; step < 240; ++step) {
    const float t = std::fmod(static_cast<float>(step) * kStep, d->length);
    ours.Whole(t);
    GlmSample(*d, t, &glm);
    GlmWorld(*d, &glm);
    SetCal3dTime(d, t);
    Cal3dStep(d, 0.0f, cal.data());
    for (uint32_t j = 0; j < n; ++j) {
      const glm::mat4& w = glm.world[j];
      CalBone* bone = d->cal3d.model->getSkeleton()->getVectorBone()[j];
      const glm::mat3 calRotation = glm::mat3_cast(FromCal(bone->getRotationAbsolute()));
      const CalVector& calT = bone->getTranslationAbsolute();
      const float reach = 1.0f + glm::length(glm::vec3(w[3]));
      const float bound =
          2.0f * tarvi::kFigureAnimationTolerance * static_cast<float>(d->depth[j]) * reach + 1e-5f;
      float eo = 0.0f, ec = 0.0f;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
          const float g = w[c][r];
          const float o = ours.world()[12 * j + static_cast<std::size_t>(4 * r + c)];
          const float k = c < 3 ? calRotation[c][r] : (&calT.x)[r];
          const float go = glm.skin[j][c][r];
          eo = std::max({eo, std::fabs(o - g),
                         std::fabs(ours.skin()[12 * j + static_cast<std::size_t>(4 * r + c)] - go)});
          ec = std::max(
              {ec, std::fabs(k - g), std::fabs(cal[12 * j + static_cast<std::size_t>(4 * r + c)] - go)});
        }
      }
      worstOurs = std::max(worstOurs, eo / bound);
      worstCal = std::max(worstCal, ec / bound);
      if (!(eo <= bound && ec <= bound)) {
        Stop(d->name + ": results disagree at t = " + std::to_string(t) + ", joint " + std::to_string(j)
             + " (depth " + std::to_string(d->depth[j]) + "): ours " + std::to_string(eo) + ", Cal3D "
             + std::to_string(ec) + " from glm, bound " + std::to_string(bound));
      }
    }
  }
  std::fprintf(
      stderr,
      "evaluator_bench: %s: %u joints, %d frames over %.3f s, agree (largest share of the bound: ours "
      "%.4f, Cal3D %.4f)\n",
      d->name.c_str(), n, d->keys[0].frames, static_cast<double>(d->length), static_cast<double>(worstOurs),
      static_cast<double>(worstCal));
}

// ---- benchmarks ----

void Items(benchmark::State& state, const DataSet& d) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations())
                          * static_cast<int64_t>(d.skeleton.numJoints));
}

float Next(const DataSet& d, float t) {
  t += kStep;
  return t >= d.length ? t - d.length : t;
}

std::size_t BlockBytes(const DataSet& d) {
  return d.blocks[0].Size() + d.blocks[1].Size();
}
std::size_t KeyBytes(const DataSet& d) {
  return (d.keys[0].keys.size() + d.keys[1].keys.size()) * sizeof(FrameKey);
}

void OursWhole(benchmark::State& state, DataSet* d) {
  Evaluator ours(*d);
  float t = 0.0f;
  for (auto _ : state) {
    ours.Whole(t);
    benchmark::DoNotOptimize(ours.skin().data());
    benchmark::ClobberMemory();
    t = Next(*d, t);
  }
  Items(state, *d);
  state.counters["clip_bytes"] = static_cast<double>(BlockBytes(*d));
  state.counters["scratch_bytes"] = static_cast<double>(ours.ScratchBytes());
}

void OursSample(benchmark::State& state, DataSet* d) {
  Evaluator ours(*d);
  float t = 0.0f;
  for (auto _ : state) {
    ours.Sample(t);
    benchmark::DoNotOptimize(ours.pose().data());
    benchmark::ClobberMemory();
    t = Next(*d, t);
  }
  Items(state, *d);
}

void OursWorld(benchmark::State& state, DataSet* d) {
  Evaluator ours(*d);
  ours.Sample(0.5f * d->length);
  for (auto _ : state) {
    ours.World(ours.pose().data());
    benchmark::DoNotOptimize(ours.skin().data());
    benchmark::ClobberMemory();
  }
  Items(state, *d);
}

void GlmWhole(benchmark::State& state, DataSet* d) {
  GlmPose pose(d->skeleton.numJoints);
  float t = 0.0f;
  for (auto _ : state) {
    GlmSample(*d, t, &pose);
    GlmWorld(*d, &pose);
    benchmark::DoNotOptimize(pose.skin.data());
    benchmark::ClobberMemory();
    t = Next(*d, t);
  }
  Items(state, *d);
  state.counters["clip_bytes"] = static_cast<double>(KeyBytes(*d));
  state.counters["scratch_bytes"] = static_cast<double>(pose.Bytes());
}

void GlmSampleOnly(benchmark::State& state, DataSet* d) {
  GlmPose pose(d->skeleton.numJoints);
  float t = 0.0f;
  for (auto _ : state) {
    GlmSample(*d, t, &pose);
    benchmark::DoNotOptimize(pose.rotation.data());
    benchmark::ClobberMemory();
    t = Next(*d, t);
  }
  Items(state, *d);
}

void GlmWorldOnly(benchmark::State& state, DataSet* d) {
  GlmPose pose(d->skeleton.numJoints);
  GlmSample(*d, 0.5f * d->length, &pose);
  for (auto _ : state) {
    GlmWorld(*d, &pose);
    benchmark::DoNotOptimize(pose.skin.data());
    benchmark::ClobberMemory();
  }
  Items(state, *d);
}

void Cal3dWhole(benchmark::State& state, DataSet* d) {
  std::vector<float> skin(12 * static_cast<std::size_t>(d->skeleton.numJoints));
  SetCal3dTime(d, 0.0f);
  for (auto _ : state) {
    Cal3dStep(d, kStep, skin.data());
    benchmark::DoNotOptimize(skin.data());
    benchmark::ClobberMemory();
  }
  Items(state, *d);
  state.counters["clip_bytes"] = static_cast<double>(d->cal3d.keyframeBytes);
}

void Register(DataSet* d) {
  using Function = void (*)(benchmark::State&, DataSet*);
  const struct {
    const char* name;
    Function run;
  } rows[] = {{"Ours/Whole", OursWhole},   {"Glm/Whole", GlmWhole},       {"Cal3D/Whole", Cal3dWhole},
              {"Ours/Sample", OursSample}, {"Glm/Sample", GlmSampleOnly}, {"Ours/World", OursWorld},
              {"Glm/World", GlmWorldOnly}};
  for (const auto& row : rows) {
    const Function run = row.run;
    benchmark::RegisterBenchmark(("evaluator/" + d->name + "/" + row.name).c_str(),
                                 [run, d](benchmark::State& s) { run(s, d); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  tarvi::tarviResourceManager::Create();
  tarvi::tarviRenderContext::CreateInstance(nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  DataSets().push_back(std::make_unique<DataSet>(Synthetic(false)));
  DataSets().push_back(std::make_unique<DataSet>(Synthetic(true)));
  DataSets().push_back(std::make_unique<DataSet>(Dae()));
  for (const std::unique_ptr<DataSet>& d : DataSets()) CheckAgreement(d.get());
  for (const std::unique_ptr<DataSet>& d : DataSets()) Register(d.get());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
