// The folder packer (what compressFolder runs) against tar piped into lz4 -9, on a folder of 10,000 small
// files: throughput over the files' bytes and size ratio (original / packed), in one run.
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

// 10,000 files of 64 bytes to 4 KiB in 100 folders: settings, text and small binary records, in memory
// (/dev/shm) when the machine has it, so both packers measure packing rather than the disk.
class SmallFileFolder {
 public:
  SmallFileFolder() {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "trv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    folder_ = root_ / "assets";
    static const char* const kWords[] = {"mesh",  "joint", "texture", "shader", "figure",
                                         "level", "tower", "0.25",    "1",      "true",
                                         "=",     "\n",    "name",    "scale",  "courtyard"};
    std::mt19937 random(11);
    for (int i = 0; i < kFiles; ++i) {
      const fs::path dir = folder_ / ("group" + std::to_string(i % 100));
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
      bytes_ += size;
    }
  }
  ~SmallFileFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  SmallFileFolder(const SmallFileFolder&) = delete;
  SmallFileFolder& operator=(const SmallFileFolder&) = delete;

  const fs::path& root() const { return root_; }
  const fs::path& folder() const { return folder_; }
  uint64_t bytes() const { return bytes_; }

 private:
  fs::path root_;
  fs::path folder_;
  uint64_t bytes_ = 0;
};

const SmallFileFolder& folder() {
  static const SmallFileFolder made;
  return made;
}

void report(benchmark::State& state, const fs::path& output) {
  const uint64_t packed = fs::file_size(output);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * folder().bytes()));
  state.counters["ratio"] = static_cast<double>(folder().bytes()) / static_cast<double>(packed);
  state.counters["packed_bytes"] = static_cast<double>(packed);
}

void packFolderContractDatabase(benchmark::State& state) {
  const fs::path out = folder().root() / "packed";
  for (auto _ : state) {
    if (!tarvi::ContractDatabase(folder().folder().c_str(), out.c_str(), nullptr)) {
      state.SkipWithError("ContractDatabase failed");
      return;
    }
  }
  report(state, out.string() + ".trvd");
}

void packFolderTarLz4(benchmark::State& state) {
  const fs::path out = folder().root() / "packed.tar.lz4";
  const std::string command =
      "tar -cf - -C '" + folder().folder().string() + "' . | lz4 -9 -q -f - '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("tar | lz4 -9 failed");
      return;
    }
  }
  report(state, out);
}

}  // namespace

BENCHMARK(packFolderContractDatabase)
    ->Name("packFolder/ContractDatabase")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(packFolderTarLz4)->Name("packFolder/TarLz4")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
