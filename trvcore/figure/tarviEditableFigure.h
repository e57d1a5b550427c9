// The editable figure: the engine's figure in a form that tools change (meshes with interleaved vertices,
// material records made from shader descriptors, texture paths, an editable skeleton, key-list animations,
// inverse-bind matrices, lights and cameras), with the records the loaders, the animation compiler and the
// runtime share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "animation/animation_compiler.h"
#include "animation/editable_animation.h"
#include "animation/label_writer.h"
#include "base/math_types.h"
#include "base/no_index.h"
#include "platform/gl/gl_enums.h"
#include "trvcore/figure/tarviFigureBase.h"
#include "trvcore/render/render_state_ids.h"
#include "trvcore/render/shader_interface.h"

namespace tarvi {

class tarviShader;
class tarviShaderDescriptor;

// ---- Material records ----

// The number of 32-bit words a material stores for render state id (220-238); 0 for any other id.
int RenderStateValueWords(uint32_t id);

// Bits of FigureMaterial::flags.
inline constexpr uint8_t kMaterialFlagSkinning = 0x01;
inline constexpr uint8_t kMaterialFlagMakeShadow = 0x02;
inline constexpr uint8_t kMaterialFlagDrawn = 0x10;  // the material holds a reference on its shader
// Passes of FigureMaterial::pass.
inline constexpr uint8_t kMaterialPassOpaque = 2;
inline constexpr uint8_t kMaterialPassTransparent = 4;

// Drawing rules both figures share. The render context's pass number of the shadow pass.
inline constexpr uint32_t kFigureShadowPass = 1;
// A mesh whose alpha is below this is not drawn; below kFigureOpaqueAlpha it is drawn blended, in pass 4.
inline constexpr float kFigureHiddenAlpha = 0.01f;
inline constexpr float kFigureOpaqueAlpha = 0.998f;
// Most palette joints the generated vertex programs hold (MatrixPalette has room for this many).
inline constexpr uint32_t kFigureMaxPaletteJoints = 150;
// NameHash("DiffuseColor"): the material parameter whose alpha follows the mesh's alpha.
inline constexpr uint32_t kDiffuseColorNameHash = 0x6feacae0u;

// One material: a 48-byte head followed by numParams parameters, numStates render states and numSpare
// reserved entries, in one malloc block of RecordSize bytes. Copied byte for byte to and from figure images.
struct FigureMaterial {
  uint32_t descriptor[8];  // the key words of the material's shader descriptor
  uint32_t nameHash;
  uint8_t numParams;
  uint8_t numStates;
  uint8_t numSpare;
  uint8_t flags;
  uint8_t pass;
  uint8_t padding[7];

