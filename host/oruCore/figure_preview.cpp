// An editable figure drawn off screen through the engine's render context, its pixels read back: the body of
// oruCore.renderFigure.
#include "host/oruCore/figure_preview.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <vector>

#include "base/engine_log.h"
#include "base/math_types.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_enums.h"
#include "platform/gl/offscreen_target.h"
#include "platform/image/image_file.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviTexture.h"
#include "trvcore/resource/tarviResourceManager.h"

namespace tarvi {
namespace {

// The last "CreateGLContext : ..." line the engine logged while the context was being made.
std::string g_context_failure;

int keepContextFailure(const char* line) {
  constexpr char kPrefix[] = "CreateGLContext : ";
  if (std::strncmp(line, kPrefix, sizeof(kPrefix) - 1) == 0) {
    g_context_failure = line + sizeof(kPrefix) - 1;
    while (!g_context_failure.empty()
           && (g_context_failure.back() == '\n' || g_context_failure.back() == '\r')) {
      g_context_failure.pop_back();
    }
  }
  return 0;
}

// The render context with a current OpenGL context, made on the first call; kDrawn when there is one.
FigurePreviewResult glReady(std::string* reason) {
  static int device = 0;  // any handle but null and -1 asks for a context
  static bool made = false;
  if (!made) {
    tarviResourceManager::Create();  // shaders are built on its build thread
    tarviRenderContext* context = tarviRenderContext::CreateInstance(nullptr);
    if (context == nullptr) return FigurePreviewResult::kNoMemory;
    g_context_failure.clear();
    SetEngineLogLineCallback(keepContextFailure);
    made = context->CreateGLContext(&device);
    SetEngineLogLineCallback(nullptr);
    if (!made) {
      if (reason != nullptr) *reason = g_context_failure;
      return FigurePreviewResult::kNoContext;
    }
  }
  if (!gl::IsReady()) return FigurePreviewResult::kContextElsewhere;
  return FigurePreviewResult::kDrawn;
}

// Slot 0's animator and its time, as the caller left them.
struct SlotZero {
  tarviAnimator* animator = nullptr;
  float time = 0.0f;
};

// Compiles the figure's new or changed animations (a base animation compiled for the first time takes slot
// 0, as the engine binds it), then poses the figure with slot 0, when bound, at seconds. Returns slot 0 as
// it was before its time was set.
SlotZero poseAt(tarviEditableFigure& figure, double seconds) {
  figure.UpdateAnimationInfo();
  SlotZero caller{figure.GetBindedAnimator(AnimatorSlotBase), 0.0f};
  if (caller.animator != nullptr) {
    caller.time = caller.animator->time;
    caller.animator->time = static_cast<float>(seconds);
  }
  figure.ResetState(PoseValid);
  figure.Pose();
  return caller;
}

// Slot 0's time back to the caller's, and the pose with it.
void restorePose(tarviEditableFigure& figure, const SlotZero& caller) {
  if (caller.animator == nullptr) return;
  caller.animator->time = caller.time;
  figure.ResetState(PoseValid);
  figure.Pose();
}

// The texture of the image file at path, decoded with the engine's image reader into an RGBA8 texture
// registered under path: the registered one when there is one. Without a reference of the caller's: the one
// the registry gives a new texture is handed over with it (*made true). Null, logged once per path, when
// the file cannot be found or decoded.
tarviResource* textureOf(const std::string& path, bool* made) {
  static std::set<std::string> unreadable;  // logged already
  *made = false;
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr || unreadable.count(path) != 0) return nullptr;
  if (tarviResource* found = manager->FindResource(path.c_str(), ResourceTypeTexture, 1)) return found;
  DecodedPixels pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  std::string error;
  if (!readImage8(path.c_str(), &pixels, &width, &height, &channels, &error)) {
    unreadable.insert(path);
    EngineLog("renderFigure : texture %s cannot be read, drawn white: %s\n", path.c_str(), error.c_str());
    return nullptr;
  }
  tarviTexture* texture = tarviResourceCreator::Instance()->CreateTexture(path.c_str(), pixels.get(), width,
                                                                          height, kGlRgba, false);
  if (texture == nullptr) {
    unreadable.insert(path);
    EngineLog("renderFigure : texture %s cannot be made, drawn white\n", path.c_str());
    return nullptr;
  }
  *made = true;
  return texture;
}

// Gives every sampler of the figure's materials that holds no texture the texture of the source it names,
// resolved against folder; the figure holds one reference on each, dropped when it is cleared or destroyed.
void resolveTextures(tarviEditableFigure& figure, const std::string& folder) {
  for (int k = 0; k < figure.NumMaterials(); ++k) {
    FigureMaterial* material = figure.materials[static_cast<std::size_t>(k)];
    if (material == nullptr) continue;
    for (int i = 0; i < material->numParams; ++i) {
      const FigureMaterialParam& entry = material->Entries()[i];
      if (entry.type != MaterialParamSampler || entry.value.sampler.texture != nullptr) continue;
      const uint32_t source = entry.value.sampler.textureSourceIndex;
      if (source >= figure.textureSources.size()) continue;
      const char* relative = figure.textureSources[source].path;
      if (relative[0] == '\0') continue;
      const std::string path = (std::filesystem::path(folder) / relative).lexically_normal().string();
      bool made = false;
      tarviResource* texture = textureOf(path, &made);
      if (texture == nullptr) continue;
      SamplerValue value = entry.value.sampler;
      value.texture = texture;
      figure.SetMaterialParam(k, entry.nameHash, &value, MaterialParamSampler);  // takes a reference
      if (made) texture->DecReference();  // the registry's, handed over: the figure's is the one left
    }
  }
}

void setContextMatrix(tarviRenderContext& context, const char* name, Mat<4, 4>& field,
                      const float (&values)[16]) {
  std::memcpy(field.P(), values, sizeof(values));
  if (const RenderParameter* row = tarviRenderContext::FindParameter(name)) {
    context.SetParameterValue(row->id, values);
  }
}

// Slot 0's time is put back however the drawing ends.
struct RestorePose {
  tarviEditableFigure& figure;
  SlotZero caller;
  ~RestorePose() { restorePose(figure, caller); }
};

FigurePreviewResult drawPreview(tarviEditableFigure& figure, const FigurePreviewRequest& request,
                                FigurePreviewDestination destination, void* user) {
  tarviRenderContext& context = *tarviRenderContext::Instance();
  const int width = request.width;
  const int height = request.height;
  std::vector<uint8_t> pixels;
  resolveTextures(figure, request.textureFolder);
  const RestorePose restore{figure, poseAt(figure, request.time)};
  {
    gl::OffscreenTarget target(width, height, true);
    if (!target.Complete()) return FigurePreviewResult::kTargetIncomplete;
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    setContextMatrix(context, "ViewProj", context.GetViewProjectionMatrix(), request.viewProjection);
    setContextMatrix(context, "World", context.GetWorldMatrix(), identity);
    setContextMatrix(context, "WorldInverse", context.GetWorldInverseMatrix(), identity);
    const uint32_t pass = context.GetCurrentPassFilter();
    for (uint32_t drawn : {kMaterialPassOpaque, kMaterialPassTransparent}) {
      context.SetCurrentPassFilter(drawn);
      figure.Render();
    }
    context.SetCurrentPassFilter(pass);
    // The states the figure changed go back to their defaults.
    tarviRenderContext::ClearRenderStateSet();
    tarviRenderContext::FlushRenderStates();
    pixels = target.Pixels();
  }
  // OpenGL's rows run from the bottom; the image's from the top.
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  uint8_t* out = destination(pixels.size(), user);
  if (out == nullptr) return FigurePreviewResult::kNoDestination;
  for (int y = 0; y < height; ++y) {
    std::memcpy(out + static_cast<std::size_t>(y) * row,
                pixels.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
  }
  return FigurePreviewResult::kDrawn;
}

}  // namespace

FigurePreviewResult RenderFigurePreview(tarviEditableFigure& figure, const FigurePreviewRequest& request,
                                        FigurePreviewDestination destination, void* user,
                                        std::string* reason) noexcept {
  if (request.width < 1 || request.width > kFigurePreviewMaxSide || request.height < 1
      || request.height > kFigurePreviewMaxSide) {
    return FigurePreviewResult::kBadSize;
  }
  try {
    const FigurePreviewResult ready = glReady(reason);
    if (ready != FigurePreviewResult::kDrawn) return ready;
    return drawPreview(figure, request, destination, user);
  } catch (const std::bad_alloc&) {
    return FigurePreviewResult::kNoMemory;
  }
}

}  // namespace tarvi
