// NameHash against zlib's crc32 (the same CRC, complemented) on names of 16-64 bytes and on 1 MiB.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "base/name_hash.h"

namespace {

// 4096 joint- and resource-like names of 16 to 64 bytes.
const std::vector<std::string>& names() {
  // Built once on first use. Seed 3 gives the same names on every run.
  static const std::vector<std::string> made = [] {
    std::mt19937 random(3);
    std::vector<std::string> out;
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/.";
    for (int i = 0; i < 4096; ++i) {
      // Lengths run from 16 + 0 = 16 to 16 + 48 = 64.
      std::string name(16 + random() % 49, ' ');
      // sizeof counts the terminating NUL, so subtracting one keeps it from being picked.
      for (char& ch : name) ch = alphabet[random() % (sizeof(alphabet) - 1)];
      out.push_back(std::move(name));
    }
    return out;
  }();
  return made;
}

// Recounted on each call, after the timed loop, so it does not add to the timings. The terminators
// NameHash scans are not counted.
size_t namesBytes() {
  size_t total = 0;
  for (const std::string& n : names()) total += n.size();
  return total;
}

const std::vector<unsigned char>& mebibyte() {
  static const std::vector<unsigned char> made = [] {
    std::mt19937 random(4);
    // 1 << 20 = 1048576 bytes, each the low byte of a generator output.
    std::vector<unsigned char> out(1 << 20);
    for (auto& b : out) b = static_cast<unsigned char>(random());
    return out;
  }();
  return made;
}

// NameHash of NUL-terminated names, as the engine calls it (it measures the length itself).
void namesNameHash(benchmark::State& state) {
  for (auto _ : state) {
    // Adding the hashes and passing the sum to DoNotOptimize keeps each call from being dropped.
    uint32_t sum = 0;
    for (const std::string& n : names()) sum += tarvi::NameHash(n.c_str());
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * namesBytes()));
}

// The same work as crc32: the length is known.
void namesNameHashBytes(benchmark::State& state) {
  for (auto _ : state) {
    uint32_t sum = 0;
    for (const std::string& n : names()) sum += tarvi::NameHashBytes(n.data(), n.size());
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * namesBytes()));
}

void namesCrc32(benchmark::State& state) {
  for (auto _ : state) {
    uint32_t sum = 0;
    for (const std::string& n : names()) {
      // zlib's crc32 starts from 0 for a fresh CRC. Names of at most 64 bytes fit in uInt.
      sum += static_cast<uint32_t>(
          crc32(0, reinterpret_cast<const Bytef*>(n.data()), static_cast<uInt>(n.size())));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * namesBytes()));
}

void mebibyteNameHash(benchmark::State& state) {
  const auto& data = mebibyte();
  for (auto _ : state) benchmark::DoNotOptimize(tarvi::NameHashBytes(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mebibyte().size()));
}

void mebibyteCrc32(benchmark::State& state) {
  const auto& data = mebibyte();
  for (auto _ : state) {
    // 1 MiB fits in uInt, so the whole block is one call.
    benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mebibyte().size()));
}

BENCHMARK(namesNameHash);
BENCHMARK(namesNameHashBytes);
BENCHMARK(namesCrc32);
BENCHMARK(mebibyteNameHash);
BENCHMARK(mebibyteCrc32);

}  // namespace

BENCHMARK_MAIN();
