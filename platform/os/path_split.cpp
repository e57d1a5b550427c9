/*
 * Splits a path by cutting parts off a string_view: the drive from the front, then the directory
 * and extension from the back, leaving the name.
 */
#include "platform/os/path_split.h"

namespace tarvi::os {
namespace {

int foldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}  // namespace

PathParts SplitPathParts(std::string_view path) {
  PathParts parts;
  // Any ':' as the second character counts as a drive, so "a:b" gives drive "a:" and name "b".
  if (path.size() >= 2 && path[1] == ':') {
    parts.drive.assign(path.substr(0, 2));
    path.remove_prefix(2);
  }
  const size_t last_separator = path.find_last_of("/\\");
  if (last_separator != std::string_view::npos) {
    parts.directory.assign(path.substr(0, last_separator + 1));
    path.remove_prefix(last_separator + 1);
  }
  // Searched only after the directory is removed, so a dot in a directory name never starts the
  // extension; "x/.rc" gives extension ".rc" and an empty name.
  const size_t last_dot = path.rfind('.');
  if (last_dot != std::string_view::npos) {
    parts.extension.assign(path.substr(last_dot));
    path = path.substr(0, last_dot);
  }
  parts.name.assign(path);
  return parts;
}

int StrICmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (;; ++x, ++y) {
    const int d = foldAscii(*x) - foldAscii(*y);
    if (d != 0 || *x == 0) return d;
  }
}

int StrNICmp(const char* a, const char* b, size_t count) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; count > 0; --count, ++x, ++y) {
    const int d = foldAscii(*x) - foldAscii(*y);
    if (d != 0 || *x == 0) return d;
  }
  return 0;
}

}  // namespace tarvi::os
