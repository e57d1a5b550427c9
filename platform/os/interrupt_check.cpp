/*
 * Holds the installed check and the count of open InterruptScopes as process-wide atomics. A yes
 * from the check raises the shared stop flag, which StopRequested reads before asking the check.
 */
#include "platform/os/interrupt_check.h"

#include <atomic>

namespace tarvi::os {
namespace {

std::atomic<InterruptCheck> g_check{nullptr};
std::atomic<int> g_scopes{0};

}  // namespace

void SetInterruptCheck(InterruptCheck check) {
  g_check.store(check, std::memory_order_release);
}

bool InterruptRequested() {
  const InterruptCheck check = g_check.load(std::memory_order_acquire);
  if (check == nullptr || !check()) return false;
  RequestStop();
  return true;
}

void RequestStop() {
  detail::g_stop.store(true, std::memory_order_relaxed);
}

void ClearStopRequest() {
  detail::g_stop.store(false, std::memory_order_relaxed);
}

bool StopRequested() {
  return StopFlagRaised() || InterruptRequested();
}

InterruptScope::InterruptScope() {
  // Only the outermost scope (count 0 to 1) lowers the flag, and its end (1 to 0) lowers it again.
  if (g_scopes.fetch_add(1, std::memory_order_acq_rel) == 0) ClearStopRequest();
}

InterruptScope::~InterruptScope() {
  if (g_scopes.fetch_sub(1, std::memory_order_acq_rel) == 1) ClearStopRequest();
}

}  // namespace tarvi::os
