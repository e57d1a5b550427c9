// COLLADA geometry: polygon sets into editable-figure meshes with interleaved float vertices, triangles
// (fans, ear clipping for polygons a fan does not cover) over vertices made unique by their index tuples
// and then welded, tangent handedness and skin data; plus the strip conversion of a figure's meshes.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/collada/fcollada.h"
#include "platform/gl/gl_enums.h"
#include "platform/tristrip/tri_stripifier.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/collada_vertex_map.h"
#include "trvtools/mesh_polygons.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// Texcoord0 to Texcoord3: a fifth TEXCOORD input has no attribute id of its own and is not read.
constexpr int kTexcoordAttributes = 4;

// Frees a mesh record and every block it points to (the records GetScenes makes own no draw segments).
struct MeshDeleter {
  void operator()(EditableMesh* mesh) const {
    if (mesh == nullptr) return;
    std::free(mesh->attributes);
    std::free(mesh->vertices);
    std::free(mesh->jointIndices);
    std::free(mesh->indices);
    std::free(mesh->extraBlock);
    std::free(mesh->palette);
    std::free(mesh);
  }
};
using MeshPtr = std::unique_ptr<EditableMesh, MeshDeleter>;

// The first three floats of an element, zero-padded when the source's elements are shorter, made unit
// length; a zero-length vector becomes (0, 0, 1).
void ReadDirection(const FCDGeometrySource* source, uint32_t element, float out[3]) {
  const uint32_t stride = source->GetStride();
  const float* data = source->GetData() + size_t{element} * stride;
  for (uint32_t i = 0; i < 3; ++i) out[i] = i < stride ? data[i] : 0.0f;
  const float length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
  if (length == 0.0f || !std::isfinite(length)) {
    out[0] = 0.0f, out[1] = 0.0f, out[2] = 1.0f;
    return;
  }
  for (int i = 0; i < 3; ++i) out[i] /= length;
}

// The instance's controller chain: the first skin, or null.
FCDSkinController* FindSkin(const FCDEntityInstance* instance) {
  if (instance == nullptr || instance->GetType() != FCDEntityInstance::CONTROLLER) return nullptr;
  FCDEntity* entity = instance->GetEntity();
  while (entity != nullptr && entity->GetType() == FCDEntity::CONTROLLER) {
    auto* controller = static_cast<FCDController*>(entity);
    if (controller->IsSkin()) return controller->GetSkinController();
    entity = controller->GetBaseTarget();
  }
  return nullptr;
}

struct AttributeSource {
  VertexAttribute attribute;
  size_t input;         // the input whose source fills it
  uint32_t copy_words;  // the source's stride: words copied per vertex
};

// Copies count elements of W floats: the one of index *index to out, then index and out step by their
// strides.
template <uint32_t W>
void CopyElements(const float* data, const uint32_t* index, size_t index_stride, uint32_t* out,
                  size_t out_stride, uint64_t count) {
  for (uint64_t v = 0; v < count; ++v, index += index_stride, out += out_stride)
    std::memcpy(out, data + size_t{*index} * W, W * sizeof(float));
}

// The check of a polygon set's index lists: every input's list covers every corner, and every index names
// an element of its source. False with the first fault, input by input, in *out_error.
bool CheckIndexLists(const FCDGeometryPolygons* polygons, uint64_t corners, std::string* out_error) {
  for (size_t i = 0; i < polygons->GetInputCount(); ++i) {
    const FCDGeometryPolygonsInput* input = polygons->GetInput(i);
    if (input->GetIndexCount() < corners) {
      *out_error = "polygon set: input " + std::to_string(i) + " holds "
                   + std::to_string(input->GetIndexCount()) + " indices for " + std::to_string(corners)
                   + " face vertices";
      return false;
    }
    const size_t values = input->GetSource() != nullptr ? input->GetSource()->GetValueCount() : 0;
    const uint32_t* list = input->GetIndices();
    for (uint64_t p = 0; p < corners; ++p) {
      if (list[p] >= values) {
        *out_error = "polygon set: input " + std::to_string(i) + " index " + std::to_string(list[p])
                     + " is past its source's " + std::to_string(values) + " elements";
        return false;
      }
    }
  }
  return true;
}

