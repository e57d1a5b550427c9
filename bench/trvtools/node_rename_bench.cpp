// Repeated node names: the COLLADA model load of N sibling nodes that all share one name (each renamed
// with as many copy suffixes as nodes before it, every step a log line) against N distinct names, and the
// cost of writing those rename lines alone through the engine log. The log goes to a null sink. N = 1000
// and 2000; the load of one name should cost no more than its distinct-name load plus those log lines.
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/engine_log.h"
#include "platform/os/debug_output.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/figure/tarviFigureExportConfigManager.h"
#include "trvcore/render/tarviRenderContext.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvtools/tarviSceneLoader.h"

namespace {

namespace fs = std::filesystem;

void NullSink(const char*, void*) {}

// Routes the engine log to the null sink for the life of the object.
class SilentLog {
 public:
  SilentLog() { tarvi::os::SetDebugOutputSink(&NullSink, nullptr, &previous_, &previous_user_); }
  ~SilentLog() { tarvi::os::SetDebugOutputSink(previous_, previous_user_); }
  SilentLog(const SilentLog&) = delete;
  SilentLog& operator=(const SilentLog&) = delete;

 private:
  tarvi::os::DebugOutputSink previous_ = nullptr;
  void* previous_user_ = nullptr;
};

// A document of `count` empty sibling nodes named "joint" (same) or "joint<i>" (distinct).
std::string WriteNodes(int count, bool same) {
  std::error_code error;
  const fs::path base =
      fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
  const std::string file =
      (base / ("trv-bench-rename-" + std::to_string(count) + (same ? "-same" : "-distinct") + ".dae"))
          .string();
  std::ofstream out(file, std::ios::binary);
  out << "<?xml version=\"1.0\"?><COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" "
         "version=\"1.4.1\"><asset><unit meter=\"1\"/><up_axis>Y_UP</up_axis></asset>"
         "<library_visual_scenes><visual_scene id=\"scene\">";
  for (int i = 0; i < count; ++i)
    out << "<node id=\"n" << i << "\" name=\"joint" << (same ? std::string() : std::to_string(i))
        << "\" type=\"JOINT\"/>";
  out << "</visual_scene></library_visual_scenes><scene><instance_visual_scene url=\"#scene\"/></scene>"
         "</COLLADA>";
  return file;
}

void Load(benchmark::State& state, bool same) {
  const int count = static_cast<int>(state.range(0));
  const std::string file = WriteNodes(count, same);
  tarvi::tarviResourceManager::Create();
  tarvi::tarviRenderContext::CreateInstance(nullptr);
  tarvi::tarviFigureExportConfigManager::Instance().Reset();
  SilentLog silent;
  for (auto _ : state) {
    auto figure = std::unique_ptr<tarvi::tarviEditableFigure>(new tarvi::tarviEditableFigure);
    figure->Build();
    if (!tarvi::tarviColladaLoader().LoadCollada(file.c_str(), figure.get())) state.SkipWithError("no load");
    if (figure->skeleton == nullptr || figure->skeleton->numJoints != static_cast<uint32_t>(count))
      state.SkipWithError("not every node became a joint");
    benchmark::DoNotOptimize(figure.get());
  }
  std::error_code error;
  fs::remove(file, error);
}

void BM_RenameLoadSame(benchmark::State& state) {
  Load(state, true);
}
void BM_RenameLoadDistinct(benchmark::State& state) {
  Load(state, false);
}

// The rename lines of `count` nodes of one name, written as the load writes them: node k logs k lines,
// "rename joint(_cpy)^i to joint(_cpy)^(i+1)" for i < k.
void BM_RenameLogLines(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  SilentLog silent;
  for (auto _ : state) {
    for (int k = 1; k < count; ++k) {
      std::string name = "joint";
      for (int i = 0; i < k; ++i) {
        tarvi::EngineLog("rename %s to %s%s\n", name.c_str(), name.c_str(), "_cpy");
        name += "_cpy";
      }
    }
  }
}

BENCHMARK(BM_RenameLoadSame)->Name("renameLoad/Same")->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameLoadDistinct)
    ->Name("renameLoad/Distinct")
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameLogLines)
    ->Name("renameLoad/LogLines")
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
