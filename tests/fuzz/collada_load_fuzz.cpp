// libFuzzer target for the COLLADA model load: any bytes open and prepare (standardise, light ranges,
// frozen geometry, node collection and renaming, instance collection) or fail cleanly; a prepared document
// lists every kept node once, below the scene root, under a unique name hash. A prepared document then goes
// down the whole model road into a figure (materials with their shaders, lights and cameras, meshes,
// skeleton, animation): every mesh's material exists, every texture source a sampler names exists, and no
// float parameter is NaN or infinite. The last byte (a newline in most documents) also picks the options.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/name_hash.h"
#include "tests/fuzz/scratch_file.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[size - 1];
  tarvi::tarviFigureExportConfigManager& options = tarvi::tarviFigureExportConfigManager::Instance();
  options.SetOption("FREEZE_GEOMETORY", choice & 1);
  options.SetOption("INHERIT_JOINT_NAME", (choice >> 1) & 1);
  options.SetOption("CLOP_JOINT", (choice >> 2) & 1);
  options.SetBaseScale("BASE_SCALE", (choice & 8) ? 0.01f : 1.0f);

  const tarvi::testing::ScratchFile file("collada-load-fuzz", ".dae", data, size);
  Require(file.written());
  const std::string& path = file.path();

  tarvi::ColladaLoadContext context;
  if (!context.LoadDocument(path.c_str())) return 0;
  context.CollectPolygonsInstances();
  std::set<uint32_t> hashes;
  std::set<const tarvi::FCDSceneNode*> nodes;
  for (const tarvi::FCDSceneNode* node : context.nodes) {
    Require(node->GetParentCount() != 0);
    Require(nodes.insert(node).second);
    Require(hashes.insert(tarvi::NameHash(node->GetName().c_str())).second);
  }
  for (const tarvi::PolygonsInstance& record : context.polygonsInstances)
    Require(record.material != nullptr && context.materialHashes.count(record.material) == 1);

  // As the module's start-up: materials build their shaders through the resource manager.
  static const bool started = [] {
    tarvi::tarviResourceManager::Create();
    tarvi::tarviRenderContext::CreateInstance(nullptr);
    return true;
  }();
  Require(started);
  tarvi::tarviEditableFigure figure;
  figure.Build();
  if (!tarvi::tarviColladaLoader().LoadCollada(path.c_str(), &figure)) return 0;
  std::set<uint32_t> materials;
  for (const tarvi::FigureMaterial* material : figure.materials) {
    materials.insert(material->nameHash);
    for (int i = 0; i < material->numParams; ++i) {
      const tarvi::FigureMaterialParam& entry = material->Entries()[i];
      if (entry.type == tarvi::MaterialParamSampler) {
        const uint32_t index = entry.value.sampler.textureSourceIndex;
        Require(index == 0 || index < figure.textureSources.size());
      } else if (entry.type >= 1 && entry.type <= 4) {
        for (int k = 0; k < entry.type; ++k) Require(std::isfinite(entry.value.floats[k]));
      }
    }
  }
  for (const tarvi::EditableMesh* mesh : figure.meshes) Require(materials.count(mesh->materialHash) == 1);
  return 0;
}
