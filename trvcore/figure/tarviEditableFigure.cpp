// The editable figure: its records' helpers, build, clearing, joint operations, material, mesh and texture
// mutators, the skeleton-blob writer and the animation update.
#include "trvcore/figure/tarviEditableFigure.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "animation/frame_set_decoder.h"
#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/gl/gl_enums.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {
namespace {

// Byte sizes of GL types 0x1400-0x140B.
constexpr uint8_t kGlTypeSizes[12] = {1, 1, 2, 2, 4, 4, 4, 2, 3, 4, 8, 2};
// The table holds exactly one size per enumerator from kGlByte to kGlHalfFloat, which keeps
// GLTypeSize's index inside it.
static_assert(kGlHalfFloat - kGlByte + 1 == 12);

// pad(x, a): the smallest multiple of a not below x (a = 0 counts as 1), in 64 bits.
uint64_t pad(uint64_t x, uint32_t alignment) {
  const uint64_t a = alignment == 0 ? 1 : alignment;
  // pad(10, 4) = 12, pad(8, 4) = 8, and alignment 0 returns x unchanged.
  return (x + a - 1) / a * a;
}

uint32_t roundUpToWords(uint32_t bytes) {
  // Bytes are rounded up to whole words: 6 bytes give 2 words.
  return (bytes + 3u) / 4u;
}

// Lays the attributes out in list order, each starting at the word after the previous one ends (sizes that
// are not whole words are rounded up, so no attribute overlaps the next). Writes the stride in words; false
// when an offset would not fit its 16-bit field.
bool layoutAttributes(VertexAttribute* attributes, uint32_t count, uint32_t* out_stride) {
  // Example: a 12-byte position is 3 words at offset 0, a 12-byte normal sits at offset 3, and an
  // 8-byte texcoord at offset 6, giving a stride of 8 words.
  uint64_t words = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Only the start of each attribute must fit in 16 bits; the check is made before its offset is
    // stored.
    if (words > 0xFFFF) return false;
    attributes[i].offset = static_cast<uint16_t>(words);
    words += roundUpToWords(VertexAttributeSize(attributes[i]));
  }
  // The stride in words must stay small enough that the stride in bytes (words × 4) fits in 32
  // bits.
  if (words > 0xFFFFFFFFu / 4) return false;
  *out_stride = static_cast<uint32_t>(words);
  return true;
}

// The shader of descriptor: the registered one, else a new one queued for the build thread. Null when
// none can be had.
tarviShader* shaderResourceOf(const tarviShaderDescriptor& descriptor) {
  return tarviResourceCreator::Instance()->CreateShader(descriptor);
}

// The built shader's lists, after waiting for its build; null when it did not build.
FigureShaderSource* builtShaderSource(tarviShader* shader) {
  if (shader == nullptr) return nullptr;
  // An unbuilt shader is waited for. The built shader is returned as its shader-source base, which
  // supplies the parameter and attribute lists.
  if (!shader->IsBuidSuccess()) shader->EnsureBuilt();
  if (!shader->IsBuidSuccess()) return nullptr;
  return shader;
}

void descriptorFromWords(const uint32_t* words, tarviShaderDescriptor* out) {
  tarviShaderDescriptor key;
  // Copies DescSize() bytes of words into a temporary key, then takes the key's value.
  std::memcpy(key.GetValue(), words, tarviShaderDescriptor::DescSize());
  out->SetValue(key);
}

bool isSamplerWithTexture(const FigureMaterialParam& entry) {
  return entry.type == MaterialParamSampler && entry.value.sampler.texture != nullptr;
}

void addTextureReference(const FigureMaterialParam& entry) {
  if (isSamplerWithTexture(entry)) entry.value.sampler.texture->IncReference();
}

void dropTextureReference(const FigureMaterialParam& entry) {
  // The count is checked before releasing, so a texture already at 0 references is left alone.
  if (isSamplerWithTexture(entry) && entry.value.sampler.texture->ReferenceCount() > 0) {
    entry.value.sampler.texture->DecReference();
  }
}

// The reference a drawn material holds on the shader of its own descriptor (taken by its first draw),
// dropped with the drawn flag.
void dropDrawnShaderReference(FigureMaterial& record) {
  if ((record.flags & kMaterialFlagDrawn) == 0) return;
  // The flag is cleared before the lookup, so the reference is released at most once even when the
  // manager or the shader cannot be found.
  record.flags = static_cast<uint8_t>(record.flags & ~kMaterialFlagDrawn);
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr) return;
  tarviShaderDescriptor descriptor;
  descriptorFromWords(record.descriptor, &descriptor);
  // The shader is found by the hexadecimal form of the material's descriptor.
  tarviResource* shader = manager->FindResource(descriptor.ToHexString().c_str(), ResourceTypeShader, 1);
  if (shader != nullptr && shader->ReferenceCount() > 0) shader->DecReference();
}

// Grows (or allocates) a block to bytes, zeroing what is new; keeps it when it is large enough already.
bool growBlock(void** block, uint32_t* current_bytes, uint64_t bytes) {
  // Example: a 64-byte block asked to hold 100 bytes is reallocated to 100 and bytes 64-99 are
  // zeroed. A null block counts as 0 bytes. On failure the block and its size stay as they were.
  // Every caller has already checked that bytes fits in 32 bits.
  if (*block != nullptr && *current_bytes >= bytes) return true;
  const uint32_t old_bytes = *block != nullptr ? *current_bytes : 0;
  void* grown = std::realloc(*block, bytes == 0 ? 1 : static_cast<std::size_t>(bytes));
  if (grown == nullptr) return false;
  std::memset(static_cast<uint8_t*>(grown) + old_bytes, 0, static_cast<std::size_t>(bytes - old_bytes));
  *block = grown;
  *current_bytes = static_cast<uint32_t>(bytes);
  return true;
}

}  // namespace

int RenderStateValueWords(uint32_t id) {
  // Ids outside the render-state range give 0, which SetMaterialState treats as an unknown state.
  if (id < kRenderStateFirst || id > kRenderStateLast) return 0;
  return tarviRenderContext::GetRenderStateInfo(static_cast<int>(id))->valueCount;
}

uint32_t GLTypeSize(uint32_t type) {
  // Types outside the table give 0, so such an attribute has a size of 0.
  return (type >= kGlByte && type <= kGlHalfFloat) ? kGlTypeSizes[type - kGlByte] : 0;
}

uint32_t VertexAttributeSize(const VertexAttribute& attribute) {
  // Three floats give 3 × 4 = 12 bytes.
  return attribute.components * GLTypeSize(attribute.type);
}

VertexAttribute DefaultVertexAttribute(int id) {
  // Everything but the id starts at 0, so an id the switch does not know keeps 0 components, and
  // SetMeshVertices refuses to write values for it.
  VertexAttribute a{static_cast<uint8_t>(id), 0, 0, 0, 0};
  switch (id) {
    case AttributePosition:
      a.components = 3;
      a.type = kGlFloat;
      break;
    case AttributeNormal:
    case AttributeBinormal:
      a.normalised = 1;
      a.components = 3;
      a.type = kGlFloat;
      break;
    case AttributeTangent:
    case AttributeColor:
      a.normalised = 1;
      a.components = 4;
      a.type = kGlFloat;
      break;
    case AttributeTexcoord0:
    case AttributeTexcoord1:
    case AttributeTexcoord2:
    case AttributeTexcoord3:
      a.components = 2;
      a.type = kGlFloat;
      break;
    case AttributeIndices:
      a.components = 4;
      a.type = kGlInt;
      break;
    case AttributeWeights:
      a.components = 4;
      a.type = kGlFloat;
      break;
    case AttributePointSize:  // one float point size per vertex
      a.components = 1;
      a.type = kGlFloat;
      break;
    default:
      a.id = static_cast<uint8_t>(id);
      break;
  }
  return a;
}

