#include "trvcore/resource/tarviFios.h"

#include <cstring>

#include <sys/types.h>

#include "platform/os/file_system.h"

namespace tarvi {
namespace {

// The root directory: never set in the tools, so it stays empty.
constexpr char kRootDirectory[] = "";

bool isAbsolute(const char* path) {
  return path[0] == '\\' || (path[0] != '\0' && path[1] == ':' && (path[2] == '\\' || path[2] == '/'));
}

bool exists(const char* path) {
  os::PathStatus status;
  return os::StatPath(path, &status);
}

// Makes the directory named by the first length bytes of buffer (a '/' at its end is ignored) unless
// something is there already.
bool makeDirectoryPrefix(const std::string& buffer, std::size_t length) {
  std::string prefix = buffer.substr(0, length);
  if (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty() || exists(prefix.c_str())) return true;
  // Another thread may create it between the test and the call: what counts is that it is there.
  return os::MakeDirectory(prefix.c_str()) || exists(prefix.c_str());
}

// One directory of a listing: the files of search_path matching pattern, then each subdirectory.
// base_length is the length of the listed directory's full path; names are what follows it.
void listDirectory(std::string search_path, std::size_t base_length, const char* pattern,
                   std::vector<std::string>& out_list, std::vector<UnlistedDirectory>* out_unlisted) {
  if (!search_path.empty() && search_path.back() != '/') search_path += '/';
  std::string relative =
      search_path.substr(base_length < search_path.size() ? base_length : search_path.size());
  if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  if (!relative.empty() && relative.back() != '/') relative += '/';

  std::vector<os::DirectoryEntry> entries;
  std::string reason;
  if (!os::SearchDirectory(search_path.c_str(), pattern, &entries, &reason)) {
    if (out_unlisted != nullptr) out_unlisted->push_back(UnlistedDirectory{relative, reason});
    return;
  }
  for (const os::DirectoryEntry& entry : entries) {
    if (entry.kind == os::DirectoryEntryKind::File) out_list.push_back(relative + entry.name);
  }
  if (!os::SearchDirectory(search_path.c_str(), "*.*", &entries, &reason)) {
    if (out_unlisted != nullptr) out_unlisted->push_back(UnlistedDirectory{relative, reason});
    return;
  }
  for (const os::DirectoryEntry& entry : entries) {
    // Links to directories are never followed: a link to an ancestor would list for ever.
    if (entry.kind != os::DirectoryEntryKind::Directory || entry.name.front() == '.') continue;
    listDirectory(search_path + entry.name, base_length, pattern, out_list, out_unlisted);
  }
}

}  // namespace

tarviFios& tarviFios::Instance() {
  // Lives for the whole process: the build thread may still read files while statics are destroyed.
  static tarviFios* instance = new tarviFios;
  return *instance;
}

const char* tarviFios::RootDirectory() const {
  return kRootDirectory;
}

bool tarviFios::FullPath(const char* path, char* out, std::size_t out_size) const {
  if (out_size == 0) return false;
  out[0] = '\0';
  if (path == nullptr) path = "";
  const char* root = isAbsolute(path) ? "" : RootDirectory();
  const std::size_t root_length = std::strlen(root);
  const std::size_t path_length = std::strlen(path);
  if (root_length + path_length >= out_size) return false;
  std::memcpy(out, root, root_length);
  std::memcpy(out + root_length, path, path_length + 1);
  return true;
}

std::string tarviFios::FullPath(const char* path) const {
  char buffer[kFullPathSize];
  return FullPath(path, buffer, sizeof(buffer)) ? std::string(buffer) : std::string();
}

std::FILE* tarviFios::Open(const char* path, bool write, bool truncate) const {
  char full[kFullPathSize];
  if (!FullPath(path, full, sizeof(full))) return nullptr;
  return std::fopen(full, !write ? "rb" : (truncate ? "wb" : "ab"));
}

void tarviFios::Close(std::FILE* stream) const {
  if (stream != nullptr) std::fclose(stream);
}

std::size_t tarviFios::Read(std::FILE* stream, void* buffer, std::size_t length) const {
  return std::fread(buffer, 1, length, stream);
}

std::size_t tarviFios::Write(std::FILE* stream, const void* data, std::size_t length) const {
  // fwrite's count of whole blocks: an empty block counts none, so an empty write gives 0.
  return std::fwrite(data, length, 1, stream);
}

bool tarviFios::Seek(std::FILE* stream, int64_t offset, int origin) const {
  return ::fseeko(stream, static_cast<off_t>(offset), origin) == 0;
}

bool tarviFios::ReadFile(const char* path, void* buffer, std::size_t length, uint64_t offset) const {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  std::FILE* stream = Open(path, false, false);
  if (stream == nullptr) return false;
  const bool ok =
      Seek(stream, static_cast<int64_t>(offset), SEEK_SET) && Read(stream, buffer, length) == length;
  Close(stream);
  return ok;
}

uint64_t tarviFios::FileSize(const char* path) const {
  char full[kFullPathSize];
  if (!FullPath(path, full, sizeof(full))) return 0;
  os::PathStatus status;
  if (!os::StatPath(full, &status) || status.kind != os::PathKind::File) return 0;
  return status.size;
}

bool tarviFios::MakeDirectories(const char* path) const {
  if (path == nullptr) return false;
  char full[kFullPathSize];
  // The root is joined as for every relative path; an absolute path is taken as it is.
  if (!FullPath(path, full, sizeof(full))) return false;
  const std::string buffer(full);
  const std::size_t start = buffer.size() - std::strlen(path);
  // A path with a '.' anywhere ends in a file name; one without names a directory, created whole.
  const bool names_directory = std::strchr(path, '.') == nullptr;
  const std::size_t last_slash = buffer.rfind('/');
  const std::size_t end =
      names_directory ? buffer.size() : (last_slash == std::string::npos ? 0 : last_slash + 1);
  for (std::size_t i = start; i < end; ++i) {
    if (buffer[i] == '/' && !makeDirectoryPrefix(buffer, i + 1)) return false;
  }
  if (names_directory && !makeDirectoryPrefix(buffer, buffer.size())) return false;
  return true;
}

void tarviFios::ListFiles(const char* directory, const char* pattern, std::vector<std::string>& out_list,
                          std::vector<UnlistedDirectory>* out_unlisted) const {
  char full[kFullPathSize];
  if (!FullPath(directory, full, sizeof(full))) {
    if (out_unlisted != nullptr) out_unlisted->push_back(UnlistedDirectory{"", "the full path is too long"});
    return;
  }
  listDirectory(full, std::strlen(full), pattern, out_list, out_unlisted);
}

}  // namespace tarvi