  static std::size_t RecordSize(std::size_t entries) { return sizeof(FigureMaterial) + 24 * entries; }
  std::size_t NumEntries() const { return std::size_t{numParams} + numStates + numSpare; }
  FigureMaterialParam* Entries() { return reinterpret_cast<FigureMaterialParam*>(this + 1); }
  const FigureMaterialParam* Entries() const {
    return reinterpret_cast<const FigureMaterialParam*>(this + 1);
  }
  FigureMaterialParam* States() { return Entries() + numParams; }
  const FigureMaterialParam* States() const { return Entries() + numParams; }
};
static_assert(sizeof(FigureMaterial) == 48 && offsetof(FigureMaterial, nameHash) == 32
              && offsetof(FigureMaterial, numParams) == 36 && offsetof(FigureMaterial, numSpare) == 38
              && offsetof(FigureMaterial, flags) == 39 && offsetof(FigureMaterial, pass) == 40);
static_assert(alignof(FigureMaterial) <= 8 && sizeof(FigureMaterial) % alignof(FigureMaterialParam) == 0);

// A texture path and its two flag bytes (together the record's 16-bit flag field).
struct TextureSource {
  char path[260];      // NUL-terminated, '/' separators
  uint8_t normalMap;   // 1 = referenced by a sampler whose name contains "NormalSampler"
  uint8_t wrapRepeat;  // 1 = the sampler's S wrap mode is repeat
};
static_assert(sizeof(TextureSource) == 262 && offsetof(TextureSource, normalMap) == 260);

// ---- Mesh records ----

// One vertex input of a mesh.
struct VertexAttribute {
  uint8_t id;  // AttributeID
  uint8_t normalised;
  uint16_t components;
  uint16_t type;    // GL type 0x1400-0x140B
  uint16_t offset;  // in 32-bit words within the vertex (in a figure image: bytes)
};
static_assert(sizeof(VertexAttribute) == 8 && offsetof(VertexAttribute, components) == 2
              && offsetof(VertexAttribute, type) == 4 && offsetof(VertexAttribute, offset) == 6);

// The default record of an id (offset 0): Position 3 floats, Normal and Binormal 3 normalised floats,
// Tangent and Color 4 normalised floats, Texcoord0-3 2 floats, Indices 4 GL_INTs, Weights 4 floats,
// PointSize 1 float; Unknown and any other id have no components.
VertexAttribute DefaultVertexAttribute(int id);
// Bytes of one element of GL type (0x1400-0x140B); 0 for any other type.
uint32_t GLTypeSize(uint32_t type);
// components x type size.
uint32_t VertexAttributeSize(const VertexAttribute& attribute);

// A part of a mesh drawn in its own call, with shader parameters and render states applied before it.
struct MeshDrawSegment {
  uint32_t firstTriangle;
  uint32_t numTriangles;
  std::vector<FigureMaterialParam>* parameters;  // owned, may be null
  std::vector<FigureMaterialParam>* states;      // owned, may be null
};
static_assert(sizeof(MeshDrawSegment) == 24 && offsetof(MeshDrawSegment, parameters) == 8);

// A joint slot of a vertex that names no joint.
inline constexpr uint32_t kJointIndexNone = kNoIndex;

// One mesh: a zeroed malloc block; every block it points to is malloc'd and freed with it.
struct EditableMesh {
  uint32_t nameHash;
  uint32_t materialHash;  // nameHash of its material
  uint32_t numAttributes;
  VertexAttribute* attributes;
  uint32_t stride;  // vertex size in 32-bit words
  uint32_t vertexBytes;
  uint32_t numVertices;
  uint32_t* vertices;      // interleaved, stride words per vertex
  uint32_t* jointIndices;  // 4 absolute joint indices per vertex, kJointIndexNone = none
  uint32_t jointIndexBytes;
  uint32_t indexBytes;
  uint32_t numTriangles;
  void* indices;       // indexSize bytes each, 3 per triangle
  uint32_t indexSize;  // 2 or 4; 0 until the first indices are stored
  uint32_t primitiveMode;
  uint8_t imageFlag;
  uint8_t paletteContiguous;  // 1 = the palette is a run of consecutive joint indices
  uint32_t extraWord;
  void* extraBlock;  // freed with the mesh
  uint32_t numPaletteJoints;
  uint32_t* palette;  // ascending absolute joint indices; null = not prepared
  uint32_t boneInfluences;
  uint32_t reservedWord;
  std::vector<MeshDrawSegment>* drawSegments;  // null = draw the whole mesh in one call
  int32_t gpuRecordIndex;                      // -1 = none
  uint8_t uploaded;
  float alpha;
  uint8_t lineStrip;  // 1 = draw as GL_LINE_STRIP
};
static_assert(std::is_trivially_copyable_v<EditableMesh> && std::is_standard_layout_v<EditableMesh>);
static_assert(offsetof(EditableMesh, attributes) == 16 && offsetof(EditableMesh, stride) == 24
              && offsetof(EditableMesh, vertices) == 40 && offsetof(EditableMesh, jointIndices) == 48
              && offsetof(EditableMesh, indices) == 72 && offsetof(EditableMesh, indexSize) == 80
              && offsetof(EditableMesh, extraBlock) == 96 && offsetof(EditableMesh, palette) == 112
              && offsetof(EditableMesh, drawSegments) == 128 && offsetof(EditableMesh, gpuRecordIndex) == 136
              && offsetof(EditableMesh, alpha) == 144 && sizeof(EditableMesh) == 152);

// GL objects of one uploaded mesh, reused by index.
struct MeshGpuRecord {
  uint8_t pendingRelease;  // 1 = delete the GL objects in the next release pass
  EditableMesh* owner;     // null = no owner; free for reuse when pendingRelease is 0 too
  uint32_t vertexBuffer;
  uint32_t indexBuffer;
  uint32_t vertexArray;
};
static_assert(sizeof(MeshGpuRecord) == 32 && offsetof(MeshGpuRecord, owner) == 8
              && offsetof(MeshGpuRecord, vertexBuffer) == 16);

// ---- Scene records (also figure-image records) ----

struct FigureLight {
  uint32_t nodeNameHash;
  uint16_t type;   // 0 point, 1 spot, 2 ambient
  uint8_t marker;  // 2, written by the loader
  uint8_t indexInType;
  const float* poseMatrix;  // run-time pointer; null in an editable figure
  float color[3];
  float intensity;
  float shadowColor[3];  // spot lights
  float range;           // point lights
  uint8_t zero[32];
};
static_assert(sizeof(FigureLight) == 80 && offsetof(FigureLight, type) == 4
              && offsetof(FigureLight, marker) == 6 && offsetof(FigureLight, indexInType) == 7
              && offsetof(FigureLight, poseMatrix) == 8 && offsetof(FigureLight, color) == 16
              && offsetof(FigureLight, intensity) == 28 && offsetof(FigureLight, shadowColor) == 32
              && offsetof(FigureLight, range) == 44 && offsetof(FigureLight, zero) == 48);

struct FigureCamera {
  const float* poseMatrix;  // run-time pointer; null in an editable figure
  uint32_t nodeNameHash;
  float fieldOfView;  // horizontal view size
  float minusOne0;    // -1.0
  float nearClip;
  float farClip;
  float aspectFieldOfView;  // aspect ratio times the field of view
  uint32_t orthographic;    // 1 orthographic, 0 perspective
  float minusOne1;          // -1.0
};
static_assert(sizeof(FigureCamera) == 40 && offsetof(FigureCamera, nodeNameHash) == 8
              && offsetof(FigureCamera, fieldOfView) == 12 && offsetof(FigureCamera, minusOne0) == 16
              && offsetof(FigureCamera, nearClip) == 20 && offsetof(FigureCamera, farClip) == 24
              && offsetof(FigureCamera, aspectFieldOfView) == 28 && offsetof(FigureCamera, orthographic) == 32
              && offsetof(FigureCamera, minusOne1) == 36);

// ---- Skeleton and animation records ----
// EditableSkeleton, EditableAnimation and their tracks and keys live in animation/editable_animation.h.

// ---- Compiled animations ----

// A 16-byte aligned copy of a compiled block, freed with os::AlignedFree when the copy goes.
class AlignedBlock {
 public:
  AlignedBlock() = default;
  // A copy of size bytes at data; empty when the memory cannot be had (or size is 0).
  static AlignedBlock CopyOf(const void* data, std::size_t size);

