// The machine's resources on Linux: std::thread's processor count, /proc/meminfo and sysconf.
#include "platform/os/system_resources.h"

#include <cstdio>
#include <thread>

#include <unistd.h>

namespace tarvi::os {

unsigned ProcessorCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

uint64_t AvailableMemory() {
  // Scans lines until one parses as MemAvailable; a file without that line falls through to the
  // sysconf estimate.
  if (std::FILE* info = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), info) != nullptr) {
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    }
    std::fclose(info);
    // The field is in KiB, so 2048 kB gives 2097152 bytes.
    if (found) return static_cast<uint64_t>(kib) * 1024;
  }
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // A sysconf failure (-1) or a zero answer gives 0.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace tarvi::os
