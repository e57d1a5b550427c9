// Google Benchmark's start-up for our programs: repetitions interleaved at random (the fastest one
// counts), unless the command line says otherwise.
#pragma once

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tarvi::bench {

// Initialises the library from argv with --benchmark_enable_random_interleaving=true put first, so a
// later flag on the command line wins. False, with the flag reported, when argv holds one the library does
// not know.
inline bool InitializeInterleaved(int argc, char** argv) {
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace tarvi::bench
