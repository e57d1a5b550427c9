#include "trvcore/resource/database_route.h"

#include <memory>

#include "platform/os/path_split.h"
#include "trvcore/resource/tarviResource.h"

namespace tarvi {
namespace {

// The directory part of path without its trailing separator ("" when there is none), as SplitPath's
// directory mode gives it but without its length limit.
std::string directoryOf(const std::string& path) {
  const os::PathParts parts = os::SplitPathParts(path);
  if (parts.directory.empty()) return std::string();
  std::string directory = parts.drive + parts.directory;
  if (directory.back() == '/' || directory.back() == '\\') directory.pop_back();
  return directory;
}

}  // namespace

std::vector<DatabaseRouteStep> DatabaseRoute(const char* path) {
  std::vector<DatabaseRouteStep> route;
  if (path == nullptr) return route;
  const std::string text(path);
  for (std::string directory = directoryOf(text); !directory.empty() && directory.front() != '.';
       directory = directoryOf(directory)) {
    if (directory.back() == '/') directory.pop_back();
    if (directory.empty()) break;
    const std::size_t prefix_length = directory.size() + (text[directory.size()] == '/' ? 1 : 0);
    route.push_back(DatabaseRouteStep{directory, prefix_length});
  }
  return route;
}

std::string DatabaseFileOfDirectory(const std::string& directory) {
  const std::size_t slash = directory.rfind('/');
  const std::size_t last_part = slash == std::string::npos ? 0 : slash + 1;
  if (directory.find('.', last_part) == std::string::npos) return directory + ".trvd";
  // The rest of the way is a resource name's: its extension (or "trvd" when none) names the file.
  auto path = std::make_unique<tarviResourcePath>(directory.c_str(), ResourceTypeDatabase, 0);
  return path->FileName(true);
}

}  // namespace tarvi
