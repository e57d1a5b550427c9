// The editable figure's figure-image reader: an image checked and relocated by FigureImage converted into
// editable records (materials with their textures, texture sources, meshes in default float attributes,
// skeleton, inverse binds, animations decoded frame by frame).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "animation/animation_block.h"
#include "animation/frame_set_decoder.h"
#include "base/engine_log.h"
#include "platform/gl/gl_enums.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/figure/figure_image.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

// Frees the loaded file buffer through os::AlignedFree; the unique_ptr in LoadFigureImage runs it
// on every return, success included, so what the figure keeps must not point into the buffer.
struct AlignedFreeDeleter {
  void operator()(void* block) const { os::AlignedFree(block); }
};

// Everything a load makes, held until it is handed to the figure in one step; what is still held when the
// load fails is released (texture references dropped, records freed).
struct Staging {
  // Pushed in image order, so staging.materials[k] is material k when the figure takes them over.
  std::vector<FigureMaterial*> materials;
  // One entry per reference TextureReference added; cleared at handover, after which the
  // references belong to the figure's material entries and the destructor must not drop them.
  std::vector<tarviResource*> textureReferences;
  // Each mesh is pushed right after its calloc and before ConvertMesh, so a half-converted mesh is
  // still freed.
  std::vector<EditableMesh*> meshes;

  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  // Releases only what is still listed: a successful load clears all three lists after moving
  // their contents to the figure, so this cleans up only after a failed load.
  ~Staging() {
    for (tarviResource* texture : textureReferences) texture->DecReference();
    for (FigureMaterial* material : materials) std::free(material);
    for (EditableMesh* mesh : meshes) FreeMesh(mesh);
  }
  // The mesh came from calloc, so any buffer ConvertMesh had not reached yet is still null and
  // freeing it does nothing.
  static void FreeMesh(EditableMesh* mesh) {
    if (mesh == nullptr) return;
    std::free(mesh->attributes);
    std::free(mesh->vertices);
    std::free(mesh->jointIndices);
    std::free(mesh->indices);
    std::free(mesh->palette);
    std::free(mesh);
  }
};

// The texture named name, with one reference added: the registered one, else a new one registered and
// built now. Null when none can be had, and (logged) when the name, carrying an extension of its own, names
// a registered resource that is not a texture (a mounted database file, a shader): drawing would wait on it
// as a texture forever.
tarviResource* TextureReference(const char* name) {
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr) return nullptr;
  // Instance 1 of the name; a found texture gets a reference of its own for the figure, which the
  // caller lists in textureReferences so a failed load gives it back.
  if (tarviResource* texture = manager->FindResource(name, ResourceTypeTexture, 1)) {
    if (texture->ResourceType() != ResourceTypeTexture) {
      EngineLog("LoadFigureImage : texture %s names a resource that is not a texture; drawn white\n", name);
      return nullptr;
    }
    texture->IncReference();
    return texture;
  }
  // A texture made here holds the one reference AddResource gives it: the figure's.
  auto made = std::make_unique<tarviTexture>(name);
  if (!manager->AddResource(made.get())) return nullptr;
  tarviResource* texture = made.release();
  // Built at once, on the calling thread.
  texture->Build();
  return texture;
}

// One component of an image attribute as a float: UNSIGNED_BYTE / 255, SHORT / 32767, FLOAT, HALF_FLOAT;
// 0 for any other type.
float ImageComponent(const uint8_t* attribute, uint32_t type, uint32_t c) {
  // c counts components, so the byte offset grows by the element width: 1 for UNSIGNED_BYTE, 2 for
  // SHORT and HALF_FLOAT, 4 for FLOAT. For example an UNSIGNED_BYTE of 51 gives 0.2 and a SHORT of
  // -16384 gives about -0.5.
  switch (type) {
    case kGlUnsignedByte:
      return static_cast<float>(attribute[c]) / 255.0f;
    case kGlShort:
      return static_cast<float>(static_cast<int16_t>(ReadImageField<uint16_t>(attribute + 2 * c))) / 32767.0f;
    case kGlFloat:
      return ReadImageField<float>(attribute + 4 * c);
    case kGlHalfFloat:
      return HalfToFloat(ReadImageField<uint16_t>(attribute + 2 * c));
    default:
      return 0.0f;
  }
}

