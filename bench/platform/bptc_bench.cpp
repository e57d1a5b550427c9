// The texture facade's BC7 and BC6 against its BC3 (NVIDIA Texture Tools 2.0.8's encoder) in the same run:
// the same 512 x 512 texels (assimp's duckCM.tga, read at run time), level 0 only, through
// Compressor::process, at each quality. Throughput: texels per second (items; bytes = 4 per texel);
// the counter MPixel/s says the same in megatexels.
// bptcEncode/<format>/q<quality>: Bc3 (the comparison), Bc7, Bc6 (the texels as floats of [0, 1]).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/image/image_file.h"
#include "platform/nvtt/texture_tools.h"

namespace {

using namespace tarvi::nvtt;

// Read at run time on first use of texels(); a missing file turns every benchmark into a skip
// instead of a crash.
constexpr const char* kImage = "/usr/share/assimp/models/Collada/duckCM.tga";

struct Texels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
  std::vector<float> rgba_float;
};

// Decodes the image once, on the first call, through a function-local static. A failed read
// returns an empty Texels whose width stays 0, which encode() checks. Each texel is stored twice,
// as 8-bit BGRA for BC3/BC7 and as floats for BC6, so no conversion happens inside the timed loop.
const Texels& texels() {
  static const Texels loaded = [] {
    Texels t;
    tarvi::DecodedPixels pixels;
    std::uint32_t w = 0, h = 0;
    int channels = 0;
    std::string error;
    if (!tarvi::readImage8(kImage, &pixels, &w, &h, &channels, &error)) {
      std::fprintf(stderr, "%s: %s\n", kImage, error.c_str());
      return t;
    }
    t.width = static_cast<int>(w);
    t.height = static_cast<int>(h);
    const std::size_t count = static_cast<std::size_t>(w) * h;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = pixels.get() + i * 4;
      // Swaps bytes 0 and 2 to give the BGRA order InputFormat_BGRA_8UB expects. For example, the
      // bytes 10, 20, 30, 255 become 30, 20, 10, 255.
      t.bgra.insert(t.bgra.end(), {p[2], p[1], p[0], p[3]});
      // Each byte is divided by 255, so 255 maps to 1.0 and 0 to 0.0, the [0, 1] range BC6 is fed.
      for (int c = 0; c < 4; ++c) t.rgba_float.push_back(static_cast<float>(p[c]) / 255.0f);
    }
    return t;
  }();
  return loaded;
}

// Accepts every write and only adds its size to bytes, so no output storage is timed. bytes grows
// across all iterations and is never reset.
class Discard final : public OutputHandler {
 public:
  void beginImage(int, int, int, int, int, int) override {}
  bool writeData(const void*, int size) override {
    bytes += size;
    return true;
  }
  void endImage() override {}
  std::int64_t bytes = 0;
};

// All options are set up once, outside the timed loop. Each iteration then builds a fresh
// Compressor and encodes level 0. state.range(0) is the quality, 0 to 3 from DenseRange.
void encode(benchmark::State& state, Format format) {
  const Texels& t = texels();
  if (t.width == 0) {
    state.SkipWithError("assimp-testmodels is not installed");
    return;
  }
  InputOptions in;
  const bool floats = format == Format_BC6;
  in.setFormat(floats ? InputFormat_RGBA_32F : InputFormat_BGRA_8UB);
  in.setTextureLayout(TextureType_2D, t.width, t.height);
  in.setMipmapData(floats ? static_cast<const void*>(t.rgba_float.data()) : t.bgra.data(), t.width, t.height);
  in.setMipmapGeneration(false);
  CompressionOptions co;
  co.setFormat(format);
  co.setQuality(static_cast<Quality>(state.range(0)));
  if (floats) co.setPixelType(PixelType_UnsignedFloat);
  Discard out;
  OutputOptions oo;
  oo.setOutputHandler(&out);
  for (auto _ : state) {
    if (!Compressor().process(in, co, oo)) {
      state.SkipWithError("process failed");
      return;
    }
  }
  // Items are counted from the real image size times the iteration count. For example, 512 x 512
  // over 10 iterations gives 2,621,440 items and 10,485,760 bytes.
  const std::int64_t pixels = static_cast<std::int64_t>(t.width) * t.height * state.iterations();
  state.SetItemsProcessed(pixels);
  state.SetBytesProcessed(pixels * 4);
  state.counters["MPixel/s"] =
      benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
}

void bc3(benchmark::State& state) {
  encode(state, Format_BC3);
}
void bc7(benchmark::State& state) {
  encode(state, Format_BC7);
}
void bc6(benchmark::State& state) {
  encode(state, Format_BC6);
}

BENCHMARK(bc3)->Name("bptcEncode/Bc3")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bc7)->Name("bptcEncode/Bc7")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bc6)->Name("bptcEncode/Bc6")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