// ---- Construction, build, clearing ----

tarviEditableFigure::tarviEditableFigure() = default;

// Clear comes first, releasing material, mesh and GPU records. The compiled blob and pose block go
// next. Last, the animation blocks are freed after any animator still pointing into them has been
// detached.
tarviEditableFigure::~tarviEditableFigure() {
  Clear();
  freeCompiledSkeleton();
  releaseAnimationBlocks();
}

void tarviEditableFigure::freeCompiledSkeleton() {
  // Both blocks come from os::AlignedAlloc in UpdateAnimationInfo. The blob is stored as const by
  // the drawable, hence the cast.
  os::AlignedFree(const_cast<uint8_t*>(skeletonBlob));
  os::AlignedFree(poseMatrices);
  skeletonBlob = nullptr;
  poseMatrices = nullptr;
}

void tarviEditableFigure::Build() {
  // A build that has already ended is not repeated.
  if (IsBuidEnd()) return;
  // The figure image named by the resource name with the type letters, when the figure has a name; a
  // figure without an image (or with one that is not sound) stays empty and is built all the same.
  const char* name = ResourceName();
  if (name != nullptr && name[0] != '\0') {
    tarviResourcePath path(*this);
    if (path.IsValid()) LoadFigureImage(path.FileName(true));
  }
  // The build counts as a success even when no image was loaded, so the figure can be filled
  // through the editing calls.
  BuildSuccess();
  Initialize();
}

bool tarviEditableFigure::built() {
  // Waits for the build when it has not succeeded yet; the result is whether it succeeded.
  if (!IsBuidSuccess()) EnsureBuilt();
  return IsBuidSuccess();
}

void tarviEditableFigure::markForUpload(EditableMesh& m) {
  // The mesh is marked as not uploaded. Its GPU record, when the index names one, is flagged for
  // release so that buffers are recreated from the new data; -1 names none.
  m.uploaded = 0;
  if (m.gpuRecordIndex >= 0 && static_cast<std::size_t>(m.gpuRecordIndex) < gpuRecords.size()) {
    gpuRecords[static_cast<std::size_t>(m.gpuRecordIndex)].pendingRelease = 1;
  }
}

void tarviEditableFigure::freeMesh(EditableMesh* m) {
  if (m == nullptr) return;
  if (m->drawSegments != nullptr) {
    // Each draw segment owns its parameter and state objects, which are deleted before the list
    // itself.
    for (MeshDrawSegment& segment : *m->drawSegments) {
      delete segment.parameters;
      delete segment.states;
    }
    delete m->drawSegments;
  }
  std::free(m->attributes);
  std::free(m->palette);
  std::free(m->extraBlock);
  std::free(m->indices);
  std::free(m->vertices);
  std::free(m->jointIndices);
  // The GPU record is detached (owner null) as well as flagged for release, so it no longer refers
  // to the freed mesh.
  if (m->gpuRecordIndex >= 0 && static_cast<std::size_t>(m->gpuRecordIndex) < gpuRecords.size()) {
    MeshGpuRecord& record = gpuRecords[static_cast<std::size_t>(m->gpuRecordIndex)];
    record.pendingRelease = 1;
    record.owner = nullptr;
  }
  std::free(m);
}

void tarviEditableFigure::Clear() {
  for (FigureMaterial* record : materials) {
    if (record == nullptr) continue;
    // Only parameter entries hold texture references; the states after them hold none.
    for (int i = 0; i < record->numParams; ++i) dropTextureReference(record->Entries()[i]);
    dropDrawnShaderReference(*record);
    std::free(record);
  }
  materials.clear();
  materialNames.clear();

  for (EditableMesh* m : meshes) freeMesh(m);
  meshes.clear();
  meshNames.clear();

  // GPU records are released after the meshes, which have flagged theirs for release in freeMesh.
  ReleaseGpuRecords();
  drawReports_.clear();

  lights.clear();
  cameras.clear();
  inverseBindMatrices.clear();
  skeleton.reset();
  baseAnimation.reset();
  animations.clear();
  animationNames.clear();
  textureSources.clear();
}

int tarviEditableFigure::NumMeshes() {
  return built() ? static_cast<int>(meshes.size()) : 0;
}

int tarviEditableFigure::NumMaterials() {
  return built() ? static_cast<int>(materials.size()) : 0;
}

EditableMesh* tarviEditableFigure::mesh(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= meshes.size()) return nullptr;
  return meshes[static_cast<std::size_t>(index)];
}

FigureMaterial* tarviEditableFigure::material(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= materials.size()) return nullptr;
  return materials[static_cast<std::size_t>(index)];
}

// ---- Joints ----

bool tarviEditableFigure::AddJoint(int parent_index, const Joint& pose, bool no_scale_compensation,
                                   const char* name) {
  // A joint whose name hash already exists is updated in place: its flag and pose are replaced,
  // while parent_index is ignored and no joint is added. A new joint is appended with an identity
  // inverse bind matrix, so inverseBindMatrices keeps one entry per joint. Its parent index is not
  // checked here; checkBlobSkeleton refuses bad parents when the blob is compiled.
  if (!built()) return false;
  // A null name is stored as an empty name, so all joints added without a name share one hash and
  // update the same joint.
  if (name == nullptr) name = "";
  if (!skeleton) skeleton = std::make_unique<EditableSkeleton>();
  EditableSkeleton& s = *skeleton;
  const uint32_t hash = NameHash(name);
  const auto found = std::find(s.jointNameHashes.begin(), s.jointNameHashes.end(), hash);
  if (found != s.jointNameHashes.end()) {
    const auto j = static_cast<std::size_t>(found - s.jointNameHashes.begin());
    s.noScaleCompensation[j] = no_scale_compensation;
    Joint& stored = s.basePose[j];
    CopyFloats(pose.rotation.P(), 4, stored.rotation.P());
    CopyFloats(pose.translation.P(), 3, stored.translation.P());
    CopyFloats(pose.scale.P(), 4, stored.scale.P());
  } else {
    s.numJoints += 1;
    s.parents.push_back(parent_index);
    s.basePose.push_back(pose);
    s.noScaleCompensation.push_back(no_scale_compensation);
    s.jointNames.emplace_back(name);
    s.jointNameHashes.push_back(hash);
    inverseBindMatrices.push_back(Mat<3, 4>::Identity());
  }
  // The dirty flag makes UpdateAnimationInfo rebuild the blob before the skeleton is used through
  // it.
  s.dirty = 1;
  MarkTransformDirty();
  return true;
}

