// trv_fbx_reader: reads FBX files for the engine library in a process of its own, so that a file that
// crashes the read ends this process and not the one loading it. Started by the library
// (fbx_reader_process.h), it serves requests on descriptor 3 until the library's end closes.
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <malloc.h>

#include "platform/fbx/fbx_reader_process.h"

int main() {
  constexpr int kRequests = 3;
  if (::fcntl(kRequests, F_GETFD) < 0) {
    std::fprintf(
        stderr,
        "trv_fbx_reader reads FBX files for the oruTools engine library, which starts it; it is not\n"
        "run by hand.\n");
    return 2;
  }
  // Started in a process group of its own, it is a background job of the caller's terminal: what it
  // writes there (a crash's last words) must not stop it where the terminal stops background writers.
  std::signal(SIGTTOU, SIG_IGN);
  // The memory of one read is kept for the next (up to kKeptBytes free): given back to the system after
  // each read, every read would fault all its pages in again, which costs more than a small file's read.
  constexpr int kKeptBytes = 64 << 20;
  constexpr int kLargestHeapBlock = 32 << 20;  // larger blocks are mapped apart and returned when freed
  ::mallopt(M_TRIM_THRESHOLD, kKeptBytes);
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  return tarvi::fbx::ServeReaderRequests(kRequests);
}
