// File-system services: examining a path, creating a directory, and searching a directory with
// Windows-style name patterns.
#pragma once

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
// excluded, sorted by name byte for byte. False, with out_entries left empty, when the directory cannot
// be opened. Any thread.
bool SearchDirectory(const char* directory, const char* pattern, std::vector<DirectoryEntry>* out_entries);

}  // namespace tarvi::os