int tarviEditableFigure::GetJointIndex(uint32_t name_hash) {
  if (!built() || !skeleton) return -1;
  // While the skeleton is dirty the blob may be stale or absent, so the editable hash list is
  // searched instead.
  if (skeleton->dirty != 0) {
    const auto& hashes = skeleton->jointNameHashes;
    const auto found = std::find(hashes.begin(), hashes.end(), name_hash);
    return found != hashes.end() ? static_cast<int>(found - hashes.begin()) : -1;
  }
  return tarviDrawable::GetJointIndex(name_hash);
}

int tarviEditableFigure::GetParentJointIndex(int index) {
  if (!built() || !skeleton) return -1;
  if (index < 0 || static_cast<std::size_t>(index) >= skeleton->parents.size()) return -1;
  // Answered from the editable parent list rather than the blob, so a joint just added is answered
  // as well.
  return skeleton->parents[static_cast<std::size_t>(index)];
}

int tarviEditableFigure::NumJoints() {
  if (!built() || !skeleton) return 0;
  return static_cast<int>(skeleton->numJoints);
}

Joint tarviEditableFigure::GetJoint(int index, int space) {
  if (!built() || !skeleton || index < 0 || static_cast<uint32_t>(index) >= skeleton->numJoints)
    return Joint();
  // The blob and animations are compiled first, because the base class reads joints through the
  // blob and pose.
  UpdateAnimationInfo();
  if (!CheckState(PoseValid)) Pose();
  return tarviDrawable::GetJoint(index, space);
}

void tarviEditableFigure::SetJoint(int index, const Joint& joint, int space) {
  if (!built() || !skeleton || index < 0 || static_cast<uint32_t>(index) >= skeleton->numJoints) return;
  const auto j = static_cast<std::size_t>(index);
  // The editable base pose is written, and so is the first key of each base-animation track, so
  // that the base animation agrees with the new pose.
  if (space == JointSpaceBase) {
    skeleton->basePose[j] = joint;
    if (baseAnimation && j < baseAnimation->jointTracks.size()) {
      JointTrack& track = baseAnimation->jointTracks[j];
      if (!track.rotationKeys.empty()) {
        AnimKey& key = track.rotationKeys.front();
        key.x = joint.rotation.X();
        key.y = joint.rotation.Y();
        key.z = joint.rotation.Z();
        key.w = joint.rotation.W();
      }
      if (!track.translationKeys.empty()) {
        AnimKey& key = track.translationKeys.front();
        key.x = joint.translation.X();
        key.y = joint.translation.Y();
        key.z = joint.translation.Z();
      }
      if (!track.scaleKeys.empty()) {
        AnimKey& key = track.scaleKeys.front();
        key.x = joint.scale.X();
        key.y = joint.scale.Y();
        key.z = joint.scale.Z();
      }
    }
    // The blob is written directly only while it describes the current skeleton. Otherwise the
    // next compile picks up the new base pose.
    if (skeleton->dirty == 0) tarviDrawable::SetJoint(index, joint, JointSpaceBase);
    return;
  }
  if (!CheckState(PoseValid)) Pose();
  tarviDrawable::SetJoint(index, joint, space);
}

bool tarviEditableFigure::SetInverseBindMatrix(int joint_index, const float* matrix) {
  if (joint_index < 0 || static_cast<std::size_t>(joint_index) >= inverseBindMatrices.size()
      || matrix == nullptr) {
    return false;
  }
  // Copies the 12 floats of a 3x4 matrix over the joint's entry.
  std::memcpy(inverseBindMatrices[static_cast<std::size_t>(joint_index)].P(), matrix, 12 * sizeof(float));
  return true;
}

float* tarviEditableFigure::GetInverseBindMatrix(int joint_index) {
  if (joint_index < 0 || static_cast<std::size_t>(joint_index) >= inverseBindMatrices.size()) return nullptr;
  // The pointer goes into the vector and can be invalidated when AddJoint grows it.
  return inverseBindMatrices[static_cast<std::size_t>(joint_index)].P();
}

// ---- Materials ----

bool tarviEditableFigure::SetMaterial(const char* name, const tarviShaderDescriptor& descriptor) {
  if (!built()) return false;
  if (name == nullptr) name = "";
  const uint32_t hash = NameHash(name);
  std::size_t existing = materials.size();
  for (std::size_t i = 0; i < materials.size(); ++i) {
    if (materials[i]->nameHash == hash) {
      existing = i;
      break;
    }
  }
  // A material whose stored descriptor already compares equal to this one is left as it is.
  if (existing < materials.size()
      && tarviShaderDescriptor::CompareShaderValue(materials[existing]->descriptor, descriptor.GetValue())) {
    return true;
  }

  int num_params = 0;
  std::size_t stride = sizeof(FigureMaterialParam);
  const void* params = nullptr;
  // A shader that cannot be had or built gives a material with no parameters.
  if (FigureShaderSource* shader = builtShaderSource(shaderResourceOf(descriptor))) {
    // The shader's records may be spaced by a stride other than sizeof(FigureMaterialParam); each
    // record is read at its stride and copied at the entry size.
    params = shader->GetLocalParameterRecords(&num_params, &stride);
    if (params == nullptr || num_params < 0) num_params = 0;
  }
  // numParams is a byte field, which is why a shader with more than 255 parameters is refused.
  if (num_params > 255) {
    EngineLog("Material %s: its shader has %d parameters, more than a material record holds (255)\n", name,
              num_params);
    return false;
  }
  // The option is a signed byte: a negative count reserves nothing.
  const int spare = std::max(0, tarviFigureExportConfigManager::Instance().GetMaterialParamSpare());
  // The record holds the parameters, one blend-enable state and the spare entries: 5 parameters
  // with 2 spare give 8 entries.
  const std::size_t entries = static_cast<std::size_t>(num_params) + 1 + static_cast<std::size_t>(spare);
  auto* record = static_cast<FigureMaterial*>(std::calloc(1, FigureMaterial::RecordSize(entries)));
  if (record == nullptr) return false;

  const uint32_t* words = descriptor.GetValue();
  std::memcpy(record->descriptor, words, sizeof(record->descriptor));
  record->nameHash = hash;
  record->numParams = static_cast<uint8_t>(num_params);
  // The single state to start with is the blend entry written after the parameters.
  record->numStates = 1;
  record->numSpare = static_cast<uint8_t>(spare);
  // Flag bit 0 copies bit 0 of descriptor word 0, and flag bit 1 copies bit 6 of word 2. Words 0x1
  // and 0x40 give flags 3.
  record->flags = static_cast<uint8_t>((words[0] & 1u) | (((words[2] >> 6) & 1u) << 1));
  // Bit 24 of descriptor word 1 chooses the transparent pass; otherwise the material is drawn in
  // the opaque pass.
  record->pass = ((words[1] >> 24) & 1u) != 0 ? kMaterialPassTransparent : kMaterialPassOpaque;
  FigureMaterialParam* entry = record->Entries();
  for (int i = 0; i < num_params; ++i) {
    std::memcpy(&entry[i], static_cast<const uint8_t*>(params) + static_cast<std::size_t>(i) * stride,
                sizeof(FigureMaterialParam));
    // Each copied sampler takes its own texture reference, released when the material is replaced
    // or cleared.
    addTextureReference(entry[i]);
  }
  // The blend entry's value stays zero from calloc unless an old material's value is carried over
  // below.
  FigureMaterialParam& blend = entry[num_params];
  blend.nameHash = kRenderStateBlendEnable;
  blend.type = MaterialParamRenderState;

  if (existing < materials.size()) {
    FigureMaterial* old = materials[existing];
    const int old_count = old->numParams + old->numStates;
    // The loop runs to num_params inclusive, so the blend state's old value is kept too. Old
    // entries, states included, are matched by name hash, and the first match wins.
    for (int i = 0; i < num_params + 1; ++i) {
      for (int k = 0; k < old_count; ++k) {
        const FigureMaterialParam& from = old->Entries()[k];
        if (from.nameHash != entry[i].nameHash) continue;
        // The shader's own texture, if any, gives way to the kept value: the reference taken for it above
        // is released here, or that texture would never be freed.
        dropTextureReference(entry[i]);
        entry[i] = from;
        addTextureReference(entry[i]);
        break;
      }
    }
    // The old record's parameter references are released; the entries carried over took their own
    // references above.
    for (int k = 0; k < old->numParams; ++k) dropTextureReference(old->Entries()[k]);
    dropDrawnShaderReference(*old);  // the new record takes its own with its first draw
    materials[existing] = record;
    materialNames[existing] = name;
    std::free(old);
  } else {
    materials.push_back(record);
    materialNames.emplace_back(name);
  }
  return true;
}

