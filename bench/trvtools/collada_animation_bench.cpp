// The COLLADA animation road (loadModel then loadAnimation of the same .dae: base animation, then the file
// again as an additive clip) against Assimp's import of the same file with its animations.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

namespace fs = std::filesystem;

// Directory of the COLLADA sample models that ship with Assimp; ModelPath appends a file name to
// it.
const char kModels[] = "/usr/share/assimp/models/Collada/";
constexpr int kJoints = 100;
constexpr int kFrames = 10000;

// 100 joints in a chain, each with a rotation about z animated over 10,000 frames at 30 fps, written once.
const std::string& SyntheticClip() {
  // The lambda runs once, on the first call, so the clip is written a single time per process; the
  // process id in the name keeps runs that overlap from sharing a file.
  static const std::string path = [] {
    std::error_code error;
    // Passing an error_code keeps the check from throwing; if /dev/shm is missing or cannot be
    // checked, the system temp directory is used.
    const fs::path directory =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string file = (directory / ("trv_bench_clip_" + std::to_string(::getpid()) + ".dae")).string();
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\"?><COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
           "version=\"1.4.1\"><asset><unit meter=\"1\"/><up_axis>Y_UP</up_axis></asset><library_animations>";
    for (int j = 0; j < kJoints; ++j) {
      const std::string id = "a" + std::to_string(j);
      out << "<animation id=\"" << id << "\"><source id=\"" << id << "-in\"><float_array id=\"" << id
          << "-ina\" count=\"" << kFrames << "\">";
      // Key times are frame over 30 fps, so frame 30 lands at 1.0 seconds and frame 9999 at 333.3.
      for (int f = 0; f < kFrames; ++f) out << f / 30.0 << ' ';
      out << "</float_array><technique_common><accessor source=\"#" << id << "-ina\" count=\"" << kFrames
          << "\" stride=\"1\"><param name=\"TIME\" type=\"float\"/></accessor></technique_common></source>"
          << "<source id=\"" << id << "-out\"><float_array id=\"" << id << "-outa\" count=\"" << kFrames
          << "\">";
      // Each joint turns at its own speed, wrapped at 360. For joint 10 at frame 400: 400 × 1.1 =
      // 440, which gives 80. The channel drives the ANGLE of the rotate with sid r on node jN.
      for (int f = 0; f < kFrames; ++f) out << std::fmod(f * (1.0 + j * 0.01), 360.0) << ' ';
      out << "</float_array><technique_common><accessor source=\"#" << id << "-outa\" count=\"" << kFrames
          << "\" stride=\"1\"><param name=\"ANGLE\" type=\"float\"/></accessor></technique_common></source>"
          << "<sampler id=\"" << id << "-s\"><input semantic=\"INPUT\" source=\"#" << id
          << "-in\"/><input semantic=\"OUTPUT\" source=\"#" << id << "-out\"/></sampler><channel source=\"#"
          << id << "-s\" target=\"j" << j << "/r.ANGLE\"/></animation>";
    }
    out << "</library_animations><library_visual_scenes><visual_scene id=\"s\">";
    // Each node is opened and not closed, so j1 sits inside j0 and so on, which makes the chain;
    // the next loop closes all 100.
    for (int j = 0; j < kJoints; ++j)
      out << "<node id=\"j" << j << "\" sid=\"j" << j << "\" name=\"j" << j
          << "\" type=\"JOINT\"><translate sid=\"t\">0 1 0</translate><rotate sid=\"r\">0 0 1 0</rotate>";
    for (int j = 0; j < kJoints; ++j) out << "</node>";
    out << "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#s\"/></scene>"
           "</COLLADA>";
    return file;
  }();
  return path;
}

std::string ModelPath(const std::string& name) {
  return name == "synthetic" ? SyntheticClip() : std::string(kModels) + name;
}

bool LoadOurs(const std::string& path) {
  // Resetting the export config before each load means every timed load starts from the same
  // settings.
  tarvi::tarviFigureExportConfigManager::Instance().Reset();
  auto figure = std::make_unique<tarvi::tarviEditableFigure>();
  figure->Build();
  tarvi::tarviSceneLoader loader;
  // A load counts only when both steps succeed and the figure ends with a base animation plus
  // exactly one more clip, the additive one.
  return loader.LoadModel(path.c_str(), figure.get()) && loader.LoadAnimation(path.c_str(), figure.get())
         && figure->baseAnimation && figure->animations.size() == 1;
}

bool LoadAssimp(const std::string& path) {
  Assimp::Importer importer;
  // Flags of 0 request no post-processing steps. Success needs at least one animation in the
  // scene.
  const aiScene* scene = importer.ReadFile(path, 0);
  return scene != nullptr && scene->mNumAnimations != 0;
}

void Run(benchmark::State& state, bool (*load)(const std::string&), const std::string& name) {
  const std::string path = ModelPath(name);
  // One load runs before timing. It checks that the file loads, and for the synthetic case it
  // writes the clip, so that cost stays out of the timed loop.
  if (!load(path)) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(load(path));
  std::error_code error;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations())
                          * static_cast<int64_t>(fs::file_size(path, error)));
}

int Register() {
  // Every file gets one benchmark per loader; "synthetic" resolves to the generated clip.
  for (const char* file : {"anims_with_full_rotations_between_keys.DAE", "synthetic"}) {
    const std::string name = file;
    // The lambda captures name by value because the loop variable is gone by the time the
    // benchmark runs.
    benchmark::RegisterBenchmark(("colladaAnimation/" + name + "/Ours").c_str(),
                                 [name](benchmark::State& s) { Run(s, LoadOurs, name); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("colladaAnimation/" + name + "/Assimp").c_str(),
                                 [name](benchmark::State& s) { Run(s, LoadAssimp, name); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return 0;
}
// Registration runs during static initialization, before main starts the benchmarks.
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
