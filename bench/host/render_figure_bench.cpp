// oruCore.renderFigure's body (RenderFigurePreview, host/oruCore/figure_preview.h) on Mesa (EGL, no
// surface), against the figure's draw alone, in one run.
//
// The figure is assimp-testmodels' duck.dae (one mesh, one material sampling duckCM.tga, 512 x 512), loaded
// as the Python tests load it (BASE_SCALE 1), drawn at 256 x 256 through the tests' duck view
// (renderFigure/duck256/..., previews per second):
//   Cached:    RenderFigurePreview of a figure drawn once before (texture resolved and held, buffers
//              uploaded, shaders built), into a new 256 KiB block per call as the module's bytes object
//              is: context checks, texture resolution, pose and slot-0 bookkeeping, a framebuffer, the two
//              passes, the render states put back, the read-back and the row flip.
//   DrawAlone: the same figure's draw alone into a kept 256 x 256 framebuffer: the clear, the opaque and the
//              blended pass (Render each) and glFinish. Its pixels are checked against Cached's picture.
//   FirstCall: RenderFigurePreview of a newly loaded duck (the load untimed) whose texture is not registered:
//              the texture read and decoded from duckCM.tga and made, the figure's buffers uploaded (its
//              shader is found registered). Untimed after each call: the figure deleted and collection passes
//              of the resource manager until they have deleted the texture (the engine's Python road runs no
//              collection, so there a path once read stays registered and this is the first preview of a
//              texture in a process, its OpenGL context made).
// Target: Cached at most 2x DrawAlone (scripts/bench_ratios.py: Cached / DrawAlone speed >= 0.5).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/tarviTime.h"
#include "bench/support/interleaved_flags.h"
#include "host/oruCore/figure_preview.h"
#include "platform/gl/egl_context.h"
#include "platform/gl/gl_api.h"
#include "platform/gl/offscreen_target.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

using namespace tarvi;

constexpr int kSide = 256;
constexpr char kColladaFolder[] = "/usr/share/assimp/models/Collada";
// The duck (x -0.7..1.0, y 0.1..1.6, z -0.6..0.5) scaled by 1.1 about its middle; z halved
// (tests/python/test_render_figure.py).
constexpr float kDuckViewProjection[16] = {1.1f, 0, 0,    0, 0,       1.1f,    0, 0,
                                           0,    0, 0.5f, 0, -0.143f, -0.957f, 0, 1};

struct FigureDeleter {
  void operator()(tarviEditableFigure* figure) const { delete figure; }
};
using Figure = std::unique_ptr<tarviEditableFigure, FigureDeleter>;

// A built figure with duck.dae loaded into it; null, with the reason, when it does not load.
Figure LoadDuck(std::string* error) {
  tarviFigureExportConfigManager& config = tarviFigureExportConfigManager::Instance();
  config.Reset();
  config.SetBaseScale("BASE_SCALE", 1.0f);
  Figure figure(new tarviEditableFigure);
  if (figure == nullptr) {
    *error = "no memory for a figure";
    return nullptr;
  }
  figure->Build();
  tarviSceneLoader loader;
  const std::string path = std::string(kColladaFolder) + "/duck.dae";
  if (!loader.LoadModel(path.c_str(), figure.get(), error) || figure->NumMeshes() == 0) {
    if (error->empty()) *error = path + " did not load";
    return nullptr;
  }
  return figure;
}

FigurePreviewRequest DuckRequest(const std::string& folder) {
  FigurePreviewRequest request;
  request.width = kSide;
  request.height = kSide;
  std::memcpy(request.viewProjection, kDuckViewProjection, sizeof(kDuckViewProjection));
  request.textureFolder = folder;
  return request;
}

// A new block per preview, as the module's bytes object is; the last one kept for the checks.
uint8_t* NewBlock(std::size_t bytes, void* user) {
  auto& block = *static_cast<std::unique_ptr<uint8_t[]>*>(user);
  block.reset(new uint8_t[bytes]);
  return block.get();
}

// One preview of figure into *image (kSide x kSide x 4 bytes, top row first); the reason when it fails.
bool Preview(tarviEditableFigure& figure, const FigurePreviewRequest& request,
             std::unique_ptr<uint8_t[]>* image, std::string* error) {
  std::string reason;
  const FigurePreviewResult result = RenderFigurePreview(figure, request, NewBlock, image, &reason);
  if (result == FigurePreviewResult::kDrawn) return true;
  *error = "renderFigure failed (" + std::to_string(static_cast<int>(result)) + ") " + reason;
  return false;
}

// The duck drawn from an empty folder: white times its material's colour (another figure, drawn once).
bool WhiteDuck(std::unique_ptr<uint8_t[]>* image, std::string* error) {
  Figure figure = LoadDuck(error);
  const std::string empty = std::filesystem::current_path() / "empty";
  std::filesystem::create_directories(empty);
  return figure != nullptr && Preview(*figure, DuckRequest(empty), image, error);
}

// Whether image is drawn with the texture: it differs from the white duck's picture.
bool Textured(const uint8_t* image, const uint8_t* white) {
  return std::memcmp(image, white, std::size_t{kSide} * kSide * 4) != 0;
}

void SetCounters(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  if (glGetError() != GL_NO_ERROR) state.SkipWithError("OpenGL error while drawing");
}

