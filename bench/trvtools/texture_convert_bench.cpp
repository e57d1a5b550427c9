// The texture converter (ImageConv, platform 0) against NVIDIA Texture Tools 2.0.8 called directly with
// the same work: stb_image decode, vertical flip, the same input options (gamma 2.2, box mipmaps, clamp,
// alpha mode), BC1 or BC3 at the same quality, written to a file by the library's own output handler.
// Inputs are two 2048x2048 PNGs made at run time (smooth gradients plus noise; the RGBA one with a varying
// alpha). Each timed run is a whole conversion, file to file; repetitions of all runs are interleaved at
// random so that both pipelines see the same machine load, and scripts/bench_ratios.py takes the fastest.
// The direct run's same_endpoints counter says whether both pipelines wrote the same blocks apart from the
// colour indices (our KTX levels against the library's DDS data): ours keeps the library's endpoints and
// alpha and makes each colour index the nearest entry of its block, which the 2.0.8 encoder does not always
// write (at qualities 1 and 2 some of its index bits are left unset and differ from run to run).
//
// Peak memory: textureMemory/<image>/q<quality>/<pipeline> runs one conversion in a fresh process (this
// program re-executed with --measure) and reports the growth of its peak resident set over the resident
// set just before the conversion (peak_growth), beside the bound 2 x decoded RGBA8 image + output file.
//
// The converter's progress lines go to standard output; they are sent to /dev/null while it runs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nvtt/nvtt.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/interleaved_flags.h"
#include "trvtools/tarviImageConv.h"

namespace {

constexpr int kSide = 2048;
constexpr const char* kImages[] = {"rgb", "rgba"};
constexpr const char* kPipelines[] = {"Ours", "Direct"};

struct Inputs {
  std::string dir;
  std::string png[2];  // rgb, rgba
};

std::uint32_t nextRandom(std::uint32_t* state) {
  std::uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

std::uint8_t toByte(double v) {
  if (v < 0.0) v = 0.0;
  if (v > 255.0) v = 255.0;
  return static_cast<std::uint8_t>(std::lround(v));
}

// Photo-like: a few smooth colour gradients, a soft bright blob and per-channel noise (about +-6 levels).
// With alpha: a radial ramp with rings and noise, from opaque to transparent.
std::vector<std::uint8_t> makePixels(int channels) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kSide) * kSide
                                   * static_cast<std::size_t>(channels));
  std::uint32_t seed = 0x9E3779B9u;
  auto noise = [&seed] {
    return static_cast<double>(nextRandom(&seed) % 13u) - 6.0 + static_cast<double>(nextRandom(&seed) % 5u)
           - 2.0;
  };
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const double u = x / static_cast<double>(kSide), v = y / static_cast<double>(kSide);
      const double dx = u - 0.62, dy = v - 0.35;
      const double blob = std::exp(-(dx * dx + dy * dy) * 18.0);
      const double r = 255.0 * (0.45 + 0.30 * std::sin(5.0 * u + 2.0 * v) + 0.25 * blob);
      const double g = 255.0 * (0.40 + 0.25 * std::sin(3.0 * v - 4.0 * u + 1.0) + 0.20 * blob);
      const double b = 255.0 * (0.50 + 0.30 * std::cos(7.0 * u * v + 0.5) - 0.10 * blob);
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * kSide + x) * channels;
      p[0] = toByte(r + noise());
      p[1] = toByte(g + noise());
      p[2] = toByte(b + noise());
      if (channels == 4) {
        const double d = std::sqrt((u - 0.5) * (u - 0.5) + (v - 0.5) * (v - 0.5));
        const double a = 255.0 * (1.1 - 1.3 * d + 0.08 * std::sin(40.0 * d));
        p[3] = toByte(a + noise());
      }
    }
  }
  return pixels;
}

bool g_inputs_made = false;

const Inputs& inputs() {
  static Inputs made = [] {
    g_inputs_made = true;
    Inputs in;
    char dir[] = "/tmp/texture_convert_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      std::perror("texture_convert_bench: mkdtemp");
      std::exit(1);
    }
    in.dir = dir;
    stbi_write_png_compression_level = 6;
    for (int i = 0; i < 2; ++i) {
      const int channels = i == 0 ? 3 : 4;
      in.png[i] = in.dir + "/" + kImages[i] + ".png";
      const std::vector<std::uint8_t> pixels = makePixels(channels);
      if (stbi_write_png(in.png[i].c_str(), kSide, kSide, channels, pixels.data(), kSide * channels) == 0) {
        std::fprintf(stderr, "texture_convert_bench: cannot write %s\n", in.png[i].c_str());
        std::exit(1);
      }
    }
    return in;
  }();
  return made;
}

