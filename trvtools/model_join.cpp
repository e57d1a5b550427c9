// Joining a figure one model load filled into the caller's figure.
#include "trvtools/model_join.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/engine_log.h"
#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi {
namespace {

// One joint track per joint of skeleton: the tracks an animation lacks are added empty (weight 0, no keys:
// the joint keeps its base pose).
void ExtendJointTracks(std::vector<JointTrack>* tracks, const EditableSkeleton& skeleton) {
  const std::size_t had = tracks->size();
  tracks->resize(skeleton.numJoints);
  for (std::size_t j = had; j < skeleton.numJoints; ++j)
    (*tracks)[j].jointNameHash = skeleton.jointNameHashes[j];
}

// An empty track of user channel c of skeleton.
UserChannelTrack EmptyChannelTrack(const EditableSkeleton& skeleton, std::size_t c) {
  UserChannelTrack track;
  track.nodeNameHash = skeleton.userChannels[c].nodeNameHash;
  track.channelNameHash = skeleton.userChannels[c].channelNameHash;
  return track;
}

struct JointJoin {
  bool identity = true;  // the loaded joint indices are the figure's (nothing to map)
  uint32_t kept = 0;     // the figure's joints before the join
  uint32_t kept_channels = 0;
  std::vector<uint32_t> map;                // loaded joint index -> joined index
  std::vector<uint32_t> appended_channels;  // the loaded user channels appended, in order
  bool appended = false;                    // joints or channels were appended
};

JointJoin JoinJoints(tarviEditableFigure& loaded, tarviEditableFigure& figure) {
  JointJoin join;
  join.identity = false;
  const EditableSkeleton* from = loaded.skeleton.get();
  if (!figure.skeleton) figure.skeleton = std::make_unique<EditableSkeleton>();
  EditableSkeleton& to = *figure.skeleton;
  join.kept = to.numJoints;
  join.kept_channels = static_cast<uint32_t>(to.userChannels.size());
  // The list stays one inverse bind per joint: a figure short of them gets the identity.
  figure.inverseBindMatrices.resize(join.kept, Mat<3, 4>::Identity());

  std::unordered_map<uint32_t, uint32_t> index_of;
  for (uint32_t j = 0; j < join.kept; ++j) index_of.emplace(to.jointNameHashes[j], j);
  const uint32_t count = from != nullptr ? from->numJoints : 0;
  join.map.resize(count);
  uint32_t next = join.kept;
  for (uint32_t j = 0; j < count; ++j) {
    const auto found = index_of.find(from->jointNameHashes[j]);
    join.map[j] = found != index_of.end() ? found->second : next++;
  }
  for (uint32_t j = 0; j < count; ++j) {
    if (join.map[j] < join.kept) continue;
    const int32_t parent = from->parents[j];
    to.parents.push_back(parent >= 0 && static_cast<uint32_t>(parent) < count
                             ? static_cast<int32_t>(join.map[static_cast<uint32_t>(parent)])
                             : -1);
    to.basePose.push_back(from->basePose[j]);
    to.noScaleCompensation.push_back(from->noScaleCompensation[j]);
    to.jointNameHashes.push_back(from->jointNameHashes[j]);
    to.jointNames.push_back(from->jointNames[j]);
    figure.inverseBindMatrices.push_back(j < loaded.inverseBindMatrices.size() ? loaded.inverseBindMatrices[j]
                                                                               : Mat<3, 4>::Identity());
  }
  to.numJoints = next;
  // A user channel joins by its node and channel hashes as a joint by its name: one the figure has stays.
  const auto key = [](const UserChannelInfo& c) {
    return uint64_t{c.nodeNameHash} << 32 | c.channelNameHash;
  };
  std::unordered_set<uint64_t> channels;
  for (const UserChannelInfo& channel : to.userChannels) channels.insert(key(channel));
  for (std::size_t c = 0; from != nullptr && c < from->userChannels.size(); ++c) {
    if (!channels.insert(key(from->userChannels[c])).second) continue;
    to.userChannels.push_back(from->userChannels[c]);
    join.appended_channels.push_back(static_cast<uint32_t>(c));
  }
  to.numUserChannels = static_cast<uint32_t>(to.userChannels.size());
  join.appended = to.userChannels.size() != join.kept_channels || next != join.kept;
  if (join.appended) to.dirty = 1;
  return join;
}

// The base animation over the joined skeleton (see JoinLoadedFigure).
void JoinBaseAnimation(tarviEditableFigure& loaded, tarviEditableFigure& figure, const JointJoin& join) {
  EditableAnimation* add = loaded.baseAnimation.get();
  if (!figure.baseAnimation && add == nullptr) return;
  const EditableSkeleton& skeleton = *figure.skeleton;
  if (!figure.baseAnimation) {
    figure.baseAnimation = std::make_unique<EditableAnimation>();
    figure.baseAnimation->nameIndex = 0;  // the base animation names no clip
  }
  EditableAnimation& base = *figure.baseAnimation;
  // The figure's timing, so that its tracks are sampled as before; a still one (no frames, or no duration)
  // takes the loaded timing, and a shorter one is lengthened to the loaded animation's duration at the
  // figure's period (frames as the COLLADA road counts them), so that neither animation is cut.
  if (add != nullptr) {
    const float duration = base.endTime - base.startTime;
    const float added = add->endTime - add->startTime;
    if (base.numFrames == 0 || !(duration > 0.0f)) {
      base.startTime = add->startTime;
      base.endTime = add->endTime;
      base.period = add->period;
      base.numFrames = add->numFrames;
    } else if (added > duration && base.period > 0.0f) {
      base.endTime = base.startTime + added;
      const auto frames = static_cast<int32_t>(std::ceil(static_cast<double>(added / base.period + 0.5f)));
      base.numFrames = std::max(base.numFrames, frames);
    }
  }
  ExtendJointTracks(&base.jointTracks, skeleton);
  for (std::size_t j = 0; add != nullptr && j < join.map.size() && j < add->jointTracks.size(); ++j)
    if (join.map[j] >= join.kept) base.jointTracks[join.map[j]] = std::move(add->jointTracks[j]);

  std::vector<UserChannelTrack>& channels = base.userChannelTracks;
  for (std::size_t c = channels.size(); c < join.kept_channels; ++c)
    channels.push_back(EmptyChannelTrack(skeleton, c));
  channels.resize(join.kept_channels);
  for (std::size_t i = 0; i < join.appended_channels.size(); ++i) {
    const uint32_t k = join.appended_channels[i];
    channels.push_back(add != nullptr && k < add->userChannelTracks.size()
                           ? std::move(add->userChannelTracks[k])
                           : EmptyChannelTrack(skeleton, join.kept_channels + i));
  }
  base.dirty = 1;
}

}  // namespace