// The triangles a strip draws: window i is (s[i], s[i+1], s[i+2]), odd windows with their first two
// indices swapped to keep the winding; degenerate windows are dropped.
std::vector<uint32_t> UnrollStrip(const std::vector<uint32_t>& strip) {
  // Parity follows i, not the count of triangles kept, so skipping a degenerate window does not
  // flip the winding of the ones after it. For example {0, 1, 2, 3} gives (0, 1, 2) and (2, 1, 3),
  // {0, 1, 1, 2} gives nothing, and fewer than three indices give an empty list.
  std::vector<uint32_t> triangles;
  for (std::size_t i = 0; i + 2 < strip.size(); ++i) {
    uint32_t a = strip[i], b = strip[i + 1];
    const uint32_t c = strip[i + 2];
    if (a == b || b == c || a == c) continue;
    if (i % 2 == 1) std::swap(a, b);
    triangles.insert(triangles.end(), {a, b, c});
  }
  return triangles;
}

// Converts mesh record m of the image; false with the reason when its converted form cannot be held.
bool ConvertMesh(const FigureMeshRecord& record, EditableMesh* mesh, std::string* error) {
  // The record's fields hold addresses inside the relocated image.
  const auto* imageAttributes = reinterpret_cast<const VertexAttribute*>(record.attributes);
  const auto* palette = reinterpret_cast<const uint8_t*>(record.palette);
  mesh->nameHash = record.nameHash;
  mesh->materialHash = record.materialHash;
  mesh->numAttributes = record.numAttributes;
  // At least one element, so a mesh without attributes still gets a non-null block and a null
  // result means only a failed allocation.
  mesh->attributes =
      static_cast<VertexAttribute*>(std::calloc(std::max<std::size_t>(record.numAttributes, 1), 8));
  if (mesh->attributes == nullptr) return *error = "no memory for attributes", false;
  uint64_t stride = 0;
  // Each attribute takes the default form for its id and is packed in image order; offsets and
  // stride count 32-bit words, each attribute rounded up to whole words. For example a 12-byte
  // default followed by a 6-byte one gives offsets 0 and 3 and a stride of 5.
  for (uint32_t i = 0; i < record.numAttributes; ++i) {
    VertexAttribute a;
    // Copied out rather than read in place, so the image's attribute array needs no particular
    // alignment.
    std::memcpy(&a, imageAttributes + i, sizeof a);
    mesh->attributes[i] = DefaultVertexAttribute(a.id);
    mesh->attributes[i].offset = static_cast<uint16_t>(stride);
    stride += (VertexAttributeSize(mesh->attributes[i]) + 3) / 4;
  }
  mesh->stride = static_cast<uint32_t>(stride);
  mesh->numVertices = record.numVertices;
  // The stride is in words, so the bytes are vertices x stride x 4; for example 1000 vertices of
  // stride 12 give 48000 bytes. Joint indices take four 32-bit words (16 bytes) per vertex
  // whatever the influence count.
  const uint64_t vertexBytes = uint64_t{record.numVertices} * stride * 4;
  const uint64_t jointBytes = uint64_t{record.numVertices} * 16;
  if (vertexBytes > 0xFFFFFFFFu || jointBytes > 0xFFFFFFFFu)
    return *error = "mesh of " + std::to_string(record.numVertices) + " vertices passes 4 GB converted",
           false;
  mesh->vertexBytes = static_cast<uint32_t>(vertexBytes);
  mesh->jointIndexBytes = static_cast<uint32_t>(jointBytes);
  // Both at least one byte, so a mesh of no vertices still passes the null check below.
  mesh->vertices = static_cast<uint32_t*>(std::malloc(std::max<uint64_t>(vertexBytes, 1)));
  mesh->jointIndices = static_cast<uint32_t*>(std::malloc(std::max<uint64_t>(jointBytes, 1)));
  if (mesh->vertices == nullptr || mesh->jointIndices == nullptr)
    return *error = "no memory for vertices", false;
  // Every byte is set to 0xFF, so joint slots the loop below leaves unwritten (those past
  // boneInfluences) read as all-ones words.
  std::memset(mesh->jointIndices, 0xFF, static_cast<std::size_t>(jointBytes));

  const auto* source = reinterpret_cast<const uint8_t*>(record.vertices);
  for (uint32_t v = 0; v < record.numVertices; ++v) {
    // The image's stride is in bytes, the converted one in words.
    const uint8_t* vertex = source + uint64_t{v} * record.stride;
    uint32_t* words = mesh->vertices + uint64_t{v} * stride;
    for (uint32_t i = 0; i < record.numAttributes; ++i) {
      VertexAttribute image;
      std::memcpy(&image, imageAttributes + i, sizeof image);
      const VertexAttribute& def = mesh->attributes[i];
      const uint8_t* at = vertex + image.offset;
      uint32_t* out = words + def.offset;
      // An Indices byte is a palette position: the joint it stands for, read from the image
      // palette's 32-bit entries, goes to jointIndices, while the vertex words keep the position
      // itself. For example byte 2 with palette {5, 9, 14} stores 14 in jointIndices and 2 in the
      // word; PrepareSkinPalette later rewrites the words from jointIndices.
      if (image.id == AttributeIndices) {
        for (uint32_t s = 0; s < record.boneInfluences; ++s)
          mesh->jointIndices[4 * uint64_t{v} + s] = ReadImageField<uint32_t>(palette + 4 * uint32_t{at[s]});
        for (uint32_t c = 0; c < def.components; ++c) out[c] = c < image.components ? at[c] : kJointIndexNone;
        continue;
      }
      for (uint32_t c = 0; c < def.components; ++c) {
        // Components the image lacks read as GL reads them: (0, 0, 0, 1).
        const float value = c < image.components ? ImageComponent(at, image.type, c) : (c == 3 ? 1.0f : 0.0f);
        std::memcpy(out + c, &value, 4);
      }
    }
  }

  // Indices, widened to 32 bits; a strip becomes the triangles it draws.
  const uint32_t indexSize = FigureIndexSize(record.numVertices);
  const auto* indices = reinterpret_cast<const uint8_t*>(record.indices);
  std::vector<uint32_t> list(record.numIndices);
  for (uint32_t i = 0; i < record.numIndices; ++i)
    list[i] = indexSize == 2 ? ReadImageField<uint16_t>(indices + 2 * uint64_t{i})
                             : ReadImageField<uint32_t>(indices + 4 * uint64_t{i});
  if ((record.flags & kFigureMeshStrip) != 0) list = UnrollStrip(list);
  // Trailing indices that make no whole triangle are dropped; each kept triangle takes 12 bytes.
  const uint64_t triangles = list.size() / 3;
  if (12 * triangles > 0xFFFFFFFFu) return *error = "index data passes 4 GB converted", false;
  mesh->numTriangles = static_cast<uint32_t>(triangles);
  mesh->indexBytes = static_cast<uint32_t>(12 * triangles);
  // At least one byte, so a mesh with no triangles still gets a non-null block.
  mesh->indices = std::malloc(std::max<uint64_t>(12 * triangles, 1));
  if (mesh->indices == nullptr) return *error = "no memory for indices", false;
  if (triangles != 0) std::memcpy(mesh->indices, list.data(), static_cast<std::size_t>(12 * triangles));
  // The data are now 32-bit and a triangle list (a strip was unrolled above), so the mode is 4,
  // GL_TRIANGLES.
  mesh->indexSize = 4;
  mesh->primitiveMode = 4;

  mesh->imageFlag = (record.flags & kFigureMeshImageFlag) != 0 ? 1 : 0;
  mesh->paletteContiguous = (record.flags & kFigureMeshContiguousPalette) != 0 ? 1 : 0;
  // The image's palette and its contiguity flag are taken as they stand; PrepareSkinPalette
  // recomputes both.
  mesh->numPaletteJoints = record.paletteSize;
  if (record.paletteSize > 0) {
    mesh->palette = static_cast<uint32_t*>(std::malloc(4 * std::size_t{record.paletteSize}));
    if (mesh->palette == nullptr) return *error = "no memory for the palette", false;
    std::memcpy(mesh->palette, palette, 4 * std::size_t{record.paletteSize});
  }
  mesh->boneInfluences = record.boneInfluences;
  mesh->gpuRecordIndex = -1;
  mesh->alpha = 1.0f;
  return true;
}

}  // namespace

