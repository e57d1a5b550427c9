// COLLADA skeleton: joints from the kept scene nodes and the user channels of the document's animations.
#include "trvtools/collada_skeleton.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/collada_load_context.h"

namespace tarvi {
namespace {

// Animation names are read through a text of 128 bytes; longer names are cut.
constexpr size_t kAnimationNameChars = 127;
// Light and camera attribute texts of more than this many characters match no channel name.
constexpr size_t kChannelNameChars = 31;

void Cross(const float* a, const float* b, float* out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// NormalizeFloats over three floats, false (nothing written) for a zero or non-finite length.
bool Normalize3(const float* v, float* out) {
  const float sum = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (!(sum > 0.0f) || !std::isfinite(sum)) return false;
  NormalizeFloats(v, 3, out);
  return true;
}

// The joint's noScaleCompensation bit: a node takes its parent's scale as the document composes their
// transforms (plain matrix products), unless its MAYA segment_scale_compensate value is true, which asks
// for the parent's own scale to be divided out of the child's size and orientation.
bool InheritsParentScale(const FCDSceneNode* node) {
  const FCDEType* type = node->GetExtra()->FindType("");
  const FCDETechnique* technique = type != nullptr ? type->FindTechnique("MAYA") : nullptr;
  const FCDENode* element =
      technique != nullptr ? technique->FindChildNode("segment_scale_compensate") : nullptr;
  return element == nullptr || !FUStringConversion::ToBoolean(element->GetContent());
}

}  // namespace

const char* const LightCameraChannelNames[10] = {
    "color0",       "color1",       "color2",       "intensity0",    "shadowColor0",
    "shadowColor1", "shadowColor2", "focalLength0", "farClipPlane0", "nearClipPlane0"};

Joint NodeLocalJoint(const FCDSceneNode* node) {
  return LocalMatrixJoint(node->CalculateLocalTransform());
}

Joint LocalMatrixJoint(const FMMatrix44& local) {
  const float* m = local.data();
  Joint joint;
  joint.translation = Vec<3>(m[12], m[13], m[14]);
  for (int axis = 0; axis < 3; ++axis) {
    const float* g = m + 4 * axis;
    const float sum = g[0] * g[0] + g[1] * g[1] + g[2] * g[2] + g[3] * g[3];
    joint.scale[axis] = static_cast<float>(std::sqrt(static_cast<double>(sum)));
  }
  joint.scale[3] = 1.0f;

  float rows[9];  // X, Y, Z: the row-vector rotation matrix of the node's orientation
  float* x = rows;
  float* y = rows + 3;
  float* z = rows + 6;
  float cross[3];
  bool ok = Normalize3(m, x);
  if (ok) {
    Cross(x, m + 4, cross);
    ok = Normalize3(cross, z);
  }
  if (ok) {
    Cross(z, x, cross);
    ok = Normalize3(cross, y);
  }
  if (ok) QuatFromMatrix(rows, joint.rotation.P());
  return joint;
}

namespace {

// A hash of count words and a seed: two interleaved multiply chains.
size_t WordsHash(const uint32_t* words, size_t count, uint32_t seed) {
  uint64_t even = 0x9E3779B97F4A7C15ull ^ seed, odd = 0xC2B2AE3D27D4EB4Full;
  size_t w = 0;
  for (; w + 2 <= count; w += 2) {
    even = (even ^ words[w]) * 0xFF51AFD7ED558CCDull;
    odd = (odd ^ words[w + 1]) * 0xFF51AFD7ED558CCDull;
  }
  if (w < count) even = (even ^ words[w]) * 0xFF51AFD7ED558CCDull;
  return static_cast<size_t>((even ^ odd) >> 32);
}

}  // namespace

void NodeJointSampler::Reset(const std::vector<FCDSceneNode*>& nodes) {
  const auto moved = [](const FCDTransform* transform) {
    const FCDAnimated* animated = transform->GetAnimated();
    return animated != nullptr && animated->HasCurve();
  };
  nodes_ = nodes;
  slots_.assign(nodes.size(), Node());
  // Steps only for the nodes that a curve moves: the joint of any other is made once.
  size_t steps = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const FCDSceneNode* node = nodes[i];
    for (size_t k = 0; k < node->GetTransformCount(); ++k)
      if (moved(node->GetTransform(k))) {
        slots_[i].first = steps;
        slots_[i].count = node->GetTransformCount();
        steps += slots_[i].count;
        break;
      }
  }
  // Every value a step holds besides its transform and animated value is made by the node's first sample
  // before it is read.
  steps_.clear();
  steps_.reserve(steps);
  for (size_t i = 0; i < nodes.size(); ++i)
    for (size_t k = 0; k < slots_[i].count; ++k) {
      FCDTransform* transform = nodes[i]->GetTransform(k);
      steps_.emplace_back(transform, moved(transform) ? transform->GetAnimated() : nullptr);
    }
}

const Joint& NodeJointSampler::Sample(size_t index, float t) {
  Node& node = slots_[index];
  if (node.count == 0) {  // nothing moves it
    if (!node.made) node.joint = NodeLocalJoint(nodes_[index]);
    node.made = true;
    return node.joint;
  }
  const std::span<Step> steps(steps_.data() + node.first, node.count);
  for (Step& step : steps)
    if (step.animated != nullptr) step.animated->Evaluate(t);
  size_t first = node.made ? steps.size() : 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    Step& step = steps[k];
    if (node.made) {
      if (step.animated == nullptr) continue;
      bool same = true;
      for (size_t i = 0; i < step.animated->GetValueCount() && same; ++i)
        same = std::bit_cast<uint32_t>(*step.animated->GetValue(i)) == step.values[i];
      if (same) continue;
    }
    // Changed (or never made): the matrix is made again, and every product from here on.
    if (step.animated != nullptr) {
      for (size_t i = 0; i < step.animated->GetValueCount(); ++i)
        step.values[i] = std::bit_cast<uint32_t>(*step.animated->GetValue(i));
      step.matrix = MatrixOf(step);
    } else {
      step.matrix = step.transform->ToMatrix();
    }
    first = std::min(first, k);
  }
  if (node.made && first == steps.size()) return node.joint;
  for (size_t k = first; k < steps.size(); ++k)
    steps[k].product = (k == 0 ? FMMatrix44() : steps[k - 1].product) * steps[k].matrix;
  node.joint = JointOf(steps.back().product);
  node.made = true;
  return node.joint;
}

