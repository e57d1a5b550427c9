/*
 * Builds a drawable figure resource from a figure image file and fills clones of it. Build loads
 * and relocates the image into a SharedImage that the original and its clones hold through
 * shared_, then resolves material textures, finds or builds one shader per mesh, allocates pose
 * matrices, links the image's lights and cameras to them and registers animators; makeShaders
 * needs the material list resolveMaterials builds, and the links need the pose matrices. A clone
 * shares the image but copies the header, material records and render info, takes its own
 * references and pose matrices, and by cloneCopyFlags copies the skeleton and mesh area too.
 * releaseInstanceData undoes each instance's part, and the last holder of SharedImage frees the
 * image and its mesh buffers.
 */
#include "trvcore/figure/tarviFigure.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "base/engine_log.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/tarviShaderDescriptor.h"

namespace tarvi {

// What the whole family shares: the relocated image and the mesh-buffer records of every instance that
// draws from the image's mesh area. The last owner deletes the records' OpenGL objects and frees the image.
struct tarviFigure::SharedImage {
  // The loaded file bytes; view is relocated inside them, so the image's slot addresses point into
  // this block.
  AlignedBytes block;
  FigureImage view;
  // One record per image mesh, used by the original and by clones that do not copy the mesh area.
  std::vector<FigureMeshBuffers> meshBuffers;

  SharedImage() = default;
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;
  ~SharedImage() { tarviFigure::DeleteMeshBuffers(meshBuffers.data(), meshBuffers.size()); }
};

// Deleter for the aligned blocks: the loaded image and the blocks allocateZeroed and
// allocatePoseMatrices return.
void tarviFigure::AlignedFree::operator()(void* block) const {
  os::AlignedFree(block);
}

namespace {

constexpr std::size_t kAnimationNameCapacity = 261;  // at most 260 characters and the NUL
// Byte offset of the name hash inside an animation block; read for every block but the first.
constexpr uint32_t kBlockNameHashOffset = 92;
// A pose matrix is twelve floats, three rows of four, as fillIdentity's identity shows.
constexpr std::size_t kPoseMatrixFloats = 12;

const char* nameOf(const tarviResource* resource) {
  const char* name = resource->ResourceName();
  return name != nullptr ? name : "(unnamed)";
}

// A zeroed, 16-byte aligned block of size bytes (at least one); throws when it cannot be had.
uint8_t* allocateZeroed(std::size_t size) {
  void* block = os::AlignedAlloc(std::max<std::size_t>(size, 1), 16);
  if (block == nullptr) throw std::bad_alloc();
  std::memset(block, 0, std::max<std::size_t>(size, 1));
  return static_cast<uint8_t*>(block);
}

// Image fields keep addresses as 64-bit integers; slotPointer and slotOf convert between them and
// pointers, with 0 standing for none where the code checks for it.
template <class T>
T* slotPointer(uint64_t slot) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(slot));
}

uint64_t slotOf(const void* pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

// The registered resource (name, type, instance 1) with one reference added; else a new one from make,
// registered (the registry's reference is the caller's) and built at once on this thread. Null when there
// is no manager or the name cannot be registered.
template <class Make>
tarviResource* findOrBuild(const char* name, ResourceTypeCode type, Make make) {
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr) return nullptr;
  if (tarviResource* found = manager->FindResource(name, type, 1)) {
    found->IncReference();
    return found;
  }
  std::unique_ptr<tarviResource> made = make();
  if (!manager->AddResource(made.get())) {
    // Registered meanwhile by another thread: use that one.
    tarviResource* found = manager->FindResource(name, type, 1);
    if (found != nullptr) found->IncReference();
    return found;
  }
  tarviResource* built = made.release();  // the registry owns it now
  built->Build();
  return built;
}

