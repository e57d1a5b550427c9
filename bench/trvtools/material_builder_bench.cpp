// The uniforms a material supplies (CollectMaterialUniforms) for 100 distinct descriptors: first seen (both
// programs generated, tokenized and filtered, stored in the caches) and seen again (the cached list), against
// generating and preprocessing both GL3 programs of each descriptor once, the least a first sight can cost.
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/random_descriptors.h"
#include "trvcore/shader/tarviShaderDescriptor.h"
#include "trvcore/shader/tarviShaderGen.h"
#include "trvtools/material_builder.h"

namespace {

namespace sf = tarvi::shader_field;
using tarvi::tarviShaderDescriptor;

// 100 distinct materials: lamps, maps, and each effect switched on with probability 1/4.
const std::vector<tarviShaderDescriptor>& materials() {
  static const std::vector<tarviShaderDescriptor> made = [] {
    const tarvi::ShaderField effects[] = {
        sf::kColorTexture, sf::kNormalTexture, sf::kLightTexture,  sf::kSpecular,    sf::kReflection,
        sf::kFog,          sf::kAlphaTest,     sf::kAlphaBlending, sf::kVertexColor, sf::kReceiveShadow,
        sf::kUVScroll[0],  sf::kGlowA,         sf::kDoubleSide,    sf::kParallaxMap, sf::kVelvet,
    };
    return tarvi::bench::DistinctRandomDescriptors(17, 100, effects);
  }();
  return made;
}

void setRates(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * materials().size()));
}

// The floor: both programs of each descriptor generated and preprocessed once.
void materialUniformsGenerate(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t total = 0;
    for (const tarviShaderDescriptor& d : materials()) {
      for (const char* target : {"GL3VP", "GL3FP"}) {
        std::string program;
        if (!tarvi::GenerateShaderProgram(d, target, &program)) {
          state.SkipWithError("a program cannot be generated");
          return;
        }
        total += program.size();
      }
    }
    benchmark::DoNotOptimize(total);
  }
  setRates(state);
}

// First sight: each round marks the descriptors with its own number in word 7 (a key word that holds no
// field, so the programs are the same text), which no cache has seen.
void materialUniformsNew(benchmark::State& state) {
  static uint32_t round = 0x4E000000u;  // across runs too: the framework calls this more than once
  std::vector<tarvi::MaterialUniform> out;
  for (auto _ : state) {
    ++round;
    for (tarviShaderDescriptor d : materials()) {
      d.GetValue()[7] = round;
      out.clear();
      tarvi::CollectMaterialUniforms(d, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  setRates(state);
}

// Seen again: every descriptor's list is cached after the first round.
void materialUniformsRepeated(benchmark::State& state) {
  std::vector<tarvi::MaterialUniform> out;
  for (const tarviShaderDescriptor& d : materials()) tarvi::CollectMaterialUniforms(d, out);
  for (auto _ : state) {
    for (const tarviShaderDescriptor& d : materials()) {
      out.clear();
      tarvi::CollectMaterialUniforms(d, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  setRates(state);
}

BENCHMARK(materialUniformsGenerate)->Name("materialUniforms/Generate")->Unit(benchmark::kMillisecond);
BENCHMARK(materialUniformsNew)->Name("materialUniforms/New")->Unit(benchmark::kMillisecond);
BENCHMARK(materialUniformsRepeated)->Name("materialUniforms/Repeated")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
