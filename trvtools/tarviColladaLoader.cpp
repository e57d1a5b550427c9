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

}  // namespace

bool tarviColladaLoader::LoadCollada(const char* path, tarviEditableFigure* figure, std::string* out_error) {
  if (figure == nullptr) return false;
  ColladaLoadContext context;
  if (!context.LoadDocument(path, out_error)) return false;  // the figure is untouched
  // The document read is the long stage; a caller that asks to stop then gets the figure as it was.
  if (os::InterruptRequested()) return false;
  context.CollectPolygonsInstances();

  GetInvBindMatrices(context.polygonsInstances, context.nodes, figure);
  LoadMaterials(context.polygonsInstances, context.materialHashes, figure);
  LoadLightAndCamera(context.nodes, context.sceneLights, figure);
  std::string skin_error;
  if (!GetScenes(context.polygonsInstances, context.materialHashes, context.nodes, figure, &skin_error)) {
    EngineLog("%s", skin_error.c_str());
    return false;  // the meshes appended so far stay; no skeleton or animation is built
  }

  if (!figure->skeleton) figure->skeleton = std::make_unique<EditableSkeleton>();
  // New joint lists leave the last pose meaningless: it is evaluated again on the next pose or draw.
  if (BuildSkeleton(context, figure->skeleton.get(), RenderParameterChannels())) figure->MarkTransformDirty();

  if (!figure->baseAnimation) {
    figure->baseAnimation = std::make_unique<EditableAnimation>();
    figure->baseAnimation->nameIndex = 0;  // dirty and zero: the base animation names no clip
  }
  // A morph weight that is not one float leaves the base animation as it was; the load still succeeds.
  BuildAnimation(context, figure->baseAnimation.get(), *figure->skeleton, *figure->skeleton,
                 tarviFigureExportConfigManager::Instance().IsComputePeriod(), RenderParameterChannels());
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
