// The figure image's attribute sizes, the binary16 decoder and the validating relocator.
//
// Alignment each section needs from its reader (offsets from the 16-byte aligned image start):
//   skeleton blob, animation blocks          16 (their readers load 16-byte vectors from them)
//   animation table, mesh records,           8  (64-bit slots and pointers: sampler textures, pose
//   material records, lights, cameras            pointers)
//   vertex data, palettes, inverse binds,    4  (32-bit words and floats)
//   string-table offsets, 32-bit indices
//   16-bit indices, attribute records        2
#include "trvcore/figure/figure_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "animation/animation_block.h"
#include "animation/frame_set_decoder.h"
#include "platform/gl/gl_enums.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviFigureBase.h"

namespace tarvi {
namespace {

// Byte offsets inside the header of the eight 64-bit section slots, in the same order as
// kSlotNames. Relocate reads them as skeletonAt through camerasAt and later overwrites them with
// addresses.
constexpr uint64_t kSlotFields[8] = {24, 32, 40, 48, 56, 64, 72, 80};
constexpr const char* kSlotNames[8] = {"skeleton blob", "animation table",  "mesh records",
                                       "inverse binds", "material records", "string table",
                                       "light records", "camera records"};
// A material record is a 40-byte head followed by 24-byte entries. Its stride is 40 + 24 × (params
// + states + spare); for example, 2 params, 1 state and no spare entries give 112 bytes.
constexpr uint64_t kMaterialHeadBytes = 40;
constexpr uint64_t kMaterialEntryBytes = 24;

std::string Num(uint64_t value) {
  return std::to_string(value);
}

// The checks, in order, over an image that is only read. Everything in 64 bits.
class Checker {
 public:
  Checker(const uint8_t* image, uint64_t size, std::string* error) : p_(image), size_(size), error_(error) {}

  // Fail always returns false, so a check can return it directly; Relocate's invalid lambda turns
  // that false into a format error.
  bool Fail(const std::string& message) {
    if (error_ != nullptr) *error_ = "figure image: " + message;
    return false;
  }

  // [offset, offset + bytes) lies inside [low, high) and offset is a multiple of alignment.
  bool Range(const std::string& what, uint64_t offset, uint64_t bytes, uint64_t alignment, uint64_t low,
             uint64_t high) {
    // The offset is compared with high before high - offset is taken, so the subtraction cannot
    // wrap. For example, 40 bytes at 100 with high 128 fail because 40 > 28.
    if (offset % alignment != 0)
      return Fail(what + ": offset " + Num(offset) + " is not a multiple of " + Num(alignment));
    if (offset < low || offset > high || bytes > high - offset)
      return Fail(what + ": " + Num(bytes) + " bytes at " + Num(offset) + " lie outside " + Num(low) + ".."
                  + Num(high));
    return true;
  }
  // A slot's section: present when its count needs it (absent only when bytes is 0).
  bool Section(const std::string& what, uint64_t slot_offset, uint64_t bytes, uint64_t alignment) {
    // Offset 0 is the "absent" mark. It is accepted only when the counts need no bytes; any
    // present section must lie between the header's end and the image end.
    if (slot_offset == 0) {
      if (bytes != 0) return Fail(what + ": absent (offset 0) but " + Num(bytes) + " bytes are needed");
      return true;
    }
    return Range(what, slot_offset, bytes, alignment, sizeof(FigureHeader), size_);
  }