// Whether every vertex's first Indices byte names a palette entry. The programs of a mesh without bone
// influences but with a palette read that byte as their one joint; the image's check covers only the bytes
// of the bone influences.
bool firstIndicesInPalette(const FigureMeshRecord& mesh) {
  // Checks every Indices attribute the mesh lists, one byte per vertex at the attribute's offset;
  // a mesh with no vertices or no Indices passes. For example a palette of 3 fails on any byte of
  // 3 or more.
  const auto* attributes = slotPointer<const VertexAttribute>(mesh.attributes);
  const auto* vertices = slotPointer<const uint8_t>(mesh.vertices);
  for (uint32_t a = 0; a < mesh.numAttributes; ++a) {
    if (attributes[a].id != AttributeIndices) continue;
    for (uint32_t v = 0; v < mesh.numVertices; ++v) {
      if (vertices[std::size_t{v} * mesh.stride + attributes[a].offset] >= mesh.paletteSize) return false;
    }
  }
  return true;
}

// A resource whose count is already 0 is left alone, so no count goes below zero.
void dropReference(tarviResource* resource) {
  if (resource != nullptr && resource->ReferenceCount() > 0) resource->DecReference();
}

bool isSamplerWithTexture(const FigureMaterialParam& entry) {
  return entry.type == MaterialParamSampler && entry.value.sampler.texture != nullptr;
}

void fillIdentity(float* matrices, std::size_t count) {
  static constexpr float kIdentity[kPoseMatrixFloats] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(matrices + i * kPoseMatrixFloats, kIdentity, sizeof(kIdentity));
  }
}

}  // namespace

// cloneCopyFlags decides what a later Clone(true) copies instead of sharing.
tarviFigure::tarviFigure(const char* name, uint8_t clone_copy_flags) : cloneCopyFlags(clone_copy_flags) {
  SetResourceName(name);
}

// Copies only what tarviFigureBase copies; Clone fills the rest from the original.
tarviFigure::tarviFigure(tarviFigure& original)
    : tarviFigureBase(original), cloneCopyFlags(original.cloneCopyFlags) {}

// Animators let go of blocks inside the image before the image itself can be freed.
tarviFigure::~tarviFigure() {
  detachAnimationBlocks();
  releaseInstanceData();
  shared_.reset();  // the last member of the family deletes the OpenGL objects and frees the image
}

// image->meshes points into the shared image, or into meshCopy_ for a clone that copied the mesh
// area.
FigureMeshRecord* tarviFigure::mesh(uint32_t m) const {
  return slotPointer<FigureMeshRecord>(image->meshes) + m;
}

// Read from skeletonBlob, which for a clone may be its own copy.
uint32_t tarviFigure::numJoints() const {
  return static_cast<uint32_t>(SkeletonBlobView(skeletonBlob).NumJoints());
}

// Forces the build first, so it answers 0 when the build failed; GetMaterial bounds its index by
// it.
uint32_t tarviFigure::NumMaterials() {
  EnsureBuilt();
  return IsBuidSuccess() && image != nullptr ? image->numMaterials : 0;
}

FigureMaterial* tarviFigure::GetMaterial(uint32_t index) {
  return index < NumMaterials() ? materials[index] : nullptr;
}

// Linear search; the first joint with the hash wins, -1 when none has it.
int tarviFigure::FindJointIndex(uint32_t name_hash) const {
  const SkeletonBlobView view(skeletonBlob);
  for (int j = 0; j < view.NumJoints(); ++j) {
    if (view.JointNameHash(j) == name_hash) return j;
  }
  return -1;
}