bool tarviEditableFigure::SetMaterialParam(int material_index, uint32_t name_hash, const void* value,
                                           int type) {
  // Only parameter entries are searched; states are set through SetMaterialState.
  if (!built() || value == nullptr) return false;
  FigureMaterial* record = material(material_index);
  if (record == nullptr) return false;
  for (int i = 0; i < record->numParams; ++i) {
    FigureMaterialParam& entry = record->Entries()[i];
    if (entry.nameHash != name_hash) continue;
    // MaterialParamAny accepts whatever type the entry has; any other type must match it exactly.
    if (type != MaterialParamAny && type != entry.type) return false;
    if (entry.type == MaterialParamSampler) {
      dropTextureReference(entry);
      // A sampler swaps texture references: the old texture is released and the new one
      // referenced.
      std::memcpy(&entry.value, value, sizeof(entry.value));
      addTextureReference(entry);
      return true;
    }
    if (entry.type >= MaterialParamFloat1 && entry.type <= MaterialParamFloat4) {
      // A float entry copies entry.type × 4 bytes from value. Other types make the call return
      // false.
      std::memcpy(&entry.value, value, static_cast<std::size_t>(entry.type) * 4);
      return true;
    }
  }
  return false;
}

bool tarviEditableFigure::SetMaterialState(int material_index, uint32_t state_id, const void* value) {
  if (!built() || value == nullptr) return false;
  const int words = RenderStateValueWords(state_id);
  // Unknown state ids are refused before the material is looked up.
  if (words == 0) return false;
  FigureMaterial* record = material(material_index);
  if (record == nullptr) return false;
  // An existing state with this id is overwritten in place.
  for (int i = 0; i < record->numStates; ++i) {
    FigureMaterialParam& state = record->States()[i];
    if (state.nameHash != state_id) continue;
    state.type = MaterialParamRenderState;
    std::memcpy(state.value.words, value, static_cast<std::size_t>(words) * 4);
    return true;
  }
  // numStates is a byte field, so a record with 255 states takes no more.
  if (record->numStates == 255) return false;

  const std::size_t kept = std::size_t{record->numParams} + record->numStates;
  // The new record has one more entry than the old one. The parameters and states are copied, the
  // new state goes right after them, and the spare entries after it are zero from calloc.
  auto* grown =
      static_cast<FigureMaterial*>(std::calloc(1, FigureMaterial::RecordSize(record->NumEntries() + 1)));
  if (grown == nullptr) return false;
  std::memcpy(static_cast<void*>(grown), record, FigureMaterial::RecordSize(kept));
  grown->numStates = static_cast<uint8_t>(record->numStates + 1);
  FigureMaterialParam& state = grown->Entries()[kept];
  state.nameHash = state_id;
  state.type = MaterialParamRenderState;
  std::memcpy(state.value.words, value, static_cast<std::size_t>(words) * 4);
  materials[static_cast<std::size_t>(material_index)] = grown;
  std::free(record);  // the texture references moved with the copied entries
  return true;
}

// ---- Meshes ----

bool tarviEditableFigure::AddMesh(const char* mesh_name, const char* material_name) {
  if (!built()) return false;
  if (mesh_name == nullptr) mesh_name = "";
  const uint32_t material_hash = NameHash(material_name != nullptr ? material_name : "");
  const FigureMaterial* record = nullptr;
  for (const FigureMaterial* m : materials) {
    if (m->nameHash == material_hash) {
      record = m;
      break;
    }
  }
  if (record == nullptr) return false;
  const uint32_t name_hash = NameHash(mesh_name);
  for (const EditableMesh* m : meshes) {
    if (m->nameHash == name_hash && m->materialHash == material_hash) return false;
  }

  // The shader comes first, so a mesh that cannot be made leaves the mesh and name lists as they were.
  tarviShaderDescriptor descriptor;
  descriptorFromWords(record->descriptor, &descriptor);
  tarviShader* shader = shaderResourceOf(descriptor);
  if (shader == nullptr) return false;
  int num_ids = 0;
  const uint32_t* ids = nullptr;
  // A shader that does not build gives the mesh no attributes; the mesh is still added.
  if (FigureShaderSource* source = builtShaderSource(shader)) ids = source->GetShaderAttributes(&num_ids);
  if (ids == nullptr || num_ids < 0) num_ids = 0;

  auto* m = static_cast<EditableMesh*>(std::calloc(1, sizeof(EditableMesh)));
  if (m == nullptr) return false;
  m->nameHash = name_hash;
  m->materialHash = material_hash;
  m->primitiveMode = kGlTriangles;
  m->alpha = 1.0f;
  // -1 means the mesh has no GPU record yet.
  m->gpuRecordIndex = -1;
  if (num_ids > 0) {
    m->attributes = static_cast<VertexAttribute*>(
        std::malloc(sizeof(VertexAttribute) * static_cast<std::size_t>(num_ids)));
    if (m->attributes == nullptr) {
      std::free(m);
      return false;
    }
    // Each attribute the shader lists starts from its default format and is then laid out in list
    // order.
    for (int i = 0; i < num_ids; ++i) m->attributes[i] = DefaultVertexAttribute(static_cast<int>(ids[i]));
    m->numAttributes = static_cast<uint32_t>(num_ids);
    if (!layoutAttributes(m->attributes, m->numAttributes, &m->stride)) {
      // freeMesh releases the attribute array as well as the mesh.
      freeMesh(m);
      return false;
    }
  }
  meshes.push_back(m);
  meshNames.emplace_back(mesh_name);
  return true;
}

bool tarviEditableFigure::SetMeshVertexAttributes(int mesh_index, const VertexAttribute* attributes,
                                                  uint32_t count) {
  // Replaces the attribute list with a copy whose offsets are recomputed, so offsets given by the
  // caller are not kept. Existing vertex data is not rearranged, and a count of 0 clears the list.
  if (!built()) return false;
  EditableMesh* m = mesh(mesh_index);
  if (m == nullptr || (attributes == nullptr && count > 0)) return false;
  VertexAttribute* copy = nullptr;
  uint32_t stride = 0;
  if (count > 0) {
    copy = static_cast<VertexAttribute*>(std::malloc(sizeof(VertexAttribute) * std::size_t{count}));
    if (copy == nullptr) return false;
    std::memcpy(copy, attributes, sizeof(VertexAttribute) * std::size_t{count});
    if (!layoutAttributes(copy, count, &stride)) {
      std::free(copy);
      return false;
    }
  }
  std::free(m->attributes);
  m->attributes = copy;
  m->numAttributes = count;
  m->stride = stride;
  markForUpload(*m);
  return true;
}

