// The COLLADA model road (loadModel of a .dae) against Assimp's import of the same file with
// triangulation, identical-vertex joining and bone-weight limiting: time per load, and the peak resident
// memory of one load in a fresh child process (peak_kib). Files are read through the page cache (warm);
// throughput counts the file's bytes.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trvcore/tarviEditableFigure.h"
#include "trvcore/tarviFigureExportConfigManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

namespace fs = std::filesystem;

const char kModels[] = "/usr/share/assimp/models/Collada/";

// A skinned grid of side x side quads (2 x side^2 triangles) with normals and texture coordinates, four
// joints in a chain and two influences per position, written once to /dev/shm (or the temporary folder).
const std::string& SyntheticDocument() {
  static const std::string path = [] {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string file = (base / "trv-bench-skinned-grid.dae").string();
    const int side = 708;  // 1,002,528 triangles
    const int points = (side + 1) * (side + 1);
    std::string positions, uvs, influences, vcount, p;
    positions.reserve(size_t(points) * 24);
    for (int y = 0; y <= side; ++y)
      for (int x = 0; x <= side; ++x) {
        positions += std::to_string(x) + " " + std::to_string(y) + " 0 ";
        uvs += std::to_string(float(x) / side) + " " + std::to_string(float(y) / side) + " ";
        const int joint = x * 4 / (side + 1);
        influences += std::to_string(joint) + " 0 " + std::to_string((joint + 1) % 4) + " 1 ";
        vcount += "2 ";
      }
    p.reserve(size_t(side) * side * 6 * 16);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const int a = y * (side + 1) + x, b = a + 1, c = a + side + 1, d = c + 1;
        for (int v : {a, b, d, a, d, c}) p += std::to_string(v) + " 0 " + std::to_string(v) + " ";
      }
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\"?><COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
           "version=\"1.4.1\">"
           "<asset><unit meter=\"1\"/><up_axis>Y_UP</up_axis></asset><library_geometries><geometry "
           "id=\"g\"><mesh>"
        << "<source id=\"p\"><float_array id=\"pa\" count=\"" << points * 3 << "\">" << positions
        << "</float_array><technique_common><accessor source=\"#pa\" count=\"" << points
        << "\" stride=\"3\"><param name=\"X\" type=\"float\"/><param name=\"Y\" type=\"float\"/><param "
           "name=\"Z\" "
           "type=\"float\"/></accessor></technique_common></source>"
        << "<source id=\"n\"><float_array id=\"na\" count=\"3\">0 0 "
           "1</float_array><technique_common><accessor "
           "source=\"#na\" count=\"1\" stride=\"3\"><param name=\"X\" type=\"float\"/><param name=\"Y\" "
           "type=\"float\"/><param name=\"Z\" type=\"float\"/></accessor></technique_common></source>"
        << "<source id=\"t\"><float_array id=\"ta\" count=\"" << points * 2 << "\">" << uvs
        << "</float_array><technique_common><accessor source=\"#ta\" count=\"" << points
        << "\" stride=\"2\"><param name=\"S\" type=\"float\"/><param name=\"T\" "
           "type=\"float\"/></accessor></technique_common></source>"
        << "<vertices id=\"v\"><input semantic=\"POSITION\" source=\"#p\"/></vertices>"
        << "<triangles count=\"" << side * side * 2
        << "\"><input semantic=\"VERTEX\" source=\"#v\" offset=\"0\"/>"
        << "<input semantic=\"NORMAL\" source=\"#n\" offset=\"1\"/><input semantic=\"TEXCOORD\" "
           "source=\"#t\" "
           "offset=\"2\" set=\"0\"/><p>"
        << p << "</p></triangles></mesh></geometry></library_geometries>"
        << "<library_controllers><controller id=\"c\"><skin source=\"#g\"><source id=\"j\"><Name_array "
           "id=\"ja\" "
           "count=\"4\">b0 b1 b2 b3</Name_array><technique_common><accessor source=\"#ja\" "
           "count=\"4\"><param "
           "name=\"JOINT\" type=\"name\"/></accessor></technique_common></source>"
        << "<source id=\"m\"><float_array id=\"ma\" count=\"64\">";
    for (int i = 0; i < 4; ++i) out << "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 ";
    out << "</float_array><technique_common><accessor source=\"#ma\" count=\"4\" stride=\"16\"><param "
           "name=\"T\" "
           "type=\"float4x4\"/></accessor></technique_common></source>"
        << "<source id=\"w\"><float_array id=\"wa\" count=\"2\">0.75 "
           "0.25</float_array><technique_common><accessor "
           "source=\"#wa\" count=\"2\"><param name=\"W\" "
           "type=\"float\"/></accessor></technique_common></source>"
        << "<joints><input semantic=\"JOINT\" source=\"#j\"/><input semantic=\"INV_BIND_MATRIX\" "
           "source=\"#m\"/></joints><vertex_weights count=\""
        << points
        << "\"><input semantic=\"JOINT\" source=\"#j\" offset=\"0\"/><input semantic=\"WEIGHT\" "
           "source=\"#w\" offset=\"1\"/><vcount>"
        << vcount << "</vcount><v>" << influences
        << "</v></vertex_weights></skin></controller></library_controllers>"
        << "<library_visual_scenes><visual_scene id=\"s\"><node id=\"b0\" sid=\"b0\" name=\"b0\" "
           "type=\"JOINT\">"
           "<node id=\"b1\" sid=\"b1\" name=\"b1\" type=\"JOINT\"><node id=\"b2\" sid=\"b2\" name=\"b2\" "
           "type=\"JOINT\"><node id=\"b3\" sid=\"b3\" name=\"b3\" type=\"JOINT\"/></node></node></node>"
           "<node id=\"skin\" name=\"skin\"><instance_controller url=\"#c\"><skeleton>#b0</skeleton>"
           "</instance_controller></node></visual_scene></library_visual_scenes>"
           "<scene><instance_visual_scene url=\"#s\"/></scene></COLLADA>";
    return file;
  }();
  return path;
}

std::string ModelPath(const std::string& name) {
  return name == "synthetic" ? SyntheticDocument() : std::string(kModels) + name;
}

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
  if (!load(path)) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(load(path));
  std::error_code error;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
                          * static_cast<int64_t>(fs::file_size(path, error)));
  state.counters["peak_kib"] = static_cast<double>(ChildPeakKib(load, path));
}

const char* const kFiles[] = {"COLLADA.dae", "teapots.DAE", "duck.dae", "synthetic"};

int Register() {
  for (const char* file : kFiles) {
    const std::string name = file;
    benchmark::RegisterBenchmark(("colladaModel/" + name + "/Ours").c_str(), [name](benchmark::State& s) {
      Run(s, LoadOurs, name);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("colladaModel/" + name + "/AssimpJoined").c_str(),
                                 [name](benchmark::State& s) { Run(s, LoadAssimp, name); })
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