  const uint8_t* Data() const { return bytes_.get(); }
  std::size_t Size() const { return size_; }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  struct Free {
    void operator()(uint8_t* block) const;
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  std::size_t size_ = 0;
};

// The settings every animation of an editable figure is compiled with: smallest-three rotations, raw
// translations, scales and user channels, default tolerances of 3e-4, no per-joint or per-channel lists.
CompressionSettings FigureCompressionSettings();
// The tolerance the figure passes to the compiler for cleaning and reduction (3e-4, bits 0x399D4952).
inline constexpr float kFigureAnimationTolerance = 0.0003f;

// ---- The figure ----

// Ownership: the figure owns every record its lists point to. Materials and meshes are malloc blocks freed
// by Clear; the skeleton and animations are owned objects; a sampler entry holds one reference on its
// texture. The figure owns its skeleton blob and pose-matrix blocks and its compiled animation blocks (its
// animators only play them: each is detached before its block is freed, so an animator that outlives the
// figure holds no block). Figures are never copied.
//
// Invariants: meshNames, materialNames and animationNames run parallel to meshes, materials and animations;
// inverseBindMatrices has one matrix per joint; a mesh's materialHash names a material of this figure.
//
// Threads: the caller's thread only, no lock. Every operation but the inverse-bind accessors and
// GetTextureSources first waits for the figure's build and fails (false, -1, 0, identity joint) when the
// build did not succeed.
class tarviEditableFigure : public tarviFigureBase {
 public:
  tarviEditableFigure();
  ~tarviEditableFigure() override;

