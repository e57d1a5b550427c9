// The COLLADA model road: a .dae document into an editable figure, stage by stage.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "animation/additive_animation.h"
#include "base/engine_log.h"
#include "platform/os/interrupt_check.h"
#include "platform/os/path_split.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvtools/collada_animation.h"
#include "trvtools/collada_load_context.h"
#include "trvtools/collada_skeleton.h"
#include "trvtools/model_join.h"
#include "trvtools/tarviSceneLoader.h"

namespace tarvi {
namespace {

// The render parameter table's names and type codes in id order: an animation named
// <material>_<parameter> becomes material user channels through it. Built once; the table needs no
// render context instance, so any thread may load.
std::span<const UserChannelParameter> RenderParameterChannels() {
  static const std::vector<UserChannelParameter> parameters = [] {
    std::vector<UserChannelParameter> rows;
    rows.reserve(static_cast<size_t>(tarviRenderContext::NumParameters()));
    for (int id = 0; id < tarviRenderContext::NumParameters(); ++id) {
      const RenderParameter* row = tarviRenderContext::GetParameterInfo(id);
      rows.push_back({row->name, row->typeCode});
    }
    return rows;
  }();
  return parameters;
}

// Why a document gives no mesh, for a load that made none: no geometry at all, geometry that no node of
// the scene instances, or polygon sets that gave no triangles (each set's own reason is logged before).
std::string NoMeshReason(ColladaLoadContext& context) {
  const size_t sets = context.polygonsInstances.size();
  if (sets != 0) {
    return std::to_string(sets) + (sets == 1 ? " polygon set" : " polygon sets")
           + " gave no triangles: the figure gets no mesh from the file";
  }
  const size_t geometries = context.document->GetGeometryLibrary()->GetEntityCount();
  if (geometries == 0) return "the document holds no geometry: the figure gets no mesh from the file";
  return "no node of the document's scenes instances its " + std::to_string(geometries)
         + (geometries == 1 ? " geometry" : " geometries")
         + " as a mesh: the figure gets no mesh from the file";
}

}  // namespace

bool tarviColladaLoader::LoadCollada(const char* path, tarviEditableFigure* figure, std::string* out_error) {
  if (figure == nullptr) return false;
  ColladaLoadContext context;
  if (!context.LoadDocument(path, out_error)) return false;  // the figure is untouched
  // The document read is the long stage; a caller that asks to stop then gets the figure as it was.
  if (os::InterruptRequested()) return false;
  context.CollectPolygonsInstances();

  // Every stage fills a figure of this load's own; the caller's figure takes it only once all have run, so
  // a load that fails leaves it as it was.
  const std::unique_ptr<tarviEditableFigure> loaded = NewLoadFigure();
  GetInvBindMatrices(context.polygonsInstances, context.nodes, loaded.get());
  LoadMaterials(context.polygonsInstances, context.materialHashes, loaded.get());
  LoadLightAndCamera(context.nodes, context.sceneLights, loaded.get());
  std::string skin_error;
  if (!GetScenes(context.polygonsInstances, context.materialHashes, context.nodes, loaded.get(),
                 &skin_error)) {
    // The skin reader's message is one line ending in a line break.
    while (!skin_error.empty() && skin_error.back() == '\n') skin_error.pop_back();
    const std::string reason = std::string(path) + ": " + skin_error;
    if (out_error != nullptr) {
      *out_error = reason;
    } else {
      EngineLog("%s\n", reason.c_str());
    }
    return false;
  }

  loaded->skeleton = std::make_unique<EditableSkeleton>();
  BuildSkeleton(context, loaded->skeleton.get(), RenderParameterChannels());
  loaded->baseAnimation = std::make_unique<EditableAnimation>();
  loaded->baseAnimation->nameIndex = 0;  // dirty and zero: the base animation names no clip
  // A morph weight that is not one float leaves the base animation as it was; the load still succeeds.
  BuildAnimation(context, loaded->baseAnimation.get(), *loaded->skeleton, *loaded->skeleton,
                 tarviFigureExportConfigManager::Instance().IsComputePeriod(), RenderParameterChannels());
  JoinLoadedFigure(*loaded, figure, path, NoMeshReason(context));
  return true;
}

bool tarviColladaLoader::LoadColladaAnimation(const char* path, tarviEditableFigure* figure,
                                              std::string* out_error) {
  // The clip is made relative to the figure's skeleton and base animation: without them there is nothing to
  // load it against, and the figure is left as it is.
  if (path == nullptr || figure == nullptr) return false;
  if (!figure->skeleton || !figure->baseAnimation) {
    if (out_error != nullptr) {
      *out_error =
          std::string(path) + ": the figure has no skeleton and base animation to load the clip against";
    }
    return false;
  }
  ColladaLoadContext context;
  if (!context.LoadDocument(path, out_error)) return false;
  if (os::InterruptRequested()) return false;  // as for a model: the figure is untouched
  StripNodeNamePrefix(context.nodes, figure->skeleton->jointNames);

  EditableSkeleton skeleton;
  // A name collision leaves it empty: every track stays empty.
  BuildSkeleton(context, &skeleton, RenderParameterChannels());
  EditableAnimation sampled;
  BuildAnimation(context, &sampled, *figure->skeleton, skeleton,
                 tarviFigureExportConfigManager::Instance().IsComputePeriod(), RenderParameterChannels());
  auto animation = std::make_unique<EditableAnimation>();
  MakeAdditiveAnimation(*animation, *figure->baseAnimation, sampled, *figure->skeleton, 0);

  figure->animationNames.push_back(os::SplitPathParts(path).name);
  animation->nameIndex = static_cast<int32_t>(figure->animationNames.size() - 1);
  figure->animations.push_back(std::move(animation));
  return true;
}

}  // namespace tarvi