const FMMatrix44& NodeJointSampler::MatrixOf(const Step& step) {
  const uint32_t kind = 1 + static_cast<uint32_t>(step.transform->GetType());
  const size_t count = step.animated->GetValueCount();
  const size_t slot_index = WordsHash(step.values.data(), count, kind) % kMadeSlots;
  if (matrices_.empty()) matrices_.resize(kMadeSlots);
  MadeMatrix& slot = matrices_[slot_index];
  if (slot.kind != kind || slot.count != count
      || !std::equal(step.values.begin(), step.values.begin() + static_cast<std::ptrdiff_t>(count),
                     slot.values.begin())) {
    slot.kind = kind;
    slot.count = static_cast<uint32_t>(count);
    std::copy_n(step.values.begin(), count, slot.values.begin());
    slot.matrix = step.transform->ToMatrix();
  }
  return slot.matrix;
}

const Joint& NodeJointSampler::JointOf(const FMMatrix44& local) {
  std::array<uint32_t, 16> bits;
  std::memcpy(bits.data(), local.data(), sizeof bits);
  if (joints_.empty()) joints_.resize(kMadeSlots);
  MadeJoint& slot = joints_[WordsHash(bits.data(), bits.size(), 0) % kMadeSlots];
  if (!slot.valid || slot.local != bits) {
    slot.local = bits;
    slot.joint = LocalMatrixJoint(local);
    slot.valid = true;
  }
  return slot.joint;
}

void CollectAnimatedTransforms(FCDSceneNode* node, std::vector<FCDAnimated*>& out) {
  for (size_t i = 0; i < node->GetTransformCount(); ++i) {
    FCDAnimated* animated = node->GetTransform(i)->GetAnimated();
    if (animated != nullptr && animated->HasCurve()) out.push_back(animated);
  }
}

