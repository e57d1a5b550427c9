/*
 * File-system queries for POSIX hosts: what kind of thing a path is, reads of a whole file or of a
 * byte range, a regular file's identity and times taken as a version, folder creation, and folder
 * listings filtered by a case-folded glob. Every read goes through readOpenFile, which loops on
 * pread so that interrupted and short reads carry on, and which turns an early end of file into an
 * error. A call that opens a descriptor closes it before it returns, and no state is kept between
 * calls. When out_error is not null, errors are written to it as "<operation> '<path>': <reason>".
 */
#include "platform/os/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvi::os {
namespace {

// Only ASCII A to Z are folded; every other byte, including each byte of a UTF-8 letter, is
// compared as it is.
char foldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Glob match with '*' and '?', letters folded. Iterative with one backtrack point: linear in practice and
// never recursive, whatever the pattern.
bool matchGlob(const char* pattern, const char* name) {
  // star holds the last '*' seen and star_name the name position where it began matching. On a
  // mismatch that star takes one more character. For "a*c" against "abbc": 'a' matches, then 'c'
  // fails on "bc" and again on "c"... no: the star takes 'b', then another 'b', and 'c' then
  // matches.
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
  // Stars left at the end match the empty rest, so "abc*" matches "abc".
  return *pattern == '\0';
}

}  // namespace

// out_status is reset first, so a false return leaves it at its defaults. stat follows links, so a
// link reports on its target, and size is filled in only for a regular file.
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

namespace {

// Reads exactly length bytes of the open file fd from offset on; the message names path.
bool readOpenFile(int fd, const char* path, uint64_t offset, unsigned char* bytes, std::size_t length,
                  std::string* out_error) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 means the file ended before length bytes were read; the message gives the
    // counts, for instance "ended after 10 of 16 bytes".
    if (got <= 0) {
      if (out_error != nullptr) {
        *out_error =
            std::string("read '") + path + "': "
            + (got < 0 ? std::generic_category().message(errno)
                       : "ended after " + std::to_string(done) + " of " + std::to_string(length) + " bytes");
      }
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Opens path for reading; -1 with the message set when it cannot.
int openForReading(const char* path, std::string* out_error) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && out_error != nullptr) {
    *out_error = std::string("open '") + path + "': " + std::generic_category().message(errno);
  }
  return fd;
}

}  // namespace

bool ReadFileAt(const char* path, uint64_t offset, void* buffer, std::size_t length, std::string* out_error) {
  // The end of the range must fit in a signed 64-bit file offset. Comparing length with INT64_MAX
  // - offset makes this check without overflowing.
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) {
    if (out_error != nullptr) {
      *out_error =
          std::string("read '") + path + "': bytes from " + std::to_string(offset) + " on lie past any file";
    }
    return false;
  }
  const int fd = openForReading(path, out_error);
  if (fd < 0) return false;
  const bool read = readOpenFile(fd, path, offset, static_cast<unsigned char*>(buffer), length, out_error);
  ::close(fd);
  return read;
}

bool ReadWholeFile(const char* path, std::vector<uint8_t>* out_bytes, std::string* out_error) {
  out_bytes->clear();
  const int fd = openForReading(path, out_error);
  if (fd < 0) return false;
  struct stat info;
  bool read = false;
  if (::fstat(fd, &info) != 0) {
    if (out_error != nullptr) {
      *out_error = std::string("examine '") + path + "': " + std::generic_category().message(errno);
    }
  } else {
    // Only a regular file has a size to read; anything else reads as empty.
    out_bytes->resize(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0);
    read = readOpenFile(fd, path, 0, out_bytes->data(), out_bytes->size(), out_error);
    // On a failed read the buffer is cleared, so a caller never holds part of a file.
    if (!read) out_bytes->clear();
  }
  ::close(fd);
  return read;
}

namespace {

FileVersion versionOf(const struct stat& info) {
  FileVersion version;
  version.device = static_cast<uint64_t>(info.st_dev);
  version.inode = static_cast<uint64_t>(info.st_ino);
  version.size = static_cast<uint64_t>(info.st_size);
  // Seconds and nanoseconds are joined into one count, so two versions compare by value. The
  // change time also moves when only metadata changes.
  version.modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  version.changed_ns = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
  return version;
}

}  // namespace

