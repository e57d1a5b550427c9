// The folder packer (what compressFolder runs) against tar piped into lz4 -9, in one run: on a folder of
// 10,000 small files, and on 109 model files (13.8 MB) of assimp's test models at one worker and at every
// core. Throughput over the files' bytes and size ratio (original / packed).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "trvtools/folder_packer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;

// A folder of files to pack, in memory (/dev/shm) when the machine has it, so both packers measure packing
// rather than the disk; removed with its root when the program ends.
class ScratchFolder {
 public:
  // A new folder <root>/<name>, filled by fill(folder, &bytes).
  template <class Fill>
  ScratchFolder(const char* name, Fill fill) {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "trv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    folder_ = root_ / name;
    fill(folder_, &bytes_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& folder() const { return folder_; }
  uint64_t bytes() const { return bytes_; }

 private:
  fs::path root_;
  fs::path folder_;
  uint64_t bytes_ = 0;
};

// 10,000 files of 64 bytes to 4 KiB in 100 folders: settings, text and small binary records.
void FillSmallFiles(const fs::path& folder, uint64_t* bytes) {
  static const char* const kWords[] = {"mesh",  "joint", "texture", "shader", "figure",
                                       "level", "tower", "0.25",    "1",      "true",
                                       "=",     "\n",    "name",    "scale",  "courtyard"};
  std::mt19937 random(11);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = folder / ("group" + std::to_string(i % 100));
    fs::create_directories(dir);
    const size_t size = 64 + random() % 4032;
    std::string content;
    if (i % 4 == 3) {  // binary records: small integers and floats
      while (content.size() < size) {
        const uint32_t v = random() % 1024;
        content.append(reinterpret_cast<const char*>(&v), 4);
      }
    } else {
      while (content.size() < size) {
        content += kWords[random() % 15];
        content += ' ';
      }
    }
    content.resize(size);
    std::ofstream(dir / ("item" + std::to_string(i) + (i % 4 == 3 ? ".bin" : ".txt")), std::ios::binary)
        << content;
    *bytes += size;
  }
}

const ScratchFolder& folder() {
  static const ScratchFolder made("assets", FillSmallFiles);
  return made;
}

// The Collada, FBX, OBJ and X folders of /usr/share/assimp/models (109 files, 13.8 MB; the largest 1.3 MB).
// Nothing (0 bytes) when the models are not installed.
void FillModels(const fs::path& folder, uint64_t* bytes) {
  const fs::path models = "/usr/share/assimp/models";
  std::error_code error;
  if (!fs::is_directory(models, error)) return;
  for (const char* kind : {"Collada", "FBX", "OBJ", "X"}) {
    fs::create_directories(folder / kind);
    fs::copy(models / kind, folder / kind, fs::copy_options::recursive);
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) *bytes += entry.file_size();
  }
}

const ScratchFolder& models() {
  static const ScratchFolder made("models", FillModels);
  return made;
}

void report(benchmark::State& state, const fs::path& output, uint64_t bytes) {
  const uint64_t packed = fs::file_size(output);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ratio"] = static_cast<double>(bytes) / static_cast<double>(packed);
  state.counters["packed_bytes"] = static_cast<double>(packed);
}

// tar of source piped into lz4 -9, written to out.
bool tarLz4(const fs::path& source, const fs::path& out) {
  const std::string command =
      "tar -cf - -C '" + source.string() + "' . | lz4 -9 -q -f - '" + out.string() + "'";
  return std::system(command.c_str()) == 0;
}

void packFolderContractDatabase(benchmark::State& state) {
  const fs::path out = folder().root() / "packed";
  for (auto _ : state) {
    if (!tarvi::ContractDatabase(folder().folder().c_str(), out.c_str(), nullptr)) {
      state.SkipWithError("ContractDatabase failed");
      return;
    }
  }
  report(state, out.string() + ".trvd", folder().bytes());
}

void packFolderTarLz4(benchmark::State& state) {
  const fs::path out = folder().root() / "packed.tar.lz4";
  for (auto _ : state) {
    if (!tarLz4(folder().folder(), out)) {
      state.SkipWithError("tar | lz4 -9 failed");
      return;
    }
  }
  report(state, out, folder().bytes());
}

// workers: 0 = as many as ContractDatabase picks (every core, memory allowing).
void packModels(benchmark::State& state, unsigned workers) {
  if (models().bytes() == 0) {
    state.SkipWithError("no models in /usr/share/assimp/models");
    return;
  }
  const fs::path out = models().root() / "packed";
  for (auto _ : state) {
    if (!tarvi::ContractDatabaseWithWorkers(models().folder().c_str(), out.c_str(), workers)) {
      state.SkipWithError("ContractDatabase failed");
      return;
    }
  }
  report(state, out.string() + ".trvd", models().bytes());
}

void packModelsOneWorker(benchmark::State& state) {
  packModels(state, 1);
}
void packModelsEveryCore(benchmark::State& state) {
  packModels(state, 0);
}

void packModelsTarLz4(benchmark::State& state) {
  if (models().bytes() == 0) {
    state.SkipWithError("no models in /usr/share/assimp/models");
    return;
  }
  const fs::path out = models().root() / "packed.tar.lz4";
  for (auto _ : state) {
    if (!tarLz4(models().folder(), out)) {
      state.SkipWithError("tar | lz4 -9 failed");
      return;
    }
  }
  report(state, out, models().bytes());
}

}  // namespace

BENCHMARK(packFolderContractDatabase)
    ->Name("packFolder/ContractDatabase")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(packFolderTarLz4)->Name("packFolder/TarLz4")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(packModelsOneWorker)->Name("packModels/OneWorker")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(packModelsEveryCore)->Name("packModels/EveryCore")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(packModelsTarLz4)->Name("packModels/TarLz4")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
