// The FBX model road (loadModel of a .fbx, its report silenced) against Assimp's import of the same file
// with triangulation, identical-vertex joining and bone-weight limiting (what a user asks of Assimp for
// game-ready meshes), and against Assimp's bare read (no post-processing, pivots kept: what our layer
// starts from). The isolation's cost: our layer's read in this process (LayerHere: Assimp's read and the
// walk into the layer's records, the road before the read moved into the reader process) against the same
// read through the reader process (LayerThroughReader: that, the answer's encoding, the pipe and the
// checked decoding). Time per load, and peak_growth_kib: the growth of the peak resident set over the
// resident set before one load, in a fresh process (this program re-executed with --measure). Inputs: skinned
// quad grids written as ASCII FBX (100k and 400k polygon vertices, 32 bones in a chain, two influences per
// point) and three files of assimp-testmodels. Files are read warm.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <assimp/Importer.hpp>
#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/fresh_process_peak.h"
#include "platform/fbx/fbx_answer.h"
#include "platform/fbx/fbx_reader_process.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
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

bool ReadAssimp(const std::string& path) {
  Assimp::Importer importer;
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, true);
  const aiScene* scene = importer.ReadFile(path, 0);
  return scene != nullptr && scene->mNumMeshes != 0;
}

bool LoadAssimp(const std::string& path) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(
      path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_LimitBoneWeights);
  return scene != nullptr && scene->mNumMeshes != 0;
}

bool ReadLayerHere(const std::string& path) {
  const tarvi::fbx::ReadResult read = tarvi::fbx::ReadFbxFile(path);
  return read.initialized && !read.data->meshes.empty();
}

bool ReadLayerThroughReader(const std::string& path) {
  tarvi::fbx::ReadResult read;
  std::string reason;
  return tarvi::fbx::ReadThroughReader(path, &read, &reason) && read.initialized
         && !read.data->meshes.empty();
}

using Loader = bool (*)(const std::string&);
struct NamedLoader {
  const char* name;
  Loader load;
};
const NamedLoader kLoaders[] = {{"Ours", LoadOurs},
                                {"AssimpJoined", LoadAssimp},
                                {"AssimpRead", ReadAssimp},
                                {"LayerHere", ReadLayerHere},
                                {"LayerThroughReader", ReadLayerThroughReader}};
std::string g_self;

// Child side of the memory figure (this program re-executed with --measure <loader> <path>): one load in a
// fresh process, then the growth of its peak resident set over the resident set before it, in KiB.
int MeasureMain(const char* loader, const char* path) {
  for (const NamedLoader& l : kLoaders) {
    if (std::strcmp(l.name, loader) != 0) continue;
    tarvi::tarviResourceManager::Create();
    tarvi::tarviRenderContext::CreateInstance(nullptr);
    const long before = tarvi::bench::ResidentKib();
    bool ok = false;
    {
      SilencedStdout silenced;
      ok = l.load(path);
    }
    return tarvi::bench::PrintPeakGrowth(before, ok);
  }
  return 1;
}

void Run(benchmark::State& state, const NamedLoader& loader, const std::string& name) {
  const Loader load = loader.load;
  const std::string path = ModelPath(name);
  bool loaded = false;
  long peak_kib = 0;
  {
    SilencedStdout silenced;
    loaded = load(path);
    if (loaded) {
      for (auto _ : state) benchmark::DoNotOptimize(load(path));
      peak_kib = tarvi::bench::FreshPeakGrowthKib(g_self, loader.name, path);
    }
  }
  if (!loaded) {
    state.SkipWithError("load failed");
    return;
  }
  std::error_code error;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
                          * static_cast<int64_t>(fs::file_size(path, error)));
  state.counters["peak_growth_kib"] = static_cast<double>(peak_kib);
}

const char* const kFiles[] = {"grid100k", "grid400k", "huesitos.fbx", "spider.fbx",
                              "animation_with_skeleton.fbx"};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) return MeasureMain(argv[2], argv[3]);
  g_self = tarvi::bench::SelfPath();
  tarvi::tarviResourceManager::Create();
  tarvi::tarviRenderContext::CreateInstance(nullptr);
  for (const char* file : kFiles) {
    for (const NamedLoader& loader : kLoaders) {
      const std::string name = file;
      benchmark::RegisterBenchmark(("fbxLoad/" + name + "/" + loader.name).c_str(),
                                   [name, loader](benchmark::State& s) { Run(s, loader, name); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();  // our loads wait on the reader process, whose work this process's clock misses
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