void tarviFigure::Build() {
  // Runs once: a build that has ended, well or not, returns here.
  if (IsBuidEnd()) return;
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr) {
    SetError(ResourceErrorFileNotFound);
    return;
  }
  tarviResourcePath path(*this);
  void* loaded = nullptr;
  unsigned size = 0;
  ResourceError result = manager->LoadFile(path.FileName(true), &loaded, &size, kFigureImageAlignment);
  if (result != ResourceErrorNone) {
    SetError(result);
    return;
  }
  // The old image goes only after the new file has loaded, so a failed load leaves the previous
  // build in place; a failed relocation below leaves none.
  dropImage();
  auto shared = std::make_shared<SharedImage>();
  shared->block.reset(static_cast<uint8_t*>(loaded));
  std::string error;
  result = FigureImage::Relocate(shared->block.get(), size, &shared->view, &error);
  if (result != ResourceErrorNone) {
    EngineLog("Error: figure %s: %s\n", nameOf(this), error.c_str());
    SetError(result);  // the image goes with shared
    return;
  }
  shared_ = std::move(shared);
  image = shared_->view.Header();
  skeletonBlob = shared_->view.SkeletonBlob();
  SkeletonBlobChanged();
  // One zeroed buffer record per mesh, which meshBuffers then points at.
  shared_->meshBuffers.assign(image->numMeshes, FigureMeshBuffers{});
  meshBuffers = shared_->meshBuffers.data();

  resolveMaterials();
  makeShaders();
  // A failed allocation undoes the whole build, image included.
  if (!allocatePoseMatrices()) {
    dropImage();
    SetError(ResourceErrorNoMemory);
    return;
  }
  linkLightsAndCameras(slotPointer<FigureLight>(image->lights), image->numLights,
                       slotPointer<FigureCamera>(image->cameras), image->numCameras);
  makeAnimators();
  // Animation 0 is entered under the base hash (a later block of that hash replaces it), so the
  // base slot gets the animator under that hash.
  if (!animatorMap.empty()) {
    const auto base = animatorMap.find(BaseAnimationNameHash());
    BindAnimator(AnimatorSlotBase, base != animatorMap.end() ? base->second : nullptr, true);
  }
  BuildSuccess();
}

// Animators detach from the image and instance data is released before the image can be freed; the
// raw pointers into it are cleared afterwards.
void tarviFigure::dropImage() {
  detachAnimationBlocks();
  releaseInstanceData();
  shared_.reset();
  image = nullptr;
  meshBuffers = nullptr;
  skeletonBlob = nullptr;
  SkeletonBlobChanged();
}

// The original uses the image's material records in place and writes each sampler's texture
// reference into them; the sampler's textureSourceIndex is read here directly as a string index.
void tarviFigure::resolveMaterials() {
  const FigureImage& view = shared_->view;
  materialList_.assign(image->numMaterials, nullptr);
  for (uint32_t k = 0; k < image->numMaterials; ++k) {
    FigureMaterial* material = view.Material(k);
    materialList_[k] = material;
    for (uint32_t p = 0; p < material->numParams; ++p) {
      FigureMaterialParam& entry = material->Entries()[p];
      if (entry.type != MaterialParamSampler) continue;
      const char* name = view.String(entry.value.sampler.textureSourceIndex);
      entry.value.sampler.texture =
          findOrBuild(name, ResourceTypeTexture, [name] { return std::make_unique<tarviTexture>(name); });
      entry.value.sampler.textureUnit = 0xFFFF;
    }
  }
  materials = materialList_.data();
}

