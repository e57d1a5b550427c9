/*
 * Formats one printf-style line into a stack buffer, writes it to the debugger output, optionally
 * hands it to spdlog's default logger, then passes it to the installed line callback, whose result
 * becomes the call's result. The forwarding flag and the callback are shared atomics that the
 * setters may change from any thread while lines are logged.
 */
#include "base/engine_log.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include <spdlog/spdlog.h>

#include "platform/os/debug_output.h"

namespace tarvi {
namespace {

// One byte beyond the text limit holds vsnprintf's terminator.
constexpr int kEngineLogBufferSize = kEngineLogTextLimit + 1;

std::atomic<EngineLogLineCallback> g_line_callback{nullptr};
std::atomic<bool> g_forward_to_spdlog{false};

}  // namespace

int EngineLog(const char* format, ...) {
  char buffer[kEngineLogBufferSize];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // A line cut at the buffer keeps the newline its format ends with, so that the next line starts a line.
  const std::size_t format_length = std::strlen(format);
  // vsnprintf returns the untruncated length, so a length of 2048 or more means the text was cut;
  // index 2046 is the last kept character.
  if (length >= kEngineLogBufferSize && format_length != 0 && format[format_length - 1] == '\n')
    buffer[kEngineLogBufferSize - 2] = '\n';

  os::OutputDebugText(buffer);
  if (g_forward_to_spdlog.load(std::memory_order_relaxed)) {
    // Holding the shared_ptr keeps the logger alive for the call.
    if (std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()) logger->info("{}", buffer);
  }
  // Acquire pairs with the release store in SetEngineLogLineCallback.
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
