#include "base/engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include <spdlog/spdlog.h>

#include "platform/os/debug_output.h"

namespace tarvi {
namespace {

constexpr int kEngineLogBufferSize = 2048;

std::atomic<EngineLogLineCallback> g_line_callback{nullptr};
std::atomic<bool> g_forward_to_spdlog{false};

}  // namespace

int EngineLog(const char* format, ...) {
  char buffer[kEngineLogBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);

  os::OutputDebugText(buffer);
  if (g_forward_to_spdlog.load(std::memory_order_relaxed)) {
    if (std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()) logger->info("{}", buffer);
  }
  const EngineLogLineCallback callback = g_line_callback.load(std::memory_order_acquire);
  return callback != nullptr ? callback(buffer) : 0;
}

void SetEngineLogLineCallback(EngineLogLineCallback callback) {
  g_line_callback.store(callback, std::memory_order_release);
}

void SetEngineLogForwarding(bool on) {
  g_forward_to_spdlog.store(on, std::memory_order_relaxed);
}

}  // namespace tarvi
