// The FBX reader process: starting it, one request and its answer, and what a failure says.
#include "platform/fbx/fbx_reader_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/byte_io.h"

extern char** environ;

namespace tarvi::fbx {

namespace {

constexpr int kReaderFd = 3;
constexpr size_t kReceiveChunk = 1 << 20;
constexpr double kLongestTimeoutSeconds = 1e9;        // about 32 years: far below the clock's range
constexpr uint64_t kAnswerLimit = uint64_t{1} << 40;  // no answer is this large: a length beyond is garbage

double TimeoutSeconds() {
  const char* text = std::getenv(kReaderTimeoutVariable);
  if (text == nullptr || *text == '\0') return kReaderDefaultTimeoutSeconds;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds > 0.0)) return kReaderDefaultTimeoutSeconds;
  return std::min(seconds, kLongestTimeoutSeconds);
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Writes all of bytes; false when the other end is gone (no SIGPIPE).
bool SendAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

enum class Receive { kDone, kClosed, kTimedOut, kError };

// Reads exactly size bytes into out before the deadline.
Receive ReceiveAll(int fd, uint8_t* out, size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Receive::kTimedOut;
    pollfd poll_fd = {fd, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Receive::kError;
    }
    if (ready == 0) continue;
    const ssize_t got = ::recv(fd, out, size, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Receive::kError;
    }
    if (got == 0) return Receive::kClosed;
    out += got;
    size -= static_cast<size_t>(got);
  }
  return Receive::kDone;
}

// The running reader, one for the process. A process forked from its starter (a pipeline's worker) finds
// a reader that is not its child, whose socket its parent still uses: it leaves both alone and starts its
// own.
class Reader {
 public:
  ~Reader() {
    if (owner_ == ::getpid()) Stop();
  }

  bool running() {
    if (pid_ > 0 && owner_ != ::getpid()) {
      ::close(fd_);
      fd_ = -1;
      pid_ = -1;
    }
    return pid_ > 0;
  }

  bool Start(std::string* reason) {
    const std::string path = ReaderPath();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      *reason = std::string("the FBX reader cannot be started: socketpair: ") + std::strerror(errno);
      return false;
    }
    // The child's end above the three standard descriptors and its own number, so that its dup2 to 3 is a
    // real copy (a copy clears close-on-exec).
    int child_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kReaderFd + 1);
    ::close(pair[1]);
    if (child_end < 0) {
      ::close(pair[0]);
      *reason = std::string("the FBX reader cannot be started: ") + std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child_end, kReaderFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kReaderFd + 1);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string argument0 = path;
    char* argv[] = {argument0.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(child_end);
    if (spawned != 0) {
      ::close(pair[0]);
      *reason = "the FBX reader " + path + " cannot be started: " + std::strerror(spawned);
      return false;
    }
    pid_ = pid;
    fd_ = pair[0];
    owner_ = ::getpid();
    return true;
  }

  // Ends the reader (when it still runs) and reaps it; the wait status, or -1 when there was none.
  int Stop(bool kill_first = true) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return -1;
    int status = -1;
    if (kill_first) ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  // The wait status of a reader that closed its end: given a moment to exit, then ended.
  int Reap() {
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        Stop(false);
        return status;
      }
      if (done < 0 && errno != EINTR) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Stop();
  }

  bool Send(const std::vector<uint8_t>& request) { return SendAll(fd_, request.data(), request.size()); }
  int fd() const { return fd_; }

 private:
  pid_t pid_ = -1;
  pid_t owner_ = -1;  // the process that started the reader
  int fd_ = -1;
};

std::mutex& ReaderMutex() {
  static std::mutex mutex;
  return mutex;
}

Reader& TheReader() {
  static Reader reader;
  return reader;
}

std::string StoppedReason(int status) {
  if (status >= 0 && WIFSIGNALED(status))
    return "the FBX reader stopped on this file (signal " + std::to_string(WTERMSIG(status)) + ")";
  if (status >= 0 && WIFEXITED(status))
    return "the FBX reader stopped on this file (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
  return "the FBX reader stopped on this file";
}

}  // namespace

