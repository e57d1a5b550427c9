// Generating the two programs of a material ("GL3VP" and "GL3FP": the "#define" block, the shader library,
// preprocessing) for 100 distinct descriptors, against the system's C preprocessor (cpp -P, one process per
// program, as a build that shelled out to it would run) on the same texts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/random_descriptors.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"

extern char** environ;

namespace {

namespace sf = tarvi::shader_field;
constexpr const char* kTargets[] = {"GL3VP", "GL3FP"};

// 100 distinct materials: lamps, maps, and each effect switched on with probability 1/4.
const std::vector<tarvi::tarviShaderDescriptor>& materials() {
  static const std::vector<tarvi::tarviShaderDescriptor> made = [] {
    const tarvi::ShaderField effects[] = {
        sf::kColorTexture, sf::kNormalTexture, sf::kLightTexture, sf::kOverlayColorTexture,
        sf::kSpecular,     sf::kReflection,    sf::kFresnel,      sf::kFog,
        sf::kAlphaTest,    sf::kAlphaBlending, sf::kVertexColor,  sf::kReceiveShadow,
        sf::kCalcBinormal, sf::kUVScroll[0],   sf::kGlowA,        sf::kCoverMap,
        sf::kDoubleSide,   sf::kSaturation,    sf::kParallaxMap,  sf::kVelvet,
    };
    return tarvi::bench::DistinctRandomDescriptors(11, 100, effects);
  }();
  return made;
}

// The text handed to the preprocessor: the "#define" block and the library for the target.
std::string sourceText(const tarvi::tarviShaderDescriptor& d, const char* target) {
  tarvi::tarviShaderGen gen;
  std::ostringstream source;
  d.GenerateDefines(target, source);
  gen.AddShaderPreamble(target, source);
  return source.str();
}

size_t sourceBytes() {
  static const size_t total = [] {
    size_t sum = 0;
    for (const auto& d : materials()) {
      for (const char* target : kTargets) sum += sourceText(d, target).size();
    }
    return sum;
  }();
  return total;
}

std::string withoutBlanks(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n') out += c;
  }
  return out;
}

// Runs cpp -P -undef on input into output; true when it exits with 0.
bool runCpp(const std::string& input, const std::string& output) {
  const char* argv[] = {"cpp",         "-P", "-undef",       "-nostdinc", "-w",
                        input.c_str(), "-o", output.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cpp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Ours: both programs of every material, from the descriptor to the finished source.
void shaderGenOurs(benchmark::State& state) {
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& d : materials()) {
      for (const char* target : kTargets) {
        std::string program;
        if (!tarvi::GenerateShaderProgram(d, target, &program)) {
          state.SkipWithError("preprocessing failed");
          return;
        }
        total += program.size();
      }
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sourceBytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * materials().size()));
  state.counters["ms_per_material"] =
      benchmark::Counter(1e-3 * static_cast<double>(state.iterations() * materials().size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// cpp -P: the same texts, written to files beforehand; the timing covers generating the "#define" block
// and the library text in memory, writing it, and one cpp process per program.
void shaderGenCpp(benchmark::State& state) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("trv_shader_gen_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string input = (dir / "shader.glsl").string();
  const std::string output = (dir / "shader.out").string();

  // Once, outside the timing: cpp and our preprocessor give the same tokens for every program.
  for (const auto& d : materials()) {
    for (const char* target : kTargets) {
      std::ofstream(input, std::ios::binary) << sourceText(d, target);
      std::string ours;
      if (!runCpp(input, output) || !tarvi::GenerateShaderProgram(d, target, &ours)) {
        state.SkipWithError("cpp or our preprocessor failed");
        std::filesystem::remove_all(dir);
        return;
      }
      std::ifstream in(output, std::ios::binary);
      const std::string theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (withoutBlanks("#version 330\n" + theirs) != withoutBlanks(ours)) {
        state.SkipWithError(("cpp and ours differ for " + d.ToHexString() + " " + target).c_str());
        std::filesystem::remove_all(dir);
        return;
      }
    }
  }

  for (auto _ : state) {
    for (const auto& d : materials()) {
      for (const char* target : kTargets) {
        std::ofstream(input, std::ios::binary) << sourceText(d, target);
        if (!runCpp(input, output)) {
          state.SkipWithError("cpp failed");
          break;
        }
      }
    }
  }
  std::filesystem::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sourceBytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * materials().size()));
  state.counters["ms_per_material"] =
      benchmark::Counter(1e-3 * static_cast<double>(state.iterations() * materials().size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(shaderGenOurs)->Name("shaderGen/Ours")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(shaderGenCpp)->Name("shaderGen/Cpp")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