  tarviEditableFigure(const tarviEditableFigure&) = delete;
  tarviEditableFigure& operator=(const tarviEditableFigure&) = delete;

  // Loads the figure image of the resource name when there is one, then marks the figure built and
  // initialised whatever the load's result: a figure without an image is an empty, built figure.
  void Build() override;
  void Initialize() override { InitializeSuccess(); }
  ResourceTypeCode ResourceType() const override { return ResourceTypeFigure; }
  // Marks every mesh for upload and releases the flagged GPU records.
  bool Release() override;
  void Render() override;
  // Brings the compiled forms up to date with the editable records, doing work only for dirty ones:
  //  1. a dirty skeleton becomes a new blob and pose-matrix block (on success the skeleton is clean and the
  //     base animation dirty; a failed build frees the previous blob and pose block, so that the figure
  //     cannot be posed, and leaves the skeleton dirty);
  //  2. a dirty base animation is compiled with FigureCompressionSettings, registered under
  //     BaseAnimationNameHash() and its animator bound to slot 0 (no update request);
  //  3. each dirty animation i is compiled and registered under the NameHash of animationNames[i].
  // A compilation's failure is logged by the compiler and registers nothing; the record's dirty flag is
  // cleared either way. Animations are compiled only against a clean skeleton: without one, or while it
  // cannot be compiled (circular parentage), they stay dirty.
  void UpdateAnimationInfo() override;
  // Enters block as the compiled form of the animation under name_hash. Without an animator there, a new
  // one named "<resource name>/<name_hash as a signed decimal>" plays it (the block stays the figure's) and
  // is entered with EnterAnimator. Otherwise that animator is waited for and switched to block, and its
  // previous block (the figure's, or its own) is freed after it has been detached. Slots that bind the
  // animator see the new block. An empty block is ignored.
  void RegisterAnimation(uint32_t name_hash, AlignedBlock block);
  // The compiled block registered under name_hash (BaseAnimationNameHash() for the base animation), or an
  // empty span. Does not update.
  std::span<const uint8_t> GetAnimationBlock(uint32_t name_hash) const;

  int GetJointIndex(uint32_t name_hash) override;
  int GetParentJointIndex(int index) override;
  int NumJoints() override;
  Joint GetJoint(int index, int space) override;
  void SetJoint(int index, const Joint& joint, int space) override;

  // Empties the figure: drops texture (and drawn shaders') references, frees every material and mesh record,
  // flags their GPU records for release, and deletes skeleton, animations, lights, cameras and names.
  void Clear();

  int NumMeshes();
  int NumMaterials();
  const std::vector<TextureSource>& GetTextureSources() const { return textureSources; }

  // ---- Joints ----
  // Adds a joint under name, or, when a joint of that name exists, replaces only its pose and flag. An added
  // joint gets an identity inverse-bind matrix. Marks the skeleton dirty and the pose invalid.
  bool AddJoint(int parent_index, const Joint& pose, bool no_scale_compensation, const char* name);
  // Copies 12 floats into the joint's inverse-bind matrix; false for an index without one. No build wait.
  bool SetInverseBindMatrix(int joint_index, const float* matrix);
  // The joint's inverse-bind matrix (12 floats), or null for an index without one. No build wait.
  float* GetInverseBindMatrix(int joint_index);

