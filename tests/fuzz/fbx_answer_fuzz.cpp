// libFuzzer target for the FBX reader's answer decoder: any bytes decode or are refused with a reason. A
// decoded answer is walked whole, every index the loaders follow (each polygon's corners and control
// points, each element's slots by its mapping and reference, each cluster's link and control points, the
// material element against every node holding the mesh), encoded again and decoded to the same bytes. What
// the decoding allocates is bounded by the answer's length: its live bytes never pass kAllocationFactor
// times the length (and a small allowance), whatever counts the answer claims.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <sanitizer/allocator_interface.h>

#include "platform/fbx/fbx_answer.h"

namespace {

volatile double g_sink = 0.0;

// Records of a few bytes decode into objects of tens (a history entry's 4 bytes into a 32-byte string, a
// mesh's 85 into its object): a handful of times the length, never tens.
constexpr size_t kAllocationFactor = 16;
constexpr size_t kAllocationAllowance = 64 * 1024;

// Live bytes allocated while counting, and their peak (one thread: libFuzzer's).
bool g_counting = false;
size_t g_live = 0;
size_t g_peak = 0;

void CountMalloc(const volatile void*, size_t size) {
  if (!g_counting) return;
  g_live += size;
  g_peak = std::max(g_peak, g_live);
}

void CountFree(const volatile void* pointer) {
  if (!g_counting || pointer == nullptr) return;
  g_live -= std::min(g_live, __sanitizer_get_allocated_size(const_cast<const void*>(pointer)));
}

const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree);

void Require(bool condition) {
  if (!condition) std::abort();
}

double TouchElement(const tarvi::fbx::LayerElement* element, int polygon, int at, int control_point) {
  if (element == nullptr) return 0.0;
  Require(element->components > 0);
  size_t slot = 0;
  if (element->mapping == tarvi::fbx::MappingMode::ByControlPoint) slot = static_cast<size_t>(control_point);
  if (element->mapping == tarvi::fbx::MappingMode::ByPolygonVertex) slot = static_cast<size_t>(at);
  if (element->mapping == tarvi::fbx::MappingMode::ByPolygon) slot = static_cast<size_t>(polygon);
  if (element->reference != tarvi::fbx::ReferenceMode::Direct) {
    Require(slot < element->index.size() && element->index[slot] >= 0);
    slot = static_cast<size_t>(element->index[slot]);
  }
  Require(slot < element->DirectCount());
  double sum = 0.0;
  for (int k = 0; k < element->components; ++k) sum += element->DirectValue(slot)[k];
  return sum;
}

void WalkMesh(const tarvi::fbx::Node& node, const tarvi::fbx::Mesh& mesh) {
  Require(mesh.GetNode() != nullptr && mesh.GetNode()->GetMesh() == &mesh);
  const int points = mesh.GetControlPointsCount();
  const tarvi::fbx::LayerElement* materials = mesh.GetElementMaterial();
  for (int material : materials->index) Require(material >= 0 && material < node.GetMaterialCount());
  double sum = 0.0;
  for (int p = 0; p < mesh.GetPolygonCount(); ++p) {
    const int start = mesh.GetPolygonVertexIndex(p);
    const int size = mesh.GetPolygonSize(p);
    Require(size >= 3 && start >= 0 && start + size <= mesh.GetPolygonVertexCount());
    if (materials->mapping == tarvi::fbx::MappingMode::ByPolygon)
      Require(static_cast<size_t>(p) < materials->index.size());
    for (int v = 0; v < size; ++v) {
      const int at = mesh.GetTextureUVIndex(p, v);
      const int cp = mesh.GetPolygonVertices()[at];
      Require(cp >= 0 && cp < points);
      sum += mesh.GetControlPoints()[4 * cp];
      sum += TouchElement(mesh.GetElementNormal(), p, at, cp)
             + TouchElement(mesh.GetElementTangent(), p, at, cp)
             + TouchElement(mesh.GetElementBinormal(), p, at, cp)
             + TouchElement(mesh.GetElementVertexColor(), p, at, cp);
      for (int i = 0; i < mesh.GetElementUVCount(); ++i) sum += TouchElement(mesh.GetElementUV(i), p, at, cp);
    }
  }
  if (const tarvi::fbx::Skin* skin = mesh.GetSkin()) {
    for (int c = 0; c < skin->GetClusterCount(); ++c) {
      const tarvi::fbx::Cluster* cluster = skin->GetCluster(c);
      Require(cluster->GetLink() != nullptr);
      for (int i = 0; i < cluster->GetControlPointIndicesCount(); ++i) {
        const int cp = cluster->GetControlPointIndices()[i];
        Require(cp >= 0 && cp < points);
        sum += cluster->GetControlPointWeights()[i];
      }
    }
  }
  g_sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvi::fbx::ReadResult read;
  std::string error;
  g_live = g_peak = 0;
  g_counting = g_hooks_installed != 0;
  const bool decoded = tarvi::fbx::DecodeReadAnswer(std::span(data, size), &read, &error);
  g_counting = false;
  Require(g_peak <= kAllocationFactor * size + kAllocationAllowance);
  if (!decoded) {
    Require(!error.empty() && read.data == nullptr && !read.initialized);
    return 0;
  }
  Require(read.initialized == (read.data != nullptr));
  if (read.data != nullptr) {
    Require(!read.data->nodes.empty() && read.data->nodes[0]->GetParent() == nullptr);
    for (const auto& node : read.data->nodes) {
      for (int i = 0; i < node->GetChildCount(); ++i) Require(node->GetChild(i)->GetParent() == node.get());
      for (int i = 0; i < node->GetMaterialCount(); ++i) Require(node->GetMaterial(i) != nullptr);
      Require((node->GetAttributeType() == tarvi::fbx::AttributeType::Mesh) == (node->GetMesh() != nullptr));
      if (node->GetMesh() != nullptr) WalkMesh(*node, *node->GetMesh());
    }
  }
  const std::vector<uint8_t> again = tarvi::fbx::EncodeReadAnswer(read);
  tarvi::fbx::ReadResult back;
  Require(tarvi::fbx::DecodeReadAnswer(again, &back, &error));
  Require(tarvi::fbx::EncodeReadAnswer(back) == again);
  return 0;
}