bool tarviEditableFigure::SetMeshVertices(int mesh_index, const void* data, uint32_t count, int attribute_id,
                                          uint32_t first_vertex, uint32_t alignment) {
  if (!built()) return false;
  EditableMesh* m = mesh(mesh_index);
  if (m == nullptr || (data == nullptr && count > 0)) return false;
  const uint64_t end = uint64_t{first_vertex} + count;

  VertexAttribute* attribute = nullptr;
  for (uint32_t i = 0; i < m->numAttributes; ++i) {
    // If an id appears more than once, the last match is the one written.
    if (m->attributes[i].id == attribute_id) attribute = &m->attributes[i];
  }
  const VertexAttribute appended = DefaultVertexAttribute(attribute_id);
  // Checked before anything changes: an attribute without components has no values to write.
  if ((attribute != nullptr ? attribute->components : appended.components) == 0) return false;

  if (attribute == nullptr) {
    // The new attribute starts after every word the existing ones use, whatever their sizes.
    uint32_t offset = 0;
    for (uint32_t i = 0; i < m->numAttributes; ++i) {
      offset =
          std::max(offset, m->attributes[i].offset + roundUpToWords(VertexAttributeSize(m->attributes[i])));
    }
    // The stride can exceed where the last attribute ends, and the new attribute never starts
    // inside it.
    offset = std::max(offset, m->stride);
    const uint64_t new_stride = uint64_t{offset} + roundUpToWords(VertexAttributeSize(appended));
    // Example: stride 8 words plus a 2-word attribute gives 10. Writing up to vertex 100 of a
    // 50-vertex mesh with alignment 16 pads to 112 vertices, so 10 × 112 × 4 = 4480 bytes.
    const uint64_t new_bytes = new_stride * pad(std::max<uint64_t>(end, m->numVertices), alignment) * 4;
    if (offset > 0xFFFF || new_bytes > 0xFFFFFFFFu) return false;
    auto* attributes = static_cast<VertexAttribute*>(
        std::realloc(m->attributes, sizeof(VertexAttribute) * (std::size_t{m->numAttributes} + 1)));
    if (attributes == nullptr) return false;
    m->attributes = attributes;
    auto* block =
        static_cast<uint32_t*>(std::calloc(1, new_bytes == 0 ? 1 : static_cast<std::size_t>(new_bytes)));
    if (block == nullptr) return false;
    if (m->vertices != nullptr && m->stride > 0) {
      // Only vertices that lie inside the old block move (a mesh filled directly may count more).
      const uint32_t movable = std::min<uint32_t>(m->numVertices, m->vertexBytes / (m->stride * 4));
      // Each old vertex keeps its words at the start of its new, wider slot, and the words of the
      // new attribute start at zero.
      for (uint32_t v = 0; v < movable; ++v) {
        std::memcpy(block + std::size_t{v} * new_stride, m->vertices + std::size_t{v} * m->stride,
                    std::size_t{m->stride} * 4);
      }
    }
    std::free(m->vertices);
    m->vertices = block;
    m->vertexBytes = static_cast<uint32_t>(new_bytes);
    attribute = &m->attributes[m->numAttributes];
    *attribute = appended;
    attribute->offset = static_cast<uint16_t>(offset);
    m->numAttributes += 1;
    m->stride = static_cast<uint32_t>(new_stride);
  }

  // The block must hold the padded vertex count at the current stride, in bytes.
  const uint64_t needed = uint64_t{m->stride} * pad(end, alignment) * 4;
  if (needed > 0xFFFFFFFFu) return false;
  void* vertices = m->vertices;
  if (!growBlock(&vertices, &m->vertexBytes, needed)) return false;
  m->vertices = static_cast<uint32_t*>(vertices);
  // The vertex count only grows; writing earlier vertices never lowers it.
  m->numVertices = static_cast<uint32_t>(std::max<uint64_t>(m->numVertices, end));

  // Joint indices are stored as 4 words per vertex in their own block, so data must supply 16
  // bytes per vertex.
  if (attribute_id == AttributeIndices) {
    const uint64_t joint_bytes = pad(end, alignment) * 16;
    if (joint_bytes > 0xFFFFFFFFu) return false;
    void* joints = m->jointIndices;
    if (!growBlock(&joints, &m->jointIndexBytes, joint_bytes)) return false;
    m->jointIndices = static_cast<uint32_t*>(joints);
    if (count > 0)
      std::memcpy(m->jointIndices + std::size_t{first_vertex} * 4, data, std::size_t{count} * 16);
  } else {
    // Offsets and strides are in words because vertices is a word pointer. With offset 3 and
    // stride 8, vertex 2's value starts at word 19.
    const std::size_t size = VertexAttributeSize(*attribute);
    const auto* from = static_cast<const uint8_t*>(data);
    for (uint64_t v = first_vertex; v < end; ++v) {
      std::memcpy(m->vertices + attribute->offset + v * m->stride, from, size);
      from += size;
    }
  }
  markForUpload(*m);
  // Vertex data has changed, so the palette is dropped and its joint count reset to 0.
  std::free(m->palette);
  m->palette = nullptr;
  m->numPaletteJoints = 0;
  return true;
}

