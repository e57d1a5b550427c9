// The mesh walk of an FBX model load: every mesh node's polygons into one editable mesh per material, with
// vertices made unique within a tolerance (skin included), triangles (fans, ear clipping for polygons a fan
// does not cover), skin weights by bone name and the node's geometric transform applied (skinned meshes
// also their world matrix).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_log.h"
#include "base/name_hash.h"
#include "platform/fbx/fbx_scene.h"
#include "platform/gl/gl_enums.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvtools/fbx_load.h"
#include "trvtools/mesh_polygons.h"

namespace tarvi {
namespace {

// Two values are equal when they differ by less than this.
constexpr float kTolerance = 0.0001f;
// Positions are sorted into cells eight tolerances wide: a value within tolerance of x lies in x's cell,
// or, when x lies near a border of its cell, possibly in the neighbour across it. "Near" is 1.25
// tolerances: a margin over the exact tolerance that rounding in the cell arithmetic cannot cross.
constexpr double kCellsPerUnit = 0.125 / static_cast<double>(kTolerance);
constexpr double kBorderFraction = 1.25 / 8.0;
// Quantised coordinates are clamped here; values this far out are equal only when identical.
constexpr double kCellLimit = 4.0e18;

// The material of polygons that name none, and of meshes without materials.
constexpr const char kDefaultMaterial[] = "DefaultMaterial";
// Texcoord0 to Texcoord3.
constexpr int kMaxUvSets = 4;
constexpr int kMaxInfluences = 4;

bool Near(float a, float b) {
  return std::fabs(a - b) < kTolerance;
}

bool NearAll(const float* a, const float* b, int n) {
  for (int i = 0; i < n; ++i)
    if (!Near(a[i], b[i])) return false;
  return true;
}

bool EqualVertices(const ImportedVertex& a, const ImportedVertex& b) {
  if (!NearAll(a.position, b.position, 3) || !NearAll(a.normal, b.normal, 3)
      || !NearAll(a.tangent, b.tangent, 4) || !NearAll(a.color, b.color, 4))
    return false;
  for (int k = 0; k < kMaxUvSets; ++k)
    if (!NearAll(a.uv[k], b.uv[k], 2)) return false;
  for (int i = 0; i < kMaxInfluences; ++i)
    if (a.joints[i] != b.joints[i]) return false;
  return NearAll(a.weights, b.weights, kMaxInfluences);
}

// The cell of one coordinate, and the neighbour cell a value within tolerance may lie in instead: the one
// across the border x is near, or the cell itself when x is near neither border.
void CellRange(float value, int64_t* out_cell, int64_t* out_neighbour) {
  const double scaled = std::clamp(static_cast<double>(value) * kCellsPerUnit, -kCellLimit, kCellLimit);
  const double cell = std::floor(scaled);
  const double fraction = scaled - cell;
  *out_cell = static_cast<int64_t>(cell);
  *out_neighbour = *out_cell + (fraction < kBorderFraction ? -1 : fraction > 1.0 - kBorderFraction ? 1 : 0);
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Cells that share a key share a chain; the full comparison keeps them apart.
uint64_t CellKey(int64_t x, int64_t y, int64_t z) {
  return Mix(static_cast<uint64_t>(x) + Mix(static_cast<uint64_t>(y) + Mix(static_cast<uint64_t>(z))));
}

// ---- layer elements ----

// The value position of element for a polygon vertex: by its mapping, then through its index array when it
// has one; -1 when the element gives no value there.
int ElementValue(const fbx::LayerElement& element, int control_point, int polygon_vertex, int polygon) {
  int position = -1;
  switch (element.mapping) {
    case fbx::MappingMode::ByControlPoint:
      position = control_point;
      break;
    case fbx::MappingMode::ByPolygonVertex:
      position = polygon_vertex;
      break;
    case fbx::MappingMode::ByPolygon:
      position = polygon;
      break;
    case fbx::MappingMode::AllSame:
      position = 0;
      break;
    default:
      return -1;
  }
  if (position < 0) return -1;
  if (element.reference != fbx::ReferenceMode::Direct) {
    if (static_cast<size_t>(position) >= element.index.size()) return -1;
    position = element.index[static_cast<size_t>(position)];
  }
  if (position < 0 || static_cast<size_t>(position) >= element.DirectCount()) return -1;
  return position;
}

// Reads up to count components of element's value for a polygon vertex into out (left as it is when the
// element gives none).
void ReadElement(const fbx::LayerElement* element, int control_point, int polygon_vertex, int polygon,
                 int count, float* out) {
  if (element == nullptr) return;
  const int value = ElementValue(*element, control_point, polygon_vertex, polygon);
  if (value < 0) return;
  const double* data = element->DirectValue(static_cast<size_t>(value));
  for (int i = 0; i < std::min(count, element->components); ++i) out[i] = static_cast<float>(data[i]);
}

// ---- geometric transform ----

// The geometric matrix's action on positions, directions (tangents, binormals) and normals.
struct GeometricTransform {
  bool identity = true;
  bool mirrors = false;  // a negative determinant: triangles are wound the other way round to stay front
  double m[16];
  double normal[9];  // cofactors of the linear part, signed by its determinant: the inverse-transpose's
                     // direction, also for a singular matrix

  explicit GeometricTransform(const double* matrix) {
    static constexpr double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(m, matrix, sizeof(m));
    identity = std::memcmp(m, kIdentity, sizeof(m)) == 0;
    auto a = [&](int r, int c) { return m[r * 4 + c]; };
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
        normal[r * 3 + c] = a(r1, c1) * a(r2, c2) - a(r1, c2) * a(r2, c1);
      }
    }
    const double determinant = a(0, 0) * normal[0] + a(0, 1) * normal[1] + a(0, 2) * normal[2];
    mirrors = determinant < 0;
    if (mirrors)
      for (double& value : normal) value = -value;
  }