void tarviFigure::makeShaders() {
  // Default per mesh: no shader, no shadow shader, mode 4; a mesh skipped below keeps these and is
  // not drawn.
  renderInfo_.assign(image->numMeshes, FigureMeshRenderInfo{nullptr, nullptr, 1.0f, 4});
  meshRenderInfo = renderInfo_.data();
  for (uint32_t m = 0; m < image->numMeshes; ++m) {
    FigureMeshRecord& record = *mesh(m);
    FigureMeshRenderInfo& info = renderInfo_[m];
    // 4 with the mesh's strip flag bits ORed in.
    info.primitiveMode = static_cast<uint8_t>(4 | (record.flags & kFigureMeshStrip));
    uint32_t index = 0;
    while (index < materialList_.size() && materialList_[index]->nameHash != record.materialHash) ++index;
    if (index == materialList_.size()) {
      // The hash would be read as a material index later: the mesh gets no shader and is never drawn.
      EngineLog("Error: figure %s: mesh %u names no material (hash 0x%08x); it is not drawn\n", nameOf(this),
                m, record.materialHash);
      continue;
    }
    if (record.paletteSize > kFigureMaxPaletteJoints) {
      EngineLog("Error: figure %s: mesh %u has %u palette joints (at most %u); it is not drawn\n",
                nameOf(this), m, record.paletteSize, kFigureMaxPaletteJoints);
      continue;
    }
    // Only meshes with a palette but no bone influences read that first byte as a joint, so only
    // they are checked.
    if (record.boneInfluences == 0 && record.paletteSize != 0 && !firstIndicesInPalette(record)) {
      EngineLog("Error: figure %s: mesh %u has Indices outside its palette of %u; it is not drawn\n",
                nameOf(this), m, record.paletteSize);
      continue;
    }
    // The record now holds the material's index in place of its hash, in the image the family
    // shares.
    record.materialHash = index;
    const FigureMaterial& material = *materialList_[index];

    tarviShaderDescriptor key;
    // The material's descriptor bytes are the key; skinning, binormals and vertex colour (when any
    // attribute is Color) are set on top.
    std::memcpy(key.GetValue(), material.descriptor, tarviShaderDescriptor::DescSize());
    tarviShaderDescriptor descriptor;
    descriptor.SetValue(key);
    descriptor.SetSkinning(record.boneInfluences, record.paletteSize);
    descriptor.SetCalcBinormal(true);
    const auto* attributes = slotPointer<const VertexAttribute>(record.attributes);
    for (uint32_t a = 0; a < record.numAttributes; ++a) {
      if (attributes[a].id == AttributeColor) descriptor.SetVertexColor(true);
    }
    // The descriptor's hex string names the shader resource, so meshes with equal descriptors
    // share one shader through findOrBuild.
    const std::string name = descriptor.ToHexString();
    info.shader = static_cast<tarviShader*>(findOrBuild(
        name.c_str(), ResourceTypeShader, [&name] { return std::make_unique<tarviShader>(name.c_str()); }));
    if (descriptor.IsMakeShadow()) {
      // The shadow descriptor starts from defaults and takes only the skinning and shadow
      // settings, not the material's.
      tarviShaderDescriptor shadow;
      shadow.SetSkinning(record.boneInfluences, record.paletteSize);
      shadow.SetMakeShadowShader(true, descriptor.IsDepthShadow());
      const std::string shadow_name = shadow.ToHexString();
      info.shadowShader =
          static_cast<tarviShader*>(findOrBuild(shadow_name.c_str(), ResourceTypeShader, [&shadow_name] {
            return std::make_unique<tarviShader>(shadow_name.c_str());
          }));
    }
  }
}

bool tarviFigure::allocatePoseMatrices() {
  // Rounded up to a multiple of four; for example 5 joints give 8 matrices, 384 bytes. With no
  // joints one matrix's space is allocated and none is filled.
  const std::size_t count = (std::size_t{numJoints()} + 3) & ~std::size_t{3};
  void* block = os::AlignedAlloc(std::max<std::size_t>(count, 1) * kPoseMatrixFloats * sizeof(float), 16);
  if (block == nullptr) return false;
  // Frees any earlier pose block, so pose pointers taken from it are stale until
  // linkLightsAndCameras runs again.
  poseBlock_.reset(static_cast<uint8_t*>(block));
  poseMatrices = static_cast<float*>(block);
  fillIdentity(poseMatrices, count);
  MarkTransformDirty();
  return true;
}

void tarviFigure::linkLightsAndCameras(FigureLight* lights, uint32_t num_lights, FigureCamera* cameras,
                                       uint32_t num_cameras) {
  // A light or camera gets the pose matrix of the first joint with its node's name hash, or null
  // when no joint has it; the pointer is valid only while the pose block is.
  auto poseOf = [this](uint32_t node_name_hash) -> const float* {
    const int joint = FindJointIndex(node_name_hash);
    return joint >= 0 ? poseMatrices + static_cast<std::size_t>(joint) * kPoseMatrixFloats : nullptr;
  };
  for (uint32_t i = 0; i < num_lights; ++i) lights[i].poseMatrix = poseOf(lights[i].nodeNameHash);
  for (uint32_t i = 0; i < num_cameras; ++i) cameras[i].poseMatrix = poseOf(cameras[i].nodeNameHash);
}