std::unique_ptr<tarviEditableFigure> NewLoadFigure() {
  auto figure = std::unique_ptr<tarviEditableFigure>(new tarviEditableFigure);
  figure->Build();
  return figure;
}

void JoinLoadedFigure(tarviEditableFigure& loaded, tarviEditableFigure* figure_pointer, const char* path,
                      const std::string& no_mesh_reason) {
  tarviEditableFigure& figure = *figure_pointer;
  const bool fresh =
      (!figure.skeleton || (figure.skeleton->numJoints == 0 && figure.skeleton->userChannels.empty()))
      && !figure.baseAnimation;

  // ---- joints, inverse binds and the base animation ----
  JointJoin join;
  if (fresh && loaded.skeleton) {
    // Nothing to join with: the loaded records are the figure's as they are.
    // A skeleton record the figure holds (without joints) is kept, its contents replaced.
    if (figure.skeleton) {
      *figure.skeleton = std::move(*loaded.skeleton);
    } else {
      figure.skeleton = std::move(loaded.skeleton);
    }
    figure.inverseBindMatrices = std::move(loaded.inverseBindMatrices);
    figure.baseAnimation = std::move(loaded.baseAnimation);
    figure.skeleton->dirty = 1;
    join.appended = true;
  } else if (loaded.skeleton || figure.skeleton) {
    join = JoinJoints(loaded, figure);
    if (join.appended || loaded.baseAnimation) JoinBaseAnimation(loaded, figure, join);
    // Clips are key lists over the figure's joints: the appended joints keep their base pose in them.
    if (figure.skeleton && figure.skeleton->numJoints != join.kept) {
      for (const std::unique_ptr<EditableAnimation>& clip : figure.animations) {
        if (!clip) continue;
        ExtendJointTracks(&clip->jointTracks, *figure.skeleton);
        clip->dirty = 1;
      }
    }
  }
  if (join.appended) figure.MarkTransformDirty();

  // ---- texture sources and materials ----
  std::vector<uint32_t> source_of(loaded.textureSources.size());
  for (std::size_t s = 0; s < source_of.size(); ++s)
    source_of[s] = figure.AddTextureSource(loaded.textureSources[s]);
  for (std::size_t k = 0; k < loaded.materials.size(); ++k) {
    FigureMaterial* record = loaded.materials[k];
    for (int p = 0; p < record->numParams; ++p) {
      FigureMaterialParam& entry = record->Entries()[p];
      uint32_t& index = entry.value.sampler.textureSourceIndex;
      if (entry.type == MaterialParamSampler && index < source_of.size()) index = source_of[index];
    }
    std::size_t same = 0;
    while (same < figure.materials.size() && figure.materials[same]->nameHash != record->nameHash) ++same;
    if (same < figure.materials.size()) {
      // The loaded record takes the place of the figure's; the figure's goes with the loaded figure.
      std::swap(figure.materials[same], loaded.materials[k]);
      std::swap(figure.materialNames[same], loaded.materialNames[k]);
    } else {
      figure.materials.push_back(record);
      figure.materialNames.push_back(std::move(loaded.materialNames[k]));
      loaded.materials[k] = nullptr;
    }
  }

  // ---- meshes ----
  std::unordered_set<uint64_t> held;
  for (const EditableMesh* mesh : figure.meshes)
    held.insert(uint64_t{mesh->nameHash} << 32 | mesh->materialHash);
  std::vector<EditableMesh*> left;
  std::vector<std::string> left_names;
  std::size_t added = 0;
  for (std::size_t i = 0; i < loaded.meshes.size(); ++i) {
    EditableMesh* mesh = loaded.meshes[i];
    if (held.count(uint64_t{mesh->nameHash} << 32 | mesh->materialHash) != 0) {
      EngineLog("%s: mesh '%s' is left out: the figure holds a mesh of that name with its material already\n",
                path, loaded.meshNames[i].c_str());
      left.push_back(mesh);
      left_names.push_back(std::move(loaded.meshNames[i]));
      continue;
    }
    if (!join.identity && mesh->jointIndices != nullptr) {
      const std::size_t words = std::size_t{mesh->numVertices} * 4;
      for (std::size_t w = 0; w < words && w < mesh->jointIndexBytes / 4; ++w) {
        uint32_t& joint = mesh->jointIndices[w];
        if (joint == kJointIndexNone) continue;
        joint = joint < join.map.size() ? join.map[joint] : kJointIndexNone;
      }
    }
    if (mesh->numTriangles != 0) ++added;
    figure.meshes.push_back(mesh);
    figure.meshNames.push_back(std::move(loaded.meshNames[i]));
  }
  loaded.meshes = std::move(left);
  loaded.meshNames = std::move(left_names);
  std::vector<FigureMaterial*> replaced;
  std::vector<std::string> replaced_names;
  for (std::size_t k = 0; k < loaded.materials.size(); ++k) {
    if (loaded.materials[k] == nullptr) continue;
    replaced.push_back(loaded.materials[k]);
    replaced_names.push_back(std::move(loaded.materialNames[k]));
  }
  loaded.materials = std::move(replaced);
  loaded.materialNames = std::move(replaced_names);

  figure.lights.insert(figure.lights.end(), loaded.lights.begin(), loaded.lights.end());
  figure.cameras.insert(figure.cameras.end(), loaded.cameras.begin(), loaded.cameras.end());
  if (added == 0 && !no_mesh_reason.empty()) EngineLog("%s: %s\n", path, no_mesh_reason.c_str());
}

}  // namespace tarvi
