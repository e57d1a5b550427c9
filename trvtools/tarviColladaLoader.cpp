// The COLLADA model road: a .dae document into an editable figure, stage by stage.
#include <memory>

#include "trvcore/tarviEditableFigure.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {

bool tarviColladaLoader::LoadCollada(const char* path, tarviEditableFigure* figure) {
  if (figure == nullptr) return false;
  ColladaLoadContext context;
  if (!context.LoadDocument(path)) return false;  // the figure is untouched
  context.CollectPolygonsInstances();

  // TODO(#7): GetInvBindMatrices(context.polygonsInstances, context.nodes, figure): one inverse-bind matrix
  // per node; invalid skin data ends the load here with its message and false.
  // TODO: LoadMaterials(context.materialHashes, figure).
  // TODO: LoadLightAndCamera(context.nodes, context.sceneLights, figure).
  // TODO(#7): GetScenes(context.polygonsInstances, context.materialHashes, context.nodes, figure): one mesh
  // per polygon instance; invalid skin data ends the load with its message and false.

  if (!figure->skeleton) figure->skeleton = std::make_unique<EditableSkeleton>();
  // TODO(#7): BuildSkeleton(context, figure->skeleton.get()); its result is not used.

  if (!figure->baseAnimation) figure->baseAnimation = std::make_unique<EditableAnimation>();
  // TODO(#8): BuildAnimation(context, figure->baseAnimation.get(), figure->skeleton.get(),
  // figure->skeleton.get(), tarviFigureExportConfigManager::Instance().IsComputePeriod()); its result is not
  // used.
  return true;
}

// TODO(#8): the animation road (LoadDocument, BuildSkeleton on a local skeleton, the animation sampler).
// Until it lands every COLLADA animation load fails.
bool tarviColladaLoader::LoadColladaAnimation(const char*, tarviEditableFigure*) { return false; }

}  // namespace tarvi
