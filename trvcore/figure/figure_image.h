// The figure image ('trvf'): the engine's compiled figure in one little-endian file that readers load whole
// into a 16-byte aligned block and relocate in place. This header pins its records and declares the one
// validating relocator that both readers (the run-time figure and the editable figure) go through.
//
// File layout (offsets from the first byte of the file):
//
//   0   FigureHeader (88 bytes)      counts and eight 64-bit slots
//   ..  skeleton blob                followed directly by the animation table
//   ..  animation table              A u64 offsets of animation blocks; entry 0 is the base animation
//   ..  animation blocks
//   ..  mesh area                    M FigureMeshRecords and every vertex, index, palette and attribute range
//                                    they designate, ending where the inverse-bind matrices begin
//   ..  inverse-bind matrices        J x 12 f32 (3 rows of 4, row-major)
//   ..  material records             FigureMaterial heads at the stride 40 + 24 x entries (overlapping)
//   ..  string table                 u32 offsets relative to the table, to NUL-terminated strings
//   ..  lights, cameras              80-byte FigureLight and 40-byte FigureCamera records
//
// Only the two rules of the first column are fixed; sections may come in any other order. No section or
// record that relocation or a reader writes into (animation table, mesh records, material records, lights,
// cameras) shares a byte with another section or record.
//
// A slot is 64 bits: in a file its low word is an offset from the file start (0 = absent) and its high word
// is 0; relocated, the slot holds the address base + offset, computed in 64 bits.
//
// String table order, with T texture names, A animations, L = max(A - 1, 0), J joints, M meshes and the
// material count: texture names (index i), names of animations 1..A-1 (T + i - 1), joint names (T + L + j),
// mesh names (T + L + J + m), material names (T + L + J + M + k).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/resource/resource_error.h"

namespace tarvi {

inline constexpr uint32_t kFigureImageVersion = 13;
// Alignment of the block an image is loaded into.
inline constexpr std::size_t kFigureImageAlignment = 16;

// The header. Bytes 12-17 and 22-23 are not read.
struct FigureHeader {
  uint32_t version;  // kFigureImageVersion
  uint16_t numMeshes;
  uint16_t numMaterials;
  uint16_t numLights;
  uint16_t numCameras;
  uint8_t unread0[6];
  uint16_t numAnimations;  // A, the base animation included
  uint16_t numTextures;    // T, texture name count
  uint8_t unread1[2];
  uint64_t skeletonBlob;
  uint64_t animationTable;
  uint64_t meshes;
  uint64_t inverseBindMatrices;
  uint64_t materials;
  uint64_t strings;
  uint64_t lights;
  uint64_t cameras;
};
static_assert(sizeof(FigureHeader) == 88 && offsetof(FigureHeader, numMeshes) == 4
              && offsetof(FigureHeader, numLights) == 8 && offsetof(FigureHeader, numCameras) == 10
              && offsetof(FigureHeader, numAnimations) == 18 && offsetof(FigureHeader, numTextures) == 20
              && offsetof(FigureHeader, skeletonBlob) == 24 && offsetof(FigureHeader, animationTable) == 32
              && offsetof(FigureHeader, meshes) == 40 && offsetof(FigureHeader, inverseBindMatrices) == 48
              && offsetof(FigureHeader, materials) == 56 && offsetof(FigureHeader, strings) == 64
              && offsetof(FigureHeader, lights) == 72 && offsetof(FigureHeader, cameras) == 80);
// A clone keeps the header in a zeroed block of this size.
inline constexpr std::size_t kFigureHeaderCopySize = 96;

// Bits of FigureMeshRecord::flags.
inline constexpr uint8_t kFigureMeshStrip = 0x01;              // indices form one triangle strip
inline constexpr uint8_t kFigureMeshImageFlag = 0x02;          // copied into EditableMesh::imageFlag
inline constexpr uint8_t kFigureMeshContiguousPalette = 0x08;  // the palette is a run of consecutive joints

// One mesh. Vertex data holds numVertices vertices of stride bytes; attribute i lies at its byte offset and
// takes components x type size bytes padded to a multiple of 4. Index data holds numIndices indices of 16
// bits when numVertices is at most 0xFFFF, else 32 bits. Indices attributes are UNSIGNED_BYTE positions in
// the palette (paletteSize u32 absolute joint indices).
struct FigureMeshRecord {
  uint64_t vertices;
  uint64_t indices;
  uint64_t palette;
  uint64_t attributes;  // numAttributes VertexAttribute records, offsets in bytes
  uint32_t nameHash;
  uint32_t numVertices;
  uint32_t numIndices;  // 3 per triangle (a strip: its index count)
  uint32_t materialHash;
  uint16_t paletteSize;
  uint16_t stride;  // bytes
  uint16_t numAttributes;
  uint8_t boneInfluences;
  uint8_t flags;  // kFigureMesh* bits
  uint8_t unread[8];
};
static_assert(sizeof(FigureMeshRecord) == 64 && offsetof(FigureMeshRecord, attributes) == 24
              && offsetof(FigureMeshRecord, nameHash) == 32 && offsetof(FigureMeshRecord, numVertices) == 36
              && offsetof(FigureMeshRecord, numIndices) == 40
              && offsetof(FigureMeshRecord, materialHash) == 44
              && offsetof(FigureMeshRecord, paletteSize) == 48 && offsetof(FigureMeshRecord, stride) == 50
              && offsetof(FigureMeshRecord, numAttributes) == 52
              && offsetof(FigureMeshRecord, boneInfluences) == 54 && offsetof(FigureMeshRecord, flags) == 55);

// Bytes of an index of a mesh of vertex_count vertices: 2 up to 0xFFFF vertices, else 4.
inline uint32_t FigureIndexSize(uint32_t vertex_count) {
  return vertex_count <= 0xFFFFu ? 2u : 4u;
}
// Distance from a material record to the next: 40 + 24 x (parameters + states + spares). A record's last
// entry ends 8 bytes past it (its name hash and type are the next record's first 8 bytes).
inline std::size_t FigureMaterialStride(const FigureMaterial& material) {
  return 40 + 24 * material.NumEntries();
}
// Bytes of an image attribute: components x type size, padded to a multiple of 4.
uint32_t FigureAttributeBytes(const VertexAttribute& attribute);
// The little-endian field of type T at `at`, which need not be aligned.
template <class T>
T ReadImageField(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}
// IEEE 754 binary16 to float, exactly (subnormals, infinities and NaN payloads included).
float HalfToFloat(uint16_t half);

// Where the sections of a checked, relocated image lie. The view does not own the image.
class FigureImage {
 public:
  FigureImage() = default;