// Numbers the corners of face_count faces (counts[f] corners each) through the map, writing each corner's
// vertex number, a -1 after each face and one at the end to run. The tuple of corner p is lists[i][p] for
// each input i; W is the map's width, or 0 for any width. False when an index is not below its input's
// element count (values[i]); the numbers are then meaningless.
template <size_t W>
bool NumberCorners(const uint32_t* const* lists, const size_t* values, size_t width, const uint32_t* counts,
                   size_t face_count, ColladaVertexMap* map, int* run) {
  bool past = false;
  size_t p = 0;
  if constexpr (W != 0) {
    for (size_t f = 0; f < face_count; ++f) {
      for (uint32_t c = counts[f]; c != 0; --c, ++p) {
        uint32_t tuple[W];
#pragma GCC unroll 4
        for (size_t i = 0; i < W; ++i) {
          tuple[i] = lists[i][p];
          past |= tuple[i] >= values[i];
        }
        *run++ = static_cast<int>(map->InsertWidth<W>(tuple));
      }
      *run++ = -1;
    }
  } else {
    std::vector<uint32_t> tuple(width);
    for (size_t f = 0; f < face_count; ++f) {
      for (uint32_t c = counts[f]; c != 0; --c, ++p) {
        for (size_t i = 0; i < width; ++i) {
          tuple[i] = lists[i][p];
          past |= tuple[i] >= values[i];
        }
        *run++ = static_cast<int>(map->Insert(tuple.data()));
      }
      *run++ = -1;
    }
  }
  *run = -1;
  return !past;
}

}  // namespace

bool tarviColladaLoader::GetVertexesAndPolygons(const FCDGeometryPolygons* polygons,
                                                ColladaVertexMap* vertex_map, os::ScratchVector<int>* runs,
                                                std::string* out_error) {
  runs->clear();
  const size_t input_count = polygons->GetInputCount();
  const size_t face_count = polygons->GetFaceVertexCountCount() - polygons->GetHoleFaceCount();
  const uint32_t* counts = polygons->GetFaceVertexCounts();
  uint64_t corners = 0;
  for (size_t f = 0; f < face_count; ++f) corners += counts[f];

  // Every input's index list covers every corner, and every index names an element of its source: the
  // lengths are checked here, the indices as the corners are numbered. A fault found either way is named
  // by the check of the lists in input order.
  // In place for the usual few inputs: no allocation per polygon set.
  constexpr size_t kInPlaceInputs = 8;
  std::array<const uint32_t*, kInPlaceInputs> lists_in_place{};
  std::array<size_t, kInPlaceInputs> values_in_place{};
  std::vector<const uint32_t*> lists_on_heap;
  std::vector<size_t> values_on_heap;
  if (input_count > kInPlaceInputs) {
    lists_on_heap.resize(input_count);
    values_on_heap.resize(input_count);
  }
  const std::span<const uint32_t*> lists =
      input_count > kInPlaceInputs ? std::span(lists_on_heap) : std::span(lists_in_place).first(input_count);
  const std::span<size_t> values = input_count > kInPlaceInputs
                                       ? std::span(values_on_heap)
                                       : std::span(values_in_place).first(input_count);
  for (size_t i = 0; i < input_count; ++i) {
    const FCDGeometryPolygonsInput* input = polygons->GetInput(i);
    if (input->GetIndexCount() < corners) return CheckIndexLists(polygons, corners, out_error);
    values[i] = input->GetSource() != nullptr ? input->GetSource()->GetValueCount() : 0;
    lists[i] = input->GetIndices();
  }
  if (corners > static_cast<uint64_t>(INT32_MAX)) {
    if (!CheckIndexLists(polygons, corners, out_error)) return false;
    *out_error = "polygon set: " + std::to_string(corners) + " face vertices";
    return false;
  }

  vertex_map->Reset(input_count, static_cast<size_t>(corners));
  // One entry per corner, a -1 after each face and one at the end: sized once and written in place.
  runs->resize(static_cast<size_t>(corners) + face_count + 1);
  bool sound = false;
  const uint32_t* const* l = lists.data();
  switch (input_count) {
    case 1:
      sound = NumberCorners<1>(l, values.data(), 1, counts, face_count, vertex_map, runs->data());
      break;
    case 2:
      sound = NumberCorners<2>(l, values.data(), 2, counts, face_count, vertex_map, runs->data());
      break;
    case 3:
      sound = NumberCorners<3>(l, values.data(), 3, counts, face_count, vertex_map, runs->data());
      break;
    case 4:
      sound = NumberCorners<4>(l, values.data(), 4, counts, face_count, vertex_map, runs->data());
      break;
    default:
      sound = NumberCorners<0>(l, values.data(), input_count, counts, face_count, vertex_map, runs->data());
      break;
  }
  if (!sound) {
    runs->clear();
    CheckIndexLists(polygons, corners, out_error);
    return false;
  }
  vertex_map->DropTable();
  return true;
}