std::string outputPath(int pipeline, int image, int quality) {
  return inputs().dir + "/" + kImages[image] + ".q" + std::to_string(quality) + "." + kPipelines[pipeline]
         + ".out";
}

void removeInputs() {
  if (!g_inputs_made) return;
  const Inputs& in = inputs();
  for (const std::string& png : in.png) std::remove(png.c_str());
  for (int image = 0; image < 2; ++image) {
    for (int quality = 0; quality < 3; ++quality) {
      for (int pipeline = 0; pipeline < 2; ++pipeline)
        std::remove(outputPath(pipeline, image, quality).c_str());
    }
  }
  ::rmdir(in.dir.c_str());
}

// Sends standard output to /dev/null for the object's lifetime.
class SilenceStdout {
 public:
  SilenceStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~SilenceStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  SilenceStdout(const SilenceStdout&) = delete;
  SilenceStdout& operator=(const SilenceStdout&) = delete;

 private:
  int saved_ = -1;
};

bool convertOurs(const std::string& in, const std::string& out, int quality) {
  SilenceStdout quiet;
  tarvi::ImageConv conv;
  conv.SetInputFile(in.c_str());
  conv.SetOutputFile(out.c_str());
  conv.SetTargetPlatform(0);
  conv.SetQuality(quality);
  conv.SetAutoDetectAlpha(true);
  conv.DoConvert(false);
  struct stat info {};
  return ::stat(out.c_str(), &info) == 0 && info.st_size > 0;
}

// The same conversion straight through the 2.0.8 library: decode as RGBA8, flip and reorder to BGRA in
// one pass, the converter's input and compression options, and the library's file output (DDS header).
bool convertDirect(const std::string& in, const std::string& out, int quality) {
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load(in.c_str(), &w, &h, &channels, 4);
  if (pixels == nullptr) return false;
  const bool alpha = channels == 2 || channels == 4;
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  std::vector<stbi_uc> swap(row);
  for (int top = 0, bottom = h - 1; top <= bottom; ++top, --bottom) {
    stbi_uc* a = pixels + row * static_cast<std::size_t>(top);
    stbi_uc* b = pixels + row * static_cast<std::size_t>(bottom);
    for (std::size_t i = 0; i < row; i += 4) {
      std::swap(a[i], a[i + 2]);
      if (a != b) std::swap(b[i], b[i + 2]);
    }
    if (a != b) {
      std::memcpy(swap.data(), a, row);
      std::memcpy(a, b, row);
      std::memcpy(b, swap.data(), row);
    }
  }
  nvtt::InputOptions input;
  input.setTextureLayout(nvtt::TextureType_2D, w, h);
  input.setFormat(nvtt::InputFormat_BGRA_8UB);
  input.setMipmapData(pixels, w, h);
  stbi_image_free(pixels);
  input.setWrapMode(nvtt::WrapMode_Clamp);
  input.setAlphaMode(alpha ? nvtt::AlphaMode_Transparency : nvtt::AlphaMode_None);
  input.setNormalMap(false);
  input.setConvertToNormalMap(false);
  input.setGamma(2.2f, 2.2f);
  input.setNormalizeMipmaps(false);
  input.setMipmapFilter(nvtt::MipmapFilter_Box);

  nvtt::CompressionOptions compression;
  compression.setFormat(alpha ? nvtt::Format_DXT5 : nvtt::Format_DXT1);
  compression.setQuality(static_cast<nvtt::Quality>(quality));
  // The facade hands its colour weights (1, 1, 1, 1) to the library on every run; so does this.
  compression.setColorWeights(1.0f, 1.0f, 1.0f, 1.0f);

  nvtt::OutputOptions output;
  output.setFileName(out.c_str());
  nvtt::Compressor compressor;
  return compressor.process(input, compression, output);
}

