// Fuzz target for figure images: the validating relocator on a 16-byte aligned copy of the input, then the
// editable figure's reader on the same bytes from a file, in an empty working directory (so every texture a
// sampler names is looked up and not found). Whatever the reader takes it releases with the figure; the
// textures it made are collected after each input. Then the run-time figure's build without OpenGL on the
// same file, its joint lookup, a clone that copies skeleton and meshes, and both destroyed, original first.
// Whatever builds is posed and drawn in the shadow, opaque and blended passes into a small off-screen
// target of the render context's own OpenGL context (EGL on Mesa, made once); without one nothing is
// drawn.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <unistd.h>

#include "base/name_hash.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/offscreen_target.h"
#include "trvcore/figure/figure_image.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigure.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The empty folder the target works in and the file it reads, made once.
const std::string& ImagePath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/figure_image_fuzz_XXXXXX";
    if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0) std::abort();
    tarvi::tarviResourceManager::Create();
    return std::string(pattern) + "/input.trvf";
  }();
  return path;
}

// The off-screen target the figures draw into, with the render context's OpenGL context current; null
// when no context can be had. Made once.
tarvi::gl::OffscreenTarget* Target() {
  static tarvi::gl::OffscreenTarget* target = [] {
    static int device = 0;  // any handle but null and -1 asks for a context
    tarvi::tarviRenderContext* context = tarvi::tarviRenderContext::CreateInstance(nullptr);
    if (context == nullptr || !context->CreateGLContext(&device))
      return static_cast<tarvi::gl::OffscreenTarget*>(nullptr);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (const char* name : {"ViewProj", "World", "WorldInverse"})
      context->SetParameterValue(tarvi::tarviRenderContext::FindParameter(name)->id, identity);
    return new tarvi::gl::OffscreenTarget(16, 16, true);
  }();
  return target;
}

// Poses figure and draws it in the shadow, opaque and blended passes.
template <typename Figure>
void Draw(Figure& figure) {
  tarvi::gl::OffscreenTarget* target = Target();
  if (target == nullptr) return;
  figure.Pose();
  if (!figure.CheckState(tarvi::PoseValid)) return;
  target->Clear();
  tarvi::tarviRenderContext* context = tarvi::tarviRenderContext::Instance();
  for (const uint32_t pass : {tarvi::kFigureShadowPass, uint32_t{tarvi::kMaterialPassOpaque},
                              uint32_t{tarvi::kMaterialPassTransparent}}) {
    context->SetCurrentPassFilter(pass);
    figure.Render();
  }
  context->SetCurrentPassFilter(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ImagePath();
  {
    struct Free {
      void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{16}); }
    };
    const std::unique_ptr<uint8_t[], Free> copy(
        static_cast<uint8_t*>(::operator new[](size == 0 ? 1 : size, std::align_val_t{16})));
    if (size != 0) std::memcpy(copy.get(), data, size);
    tarvi::FigureImage view;
    std::string error;
    if (tarvi::FigureImage::Relocate(copy.get(), size, &view, &error) == tarvi::ResourceErrorNone) {
      // Walk what the view hands out.
      uint64_t sum = 0;
      for (uint32_t i = 0; i < view.NumStrings(); ++i) sum += std::strlen(view.String(i));
      for (uint32_t m = 0; m < view.Header()->numMeshes; ++m) sum += view.Mesh(m)->numVertices;
      for (uint32_t k = 0; k < view.Header()->numMaterials; ++k) sum += view.MaterialRecordBytes(k);
      volatile uint64_t keep = sum;
      (void)keep;
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (!written) return 0;
  {
    tarvi::tarviEditableFigure figure;
    figure.Build();
    if (figure.LoadFigureImage(path.c_str())) {
      figure.UpdateAnimationInfo();
      Draw(figure);
    }
  }
  {
    // The resource name finds path: the same stem with the type letters.
    const std::string name = path.substr(0, path.size() - 5);
    auto figure = std::make_unique<tarvi::tarviFigure>(
        name.c_str(), tarvi::kFigureCloneCopiesSkeleton | tarvi::kFigureCloneCopiesMeshes);
    figure->Build();
    if (figure->WaitBuild()) {
      volatile int joint = figure->FindJointIndex(tarvi::NameHash("joint"));
      (void)joint;
      Draw(*figure);
      auto clone = std::make_unique<tarvi::tarviFigure>(*figure);
      if (clone->WaitBuild()) {
        volatile uint32_t materials = clone->NumMaterials();
        (void)materials;
        Draw(*clone);
      }
      figure.reset();
      clone.reset();
    }
  }
  tarvi::tarviResourceManager::Instance()->CollectGarbage();
  return 0;
}