// Nothing reaches the figure until every part has converted; a failure on the way returns false
// and Staging releases what was made. On success, materials, texture sources, meshes and clip
// animations are appended to the figure's lists, while skeleton, inverse binds and base animation
// are replaced.
bool tarviEditableFigure::LoadFigureImage(const char* path) {
  tarviResourceManager* manager = tarviResourceManager::Instance();
  // These early returns set no error; fail below both logs and calls SetError.
  if (manager == nullptr || path == nullptr) return false;
  void* buffer = nullptr;
  unsigned size = 0;
  const ResourceError loaded = manager->LoadFile(path, &buffer, &size, kFigureImageAlignment);
  std::unique_ptr<void, AlignedFreeDeleter> block(buffer);
  if (loaded != ResourceErrorNone) return false;

  // Used as return fail(...), so Staging's destructor runs right after it.
  auto fail = [&](ResourceError code, const std::string& reason) {
    EngineLog("Error: %s: %s\n", path, reason.c_str());
    SetError(code);
    return false;
  };
  FigureImage image;
  std::string reason;
  const ResourceError checked =
      FigureImage::Relocate(static_cast<uint8_t*>(block.get()), size, &image, &reason);
  if (checked != ResourceErrorNone) return fail(checked, reason);
  const FigureHeader& header = *image.Header();

  Staging staging;
  // Materials: the image record's stride copied into a record of 48 + 24 x entries, the rest zeroed. The
  // drawn flag is cleared: no shader reference comes with an image.
  for (uint32_t k = 0; k < header.numMaterials; ++k) {
    const FigureMaterial* source = image.Material(k);
    const std::size_t entries = source->NumEntries();
    auto* record = static_cast<FigureMaterial*>(std::calloc(1, FigureMaterial::RecordSize(entries)));
    if (record == nullptr) return fail(ResourceErrorNoMemory, "no memory for material " + std::to_string(k));
    staging.materials.push_back(record);
    std::memcpy(record, source, image.MaterialRecordBytes(k));
    record->flags = static_cast<uint8_t>(record->flags & ~kMaterialFlagDrawn);
    for (int i = 0; i < record->numParams; ++i) {
      FigureMaterialParam& entry = record->Entries()[i];
      if (entry.type != MaterialParamSampler) continue;
      // The sampler's textureSourceIndex counts textures, and TextureNameIndex turns it into a
      // string index.
      const char* name = image.String(image.TextureNameIndex(entry.value.sampler.textureSourceIndex));
      // A null texture stays in the entry; only references actually taken are listed for release.
      entry.value.sampler.texture = TextureReference(name);
      if (entry.value.sampler.texture != nullptr)
        staging.textureReferences.push_back(entry.value.sampler.texture);
      entry.value.sampler.textureUnit = 0xFFFF;
    }
  }
  // Meshes.
  for (uint32_t m = 0; m < header.numMeshes; ++m) {
    // calloc leaves every pointer null, which FreeMesh relies on if ConvertMesh stops partway.
    auto* mesh = static_cast<EditableMesh*>(std::calloc(1, sizeof(EditableMesh)));
    if (mesh == nullptr) return fail(ResourceErrorNoMemory, "no memory for mesh " + std::to_string(m));
    staging.meshes.push_back(mesh);
    if (!ConvertMesh(*image.Mesh(m), mesh, &reason))
      return fail(ResourceErrorInvalidFormat, "mesh " + std::to_string(m) + ": " + reason);
  }
  // Skeleton.
  const uint32_t J = image.NumJoints();
  auto newSkeleton = std::make_unique<EditableSkeleton>();
  newSkeleton->dirty = 1;
  newSkeleton->numJoints = J;
  const SkeletonBlobView blob(image.SkeletonBlob());
  // The scale-compensation bit: bit 15 of a joint's ParentIndices word, or of its parent word in the
  // hierarchy (where this engine's blob writer keeps it); a root's word 0xFFFF carries none.
  std::vector<bool> noScale(J, false);
  // pair[0] is the joint and pair[1] its parent word; pairs naming no joint of the skeleton are
  // skipped.
  for (int e = 0; e < blob.NumHierarchyEntries(); ++e) {
    const SimdHierarchyEntry& entry = blob.Hierarchy()[e];
    for (const auto& pair : entry.pairs) {
      if (pair[0] < J && pair[1] != 0xFFFF && (pair[1] & kParentNoScaleCompensation) != 0)
        noScale[pair[0]] = true;
    }
  }
  // Each inverse bind is 48 bytes, the twelve floats of a 3 x 4 matrix.
  std::vector<Mat<3, 4>> binds(J);
  for (uint32_t j = 0; j < J; ++j) {
    // The low 15 bits name the parent and bit 15 is the scale-compensation flag; 0xFFFF marks a
    // root. For example 0x8003 gives parent 3 without scale compensation, and 0xFFFF gives -1 with
    // the flag clear.
    const uint16_t word = blob.ParentWord(static_cast<int>(j));
    newSkeleton->parents.push_back(word == 0xFFFF ? -1 : word & 0x7FFF);
    newSkeleton->basePose.push_back(blob.BasePose()[j]);
    newSkeleton->noScaleCompensation.push_back(noScale[j] || (word != 0xFFFF && (word & 0x8000) != 0));
    newSkeleton->jointNames.emplace_back(image.String(image.JointNameIndex(j)));
    newSkeleton->jointNameHashes.push_back(blob.JointNameHash(static_cast<int>(j)));
    std::memcpy(binds[j].P(), image.InverseBindMatrix(j), 48);
  }
  // Animations.
  std::unique_ptr<EditableAnimation> base;
  std::vector<std::unique_ptr<EditableAnimation>> clips;
  std::vector<std::string> clipNames;
  // Block 0 becomes the base animation and takes no name; every later block becomes a clip named
  // from the image. One block that cannot be decoded fails the whole load.
  for (uint32_t a = 0; a < header.numAnimations; ++a) {
    auto animation =
        LoadAnimationBlock(image.AnimationBlock(a), image.AnimationBlockExtent(a), newSkeleton.get());
    if (!animation)
      return fail(ResourceErrorInvalidFormat, "animation " + std::to_string(a) + " cannot be decoded");
    if (a == 0) {
      base = std::move(animation);
    } else {
      clips.push_back(std::move(animation));
      clipNames.emplace_back(image.String(image.AnimationNameIndex(a)));
    }
  }

  // Everything converted: the figure takes it.
  for (uint32_t k = 0; k < header.numMaterials; ++k) {
    materials.push_back(staging.materials[k]);
    materialNames.emplace_back(image.String(image.MaterialNameIndex(k)));
  }
  staging.materials.clear();
  staging.textureReferences.clear();
  for (uint32_t t = 0; t < header.numTextures; ++t) {
    TextureSource source{};
    // The source struct is zeroed and at most size - 1 bytes are copied, so the path stays
    // NUL-terminated; a longer name is cut short.
    std::strncpy(source.path, image.String(image.TextureNameIndex(t)), sizeof source.path - 1);
    textureSources.push_back(source);
  }
  for (uint32_t m = 0; m < header.numMeshes; ++m) {
    meshes.push_back(staging.meshes[m]);
    meshNames.emplace_back(image.String(image.MeshNameIndex(m)));
  }
  staging.meshes.clear();
  skeleton = std::move(newSkeleton);
  inverseBindMatrices = std::move(binds);
  baseAnimation = std::move(base);
  // Clips and their names are appended in the same order, so animations and animationNames stay
  // paired.
  for (std::size_t i = 0; i < clips.size(); ++i) {
    animations.push_back(std::move(clips[i]));
    animationNames.push_back(std::move(clipNames[i]));
  }
  return true;
}

