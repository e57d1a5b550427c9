#include "platform/os/file_system.h"

#include <algorithm>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

namespace tarvi::os {
namespace {

char foldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Glob match with '*' and '?', letters folded. Iterative with one backtrack point: linear in practice and
// never recursive, whatever the pattern.
bool matchGlob(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* star_name = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      star_name = name;
    } else if (*pattern != '\0' && (*pattern == '?' || foldAscii(*pattern) == foldAscii(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++star_name;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

}  // namespace

bool StatPath(const char* path, PathStatus* out_status) {
  *out_status = PathStatus{};
  struct stat info;
  if (path == nullptr || ::stat(path, &info) != 0) return false;
  if (S_ISREG(info.st_mode)) {
    out_status->kind = PathKind::File;
    out_status->size = static_cast<uint64_t>(info.st_size);
  } else if (S_ISDIR(info.st_mode)) {
    out_status->kind = PathKind::Directory;
  } else {
    out_status->kind = PathKind::Other;
  }
  return true;
}

bool MakeDirectory(const char* path) {
  return ::mkdir(path, 0777) == 0;
}

bool MatchFileNamePattern(const char* pattern, const char* name) {
  if (matchGlob(pattern, name)) return true;
  const std::size_t length = std::strlen(pattern);
  if (length >= 2 && pattern[length - 2] == '.' && pattern[length - 1] == '*') {
    const std::string without_dot(pattern, length - 2);
    return std::strchr(name, '.') == nullptr && matchGlob(without_dot.c_str(), name);
  }
  return false;
}

bool SearchDirectory(const char* directory, const char* pattern, std::vector<DirectoryEntry>* out_entries) {
  out_entries->clear();
  std::string base = (directory == nullptr || *directory == '\0') ? std::string(".") : std::string(directory);
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return false;
  if (base.back() != '/') base += '/';
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!MatchFileNamePattern(pattern, name)) continue;
    const std::string path = base + name;
    DirectoryEntryKind kind = DirectoryEntryKind::File;
    struct stat link_info;
    struct stat target_info;
    if (::lstat(path.c_str(), &link_info) == 0) {
      if (S_ISDIR(link_info.st_mode)) {
        kind = DirectoryEntryKind::Directory;
      } else if (S_ISLNK(link_info.st_mode) && ::stat(path.c_str(), &target_info) == 0
                 && S_ISDIR(target_info.st_mode)) {
        kind = DirectoryEntryKind::LinkedDirectory;
      }
    }
    out_entries->push_back(DirectoryEntry{name, kind});
  }
  ::closedir(dir);
  std::sort(out_entries->begin(), out_entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace tarvi::os
