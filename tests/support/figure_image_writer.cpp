// The test writer of figure images.
#include "tests/support/figure_image_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/name_hash.h"
#include "platform/gl/gl_enums.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/figure/skeleton_blob.h"
#include "trvcore/figure/tarviFigureBase.h"

namespace tarvi::testing {
namespace {

// End() may reach 0xFFFFFFFF and no further; WriteFigureImage fails once the layout passes it.
constexpr uint64_t kLimit = 0xFFFFFFFFull;

// Rounds x up to a multiple of a, which must be non-zero: Align(17, 16) is 32 and Align(32, 16)
// stays 32.
uint64_t Align(uint64_t x, uint64_t a) {
  return (x + a - 1) / a * a;
}

// Lays out an image in two passes: Place only advances end_, then Resize allocates end_ zeroed
// bytes. Put must come after Resize and stay below End().
class Image {
 public:
  // Reserves bytes at the next multiple of alignment; returns the offset.
  uint64_t Place(uint64_t bytes, uint64_t alignment = 16) {
    const uint64_t at = Align(end_, alignment);
    end_ = at + bytes;
    return at;
  }
  uint64_t End() const { return end_; }
  // The zero fill means that padding, and any byte no Put reaches, reads 0.
  void Resize() { bytes_.assign(static_cast<std::size_t>(end_), 0); }
  void Put(uint64_t at, const void* data, std::size_t size) {
    // A zero size is skipped, so an empty vector's data() is never copied from.
    if (size != 0) std::memcpy(bytes_.data() + at, data, size);
  }
  template <typename T>
  void Put(uint64_t at, T value) {
    // Copies value's object bytes as they lie in memory, so the image takes the host byte order
    // and the type's own layout.
    Put(at, &value, sizeof value);
  }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  uint64_t end_ = 0;
  std::vector<uint8_t> bytes_;
};

// Sets *error only when a place for it was given, and returns false, so callers can write return
// Fail(...).
bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// What the writer stores of one mesh.
struct MeshPlan {
  // Sorted ascending unless it was copied from the mesh; the stored Indices bytes are positions in
  // this list.
  std::vector<uint32_t> palette;
  // Joint slots written per vertex, 0 to 4.
  uint32_t influences = 0;
  std::vector<VertexAttribute> attributes;  // image records (byte offsets)
  // The sum of the attribute sizes, each rounded up to 4.
  uint32_t stride = 0;                      // bytes
  std::vector<uint32_t> indices;            // as stored (a strip when asked)
  uint8_t flags = 0;
};

// Slot (0..3) of vertex: each vertex has four uint32 slots, read only when all 16 bytes lie inside
// jointIndexBytes. Otherwise, or when there is no joint array, the slot reads as kJointIndexNone.
uint32_t JointSlot(const EditableMesh& mesh, uint32_t vertex, uint32_t slot) {
  return mesh.jointIndices != nullptr && uint64_t{vertex} * 16 + 16 <= mesh.jointIndexBytes
             ? mesh.jointIndices[4 * vertex + slot]
             : kJointIndexNone;
}

// Reads triangle index i at the mesh's own width: 2 bytes when indexSize is 2, else 4.
uint32_t IndexOf(const EditableMesh& mesh, uint32_t i) {
  if (mesh.indexSize == 2) return static_cast<const uint16_t*>(mesh.indices)[i];
  return static_cast<const uint32_t*>(mesh.indices)[i];
}

// One strip whose even windows are the triangles in order: each triangle after the first is joined by its
// predecessor's last index (twice when needed to start on an even window) and its own first index, so
// every window between two triangles is degenerate.
std::vector<uint32_t> Strip(const std::vector<uint32_t>& triangles) {
  std::vector<uint32_t> strip;
  // Trailing indices short of a full triangle are dropped.
  for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
    const uint32_t a = triangles[t], b = triangles[t + 1], c = triangles[t + 2];
    // Example {0,1,2, 3,4,5}: the strip holds 3 indices after the first triangle, so 2 is pushed
    // twice and 3 once. That gives 0,1,2,2,2,3,3,4,5, with the second triangle at the even window
    // 6.
    if (!strip.empty()) {
      const uint32_t last = strip.back();
      strip.push_back(last);
      if (strip.size() % 2 == 0) strip.push_back(last);
      strip.push_back(a);
    }
    strip.insert(strip.end(), {a, b, c});
  }
  return strip;
}

// Fills plan from mesh without writing any image bytes, so each of its failures comes before
// layout. The palette is appended to, so plan must start empty.
bool PlanMesh(const EditableMesh& mesh, const FigureImageOptions& options, MeshPlan* plan,
              std::string* error) {
  // Palette and influences.
  if (mesh.palette != nullptr && mesh.numPaletteJoints > 0) {
    plan->palette.assign(mesh.palette, mesh.palette + mesh.numPaletteJoints);
    plan->influences = mesh.boneInfluences;
  } else {
    // Without a palette, gather each vertex's leading slots up to the first kJointIndexNone: slots
    // {5,2,none} and {2,7,9} give palette {2,5,7,9} and most 3.
    uint32_t most = 0;
    for (uint32_t v = 0; v < mesh.numVertices; ++v) {
      uint32_t used = 0;
      while (used < 4 && JointSlot(mesh, v, used) != kJointIndexNone) ++used;
      most = std::max(most, used);
      for (uint32_t s = 0; s < used; ++s) plan->palette.push_back(JointSlot(mesh, v, s));
    }
    std::sort(plan->palette.begin(), plan->palette.end());
    plan->palette.erase(std::unique(plan->palette.begin(), plan->palette.end()), plan->palette.end());
    plan->influences = mesh.boneInfluences != 0 ? mesh.boneInfluences : most;
  }
  // The record's paletteSize is 16 bits.
  if (plan->palette.size() > 0xFFFF) return Fail(error, "a palette of more than 65535 joints");
  // Attributes.
  uint32_t offset = 0;
  bool hasIndices = false;
  for (uint32_t i = 0; i < mesh.numAttributes; ++i) {
    VertexAttribute a = mesh.attributes[i];
    if (a.id >= kAttributeIDCount) return Fail(error, "an attribute id outside 0-12");
    // Indices are stored as one unsigned byte per slot holding a palette position, so the source
    // type is dropped.
    if (a.id == AttributeIndices) {
      hasIndices = true;
      a.type = kGlUnsignedByte;
      a.normalised = 0;
    } else {
      // Other attributes take the type chosen in options. Unsigned bytes and shorts are normalised
      // because StoreComponent scales them into 0..1 and -1..1.
      const uint16_t stored = options.storedTypes[a.id];
      a.type = stored == 0 ? static_cast<uint16_t>(kGlFloat) : stored;
      a.normalised = a.type == kGlUnsignedByte || a.type == kGlShort ? 1 : 0;
    }
    // Offsets count bytes, and every attribute starts on a multiple of 4: three half floats take 6
    // bytes, padded to 8.
    a.offset = static_cast<uint16_t>(offset);
    offset += (VertexAttributeSize(a) + 3u) & ~3u;
    // Both the attribute offset and the record's stride are 16-bit.
    if (offset > 0xFFFF) return Fail(error, "a vertex of more than 65535 bytes");
    plan->attributes.push_back(a);
  }
  // Without an Indices attribute, WriteVertices has nowhere to put joint slots.
  if (!hasIndices) plan->influences = 0;
  // Capped at the four slots each vertex holds.
  plan->influences = std::min(plan->influences, 4u);
  plan->stride = offset;
  // Indices.
  std::vector<uint32_t> triangles;
  // A 64-bit count, so 3 * numTriangles cannot wrap.
  for (uint64_t i = 0; i < 3 * uint64_t{mesh.numTriangles}; ++i)
    triangles.push_back(IndexOf(mesh, static_cast<uint32_t>(i)));
  plan->indices = options.strips ? Strip(triangles) : triangles;
  // Flags.
  if (options.strips) plan->flags |= kFigureMeshStrip;
  if (mesh.imageFlag != 0) plan->flags |= kFigureMeshImageFlag;
  // Contiguous means palette[i] == palette[0] + i for every i: {4,5,6} sets the flag, while {4,6}
  // and an empty palette do not.
  bool run = !plan->palette.empty();
  for (std::size_t i = 1; i < plan->palette.size(); ++i)
    run = run && plan->palette[i] == plan->palette[0] + i;
  if (run) plan->flags |= kFigureMeshContiguousPalette;
  return true;
}

// Encodes one component at at. An unsigned byte is clamped to 0..1 and scaled by 255, a short is
// clamped to -1..1 and scaled by 32767, and anything else is stored as the 4-byte float. lround
// rounds halves away from zero, so 0.5 stores 128 as a byte and 16384 as a short.
void StoreComponent(uint8_t* at, uint16_t type, float value) {
  switch (type) {
    case kGlUnsignedByte: {
      const float v = std::clamp(value, 0.0f, 1.0f);
      *at = static_cast<uint8_t>(std::lround(v * 255.0f));
      break;
    }
    case kGlShort: {
      const float v = std::clamp(value, -1.0f, 1.0f);
      const int16_t s = static_cast<int16_t>(std::lround(v * 32767.0f));
      std::memcpy(at, &s, 2);
      break;
    }
    case kGlHalfFloat: {
      const uint16_t h = FloatToHalf(value);
      std::memcpy(at, &h, 2);
      break;
    }
    default:
      std::memcpy(at, &value, 4);
      break;
  }
}

// Writes each vertex at plan.stride bytes into out, which must already span the whole vertex
// section. plan.attributes[i] pairs with mesh.attributes[i] because PlanMesh keeps their order.
// Source offsets count 32-bit words, while stored offsets count bytes.
bool WriteVertices(const EditableMesh& mesh, const MeshPlan& plan, uint8_t* out, std::string* error) {
  for (uint32_t v = 0; v < mesh.numVertices; ++v) {
    uint8_t* vertex = out + uint64_t{v} * plan.stride;
    const uint32_t* words = mesh.vertices + uint64_t{v} * mesh.stride;
    for (std::size_t i = 0; i < plan.attributes.size(); ++i) {
      const VertexAttribute& stored = plan.attributes[i];
      const VertexAttribute& source = mesh.attributes[i];
      uint8_t* at = vertex + stored.offset;
      // Joint slots are written one byte each as palette positions; any slot past plan.influences
      // is left untouched.
      if (stored.id == AttributeIndices) {
        for (uint32_t s = 0; s < plan.influences; ++s) {
          const uint32_t joint = JointSlot(mesh, v, s);
          const auto found = std::find(plan.palette.begin(), plan.palette.end(), joint);
          if (found == plan.palette.end()) {
            // An unused slot keeps the zero that Resize wrote; with an empty palette, every slot
            // fails.
            if (joint == kJointIndexNone && !plan.palette.empty()) continue;  // position 0, weight 0
            return Fail(error, "joint " + std::to_string(joint) + " of vertex " + std::to_string(v)
                                   + " is not in the palette");
          }
          at[s] = static_cast<uint8_t>(found - plan.palette.begin());
        }
        continue;
      }
      const uint32_t size = GLTypeSize(stored.type);
      for (uint32_t c = 0; c < stored.components; ++c) {
        float value;
        // Each source component is a 32-bit word read as a float.
        std::memcpy(&value, words + source.offset + c, 4);
        StoreComponent(at + c * size, stored.type, value);
      }
    }
  }
  return true;
}

}  // namespace