bool tarviColladaLoader::CreateScene(const PolygonsInstance& record, const std::vector<FCDSceneNode*>& nodes,
                                     EditableMesh* mesh, bool* out_ends_load, std::string* out_error,
                                     bool weld, const KeptNodeIds* ids) {
  if (out_ends_load != nullptr) *out_ends_load = false;
  auto failure = [&](const std::string& message) {
    if (out_error != nullptr) *out_error = message;
    return false;
  };
  const FCDGeometryPolygons* polygons = record.polygons;
  if (polygons == nullptr) return false;
  if (polygons->GetHoleFaceCount() != 0) return failure("no support for polygons with holes");

  // Attribute scan, in input order.
  const size_t input_count = polygons->GetInputCount();
  std::vector<AttributeSource> attributes;
  attributes.reserve(input_count + 2);
  uint64_t stride = 0;
  int position_input = -1, normal_input = -1, tangent_input = -1, binormal_input = -1, color_input = -1;
  int texcoords = 0;
  for (size_t i = 0; i < input_count; ++i) {
    const FCDGeometryPolygonsInput* input = polygons->GetInput(i);
    const FCDGeometrySource* source = input->GetSource();
    const uint32_t source_stride = source != nullptr ? source->GetStride() : 0;
    int id = AttributeUnknown;
    uint8_t normalised = 0;
    uint32_t components = source_stride;
    switch (input->GetSemantic()) {
      case FUDaeGeometryInput::POSITION:
        id = AttributePosition;
        position_input = static_cast<int>(i);  // the last one counts
        break;
      case FUDaeGeometryInput::NORMAL:
        if (normal_input < 0) normal_input = static_cast<int>(i), id = AttributeNormal, normalised = 1;
        break;
      case FUDaeGeometryInput::TEXCOORD:
        if (texcoords < kTexcoordAttributes) id = AttributeTexcoord0 + texcoords++;
        break;
      case FUDaeGeometryInput::TEXTANGENT:
        if (tangent_input < 0) {
          tangent_input = static_cast<int>(i), id = AttributeTangent, normalised = 1;
          components = source_stride + 1;  // the last component is the handedness sign
        }
        break;
      case FUDaeGeometryInput::TEXBINORMAL:
        if (binormal_input < 0) binormal_input = static_cast<int>(i);
        break;
      case FUDaeGeometryInput::COLOR:
        if (color_input < 0) color_input = static_cast<int>(i), id = AttributeColor;
        break;
      default:
        break;
    }
    if (id == AttributeUnknown) continue;
    if (stride + components > 0xFFFF - 8)
      return failure("polygon set: vertex of more than " + std::to_string(0xFFFF - 8) + " words\n");
    attributes.push_back({{static_cast<uint8_t>(id), normalised, static_cast<uint16_t>(components), kGlFloat,
                           static_cast<uint16_t>(stride)},
                          i,
                          source_stride});
    stride += components;
  }

  ColladaVertexMap vertex_map;
  os::ScratchVector<int> runs;
  std::string error;
  if (!GetVertexesAndPolygons(polygons, &vertex_map, &runs, &error)) return failure(error + "\n");
  // The vertex map's lookup table is gone already and the runs go once triangulated, before the mesh's
  // blocks are made: their scratch blocks then serve the welding tables and the next polygon set.

  if (polygons->GetFaceCount() != 0) {
    int* triangles = nullptr;
    int triangle_count = 0;
    // Corners are found through their tuples' position indices; a fan list is cut as the fans it lists.
    VertexPositions positions;
    const bool cut =
        position_input >= 0 && polygons->GetPrimitiveType() != FCDGeometryPolygons::TRIANGLE_FANS;
    if (cut) {
      const FCDGeometrySource* source = polygons->GetInput(static_cast<size_t>(position_input))->GetSource();
      positions.data = source->GetData();
      positions.stride = source->GetStride();
      positions.components = std::min<size_t>(source->GetStride(), 3);
      positions.index = vertex_map.Tuple(0) + position_input;
      positions.index_stride = vertex_map.Width();
    }
    if (!TriangulateFaces(runs.data(), polygons->GetFaceVertexCounts(), polygons->GetFaceCount(),
                          cut ? &positions : nullptr, &triangles, &triangle_count))
      return false;
    mesh->indices = triangles;
    mesh->numTriangles = static_cast<uint32_t>(triangle_count);
    mesh->indexBytes = static_cast<uint32_t>(triangle_count) * 12;
    mesh->indexSize = 4;
    mesh->primitiveMode = kGlTriangles;
  }
  os::ScratchVector<int>().swap(runs);

  stride += 8;  // Indices and Weights
  const uint64_t vertex_count = vertex_map.Size();
  if (stride * vertex_count * 4 > UINT32_MAX) {
    mesh->numTriangles = 0;
    return failure("polygon set: " + std::to_string(vertex_count) + " vertices of " + std::to_string(stride)
                   + " words pass 4 GB\n");
  }
  mesh->stride = static_cast<uint32_t>(stride);
  mesh->numVertices = static_cast<uint32_t>(vertex_count);
  mesh->vertexBytes = static_cast<uint32_t>(stride * vertex_count * 4);
  mesh->jointIndexBytes = static_cast<uint32_t>(vertex_count * 16);
  // Not zeroed here: the attribute words are all written below, and each vertex's joint and weight words
  // and the block's last word are zeroed as the vertices are filled.
  mesh->vertices = static_cast<uint32_t*>(std::malloc((stride * vertex_count + 1) * sizeof(uint32_t)));
  mesh->jointIndices = static_cast<uint32_t*>(std::malloc(vertex_count * 16 + 16));
  mesh->attributes =
      static_cast<VertexAttribute*>(std::calloc(attributes.size() + 2, sizeof(VertexAttribute)));
  if (mesh->vertices == nullptr || mesh->jointIndices == nullptr || mesh->attributes == nullptr) {
    mesh->numTriangles = 0;
    return false;
  }
  std::memset(mesh->jointIndices, 0xFF, vertex_count * 16);
  mesh->vertices[stride * vertex_count] = 0;

  // Each attribute's source data looked up once; the usual element widths are copied inline, without a
  // library call per attribute and vertex.
  struct AttributeCopy {
    const float* data;
    size_t input;
    uint32_t offset;
    uint32_t words;
  };
  std::vector<AttributeCopy> copies;
  // A set without corners has no vertex to fill, and no tuple to read.
  if (vertex_count != 0) {
    copies.reserve(attributes.size());
    for (const AttributeSource& a : attributes)
      copies.push_back(
          {polygons->GetInput(a.input)->GetSource()->GetData(), a.input, a.attribute.offset, a.copy_words});
  }
  // Attribute by attribute, so that each copy loop has one element width.
  const size_t width = vertex_map.Width();
  const uint32_t* tuples = vertex_map.Tuple(0);
  for (uint32_t v = 0; v < vertex_count; ++v)
    std::memset(mesh->vertices + size_t{v} * stride + stride - 8, 0, 8 * sizeof(uint32_t));
  for (const AttributeCopy& a : copies) {
    const uint32_t* index = tuples + a.input;
    uint32_t* out = mesh->vertices + a.offset;
    switch (a.words) {
      case 2:
        CopyElements<2>(a.data, index, width, out, stride, vertex_count);
        break;
      case 3:
        CopyElements<3>(a.data, index, width, out, stride, vertex_count);
        break;
      case 4:
        CopyElements<4>(a.data, index, width, out, stride, vertex_count);
        break;
      default:
        for (uint32_t v = 0; v < vertex_count; ++v, index += width, out += stride)
          std::memcpy(out, a.data + size_t{*index} * a.words, a.words * sizeof(float));
        break;
    }
  }

  if (tangent_input >= 0) {
    const FCDGeometryPolygonsInput* normal = polygons->FindInput(FUDaeGeometryInput::NORMAL);
    const FCDGeometryPolygonsInput* binormal = polygons->FindInput(FUDaeGeometryInput::TEXBINORMAL);
    if (normal == nullptr || binormal == nullptr) {
      mesh->numTriangles = 0;
      return failure("Can't compute a flip factor for tangents without normals and binormals");
    }
    size_t normal_index = 0, binormal_index = 0;
    while (polygons->GetInput(normal_index) != normal) ++normal_index;
    while (polygons->GetInput(binormal_index) != binormal) ++binormal_index;
    const AttributeSource* tangent = nullptr;
    for (const AttributeSource& a : attributes)
      if (a.attribute.id == AttributeTangent) tangent = &a;
    const FCDGeometrySource* tangent_source = polygons->GetInput(tangent->input)->GetSource();
    for (uint32_t v = 0; v < vertex_count; ++v) {
      const uint32_t* tuple = vertex_map.Tuple(v);
      float n[3], t[3], b[3];
      ReadDirection(normal->GetSource(), tuple[normal_index], n);
      ReadDirection(tangent_source, tuple[tangent->input], t);
      ReadDirection(binormal->GetSource(), tuple[binormal_index], b);
      const float cross[3] = {n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2],
                              n[0] * t[1] - n[1] * t[0]};
      const float sign = cross[0] * b[0] + cross[1] * b[1] + cross[2] * b[2] >= 0.0f ? 1.0f : -1.0f;
      std::memcpy(mesh->vertices + size_t{v} * stride + tangent->attribute.offset + tangent->copy_words,
                  &sign, sizeof(float));
    }
  }

  attributes.push_back({{AttributeIndices, 0, 4, kGlInt, static_cast<uint16_t>(stride - 8)}, 0, 0});
  attributes.push_back({{AttributeWeights, 0, 4, kGlFloat, static_cast<uint16_t>(stride - 4)}, 0, 0});
  mesh->numAttributes = static_cast<uint32_t>(attributes.size());
  for (size_t i = 0; i < attributes.size(); ++i) mesh->attributes[i] = attributes[i].attribute;

  FCDSceneNode* holder = record.instance != nullptr ? record.instance->GetParent() : nullptr;
  FCDSkinController* skin = FindSkin(record.instance);
  if (skin != nullptr) {
    if (!CopySkinData(skin, nodes, vertex_map, position_input,
                      holder != nullptr ? holder->GetName().c_str() : "", mesh, out_error)) {
      if (out_ends_load != nullptr) *out_ends_load = true;
      return false;
    }
  } else if (record.instance != nullptr && record.instance->GetType() != FCDEntityInstance::CONTROLLER) {
    CreateSkinData(holder, nodes, mesh, ids);
  }
  mesh->nameHash = NameHash(holder != nullptr ? holder->GetName().c_str() : "");
  if (weld) {
    // Without a skin every vertex has the same joint and weight words and joint indices (one joint or
    // none): the welding hash reads the other words alone.
    if (skin == nullptr)
      WeldVerticesHashing(mesh, stride - 8, false);
    else
      WeldVertices(mesh);
  }
  return true;
}

