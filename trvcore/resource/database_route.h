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

// The database file of a directory: its path with ".trvd" appended ("a/pack" gives "a/pack.trvd"). A
// directory whose last part holds a '.' carries its own extension (up to four letters) instead, as a
// resource name does: "a/pack.trvd" gives itself, "a/v1.2" gives "a/v1.2". Empty when the path does not
// fit a resource name. Any thread.
std::string DatabaseFileOfDirectory(const std::string& directory);

}  // namespace tarvi
