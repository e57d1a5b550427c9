/*
 * Fills caller buffers with parts of a path split by os::SplitPathParts, each copy cut to
 * kPathBufferSize by copyBounded. SplitPath picks one part by mode and hands the directory case to
 * SplitDirectory; NormalizeSlashes rewrites separators in place.
 */
#include "base/path_utils.h"

#include <cstring>
#include <string>

#include "platform/os/path_split.h"

namespace tarvi {
namespace {

// Copies text into a kPathBufferSize buffer, cut so that it always ends in NUL.
void copyBounded(char* out, const std::string& text) {
  // Keeps one byte for the NUL, so a 300-character part is cut to its first 259 bytes.
  const std::size_t n = text.size() < kPathBufferSize - 1 ? text.size() : kPathBufferSize - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

void SplitDirectory(const char* path, char* out_directory, char* out_name, char* out_extension) {
  const os::PathParts parts = os::SplitPathParts(path);
  if (out_name != nullptr) copyBounded(out_name, parts.name);
  if (out_extension != nullptr) copyBounded(out_extension, parts.extension);
  if (out_directory == nullptr) return;
  if (parts.directory.empty()) {
    out_directory[0] = '\0';
    return;
  }
  // Only the directory output carries the drive; the name and extension outputs never include it.
  copyBounded(out_directory, parts.drive + parts.directory);
  const std::size_t length = std::strlen(out_directory);
  // The length check guards the index when the copy is empty; only one separator is removed, so a
  // directory ending in "//" keeps one slash.
  if (length > 0 && (out_directory[length - 1] == '/' || out_directory[length - 1] == '\\')) {
    out_directory[length - 1] = '\0';
  }
}

void SplitPath(const char* path, int mode, char* out) {
  switch (mode) {
    case SplitPathBaseName:
      copyBounded(out, os::SplitPathParts(path).name);
      break;
    case SplitPathExtension:
      copyBounded(out, os::SplitPathParts(path).extension);
      break;
    case SplitPathFileName: {
      const os::PathParts parts = os::SplitPathParts(path);
      // The file name is rebuilt from its parts because the splitter keeps the dot on the
      // extension, so name "b" plus ".txt" gives "b.txt".
      copyBounded(out, parts.name + parts.extension);
      break;
    }
    case SplitPathDirectory:
      SplitDirectory(path, out, nullptr, nullptr);
      break;
    default:
      break;
  }
}

void NormalizeSlashes(char* path) {
  char* p = path;
  while (*p == '\\') ++p;
  for (; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
}

}  // namespace tarvi
