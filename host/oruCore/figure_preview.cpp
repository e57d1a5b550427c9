// An editable figure drawn off screen through the engine's render context, its pixels read back: the body of
// oruCore.renderFigure.
#include "host/oruCore/figure_preview.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/engine_log.h"
#include "base/math_types.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_enums.h"
#include "platform/gl/offscreen_target.h"
#include "platform/image/image_file.h"
#include "platform/image/ktx_format.h"
#include "platform/os/file_system.h"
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

// Textures the preview made are registered under this prefix and the version of the file they were decoded
// from (hexadecimal, no '.' or ';', so no extension or instance id of the key syntax): a file changed or
// replaced is decoded anew, and no other resource's name can reach one.
constexpr char kPreviewTexturePrefix[] = "renderFigure texture/";

std::string previewTextureName(const os::FileVersion& v) {
  char text[sizeof(kPreviewTexturePrefix) + 5 * 17];
  std::snprintf(text, sizeof(text), "%s%llx-%llx-%llx-%llx-%llx", kPreviewTexturePrefix,
                static_cast<unsigned long long>(v.device), static_cast<unsigned long long>(v.inode),
                static_cast<unsigned long long>(v.size), static_cast<unsigned long long>(v.modified_ns),
                static_cast<unsigned long long>(v.changed_ns));
  return text;
}

bool isPreviewTexture(const tarviResource* resource) {
  return resource->ResourceType() == ResourceTypeTexture
         && std::strncmp(resource->ResourceName(), kPreviewTexturePrefix, sizeof(kPreviewTexturePrefix) - 1)
                == 0;
}

// The names of the textures the preview registered (some may have been collected since).
std::set<std::string>& previewTextureNames() {
  static std::set<std::string> names;
  return names;
}

// The registered texture of name, or null (another kind of resource is never taken for one).
tarviResource* registeredTexture(tarviResourceManager& manager, const std::string& name) {
  tarviResource* found = manager.FindResource(name.c_str(), ResourceTypeTexture, 1);
  return found != nullptr && found->ResourceType() == ResourceTypeTexture ? found : nullptr;
}

// A texture registered under name made of a file's bytes: a texture file (KTX, as the texture converter
// writes it) as it is, any other image decoded into RGBA8 rows bottom first. Null with *error set when the
// bytes are neither or no texture can be made.
tarviTexture* makeTexture(tarviResourceManager& manager, const std::string& name,
                          const std::vector<uint8_t>& bytes, std::string* error) {
  if (bytes.size() >= sizeof(kKtxIdentifier)
      && std::memcmp(bytes.data(), kKtxIdentifier, sizeof(kKtxIdentifier)) == 0) {
    MallocBytes image(static_cast<uint8_t*>(std::malloc(bytes.size())));
    if (image == nullptr) return *error = "no memory for it", nullptr;
    std::memcpy(image.get(), bytes.data(), bytes.size());
    std::unique_ptr<tarviTexture> texture(new tarviTexture(std::move(image), bytes.size(), name.c_str()));
    if (texture == nullptr) return *error = "no memory for it", nullptr;
    if (!texture->IsBuidSuccess()) return *error = "not a texture file that can be uploaded", nullptr;
    if (!manager.AddResource(texture.get())) return *error = "no texture can be made of it", nullptr;
    return texture.release();  // the registry holds it, built
  }
  DecodedPixels pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  if (!DecodeTextureImage(bytes, true, &pixels, &width, &height, &channels, error)) return nullptr;
  tarviTexture* texture = tarviResourceCreator::Instance()->CreateTexture(name.c_str(), pixels.get(), width,
                                                                          height, kGlRgba, false);
  if (texture == nullptr) *error = "no texture can be made of it";
  return texture;
}

// What a path held when it last failed: its kind and, for a regular file, its version.
struct FailedSource {
  os::PathKind kind = os::PathKind::Missing;
  os::FileVersion version;
  bool operator==(const FailedSource&) const = default;
};

