// A 64-bit digest of everything a load leaves in an editable figure: every mesh's records, attributes,
// vertex words, joint indices and triangle indices, the material records byte for byte (a sampler's texture
// only as present or absent), texture sources, names, the skeleton, inverse binds, the base animation and
// the clips with all their keys, lights and cameras (pointers left out). Two figures with the same digest
// hold the same bytes as far as a 64-bit FNV-1a hash tells them apart.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "trvcore/figure/tarviEditableFigure.h"

namespace tarvi::testing {

// Folds bytes into a 64-bit FNV-1a hash: each byte is XORed into the running value, which is then
// multiplied by the FNV prime, wrapping modulo 2^64. The order of calls matters, so callers must
// feed fields in a fixed sequence.
class Digest {
 public:
  void bytes(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    // Per byte: XOR first, then multiply. That XOR-before-multiply order is what makes this FNV-1a
    // rather than FNV-1.
    for (size_t i = 0; i < size; ++i) value_ = (value_ ^ p[i]) * 0x100000001B3ull;
  }
  template <typename T>
  void value(const T& v) {
    // Hashes v exactly as it lies in memory, so any padding bytes inside T are hashed too.
    bytes(&v, sizeof v);
  }
  void text(const std::string& s) {
    // The length goes in before the characters, so "ab" then "c" hashes differently from "a" then
    // "bc".
    value(s.size());
    bytes(s.data(), s.size());
  }
  uint64_t result() const { return value_; }

