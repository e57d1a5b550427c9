// libFuzzer target for the database reader: the input is a whole .trvd file. The build must accept it or
// fail with an error code; when it builds, every name walks and every file reads or fails cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/engine_log.h"
#include "platform/os/aligned_memory.h"
#include "tests/fuzz/scratch_file.h"
#include "trvcore/resource/resource_error.h"
#include "trvcore/resource/tarviDatabase.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

int quiet(const char*) {
  return 0;
}  // the reader's failure lines would drown the fuzzer's output

// Builds the database file at path and reads what it lists.
void checkDatabase(const char* path) {
  tarvi::tarviDatabase database(path);
  database.Build();
  check(database.IsBuidEnd());
  if (!database.IsBuidSuccess()) {
    check(database.GetErrorCode() != tarvi::ResourceErrorNone);
    check(database.NumFiles() == 0);
    return;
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
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvi::SetEngineLogLineCallback(&quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tarvi::testing::ScratchFile file("database-fuzz", ".trvd", data, size);
  if (file.written()) checkDatabase(file.path().c_str());
  return 0;
}
