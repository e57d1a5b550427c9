// The FBX reader process: starting it, one request and its answer, and what a failure says.
#include "platform/fbx/fbx_reader_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fbx/fbx_answer.h"
#include "platform/os/byte_io.h"
#include "platform/os/interrupt_check.h"

extern char** environ;

namespace tarvi::fbx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReaderFd = 3;
constexpr size_t kReceiveChunk = 1 << 20;
constexpr double kLongestTimeoutSeconds = 1e9;  // about 32 years: far below the clock's range
// The longest answer taken: four times the largest mesh the loaders can index (2^31 polygon vertices of
// one control point each, four f32 values a point) would not reach it; a length beyond is garbage.
constexpr uint64_t kAnswerLimit = uint64_t{4} << 30;
// The send buffer the reader asks for (the system's largest, net.core.wmem_max, limits it).
constexpr int kAnswerSendBuffer = 8 << 20;
// How often a wait for the answer asks the caller whether to stop.
constexpr auto kInterruptStep = std::chrono::milliseconds(50);
// waitid's id type for a process descriptor (Linux 5.4); the C library's headers do not name it.
constexpr idtype_t kByProcessDescriptor = static_cast<idtype_t>(3);

// The process descriptor calls (Linux 5.1 and 5.3), made directly: the C library of Debian 12 declares
// them without C linkage. -1 with errno ENOSYS on an older kernel.
int OpenProcessDescriptor(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int SignalThroughDescriptor(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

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

// Closes a descriptor at the end of a scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all bytes of the parts, with descriptor (when not -1) passed along with the first byte; false
// when the other end is gone (no SIGPIPE).
bool SendAll(int fd, iovec* parts, size_t count, int descriptor = -1) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    if (descriptor >= 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    }
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    descriptor = -1;  // it went with the first byte
    for (; count > 0 && static_cast<size_t>(sent) >= parts->iov_len; ++parts, --count)
      sent -= static_cast<ssize_t>(parts->iov_len);
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + sent;
      parts->iov_len -= static_cast<size_t>(sent);
    }
  }
  return true;
}

enum class Receive { kDone, kClosed, kTimedOut, kInterrupted, kError };

// How a receive waits: until a deadline, and (interruptible) asking the installed interrupt check every
// kInterruptStep and after every signal that wakes it.
struct Wait {
  Clock::time_point deadline = Clock::time_point::max();
  bool interruptible = false;
  Clock::time_point next_check = Clock::now() + kInterruptStep;

  bool Interrupted() {
    if (!interruptible) return false;
    next_check = Clock::now() + kInterruptStep;
    return os::InterruptRequested();
  }
};

// Reads exactly size bytes into out: what the socket holds first (after a wait, when nothing can be
// there yet), then waits for more.
Receive ReceiveAll(int fd, uint8_t* out, size_t size, Wait& wait, bool wait_first = false) {
  while (size > 0) {
    const ssize_t got = wait_first ? (errno = EAGAIN, -1) : ::recv(fd, out, size, MSG_DONTWAIT);
    wait_first = false;
    if (got > 0) {
      out += got;
      size -= static_cast<size_t>(got);
      if (wait.interruptible && Clock::now() >= wait.next_check && wait.Interrupted())
        return Receive::kInterrupted;
      continue;
    }
    if (got == 0) return Receive::kClosed;
    if (errno == EINTR) {
      if (wait.Interrupted()) return Receive::kInterrupted;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Receive::kError;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= wait.deadline) return Receive::kTimedOut;
      Clock::duration step = wait.deadline - now;
      if (wait.interruptible) step = std::min<Clock::duration>(step, kInterruptStep);
      const auto step_ms = std::chrono::ceil<std::chrono::milliseconds>(step).count();
      pollfd poll_fd = {fd, POLLIN, 0};
      const int ready = ::poll(&poll_fd, 1, static_cast<int>(std::min<int64_t>(step_ms, 60'000)));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return Receive::kError;
      if (wait.Interrupted()) return Receive::kInterrupted;
    }
  }
  return Receive::kDone;
}

// How the reader ended: the wait status (WIFSIGNALED and WIFEXITED apply), or -1 when it is not known
// (the reader was reaped elsewhere: SIGCHLD ignored, or another wait of the process took it).
int EndingStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xFF) << 8;
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return info.si_status & 0x7F;
  return -1;
}

