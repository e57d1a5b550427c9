#include "platform/os/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvi::os {
namespace {

// Appended bytes are gathered up to this many before one write call; larger blocks go straight out.
constexpr std::size_t kBufferCapacity = 64 * 1024;
// Names tried before Open gives up on finding a free temporary name.
constexpr int kNameAttempts = 100;
// What a temporary holds in its first bytes until Commit writes the file's own there: the mark by which
// RemoveStaleTemporaries knows a file this writer made.
constexpr char kTemporaryMark[AtomicFile::kMarkSize + 1] = "\x7FTRV-PARTIAL\r\n\x1A\n";
static_assert(sizeof(kTemporaryMark) == AtomicFile::kMarkSize + 1);

std::string systemReason(int error_number) {
  return std::generic_category().message(error_number);
}

// Writes every byte at the file position, or at offset when offset >= 0; retries interrupted and short
// writes. The errno of the failing call, or 0 when all was written.
int writeFully(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t written = offset >= 0 ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;  // no progress on a regular file: treat as a device error
    data += written;
    size -= static_cast<std::size_t>(written);
    if (offset >= 0) offset += written;
  }
  return 0;
}

// The file a write of path lands on: symbolic links are followed (relative ones from the link's folder),
// so the link stays a link and its target gets the new contents. A path that is not a link, or a chain
// that cannot be read to its end (a loop, an unreadable link), is returned as it stands at that point.
std::string resolveLinks(std::string path) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX), '\0');
    const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<std::size_t>(length) > link.size()) return path;
    link.resize(static_cast<std::size_t>(length));
    if (link.empty()) return path;
    if (link.front() == '/') {
      path = link;
    } else {
      const std::size_t slash = path.rfind('/');
      path = slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
  }
  return path;
}

}  // namespace

bool AtomicFile::Open(const std::string& target, std::string* out_error) {
  Abandon();
  target_ = target;
  failure_.clear();
  size_ = 0;
  if (target.empty()) return Fail("create", ENOENT, out_error);
  destination_ = resolveLinks(target);
  in_place_ = false;
  struct stat existing {};
  const bool replaces_file = ::stat(destination_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  static std::atomic<unsigned> serial{0};
  const std::string prefix = destination_ + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    temporary_ = prefix + std::to_string(serial++) + ".tmp";
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // The lock stays held until the file is closed: a live writer's temporary, in any process or
      // container that shares the file system, is never taken for a stale one. The mark goes in after
      // the lock, so a file with the mark and no lock holder is one whose writer has gone. On a file
      // system without locks the file is written all the same, and the clean-up, which cannot take a
      // lock there either, keeps it.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
      const int error_number =
          writeFully(fd_, reinterpret_cast<const std::uint8_t*>(kTemporaryMark), kMarkSize, -1);
      if (error_number != 0) {
        Fail("write", error_number, out_error);
        Abandon();
        return false;
      }
      // The replacement keeps the read, write and execute bits of the file it replaces (not its owner,
      // nor set-id bits that would then belong to the writer); should that fail, the new-file mode stays.
      if (replaces_file) ::fchmod(fd_, existing.st_mode & 0777);
      buffer_.reserve(kBufferCapacity);
      return true;
    }
    if (errno != EEXIST) break;
  }
  const int create_error = errno;
  const std::string tried = std::move(temporary_);
  temporary_.clear();  // nothing was created: nothing to remove
  if (replaces_file) {
    // No temporary can go beside the file, but the file itself may be writable: it is written in place at
    // Commit, from memory, and not touched before.
    fd_ = ::open(destination_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      in_place_ = true;
      buffer_.reserve(kBufferCapacity);
      return true;
    }
  }
  temporary_ = tried;  // named in the message, then forgotten
  Fail("create", create_error, out_error);
  temporary_.clear();
  return false;
}

// Keeps the first failure: once failed, every later call reports what went wrong first.
bool AtomicFile::Fail(const char* operation, int error_number, std::string* out_error) {
  if (failure_.empty()) {
    const std::string& path = !temporary_.empty() ? temporary_ : in_place_ ? destination_ : target_;
    failure_ = std::string(operation) + " '" + path + "': " + systemReason(error_number);
  }
  if (out_error != nullptr) *out_error = failure_;
  return false;
}

bool AtomicFile::Flush(std::string* out_error) {
  if (buffer_.empty()) return true;
  const int error_number = writeFully(fd_, buffer_.data(), buffer_.size(), -1);
  buffer_.clear();
  if (error_number != 0) return Fail("write", error_number, out_error);
  return true;
}

bool AtomicFile::Write(const void* data, std::size_t size, std::string* out_error) {
  if (!IsOpen()) return Fail("write", EBADF, out_error);
  if (!failure_.empty()) return Fail("write", 0, out_error);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  if (in_place_) {
    buffer_.insert(buffer_.end(), bytes, bytes + size);  // the whole file, written at Commit
    size_ += size;
    return true;
  }
  // The file's first bytes wait in head_ while the mark holds their place.
  if (size_ < kMarkSize) {
    const std::size_t headed = std::min<std::size_t>(size, kMarkSize - static_cast<std::size_t>(size_));
    std::memcpy(head_.data() + size_, bytes, headed);
    size_ += headed;
    bytes += headed;
    size -= headed;
  }
  if (buffer_.size() + size > kBufferCapacity && !Flush(out_error)) return false;
  if (size >= kBufferCapacity) {
    const int error_number = writeFully(fd_, bytes, size, -1);
    if (error_number != 0) return Fail("write", error_number, out_error);
  } else {
    buffer_.insert(buffer_.end(), bytes, bytes + size);
  }
  size_ += size;
  return true;
}

