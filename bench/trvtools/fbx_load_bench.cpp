// The FBX model road (loadModel of a .fbx, its report silenced) against Assimp's import of the same file
// with triangulation, identical-vertex joining and bone-weight limiting (what a user asks of Assimp for
// game-ready meshes): time per load, and the peak resident memory of one load in a fresh child process
// (peak_kib). Inputs: skinned quad grids written as ASCII FBX (100k and 400k polygon vertices, 32 bones in
// a chain, two influences per point) and three files of assimp-testmodels. Files are read warm.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trvcore/tarviEditableFigure.h"
#include "trvcore/tarviFigureExportConfigManager.h"
#include "trvcore/tarviRenderContext.h"
#include "trvcore/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

namespace fs = std::filesystem;

const char kModels[] = "/usr/share/assimp/models/FBX/";
constexpr int kBones = 32;

// An ASCII FBX 7.4 grid of side x side quads in the z = 0 plane (4 x side^2 polygon vertices) with normals
// and UVs by polygon vertex, one Lambert material, and a chain of kBones bones along x skinning it: each
// point follows the bone of its column band (0.75) and the next one (0.25).
std::string WriteGrid(int side) {
  std::error_code error;
  const fs::path base =
      fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  const std::string file = (base / ("trv-bench-fbx-grid-" + std::to_string(side) + ".fbx")).string();
  const int row = side + 1;
  const int points = row * row;
  const double bone_length = double(side) / kBones;
  auto band = [&](int x) { return x * kBones / row; };
  std::ofstream out(file, std::ios::binary);
  out << "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n"
         "GlobalSettings:  {\n\tVersion: 1000\n\tProperties70:  {\n"
         "\t\tP: \"UnitScaleFactor\", \"double\", \"Number\", \"\", 1\n\t}\n}\nObjects:  {\n";
  // Ids: bones 1000 + b (attributes 2000 + b, clusters 3000 + b), mesh model 10, geometry 11, material
  // 12, skin 13.
  for (int b = 0; b < kBones; ++b) {
    out << "\tModel: " << 1000 + b << ", \"Model::b" << b << "\", \"LimbNode\" {\n\t\tVersion: 232\n"
        << "\t\tProperties70:  {\n\t\t\tP: \"Lcl Translation\", \"Lcl Translation\", \"\", \"A\", "
        << (b == 0 ? 0.0 : bone_length) << ",0,0\n\t\t}\n\t}\n"
        << "\tNodeAttribute: " << 2000 + b << ", \"NodeAttribute::\", \"LimbNode\" {\n"
        << "\t\tTypeFlags: \"Skeleton\"\n\t}\n";
  }
  out << "\tModel: 10, \"Model::grid\", \"Mesh\" {\n\t\tVersion: 232\n\t\tProperties70:  {\n\t\t}\n\t}\n"
      << "\tGeometry: 11, \"Geometry::\", \"Mesh\" {\n\t\tVertices: *" << points * 3 << " {\n\t\t\ta: ";
  for (int y = 0; y <= side; ++y)
    for (int x = 0; x <= side; ++x) out << (x | y ? "," : "") << x << ',' << y << ",0";
  const int corners = 4 * side * side;
  out << "\n\t\t}\n\t\tPolygonVertexIndex: *" << corners << " {\n\t\t\ta: ";
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int a = y * row + x, b = a + 1, c = a + row + 1, d = a + row;
      out << (x | y ? "," : "") << a << ',' << b << ',' << c << ',' << -(d + 1);
    }
  out << "\n\t\t}\n\t\tGeometryVersion: 124\n"
      << "\t\tLayerElementNormal: 0 {\n\t\t\tVersion: 102\n\t\t\tMappingInformationType: "
         "\"ByPolygonVertex\"\n"
      << "\t\t\tReferenceInformationType: \"Direct\"\n\t\t\tNormals: *" << corners * 3 << " {\n\t\t\t\ta: ";
  for (int i = 0; i < corners; ++i) out << (i ? "," : "") << "0,0,1";
  out << "\n\t\t\t}\n\t\t}\n"
      << "\t\tLayerElementUV: 0 {\n\t\t\tVersion: 101\n\t\t\tName: \"map1\"\n"
      << "\t\t\tMappingInformationType: \"ByPolygonVertex\"\n\t\t\tReferenceInformationType: "
         "\"IndexToDirect\"\n"
      << "\t\t\tUV: *" << points * 2 << " {\n\t\t\t\ta: ";
  for (int y = 0; y <= side; ++y)
    for (int x = 0; x <= side; ++x) out << (x | y ? "," : "") << double(x) / side << ',' << double(y) / side;
  out << "\n\t\t\t}\n\t\t\tUVIndex: *" << corners << " {\n\t\t\t\ta: ";
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int a = y * row + x;
      out << (x | y ? "," : "") << a << ',' << a + 1 << ',' << a + row + 1 << ',' << a + row;
    }
  out << "\n\t\t\t}\n\t\t}\n"
      << "\t\tLayerElementMaterial: 0 {\n\t\t\tVersion: 101\n\t\t\tMappingInformationType: \"AllSame\"\n"
      << "\t\t\tReferenceInformationType: \"IndexToDirect\"\n\t\t\tMaterials: *1 {\n\t\t\t\ta: "
         "0\n\t\t\t}\n\t\t}\n"
      << "\t\tLayer: 0 {\n\t\t\tVersion: 100\n"
      << "\t\t\tLayerElement:  {\n\t\t\t\tType: \"LayerElementNormal\"\n\t\t\t\tTypedIndex: 0\n\t\t\t}\n"
      << "\t\t\tLayerElement:  {\n\t\t\t\tType: \"LayerElementUV\"\n\t\t\t\tTypedIndex: 0\n\t\t\t}\n"
      << "\t\t\tLayerElement:  {\n\t\t\t\tType: \"LayerElementMaterial\"\n\t\t\t\tTypedIndex: 0\n\t\t\t}\n"
      << "\t\t}\n\t}\n"
      << "\tMaterial: 12, \"Material::paint\", \"\" {\n\t\tVersion: 102\n\t\tShadingModel: \"lambert\"\n"
      << "\t\tProperties70:  {\n\t\t\tP: \"DiffuseColor\", \"Color\", \"\", \"A\", 0.8,0.8,0.8\n\t\t}\n\t}\n"
      << "\tDeformer: 13, \"Deformer::\", \"Skin\" {\n\t\tVersion: 101\n\t}\n";
  for (int b = 0; b < kBones; ++b) {
    std::string indexes, weights;
    int count = 0;
    for (int p = 0; p < points; ++p) {
      const int own = band(p % row);
      const int next = own + 1 < kBones ? own + 1 : own;
      const double weight = own == next ? (b == own ? 1.0 : 0.0) : b == own ? 0.75 : b == next ? 0.25 : 0.0;
      if (weight == 0.0) continue;
      indexes += (count ? "," : "") + std::to_string(p);
      weights += (count ? "," : "") + std::to_string(weight);
      ++count;
    }
    const double x = b * bone_length;
    out << "\tDeformer: " << 3000 + b << ", \"SubDeformer::\", \"Cluster\" {\n\t\tVersion: 100\n"
        << "\t\tIndexes: *" << count << " {\n\t\t\ta: " << indexes << "\n\t\t}\n"
        << "\t\tWeights: *" << count << " {\n\t\t\ta: " << weights << "\n\t\t}\n"
        << "\t\tTransform: *16 {\n\t\t\ta: 1,0,0,0,0,1,0,0,0,0,1,0," << -x << ",0,0,1\n\t\t}\n"
        << "\t\tTransformLink: *16 {\n\t\t\ta: 1,0,0,0,0,1,0,0,0,0,1,0," << x << ",0,0,1\n\t\t}\n\t}\n";
  }
  out << "}\nConnections:  {\n\tC: \"OO\",10,0\n\tC: \"OO\",11,10\n\tC: \"OO\",12,10\n\tC: \"OO\",13,11\n";
  for (int b = 0; b < kBones; ++b) {
    out << "\tC: \"OO\"," << 1000 + b << ',' << (b == 0 ? 0 : 1000 + b - 1) << '\n'
        << "\tC: \"OO\"," << 2000 + b << ',' << 1000 + b << '\n'
        << "\tC: \"OO\"," << 3000 + b << ",13\n\tC: \"OO\"," << 1000 + b << ',' << 3000 + b << '\n';
  }
  out << "}\n";
  return file;
}