uint16_t FloatToHalf(float value) {
  uint32_t x;
  std::memcpy(&x, &value, 4);
  // Moves the float sign from bit 31 to half bit 15; the magnitude is then encoded case by case.
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  x &= 0x7FFFFFFFu;
  if (x >= 0x7F800000u) {  // infinity or NaN (kept quiet, top payload bits kept)
    return static_cast<uint16_t>(sign | 0x7C00u | (x > 0x7F800000u ? 0x200u | ((x >> 13) & 0x3FFu) : 0u));
  }
  if (x >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // 65520 and above round to infinity
  // Half subnormals step by 2^-24, so the magnitude times 2^24, rounded, is the encoding: 2^-24
  // gives 1 and 2^-15 gives 512. A value that rounds up to 1024 yields 0x400, the smallest normal.
  if (x < 0x38800000u) {                                               // below 2^-14: subnormal or zero
    float magnitude;
    std::memcpy(&magnitude, &x, 4);
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(magnitude * 16777216.0f)));
  }
  // Normal range: the exponent is rebiased from 127 to 15 (minus 112) into bits 10-14, with the
  // top 10 mantissa bits below it. 1.0f gives exponent 15, so 0x3C00.
  uint32_t h = (((x >> 23) - 112u) << 10) | ((x >> 13) & 0x3FFu);
  // The 13 dropped bits round to nearest, ties to even; a carry out of the mantissa rolls into the
  // exponent, as 0x3BFF plus one becomes 0x3C00.
  const uint32_t rest = x & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u) != 0)) ++h;
  return static_cast<uint16_t>(sign | h);
}