bool tarviEditableFigure::SetMeshIndices(int mesh_index, uint32_t first_triangle, const void* source,
                                         uint32_t triangle_count, uint32_t source_index_size,
                                         uint32_t alignment) {
  if (!built()) return false;
  EditableMesh* m = mesh(mesh_index);
  if (m == nullptr || (source_index_size != 2 && source_index_size != 4)) return false;
  if (source == nullptr && triangle_count > 0) return false;
  const uint64_t count = uint64_t{triangle_count} * 3;
  // The first call fixes the mesh's index size from the source.
  if (m->indexSize == 0) m->indexSize = source_index_size;

  // A 16-bit mesh that receives an index above 65535 becomes a 32-bit mesh: no index is ever cut.
  if (m->indexSize == 2 && source_index_size == 4) {
    const auto* wide = static_cast<const uint32_t*>(source);
    const bool too_large = std::any_of(wide, wide + count, [](uint32_t i) { return i > 0xFFFFu; });
    if (too_large) {
      // Widening doubles the block, and each stored 16-bit index becomes a 32-bit one at the same
      // position.
      const uint64_t widened_bytes = uint64_t{m->indexBytes} * 2;
      if (widened_bytes > 0xFFFFFFFFu) return false;
      uint32_t* widened = nullptr;
      if (m->indices != nullptr) {
        widened = static_cast<uint32_t*>(
            std::calloc(1, widened_bytes == 0 ? 1 : static_cast<std::size_t>(widened_bytes)));
        if (widened == nullptr) return false;
        const auto* narrow = static_cast<const uint16_t*>(m->indices);
        for (uint32_t i = 0; i < m->indexBytes / 2; ++i) widened[i] = narrow[i];
      }
      std::free(m->indices);
      m->indices = widened;
      m->indexBytes = static_cast<uint32_t>(widened_bytes);
      m->indexSize = 4;
    }
  }

  const uint64_t first = uint64_t{first_triangle} * 3;
  // Example: triangle 10 onward, 5 triangles, alignment 8 gives indices 30 to 44 and pads 45 to
  // 48, so 96 bytes for a 16-bit mesh.
  const uint64_t needed = uint64_t{m->indexSize} * pad(first + count, alignment);
  if (needed > 0xFFFFFFFFu || uint64_t{first_triangle} + triangle_count > 0xFFFFFFFFu) return false;
  if (!growBlock(&m->indices, &m->indexBytes, needed)) return false;
  // The triangle count becomes the end of this write, so triangles past it stop counting even
  // though their indices stay in the block.
  m->numTriangles = first_triangle + triangle_count;

  if (m->indexSize == source_index_size) {
    std::memcpy(static_cast<uint8_t*>(m->indices) + first * m->indexSize, source,
                static_cast<std::size_t>(count * m->indexSize));
  } else if (m->indexSize == 4) {
    const auto* from = static_cast<const uint16_t*>(source);
    uint32_t* to = static_cast<uint32_t*>(m->indices) + first;
    // A 16-bit source into a 32-bit mesh is widened one index at a time.
    for (uint64_t i = 0; i < count; ++i) to[i] = from[i];
  } else {  // 16-bit mesh, 32-bit source whose indices all fit (checked above)
    const auto* from = static_cast<const uint32_t*>(source);
    uint16_t* to = static_cast<uint16_t*>(m->indices) + first;
    for (uint64_t i = 0; i < count; ++i) to[i] = static_cast<uint16_t>(from[i]);
  }
  markForUpload(*m);
  return true;
}

// ---- Textures ----

uint32_t tarviEditableFigure::AddTextureSource(const TextureSource& source) {
  if (!built()) return 0;
  // Paths are compared by length and bytes within the fixed path buffer, so a path filling the
  // whole buffer without a terminator still compares correctly. A path already present returns its
  // existing index.
  const std::size_t length = strnlen(source.path, sizeof(source.path));
  for (std::size_t i = 0; i < textureSources.size(); ++i) {
    const char* path = textureSources[i].path;
    if (strnlen(path, sizeof(source.path)) == length && std::memcmp(path, source.path, length) == 0) {
      return static_cast<uint32_t>(i);
    }
  }
  textureSources.push_back(source);
  return static_cast<uint32_t>(textureSources.size() - 1);
}

// ---- Skeleton blob and animation update ----

bool tarviEditableFigure::BuildSimdHierarchy(std::vector<std::array<int32_t, 8>>* out,
                                             const EditableSkeleton* skeleton_record,
                                             const std::set<int>& pending) {
  // Repeatedly takes up to four joints, in ascending order, whose parent is not still pending. A
  // child of a joint taken in the same round waits for the next group, because a group's joints
  // are removed only after it is complete. Example: 0 root, 1→0, 2→0 gives {0} and then {1, 2}.
  std::set<int> left = pending;
  while (!left.empty()) {
    std::array<int32_t, 8> group{};
    int taken = 0;
    for (int joint : left) {
      const std::size_t j = static_cast<std::size_t>(joint);
      int32_t parent = j < skeleton_record->parents.size() ? skeleton_record->parents[j] : -1;
      // A parent outside the pending set counts as already placed.
      if (parent != -1 && left.count(parent) != 0) continue;
      if (parent != -1 && j < skeleton_record->noScaleCompensation.size()
          && skeleton_record->noScaleCompensation[j]) {
        // Bit 15 of the parent word carries the joint's no-scale-compensation flag.
        parent |= 0x8000;
      }
      group[static_cast<std::size_t>(taken)] = joint;
      group[static_cast<std::size_t>(4 + taken)] = parent;
      if (++taken == 4) break;
    }
    // Only parentage that loops back on itself leaves every remaining joint waiting.
    if (taken == 0) {
      EngineLog("error:%s/%d\n", "trvcore/tarviEditableFigure", __LINE__);
      EngineLog("unable to construct skeleton hierarchy (circular dependency in parentage?).");
      return false;
    }
    // A short group is padded by repeating its last joint and parent pair.
    for (int k = taken; k < 4; ++k) {
      group[static_cast<std::size_t>(k)] = group[static_cast<std::size_t>(taken - 1)];
      group[static_cast<std::size_t>(4 + k)] = group[static_cast<std::size_t>(4 + taken - 1)];
    }
    for (int k = 0; k < taken; ++k) left.erase(group[static_cast<std::size_t>(k)]);
    out->push_back(group);
  }
  return true;
}