void ForEachUserChannelCurve(FCDocument* document, const std::vector<FCDSceneNode*>& nodes,
                             std::span<const UserChannelParameter> parameters,
                             const std::function<bool(const UserChannelCurve&)>& visit) {
  if (document == nullptr) return;
  std::vector<const FCDSceneNode*> gathered;
  for (const FCDSceneNode* node : nodes)
    for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
      const FCDEntity::Type type = node->GetInstance(i)->GetEntityType();
      if (type == FCDEntity::LIGHT || type == FCDEntity::CAMERA) gathered.push_back(node);
    }

  // The parameters that can name a material channel, with their names measured once and grouped by their
  // last byte (in table order within a group): an animation name can only end with the names of the group
  // of its own last byte, so only that group is tried, and the first match is the table's first.
  // Placed by counting: the groups in byte order, each in table order.
  std::vector<std::pair<const UserChannelParameter*, std::string_view>> listed;
  for (const UserChannelParameter& parameter : parameters)
    if (((parameter.typeCode >> 24) & 1) == 0 && parameter.name != nullptr && parameter.name[0] != '\0')
      listed.emplace_back(&parameter, parameter.name);
  const auto last_byte = [](std::string_view name) { return static_cast<unsigned char>(name.back()); };
  std::array<uint32_t, 257> group_start{};  // group b is named[group_start[b], group_start[b + 1])
  for (const auto& entry : listed) ++group_start[last_byte(entry.second) + 1];
  for (size_t b = 1; b < group_start.size(); ++b) group_start[b] += group_start[b - 1];
  std::vector<std::pair<const UserChannelParameter*, std::string_view>> named(listed.size());
  std::array<uint32_t, 256> next{};
  std::copy_n(group_start.begin(), next.size(), next.begin());
  for (const auto& entry : listed) named[next[last_byte(entry.second)]++] = entry;

  FCDLibrary<FCDAnimation>* animations = document->GetAnimationLibrary();
  for (size_t a = 0; a < animations->GetEntityCount(); ++a) {
    const FCDAnimation* animation = animations->GetEntity(a);
    const std::string_view text = std::string_view(animation->GetName()).substr(0, kAnimationNameChars);
    const FCDAnimationChannel* channel =
        animation->GetChannelCount() != 0 ? animation->GetChannel(0) : nullptr;
    const size_t curves = channel != nullptr ? channel->GetCurveCount() : 0;

    bool material = false;
    const size_t first = text.empty() ? 0 : group_start[last_byte(text)];
    const size_t end = text.empty() ? 0 : group_start[last_byte(text) + 1];
    const auto group = std::span(named).subspan(first, end - first);
    for (const auto& [parameter, name] : group) {
      // The name ends the text after a '_' and its first occurrence is that one.
      if (text.size() <= name.size() || !text.ends_with(name)) continue;
      const size_t at = text.size() - name.size();
      if (text[at - 1] != '_' || text.find(name) != at) continue;
      const uint32_t target = NameHash(std::string(text.substr(0, at - 1)).c_str());
      const uint32_t parent = parameter->typeCode & 0xFF, component = (parameter->typeCode >> 8) & 0xFF;
      for (size_t i = 0; i < curves; ++i) {
        const uint32_t id = parent != 0 ? parent * 16 + component : component * 16 + static_cast<uint32_t>(i);
        if (!visit({true, target, id, static_cast<uint8_t>(i), channel->GetCurve(i)})) break;
      }
      material = true;
      break;
    }
    if (material) continue;

    for (const FCDSceneNode* node : gathered) {
      for (size_t i = 0; i < node->GetInstanceCount(); ++i) {
        const FCDEntity* entity = node->GetInstance(i)->GetEntity();
        if (entity == nullptr) continue;
        const std::string& entity_name = entity->GetName();
        if (text.compare(0, entity_name.size(), entity_name) != 0 || text.size() < entity_name.size())
          continue;
        const std::string suffix(text.size() > entity_name.size() ? text.substr(entity_name.size() + 1)
                                                                  : std::string_view());
        for (size_t c = 0; c < curves; ++c) {
          const std::string attribute = suffix + std::to_string(c);
          if (attribute.size() > kChannelNameChars) continue;
          for (uint32_t k = 0; k < 10; ++k)
            if (attribute == LightCameraChannelNames[k])
              visit({false, NameHash(node->GetName().c_str()), k, static_cast<uint8_t>(c),
                     channel->GetCurve(c)});
        }
      }
    }
  }
}

