#include "platform/os/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

namespace tarvi::os {
namespace {

struct SinkState {
  std::mutex mutex;
  DebugOutputSink sink = nullptr;
  void* user = nullptr;
};

// Lives for the whole process: the build thread may still log while static objects are destroyed.
SinkState& sinkState() {
  static SinkState* state = new SinkState;
  return *state;
}

}  // namespace

void OutputDebugText(const char* text) {
  SinkState& state = sinkState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.sink != nullptr) {
    state.sink(text, state.user);
    return;
  }
  std::fputs(text, stderr);
  std::fflush(stderr);
}

void SetDebugOutputSink(DebugOutputSink sink, void* user, DebugOutputSink* out_previous,
                        void** out_previous_user) {
  SinkState& state = sinkState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (out_previous != nullptr) *out_previous = state.sink;
  if (out_previous_user != nullptr) *out_previous_user = state.user;
  state.sink = sink;
  state.user = user;
}

bool IsDebuggerAttached() {
  // The kernel names the tracing process, 0 when there is none.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  }
  return false;
}

}  // namespace tarvi::os