void Cached(benchmark::State& state) {
  std::string error;
  Figure figure = LoadDuck(&error);
  const FigurePreviewRequest request = DuckRequest(kColladaFolder);
  std::unique_ptr<uint8_t[]> image;
  if (figure == nullptr || !Preview(*figure, request, &image, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::unique_ptr<uint8_t[]> white;
  if (!WhiteDuck(&white, &error) || !Textured(image.get(), white.get())) {
    state.SkipWithError(error.empty() ? "the duck is not drawn with its texture" : error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!Preview(*figure, request, &image, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(image.get());
  }
  SetCounters(state);
}

void DrawAlone(benchmark::State& state) {
  std::string error;
  Figure figure = LoadDuck(&error);
  const FigurePreviewRequest request = DuckRequest(kColladaFolder);
  std::unique_ptr<uint8_t[]> image;
  if (figure == nullptr || !Preview(*figure, request, &image, &error)) {  // the context's matrices set
    state.SkipWithError(error.c_str());
    return;
  }
  tarviRenderContext& context = *tarviRenderContext::Instance();
  const uint32_t pass = context.GetCurrentPassFilter();
  gl::OffscreenTarget target(kSide, kSide, true);
  if (!target.Complete()) {
    state.SkipWithError("framebuffer incomplete");
    return;
  }
  auto draw = [&] {
    target.Clear();
    for (uint32_t drawn : {kMaterialPassOpaque, kMaterialPassTransparent}) {
      context.SetCurrentPassFilter(drawn);
      figure->Render();
    }
    glFinish();
  };
  draw();
  // The same picture as the preview's (its rows run from the bottom).
  const std::vector<uint8_t> pixels = target.Pixels();
  const std::size_t row = std::size_t{kSide} * 4;
  for (int y = 0; y < kSide; ++y) {
    if (std::memcmp(pixels.data() + row * static_cast<std::size_t>(kSide - 1 - y), image.get() + row * y, row)
        != 0) {
      state.SkipWithError("the draw alone differs from renderFigure's picture");
      return;
    }
  }
  for (auto _ : state) draw();
  context.SetCurrentPassFilter(pass);
  tarviRenderContext::ClearRenderStateSet();
  tarviRenderContext::FlushRenderStates();
  SetCounters(state);
}

// Collection passes until the texture registered under path is deleted (a pass waits for no build: it
// does nothing while one is queued or running); false when it is still registered after a second.
bool Collected(const std::string& path) {
  tarviResourceManager& manager = *tarviResourceManager::Instance();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    manager.CollectGarbage();
    if (manager.FindResource(path.c_str(), ResourceTypeTexture, 1) == nullptr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void FirstCall(benchmark::State& state) {
  const FigurePreviewRequest request = DuckRequest(kColladaFolder);
  const std::string texture = std::string(kColladaFolder) + "/duckCM.tga";
  std::string error;
  std::unique_ptr<uint8_t[]> white;
  std::unique_ptr<uint8_t[]> image;
  // The texture of an earlier row's figure goes too.
  if (!WhiteDuck(&white, &error) || !Collected(texture)) {
    state.SkipWithError(error.empty() ? "the duck's texture stays registered" : error.c_str());
    return;
  }
  tarviResourceManager& manager = *tarviResourceManager::Instance();
  for (auto _ : state) {
    state.PauseTiming();
    Figure figure = LoadDuck(&error);
    if (figure == nullptr) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.ResumeTiming();
    if (!Preview(*figure, request, &image, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.PauseTiming();
    if (!Textured(image.get(), white.get())) {
      state.SkipWithError("the duck is not drawn with its texture");
      return;
    }
    // The figure's references go with it; collection passes delete the texture nothing holds any more.
    const bool registered = manager.FindResource(texture.c_str(), ResourceTypeTexture, 1) != nullptr;
    figure.reset();
    if (!registered || !Collected(texture)) {
      state.SkipWithError("the duck's texture is not registered while drawn and deleted afterwards");
      return;
    }
    state.ResumeTiming();
  }
  SetCounters(state);
}

void InMicroseconds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
}

BENCHMARK(Cached)->Name("renderFigure/duck256/Cached")->Apply(InMicroseconds);
BENCHMARK(DrawAlone)->Name("renderFigure/duck256/DrawAlone")->Apply(InMicroseconds);
BENCHMARK(FirstCall)->Name("renderFigure/duck256/FirstCall")->Apply(InMicroseconds);

}  // namespace

int main(int argc, char** argv) {
  // The resource manager mounts the database files under the current directory: an empty one.
  char directory[] = "/tmp/trv_render_figure_bench_XXXXXX";
  if (mkdtemp(directory) == nullptr || chdir(directory) != 0) return 1;
  int result = 0;
  if (!tarvi::bench::InitializeInterleaved(argc, argv)) {
    result = 1;
  } else {
    // As _oruTools' start-up: the resource manager, a render context without OpenGL, the clock; the first
    // preview makes the OpenGL context and keeps it for the run.
    tarvi::tarviResourceManager::Create();
    tarvi::tarviRenderContext::CreateInstance(nullptr);
    tarvi::tarviTime::Create();
    benchmark::RunSpecifiedBenchmarks();
    const char* renderer =
        tarvi::gl::IsReady() ? reinterpret_cast<const char*>(glGetString(GL_RENDERER)) : nullptr;
    std::printf("GL_RENDERER: %s\n", renderer != nullptr ? renderer : "(no OpenGL context)");
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(directory);
  return result;
}
