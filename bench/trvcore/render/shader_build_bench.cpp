// Building the shaders of the compile matrix through the resource creator (CreateShader queues each build
// on the build thread; the caller waits for all of them), against generating both programs of each
// descriptor with GenerateShaderProgram on the caller's thread, the least any build has to do. Also
// reports the heap a built shader holds (sources, lists, the resource and its registry entry) beside the
// length of its sources.
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "bench/support/interleaved_flags.h"
#include "tests/support/shader_matrix.h"
#include "trvcore/render/tarviResourceCreator.h"
#include "trvcore/render/tarviShader.h"
#include "trvcore/resource/tarviResourceManager.h"
#include "trvcore/shader/shader_program_cache.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

namespace {

using tarvi::tarviResourceCreator;
using tarvi::tarviResourceManager;
using tarvi::tarviShader;
using tarvi::tarviShaderDescriptor;

constexpr const char* kTargets[] = {"GL3VP", "GL3FP"};

const std::vector<tarviShaderDescriptor>& descriptors() {
  static const std::vector<tarviShaderDescriptor> made = [] {
    std::vector<tarviShaderDescriptor> out;
    for (const auto& entry : tarvi::testing::ShaderCompileMatrix()) out.push_back(entry.descriptor);
    return out;
  }();
  return made;
}

// Bytes of both generated programs over the whole matrix (the bytes processed of both arms).
std::size_t programBytes() {
  static const std::size_t total = [] {
    std::size_t sum = 0;
    for (const auto& d : descriptors()) {
      for (const char* target : kTargets) {
        std::string program;
        tarvi::GenerateShaderProgram(d, target, &program);
        sum += program.size();
      }
    }
    return sum;
  }();
  return total;
}

// Heap bytes in use by every thread: main() keeps malloc to one arena, so the main arena's figures
// cover the build thread's blocks too.
std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Creates every shader of the matrix and waits for their builds; false when one fails.
bool buildAll(std::vector<tarviShader*>* shaders) {
  tarviResourceCreator* creator = tarviResourceCreator::Instance();
  shaders->clear();
  for (const auto& d : descriptors()) {
    tarviShader* shader = creator->CreateShader(d);
    if (shader == nullptr) return false;
    shaders->push_back(shader);
  }
  bool built = true;
  for (tarviShader* shader : *shaders) built = shader->WaitBuild() && built;
  return built;
}

// Drops the registry's reference on each shader and collects them, so the next round builds anew. The
// collection waits until the build thread has let go of the last build.
void dropAll(std::vector<tarviShader*>* shaders) {
  for (tarviShader* shader : *shaders) shader->DecReference();
  tarviResourceManager* manager = tarviResourceManager::Instance();
  while (manager->CollectPending()) {
    manager->CollectGarbage();
    std::this_thread::yield();
  }
  shaders->clear();
}

void setRates(benchmark::State& state) {
  const auto shaders = static_cast<double>(state.iterations() * descriptors().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * programBytes()));
  state.SetItemsProcessed(static_cast<int64_t>(shaders));
  state.counters["us_per_shader"] =
      benchmark::Counter(1e-6 * shaders, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["shaders"] = static_cast<double>(descriptors().size());
}

// Ours: CreateShader for each descriptor, then wait for every build (the shared program cache emptied
// before each round, so every build generates its programs).
void shaderBuildOurs(benchmark::State& state) {
  tarviResourceManager::Create();
  std::vector<tarviShader*> shaders;
  shaders.reserve(descriptors().size());

  // Once, outside the timing: what a built shader holds, against its sources.
  const std::size_t before = heapInUse();
  if (!buildAll(&shaders)) {
    state.SkipWithError("a shader of the matrix did not build");
    return;
  }
  // The shared program cache keeps its own copies; a built shader's figure leaves them out.
  tarvi::ClearGeneratedProgramCache();
  const std::size_t held = heapInUse() - before;
  double source_bytes = 0;
  double list_bytes = 0;
  for (tarviShader* shader : shaders) {
    source_bytes += shader->VertexSourceLength() + shader->FragmentSourceLength();
    int globals = 0;
    int locals = 0;
    int attributes = 0;
    shader->GetGlobalParameters(&globals);
    shader->GetLocalParameters(&locals);
    shader->GetShaderAttributes(&attributes);
    list_bytes += static_cast<double>((globals + locals) * sizeof(tarvi::ShaderParameter)
                                      + attributes * sizeof(uint32_t));
  }
  const std::string first = descriptors().front().ToHexString();
  dropAll(&shaders);
  if (tarviResourceManager::Instance()->FindResource(first.c_str(), tarvi::ResourceTypeShader, 1)
      != nullptr) {
    state.SkipWithError("the shaders stay registered: every round would find them built");
    return;
  }

  for (auto _ : state) {
    if (!buildAll(&shaders)) {
      state.SkipWithError("a shader of the matrix did not build");
      return;
    }
    state.PauseTiming();
    dropAll(&shaders);
    tarvi::ClearGeneratedProgramCache();  // every round generates, as a first build does
    state.ResumeTiming();
  }
  delete tarviResourceManager::Instance();
  setRates(state);
  const auto count = static_cast<double>(descriptors().size());
  state.counters["held_bytes_per_shader"] = static_cast<double>(held) / count;
  state.counters["source_bytes_per_shader"] = source_bytes / count;
  state.counters["list_bytes_per_shader"] = list_bytes / count;
}

// The floor: both programs of each descriptor generated on the caller's thread.
void shaderBuildGenerate(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& d : descriptors()) {
      for (const char* target : kTargets) {
        std::string program;
        if (!tarvi::GenerateShaderProgram(d, target, &program)) {
          state.SkipWithError("a program of the matrix cannot be generated");
          return;
        }
        total += program.size();
      }
    }
    benchmark::DoNotOptimize(total);
  }
  setRates(state);
}

// Repeated and interleaved: the build thread lands on whichever core the system gives it, and on a machine
// whose cores run at different speeds one run may catch a slow one. The fastest repetition counts.
BENCHMARK(shaderBuildOurs)
    ->Name("shaderBuild/Ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(shaderBuildGenerate)
    ->Name("shaderBuild/Generate")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // One arena before any thread starts, so mallinfo2 sees the build thread's blocks. The heap is not
  // handed back to the kernel when a round's shaders are dropped: otherwise every round would fault its
  // pages in again, a cost of the benchmark's loop rather than of building. Both arms run so.
  mallopt(M_ARENA_MAX, 1);
  // Setting it fixes the mmap threshold too: that is raised alike, so large blocks come from the heap.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  if (!tarvi::bench::InitializeInterleaved(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
