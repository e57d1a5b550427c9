// LZ block codec against LZ4 (default and HC 9), zlib (level 6) and zstd (level 3): compression and
// decompression throughput and ratio on one corpus of engine inputs, each file packed as its own block
// as the folder packer does. Warm cache: the corpus (about 20 MB) is read once and reused. The compressor
// is also timed against its interleaved-walk form (lz_interleaved_compressor.h), which must write the same
// blocks: both runs digest their blocks, and the second to run fails when the digests differ.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include "bench/trvcore/archive/lz_interleaved_compressor.h"
#include "trvcore/archive/lz_compressor.h"
#include "trvcore/archive/lz_decompress.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Root of the model assets added to the corpus; addTree adds nothing when this path is not a
// directory, so the corpus is smaller on machines without it.
constexpr const char* kModels = "/usr/share/assimp/models";

// Reads the whole file through stream-buffer iterators; a file that cannot be opened yields an
// empty vector, which addTree then drops.
Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Compares the extension lower-cased, so the listed extensions must be lower-case and include the
// dot: "Mesh.FBX" gives ".fbx", which matches.
bool hasExtension(const fs::path& path, std::initializer_list<const char*> extensions) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return ext == e; });
}

// Collects the matching regular files under root and sorts the paths before reading, so the corpus
// order (and with it the digest and the packed-block order) is the same on each run. Iteration
// stops at the first filesystem error and keeps the paths found so far; empty files are skipped.
void addTree(const fs::path& root, std::initializer_list<const char*> extensions, std::vector<Bytes>* out) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return;
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    if (it->is_regular_file(error) && hasExtension(it->path(), extensions)) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    Bytes bytes = readFile(path);
    if (!bytes.empty()) out->push_back(std::move(bytes));
  }
}

// Synthetic binaries: interleaved vertex data of a smooth surface, 16-bit triangle indices, a sparse
// mostly-zero buffer, and random bytes (incompressible).
void addSynthetic(std::vector<Bytes>* out) {
  // Fixed seed, so the sparse and noise buffers are the same bytes on each run and the ratios stay
  // comparable.
  std::mt19937 random(1);
  Bytes vertices;
  // A 128×128 grid of 8 floats (32 bytes) per vertex, 524288 bytes in all: position with a sine
  // height, a constant normal (0,1,0), then u and v.
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      const float u = static_cast<float>(x) / 127.0f, v = static_cast<float>(y) / 127.0f;
      const float attributes[8] = {
          u * 10.0f, std::sin(u * 6.0f) * std::cos(v * 4.0f), v * 10.0f, 0.0f, 1.0f, 0.0f, u, v};
      const auto* p = reinterpret_cast<const uint8_t*>(attributes);
      vertices.insert(vertices.end(), p, p + sizeof(attributes));
    }
  }
  out->push_back(std::move(vertices));
  Bytes indices;
  // 127×127 quads of two triangles, six 16-bit indices (12 bytes) per quad, 193548 bytes in all;
  // the largest index is 126*128+126+129 = 16383, so every index fits in uint16_t.
  for (uint16_t y = 0; y < 127; ++y) {
    for (uint16_t x = 0; x < 127; ++x) {
      const uint16_t a = static_cast<uint16_t>(y * 128 + x);
      const uint16_t tri[6] = {a,
                               static_cast<uint16_t>(a + 1),
                               static_cast<uint16_t>(a + 128),
                               static_cast<uint16_t>(a + 1),
                               static_cast<uint16_t>(a + 129),
                               static_cast<uint16_t>(a + 128)};
      const auto* p = reinterpret_cast<const uint8_t*>(tri);
      indices.insert(indices.end(), p, p + sizeof(tri));
    }
  }
  out->push_back(std::move(indices));
  Bytes sparse(512 * 1024, 0);
  // Steps of 1 to 300 bytes set about one byte in 150; the random value written may itself be 0.
  for (size_t i = 0; i < sparse.size(); i += 1 + random() % 300) sparse[i] = static_cast<uint8_t>(random());
  out->push_back(std::move(sparse));
  // 256 KiB of random bytes that the codecs cannot shrink, so each codec's worst case is part of
  // the corpus.
  Bytes noise(256 * 1024);
  for (auto& b : noise) b = static_cast<uint8_t>(random());
  out->push_back(std::move(noise));
}

// total is the sum of the file sizes and feeds both the throughput and the ratio.
struct Corpus {
  std::vector<Bytes> files;
  size_t total = 0;
};

// Built on the first call and kept for the process, so every benchmark reuses the same bytes:
// engine sources, its object files, model assets, then the synthetic buffers. TRV_SOURCE_DIR and
// TRV_BINARY_DIR are string macros joined to the literal suffixes.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus made;
    addTree(TRV_SOURCE_DIR "/trvcore", {".cpp", ".h"}, &made.files);
    addTree(TRV_BINARY_DIR "/CMakeFiles/trvengine.dir", {".o"}, &made.files);
    addTree(kModels, {".dae", ".fbx", ".png", ".jpg", ".bmp", ".tga"}, &made.files);
    addSynthetic(&made.files);
    for (const Bytes& f : made.files) made.total += f.size();
    std::fprintf(stderr, "corpus: %zu files, %zu bytes\n", made.files.size(), made.total);
    return made;
  }();
  return c;
}

