// COLLADA document load plus up-axis and unit standardisation (what every COLLADA model load does first)
// against Assimp's own COLLADA import (aiImportFile without post-processing) of the same files: three
// files of assimp-testmodels and a generated document of one million triangles. The files are read from
// the page cache (warm) on both sides; throughput is over the file's bytes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <assimp/cimport.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "platform/collada/fcollada.h"

namespace {

namespace fs = std::filesystem;

const char kModels[] = "/usr/share/assimp/models/Collada/";

// A Z-up, centimetre grid of 1000 x 500 quads (1,000,000 triangles) with positions and normals in
// <vertices> and texture coordinates on their own offset, as modelling tools export it.
class SyntheticDocument {
 public:
  // Writes the document to /dev/shm when that directory exists, otherwise to the temporary
  // directory. The process id in the name keeps concurrent runs apart. The program aborts if the
  // file cannot be created.
  SyntheticDocument() {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    path_ = (base / ("trv-collada-bench-" + std::to_string(::getpid()) + ".dae")).string();
    std::FILE* out = std::fopen(path_.c_str(), "wb");
    if (out == nullptr) std::abort();
    constexpr int kColumns = 1000, kRows = 500;
    // (1000 + 1) x (500 + 1) = 501,501 grid points.
    constexpr int kVertices = (kColumns + 1) * (kRows + 1);
    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                 "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n"
                 "<asset><unit name=\"centimeter\" meter=\"0.01\"/><up_axis>Z_UP</up_axis></asset>\n"
                 "<library_geometries><geometry id=\"grid\" name=\"grid\"><mesh>\n");
    // Emits one <source> whose float_array count is kVertices times stride. Values go out row by
    // row through value(r, c); positions, for example, give 1,504,503 floats.
    auto source = [&](const char* id, int stride, auto&& value) {
      std::fprintf(out, "<source id=\"%s\"><float_array id=\"%s-array\" count=\"%d\">", id, id,
                   kVertices * stride);
      for (int r = 0; r <= kRows; ++r)
        for (int c = 0; c <= kColumns; ++c) value(r, c);
      std::fprintf(out,
                   "</float_array><technique_common><accessor source=\"#%s-array\" count=\"%d\" "
                   "stride=\"%d\"/></technique_common></source>\n",
                   id, kVertices, stride);
    };
    source("pos", 3, [&](int r, int c) {
      // The height z steps through 17 levels between 0 and 10. For r = 1, c = 1: (7 + 13) % 17 =
      // 3, so z is about 1.7647.
      std::fprintf(out, "%.4f %.4f %.4f ", c * 1.25, r * 1.25, 10.0 * ((r * 7 + c * 13) % 17) / 17.0);
    });
    source("nrm", 3, [&](int r, int c) {
      const double tilt = ((r + c) % 5) * 0.05;
      // With a tilt of at most 0.2, (tilt, 0, 1 - tilt²/2) is close to unit length.
      std::fprintf(out, "%.6f 0 %.6f ", tilt, 1.0 - tilt * tilt / 2);
    });
    source("uv", 2,
           [&](int r, int c) { std::fprintf(out, "%.6f %.6f ", c / double(kColumns), r / double(kRows)); });
    std::fprintf(
        out,
        "<vertices id=\"vtx\"><input semantic=\"POSITION\" source=\"#pos\"/>"
        "<input semantic=\"NORMAL\" source=\"#nrm\"/></vertices>\n"
        "<triangles count=\"%d\" material=\"m\"><input semantic=\"VERTEX\" source=\"#vtx\" offset=\"0\"/>"
        "<input semantic=\"TEXCOORD\" source=\"#uv\" offset=\"1\" set=\"0\"/><p>",
        2 * kColumns * kRows);
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kColumns; ++c) {
        // a is a quad's top-left point, b the one to its right, d the one below and e the
        // diagonal. Each index is written twice, once for the VERTEX input at offset 0 and once
        // for TEXCOORD at offset 1, because the uv source has one entry per grid point. The two
        // triangles are (a, b, e) and (a, e, d); for r = 0, c = 0 that gives a = 0, b = 1, d =
        // 1001, e = 1002.
        const int a = r * (kColumns + 1) + c, b = a + 1, d = a + kColumns + 1, e = d + 1;
        std::fprintf(out, "%d %d %d %d %d %d %d %d %d %d %d %d ", a, a, b, b, e, e, a, a, e, e, d, d);
      }
    std::fprintf(out,
                 "</p></triangles>\n</mesh></geometry></library_geometries>\n"
                 "<library_visual_scenes><visual_scene id=\"scene\"><node id=\"grid-node\" name=\"grid\">"
                 "<instance_geometry url=\"#grid\"/></node></visual_scene></library_visual_scenes>\n"
                 "<scene><instance_visual_scene url=\"#scene\"/></scene>\n</COLLADA>\n");
    std::fclose(out);
  }
  // Removes the generated file. Copying is deleted so that only one object ever removes it.
  ~SyntheticDocument() { std::remove(path_.c_str()); }
  SyntheticDocument(const SyntheticDocument&) = delete;
  SyntheticDocument& operator=(const SyntheticDocument&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// "synthetic" builds the generated document lazily, once, on its first benchmark; the file then
// lasts until the static is destroyed at exit. Any other name is resolved inside the models
// directory.
std::string PathOf(const std::string& file) {
  if (file == "synthetic") {
    static const SyntheticDocument made;
    return made.path();
  }
  return kModels + file;
}

void SetBytes(benchmark::State& state, const std::string& path) {
  std::error_code error;
  // Bytes processed are the iteration count times the file size on disk.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(path, error)));
}

// Each iteration loads a fresh document, converts it to Y up and a unit of 1.0, reads the visual
// scene instance so the work is not optimised away, then releases the document. On a failed load
// the document is also released before the benchmark is skipped.
void Ours(benchmark::State& state, const std::string& file) {
  const std::string path = PathOf(file);
  for (auto _ : state) {
    tarvi::FCDocument* document = tarvi::FCollada::NewTopDocument();
    if (!tarvi::FCollada::LoadDocumentFromFile(document, path.c_str())) {
      state.SkipWithError(document->GetLoadError().c_str());
      document->Release();
      return;
    }
    tarvi::FCDocumentTools::StandardizeUpAxisAndLength(document, {0.0f, 1.0f, 0.0f}, 1.0f);
    benchmark::DoNotOptimize(document->GetVisualSceneInstance());
    document->Release();
  }
  SetBytes(state, path);
}

void Assimp(benchmark::State& state, const std::string& file) {
  const std::string path = PathOf(file);
  for (auto _ : state) {
    // Flags 0: Assimp's import without any post-processing steps.
    const aiScene* scene = aiImportFile(path.c_str(), 0);
    if (scene == nullptr) {
      state.SkipWithError(aiGetErrorString());
      return;
    }
    benchmark::DoNotOptimize(scene->mRootNode);
    aiReleaseImport(scene);
  }
  SetBytes(state, path);
}

void Register() {
  // Registers an Ours/Assimp pair for each file, with the file name bound as the benchmark's extra
  // argument.
  for (const char* file : {"COLLADA.dae", "teapots.DAE", "duck.dae", "synthetic"}) {
    benchmark::RegisterBenchmark((std::string("colladaLoad/") + file + "/Ours").c_str(), Ours,
                                 std::string(file))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("colladaLoad/") + file + "/Assimp").c_str(), Assimp,
                                 std::string(file))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  // Exits with 1 when a command-line flag is not one the library knows.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