void tarviFigure::makeAnimators() {
  const FigureImage& view = shared_->view;
  // Animation 0 always takes the base name hash; every later one reads its hash from offset 92 of
  // its block.
  for (uint32_t l = 0; l < image->numAnimations; ++l) {
    uint8_t* block = view.AnimationBlock(l);
    uint32_t hash = BaseAnimationNameHash();
    if (l != 0) std::memcpy(&hash, block + kBlockNameHashOffset, sizeof(hash));
    char name[kAnimationNameCapacity];
    // Named "<resource name>/<hash as signed decimal>", cut to 260 characters; for example hash
    // 0xFFFFFFFF ends in "/-1".
    std::snprintf(name, sizeof(name), "%s/%d", ResourceName() != nullptr ? ResourceName() : "",
                  static_cast<int32_t>(hash));
    const auto earlier = animatorMap.find(hash);
    if (earlier != animatorMap.end()) {
      // Two animations of one name: the later one replaces the earlier, which lets go of its block first.
      earlier->second->SetAnimationBlock(nullptr);
      dropReference(earlier->second);
      animatorMap.erase(earlier);
    }
    // The extent is clamped to what 32 bits hold.
    const std::size_t extent =
        std::min<std::size_t>(view.AnimationBlockExtent(l), std::numeric_limits<uint32_t>::max());
    EnterAnimator(hash, std::make_unique<tarviAnimator>(name, block, 1, static_cast<uint32_t>(extent)));
  }
}

// Marks the figure initialized once; later calls do nothing.
void tarviFigure::Initialize() {
  if (!IsInitializeEnd()) InitializeSuccess();
}