  void Position(float* p) const {
    double out[3];
    for (int r = 0; r < 3; ++r)
      out[r] = m[r * 4] * p[0] + m[r * 4 + 1] * p[1] + m[r * 4 + 2] * p[2] + m[r * 4 + 3];
    for (int r = 0; r < 3; ++r) p[r] = static_cast<float>(out[r]);
  }
  void Direction(float* v) const { Apply(v, m, 4); }
  void Normal(float* n) const { Apply(n, normal, 3); }

 private:
  // v = normalise(linear part of rows x v); a zero vector stays zero.
  static void Apply(float* v, const double* rows, int row_stride) {
    double out[3];
    for (int r = 0; r < 3; ++r)
      out[r] =
          rows[r * row_stride] * v[0] + rows[r * row_stride + 1] * v[1] + rows[r * row_stride + 2] * v[2];
    const double length = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    if (!(length > 0) || !std::isfinite(length)) {
      for (int r = 0; r < 3; ++r) v[r] = static_cast<float>(out[r]);
      return;
    }
    for (int r = 0; r < 3; ++r) v[r] = static_cast<float>(out[r] / length);
  }
};

// ---- skin ----

// Four joints and weights per control point.
struct SkinRecord {
  int32_t joints[kMaxInfluences] = {-1, -1, -1, -1};
  float weights[kMaxInfluences] = {0, 0, 0, 0};
  bool unweighted = false;  // no bone weighs the point: bound to the skin's root-most joint
};

// The number of ancestors of a figure joint.
int JointDepth(const tarviEditableFigure& figure, int joint) {
  int depth = 0;
  const std::vector<int32_t>& parents = figure.skeleton->parents;
  for (int j = parents[static_cast<size_t>(joint)]; j >= 0 && static_cast<size_t>(j) < parents.size();
       j = parents[static_cast<size_t>(j)])
    if (++depth > static_cast<int>(parents.size())) break;  // a loop in the parents ends the count
  return depth;
}

struct Influence {
  int joint;
  int bone;  // the cluster's position: ties go to the earlier bone
  double weight;
};

// One record per control point from the mesh's skin: influences on bones that are joints of the figure with
// a positive, finite weight; a joint named twice for one point adds its weights; the four largest are kept
// (largest first, ties to the earlier bone) and scaled to sum 1. A point without such an influence gets
// weight 1 on the skin's root-most joint: of the bones that are joints and weigh some point (of all bones
// that are joints when none does), the one with the fewest ancestors in the figure, the earlier on a tie.
std::vector<SkinRecord> CollectSkinRecords(const fbx::Mesh& mesh, tarviEditableFigure* figure) {
  const int point_count = mesh.GetControlPointsCount();
  std::vector<SkinRecord> records(static_cast<size_t>(point_count));
  const fbx::Skin* skin = mesh.GetSkin(0);
  if (skin == nullptr) return records;

  std::vector<int> joints(static_cast<size_t>(skin->GetClusterCount()));
  for (int j = 0; j < skin->GetClusterCount(); ++j)
    joints[static_cast<size_t>(j)] = figure->GetJointIndex(NameHash(skin->GetCluster(j)->GetName()));
  auto usable = [&](int cluster, int k, int* out_point) {
    const fbx::Cluster* c = skin->GetCluster(cluster);
    const int point = c->GetControlPointIndices()[k];
    const double weight = c->GetControlPointWeights()[k];
    *out_point = point;
    return joints[static_cast<size_t>(cluster)] >= 0 && point >= 0 && point < point_count && weight > 0
           && std::isfinite(weight);
  };

  // Influences grouped by control point, in cluster order within each.
  std::vector<int> first(static_cast<size_t>(point_count) + 1, 0);
  int point = 0;
  for (int j = 0; j < skin->GetClusterCount(); ++j)
    for (int k = 0; k < skin->GetCluster(j)->GetControlPointIndicesCount(); ++k)
      if (usable(j, k, &point)) ++first[static_cast<size_t>(point) + 1];
  for (size_t p = 0; p < static_cast<size_t>(point_count); ++p) first[p + 1] += first[p];
  std::vector<Influence> influences(static_cast<size_t>(first.back()));
  std::vector<int> fill(first.begin(), first.end() - 1);
  for (int j = 0; j < skin->GetClusterCount(); ++j) {
    const fbx::Cluster* c = skin->GetCluster(j);
    for (int k = 0; k < c->GetControlPointIndicesCount(); ++k)
      if (usable(j, k, &point))
        influences[static_cast<size_t>(fill[static_cast<size_t>(point)]++)] = {
            joints[static_cast<size_t>(j)], j, c->GetControlPointWeights()[k]};
  }

  std::vector<uint8_t> weighs(joints.size(), 0);
  for (const Influence& influence : influences) weighs[static_cast<size_t>(influence.bone)] = 1;
  const bool any_weighs = !influences.empty();
  int fallback = -1, fallback_depth = 0;
  for (size_t j = 0; j < joints.size(); ++j) {
    if (joints[j] < 0 || (any_weighs && weighs[j] == 0)) continue;
    const int depth = JointDepth(*figure, joints[j]);
    if (fallback < 0 || depth < fallback_depth) {
      fallback = joints[j];
      fallback_depth = depth;
    }
  }

  std::vector<Influence> list;
  for (size_t p = 0; p < static_cast<size_t>(point_count); ++p) {
    list.assign(influences.begin() + first[p], influences.begin() + first[p + 1]);
    if (list.empty()) {
      if (fallback >= 0) {
        records[p].joints[0] = fallback;
        records[p].weights[0] = 1.0f;
        records[p].unweighted = true;
      }
      continue;
    }
    // Merge repeated joints into their first influence.
    size_t kept = 0;
    for (const Influence& influence : list) {
      size_t i = 0;
      while (i < kept && list[i].joint != influence.joint) ++i;
      if (i < kept)
        list[i].weight += influence.weight;
      else
        list[kept++] = influence;
    }
    list.resize(kept);
    // After the merge every bone appears once: the order is total.
    std::sort(list.begin(), list.end(), [](const Influence& a, const Influence& b) {
      return a.weight != b.weight ? a.weight > b.weight : a.bone < b.bone;
    });
    const size_t count = std::min(list.size(), static_cast<size_t>(kMaxInfluences));
    // Scaled by the largest first, so that no sum overflows.
    const double largest = list[0].weight;
    double total = 0;
    for (size_t i = 0; i < count; ++i) total += list[i].weight / largest;
    for (size_t i = 0; i < count; ++i) {
      records[p].joints[i] = list[i].joint;
      records[p].weights[i] = static_cast<float>(list[i].weight / largest / total);
    }
  }
  return records;
}

// ---- sub-meshes ----

struct SubMesh {
  std::string material;
  ImportedVertexList vertices;
  std::vector<int> runs;  // each polygon's vertices, then -1; one more -1 at the end
};

// The material value of a polygon: its entry in the element's index array when the element maps by
// polygon (-1 past the array's end), else 0.
int PolygonMaterial(const fbx::LayerElement& element, int polygon) {
  if (element.mapping != fbx::MappingMode::ByPolygon) return 0;
  if (static_cast<size_t>(polygon) >= element.index.size()) return -1;
  return element.index[static_cast<size_t>(polygon)];
}

const char* MaterialName(const fbx::Node& node, int material) {
  if (material < 0 || material >= node.GetMaterialCount() || node.GetMaterial(material) == nullptr)
    return kDefaultMaterial;
  return node.GetMaterial(material)->GetName();
}

// The attribute list every sub-mesh of a mesh shares, and the slot each attribute's values come from.
struct AttributeSlot {
  VertexAttribute attribute;
  size_t offset;  // byte offset of its values in ImportedVertex
};

std::vector<AttributeSlot> MeshAttributes(const fbx::Mesh& mesh) {
  auto make = [](int id, bool normalised, int components, uint32_t type, size_t offset) {
    return AttributeSlot{{static_cast<uint8_t>(id), static_cast<uint8_t>(normalised ? 1 : 0),
                          static_cast<uint16_t>(components), static_cast<uint16_t>(type), 0},
                         offset};
  };
  std::vector<AttributeSlot> list;
  list.push_back(make(AttributePosition, false, 3, kGlFloat, offsetof(ImportedVertex, position)));
  if (mesh.GetElementNormalCount() > 0)
    list.push_back(make(AttributeNormal, true, 3, kGlFloat, offsetof(ImportedVertex, normal)));
  const int uv_sets = std::min(mesh.GetElementUVCount(), kMaxUvSets);
  for (int k = 0; k < uv_sets; ++k)
    list.push_back(make(AttributeTexcoord0 + k, false, 2, kGlFloat,
                        offsetof(ImportedVertex, uv) + static_cast<size_t>(k) * sizeof(float[4])));
  if (mesh.GetElementTangentCount() > 0)
    list.push_back(make(AttributeTangent, true, 4, kGlFloat, offsetof(ImportedVertex, tangent)));
  if (mesh.GetElementVertexColorCount() > 0)
    list.push_back(make(AttributeColor, true, 4, kGlFloat, offsetof(ImportedVertex, color)));
  list.push_back(make(AttributeIndices, false, 4, kGlInt, offsetof(ImportedVertex, joints)));
  list.push_back(make(AttributeWeights, false, 4, kGlFloat, offsetof(ImportedVertex, weights)));
  return list;
}

// Hands one sub-mesh to the figure as mesh mesh_name, each triangle's last two corners swapped when
// reverse_winding; nothing when the figure refuses it.
void StoreSubMesh(const SubMesh& sub, const char* mesh_name, const std::vector<AttributeSlot>& slots,
                  bool reverse_winding, tarviEditableFigure* figure) {
  int* triangles = nullptr;
  int triangle_count = 0;
  const std::vector<ImportedVertex>& vertices = sub.vertices.Vertices();
  VertexPositions positions;
  positions.data = vertices.empty() ? nullptr : vertices[0].position;
  positions.stride = sizeof(ImportedVertex) / sizeof(float);
  if (!TriangulatePolygonRuns(sub.runs.data(), sub.runs.size(), &positions, &triangles, &triangle_count)) {
    EngineLog("%s: the polygons of material '%s' could not be cut into triangles: no mesh\n", mesh_name,
              sub.material.c_str());
    return;
  }
  struct Free {
    void operator()(int* p) const { std::free(p); }
  };
  const std::unique_ptr<int, Free> owned(triangles);
  if (reverse_winding)
    for (int t = 0; t < triangle_count; ++t) std::swap(triangles[3 * t + 1], triangles[3 * t + 2]);

  const int index = figure->NumMeshes();
  if (!figure->AddMesh(mesh_name, sub.material.c_str())) {
    EngineLog("%s: no mesh with material '%s' (the material or its shader could not be had)\n", mesh_name,
              sub.material.c_str());
    return;
  }
  std::vector<VertexAttribute> attributes;
  for (const AttributeSlot& slot : slots) attributes.push_back(slot.attribute);
  figure->SetMeshVertexAttributes(index, attributes.data(), static_cast<uint32_t>(attributes.size()));
  figure->SetMeshIndices(index, 0, triangles, static_cast<uint32_t>(triangle_count), 4, 4);

  std::vector<uint8_t> buffer;
  for (const AttributeSlot& slot : slots) {
    const size_t size = size_t{slot.attribute.components} * 4;
    buffer.resize(vertices.size() * size);
    for (size_t v = 0; v < vertices.size(); ++v)
      std::memcpy(buffer.data() + v * size, reinterpret_cast<const uint8_t*>(&vertices[v]) + slot.offset,
                  size);
    figure->SetMeshVertices(index, buffer.data(), static_cast<uint32_t>(vertices.size()), slot.attribute.id,
                            0, 4);
  }
}

void LoadMesh(const fbx::Node& node, const fbx::Mesh& mesh, tarviEditableFigure* figure) {
  // Sub-meshes: one per material name, in ascending order of the material values that name them.
  const fbx::LayerElement& material_element = *mesh.GetElementMaterial();
  const int polygon_count = mesh.GetPolygonCount();
  std::vector<int> values;
  for (int p = 0; p < polygon_count; ++p) values.push_back(PolygonMaterial(material_element, p));
  if (material_element.mapping != fbx::MappingMode::ByPolygon) values.assign(1, 0);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::vector<SubMesh> subs;
  std::vector<std::pair<int, size_t>> sub_of_value;  // ascending by value
  for (int value : values) {
    const char* name = MaterialName(node, value);
    size_t s = 0;
    while (s < subs.size() && subs[s].material != name) ++s;
    if (s == subs.size()) subs.push_back(SubMesh{name, {}, {}});
    sub_of_value.emplace_back(value, s);
  }
  auto sub_of_polygon = [&](int polygon) -> SubMesh& {
    const int value = PolygonMaterial(material_element, polygon);
    const auto it =
        std::lower_bound(sub_of_value.begin(), sub_of_value.end(), std::make_pair(value, size_t{0}));
    return subs[it != sub_of_value.end() && it->first == value ? it->second : 0];
  };

  const std::vector<SkinRecord> skin = CollectSkinRecords(mesh, figure);
  std::vector<uint8_t> point_used(skin.size(), 0);
  SkinRecord rigid;
  if (mesh.GetSkinCount() == 0) {
    const int joint = figure->GetJointIndex(NameHash(node.GetName()));
    if (joint >= 0) {
      rigid.joints[0] = joint;
      rigid.weights[0] = 1.0f;
    }
  }
  // A skinned mesh is baked into world space (its bones' inverse binds drop its world matrix to match), so
  // that meshes bound to one bone at different object transforms agree.
  double baked[16];
  std::memcpy(baked, node.GetGeometricMatrix(), sizeof(baked));
  double world[16], inverse_world[16];
  if (mesh.GetSkinCount() > 0 && GetFbxSkinnedMeshWorld(&node, world, inverse_world))
    Multiply4x4(world, node.GetGeometricMatrix(), baked);
  const GeometricTransform geometric(baked);

  const fbx::LayerElement* normals = mesh.GetElementNormal(0);
  const fbx::LayerElement* tangents = mesh.GetElementTangent(0);
  const fbx::LayerElement* binormals = mesh.GetElementBinormal(0);
  const fbx::LayerElement* colors = mesh.GetElementVertexColor(0);
  const int uv_sets = std::min(mesh.GetElementUVCount(), kMaxUvSets);
  const int point_count = mesh.GetControlPointsCount();
  const int polygon_vertex_count = mesh.GetPolygonVertexCount();
  const int* corners = mesh.GetPolygonVertices();

  for (int p = 0; p < polygon_count; ++p) {
    SubMesh& sub = sub_of_polygon(p);
    const int start = mesh.GetPolygonVertexIndex(p);
    for (int v = 0; v < mesh.GetPolygonSize(p); ++v) {
      const int c = start + v;
      if (c < 0 || c >= polygon_vertex_count) continue;
      const int point = corners[c];
      if (point < 0 || point >= point_count) continue;
      ImportedVertex vertex = MakeImportedVertex();
      const double* position = mesh.GetControlPoints() + static_cast<size_t>(point) * 4;
      for (int i = 0; i < 3; ++i) vertex.position[i] = static_cast<float>(position[i]);
      const SkinRecord& record = mesh.GetSkinCount() > 0 ? skin[static_cast<size_t>(point)] : rigid;
      if (mesh.GetSkinCount() > 0) point_used[static_cast<size_t>(point)] = 1;
      std::memcpy(vertex.joints, record.joints, sizeof(vertex.joints));
      std::memcpy(vertex.weights, record.weights, sizeof(vertex.weights));
      ReadElement(colors, point, c, p, 4, vertex.color);
      for (int k = 0; k < uv_sets; ++k)
        ReadElement(mesh.GetElementUV(k), point, mesh.GetTextureUVIndex(p, v), p, 2, vertex.uv[k]);
      ReadElement(normals, point, c, p, 3, vertex.normal);
      ReadElement(tangents, point, c, p, 3, vertex.tangent);
      ReadElement(binormals, point, c, p, 3, vertex.binormal);
      if (!geometric.identity) {
        geometric.Position(vertex.position);
        geometric.Normal(vertex.normal);
        geometric.Direction(vertex.tangent);
        geometric.Direction(vertex.binormal);
      }
      if (binormals != nullptr) {
        const float* n = vertex.normal;
        const float* t = vertex.tangent;
        const float cross[3] = {n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2],
                                n[0] * t[1] - n[1] * t[0]};
        vertex.tangent[3] = DotFloats(cross, vertex.binormal, 3) >= 0.0f ? 1.0f : -1.0f;
      }
      sub.runs.push_back(sub.vertices.FindOrAddVertex(vertex));
    }
    sub.runs.push_back(-1);
  }