// ---- the codecs, each behind the same two calls ----

enum class Codec { kOurs, kLz4, kLz4Hc9, kZlib6, kZstd3, kInterleaved };
// Must equal the number of Codec enumerators, since per-codec arrays are indexed by
// static_cast<int>(codec).
constexpr int kCodecs = 6;

// Per-benchmark codec state: each benchmark makes its own, so state carries over between files and
// iterations within one benchmark but not between benchmarks. Not copyable, because the destructor
// frees the zstd contexts.
struct Packer {
  tarvi::LzCompressor ours;  // tables kept across files, as the folder packer keeps them
  tarvi::bench::LzInterleavedCompressor interleaved;
  // LZ4 HC compresses with caller-supplied state of LZ4_sizeofStateHC() bytes, reused for every
  // call.
  std::vector<char> lz4hc_state = std::vector<char>(static_cast<size_t>(LZ4_sizeofStateHC()));
  ZSTD_CCtx* zstd = ZSTD_createCCtx();
  ZSTD_DCtx* zstd_d = ZSTD_createDCtx();
  Packer() = default;
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;
  ~Packer() {
    ZSTD_freeCCtx(zstd);
    ZSTD_freeDCtx(zstd_d);
  }
};

// Worst-case block size, so an output buffer of this size always has room: n + 17 for the two
// forms of our codec, otherwise each library's own bound.
size_t bound(Codec codec, size_t n) {
  switch (codec) {
    case Codec::kOurs:
    case Codec::kInterleaved:
      return n + 17;
    case Codec::kLz4:
    case Codec::kLz4Hc9:
      return static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)));
    case Codec::kZlib6:
      return compressBound(static_cast<uLong>(n));
    case Codec::kZstd3:
      return ZSTD_compressBound(n);
  }
  return 0;
}

// Returns the block size, with 0 standing for failure for every codec: the LZ4 calls return 0
// themselves, while zlib and zstd errors and the interleaved form's codes 1 and 2 are mapped to 0.
size_t pack(Packer& p, Codec codec, const Bytes& in, uint8_t* out, size_t capacity) {
  switch (codec) {
    case Codec::kOurs: {
      unsigned size = 0;
      if (p.ours.Compress(in.data(), static_cast<unsigned>(in.size()), out, static_cast<unsigned>(capacity),
                          &size)
          != tarvi::kLzCompressOk) {
        return 0;
      }
      return size;
    }
    case Codec::kInterleaved: {
      unsigned size = 0;
      if (p.interleaved.Compress(in.data(), static_cast<unsigned>(in.size()), out,
                                 static_cast<unsigned>(capacity), &size)
          != 0) {
        return 0;
      }
      return size;
    }
    case Codec::kLz4:
      return static_cast<size_t>(
          LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out),
                               static_cast<int>(in.size()), static_cast<int>(capacity)));
    case Codec::kLz4Hc9:
      return static_cast<size_t>(LZ4_compress_HC_extStateHC(
          p.lz4hc_state.data(), reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out),
          static_cast<int>(in.size()), static_cast<int>(capacity), 9));
    case Codec::kZlib6: {
      uLongf size = static_cast<uLongf>(capacity);
      if (compress2(out, &size, in.data(), static_cast<uLong>(in.size()), 6) != Z_OK) return 0;
      return size;
    }
    case Codec::kZstd3: {
      const size_t size = ZSTD_compressCCtx(p.zstd, out, capacity, in.data(), in.size(), 3);
      return ZSTD_isError(size) ? 0 : size;
    }
  }
  return 0;
}

// True only when the codec reports success and, where it reports a length, exactly size bytes came
// out; a zstd error code never equals size. Both forms of our compressor share LzDecompress, since
// they write the same blocks.
bool unpack(Packer& p, Codec codec, const Bytes& block, uint8_t* out, size_t size) {
  switch (codec) {
    case Codec::kOurs:
    case Codec::kInterleaved:
      return tarvi::LzDecompress(block.data(), static_cast<unsigned>(block.size()), out,
                                 static_cast<unsigned>(size))
             == tarvi::kLzOk;
    case Codec::kLz4:
    case Codec::kLz4Hc9:
      return LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out),
                                 static_cast<int>(block.size()), static_cast<int>(size))
             == static_cast<int>(size);
    case Codec::kZlib6: {
      uLongf got = static_cast<uLongf>(size);
      return uncompress(out, &got, block.data(), static_cast<uLong>(block.size())) == Z_OK && got == size;
    }
    case Codec::kZstd3:
      return ZSTD_decompressDCtx(p.zstd_d, out, size, block.data(), block.size()) == size;
  }
  return false;
}

