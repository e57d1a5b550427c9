// The directories whose database files may serve a file path, and how much of the path each one covers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvi {

struct DatabaseRouteStep {
  std::string directory;      // a directory part of the path, without a trailing separator
  std::size_t prefix_length;  // the part of the path that names it, with the '/' that follows
};

// The directories of path from the nearest up, each a prefix of path: for "D1/D2/F", "D1/D2" (prefix
// length 6) and then "D1" (3); the name read inside a database is path with its prefix skipped. The walk
// stops at a directory that starts with '.', so a path starting with '.' has no route. Any thread.
std::vector<DatabaseRouteStep> DatabaseRoute(const char* path);

}  // namespace tarvi
