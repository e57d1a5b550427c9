// libFuzzer target for the FBX scene layer: any bytes sniff and read or fail with a status code and a
// text. The read runs in the reader process (trv_fbx_reader, built beside this target), as in the library:
// a file on which Assimp's own reader crashes fails the read with the reader's reason. A read scene is walked
// whole: every node's parent link and matrices, every mesh's polygons, control points, layer elements (each
// value of each polygon vertex), skins (each cluster's link, control points and weights) and materials,
// touching every index the loaders follow. The same file then goes through the scene loader's FBX road into a
// built figure (its report on standard output dropped), which must keep the invariants of every loaded figure
// (tests/support/figure_soundness.h).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/fbx/fbx_scene.h"
#include "tests/fuzz/scratch_file.h"
#include "tests/support/figure_soundness.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

// Where every value read lands, so that no read is optimised away from the sanitizers' view.
volatile double g_sink = 0.0;

void Require(bool condition) {
  if (!condition) std::abort();
}

// Reads every value of an element the way a loader does for polygon vertex `at` of `polygon`.
double TouchElement(const tarvi::fbx::LayerElement* element, const tarvi::fbx::Mesh& mesh, int polygon,
                    int at, int control_point) {
  if (element == nullptr) return 0.0;
  Require(element->components > 0);
  Require(element->direct.size() % static_cast<size_t>(element->components) == 0);
  size_t slot = 0;
  switch (element->mapping) {
    case tarvi::fbx::MappingMode::ByControlPoint:
      slot = static_cast<size_t>(control_point);
      break;
    case tarvi::fbx::MappingMode::ByPolygonVertex:
      slot = static_cast<size_t>(at);
      break;
    case tarvi::fbx::MappingMode::ByPolygon:
      slot = static_cast<size_t>(polygon);
      break;
    default:
      slot = 0;
      break;
  }
  if (element->reference != tarvi::fbx::ReferenceMode::Direct) {
    Require(slot < element->index.size());
    Require(element->index[slot] >= 0);
    slot = static_cast<size_t>(element->index[slot]);
  }
  (void)mesh;
  Require(slot < element->DirectCount());
  double sum = 0.0;
  for (int k = 0; k < element->components; ++k) sum += element->DirectValue(slot)[k];
  return sum;
}

void WalkMesh(const tarvi::fbx::Node& node, const tarvi::fbx::Mesh& mesh) {
  Require(mesh.GetNode() != nullptr);
  const int points = mesh.GetControlPointsCount();
  const int corners = mesh.GetPolygonVertexCount();
  const tarvi::fbx::LayerElement* materials = mesh.GetElementMaterial();
  Require(materials != nullptr);
  if (materials->mapping == tarvi::fbx::MappingMode::ByPolygon)
    Require(materials->index.size() == static_cast<size_t>(mesh.GetPolygonCount()));
  else
    Require(materials->mapping == tarvi::fbx::MappingMode::AllSame && materials->index.size() == 1);
  for (int material : materials->index) Require(material >= 0 && material < node.GetMaterialCount());
  double sum = 0.0;
  for (int p = 0; p < mesh.GetPolygonCount(); ++p) {
    const int start = mesh.GetPolygonVertexIndex(p);
    const int size = mesh.GetPolygonSize(p);
    Require(size >= 3 && start >= 0 && start + size <= corners);
    for (int v = 0; v < size; ++v) {
      const int at = mesh.GetTextureUVIndex(p, v);
      Require(at == start + v);
      const int cp = mesh.GetPolygonVertices()[at];
      Require(cp >= 0 && cp < points);
      sum += mesh.GetControlPoints()[4 * cp] + mesh.GetControlPoints()[4 * cp + 3];
      for (int i = 0; i < mesh.GetElementNormalCount(); ++i)
        sum += TouchElement(mesh.GetElementNormal(i), mesh, p, at, cp);
      for (int i = 0; i < mesh.GetElementTangentCount(); ++i)
        sum += TouchElement(mesh.GetElementTangent(i), mesh, p, at, cp);
      for (int i = 0; i < mesh.GetElementBinormalCount(); ++i)
        sum += TouchElement(mesh.GetElementBinormal(i), mesh, p, at, cp);
      for (int i = 0; i < mesh.GetElementVertexColorCount(); ++i)
        sum += TouchElement(mesh.GetElementVertexColor(i), mesh, p, at, cp);
      for (int i = 0; i < mesh.GetElementUVCount(); ++i)
        sum += TouchElement(mesh.GetElementUV(i), mesh, p, at, cp);
    }
  }
  for (int s = 0; s < mesh.GetSkinCount(); ++s) {
    const tarvi::fbx::Skin* skin = mesh.GetSkin(s);
    Require(skin != nullptr);
    for (int c = 0; c < skin->GetClusterCount(); ++c) {
      const tarvi::fbx::Cluster* cluster = skin->GetCluster(c);
      Require(cluster->GetLink() != nullptr);
      Require(std::string(cluster->GetName()) == cluster->GetLink()->GetName());
      for (int i = 0; i < 16; ++i) sum += cluster->GetOffsetMatrix()[i];
      for (int i = 0; i < cluster->GetControlPointIndicesCount(); ++i) {
        const int cp = cluster->GetControlPointIndices()[i];
        Require(cp >= 0 && cp < points);
        sum += cluster->GetControlPointWeights()[i];
      }
    }
  }
  g_sink = sum;
}