// Each frame is decompressed in full into a pose that starts from the skeleton's base pose, and
// keys are kept only for the channel kinds a table lists for the joint. Header fields sit at fixed
// byte offsets: end time at 4, the float whose reciprocal is the key spacing at 8, header size at
// 12, frame count at 16, frame-set count at 18, the seven table counts from 22, and two
// self-relative offsets at 48 and 52.
std::unique_ptr<EditableAnimation> tarviEditableFigure::LoadAnimationBlock(const uint8_t* block,
                                                                           std::size_t extent,
                                                                           const EditableSkeleton* skeleton) {
  if (block == nullptr || skeleton == nullptr || extent < sizeof(AnimationBlockHeader)) return nullptr;
  const uint32_t headerSize = ReadImageField<uint16_t>(block + 12);
  if (headerSize < sizeof(AnimationBlockHeader) || headerSize > extent) return nullptr;
  auto animation = std::make_unique<EditableAnimation>();
  animation->dirty = 1;
  animation->startTime = 0.0f;
  animation->endTime = ReadImageField<float>(block + 4);
  // For example 30 at offset 8 gives a period of 1/30, so frame 15 is keyed at time 0.5.
  animation->period = 1.0f / ReadImageField<float>(block + 8);
  animation->numFrames = ReadImageField<uint16_t>(block + 16);
  const uint32_t J = skeleton->numJoints;
  // One track per skeleton joint, named by the joint's hash (0 past the hash list) and at full
  // weight.
  animation->jointTracks.resize(J);
  for (uint32_t j = 0; j < J; ++j) {
    animation->jointTracks[j].jointNameHash =
        j < skeleton->jointNameHashes.size() ? skeleton->jointNameHashes[j] : 0;
    animation->jointTracks[j].weight = 1.0f;
  }

  // Channel index tables: constant R (padded to 8 entries), T, S, U, animated R, T, S (padded to 4).
  struct Table {
    uint64_t start;
    uint32_t count;
  };
  Table tables[7];
  uint64_t cursor = sizeof(AnimationBlockHeader);
  // The tables of 16-bit joint numbers lie back to back after the header struct, each padded to
  // whole groups. For example a count of 5 takes 16 bytes in table 0 (8 entries) and 16 in table
  // 1; a count of 3 takes 16 bytes in table 0 and 8 elsewhere.
  for (int t = 0; t < 7; ++t) {
    const uint32_t count = ReadImageField<uint16_t>(block + 22 + 2 * t);
    tables[t] = {cursor, count};
    cursor += 2 * ((uint64_t{count} + (t == 0 ? 7 : 3)) / (t == 0 ? 8 : 4) * (t == 0 ? 8 : 4));
  }
  // All tables must lie inside the header.
  if (cursor > headerSize) return nullptr;
  // Which channel kinds (0 rotation, 1 translation, 2 scale) of which joints the block lists.
  std::vector<uint8_t> listed(J, 0);
  // Table 3 names no channel kind and is only skipped over; a constant and an animated table set
  // the same bit, so a constant channel still gets a key every frame.
  constexpr int kKindOfTable[7] = {0, 1, 2, -1, 0, 1, 2};
  for (int t = 0; t < 7; ++t) {
    if (kKindOfTable[t] < 0) continue;
    for (uint32_t i = 0; i < tables[t].count; ++i) {
      const uint32_t joint = ReadImageField<uint16_t>(block + tables[t].start + 2 * i);
      if (joint < J) listed[joint] = static_cast<uint8_t>(listed[joint] | (1u << kKindOfTable[t]));
    }
  }

  const uint32_t sets = ReadImageField<uint16_t>(block + 18);
  // Each offset counts from its own field: dma entries are 8 bytes (transfer size at +2, data
  // offset at +4) and info entries 4 bytes (first frame at +0, then the value that bounds the
  // frame within the set at +2).
  const uint64_t dma = 48 + uint64_t{ReadImageField<uint32_t>(block + 48)},
                 info = 52 + uint64_t{ReadImageField<uint32_t>(block + 52)};
  // The entry arrays are checked only when there are sets; with none, no entry is read.
  if (sets > 0 && (dma + 8 * uint64_t{sets} > headerSize || info + 4 * uint64_t{sets} > headerSize))
    return nullptr;
  std::vector<Joint> pose(J);
  for (int32_t f = 0; f < animation->numFrames; ++f) {
    const uint32_t frame = static_cast<uint32_t>(f);
    uint32_t set = 0, first = 0, intra = 0;
    float fraction = 0.0f;
    // The set is the first one before the last whose first frame plus its +2 value reaches the
    // frame; past all of them the second to last is used at fraction 1. For example with entries
    // (0, 10), (10, 10), (20, 0), frame 5 uses set 0, frame 15 set 1, and frame 25 set 1 at
    // fraction 1. With one set it is set 0 at fraction 0.
    if (sets >= 2) {
      bool found = false;
      for (uint32_t s = 0; s + 1 < sets && !found; ++s) {
        if (uint32_t{ReadImageField<uint16_t>(block + info + 4 * s)}
                + ReadImageField<uint16_t>(block + info + 4 * s + 2)
            >= frame) {
          set = s;
          found = true;
        }
      }
      if (!found) {
        set = sets - 2;
        fraction = 1.0f;
      }
    }
    const uint8_t* frameSet = block;
    std::size_t frameSetSize = 0;
    if (sets >= 1) {
      first = ReadImageField<uint16_t>(block + info + 4 * set);
      intra = ReadImageField<uint16_t>(block + info + 4 * set + 2);
      const uint64_t offset = ReadImageField<uint32_t>(block + dma + 8 * set + 4),
                     transfer = ReadImageField<uint16_t>(block + dma + 8 * set + 2);
      // A set whose data would pass the block's extent is not used: the decoder then gets the
      // block start with size 0.
      if (offset + transfer <= extent) {
        frameSet = block + offset;
        frameSetSize = static_cast<std::size_t>(transfer);
      }
    }
    // The frame within its set, clamped to 0..intra; for example first 10 and intra 10 give 5 for
    // frame 15 and 10 for frame 25.
    const uint32_t local = frame > first ? std::min(frame - first, intra) : 0;
    // Reset every frame, so whatever the decoder leaves untouched reads as the skeleton's base
    // pose, or a default joint past its list.
    for (uint32_t j = 0; j < J; ++j)
      pose[j] = j < skeleton->basePose.size() ? skeleton->basePose[j] : Joint();
    DecompressFrameSet(pose.data(), nullptr, block, frameSet, frameSetSize, intra, local, fraction);
    const float t = static_cast<float>(f) * animation->period;
    for (uint32_t j = 0; j < J; ++j) {
      // A joint's floats 0-3 become rotation keys, 4-7 translation keys and 8-11 scale keys.
      const float* p = pose[j].P();
      JointTrack& track = animation->jointTracks[j];
      if ((listed[j] & 1) != 0) track.rotationKeys.push_back(AnimKey{t, p[0], p[1], p[2], p[3]});
      if ((listed[j] & 2) != 0) track.translationKeys.push_back(AnimKey{t, p[4], p[5], p[6], p[7]});
      if ((listed[j] & 4) != 0) track.scaleKeys.push_back(AnimKey{t, p[8], p[9], p[10], p[11]});
    }
  }
  return animation;
}

}  // namespace tarvi
