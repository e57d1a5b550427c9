// Path helpers over the Windows-style splitter: parts of a path by mode, the directory of a path, and
// backslash-to-slash conversion.
#pragma once

#include <cstddef>

namespace tarvi {

// Size of every path buffer these helpers write (260 bytes, NUL included); longer parts are cut.
inline constexpr std::size_t kPathBufferSize = 260;

enum SplitPathMode : int {
  SplitPathBaseName = 0,   // file name without extension
  SplitPathExtension = 1,  // extension with its dot, empty when there is none
  SplitPathFileName = 2,   // file name with extension
  SplitPathDirectory = 3,  // drive and directory without the trailing separator
};

// Writes one part of path into out (kPathBufferSize bytes). Any other mode leaves out untouched.
void SplitPath(const char* path, int mode, char* out);

// Splits path into the buffers given (each kPathBufferSize bytes, any may be null). The directory
// receives drive plus directory when the directory part is not empty, else "" (a drive alone gives "");
// one trailing '/' or '\\' is then removed.
void SplitDirectory(const char* path, char* out_directory, char* out_name, char* out_extension);

// In place: the run of '\\' at the start stays (a "\\\\host" prefix survives); every later '\\' becomes '/'.
void NormalizeSlashes(char* path);

}  // namespace tarvi
