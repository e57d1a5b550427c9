// The machine's resources a tool sizes its worker threads by: processor count and available memory.
#pragma once

#include <cstdint>

namespace tarvi::os {

// Threads the machine runs at once (std::thread::hardware_concurrency), at least 1. Any thread.
unsigned ProcessorCount();

// Bytes of memory the system can give without swapping: MemAvailable of /proc/meminfo, or the free pages
// (sysconf _SC_AVPHYS_PAGES) when that cannot be read; 0 when neither is known. Any thread.
uint64_t AvailableMemory();

}  // namespace tarvi::os