// A path that cannot be examined reports Missing and returns false. Only a regular file fills in
// the version; a folder or anything else leaves it zeroed.
bool StatFileVersion(const char* path, PathKind* out_kind, FileVersion* out_version) {
  *out_kind = PathKind::Missing;
  *out_version = FileVersion{};
  struct stat info;
  if (path == nullptr || ::stat(path, &info) != 0) return false;
  if (S_ISREG(info.st_mode)) {
    *out_kind = PathKind::File;
    *out_version = versionOf(info);
  } else {
    *out_kind = S_ISDIR(info.st_mode) ? PathKind::Directory : PathKind::Other;
  }
  return true;
}

bool ReadRegularFile(const char* path, std::vector<uint8_t>* out_bytes, FileVersion* out_version,
                     std::string* out_error) {
  out_bytes->clear();
  *out_version = FileVersion{};
  // O_NONBLOCK keeps an open of a FIFO with no writer from blocking, so fstat can then reject it
  // as not a regular file.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (out_error != nullptr) {
      *out_error = std::string("open '") + path + "': " + std::generic_category().message(errno);
    }
    return false;
  }
  struct stat info;
  bool read = false;
  if (::fstat(fd, &info) != 0) {
    if (out_error != nullptr) {
      *out_error = std::string("examine '") + path + "': " + std::generic_category().message(errno);
    }
  } else if (!S_ISREG(info.st_mode)) {
    if (out_error != nullptr) *out_error = std::string("'") + path + "' is not a regular file";
  } else {
    out_bytes->resize(static_cast<std::size_t>(info.st_size));
    // The size and the version both come from fstat on the descriptor that is read, so they
    // describe the file that was opened even if the path is replaced afterwards.
    read = readOpenFile(fd, path, 0, out_bytes->data(), out_bytes->size(), out_error);
    if (read) {
      *out_version = versionOf(info);
    } else {
      out_bytes->clear();
    }
  }
  ::close(fd);
  return read;
}

bool MakeDirectory(const char* path) {
  // The mode is 0777 less the umask. The call returns false when the folder already exists, as
  // with any other mkdir failure.
  return ::mkdir(path, 0777) == 0;
}

bool MatchFileNamePattern(const char* pattern, const char* name) {
  if (matchGlob(pattern, name)) return true;
  const std::size_t length = std::strlen(pattern);
  // A pattern that ends in ".*" also matches a name with no dot: "readme.*" matches "readme", and
  // "*.*" matches any name without a dot.
  if (length >= 2 && pattern[length - 2] == '.' && pattern[length - 1] == '*') {
    const std::string without_dot(pattern, length - 2);
    return std::strchr(name, '.') == nullptr && matchGlob(without_dot.c_str(), name);
  }
  return false;
}

bool SearchDirectory(const char* directory, const char* pattern, std::vector<DirectoryEntry>* out_entries,
                     std::string* out_error) {
  out_entries->clear();
  // A null or empty directory lists the current folder. Entries hold names only, not the folder in
  // front of them.
  std::string base = (directory == nullptr || *directory == '\0') ? std::string(".") : std::string(directory);
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) {
    if (out_error != nullptr) {
      *out_error = "open '" + base + "': " + std::generic_category().message(errno);
    }
    return false;
  }
  // The slash is added after opendir, so "dir" and "dir/" both produce "dir/name".
  if (base.back() != '/') base += '/';
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (!MatchFileNamePattern(pattern, name)) continue;
    const std::string path = base + name;
    DirectoryEntryKind kind = DirectoryEntryKind::File;
    struct stat link_info;
    struct stat target_info;
    // If lstat fails, for instance because the entry was removed during the listing, the entry
    // stays a File. A link to a folder becomes LinkedDirectory; a broken link, or a link to
    // anything else, stays a File.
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
  // readdir returns entries in no set order. Sorting them by byte-wise name gives the same listing
  // on every run.
  std::sort(out_entries->begin(), out_entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace tarvi::os
