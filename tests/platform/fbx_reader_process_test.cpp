// The FBX reader process: one reader serves a run of reads; stand-in readers that die mid-answer, stop
// short, answer garbage, stay silent or cannot be started fail the read with their reason, and the next
// read starts a good reader again.
#include "platform/fbx/fbx_reader_process.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/interrupt_check.h"
#include "tests/support/requirements.h"
#include "tests/support/scratch_directory.h"

namespace tarvi::fbx {
namespace {

const std::string kFixtures = std::string(TRV_FIXTURES_DIR) + "/fbx/";

// Sets an environment variable for a scope and stops the reader on both ends, so that the next read
// starts one under the scope's settings.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    StopReader();
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    ::unsetenv(name_);
    StopReader();
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

// A stand-in reader: a Python script that reads one request on descriptor 3 and then does `body`.
std::string StandIn(const testing::ScratchDirectory& scratch, const char* name, const std::string& body) {
  const std::string path = (scratch.path() / name).string();
  std::ofstream(path) << "#!/usr/bin/python3\n"
                         "import os, signal, struct, sys, time\n"
                         "def request():\n"
                         "    head = os.read(3, 4)\n"
                         "    if len(head) < 4: sys.exit(0)\n"
                         "    os.read(3, struct.unpack('<I', head)[0])\n"
                         "request()\n"
                      << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string ReadReason(const std::string& path, bool* ok = nullptr) {
  ReadResult read;
  std::string reason;
  const bool read_ok = ReadThroughReader(path, &read, &reason);
  if (ok != nullptr) *ok = read_ok;
  if (!read_ok) {
    EXPECT_FALSE(read.initialized);
    EXPECT_EQ(read.data, nullptr);
  }
  return reason;
}

void ExpectAGoodRead() {
  ReadResult read;
  std::string reason;
  ASSERT_TRUE(ReadThroughReader(kFixtures + "mesh_quad.fbx", &read, &reason)) << reason;
  EXPECT_TRUE(read.initialized);
  ASSERT_NE(read.data, nullptr);
  EXPECT_EQ(read.data->meshes.size(), 1u);
}

TEST(FbxReaderProcess, TheReaderSitsBesideTheEngineLibrary) {
  const std::filesystem::path path = ReaderPath();
  EXPECT_EQ(path.filename(), kReaderName);
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(std::filesystem::exists(path.parent_path() / "libtrvengine.so")) << path;
}

TEST(FbxReaderProcess, OneReaderServesARunOfReads) {
  // The same answers as the read in this process, file after file.
  for (const char* name : {"mesh_quad.fbx", "version_6100.fbx", "bad_polygon_index.fbx",
                           "skin_five_clusters.fbx", "absent.fbx", "mesh_uv_sets.fbx"}) {
    SCOPED_TRACE(name);
    ReadResult read;
    std::string reason;
    ASSERT_TRUE(ReadThroughReader(kFixtures + name, &read, &reason)) << reason;
    const ReadResult here = ReadFbxFile(kFixtures + name);
    EXPECT_EQ(EncodeReadAnswer(read), EncodeReadAnswer(here));
  }
}

struct StandInCase {
  const char* name;
  const char* body;
  const char* reason;
};

TEST(FbxReaderProcess, ReadersThatGiveNoAnswerFailTheRead) {
  const StandInCase kCases[] = {
      {"killed mid-answer",
       "os.write(3, struct.pack('<Q', 1000) + b'x' * 10)\nos.kill(os.getpid(), signal.SIGKILL)\n",
       "the FBX reader stopped on this file (signal 9)"},
      {"crashed before answering", "os.kill(os.getpid(), signal.SIGSEGV)\n",
       "the FBX reader stopped on this file (signal 11)"},
      {"truncated answer", "os.write(3, struct.pack('<Q', 1000) + b'x' * 10)\nsys.exit(0)\n",
       "the FBX reader stopped on this file (exit code 0)"},
      {"exit without an answer", "sys.exit(3)\n", "the FBX reader stopped on this file (exit code 3)"},
      {"garbage answer", "os.write(3, struct.pack('<Q', 16) + b'garbage garbage!')\ntime.sleep(60)\n",
       "the FBX reader gave a malformed answer on this file: no answer magic at byte"},
      {"absurd length", "os.write(3, struct.pack('<Q', 1 << 62))\ntime.sleep(60)\n",
       "the FBX reader gave a malformed answer on this file: a length of 4611686018427387904"},
  };
  testing::ScratchDirectory scratch;
  for (const StandInCase& test : kCases) {
    SCOPED_TRACE(test.name);
    {
      ScopedVariable reader(kReaderPathVariable, StandIn(scratch, "stand_in", test.body));
      bool ok = true;
      const std::string reason = ReadReason(kFixtures + "mesh_quad.fbx", &ok);
      EXPECT_FALSE(ok);
      EXPECT_EQ(reason.rfind(test.reason, 0), 0u) << reason;
    }
    ExpectAGoodRead();
  }
}

TEST(FbxReaderProcess, ASilentReaderIsEndedAfterTheTimeout) {
  testing::ScratchDirectory scratch;
  {
    ScopedVariable timeout(kReaderTimeoutVariable, "0.5");
    ScopedVariable reader(kReaderPathVariable, StandIn(scratch, "silent", "time.sleep(60)\n"));
    EXPECT_EQ(ReadReason(kFixtures + "mesh_quad.fbx"),
              "the FBX reader did not answer on this file within 0.5 seconds");
  }
  ExpectAGoodRead();
}

TEST(FbxReaderProcess, AReaderThatCannotStartFailsTheRead) {
  {
    ScopedVariable reader(kReaderPathVariable, "/nonexistent/trv_fbx_reader");
    EXPECT_EQ(ReadReason(kFixtures + "mesh_quad.fbx"),
              "the FBX reader /nonexistent/trv_fbx_reader cannot be started: No such file or directory");
  }
  ExpectAGoodRead();
}

// The reader child of this process (or the child of that name), by /proc: its pid, or -1.
pid_t ReaderChild(const std::string& command = "trv_fbx_reader") {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    pid_t parent = 0;
    if (stat >> pid >> name >> state >> parent && parent == ::getpid() && name == "(" + command + ")"
        && state != "Z")
      return static_cast<pid_t>(std::stol(pid));
  }
  return -1;
}

TEST(FbxReaderProcess, AReaderEndedBetweenReadsIsStartedAgain) {
  ExpectAGoodRead();
  // Ended from outside (as an out-of-memory killer would): the next read finds it gone and starts another
  // before sending, so the file is not blamed.
  const pid_t child = ReaderChild();
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  while (ReaderChild() == child) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ExpectAGoodRead();
  EXPECT_NE(ReaderChild(), child);
}

TEST(FbxReaderProcess, RelativePathsAreReadFromTheCallersDirectoryAtEachCall) {
  ExpectAGoodRead();  // a reader started in the test's directory, kept for the reads below
  testing::ScratchDirectory scratch;
  const struct {
    const char* folder;
    const char* fixture;  // copied there as model.fbx; null: no such file there
  } kFolders[] = {{"a", "mesh_quad.fbx"}, {"b", "skin_five_clusters.fbx"}, {"c", nullptr}};
  for (const auto& folder : kFolders) {
    std::filesystem::create_directory(scratch.path() / folder.folder);
    if (folder.fixture != nullptr)
      std::filesystem::copy_file(kFixtures + folder.fixture, scratch.path() / folder.folder / "model.fbx");
  }
  const std::filesystem::path previous = std::filesystem::current_path();
  for (const auto& folder : kFolders) {
    SCOPED_TRACE(folder.folder);
    std::filesystem::current_path(scratch.path() / folder.folder);
    ReadResult read;
    std::string reason;
    ASSERT_TRUE(ReadThroughReader("model.fbx", &read, &reason)) << reason;
    EXPECT_EQ(EncodeReadAnswer(read), EncodeReadAnswer(ReadFbxFile("model.fbx")));
    EXPECT_EQ(read.initialized, folder.fixture != nullptr);
    if (folder.fixture == nullptr) {
      EXPECT_EQ(read.status.error_text, "Cannot open the file 'model.fbx'");
    }
  }
  std::filesystem::current_path(previous);
}

std::atomic<bool> g_stop_asked{false};
bool StopWhenAsked() {
  return g_stop_asked.load();
}

TEST(FbxReaderProcess, AnInterruptEndsTheWaitAndTheReader) {
  testing::ScratchDirectory scratch;
  {
    // A timeout far beyond the interrupt: a wait that ignores the check fails with another reason.
    ScopedVariable timeout(kReaderTimeoutVariable, "30");
    ScopedVariable reader(kReaderPathVariable, StandIn(scratch, "slow_reader", "time.sleep(60)\n"));
    os::SetInterruptCheck(StopWhenAsked);
    std::thread asker([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      g_stop_asked = true;
    });
    const std::string reason = ReadReason(kFixtures + "mesh_quad.fbx");
    asker.join();
    os::SetInterruptCheck(nullptr);
    g_stop_asked = false;
    EXPECT_EQ(reason, "the FBX read was interrupted");
    EXPECT_EQ(ReaderChild("slow_reader"), -1);  // ended and reaped
  }
  ExpectAGoodRead();
}

TEST(FbxReaderProcess, TheReaderHasAProcessGroupOfItsOwn) {
  ExpectAGoodRead();
  const pid_t child = ReaderChild();
  ASSERT_GT(child, 0);
  EXPECT_EQ(::getpgid(child), child);
  EXPECT_NE(::getpgid(child), ::getpgrp());
}

// Forks a process that only waits to be killed, placed at id `wanted` through ns_last_pid: its id, or -1
// when the id cannot be chosen (no CAP_SYS_ADMIN) or stays taken.
pid_t DecoyAt(pid_t wanted) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << wanted - 1;
      last.flush();
      if (!last) return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    if (pid == wanted) return pid;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return -1;
}

TEST(FbxReaderProcess, AReaderReapedElsewhereIsNeverSignalledThroughItsOldId) {
  // The reader ends between reads and its id goes to another process: the next read must leave that
  // process alone, whether a foreign wait reaped the reader or SIGCHLD ignored let it go.
  for (const bool ignore_children : {false, true}) {
    SCOPED_TRACE(ignore_children ? "SIGCHLD ignored" : "reaped by a foreign wait");
    StopReader();
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = ignore_children ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGCHLD, &ignore, &previous);
    ExpectAGoodRead();
    const pid_t reader = ReaderChild();
    ASSERT_GT(reader, 0);
    ASSERT_EQ(::kill(reader, SIGKILL), 0);
    if (!ignore_children) {
      ASSERT_EQ(::waitpid(reader, nullptr, 0), reader);
    }
    while (std::filesystem::exists("/proc/" + std::to_string(reader)))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const pid_t decoy = DecoyAt(reader);
    if (decoy < 0) {
      ::sigaction(SIGCHLD, &previous, nullptr);
      TRV_SKIP_OR_FAIL("a process cannot be placed at a chosen id (writing /proc/sys/kernel/ns_last_pid)");
    }
    ExpectAGoodRead();
    EXPECT_EQ(::waitpid(decoy, nullptr, WNOHANG), 0) << "the process now holding the old reader's id ended";
    ::kill(decoy, SIGKILL);
    ::waitpid(decoy, nullptr, 0);
    ::sigaction(SIGCHLD, &previous, nullptr);
  }
  StopReader();
}

}  // namespace
}  // namespace tarvi::fbx
