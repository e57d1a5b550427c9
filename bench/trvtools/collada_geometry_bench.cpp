// The COLLADA model road (loadModel of a .dae, materials' shaders built once) against Assimp's import of
// the same file with triangulation, identical-vertex joining and bone-weight limiting, and beside them the
// libxml2 tree of the file alone (XmlTree: the floor of the libxml2 route) and pugixml's in-place tree of its
// bytes (PugiTree: the floor of the in-place route, which plain documents take): time per load, and
// peak_growth_kib, the growth of the peak resident set over the resident set before one load in a fresh
// process (this program re-executed with --measure; the load's kept scratch blocks count in it). Inputs:
// every .dae of assimp-testmodels, human.dae of its human.zae (28,796 triangles; unpacked with Python's
// zipfile into a temporary folder), the generated skinned tube of 30,000 triangles
// (tests/support/skinned_tube_document.h) and a generated skinned grid of a million triangles. Files are read
// through the page cache (warm); throughput counts the file's bytes. The program runs in a fresh, empty
// working directory.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pugixml.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include "bench/support/fresh_process_peak.h"
#include "platform/os/scratch_memory.h"
#include "tests/support/skinned_tube_document.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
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

const std::string& TubeDocument() {
  static const std::string path = [] {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string file =
        (base / ("trv-bench-skinned-tube-" + std::to_string(::getpid()) + ".dae")).string();
    if (!tarvi::testing::WriteSkinnedTubeDocument(file)) std::abort();
    return file;
  }();
  return path;
}

// human.dae of assimp-testmodels' human.zae, unpacked once into a temporary folder (its texture with it),
// removed at the end of the run.
std::string g_human_folder;
const std::string& HumanDocument() {
  static const std::string path = [] {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path folder = base / ("trv-bench-human-" + std::to_string(::getpid()));
    const std::string command =
        "/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "
        + std::string(kModels) + "human.zae " + folder.string();
    if (std::system(command.c_str()) != 0) std::abort();
    g_human_folder = folder.string();
    return (folder / "human.dae").string();
  }();
  return path;
}

std::string ModelPath(const std::string& name) {
  if (name == "synthetic") return SyntheticDocument();
  if (name == "human.dae") return HumanDocument();
  if (name == "tube") return TubeDocument();
  return std::string(kModels) + name;
}

bool LoadOurs(const std::string& path) {
  tarvi::tarviFigureExportConfigManager::Instance().Reset();
  auto figure = std::make_unique<tarvi::tarviEditableFigure>();
  figure->Build();
  return tarvi::tarviSceneLoader().LoadModel(path.c_str(), figure.get());
}

bool LoadAssimp(const std::string& path) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(
      path, aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_LimitBoneWeights);
  return scene != nullptr;
}

// The floor under our load that libxml2 sets: the document's tree built with the loader's parse options
// (no network, huge text nodes, silent) from the file's descriptor, then freed; no COLLADA reading.
bool LoadXmlTree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  xmlParserCtxt* context = xmlNewParserCtxt();
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDoc* document =
      context != nullptr ? xmlCtxtReadFd(context, fd, path.c_str(), nullptr, kOptions) : nullptr;
  const bool ok = document != nullptr;
  xmlFreeDoc(document);
  xmlFreeParserCtxt(context);
  ::close(fd);
  return ok;
}

// The floor under the in-place route: the file read whole through its descriptor into one buffer and
// parsed there with the loader's options (whitespace text kept, as a fragment), then freed; no checks,
// no COLLADA reading.
bool LoadPugiTree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  bool ok = size >= 0 && ::lseek(fd, 0, SEEK_SET) == 0;
  std::unique_ptr<char[]> bytes =
      std::make_unique_for_overwrite<char[]>(static_cast<size_t>(ok ? size : 0) + 1);
  size_t done = 0;
  while (ok && done < static_cast<size_t>(size)) {
    const ssize_t got = ::read(fd, bytes.get() + done, static_cast<size_t>(size) - done);
    ok = got > 0;
    if (ok) done += static_cast<size_t>(got);
  }
  ::close(fd);
  if (!ok) return false;
  bytes[done] = ' ';  // the parser's end mark, as the loader gives it
  pugi::xml_document document;
  return static_cast<bool>(document.load_buffer_inplace(
      bytes.get(), done + 1, pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment,
      pugi::encoding_utf8));
}

using Loader = bool (*)(const std::string&);
struct NamedLoader {
  const char* name;
  Loader load;
};
const NamedLoader kLoaders[] = {
    {"Ours", LoadOurs}, {"AssimpJoined", LoadAssimp}, {"XmlTree", LoadXmlTree}, {"PugiTree", LoadPugiTree}};
std::string g_self;

// Child side of the memory figure (this program re-executed with --measure <loader> <path>): a first
// load (shaders built, libraries' first-use state made), then the growth of the peak resident set over
// the resident set before a second load, in KiB.
int MeasureMain(const char* loader, const char* path) {
  for (const NamedLoader& l : kLoaders) {
    if (std::strcmp(l.name, loader) != 0) continue;
    tarvi::tarviResourceManager::Create();
    tarvi::tarviRenderContext::CreateInstance(nullptr);
    if (!l.load(path)) return 1;
    // The first load's kept working blocks are given back, so that the measured load's growth counts its
    // whole working set, as it does for a first load.
    tarvi::os::ScratchRelease();
    const long before = tarvi::bench::ResidentKib();
    const bool ok = l.load(path);
    return tarvi::bench::PrintPeakGrowth(before, ok);
  }
  return 1;
}

void Run(benchmark::State& state, const NamedLoader& loader, const std::string& name) {
  const std::string path = ModelPath(name);
  if (!loader.load(path)) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(loader.load(path));
  std::error_code error;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
                          * static_cast<int64_t>(fs::file_size(path, error)));
  state.counters["peak_growth_kib"] =
      static_cast<double>(tarvi::bench::FreshPeakGrowthKib(g_self, loader.name, path));
}

std::vector<std::string> Files() {
  std::vector<std::string> files;
  std::error_code error;
  for (fs::directory_iterator it(kModels, error), end; !error && it != end; it.increment(error)) {
    const std::string extension = it->path().extension().string();
    if (extension == ".dae" || extension == ".DAE") files.push_back(it->path().filename().string());
  }
  std::sort(files.begin(), files.end());
  files.push_back("human.dae");
  files.push_back("tube");
  files.push_back("synthetic");
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) return MeasureMain(argv[2], argv[3]);
  g_self = tarvi::bench::SelfPath();
  // The resource manager mounts the databases found under the working directory on its build thread: an
  // empty one keeps that scan out of the timed loads (the children of --measure inherit it).
  std::string quiet = (fs::temp_directory_path() / "trv-bench-collada-XXXXXX").string();
  const bool moved = ::mkdtemp(quiet.data()) != nullptr && ::chdir(quiet.c_str()) == 0;
  tarvi::tarviResourceManager::Create();
  tarvi::tarviRenderContext::CreateInstance(nullptr);
  for (const std::string& name : Files())
    for (const NamedLoader& loader : kLoaders)
      benchmark::RegisterBenchmark(("colladaModel/" + name + "/" + loader.name).c_str(),
                                   [name, loader](benchmark::State& s) { Run(s, loader, name); })
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(TubeDocument().c_str());
  if (!g_human_folder.empty()) {
    std::error_code ignored;
    fs::remove_all(g_human_folder, ignored);
  }
  if (moved) {
    std::error_code ignored;
    fs::remove(quiet, ignored);
  }
  return 0;
}