 private:
  // FNV-1a 64-bit offset basis; with no input, result() returns this value.
  uint64_t value_ = 0xCBF29CE484222325ull;
};

namespace figure_digest_detail {

inline void Keys(Digest& d, const std::vector<AnimKey>& keys) {
  // The count prefix keeps neighbouring key lists from running together; an empty list adds its
  // count and no bytes.
  d.value(keys.size());
  d.bytes(keys.data(), keys.size() * sizeof(AnimKey));
}

inline void Animation(Digest& d, const EditableAnimation* animation) {
  // A presence flag separates a null animation from one whose fields happen to hash the same.
  d.value(animation != nullptr);
  if (animation == nullptr) return;
  d.value(animation->dirty);
  d.value(animation->startTime);
  d.value(animation->endTime);
  d.value(animation->period);
  d.value(animation->numFrames);
  d.value(animation->nameIndex);
  d.value(animation->jointTracks.size());
  for (const JointTrack& track : animation->jointTracks) {
    d.value(track.jointNameHash);
    d.value(track.weight);
    Keys(d, track.rotationKeys);
    Keys(d, track.translationKeys);
    Keys(d, track.scaleKeys);
  }
  d.value(animation->userChannelTracks.size());
  for (const UserChannelTrack& track : animation->userChannelTracks) {
    d.value(track.nodeNameHash);
    d.value(track.channelNameHash);
    d.value(track.weight);
    Keys(d, track.keys);
  }
}

inline void Mesh(Digest& d, const EditableMesh& mesh) {
  d.value(mesh.nameHash);
  d.value(mesh.materialHash);
  d.value(mesh.numAttributes);
  // size_t{} widens the count before multiplying, so the byte count is computed in size_t.
  d.bytes(mesh.attributes, size_t{mesh.numAttributes} * sizeof(VertexAttribute));
  d.value(mesh.stride);
  d.value(mesh.vertexBytes);
  d.value(mesh.numVertices);
  // Each vertex is stride 4-byte words. For example, 3 vertices with a stride of 9 hash 108 bytes.
  d.bytes(mesh.vertices, size_t{mesh.numVertices} * mesh.stride * 4);
  d.value(mesh.jointIndices != nullptr);
  // Four 4-byte joint slots per vertex, hence 16 bytes each.
  if (mesh.jointIndices != nullptr) d.bytes(mesh.jointIndices, size_t{mesh.numVertices} * 16);
  d.value(mesh.jointIndexBytes);
  d.value(mesh.indexBytes);
  d.value(mesh.numTriangles);
  d.value(mesh.indexSize);
  // For example, one triangle with 2-byte indices hashes 6 bytes.
  d.bytes(mesh.indices, size_t{mesh.numTriangles} * 3 * mesh.indexSize);
  d.value(mesh.primitiveMode);
  d.value(mesh.imageFlag);
  d.value(mesh.paletteContiguous);
  d.value(mesh.extraWord);
  // Only the block's presence enters the digest, not its contents.
  d.value(mesh.extraBlock != nullptr);
  d.value(mesh.numPaletteJoints);
  d.value(mesh.palette != nullptr);
  if (mesh.palette != nullptr) d.bytes(mesh.palette, size_t{mesh.numPaletteJoints} * 4);
  d.value(mesh.boneInfluences);
  d.value(mesh.reservedWord);
  d.value(mesh.drawSegments != nullptr);
  if (mesh.drawSegments != nullptr) {
    d.value(mesh.drawSegments->size());
    for (const MeshDrawSegment& segment : *mesh.drawSegments) {
      d.value(segment.firstTriangle);
      d.value(segment.numTriangles);
      // Parameter and state lists are each marked present or absent, then hashed raw.
      for (const auto* list : {segment.parameters, segment.states}) {
        d.value(list != nullptr);
        if (list != nullptr) d.bytes(list->data(), list->size() * sizeof(FigureMaterialParam));
      }
    }
  }
  d.value(mesh.gpuRecordIndex);
  d.value(mesh.uploaded);
  d.value(mesh.alpha);
  d.value(mesh.lineStrip);
}

inline void Material(Digest& d, const FigureMaterial& material) {
  // The fixed-size record header goes in raw; the entries that follow it are hashed one by one
  // below.
  d.bytes(&material, sizeof(FigureMaterial));
  const FigureMaterialParam* entries = material.Entries();
  for (size_t i = 0; i < material.NumEntries(); ++i) {
    FigureMaterialParam entry = entries[i];
    // Only sampler entries among the first numParams entries get this treatment. On a copy, the
    // texture pointer is reduced to a present/absent flag and then nulled, so the address never
    // reaches the hash.
    if (entry.type == MaterialParamSampler && i < material.numParams) {
      d.value(entry.value.sampler.texture != nullptr);
      entry.value.sampler.texture = nullptr;
    }
    d.value(entry);
  }
}

}  // namespace figure_digest_detail

inline uint64_t FigureDigest(const tarviEditableFigure& figure) {
  namespace detail = figure_digest_detail;
  Digest d;
  d.value(figure.meshes.size());
  for (const EditableMesh* mesh : figure.meshes) detail::Mesh(d, *mesh);
  d.value(figure.materials.size());
  for (const FigureMaterial* material : figure.materials) detail::Material(d, *material);
  d.value(figure.textureSources.size());
  for (const TextureSource& source : figure.textureSources) {
    // Stops at the first NUL inside the fixed buffer, so bytes after the terminator do not affect
    // the digest.
    d.text(std::string(source.path, strnlen(source.path, sizeof source.path)));
    d.value(source.normalMap);
    d.value(source.wrapRepeat);
  }
  // The mesh, material and animation name lists each go in as a count followed by length-prefixed
  // strings.
  for (const std::vector<std::string>* names :
       {&figure.meshNames, &figure.materialNames, &figure.animationNames}) {
    d.value(names->size());
    for (const std::string& name : *names) d.text(name);
  }
  d.value(figure.skeleton != nullptr);
  if (figure.skeleton) {
    const EditableSkeleton& s = *figure.skeleton;
    d.value(s.dirty);
    d.value(s.numJoints);
    d.value(s.numUserChannels);
    d.bytes(s.parents.data(), s.parents.size() * sizeof(int32_t));
    d.value(s.basePose.size());
    for (const Joint& joint : s.basePose) {
      d.bytes(joint.P(), 7 * sizeof(float));  // rotation and translation, the translation's spare left out
      // The scale's four floats, at float offsets 8 through 11, after the skipped spare at offset
      // 7.
      d.bytes(joint.P() + 8, 4 * sizeof(float));
    }
    d.value(s.noScaleCompensation.size());
    for (const bool flag : s.noScaleCompensation) d.value(flag);
    d.bytes(s.jointNameHashes.data(), s.jointNameHashes.size() * sizeof(uint32_t));
    d.value(s.userChannels.size());
    for (const UserChannelInfo& channel : s.userChannels) {
      d.value(channel.nodeNameHash);
      d.value(channel.channelNameHash);
      d.value(channel.flagsHigh);
      d.value(channel.flagsLow);
    }
    d.value(s.jointNames.size());
    for (const std::string& name : s.jointNames) d.text(name);
  }
  d.value(figure.inverseBindMatrices.size());
  // The matrices are hashed as raw float bytes, 12 floats each.
  d.bytes(figure.inverseBindMatrices.data(), figure.inverseBindMatrices.size() * sizeof(Mat<3, 4>));
  detail::Animation(d, figure.baseAnimation.get());
  d.value(figure.animations.size());
  // Each clip is hashed through the same routine as the base animation, so a null clip also
  // contributes only its flag.
  for (const auto& animation : figure.animations) detail::Animation(d, animation.get());
  d.value(figure.lights.size());
  // Taken by value so that poseMatrix can be nulled on the copy; the address is left out and the
  // figure is not modified.
  for (FigureLight light : figure.lights) {
    light.poseMatrix = nullptr;
    d.value(light);
  }
  d.value(figure.cameras.size());
  for (FigureCamera camera : figure.cameras) {
    camera.poseMatrix = nullptr;
    d.value(camera);
  }
  // The final state after every field has been fed in order.
  return d.result();
}

}  // namespace tarvi::testing
