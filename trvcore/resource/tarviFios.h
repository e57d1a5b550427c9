// File access: the engine's one way to resolve, open, read, write, size, create and list files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/tarviObject.h"

namespace tarvi {

// Capacity of a full path, NUL included: any path the platform accepts (PATH_MAX on Linux).
inline constexpr std::size_t kFullPathSize = 4096;

// Every engine path is relative to the root directory unless it is absolute. The root is empty in the
// tools, so relative paths are relative to the process's current directory. A path is absolute when it
// starts with '\\', or with a drive letter, ':' and '/' or '\\'; a leading '/' is joined to the root like
// any relative path (with the empty root it stays as it is).
//
// Paths are never shortened: a path whose full path does not fit kFullPathSize is refused, and the
// operation fails as for a file that does not exist.
//
// Threads: the class keeps no mutable state; any thread may call it. A stream belongs to the thread that
// opened it.
// A directory of a listing that could not be opened.
struct UnlistedDirectory {
  std::string name;    // relative to the listed directory as file names are, with a trailing '/' ("" for it)
  std::string reason;  // the system's, naming the full path: "open 'assets/locked/': Permission denied"
};

class tarviFios : public tarviObject {
 public:
  tarviFios(const tarviFios&) : tarviObject() {}
  tarviFios(tarviFios&&) noexcept : tarviObject() {}
  tarviFios& operator=(const tarviFios&) { return *this; }
  tarviFios& operator=(tarviFios&&) noexcept { return *this; }

  // The one instance, made on first use.
  static tarviFios& Instance();

  // The root directory (empty).
  const char* RootDirectory() const;

  // Writes the full path of path into out (out_size bytes): path as it is when absolute, else the root
  // followed by path. False, with out empty, when it does not fit.
  bool FullPath(const char* path, char* out, std::size_t out_size) const;
  // The full path as a string; empty when it does not fit kFullPathSize.
  std::string FullPath(const char* path) const;

  // Opens the file at path: "rb" when not writing, "wb" when writing with truncation, "ab" when writing
  // without. The stream, which the caller closes with Close, or null.
  std::FILE* Open(const char* path, bool write, bool truncate) const;
  void Close(std::FILE* stream) const;
  // Reads up to length bytes; the number read.
  std::size_t Read(std::FILE* stream, void* buffer, std::size_t length) const;
  // Writes length bytes as one block: 1 when the whole block was written, else 0 (also for an empty
  // block, as fwrite counts it).
  std::size_t Write(std::FILE* stream, const void* data, std::size_t length) const;
  // Moves the stream to offset from origin (SEEK_SET, SEEK_CUR or SEEK_END); true on success.
  bool Seek(std::FILE* stream, int64_t offset, int origin) const;

  // Reads exactly length bytes from offset of the file at path into buffer. False when the file cannot
  // be opened, the seek fails or fewer bytes are there; what it opened is closed on every road.
  bool ReadFile(const char* path, void* buffer, std::size_t length, uint64_t offset) const;
  // The size of the file at path in bytes; 0 when it does not exist, cannot be examined or is not a
  // regular file (a directory gives 0).
  uint64_t FileSize(const char* path) const;

  // Creates every missing directory up to the last '/' of path (relative to the root); a path without
  // any '.' names a directory and is created whole as well. Dots in directory names, a leading "./" and
  // existing directories (or files) along the way are fine. False when one cannot be created or the
  // path does not fit.
  bool MakeDirectories(const char* path) const;

  // Appends to out_list the '/'-separated names, relative to directory, of the files under directory
  // (recursively) whose names match pattern with Windows matching ("*.trvd", "*.*"). An empty directory
  // lists the root. Per directory: its matching files sorted by name, then each subdirectory's listing
  // in name order. Files whose names start with '.' are listed; directories whose names start with '.'
  // and links to directories are not descended into. A directory that cannot be opened adds nothing; when
  // out_unlisted is given, it is appended there (see UnlistedDirectory), so that a caller that must not
  // leave files out can fail.
  void ListFiles(const char* directory, const char* pattern, std::vector<std::string>& out_list,
                 std::vector<UnlistedDirectory>* out_unlisted = nullptr) const;

 private:
  tarviFios() = default;
};

}  // namespace tarvi