namespace {

// Logs why a skeleton cannot become a blob; always false.
bool refuseSkeleton(int line, const std::string& reason) {
  EngineLog("error:%s/%d\n", "trvcore/tarviEditableFigure", line);
  EngineLog("Error: skeleton blob: %s\n", reason.c_str());
  return false;
}

// Checks the counts and parent indices the blob's 16-bit fields and its readers rely on.
bool checkBlobSkeleton(const EditableSkeleton& s) {
  const std::size_t joints = s.numJoints;
  const std::size_t channels = s.numUserChannels;
  if (joints > tarviEditableFigure::kMaxBlobJoints) {
    return refuseSkeleton(__LINE__, std::to_string(joints) + " joints (at most "
                                        + std::to_string(tarviEditableFigure::kMaxBlobJoints) + ")");
  }
  if (channels > tarviEditableFigure::kMaxBlobUserChannels) {
    return refuseSkeleton(__LINE__, std::to_string(channels) + " user channels (at most "
                                        + std::to_string(tarviEditableFigure::kMaxBlobUserChannels) + ")");
  }
  // Each list must hold exactly one entry per joint or per user channel.
  const struct {
    const char* list;
    std::size_t size;
    std::size_t expected;
  } lists[] = {{"parent indices", s.parents.size(), joints},
               {"base-pose joints", s.basePose.size(), joints},
               {"joint name hashes", s.jointNameHashes.size(), joints},
               {"user channels", s.userChannels.size(), channels}};
  for (const auto& l : lists) {
    if (l.size != l.expected) {
      return refuseSkeleton(
          __LINE__, std::to_string(l.size) + " " + l.list + " for a count of " + std::to_string(l.expected));
    }
  }
  for (std::size_t j = 0; j < joints; ++j) {
    const int32_t parent = s.parents[j];
    // Every parent must be -1 or an existing joint index.
    if (parent < -1 || parent >= static_cast<int64_t>(joints)) {
      return refuseSkeleton(__LINE__, "joint " + std::to_string(j) + " has parent index "
                                          + std::to_string(parent) + " (expected -1.."
                                          + std::to_string(static_cast<int64_t>(joints) - 1) + ")");
    }
  }
  return true;
}

// Writes the blob; false leaves out's size to the caller to restore.
bool writeSkeletonBlob(LabelWriter& w, const EditableSkeleton& s,
                       const std::vector<std::array<int32_t, 8>>& groups, CustomDataWriter custom_data,
                       int user) {
  // Header fields that depend on later content are written as label differences, which
  // ResolveFixups fills in at the end.
  w.DefineLabel("Start", 1);
  w.AppendU32(kSkeletonBlobTag);
  w.WriteLabelDifference32("End", "Start");
  w.WriteLabelDifference32("EndCustomData", "StartCustomData");
  w.WriteLabelDifference32("EndNames", "StartNames");
  w.AppendU16(static_cast<uint16_t>(s.numJoints));
  w.AppendU16(static_cast<uint16_t>(s.numUserChannels));
  w.AppendU16(static_cast<uint16_t>(groups.size()));
  w.AppendU16(0);
  // Section offsets count from the offset field itself; CustomData stays 0 when there is none.
  for (const char* section : {"BasePose", "ParentIndices", "JointNameHashes", "UserChannelNameHashes",
                              "UserChannelNodeNameHashes", "UserChannelFlags", "CustomData"}) {
    w.WriteLabelDifference32(section, "");
  }
  for (int i = 0; i < 3; ++i) w.AppendU32(0);
  if (!w.ok()) return false;
  // The buffer must already be a multiple of 16 bytes before the hierarchy, so existing content in
  // out must be too.
  if (w.buffer->Size() % 16 != 0) {
    EngineLog("error:%s/%d\n", "trvcore/tarviEditableFigure", __LINE__);
    EngineLog("Error Skeleton SIMD Hierarchy must be aligned to a 16 byte boundary'\n");
    return false;
  }

  w.DefineLabel("SimdHierarchy", 1);
  for (const auto& group : groups) {
    for (std::size_t k = 0; k < 4; ++k) {
      // Each group is written as four interleaved joint and parent pairs of 16 bits each, 16 bytes
      // in all.
      w.AppendU16(static_cast<uint16_t>(group[k]));
      w.AppendU16(static_cast<uint16_t>(group[4 + k]));
    }
  }
  w.Align(16);
  w.DefineLabel("BasePose", 1);
  // Each joint takes 48 bytes: 4 rotation floats, 3 translation floats padded with 1, and 3 scale
  // floats padded with 1.
  for (const Joint& joint : s.basePose) {
    for (int i = 0; i < 4; ++i) w.AppendF32(joint.rotation[i]);
    for (int i = 0; i < 3; ++i) w.AppendF32(joint.translation[i]);
    w.AppendF32(1.0f);
    for (int i = 0; i < 3; ++i) w.AppendF32(joint.scale[i]);
    w.AppendF32(1.0f);
  }
  w.Align(16);
  w.DefineLabel("ParentIndices", 1);
  // A parent of -1 is written as 0xFFFF, which GetParentJointIndex reads as a root.
  for (int32_t parent : s.parents) w.AppendU16(static_cast<uint16_t>(parent));
  w.DefineLabel("UserChannelFlags", 1);
  for (const UserChannelInfo& c : s.userChannels)
    w.AppendU8(static_cast<uint8_t>((c.flagsHigh << 3) | c.flagsLow));
  if (custom_data != nullptr) {
    w.Align(16);
    w.DefineLabel("StartCustomData", 1);
    w.DefineLabel("CustomData", 1);
    custom_data(&w, user);
    w.Align(16);
    w.DefineLabel("EndCustomData", 1);
  }
  w.Align(16);
  w.DefineLabel("StartNames", 1);
  w.DefineLabel("JointNameHashes", 1);
  for (uint32_t hash : s.jointNameHashes) w.AppendU32(hash);
  w.DefineLabel("UserChannelNameHashes", 1);
  for (const UserChannelInfo& c : s.userChannels) w.AppendU32(c.channelNameHash);
  w.DefineLabel("UserChannelNodeNameHashes", 1);
  for (const UserChannelInfo& c : s.userChannels) w.AppendU32(c.nodeNameHash);
  w.Align(16);
  w.DefineLabel("EndNames", 1);
  w.DefineLabel("End", 1);
  if (!w.ok()) return false;
  // A 16-bit slot of the custom data whose difference was cut would leave a wrong value in the blob.
  if (w.ResolveFixups() != 0) {
    EngineLog("error:%s/%d\n", "trvcore/tarviEditableFigure", __LINE__);
    EngineLog("Error: skeleton blob: a 16-bit offset of the custom data does not fit\n");
    return false;
  }
  return true;
}

}  // namespace

bool tarviEditableFigure::BuildSkeletonBlob(ByteBuffer* out, const EditableSkeleton* s,
                                            CustomDataWriter custom_data, int user) {
  // The skeleton is checked before anything is written.
  if (out == nullptr || s == nullptr || !checkBlobSkeleton(*s)) return false;
  std::set<int> pending;
  for (uint32_t j = 0; j < s->numJoints; ++j) pending.insert(static_cast<int>(j));
  std::vector<std::array<int32_t, 8>> groups;
  if (!BuildSimdHierarchy(&groups, s, pending)) return false;

  const std::size_t size = out->Size();
  LabelWriter w(out);
  if (writeSkeletonBlob(w, *s, groups, custom_data, user)) return true;
  // On failure, out is cut back to its size before the call, so earlier content survives and
  // nothing partial remains.
  out->Truncate(size);
  return false;
}

bool tarviEditableFigure::BuildSkeletonBlob(std::vector<uint8_t>* out, const EditableSkeleton* s) {
  if (out == nullptr) return false;
  ByteBuffer buffer;
  // The vector's current content is copied into the buffer first, so the blob is appended after it
  // and the whole vector is replaced on success.
  if (!buffer.Append(out->data(), out->size()) || !BuildSkeletonBlob(&buffer, s, nullptr, 0)) return false;
  out->assign(buffer.Data(), buffer.Data() + buffer.Size());
  return true;
}

// ---- Compiled animations ----

static_assert(std::bit_cast<uint32_t>(kFigureAnimationTolerance) == 0x399D4952u);

// Frees with os::AlignedFree to match os::AlignedAlloc in CopyOf.
void AlignedBlock::Free::operator()(uint8_t* block) const {
  os::AlignedFree(block);
}

AlignedBlock AlignedBlock::CopyOf(const void* data, std::size_t size) {
  AlignedBlock copy;
  // Null data or a size of 0 gives an empty block. An allocation failure also gives an empty
  // block, with size 0.
  if (data == nullptr || size == 0) return copy;
  copy.bytes_.reset(static_cast<uint8_t*>(os::AlignedAlloc(size, 16)));
  if (!copy.bytes_) return copy;
  std::memcpy(copy.bytes_.get(), data, size);
  copy.size_ = size;
  return copy;
}

CompressionSettings FigureCompressionSettings() {
  CompressionSettings settings;
  // Rotations are compressed as smallest-3 and the other channels stay uncompressed; all channels
  // share kFigureAnimationTolerance.
  settings.rotationType = COMPRESSION_TYPE_SMALLEST_3;
  settings.translationType = COMPRESSION_TYPE_NONE;
  settings.scaleType = COMPRESSION_TYPE_NONE;
  settings.userChannelType = COMPRESSION_TYPE_NONE;
  settings.rotationTolerance = kFigureAnimationTolerance;
  settings.translationTolerance = kFigureAnimationTolerance;
  settings.scaleTolerance = kFigureAnimationTolerance;
  settings.userChannelTolerance = kFigureAnimationTolerance;
  return settings;
}

