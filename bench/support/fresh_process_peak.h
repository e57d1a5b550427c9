// Peak memory of one operation measured in a fresh process: the benchmark re-executes itself with
// "--measure <what> <path>", the child does the work once and prints how far its peak resident set grew.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace tarvi::bench {

// Resident set of this process now, in KiB (0 when it cannot be read).
inline long ResidentKib() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  long pages = 0, resident = 0;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? resident * (::sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// The path that re-executes this program.
inline std::string SelfPath() {
  return "/proc/" + std::to_string(::getpid()) + "/exe";
}

// Child side: prints the growth of the peak resident set over `before` (KiB) and returns the exit code,
// 1 when the work failed or `before` could not be read.
inline int PrintPeakGrowth(long before, bool ok) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  if (!ok || before <= 0) return 1;
  std::printf("%ld\n", std::max(0L, usage.ru_maxrss - before));
  return 0;
}

// Parent side: the peak resident growth the child "<self> --measure what path" prints, in KiB (0 when the
// child fails).
inline long FreshPeakGrowthKib(const std::string& self, const char* what, const std::string& path) {
  std::string command = "'";
  command.append(self).append("' --measure ").append(what).append(" '").append(path).append("'");
  std::FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return 0;
  long growth = 0;
  const bool read = std::fscanf(child, "%ld", &growth) == 1;
  return ::pclose(child) == 0 && read ? growth : 0;
}

}  // namespace tarvi::bench