// The running reader, one for the process. A process forked from its starter (a pipeline's worker) finds
// a reader that is not its child, whose socket its parent still uses: it leaves both alone and starts its
// own.
//
// The reader is known by a process descriptor (pidfd) as well as by its id: a signal through the
// descriptor reaches that process or none, however the process ended and whoever reaped it, so a reader
// that a foreign wait reaped (or that SIGCHLD ignored let go) never gets its id's next holder killed.
// Without descriptors (Linux before 5.3) only a child that a wait with WNOWAIT shows is still ours,
// unreaped, is signalled or reaped: its id cannot have been given to another process then.
class Reader {
 public:
  ~Reader() {
    if (owner_ == ::getpid()) Stop();
  }

  // Whether a reader of this process runs, ready for a request; one that ended between reads is reaped
  // (the next read starts another before it has seen its file).
  bool Ready() {
    if (pid_ > 0 && owner_ != ::getpid()) {
      ::close(fd_);
      if (pidfd_ >= 0) ::close(pidfd_);
      fd_ = pidfd_ = -1;
      pid_ = -1;
    }
    if (pid_ > 0 && Ended(std::chrono::milliseconds(0))) Stop(/*kill_first=*/false);
    return pid_ > 0;
  }

  bool Start(std::string* reason) {
    const std::string path = ReaderPath();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      *reason = std::string("the FBX reader cannot be started: socketpair: ") + std::strerror(errno);
      return false;
    }
    // Room for a whole answer of most files in the reader's send buffer (the system caps the size asked
    // for): an answer larger than the buffer crosses in turns, each waking both processes once more.
    const int send_buffer = kAnswerSendBuffer;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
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
    // A process group of its own: a terminal's Ctrl-C or hang-up, or a kill of the script's group, is
    // meant for the script, which ends the reader itself when it stops a read.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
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
    // The reader waits for its first request, so it is still there: ids are handed out in a cycle, so
    // even one that ended at once could not have had its id taken again in between.
    pidfd_ = OpenProcessDescriptor(pid);
    fd_ = pair[0];
    owner_ = ::getpid();
    return true;
  }

  // Ends the reader (when it still runs) and reaps it; the wait status, or -1 when it is not known.
  int Stop(bool kill_first = true) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return -1;
    if (kill_first) Kill();
    Ended(std::chrono::milliseconds(-1));
    const int status = Collect();
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
    return status;
  }

  // The wait status of a reader that closed its end: given a moment to exit, then ended.
  int Reap() { return Stop(/*kill_first=*/!Ended(std::chrono::milliseconds(1000))); }

  bool Send(std::span<const uint8_t> request, int directory) {
    iovec part = {const_cast<uint8_t*>(request.data()), request.size()};
    return SendAll(fd_, &part, 1, directory);
  }
  int fd() const { return fd_; }

 private:
  // Whether the reader has ended (or is no longer ours to know about), waiting up to timeout for it
  // (negative: as long as it takes).
  bool Ended(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      if (pidfd_ >= 0) {
        pollfd poll_fd = {pidfd_, POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        const int ready =
            ::poll(&poll_fd, 1, timeout.count() < 0 ? -1 : static_cast<int>(std::max<int64_t>(left, 0)));
        if (ready != 0) {
          if (ready < 0 && errno == EINTR) continue;
          return true;  // ended (or the descriptor failed: nothing more can be learnt)
        }
      } else {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
          if (errno == EINTR) continue;
          return true;  // reaped elsewhere: the id is no longer ours
        }
        if (info.si_pid == pid_) return true;
      }
      if (timeout.count() >= 0 && Clock::now() >= until) return false;
      if (pidfd_ < 0) ::usleep(1000);
    }
  }

  // SIGKILL to the reader, never to another holder of its id.
  void Kill() {
    if (pidfd_ >= 0) {
      SignalThroughDescriptor(pidfd_, SIGKILL);
    } else if (!Ended(std::chrono::milliseconds(0))) {
      ::kill(pid_, SIGKILL);  // our child, not yet reaped: the id is still its own
    }
  }

  // Reaps an ended reader: its wait status, or -1 when another wait took it.
  int Collect() {
    siginfo_t info{};
    int done = -1;
    if (pidfd_ >= 0) {
      do done = ::waitid(kByProcessDescriptor, static_cast<id_t>(pidfd_), &info, WEXITED);
      while (done != 0 && errno == EINTR);
      if (done != 0 && errno == EINVAL) pidfd_fallback_ = true;  // Linux 5.3: descriptors, no waitid on them
    }
    if (pidfd_ < 0 || pidfd_fallback_) {
      // Only our own unreaped child is reaped by its id.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0
          || info.si_pid != pid_)
        return -1;
      do done = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
      while (done != 0 && errno == EINTR);
    }
    return done == 0 ? EndingStatus(info) : -1;
  }

  pid_t pid_ = -1;
  pid_t owner_ = -1;  // the process that started the reader
  int pidfd_ = -1;    // the reader's process descriptor, -1 where the system has none
  bool pidfd_fallback_ = false;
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

