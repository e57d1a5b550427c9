// libFuzzer target for the COLLADA model load's document stage: any bytes open and prepare (standardise,
// light ranges, frozen geometry, node collection and renaming, instance collection) or fail cleanly; a
// prepared document lists every kept node once, below the scene root, under a unique name hash. The last
// byte (a newline in most documents) also picks the options.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <unistd.h>

#include "trvcore/name_hash.h"
#include "trvcore/tarviFigureExportConfigManager.h"
#include "trvtools/collada_load_context.h"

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

  static const std::string path = "/tmp/trv-collada-load-fuzz-" + std::to_string(::getpid()) + ".dae";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  Require(out != nullptr);
  Require(std::fwrite(data, 1, size, out) == size);
  std::fclose(out);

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
  return 0;
}