  // ---- Materials ----
  // Sets the material name to a record made from descriptor's shader: its local parameters, one render
  // state (blend_enable 0) and MATERIAL_PARAM_SPARE spare entries (a negative option counts as none). An
  // existing material of that name with the same key is kept as it is; one with another key is replaced,
  // and the new record keeps every parameter and state value whose name hash both share. False when the
  // record cannot describe the shader (more than 255 parameters) or cannot be allocated.
  bool SetMaterial(const char* name, const tarviShaderDescriptor& descriptor);
  // Sets the first parameter (not render state) named name_hash whose type is type (MaterialParamAny: any
  // type): samplers take the 16-byte SamplerValue (moving a texture reference), float parameters their
  // float count. Matrix parameters are passed over. False when none matches or the index is invalid.
  bool SetMaterialParam(int material_index, uint32_t name_hash, const void* value, int type);
  // Sets render state state_id (220-238) to the state's value words, adding a state entry (the record grows
  // by 24 bytes; spare entries stay reserved) when the material has none. False for another id, an invalid
  // index or a material with 255 states.
  bool SetMaterialState(int material_index, uint32_t state_id, const void* value);

  // ---- Meshes ----
  // Adds mesh mesh_name drawn with material material_name; its vertex layout is the shader's vertex inputs.
  // False when the material is unknown, the pair exists already or the shader cannot be had.
  bool AddMesh(const char* mesh_name, const char* material_name);
  // Replaces the vertex layout (offsets recomputed); the vertex data is not converted.
  bool SetMeshVertexAttributes(int mesh_index, const VertexAttribute* attributes, uint32_t count);
  // Writes count vertices' values of attribute attribute_id from first_vertex on, appending the attribute
  // (with its default record, after the others) when the mesh lacks it. Indices go to jointIndices (16 bytes
  // per vertex). Element counts are padded to a multiple of alignment. False for a bad mesh index, an
  // attribute without components or a size past 4 GB.
  bool SetMeshVertices(int mesh_index, const void* data, uint32_t count, int attribute_id,
                       uint32_t first_vertex, uint32_t alignment);
  // Writes triangle_count triangles from first_triangle on (source_index_size 2 or 4 bytes per index); the
  // mesh keeps its first index size unless an index above 65535 arrives for a 16-bit mesh, which then
  // stores 32-bit indices. numTriangles = first_triangle + triangle_count.
  bool SetMeshIndices(int mesh_index, uint32_t first_triangle, const void* source, uint32_t triangle_count,
                      uint32_t source_index_size, uint32_t alignment);

  // ---- Textures ----
  // The index of the texture source with source's path (exact comparison), appending source when none; 0
  // when the build failed.
  uint32_t AddTextureSource(const TextureSource& source);

  // ---- Figure images ----
  // Fills the empty figure from the figure image at path (materials with their textures, texture sources,
  // meshes in default float attributes, skeleton, inverse binds, animations). False, with nothing recorded,
  // when the file cannot be read; false with the error set (ResourceErrorFileVersion or
  // ResourceErrorInvalidFormat, logged "<name> : <message>") when it is not a sound version-13 image.
  bool LoadFigureImage(const char* path);
  // A new animation decoded frame by frame from one checked animation block of extent bytes, with one track
  // per joint of skeleton.
  static std::unique_ptr<EditableAnimation> LoadAnimationBlock(const uint8_t* block, std::size_t extent,
                                                               const EditableSkeleton* skeleton);

  // ---- Drawing ----
  // Builds the mesh's palette (ascending joints with a positive weight), bone influences and contiguity,
  // and rewrites its Indices words as palette positions.
  void PrepareSkinPalette(EditableMesh* mesh);
  // Uploads the mesh when needed and issues its draw calls with shader bound.
  void DrawMesh(EditableMesh* mesh, tarviShader* shader);
  // Deletes the GL objects of the flagged GPU records and frees the records for reuse.
  void ReleaseGpuRecords();