  // Checks the image in image[0, size) (16-byte aligned) and, when it is sound, relocates it in place:
  // every non-zero header slot, every animation-table entry and the four slots of every mesh record. On
  // failure nothing in the image changes, *out is left empty and the result is ResourceErrorFileVersion
  // (version other than kFigureImageVersion) or ResourceErrorInvalidFormat, with the reason (naming the
  // section, the item and the value) in *error. Everything is checked before any slot is written, in 64
  // bits: slot high words 0 and non-zero offsets past the header; every section inside the image at its
  // reader's alignment (figure_image.cpp lists them); the skeleton blob (present, CheckSkeletonBlob)
  // followed by the animation table; every mesh's data inside the mesh area, a non-zero stride when it has
  // vertices; strings inside with a NUL; sampler string indices below T (a parameter entry whose type lies
  // past its record's stride counts as a sampler: a reader copying the stride reads its type as 0);
  // attribute ids 0-12, types with a size and offset + padded size <= stride; Indices of UNSIGNED_BYTE;
  // indices below the vertex count; palette entries below J (a contiguous palette: first + size <= J); used
  // Indices bytes below the palette size; bone influences <= min(4, Indices components); each animation
  // block 16-byte aligned (CheckAnimationBlock over the bytes to the image's end against the blob with the
  // figure block buffer, a finite positive sample rate); the animation table, the mesh records, the
  // material records (to the end of the last stride), the light and the camera records sharing no byte with
  // any other of these or with the skeleton blob, an animation block's 96-byte header, a mesh's vertex,
  // index, palette or attribute range, the inverse binds or the string-table offsets.
  static ResourceError Relocate(uint8_t* image, std::size_t size, FigureImage* out, std::string* error);

  bool Valid() const { return header_ != nullptr; }
  FigureHeader* Header() const { return header_; }
  uint8_t* Base() const { return reinterpret_cast<uint8_t*>(header_); }
  std::size_t Size() const { return size_; }

  uint32_t NumJoints() const { return numJoints_; }
  // T + L + J + M + material count.
  uint32_t NumStrings() const;
  uint32_t TextureNameIndex(uint32_t i) const { return i; }
  uint32_t AnimationNameIndex(uint32_t animation) const { return header_->numTextures + animation - 1; }
  uint32_t JointNameIndex(uint32_t joint) const;
  uint32_t MeshNameIndex(uint32_t mesh) const { return JointNameIndex(numJoints_) + mesh; }
  uint32_t MaterialNameIndex(uint32_t material) const { return MeshNameIndex(header_->numMeshes) + material; }
  // String number index (below NumStrings()).
  const char* String(uint32_t index) const;

  const uint8_t* SkeletonBlob() const;
  // The blob's extent: animation table minus skeleton offset when there are animations, else the blob's
  // total size.
  std::size_t SkeletonBlobExtent() const { return skeletonExtent_; }
  uint8_t* AnimationBlock(uint32_t animation) const;
  // Bytes from the block to the end of the image (its readable extent).
  std::size_t AnimationBlockExtent(uint32_t animation) const;
  FigureMeshRecord* Mesh(uint32_t mesh) const;
  // The mesh area: from the mesh records to the inverse-bind matrices.
  uint8_t* MeshArea() const;
  std::size_t MeshAreaSize() const { return meshAreaSize_; }
  const float* InverseBindMatrix(uint32_t joint) const;  // 12 floats
  // Material record k (walked at FigureMaterialStride) and the bytes a reader copies of it (its stride).
  FigureMaterial* Material(uint32_t material) const;
  std::size_t MaterialRecordBytes(uint32_t material) const;
  // Bytes from the first material record to the end of the last one's stride.
  std::size_t MaterialAreaSize() const { return materialAreaSize_; }
  FigureLight* Light(uint32_t light) const;
  FigureCamera* Camera(uint32_t camera) const;

 private:
  FigureHeader* header_ = nullptr;
  std::size_t size_ = 0;
  uint32_t numJoints_ = 0;
  std::size_t skeletonExtent_ = 0;
  std::size_t meshAreaSize_ = 0;
  std::size_t materialAreaSize_ = 0;
  std::vector<uint32_t> materialOffsets_;  // from the image start
};

}  // namespace tarvi