// Packs the whole corpus once; the decompression benchmarks read these blocks.
const std::vector<Bytes>& packedCorpus(Codec codec) {
  // One lazily filled block list per codec: the first call packs every file with a fresh Packer,
  // and each block is shrunk to its packed size so unpack receives its exact length; block i
  // belongs to corpus().files[i].
  static std::vector<Bytes> packed[kCodecs];
  std::vector<Bytes>& blocks = packed[static_cast<int>(codec)];
  if (blocks.empty()) {
    Packer p;
    for (const Bytes& file : corpus().files) {
      Bytes block(bound(codec, file.size()));
      block.resize(pack(p, codec, file, block.data(), block.size()));
      blocks.push_back(std::move(block));
    }
  }
  return blocks;
}

// FNV-1a of a block's bytes, continuing digest (the two forms of our compressor must write the same blocks).
uint64_t digestBlock(const uint8_t* block, size_t size, uint64_t digest) {
  // Multiplies by the 64-bit FNV prime after each byte; the caller chains blocks in order, so
  // reordering blocks changes the digest.
  for (size_t i = 0; i < size; ++i) digest = (digest ^ block[i]) * 0x100000001B3u;
  return digest;
}

void compressCorpus(benchmark::State& state, Codec codec) {
  // Static, so a digest outlives its benchmark and the comparison happens in whichever of the two
  // forms runs second.
  static uint64_t digests[kCodecs] = {};  // of the last run of each codec; 0 = not run
  const Corpus& c = corpus();
  Packer p;
  size_t largest = 0;
  // One output buffer, sized for the largest file's bound, serves every file.
  for (const Bytes& f : c.files) largest = std::max(largest, f.size());
  Bytes out(bound(codec, largest));
  size_t packed = 0;
  const bool digest = codec == Codec::kOurs || codec == Codec::kInterleaved;
  uint64_t blocks = 0;
  for (auto _ : state) {
    packed = 0;
    // The 64-bit FNV offset basis; packed and blocks restart each iteration, so after the loop
    // they describe the last corpus pass only.
    blocks = 0xCBF29CE484222325u;
    for (const Bytes& f : c.files) {
      const size_t size = pack(p, codec, f, out.data(), out.size());
      if (size == 0) {
        state.SkipWithError("compression failed");
        return;
      }
      packed += size;
      if (digest) blocks = digestBlock(out.data(), size, blocks);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.total));
  // Ratio of the last pass: 20 MB packed into 8 MB gives 2.5.
  state.counters["ratio"] = static_cast<double>(c.total) / static_cast<double>(packed);
  if (digest) {
    digests[static_cast<int>(codec)] = blocks;
    const uint64_t ours = digests[static_cast<int>(Codec::kOurs)];
    const uint64_t interleaved = digests[static_cast<int>(Codec::kInterleaved)];
    // Compared only once both forms have run; the error lands on the second of them.
    if (ours != 0 && interleaved != 0 && ours != interleaved) {
      state.SkipWithError("the two forms of the compressor wrote different blocks");
    }
  }
}

// Blocks are packed by packedCorpus outside the timing, and each is checked to round-trip byte for
// byte before the timed loop, so the loop times decoding alone.
void decompressCorpus(benchmark::State& state, Codec codec) {
  const Corpus& c = corpus();
  const std::vector<Bytes>& blocks = packedCorpus(codec);
  Packer p;
  size_t largest = 0;
  for (const Bytes& f : c.files) largest = std::max(largest, f.size());
  Bytes out(largest);
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!unpack(p, codec, blocks[i], out.data(), c.files[i].size())
        || std::memcmp(out.data(), c.files[i].data(), c.files[i].size()) != 0) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  for (auto _ : state) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      // Only the decoder's own result is checked here; the byte comparison stays outside the
      // timing.
      if (!unpack(p, codec, blocks[i], out.data(), c.files[i].size())) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.total));
}

// Ours is registered before Interleaved, so in registration order the digest check reports on
// Interleaved. Decompression is registered once per decoder: interleaved blocks equal ours, and
// LZ4 HC blocks use the LZ4 decoder.
BENCHMARK_CAPTURE(compressCorpus, Ours, Codec::kOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(compressCorpus, Interleaved, Codec::kInterleaved)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(compressCorpus, Lz4Default, Codec::kLz4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(compressCorpus, Lz4Hc9, Codec::kLz4Hc9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(compressCorpus, Zlib6, Codec::kZlib6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(compressCorpus, Zstd3, Codec::kZstd3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decompressCorpus, Ours, Codec::kOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decompressCorpus, Lz4, Codec::kLz4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decompressCorpus, Zlib, Codec::kZlib6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(decompressCorpus, Zstd3, Codec::kZstd3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Plain benchmark main, with the library's default flags.
BENCHMARK_MAIN();
