// The COLLADA model road: a .dae document into an editable figure, stage by stage.
#include <memory>
#include <string>

#include "trvcore/engine_log.h"
#include "trvcore/tarviEditableFigure.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/collada_skeleton.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {

bool tarviColladaLoader::LoadCollada(const char* path, tarviEditableFigure* figure) {
  if (figure == nullptr) return false;
  ColladaLoadContext context;
  if (!context.LoadDocument(path)) return false;  // the figure is untouched
  context.CollectPolygonsInstances();

  GetInvBindMatrices(context.polygonsInstances, context.nodes, figure);
  // TODO: LoadMaterials(context.materialHashes, figure).
  // TODO: LoadLightAndCamera(context.nodes, context.sceneLights, figure).
  std::string skin_error;
  if (!GetScenes(context.polygonsInstances, context.materialHashes, context.nodes, figure, &skin_error)) {
    EngineLog("%s", skin_error.c_str());
    return false;  // the meshes appended so far stay; no skeleton or animation is built
  }

  if (!figure->skeleton) figure->skeleton = std::make_unique<EditableSkeleton>();
  // TODO(#9): the render parameter table of the render context, for the material user channels.
  BuildSkeleton(context, figure->skeleton.get(), {});

  if (!figure->baseAnimation) figure->baseAnimation = std::make_unique<EditableAnimation>();
  // TODO(#8): BuildAnimation(context, figure->baseAnimation.get(), figure->skeleton.get(),
  // figure->skeleton.get(), tarviFigureExportConfigManager::Instance().IsComputePeriod()); its result is not
  // used.
  return true;
}

// TODO(#8): the animation road (LoadDocument, BuildSkeleton on a local skeleton, the animation sampler).
// Until it lands every COLLADA animation load fails.
bool tarviColladaLoader::LoadColladaAnimation(const char*, tarviEditableFigure*) {
  return false;
}

}  // namespace tarvi