AlignedBlock tarviEditableFigure::compileAnimation(const EditableAnimation& animation) const {
  // 1 MB of malloc storage to start with, so that ordinary animations are written without growth; the
  // buffer's destructor frees it (and the settings' lists go with the settings).
  ByteBuffer bytes;
  bytes.Reserve(ByteBuffer::kGrowthStep);
  const CompressionSettings settings = FigureCompressionSettings();
  // Compiles against *skeleton, which the caller must have; UpdateAnimationInfo calls this only
  // when the skeleton exists and is not dirty. Failure gives an empty block.
  if (!CompileAnimation(&bytes, animation, *skeleton, settings, true, kFigureAnimationTolerance, nullptr,
                        0)) {
    return AlignedBlock();
  }
  AlignedBlock copy = AlignedBlock::CopyOf(bytes.Data(), bytes.Size());
  if (!copy) {
    EngineLog("error:%s/%d\n", "trvcore/tarviEditableFigure", __LINE__);
    EngineLog("Error: animation block: no memory for a copy of %zu bytes\n", bytes.Size());
  }
  return copy;
}

void tarviEditableFigure::RegisterAnimation(uint32_t name_hash, AlignedBlock block) {
  // An empty block is ignored and registers nothing.
  if (!block) return;
  const auto entry = animatorMap.find(name_hash);
  if (entry == animatorMap.end() || entry->second == nullptr) {
    const char* figure_name = ResourceName();
    const std::string name = std::string(figure_name != nullptr ? figure_name : "") + "/"
                             + std::to_string(static_cast<int32_t>(name_hash));
    EnterAnimator(name_hash, std::make_unique<tarviAnimator>(name.c_str(), block.Data(), uint8_t{1},
                                                             static_cast<uint32_t>(block.Size())));
  } else {
    tarviAnimator* animator = entry->second;
    animator->EnsureInitialized();
    const void* previous = animator->block;
    // The previous block is freed here only when the animator owned it; a block the figure owned
    // is freed when the map entry is replaced below.
    const bool previous_is_its_own = previous != nullptr && animator->externalBlock == 0;
    animator->externalBlock = 1;  // the figure frees its blocks
    animator->SetAnimationBlock(block.Data(), static_cast<uint32_t>(block.Size()));
    if (previous_is_its_own) os::AlignedFree(const_cast<void*>(previous));
    RefreshBoundAnimator(animator);
  }
  // Replacing the entry frees the previous figure block, which no animator holds any more.
  animationBlocks_[name_hash] = std::move(block);
}

// Returns an empty span when no block has this hash. Otherwise the span stays valid until the
// block is replaced or released.
std::span<const uint8_t> tarviEditableFigure::GetAnimationBlock(uint32_t name_hash) const {
  const auto found = animationBlocks_.find(name_hash);
  if (found == animationBlocks_.end()) return {};
  return {found->second.Data(), found->second.Size()};
}

void tarviEditableFigure::releaseAnimationBlocks() {
  for (const auto& [hash, block] : animationBlocks_) {
    const auto entry = animatorMap.find(hash);
    // Only an animator still pointing into the figure's block is detached, so no animator keeps a
    // pointer into freed memory.
    if (entry != animatorMap.end() && entry->second != nullptr && entry->second->block == block.Data()) {
      entry->second->SetAnimationBlock(nullptr, 0);
    }
  }
  animationBlocks_.clear();
}

void tarviEditableFigure::UpdateAnimationInfo() {
  // The skeleton is compiled first, because the animations are compiled against it.
  if (skeleton && skeleton->dirty != 0) {
    // The new blob is built first and swapped in on success. A failed rebuild drops the previous blob and
    // pose block, which describe joints the figure no longer has: the figure then has no pose until its
    // skeleton compiles. The skeleton stays dirty then.
    // The output buffer starts with 1 MB of malloc storage, so ordinary skeletons never grow it; its
    // destructor frees the storage.
    ByteBuffer bytes;
    std::string check_error;
    // A failure to reserve or write counts the same as a failed build: nothing is swapped in.
    const bool written =
        bytes.Reserve(ByteBuffer::kGrowthStep) && BuildSkeletonBlob(&bytes, skeleton.get(), nullptr, 0);
    // The blob is checked once, here where the figure takes it; one that fails is not used.
    const bool checked =
        written && CheckSkeletonBlob(std::span<const uint8_t>(bytes.Data(), bytes.Size()), &check_error);
    if (written && !checked) {
      EngineLog("Error: skeleton blob of figure %s not used: %s\n",
                ResourceName() != nullptr ? ResourceName() : "(unnamed)", check_error.c_str());
    }
    if (checked) {
      const int joints = SkeletonBlobView(bytes.Data()).NumJoints();
      // Pose storage is rounded up to whole groups of four joints at 48 bytes each: 5 joints give
      // 8 × 48 = 384 bytes.
      const std::size_t pose_bytes = (static_cast<std::size_t>(joints + 3) / 4) * 4 * 48;
      auto* blob = static_cast<uint8_t*>(os::AlignedAlloc(bytes.Size(), 16));
      auto* pose = static_cast<float*>(os::AlignedAlloc(pose_bytes, 16));
      if (blob != nullptr && pose != nullptr) {
        std::memcpy(blob, bytes.Data(), bytes.Size());
        std::memset(pose, 0, pose_bytes);
        // The old blob and pose block are freed only after both new allocations have succeeded.
        freeCompiledSkeleton();
        skeletonBlob = blob;
        poseMatrices = pose;
        SkeletonBlobChanged();
        skeleton->dirty = 0;
        // The base animation is marked for recompiling against the new skeleton; the other
        // animations are not marked here.
        if (baseAnimation) baseAnimation->dirty = 1;
        MarkTransformDirty();
      } else {
        os::AlignedFree(blob);
        os::AlignedFree(pose);
      }
    }
    // The skeleton is still dirty here only when the rebuild failed, as the comment above
    // explains.
    if (skeleton->dirty != 0 && skeletonBlob != nullptr) {
      freeCompiledSkeleton();
      SkeletonBlobChanged();
      MarkTransformDirty();
    }
  }
  // A block compiled against a skeleton the blob does not describe would be evaluated against the wrong
  // joints: animations wait (dirty) until the skeleton has compiled.
  if (!skeleton || skeleton->dirty != 0) return;
  // The base animation is registered under the base hash and bound to the base slot.
  if (baseAnimation && baseAnimation->dirty != 0) {
    if (AlignedBlock block = compileAnimation(*baseAnimation)) {
      RegisterAnimation(BaseAnimationNameHash(), std::move(block));
      BindAnimator(AnimatorSlotBase, animatorMap[BaseAnimationNameHash()], false);
    }
    // The dirty flag is cleared even when compiling fails, so a failed animation is not tried
    // again until it is marked dirty once more.
    baseAnimation->dirty = 0;
  }
  for (std::size_t i = 0; i < animations.size(); ++i) {
    EditableAnimation* animation = animations[i].get();
    if (animation == nullptr || animation->dirty == 0) continue;
    if (AlignedBlock block = compileAnimation(*animation)) {
      // An animation without a matching name entry is registered under the hash of an empty name.
      const char* name = i < animationNames.size() ? animationNames[i].c_str() : "";
      RegisterAnimation(NameHash(name), std::move(block));
    }
    animation->dirty = 0;
  }
}

}  // namespace tarvi