  // ---- Skeleton blob ----
  // Groups the pending joints for evaluation four at a time: each group holds joints whose parents are not
  // pending (placed earlier or roots), padded by repeating its last pair; a joint's parent word carries
  // 0x8000 when its noScaleCompensation bit is set. Entries 0-3 are joints, 4-7 parent words (0xFFFF root).
  // False, with the circular-parentage message logged, when a pass can place no joint.
  static bool BuildSimdHierarchy(std::vector<std::array<int32_t, 8>>* out, const EditableSkeleton* skeleton,
                                 const std::set<int>& pending);
  // Most joints a blob holds: a parent index must stay below bit 14, which readers take as "the parent is
  // the root transform".
  static constexpr uint32_t kMaxBlobJoints = 16384;
  static constexpr uint32_t kMaxBlobUserChannels = 0xFFFF;
  // Appends the skeleton blob of skeleton to out through a label writer (which must leave the blob's
  // hierarchy on a 16-byte boundary from out's start, so out's size must be a multiple of 16). custom_data
  // (may be null) writes the blob's custom data between 16-byte aligned bounds and receives user; without
  // it the custom-data offset and size hold 0.
  //
  // False, with the reason in the engine log and out at its previous size, when skeleton is null; when it
  // has more than kMaxBlobJoints joints or kMaxBlobUserChannels user channels; when its parent, base-pose,
  // name-hash or user-channel list does not hold its count; when a parent index lies outside -1..J-1; when
  // the parentage is circular; when out is not aligned; or when out cannot grow.
  static bool BuildSkeletonBlob(ByteBuffer* out, const EditableSkeleton* skeleton,
                                CustomDataWriter custom_data, int user);
  // The same blob appended to a byte vector (no custom data); out's size must be a multiple of 16.
  static bool BuildSkeletonBlob(std::vector<uint8_t>* out, const EditableSkeleton* skeleton);

  std::vector<MeshGpuRecord> gpuRecords;
  std::vector<FigureLight> lights;
  std::vector<FigureCamera> cameras;
  std::vector<FigureMaterial*> materials;  // malloc blocks owned by the figure
  std::vector<EditableMesh*> meshes;       // malloc blocks owned by the figure
  std::vector<TextureSource> textureSources;
  std::unique_ptr<EditableSkeleton> skeleton;
  std::unique_ptr<EditableAnimation> baseAnimation;
  std::vector<std::unique_ptr<EditableAnimation>> animations;
  std::vector<Mat<3, 4>> inverseBindMatrices;
  std::vector<std::string> animationNames;
  std::vector<std::string> meshNames;
  std::vector<std::string> materialNames;

 private:
  // True once the build has succeeded (waiting for it first).
  bool built();
  EditableMesh* mesh(int index);
  FigureMaterial* material(int index);
  void markForUpload(EditableMesh& mesh);
  void freeMesh(EditableMesh* mesh);
  // Frees the skeleton blob and pose-matrix blocks that the figure owns.
  void freeCompiledSkeleton();
  // Compiles animation against the (clean) skeleton into an aligned copy; empty when it fails.
  AlignedBlock compileAnimation(const EditableAnimation& animation) const;
  // Detaches every compiled block from its animator, then frees the blocks.
  void releaseAnimationBlocks();

  // The compiled blocks by name hash; the animator under the same hash in animatorMap plays each.
  std::map<uint32_t, AlignedBlock> animationBlocks_;
  // Meshes already reported as not drawable, by mesh and material name hash (each is logged once).
  std::set<uint64_t> drawReports_;
  // The shader whose input locations each GPU record's vertex array was last pointed for (by index).
  std::vector<const tarviShader*> recordShaders_;
  // Logs text for mesh once; true when it was logged now.
  bool reportOnce(const EditableMesh& mesh, const char* text);
  // Deletes the GL objects of one record (with a context current) and clears its release flag.
  void releaseRecord(std::size_t index);
};

}  // namespace tarvi
