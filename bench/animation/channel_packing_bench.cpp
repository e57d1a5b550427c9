// Rotation keys of the benchmark clip in three encodings, side by side: the 48-bit smallest-three
// quaternion, the searched bit-packed packing at 0.0003, and uniform 16-bit quantisation of the four
// components over each channel's range (64 bits, the baseline: no animation-compression library is
// packaged in Debian). Reports bits per key and the largest RotationError; the searched packing also its
// search time per channel. Warm cache: the keys are made once and reused.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "animation/channel_packing.h"
#include "bench/animation/benchmark_clip.h"

namespace {

using tarvi::AnimKey;
using Value4 = std::array<float, 4>;

constexpr float kTolerance = 3e-4f;

const tarvi::bench::BenchmarkClip& Clip() {
  static const tarvi::bench::BenchmarkClip clip = tarvi::bench::MakeBenchmarkClip();
  return clip;
}

Value4 Of(const AnimKey& k) {
  return {k.x, k.y, k.z, k.w};
}

std::size_t KeyCount() {
  std::size_t keys = 0;
  for (const tarvi::JointTrack& t : Clip().animation.jointTracks) keys += t.rotationKeys.size();
  return keys;
}

void Report(benchmark::State& state, double bits, float maxError) {
  state.counters["bits_per_key"] = bits;
  state.counters["max_error"] = maxError;
  state.counters["channels"] = static_cast<double>(Clip().animation.jointTracks.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * KeyCount()));
}

// The smallest-three form of every key, packed and read back through six bytes.
void channelPackingSmallest3(benchmark::State& state) {
  float maxError = 0.0f;
  for (auto _ : state) {
    maxError = 0.0f;
    for (const tarvi::JointTrack& t : Clip().animation.jointTracks) {
      for (const AnimKey& k : t.rotationKeys) {
        const Value4 v = Of(k);
        const uint64_t packed = tarvi::PackSmallest3(v);
        std::array<std::byte, 6> bytes;
        for (int i = 0; i < 6; ++i)
          bytes[static_cast<std::size_t>(i)] = static_cast<std::byte>(packed >> (40 - 8 * i));
        const tarvi::Quat q = tarvi::DecodeSmallest3Quat(bytes);
        maxError = std::max(maxError, tarvi::RotationError(Value4{q.X(), q.Y(), q.Z(), q.W()}, v));
      }
    }
    benchmark::DoNotOptimize(maxError);
  }
  Report(state, 48.0, maxError);
}

// The key as the searched packing stores it: flipped by the dropped component's sign, three components
// through their formats, the dropped one rebuilt.
float PackedQuatError(const AnimKey& k, const tarvi::ChannelPackingSpec& packing) {
  const Value4 given = Of(k);
  Value4 v = given, back{};
  if (v[packing.droppedIndex] < 0.0f) tarvi::NegateFloats(v.data(), 4, v.data());
  float sum = 0.0f;
  std::size_t f = 0;
  for (uint32_t c = 0; c < 4; ++c) {
    if (c == packing.droppedIndex) continue;
    back[c] = packing.formats[f].Decode(packing.formats[f].Encode(v[c]));
    sum += back[c] * back[c];
    ++f;
  }
  back[packing.droppedIndex] = std::sqrt(1.0f - std::min(1.0f, sum));
  return tarvi::RotationError(back, given);
}

// FindChannelFormat on every rotation channel (the timed part); bits and error measured once afterwards.
void channelPackingSearched(benchmark::State& state) {
  std::vector<tarvi::ChannelPackingSpec> packings(Clip().animation.jointTracks.size());
  for (auto _ : state) {
    for (std::size_t j = 0; j < packings.size(); ++j) {
      packings[j] = tarvi::ChannelPackingSpec{};
      const bool found = tarvi::FindChannelFormat(Clip().animation.jointTracks[j].rotationKeys, &packings[j],
                                                  kTolerance, true);
      if (!found) state.SkipWithError("a rotation channel found no format");
    }
    benchmark::ClobberMemory();
  }
  double bits = 0.0;
  float maxError = 0.0f;
  for (std::size_t j = 0; j < packings.size(); ++j) {
    const std::vector<AnimKey>& keys = Clip().animation.jointTracks[j].rotationKeys;
    bits += static_cast<double>(packings[j].TotalBits()) * static_cast<double>(keys.size());
    for (const AnimKey& k : keys) maxError = std::max(maxError, PackedQuatError(k, packings[j]));
  }
  Report(state, bits / static_cast<double>(KeyCount()), maxError);
}

// Each of the four components quantised to 16 bits over the channel's own range (the range's eight floats
// per channel are not counted).
void channelPackingQuantize16(benchmark::State& state) {
  float maxError = 0.0f;
  for (auto _ : state) {
    maxError = 0.0f;
    for (const tarvi::JointTrack& t : Clip().animation.jointTracks) {
      Value4 lo{}, hi{};
      for (std::size_t c = 0; c < 4; ++c) {
        lo[c] = hi[c] = Of(t.rotationKeys.front())[c];
        for (const AnimKey& k : t.rotationKeys) {
          lo[c] = std::min(lo[c], Of(k)[c]);
          hi[c] = std::max(hi[c], Of(k)[c]);
        }
      }
      for (const AnimKey& k : t.rotationKeys) {
        const Value4 v = Of(k);
        Value4 back;
        for (std::size_t c = 0; c < 4; ++c) {
          const float range = hi[c] - lo[c];
          const float q = range > 0.0f ? std::round((v[c] - lo[c]) / range * 65535.0f) : 0.0f;
          back[c] = lo[c] + static_cast<float>(static_cast<uint16_t>(q)) * (range / 65535.0f);
        }
        maxError = std::max(maxError, tarvi::RotationError(back, v));
      }
    }
    benchmark::DoNotOptimize(maxError);
  }
  Report(state, 64.0, maxError);
}

}  // namespace

BENCHMARK(channelPackingSmallest3)->Name("channelPacking/Smallest3")->Unit(benchmark::kMillisecond);
BENCHMARK(channelPackingSearched)->Name("channelPacking/Searched")->Unit(benchmark::kMillisecond);
BENCHMARK(channelPackingQuantize16)->Name("channelPacking/Quantize16")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