std::string ReaderPath() {
  const char* chosen = std::getenv(kReaderPathVariable);
  if (chosen != nullptr && *chosen != '\0') return chosen;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ReadThroughReader), &info) == 0 || info.dli_fname == nullptr)
    return kReaderName;
  std::string library = info.dli_fname;
  const size_t slash = library.rfind('/');
  return slash == std::string::npos ? std::string(kReaderName) : library.substr(0, slash + 1) + kReaderName;
}

void StopReader() {
  std::lock_guard<std::mutex> lock(ReaderMutex());
  if (TheReader().running()) TheReader().Stop();
}

bool ReadThroughReader(const std::string& path, ReadResult* out, std::string* out_reason) {
  *out = ReadResult{};
  std::lock_guard<std::mutex> lock(ReaderMutex());
  Reader& reader = TheReader();
  ByteWriter request;
  request.U32(static_cast<uint32_t>(path.size()));
  request.Bytes(std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
  // A reader that went away between loads is started again once, before it has seen this file.
  bool sent = false;
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    if (!reader.running() && !reader.Start(out_reason)) return false;
    sent = reader.Send(request.bytes());
    if (!sent) reader.Stop();
  }
  if (!sent) {
    *out_reason = "the FBX reader does not take requests";
    return false;
  }

  const double seconds = TimeoutSeconds();
  const auto deadline = std::chrono::steady_clock::now()
                        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  uint8_t length_bytes[8];
  Receive got = ReceiveAll(reader.fd(), length_bytes, sizeof length_bytes, deadline);
  std::vector<uint8_t> answer;
  uint64_t length = 0;
  if (got == Receive::kDone) {
    ByteCursor cursor(length_bytes);
    length = cursor.U64();
    if (length > kAnswerLimit) {
      reader.Stop();
      *out_reason =
          "the FBX reader gave a malformed answer on this file: a length of " + std::to_string(length);
      return false;
    }
    // The answer grows as its bytes come, so that a wrong length asks for no memory it does not fill.
    while (got == Receive::kDone && answer.size() < length) {
      const size_t at = answer.size();
      const size_t chunk =
          static_cast<size_t>(std::min<uint64_t>(length - at, std::max<size_t>(at, kReceiveChunk)));
      answer.resize(at + chunk);
      got = ReceiveAll(reader.fd(), answer.data() + at, chunk, deadline);
    }
  }
  if (got == Receive::kTimedOut) {
    reader.Stop();
    *out_reason = "the FBX reader did not answer on this file within " + SecondsText(seconds) + " seconds";
    return false;
  }
  if (got != Receive::kDone) {
    *out_reason = StoppedReason(reader.Reap());
    return false;
  }
  std::string error;
  if (!DecodeReadAnswer(answer, out, &error)) {
    reader.Stop();
    *out_reason = "the FBX reader gave a malformed answer on this file: " + error;
    return false;
  }
  return true;
}

int ServeReaderRequests(int fd) {
  for (;;) {
    uint8_t length_bytes[4];
    const auto forever = std::chrono::steady_clock::time_point::max();
    if (ReceiveAll(fd, length_bytes, sizeof length_bytes, forever) != Receive::kDone) return 0;
    ByteCursor cursor(length_bytes);
    std::string path(cursor.U32(), '\0');
    if (ReceiveAll(fd, reinterpret_cast<uint8_t*>(path.data()), path.size(), forever) != Receive::kDone)
      return 1;
    const std::vector<uint8_t> answer = EncodeReadAnswer(ReadFbxFile(path));
    ByteWriter length;
    length.U64(answer.size());
    if (!SendAll(fd, length.bytes().data(), length.size()) || !SendAll(fd, answer.data(), answer.size()))
      return 1;
  }
}

}  // namespace tarvi::fbx