bool tarviColladaLoader::GetScenes(const std::vector<PolygonsInstance>& instances,
                                   const std::map<FCDMaterial*, uint32_t>& material_hashes,
                                   std::vector<FCDSceneNode*> nodes, tarviEditableFigure* figure,
                                   std::string* out_error) {
  const KeptNodeIds ids(nodes);
  for (const PolygonsInstance& record : instances) {
    MeshPtr mesh(static_cast<EditableMesh*>(std::calloc(1, sizeof(EditableMesh))));
    if (!mesh) continue;
    const auto hash = material_hashes.find(record.material);
    mesh->materialHash = hash != material_hashes.end() ? hash->second : 0;
    mesh->gpuRecordIndex = -1;
    mesh->alpha = 1.0f;
    bool ends_load = false;
    std::string error;
    if (!CreateScene(record, nodes, mesh.get(), &ends_load, &error, /*weld=*/true, &ids)) {
      if (ends_load) {
        if (out_error != nullptr) *out_error = error;
        return false;
      }
      if (!error.empty()) EngineLog("%s", error.c_str());  // the set gives no mesh; the load goes on
    }
    if (mesh->numTriangles == 0) {
      std::fputs("Triangles == 0\n", stdout);
      continue;  // the record and its blocks are freed here
    }
    const FCDSceneNode* holder = record.instance != nullptr ? record.instance->GetParent() : nullptr;
    figure->meshNames.push_back(holder != nullptr ? holder->GetName() : std::string());
    figure->meshes.push_back(mesh.release());
  }
  return true;
}