// The reader's side of one request: its 4 header bytes and the directory descriptor that came with them
// (-1 when none came; extra descriptors are closed).
Receive ReceiveRequestHead(int fd, uint8_t head[4], int* directory) {
  *directory = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  size_t got = 0;
  while (got < 4) {
    iovec part = {head + got, 4 - got};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Receive::kError;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        if (*directory < 0)
          *directory = received;
        else
          ::close(received);
      }
    }
    if (n == 0) return Receive::kClosed;
    got += static_cast<size_t>(n);
  }
  return Receive::kDone;
}

ReadResult DirectoryFailure(const std::string& path) {
  ReadResult result;
  result.status.code = kStatusFailure;
  result.status.error_text = "Cannot open the file '" + path
                             + "': the caller's directory cannot be entered: " + std::strerror(errno);
  return result;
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
  if (TheReader().Ready()) TheReader().Stop();
}

bool ReadThroughReader(const std::string& path, ReadResult* out, std::string* out_reason) {
  *out = ReadResult{};
  // With a relative path, the caller's current directory at this call goes with the request: the path
  // names the file it names here, wherever the reader was started.
  const bool relative = path.empty() || path[0] != '/';
  const OwnedFd directory(relative ? ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
  if (relative && directory.get() < 0) {
    *out_reason = std::string("the current directory cannot be opened: ") + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(ReaderMutex());
  Reader& reader = TheReader();
  ByteWriter request;
  request.U32(static_cast<uint32_t>(path.size()));
  request.Bytes(std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
  // A reader that went away between loads is started again once, before it has seen this file.
  bool sent = false;
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    if (!reader.Ready() && !reader.Start(out_reason)) return false;
    sent = reader.Send(request.bytes(), directory.get());
    if (!sent) reader.Stop();
  }
  if (!sent) {
    *out_reason = "the FBX reader does not take requests";
    return false;
  }

  const double seconds = TimeoutSeconds();
  Wait wait;
  wait.deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  wait.interruptible = true;
  uint8_t length_bytes[8];
  Receive got = ReceiveAll(reader.fd(), length_bytes, sizeof length_bytes, wait, /*wait_first=*/true);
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
      got = ReceiveAll(reader.fd(), answer.data() + at, chunk, wait);
    }
  }
  if (got == Receive::kInterrupted) {
    // The caller stops: the read is abandoned with its reader, and the next read starts another.
    reader.Stop();
    *out_reason = "the FBX read was interrupted";
    return false;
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
  // No directory held busy between reads (its path may have been relative to it until now); each request
  // with a relative path brings the caller's.
  if (::chdir("/") != 0) return 1;
  for (;;) {
    uint8_t length_bytes[4];
    int directory = -1;
    const Receive head = ReceiveRequestHead(fd, length_bytes, &directory);
    const OwnedFd owned_directory(directory);
    if (head != Receive::kDone) return head == Receive::kClosed ? 0 : 1;
    ByteCursor cursor(length_bytes);
    std::string path(cursor.U32(), '\0');
    Wait forever;
    if (ReceiveAll(fd, reinterpret_cast<uint8_t*>(path.data()), path.size(), forever) != Receive::kDone)
      return 1;
    // A relative path is read from the caller's directory; the reader then leaves it. The read's records
    // are released after the answer is sent, while the caller decodes it.
    const ReadResult read =
        directory >= 0 && ::fchdir(directory) != 0 ? DirectoryFailure(path) : ReadFbxFile(path);
    std::vector<uint8_t> answer = EncodeReadAnswer(read);
    if (directory >= 0 && ::chdir("/") != 0) return 1;
    ByteWriter length;
    length.U64(answer.size());
    iovec parts[2] = {{const_cast<uint8_t*>(length.bytes().data()), length.size()},
                      {answer.data(), answer.size()}};
    if (!SendAll(fd, parts, 2)) return 1;
  }
}

}  // namespace tarvi::fbx