  const uint8_t* p_;
  uint64_t size_;
  std::string* error_;
};

// A span of the image that a section or record takes; written: relocation or a reader writes into it.
struct Extent {
  uint64_t begin;
  uint64_t end;
  // Decides which extents may share bytes: two read-only extents may, but a written one may share
  // with nothing.
  bool written;
  std::string what;
};

// The first pair of extents that share a byte, one of them written (extents that are only read may share
// bytes). Sorted by start (ties in the order given), each extent is compared with the furthest-reaching
// one before it when it is written, else with the furthest-reaching written one before it.
bool FindOverlap(std::vector<Extent>& extents, const Extent** first, const Extent** second) {
  // Empty extents share no byte, so they are dropped. This includes absent sections, which arrive
  // as {0, 0}.
  std::erase_if(extents, [](const Extent& e) { return e.begin == e.end; });
  // stable_sort keeps extents with the same start in push order, which decides which of the two is
  // reported as first.
  std::stable_sort(extents.begin(), extents.end(),
                   [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
  const Extent* furthest = nullptr;
  const Extent* furthestWritten = nullptr;
  for (const Extent& e : extents) {
    // Comparing with the furthest-reaching earlier extent is enough: any earlier extent that
    // reaches past e.begin is matched or beaten by it. For example, read [0,10) followed by
    // written [5,8) is caught because 10 > 5.
    const Extent* before = e.written ? furthest : furthestWritten;
    if (before != nullptr && before->end > e.begin) {
      *first = before;
      *second = &e;
      return true;
    }
    if (furthest == nullptr || e.end > furthest->end) furthest = &e;
    if (e.written && (furthestWritten == nullptr || e.end > furthestWritten->end)) furthestWritten = &e;
  }
  return false;
}

}  // namespace

uint32_t FigureAttributeBytes(const VertexAttribute& attribute) {
  const uint32_t bytes = VertexAttributeSize(attribute);
  // Rounds the attribute's size up to whole 32-bit words: 5 or 6 bytes become 8, and 8 stays 8.
  return (bytes + 3u) & ~3u;
}

float HalfToFloat(uint16_t half) {
  // Moves the sign from bit 15 to bit 31 of the float.
  const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  uint32_t mantissa = half & 0x3FFu;
  uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);  // infinity, or NaN keeping its payload
  } else if (exponent != 0) {
    // 112 is 127 - 15. For 0x3C00 (exponent 15, mantissa 0) the float exponent becomes 127, giving
    // 1.0f.
    bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);  // rebias 15 -> 127
  } else if (mantissa == 0) {
    bits = sign;  // signed zero
  } else {
    // Subnormal: m x 2^-24; normalise so the leading one becomes the implicit bit.
    uint32_t e = 113;  // exponent of 2^-14 rebiased, minus the shifts below
    // Each shift halves the scale, so e drops by one. Mantissa 0x200 (2^-15) takes one shift to
    // reach e 112, which is 2^-15; mantissa 1 takes ten shifts to reach e 103, which is 2^-24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    // The mask removes the now-leading bit 10, because a normal float keeps that one implicit.
    bits = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float out;
  // memcpy reinterprets the assembled bit pattern as a float without breaking aliasing rules.
  std::memcpy(&out, &bits, 4);
  return out;
}

uint32_t FigureImage::NumStrings() const {
  const uint32_t a = header_->numAnimations;
  const uint32_t l = a >= 1 ? a - 1 : 0;
  // Same count and order as Relocate checks: texture names, then numAnimations - 1 names, then
  // joints, meshes and materials. With T 2, A 3, J 5, M 1 and K 1, the count is 11.
  return header_->numTextures + l + numJoints_ + header_->numMeshes + header_->numMaterials;
}

uint32_t FigureImage::JointNameIndex(uint32_t joint) const {
  const uint32_t a = header_->numAnimations;
  // Joint names follow the texture and animation names; with T 2 and A 3, joint 0 is string 4.
  return header_->numTextures + (a >= 1 ? a - 1 : 0) + joint;
}

const char* FigureImage::String(uint32_t index) const {
  const uint8_t* table = reinterpret_cast<const uint8_t*>(header_->strings);
  // Each table word is an offset from the table's own start. Relocate has already checked that
  // each offset lands inside the image and reaches a NUL.
  return reinterpret_cast<const char*>(table + ReadImageField<uint32_t>(table + 4 * std::size_t{index}));
}

const uint8_t* FigureImage::SkeletonBlob() const {
  return reinterpret_cast<const uint8_t*>(header_->skeletonBlob);
}

uint8_t* FigureImage::AnimationBlock(uint32_t animation) const {
  // After Relocate, each table entry holds the block's absolute address rather than its offset.
  return reinterpret_cast<uint8_t*>(
      ReadImageField<uint64_t>(reinterpret_cast<const uint8_t*>(header_->animationTable) + 8 * animation));
}

std::size_t FigureImage::AnimationBlockExtent(uint32_t animation) const {
  // The block's length is not recorded, so its extent runs to the image end, as in the span
  // Relocate checked.
  return size_ - static_cast<std::size_t>(AnimationBlock(animation) - Base());
}

FigureMeshRecord* FigureImage::Mesh(uint32_t mesh) const {
  return reinterpret_cast<FigureMeshRecord*>(header_->meshes) + mesh;
}

uint8_t* FigureImage::MeshArea() const {
  return reinterpret_cast<uint8_t*>(header_->meshes);
}

const float* FigureImage::InverseBindMatrix(uint32_t joint) const {
  // Each joint's matrix is 12 floats (48 bytes), matching the 48 × J bytes Relocate reserves.
  return reinterpret_cast<const float*>(header_->inverseBindMatrices) + 12 * std::size_t{joint};
}

FigureMaterial* FigureImage::Material(uint32_t material) const {
  // Records differ in stride, so the start offsets collected during Relocate are used instead of
  // index arithmetic.
  return reinterpret_cast<FigureMaterial*>(Base() + materialOffsets_[material]);
}

std::size_t FigureImage::MaterialRecordBytes(uint32_t material) const {
  return FigureMaterialStride(*Material(material));
}

FigureLight* FigureImage::Light(uint32_t light) const {
  return reinterpret_cast<FigureLight*>(header_->lights) + light;
}

FigureCamera* FigureImage::Camera(uint32_t camera) const {
  return reinterpret_cast<FigureCamera*>(header_->cameras) + camera;
}

ResourceError FigureImage::Relocate(uint8_t* image, std::size_t size, FigureImage* out, std::string* error) {
  // out is reset first, so on any failure it holds an empty image.
  if (out != nullptr) *out = FigureImage();
  Checker c(image, size, error);
  // The lambda discards Fail's false and yields the format error, so each failing check is one
  // return statement.
  auto invalid = [&](bool) { return ResourceErrorInvalidFormat; };
  if (image == nullptr) return invalid(c.Fail("no image"));
  if (reinterpret_cast<uintptr_t>(image) % kFigureImageAlignment != 0)
    return invalid(c.Fail("the block is not 16-byte aligned"));
  if (size < 4) return invalid(c.Fail("size " + Num(size) + " is below the 4-byte version"));
  const uint32_t version = ReadImageField<uint32_t>(image);
  // The version is checked before the full header size, so an image of another version reports
  // ResourceErrorFileVersion instead of a format error.
  if (version != kFigureImageVersion) {
    if (error != nullptr)
      *error = "figure image: version " + Num(version) + " is not " + Num(kFigureImageVersion);
    return ResourceErrorFileVersion;
  }
  if (size < sizeof(FigureHeader))
    return invalid(c.Fail("size " + Num(size) + " is below the 88-byte header"));

  FigureHeader h;
  // Counts are read from a copy; the image itself is only read through ReadImageField until
  // relocation.
  std::memcpy(&h, image, sizeof h);
  uint64_t slot[8];
  for (int s = 0; s < 8; ++s) {
    const uint64_t value = ReadImageField<uint64_t>(image + kSlotFields[s]);
    // Each slot must fit in 32 bits and be 0 (absent) or lie between the header's end and the
    // image end.
    if ((value >> 32) != 0)
      return invalid(c.Fail(std::string("header slot ") + kSlotNames[s] + ": high word " + Num(value >> 32)
                            + " is not 0"));
    if (value != 0 && (value < sizeof(FigureHeader) || value > size))
      return invalid(c.Fail(std::string("header slot ") + kSlotNames[s] + ": offset " + Num(value)
                            + " lies outside 88.." + Num(size)));
    slot[s] = value;
  }
  const uint64_t skeletonAt = slot[0], tableAt = slot[1], meshesAt = slot[2], bindsAt = slot[3];
  const uint64_t materialsAt = slot[4], stringsAt = slot[5], lightsAt = slot[6], camerasAt = slot[7];
  const uint32_t A = h.numAnimations, T = h.numTextures, M = h.numMeshes, K = h.numMaterials;

  // Skeleton blob, followed directly by the animation table.
  if (skeletonAt == 0) return invalid(c.Fail("skeleton blob: absent (offset 0); every figure needs one"));
  if (!c.Range("skeleton blob", skeletonAt, sizeof(SkeletonBlobHeader), 16, sizeof(FigureHeader), size))
    return ResourceErrorInvalidFormat;
  uint64_t blobExtent;
  // With animations, the blob extends up to the table that follows it; for example, a skeleton at
  // 96 and a table at 352 give a 256-byte extent. Without animations, the extent comes from the
  // blob's own 32-bit size at +4.
  if (A >= 1) {
    if (tableAt <= skeletonAt)
      return invalid(c.Fail("animation table: offset " + Num(tableAt)
                            + " does not follow the skeleton blob at " + Num(skeletonAt)));
    blobExtent = tableAt - skeletonAt;
    if (!c.Range("skeleton blob", skeletonAt, blobExtent, 16, sizeof(FigureHeader), size))
      return ResourceErrorInvalidFormat;
  } else {
    blobExtent = ReadImageField<uint32_t>(image + skeletonAt + 4);
    if (!c.Range("skeleton blob", skeletonAt, blobExtent, 16, sizeof(FigureHeader), size))
      return ResourceErrorInvalidFormat;
  }
  const std::span<const uint8_t> blobSpan(image + skeletonAt, static_cast<std::size_t>(blobExtent));
  std::string reason;
  if (!CheckSkeletonBlob(blobSpan, &reason)) return invalid(c.Fail(reason));
  // J is read only after CheckSkeletonBlob accepted the blob, and it bounds everything that names
  // a joint below.
  const uint32_t J = ReadImageField<uint16_t>(image + skeletonAt + 16);
  // The span given to the animation checks uses the blob's own size field rather than blobExtent.
  const std::span<const uint8_t> blob(image + skeletonAt, ReadImageField<uint32_t>(image + skeletonAt + 4));

  // Animation table and blocks.
  if (A >= 1 && !c.Range("animation table", tableAt, 8 * uint64_t{A}, 8, sizeof(FigureHeader), size))
    return ResourceErrorInvalidFormat;
  for (uint32_t a = 0; a < A; ++a) {
    // Each entry is the block's offset. It must be nonzero, fit in 32 bits and point to a
    // 16-aligned header inside the image.
    const uint64_t entry = ReadImageField<uint64_t>(image + tableAt + 8 * a);
    const std::string what = "animation " + Num(a);
    if ((entry >> 32) != 0)
      return invalid(c.Fail(what + ": entry high word " + Num(entry >> 32) + " is not 0"));
    if (entry == 0) return invalid(c.Fail(what + ": entry is 0"));
    if (!c.Range(what, entry, sizeof(AnimationBlockHeader), 16, sizeof(FigureHeader), size))
      return ResourceErrorInvalidFormat;
    // The span runs to the image end because the block's length is not known here.
    const std::span<const uint8_t> block(image + entry, static_cast<std::size_t>(size - entry));
    if (!CheckAnimationBlock(block, blob, kFigureBlockBufferSize, &reason))
      return invalid(c.Fail(what + ": " + reason));
    float rate;
    // The sample rate is the float at +8, copied out with memcpy. Zero, negative and non-finite
    // rates are all refused.
    std::memcpy(&rate, image + entry + 8, 4);
    if (!std::isfinite(rate) || !(rate > 0.0f))
      return invalid(c.Fail(what + ": sample rate " + std::to_string(rate) + " is not finite and positive"));
  }

  // The sections and records, for the overlap check before relocation.
  std::vector<Extent> extents;
  // The table is marked written because relocation rewrites its entries; the blob and the block
  // headers are only read.
  extents.push_back({skeletonAt, skeletonAt + blobExtent, false, "skeleton blob"});
  if (A >= 1) extents.push_back({tableAt, tableAt + 8 * uint64_t{A}, true, "animation table"});
  for (uint32_t a = 0; a < A; ++a) {
    const uint64_t entry = ReadImageField<uint64_t>(image + tableAt + 8 * a);
    extents.push_back(
        {entry, entry + sizeof(AnimationBlockHeader), false, "animation " + Num(a) + " header"});
  }

  // Mesh records and the data they designate, all inside the mesh area [meshes, inverse binds).
  if (!c.Section("inverse binds", bindsAt, 48 * uint64_t{J}, 4)) return ResourceErrorInvalidFormat;
  if (M > 0) {
    if (meshesAt == 0) return invalid(c.Fail("mesh records: absent (offset 0) but " + Num(M) + " meshes"));
    // The mesh area is [meshesAt, bindsAt), so the binds must come after the records.
    if (bindsAt <= meshesAt)
      return invalid(c.Fail("mesh records: the inverse binds at " + Num(bindsAt)
                            + " do not follow the mesh records at " + Num(meshesAt)));
    if (!c.Range("mesh records", meshesAt, 64 * uint64_t{M}, 8, sizeof(FigureHeader), bindsAt))
      return ResourceErrorInvalidFormat;
  }
  for (uint32_t m = 0; m < M; ++m) {
    const uint8_t* r = image + meshesAt + 64 * uint64_t{m};
    FigureMeshRecord mesh;
    std::memcpy(&mesh, r, sizeof mesh);
    const std::string what = "mesh " + Num(m);
    const uint64_t slots[4] = {mesh.vertices, mesh.indices, mesh.palette, mesh.attributes};
    constexpr const char* kMeshSlots[4] = {"vertex data", "index data", "palette", "attributes"};
    for (int s = 0; s < 4; ++s) {
      if ((slots[s] >> 32) != 0)
        return invalid(
            c.Fail(what + " " + kMeshSlots[s] + ": high word " + Num(slots[s] >> 32) + " is not 0"));
    }
    const uint32_t indexSize = FigureIndexSize(mesh.numVertices);
    // Bytes each slot needs: vertices × stride, indices × index size, 4 per palette entry and 8
    // per attribute. For example, 100 vertices of stride 32 need 3200 bytes.
    const uint64_t bytes[4] = {uint64_t{mesh.numVertices} * mesh.stride,
                               uint64_t{mesh.numIndices} * indexSize, 4 * uint64_t{mesh.paletteSize},
                               8 * uint64_t{mesh.numAttributes}};
    // Index data is aligned to its own element size, 2 or 4.
    const uint64_t alignments[4] = {4, indexSize, 4, 2};
    for (int s = 0; s < 4; ++s) {
      const std::string section = what + " " + kMeshSlots[s];
      if (slots[s] == 0) {
        if (bytes[s] != 0)
          return invalid(c.Fail(section + ": absent (offset 0) but " + Num(bytes[s]) + " bytes are needed"));
        continue;
      }
      // Mesh data is bounded by the mesh area, not by the whole image.
      if (!c.Range(section, slots[s], bytes[s], alignments[s], meshesAt, bindsAt))
        return ResourceErrorInvalidFormat;
    }
    if (mesh.numVertices > 0 && mesh.stride == 0)
      return invalid(c.Fail(what + ": " + Num(mesh.numVertices) + " vertices of stride 0"));
    // Absent slots push {0, 0}, which FindOverlap drops as empty.
    for (int s = 0; s < 4; ++s)
      extents.push_back({slots[s], slots[s] + bytes[s], false, what + " " + kMeshSlots[s]});
    // Attributes.
    uint64_t indicesComponents = 0;
    bool hasIndices = false;
    std::vector<uint64_t> indicesOffsets;
    for (uint32_t i = 0; i < mesh.numAttributes; ++i) {
      VertexAttribute attribute;
      std::memcpy(&attribute, image + mesh.attributes + 8 * uint64_t{i}, 8);
      const std::string item = what + " attribute " + Num(i);
      if (attribute.id >= kAttributeIDCount)
        return invalid(c.Fail(item + ": id " + Num(attribute.id) + " outside 0-12"));
      if (attribute.id == AttributeIndices && attribute.type != kGlUnsignedByte)
        return invalid(c.Fail(item + ": Indices of type " + Num(attribute.type) + " are not UNSIGNED_BYTE"));
      // A type without a size would let an attribute take no bytes of the vertex and still be converted.
      if (attribute.components != 0 && GLTypeSize(attribute.type) == 0)
        return invalid(c.Fail(item + ": type " + Num(attribute.type) + " has no size"));
      // The attribute's size is padded to 4 bytes, as FigureAttributeBytes does. For example, 3
      // one-byte components at offset 28 pad to 4 bytes and end at 32, which a stride of 32
      // accepts.
      const uint64_t end =
          uint64_t{attribute.offset}
          + ((uint64_t{attribute.components} * GLTypeSize(attribute.type) + 3) & ~uint64_t{3});
      if (end > mesh.stride)
        return invalid(c.Fail(item + ": offset " + Num(attribute.offset) + " + padded size ends at "
                              + Num(end) + " past the stride " + Num(mesh.stride)));
      if (attribute.id == AttributeIndices) {
        // Keeps the smallest component count over all Indices attributes, so each one is wide
        // enough for every influence.
        if (!hasIndices || attribute.components < indicesComponents) indicesComponents = attribute.components;
        hasIndices = true;
        indicesOffsets.push_back(attribute.offset);
      }
    }
    // The limit is the minimum of 4 and that count. Three Indices components give 3; with no
    // Indices attribute the limit is 0, so boneInfluences must be 0.
    const uint64_t influenceLimit = indicesComponents < 4 ? indicesComponents : 4;
    if (mesh.boneInfluences > influenceLimit)
      return invalid(c.Fail(what + ": bone influences " + Num(mesh.boneInfluences) + " above "
                            + Num(influenceLimit) + " (min of 4 and the Indices components)"));
    // Palette.
    const uint8_t* palette = image + mesh.palette;
    for (uint32_t i = 0; i < mesh.paletteSize; ++i) {
      const uint32_t joint = ReadImageField<uint32_t>(palette + 4 * uint64_t{i});
      // Each palette entry names a joint, so it must be below the skeleton's joint count.
      if (joint >= J)
        return invalid(
            c.Fail(what + " palette entry " + Num(i) + ": joint " + Num(joint) + " is not below " + Num(J)));
    }
    if ((mesh.flags & kFigureMeshContiguousPalette) != 0 && mesh.paletteSize > 0) {
      const uint64_t first = ReadImageField<uint32_t>(palette);
      // Under the contiguous flag, the run starting at the first entry must stay inside the
      // joints. For example, first 3 with 4 entries and J 6 ends at 7, past 6, so it fails.
      if (first + mesh.paletteSize > J)
        return invalid(c.Fail(what + " palette: contiguous run from " + Num(first) + " of "
                              + Num(mesh.paletteSize) + " joints passes the joint count " + Num(J)));
    }
    // Used Indices bytes.
    for (uint32_t v = 0; v < mesh.numVertices && mesh.boneInfluences > 0; ++v) {
      const uint8_t* vertex = image + mesh.vertices + uint64_t{v} * mesh.stride;
      for (const uint64_t offset : indicesOffsets) {
        for (uint32_t s = 0; s < mesh.boneInfluences; ++s) {
          const uint32_t position = vertex[offset + s];
          if (position >= mesh.paletteSize)
            return invalid(c.Fail(what + " vertex " + Num(v) + ": Indices byte " + Num(s) + " value "
                                  + Num(position) + " is not below the palette size "
                                  + Num(mesh.paletteSize)));
        }
      }
    }
    // Indices.
    const uint8_t* indices = image + mesh.indices;
    for (uint32_t i = 0; i < mesh.numIndices; ++i) {
      const uint32_t index = indexSize == 2 ? ReadImageField<uint16_t>(indices + 2 * uint64_t{i})
                                            : ReadImageField<uint32_t>(indices + 4 * uint64_t{i});
      // Every index must name an existing vertex of this mesh.
      if (index >= mesh.numVertices)
        return invalid(c.Fail(what + " index " + Num(i) + ": " + Num(index)
                              + " is not below the vertex count " + Num(mesh.numVertices)));
    }
  }

  // Material records at the overlapping stride. A parameter entry whose type lies past its record's stride
  // (the last entry of a record without spare entries) reads as type 0 to a reader that copies the stride,
  // so it is checked as a sampler too.
  std::vector<uint32_t> materialOffsets;
  materialOffsets.reserve(K);
  uint64_t materialArea = 0;
  if (K > 0) {
    if (materialsAt == 0)
      return invalid(c.Fail("material records: absent (offset 0) but " + Num(K) + " materials"));
    // When there are materials, the first head is checked before the loop reads its counts.
    if (!c.Range("material records", materialsAt, kMaterialHeadBytes, 8, sizeof(FigureHeader), size))
      return ResourceErrorInvalidFormat;
  }
  for (uint32_t k = 0; k < K; ++k) {
    // Records lie back to back, so each starts where the previous stride ended.
    const uint64_t at = materialsAt + materialArea;
    const std::string what = "material " + Num(k);
    if (!c.Range(what, at, kMaterialHeadBytes, 8, sizeof(FigureHeader), size))
      return ResourceErrorInvalidFormat;
    // The head's bytes 36, 37 and 38 hold the parameter, state and spare entry counts that fix the
    // stride.
    const uint64_t params = image[at + 36], states = image[at + 37], spare = image[at + 38];
    const uint64_t stride = kMaterialHeadBytes + kMaterialEntryBytes * (params + states + spare);
    if (!c.Range(what, at, stride, 8, sizeof(FigureHeader), size)) return ResourceErrorInvalidFormat;
    for (uint64_t i = 0; i < params; ++i) {
      const uint64_t entry = 48 + kMaterialEntryBytes * i;
      // With 1 param and no other entries, the stride is 64; the entry at 48 would need bytes up
      // to 72, so its type is not copied and it reads as 0.
      const bool typeCopied = entry + 24 <= stride;
      const int32_t type =
          typeCopied ? static_cast<int32_t>(ReadImageField<uint32_t>(image + at + entry + 20)) : 0;
      if (type != MaterialParamSampler) continue;
      const uint32_t name = ReadImageField<uint32_t>(image + at + entry + 8);
      // Sampler names index texture names, which are the first T strings of the table.
      if (name >= T)
        return invalid(c.Fail(what + " sampler entry " + Num(i) + ": texture name string " + Num(name)
                              + " is not below the texture count " + Num(T)));
    }
    // Recorded for FigureImage::Material, which cannot derive a record's start from its index.
    materialOffsets.push_back(static_cast<uint32_t>(at));
    materialArea += stride;
  }

  // String table.
  const uint64_t L = A >= 1 ? A - 1 : 0;
  const uint64_t numStrings = T + L + J + M + K;
  // The table holds one 32-bit offset per string, 4-aligned.
  if (!c.Section("string table", stringsAt, 4 * numStrings, 4)) return ResourceErrorInvalidFormat;
  for (uint64_t i = 0; i < numStrings; ++i) {
    const uint64_t at = stringsAt + ReadImageField<uint32_t>(image + stringsAt + 4 * i);
    if (at >= size)
      return invalid(c.Fail("string " + Num(i) + ": offset " + Num(at) + " lies outside 0.." + Num(size)));
    // A NUL before the image end guarantees that String returns a terminated string inside the
    // image.
    if (std::memchr(image + at, 0, static_cast<std::size_t>(size - at)) == nullptr)
      return invalid(c.Fail("string " + Num(i) + " at " + Num(at) + ": no NUL before the end of the image"));
  }

  // Lights and cameras.
  if (!c.Section("light records", lightsAt, uint64_t{sizeof(FigureLight)} * h.numLights, 8)
      || !c.Section("camera records", camerasAt, uint64_t{sizeof(FigureCamera)} * h.numCameras, 8))
    return ResourceErrorInvalidFormat;

  // Nothing that relocation or a reader writes into may share bytes with another section or record: a
  // light placed over a mesh record would have its pose pointer written over the record's vertex slot.
  if (M > 0) extents.push_back({meshesAt, meshesAt + 64 * uint64_t{M}, true, "mesh records"});
  extents.push_back({bindsAt, bindsAt + 48 * uint64_t{J}, false, "inverse binds"});
  if (K > 0) extents.push_back({materialsAt, materialsAt + materialArea, true, "material records"});
  extents.push_back({stringsAt, stringsAt + 4 * numStrings, false, "string table"});
  extents.push_back(
      {lightsAt, lightsAt + uint64_t{sizeof(FigureLight)} * h.numLights, true, "light records"});
  extents.push_back(
      {camerasAt, camerasAt + uint64_t{sizeof(FigureCamera)} * h.numCameras, true, "camera records"});
  const Extent* one = nullptr;
  const Extent* other = nullptr;
  // one starts first (or was pushed first); other is the later extent that reaches into it.
  if (FindOverlap(extents, &one, &other))
    return invalid(c.Fail(other->what + " at " + Num(other->begin) + ".." + Num(other->end) + " overlaps "
                          + one->what + " at " + Num(one->begin) + ".." + Num(one->end)));

  // Everything is sound: relocate.
  const uint64_t base = reinterpret_cast<uintptr_t>(image);
  for (int s = 0; s < 8; ++s) {
    // Absent slots stay 0, so readers see them as null pointers.
    if (slot[s] != 0) {
      const uint64_t address = base + slot[s];
      std::memcpy(image + kSlotFields[s], &address, 8);
    }
  }
  for (uint32_t a = 0; a < A; ++a) {
    const uint64_t address = base + ReadImageField<uint64_t>(image + tableAt + 8 * a);
    std::memcpy(image + tableAt + 8 * a, &address, 8);
  }
  // Rewrites the first four 64-bit words of each record, the slots checked above; zero slots stay
  // zero.
  for (uint32_t m = 0; m < M; ++m) {
    uint8_t* r = image + meshesAt + 64 * uint64_t{m};
    for (int s = 0; s < 4; ++s) {
      const uint64_t value = ReadImageField<uint64_t>(r + 8 * s);
      if (value == 0) continue;
      const uint64_t address = base + value;
      std::memcpy(r + 8 * s, &address, 8);
    }
  }
  if (out != nullptr) {
    out->header_ = reinterpret_cast<FigureHeader*>(image);
    out->size_ = size;
    out->numJoints_ = J;
    out->skeletonExtent_ = static_cast<std::size_t>(blobExtent);
    // The mesh area spans from the records up to the inverse binds, the same bound the mesh data
    // was checked against.
    out->meshAreaSize_ = M > 0 ? static_cast<std::size_t>(bindsAt - meshesAt) : 0;
    out->materialAreaSize_ = static_cast<std::size_t>(materialArea);
    out->materialOffsets_ = std::move(materialOffsets);
  }
  return ResourceErrorNone;
}

}  // namespace tarvi
