// Windows-style path splitting and case-insensitive comparison of narrow (byte) strings.
#pragma once

#include <string>
#include <string_view>

namespace tarvi::os {

// The four parts of a path, as the Windows splitter finds them: "X:" drive prefix; directory up to and
// including the last '/' or '\\'; file name; extension from the file name's last '.', dot included.
// Concatenating the four gives the path back.
struct PathParts {
  std::string drive;
  std::string directory;
  std::string name;
  std::string extension;
};

PathParts SplitPathParts(std::string_view path);

// Byte-wise comparison with ASCII letters folded to lower case; <0, 0 or >0 like strcmp.
int StrICmp(const char* a, const char* b);

// Like StrICmp over at most count bytes.
int StrNICmp(const char* a, const char* b, size_t count);

}  // namespace tarvi::os