void WalkNodes(tarvi::fbx::Node* root) {
  std::vector<tarvi::fbx::Node*> stack = {root};
  while (!stack.empty()) {
    tarvi::fbx::Node* node = stack.back();
    stack.pop_back();
    double values[3];
    for (const char* name : {"Lcl Translation", "Lcl Rotation", "Lcl Scaling"})
      Require(node->FindProperty(name, values));
    Require(node->GetInheritType() >= 0 && node->GetInheritType() <= 2);
    for (int i = 0; i < node->GetMaterialCount(); ++i) {
      const tarvi::fbx::Material* material = node->GetMaterial(i);
      Require(material != nullptr && material->GetName() != nullptr);
      g_sink = material->GetDiffuseColor()[2] + material->GetOpacity() + material->GetTransparencyFactor();
    }
    Require((node->GetAttributeType() == tarvi::fbx::AttributeType::Mesh) == (node->GetMesh() != nullptr));
    if (node->GetMesh() != nullptr) WalkMesh(*node, *node->GetMesh());
    for (int i = 0; i < node->GetChildCount(); ++i) {
      Require(node->GetChild(i)->GetParent() == node);
      stack.push_back(node->GetChild(i));
    }
  }
}

// Loads path through the scene loader into a built figure and aborts on any broken figure invariant,
// whether the load succeeded or not (a failed load leaves the figure as it was).
void LoadFigure(const std::string& path) {
  // As the module's start-up: materials build their shaders through the resource manager. The loader's
  // report goes to standard output, which libFuzzer does not use: it is dropped once for the process.
  static const bool started = [] {
    tarvi::tarviResourceManager::Create();
    tarvi::tarviRenderContext::CreateInstance(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    Require(null >= 0 && ::dup2(null, STDOUT_FILENO) >= 0);
    ::close(null);
    return true;
  }();
  Require(started);
  tarvi::tarviFigureExportConfigManager::Instance().Reset();
  tarvi::tarviEditableFigure figure;
  figure.Build();
  const bool loaded = tarvi::tarviSceneLoader().LoadModel(path.c_str(), &figure);
  std::fflush(stdout);
  tarvi::testing::FindFigureFaults(figure, [](const std::string& fault) {
    std::fprintf(stderr, "figure fault: %s\n", fault.c_str());
    std::abort();
  });
  if (!loaded) Require(figure.meshes.empty() && !figure.skeleton);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tarvi::testing::ScratchFile file("fbx-load-fuzz", ".fbx", data, size);
  Require(file.written());
  const std::string& path = file.path();

  tarvi::fbx::Importer importer;
  const bool initialized = importer.Initialize(path.c_str(), -1, nullptr);
  const tarvi::fbx::Status& status = importer.GetStatus();
  if (!initialized) {
    Require(status.code == tarvi::fbx::kStatusFailure
            || status.code == tarvi::fbx::kStatusInvalidFileVersion);
    Require(!status.error_text.empty());
    LoadFigure(path);
    return 0;
  }
  Require(importer.IsFBX());
  Require(status.code == (status.history.empty() ? tarvi::fbx::kStatusSuccess : tarvi::fbx::kStatusFailure));
  for (int i = 0; i < importer.GetAnimStackCount(); ++i) Require(importer.GetTakeInfo(i) != nullptr);
  tarvi::fbx::Scene scene("My Scene");
  Require(importer.Import(&scene));
  WalkNodes(scene.GetRootNode());
  LoadFigure(path);
  return 0;
}
