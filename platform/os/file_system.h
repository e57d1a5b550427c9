// File-system services: examining a path, reading a file or part of one, creating a directory, and searching
// a directory with Windows-style name patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvi::os {

enum class PathKind { Missing, File, Directory, Other };

// What is at a path (symbolic links followed) and, for a file, its size in bytes.
struct PathStatus {
  PathKind kind = PathKind::Missing;
  uint64_t size = 0;
};

// Examines path. False (kind Missing) when it does not exist or cannot be examined. Any thread.
bool StatPath(const char* path, PathStatus* out_status);

// Reads exactly length bytes of the file at path, from offset on, into buffer. False, with out_error (when
// not null) naming the operation, the path and the system's reason ("open '/a/b.png': Permission denied",
// or "read '/a/b.png': ended after 3 of 8 bytes" when the file is shorter), when it cannot. Any thread.
bool ReadFileAt(const char* path, uint64_t offset, void* buffer, std::size_t length, std::string* out_error);

// Reads the whole file at path (a regular file's st_size bytes; anything else that opens reads as
// empty). False, with out_bytes empty and out_error (when not null) as for ReadFileAt, when it cannot.
// Any thread.
bool ReadWholeFile(const char* path, std::vector<uint8_t>* out_bytes, std::string* out_error);

// A regular file's identity (device, inode) and the size and times of its last change, in nanoseconds.
// Two examinations of a path give equal versions when no write, truncation or replacement came between them
// (to the file system's clock).
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

// Examines path as StatPath does (*out_kind Missing when it cannot), and gives a regular file's version.
// Errno is left as the examination set it.
bool StatFileVersion(const char* path, PathKind* out_kind, FileVersion* out_version);

// Reads the whole regular file at path, opened without waiting (a FIFO or device found there is refused,
// never waited on). *out_version receives the version of the file read. False, with out_bytes empty and
// out_error (when not null) naming the path and the reason, when path is not a regular file or cannot be
// read. Any thread.
bool ReadRegularFile(const char* path, std::vector<uint8_t>* out_bytes, FileVersion* out_version,
                     std::string* out_error);

// Creates one directory (parents must exist). True when it was created. Any thread.
bool MakeDirectory(const char* path);

// Whether name matches pattern as a Windows directory search matches: ASCII letters compare without
// case, '*' matches any run of characters, '?' any one character, and a pattern ending in ".*" also
// matches names without that dot ("*.*" matches every name, dotless ones included).
bool MatchFileNamePattern(const char* pattern, const char* name);

enum class DirectoryEntryKind {
  File,             // a regular file, a link to one, or anything else that is not a directory
  Directory,        // a real directory
  LinkedDirectory,  // a symbolic link to a directory: never descended into
};

struct DirectoryEntry {
  std::string name;
  DirectoryEntryKind kind;
};

// The entries of directory (empty: the current directory) whose names match pattern, "." and ".."
// excluded, sorted by name byte for byte. False, with out_entries left empty and out_error (when not null)
// naming the directory and the system's reason ("open '/a/locked': Permission denied"), when the
// directory cannot be opened. Any thread.
bool SearchDirectory(const char* directory, const char* pattern, std::vector<DirectoryEntry>* out_entries,
                     std::string* out_error = nullptr);

}  // namespace tarvi::os
