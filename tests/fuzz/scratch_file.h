// A fuzz input written to a file for readers that take a path: one name per fuzzing process, in memory when
// the machine has /dev/shm, removed when the input's run ends. Removing it per input rather than at exit
// matters in fork mode, where the parent ends its children with a signal and no exit handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace tarvi::testing {

class ScratchFile {
 public:
  // Writes data to /dev/shm/trv-<name>-<pid><extension> (or under /tmp).
  ScratchFile(const char* name, const char* extension, const uint8_t* data, size_t size) {
    const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    path_ = std::string(dir) + "/trv-" + name + "-" + std::to_string(::getpid()) + extension;
    if (std::FILE* file = std::fopen(path_.c_str(), "wb")) {
      written_ = std::fwrite(data, 1, size, file) == size;
      written_ = std::fclose(file) == 0 && written_;
    }
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // False when the file could not be written whole.
  bool written() const { return written_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool written_ = false;
};

}  // namespace tarvi::testing
