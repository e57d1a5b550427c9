// libFuzzer target for the database reader: the input is a whole .trvd file. The build must accept it or
// fail with an error code; when it builds, every name walks and every file reads or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/engine_log.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/resource/resource_error.h"
#include "trvcore/resource/tarviDatabase.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

int quiet(const char*) {
  return 0;
}  // the reader's failure lines would drown the fuzzer's output

// One scratch file per fuzzing process, in memory when the machine has /dev/shm.
const std::string& scratchPath() {
  static const std::string path = [] {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/trv-database-fuzz-" + std::to_string(::getpid()) + ".trvd";
  }();
  return path;
}

void removeScratch() {
  std::remove(scratchPath().c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvi::SetEngineLogLineCallback(&quiet);
  std::atexit(&removeScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(scratchPath().c_str(), "wb");
  if (file == nullptr) return 0;
  const bool written = std::fwrite(data, 1, size, file) == size;
  std::fclose(file);
  if (!written) return 0;

  tarvi::tarviDatabase database(scratchPath().c_str());
  database.Build();
  check(database.IsBuidEnd());
  if (!database.IsBuidSuccess()) {
    check(database.GetErrorCode() != tarvi::ResourceErrorNone);
    check(database.NumFiles() == 0);
    return 0;
  }
  check(database.NumFiles() >= 1 && database.NumFiles() <= 65536);
  unsigned cursor = 0;
  check(database.NextFileName(&cursor) == nullptr || cursor > 0);
  cursor = 1;
  int names = 0;
  while (const char* name = database.NextFileName(&cursor)) {
    if (++names > 64) break;  // enough to exercise reads; the walk itself is bounded by the blob
    for (unsigned alignment : {1u, 16u}) {
      void* buffer = nullptr;
      unsigned out_size = 0;
      const uint16_t result = database.ReadFile(name, &buffer, &out_size, alignment);
      if (result == tarvi::ResourceErrorNone) {
        check(buffer != nullptr && out_size > 0);
        // Every unpacked byte is defined: touching them all lets MemorySanitizer-style checks see it.
        volatile uint8_t sink = 0;
        for (unsigned i = 0; i < out_size; ++i) sink = sink ^ static_cast<const uint8_t*>(buffer)[i];
      } else {
        check(buffer == nullptr);
      }
      if (alignment > 1) {
        tarvi::os::AlignedFree(buffer);
      } else {
        std::free(buffer);
      }
    }
  }
  return 0;
}