void AlignedImage::Free::operator()(uint8_t* block) const {
  os::AlignedFree(block);
}

AlignedImage::AlignedImage(const std::vector<uint8_t>& bytes) : AlignedImage(bytes.data(), bytes.size()) {}

AlignedImage::AlignedImage(const uint8_t* bytes, std::size_t size)
    : data_(static_cast<uint8_t*>(os::AlignedAlloc(size == 0 ? 16 : size, 16))), size_(size) {
  if (size != 0) std::memcpy(data_.get(), bytes, size);
}

// First checks the figure and gathers the animation blocks, then plans every mesh. It then places
// every section to learn the total size, allocates that size zeroed and fills it. A failure
// returns before *out or *layout is touched.
bool WriteFigureImage(tarviEditableFigure* figure, const FigureImageOptions& options,
                      std::vector<uint8_t>* out, FigureImageLayout* layout, std::string* error) {
  figure->UpdateAnimationInfo();
  if (figure->skeletonBlob == nullptr || !figure->skeleton)
    return Fail(error, "the figure has no compiled skeleton");
  const auto* blobHeader = reinterpret_cast<const SkeletonBlobHeader*>(figure->skeletonBlob);
  // J comes from the compiled blob, and both the inverse binds and the joint names must cover it.
  const uint32_t J = blobHeader->numJoints;
  if (figure->inverseBindMatrices.size() < J) return Fail(error, "fewer inverse binds than joints");
  if (!figure->baseAnimation && !figure->animations.empty())
    return Fail(error, "animations without a base animation");

  // Blocks: the base animation's, then each animation's under its name.
  std::vector<std::vector<uint8_t>> blocks;
  // Block 0 is the base animation; the named animations follow it in order.
  if (figure->baseAnimation) {
    const auto block = figure->GetAnimationBlock(BaseAnimationNameHash());
    if (block.empty()) return Fail(error, "the base animation did not compile");
    blocks.emplace_back(block.begin(), block.end());
    for (std::size_t i = 0; i < figure->animations.size(); ++i) {
      if (i >= figure->animationNames.size()) return Fail(error, "an animation without a name");
      const uint32_t hash = NameHash(figure->animationNames[i].c_str());
      const auto compiled = figure->GetAnimationBlock(hash);
      if (compiled.empty()) return Fail(error, "animation " + figure->animationNames[i] + " did not compile");
      blocks.emplace_back(compiled.begin(), compiled.end());
      // Only the copy gets the hash, never the figure's own block.
      std::memcpy(blocks.back().data() + 92, &hash, 4);
    }
  }
  const std::size_t A = blocks.size(), M = figure->meshes.size(), K = figure->materials.size();
  // L counts the animation names stored as strings: every block except the base.
  const std::size_t T = figure->textureSources.size(), L = A >= 1 ? A - 1 : 0;
  // Each count goes into a 16-bit header field.
  if (A > 0xFFFF || M > 0xFFFF || K > 0xFFFF || T > 0xFFFF || figure->lights.size() > 0xFFFF
      || figure->cameras.size() > 0xFFFF)
    return Fail(error, "a count past its 16-bit field");
  if (figure->meshNames.size() < M || figure->materialNames.size() < K
      || figure->skeleton->jointNames.size() < J)
    return Fail(error, "a mesh, material or joint without a name");

  // Every mesh is planned first, because the layout needs each stride, index count and palette
  // size.
  std::vector<MeshPlan> plans(M);
  for (std::size_t m = 0; m < M; ++m)
    if (!PlanMesh(*figure->meshes[m], options, &plans[m], error)) return false;

  // Layout.
  FigureImageLayout where;
  Image image;
  where.header = image.Place(sizeof(FigureHeader));
  where.skeletonBlob = image.Place(blobHeader->totalSize);
  where.animationTable = A > 0 ? image.Place(8 * A, 8) : 0;
  for (const auto& block : blocks) where.animationBlocks.push_back(image.Place(block.size()));
  where.meshes = image.Place(64 * M);
  for (std::size_t m = 0; m < M; ++m) {
    const EditableMesh& mesh = *figure->meshes[m];
    const MeshPlan& plan = plans[m];
    FigureImageLayout::Mesh at;
    at.record = where.meshes + 64 * m;
    at.attributes = plan.attributes.empty() ? 0 : image.Place(8 * plan.attributes.size());
    // A 64-bit product, so a large mesh reaches the 4 GiB check instead of wrapping.
    const uint64_t vertexBytes = uint64_t{mesh.numVertices} * plan.stride;
    at.vertices = vertexBytes == 0 ? 0 : image.Place(vertexBytes);
    at.indices =
        plan.indices.empty() ? 0 : image.Place(plan.indices.size() * FigureIndexSize(mesh.numVertices));
    at.palette = plan.palette.empty() ? 0 : image.Place(4 * plan.palette.size());
    where.meshData.push_back(at);
    if (image.End() > kLimit) return Fail(error, "the image would pass 4 GiB");
  }
  where.inverseBinds = image.Place(48 * uint64_t{J});
  uint64_t materialBytes = 0;
  // A material with no spare entries gets one zeroed extra entry: 3 entries with numSpare 0 take
  // 40 + 24 * 4 = 136 bytes.
  std::vector<std::size_t> extraSpare(K);
  for (std::size_t k = 0; k < K; ++k) {
    const FigureMaterial& material = *figure->materials[k];
    extraSpare[k] = material.numSpare == 0 ? 1 : 0;
    materialBytes += 40 + 24 * (material.NumEntries() + extraSpare[k]);
  }
  const uint64_t materialsAt = K > 0 ? image.Place(materialBytes) : 0;
  // Strings run in this order: texture paths, animation names, joint names, mesh names and
  // material names. A table of 4-byte offsets comes first, then the NUL-terminated texts, so "ab"
  // and "c" take 8 + 3 + 2 = 13 bytes.
  const std::size_t numStrings = T + L + J + M + K;
  std::vector<std::string> strings;
  for (const TextureSource& source : figure->textureSources) strings.emplace_back(source.path);
  for (std::size_t i = 0; i < L; ++i) strings.push_back(figure->animationNames[i]);
  for (uint32_t j = 0; j < J; ++j) strings.push_back(figure->skeleton->jointNames[j]);
  for (std::size_t m = 0; m < M; ++m) strings.push_back(figure->meshNames[m]);
  for (std::size_t k = 0; k < K; ++k) strings.push_back(figure->materialNames[k]);
  uint64_t stringBytes = 4 * uint64_t{numStrings};
  for (const std::string& s : strings) stringBytes += s.size() + 1;
  where.strings = numStrings > 0 ? image.Place(stringBytes) : 0;
  where.lights = figure->lights.empty() ? 0 : image.Place(sizeof(FigureLight) * figure->lights.size());
  where.cameras = figure->cameras.empty() ? 0 : image.Place(sizeof(FigureCamera) * figure->cameras.size());
  if (image.End() > kLimit) return Fail(error, "the image would pass 4 GiB");
  // From here on, Put may write; unwritten bytes and padding stay zero.
  image.Resize();

  // Header.
  FigureHeader header{};
  header.version = kFigureImageVersion;
  header.numMeshes = static_cast<uint16_t>(M);
  header.numMaterials = static_cast<uint16_t>(K);
  header.numLights = static_cast<uint16_t>(figure->lights.size());
  header.numCameras = static_cast<uint16_t>(figure->cameras.size());
  header.numAnimations = static_cast<uint16_t>(A);
  header.numTextures = static_cast<uint16_t>(T);
  header.skeletonBlob = where.skeletonBlob;
  header.animationTable = where.animationTable;
  // With no meshes the record area has size 0, so the header says 0 rather than giving its place.
  header.meshes = M > 0 ? where.meshes : 0;
  header.inverseBindMatrices = where.inverseBinds;
  header.materials = materialsAt;
  header.strings = where.strings;
  header.lights = where.lights;
  header.cameras = where.cameras;
  image.Put(0, header);

  image.Put(where.skeletonBlob, figure->skeletonBlob, blobHeader->totalSize);
  for (std::size_t a = 0; a < A; ++a) {
    // Each table entry is the block's 64-bit offset from the image start.
    image.Put(where.animationTable + 8 * a, where.animationBlocks[a]);
    image.Put(where.animationBlocks[a], blocks[a].data(), blocks[a].size());
  }

  for (std::size_t m = 0; m < M; ++m) {
    const EditableMesh& mesh = *figure->meshes[m];
    const MeshPlan& plan = plans[m];
    const FigureImageLayout::Mesh& at = where.meshData[m];
    FigureMeshRecord record{};
    record.vertices = at.vertices;
    record.indices = at.indices;
    record.palette = at.palette;
    record.attributes = at.attributes;
    record.nameHash = mesh.nameHash;
    record.numVertices = mesh.numVertices;
    record.numIndices = static_cast<uint32_t>(plan.indices.size());
    record.materialHash = mesh.materialHash;
    record.paletteSize = static_cast<uint16_t>(plan.palette.size());
    record.stride = static_cast<uint16_t>(plan.stride);
    record.numAttributes = static_cast<uint16_t>(plan.attributes.size());
    record.boneInfluences = static_cast<uint8_t>(plan.influences);
    record.flags = plan.flags;
    image.Put(at.record, record);
    image.Put(at.attributes, plan.attributes.data(), 8 * plan.attributes.size());
    // Vertices are written in place through the resized buffer; a joint missing from the palette
    // fails here.
    if (!WriteVertices(mesh, plan, image.Bytes().data() + at.vertices, error)) return false;
    // The stored index width depends on the vertex count, through the same call the layout used.
    const uint32_t indexSize = FigureIndexSize(mesh.numVertices);
    for (std::size_t i = 0; i < plan.indices.size(); ++i) {
      if (indexSize == 2)
        image.Put(at.indices + 2 * i, static_cast<uint16_t>(plan.indices[i]));
      else
        image.Put(at.indices + 4 * i, plan.indices[i]);
    }
    image.Put(at.palette, plan.palette.data(), 4 * plan.palette.size());
  }
  for (uint32_t j = 0; j < J; ++j)
    image.Put(where.inverseBinds + 48 * j, figure->inverseBindMatrices[j].P(), 48);

  // Materials in file order: each record written whole (entries to its end), the next one over its last
  // 8 bytes; sampler texture pointers are 0 and value word 2 is the texture name's string index.
  uint64_t cursor = materialsAt;
  for (std::size_t k = 0; k < K; ++k) {
    const FigureMaterial& material = *figure->materials[k];
    const std::size_t entries = material.NumEntries() + extraSpare[k];
    // Zero-filled to the size that includes the spare entry; only the material's own record is
    // copied, so the extra entry stays zero.
    std::vector<uint8_t> record(FigureMaterial::RecordSize(entries), 0);
    std::memcpy(record.data(), &material, FigureMaterial::RecordSize(material.NumEntries()));
    auto* copy = reinterpret_cast<FigureMaterial*>(record.data());
    copy->numSpare = static_cast<uint8_t>(copy->numSpare + extraSpare[k]);
    // Pointers mean nothing in an image, so each sampler's texture pointer is cleared along with
    // its unit.
    for (int i = 0; i < copy->numParams; ++i) {
      FigureMaterialParam& entry = copy->Entries()[i];
      if (entry.type != MaterialParamSampler) continue;
      entry.value.sampler.texture = nullptr;
      entry.value.sampler.textureUnit = 0;
    }
    const std::size_t stride = 40 + 24 * entries;
    image.Put(cursor, record.data(), stride);
    where.materials.push_back(cursor);
    // Advances by the same 40 + 24 * entries that materialBytes summed.
    cursor += stride;
  }

  // The texts start after the offset table, and each offset counts from the section start: with 3
  // strings, the first text sits at 12.
  uint64_t text = where.strings + 4 * uint64_t{numStrings};
  for (std::size_t i = 0; i < numStrings; ++i) {
    image.Put(where.strings + 4 * i, static_cast<uint32_t>(text - where.strings));
    image.Put(text, strings[i].c_str(), strings[i].size() + 1);
    text += strings[i].size() + 1;
  }
  for (std::size_t i = 0; i < figure->lights.size(); ++i) {
    FigureLight light = figure->lights[i];
    // Pose pointers are cleared for the same reason as the sampler pointers.
    light.poseMatrix = nullptr;
    image.Put(where.lights + sizeof(FigureLight) * i, light);
  }
  for (std::size_t i = 0; i < figure->cameras.size(); ++i) {
    FigureCamera camera = figure->cameras[i];
    camera.poseMatrix = nullptr;
    image.Put(where.cameras + sizeof(FigureCamera) * i, camera);
  }
  // The layout is handed over only when asked for, and *out takes the image bytes.
  if (layout != nullptr) *layout = std::move(where);
  *out = std::move(image.Bytes());
  return true;
}

}  // namespace tarvi::testing