  int unweighted = 0, fallback = -1;
  for (size_t point = 0; point < skin.size(); ++point) {
    if (point_used[point] == 0 || !skin[point].unweighted) continue;
    ++unweighted;
    fallback = skin[point].joints[0];
  }
  if (unweighted != 0)
    EngineLog("%s: %d vertices that no joint weighs are bound to joint '%s' with weight 1\n", node.GetName(),
              unweighted, figure->skeleton->jointNames[static_cast<size_t>(fallback)].c_str());

  const std::vector<AttributeSlot> slots = MeshAttributes(mesh);
  for (SubMesh& sub : subs) {
    sub.runs.push_back(-1);
    StoreSubMesh(sub, node.GetName(), slots, geometric.mirrors, figure);
  }
}

}  // namespace

ImportedVertex MakeImportedVertex() {
  ImportedVertex vertex;
  std::memset(&vertex, 0, sizeof(vertex));
  for (int32_t& joint : vertex.joints) joint = -1;
  return vertex;
}

float DotFloats(const float* a, const float* b, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

int ImportedVertexList::FindOrAddVertex(const ImportedVertex& vertex) {
  const float* p = vertex.position;
  const bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  const int added = static_cast<int>(vertices_.size());
  if (!finite) {
    // Equal to nothing (an infinite difference is never below the tolerance); kept out of the cells.
    vertices_.push_back(vertex);
    next_.push_back(-1);
    return added;
  }
  int64_t cell[3], neighbour[3];
  for (int i = 0; i < 3; ++i) CellRange(p[i], &cell[i], &neighbour[i]);
  int best = -1;
  for (int corner = 0; corner < 8; ++corner) {
    // Each cell once: a corner that takes an axis's neighbour where there is none is skipped.
    if (((corner & 1) && neighbour[0] == cell[0]) || ((corner & 2) && neighbour[1] == cell[1])
        || ((corner & 4) && neighbour[2] == cell[2]))
      continue;
    const int64_t x = corner & 1 ? neighbour[0] : cell[0];
    const int64_t y = corner & 2 ? neighbour[1] : cell[1];
    const int64_t z = corner & 4 ? neighbour[2] : cell[2];
    const Chain* found = FindChain(CellKey(x, y, z));
    if (found == nullptr) continue;
    // Chains run in ascending order: the first equal vertex is the cell's smallest.
    for (int i = found->first; i >= 0 && (best < 0 || i < best); i = next_[static_cast<size_t>(i)]) {
      if (EqualVertices(vertices_[static_cast<size_t>(i)], vertex)) {
        best = i;
        break;
      }
    }
  }
  if (best >= 0) return best;

  vertices_.push_back(vertex);
  next_.push_back(-1);
  AddToChain(CellKey(cell[0], cell[1], cell[2]), added);
  return added;
}

ImportedVertexList::Chain* ImportedVertexList::FindChain(uint64_t key) {
  if (chains_.empty()) return nullptr;
  const size_t mask = chains_.size() - 1;
  for (size_t slot = static_cast<size_t>(key) & mask;; slot = (slot + 1) & mask) {
    Chain& chain = chains_[slot];
    if (chain.first < 0) return nullptr;
    if (chain.key == key) return &chain;
  }
}

void ImportedVertexList::AddToChain(uint64_t key, int vertex) {
  if (Chain* chain = FindChain(key)) {
    next_[static_cast<size_t>(chain->last)] = vertex;
    chain->last = vertex;
    return;
  }
  // Into the first empty slot from the key's own (the key is absent).
  const auto place = [this](const Chain& chain) {
    const size_t mask = chains_.size() - 1;
    size_t slot = static_cast<size_t>(chain.key) & mask;
    while (chains_[slot].first >= 0) slot = (slot + 1) & mask;
    chains_[slot] = chain;
  };
  // At most half the slots full, so that probes stay short.
  if ((chain_count_ + 1) * 2 > chains_.size()) {
    std::vector<Chain> old(std::max<size_t>(chains_.size() * 2, 64), Chain{0, -1, -1});
    old.swap(chains_);
    for (const Chain& chain : old)
      if (chain.first >= 0) place(chain);
  }
  place(Chain{key, vertex, vertex});
  ++chain_count_;
}

void LoadFbxMeshes(const fbx::Node* node, tarviEditableFigure* figure) {
  if (node == nullptr || figure == nullptr) return;
  if (node->GetAttributeType() == fbx::AttributeType::Mesh && node->GetMesh() != nullptr)
    LoadMesh(*node, *node->GetMesh(), figure);
  for (int i = 0; i < node->GetChildCount(); ++i) LoadFbxMeshes(node->GetChild(i), figure);
}

}  // namespace tarvi