void CollectUserChannels(FCDocument* document, const std::vector<FCDSceneNode*>& nodes,
                         std::vector<UserChannelInfo>& channels,
                         std::span<const UserChannelParameter> parameters) {
  ForEachUserChannelCurve(document, nodes, parameters, [&channels](const UserChannelCurve& found) {
    channels.push_back({found.node_hash, found.channel_hash,
                        static_cast<uint8_t>(found.material ? 1 : found.curve_index), 0});
    return true;
  });
}

bool BuildSkeleton(ColladaLoadContext& context, EditableSkeleton* skeleton,
                   std::span<const UserChannelParameter> parameters) {
  const std::vector<FCDSceneNode*>& nodes = context.nodes;
  std::vector<Joint> pose;
  std::vector<bool> compensation;
  std::vector<uint32_t> hashes;
  std::vector<std::string> names;
  pose.reserve(nodes.size());
  compensation.reserve(nodes.size());
  hashes.reserve(nodes.size());
  names.reserve(nodes.size());
  // The time-0 joints through the context's sampler: an animation sampled next starts from them.
  context.jointSampler.Reset(nodes);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const FCDSceneNode* node = nodes[i];
    pose.push_back(context.jointSampler.Sample(i, 0.0f));
    compensation.push_back(InheritsParentScale(node));
    hashes.push_back(NameHash(node->GetName().c_str()));
    names.push_back(node->GetName());
  }

  // The first node whose hash an earlier node has, with that earlier node: found by sorting (hash, index)
  // pairs, each one word (the hash above the index; indices fit 32 bits, as the parents' do), in place of a
  // hash map of one allocation per node.
  std::vector<uint64_t> by_hash(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) by_hash[i] = uint64_t{hashes[i]} << 32 | i;
  std::sort(by_hash.begin(), by_hash.end());
  const auto hash_at = [&by_hash](size_t p) { return static_cast<uint32_t>(by_hash[p] >> 32); };
  const auto index_at = [&by_hash](size_t p) { return static_cast<size_t>(by_hash[p] & UINT32_MAX); };
  size_t first = nodes.size(), later = nodes.size();
  for (size_t p = 1; p < by_hash.size(); ++p)
    if (hash_at(p) == hash_at(p - 1) && (p < 2 || hash_at(p - 2) != hash_at(p)) && index_at(p) < later)
      first = index_at(p - 1), later = index_at(p);
  if (later < nodes.size()) {
    EngineLog("Joint name hash collision between '%s' and '%s'.\n", names[first].c_str(),
              names[later].c_str());
    return false;
  }

  // Parents by a sorted list of (node, index), the later index of a node listed twice winning.
  std::vector<std::pair<const FCDSceneNode*, int32_t>> index_of(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) index_of[i] = {nodes[i], static_cast<int32_t>(i)};
  std::sort(index_of.begin(), index_of.end(), [](const auto& a, const auto& b) {
    return std::less<const FCDSceneNode*>()(a.first, b.first) || (a.first == b.first && a.second < b.second);
  });
  std::vector<int32_t> parents(nodes.size(), -1);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const FCDSceneNode* parent = nodes[i]->GetParent();
    const auto it = std::partition_point(index_of.begin(), index_of.end(), [parent](const auto& entry) {
      return !std::less<const FCDSceneNode*>()(parent, entry.first);
    });
    if (it != index_of.begin() && (it - 1)->first == parent) parents[i] = (it - 1)->second;
  }

  CollectUserChannels(context.document.get(), nodes, skeleton->userChannels, parameters);
  skeleton->numJoints = static_cast<uint32_t>(nodes.size());
  skeleton->numUserChannels = static_cast<uint32_t>(skeleton->userChannels.size());
  skeleton->parents = std::move(parents);
  skeleton->basePose = std::move(pose);
  skeleton->noScaleCompensation = std::move(compensation);
  skeleton->jointNameHashes = std::move(hashes);
  skeleton->jointNames = std::move(names);
  skeleton->dirty = 1;  // the compiled blob describes the joints it had before
  return true;
}

}  // namespace tarvi