void tarviColladaLoader::ConvertTryStrip(tarviEditableFigure* figure) {
  if (figure == nullptr) return;
  TriStripSettings settings;
  settings.stitch_strips = true;
  for (EditableMesh* mesh : figure->meshes) {
    if (mesh == nullptr) continue;
    std::free(mesh->extraBlock);
    mesh->extraBlock = nullptr;
    mesh->extraWord = 0;
    if (mesh->indices == nullptr || mesh->indexSize != 4 || mesh->numTriangles == 0) continue;
    const size_t index_count = size_t{mesh->numTriangles} * 3;
    std::vector<TriStripGroup> groups;
    if (!GenerateTriangleStrips(std::span(static_cast<const uint32_t*>(mesh->indices), index_count), settings,
                                &groups, nullptr)
        || groups.empty() || groups[0].indices.size() > index_count)
      continue;
    const std::vector<uint32_t>& strip = groups[0].indices;
    auto* block = static_cast<uint32_t*>(std::malloc(strip.size() * sizeof(uint32_t)));
    if (block == nullptr) continue;
    std::memcpy(block, strip.data(), strip.size() * sizeof(uint32_t));
    mesh->extraBlock = block;
    mesh->extraWord = static_cast<uint32_t>(strip.size());
  }
}

}  // namespace tarvi