// Clone(false) does the base clone and marks it initialized; Clone(true) fills the instance from
// the original's build and does nothing more until releaseInstanceData clears cloneFilled_.
void tarviFigure::Clone(bool copy_built) {
  if (!copy_built) {
    tarviFigureBase::Clone(false);
    InitializeSuccess();
    return;
  }
  if (cloneFilled_) return;  // filled already: every later wait for the build lands here
  auto* original = static_cast<tarviFigure*>(Original());
  // The original must have built, and a figure cannot fill from itself.
  if (original == nullptr || original == this || original->shared_ == nullptr || original->image == nullptr) {
    SetError(ResourceErrorCloneFailed);
    return;
  }
  tarviFigureBase::Clone(true);
  shared_ = original->shared_;
  const FigureImage& view = shared_->view;

  // The header is copied so this clone can redirect its material, skeleton, light, camera and mesh
  // slots without touching the shared header; the block is kFigureHeaderCopySize, zeroed past the
  // header.
  headerCopy_.reset(allocateZeroed(kFigureHeaderCopySize));
  std::memcpy(headerCopy_.get(), original->image, sizeof(FigureHeader));
  image = reinterpret_cast<FigureHeader*>(headerCopy_.get());

  // Materials: one block for all records; a record's last entry may end 8 bytes past the last stride.
  materialList_.assign(image->numMaterials, nullptr);
  if (image->numMaterials != 0) {
    const uint8_t* first = reinterpret_cast<const uint8_t*>(original->materials[0]);
    // Bytes from the first record to the image's end; the copy reads no further, and the rest of
    // the block stays zero.
    const std::size_t available = static_cast<std::size_t>(view.Base() + view.Size() - first);
    const std::size_t bytes =
        view.MaterialAreaSize() + sizeof(FigureMaterialParam::nameHash) + sizeof(FigureMaterialParam::type);
    materialCopy_.reset(allocateZeroed(bytes));
    std::memcpy(materialCopy_.get(), first, std::min(bytes, available));
    for (uint32_t k = 0; k < image->numMaterials; ++k) {
      const auto* source = reinterpret_cast<const uint8_t*>(original->materials[k]);
      // Each record keeps its offset from the first one, so its copy sits at the same distance
      // into materialCopy_.
      materialList_[k] = reinterpret_cast<FigureMaterial*>(materialCopy_.get() + (source - first));
      for (uint32_t p = 0; p < materialList_[k]->numParams; ++p) {
        const FigureMaterialParam& entry = materialList_[k]->Entries()[p];
        // The copied sampler entries still name the original's textures; each gets a reference of
        // this clone's, which releaseInstanceData drops.
        if (isSamplerWithTexture(entry)) entry.value.sampler.texture->IncReference();
      }
    }
    image->materials = slotOf(materialCopy_.get());
  }
  materials = materialList_.data();

  // The copied shader pointers get references of this clone's in the same way.
  renderInfo_ = original->renderInfo_;
  for (FigureMeshRenderInfo& info : renderInfo_) {
    if (info.shader != nullptr) info.shader->IncReference();
    if (info.shadowShader != nullptr) info.shadowShader->IncReference();
  }
  meshRenderInfo = renderInfo_.data();

  // Copied only when the flags ask for it; the header's slot then names the copy as well.
  if ((cloneCopyFlags & kFigureCloneCopiesSkeleton) != 0 && original->skeletonBlob != nullptr) {
    const std::size_t extent = view.SkeletonBlobExtent();
    skeletonCopy_.reset(allocateZeroed(extent));
    std::memcpy(skeletonCopy_.get(), original->skeletonBlob, extent);
    skeletonBlob = skeletonCopy_.get();
    image->skeletonBlob = slotOf(skeletonBlob);
    SkeletonBlobChanged();
  }
  // A clone has its own pose matrices; failing here throws rather than setting an error.
  if (!allocatePoseMatrices()) throw std::bad_alloc();

  // The header's counts apply only when the slot is non-zero.
  lightCopy_.assign(slotPointer<FigureLight>(image->lights),
                    slotPointer<FigureLight>(image->lights) + (image->lights != 0 ? image->numLights : 0));
  cameraCopy_.assign(
      slotPointer<FigureCamera>(image->cameras),
      slotPointer<FigureCamera>(image->cameras) + (image->cameras != 0 ? image->numCameras : 0));
  // The clone's header names its own copies, and only those are linked to its pose matrices; the
  // shared image's lights and cameras stay linked to the original's.
  image->lights = lightCopy_.empty() ? 0 : slotOf(lightCopy_.data());
  image->cameras = cameraCopy_.empty() ? 0 : slotOf(cameraCopy_.data());
  linkLightsAndCameras(lightCopy_.data(), static_cast<uint32_t>(lightCopy_.size()), cameraCopy_.data(),
                       static_cast<uint32_t>(cameraCopy_.size()));

  if ((cloneCopyFlags & kFigureCloneCopiesMeshes) != 0 && image->numMeshes != 0) {
    // The area is copied whole and every non-zero address slot is moved by the distance between
    // the two areas; for example with the area at 0x1000 and the copy at 0x9000, a vertices slot
    // of 0x1200 becomes 0x9200. The clone then has its own buffer records.
    const uint8_t* area = view.MeshArea();
    const std::size_t bytes = view.MeshAreaSize();
    meshCopy_.reset(allocateZeroed(bytes));
    std::memcpy(meshCopy_.get(), area, bytes);
    const uint64_t from = slotOf(area);
    const uint64_t to = slotOf(meshCopy_.get());
    image->meshes = image->meshes - from + to;
    for (uint32_t m = 0; m < image->numMeshes; ++m) {
      FigureMeshRecord& record = *mesh(m);
      for (uint64_t* slot : {&record.vertices, &record.indices, &record.palette, &record.attributes}) {
        if (*slot != 0) *slot = *slot - from + to;
      }
    }
    ownMeshBuffers_.assign(image->numMeshes, FigureMeshBuffers{});
    meshBuffers = ownMeshBuffers_.data();
  } else {
    // Without a mesh copy the clone draws from the family's buffers.
    meshBuffers = shared_->meshBuffers.data();
  }
  cloneFilled_ = true;
  BuildSuccess();
}