bool AtomicFile::WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string* out_error) {
  if (!IsOpen()) return Fail("write", EBADF, out_error);
  if (!failure_.empty()) return Fail("write", 0, out_error);
  if (offset > size_ || size > size_ - offset) {
    if (out_error != nullptr) {
      *out_error = "write '" + (in_place_ ? destination_ : temporary_) + "': bytes " + std::to_string(offset)
                   + " to " + std::to_string(offset + size) + " pass the " + std::to_string(size_)
                   + " written";
    }
    return false;
  }
  auto* bytes = static_cast<const std::uint8_t*>(data);
  if (in_place_) {
    if (size > 0) std::memcpy(buffer_.data() + offset, bytes, size);
    return true;
  }
  if (offset < kMarkSize) {
    const std::size_t headed = std::min<std::size_t>(size, kMarkSize - static_cast<std::size_t>(offset));
    std::memcpy(head_.data() + offset, bytes, headed);
    offset += headed;
    bytes += headed;
    size -= headed;
    if (size == 0) return true;
  }
  if (!Flush(out_error)) return false;
  const int error_number = writeFully(fd_, bytes, size, static_cast<off_t>(offset));
  if (error_number != 0) return Fail("write", error_number, out_error);
  return true;
}

bool AtomicFile::Commit(std::string* out_error) {
  if (!IsOpen()) return Fail("commit", EBADF, out_error);
  bool ok = false;
  if (!failure_.empty()) {
    ok = Fail("write", 0, out_error);
  } else if (in_place_) {
    // The old contents go now; a failure from here on says so.
    int error_number = ::ftruncate(fd_, 0) == 0 ? 0 : errno;
    if (error_number == 0) error_number = writeFully(fd_, buffer_.data(), buffer_.size(), 0);
    if (error_number != 0) {
      failure_ = "write '" + destination_ + "' in place: " + systemReason(error_number)
                 + " (its old contents are lost)";
      if (out_error != nullptr) *out_error = failure_;
    }
    ok = error_number == 0;
  } else {
    // The file's own first bytes replace the mark, and a file shorter than the mark loses its rest.
    ok = Flush(out_error);
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kMarkSize));
    int error_number = ok ? writeFully(fd_, head_.data(), head, 0) : 0;
    if (ok && error_number == 0 && size_ < kMarkSize && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0)
      error_number = errno;
    if (error_number != 0) ok = Fail("write", error_number, out_error);
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && ok) ok = Fail("close", errno, out_error);
  if (ok && !in_place_ && std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    const int error_number = errno;
    failure_ = "rename '" + temporary_ + "' to '" + destination_ + "': " + systemReason(error_number);
    if (out_error != nullptr) *out_error = failure_;
    ok = false;
  }
  if (!ok && !temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  in_place_ = false;
  buffer_ = {};
  return ok;
}

void AtomicFile::Abandon() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
  in_place_ = false;
  buffer_.clear();
}

namespace {

// The pid of a temporary's name "<target>.<pid>-<n>.tmp", with the length of "<target>"; false when the
// name has another form.
bool parseTemporaryName(const std::string& path, long* out_pid, std::size_t* out_target_length) {
  constexpr char kEnding[] = ".tmp";
  constexpr std::size_t kEndingLength = sizeof(kEnding) - 1;
  if (path.size() <= kEndingLength || path.compare(path.size() - kEndingLength, kEndingLength, kEnding) != 0)
    return false;
  std::size_t i = path.size() - kEndingLength;  // one past the serial's last digit
  const std::size_t serial_end = i;
  while (i > 0 && path[i - 1] >= '0' && path[i - 1] <= '9') --i;
  if (i == serial_end || i == 0 || path[i - 1] != '-') return false;
  const std::size_t pid_end = --i;
  while (i > 0 && path[i - 1] >= '0' && path[i - 1] <= '9') --i;
  if (i == pid_end || pid_end - i > 9 || i < 2 || path[i - 1] != '.' || path[i - 2] == '/') return false;
  *out_pid = std::stol(path.substr(i, pid_end - i));
  *out_target_length = i - 1;
  return true;
}

}  // namespace

bool AtomicFile::IsTemporaryName(const std::string& path, const std::string& target_suffix) {
  long pid = 0;
  std::size_t target_length = 0;
  if (!parseTemporaryName(path, &pid, &target_length)) return false;
  return target_length >= target_suffix.size()
         && path.compare(target_length - target_suffix.size(), target_suffix.size(), target_suffix) == 0;
}

int AtomicFile::RemoveStaleTemporaries(const std::string& target) {
  if (target.empty()) return 0;
  const std::string destination = resolveLinks(target);
  const std::size_t slash = destination.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : destination.substr(0, slash + 1);
  const std::string prefix = destination.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    long pid = 0;
    std::size_t target_length = 0;
    if (name.compare(0, prefix.size(), prefix) == 0 && parseTemporaryName(name, &pid, &target_length)
        && target_length + 1 == prefix.size()) {
      candidates.push_back(name);
    }
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : candidates) {
    const std::string path = slash == std::string::npos ? name : folder + name;
    // Removed only when it is a file a writer made (the mark in its first bytes) and no writer holds it
    // (its lock is free): a file of the user's named alike, and a writer alive in any process, container
    // or pid namespace, keep theirs. The pid in the name is not asked: another namespace's pid says nothing.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    char mark[kMarkSize] = {};
    const bool ours = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)
                      && ::flock(fd, LOCK_EX | LOCK_NB) == 0
                      && ::pread(fd, mark, kMarkSize, 0) == static_cast<ssize_t>(kMarkSize)
                      && std::memcmp(mark, kTemporaryMark, kMarkSize) == 0;
    // The name still names the file examined (not one put there since).
    struct stat named {};
    if (ours && ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev
        && named.st_ino == opened.st_ino && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace tarvi::os