// The texture of the regular image or texture file at path (see makeTexture), registered under the file's
// version: the registered one when that version was decoded already. Without
// a reference of the caller's: the one the registry gives a new texture is handed over with it (*made true).
// Null when path is missing, is not a regular file (a FIFO or device is never opened to wait on), or cannot
// be read or decoded: logged once for each state the path is found in.
tarviResource* textureOf(const std::string& path, bool* made) {
  static std::map<std::string, FailedSource> failed;  // logged already
  *made = false;
  tarviResourceManager* manager = tarviResourceManager::Instance();
  if (manager == nullptr) return nullptr;
  FailedSource now;
  std::string error;
  if (!os::StatFileVersion(path.c_str(), &now.kind, &now.version)) {
    error = std::generic_category().message(errno);
  } else if (now.kind != os::PathKind::File) {
    error = "not a regular file";
  } else if (tarviResource* found = registeredTexture(*manager, previewTextureName(now.version))) {
    failed.erase(path);
    return found;
  }
  const auto known = failed.find(path);
  if (known != failed.end() && known->second == now) return nullptr;
  std::vector<uint8_t> bytes;
  if (error.empty() && os::ReadRegularFile(path.c_str(), &bytes, &now.version, &error)) {
    const std::string name = previewTextureName(now.version);
    if (tarviResource* found = registeredTexture(*manager, name)) {  // changed back to a decoded version
      failed.erase(path);
      return found;
    }
    tarviTexture* texture = makeTexture(*manager, name, bytes, &error);
    if (texture != nullptr) {
      failed.erase(path);
      previewTextureNames().insert(name);
      *made = true;
      return texture;
    }
  }
  failed[path] = now;
  EngineLog("renderFigure : texture %s cannot be read, drawn white: %s\n", path.c_str(), error.c_str());
  return nullptr;
}

// Gives every sampler of the figure's materials that holds no texture of its own the texture of the source
// it names, resolved against folder, as the file is now: a sampler holding a texture the preview made gets
// the file's current version, or none (white) when it cannot be read any more. The figure holds one
// reference on each, dropped when it is cleared or destroyed.
void resolveTextures(tarviEditableFigure& figure, const std::string& folder) {
  for (int k = 0; k < figure.NumMaterials(); ++k) {
    FigureMaterial* material = figure.materials[static_cast<std::size_t>(k)];
    if (material == nullptr) continue;
    for (int i = 0; i < material->numParams; ++i) {
      const FigureMaterialParam& entry = material->Entries()[i];
      if (entry.type != MaterialParamSampler) continue;
      tarviResource* held = entry.value.sampler.texture;
      if (held != nullptr && !isPreviewTexture(held)) continue;  // the figure's own
      const uint32_t source = entry.value.sampler.textureSourceIndex;
      if (source >= figure.textureSources.size()) continue;
      const char* relative = figure.textureSources[source].path;
      if (relative[0] == '\0') continue;
      const std::string path = (std::filesystem::path(folder) / relative).lexically_normal().string();
      bool made = false;
      tarviResource* texture = textureOf(path, &made);
      if (texture != held) {
        SamplerValue value = entry.value.sampler;
        value.texture = texture;
        figure.SetMaterialParam(k, entry.nameHash, &value, MaterialParamSampler);  // moves the reference
      }
      if (made) texture->DecReference();  // the registry's, handed over: the figure's is the one left
    }
  }
}

// Deletes the resources nothing holds any more (textures of figures dropped or of files changed since), with
// the OpenGL context current.
void collectUnheld() {
  if (tarviResourceManager* manager = tarviResourceManager::Instance()) manager->CollectGarbage();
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
  collectUnheld();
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
  collectUnheld();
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

std::size_t FigurePreviewTextureCount() {
  tarviResourceManager* manager = tarviResourceManager::Instance();
  std::set<std::string>& names = previewTextureNames();
  for (auto it = names.begin(); it != names.end();) {
    it = manager != nullptr && registeredTexture(*manager, *it) != nullptr ? std::next(it) : names.erase(it);
  }
  return names.size();
}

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