// An original just re-initializes; a clone restores its original first, then drops its instance
// data (which clears cloneFilled_) and refills with Clone(true) before Clone(false).
bool tarviFigure::Restore() {
  if (IsOriginal()) {
    Initialize();
    return true;
  }
  tarviResource* original = Original();
  if (original == nullptr) return true;  // nothing to fill from: the clone keeps what it has
  original->Restore();
  releaseInstanceData();
  Clone(true);
  Clone(false);
  return true;
}

// A clone that shares the family's buffers leaves them to the original.
bool tarviFigure::Release() {
  // Only the original deletes the family's buffers; each instance deletes its own.
  if (IsOriginal() && shared_ != nullptr) {
    DeleteMeshBuffers(shared_->meshBuffers.data(), shared_->meshBuffers.size());
  }
  DeleteMeshBuffers(ownMeshBuffers_.data(), ownMeshBuffers_.size());
  Uninitialize();
  return true;
}

// Only animators whose block lies inside the shared image are detached; those with blocks
// elsewhere keep them.
void tarviFigure::detachAnimationBlocks() {
  if (shared_ == nullptr) return;
  const uint8_t* begin = shared_->view.Base();
  const uint8_t* end = begin + shared_->view.Size();
  for (auto& [hash, animator] : animatorMap) {
    if (animator == nullptr) continue;
    const auto* block = static_cast<const uint8_t*>(animator->block);
    if (block >= begin && block < end) animator->SetAnimationBlock(nullptr);
  }
}

// Drops every reference this instance took and clears the pointer behind it, so a second call
// finds nothing to drop. For the original the cleared sampler entries are in the shared image
// itself; for a clone they are in materialCopy_.
void tarviFigure::releaseInstanceData() {
  for (FigureMaterial* material : materialList_) {
    for (uint32_t p = 0; p < material->numParams; ++p) {
      FigureMaterialParam& entry = material->Entries()[p];
      if (!isSamplerWithTexture(entry)) continue;
      dropReference(entry.value.sampler.texture);
      entry.value.sampler.texture = nullptr;
    }
  }
  materialList_.clear();
  materials = nullptr;
  for (FigureMeshRenderInfo& info : renderInfo_) {
    dropReference(info.shader);
    dropReference(info.shadowShader);
  }
  renderInfo_.clear();
  meshRenderInfo = nullptr;

  // Lights and cameras of the image point at this instance's pose matrices no longer.
  if (image != nullptr && headerCopy_ == nullptr) {
    for (uint32_t i = 0; i < image->numLights && image->lights != 0; ++i) {
      slotPointer<FigureLight>(image->lights)[i].poseMatrix = nullptr;
    }
    for (uint32_t i = 0; i < image->numCameras && image->cameras != 0; ++i) {
      slotPointer<FigureCamera>(image->cameras)[i].poseMatrix = nullptr;
    }
  }
  poseMatrices = nullptr;
  poseBlock_.reset();
  ResetState(PoseValid);

  DeleteMeshBuffers(ownMeshBuffers_.data(), ownMeshBuffers_.size());
  ownMeshBuffers_.clear();
  meshBuffers = nullptr;
  // skeletonBlob is cleared only when it points into this instance's copy.
  if (skeletonCopy_ != nullptr && skeletonBlob == skeletonCopy_.get()) {
    skeletonBlob = nullptr;
    SkeletonBlobChanged();
  }
  skeletonCopy_.reset();
  meshCopy_.reset();
  materialCopy_.reset();
  lightCopy_.clear();
  cameraCopy_.clear();
  // A clone's image pointed into headerCopy_; the original keeps its image pointer until
  // dropImage.
  if (headerCopy_ != nullptr) image = nullptr;
  headerCopy_.reset();
  // Lets the next Clone(true) fill again.
  cloneFilled_ = false;
}

}  // namespace tarvi