bool convert(int pipeline, int image, int quality) {
  const Inputs& in = inputs();
  const std::string out = outputPath(pipeline, image, quality);
  return pipeline == 0 ? convertOurs(in.png[image], out, quality)
                       : convertDirect(in.png[image], out, quality);
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  std::uint8_t buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);
  return bytes;
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8
         | static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Whether both pipelines produced the same blocks apart from the colour indices (bytes 4-7 of each BC1
// colour block: the whole of a BC1 block's second half, bytes 12-15 of a BC3 block): the levels of our KTX
// file (64-byte header, then per level its imageSize and image) against the data after the library's
// 128-byte DDS header.
bool sameEndpoints(int image, int quality) {
  const std::vector<std::uint8_t> ktx = readFile(outputPath(0, image, quality));
  const std::vector<std::uint8_t> dds = readFile(outputPath(1, image, quality));
  if (ktx.size() < 64 || dds.size() < 128) return false;
  std::vector<std::uint8_t> blocks;
  std::size_t at = 64;
  for (std::uint32_t level = 0, levels = u32(ktx, 12 + 4 * 11); level < levels; ++level) {
    if (at + 4 > ktx.size()) return false;
    const std::size_t size = u32(ktx, at);
    at += 4;
    if (size > ktx.size() - at) return false;
    blocks.insert(blocks.end(), ktx.begin() + static_cast<std::ptrdiff_t>(at),
                  ktx.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  if (blocks.size() != dds.size() - 128) return false;
  const std::size_t block_bytes = image == 0 ? 8 : 16;  // rgb: BC1, rgba: BC3
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t in_block = i % block_bytes;
    if (in_block >= block_bytes - 4) continue;  // colour indices
    if (blocks[i] != dds[128 + i]) return false;
  }
  return true;
}

void textureConvert(benchmark::State& state, int pipeline, int image, int quality) {
  inputs();
  for (auto _ : state) {
    if (!convert(pipeline, image, quality)) {
      state.SkipWithError("conversion failed");
      return;
    }
  }
  if (pipeline == 1) {
    // Repetitions run in random order: our file may not be there yet.
    struct stat info {};
    if (::stat(outputPath(0, image, quality).c_str(), &info) != 0) convert(0, image, quality);
    state.counters["same_endpoints"] = sameEndpoints(image, quality) ? 1 : 0;
  }
  // Decoded RGBA8 bytes per conversion, so that bytes_per_second compares like with like.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSide) * kSide * 4);
}

// Resident set size of this process now, in bytes.
std::int64_t residentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE) : -1;
}

// Child side of textureMemory (handed the folder and the PNG; makes no inputs): one conversion, then "<peak
// growth> <output size>" on standard output.
int measureMain(int pipeline, int image, int quality, const char* dir, const char* png) {
  const std::string out = std::string(dir) + "/" + kImages[image] + "." + kPipelines[pipeline] + ".mem.out";
  const std::int64_t before = residentBytes();
  const bool ok = pipeline == 0 ? convertOurs(png, out, quality) : convertDirect(png, out, quality);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  struct stat info {};
  const bool written = ::stat(out.c_str(), &info) == 0;
  std::remove(out.c_str());
  if (!ok || !written || before < 0) return 1;
  std::printf("%lld %lld\n", static_cast<long long>(usage.ru_maxrss * 1024LL - before),
              static_cast<long long>(info.st_size));
  return 0;
}

std::string g_self;

void textureMemory(benchmark::State& state, int pipeline, int image, int quality) {
  const Inputs& in = inputs();
  long long growth = -1, output_size = -1;
  for (auto _ : state) {
    const std::string command = "'" + g_self + "' --measure " + std::to_string(pipeline) + " "
                                + std::to_string(image) + " " + std::to_string(quality) + " '" + in.dir
                                + "' '" + in.png[image] + "'";
    std::FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr || std::fscanf(child, "%lld %lld", &growth, &output_size) != 2) {
      if (child != nullptr) ::pclose(child);
      state.SkipWithError("measuring child failed");
      return;
    }
    ::pclose(child);
  }
  const double decoded = static_cast<double>(kSide) * kSide * 4;
  state.counters["peak_growth"] = static_cast<double>(growth);
  state.counters["output"] = static_cast<double>(output_size);
  state.counters["decoded"] = decoded;
  state.counters["bound"] = 2.0 * decoded + static_cast<double>(output_size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "--measure") == 0) {
    return measureMain(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
  }
  g_self = "/proc/" + std::to_string(::getpid()) + "/exe";
  for (int image = 0; image < 2; ++image) {
    for (int quality = 0; quality < 3; ++quality) {
      for (int pipeline = 0; pipeline < 2; ++pipeline) {
        const std::string name = std::string("textureConvert/") + kImages[image] + "/q"
                                 + std::to_string(quality) + "/" + kPipelines[pipeline];
        benchmark::RegisterBenchmark(name.c_str(), textureConvert, pipeline, image, quality)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1)
            ->Repetitions(quality == 0 ? 9 : 3);  // quality 0 is quick and shows the overhead most
      }
    }
  }
  for (int image = 0; image < 2; ++image) {
    for (int quality = 0; quality < 3; ++quality) {
      for (int pipeline = 0; pipeline < 2; ++pipeline) {
        const std::string name = std::string("textureMemory/") + kImages[image] + "/q"
                                 + std::to_string(quality) + "/" + kPipelines[pipeline];
        benchmark::RegisterBenchmark(name.c_str(), textureMemory, pipeline, image, quality)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
      }
    }
  }
  if (!tarvi::bench::InitializeInterleaved(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  removeInputs();
  return 0;
}