std::string ModelPath(const std::string& name) {
  if (name == "grid100k") {
    static const std::string path = WriteGrid(158);  // 99,856 polygon vertices
    return path;
  }
  if (name == "grid400k") {
    static const std::string path = WriteGrid(316);  // 399,424 polygon vertices
    return path;
  }
  return std::string(kModels) + name;
}

// Standard output goes to /dev/null while it lives (the FBX road prints its report there).
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_ = -1;
};

bool LoadOurs(const std::string& path) {
  tarvi::tarviFigureExportConfigManager::Instance().Reset();
  auto figure = std::make_unique<tarvi::tarviEditableFigure>();
  figure->Build();
  return tarvi::tarviSceneLoader().LoadModel(path.c_str(), figure.get()) && !figure->meshes.empty();
}

bool LoadAssimp(const std::string& path) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(
      path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_LimitBoneWeights);
  return scene != nullptr && scene->mNumMeshes != 0;
}

// Peak resident set of one load in a child process, in KiB (0 when the child fails).
long ChildPeakKib(bool (*load)(const std::string&), const std::string& path) {
  const pid_t child = fork();
  if (child == 0) _exit(load(path) ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status)
      || WEXITSTATUS(status) != 0)
    return 0;
  return usage.ru_maxrss;
}

void Run(benchmark::State& state, bool (*load)(const std::string&), const std::string& name) {
  const std::string path = ModelPath(name);
  bool loaded = false;
  long peak_kib = 0;
  {
    SilencedStdout silenced;
    loaded = load(path);
    if (loaded) {
      for (auto _ : state) benchmark::DoNotOptimize(load(path));
      peak_kib = ChildPeakKib(load, path);
    }
  }
  if (!loaded) {
    state.SkipWithError("load failed");
    return;
  }
  std::error_code error;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
                          * static_cast<int64_t>(fs::file_size(path, error)));
  state.counters["peak_kib"] = static_cast<double>(peak_kib);
}

const char* const kFiles[] = {"grid100k", "grid400k", "huesitos.fbx", "spider.fbx",
                              "animation_with_skeleton.fbx"};

int Register() {
  tarvi::tarviResourceManager::Create();
  tarvi::tarviRenderContext::CreateInstance(nullptr);
  for (const char* file : kFiles) {
    const std::string name = file;
    benchmark::RegisterBenchmark(("fbxLoad/" + name + "/Ours").c_str(), [name](benchmark::State& s) {
      Run(s, LoadOurs, name);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("fbxLoad/" + name + "/AssimpJoined").c_str(), [name](benchmark::State& s) {
      Run(s, LoadAssimp, name);
    })->Unit(benchmark::kMillisecond);
  }
  return 0;
}
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
